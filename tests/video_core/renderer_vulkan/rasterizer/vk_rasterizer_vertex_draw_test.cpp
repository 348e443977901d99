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
#include "vertex_draw_stream.h"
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
