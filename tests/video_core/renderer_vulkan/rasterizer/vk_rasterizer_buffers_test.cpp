// Buffer binding of dispatches through the real command processor: guest
// buffers off the device's alignment, garbage and clamped descriptors, and
// the emulated local data share.

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "vertex_draw_stream.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u32 kThreads = 64;
constexpr u32 kBytes = kThreads * 4;

// Thread i writes src[i] + 3i + 7 into dword i of dst; dst's V# is in
// s[0:3], src's in s[4:7].
const char* const kAddSource = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[4:7], 0 offen
v_mul_u32_u24 v3, 3, v0
v_add_i32 v3, vcc, 7, v3
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, v2, v3
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

// Thread i writes i into dword i of the local data share, reads it back and
// stores it + 3i + 7 into dword i of the buffer whose V# is in s[0:3].
const char* const kThroughSharedMemory = R"(
s_mov_b32 m0, -1
v_lshlrev_b32 v1, 2, v0
ds_write_b32 v1, v0
s_waitcnt lgkmcnt(0)
s_barrier
ds_read_b32 v2, v1
v_mul_u32_u24 v3, 3, v0
v_add_i32 v3, vcc, 7, v3
s_waitcnt lgkmcnt(0)
v_add_i32 v2, vcc, v2, v3
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

u32 Expected(u32 i, u32 source) {
    return source + 3 * i + 7;
}

// The program with two V#s in its user data, dispatched as `groups` groups
// of 64 threads; `lds_field` is the shared-memory size in 512-byte units.
Stream Dispatch(u64 cs, const AmdGpu::Buffer& dst, const AmdGpu::Buffer& src, u32 groups,
                u32 lds_field = 0) {
    Stream stream;
    const u32 rsrc2 = (8u << 1) | (lds_field << 15);
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, rsrc2, kThreads, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &dst, sizeof(dst));
    std::memcpy(words.data() + 4, &src, sizeof(src));
    stream.Packet(PM4ItOpcode::SetShReg, {0x240, words[0], words[1], words[2], words[3], words[4],
                                          words[5], words[6], words[7]});
    AppendBuilt(stream, 9,
                [&](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, groups, 1, 1, 0); });
    return stream;
}

class RasterizerBufferTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    u64 Alignment() const {
        return instance->GetProperties().limits.minStorageBufferOffsetAlignment;
    }

    // Guest bytes at an address `misalign` bytes past an aligned one.
    static u64 Allocate(u64 bytes, u64 misalign) {
        return Host::AllocateGuest(bytes + 0x1000, 0x10000) + misalign;
    }

    static void Fill(u64 address, u32 words, u32 (*value)(u32)) {
        for (u32 i = 0; i < words; ++i) {
            const u32 word = value(i);
            std::memcpy(reinterpret_cast<void*>(address + 4 * i), &word, 4);
        }
    }

    // Submits the stream with a fence behind it; a game thread waits for the
    // fence and then reads the 64 dwords at `address`, as the log saw it. An
    // ordinary dispatch's output is not copied back at the fence: the game's
    // read fetches it through the fault entry point, as a faulting CPU read
    // of memory the GPU wrote does.
    std::vector<u32> RunAndRead(Stream stream, u64 address, std::string* log = nullptr) {
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        testing::internal::CaptureStderr();
        Submit(stream);
        std::vector<u32> read(kThreads);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            FetchAsGameRead(address, kBytes);
            std::memcpy(read.data(), reinterpret_cast<const void*>(address), kBytes);
        }};
        game.join();
        WaitIdle();
        const std::string captured = testing::internal::GetCapturedStderr();
        if (log != nullptr) {
            *log = captured;
        }
        return read;
    }

    static std::size_t Lines(const std::string& log, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
};

