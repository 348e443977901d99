// The compile worker pools, their job handles, the recompiler pool sets they
// reuse and the warm-up pool. Every case steers the workers with latches, so
// what runs when is fixed without sleeping.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/core_hold.h"
#include "shader_recompiler/pools.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_warmup_pool.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

// Occupies a pool's only worker until Release.
class Blocker {
public:
    // The returned task holds a pointer to this Blocker, which must therefore outlive the run.
    // Both latches start at 1 and cannot be reset, so one Blocker serves one run and one Release.
    std::function<void()> Task() {
        return [this] {
            started.count_down();
            release.wait();
        };
    }
    // Once this returns, the task has left the queue and holds its worker, so whatever is
    // submitted next stays queued until Release.
    void WaitStarted() {
        started.wait();
    }
    void Release() {
        release.count_down();
    }

private:
    std::latch started{1};
    std::latch release{1};
};

TEST(AsyncCompiler, FullQueueRefusesUntilAWorkerTakesATask) {
    // One worker and room for 64 waiting tasks. The first blocker holds the worker; the second and
    // the 63 small tasks then fill the queue exactly.
    AsyncCompiler pool{1, 64, {}};
    Blocker first;
    Blocker second;
    ASSERT_TRUE(pool.Submit(first.Task(), false));
    first.WaitStarted();

    std::latch done{63};
    ASSERT_TRUE(pool.Submit(second.Task(), false));
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(pool.Submit([&done] { done.count_down(); }, i % 2 == 0)) << i;
    }
    EXPECT_EQ(pool.QueuedCount(), 64u);
    EXPECT_FALSE(pool.HasCapacity());
    bool ran = false;
    // Priority changes the order, not the limit, so a full queue refuses both kinds.
    EXPECT_FALSE(pool.Submit([&ran] { ran = true; }, false));
    EXPECT_FALSE(pool.Submit([&ran] { ran = true; }, true));

    // Running tasks do not count: once the worker takes one, one fits again.
    first.Release();
    // The second blocker has started, so the queue is down to 63 and the worker is held again.
    // Exactly one more task fits, with no race against the small ones.
    second.WaitStarted();
    EXPECT_TRUE(pool.HasCapacity());
    std::latch last{1};
    EXPECT_TRUE(pool.Submit([&last] { last.count_down(); }, false));
    second.Release();
    done.wait();
    last.wait();
    // Stop returns after the worker has finished, so the plain bool can be read without a lock and
    // a refused task has had no later chance to run.
    pool.Stop();
    EXPECT_FALSE(ran);
}

TEST(AsyncCompiler, PriorityTaskRunsBeforeQueuedNormalTasks) {
    AsyncCompiler pool{1, 64, {}};
    Blocker blocker;
    ASSERT_TRUE(pool.Submit(blocker.Task(), false));
    blocker.WaitStarted();

    std::mutex order_mutex;
    std::vector<int> order;
    std::latch done{11};
    // id is captured by value because the parameter is gone once note returns, long before the
    // task runs. The rest is captured by reference and lives until the test ends.
    const auto note = [&](int id) {
        return [&, id] {
            {
                std::lock_guard lock{order_mutex};
                order.push_back(id);
            }
            done.count_down();
        };
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pool.Submit(note(i), false));
    }
    ASSERT_TRUE(pool.Submit(note(100), true));
    // With a single worker held until all eleven tasks are queued, the order depends on the queue
    // alone: the priority task, submitted last, comes first, and the others keep their order of
    // submission.
    blocker.Release();
    done.wait();
    EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncCompiler, StopRunsQueuedTasksAndRefusesLaterOnes) {
    AsyncCompiler pool{1, 8, {}};
    Blocker blocker;
    ASSERT_TRUE(pool.Submit(blocker.Task(), false));
    blocker.WaitStarted();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        // The last of the five has priority, so both kinds are queued when the pool stops.
        ASSERT_TRUE(pool.Submit([&ran] { ran.fetch_add(1); }, i == 4));
    }

    // Stop waits for the queued tasks, which cannot run while the blocker holds the worker. Called
    // on this thread it would never return, as Release comes further down.
    std::thread stopper{[&pool] { pool.Stop(); }};
    // A pool with room refuses only once it is stopping.
    while (pool.HasCapacity()) {
        std::this_thread::yield();
    }
    // Stopping refuses new work but does not drop what was accepted: all five are still waiting
    // behind the blocker.
    EXPECT_EQ(pool.QueuedCount(), 5u);
    blocker.Release();
    stopper.join();
    EXPECT_EQ(ran.load(), 5);

    bool late = false;
    EXPECT_FALSE(pool.Submit([&late] { late = true; }, false));
    EXPECT_FALSE(pool.HasCapacity());
    // A second Stop on a pool that has already stopped must simply return.
    pool.Stop();
    EXPECT_FALSE(late);
}

