// The sanitizers' settings of every program the tests run: the test programs,
// the benchmarks and the hosts they start link this one file, so that a leak
// or race inside a system library is told from one of ours the same way
// everywhere.

#include "sanitizer_defaults.h"

extern "C" const char* __asan_default_options() {
    return Host::kSanitizerShadowOptions.data();
}

// Leaks inside the system's libraries are theirs; the runtime's own
// allocations are still checked. A suppression names the library a frame of
// the leaked block's stack lies in, which the leak check can tell only of a
// library still loaded at exit (see dlclose below).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libLLVM\n"
           "leak:libSDL2\n"
           "leak:libX11\n"
           "leak:libxcb\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libQt6Core.so\n"
           "leak:libQt6Gui.so\n"
           "leak:libQt6Widgets.so\n"
           "leak:libQt6Svg.so\n"
           "leak:libQt6XcbQpa.so\n"
           "leak:libQt6Network.so\n";
}

// The software Vulkan driver and the validation layer hand memory and work
// between their own threads with synchronisation the thread sanitizer does
// not see (neither is built with it); races it reports with one of them on a
// stack are theirs.
// The host's backing write lands the GPU's writes in guest memory, which the
// game's threads and the GPU's work share as on the console, ordered by the
// command stream rather than by locks: a label written while a copy of the
// same memory is uploaded is such a meeting, not a race of the runtime's own
// state (the backing write touches nothing but the guest memory file).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libvulkan_lvp.so\n"
           "race:libVkLayer_khronos_validation.so\n"
           "race:runtime_memory_write_backing\n";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized program keeps every library it loads until it ends. The Vulkan
// loader unloads the driver and the layers with the last instance, and a
// block the driver leaked is reported at exit: with the driver gone, its
// frames name no library and no suppression can match them, while the same
// leak on a machine whose driver allocated a little differently went by
// unnoticed. Loaded to the end, every frame names its library. The
// executables export this definition, so that the libraries' calls reach it
// rather than the C library's.
extern "C" int dlclose(void*) {
    return 0;
}
#endif
