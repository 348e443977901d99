/*
 * Builds the rasterizer from its caches, pipelines and optional worker parts, connects it to the
 * command processor, guest memory, shader hooks and scheduler, and takes it apart again. The order
 * matters in both directions: outside threads see the object once it is complete, and they let go
 * of it before its members are destroyed. Between those points, OnSubmit does the periodic upkeep
 * of a batch, while Flush and Finish hand work to the scheduler. These three first drain the draw
 * pipe, so that queued draws are not overtaken.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_gpu_profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "shader_recompiler/info.h"

#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_bind_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_effect_dispatches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"
#include "video_core/renderer_vulkan/rasterizer/vk_mapped_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

// The draw scheduler's timeline as the command processor asks for it.
class Rasterizer::Timeline final : public AmdGpu::DrawScheduler {
public:
    explicit Timeline(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}

    void WaitDeferredSignals() override {
        scheduler.WaitDeferredSignals();
    }
    void WaitHostCopies() override {
        scheduler.WaitHostCopies();
    }
    void SignalAfterHostCopies(Common::UniqueFunction<void> callable) override {
        // The callable is moved into shared ownership so that the closure passed on can be copied.
        auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(callable));
        scheduler.SignalAfterHostCopies([shared] { (*shared)(); });
    }
    void DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void> callable) override {
        scheduler.DeferPriorityOperationAt(tick, std::move(callable));
    }
    u64 CurrentTick() const override {
        return scheduler.CurrentTick();
    }

private:
    Vulkan::Scheduler& scheduler;
};

namespace {

bool BeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// On unless QUARN_SRT_SYNC begins with '0'; read once per process.
bool SrtSyncEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SRT_SYNC");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// Trigger files are looked for at most this often.
constexpr s64 kTriggerIntervalNs = 250'000'000;
constexpr s64 kSizesIntervalNs = 5'000'000'000;

// Steady time does not jump when the system clock is set, so intervals measured with it stay
// right.
s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True, and `last` moved to now, when `interval` has passed since `last`
// (0: never checked).
bool DueAfter(s64& last, s64 interval) {
    const s64 now = SteadyNs();
    // With an interval of 250 ms and a last check at 1000 ms, a call at 1200 ms is refused and
    // leaves `last` alone; one at 1250 ms passes.
    if (last != 0 && now - last < interval) {
        return false;
    }
    last = now;
    return true;
}

u64 HexSwitch(const char* name, u64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return default_value;
    }
    // Base 16 accepts the digits with or without a 0x prefix. Text that does not start with a hex
    // number gives 0, not the default.
    return std::strtoull(value, nullptr, 16);
}

} // namespace

// Accepts a ratio or a plain number: "21:9" gives about 2.333 and "2.37" gives 2.37. Unset, empty
// or non-numeric text gives 0, which the constructor takes as no HUD area.
float ParseHudAspect(const char* value) {
    if (value == nullptr || value[0] == '\0') {
        return 0.0f;
    }
    float first = 0.0f;
    char separator = '\0';
    float second = 0.0f;
    if (std::sscanf(value, "%f%c%f", &first, &separator, &second) == 3 && separator == ':' &&
        second > 0.0f) {
        return first / second;
    }
    return std::max(static_cast<float>(std::strtod(value, nullptr)), 0.0f);
}

HudSwitches HudSwitches::FromEnvironment() {
    HudSwitches hud;
    hud.aspect = ParseHudAspect(std::getenv("QUARN_HUD_ASPECT"));
    hud.wide_aspect = ParseHudAspect(std::getenv("QUARN_HUD_WIDE_ASPECT"));
    // The member's own initial value is passed as the default, so an unset variable leaves it
    // unchanged.
    hud.ui_tonemap_ps = HexSwitch("QUARN_UI_TONEMAP_PS", hud.ui_tonemap_ps);
    hud.hud_composite_ps = HexSwitch("QUARN_HUD_COMPOSITE_PS", hud.hud_composite_ps);
    hud.trace = BeginsWithOne("QUARN_HUD_TRACE");
    const char* mode = std::getenv("QUARN_HUD_MODE");
    // Needs the exact word, unlike the switches that look at the first character.
    hud.wide_mode = mode != nullptr && std::strcmp(mode, "wide") == 0;
    return hud;
}

// An empty value counts as unset. Other text decides by its first character, so "0" turns the pipe
// off even with 16 threads. A thread count of 0, which the standard library gives when it cannot
// tell, also leaves it off.
bool DrawPipeWantedFor(const char* value, unsigned hardware_threads) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    return hardware_threads >= 8;
}

bool Rasterizer::DrawPipeWanted() {
    return DrawPipeWantedFor(std::getenv("QUARN_DRAW_PIPE"), std::thread::hardware_concurrency());
}

bool Rasterizer::BindHelperWanted() {
    return BeginsWithOne("QUARN_TEXTURE_HELPER");
}

// Members are initialised in the order the class declares them, so pages must be declared before
// caches, which takes a reference to it, and caches before pipeline_cache, which asks it for the
// block shift.
Rasterizer::Rasterizer(const Instance& instance, Vulkan::Scheduler& scheduler_,
                       Runtime& runtime_, AmdGpu::Liverpool* liverpool_)
    : mapped{std::make_unique<MappedRanges>()}, results{std::make_unique<GuestResults>()},
      scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      timeline{std::make_unique<Timeline>(scheduler_)},
      pages{std::make_unique<VideoCore::PageManager>(this)},
      caches{std::make_unique<Caches>(instance, scheduler_, runtime_, liverpool_, *pages)},
      pipeline_cache{std::make_unique<PipelineCache>(instance, scheduler_, liverpool_,
                                                     caches->buffers.BlockShift())},
      draw{std::make_unique<DrawState>()}, hud{HudSwitches::FromEnvironment()},
      host_markers{EmulatorSettingsImpl::IsVkHostMarkersEnabled()},
      guest_markers{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()} {
    if (hud.aspect > 0.0f) {
        std::printf("HUD: drawn in the centred %.4f:1 area (over the frame after pixel shader "
                    "%08llx, after its copy %08llx)\n",
                    hud.aspect, static_cast<unsigned long long>(hud.ui_tonemap_ps),
                    static_cast<unsigned long long>(hud.hud_composite_ps));
    }
    // ---- Guest memory events and GPU results to guest memory ----
    results->sync_small_writes = BeginsWithOne("QUARN_SYNC_GPU_CONSTANTS") ? 1 : 0;
    // ---- end ----
    MakeUpscalingParts(instance);
    InstallShaderHooks();
    bind_helper = std::make_unique<BindHelper>(BindHelperWanted());
    // The runtime holds a plain function pointer, so this object travels separately as the
    // argument.
    runtime.pre_flush_hook = &Rasterizer::JoinBindHelper;
    runtime.pre_flush_hook_arg = this;
    // Reading the switch installs the device-loss report of effect dispatches.
    EffectDispatchLogOn();
    // The hook captures this object and runs as part of a submission, so the destructor has to
    // take it back before the caches go.
    scheduler.SetSubmitHook([this](SubmitInfo& info) {
        // Constants copied for this submission's draws are brought up to
        // date before the batched barriers are flushed into it.
        if (LateConstantsOn()) {
            RefreshLateConstants();
        }
        runtime.FlushBarriers();
        caches->buffers.SubmitPendingArenaBinds(info);
    });
    // ---- Draw preparation ----
    preparation = std::make_unique<DrawPreparation>(*pipeline_cache);
    // ---- end of draw preparation ----
    // ---- Constant ring and draw pipe, always together ----
    // The pipe is started last: stage B may record as soon as it runs.
    if (DrawPipeWanted()) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        // Without the draw pipe this stays null, and users such as ReportSizes have to test it.
        pipe_state = std::make_unique<PipeState>();
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this,
                                               &Rasterizer::DrawPipeCaughtUp);
    }
    gpu_profiler = GpuProfiler::Init(instance, scheduler);
    // Init can return nothing, in which case no profiler is installed and the destructor has none
    // to withdraw.
    if (gpu_profiler) {
        InstallTimestampProfiler(gpu_profiler.get());
    }
    // Only a whole rasterizer is handed to the command processor and to guest
    // memory: their threads call into it from the moment they see it.
    if (liverpool != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->SendCommand<true>([this] {
            // Read inside the command so that it is the id of the thread that runs commands, not
            // of the one constructing this object.
            command_thread = std::this_thread::get_id();
            liverpool->attached_rasterizer = this;
        });
        liverpool->SetComputePrecompileHook([this](const AmdGpu::ComputeProgram& program) {
            pipeline_cache->PrecompileCompute(program);
        });
    }
    // Done even with a null GPU or no command processor, since guest memory reports to the
    // rasterizer in those cases too.
    Core::Memory()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() {
    // Nothing may reach this rasterizer once its members start going away:
    // every component that calls back into it lets go of it first.
    if (liverpool != nullptr) {
        liverpool->SetComputePrecompileHook({});
        liverpool->SendCommand<true>([this] {
            // Checked on the command thread, so a rasterizer attached later in place of this one
            // stays attached.
            if (liverpool->attached_rasterizer == this) {
                liverpool->attached_rasterizer = nullptr;
            }
        });
    }
    // ---- Draw pipe ----
    // With the command processor let go nothing is posted any more: stage B
    // runs what is queued and stops before anything it records with goes.
    draw_pipe.reset();
    // The pre-flush hook is still set while Finish runs below; from here on JoinBindHelper finds a
    // null pointer and returns.
    bind_helper.reset();
    if (Core::Memory()->Rasterizer() == this) {
        Core::Memory()->SetRasterizer(nullptr);
    }
    WithdrawShaderHooks();
    // The profiler goes with the rasterizer that made it: nothing records
    // into it once withdrawn, and its pool outlives the work written into it.
    if (gpu_profiler && InstalledTimestampProfiler() == gpu_profiler.get()) {
        InstallTimestampProfiler(nullptr);
    }
    // The submit hook is still in place here, so work sent by this last Finish gets its late
    // constants and arena binds like any other. The hook is cleared after that, while the caches
    // still exist.
    scheduler.Finish();
    scheduler.SetSubmitHook({});
    gpu_profiler.reset();
    // Copies still queued for a later submission live in buffers that go
    // away with this rasterizer.
    DropLateConstants();
    // The hook is cleared only if it still names this object, so one set by another rasterizer
    // survives.
    if (runtime.pre_flush_hook_arg == this) {
        runtime.pre_flush_hook = nullptr;
        runtime.pre_flush_hook_arg = nullptr;
    }
    // ---- Draw preparation: its workers look up in the pipeline cache ----
    preparation.reset();
    // ---- end of draw preparation ----
    pipeline_cache.reset();
    // The upscaling parts hold images of the caches and views of the runtime.
    upscaler.reset();
    camera_motion.reset();
    object_motion.reset();
    scene_targets.reset();
    // The caches were built with a reference to the page manager, so they go first.
    caches.reset();
    pages.reset();
}

// Makes the parts in order of dependence and enters each in the context before the next maker
// runs, so the upscaler's maker sees the scene targets and both motion parts. A maker may be
// absent or return nothing.
void Rasterizer::MakeUpscalingParts(const Instance& instance) {
    const UpscalingMakers& makers = Upscaling();
    UpscalingContext context{.instance = instance,
                             .scheduler = scheduler,
                             .runtime = runtime,
                             .buffers = caches->buffers,
                             .textures = caches->textures,
                             .liverpool = liverpool};
    if (makers.scene_targets != nullptr) {
        scene_targets = makers.scene_targets(context);
    }
    // Unlike the parts below, scene targets have no fallback, so this pointer may be null.
    context.scene_targets = scene_targets.get();
    if (makers.object_motion != nullptr) {
        object_motion = makers.object_motion(context);
    }
    // The base class stands in when no part was made, so later code can use the pointer without a
    // test.
    if (!object_motion) {
        object_motion = std::make_unique<ObjectMotion>();
    }
    context.object_motion = object_motion.get();
    if (makers.camera_motion != nullptr) {
        camera_motion = makers.camera_motion(context);
    }
    if (!camera_motion) {
        camera_motion = std::make_unique<CameraMotion>();
    }
    context.camera_motion = camera_motion.get();
    if (makers.temporal_upscaler != nullptr) {
        upscaler = makers.temporal_upscaler(context);
    }
    if (!upscaler) {
        upscaler = std::make_unique<TemporalUpscaler>();
    }
}

void Rasterizer::InstallShaderHooks() {
    // Captures nothing: the memory manager is looked up at each call.
    Shader::gpu_mapped_extent = [](VAddr address, u64 size) {
        return Core::Memory()->ClampRangeSize(address, size);
    };
    if (SrtSyncEnabled()) {
        // With the switch off, the pre-walk hook is left untouched and tables are walked without
        // this sync.
        Shader::g_srt_pre_walk = [this](Shader::Info& info) { SyncSrtTables(info); };
    }
    Shader::g_srt_fault_report = [this](Shader::Info& info) { ReportSrtFault(info); };
    InstallSrtWalkCheck();
}

// Two of these hooks capture the rasterizer, so they must be gone before the members they use are
// destroyed.
void Rasterizer::WithdrawShaderHooks() {
    Shader::g_srt_pre_walk = nullptr;
    Shader::g_srt_fault_report = nullptr;
    Shader::g_srt_post_walk = nullptr;
    Shader::gpu_mapped_extent = nullptr;
    WithdrawSrtWalkCheck();
}

// Static so that it fits the runtime's function pointer; the argument brings the object back.
void Rasterizer::JoinBindHelper(void* argument) {
    Rasterizer& rasterizer = *static_cast<Rasterizer*>(argument);
    // The helper must not wait for itself, so a call made on it returns at once. The pointer is
    // null early in construction and late in destruction.
    if (BindHelper::on_helper || rasterizer.bind_helper == nullptr) {
        return;
    }
    rasterizer.bind_helper->Join();
}

VideoCore::BufferCache& Rasterizer::GetBufferCache() {
    return caches->buffers;
}

VideoCore::TextureCache& Rasterizer::GetTextureCache() {
    return caches->textures;
}

void Rasterizer::OnSubmit() {
    // Nothing below may overtake queued pipe work.
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "OnSubmit");
    // This and the steps below work on the caches directly, which is why the pipe was drained
    // first.
    caches->buffers.ReclaimArenaMemory();
    caches->buffers.PollPeeks();
    // Copies of guest memory made for this batch are checked against their
    // sources: the memory manager's copies first, then the table walks.
    Core::Memory()->CheckCopiedSources();
    CheckSrtWalks();
    CheckScalarCopySources();
    // The exchange takes and clears the request in one step, so a request raised while the buffer
    // is processed stays for the next call.
    if (fault_buffer_pending.exchange(0, std::memory_order_acq_rel) == 1) {
        caches->buffers.ProcessFaultBuffer();
    }
    SyncSmallGpuWrites();
    caches->textures.ProcessDownloadImages();
    CheckRetextureTrigger();
    caches->textures.RunGarbageCollector();
    runtime.TickFrame();
    ReportSizes();
}

u64 Rasterizer::Flush() {
    // Draws still queued in the pipe must be recorded before the flush, or they would miss this
    // submission.
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "Flush");
    flush_count.fetch_add(1, std::memory_order_relaxed);
    // Read before the flush, so the caller gets the tick under which the work was recorded, not
    // the one after it.
    const u64 tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "Finish");
    scheduler.Finish();
}

void Rasterizer::CheckRetextureTrigger() {
    static const std::string path = [] {
        const char* value = std::getenv("QUARN_RETEXTURE_FILE");
        return std::string{value != nullptr ? value : ""};
    }();
    // The path is tested first, so without the variable the call costs no clock read and no file
    // access.
    if (path.empty() || !DueAfter(retexture_checked_ns, kTriggerIntervalNs)) {
        return;
    }
    std::error_code error;
    // Removing the file makes the trigger work once. If it cannot be removed nothing is
    // invalidated, which avoids a full re-upload at every check. The error_code overloads report
    // failure without throwing.
    if (!std::filesystem::exists(path, error) || !std::filesystem::remove(path, error)) {
        return;
    }
    const std::size_t marked = caches->textures.DebugInvalidateAll();
    std::printf("Texture cache: %zu textures marked for re-upload\n", marked);
    std::fflush(stdout);
}

void Rasterizer::ReportSizes() {
    // DueAfter treats 0 as due at once, so the first call sets the time itself and the first
    // report comes five seconds later at the earliest.
    if (sizes_reported_ns == 0) {
        sizes_reported_ns = SteadyNs();
        return;
    }
    if (!DueAfter(sizes_reported_ns, kSizesIntervalNs)) {
        return;
    }
    const std::string textures = caches->textures.DebugSizes();
    const std::string buffers = caches->buffers.DebugSizes();
    const std::string pipelines = pipeline_cache->DebugSizes();
    const std::string submissions = scheduler.DebugSizes();
    const std::size_t kept_alive =
        pipe_state != nullptr ? pipe_state->retired_submissions.size() : 0;
    const std::size_t small_gpu_writes = results->small_writes.size();
    std::printf("Sizes: textures: %s\n", textures.c_str());
    std::printf("Sizes: buffers: %s\n", buffers.c_str());
    std::printf("Sizes: pipelines: %s; scheduler: %s\n", pipelines.c_str(), submissions.c_str());
    std::printf("Sizes: rasterizer: %zu SRT plans, %zu keep-alive entries, %zu small GPU writes\n",
                draw->srt_plans.Size(), kept_alive, small_gpu_writes);
    std::fflush(stdout);
}

bool Rasterizer::TakeSceneDebugTrigger() {
    static const std::string path = [] {
        const char* value = std::getenv("QUARN_SCENE_DEBUG");
        return std::string{value != nullptr ? value : ""};
    }();
    if (path.empty() || !DueAfter(scene_debug_checked_ns, kTriggerIntervalNs)) {
        return false;
    }
    std::error_code error;
    // remove returns false for a file that is not there, so no separate test is needed, and true
    // goes to the one call that took the file away.
    return std::filesystem::remove(path, error);
}


AmdGpu::DrawScheduler& Rasterizer::Scheduler() {
    // Made in the constructor over the same scheduler, so the reference is good for as long as
    // this rasterizer lives.
    return *timeline;
}

AmdGpu::ReadbackCache& Rasterizer::Readbacks() {
    // The buffer cache itself serves as the readback interface, so the reference ends with the
    // caches.
    return caches->buffers;
}

u32 Rasterizer::ReadbacksInFlight() {
    return caches->buffers.ReadbacksInFlight();
}

} // namespace Vulkan
