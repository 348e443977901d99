#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <pthread.h>

#include "common/slot_vector.h"
#include "core/memory.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_srt_plan.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "shader_recompiler/resource.h"

namespace AmdGpu {
class Liverpool;
struct Buffer;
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

class BindHelper;
class BindPhaseClock;
class ComputePipeline;
class ConstantRing;
class MappedRanges;
struct GuestResults;
class DrawPipe;
class DrawPreparation;
class GpuProfiler;
class GraphicsPipeline;
class Instance;
class Pipeline;
class PipelineCache;
struct PreparedStage;
struct RenderState;
struct ImageDescCacheEntry;
struct TextureSet;
// ---- Copy shaders run directly (vk_shader_hle.cpp) ----
struct MultiCopyPipeline;
struct MultiCopyPipelineDeleter {
    void operator()(MultiCopyPipeline* pipeline) const;
};
// ---- end ----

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
        return *upscaler;
    }
    PipelineCache& GetPipelineCache() {
        return *pipeline_cache;
    }

    const HudSwitches& Hud() const {
        return hud;
    }
    CameraMotion& GetCameraMotion() {
        return *camera_motion;
    }
    ObjectMotion& GetObjectMotion() {
        return *object_motion;
    }
    TemporalUpscaler& GetUpscaler() {
        return *upscaler;
    }
    // Null when no scene targets were made.
    SceneTargets* GetSceneTargets() {
        return scene_targets.get();
    }
    // Puts other scene targets in place (tests script them); returns the
    // earlier ones.
    std::unique_ptr<SceneTargets> ExchangeSceneTargets(std::unique_ptr<SceneTargets> targets) {
        return std::exchange(scene_targets, std::move(targets));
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

    // The register file this thread reads (see stage_regs). A thread-local
    // read: a draw or dispatch looks it up once and hands it to its steps.
    const AmdGpu::Regs& GuestRegs() const;
    // Target hint word of colour target `index`, or of the depth target.
    AmdGpu::CbDbExtent ColorHint(u32 index) const;
    AmdGpu::CbDbExtent DepthHint() const;

    // Whether the draw pipe would run, from QUARN_DRAW_PIPE and the machine.
    static bool DrawPipeWanted();
    // QUARN_TEXTURE_HELPER begins with '1'.
    static bool BindHelperWanted();

    // The runtime's pre-flush hook: off the texture-binding thread, waits
    // for a task handed to it, so that batched barriers are never flushed
    // while it may still queue transitions.
    static void JoinBindHelper(void* rasterizer);

    // The command processor's side.
    void OnSubmit() override;
    // Submits the recorded work; the tick that submission signals.
    u64 Flush() override;
    void Finish() override;
    void ProcessDownloadImages() override;
    // Starts the copies of the end-of-pipe lists back into guest memory;
    // true when one of them lands later, so that the fence waits for it.
    bool ReadBackEopResults() override;
    AmdGpu::DrawScheduler& Scheduler() override;
    AmdGpu::ReadbackCache& Readbacks() override;
    u32 ReadbacksInFlight() override;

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
    // dispatch whose bindings exceed the fixed lists, and for a dispatch a
    // compute shortcut did; nothing is recorded then.
    bool BindResources(const AmdGpu::Regs& regs, const Pipeline* pipeline);
    // Each binder fills one descriptor write per resource from `write_index`
    // on, in the list BindResources grew for the stage; `stage` is the
    // stage's part of a prepared draw, or null.
    void BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                     u32& write_index);
    void BindTextures(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier_needed,
                      bool on_thread);
    // In a frame the scene-debug trigger fired for: a texture read from a
    // guest image that has a proxy, which does not stand in for it.
    void TraceSceneNativeRead(const Shader::Info& info, const Shader::ImageResource& resource,
                              const VideoCore::Image& image, u32 count) const;
    void BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                      Shader::Backend::Bindings& bindings, u32& write_index);
    // Empties the binding lists of a draw that was not recorded.
    void ForgetBindings();
    // The pass the draw renders in, held by the draw state until the next call.
    const RenderState& BeginRendering(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline);
    // False, with one error line, when the draw's vertex inputs cannot reach
    // the device: the draw is skipped.
    bool ResolveVertexBuffers(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                              const PreparedDraw* prepared);
    // Leaves a draw refused after its resources were bound as a recorded one
    // would: pending barriers flushed, bindings released.
    void SkipBoundDraw();
    void EmitVertexBuffers();
    // Obtains the index buffer of the current registers, `index_offset`
    // indices in, into the draw's index state.
    void ResolveIndexBuffer(const AmdGpu::Regs& regs, u32 index_offset);
    void EmitIndexBuffer();
    // Moves the resolved index buffer's binding to offset 0 for an indexed
    // indirect draw; how many indices each record's first index then moves
    // by (0 when it stays bound where it was).
    u64 IndexShiftForIndirect(const IndirectDraw& args, u64 args_size);
    // A copy of the argument records with each first index moved by `shift`,
    // as (buffer, offset).
    std::pair<vk::Buffer, u64> ShiftedIndexedRecords(const IndirectDraw& args, u64 args_size,
                                                     u64 shift);
    void UpdateDynamicState(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                            bool is_indexed) const;
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    vk::Pipeline SquarePass(const AmdGpu::Regs& regs, const GraphicsPipeline& pipeline) const;
    // Notes every access of the recorded draw or dispatch with the runtime
    // and empties the binding lists.
    void ResetBindings(bool compute);
    // ---- Released bindings (vk_rasterizer_binding.cpp) ----
    friend class RasterizerCommandsTest;
    // Sorts the bound buffer list by buffer, written flag and offset and
    // merges neighbours of one buffer and flag that overlap or touch.
    void MergeBoundBuffers();
    // ---- end ----
    // The frame start of a draw to a display buffer.
    void StartFrame();
    void NoteFrameStart();
    // The HUD facts of a draw: whether it is a HUD draw (hud_draw) and
    // whether it is an indexed draw over the frame.
    void NoteHudDraw(const AmdGpu::Regs& regs, u64 pixel_hash, bool is_indexed);
    // The smallest and largest x of the draw's vertex positions; false when
    // none was read. With `description`, what was chosen and read.
    bool HudExtent(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline, bool is_indexed,
                   u32 index_offset, float& low, float& high, std::string* description) const;

    // Steps of draw and dispatch recording.
    const AmdGpu::ComputeProgram& ComputeRegs() const;
    void StartFrameAtDisplay(const AmdGpu::Regs& regs);
    void ScaleViewportPushData();
    u32 ObjectMotionWord(const AmdGpu::Regs& regs, const GraphicsPipeline& pipeline,
                         bool is_indexed, u32 index_offset);
    void ApplyCameraJitter(const AmdGpu::Regs& regs, u64 pixel_hash, bool small_test);
    void NoteVelocityConstants(const Shader::Info* fs);
    void NoteEffectDispatch(const Shader::Info& info, u32 groups);

    // Finds the draw's colour and depth targets, for a pipeline writing the
    // colour targets of the mask.
    void PrepareRenderState(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline);
    void PrepareTargets(const AmdGpu::Regs& regs, u32 color_output_mask);
    void NoteSceneTargets(const AmdGpu::Regs& regs, u32 color_output_mask);
    // Makes the upscaling and motion parts through the installed makers.
    void MakeUpscalingParts(const Instance& instance);

    // Draw diagnostics (checkpoints, HUD trace, mesh dump, capture notes).
    void TraceHudDraw(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline, bool is_indexed,
                      u32 index_offset);
    void DumpMesh(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline, bool is_indexed);
    void CheckpointBindings();
    void NoteDrawForCapture(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                            bool is_indexed, u32 index_offset);
    void NoteIndirectDrawForCapture(const GraphicsPipeline* pipeline, const IndirectDraw& args);

    // ---- Command-processor entries and submission boundaries (vk_rasterizer.cpp, vk_rasterizer_draw.cpp) ----

    friend class RasterizerEntriesTest;

    // Whether an indirect draw must be recorded on the GPU command thread
    // rather than through the draw pipe, from the registers and host mask.
    bool IndirectDrawRecordsAtOnce() const;
    // DispatchDirect with QUARN_DISPATCH_STATS: records the dispatch timed
    // and adds it to the per-shader counts reported every 5 seconds.
    void DispatchWithStats(const ComputePipeline* pipeline);
    // The texture re-upload trigger file (QUARN_RETEXTURE_FILE).
    void CheckRetextureTrigger();
    // The "Sizes:" lines every 5 seconds of submissions.
    void ReportSizes();
    // The scene-debug trigger file (QUARN_SCENE_DEBUG): true when it was
    // there and has been removed.
    bool TakeSceneDebugTrigger();

    // Set by the resource binding after a DMA memory sync; the next
    // submission processes the fault buffer.
    std::atomic<u8> fault_buffer_pending{0};
    // The scene-debug trigger fired for this frame.
    u8 scene_debug_frame = 0;
    s64 retexture_checked_ns = 0;
    s64 scene_debug_checked_ns = 0;
    s64 sizes_reported_ns = 0;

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
    RenderState BeginRenderingFull(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline);
    // Tells a running frame capture the pass's targets.
    void NoteCapturePass(u32 color_count);
    // Writes every member of `signature` that its comparison reads: the
    // draw's targets and the state its pass depends on.
    void FillBeginSignature(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                            BeginSignature& signature);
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

    friend class RasterizerDynamicTest;

    // Steps of UpdateDynamicState, each deriving its items of the draw
    // scheduler's DynamicState from the draw's registers (the file
    // GuestRegs gives this thread, looked up once per draw).
    void UpdateViewportScissorState(const AmdGpu::Regs& regs) const;
    // Derives the viewports and scissors into the draw's lists, the
    // shadow-clear quad's depth forced to far when `shadow_far` is set.
    void DeriveViewports(const AmdGpu::Regs& regs, bool shadow_far) const;
    void UpdateDepthStencilState(const AmdGpu::Regs& regs) const;
    void UpdatePrimitiveState(const AmdGpu::Regs& regs, bool is_indexed) const;
    void UpdateRasterizationState(const AmdGpu::Regs& regs) const;
    void UpdateColorBlendingState(const AmdGpu::Regs& regs,
                                  const GraphicsPipeline* pipeline) const;

