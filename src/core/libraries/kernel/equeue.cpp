/*
 * Keeps event queues on which threads wait: an event is registered under an ident and a filter,
 * triggered later, and copied out to a waiter. AddEvent stores the entry and, for the two timer
 * filters, arms an asio timer whose handler finds the queue again by handle and calls
 * TriggerEvent. TriggerEvent marks the entry and wakes sleepers, and WaitForEvents collects marked
 * entries through GetTriggeredEvents after polling, spinning or sleeping. Small timers have no
 * asio timer and expire only when a waiter looks at them. m_mutex guards the entries, the small
 * timers and the waiter count; the trigger count is atomic, so a spinning waiter can watch it
 * without the lock.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <x86intrin.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_service.h"

namespace Libraries::Kernel {

// Destroying this cancels a pending wait: asio then runs the handler with operation_aborted, which
// ScheduleEvent's handler only logs.
struct EventTimer {
    explicit EventTimer(boost::asio::io_context& context) : timer{context} {}
    boost::asio::steady_timer timer;
};

// The table is allocated once and not destroyed at exit, so a thread still running while static
// destructors run can look up a handle without touching a dead object.
Common::SharedHandleTable<EqueueInternal, long long>& kqueues =
    *new Common::SharedHandleTable<EqueueInternal, long long>;

namespace {

using namespace std::chrono_literals;

// A wait longer than this is a wait without end; it keeps deadlines far from
// the clock's limit.
constexpr u64 kLongestTimeoutUs = 100ull * 365 * 24 * 3600 * 1'000'000;
// An interrupt wait spins only on a queue that delivered a GraphicsCore event this recently.
constexpr auto kRecentGraphicsDelivery = 2ms;
// Reading the clock costs more than reading the trigger count, so the spin loop looks at the clock
// only on every 64th read and may overrun its end by up to that many pauses.
constexpr u32 kSpinReadsPerClockCheck = 64;
constexpr u64 kVideoOutIdentWithoutStamp = 254;

// spin_us applies to every wait that may block, outside the small-timer path. irq_spin_us is used
// only when spin_us is 0 and the queue has just delivered a GraphicsCore event. always_notify
// makes each trigger notify, even with no match or no waiter.
struct EqueueSwitches {
    s32 spin_us = 0;
    s32 irq_spin_us = 0;
    bool stats = false;
    bool always_notify = false;
};

// Only the first character counts: "1" and "10" switch on, while "true", an empty value and an
// unset variable leave the switch off.
bool SwitchStartsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// The environment is read once, at the first call; later changes to the variables have no effect.
// The static's initialisation is thread-safe, so the notice below is printed at most once.
const EqueueSwitches& Switches() {
    static const EqueueSwitches switches = [] {
        const EqueueSwitches read{
            .spin_us = ParseSpinMicroseconds(std::getenv("QUARN_EQUEUE_SPIN_US")),
            .irq_spin_us = ParseSpinMicroseconds(std::getenv("QUARN_IRQ_WAIT_SPIN")),
            .stats = SwitchStartsWithOne("QUARN_EQUEUE_STATS"),
            .always_notify = SwitchStartsWithOne("QUARN_EQUEUE_ALWAYS_NOTIFY"),
        };
        if (read.irq_spin_us > 0) {
            std::printf("Equeue: GPU interrupt waits watch %d us before sleeping "
                        "(QUARN_IRQ_WAIT_SPIN=0 or unset: off)\n",
                        read.irq_spin_us);
            std::fflush(stdout);
        }
        return read;
    }();
    return switches;
}

s64 SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

s64 SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

struct TriggerTotals {
    std::atomic<u64> triggers{0};
    std::atomic<u64> matched{0};
    std::atomic<u64> woken{0};
    std::atomic<s64> last_report_s{SteadySeconds()};
};

// Reports are driven by triggers alone, so after a quiet spell the printed totals cover more than
// five seconds. A wake means that a notification was sent, not that a thread was seen to run.
void CountTrigger(bool matched, bool woke) {
    static TriggerTotals totals;
    totals.triggers.fetch_add(1, std::memory_order_relaxed);
    totals.matched.fetch_add(matched ? 1 : 0, std::memory_order_relaxed);
    totals.woken.fetch_add(woke ? 1 : 0, std::memory_order_relaxed);
    const s64 now_s = SteadySeconds();
    s64 last_s = totals.last_report_s.load(std::memory_order_relaxed);
    // Whole seconds are compared: with the last report at 100, a trigger at 104 stays silent and
    // one at 105 reports. The exchange lets a single thread win the report when several get here
    // together.
    if (now_s - last_s <= 4 || !totals.last_report_s.compare_exchange_strong(last_s, now_s)) {
        return;
    }
    const unsigned long long triggers = totals.triggers.exchange(0);
    const unsigned long long matches = totals.matched.exchange(0);
    const unsigned long long wakes = totals.woken.exchange(0);
    std::printf("Equeue triggers (5 s): %llu, %llu matched an event, %llu woke a waiter\n",
                triggers, matches, wakes);
    std::fflush(stdout);
}

// The fences keep the processor from moving the counter read ahead of earlier instructions or
// letting later ones start before it.
u64 ReadTimeStampCounter() {
    _mm_lfence();
    const u64 ticks = __rdtsc();
    _mm_lfence();
    return ticks;
}

// A flip or vertical-blank argument that names this event carries a small
// count of triggers since the last delivery and a time stamp in its low bits.
s64 VideoOutEventData(u64 ident, s64 previous, u64 argument) {
    // The low byte of the argument must equal the whole ident. Otherwise the data stays as it was,
    // although TriggerEvent still marks the event as triggered.
    if (argument == 0 || (argument & 0xFF) != ident || ident == kVideoOutIdentWithoutStamp) {
        return previous;
    }
    // The old count sits in bits 12 to 15 and stops at 15 instead of wrapping. With ident 6,
    // argument 0x50006 and previous data 0x12ABC, the count goes from 2 to 3 and the result is
    // 0x53000 plus the 12-bit stamp. Delivery zeroes the data, so the next count starts at 1.
    const u64 count = std::min<u64>(((static_cast<u64>(previous) >> 12) & 0xF) + 1, 0xF);
    const u64 stamp = ReadTimeStampCounter() & 0xFFF;
    return static_cast<s64>((argument & ~u64{0xFFFF}) | (count << 12) | stamp);
}

SteadyClock::time_point DeadlineAfter(u64 timeout_us) {
    return SteadyClock::now() + std::chrono::microseconds(std::min(timeout_us, kLongestTimeoutUs));
}

// Timer intervals stay within the same bound as waits, so that moving an
// expiry by one interval can never leave the clock's range.
std::chrono::nanoseconds BoundedInterval(s64 nanoseconds) {
    // This is about 3.15e18 ns, roughly a third of the s64 limit, which leaves room to add it to a
    // clock value.
    constexpr s64 kLongestIntervalNs = static_cast<s64>(kLongestTimeoutUs) * 1000;
    return std::chrono::nanoseconds(std::clamp<s64>(nanoseconds, 0, kLongestIntervalNs));
}

// A Timer event brings its period in data, as milliseconds. The value is clamped before the
// multiplication so that the product cannot overflow; BoundedInterval then applies the real limit.
// A negative period becomes 0.
std::chrono::nanoseconds TimerInterval(const OrbisKernelEvent& event) {
    constexpr s64 kNanosecondsPerMillisecond = 1'000'000;
    constexpr s64 kLongestMilliseconds =
        std::numeric_limits<s64>::max() / kNanosecondsPerMillisecond;
    const s64 milliseconds = std::clamp<s64>(event.data, 0, kLongestMilliseconds);
    return BoundedInterval(milliseconds * kNanosecondsPerMillisecond);
}

} // namespace

// A negative span gives 0. A span too large for s64 nanoseconds is first saturated by
// TimespecToNanoseconds and then cut to the longest interval.
std::chrono::nanoseconds HrTimerInterval(const OrbisKernelTimespec& span) {
    return BoundedInterval(TimespecToNanoseconds(span));
}

// The special members are defined here, not in the header, because destroying or moving the owned
// timer needs the complete EventTimer type.
EqueueEvent::EqueueEvent() = default;
EqueueEvent::EqueueEvent(const OrbisKernelEvent& event, void* context)
    : event{event}, context{context} {}
EqueueEvent::EqueueEvent(EqueueEvent&&) noexcept = default;
EqueueEvent& EqueueEvent::operator=(EqueueEvent&&) noexcept = default;
EqueueEvent::~EqueueEvent() = default;

EqueueInternal::EqueueInternal(OrbisKernelEqueue handle, std::string name)
    : m_handle{handle}, m_name{std::move(name)} {}

EqueueInternal::~EqueueInternal() = default;

EqueueInternal::EventList::iterator EqueueInternal::FindEvent(u64 ident, s16 filter) {
    return std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& entry) {
        return entry.event.ident == ident && entry.event.filter == filter;
    });
}

// For HrTimer the caller must have set timer_interval beforehand; for Timer it is worked out here
// from data, which has to happen before data is zeroed below.
bool EqueueInternal::AddEvent(EqueueEvent event) {
    const u64 ident = event.event.ident;
    const s16 filter = event.event.filter;
    {
        std::scoped_lock lock{m_mutex};
        event.time_added = SteadyClock::now();
        if (filter == OrbisKernelEvent::Timer) {
            event.timer_interval = TimerInterval(event.event);
        }
        // An ident and filter pair has one entry at most. Adding it again replaces only the
        // interval and udata, keeping flags, data and any trigger not yet delivered. A periodic
        // timer picks up the new interval when TimerCallback next schedules it.
        const auto existing = FindEvent(ident, filter);
        if (existing != m_events.end()) {
            // A running timer keeps its current expiry.
            existing->timer_interval = event.timer_interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        event.event.data = 0;
        event.event.flags &= static_cast<u16>(~OrbisKernelEvent::Add);
        // Clear makes delivery reset the trigger. A User event added without Clear or OneShot
        // stays triggered, so later waits deliver it again until it is removed.
        if (filter != OrbisKernelEvent::User) {
            event.event.flags |= OrbisKernelEvent::Clear;
        }
        m_events.push_back(std::move(event));
    }
    // ScheduleEvent takes m_mutex itself, so it is called after the block above has released it.
    // If another thread removes the event in between, it finds no entry and returns false.
    if (filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter, HrTimerCallback);
    }
    if (filter == OrbisKernelEvent::Timer) {
        return ScheduleEvent(ident, filter, TimerCallback);
    }
    return true;
}

// Arms the entry's timer for one more expiry. With a 16 ms interval and a first expiry at 100 ms,
// a handler that runs at 103 ms schedules the next one for 116 ms, not 119. Holding m_mutex over
// async_wait is fine because asio does not run the handler from inside that call, and the callback
// needs the same mutex.
bool EqueueInternal::ScheduleEvent(u64 ident, s16 filter, TimerCallbackFn callback) {
    {
        std::scoped_lock lock{m_mutex};
        const auto it = FindEvent(ident, filter);
        if (it == m_events.end()) {
            return false;
        }
        ASSERT(filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer);
        if (!it->timer) {
            it->timer = std::make_unique<EventTimer>(io_context);
            it->timer->timer.expires_after(it->timer_interval);
        } else {
            // Past the previous expiry, not past now: a periodic timer keeps
            // the phase of its first expiry however late its handler ran.
            // Moving the expiry cancels a wait still pending.
            it->timer->timer.expires_at(it->timer->timer.expiry() + it->timer_interval);
        }
        // The handler names the queue by handle: a pending timer must not keep
        // a deleted queue alive, and the queue's end cancels the wait.
        it->timer->timer.async_wait([handle = m_handle, event = it->event,
                                     callback](const boost::system::error_code& error) {
            // The callback gets the event as it was when the wait was armed, so its flags and
            // udata may be older than those of the entry.
            if (!error) {
                callback(handle, event);
            } else if (error == boost::asio::error::operation_aborted) {
                LOG_DEBUG("Kernel.Event", "Timer cancelled");
            } else {
                LOG_ERROR("Kernel.Event", "Timer callback error: {}", error.message());
            }
        });
    }
    KernelSignalRequest();
    return true;
}

// Erasing the entry destroys its timer and so cancels a pending wait. A handler that was already
// due still runs, but finds no entry to trigger.
bool EqueueInternal::RemoveEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    const auto it = FindEvent(ident, filter);
    if (it == m_events.end()) {
        return false;
    }
    m_events.erase(it);
    return true;
}

bool EqueueInternal::EventExists(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    return FindEvent(ident, filter) != m_events.end();
}

// Empty both for an unknown event and for one whose timer has not been armed.
std::optional<SteadyClock::time_point> EqueueInternal::TimerExpiry(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    const auto it = FindEvent(ident, filter);
    if (it == m_events.end() || !it->timer) {
        return std::nullopt;
    }
    return it->timer->timer.expiry();
}

// Returns whether the event was registered here. A trigger without a matching entry is dropped,
// not kept for an event added later.
bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, void* argument) {
    const u64 value = reinterpret_cast<u64>(argument);
    bool matched = false;
    bool newly_triggered = false;
    bool has_waiters = false;
    {
        std::scoped_lock lock{m_mutex};
        for (EqueueEvent& entry : m_events) {
            if (entry.event.ident != ident || entry.event.filter != filter) {
                continue;
            }
            matched = true;
            // Only the change from untriggered to triggered needs a notification. SleepForEvents
            // looks for triggered entries under the lock before it sleeps, so an entry that was
            // already marked has been announced or will be found.
            newly_triggered |= !entry.is_triggered;
            entry.is_triggered = true;
            switch (filter) {
            case OrbisKernelEvent::User:
                entry.event.udata = value;
                break;
            case OrbisKernelEvent::VideoOut:
                entry.event.data = VideoOutEventData(ident, entry.event.data, value);
                break;
            case OrbisKernelEvent::HrTimer:
            case OrbisKernelEvent::Timer:
                // Counts the expiries since the last delivery: three between two waits arrive as
                // one event with data 3. The argument is not used.
                ++entry.event.data;
                break;
            default:
                entry.event.data = static_cast<s64>(value);
                break;
            }
        }
        if (matched) {
            // Raised under the lock after the entries have changed, so a spinner that sees the new
            // count and then takes the lock finds the trigger in place.
            m_trigger_count.fetch_add(1, std::memory_order_release);
        }
        has_waiters = m_waiting > 0;
    }
    const EqueueSwitches& switches = Switches();
    const bool wake = (newly_triggered && has_waiters) || switches.always_notify;
    if (switches.stats) {
        CountTrigger(matched, wake);
    }
    // Notifying after the unlock spares a woken thread from blocking at once on a mutex that this
    // one still holds.
    if (wake) {
        m_cond.notify_all();
    }
    return matched;
}

// The caller must hold m_mutex. Events come out in list order, and those that do not fit into
// count stay triggered for the next call.
s32 EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* events, s32 count) {
    s32 delivered = 0;
    for (auto it = m_events.begin(); it != m_events.end() && delivered < count;) {
        if (!it->is_triggered) {
            ++it;
            continue;
        }
        // The copy has to come before the reset below, which wipes the data that the waiter is to
        // receive.
        events[delivered++] = it->event;
        if ((it->event.flags & OrbisKernelEvent::Clear) != 0) {
            it->is_triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        // A OneShot entry leaves the queue with its first delivery, and its timer goes with it.
        if ((it->event.flags & OrbisKernelEvent::OneShot) != 0) {
            it = m_events.erase(it);
            continue;
        }
        ++it;
    }
    return delivered;
}

s32 EqueueInternal::WaitForEvents(OrbisKernelEvent* events, s32 count,
                                  std::optional<u64> timeout_us) {
    // An empty optional does not compare equal to 0, so only an explicit zero polls; no value
    // means a wait without end.
    if (timeout_us == 0u) {
        std::scoped_lock lock{m_mutex};
        return GetTriggeredEvents(events, count);
    }
    if (HasSmallTimer()) {
        // Here 0 can stand for "no timeout", since an explicit zero has already returned above.
        return WaitForSmallTimer(events, count, timeout_us.value_or(0));
    }
    s32 delivered = SpinBeforeSleeping(events, count, timeout_us);
    if (delivered == 0) {
        delivered = SleepForEvents(events, count, timeout_us);
    }
    NoteGraphicsDelivery(events, delivered);
    return delivered;
}

// Watches for a trigger for a short time, to avoid the cost of sleeping and waking. Returns 0 when
// spinning is off or found nothing, and the caller then sleeps for what is left in timeout_us.
s32 EqueueInternal::SpinBeforeSleeping(OrbisKernelEvent* events, s32 count,
                                       std::optional<u64>& timeout_us) {
    const EqueueSwitches& switches = Switches();
    s64 spin_us = switches.spin_us;
    bool interrupt_spin = false;
    if (spin_us == 0 && switches.irq_spin_us > 0) {
        const s64 last = m_last_graphics_delivery_ns.load(std::memory_order_relaxed);
        const s64 recent_ns = std::chrono::nanoseconds(kRecentGraphicsDelivery).count();
        // A stored 0 means that this queue has not yet noted a GraphicsCore delivery.
        if (last != 0 && SteadyNanoseconds() - last < recent_ns) {
            spin_us = switches.irq_spin_us;
            interrupt_spin = true;
        }
    }
    if (spin_us == 0) {
        return 0;
    }
    // The spin must not outlast the wait: a timeout of 500 us cuts a 2000 us spin to 500.
    if (timeout_us && *timeout_us < static_cast<u64>(spin_us)) {
        spin_us = static_cast<s64>(*timeout_us);
    }
    const auto spin_start = SteadyClock::now();
    const s32 delivered = SpinForEvents(events, count, std::chrono::microseconds(spin_us));
    if (delivered > 0) {
        m_spin_deliveries.fetch_add(1, std::memory_order_relaxed);
    }
    // Only an interrupt spin counts against the wait's timeout.
    if (delivered == 0 && interrupt_spin && timeout_us) {
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                               SteadyClock::now() - spin_start)
                               .count();
        // With a timeout of 1000 us and 200 us spent, 800 us remain for the sleep. If the spin
        // used up everything, the timeout becomes 0 and SleepForEvents looks once more and
        // returns.
        const u64 spent_us = static_cast<u64>(std::max<s64>(spent, 0));
        *timeout_us = spent_us >= *timeout_us ? 0 : *timeout_us - spent_us;
    }
    return delivered;
}

s32 EqueueInternal::SpinForEvents(OrbisKernelEvent* events, s32 count,
                                  std::chrono::microseconds spin) {
    const auto end = SteadyClock::now() + spin;
    // The count is read before the first look at the entries. A trigger that lands after that look
    // raises the count above this value and causes another look, so it cannot be missed.
    u64 seen = m_trigger_count.load(std::memory_order_acquire);
    {
        std::scoped_lock lock{m_mutex};
        if (const s32 delivered = GetTriggeredEvents(events, count); delivered > 0) {
            return delivered;
        }
    }
    for (u32 reads = 1;; ++reads) {
        _mm_pause();
        const u64 current = m_trigger_count.load(std::memory_order_acquire);
        // A changed count is only a hint: another waiter may have taken the event first, or the
        // trigger may have come before the last look. In either case the loop goes on.
        if (current != seen) {
            seen = current;
            std::scoped_lock lock{m_mutex};
            if (const s32 delivered = GetTriggeredEvents(events, count); delivered > 0) {
                return delivered;
            }
        }
        if (reads % kSpinReadsPerClockCheck == 0 && SteadyClock::now() >= end) {
            return 0;
        }
    }
}

s32 EqueueInternal::SleepForEvents(OrbisKernelEvent* events, s32 count,
                                   std::optional<u64> timeout_us) {
    std::unique_lock lock{m_mutex};
    // Raised under the lock before the first look, so a trigger after the thread has gone to sleep
    // sees a waiter and notifies.
    ++m_waiting;
    s32 delivered = 0;
    // The predicate itself takes the events while the lock is held, so no other waiter can take
    // them between the wake and the return.
    const auto deliver = [&] {
        delivered = GetTriggeredEvents(events, count);
        return delivered > 0;
    };
    if (!timeout_us) {
        // Delivery is tried before m_released is looked at, so events already triggered are still
        // handed out after a release. A wait with a timeout ends by an event or its deadline
        // alone.
        m_cond.wait(lock, [&] { return deliver() || m_released; });
    } else {
        // Delivers once more when the deadline has passed.
        m_cond.wait_until(lock, DeadlineAfter(*timeout_us), deliver);
    }
    --m_waiting;
    return delivered;
}

void EqueueInternal::NoteGraphicsDelivery(const OrbisKernelEvent* events, s32 count) {
    // The time is used only by the interrupt spin, so the scan is skipped while that is off.
    if (Switches().irq_spin_us <= 0) {
        return;
    }
    const bool graphics = std::any_of(events, events + count, [](const OrbisKernelEvent& event) {
        return event.filter == OrbisKernelEvent::GraphicsCore;
    });
    if (graphics) {
        m_last_graphics_delivery_ns.store(SteadyNanoseconds(), std::memory_order_relaxed);
    }
}

// Adding the same ident again replaces the old timer and starts its interval afresh. No callback
// is scheduled; WaitForSmallTimer compares the time added with the clock.
bool EqueueInternal::AddSmallTimer(const OrbisKernelEvent& event,
                                   std::chrono::nanoseconds interval) {
    SmallTimer timer{event, SteadyClock::now(), interval};
    timer.event.data = 0;
    std::scoped_lock lock{m_mutex};
    m_small_timers.insert_or_assign(event.ident, timer);
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(ident) != 0;
}

// Polls in a loop, yielding between passes, instead of sleeping. The lock is dropped after each
// pass so that other threads can trigger events or remove timers.
s32 EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* events, s32 count, u64 timeout_us) {
    // With no room for an event nothing could be delivered, and a wait without a deadline would
    // loop until released.
    ASSERT(count >= 1);
    std::optional<SteadyClock::time_point> deadline;
    if (timeout_us != 0) {
        deadline = DeadlineAfter(timeout_us);
    }
    while (true) {
        const auto pass_start = SteadyClock::now();
        {
            std::scoped_lock lock{m_mutex};
            s32 delivered = 0;
            for (auto it = m_small_timers.begin();
                 it != m_small_timers.end() && delivered < count;) {
                // A timer of 50 us added at time 0 is passed over at 49 us and delivered at 50 us.
                // It is erased on delivery, so each one fires once.
                if (pass_start - it->second.time_added < it->second.interval) {
                    ++it;
                    continue;
                }
                events[delivered++] = it->second.event;
                it = m_small_timers.erase(it);
            }
            // Expired small timers fill the array first and ordinary triggered events get the
            // places left: with count 4 and one expired timer, up to three follow.
            delivered += GetTriggeredEvents(events + delivered, count - delivered);
            if (delivered > 0) {
                return delivered;
            }
            if (m_released && !deadline) {
                return 0;
            }
        }
        // The time checked was taken before the entries were looked at, so the pass that gives up
        // has looked at them at or after the deadline.
        if (deadline && pass_start >= *deadline) {
            return 0;
        }
        std::this_thread::yield();
    }
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// While it is set, a new wait without a timeout also returns 0 when nothing is triggered.
void EqueueInternal::ReleaseWaiters() {
    {
        std::scoped_lock lock{m_mutex};
        m_released = true;
    }
    m_cond.notify_all();
}

// The atomic counter gives concurrent callers different handles. A deleted queue's handle is not
// given out again soon, so a late timer handler finds no queue instead of a newer one.
OrbisKernelEqueue NextEqueueHandle() {
    static std::atomic<OrbisKernelEqueue> next{0x40000};
    return next.fetch_add(1);
}

std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue handle) {
    return kqueues.Find(handle);
}

namespace {

// Unsupported filters are listed too, so that they can still be named.
struct FilterName {
    s16 filter;
    std::string_view name;
    bool supported;
};

constexpr FilterName kFilterNames[] = {
    {OrbisKernelEvent::None, "None", false},
    {OrbisKernelEvent::Read, "Read", false},
    {OrbisKernelEvent::Write, "Write", false},
    {OrbisKernelEvent::Aio, "Aio", false},
    {OrbisKernelEvent::Vnode, "Vnode", false},
    {OrbisKernelEvent::Proc, "Proc", false},
    {OrbisKernelEvent::Signal, "Signal", false},
    {OrbisKernelEvent::Timer, "Timer", true},
    {OrbisKernelEvent::Fs, "Fs", false},
    {OrbisKernelEvent::Lio, "Lio", false},
    {OrbisKernelEvent::User, "User", true},
    {OrbisKernelEvent::Polling, "Polling", false},
    {OrbisKernelEvent::VideoOut, "VideoOut", true},
    {OrbisKernelEvent::GraphicsCore, "GraphicsCore", true},
    {OrbisKernelEvent::HrTimer, "HrTimer", true},
};

const FilterName* FindFilter(s16 filter) {
    const auto it =
        std::find_if(std::begin(kFilterNames), std::end(kFilterNames),
                     [filter](const FilterName& entry) { return entry.filter == filter; });
    // The table has static storage, so the returned pointer stays valid.
    return it == std::end(kFilterNames) ? nullptr : it;
}

} // namespace

bool SupportedEqueueFilter(s16 filter) {
    const FilterName* entry = FindFilter(filter);
    return entry != nullptr && entry->supported;
}

// Gives an empty view for a filter that the table does not list.
std::string_view EqueueFilterName(s16 filter) {
    const FilterName* entry = FindFilter(filter);
    return entry == nullptr ? std::string_view{} : entry->name;
}

// The shared pointer keeps the queue alive for the length of the call, even if its handle is
// deleted meanwhile. A missing queue or event ends the timer's chain of expiries.
void TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    const auto queue = GetEqueue(handle);
    if (!queue || !queue->EventExists(event.ident, OrbisKernelEvent::Timer)) {
        return;
    }
    queue->TriggerEvent(event.ident, OrbisKernelEvent::Timer, reinterpret_cast<void*>(event.udata));
    // Each wait covers a single expiry, so a periodic timer lives on only by being armed again
    // here.
    if ((event.flags & OrbisKernelEvent::OneShot) == 0) {
        queue->ScheduleEvent(event.ident, OrbisKernelEvent::Timer, TimerCallback);
    }
}

// Fires once and is not armed again. TriggerEvent does nothing to the entries if the event has
// been removed, so no separate check is needed.
void HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    queue->TriggerEvent(event.ident, OrbisKernelEvent::HrTimer,
                        reinterpret_cast<void*>(event.udata));
}

s64 TimespecToNanoseconds(const OrbisKernelTimespec& time) {
    constexpr s64 kNanosecondsPerSecond = 1'000'000'000;
    s64 seconds_ns = 0;
    // Saturates instead of overflowing: 10'000'000'000 s would be 1e19 ns, above the s64 limit of
    // about 9.22e18, and gives the maximum. 2 s and 500 ns give 2'000'000'500.
    if (__builtin_mul_overflow(time.tv_sec, kNanosecondsPerSecond, &seconds_ns)) {
        return time.tv_sec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    s64 total = 0;
    if (__builtin_add_overflow(seconds_ns, time.tv_nsec, &total)) {
        // The sum can leave the range only in the direction of the value added, so the sign of
        // tv_nsec picks the limit.
        return time.tv_nsec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return total;
}

// Reads the leading number and ignores what follows: "150us" gives 150, "abc" and "-5" give 0, and
// "9999" is cut to 2000. The limit bounds the processor time that one spin can use.
s32 ParseSpinMicroseconds(const char* value) {
    constexpr long kLongestSpinUs = 2000;
    if (value == nullptr) {
        return 0;
    }
    const long parsed = std::strtol(value, nullptr, 10);
    return static_cast<s32>(std::clamp(parsed, 0L, kLongestSpinUs));
}

} // namespace Libraries::Kernel
