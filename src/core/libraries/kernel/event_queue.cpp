/*
 * Implements the guest-facing event queue calls on top of EqueueInternal objects kept in the
 * kqueues handle table. A queue must be created first; calls that take a handle look it up with
 * GetEqueue and hold the returned shared pointer until they finish, so a queue deleted meanwhile
 * stays alive for them. The sceKernel functions report failure as an ORBIS code in the return
 * value, while posix_kevent sets errno and returns -1. Both families build OrbisKernelEvent
 * records and pass them to the same queue methods, so an event added by one can be found by the
 * other through its ident and filter.
 */
#include "core/libraries/kernel/event_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "core/memory.h"
#include "core/libraries/kernel/equeue.h"
#include "core/loader/symbols_resolver.h"
#include "shim/kernel_time.h"

namespace Libraries::Kernel {
namespace {

// Longest accepted name in bytes, without the terminator.
constexpr std::size_t kMaxQueueNameLength = 32;
// High-resolution timers up to this long are polled by waits instead of timed.
constexpr s64 kLongestSmallTimerNs = 1'199'999;

// Sign-extends the id, so -1 becomes 0xFFFFFFFFFFFFFFFF. Adding, triggering and removing must all
// convert this way, or a negative id would be stored under one ident and searched for under
// another.
u64 EventIdent(s32 id) {
    return static_cast<u64>(static_cast<s64>(id));
}

OrbisKernelEvent MakeEvent(s32 id, s16 filter, u16 flags, s64 data = 0, u64 udata = 0) {
    return OrbisKernelEvent{.ident = EventIdent(id),
                            .filter = filter,
                            .flags = flags,
                            .fflags = 0,
                            .data = data,
                            .udata = udata};
}

// The queue is given the same handle it is stored under. Callers run this before handing the
// handle to the guest, so a handle the guest has seen can already be looked up.
void CreateQueue(OrbisKernelEqueue handle, std::string name) {
    kqueues.Insert(handle, std::make_shared<EqueueInternal>(handle, std::move(name)));
}

// Shared by the plain and edge variants, which differ only in the flags they pass. The record
// starts with zero data and udata; a user event's argument arrives later, with TriggerEvent.
s32 AddUserEvent(OrbisKernelEqueue eq, s32 id, u16 flags) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    const bool added = queue->AddEvent(EqueueEvent{MakeEvent(id, OrbisKernelEvent::User, flags)});
    return added ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

// Only an event matching both ident and filter is removed, so a user event and a timer may share
// an id without one delete taking the other.
s32 RemoveEvent(OrbisKernelEqueue eq, s32 id, s16 filter) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return queue->RemoveEvent(EventIdent(id), filter) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
}

// Takes a positive POSIX error number, not an ORBIS code, and returns the -1 that the posix entry
// point passes on to the guest.
s32 FailWithErrno(int error) {
    *__Error() = error;
    return -1;
}

// Microseconds of a wait, saturated: a long wait must not wrap into a short one.
u64 TimeoutMicroseconds(const OrbisKernelTimespec& timeout) {
    constexpr s64 kMicrosecondsPerSecond = 1'000'000;
    s64 total = 0;
    // Whole microseconds are kept and the rest is dropped: 1 s and 500,000,999 ns give 1,000,000 +
    // 500,000 = 1,500,000, and 0 s with 999 ns gives 0, which polls. If the sum leaves the s64
    // range, the sign of tv_sec tells which end was passed.
    if (__builtin_mul_overflow(timeout.tv_sec, kMicrosecondsPerSecond, &total) ||
        __builtin_add_overflow(total, timeout.tv_nsec / 1000, &total)) {
        return timeout.tv_sec < 0 ? 0 : std::numeric_limits<u64>::max();
    }
    // A negative total is a deadline already past and becomes 0. Cast unclamped, -1 s would turn
    // into an enormous unsigned wait.
    return static_cast<u64>(std::max<s64>(total, 0));
}

// Applies one entry of a posix_kevent change list; 0 or the errno to report.
int ApplyChange(EqueueInternal& queue, const OrbisKernelEvent& change) {
    // An unsupported filter is logged and counted as success, so the caller goes on with the
    // remaining entries of the change list.
    if (!SupportedEqueueFilter(change.filter)) {
        LOG_WARNING("Kernel.Event", "Unsupported event filter {}", EqueueFilterName(change.filter));
        return 0;
    }
    // The steps below are not exclusive: one entry can add an event and then trigger it, because
    // adding comes first. A step that fails returns at once and leaves the effects of the earlier
    // steps in place.
    if ((change.flags & OrbisKernelEvent::Add) != 0) {
        EqueueEvent event{change};
        // The interval has to be in place before the event is moved into the queue. Spans of any
        // length go to AddEvent here; the short-timer split is made only in
        // sceKernelAddHRTimerEvent.
        if (change.filter == OrbisKernelEvent::HrTimer) {
            // The data word is the guest address of the timer's time span: any
            // value a game passes, so it is read through the checked bridge.
            OrbisKernelTimespec span{};
            if (!Core::Memory()->TryReadBacking(static_cast<VAddr>(change.data), &span,
                                                sizeof(span))) {
                return POSIX_EINVAL;
            }
            event.timer_interval = HrTimerInterval(span);
        }
        if (!queue.AddEvent(std::move(event))) {
            return POSIX_ENOMEM;
        }
    }
    if ((change.flags & OrbisKernelEvent::Delete) != 0 &&
        !queue.RemoveEvent(change.ident, change.filter)) {
        return POSIX_ENOENT;
    }
    // The fflags must equal kTriggerUser exactly. Any other nonzero value, including the trigger
    // combined with further bits, only reaches the warning below and the entry still succeeds.
    const bool trigger_user = change.filter == OrbisKernelEvent::User &&
                              change.fflags == OrbisKernelEvent::kTriggerUser;
    if (trigger_user) {
        const auto udata = reinterpret_cast<void*>(change.udata);
        if (!queue.TriggerEvent(change.ident, change.filter, udata)) {
            return POSIX_ENOENT;
        }
    } else if (change.fflags != 0) {
        LOG_WARNING("Kernel.Event", "Unhandled fflags {:#x} for event filter {}", change.fflags,
                    EqueueFilterName(change.filter));
    }
    return 0;
}

// A null event gives the invalid-argument code in place of the field.
template <typename Result, typename Field>
Result EventField(const OrbisKernelEvent* event, Field OrbisKernelEvent::*field) {
    // The error code goes through u32 so that a 64-bit result holds it zero-extended; widening a
    // negative code directly would fill the upper half with ones. For an s32 result the bits stay
    // the same.
    if (event == nullptr) {
        return static_cast<Result>(static_cast<u32>(ORBIS_KERNEL_ERROR_EINVAL));
    }
    return static_cast<Result>(event->*field);
}

} // namespace

