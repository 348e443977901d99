// An indexed draw whose vertices a fetch shader reads from guest buffers,
// through the real command processor, with and without the device's dynamic
// vertex input; the pixels land in a linear guest render target. Each case
// is a process of its own: the hidden extension and the readback switch are
// read once per process.

#include <array>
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
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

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

constexpr u32 kVertices = 8;

// Attribute 0 (x) and attribute 1 (y) from the V# table at user data s[2:3].
constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_x v4, v0, s[8:11], 0 idxen
buffer_load_format_x v5, v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Calls the fetch shader at user data s[4:5] and places the vertex at (x, y).
constexpr const char* kFetchingVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, 0
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// Vertices 0 to 2 cover the target's upper-left half, vertices 3 to 5 its
// lower-right half.
constexpr std::array<float, kVertices> kXs{-1, 1, -1, 1, -1, 1, 0, 0};
constexpr std::array<float, kVertices> kYs{-1, -1, 1, 1, 1, -1, 0, 0};
// The five indices in front of the draw's index offset name the other half.
constexpr u32 kIndexOffset = 5;
constexpr std::array<u16, 8> kIndices{3, 4, 5, 6, 7, 0, 1, 2};

AmdGpu::Buffer FloatVertices(u64 address) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = 4;
    sharp.num_records = kVertices;
    sharp.data_format = 4; // 32
    sharp.num_format = 7;  // float
    sharp.dst_sel_x = 4;
    return sharp;
}

// Whether the pixel centre lies in the triangle of vertices 0 to 2.
bool InTriangleOfFirstVertices(u32 x, u32 y) {
    const float cx = static_cast<float>(x) + 0.5f;
    const float cy = static_cast<float>(y) + 0.5f;
    return cx + cy < 2 * kViewportOffset;
}

// Viewport, scissors and a linear RGBA32F colour target at `target`.
Stream TargetState(u64 target) {
    Stream stream;
    const u32 whole = kTarget | kTarget << 16;
    const u32 no_offset = 1u << 31;
    const float scale = kTarget / 2.0f;
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(scale), F(kViewportOffset), F(scale), F(kViewportOffset), F(1.0f),
                 F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                 kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return stream;
}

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
        const u64 xs = vertices;
        const u64 ys = vertices + kVertices * 4;
        std::memcpy(reinterpret_cast<void*>(xs), kXs.data(), sizeof(kXs));
        std::memcpy(reinterpret_cast<void*>(ys), kYs.data(), sizeof(kYs));
        std::vector<AmdGpu::Buffer> table;
        for (u32 k = 0; k < attributes; ++k) {
            table.push_back(FloatVertices(k % 2 == 0 ? xs : ys));
        }
        table[1].stride = y_stride;
        const u64 table_bytes = table.size() * sizeof(AmdGpu::Buffer);
        const u64 table_address = Host::AllocateGuest(table_bytes, 0x100);
        std::memcpy(reinterpret_cast<void*>(table_address), table.data(), table_bytes);
        const u64 indices = Host::AllocateGuest(sizeof(kIndices), 0x100);
        std::memcpy(reinterpret_cast<void*>(indices), kIndices.data(), sizeof(kIndices));
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * sizeof(Texel));

        const u64 fetch = PlaceShader(fetch_shader, 0x5C0001 + attributes * 0x10);
        const u64 vs = PlaceShader(kFetchingVertexShader, 0x5C0002);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x5C0003);
        Stream stream = TargetState(target);
        // Two VGPRs after v0 loaded: the instance index divided by each step rate.
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2 | 2u << 24, 6u << 1, 0, 0, 0};
        const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
        AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        stream.Packet(PM4ItOpcode::SetShReg,
                      {0x4C, 0, 0, LiverpoolTest::Low(table_address),
                       LiverpoolTest::High(table_address), LiverpoolTest::Low(fetch),
                       LiverpoolTest::High(fetch)});
        stream.Packet(PM4ItOpcode::IndexType, {0});
        stream.Packet(PM4ItOpcode::IndexBase,
                      {LiverpoolTest::Low(indices), LiverpoolTest::High(indices)});
        AppendBuilt(stream, 9,
                    [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, kIndexOffset, 3, 0); });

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

} // namespace
} // namespace Vulkan
