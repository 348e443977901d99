#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/signal_dispatch.h"

namespace {

std::vector<int> g_calls;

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
    EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 5}));
}

TEST(SignalDispatch, SecondHandlerForAPriorityIsDropped) {
    Core::SignalDispatch dispatch;
    g_calls.clear();
    EXPECT_TRUE(dispatch.RegisterHandler(Recording<1, false>, 1));
    EXPECT_FALSE(dispatch.RegisterHandler(Recording<2, true>, 1));
    EXPECT_EQ(dispatch.HandlerCount(), 1u);
    EXPECT_FALSE(dispatch.Dispatch(nullptr, nullptr));
    EXPECT_EQ(g_calls, (std::vector<int>{1}));
}

std::atomic<int> g_taken{0};
bool Counting(void*, void* address) {
    if (address != nullptr) {
        g_taken.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}
bool Never(void*, void*) {
    return false;
}

TEST(SignalDispatch, RegistrationWhileFaultsAreDispatched) {
    Core::SignalDispatch dispatch;
    dispatch.RegisterHandler(Counting, 0);
    std::atomic<bool> stop{false};
    std::thread faults{[&] {
        int dummy = 0;
        while (!stop.load()) {
            ASSERT_TRUE(dispatch.Dispatch(nullptr, &dummy));
        }
    }};
    while (g_taken.load() == 0) {
        std::this_thread::yield();
    }
    for (unsigned priority = 1; priority < Core::SignalDispatch::kMaxHandlers; ++priority) {
        dispatch.RegisterHandler(Never, priority);
    }
    const int before = g_taken.load();
    while (g_taken.load() < before + 100) {
        std::this_thread::yield();
    }
    stop.store(true);
    faults.join();
    EXPECT_EQ(dispatch.HandlerCount(), Core::SignalDispatch::kMaxHandlers);
}

} // namespace
