#include "common/thread_locals.h"

#include <array>
#include <atomic>

#include "common/assert.h"
#include "common/thread.h"

namespace Common {

namespace {

constexpr std::size_t kMaxMakers = 16;

// Filled while the library loads, before any thread prepares.
std::array<void (*)(), kMaxMakers> g_makers{};
std::atomic<std::size_t> g_maker_count{0};

// The ids of the prepared threads; 0 marks a free entry.
std::array<std::atomic<u32>, kMaxPreparedThreads> g_prepared{};

// A thread's entry in the table of prepared threads, from its preparation
// until its end. Being a thread-local variable itself, making it makes the
// thread's block of them.
class PreparedThread {
public:
    PreparedThread() {
        const u32 id = CurrentThreadId();
        const std::size_t makers = g_maker_count.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < makers; ++i) {
            g_makers[i]();
        }
        for (std::atomic<u32>& entry : g_prepared) {
            u32 expected = 0;
            if (entry.compare_exchange_strong(expected, id, std::memory_order_release)) {
                slot = &entry;
                return;
            }
        }
        ASSERT_MSG(false, "More than {} threads prepared their thread-local variables",
                   kMaxPreparedThreads);
    }

    ~PreparedThread() {
        slot->store(0, std::memory_order_release);
    }

    PreparedThread(const PreparedThread&) = delete;
    PreparedThread& operator=(const PreparedThread&) = delete;

private:
    std::atomic<u32>* slot = nullptr;
};

thread_local PreparedThread t_prepared;

} // namespace

void PrepareThreadLocals() {
    // The first use constructs it; later calls find it made.
    [[maybe_unused]] const PreparedThread& prepared = t_prepared;
}

bool ThreadLocalsPrepared(u32 thread_id) {
    for (const std::atomic<u32>& entry : g_prepared) {
        if (entry.load(std::memory_order_acquire) == thread_id) {
            return true;
        }
    }
    return false;
}

ThreadLocalMaker::ThreadLocalMaker(void (*make)()) {
    const std::size_t index = g_maker_count.load(std::memory_order_relaxed);
    ASSERT_MSG(index < kMaxMakers, "More than {} thread-local makers", kMaxMakers);
    g_makers[index] = make;
    g_maker_count.store(index + 1, std::memory_order_release);
}

} // namespace Common
