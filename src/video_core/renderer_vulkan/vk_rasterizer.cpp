/*
 * Connects the renderer's caches to the command processor, the memory manager, the shader runtime
 * and the scheduler, and disconnects them on destruction. The constructor builds the caches in
 * dependency order, installs the callbacks and starts the draw pipe last. The destructor stops the
 * sources of work first, finishes the scheduler while its submit hook still stands, and frees the
 * caches at the end. In between, submit, flush and finish calls drain the draw pipe before they
 * touch the scheduler or a cache, so queued packets are recorded first. Environment switches read
 * at start-up choose the HUD placement, the table sync and whether the pipe runs.
 */
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "shader_recompiler/info.h"

#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The draw scheduler's timeline as the command processor asks for it.
class Rasterizer::Timeline final : public AmdGpu::DrawScheduler {
public:
    // Keeps only a reference, so the scheduler must outlive this adapter.
    explicit Timeline(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}

    void WaitDeferredSignals() override {
        scheduler.WaitDeferredSignals();
    }
    void WaitHostCopies() override {
        scheduler.WaitHostCopies();
    }
    void SignalAfterHostCopies(Common::UniqueFunction<void> callable) override {
        // The shared pointer makes the lambda copyable even if the callable can only be moved;
        // copies of the lambda then share the one callable.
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

// Looks at the first character only: "1" and "10" are true, "true" and " 1" are false. An empty
// value reads its terminator and is false.
bool BeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// On unless QUARN_SRT_SYNC begins with '0'; read once per process.
bool SrtSyncEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SRT_SYNC");
        // An empty value counts as on, because its first character is the terminator and not '0'.
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// Parses the text as hexadecimal, with or without a 0x prefix: "10" gives 16. Only an unset or
// empty variable yields the default; text without a leading hex digit gives 0.
u64 HexSwitch(const char* name, u64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return default_value;
    }
    return std::strtoull(value, nullptr, 16);
}

} // namespace

float ParseHudAspect(const char* value) {
    if (value == nullptr || value[0] == '\0') {
        return 0.0f;
    }
    float first = 0.0f;
    char separator = '\0';
    float second = 0.0f;
    // A ratio needs all three fields, a colon and a positive divisor, which also keeps the
    // division from dividing by zero: "21:9" gives about 2.3333. A plain "2.35" fills only the
    // first field and falls through to the decimal parse.
    if (std::sscanf(value, "%f%c%f", &first, &separator, &second) == 3 && separator == ':' &&
        second > 0.0f) {
        return first / second;
    }
    // strtod answers 0 for text that is no number, and the max turns a negative number into 0,
    // which callers take as no area.
    return std::max(static_cast<float>(std::strtod(value, nullptr)), 0.0f);
}

HudSwitches HudSwitches::FromEnvironment() {
    HudSwitches hud;
    hud.aspect = ParseHudAspect(std::getenv("QUARN_HUD_ASPECT"));
    hud.wide_aspect = ParseHudAspect(std::getenv("QUARN_HUD_WIDE_ASPECT"));
    // The member's initial value is passed as the default, so an unset switch leaves the built-in
    // hash in place.
    hud.ui_tonemap_ps = HexSwitch("QUARN_UI_TONEMAP_PS", hud.ui_tonemap_ps);
    hud.hud_composite_ps = HexSwitch("QUARN_HUD_COMPOSITE_PS", hud.hud_composite_ps);
    hud.trace = BeginsWithOne("QUARN_HUD_TRACE");
    const char* mode = std::getenv("QUARN_HUD_MODE");
    hud.wide_mode = mode != nullptr && std::strcmp(mode, "wide") == 0;
    return hud;
}

bool DrawPipeWantedFor(const char* value, unsigned hardware_threads) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    // hardware_concurrency may answer 0 when the count is unknown; that falls below 8 and leaves
    // the pipe off.
    return hardware_threads >= 8;
}

bool Rasterizer::DrawPipeWanted() {
    return DrawPipeWantedFor(std::getenv("QUARN_DRAW_PIPE"), std::thread::hardware_concurrency());
}

bool Rasterizer::BindHelperWanted() {
    return BeginsWithOne("QUARN_TEXTURE_HELPER");
}

// Members are initialised in the order the class declares them, not the order written here. The
// caches take the page manager and the pipeline cache asks the buffer cache for its block shift,
// so pages, caches and pipeline_cache must stay declared in that order.
Rasterizer::Rasterizer(const Instance& instance, Vulkan::Scheduler& scheduler_,
                       Runtime& runtime_, AmdGpu::Liverpool* liverpool_)
    : scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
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
    // With the null GPU setting the rasterizer never attaches itself to the command processor,
    // though the caches and the other hooks below are still set up.
    if (liverpool != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->SendCommand<true>([this] {
            // Taken inside the command, so the id stored is that of the thread running it, not of
            // the constructor's caller.
            command_thread = std::this_thread::get_id();
            liverpool->attached_rasterizer = this;
        });
        liverpool->SetComputePrecompileHook([this](const AmdGpu::ComputeProgram& program) {
            pipeline_cache->PrecompileCompute(program);
        });
    }
    Core::Memory()->SetRasterizer(this);
    InstallShaderHooks();
    bind_helper = std::make_unique<BindHelper>(BindHelperWanted());
    runtime.pre_flush_hook = &Rasterizer::JoinBindHelper;
    runtime.pre_flush_hook_arg = this;
    // Runs with the submission's info by reference, so pending barriers are flushed and arena
    // binds are handed over as part of that same submission.
    scheduler.SetSubmitHook([this](SubmitInfo& info) {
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
        pipe_state = std::make_unique<PipeState>();
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this);
    }
}

