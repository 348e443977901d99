#pragma once

#include <shared_mutex>

#include "common/types.h"

namespace Common {

namespace Detail {

// The kind of hold a thread has on a mutex; a thread holds one mutex in one
// kind at a time.
enum class RecursiveLockType : u32 {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    s32 count = 0;
};

// Counts the calling thread's holds of mutex; true when this is its outermost
// hold, so that the caller must really lock the mutex.
bool IncrementRecursiveLock(void* mutex, RecursiveLockType type);

// Ends one of the calling thread's holds of mutex; true when it was the
// outermost one, so that the caller must really unlock the mutex.
bool DecrementRecursiveLock(void* mutex, RecursiveLockType type);

} // namespace Detail

// A shared hold that a thread may take again while it already holds the same
// mutex shared: only the outermost hold locks and unlocks the mutex, so a
// writer waiting in between cannot deadlock the thread against itself.
template <typename MutexType>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(MutexType& mutex_) : mutex{&mutex_} {
        outermost = Detail::IncrementRecursiveLock(mutex, Detail::RecursiveLockType::Shared);
        if (outermost) {
            lock = std::shared_lock{mutex_};
        }
    }

    ~RecursiveSharedLock() {
        Detail::DecrementRecursiveLock(mutex, Detail::RecursiveLockType::Shared);
        if (lock.owns_lock()) {
            lock.unlock();
        }
    }

    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    MutexType* mutex;
    std::shared_lock<MutexType> lock;
    bool outermost = false;
};

} // namespace Common
