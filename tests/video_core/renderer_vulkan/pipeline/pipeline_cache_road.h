#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "guest_shaders.h"
#include "liverpool_fixture.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

// The pipeline cache behind the real command processor: GCN programs the
// tests place in guest memory, the command streams that draw and dispatch
// with them, a rasterizer that asks the cache for each draw's and dispatch's
// pipeline, and the runs of those pipelines on the device.
namespace PipelineCacheTest {

// Size of the targets and textures, and the texel every texture holds.
inline constexpr u32 kSize = 16;
inline constexpr std::array<u8, 4> kTexel{0x40, 0x80, 0xC0, 0xFF};

// Asks the cache for the pipeline of each draw and dispatch, on the command
// thread, and keeps what it answered.
class CacheRasterizer : public AmdGpu::NullRasterizer {
public:
    explicit CacheRasterizer(Vulkan::PipelineCache& cache_) : cache{cache_} {}

    void Draw(bool, u32, const Vulkan::PreparedDraw* prepared) override;
    void DispatchDirect() override;

    std::mutex mutex;
    std::vector<Vulkan::GraphicsPipeline*> draws;
    std::vector<u64> stage_keys;
    std::vector<Vulkan::ComputePipeline*> dispatches;

private:
    Vulkan::PipelineCache& cache;
};

// The real command processor with a pipeline cache behind it through the
// rasterizer above, on a fresh device.
class PipelineCacheStreamTest : public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The draws the rasterizer has seen so far.
    std::vector<Vulkan::GraphicsPipeline*> Draws();

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    std::unique_ptr<CacheRasterizer> cache_rasterizer;
};

// Appends what a driver builder writes into a buffer of `size` dwords.
void AppendBuilt(LiverpoolTest::Stream& stream, u32 size,
                 const std::function<int(u32*, u32)>& builder);

// The number type of an unsigned-integer target.
inline constexpr u32 kUintTarget = 4;

// One RGBA32 target of target_size pixels square (float unless another number
// type is given) written through `target_mask` (CB_TARGET_MASK), a triangle
// list, the vertex program and a pixel program with its T# in user data.
LiverpoolTest::Stream DrawStream(u64 vs, u64 ps, const AmdGpu::Image& texture,
                                 u32 target_number_type = 7, u32 target_size = kSize,
                                 u32 target_mask = 0xF);

// The compute program at `cs` with the V# of 64 dwords at `buffer` in user
// data, dispatched `count` times as one group.
LiverpoolTest::Stream DispatchStream(u64 cs, u64 buffer, u32 count = 1);

// Draws the six vertices with `pipeline` into a cleared kSize x kSize RGBA32
// uint target through the scheduler, the pixel stage's image bound to a
// texture of `texture_format` whose texels are all kTexel, and reads the
// target back.
std::vector<std::array<u32, 4>> DrawWith(const Vulkan::Instance& instance,
                                         Vulkan::Scheduler& scheduler,
                                         const Vulkan::GraphicsPipeline& pipeline,
                                         vk::Format texture_format);

// Dispatches one group with `pipeline`, every storage buffer of the stage
// bound to one zeroed buffer of 256 bytes, and reads that buffer back.
std::vector<u32> DispatchWith(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                              const Vulkan::ComputePipeline& pipeline);

} // namespace PipelineCacheTest
