#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/slot_vector.h"
#include "core/memory.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "shader_recompiler/resource.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
struct CbDbExtent;
} // namespace AmdGpu
namespace VideoCore {
struct Image;
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore

namespace Shader {
struct Info;
}

namespace Vulkan {

class ComputePipeline;
class GraphicsPipeline;
class Instance;
class Pipeline;
class PipelineCache;
struct PreparedStage;
struct RenderState;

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
// cache. It records the guest's draws and dispatches into the draw
// scheduler, keeps the caches coherent with CPU accesses of guest memory and
// lets their readbacks and timeline follow the draw scheduler, so that what
// the CPU writes into a display buffer reaches the next frame.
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
    CameraMotion& GetCameraMotion() {
        return camera_motion;
    }
    ObjectMotion& GetObjectMotion() {
        return object_motion;
    }
    TemporalUpscaler& GetUpscaler() {
        return upscaler;
    }

    // An indirect draw's or dispatch's arguments: the argument buffer, the
    // count buffer (0 for none), the stride and the maximum draw count.
    struct IndirectDraw {
        u64 address = 0;
        u64 count_address = 0;
        u32 stride = 0;
        u32 max_count = 0;
    };

    // The register file and target hint words of the draw-pipe thread's
    // packet while it records one; null elsewhere, where the command
    // processor's live ones are read.
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;
    static thread_local const AmdGpu::CbDbExtent* pipe_target_hints;

    // The command processor's entries.
    void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arguments_base, u32 offset, u32 stride,
                      u32 max_count, VAddr count_address, u16 vertex_base_register,
                      u16 instance_base_register) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;

    // Debug labels in the draw scheduler's command buffer (QUARN_VK_MARKERS).
    bool DebugMarkersEnabled() const override {
        return host_markers;
    }
    void ScopedMarkerInsert(std::string_view label, bool from_guest);
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;

    // Whether the register state is one of the guest's special colour or
    // depth passes, which FilterDraw emulates instead of drawing.
    static bool FilterDrawPasses(const AmdGpu::Regs& regs);
    // True when the draw is to be recorded; false when it was emulated here
    // or skipped.
    bool FilterDraw();

    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                    bool is_indexed, u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                            const IndirectDraw& args);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size);
    // Whether the last recorded dispatch kept the previous dispatch's
    // pipeline bound instead of binding it again.
    bool LastDispatchKeptPipeline() const;

    // The register file this thread reads (see stage_regs).
    const AmdGpu::Regs& GuestRegs() const;
    // Target hint word of colour target `index`, or of the depth target.
    AmdGpu::CbDbExtent ColorHint(u32 index) const;
    AmdGpu::CbDbExtent DepthHint() const;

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
    void ProcessDownloadImages() override;
    // Writes what recorded draws and dispatches wrote into guest buffers
    // back to guest memory; the downloads have landed when it returns, so
    // none is left in flight (false).
    bool ReadBackEopResults() override;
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
    friend class RasterizerBindingTest;
    friend class RasterizerTargetsTest;

    class Timeline;
    struct Caches;
    struct DrawState;

    // Guest passes emulated with transfers.
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy(bool is_depth, bool is_stencil);
    // Counts a draw dropped for want of a pipeline and prints the report
    // every 5 seconds.
    void NoteDroppedDraw();

    // What a draw or dispatch needs bound and set, in recording order.
    // BindResources answers false, with one error line, for a draw or
    // dispatch whose bindings exceed the fixed lists; nothing is recorded.
    bool BindResources(const Pipeline* pipeline);
    // Each binder fills one descriptor write per resource from `write_index`
    // on, in the list BindResources grew for the stage; `stage` is the
    // stage's part of a prepared draw, or null.
    void BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                     u32& write_index);
    void BindTextures(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier_needed,
                      bool on_thread);
    void BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index);
    // Empties the binding lists of a draw that was not recorded.
    void ForgetBindings();
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    void ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    void EmitVertexBuffers();
    // Obtains the index buffer of the current registers, `index_offset`
    // indices in, into the draw's index state.
    void ResolveIndexBuffer(u32 index_offset);
    void EmitIndexBuffer();
    void BindIndexBuffer(u32 index_offset);
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const;
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    vk::Pipeline SquarePass(const GraphicsPipeline& pipeline) const;
    void ResetBindings(bool compute);
    // The frame start of a draw to a display buffer.
    void StartFrame();
    void NoteFrameStart();
    // The HUD facts of a draw; no HUD is recognised yet.
    void NoteHudDraw(u64 pixel_hash, bool is_indexed);

    // Steps of draw and dispatch recording.
    const AmdGpu::ComputeProgram& ComputeRegs() const;
    void StartFrameAtDisplay(const AmdGpu::Regs& regs);
    void ScaleViewportPushData();
    u32 ObjectMotionWord(const GraphicsPipeline& pipeline, bool is_indexed, u32 index_offset);
    void ApplyCameraJitter(u64 pixel_hash, bool small_test);
    void NoteVelocityConstants(const Shader::Info* fs);
    void NoteEffectDispatch(const Shader::Info& info, u32 groups);
    // Notes the guest buffers the stage writes, for the next end-of-pipe fence.
    void NoteWrittenBuffers(const Shader::Info& info);

    // Finds the draw's colour and depth targets, for a pipeline writing the
    // colour targets of the mask.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    void PrepareTargets(u32 color_output_mask);
    void NoteSceneTargets(u32 color_output_mask);

    // Draw diagnostics (checkpoints, HUD trace, mesh dump, capture notes).
    void TraceHudDraw(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset);
    void DumpMesh(const GraphicsPipeline* pipeline, bool is_indexed);
    void CheckpointBindings();
    void NoteDrawForCapture(const GraphicsPipeline* pipeline, bool is_indexed, u32 index_offset);
    void NoteIndirectDrawForCapture(const GraphicsPipeline* pipeline, const IndirectDraw& args);

    // ---- Rendering pass set-up, memo and pass marks (vk_rasterizer_pass.cpp) ----

