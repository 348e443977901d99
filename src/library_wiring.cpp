// Connects start-up to the guest libraries built in the runtime's later
// subsystems. Each subsystem that provides a library sets its hook here when
// the shared library is loaded; nothing is registered for a hook left empty.

#include "common/path_util.h"
#include "common/stop_cleanup.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/libraries/videoout/video_out.h"
#include "shader_recompiler/recompiler.h"
#include "shim/library_hooks.h"
#include "shim/quarn_diagnostics.h"
#include "shim/quarn_copy.h"
#include "shim/quarn_movie.h"
#include "shim/quarn_prompts_state.h"
#include "shim/quarn_overlay.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image_memory.h"
#include "video_core/texture_cache/movie_remap.h"

namespace {

// The presenter on a device for a window; without a window nothing is shown.
std::unique_ptr<Libraries::VideoOut::FramePresenter> MakePresenter(Frontend::WindowSDL* window,
                                                                   AmdGpu::Liverpool* liverpool) {
    if (window == nullptr) {
        return std::make_unique<Libraries::VideoOut::NullPresenter>();
    }
    return std::make_unique<Vulkan::Presenter>(*window, liverpool);
}

// Video out's flip statistics read the process-wide diagnostics, which ask the
// renderer the graphics driver registered just before for its own figures.
void RegisterVideoOut(Core::Loader::SymbolsResolver* resolver) {
    Libraries::VideoOut::Services& services = Libraries::VideoOut::GetServices();
    QuarnDiagnostics::FrameSources& diagnostics = QuarnDiagnostics::ProcessFrameSources();
    if (services.frame_stats != &diagnostics) {
        diagnostics.SetRenderer(services.frame_stats);
    }
    services.frame_stats = &diagnostics;
    Libraries::VideoOut::RegisterLib(resolver);
}

struct Wiring {
    Wiring() {
        // Before any host call, so that every user of the folders sees the same ones.
        Common::FS::SettleUserPathsAtLoad();
        Shim::LibraryHooks& hooks = Shim::Hooks();
        hooks.start_kernel_service = Libraries::Kernel::StartKernelService;
        hooks.register_event_queue = Libraries::Kernel::RegisterEventQueue;
        hooks.register_gnm_driver = Libraries::GnmDriver::RegisterLib;
        hooks.register_av_player = Libraries::AvPlayer::RegisterLib;
        hooks.before_quit = Storage::CloseBeforeQuit;
        // The runtime's own stops are no crash of the graphics driver: the
        // next start keeps the pipeline cache.
        Common::SetStopCleanup(Vulkan::RemoveWarmupMarkAtStop);
        Libraries::GnmDriver::SetPresenterFactory(MakePresenter);
        hooks.register_video_out = RegisterVideoOut;
        AmdGpu::InstallTilingRules();
        Vulkan::InstallUpscaling();
        Vulkan::Services().address_binding_callback = Vulkan::AddressBindingLogCallback;
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        Vulkan::Services().flush_image_reaper = VideoCore::ReleaseImageMemory;
        Vulkan::Services().initialize_pipeline_binary_cache = Vulkan::InitializePipelineBinaryCache;
        Vulkan::g_describe_gpu_memory = VideoCore::DescribeGpuMemory;
        QuarnCopy::InstallCopyPools();
        // Button prompts: the texture cache's uploads ask the prompts first.
        QuarnPrompts::InstallPrompts();
        QuarnOverlay::Install(&QuarnOverlay::ProcessOverlay());
        // Movies: pacing follows the second video decoder, and the movie shader
        // and its frames follow the movie display size.
        Libraries::VideoOut::GetServices().last_movie_frame_ns =
            Libraries::Videodec2::LastMovieFrameNs;
        // Display buffers and flips reach the frame capture.
        Libraries::VideoOut::GetServices().add_display_buffer =
            Vulkan::FrameCapture::AddDisplayBuffer;
        Libraries::VideoOut::GetServices().on_flip = Vulkan::FrameCapture::OnFlip;
        Shader::SetMovieShaderHooks({QuarnMovie::IsMovieShader, QuarnMovie::MovieShaderConstant});
        QuarnMovie::SetRemapHook(QuarnMovie::RemapFrameRead);
        QuarnMovie::SetShaderKeyHook(QuarnMovie::MovieShaderKey);
    }
};

const Wiring g_wiring;

} // namespace
