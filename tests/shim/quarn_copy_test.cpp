// The copy thread pool: every piece of work runs once, in the promised order,
// and waits end only when the work has.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "shim/quarn_copy.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

// Fails and ends the process when a wait does not finish: a deadlocked pool
// thread could not be joined at exit.
template <typename T>
T WithinTimeLimit(std::future<T>& future, const char* what) {
    if (future.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish";
        std::_Exit(1);
    }
    return future.get();
}

// Items point into this object, so it must stay at its address until the pool is done with it. The
// atomic member already rules out copies and moves.
struct CountedCopy {
    std::vector<u8> source;
    std::vector<u8> destination;
    std::atomic<u32> runs{0};
};

// Takes the source from the context, which is why ItemFor() leaves the item's own source address
// at 0. The count goes up after the copy, so a count of 1 means the bytes are there.
void RunCountedCopy(const QuarnCopy::Item& item) {
    auto* copy = static_cast<CountedCopy*>(item.context);
    std::memcpy(item.dst, copy->source.data(), item.size);
    copy->runs.fetch_add(1);
}

QuarnCopy::Item ItemFor(CountedCopy& copy) {
    return {RunCountedCopy, &copy, 0, copy.destination.data(), copy.source.size(), nullptr};
}

TEST(CopyPool, WorkerCountsFollowTheSwitchAndTheMachine) {
    struct Case {
        const char* value;
        u32 hardware_threads;
        u32 workers;
    };
    // A null value is the unset switch. Those rows fit a quarter of the hardware threads held
    // between 1 and 4: 10 gives 2, 2 gives 1, 64 gives 4. A set value ignores the machine: "40" is
    // cut to 16 and "-2" is raised to 0.
    const Case cases[] = {
        {nullptr, 10, 2}, {nullptr, 2, 1}, {nullptr, 64, 4}, {nullptr, 4, 1},
        {"40", 8, 16},    {"0", 8, 0},     {"-2", 8, 0},     {"3", 8, 3},
    };
    for (const Case& test_case : cases) {
        EXPECT_EQ(QuarnCopy::WorkerCountFor(test_case.value, test_case.hardware_threads),
                  test_case.workers)
            << (test_case.value != nullptr ? test_case.value : "unset") << ", "
            << test_case.hardware_threads;
    }
}

TEST(CopyPool, EveryQueuedItemIsCopiedOnce) {
    ASSERT_TRUE(QuarnCopy::Enabled());
    // Small items flush at 256, large ones once a batch passes 512 KiB.
    std::vector<std::unique_ptr<CountedCopy>> copies;
    for (u32 i = 0; i < 700; ++i) {
        auto copy = std::make_unique<CountedCopy>();
        // Fourteen items, every fiftieth, are 200 KiB and the other 686 are 65 to 763 bytes, so
        // both flush limits come into play.
        const u64 size = i % 50 == 0 ? 200 * 1024 : 64 + i;
        copy->source.assign(size, static_cast<u8>(i));
        copy->destination.assign(size, 0);
        QuarnCopy::QueueCopy(ItemFor(*copy));
        // Moving the unique_ptr leaves the object where it is, so the queued pointers stay good.
        copies.push_back(std::move(copy));
    }
    // Also sees to the items of a last batch that reached neither limit.
    QuarnCopy::WaitAsync();
    EXPECT_TRUE(QuarnCopy::Idle());
    for (const auto& copy : copies) {
        // The fill byte wraps at 256, so items 0, 256 and 512 hold zeros like their fresh
        // destinations; for them the count is what shows that the copy ran.
        ASSERT_EQ(copy->runs.load(), 1u);
        ASSERT_EQ(copy->destination, copy->source);
    }
}

