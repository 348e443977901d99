// An indexed draw whose vertices a fetch shader reads from guest buffers,
// through the real command processor, with and without the device's dynamic
// vertex input; the pixels land in a linear guest render target. Each case
// is a process of its own: the hidden extension and the readback switch are
// read once per process.

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "vertex_draw_stream.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using DrawTest::F;
using DrawTest::kCleared;
using DrawTest::kShaded;
using DrawTest::kTarget;
using DrawTest::kViewportOffset;
using DrawTest::Texel;
using namespace VertexDrawStream;

class RasterizerVertexDrawTest : public RasterizerTest {
protected:
    void StartDevice(bool dynamic_vertex_input) {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        if (!dynamic_vertex_input) {
            setenv("QUARN_HIDE_EXTENSIONS", "VK_EXT_vertex_input_dynamic_state", 1);
        }
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        ASSERT_EQ(instance->IsVertexInputDynamicStateSupported(), dynamic_vertex_input);
    }
    void SetUp() override {}

    // The fetching vertex program over two vertex buffers whose ranges touch,
    // drawn through 16-bit indices from the index offset on. The fetch
    // shader's attribute k reads V# k of the table, x for even k, y for odd.
    std::vector<Texel> DrawIndexed(const std::string& fetch_shader = kFetchShader,
                                   u32 attributes = 2, u32 y_stride = 4) {
        const u64 vertices = Host::AllocateGuest(2 * kVertices * 4, 0x1000);
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        Stream stream = IndexedDrawStream(vertices, target, fetch_shader, attributes, y_stride);
        return SubmitAndReadTarget(std::move(stream), target, kTarget * kTarget);
    }

    static void ExpectNothingDrawn(const std::vector<Texel>& texels) {
        for (u32 i = 0; i < texels.size(); ++i) {
            EXPECT_EQ(texels[i], kCleared) << "pixel " << i % kTarget << "," << i / kTarget;
        }
    }

    void ExpectFirstTriangle(const std::vector<Texel>& texels) {
        u32 covered = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const Texel expected = InTriangleOfFirstVertices(x, y) ? kShaded : kCleared;
                covered += InTriangleOfFirstVertices(x, y) ? 1 : 0;
                EXPECT_EQ(texels[y * kTarget + x], expected) << "pixel " << x << "," << y;
            }
        }
        EXPECT_GT(covered, 0u);
    }
};

TEST_F(RasterizerVertexDrawTest, IndexedDrawFromGuestBuffersWithDynamicVertexInput) {
    StartDevice(true);
    ExpectFirstTriangle(DrawIndexed());
}

TEST_F(RasterizerVertexDrawTest, IndexedDrawFromGuestBuffersWithoutDynamicVertexInput) {
    StartDevice(false);
    ExpectFirstTriangle(DrawIndexed());
}

