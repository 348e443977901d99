#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/shared_handle_table.h"
#include "common/types.h"
#include "core/libraries/kernel/event_records.h"

namespace Libraries::Kernel {

using SteadyClock = std::chrono::steady_clock;

// The steady-clock timer of a timer event, kept out of this header.
struct EventTimer;

// One event registered on a queue.
struct EqueueEvent {
    OrbisKernelEvent event;
    // The adder's own context (video out keeps its port here); the queue never reads it.
    void* context = nullptr;
    SteadyClock::time_point time_added;
    std::chrono::nanoseconds timer_interval{0};
    std::unique_ptr<EventTimer> timer;
    bool is_triggered = false;

    EqueueEvent();
    explicit EqueueEvent(const OrbisKernelEvent& event, void* context = nullptr);
    EqueueEvent(EqueueEvent&&) noexcept;
    EqueueEvent& operator=(EqueueEvent&&) noexcept;
    ~EqueueEvent();
};

using TimerCallbackFn = void (*)(OrbisKernelEqueue handle, const OrbisKernelEvent& event);

class EqueueInternal {
public:
    // A short high-resolution timer that waits poll instead of the timer context.
    struct SmallTimer {
        OrbisKernelEvent event;
        SteadyClock::time_point time_added;
        std::chrono::nanoseconds interval;
    };

    EqueueInternal(OrbisKernelEqueue handle, std::string name);
    ~EqueueInternal();

    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    OrbisKernelEqueue GetHandle() const {
        return m_handle;
    }
    const std::string& GetName() const {
        return m_name;
    }

    bool AddEvent(EqueueEvent event);
    bool ScheduleEvent(u64 ident, s16 filter, TimerCallbackFn callback);
    bool RemoveEvent(u64 ident, s16 filter);
    bool TriggerEvent(u64 ident, s16 filter, void* argument);
    bool EventExists(u64 ident, s16 filter);
    // When a timer event fires next; nothing for an event without a timer.
    std::optional<SteadyClock::time_point> TimerExpiry(u64 ident, s16 filter);

    // No timeout waits until something is delivered; a timeout of 0 polls.
    s32 WaitForEvents(OrbisKernelEvent* events, s32 count, std::optional<u64> timeout_us);
    // A timeout of 0 waits without a deadline.
    s32 WaitForSmallTimer(OrbisKernelEvent* events, s32 count, u64 timeout_us);

    bool AddSmallTimer(const OrbisKernelEvent& event, std::chrono::nanoseconds interval);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 ident);

    // Waits answered while they watched the queue, before any sleep (the
    // spin switches).
    u64 SpinDeliveries() const {
        return m_spin_deliveries.load(std::memory_order_relaxed);
    }

    // Called once the queue has left the handle table: waits without a
    // timeout return with nothing instead of sleeping on a queue nobody can
    // reach any more.
    void ReleaseWaiters();

private:
    using EventList = std::vector<EqueueEvent>;

    EventList::iterator FindEvent(u64 ident, s16 filter);
    s32 GetTriggeredEvents(OrbisKernelEvent* events, s32 count);
    // Watches the trigger count while the spin switches ask for it.
    s32 SpinBeforeSleeping(OrbisKernelEvent* events, s32 count, std::optional<u64>& timeout_us);
    s32 SpinForEvents(OrbisKernelEvent* events, s32 count, std::chrono::microseconds spin);
    s32 SleepForEvents(OrbisKernelEvent* events, s32 count, std::optional<u64> timeout_us);
    void NoteGraphicsDelivery(const OrbisKernelEvent* events, s32 count);

    const OrbisKernelEqueue m_handle;
    const std::string m_name;
    std::mutex m_mutex;
    EventList m_events;
    std::condition_variable m_cond;
    s32 m_waiting = 0;
    bool m_released = false;
    std::atomic<u64> m_trigger_count{0};
    std::atomic<s64> m_last_graphics_delivery_ns{0};
    std::atomic<u64> m_spin_deliveries{0};
    std::unordered_map<u64, SmallTimer> m_small_timers;
};

// The process-wide table of queues, by handle.
// Never destroyed: timer handlers may look queues up while the process exits.
extern Common::SharedHandleTable<EqueueInternal, long long>& kqueues;

// Handles start at 0x40000 and are never reused.
OrbisKernelEqueue NextEqueueHandle();

std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue handle);

bool SupportedEqueueFilter(s16 filter);
// Name of a filter for log lines; empty for a value that names none.
std::string_view EqueueFilterName(s16 filter);

void TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);
void HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);

// seconds * 10^9 + nanoseconds, saturated to the range of s64.
s64 TimespecToNanoseconds(const OrbisKernelTimespec& time);

// The interval of a high-resolution timer with this time span. The adder
// reads the span (the game names it by address) and sets the event's
// timer_interval; AddEvent never follows the event's data word.
std::chrono::nanoseconds HrTimerInterval(const OrbisKernelTimespec& span);

// A wait-spin switch value: 0 (off) for unset, unparsable, zero or negative
// values, at most 2000 microseconds.
s32 ParseSpinMicroseconds(const char* value);

} // namespace Libraries::Kernel
