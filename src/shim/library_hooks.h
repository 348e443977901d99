#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

// The guest libraries that start-up registers live in later parts of the
// runtime. The shared library fills these hooks when it is loaded; a hook
// left empty registers nothing.
namespace Shim {

struct LibraryHooks {
    void (*register_gnm_driver)(Core::Loader::SymbolsResolver* resolver) = nullptr;
    void (*register_video_out)(Core::Loader::SymbolsResolver* resolver) = nullptr;
    void (*start_kernel_service)() = nullptr;
    void (*register_event_queue)(Core::Loader::SymbolsResolver* resolver) = nullptr;
    void (*register_av_player)(Core::Loader::SymbolsResolver* resolver) = nullptr;
    // Runs on a quit path just before the process ends at once, to finish
    // what must reach the disk (it must bound its own wait).
    void (*before_quit)() = nullptr;
};

LibraryHooks& Hooks();

// Ends the process at once with `status`, after the before-quit hook and a
// flush of the standard streams.
[[noreturn]] void QuitProcess(int status);

} // namespace Shim
