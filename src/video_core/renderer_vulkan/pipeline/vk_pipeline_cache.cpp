/*
 * Sets up the store of graphics and compute pipelines, its compile workers and its start-up
 * settings, and winds them down again. StartCompilers ends construction by making one driver cache
 * per compile worker and the capture and compile pools. Driver cache data flows both ways:
 * SeedWorkerCaches copies the main cache into each worker's cache, and FinishCompilations merges
 * the workers' caches back once the pools have stopped. ReportCompilerStats prints figures
 * gathered since its previous call, next to current queue lengths.
 */
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/thread_locals.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/specialization.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache_background.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u32 kDescriptorSetsPerPool = 1024;
// Robin maps grow once half full, which costs memory but keeps probe sequences short.
constexpr float kMaxLoadFactor = 0.5f;

vk::UniquePipelineCache CreateMainCache(const Instance& instance) {
    auto [result, cache] = instance.GetDevice().createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(result));
    // The move is required: a structured binding is not moved implicitly on return, and a unique
    // handle cannot be copied.
    return std::move(cache);
}

// Capture workers translate while a draw waits on them: they run above the
// game's threads. Compile workers build in the background, at the lowest level.
std::function<void(u32)> NameWorkers(const char* prefix, Common::ThreadPriority priority,
                                     bool works_gpu_faults) {
    // Only the pointer of prefix is captured, so the text must outlive the workers; the callers
    // pass string literals. Prefix "quarn:ShaderCompile" with index 2 names the thread
    // "quarn:ShaderCompile2".
    return [prefix, priority, works_gpu_faults](u32 index) {
        Common::SetCurrentThreadName(fmt::format("{}{}", prefix, index).c_str());
        Common::SetCurrentThreadPriority(priority);
        if (works_gpu_faults) {
            Common::PrepareThreadLocals();
        }
    };
}

constexpr u64 kCaptureCapacity = 8;
constexpr u64 kCompileCapacity = 64;

} // Anonymous namespace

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
    // Without a Liverpool the selection's register pointer stays null, so graphics lookups that
    // read it need it set first.
    if (liverpool != nullptr) {
        selection.regs = &liverpool->register_file;
    }

    const vk::DriverId driver = instance.GetDriverId();
    // getenv yields null when the variable is unset, and the rule gets that null together with the
    // driver id.
    const bool split = WorkgroupSplitRule(std::getenv("QUARN_WORKGROUP_SPLIT"), driver);
    Shader::SetWorkgroupSplit(split);
    std::printf("GPU: skinning shaders' 1024-thread workgroups %s (QUARN_WORKGROUP_SPLIT)\n",
                split ? "run as 4 workgroups of 256" : "run whole");
    std::fflush(stdout);

    profile = MakeProfile(instance, buffer_page_bits);
    main_cache = CreateMainCache(instance);
    Shader::Optimization::SetUniformBarrierGpu(UniformBarrierRule(driver));
    // Comes last because workers may run as soon as the pools exist; the profile, the main cache
    // and the recompiler's global switches are set by then.
    StartCompilers();
}