public:
    // Switched at run time from another thread by the DMA-sync commands:
    // depth bias forced off, and the shadow-clear quad's depth forced to far.
    static std::atomic<u8> depth_bias_off;
    static std::atomic<u8> shadow_clear_far;

private:

    // ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

public:
    // Whether binding the stage's buffers pulls cached image contents into
    // a buffer (a typed read of guest memory, which may alias an image):
    // such a stage touches images on the recording thread, so its draw must
    // not bind textures on the texture-binding thread at the same time.
    bool BufferBindingTouchesImages(const Shader::Info& info) const;

private:
    // One buffer resource of a stage at buffer index `buffer_index`: its
    // descriptor range, the null buffer when it has none. `prepared` is the
    // V# a prepared draw read for it, null without one.
    vk::DescriptorBufferInfo BindBuffer(const Shader::Info& info,
                                        const Shader::BufferResource& resource, u32 slot,
                                        const AmdGpu::Buffer* prepared, u32 buffer_index,
                                        Shader::PushData& push_data);
    vk::DescriptorBufferInfo BindGuestBuffer(const Shader::Info& info,
                                             const Shader::BufferResource& resource, u32 slot,
                                             const AmdGpu::Buffer* prepared, u32 buffer_index,
                                             Shader::PushData& push_data);
    // The zeroed buffer that stands for the dispatch's local data share.
    vk::DescriptorBufferInfo BindSharedMemory(const Shader::Info& info, u64 alignment);
    friend class RasterizerVertexInputTest;
    // The frame capture's note of a vertex-stage constant buffer of the G-buffer pass.
    void NoteCapturedVertexConstants(const Shader::Info& info, u32 slot,
                                     const AmdGpu::Buffer& sharp) const;

    // ---- Texture and sampler binding, texture sets (vk_rasterizer_textures.cpp) ----

    friend class RasterizerTexturesTest;
    friend class RasterizerTexturesBench;
    using ImageDescCacheEntry = ::Vulkan::ImageDescCacheEntry;
    using TextureSet = ::Vulkan::TextureSet;

    // The image descriptor memo's entry holding the request for this T# under
    // the resource's usage; `hash` (the descriptor hash) selects its set.
    // Never null. Used by texture binding, and by the texture-binding
    // thread's check while the recording thread binds only buffers.
    ImageDescCacheEntry* CachedImageDescEntry(const AmdGpu::Image& sharp,
                                              const Shader::ImageResource& resource, u64 hash);
    // Binds the stage's images again from its texture set when every image is
    // unchanged: true, one image info appended per image. False: nothing was
    // bound, and `out` is the set to record into, or null when none applies.
    bool BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage, u32,
                             bool& barrier_needed, TextureSet*& out);
    // Steps of BindTextures.
    void BindNullImage(const Shader::Info& info, const Shader::ImageResource& resource, u32 slot,
                       const AmdGpu::Image& sharp, u32 count, const char* reason);
    void BindImageDescriptors(const Shader::Info& info, bool on_thread, bool& barrier_needed,
                              TextureSet* recording);
    // Whether the image is the one the temporal upscaler holds as its own.
    bool UpscalerOwnsImage(Common::SlotId slot) const;

    // ---- Binding of a pipeline and the texture-binding thread (vk_rasterizer_binding.cpp) ----

    friend class RasterizerBindThreadTest;

    // Whether this draw's textures may be bound on the texture-binding
    // thread at all: a graphics draw with the thread running, no capture,
    // no per-level image bindings and nothing in its buffer binding that
    // changes images (written guest buffers, typed reads that pull cached
    // image contents in).
    bool HelperEligible(const Pipeline* pipeline) const;
    // Whether the stage's textures can be bound on the texture-binding
    // thread: no storage image, and every valid T# names an image the
    // descriptor memo remembers, up to date and touched this tick.
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage);
    // The task the texture-binding thread runs: binds the published stages'
    // textures in order, stopping at the first stage it cannot bind.
    static void RunTextureTask(void* rasterizer);
    // The prepared draw's entry for the stage, or null.
    const PreparedStage* FindPreparedStage(const Shader::Info& info) const;
    // Binds every stage of the pipeline on this thread.
    void BindStagesSerially(const Pipeline* pipeline, Shader::Backend::Bindings& bindings,
                            BindPhaseClock& clock);
    // Binds the buffers here and hands the textures to the texture-binding
    // thread, then binds what it did not reach.
    void BindStagesInParallel(const AmdGpu::Regs& regs, const Pipeline* pipeline,
                              Shader::Backend::Bindings& bindings);
    void ResolveVerticesEarly(const AmdGpu::Regs& regs);
    void NoteSceneLodBias(const Pipeline* pipeline);
    void ReportTextureHelper();
    // ---- DMA memory sync (vk_rasterizer_dma.cpp) ----
    // Makes the GPU copies of guest memory current for a draw or dispatch
    // in which a stage reads memory through raw addresses; `info` is the
    // last such stage. Without an Info every DMA range is synchronised.
    void SyncDmaMemory(const Shader::Info* info);
    // Pointers mode: binds a window around each address guessed from the
    // stage's user data and flattened table; returns how many were guessed.
    u64 BindDmaWindows(const Shader::Info& info);
    // ---- end ----

    std::unique_ptr<BindHelper> bind_helper;
    // The GPU timestamp profiler of this rasterizer's draw scheduler
    // (QUARN_GPU_PROFILE), installed while the rasterizer lives.
    std::unique_ptr<GpuProfiler> gpu_profiler;

    // ---- Guest memory events and GPU results to guest memory (vk_rasterizer_memory.cpp) ----

