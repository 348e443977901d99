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
};

LibraryHooks& Hooks();

} // namespace Shim