// Both buffers start off the device's alignment: the descriptors start at the
// aligned offset below, and the remainder reaches the shader through the push
// data. The source is larger than a stream copy, so it is bound from the
// arena like the written destination.
TEST_F(RasterizerBufferTest, DispatchReadsAndWritesBuffersOffTheAlignment) {
    constexpr u32 kSourceBytes = 0x8000;
    const u64 misalign = Alignment() > 4 ? Alignment() - 4 : 0;
    ASSERT_NE(misalign, 0u) << "the device aligns storage buffers to dwords";
    const u64 dst = Allocate(kBytes, 4);
    const u64 src = Allocate(kSourceBytes, misalign);
    Fill(dst, kThreads, [](u32) { return 0xEEEEEEEEu; });
    Fill(src, kSourceBytes / 4, [](u32 i) { return 1000 * i; });

    const u64 cs = PlaceShader(kAddSource, 0x5B0001);
    const std::vector<u32> words =
        RunAndRead(Dispatch(cs, BufferSharp(dst, kBytes), BufferSharp(src, kSourceBytes), 1), dst);
    for (u32 i = 0; i < kThreads; ++i) {
        EXPECT_EQ(words[i], Expected(i, 1000 * i)) << "dword " << i;
    }
}

// Garbage V#s bind the null buffer, whose reads are zero, and the dispatch
// still runs; a V# with records up to the end of memory binds what is
// mapped of it.
TEST_F(RasterizerBufferTest, GarbageDescriptorsBindNullAndTheDispatchStillRuns) {
    const u64 mapped_end = Host::kBackedRegion.end;
    const u64 near_end = mapped_end - 128;
    Fill(near_end, 32, [](u32 i) { return 1000 * i; });
    const struct {
        const char* name;
        AmdGpu::Buffer source;
        const char* line;
        u32 readable_words;
    } cases[] = {
        {"base 0", BufferSharp(0, kBytes), "Ignoring a garbage V#", 0},
        {"unmapped", BufferSharp(mapped_end + 0x1000, kBytes), "Ignoring a garbage V#", 0},
        {"partly mapped", BufferSharp(near_end, kBytes), "Ignoring a garbage V#", 0},
        {"records to the end of memory, partly mapped", BufferSharp(near_end, 0xFFFFFFFFu),
         "Clamped size from 4294967295 to 128", 32},
    };
    // Recorded directly and through the draw pipe, whose constant copies
    // must not read what the binder refuses; one program each, as the lines
    // are limited per program.
    for (const bool pipe : {false, true}) {
        setenv("QUARN_DRAW_PIPE", pipe ? "1" : "0", 1);
        rasterizer.reset();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
        unsetenv("QUARN_DRAW_PIPE");
        const u64 cs = PlaceShader(kAddSource, pipe ? 0x5B0003 : 0x5B0002);
        for (const auto& c : cases) {
            SCOPED_TRACE(pipe ? "through the draw pipe" : "recorded directly");
            const u64 dst = Allocate(kBytes, 0);
            Fill(dst, kThreads, [](u32) { return 0xEEEEEEEEu; });
            std::string log;
            const std::vector<u32> words =
                RunAndRead(Dispatch(cs, BufferSharp(dst, kBytes), c.source, 1), dst, &log);
            EXPECT_EQ(Lines(log, c.line), 1u) << c.name << "\n" << log;
            for (u32 i = 0; i < kThreads; ++i) {
                const u32 source = i < c.readable_words ? 1000 * i : 0;
                EXPECT_EQ(words[i], Expected(i, source)) << c.name << ", dword " << i;
            }
        }
    }
}

// A compute shader whose local data share exceeds the device keeps it in a
// stream-buffer range of one share per group; too many groups for the stream
// buffer bind null with one line, and the dispatch still runs.
TEST_F(RasterizerBufferTest, LocalDataShareBeyondTheStreamBufferBindsNull) {
    // 64 KiB per group, more than lavapipe's shared memory.
    constexpr u32 kLdsField = 128;
    ASSERT_LT(instance->GetProperties().limits.maxComputeSharedMemorySize, kLdsField * 512);
    const u64 cs = PlaceShader(kThroughSharedMemory, 0x5B0003);
    const struct {
        const char* name;
        u32 groups;
        bool refused;
    } cases[] = {
        {"one group", 1, false},
        // 512 groups of 64 KiB: 32 MiB, more than a quarter of the stream buffer.
        {"512 groups", 512, true},
    };
    for (const auto& c : cases) {
        const u64 dst = Allocate(kBytes, 0);
        Fill(dst, kThreads, [](u32) { return 0xEEEEEEEEu; });
        std::string log;
        const std::vector<u32> words = RunAndRead(
            Dispatch(cs, BufferSharp(dst, kBytes), BufferSharp(0, 0), c.groups, kLdsField), dst,
            &log);
        EXPECT_EQ(Lines(log, "Local data share of"), c.refused ? 1u : 0u) << c.name << "\n" << log;
        for (u32 i = 0; i < kThreads; ++i) {
            EXPECT_EQ(words[i], Expected(i, c.refused ? 0 : i)) << c.name << ", dword " << i;
        }
    }
}