TEST(AsyncCompiler, WorkersKnowTheirIndexAndStartHookRunsFirst) {
    std::mutex mutex;
    std::vector<u32> started;
    std::latch all_started{3};
    // The hook runs on the worker threads, so the mutex, the list and the latch are declared
    // before the pool and are destroyed after its threads have ended.
    AsyncCompiler pool{3, 8, [&](u32 index) {
                           {
                               std::lock_guard lock{mutex};
                               EXPECT_EQ(AsyncCompiler::worker_index, index);
                               started.push_back(index);
                           }
                           all_started.count_down();
                       }};
    all_started.wait();
    EXPECT_EQ(pool.ThreadCount(), 3u);
    // The workers may start in any order, so the indices are sorted before they are compared.
    std::ranges::sort(started);
    EXPECT_EQ(started, (std::vector<u32>{0, 1, 2}));
    // The index is kept per thread: this thread is not a worker and still reads the default.
    EXPECT_EQ(AsyncCompiler::worker_index, 0u);
}

TEST(AsyncCompiler, QueueWaitIsTakenOnce) {
    AsyncCompiler pool{1, 8, {}};
    Blocker blocker;
    ASSERT_TRUE(pool.Submit(blocker.Task(), false));
    blocker.WaitStarted();
    std::latch done{1};
    const auto queued_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.Submit([&done] { done.count_down(); }, false));
    // Whatever the machine does, the task stays queued at least until here.
    while (std::chrono::steady_clock::now() - queued_at < std::chrono::microseconds{200}) {
        std::this_thread::yield();
    }
    blocker.Release();
    done.wait();
    // Stopped before the counter is read, so no worker can still add to it. The first read returns
    // the total and clears it, hence 0 from the second.
    pool.Stop();
    EXPECT_GE(pool.TakeQueueWaitNs(), 200'000u);
    EXPECT_EQ(pool.TakeQueueWaitNs(), 0u);
}

TEST(AsyncJob, PollStates) {
    AsyncCompiler pool{1, 8, {}};

    // A job that was never started reports neither a result nor a failure, so a caller needs
    // Started to tell it from one that is still running.
    AsyncJob<int> never;
    EXPECT_FALSE(never.Poll().has_value());
    EXPECT_FALSE(never.Failed());
    EXPECT_FALSE(never.Started());

    std::latch release{1};
    AsyncJob<int> job;
    ASSERT_TRUE(job.Start(pool, [&release] {
        release.wait();
        return 7;
    }, false));
    EXPECT_TRUE(job.Started());
    // A job takes one task: a second Start is refused while the first is pending, and the result
    // stays the 7 of the first.
    EXPECT_FALSE(job.Start(pool, [] { return 8; }, false));
    EXPECT_FALSE(job.Poll().has_value());
    EXPECT_FALSE(job.Failed());
    release.count_down();
    job.Wait();
    // The first Poll after the end hands the value over, and the job keeps nothing of it.
    EXPECT_EQ(job.Poll(), 7);
    // Taken: nothing more, and not failed.
    EXPECT_FALSE(job.Poll().has_value());
    EXPECT_FALSE(job.Failed());

    struct Case {
        const char* name;
        std::function<int()> fn;
        const char* error;
    };
    // Exceptions are caught on the worker and turned into a failed job. A standard exception keeps
    // its message; anything else, such as a thrown int, gets a fixed text.
    const Case cases[] = {
        {"standard exception", [] () -> int { throw std::runtime_error{"shader refused"}; },
         "shader refused"},
        {"anything else", [] () -> int { throw 42; }, "Unknown compiler error"},
    };
    for (const Case& c : cases) {
        AsyncJob<int> failing;
        ASSERT_TRUE(failing.Start(pool, c.fn, true)) << c.name;
        failing.Wait();
        EXPECT_FALSE(failing.Poll().has_value()) << c.name;
        EXPECT_TRUE(failing.Failed()) << c.name;
        EXPECT_EQ(failing.ErrorText(), c.error) << c.name;
    }
}

