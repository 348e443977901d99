#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Platform {

// Interrupt ids; the guest's event ids are used as interrupt ids directly, so
// every value up to GfxEop is a slot, named or not.
enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};

inline constexpr u32 kNumInterruptSlots = 65;

// Log name of an id; empty for an unnamed slot.
std::string_view NameOf(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

// Switchboard between the command processor, which raises GPU interrupts, and
// the guest libraries that react to them. Interrupts are not latched: a signal
// reaches only the handlers registered when it is raised. The handlers of one
// id run under that id's lock, one signal after another, so a handler must not
// register, unregister or signal its own id.
class IrqController {
public:
    // Reads QUARN_ASYNC_IRQ (on when it begins with '1').
    IrqController();
    // Delivery through the interrupt thread or not, regardless of the switch.
    explicit IrqController(bool async_delivery);
    ~IrqController();

    IrqController(const IrqController&) = delete;
    IrqController& operator=(const IrqController&) = delete;

    // Adds a handler called on every signal of `id`; one per owner (null included).
    void Register(InterruptId id, IrqHandler handler, void* owner);
    // Removes the owner's handler; nothing when there is none.
    void Unregister(InterruptId id, void* owner);
    // Queues a handler that the next signal of `id` not yet consumed runs once.
    void AddOneShotHandler(InterruptId id, IrqHandler handler);

    // Delivers the interrupt now on the calling thread.
    void Signal(InterruptId id);
    // Delivers it now, or through the interrupt thread when asynchronous
    // delivery is on; ids raised this way are delivered in the order raised.
    void SignalAsync(InterruptId id);

private:
    struct IrqContext {
        std::unordered_map<void*, IrqHandler> persistent_handlers;
        std::queue<IrqHandler> one_shot_handlers;
        std::mutex lock;
    };

    IrqContext& ContextFor(InterruptId id, const char* message);
    void DeliverAsync(std::stop_token stop);

    const bool async_delivery;
    std::once_flag async_once;
    std::mutex async_mutex;
    std::condition_variable_any async_cv;
    std::vector<InterruptId> async_pending;
    bool async_waiting = false;
    std::array<IrqContext, kNumInterruptSlots> contexts;
    // Last, so that it stops before the state it uses goes away.
    std::jthread async_thread;
};

} // namespace Platform
