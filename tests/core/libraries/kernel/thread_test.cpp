/*
 * Takes a kernel thread object through its life: starting, stopping, joining, restarting and being
 * destroyed, also from within its own body. The bodies run on real threads and report their
 * progress through promises and atomics that belong to the test, which waits on them instead of
 * sleeping. A body that has to stay alive blocks in WaitForStop, so it ends only after a stop
 * request. What a body refers to must outlive it, which the tests ensure by joining the thread or
 * destroying it first.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "core/libraries/kernel/thread.h"

namespace {

using Libraries::Kernel::Thread;

// Blocks the calling body until its owner asks it to stop.
void WaitForStop(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock{mutex};
    // Nobody notifies this condition and its predicate stays false, so the stop token alone ends
    // the wait. A stop requested before the call makes it return at once.
    wake.wait(lock, stop, [] { return false; });
}

TEST(KernelThread, JoinOfAThreadNeverStartedReturnsAtOnce) {
    Thread thread;
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
    // Finished means that a body has run to its end, so a thread without a body is neither
    // joinable nor finished.
    EXPECT_FALSE(thread.Finished());
}

TEST(KernelThread, HostKnowsTheThreadBeforeTheBodyRuns) {
    std::promise<std::string> name;
    Thread thread;
    thread.Run([&name](std::stop_token) { name.set_value(Common::GetCurrentThreadName()); });
    EXPECT_EQ(name.get_future().get(), "quarn:hle");
    // The promise is fulfilled while the body is still running, so Finished is certain only after
    // this join.
    thread.Join();
    EXPECT_TRUE(thread.Finished());
    EXPECT_FALSE(thread.Joinable());
}

TEST(KernelThread, DestroyingARunningThreadStopsAndJoinsIt) {
    std::atomic<bool> ended{false};
    std::promise<void> running;
    {
        Thread thread;
        thread.Run([&](std::stop_token stop) {
            running.set_value();
            WaitForStop(stop);
            ended = true;
        });
        // Without this wait the scope could end before the body had started, and the test would
        // not cover a running thread.
        running.get_future().wait();
    }
    // True only if the destructor did both: without the stop request the body would not return,
    // and without the join this could be read too early.
    EXPECT_TRUE(ended);
}

// A body that joins its own thread at its end while the owner stops and joins
// the same thread: the body must leave the handle to the owner, which then
// really waits for the body.
TEST(KernelThread, SelfJoinLeavesTheJoinToTheOwner) {
    Thread thread;
    std::promise<void> self_joined;
    std::atomic<bool> body_done{false};
    thread.Run([&](std::stop_token stop) {
        // This runs on the thread being joined, so it has to return instead of waiting for itself.
        thread.Join();
        self_joined.set_value();
        WaitForStop(stop);
        body_done = true;
    });
    self_joined.get_future().wait();
    ASSERT_TRUE(thread.Joinable());
    thread.RequestStop();
    thread.Join();
    // Shows that the owner's join waited for the body and was not cut short by the earlier
    // self-join.
    EXPECT_TRUE(body_done);
    EXPECT_FALSE(thread.Joinable());
}

TEST(KernelThread, BodyDestroyingItsOwnThreadDoesNotDeadlock) {
    auto owned = std::make_unique<Thread>();
    std::promise<void> released;
    std::promise<void> started;
    auto started_future = started.get_future();
    owned->Run([&](std::stop_token) {
        // Holds the body back until Run has returned on the test's thread. Otherwise the object
        // could be destroyed while Run was still using it.
        started_future.wait();
        owned.reset();
        // Reached through the lambda's captures after the Thread is gone, so the running body must
        // not be stored in a way that dies with the object.
        released.set_value();
    });
    started.set_value();
    released.get_future().wait();
    EXPECT_EQ(owned, nullptr);
}

TEST(KernelThread, RunAgainStopsAndJoinsThePreviousBodyFirst) {
    Thread thread;
    std::atomic<bool> first_ended{false};
    std::promise<void> first_running;
    thread.Run([&](std::stop_token stop) {
        first_running.set_value();
        WaitForStop(stop);
        first_ended = true;
    });
    first_running.get_future().wait();

    std::promise<bool> first_ended_at_start;
    thread.Run([&](std::stop_token stop) {
        // Read as the second body's first step, so it is true only if Run waited for the first
        // body to end before starting this one.
        first_ended_at_start.set_value(first_ended.load());
        WaitForStop(stop);
    });
    EXPECT_TRUE(first_ended_at_start.get_future().get());
    // The first body's end does not mark the second one finished.
    EXPECT_FALSE(thread.Finished());
    thread.RequestStop();
    thread.Join();
    EXPECT_TRUE(thread.Finished());
}

TEST(KernelThread, BodyOwnsWhatItWasGiven) {
    auto value = std::make_unique<int>(42);
    std::promise<int> seen;
    Thread thread;
    // The captured unique_ptr makes this lambda move-only, so Run has to take a body without
    // copying it. There is no explicit join: seen is declared before the thread and therefore
    // outlives it.
    thread.Run([value = std::move(value), &seen](std::stop_token) { seen.set_value(*value); });
    EXPECT_EQ(seen.get_future().get(), 42);
}

TEST(KernelThread, RunAfterJoinStartsAgain) {
    Thread thread;
    std::atomic<int> runs{0};
    for (int round = 0; round < 2; ++round) {
        thread.Run([&runs](std::stop_token) { ++runs; });
        thread.Join();
    }
    EXPECT_EQ(runs, 2);
}

} // namespace