TEST(AsyncJob, RefusedStartNeverRunsAndStaysUnstarted) {
    AsyncCompiler pool{1, 8, {}};
    pool.Stop();
    bool ran = false;
    AsyncJob<bool> job;
    // The pool has stopped, so Submit fails. The job must then stay unstarted, or its owner would
    // wait for a result that never comes.
    EXPECT_FALSE(job.Start(pool, [&ran] { return ran = true; }, false));
    EXPECT_FALSE(job.Started());
    EXPECT_FALSE(job.Poll().has_value());
    EXPECT_FALSE(ran);
}

TEST(AsyncJob, DroppedJobStillRunsToItsEnd) {
    AsyncCompiler pool{1, 8, {}};
    std::latch release{1};
    std::latch finished{1};
    {
        // The handle goes away while its task is queued or waiting on release. Its destructor must
        // not wait for the task, since the latch is released only after this scope; and the task
        // must not need the handle in order to finish.
        AsyncJob<bool> job;
        ASSERT_TRUE(job.Start(pool, [&] {
            release.wait();
            finished.count_down();
            return true;
        }, false));
    }
    release.count_down();
    finished.wait();
}

TEST(CompilerPool, KeepsEightSetsAndReportsReuse) {
    CompilerPool pools;
    // An empty pool still hands out a set by making one, and the second value tells whether it was
    // used before.
    auto [fresh, reused] = pools.Acquire();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(reused);
    // A new set has its first chunks at once.
    EXPECT_EQ(fresh->inst_pool.ChunkCount(), 1u);
    EXPECT_EQ(fresh->block_pool.ChunkCount(), 1u);

    std::vector<std::unique_ptr<Shader::Pools>> sets;
    sets.push_back(std::move(fresh));
    for (int i = 1; i < 9; ++i) {
        sets.push_back(std::make_unique<Shader::Pools>());
    }
    // Noted before the loop, because Recycle takes the pointer by reference and nulls it when the
    // set is kept.
    Shader::Pools* const last_kept = sets[7].get();
    for (int i = 0; i < 8; ++i) {
        pools.Recycle(sets[i]);
        EXPECT_EQ(sets[i], nullptr) << i;
    }
    EXPECT_EQ(pools.RetainedCount(), 8u);
    // The ninth is not kept: it stays with the caller, who frees it.
    Shader::Pools* const ninth = sets[8].get();
    pools.Recycle(sets[8]);
    EXPECT_EQ(sets[8].get(), ninth);
    EXPECT_EQ(pools.RetainedCount(), 8u);

    auto [again, was_reused] = pools.Acquire();
    EXPECT_TRUE(was_reused);
    // The sets come back last in, first out: sets[7] was recycled last and is the first to be
    // reused, which leaves 7 of the 8.
    EXPECT_EQ(again.get(), last_kept);
    EXPECT_EQ(pools.RetainedCount(), 7u);
}

TEST(CompilerPool, RecycledSetComesBackEmptied) {
    CompilerPool pools;
    auto [set, reused] = pools.Acquire();
    // More blocks than one chunk holds.
    for (std::size_t i = 0; i <= Shader::Pools::kBlockChunk; ++i) {
        set->NewBlock();
    }
    ASSERT_EQ(set->block_pool.ChunkCount(), 2u);
    pools.Recycle(set);
    auto [again, was_reused] = pools.Acquire();
    EXPECT_TRUE(was_reused);
    EXPECT_EQ(again->block_pool.ChunkCount(), 1u);
}

TEST(WorkerCounts, Table) {
    struct Row {
        u32 hc;
        u32 capture;
        u32 compile;
        u32 parallel;
        u32 background;
    };
    // hc 0 is what the standard library reports when the core count is unknown, and it still gives
    // one thread of each kind. Compile workers fit hc / 2 held between 1 and 6, so 7 cores give 3.
    // Parallel warm-up fits hc - 2 in the same range, so 7 give 5. Background warm-up matches it
    // except at 4 cores, where it stays at 1.
    const Row rows[] = {
        {0, 1, 1, 1, 1},  {1, 1, 1, 1, 1},  {2, 1, 1, 1, 1},   {3, 1, 1, 1, 1},
        {4, 1, 2, 2, 1},  {5, 1, 2, 3, 3},  {6, 1, 3, 4, 4},   {7, 1, 3, 5, 5},
        {8, 2, 4, 6, 6},  {10, 2, 5, 6, 6}, {11, 2, 5, 6, 6},  {12, 2, 6, 6, 6},
        {64, 2, 6, 6, 6},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CaptureWorkerCount(row.hc), row.capture) << row.hc;
        EXPECT_EQ(CompileWorkerCount(row.hc), row.compile) << row.hc;
        EXPECT_EQ(ParallelWarmupThreads(row.hc), row.parallel) << row.hc;
        EXPECT_EQ(BackgroundWarmupThreads(row.hc), row.background) << row.hc;
    }
}

