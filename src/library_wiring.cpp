// Connects start-up to the guest libraries built in the runtime's later
// subsystems. Each subsystem that provides a library sets its hook here when
// the shared library is loaded; nothing is registered for a hook left empty.

#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "shim/library_hooks.h"

namespace {

struct Wiring {
    Wiring() {
        Shim::LibraryHooks& hooks = Shim::Hooks();
        hooks.start_kernel_service = Libraries::Kernel::StartKernelService;
        hooks.register_event_queue = Libraries::Kernel::RegisterEventQueue;
    }
};

const Wiring g_wiring;

} // namespace
