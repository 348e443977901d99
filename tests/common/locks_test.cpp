/*
 * Checks the lock helpers from outside: once a helper has run, try_lock on each spin lock shows
 * which ones it left held. The tests with several threads change plain ints under the lock, so a
 * failed exclusion can show up as a wrong total, and they join their threads before reading it.
 * The recursive lock tests pass a counting type or a bare int as the mutex, since only the
 * bookkeeping per address and thread matters there.
 */
#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/range_lock.h"
#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/spin_lock.h"

namespace {

using Common::SpinLock;

TEST(SpinLock, TryLockFailsWhileHeld) {
    SpinLock lock;
    EXPECT_TRUE(lock.try_lock());
    // The lock is not recursive: a second try fails even on the thread that holds it.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(RangeLock, EmptyRangeTakesAndReleasesNothing) {
    std::array<SpinLock, 2> locks;
    locks[0].lock();
    // The empty range begins at a held lock, so a LockRange that touched its first element before
    // comparing with the end would never return.
    Common::LockRange(locks.begin(), locks.begin());
    {
        Common::RangeLockGuard guard{locks.begin(), locks.begin()};
    }
    // Lock 0 must still be held, which shows that neither the call nor the guard's destructor
    // released a lock outside its range.
    EXPECT_FALSE(locks[0].try_lock());
    EXPECT_TRUE(locks[1].try_lock());
}

TEST(RangeLock, TryLockStopsAtTheHeldLockAndReleasesWhatItTook) {
    std::array<SpinLock, 5> locks;
    locks[2].lock();
    // The result points at the lock that could not be taken, here index 2. Full success gives the
    // end iterator, as checked below.
    EXPECT_EQ(Common::TryLockRange(locks.begin(), locks.end()), locks.begin() + 2);
    EXPECT_TRUE(locks[0].try_lock());
    EXPECT_TRUE(locks[1].try_lock());
    EXPECT_TRUE(locks[3].try_lock());
    EXPECT_TRUE(locks[4].try_lock());

    // All five are held by now, index 2 from the start and the others through the tries above, so
    // each unlock matches one acquisition.
    for (SpinLock& lock : locks) {
        lock.unlock();
    }
    EXPECT_EQ(Common::TryLockRange(locks.begin(), locks.end()), locks.end());
    for (SpinLock& lock : locks) {
        EXPECT_FALSE(lock.try_lock());
    }
}

TEST(RangeLock, GuardHoldsTheWholeRangeUntilDestroyed) {
    std::array<SpinLock, 6> locks;
    {
        Common::RangeLockGuard guard{locks.begin() + 1, locks.begin() + 4};
        EXPECT_TRUE(locks[0].try_lock());
        for (int i = 1; i < 4; ++i) {
            EXPECT_FALSE(locks[i].try_lock()) << i;
        }
        EXPECT_TRUE(locks[4].try_lock());
    }
    // Succeeds only if the destructor released locks 1 to 3. Locks 0 and 4 are still held by the
    // probes above, so this range must not be widened.
    EXPECT_EQ(Common::TryLockRange(locks.begin() + 1, locks.begin() + 4), locks.begin() + 4);
}

// Threads lock random overlapping runs of one array and bump a counter per
// lock inside. Every run completes (no deadlock), and no two threads are ever
// inside the same lock at once (the unguarded counters stay exact; the thread
// sanitizer sees any overlap as a race).
TEST(RangeLock, OverlappingRunsFromManyThreadsMakeProgress) {
    constexpr int kLocks = 64;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::array<SpinLock, kLocks> locks;
    std::array<int, kLocks> counters{};
    std::array<std::atomic<int>, kLocks> inside{};
    std::atomic<bool> overlap{false};
    std::vector<int> expected(kLocks, 0);
    std::vector<std::vector<std::pair<int, int>>> plans(kThreads);
    std::mt19937 random{7};
    for (auto& plan : plans) {
        for (int round = 0; round < kRounds; ++round) {
            // first is 0 to 63 and last is first + 1 to 64, so no run is empty. With first = 63,
            // the only possible run is lock 63 alone.
            const int first = std::uniform_int_distribution<int>{0, kLocks - 1}(random);
            const int last = std::uniform_int_distribution<int>{first + 1, kLocks}(random);
            plan.emplace_back(first, last);
            for (int i = first; i < last; ++i) {
                ++expected[i];
            }
        }
    }
    {
        // Leaving this block destroys the vector, which joins the threads. The counters below are
        // therefore read only when no thread can still change them.
        std::vector<std::jthread> threads;
        for (const auto& plan : plans) {
            threads.emplace_back([&, &plan = plan] {
                for (const auto& [first, last] : plan) {
                    Common::RangeLockGuard guard{locks.begin() + first, locks.begin() + last};
                    for (int i = first; i < last; ++i) {
                        // fetch_add returns the value before the addition, so anything but 0 means
                        // another thread is between its own add and sub on this lock.
                        if (inside[i].fetch_add(1) != 0) {
                            overlap = true;
                        }
                        ++counters[i];
                        inside[i].fetch_sub(1);
                    }
                }
            });
        }
    }
    EXPECT_FALSE(overlap);
    for (int i = 0; i < kLocks; ++i) {
        EXPECT_EQ(counters[i], expected[i]) << i;
    }
}

TEST(SharedFirstMutex, ReaderEntersPastAWaitingWriter) {
    Common::SharedFirstMutex mutex;
    // This hold keeps the writer out until the test releases it, which makes the later check of
    // writer_in independent of timing.
    mutex.lock_shared();
    std::atomic<bool> writer_in{false};
    std::jthread writer{[&] {
        mutex.lock();
        writer_in = true;
        mutex.unlock();
    }};
    // Give the writer time to start waiting; the reader must get in either way.
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
    std::atomic<bool> reader_in{false};
    std::jthread reader{[&] {
        mutex.lock_shared();
        reader_in = true;
        mutex.unlock_shared();
    }};
    // If a waiting writer kept new readers out, the reader would wait for the writer and the
    // writer for this thread, and this join would never return.
    reader.join();
    EXPECT_TRUE(reader_in);
    EXPECT_FALSE(writer_in);
    // Must come before joining the writer, which cannot finish while this shared hold exists.
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(writer_in);
}

TEST(SharedFirstMutex, WritersExcludeEveryoneUnderStress) {
    Common::SharedFirstMutex mutex;
    int value = 0;
    std::atomic<int> readers_seen_odd{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    std::lock_guard guard{mutex};
                    // The value is odd only between these two steps, so a reader that sees an odd
                    // number was let in beside a writer.
                    ++value;
                    ++value;
                }
            });
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    std::shared_lock guard{mutex};
                    if (value % 2 != 0) {
                        ++readers_seen_odd;
                    }
                }
            });
        }
    }
    // Two writers with 2000 rounds of two increments each give 8000.
    EXPECT_EQ(value, 8000);
    EXPECT_EQ(readers_seen_odd, 0);
}