// The background warm-up's threads follow the cores the calling thread may
// run on, not the machine's: held to two cores, a pool sized for the machine
// would take them from the game.
TEST(WorkerCounts, BackgroundWarmUpFollowsTheCoresTheThreadMayRunOn) {
    struct Case {
        u32 cores;
        u32 threads;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {4, 1}, {5, 3}, {7, 5}, {8, 6}, {15, 6}};
    const u32 tried = CoreHoldTest::ForEachCoreCount(cases, [](const Case& c) {
        EXPECT_EQ(BackgroundWarmupThreadCount(), c.threads) << c.cores << " cores";
    });
    // The helper returns how many of the counts it tried. Without this check the test would pass
    // even if none of them had run.
    ASSERT_GT(tried, 0u);
}

TEST(WarmupPool, WaitTicksUntilTheLastJobEnds) {
    WarmupPool pool{1, false};
    std::latch release{1};
    pool.Post([&release] {
        release.wait();
        return true;
    });
    pool.Post([] { return false; });
    int ticks = 0;
    // The first job waits until the first tick releases it, so Wait has to call back while work is
    // still open, or it would never return. The latch may be counted down just once, hence the
    // test for the first tick.
    pool.Wait([&] {
        if (++ticks == 1) {
            release.count_down();
        }
    });
    EXPECT_GE(ticks, 1);
    EXPECT_FALSE(pool.Busy());
    EXPECT_EQ(pool.succeeded.load(), 1u);
    // A job that returns false counts as failed, as one that throws does in the test further down.
    EXPECT_EQ(pool.failed.load(), 1u);
}

// Counts down when the job holding it is destroyed.
struct OnDestroy {
    // Each destruction counts down, so a copied object would count twice. The jobs therefore hold
    // it through a shared_ptr.
    std::latch& latch;
    ~OnDestroy() {
        latch.count_down();
    }
};

TEST(WarmupPool, DrainWaitsForTheRunningJobAndDiscardsTheQueued) {
    WarmupPool pool{1, true};
    Blocker running;
    std::atomic<bool> finished{false};
    pool.Post([&] {
        // Runs the blocker's task inside this job, so that finished is set only after the release
        // and shows whether Drain really waited.
        running.Task()();
        finished = true;
        return true;
    });
    running.WaitStarted();
    std::latch discarded{2};
    std::atomic<int> queued_ran{0};
    for (int i = 0; i < 2; ++i) {
        // However often the pool copies or moves the closure, the shared object is destroyed once,
        // with the last copy. Two discarded jobs thus bring the latch of 2 exactly to zero.
        auto guard = std::make_shared<OnDestroy>(discarded);
        pool.Post([guard = std::move(guard), &queued_ran] {
            queued_ran.fetch_add(1);
            return true;
        });
    }
    // Only once Drain has thrown the queued jobs away does the running one end.
    std::thread releaser{[&] {
        discarded.wait();
        running.Release();
    }};
    // The releaser waits for both queued jobs to be destroyed. If Drain waited for the running job
    // before discarding the others, neither side could go on.
    pool.Drain();
    EXPECT_TRUE(finished.load());
    releaser.join();
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(pool.succeeded.load(), 1u);
    EXPECT_FALSE(pool.Busy());

    // The threads stay and take new work.
    pool.Post([] { return true; });
    pool.Wait({});
    EXPECT_EQ(pool.succeeded.load(), 2u);
}

TEST(WarmupPool, ThrowingJobIsLoggedAndCountedFailed) {
    WarmupPool pool{2, false};
    testing::internal::CaptureStderr();
    pool.Post([]() -> bool { throw std::runtime_error{"driver said no"}; });
    pool.Post([]() -> bool { throw 3; });
    // Waiting here makes sure both throwing jobs are done before the next one is posted. Its
    // success then shows that the pool still works after an exception.
    pool.Wait({});
    pool.Post([] { return true; });
    pool.Wait({});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.failed.load(), 2u);
    EXPECT_EQ(pool.succeeded.load(), 1u);
    EXPECT_NE(log.find("quarn: warm-up pipeline failed: driver said no"), std::string::npos)
        << log;
    // The newline directly after "failed" tells this line from the one above, which goes on with a
    // colon and the message. A thrown int has no text to print.
    EXPECT_NE(log.find("quarn: warm-up pipeline failed\n"), std::string::npos) << log;
}