// The emulated local data share is the guest's group counts times its LDS
// size; products past 64 bits are refused rather than wrapped to a small,
// wrong size.
TEST(SharedMemoryBytesTest, GroupCountsTimesTheShareSizeWithoutWrapping) {
    constexpr u32 kMax = 0xFFFFFFFFu;
    const struct {
        const char* name;
        std::array<u32, 3> dims;
        u32 lds_field;
        std::optional<u64> bytes;
    } cases[] = {
        {"one group of 64 KiB", {1, 1, 1}, 128, 0x10000},
        {"no share", {7, 1, 1}, 0, 0},
        {"no groups", {0, 9, 9}, 128, 0},
        {"groups past 32 bits", {0x10000, 0x10000, 1}, 1, u64{1} << 41},
        {"groups past 64 bits", {kMax, kMax, kMax}, 1, std::nullopt},
        {"bytes past 64 bits", {0x10000, 0x10000, 0x10000}, 128, std::nullopt},
        {"largest share, bytes past 32 bits", {0x10000, 0x10000, 0x100}, 511,
         (u64{1} << 40) * 511 * 512},
    };
    for (const auto& c : cases) {
        AmdGpu::ComputeProgram cs{};
        cs.dim_x = c.dims[0];
        cs.dim_y = c.dims[1];
        cs.dim_z = c.dims[2];
        cs.rsrc2 = c.lds_field << 15;
        EXPECT_EQ(SharedMemoryBytes(cs), c.bytes) << c.name;
    }
}

} // namespace
} // namespace Vulkan

