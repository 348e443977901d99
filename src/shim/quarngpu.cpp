// The exported C interface: start-up, the window thread's main loop, guest
// entry points and fault dispatch.

#include "shim/quarngpu.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <SDL.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/loader/symbols_resolver.h"
#include "core/signal_dispatch.h"
#include "shim/library_hooks.h"
#include "shim/render_capture.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"
#include "shim/window_wake.h"

// Three 8-byte pointers and four 4-byte numbers make 40 bytes. The record crosses a C boundary, so
// a changed offset would make this side read the wrong fields; these checks turn that into a build
// error.
static_assert(sizeof(QuarnGpuConfig) == 40);
static_assert(offsetof(QuarnGpuConfig, serial) == 8);
static_assert(offsetof(QuarnGpuConfig, user_dir) == 16);
static_assert(offsetof(QuarnGpuConfig, sdk_version) == 24);
static_assert(offsetof(QuarnGpuConfig, psf_attributes) == 28);
static_assert(offsetof(QuarnGpuConfig, width) == 32);
static_assert(offsetof(QuarnGpuConfig, height) == 36);

extern "C" {
Frontend::WindowSDL* g_window = nullptr;
}

u32 g_sdk_version = 0;

namespace {

std::mutex g_window_mutex;
// Serves both halves of the start-up handshake: g_window_wanted releases the window thread, and
// g_window_ready releases quarngpu_init. Neither flag is ever set back, so the handshake happens
// once per process.
std::condition_variable g_window_cv;
std::string g_window_title;
s32 g_window_width = 0;
s32 g_window_height = 0;
bool g_window_wanted = false;
bool g_window_ready = false;

constexpr const char* kDefaultTitle = "Farrowind: The Tobin Varrow Collection";

std::string BuildWindowTitle(const char* title) {
    std::string result = title != nullptr ? title : kDefaultTitle;
    result += " \u2014 PC Port";
    const char* version = std::getenv("FARROWIND_PORT_VERSION");
    if (version != nullptr && version[0] != '\0') {
        result += " v";
        result += version;
    }
    return result;
}

void FillElfInfo(const QuarnGpuConfig& config) {
    Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->Fill(config.serial != nullptr ? config.serial : "UNKNOWN",
               config.title != nullptr ? config.title : "", config.sdk_version,
               config.psf_attributes);
}

void WindowThreadIdle(Frontend::WindowSDL& window) {
    static const bool backoff = [] {
        const char* value = std::getenv("QUARN_WINDOW_IDLE_BACKOFF");
        const bool on = value == nullptr || value[0] != '0';
        std::printf("Window: events every 2 ms%s\n",
                    on ? ", 8 ms without the focus, 16 ms minimized "
                         "(QUARN_WINDOW_IDLE_BACKOFF=0: 2 ms)"
                       : " (QUARN_WINDOW_IDLE_BACKOFF=0)");
        return on;
    }();
    if (backoff) {
        const Uint32 flags = SDL_GetWindowFlags(window.GetSdlWindow());
        const bool minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
        if (minimized || (flags & SDL_WINDOW_INPUT_FOCUS) == 0) {
            // Minimized takes precedence over unfocused, so such a window waits 16 ms and not 8.
            // The return keeps the ordinary 2 ms delay from being added on top.
            Shim::WaitForWindowWake(std::chrono::milliseconds{minimized ? 16 : 8});
            return;
        }
    }
    SDL_Delay(2);
}

[[noreturn]] void RunWindow(const std::string& title, s32 width, s32 height) {
    // Never deleted: g_window exposes it to other code, and the process ends from inside this
    // function.
    auto* window = new Frontend::WindowSDL(width, height, title);
    {
        std::lock_guard lock{g_window_mutex};
        // The pointer and the flag change under one lock, so once quarngpu_init sees the flag,
        // g_window is set.
        g_window = window;
        g_window_ready = true;
    }
    g_window_cv.notify_all();
    while (window->PollEvents()) {
        WindowThreadIdle(*window);
    }
    LOG_INFO("Frontend", "Window closed by user");
    Shim::QuitProcess(0);
}

} // namespace