// Runs five jobs, each writing its number to standard error as it runs.
void RunFiveJobs(const char* crash_at) {
    ::setenv("QUARN_TEST_WARMUP_CRASH", crash_at, 1);
    // Made after the variable is set, so the pool can see the switch as early as its constructor.
    // A single thread runs the jobs in the order 1 to 5, which the expected output relies on.
    WarmupPool pool{1, false};
    for (int i = 1; i <= 5; ++i) {
        pool.Post([i] {
            std::fprintf(stderr, "ran %d\n", i);
            return true;
        });
    }
    pool.Wait({});
    std::fprintf(stderr, "succeeded %u\n", pool.succeeded.load());
}

TEST(WarmupPoolDeathTest, CrashSwitchEndsTheProcessAtTheThirdJob) {
    // The threadsafe style starts the test program afresh for the child process instead of
    // continuing from a fork, which matters for code that creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The closing $ means that nothing follows "ran 2": the process ends before the third job's
    // own code prints.
    EXPECT_EXIT(RunFiveJobs("3"), testing::KilledBySignal(SIGABRT), "ran 1\nran 2\n$");
}

TEST(WarmupPoolDeathTest, CrashSwitchOffOrNotANumberDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"0", "three", ""}) {
        // The body runs in the child process, so neither the variable it sets nor the exit reaches
        // the test run itself. The last lines show that all five jobs ran and succeeded.
        EXPECT_EXIT(
            {
                RunFiveJobs(value);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "ran 5\nsucceeded 5\n")
            << value;
    }
}

// The pools as the pipeline cache owns them, on lavapipe.
class CacheCompilersTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
    }
    // The scheduler was built on the instance, so its work is finished and it is destroyed first.
    static void TearDownTestSuite() {
        scheduler->Finish();
        scheduler.reset();
        instance.reset();
    }

    // The cache is given references to the shared instance and scheduler, so each test must let go
    // of its cache before the suite is torn down.
    std::unique_ptr<PipelineCache> MakeCache() {
        return std::make_unique<PipelineCache>(*instance, *scheduler, nullptr, 16);
    }

    static inline std::unique_ptr<Instance> instance;
    static inline std::unique_ptr<Scheduler> scheduler;
};

TEST_F(CacheCompilersTest, ConstructionStartsBothPools) {
    const u32 hc = std::thread::hardware_concurrency();
    auto cache = MakeCache();
    EXPECT_EQ(cache->CaptureCompiler().ThreadCount(), CaptureWorkerCount(hc));
    EXPECT_EQ(cache->CompileCompiler().ThreadCount(), CompileWorkerCount(hc));
    EXPECT_EQ(cache->CaptureCompiler().Capacity(), 8u);
    EXPECT_EQ(cache->CompileCompiler().Capacity(), 64u);
    EXPECT_TRUE(cache->CaptureCompiler().HasCapacity());
    EXPECT_TRUE(cache->CompileCompiler().HasCapacity());
    EXPECT_EQ(cache->CompilerPools().RetainedCount(), 0u);

    // A compile worker builds into a pipeline cache of its own.
    std::vector<vk::PipelineCache> seen(CompileWorkerCount(hc));
    std::latch all{static_cast<std::ptrdiff_t>(seen.size())};
    // Holds each worker inside its task until all of them have one. Otherwise a quick worker could
    // take two tasks, and the slot of another would stay empty.
    std::latch release{1};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_TRUE(cache->CompileCompiler().Submit(
            [&] {
                seen[AsyncCompiler::worker_index] = cache->WorkerCache();
                all.count_down();
                release.wait();
            },
            false));
    }
    all.wait();
    release.count_down();
    // The workers leave the latches before they go.
    cache->FinishCompilations();
    // Sorting puts equal handles next to each other, so adjacent_find would catch two workers
    // sharing a cache. The count of null handles catches a slot that was left unfilled.
    std::ranges::sort(seen);
    EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
    EXPECT_EQ(std::ranges::count(seen, vk::PipelineCache{}), 0);
}