public:
    // DMA fills and copies and GDS reads of the command processor. Parts of
    // a range that are not mapped are skipped, GDS ranges cut at its end,
    // misaligned fills refused, each with an error line.
    void FillBuffer(VAddr address, u32 size, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 size, bool dst_gds, bool src_gds) override;
    u32 ReadDataFromGds(u32 offset) override;
    // The per-submission copies: landed readbacks, the trigger file, the
    // persistent ranges and the small GPU writes (called by OnSubmit).
    void SyncSmallGpuWrites();
    // A guest range recorded work writes, read back at the next end-of-pipe
    // event: the first list, or the second (open ray-cast readbacks).
    void NoteEopReadback(u64 address, u64 size, bool second);
    // The end-of-pipe readback of a guest buffer the stage writes: only the
    // ray-cast shader's results and, when switched on, the 64-dword copy
    // shader's destination are read back at the event.
    void NoteResultReadback(const Shader::Info& info, const AmdGpu::Buffer& sharp, u64 base,
                            u64 mapped);
    // A small range GPU work writes, copied back at the next submission
    // while the small-GPU-write sync is on.
    void NoteSmallGpuWrite(u64 address, u64 size);
    // A guest range a shader stage writes through a storage buffer: while the
    // small-GPU-write sync is on, a write of at most 4 KiB, or the hot windows
    // of a larger one, join the small-GPU-write list (unless the shader is
    // QUARN_READBACK_SKIP's).
    void NoteShaderGpuWrite(u64 program_hash, u64 base, u64 mapped);
    const GuestResults& Results() const {
        return *results;
    }

