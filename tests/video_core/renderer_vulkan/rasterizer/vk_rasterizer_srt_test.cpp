// Shader resource tables at draw time: plans derived from walkers that the
// real recompiler generated for GCN programs, their cache under concurrent
// lookups, and the rasterizer's synchronisation and fault report around
// walks of guest tables.

#include <array>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/quarngpu.h"
#include "srt_test_support.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/rasterizer/vk_srt_plan.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::PlaceShader;
using namespace SrtTest;

bool UseGuestMemory() {
    static const bool mapped = [] {
        const bool ok = Host::MapGuestMemory();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        return ok;
    }();
    return mapped;
}

// Table addresses the plan's nodes name, worked out by hand from the user
// data and guest memory.
std::vector<u64> Resolve(const SrtPlan& plan, std::span<const u32> user_data) {
    std::vector<u64> values;
    for (const SrtNode& node : plan.nodes) {
        u64 value = 0;
        if (node.computed) {
        } else if (node.parent < 0) {
            std::memcpy(&value, reinterpret_cast<const u8*>(user_data.data()) + node.offset, 8);
        } else if (values[node.parent] != 0) {
            std::memcpy(&value, Host::BackingPointer(values[node.parent] + node.offset), 8);
        }
        values.push_back(value & ((1ULL << 48) - 1));
    }
    return values;
}

// The buffer of the V# in s[4:7] takes one dword: the loads stay live.
constexpr const char* kStore = R"(
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, 0
buffer_store_dword v0, v1, s[4:7], 0 offen
s_endpgm
)";

struct PlanCase {
    const char* name;
    std::string source;
    std::vector<SrtNode> nodes;
    std::vector<SrtCopy> copies;
};

std::vector<PlanCase> PlanCases() {
    const auto copies = [](u32 flat, s32 table, u32 offset, u32 count) {
        std::vector<SrtCopy> list;
        for (u32 k = 0; k < count; ++k) {
            list.push_back({flat + k, table, offset + 4 * k});
        }
        return list;
    };
    const auto join = [](std::vector<SrtCopy> a, const std::vector<SrtCopy>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"one table behind the user data",
         std::string{"s_load_dwordx4 s[4:7], s[0:1], 0x4\n"} + kStore,
         {{-1, 0, 32, 0}},
         copies(16, 0, 16, 4)},
        {"a table behind a table",
         std::string{"s_load_dwordx2 s[8:9], s[2:3], 0x2\ns_waitcnt lgkmcnt(0)\n"
                     "s_load_dwordx4 s[4:7], s[8:9], 0x4\n"} +
             kStore,
         {{-1, 8, 16, 0}, {0, 8, 32, 0}},
         join(copies(16, 0, 8, 2), copies(18, 1, 16, 4))},
        {"two roots",
         std::string{"s_load_dwordx4 s[4:7], s[0:1], 0x0\ns_load_dwordx4 s[8:11], s[2:3], 0x8\n"
                     "s_waitcnt lgkmcnt(0)\nv_mov_b32 v2, 0\n"
                     "buffer_store_dword v0, v2, s[8:11], 0 offen\n"} +
             kStore,
         {{-1, 0, 16, 0}, {-1, 8, 48, 0}},
         join(copies(16, 0, 0, 4), copies(20, 1, 32, 4))},
        {"value loads through an index register",
         std::string{"s_load_dwordx4 s[4:7], s[0:1], s8\n"} + kStore,
         {{-1, 0, 1024, 0}},
         {}},
        {"a pointer loaded through an index register",
         std::string{"s_load_dwordx2 s[10:11], s[0:1], s8\ns_waitcnt lgkmcnt(0)\n"
                     "s_load_dwordx4 s[4:7], s[10:11], 0x0\n"} +
             kStore,
         {{-1, 0, 1024, 0}, {0, 0, 16, 1}},
         copies(18, 1, 0, 4)},
    };
}