TEST(CopyPool, AfterCopiesRunsInCallOrderAfterEarlierTasks) {
    // Nothing pending: the callback runs before AfterCopies returns.
    bool ran_at_once = false;
    QuarnCopy::AfterCopies([&ran_at_once] { ran_at_once = true; });
    EXPECT_TRUE(ran_at_once);

    std::latch release{1};
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto note = [&](const char* what) {
        std::scoped_lock lock{order_mutex};
        order.emplace_back(what);
    };
    // Held at the latch, this task keeps the pool busy while the three calls below are made, so
    // neither callback can run at once.
    QuarnCopy::Async([&] {
        release.wait();
        note("task");
    });
    QuarnCopy::AfterCopies([&] { note("first"); });
    QuarnCopy::Async([&] { note("later task"); });
    QuarnCopy::AfterCopies([&] { note("second"); });
    {
        // The lock is needed because "later task" may be adding its note on another worker right
        // now.
        std::scoped_lock lock{order_mutex};
        EXPECT_TRUE(std::find(order.begin(), order.end(), "first") == order.end());
    }
    release.count_down();
    QuarnCopy::WaitAsync();
    ASSERT_EQ(order.size(), 4u);
    // A missing note would give 4, the end of the list. Reading without the lock is fine here,
    // since WaitAsync() has returned.
    const auto position = [&](const char* what) {
        return std::find(order.begin(), order.end(), what) - order.begin();
    };
    // The later task may overtake the blocked one; callbacks may not.
    EXPECT_LT(position("task"), position("first"));
    EXPECT_LT(position("first"), position("second"));
    EXPECT_LT(position("later task"), position("second"));
}

TEST(CopyPool, ParallelForCallsEveryIndexOnce) {
    constexpr u64 kCount = 20000;
    std::vector<std::atomic<u32>> calls(kCount);
    QuarnCopy::ParallelFor(kCount, [&calls](u64 i) { calls[i].fetch_add(1); });
    for (u64 i = 0; i < kCount; ++i) {
        ASSERT_EQ(calls[i].load(), 1u) << i;
    }

    // Inside a pool task the loop runs on the task's own thread.
    std::promise<bool> inline_run;
    auto inline_result = inline_run.get_future();
    QuarnCopy::Async([&inline_run] {
        const auto task_thread = std::this_thread::get_id();
        // Atomic because a loop that did spread over several threads would write it from all of
        // them.
        std::atomic<bool> same{true};
        QuarnCopy::ParallelFor(100, [&](u64) { same = same && std::this_thread::get_id() == task_thread; });
        inline_run.set_value(same.load());
    });
    EXPECT_TRUE(WithinTimeLimit(inline_result, "ParallelFor inside a task"));
    // The result can arrive while the task is still leaving set_value(), so the promise must
    // outlive the task.
    QuarnCopy::WaitAsync();
}

TEST(CopyPool, WaitAsyncReturnsOnlyWhenThePoolIsIdle) {
    std::latch release{1};
    std::atomic<u32> finished{0};
    // All 64 tasks block on the latch, so the pool cannot be idle at the check below, however fast
    // it is.
    for (u32 i = 0; i < 64; ++i) {
        QuarnCopy::Async([&finished, &release] {
            release.wait();
            // Filling 1 MiB makes each task last a while after the release, so a wait that ended
            // early would find fewer than 64 finished. The byte added to the count is 1.
            std::vector<u8> scratch(1 << 20);
            std::memset(scratch.data(), 1, scratch.size());
            finished.fetch_add(scratch[12345]);
        });
    }
    EXPECT_FALSE(QuarnCopy::Idle());
    release.count_down();
    QuarnCopy::WaitAsync();
    EXPECT_EQ(finished.load(), 64u);
    EXPECT_TRUE(QuarnCopy::Idle());
}

// A task that waits for the pool would wait for itself; it copies its own
// batch and goes on.
TEST(CopyPool, WaitAsyncInsideATaskCopiesItsBatchAndReturns) {
    CountedCopy copy;
    copy.source.assign(4096, 0x5A);
    copy.destination.assign(4096, 0);
    std::promise<u32> waited;
    auto result = waited.get_future();
    QuarnCopy::Async([&] {
        QuarnCopy::QueueCopy(ItemFor(copy));
        QuarnCopy::WaitAsync();
        // Read straight after the inner wait: 1 means the task's own batch was copied by then.
        waited.set_value(copy.runs.load());
    });
    EXPECT_EQ(WithinTimeLimit(result, "WaitAsync inside a task"), 1u);
    // copy and waited are locals the task uses, so it has to end before they do.
    QuarnCopy::WaitAsync();
    EXPECT_EQ(copy.destination, copy.source);
}

