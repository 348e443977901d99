#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "common/types.h"

namespace Core {

// Guest-memory fault handlers, asked in ascending priority. Dispatch runs on
// whatever thread took the fault, without locks or allocation; registration
// publishes a new immutable handler list, so it may run during dispatch.
class SignalDispatch {
public:
    using Handler = bool (*)(void* context, void* fault_address);

    struct HandlerEntry {
        Handler handler;
        u32 priority;
    };

    static constexpr std::size_t kMaxHandlers = 16;

    // Adds a handler; a second handler for a priority already present is dropped.
    // Returns false when it was dropped.
    bool RegisterHandler(Handler handler, u32 priority);

    // Offers a fault to the handlers in priority order; true at the first that takes it.
    bool Dispatch(void* context, void* fault_address) const;

    std::size_t HandlerCount() const;

private:
    struct HandlerList {
        std::size_t count = 0;
        HandlerEntry entries[kMaxHandlers]{};
    };

    // Each registration fills the next list and publishes it. Lists are never
    // reused, so a dispatch still walking an older one stays valid.
    std::mutex register_mutex;
    std::size_t lists_used = 0;
    std::array<HandlerList, kMaxHandlers> lists{};
    std::atomic<const HandlerList*> current{nullptr};
};

} // namespace Core