public:
    // Depth clears of 16-bit depth targets use 1.0 whatever DB_DEPTH_CLEAR
    // holds; switched by the control text from another thread.
    static std::atomic<bool> depth16_clear_one;

private:
    friend class RasterizerPassTest;
    friend class RasterizerPassBenchmark;

    // Everything the full set-up of a pass depends on, compared field by field.
    struct BeginSignature;
    // The full set-up of the draw's pass: attachments, layouts, clears,
    // render-resolution proxies, upscaler redirects and the render area.
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline);
    // Records the HUD column scale of the pass for the viewport code.
    void NoteHudTarget(const RenderState& state);
    // Prints the memo statistics line and clears its counters.
    void PrintPassStatistics();
    // The colour and depth attachment steps of the full set-up.
    struct PassBuild;
    void BuildColorAttachment(PassBuild& build, u32 index);
    void BuildDepthAttachment(PassBuild& build);
    // Scene-pass detection and the reduced decision; true for a reduced pass.
    bool DecideReduced(PassBuild& build);
    // Upscaler redirects of colour target 0 and of the depth target, and
    // whether they cover the whole pass (undone when not).
    void RedirectColorTarget(PassBuild& build);
    void RedirectDepthTarget(PassBuild& build);
    void CheckRedirect(PassBuild& build);
    // "-", or the target image's address, size and format.
    std::string DescribeTarget(Common::SlotId slot);
    // Diagnostics of the set-up, each off unless its switch is set.
    void TracePassTargets(PassBuild& build);
    void TraceDepthTarget(const PassBuild& build, const VideoCore::Image& image,
                          bool depth_writes);

    // ---- Dynamic state (vk_rasterizer_dynamic.cpp) ----

    // ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

    // ---- Texture and sampler binding, texture sets (vk_rasterizer_textures.cpp) ----

    // ---- Binding of a pipeline and the texture-binding thread (vk_rasterizer_binding.cpp) ----

    // ---- Resource tables at draw time (vk_rasterizer_srt.cpp) ----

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
    std::unique_ptr<DrawState> draw;
    ObjectMotion object_motion;
    CameraMotion camera_motion;
    TemporalUpscaler upscaler;
    HudSwitches hud;
    const bool host_markers;
    const bool guest_markers;
    // Guest regions open in the command buffer; guest ends without one are dropped.
    u32 guest_regions = 0;
    // Incremented by each flush the rasterizer makes.
    std::atomic<u64> flush_count{0};
};

} // namespace Vulkan