// Counts the real locking a RecursiveSharedLock does.
struct CountingSharedMutex {
    void lock_shared() {
        ++locks;
    }
    void unlock_shared() {
        ++unlocks;
    }
    int locks = 0;
    int unlocks = 0;
};

TEST(RecursiveSharedLock, OnlyTheOutermostHoldLocks) {
    CountingSharedMutex mutex;
    {
        Common::RecursiveSharedLock outer{mutex};
        {
            Common::RecursiveSharedLock inner{mutex};
            EXPECT_EQ(mutex.locks, 1);
        }
        // Destroying the inner lock takes the hold count from 2 to 1, which must not reach the
        // mutex.
        EXPECT_EQ(mutex.unlocks, 0);
    }
    EXPECT_EQ(mutex.locks, 1);
    EXPECT_EQ(mutex.unlocks, 1);
}

TEST(RecursiveSharedLock, HoldCountsArePerThread) {
    CountingSharedMutex mutex;
    Common::RecursiveSharedLock outer{mutex};
    std::thread other{[&] {
        // Another thread's first hold is its outermost one.
        EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(
            &mutex, Common::Detail::RecursiveLockType::Shared));
        // True means this was the thread's last hold, even though outer still holds the same
        // address on the main thread.
        EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(
            &mutex, Common::Detail::RecursiveLockType::Shared));
    }};
    other.join();
}

using RecursiveLockDeathTest = testing::Test;

TEST_F(RecursiveLockDeathTest, SecondKindOnOneThreadStops) {
    using Common::Detail::RecursiveLockType;
    int mutex = 0;
    // The statement runs in a child process, so the hold it leaves behind does not reach later
    // tests.
    EXPECT_EXIT(
        {
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(RecursiveLockDeathTest, ReleasingAMutexNotHeldStops) {
    using Common::Detail::RecursiveLockType;
    int mutex = 0;
    EXPECT_EXIT(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // A hold exists here, but of the other kind: a release must match the kind as well as the
    // address.
    EXPECT_EXIT(
        {
            Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive);
            Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
