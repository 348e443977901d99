#include "common/recursive_lock.h"

#include <algorithm>
#include <array>

#include "common/assert.h"

namespace Common::Detail {

namespace {

// A thread holds few mutexes through these locks at a time.
constexpr std::size_t kMaxHeldMutexes = 8;

struct HeldMutex {
    void* mutex = nullptr;
    RecursiveLockState state;
};

// The calling thread's holds; an entry is in use only while the thread holds
// that mutex. Of fixed size and trivially destructible, so that taking a hold
// never allocates, also inside a fault handler, and making the table
// registers no destructor (which would take the C library's loader lock).
thread_local std::array<HeldMutex, kMaxHeldMutexes> g_recursive_locks{};

HeldMutex* FindHold(void* mutex) {
    const auto it = std::ranges::find(g_recursive_locks, mutex, &HeldMutex::mutex);
    return it != g_recursive_locks.end() ? &*it : nullptr;
}

} // namespace

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    HeldMutex* held = FindHold(mutex);
    if (held == nullptr) {
        held = FindHold(nullptr);
        ASSERT_MSG(held != nullptr, "A thread holds more than {} recursive locks",
                   kMaxHeldMutexes);
        *held = {mutex, {type, 0}};
    }
    ASSERT(held->state.type == type);
    return held->state.count++ == 0;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    HeldMutex* const held = FindHold(mutex);
    ASSERT(held != nullptr);
    RecursiveLockState& state = held->state;
    ASSERT(state.type == type && state.count >= 1);
    if (--state.count != 0) {
        return false;
    }
    *held = {};
    return true;
}

} // namespace Common::Detail