private:
    friend class RasterizerMemoryTest;
    // Steps of the events.
    void FillGuestRange(u64 address, u32 size, u32 value);
    void CopyGuestRange(u64 dst, u64 src, u32 size, bool dst_gds, bool src_gds);
    void PollReadbackTrigger();
    // Starts an asynchronous download of the ranges; true when one was queued.
    bool DownloadAsync(std::span<const std::pair<u64, u64>> ranges, bool protect_all, bool at_eop,
                       bool unprotected);

    // Declared before the caches: they ask IsMapped while they are built.
    std::unique_ptr<MappedRanges> mapped;
    std::unique_ptr<GuestResults> results;

    // ---- Write faults and watched readbacks (vk_rasterizer_faults.cpp) ----

    friend class RasterizerFaultsTest;
    // A capture job working for the GPU command thread cannot drain the draw
    // pipe: it waits until the recording thread has emptied it.
    void WaitDrawPipeForCapture();
    // A readback that keeps the faulting page read-protected lands before
    // the fault returns: at once on a GPU-side thread, else through the
    // command thread (or, with QUARN_LAND_ON_GUEST, by waiting for its
    // submission here first).
    void LandWatchedReadback(u64 addr, bool gpu_side);
    // Adds a timed write fault's five step durations (ns) to the timing
    // report (QUARN_FAULT_TIMES).
    void NoteWriteFaultTime(u64 addr, bool gpu_side, const std::array<u64, 5>& steps);

    // ---- Resource tables at draw time (vk_rasterizer_srt.cpp) ----

