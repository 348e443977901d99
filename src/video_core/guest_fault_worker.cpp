/*
 * Passes guest faults to worker threads through a fixed set of slots. The faulting thread claims a
 * free slot, fills it, posts it and sleeps on its state until a worker has stored the answer, then
 * frees it. Compare-and-exchange on the state decides which thread gets a free or a posted slot.
 * The counters posted and freed guard the sleeps: a thread reads the counter, scans the slots, and
 * sleeps only if the counter is unchanged.
 */
#include "video_core/guest_fault_worker.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread.h"
#include "common/thread_locals.h"

namespace VideoCore {

namespace {

// Raw futex calls: unlike the standard library's waits they are plain system
// calls, safe inside a signal handler.
void FutexWait(std::atomic<u32>& word, u32 expected) {
    ::syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

void FutexWake(std::atomic<u32>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
              nullptr, 0);
}

} // namespace

static_assert(std::atomic<u32>::is_always_lock_free && sizeof(std::atomic<u32>) == sizeof(u32),
              "futex words must be plain 32-bit words");

GuestFaultWorker::GuestFaultWorker(Work work_, Notices notices_, void* owner_)
    : work{work_}, notices{notices_}, owner{owner_} {
    for (std::size_t i = 0; i < kWorkers; ++i) {
        threads[i] = std::jthread{[this, i](std::stop_token stop) {
            Common::SetCurrentThreadName("GuestFaults");
            // Made here rather than at the first fault's work: making them
            // may wait for a library being loaded, whose loading thread may
            // be the one whose fault this worker would take.
            Common::PrepareThreadLocals();
            // Stored before ready advances, so that OnWorker knows all workers once the
            // constructor returns.
            worker_tids[i].store(Common::CurrentThreadId(), std::memory_order_release);
            ready.fetch_add(1, std::memory_order_release);
            FutexWake(ready, INT_MAX);
            Run(stop);
        }};
    }
    for (u32 count = ready.load(std::memory_order_acquire); count != kWorkers;
         count = ready.load(std::memory_order_acquire)) {
        FutexWait(ready, count);
    }
}

GuestFaultWorker::~GuestFaultWorker() {
    for (std::jthread& thread : threads) {
        thread.request_stop();
    }
    // Advanced after the stop requests: a worker about to sleep finds the word changed, scans once
    // more and sees the stop.
    posted.fetch_add(1, std::memory_order_release);
    FutexWake(posted, INT_MAX);
    for (std::jthread& thread : threads) {
        thread.join();
    }
}

bool GuestFaultWorker::Submit(const GuestFault& fault) {
    Slot& slot = *ClaimSlot();
    slot.fault = fault;
    // The release store publishes the fault to the worker whose exchange takes the slot.
    slot.state.store(kPosted, std::memory_order_release);
    posted.fetch_add(1, std::memory_order_release);
    FutexWake(posted, 1);
    // The state also passes through kWorking, and a wait may end early, so only kAnswered ends the
    // loop.
    for (u32 state = slot.state.load(std::memory_order_acquire); state != kAnswered;
         state = slot.state.load(std::memory_order_acquire)) {
        FutexWait(slot.state, state);
    }
    // Copied before the release, since the slot's next user may overwrite it.
    const bool handled = slot.handled;
    ReleaseSlot(slot);
    return handled;
}

void GuestFaultWorker::Wake() {
    posted.fetch_add(1, std::memory_order_release);
    FutexWake(posted, 1);
}

bool GuestFaultWorker::OnWorker(u32 thread_id) const {
    for (const std::atomic<u32>& tid : worker_tids) {
        if (tid.load(std::memory_order_acquire) == thread_id) {
            return true;
        }
    }
    return false;
}

GuestFaultWorker::Slot* GuestFaultWorker::ClaimSlot() {
    for (;;) {
        // Read before the scan, so that a slot freed during it changes the word and the wait
        // returns at once.
        const u32 generation = freed.load(std::memory_order_acquire);
        for (Slot& slot : slots) {
            u32 expected = kFree;
            // kFilling keeps other claimants out, and workers too, as they take only kPosted.
            if (slot.state.compare_exchange_strong(expected, kFilling,
                                                   std::memory_order_acquire)) {
                return &slot;
            }
        }
        FutexWait(freed, generation);
    }
}

void GuestFaultWorker::ReleaseSlot(Slot& slot) {
    slot.state.store(kFree, std::memory_order_release);
    freed.fetch_add(1, std::memory_order_release);
    FutexWake(freed, INT_MAX);
}

void GuestFaultWorker::Run(std::stop_token stop) {
    for (;;) {
        // Read before the scan: a post after it changes the word, and the wait
        // below returns at once.
        const u32 seen = posted.load(std::memory_order_acquire);
        for (Slot& slot : slots) {
            u32 expected = kPosted;
            if (!slot.state.compare_exchange_strong(expected, kWorking,
                                                    std::memory_order_acquire)) {
                continue;
            }
            slot.handled = work(owner, slot.fault);
            slot.state.store(kAnswered, std::memory_order_release);
            FutexWake(slot.state, 1);
        }
        notices(owner);
        // Checked after the scan, so faults already posted when it began are answered before the
        // worker leaves.
        if (stop.stop_requested()) {
            return;
        }
        FutexWait(posted, seen);
    }
}

} // namespace VideoCore
