/*
 * Delivers interrupts to registered handlers, either on the signalling thread or, when switched
 * on, through a worker thread. Each interrupt has its own context with a lock, persistent handlers
 * keyed by owner and a queue of one-shot handlers. Signal runs them under that lock; SignalAsync
 * queues the identifier and DeliverAsync later passes it to Signal in the order it was queued.
 */
#include "core/platform.h"

#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"

namespace Platform {

namespace {

bool AsyncIrqSwitch() {
    const char* value = std::getenv("QUARN_ASYNC_IRQ");
    return value != nullptr && value[0] == '1';
}

} // namespace

std::string_view NameOf(InterruptId id) {
    switch (id) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    // Reached only by a value outside the enumeration; the name is then empty.
    return {};
}

IrqController::IrqController() : IrqController(AsyncIrqSwitch()) {}

IrqController::IrqController(bool async_delivery_) : async_delivery{async_delivery_} {}

IrqController::~IrqController() = default;

IrqController::IrqContext& IrqController::ContextFor(InterruptId id, const char* message) {
    const auto index = static_cast<u32>(id);
    // Checked before indexing, since the identifier is used directly as the array position.
    ASSERT_MSG(index < kNumInterruptSlots, "{}", message);
    return contexts[index];
}

void IrqController::Register(InterruptId id, IrqHandler handler, void* owner) {
    IrqContext& context = ContextFor(id, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    // try_emplace leaves an existing entry untouched, so a second registration by the same owner
    // for this interrupt trips the assertion instead of replacing the handler.
    const bool inserted = context.persistent_handlers.try_emplace(owner, std::move(handler)).second;
    ASSERT_MSG(inserted, "The handler is already registered!");
}

void IrqController::Unregister(InterruptId id, void* owner) {
    IrqContext& context = ContextFor(id, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    // An unknown owner is ignored. Since Signal holds the same lock while handlers run, an
    // unregistering thread waits for another thread's delivery to finish before the handler goes
    // away.
    context.persistent_handlers.erase(owner);
}

void IrqController::AddOneShotHandler(InterruptId id, IrqHandler handler) {
    IrqContext& context = ContextFor(id, "Invalid IRQ number");
    std::scoped_lock lock{context.lock};
    context.one_shot_handlers.push(std::move(handler));
}

void IrqController::Signal(InterruptId id) {
    IrqContext& context = ContextFor(id, "Unexpected IRQ signaled");
    std::scoped_lock lock{context.lock};
    LOG_TRACE("Core", "IRQ signaled: {}", NameOf(id));
    for (auto& [owner, handler] : context.persistent_handlers) {
        handler(id);
    }
    // One signal uses up at most one one-shot handler, oldest first: three queued handlers need
    // three signals.
    if (!context.one_shot_handlers.empty()) {
        context.one_shot_handlers.front()(id);
        context.one_shot_handlers.pop();
    }
}

void IrqController::SignalAsync(InterruptId id) {
    if (!async_delivery) {
        Signal(id);
        return;
    }
    // The worker starts with the first asynchronous signal, so a controller that delivers
    // synchronously never creates it.
    std::call_once(async_once, [this] {
        async_thread = std::jthread{[this](std::stop_token stop) { DeliverAsync(stop); }};
    });
    bool wake = false;
    {
        std::scoped_lock lock{async_mutex};
        async_pending.push_back(id);
        // Read under the mutex the worker holds when setting it, so no wake-up is lost; a busy
        // worker needs no notification because it checks the queue again before waiting.
        wake = async_waiting;
    }
    if (wake) {
        async_cv.notify_one();
    }
}

void IrqController::DeliverAsync(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:Irq");
    std::vector<InterruptId> batch;
    while (true) {
        {
            std::unique_lock lock{async_mutex};
            while (async_pending.empty()) {
                async_waiting = true;
                // Returns false only when a stop is requested and the queue is empty, so
                // identifiers already queued are delivered before the thread ends.
                const bool woken = async_cv.wait(lock, stop, [this] { return !async_pending.empty(); });
                async_waiting = false;
                if (!woken) {
                    return;
                }
            }
            // Takes the whole queue in one step, so handlers run without async_mutex and may call
            // SignalAsync themselves; such signals go into the next batch.
            batch.swap(async_pending);
        }
        for (const InterruptId id : batch) {
            Signal(id);
        }
        // The batch must be empty before the next swap, or delivered identifiers would return to
        // the queue and be signalled again.
        batch.clear();
    }
}

} // namespace Platform