public:
    using SrtNode = Vulkan::SrtNode;
    using SrtCopy = Vulkan::SrtCopy;
    using SrtPlan = Vulkan::SrtPlan;

    // The draw a walk served: colour target 0's and the depth target's guest
    // addresses, the index buffer and the index count (0 where absent).
    struct DrawContext {
        u64 color0 = 0;
        u64 depth = 0;
        u64 index_base = 0;
        u32 index_count = 0;
    };

    // The plan of the Info's walker, derived once; the reference stays valid
    // for the rasterizer's life. Safe from any thread.
    const SrtPlan& SrtPlanFor(const Shader::Info& info);
    // One table address per node from the Info's user data; 0 for a node
    // that cannot be resolved.
    void ResolveSrtTables(const SrtPlan& plan, const Shader::Info& info, u64* values);
    // One line on where a rejected descriptor's first flattened dword came
    // from; `reason` is "garbage", "size" or "texture". Limited per process
    // and per shader.
    void DescribeSharpSource(const Shader::Info& info, u32 flat_dword, const char* reason);
    // Where the walker read flattened dword `flat_dword` from for the given
    // user data, and what kind of memory that is.
    u64 SrtSourceAddress(const void* walker, u64 code_size, std::span<const u32> user_data,
                         u32 flat_dword, const char** kind);
    DrawContext CurrentDrawContext() const;
    // Walks the tables of the walks sampled since the last submission again
    // and reports those that changed (QUARN_SRT_CHECK).
    void CheckSrtWalks();