// The guest-memory bridge's copy pool seen through a recorder of the threads
// its pieces ran on. The calling thread, which works beside the pool, waits
// after its first piece until a worker has finished one, so that a loaded
// machine cannot leave every piece to the caller.
class ThreadRecordingPool final : public Core::CopyPool {
public:
    bool Enabled() const override {
        return QuarnCopy::Enabled();
    }
    void ParallelFor(u64 count, void (*job)(void*, u64), void* context) override {
        QuarnCopy::ParallelFor(count, [&](u64 index) {
            const std::string name = Common::GetCurrentThreadName();
            {
                // The lock ends before the job starts, so that the pieces can still run side by
                // side.
                std::scoped_lock lock{mutex};
                threads.insert(name);
            }
            job(context, index);
            // rfind() from position 0 is a prefix test: only names that begin with this text count
            // as workers.
            if (name.rfind("quarn:Copy", 0) == 0) {
                worker_pieces.fetch_add(1);
                worker_pieces.notify_all();
            } else {
                // Returns at once when the count is no longer 0, so later pieces on the caller do
                // not block. It relies on a worker getting a piece: with no workers, or a single
                // piece run by the caller, it would wait for good.
                worker_pieces.wait(0);
            }
        });
    }
    std::mutex mutex;
    std::set<std::string> threads;
    std::atomic<u32> worker_pieces{0};
};

TEST(CopyPool, LargeGuestCopiesRunOnTheCopyThreads) {
    // Static, so a repeated run in the same process does not map the memory twice.
    static const bool mapped = Host::MapGuestMemory();
    ASSERT_TRUE(mapped);
    constexpr u64 kSize = 4ULL << 20;
    const u64 guest = Host::AllocateGuest(kSize);
    for (u64 i = 0; i < kSize; i += 4) {
        // The multiplier is odd, so every word in the 4 MiB differs: offset 0 gives 0 and offset 4
        // gives 2027808452. A piece copied to the wrong place therefore shows in the comparison.
        const u32 word = static_cast<u32>(i * 2654435761u);
        std::memcpy(Host::BackingPointer(guest + i), &word, 4);
    }
    ThreadRecordingPool pool;
    Core::SetCopyPool(&pool);
    std::vector<u8> copy(kSize);
    Core::Memory()->CopySparseMemory(guest, copy.data(), kSize);
    // The recorder is a local, so it is taken out before it goes away.
    Core::SetCopyPool(nullptr);
    EXPECT_EQ(std::memcmp(copy.data(), Host::BackingPointer(guest), kSize), 0);
    const bool on_workers = std::any_of(pool.threads.begin(), pool.threads.end(),
                                        [](const std::string& name) {
                                            return name.rfind("quarn:Copy", 0) == 0;
                                        });
    EXPECT_TRUE(on_workers);
}

TEST(CopyPool, ASubmissionWaitsForASlowPoolCopy) {
    const auto instance = VulkanTest::MakeInstance();
    Vulkan::Scheduler scheduler{*instance, true};
    QuarnCopy::InstallCopyPools();
    ASSERT_NE(Vulkan::InstalledHostCopyPool(), nullptr);
    std::atomic<bool> copied{false};
    QuarnCopy::Async([&copied] {
        // Four copies of 64 MiB keep the task busy well into the Flush() below, and the flag is
        // set after the last one.
        std::vector<u8> from(64 << 20, 3);
        std::vector<u8> to(64 << 20);
        for (int i = 0; i < 4; ++i) {
            std::memcpy(to.data(), from.data(), from.size());
        }
        copied = to.back() == 3;
    });
    // No WaitAsync() comes before the check, so the wait has to happen inside Flush().
    scheduler.Flush();
    EXPECT_TRUE(copied.load());
    // InstallCopyPools() set both pools for the whole process, so both are removed for the tests
    // that follow.
    Vulkan::InstallHostCopyPool(nullptr);
    Core::SetCopyPool(nullptr);
    scheduler.Finish();
}

} // namespace
