#pragma once

#include <memory>
#include <thread>

#include "core/memory.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/renderer_vulkan/vk_pipeline_warm_up.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

// The renderer behind the command processor while draws are not recorded:
// it owns the page manager and the buffer and texture caches, keeps them
// coherent with CPU accesses of guest memory and lets their readbacks and
// timeline follow the draw scheduler, so that what the CPU writes into a
// display buffer reaches the next frame. Draws and dispatches record nothing.
class CacheRasterizer final : public AmdGpu::NullRasterizer,
                              public VideoCore::FaultEntryPoints,
                              public Core::GpuMemoryListener {
public:
    CacheRasterizer(const Instance& instance, Vulkan::Scheduler& scheduler, Runtime& runtime,
                    AmdGpu::Liverpool* liverpool);
    ~CacheRasterizer() override;

    CacheRasterizer(const CacheRasterizer&) = delete;
    CacheRasterizer& operator=(const CacheRasterizer&) = delete;

    VideoCore::BufferCache& GetBufferCache();
    VideoCore::TextureCache& GetTextureCache();
    const TemporalUpscaler& Upscaler() const {
        return upscaler;
    }
    PipelineWarmUp& WarmUp() {
        return warm_up;
    }

    // The command processor's side.
    void OnSubmit() override;
    void Flush() override;
    void Finish() override;
    AmdGpu::DrawScheduler& Scheduler() override;
    AmdGpu::ReadbackCache& Readbacks() override;

    // The guest fault handler's side.
    bool IsGpuSideThread() const override;
    bool IsMapped(u64 addr, u64 size) override;
    bool OnWriteFault(u64 addr, bool gpu_side) override;
    bool ReadMemory(u64 addr, u64 size, bool gpu_side) override;
    void ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) override;

    // The host's mapping callbacks.
    void RegisterMemory(VAddr address, u64 size) override;
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    bool InvalidateMemory(VAddr address, u64 size, bool from_gpu) override;

private:
    class Timeline;
    struct Caches;

    // Lands a readback that watches the page, on the GPU command thread.
    void LandWatchedReadback(u64 addr);

    Vulkan::Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    std::thread::id command_thread{};
    std::unique_ptr<Timeline> timeline;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<Caches> caches;
    TemporalUpscaler upscaler;
    NothingToWarm warm_up;
};

} // namespace Vulkan