Rasterizer::~Rasterizer() {
    // Nothing may reach this rasterizer once its members start going away:
    // every component that calls back into it lets go of it first.
    if (liverpool != nullptr) {
        // The hook captures this and uses the pipeline cache, so it has to go before that cache is
        // freed.
        liverpool->SetComputePrecompileHook({});
        liverpool->SendCommand<true>([this] {
            // Detaches only itself: under the null GPU setting it was never attached, and another
            // rasterizer may have taken the place since.
            if (liverpool->attached_rasterizer == this) {
                liverpool->attached_rasterizer = nullptr;
            }
        });
    }
    // ---- Draw pipe ----
    // With the command processor let go nothing is posted any more: stage B
    // runs what is queued and stops before anything it records with goes.
    draw_pipe.reset();
    // The pre-flush hook is still installed here; a call arriving from now on finds a null helper
    // and returns.
    bind_helper.reset();
    if (Core::Memory()->Rasterizer() == this) {
        Core::Memory()->SetRasterizer(nullptr);
    }
    WithdrawShaderHooks();
    // Finishes while the submit hook is still set and the caches are alive, so a last submission
    // still gets its barriers and arena binds. Clearing the hook first would lose them.
    scheduler.Finish();
    scheduler.SetSubmitHook({});
    // The hook belongs to the runtime, which outlives this object, so it is cleared only if it
    // still points here.
    if (runtime.pre_flush_hook_arg == this) {
        runtime.pre_flush_hook = nullptr;
        runtime.pre_flush_hook_arg = nullptr;
    }
    // ---- Draw preparation: its workers look up in the pipeline cache ----
    preparation.reset();
    // ---- end of draw preparation ----
    pipeline_cache.reset();
    // The caches were built on the page manager, so they are freed before it.
    caches.reset();
    pages.reset();
}

void Rasterizer::InstallShaderHooks() {
    Shader::gpu_mapped_extent = [](VAddr address, u64 size) {
        return Core::Memory()->ClampRangeSize(address, size);
    };
    // Switching the sync off leaves out only the pre-walk hook; the fault report and the walk
    // check are installed either way.
    if (SrtSyncEnabled()) {
        Shader::g_srt_pre_walk = [this](Shader::Info& info) { SyncSrtTables(info); };
    }
    Shader::g_srt_fault_report = [this](Shader::Info& info) { ReportSrtFault(info); };
    InstallSrtWalkCheck();
}

// The pre-walk and fault-report hooks capture this, so they must be cleared before the members
// they reach are freed.
void Rasterizer::WithdrawShaderHooks() {
    Shader::g_srt_pre_walk = nullptr;
    Shader::g_srt_fault_report = nullptr;
    Shader::g_srt_post_walk = nullptr;
    Shader::gpu_mapped_extent = nullptr;
    WithdrawSrtWalkCheck();
}

void Rasterizer::JoinBindHelper(void* argument) {
    Rasterizer& rasterizer = *static_cast<Rasterizer*>(argument);
    // A helper waiting for its own task would never finish, so calls made on the helper return at
    // once. The null test covers the time before the constructor creates the helper and after the
    // destructor frees it.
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

// Per-submission housekeeping of the runtime and both caches. The drain comes first so that
// packets still queued in the pipe are recorded before arena memory is reclaimed, faults are
// processed or images are collected.
void Rasterizer::OnSubmit() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "OnSubmit");
    runtime.TickFrame();
    caches->buffers.ReclaimArenaMemory();
    caches->buffers.ProcessFaultBuffer();
    caches->buffers.PollPeeks();
    caches->textures.ProcessDownloadImages();
    caches->textures.RunGarbageCollector();
    CheckSrtWalks();
    CheckScalarCopySources();
}

void Rasterizer::Flush() {
    // Without the drain, packets still queued in the pipe would miss this flush.
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "Flush");
    scheduler.Flush();
}

void Rasterizer::Finish() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "Finish");
    scheduler.Finish();
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "ProcessDownloadImages");
    caches->textures.ProcessDownloadImages();
}

// Hands out the adapter, not the scheduler itself, since the command processor knows only the
// AmdGpu::DrawScheduler interface.
AmdGpu::DrawScheduler& Rasterizer::Scheduler() {
    return *timeline;
}

// The same object as GetBufferCache returns, seen through its readback interface.
AmdGpu::ReadbackCache& Rasterizer::Readbacks() {
    return caches->buffers;
}

} // namespace Vulkan