private:
    void ResolveSrtTables(const SrtPlan& plan, std::span<const u32> user_data, u64* values);
    // The table addresses and the bytes under them, as one line's text.
    std::string DescribeSrtTables(const Shader::Info& info, const char* label);

    // Resource-table hooks of the shader runtime.
    void SyncSrtTables(Shader::Info& info);
    // Waits until the draw-pipe thread has run the queued packets that write
    // the table (level 1: its pointer is in the user data; 2: deeper).
    void WaitQueuedTableWrites(const Shader::Info& info, u64 table, u32 extent, int level);
    void ReportSrtFault(Shader::Info& info);
    // Installs the walk sampling as the post-walk hook when the checks are on.
    void InstallSrtWalkCheck();
    void WithdrawSrtWalkCheck();
    void InstallShaderHooks();
    void WithdrawShaderHooks();

    // ---- Draw pipe: packets, in-order work, drains, thread roles (vk_rasterizer_pipe.cpp) ----

public:
    bool RunInOrder(AmdGpu::InOrderHandler handler, const void* payload, u32 payload_bytes,
                    u64 host_mask_bits) override;
    void DrainDrawPipe(u32 reason, u32 line, std::string_view site) override;
    void RetireSubmission() override;
    bool UseDrawPipe() const override;
    u64 DrawPipeWritePosition() const override;
    u64 DrawPipeReadPosition() const override;
    bool OnDrawPipeThread() const override;
    AmdGpu::DrawPreparation* Preparation() override;

    // Whether the caller is the GPU command thread (stage A).
    bool OnStageA() const;
    // Whether `tid` is the thread that records: stage B with the pipe, else
    // the GPU command thread.
    bool IsGpuSideThreadId(u32 tid) const;
    // The GPU command thread as the command processor recorded it.
    pthread_t GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;

    // The draw pipe's packet handler on stage B; `ctx` is the rasterizer.
    static void RunDrawPacket(void* ctx, const u8* payload, u32 payload_bytes);
    // Stage B with nothing more to run: its batch of host copies goes to the
    // copy pool, so that a wait for the pool on the command thread (which
    // flushes only its own batch) also waits for the copies stage B queued.
    static void DrawPipeCaughtUp(void* ctx);

private:
    friend class RasterizerPipeTest;
    struct PipeState;

    // Packs a draw (kinds 0, 3, 4) or dispatch (2, 5) into the pipe.
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* program,
                  const IndirectDraw* indirect);
    // The rates report of the pipe every 5 s (QUARN_FRAME_STATS).
    void PrintPipeStats();
    // Stage B's checks of a packet carrying the whole register file.
    void VerifyPacket(const u8* registers);
    // Whether this draw goes through the pipe: it is usable and the caller
    // is stage A.
    bool PostsToPipe() const {
        return UseDrawPipe() && OnStageA();
    }

    // Stage B's register file, target hints and the draw-preparation
    // submissions kept alive while packets point into them.
    std::unique_ptr<PipeState> pipe_state;

    // ---- Constant ring and pending GPU writes (vk_rasterizer_ring.cpp) ----

