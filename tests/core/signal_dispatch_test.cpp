/*
 * Checks a dispatcher that asks fault handlers in order of priority, lowest number first, until
 * one returns true. Handlers are plain function pointers, so they report through globals that a
 * test resets before it counts. The last test registers handlers while a second thread keeps
 * dispatching.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/signal_dispatch.h"

namespace {

std::vector<int> g_calls;

// Each pair of arguments makes a separate function, which gives a handler its own id without any
// context pointer.
template <int Id, bool Takes>
bool Recording(void*, void*) {
    g_calls.push_back(Id);
    return Takes;
}

TEST(SignalDispatch, AsksInPriorityOrderAndStopsAtTheFirstTaker) {
    Core::SignalDispatch dispatch;
    g_calls.clear();
    EXPECT_FALSE(dispatch.Dispatch(nullptr, nullptr));
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<1, false>, 1));
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<0, false>, 0));
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<5, true>, 5));
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<9, true>, 9));
    EXPECT_TRUE(dispatch.Dispatch(nullptr, nullptr));
    // Priority 5 takes the fault, so 9 is never asked.
    EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 5}));
}

TEST(SignalDispatch, SecondHandlerForAPriorityIsDropped) {
    Core::SignalDispatch dispatch;
    g_calls.clear();
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<1, false>, 1));
    // The dropped handler would have taken the fault, so the failed dispatch below shows it is not
    // in the list.
    EXPECT_FALSE(dispatch.RegisterHandler(Recording<2, true>, 1));
    EXPECT_EQ(dispatch.HandlerCount(), 1u);
    EXPECT_FALSE(dispatch.Dispatch(nullptr, nullptr));
    EXPECT_EQ(g_calls, (std::vector<int>{1}));
}

std::atomic<int> g_declined{0};
bool Declining(void*, void*) {
    g_declined.fetch_add(1, std::memory_order_relaxed);
    return false;
}
bool Taking(void*, void* address) {
    return address != nullptr;
}

// Handlers are added in front of the one that takes every fault while another
// thread dispatches, so every dispatch walks a list that registration is
// replacing; there is no limit on how many may be added.
TEST(SignalDispatch, RegistrationWhileFaultsAreDispatched) {
    constexpr u32 kAdded = 100;
    Core::SignalDispatch dispatch;
    // Priority 100 sorts behind the added 0 to 99, so this taker is asked last and a miss means
    // the walk lost it.
    ASSERT_TRUE(dispatch.RegisterHandler(Taking, kAdded));
    std::atomic<bool> stop{false};
    std::atomic<u64> dispatches{0};
    std::atomic<u64> missed{0};
    std::thread faults{[&] {
        int fault = 0;
        while (!stop.load()) {
            if (!dispatch.Dispatch(nullptr, &fault)) {
                missed.fetch_add(1);
            }
            dispatches.fetch_add(1);
        }
    }};
    // Waits until the other thread has completed one more dispatch, which keeps registrations and
    // dispatches interleaved.
    const auto next_dispatch = [&] {
        const u64 seen = dispatches.load();
        while (dispatches.load() == seen) {
            std::this_thread::yield();
        }
    };
    next_dispatch();
    for (u32 priority = 0; priority < kAdded; ++priority) {
        EXPECT_TRUE(dispatch.RegisterHandler(Declining, priority));
        next_dispatch();
    }
    stop.store(true);
    faults.join();
    EXPECT_EQ(missed.load(), 0u);
    EXPECT_EQ(dispatch.HandlerCount(), kAdded + 1);

    // Reset after the join, so the count comes from the single dispatch below: 100 handlers
    // decline before the taker.
    g_declined = 0;
    int fault = 0;
    EXPECT_TRUE(dispatch.Dispatch(nullptr, &fault));
    EXPECT_EQ(g_declined.load(), static_cast<int>(kAdded));
}

} // namespace
