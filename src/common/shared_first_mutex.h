#pragma once

#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Common {

// A reader-writer mutex in which readers never wait for a writer that is
// only waiting: a writer gets in once no reader holds the mutex. A steady
// stream of overlapping readers can therefore keep a writer out.
class SharedFirstMutex {
public:
    void lock() {
        std::unique_lock guard{mutex};
        condition.wait(guard, [this] { return !writer && readers == 0; });
        writer = true;
    }

    void unlock() {
        {
            std::lock_guard guard{mutex};
            writer = false;
        }
        condition.notify_all();
    }

    void lock_shared() {
        std::unique_lock guard{mutex};
        condition.wait(guard, [this] { return !writer; });
        ++readers;
    }

    void unlock_shared() {
        bool last_reader = false;
        {
            std::lock_guard guard{mutex};
            last_reader = --readers == 0;
        }
        if (last_reader) {
            condition.notify_all();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    u32 readers = 0;
    bool writer = false;
};

} // namespace Common