s32 sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name) {
    if (eq == nullptr) {
        LOG_ERROR("Kernel.Event", "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (name == nullptr) {
        LOG_ERROR("Kernel.Event", "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Looks at no more than 33 bytes, so an unterminated name is not scanned further. A length of
    // 33 means "too long", while a name of exactly 32 bytes passes.
    const std::size_t length = strnlen(name, kMaxQueueNameLength + 1);
    if (length > kMaxQueueNameLength) {
        LOG_ERROR("Kernel.Event", "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    const std::string queue_name{name, length};
    LOG_INFO("Kernel.Event", "name = {}", queue_name);
    const OrbisKernelEqueue handle = NextEqueueHandle();
    CreateQueue(handle, queue_name);
    *eq = handle;
    return ORBIS_OK;
}

s32 sceKernelDeleteEqueue(OrbisKernelEqueue eq) {
    const auto queue = GetEqueue(eq);
    // The lookup comes before the erase because the local shared pointer is what keeps the queue
    // usable for ReleaseWaiters afterwards. Erasing before releasing means no new call can find
    // the queue and begin a wait once the sleepers are let go.
    if (!queue || !kqueues.Erase(eq)) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    queue->ReleaseWaiters();
    return ORBIS_OK;
}

s32 sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* events, s32 count, s32* out,
                        const u32* timeout_us) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    LOG_TRACE("Kernel.Event", "equeue = {} num = {}", queue->GetName(), count);
    if (events == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A bad count also clears the caller's out value, unlike the bad-handle and null-events
    // failures above, which leave it untouched.
    if (count < 1) {
        if (out != nullptr) {
            *out = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Null and zero differ: a null pointer leaves the optional empty and waits without a deadline,
    // while a pointer to 0 polls once.
    std::optional<u64> timeout;
    if (timeout_us != nullptr) {
        timeout = *timeout_us;
    }
    const s32 delivered = queue->WaitForEvents(events, count, timeout);
    if (out != nullptr) {
        *out = delivered;
    }
    // Zero deliveries are reported as a timeout. A wait without a deadline gets the same code when
    // the queue is deleted under it, since ReleaseWaiters makes it return with nothing.
    return delivered == 0 ? ORBIS_KERNEL_ERROR_ETIMEDOUT : ORBIS_OK;
}

s32 sceKernelAddUserEvent(OrbisKernelEqueue eq, s32 id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add);
}

// Clear is the only difference from sceKernelAddUserEvent; in kqueue terms it resets the event's
// state once it has been retrieved.
s32 sceKernelAddUserEventEdge(OrbisKernelEqueue eq, s32 id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add | OrbisKernelEvent::Clear);
}

s32 sceKernelTriggerUserEvent(OrbisKernelEqueue eq, s32 id, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    const bool triggered = queue->TriggerEvent(EventIdent(id), OrbisKernelEvent::User, udata);
    return triggered ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(OrbisKernelEqueue eq, s32 id) {
    return RemoveEvent(eq, id, OrbisKernelEvent::User);
}

// The period travels in the event's data word, rounded down: 2500 microseconds are stored as 2,
// and anything below 1000 as 0.
s32 sceKernelAddTimerEvent(OrbisKernelEqueue eq, s32 id, u32 microseconds, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // The timer counts whole milliseconds.
    const OrbisKernelEvent event = MakeEvent(id, OrbisKernelEvent::Timer, OrbisKernelEvent::Add,
                                             microseconds / 1000, reinterpret_cast<u64>(udata));
    return queue->AddEvent(EqueueEvent{event}) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, s32 id) {
    return RemoveEvent(eq, id, OrbisKernelEvent::Timer);
}

s32 sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, s32 id, OrbisKernelTimespec* ts, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (ts == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The time span is the game's pointer: read through the checked bridge.
    OrbisKernelTimespec span{};
    if (!Core::Memory()->TryReadBacking(reinterpret_cast<VAddr>(ts), &span, sizeof(span))) {
        LOG_ERROR("Kernel.Event", "High-resolution timer {} time span at {} is not readable", id,
                  fmt::ptr(ts));
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // This value only picks the path and feeds the short timers. The event's data word keeps the
    // address of the span, not the interval.
    const s64 interval_ns = TimespecToNanoseconds(span);
    const OrbisKernelEvent event =
        MakeEvent(id, OrbisKernelEvent::HrTimer, OrbisKernelEvent::Add | OrbisKernelEvent::OneShot,
                  reinterpret_cast<s64>(ts), reinterpret_cast<u64>(udata));
    // A span of 1,199,999 ns is still a short timer, kept apart from the queue's event list;
    // 1,200,000 ns becomes a regular event with its own timer. Negative spans also land here and
    // are raised to 0.
    if (interval_ns <= kLongestSmallTimerNs) {
        return queue->AddSmallTimer(event, std::chrono::nanoseconds(std::max<s64>(interval_ns, 0)))
                   ? ORBIS_OK
                   : ORBIS_KERNEL_ERROR_ENOMEM;
    }
    EqueueEvent timer{event};
    timer.timer_interval = HrTimerInterval(span);
    return queue->AddEvent(std::move(timer)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, s32 id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // While short timers exist, only they are looked at.
    if (queue->HasSmallTimer()) {
        return queue->RemoveSmallTimer(EventIdent(id)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
    }
    const bool removed = queue->RemoveEvent(EventIdent(id), OrbisKernelEvent::HrTimer);
    return removed ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
}

u64 sceKernelGetEventId(const OrbisKernelEvent* event) {
    return EventField<u64>(event, &OrbisKernelEvent::ident);
}

s32 sceKernelGetEventFilter(const OrbisKernelEvent* event) {
    return EventField<s32>(event, &OrbisKernelEvent::filter);
}

s64 sceKernelGetEventData(const OrbisKernelEvent* event) {
    return EventField<s64>(event, &OrbisKernelEvent::data);
}

u64 sceKernelGetEventUserData(const OrbisKernelEvent* event) {
    return EventField<u64>(event, &OrbisKernelEvent::udata);
}

s32 posix_kqueue() {
    const OrbisKernelEqueue handle = NextEqueueHandle();
    // The first handle, 0x40000, gives "kqueue262144". The cut at 31 characters keeps generated
    // names within the limit that sceKernelCreateEqueue puts on names from the guest.
    const std::string name = fmt::format("kqueue{}", handle).substr(0, 31);
    CreateQueue(handle, name);
    LOG_INFO("Kernel.Event", "kqueue created with name {}", name);
    return static_cast<s32>(handle);
}

s32 posix_kevent(s32 handle, const OrbisKernelEvent* changes, s32 change_count,
                 OrbisKernelEvent* events, s32 event_count, const OrbisKernelTimespec* timeout) {
    LOG_INFO("Kernel.Event", "called, eq = {}, nchanges = {}, nevents = {}", handle, change_count,
             event_count);
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return FailWithErrno(POSIX_EBADF);
    }
    // Counts and pointers are checked before any change is applied, so a rejected call leaves the
    // queue as it was. A null array is fine as long as its count is 0.
    if (change_count < 0 || event_count < 0) {
        return FailWithErrno(POSIX_EINVAL);
    }
    if ((changes == nullptr && change_count > 0) || (events == nullptr && event_count > 0)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    // Changes take effect in list order and stop at the first error; entries before the failing
    // one stay applied, and no events are waited for.
    for (s32 i = 0; i < change_count; ++i) {
        if (const int error = ApplyChange(*queue, changes[i]); error != 0) {
            return FailWithErrno(error);
        }
    }
    // With no room for events the call only applies changes: it returns at once, whatever the
    // timeout says.
    if (event_count == 0) {
        return 0;
    }
    std::optional<u64> timeout_us;
    if (timeout != nullptr) {
        timeout_us = TimeoutMicroseconds(*timeout);
    }
    // Returns the number of events delivered. Running out of time is a plain 0 here, not an error
    // as in sceKernelWaitEqueue.
    return queue->WaitForEvents(events, event_count, timeout_us);
}

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver) {
    struct EntryPoint {
        const char* nid;
        const char* library;
        u64 address;
    };
    // Turns function pointers of differing signatures into the one integer type the table stores.
    const auto address = [](auto* function) { return reinterpret_cast<u64>(function); };
    // A function becomes visible to guest code through its row here, so a new entry point needs
    // one. The library varies by row, while the module name passed to AddSymbol below is the same
    // for all.
    const EntryPoint entry_points[] = {
        {"nh2IFMgKTv8", "libScePosix", address(posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", address(posix_kevent)},
        {"D0OdFMjp46I", "libkernel", address(sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", address(sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", address(sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", address(sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", address(sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", address(sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", address(sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", address(sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", address(sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", address(sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", address(sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", address(sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", address(sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", address(sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", address(sceKernelGetEventData)},
    };
    for (const EntryPoint& entry : entry_points) {
        resolver->AddSymbol(entry.nid, entry.library, "libkernel",
                            Core::Loader::SymbolType::Function, entry.address);
    }
}

} // namespace Libraries::Kernel
