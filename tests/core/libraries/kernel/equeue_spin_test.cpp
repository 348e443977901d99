// Waits that first watch the queue, with the spin switches on for this process.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"

namespace {

// The switches are read once, at the first wait or trigger of the process.
const bool g_switches_set = [] {
    setenv("QUARN_IRQ_WAIT_SPIN", "500", 1);
    setenv("QUARN_EQUEUE_ALWAYS_NOTIFY", "1", 1);
    return true;
}();

} // namespace

namespace Libraries::Kernel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<EqueueInternal> NewQueue() {
    const OrbisKernelEqueue handle = NextEqueueHandle();
    auto queue = std::make_shared<EqueueInternal>(handle, "spin");
    kqueues.Insert(handle, queue);
    return queue;
}

void Trigger(EqueueInternal& queue, u64 ident) {
    queue.TriggerEvent(ident, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(ident));
}

TEST(KernelEventSpin, InterruptWaitsWatchAfterAGraphicsDelivery) {
    ASSERT_TRUE(g_switches_set);
    testing::internal::CaptureStdout();
    const auto queue = NewQueue();
    for (const u64 ident : {1, 2, 3}) {
        queue->AddEvent(EqueueEvent{OrbisKernelEvent{ident, OrbisKernelEvent::GraphicsCore,
                                                     OrbisKernelEvent::Add, 0, 0, 0}});
    }
    Trigger(*queue, 1);
    OrbisKernelEvent event{};
    ASSERT_EQ(queue->WaitForEvents(&event, 1, 1'000'000), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Equeue: GPU interrupt waits watch 500 us before sleeping "
              "(QUARN_IRQ_WAIT_SPIN=0 or unset: off)\n");

    // This wait spins: a trigger during the spin or the sleep after it is delivered.
    for (const std::chrono::microseconds delay : {100us, 3000us}) {
        auto waiter = std::async(std::launch::async, [&] {
            OrbisKernelEvent delivered{};
            queue->WaitForEvents(&delivered, 1, 1'000'000);
            return delivered.ident;
        });
        std::this_thread::sleep_for(delay);
        Trigger(*queue, 2);
        EXPECT_EQ(waiter.get(), 2u);
    }
    // A time-out shorter than the spin still ends the wait.
    EXPECT_EQ(queue->WaitForEvents(&event, 1, 50), 0);
}

TEST(KernelEventSpin, OnlyAQueueThatJustDeliveredAGraphicsEventIsWatched) {
    ASSERT_TRUE(g_switches_set);
    const auto queue = NewQueue();
    queue->AddEvent(EqueueEvent{OrbisKernelEvent{1, OrbisKernelEvent::GraphicsCore,
                                                 OrbisKernelEvent::Add, 0, 0, 0}});
    queue->AddEvent(
        EqueueEvent{OrbisKernelEvent{2, OrbisKernelEvent::User, OrbisKernelEvent::Add, 0, 0, 0}});
    OrbisKernelEvent event{};
    // Nothing of the graphics core delivered yet: the wait does not watch.
    queue->TriggerEvent(2, OrbisKernelEvent::User, nullptr);
    ASSERT_EQ(queue->WaitForEvents(&event, 1, 1'000'000), 1);
    queue->RemoveEvent(2, OrbisKernelEvent::User);
    EXPECT_EQ(queue->SpinDeliveries(), 0u);

    // Straight after a graphics delivery the next wait watches, and its first
    // look finds the event. A thread held off the processor for the 2 ms the
    // delivery stays recent gets another try.
    for (int attempt = 0; attempt < 20 && queue->SpinDeliveries() == 0; ++attempt) {
        Trigger(*queue, 1);
        ASSERT_EQ(queue->WaitForEvents(&event, 1, 1'000'000), 1);
        Trigger(*queue, 1);
        ASSERT_EQ(queue->WaitForEvents(&event, 1, 1'000'000), 1);
    }
    EXPECT_GT(queue->SpinDeliveries(), 0u);
}

} // namespace
} // namespace Libraries::Kernel