void PipelineCache::StartCompilers() {
    // May be 0 when the system cannot tell its thread count; both worker count functions receive
    // it unchanged.
    const u32 hc = std::thread::hardware_concurrency();
    const u32 compile_workers = CompileWorkerCount(hc);
    const u32 capture_workers = CaptureWorkerCount(hc);
    const vk::Device device = instance.GetDevice();
    worker_caches.reserve(compile_workers);
    // Every cache exists before the pools start, so the vector does not grow while workers index
    // it through WorkerCache.
    for (u32 i = 0; i < compile_workers; ++i) {
        auto [result, cache] = device.createPipelineCacheUnique({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compiler pipeline cache");
        worker_caches.push_back(std::move(cache));
    }
    capture_compiler = std::make_unique<AsyncCompiler>(
        capture_workers, kCaptureCapacity,
        // A capture for the GPU command thread works its guest faults in place.
        NameWorkers("quarn:ShaderCapture", Common::ThreadPriority::High, true));
    compile_compiler = std::make_unique<AsyncCompiler>(
        compile_workers, kCompileCapacity,
        NameWorkers("quarn:ShaderCompile", Common::ThreadPriority::Low, false));
    LOG_INFO("Render.Vulkan", "quarn: async graphics compilation ready ({} capture, {} compile "
                              "workers)",
             capture_workers, compile_workers);
}

// The order matters: the warm-up stops first, then the pools finish their jobs, and only then are
// leftover builds and shader modules destroyed, when no worker can still be using them.
PipelineCache::~PipelineCache() {
    StopWarmUp();
    FinishCompilations();
    // Finished builds nobody asked for go before the descriptor heap does.
    for (auto& [key, entry] : precompiled) {
        DiscardPrecompiled(*entry);
    }
    DestroyProgramModules();
}

void PipelineCache::FinishCompilations() {
    // Stopping leaves the pools allocated, so a second call passes this check and runs all the
    // steps again.
    if (!compile_compiler) {
        return;
    }
    // Workers finish what was queued before they end; captures go first, as
    // their results feed compile jobs.
    capture_compiler->Stop();
    compile_compiler->Stop();
    // With both pools stopped, the results can be adopted in full; shaders are published before
    // graphics pipelines.
    PublishShaders(true);
    PublishGraphics(true);

    std::vector<vk::PipelineCache> sources;
    sources.reserve(worker_caches.size());
    for (const vk::UniquePipelineCache& cache : worker_caches) {
        // These are borrowed handles; worker_caches keeps ownership, and the merge only reads from
        // them.
        sources.push_back(*cache);
    }
    const vk::Result result = instance.GetDevice().mergePipelineCaches(*main_cache, sources);
    // A failed merge is logged and not fatal: pipelines already built stay usable, and only the
    // reusable driver data is lost.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "quarn: compiler cache merge failed: {}", vk::to_string(result));
    }
}

void PipelineCache::SeedWorkerCaches() {
    if (!compile_compiler || worker_caches_seeded.load(std::memory_order_acquire)) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::PipelineCache source = *main_cache;
    for (const vk::UniquePipelineCache& cache : worker_caches) {
        // The worker's cache is the destination here, the reverse of FinishCompilations. Vulkan
        // wants the destination synchronized externally, so no worker may build into it during the
        // merge.
        const vk::Result result = device.mergePipelineCaches(*cache, source);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to seed compiler pipeline cache");
    }
    // The release store pairs with the acquire load in WorkerCachesSeeded: a thread that reads
    // true also sees the merges as done.
    worker_caches_seeded.store(true, std::memory_order_release);
}

void PipelineCache::ReportCompilerStats() {
    if (!compile_compiler) {
        return;
    }
    const u64 capture_queue = capture_compiler->QueuedCount();
    const u64 compile_queue = compile_compiler->QueuedCount();
    // Nanoseconds divided by 1e6 give milliseconds, so 2,500,000 ns prints as 2.5 ms.
    const double capture_wait_ms = static_cast<double>(capture_compiler->TakeQueueWaitNs()) / 1e6;
    const double compile_wait_ms = static_cast<double>(compile_compiler->TakeQueueWaitNs()) / 1e6;
    const u64 retained = compiler_pools.RetainedCount();
    // Reading and clearing in one atomic step keeps a reuse counted meanwhile from being lost; it
    // lands in the next report.
    const u32 reuses = g_quarn_pool_reuses.exchange(0, std::memory_order_relaxed);
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f "
                "ms, compile %.1f ms; pools retained %zu, reused %u\n",
                static_cast<std::size_t>(capture_queue), static_cast<std::size_t>(compile_queue),
                capture_wait_ms, compile_wait_ms, static_cast<std::size_t>(retained), reuses);

    u32 queued = 0;
    u32 ready = 0;
    u32 waited = 0;
    u32 on_gpu_thread = 0;
    u32 failed = 0;
    u64 wait_ns = 0;
    {
        // The precompile workers and the GPU command thread count under this lock.
        std::lock_guard lock{precompile_mutex};
        queued = std::exchange(precompile_queued, 0);
        ready = std::exchange(precompile_ready, 0);
        waited = std::exchange(precompile_waited, 0);
        on_gpu_thread = std::exchange(precompile_on_gpu_thread, 0);
        failed = std::exchange(precompile_failed, 0);
        // The OR is nonzero if at least one counter is. With all five at zero, the wait time is
        // left in place and carries over to the next report.
        if ((queued | ready | waited | on_gpu_thread | failed) != 0) {
            wait_ns = std::exchange(precompile_wait_ns, 0);
        }
    }
    // Printing happens after the lock is released, so slow output does not hold up threads that
    // update the counters. A window without precompile activity prints no line.
    if ((queued | ready | waited | on_gpu_thread | failed) != 0) {
        std::printf("Compute precompile (5 s): %u queued, %u ready when needed, %u waited for "
                    "(%.1f ms), %u compiled by the GPU thread instead, %u failed\n",
                    queued, ready, waited, static_cast<double>(wait_ns) / 1e6, on_gpu_thread,
                    failed);
    }
    std::fflush(stdout);
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> permutation) {
    // Tests presence, not value, so permutation 0 still gets the suffix "_0".
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *permutation);
    }
    // The width of 18 includes the "0x", leaving 16 zero-padded digits: hash 0x1234 becomes
    // 0x0000000000001234.
    return fmt::format("{}_{:#018x}", stage, hash);
}

} // namespace Vulkan