// Indexed indirect draws whose indices do not start their buffer draw from
// copies of their records in the stream ring. Enough of them in one
// submission wrap the smallest ring within it, so that obtaining a copy
// waits on the submission itself, which is flushed: every draw still has its
// vertex and index bindings in the command buffer it is recorded into.
TEST_F(RasterizerVertexDrawTest, IndexedIndirectDrawsKeepTheirBindingsWhenTheStreamRingWraps) {
    setenv("QUARN_STREAM_MB", "64", 1);
    StartDevice(true);
    constexpr u32 kIndirectVertexStage = 2;
    // As many records as one copy takes (64 KiB); only the first draws.
    constexpr u32 kRecords = 64 * 1024 / sizeof(VkDrawIndexedIndirectCommand);
    constexpr u64 kRingBytes = 64ull << 20;
    constexpr u64 kRecordBytes = kRecords * sizeof(VkDrawIndexedIndirectCommand);
    constexpr u32 kDraws = kRingBytes / kRecordBytes + 64;
    const u64 records = Host::AllocateGuest(kRecordBytes, 0x1000);
    std::memset(reinterpret_cast<void*>(records), 0, kRecordBytes);
    const VkDrawIndexedIndirectCommand first{3, 1, kIndexOffset, 0, 0};
    std::memcpy(reinterpret_cast<void*>(records), &first, sizeof(first));

    const u64 vertices = Host::AllocateGuest(2 * kVertices * 4, 0x1000);
    const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
    // Behind something else on their page, so that they do not start a buffer.
    const u64 indices = Host::AllocateGuest(0x1000, 0x1000) + 0x40;
    const u64 fetch = PlaceShader(kFetchShader, 0x5C0200);
    Stream stream = IndexedDrawState(vertices, target, fetch, indices);
    stream.Packet(PM4ItOpcode::IndexBufferSize, {static_cast<u32>(kIndices.size())});
    stream.Packet(PM4ItOpcode::SetBase,
                  {1, LiverpoolTest::Low(records), LiverpoolTest::High(records)});
    for (u32 i = 0; i < kDraws; ++i) {
        AppendBuilt(stream, 11, [](u32* b, u32 n) {
            return sceGnmDrawIndexIndirectMulti(b, n, 0, kRecords, kIndirectVertexStage, 0, 0, 0);
        });
    }
    const u64 wraps = rasterizer->GetBufferCache().Stream().WrapCount();
    ExpectFirstTriangle(SubmitAndReadTarget(std::move(stream), target, kTarget * kTarget));
    EXPECT_GT(rasterizer->GetBufferCache().Stream().WrapCount(), wraps);
}

// The standard error stream goes to a file for the object's life, which the
// test reads while the GPU side's workers may still write to it.
class StderrToFile {
public:
    StderrToFile() : file{std::tmpfile()}, saved{dup(STDERR_FILENO)} {
        std::fflush(stderr);
        dup2(fileno(file), STDERR_FILENO);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(file);
    }
    std::string Read() const {
        std::fflush(stderr);
        std::string text;
        std::array<char, 4096> chunk;
        std::size_t got = 0;
        for (long at = 0; (got = pread(fileno(file), chunk.data(), chunk.size(), at)) > 0;
             at += static_cast<long>(got)) {
            text.append(chunk.data(), got);
        }
        return text;
    }

private:
    std::FILE* file;
    int saved;
};

std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// A fetch shader of 33 attributes would overflow the 32 vertex bindings: its
// shader is refused with one line however often it is drawn, and nothing is
// drawn; the overflow never reaches the fixed arrays.
TEST_F(RasterizerVertexDrawTest, MoreVertexBuffersThanBindingsAreRefusedWithOneLine) {
    StartDevice(true);
    constexpr u32 kAttributes = 33;
    std::string fetch;
    for (u32 k = 0; k < kAttributes; ++k) {
        fetch += fmt::format("s_load_dwordx4 s[8:11], s[2:3], {:#x}\n", 4 * k);
        fetch += "s_waitcnt lgkmcnt(0)\n";
        fetch += fmt::format("buffer_load_format_x v{}, v0, s[8:11], 0 idxen\n", 4 + k);
    }
    fetch += "s_waitcnt vmcnt(0)\ns_setpc_b64 s[0:1]\n";
    const std::string line = "cannot be built, its draws are skipped";
    const StderrToFile log;
    ExpectNothingDrawn(DrawIndexed(fetch, kAttributes));
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return Count(log.Read(), line) != 0; }));
    ExpectNothingDrawn(DrawIndexed(fetch, kAttributes));
    EXPECT_EQ(Count(log.Read(), line), 1u) << log.Read();
}

