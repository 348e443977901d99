/*
 * Sets up and tears down the pipeline cache and names its shaders. The constructor prepares the
 * lookup maps, points the selection at the GPU registers, and takes the shader settings and
 * profile from the device and the environment. The destructor stops warm-up work before it lets
 * the shader modules go.
 */
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_background.h"
#include "video_core/renderer_vulkan/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u32 kDescriptorSetsPerPool = 1024;
// The maps grow once half full, so 1024 buckets take at most 512 entries; this keeps probe runs
// short at the cost of memory.
constexpr float kMaxLoadFactor = 0.5f;

// The empty create info carries no initial data, so the driver's cache starts out empty.
vk::UniquePipelineCache CreateMainCache(const Instance& instance) {
    auto [result, cache] = instance.GetDevice().createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(result));
    return std::move(cache);
}

} // Anonymous namespace

// The descriptor heap is built from the instance and scheduler members, so these must stay
// declared before it in the class.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 buffer_page_bits)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance, scheduler.GetMasterSemaphore(), DescriptorHeapSizes,
                kDescriptorSetsPerPool} {
    precompiled.max_load_factor(kMaxLoadFactor);
    pending_graphics.max_load_factor(kMaxLoadFactor);
    failed_graphics.max_load_factor(kMaxLoadFactor);
    program_cache.max_load_factor(kMaxLoadFactor);
    compute_pipelines.max_load_factor(kMaxLoadFactor);
    graphics_pipelines.max_load_factor(kMaxLoadFactor);
    // The selection keeps a pointer, not a copy, and so sees later register writes. Without a
    // Liverpool it stays null.
    if (liverpool != nullptr) {
        selection.regs = &liverpool->register_file;
    }

    const vk::DriverId driver = instance.GetDriverId();
    const bool split = WorkgroupSplitRule(std::getenv("QUARN_WORKGROUP_SPLIT"), driver);
    Shader::SetWorkgroupSplit(split);
    std::printf("GPU: skinning shaders' 1024-thread workgroups %s (QUARN_WORKGROUP_SPLIT)\n",
                split ? "run as 4 workgroups of 256" : "run whole");
    // Redirected output is usually block-buffered; flushing makes the line appear at once.
    std::fflush(stdout);

    profile = MakeProfile(instance, buffer_page_bits);
    main_cache = CreateMainCache(instance);
    Shader::Optimization::SetUniformBarrierGpu(UniformBarrierRule(driver));
}

// The modules go last because a build still running could be using them. Vulkan allows destroying
// a module before the pipelines made from it, which are members and go after this body.
PipelineCache::~PipelineCache() {
    StopWarmUp();
    FinishCompilations();
    DestroyProgramModules();
}

void PipelineCache::FinishCompilations() {
    // Background compilation runs on the compile worker pools; until they
    // exist every build is synchronous and there is nothing to end or merge.
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> permutation) {
    // Presence is tested, not the value, so permutation 0 still gives "_0". The width of 18
    // includes "0x": hash 0x1234 prints as 0x0000000000001234.
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", stage, hash);
}

} // namespace Vulkan