// Plans of generated walkers name exactly the tables the walkers read, and
// every dword they copy comes from where the plan says.
TEST(SrtPlans, GeneratedWalkersGiveExactPlans) {
    ASSERT_TRUE(UseGuestMemory());
    for (const PlanCase& test : PlanCases()) {
        SCOPED_TRACE(test.name);
        WalkedProgram program;
        const u64 first = MakeTable(0x1000);
        const u64 second = MakeTable(0x2000);
        const u64 third = MakeTable(0x3000);
        SetTablePointer(second, 8, third);
        program.SetPointer(0, first);
        program.SetPointer(2, second);
        // Dword offset 8 for loads through s8; for the computed pointer the
        // table at byte 32 of the first table.
        program.user_data[8] = 32;
        SetTablePointer(first, 32, third);
        program.Translate(test.source);
        const Shader::PersistentSrtInfo& srt = program.info.srt_state;
        ASSERT_NE(srt.walker_func, nullptr);

        SrtPlanCache cache;
        const SrtPlan& plan = cache.Get(reinterpret_cast<const void*>(srt.walker_func),
                                        srt.walker_code_size);
        EXPECT_EQ(plan.nodes, test.nodes);
        EXPECT_EQ(plan.copies, test.copies);

        // The walk of the tables above, against the plan's reading of them.
        program.info.RefreshFlatBuf();
        const std::vector<u32>& flat = program.info.flat_buf;
        const std::vector<u64> tables = Resolve(plan, program.user_data);
        for (const SrtCopy& copy : plan.copies) {
            ASSERT_LT(copy.flat_dword, flat.size());
            ASSERT_GE(copy.table, 0);
            if (plan.nodes[copy.table].computed) {
                // Its address is the walk's own business.
                continue;
            }
            ASSERT_NE(tables[copy.table], 0u);
            u32 expected = 0;
            std::memcpy(&expected, Host::BackingPointer(tables[copy.table] + copy.offset), 4);
            EXPECT_EQ(flat[copy.flat_dword], expected) << "flat dword " << copy.flat_dword;
        }
    }
}

// Many threads, released at once, look up many walkers in different orders:
// each walker's plan is derived once, every thread is handed the same plan,
// and the plan is the one its code gives.
TEST(SrtPlans, ConcurrentLookupsShareOnePlanPerWalker) {
    ASSERT_TRUE(UseGuestMemory());
    WalkedProgram program;
    const u64 table = MakeTable(0x4000);
    SetTablePointer(table, 8, table);
    program.SetPointer(2, table);
    program.Translate(PlanCases()[1].source);
    const Shader::PersistentSrtInfo& srt = program.info.srt_state;
    ASSERT_NE(srt.walker_func, nullptr);
    const SrtPlan expected =
        DeriveSrtPlan(reinterpret_cast<const u8*>(srt.walker_func), srt.walker_code_size);
    ASSERT_FALSE(expected.nodes.empty());

    // Copies of the walker's code, each a walker of its own address.
    constexpr u32 kWalkers = 512;
    const std::size_t stride = (srt.walker_code_size + 63) & ~std::size_t{63};
    std::vector<u8> code(stride * kWalkers);
    for (u32 i = 0; i < kWalkers; ++i) {
        std::memcpy(code.data() + i * stride, reinterpret_cast<const void*>(srt.walker_func),
                    srt.walker_code_size);
    }

    SrtPlanCache cache;
    constexpr u32 kThreads = 8;
    std::vector<std::vector<const SrtPlan*>> seen(kThreads,
                                                  std::vector<const SrtPlan*>(kWalkers));
    std::latch start{kThreads};
    {
        std::vector<std::jthread> threads;
        for (u32 t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (u32 round = 0; round < 2; ++round) {
                    for (u32 k = 0; k < kWalkers; ++k) {
                        const u32 i = (k * (2 * t + 1) + t * 61) % kWalkers;
                        const SrtPlan& plan =
                            cache.Get(code.data() + i * stride, srt.walker_code_size);
                        if (seen[t][i] == nullptr) {
                            seen[t][i] = &plan;
                        }
                        EXPECT_EQ(seen[t][i], &plan);
                    }
                }
            });
        }
    }
    for (u32 i = 0; i < kWalkers; ++i) {
        const SrtPlan& plan = cache.Get(code.data() + i * stride, srt.walker_code_size);
        for (u32 t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t][i], &plan) << "walker " << i << " thread " << t;
        }
        ASSERT_EQ(plan.nodes, expected.nodes) << "walker " << i;
        ASSERT_EQ(plan.copies, expected.copies) << "walker " << i;
    }
}

constexpr u64 kUnmapped = 0xFF'0000'0000ull;

class RasterizerSrtTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    // Rebuilds the rasterizer with QUARN_DRAW_PIPE set to `value`.
    void WithDrawPipe(const char* value) {
        setenv("QUARN_DRAW_PIPE", value, 1);
        rasterizer.reset();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
        unsetenv("QUARN_DRAW_PIPE");
    }

    // Submits the stream with an end-of-pipe fence behind it and waits for
    // the fence; the GPU work before it has then run.
    void RunToFence(LiverpoolTest::Stream stream) {
        const u64 label = GuestWords({0});
        Fence(stream, label);
        Submit(stream);
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
        WaitIdle();
    }

    // The dword at `address` as the game reads it after the fence.
    u32 GameRead(u64 address) {
        FetchAsGameRead(address, 4);
        return LiverpoolTest::LoadU32(address);
    }
};

// A dispatch writes a resource table; the next dispatch's walk finds the V#
// the GPU wrote, not the zeros guest memory held, and writes through it.
TEST_F(RasterizerSrtTest, AGpuWrittenTableIsDownloadedBeforeItsWalk) {
    // Recorded directly and through the draw pipe, where the writer may still
    // be queued when the reader's table is walked.
    for (const char* pipe : {"0", "1"}) {
        SCOPED_TRACE(std::string("QUARN_DRAW_PIPE=") + pipe);
        WithDrawPipe(pipe);
        const u64 writer = PlaceShader(kTableWriter, 0x5A7001);
        const u64 reader = PlaceShader(kTableReader, 0x5A7002);
        const u64 table = FilledGuest(0x100, 0);
        const u64 target = FilledGuest(0x100, kUntouched);

        std::array<u32, 8> writer_data{};
        const std::array<u32, 4> table_sharp = BufferWords(table, 0x100);
        const std::array<u32, 4> target_sharp = BufferWords(target, 0x100);
        std::copy(table_sharp.begin(), table_sharp.end(), writer_data.begin());
        std::copy(target_sharp.begin(), target_sharp.end(), writer_data.begin() + 4);
        const std::array<u32, 2> reader_data{static_cast<u32>(table),
                                             static_cast<u32>(table >> 32)};

        LiverpoolTest::Stream stream;
        Dispatch(stream, writer, writer_data);
        Dispatch(stream, reader, reader_data);
        RunToFence(std::move(stream));

        EXPECT_EQ(GameRead(target), kWalkedValue);
        EXPECT_EQ(GameRead(target + 4), kUntouched);
    }
}

// A walk through a table pointer into unmapped memory faults inside the
// walker: the walk is recovered, the work behind it still runs, and each
// faulting walk gives one report of the tables at the walk and 3 ms later,
// the table shown as not mapped.
TEST_F(RasterizerSrtTest, AFaultingWalkIsRecoveredAndReportedOnce) {
    const u64 reader = PlaceShader(kTableReader, 0x5A7003);
    const u64 writer = PlaceShader(kTableWriter, 0x5A7004);
    const std::array<u32, 2> reader_data{static_cast<u32>(kUnmapped),
                                         static_cast<u32>(kUnmapped >> 32)};
    const u64 after = FilledGuest(0x100, kUntouched);
    std::array<u32, 8> writer_data{};
    const std::array<u32, 4> after_sharp = BufferWords(after, 0x100);
    std::copy(after_sharp.begin(), after_sharp.end(), writer_data.begin());
    writer_data[4] = kWalkedValue;
    LiverpoolTest::Stream stream;
    Dispatch(stream, reader, reader_data);
    Dispatch(stream, writer, writer_data);
    testing::internal::CaptureStdout();
    RunToFence(std::move(stream));
    const std::string out = ::Test::CapturedStdout();

    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos;
             at = out.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t reports = count("SRT fault report (at the walk): shader 00000000005a7003");
    EXPECT_GE(reports, 1u) << out;
    EXPECT_EQ(count("SRT fault report (3 ms later): shader 00000000005a7003"), reports) << out;
    EXPECT_EQ(count("NOT MAPPED"), 2 * reports) << out;
    EXPECT_EQ(GameRead(after), kWalkedValue);
    EXPECT_NE(out.find(fmt::format("table 0 at {:#x} (+0 in user data, 16 bytes) NOT MAPPED",
                                   kUnmapped)),
              std::string::npos)
        << out;
}

} // namespace
} // namespace Vulkan
