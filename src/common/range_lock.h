#pragma once

namespace Common {

// Releases every lock of [first, last), in order.
template <typename Iterator>
void UnlockRange(Iterator first, Iterator last) noexcept {
    for (; first != last; ++first) {
        first->unlock();
    }
}

// Tries every lock of [first, last) in order. Returns last when the caller now
// holds them all; otherwise returns the first lock that someone else held, and
// every lock this call took has been released again.
template <typename Iterator>
Iterator TryLockRange(Iterator first, Iterator last) noexcept {
    for (Iterator it = first; it != last; ++it) {
        if (!it->try_lock()) {
            UnlockRange(first, it);
            return it;
        }
    }
    return last;
}

// Returns with every lock of [first, last) held, whatever order other threads
// lock overlapping runs in: the thread only ever blocks on one lock while it
// holds no other lock of the range, and merely tries the rest. A lock that
// was found taken becomes the one to block on next, so the thread waits for
// the holder instead of spinning over the whole range. The loop keeps no
// stack per retry, so long runs under heavy contention cannot exhaust it.
template <typename Iterator>
void LockRange(Iterator first, Iterator last) noexcept {
    if (first == last) {
        return;
    }
    Iterator blocking = first;
    for (;;) {
        blocking->lock();
        Iterator next = blocking;
        ++next;
        const Iterator tail_failed = TryLockRange(next, last);
        if (tail_failed != last) {
            blocking->unlock();
            blocking = tail_failed;
            continue;
        }
        const Iterator head_failed = TryLockRange(first, blocking);
        if (head_failed == blocking) {
            return;
        }
        UnlockRange(blocking, last);
        blocking = head_failed;
    }
}

// Holds a contiguous range of locks for its lifetime.
template <typename Iterator>
class RangeLockGuard {
public:
    RangeLockGuard(Iterator first_, Iterator last_) noexcept : first{first_}, last{last_} {
        LockRange(first, last);
    }
    ~RangeLockGuard() {
        UnlockRange(first, last);
    }

    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

private:
    Iterator first;
    Iterator last;
};

} // namespace Common
