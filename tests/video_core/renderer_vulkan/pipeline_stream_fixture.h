// The pipeline cache behind the real command processor: the graphics driver's
// builders write the command stream, GCN stages assembled by llvm-mc sit in
// the stand-in host's guest memory, and a rasterizer asks the cache for the
// pipeline of every draw and dispatch.

#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "liverpool_fixture.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace StreamTest {

inline constexpr const char* kVertexShader = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Reads texel (0, 0) of the image whose T# is in s[0:7].
inline constexpr const char* kTexturePixelShader = R"(
v_mov_b32 v0, 0
v_mov_b32 v1, 0
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

inline constexpr u32 kSize = 16;
inline constexpr std::array<u8, 4> kTexel{0x40, 0x80, 0xC0, 0xFF};

// Asks the cache for the pipeline of each draw and dispatch, on the command
// thread, and keeps what it answered.
class StreamRasterizer : public AmdGpu::NullRasterizer {
public:
    explicit StreamRasterizer(PipelineCache& cache_) : cache{cache_} {}

    void Draw(bool, u32, const PreparedDraw* prepared) override;
    void DispatchDirect() override;

    std::mutex mutex;
    std::vector<GraphicsPipeline*> draws;
    std::vector<u64> stage_keys;
    std::vector<ComputePipeline*> dispatches;

private:
    PipelineCache& cache;
};

class PipelineCacheStreamTest : public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Appends what a driver builder writes into a buffer of `size` dwords.
    template <typename Builder>
    static void Build(LiverpoolTest::Stream& stream, u32 size, Builder builder) {
        std::vector<u32> buffer(size);
        ASSERT_EQ(builder(buffer.data(), size), 0);
        stream.dwords.insert(stream.dwords.end(), buffer.begin(), buffer.end());
    }

    // One RGBA32 target of `target_size` x `target_size` pixels (float unless
    // another number type is given), a triangle list, the vertex program and
    // a pixel program with its user data.
    static LiverpoolTest::Stream DrawStream(u64 vs, u64 ps, const AmdGpu::Image& texture,
                                            u32 target_number_type = 7, u32 target_size = kSize);

    // The draws the rasterizer has seen so far.
    std::vector<GraphicsPipeline*> Draws();

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<StreamRasterizer> cache_rasterizer;
};

// Draws the six vertices with `pipeline` into a cleared 16 x 16 RGBA32 uint
// target through the scheduler, the pixel stage's image bound to a texture
// of `texture_format` whose texels are all kTexel, and reads the target back.
std::vector<std::array<u32, 4>> DrawWith(const Instance& instance, Scheduler& scheduler,
                                         const GraphicsPipeline& pipeline,
                                         vk::Format texture_format);

} // namespace StreamTest
} // namespace Vulkan