public:
    // A buffer resource of a pipelined stage served from the constant ring:
    // the resource's index in the Info's buffer list, the size, the copy's
    // offset in the ring buffer and the guest address it came from (0 for
    // the flattened resource table). Part of the draw-pipe packet format.
    struct RingBinding {
        u32 binding = 0;
        u32 size = 0;
        u64 offset = 0;
        u64 address = 0;
    };
    static constexpr u32 kMaxRingBindings = 40;
    using RingBindings = boost::container::static_vector<RingBinding, kMaxRingBindings>;

    // A guest range that posted (or being packed) draw-pipe work writes; done
    // once the pipe's read position reaches `pos` (all ones: not yet known).
    struct PendingWrite {
        u64 begin = 0;
        u64 end = 0;
        u64 pos = 0;
    };

    // The ring bindings of one stage of the packet stage B runs.
    struct RingTable {
        const Shader::Info* info = nullptr;
        const RingBinding* entries = nullptr;
        u32 count = 0;
    };

    void NotePendingGpuWrite(VAddr address, u64 size) override;
    bool PendingWriteOverlaps(u64 address, u64 size);
    bool PendingCopyWriteOverlaps(u64 address, u64 size);
    // Waits until the pipe has passed every stamped write of the list that
    // overlaps the range; returns the pipe's read position.
    u64 WaitPendingWrites(std::span<const PendingWrite> writes, u64 address, u64 size) const;
    // Copies the stage's small read-only guest buffers and its flattened
    // table into the constant ring; one binding per copy into `out`.
    void CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                             RingBindings& out);
    // End of a packet: the writes noted while it was packed happen at `position`.
    void StampPendingWrites(u64 position);
    // The ring binding of the stage's buffer resource `binding` in the
    // packet being run on this thread, or null.
    const RingBinding* FindRingBinding(const Shader::Info& info, u32 binding) const;