// Vertex input the game describes but the device cannot take: a V# stride
// above the device's limit, or an attribute stepped per instance at a step
// rate of 0 (a divisor of 0, which the device is not asked to accept). Each
// draw is skipped with one error line; the same shaders with a usable stride
// and per-vertex data still draw.
TEST_F(RasterizerVertexDrawTest, VertexInputTheDeviceCannotTakeSkipsTheDraw) {
    StartDevice(true);
    const u32 stride_limit = instance->GetProperties().limits.maxVertexInputBindingStride;
    ASSERT_LT(stride_limit, 0x3FFFu);
    std::string instanced_y = kFetchShader;
    instanced_y.replace(instanced_y.find("v5, v0"), 6, "v5, v1");
    const struct {
        const char* name;
        std::string fetch;
        u32 y_stride;
        const char* reason;
    } cases[] = {
        {"stride above the limit", kFetchShader, stride_limit + 4, "has a stride of"},
        {"largest stride", kFetchShader, 0x3FFF, "has a stride of"},
        {"instance step rate 0", instanced_y, 4, "has an instance step rate of 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StderrToFile log;
        ExpectNothingDrawn(DrawIndexed(c.fetch, 2, c.y_stride));
        const std::string text = log.Read();
        EXPECT_EQ(Count(text, "Draw refused: vertex binding"), 1u) << text;
        EXPECT_EQ(Count(text, c.reason), 1u) << text;
    }
    ExpectFirstTriangle(DrawIndexed());
}


// The kFetchShader loads with something in front of the return, or in place
// of a load.
std::string FetchShaderWith(const std::string& before_loads, const std::string& last_load) {
    return "s_load_dwordx4 s[8:11], s[2:3], 0x0\n"
           "s_load_dwordx4 s[12:15], s[2:3], 0x4\n"
           "s_waitcnt lgkmcnt(0)\n" +
           before_loads + "buffer_load_format_x v4, v0, s[8:11], 0 idxen\n" + last_load +
           "s_waitcnt vmcnt(0)\n"
           "s_setpc_b64 s[0:1]\n";
}

constexpr const char* kSecondLoad = "buffer_load_format_x v5, v0, s[12:15], 0 idxen\n";

// Fetch shaders the game's user data may point a vertex program at, before
// and after the program is built. Each draw with one is refused with one
// line, on the GPU command thread and, with preparation workers, after a
// worker met it first; the process lives and the next draw with good code
// draws.
class RasterizerBadFetchShaderTest : public RasterizerVertexDrawTest {
protected:
    void StartWithWorkers(const char* workers) {
        setenv("QUARN_PREP_WORKERS", workers, 1);
        StartDevice(true);
        unsetenv("QUARN_PREP_WORKERS");
    }

    DrawPreparation& Preparation() {
        return *static_cast<DrawPreparation*>(rasterizer->Preparation());
    }

    // Submits the stream behind a submission that holds the GPU command
    // thread until every worker is done preparing it; reads the target once
    // the stream's fence has landed.
    std::vector<Texel> DrawPrepared(Stream stream, u64 target) {
        const u64 gate = GuestWords({0});
        Stream hold;
        hold.Packet(PM4ItOpcode::WaitRegMem, {0x13, LiverpoolTest::Low(gate),
                                              LiverpoolTest::High(gate), 1, 0xFFFFFFFF, 10});
        Submit(hold);
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        Submit(stream);
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return Preparation().Idle(); }));
        std::atomic_ref{*reinterpret_cast<u32*>(gate)}.store(1);
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
        WaitIdle();
        std::vector<Texel> texels(kTarget * kTarget);
        std::memcpy(texels.data(), reinterpret_cast<const void*>(target),
                    texels.size() * sizeof(Texel));
        return texels;
    }

    std::vector<Texel> DrawWithFetchAt(u64 fetch) {
        const u64 vertices = Host::AllocateGuest(2 * kVertices * 4, 0x1000);
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        const u64 indices = Host::AllocateGuest(sizeof(kIndices), 0x100);
        Stream stream = IndexedDrawState(vertices, target, fetch, indices);
        AppendBuilt(stream, 9,
                    [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, kIndexOffset, 3, 0); });
        return DrawPrepared(std::move(stream), target);
    }

    // The first load cut after its first word, placed so that this word is
    // the last of readable guest memory.
    static u64 PlaceCutAtTheEndOfReadableMemory() {
        std::vector<u32> words = RecompilerTest::AssembleGcn(
            "s_load_dwordx4 s[8:11], s[2:3], 0x0\n"
            "s_waitcnt lgkmcnt(0)\n"
            "buffer_load_format_x v4, v0, s[8:11], 0 idxen\n");
        words.pop_back();
        const u64 address = Host::kBackedRegion.end - words.size() * sizeof(u32);
        std::memcpy(reinterpret_cast<void*>(address), words.data(), words.size() * sizeof(u32));
        return address;
    }

    // The draw with the fetch shader at `fetch` draws nothing, with one line.
    void ExpectRefused(u64 fetch, const char* reason) {
        const StderrToFile log;
        ExpectNothingDrawn(DrawWithFetchAt(fetch));
        const std::string text = log.Read();
        EXPECT_EQ(Count(text, "draw skipped"), 1u) << text;
        EXPECT_EQ(Count(text, fmt::format("Draw: fetch shader at {:#x} {}", fetch, reason)), 1u)
            << text;
        EXPECT_EQ(Count(text, "Assertion Failed"), 0u) << text;
    }

    void RefuseEachBadFetchShader() {
        const std::string illegal = FetchShaderWith(".long 0xffffffff\n", kSecondLoad);
        constexpr const char* kIllegalReason = "holds the illegal word 0xffffffff at byte 12";
        {
            SCOPED_TRACE("the vertex program's first draw");
            ExpectRefused(PlaceShader(illegal, 0x5C0100), kIllegalReason);
        }
        ExpectFirstTriangle(DrawWithFetchAt(PlaceShader(kFetchShader, 0x5C0100)));
        std::string no_return;
        for (u32 i = 0; i < 1100; ++i) {
            no_return += "s_nop 0\n";
        }
        const struct {
            const char* name;
            std::string source; // empty: cut at the end of readable memory
            const char* reason;
        } cases[] = {
            {"an illegal word", illegal, kIllegalReason},
            {"no return within the bound", FetchShaderWith(no_return, kSecondLoad),
             "has no return in its first 4096 bytes"},
            {"an offset added into v1", FetchShaderWith("v_add_i32 v1, vcc, s6, v1\n", kSecondLoad),
             "adds an offset into v1"},
            // buffer_load_format_x v5, v0, s[104:107], 0 idxen, which the
            // assembler refuses to write.
            {"a V# from s104", FetchShaderWith("", ".long 0xe0002000, 0x801a0500\n"),
             "reads a V# from s104"},
            {"an instruction cut at the end of readable memory", "",
             "runs past readable guest memory"},
            {"a V# table address past the user data",
             FetchShaderWith("s_load_dwordx4 s[12:15], s[16:17], 0x0\ns_waitcnt lgkmcnt(0)\n",
                             kSecondLoad),
             "reads its V# table address from s[16:17], outside the user data"},
            // flat_scratch is s[104:105], which stands for the user data.
            {"a V# past the user data",
             FetchShaderWith("s_load_dwordx4 s[12:15], flat_scratch, 0xd\ns_waitcnt lgkmcnt(0)\n",
                             kSecondLoad),
             "reads a V# from user-data dwords 13 to 16, past the user data"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const u64 fetch = c.source.empty() ? PlaceCutAtTheEndOfReadableMemory()
                                               : PlaceShader(c.source, 0x5C0100);
            ExpectRefused(fetch, c.reason);
            ExpectFirstTriangle(DrawWithFetchAt(PlaceShader(kFetchShader, 0x5C0100)));
        }
    }
};

TEST_F(RasterizerBadFetchShaderTest, BadFetchShadersRefuseTheirDrawOnTheCommandThread) {
    StartWithWorkers("0");
    ASSERT_EQ(Preparation().Workers(), 0u);
    RefuseEachBadFetchShader();
}

TEST_F(RasterizerBadFetchShaderTest, BadFetchShadersRefuseTheirDrawWithPreparationWorkers) {
    StartWithWorkers("2");
    ASSERT_EQ(Preparation().Workers(), 2u);
    RefuseEachBadFetchShader();
}

} // namespace
} // namespace Vulkan
