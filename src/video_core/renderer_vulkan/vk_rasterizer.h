#pragma once

#include <memory>
#include <thread>

#include "core/memory.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore

namespace Shader {
struct Info;
}

namespace Vulkan {

class Instance;
class PipelineCache;
class Runtime;
class Scheduler;

// The draw and dispatch front of the renderer and the owner of every cache it
// uses: the page manager, the buffer and texture caches and the pipeline
// cache. It keeps the caches coherent with CPU accesses of guest memory and
// lets their readbacks and timeline follow the draw scheduler, so that what
// the CPU writes into a display buffer reaches the next frame. Draws and
// dispatches record nothing yet.
//
// It installs itself into the command processor, the memory manager, the
// shader runtime's resource-table hooks, the runtime's pre-flush hook and the
// draw scheduler's submit hook; the destructor withdraws all of them before
// anything they reach goes away.
class Rasterizer final : public AmdGpu::NullRasterizer,
                              public VideoCore::FaultEntryPoints,
                              public Core::GpuMemoryListener {
public:
    Rasterizer(const Instance& instance, Vulkan::Scheduler& scheduler, Runtime& runtime,
                    AmdGpu::Liverpool* liverpool);
    ~Rasterizer() override;

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    VideoCore::BufferCache& GetBufferCache();
    VideoCore::TextureCache& GetTextureCache();
    const TemporalUpscaler& Upscaler() const {
        return upscaler;
    }
    PipelineCache& GetPipelineCache() {
        return *pipeline_cache;
    }

    // The runtime's pre-flush hook: waits for the texture-binding helper's
    // posted task. No helper runs yet, so there is nothing to wait for.
    static void JoinBindHelper(void* rasterizer);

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

    // Resource-table hooks of the shader runtime.
    void SyncSrtTables(Shader::Info& info);
    void ReportSrtFault(Shader::Info& info);
    void InstallShaderHooks();
    void WithdrawShaderHooks();

    Vulkan::Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    std::thread::id command_thread{};
    std::unique_ptr<Timeline> timeline;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<Caches> caches;
    std::unique_ptr<PipelineCache> pipeline_cache;
    TemporalUpscaler upscaler;
};

} // namespace Vulkan