TEST_F(CacheCompilersTest, SeedingHappensOnceAndIsSeenFromOtherThreads) {
    auto cache = MakeCache();
    EXPECT_FALSE(cache->WorkerCachesSeeded());
    // The precompile scanner reads the flag while the GPU command thread seeds.
    std::atomic<bool> seen{false};
    std::thread reader{[&] {
        while (!cache->WorkerCachesSeeded()) {
            std::this_thread::yield();
        }
        seen = true;
    }};
    cache->SeedWorkerCaches();
    reader.join();
    EXPECT_TRUE(seen.load());
    // A repeated call must be harmless and leave the flag set.
    cache->SeedWorkerCaches();
    EXPECT_TRUE(cache->WorkerCachesSeeded());
}

TEST_F(CacheCompilersTest, FinishingRunsQueuedWorkStopsThePoolsAndMergesTwice) {
    auto cache = MakeCache();
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(cache->CaptureCompiler().Submit([&ran] { ran.fetch_add(1); }, false));
        ASSERT_TRUE(cache->CompileCompiler().Submit([&ran] { ran.fetch_add(1); }, i % 2 == 0));
    }
    // Capturing starts before the first finish, so the log covers the merges of both calls.
    testing::internal::CaptureStderr();
    cache->FinishCompilations();
    // Four tasks in each pool make 8. The count must still be 8 at the end, as the later Submit is
    // refused and the second finish finds nothing to run.
    EXPECT_EQ(ran.load(), 8);
    EXPECT_FALSE(cache->CaptureCompiler().HasCapacity());
    EXPECT_FALSE(cache->CompileCompiler().HasCapacity());
    EXPECT_FALSE(cache->CompileCompiler().Submit([&ran] { ran.fetch_add(1); }, false));
    cache->FinishCompilations();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("quarn: compiler cache merge failed"), std::string::npos) << log;
    EXPECT_EQ(ran.load(), 8);
}

TEST_F(CacheCompilersTest, CompilerStatsReportAndClearTheWindow) {
    auto cache = MakeCache();
    CompilerPool& pools = cache->CompilerPools();
    auto first = pools.Acquire().first;
    // Acquired while the first set is still out, so two separate sets exist and both are kept
    // after recycling.
    auto second = pools.Acquire().first;
    pools.Recycle(first);
    pools.Recycle(second);
    // Set after the calls to Acquire, so the first report shows 3 whatever they counted.
    g_quarn_pool_reuses.store(3);

    testing::internal::CaptureStdout();
    cache->ReportCompilerStats();
    // The second report shows what belongs to the window: the reuse count is back to 0, while the
    // number of retained sets is a present state and stays at 2.
    cache->ReportCompilerStats();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(out,
              "Compiler stats: capture queue 0, compile queue 0; queue waits: capture 0.0 ms, "
              "compile 0.0 ms; pools retained 2, reused 3\n"
              "Compiler stats: capture queue 0, compile queue 0; queue waits: capture 0.0 ms, "
              "compile 0.0 ms; pools retained 2, reused 0\n");
    EXPECT_EQ(g_quarn_pool_reuses.load(), 0u);
}

TEST_F(CacheCompilersTest, CompilerStatsCountQueuedTasks) {
    auto cache = MakeCache();
    AsyncCompiler& capture = cache->CaptureCompiler();
    // Held by pointer because a Blocker contains latches, which cannot be moved, and because its
    // task keeps its address while the vector grows.
    std::vector<std::unique_ptr<Blocker>> blockers;
    for (u32 i = 0; i < capture.ThreadCount(); ++i) {
        blockers.push_back(std::make_unique<Blocker>());
        ASSERT_TRUE(capture.Submit(blockers.back()->Task(), false));
    }
    // The blockers have to be off the queue before the three tasks go in, or they would be counted
    // with them.
    for (const auto& blocker : blockers) {
        blocker->WaitStarted();
    }
    std::latch done{3};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(capture.Submit([&done] { done.count_down(); }, false));
    }
    testing::internal::CaptureStdout();
    cache->ReportCompilerStats();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("Compiler stats: capture queue 3, compile queue 0;"), std::string::npos)
        << out;
    // Every worker is released before the wait, so the three queued tasks can run and count the
    // latch down.
    for (const auto& blocker : blockers) {
        blocker->Release();
    }
    done.wait();
    // The workers leave the blockers before they go.
    cache->FinishCompilations();
}

} // namespace
} // namespace Vulkan