namespace Shim {

LibraryHooks& Hooks() {
    static LibraryHooks hooks;
    return hooks;
}

void QuitProcess(int status) {
    // The hook runs before the flush, so whatever it prints through stdio still gets out. _Exit
    // runs neither destructors nor atexit handlers and does not promise to flush streams, which
    // makes the explicit fflush necessary.
    if (const auto before_quit = Hooks().before_quit; before_quit != nullptr) {
        before_quit();
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace Shim

extern "C" {

// Must run on a different thread from quarngpu_main_loop. It blocks until that thread has created
// the window, so calling both in turn on one thread would wait forever.
int quarngpu_init(const QuarnGpuConfig* config) {
    ASSERT_MSG(config != nullptr, "quarngpu_init needs a start-up record");
    QuarnSettings::Load();
    g_sdk_version = config->sdk_version;
    if (config->user_dir != nullptr) {
        // The last argument is 0, so a value already in the environment wins over the record.
        setenv("QUARN_GPU_USER_DIR", config->user_dir, 0);
    }
    FillElfInfo(*config);
    {
        std::lock_guard lock{g_window_mutex};
        // Title and size are filled in before the flag is raised, all under the lock, so the
        // window thread never copies a half-written request.
        g_window_title = BuildWindowTitle(config->title);
        g_window_width = config->width;
        g_window_height = config->height;
        g_window_wanted = true;
    }
    g_window_cv.notify_all();
    {
        std::unique_lock lock{g_window_mutex};
        // The predicate covers a window that was ready before this wait began, as well as spurious
        // wake-ups.
        g_window_cv.wait(lock, [] { return g_window_ready; });
    }
    // Lives only until this function returns, so a hook must not keep its address. Hooks left null
    // are skipped.
    Core::Loader::SymbolsResolver resolver;
    const Shim::LibraryHooks& hooks = Shim::Hooks();
    if (hooks.register_gnm_driver != nullptr) {
        hooks.register_gnm_driver(&resolver);
    }
    if (hooks.register_video_out != nullptr) {
        hooks.register_video_out(&resolver);
    }
    return 0;
}

void quarngpu_main_loop() {
    // The request is copied out and the lock released first, because RunWindow locks the same
    // mutex to publish the window. Calling this before quarngpu_init is fine; it waits for the
    // request.
    std::string title;
    s32 width = 0;
    s32 height = 0;
    {
        std::unique_lock lock{g_window_mutex};
        g_window_cv.wait(lock, [] { return g_window_wanted; });
        title = g_window_title;
        width = g_window_width;
        height = g_window_height;
    }
    RunWindow(title, width, height);
}

void quarngpu_quit(int status) {
    Shim::QuitProcess(status);
}

// Touches none of the window state, so unlike quarngpu_init it does not wait for the window
// thread.
void quarngpu_register_kernel() {
    Core::Loader::SymbolsResolver resolver;
    const Shim::LibraryHooks& hooks = Shim::Hooks();
    if (hooks.start_kernel_service != nullptr) {
        hooks.start_kernel_service();
    }
    if (hooks.register_event_queue != nullptr) {
        hooks.register_event_queue(&resolver);
    }
    if (hooks.register_av_player != nullptr) {
        hooks.register_av_player(&resolver);
    }
}

const void* quarngpu_resolve(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const void*>(Core::Loader::ResolveSymbol(name));
}

uint32_t quarngpu_symbol_count() {
    return Core::Loader::SymbolCount();
}

int quarngpu_handle_fault(void* context, uint64_t address) {
    // The dispatcher is a process-wide singleton; the caller gets 1 if it reports the fault as
    // dispatched, else 0.
    const Core::SignalDispatch* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    return dispatch->Dispatch(context, reinterpret_cast<void*>(address)) ? 1 : 0;
}

void quarngpu_note_fatal_fault() {}

} // extern "C"

// Frame capture and screenshots are not part of this build.
namespace VideoCore {
void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void TriggerCapture() {}
void SetOutputDir(const std::string&, const std::string&) {}
void RequestScreenshot(int) {}
bool IsRenderDocLoaded() {
    return false;
}
// RequestScreenshot drops its argument, so no request is ever pending and the three Consume
// functions return 0.
int ConsumeScreenshotRequests() {
    return 0;
}
int ConsumeGameOnlyScreenshotRequests() {
    return 0;
}
int ConsumeWithOverlaysScreenshotRequests() {
    return 0;
}
} // namespace VideoCore
