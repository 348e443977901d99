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

// Where the HUD is placed and how its passes are recognised.
struct HudSwitches {
    float aspect = 0.0f;      // QUARN_HUD_ASPECT: the centred area's width over height, 0 none
    float wide_aspect = 0.0f; // QUARN_HUD_WIDE_ASPECT
    u64 ui_tonemap_ps = 0x484cdbf5;    // QUARN_UI_TONEMAP_PS
    u64 hud_composite_ps = 0x749bbec9; // QUARN_HUD_COMPOSITE_PS
    bool trace = false;                // QUARN_HUD_TRACE begins with '1'
    bool wide_mode = false;            // QUARN_HUD_MODE is exactly "wide"

    // Reads the environment now.
    static HudSwitches FromEnvironment();
};

// An aspect switch's value: "21:9" is 21 over 9; otherwise the text as a
// decimal number, 0 when negative, unset, empty or no number.
float ParseHudAspect(const char* value);

// The draw-pipe decision for QUARN_DRAW_PIPE's value (null when unset): a
// leading '1' turns it on, any other text off; unset or empty, it is on with
// at least 8 hardware threads.
bool DrawPipeWantedFor(const char* value, unsigned hardware_threads);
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

    const HudSwitches& Hud() const {
        return hud;
    }

    // Whether the draw pipe would run, from QUARN_DRAW_PIPE and the machine.
    static bool DrawPipeWanted();
    // QUARN_TEXTURE_HELPER begins with '1'.
    static bool BindHelperWanted();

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
    HudSwitches hud;
};

} // namespace Vulkan