namespace Vulkan {

namespace GuestReg = ::PipelineCacheTest::Reg;

// The vertex buffers of a fetch shader resolved from registers of this
// thread's own, and their binding commands recorded.
class RasterizerVertexInputTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        Rasterizer::stage_regs = regs.get();
        rasterizer->GetPipelineCache().Selection().regs = regs.get();
        ::PipelineCacheTest::SetTarget(*regs, 16, 16);
        ::PipelineCacheTest::SetProgram(*regs, 1, PlaceShader(VertexDrawStream::kFetchingVertexShader, 0x5B0101), 6);
        ::PipelineCacheTest::SetProgram(*regs, 0,
                                        PlaceShader(PipelineCacheTest::kPixelShader, 0x5B0102));
        table = Host::AllocateGuest(0x100, 0x100);
        u32* user_data = &regs->reg_array[GuestReg::kUserData + GuestReg::kStride];
        const u64 fetch = PlaceShader(VertexDrawStream::kFetchShader, 0x5B0103);
        user_data[2] = static_cast<u32>(table);
        user_data[3] = static_cast<u32>(table >> 32);
        user_data[4] = static_cast<u32>(fetch);
        user_data[5] = static_cast<u32>(fetch >> 32);
    }
    void TearDown() override {
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    Rasterizer::DrawState& State() {
        return *rasterizer->draw;
    }

    // Resolves the vertex buffers of the two V#s, records their binding and
    // answers how many guest ranges were obtained for them.
    u32 Resolve(const AmdGpu::Buffer& first, const AmdGpu::Buffer& second) {
        const std::array<AmdGpu::Buffer, 2> sharps{first, second};
        std::memcpy(reinterpret_cast<void*>(table), sharps.data(), sizeof(sharps));
        GraphicsPipeline* pipeline =
            rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        EXPECT_NE(pipeline, nullptr);
        if (pipeline == nullptr) {
            return 0;
        }
        rasterizer->ResolveVertexBuffers(rasterizer->GuestRegs(), pipeline, nullptr);
        rasterizer->EmitVertexBuffers();
        const u32 ranges = State().num_vertex_ranges;
        rasterizer->ResetBindings(false);
        scheduler->Finish();
        return ranges;
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    u64 table = 0;
};

namespace {

AmdGpu::Buffer Vertices(u64 base, u32 records) {
    AmdGpu::Buffer sharp = BufferSharp(base, records, 4);
    sharp.num_format = 7;
    return sharp;
}

// Touching guest buffers are obtained as one range and each binds at its own
// offset in it; a buffer partly in guest memory binds only its mapped part,
// an unmapped or null one binds the null buffer yet keeps its size and stride.
TEST_F(RasterizerVertexInputTest, VertexBuffersBindInsideWhatWasObtained) {
    const u64 vertices = Host::AllocateGuest(0x1000, 0x1000);
    const u64 mapped_end = Host::kBackedRegion.end;
    struct Binding {
        bool bound;
        u64 offset_from_first; // of a bound buffer, from the first's offset
        u64 size;
    };
    const struct {
        const char* name;
        AmdGpu::Buffer first;
        AmdGpu::Buffer second;
        u32 ranges;
        std::array<Binding, 2> bindings;
    } cases[] = {
        {"touching", Vertices(vertices, 8), Vertices(vertices + 32, 8), 1,
         {{{true, 0, 32}, {true, 32, 32}}}},
        {"partly mapped and unmapped", Vertices(mapped_end - 16, 8),
         Vertices(mapped_end + 0x1000, 8), 1, {{{true, 0, 16}, {false, 0, 32}}}},
        {"null", Vertices(vertices, 8), Vertices(0, 8), 1, {{{true, 0, 32}, {false, 0, 32}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.first, c.second), c.ranges) << c.name;
        const auto& state = State();
        ASSERT_EQ(state.num_vertex_buffers, 2u) << c.name;
        for (u32 i = 0; i < 2; ++i) {
            const Binding& expected = c.bindings[i];
            EXPECT_EQ(bool{state.vertex_buffers[i]}, expected.bound) << c.name << " " << i;
            EXPECT_EQ(state.vertex_sizes[i], expected.size) << c.name << " " << i;
            EXPECT_EQ(state.vertex_strides[i], 4u) << c.name << " " << i;
            if (expected.bound) {
                EXPECT_EQ(state.vertex_buffers[i], state.vertex_buffers[0]) << c.name;
                EXPECT_EQ(state.vertex_offsets[i] - state.vertex_offsets[0],
                          expected.offset_from_first)
                    << c.name << " " << i;
            } else {
                EXPECT_EQ(state.vertex_offsets[i], 0u) << c.name << " " << i;
            }
        }
    }
}

// A draw that asks for it gets the identity of its guest vertex buffers as its
// moving object: the hash of their descriptors, so that the same buffers are
// the same object from frame to frame and other buffers another; a draw that
// does not ask keeps none.
TEST_F(RasterizerVertexInputTest, TheDrawThatAsksGetsItsVertexBuffersIdentity) {
    const u64 vertices = Host::AllocateGuest(0x1000, 0x1000);
    const std::array<AmdGpu::Buffer, 2> first{Vertices(vertices, 8), Vertices(vertices + 32, 8)};
    const std::array<AmdGpu::Buffer, 2> other{Vertices(vertices, 8), Vertices(vertices + 64, 8)};
    const struct {
        const char* name;
        bool asked;
        const std::array<AmdGpu::Buffer, 2>& sharps;
        u64 identity;
    } cases[] = {
        {"asked", true, first, XXH3_64bits(first.data(), sizeof(first))},
        {"asked, other buffers", true, other, XXH3_64bits(other.data(), sizeof(other))},
        {"not asked", false, first, 0},
    };
    for (const auto& c : cases) {
        State().motion_object = 0;
        State().want_vertex_identity = c.asked;
        Resolve(c.sharps[0], c.sharps[1]);
        EXPECT_EQ(State().motion_object, c.identity) << c.name;
    }
    EXPECT_NE(cases[0].identity, cases[1].identity);
}

} // namespace
} // namespace Vulkan