private:
    friend class RasterizerRingTest;

    // Stage B's view of the packet it runs (filled by RunDrawPacket), on
    // cache lines of its own: stage A packs the next draw meanwhile.
    alignas(64) std::array<RingTable, 6> pipe_ring_tables{};
    u32 pipe_ring_count = 0;
    // Set by PostDraw while CollectRingBindings runs for a stage, and when
    // that stage is one whose tables are synchronised against pending copies.
    alignas(64) u8 collecting = 0;
    u8 pending_drain_shader = 0;

    // A pending write whose packet is still being packed.
    static constexpr u64 kUnstamped = ~0ull;
    // The pipe positions the pending-write lists go by: the draw pipe's, or
    // positions a test feeds in its place.
    struct FedPositions {
        std::atomic<u64> write{0};
        std::atomic<u64> read{0};
    };
    FedPositions* fed_positions = nullptr;
    bool PipePositionsKnown() const;
    u64 PipeWritePosition() const;
    u64 PipeReadPosition() const;

    // Copies `size` bytes (from `host`, else from guest memory at `address`)
    // into the constant ring and appends the binding; false when the stage's
    // bindings are full or the ring has no room.
    bool CopyToRing(u32 binding, const void* host, VAddr address, u32 size, u64 alignment,
                    RingBindings& out);
    // QUARN_RING_STATS: a report every 5 seconds.
    void CountRingCopy(VAddr address, u32 size);
    // ---- Aim focus and binding traces (vk_aim_focus.cpp, vk_cloth_trace.cpp) ----
    // Rescales the focus-box centre in the ring copy of the block, when due.
    void CorrectAimFocusCopy(const RingBinding& copy);
    // The cloth input check and the shader trace of a guest buffer resource:
    // its ring copy's range when it has one, else its V#'s.
    void TraceBinding(const Shader::Info& info, const Shader::BufferResource& resource,
                      const PreparedStage* stage, u32 slot, const RingBinding* ring);
    // What a binding served from the constant ring reports: the buffer to a
    // running frame capture, and a guest block of the camera constants' size
    // to the camera motion during the G-buffer pass.
    void NoteRingBinding(const Shader::Info& info, const Shader::BufferResource& resource,
                         u32 slot, const RingBinding& ring);
    // A bound guest block, `readable` bytes of it readable at `address`: to a
    // running frame capture, and, when `camera_sized` and whole, to the camera
    // motion during the G-buffer pass.
    void NoteBoundBlock(u64 hash, u32 slot, u64 address, u64 readable, bool camera_sized);
    // ---- end ----

    // Guest writes of posted work; the writes made by pending-drain shaders
    // also in the copy list. Bounding ranges may be wider than the entries.
    std::vector<PendingWrite> pending_writes;
    u64 pending_low = ~0ull;
    u64 pending_high = 0;
    u32 pending_checks = 0;
    std::vector<u32> unstamped;
    u8 copy_unstamped = 0;
    std::vector<PendingWrite> pending_copy_writes;
    u64 copy_low = ~0ull;
    u64 copy_high = 0;
    // QUARN_PIPE_WRITE_END (on unless it begins with '0'): a write noted
    // while a packet is packed happens at the end of that packet.
    bool pipe_write_end = PipeWriteEndWanted();
    static bool PipeWriteEndWanted();

    // Ring copy statistics since the last report.
    struct RingCopyStats {
        u64 copies = 0;
        u64 bytes = 0;
        u64 repeated = 0;
        u64 repeated_bytes = 0;
        std::array<u64, 4> by_size{};
        s64 last_report = 0;
        // (address << 16) ^ size of each copy since the flush `keys_flush`.
        std::unordered_set<u64> keys;
        u64 keys_flush = 0;
    };
    RingCopyStats ring_stats;

    Vulkan::Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    // Written on the command thread while the constructor waits; other
    // threads (stage B, compile and fault threads) may ask meanwhile.
    std::atomic<std::thread::id> command_thread{};
    std::unique_ptr<Timeline> timeline;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<Caches> caches;
    std::unique_ptr<PipelineCache> pipeline_cache;
    std::unique_ptr<DrawState> draw;
    // The upscaling and motion parts, made by the installed makers (the
    // inert stand-ins without them). Scene targets register themselves with
    // the runtime while they live.
    std::unique_ptr<SceneTargets> scene_targets;
    std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<TemporalUpscaler> upscaler;
    HudSwitches hud;
    const bool host_markers;
    const bool guest_markers;
    // Guest regions open in the command buffer; guest ends without one are dropped.
    u32 guest_regions = 0;
    // Incremented by each flush the rasterizer makes.
    std::atomic<u64> flush_count{0};

    // ---- Compute copy and clear shortcuts, copy shaders run directly
    // (vk_compute_shortcuts.cpp, vk_shader_hle.cpp, vk_scalar_copy.cpp) ----
public:
    // What the copy shaders run directly record with.
    Runtime& TransferRuntime() {
        return runtime;
    }
    Vulkan::Scheduler& RecordingScheduler() {
        return scheduler;
    }
    // The multi-copy compute pipeline, made at first use and destroyed with
    // the rasterizer (after its destructor has waited for the GPU).
    MultiCopyPipeline& MultiCopy();

private:
    // Each does a compute dispatch's work with transfers or texture-cache
    // state when the dispatch has its shape; true when it did.
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    std::unique_ptr<MultiCopyPipeline, MultiCopyPipelineDeleter> multi_copy;
    // ---- end ----

    // Declared last: the pipe is destroyed first, the ring and the
    // preparation after it.
    std::unique_ptr<DrawPreparation> preparation;
    std::unique_ptr<ConstantRing> constant_ring;
    std::unique_ptr<DrawPipe> draw_pipe;
};

} // namespace Vulkan
