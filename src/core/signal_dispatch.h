#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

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

    SignalDispatch();
    ~SignalDispatch();

    SignalDispatch(const SignalDispatch&) = delete;
    SignalDispatch& operator=(const SignalDispatch&) = delete;

    // Adds a handler; a second handler for a priority already present is dropped.
    // Returns false when it was dropped.
    bool RegisterHandler(Handler handler, u32 priority);

    // Offers a fault to the handlers in priority order; true at the first that takes it.
    bool Dispatch(void* context, void* fault_address) const;

    std::size_t HandlerCount() const;

private:
    struct HandlerList {
        std::vector<HandlerEntry> entries;
    };

    // Each registration builds a new list and publishes it. Published lists
    // are kept until the dispatch goes away, so a fault still walking an
    // older one stays valid.
    std::mutex register_mutex;
    std::vector<std::unique_ptr<const HandlerList>> lists;
    std::atomic<const HandlerList*> current{nullptr};
};

} // namespace Core
