#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {

// The calling thread's holds; an entry exists only while the thread holds
// that mutex.
thread_local std::unordered_map<void*, RecursiveLockState> g_recursive_locks;

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    RecursiveLockState& state = g_recursive_locks[mutex];
    if (state.count == 0) {
        ASSERT(state.type == RecursiveLockType::None);
        state.type = type;
    }
    ASSERT(state.type == type);
    return state.count++ == 0;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    const auto it = g_recursive_locks.find(mutex);
    ASSERT(it != g_recursive_locks.end());
    RecursiveLockState& state = it->second;
    ASSERT(state.type == type && state.count >= 1);
    if (--state.count != 0) {
        return false;
    }
    g_recursive_locks.erase(it);
    return true;
}

} // namespace Common::Detail
