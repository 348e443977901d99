/*
 * Drives an interrupt controller through registration, signalling and removal of handlers.
 * Handlers are kept by interrupt id and owner, and a signal runs those of its id, either on the
 * raising thread or on a separate interrupt thread chosen when the controller is made. Most tests
 * build their own controller and compare the order of the calls, while the last one shares the
 * singleton between threads. Misuse is checked twice, as an exception and as a process exit.
 */
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/platform.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;

// Handlers append to one list through a captured pointer, so the recorder must stay alive while
// they can run. The list has no lock and is used only with controllers that deliver on the raising
// thread.
struct Recorder {
    std::vector<std::string> calls;

    Platform::IrqHandler Handler(std::string name) {
        return [this, name](InterruptId) { calls.push_back(name); };
    }
};

TEST(IrqController, SignalWithoutHandlersDoesNothing) {
    IrqController irq{false};
    irq.Signal(InterruptId::GpuIdle);
    irq.SignalAsync(InterruptId::GpuIdle);
}

TEST(IrqController, OneShotHandlersRunOnePerSignalInOrder) {
    IrqController irq{false};
    Recorder recorder;
    int owner = 0;
    irq.Register(InterruptId::GfxFlip, recorder.Handler("persistent"), &owner);
    // One-shot handlers queue up behind the persistent one and each signal uses up one of them.
    // The three signals give persistent and first, persistent and second, then persistent alone.
    irq.AddOneShotHandler(InterruptId::GfxFlip, recorder.Handler("first"));
    irq.AddOneShotHandler(InterruptId::GfxFlip, recorder.Handler("second"));
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"persistent", "first"}));
    irq.Signal(InterruptId::GfxFlip);
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"persistent", "first", "persistent",
                                                        "second", "persistent"}));
}

TEST(IrqController, NothingIsLatched) {
    IrqController irq{false};
    Recorder recorder;
    // Raised before any handler exists, so it is lost: the handler added next must wait for a new
    // signal of the same id, and one for another id does not use it up.
    irq.Signal(InterruptId::GfxFlip);
    irq.AddOneShotHandler(InterruptId::GfxFlip, recorder.Handler("late"));
    EXPECT_TRUE(recorder.calls.empty());
    irq.Signal(InterruptId::GpuIdle);
    EXPECT_TRUE(recorder.calls.empty());
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"late"}));
}

TEST(IrqController, OwnersAndUnregistering) {
    IrqController irq{false};
    Recorder recorder;
    int queue = 0;
    irq.Register(InterruptId{42}, recorder.Handler("event 42"), &queue);
    irq.Register(InterruptId::GfxEop, recorder.Handler("eop"), &queue);
    irq.Register(InterruptId::GfxEop, recorder.Handler("eop null owner"), nullptr);
    // Nothing is registered for this id, and removing from it is accepted quietly.
    irq.Unregister(InterruptId::GpuIdle, &queue);
    // Id 64 runs both GfxEop handlers and id 42 adds the third call, which is why the size is 3
    // with "event 42" last.
    irq.Signal(InterruptId{64});
    irq.Signal(InterruptId{42});
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls.back(), "event 42");

    // Removal matches the owner, so the handler registered under a null owner stays.
    irq.Unregister(InterruptId::GfxEop, &queue);
    recorder.calls.clear();
    irq.Signal(InterruptId::GfxEop);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"eop null owner"}));

    // Makes a failed assertion throw instead of ending the process. It is switched off again below
    // because the death tests rely on the exit.
    quarn_assert_throws = true;
    EXPECT_THROW(irq.Register(InterruptId::GfxEop, recorder.Handler("again"), nullptr),
                 std::runtime_error);
    // 64 was accepted above, so 65 is the first id past the end.
    EXPECT_THROW(irq.Signal(InterruptId{65}), std::runtime_error);
    EXPECT_THROW(irq.Register(InterruptId{65}, recorder.Handler("x"), nullptr),
                 std::runtime_error);
    EXPECT_THROW(irq.Unregister(InterruptId{100}, nullptr), std::runtime_error);
    quarn_assert_throws = false;
}

TEST(IrqControllerDeathTest, AssertionMessages) {
    IrqController irq{false};
    // The statement runs in a child process, so what it registers or breaks does not reach the
    // controller here.
    EXPECT_EXIT(irq.Signal(InterruptId{65}), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnexpected IRQ signaled");
    EXPECT_EXIT(
        {
            irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, nullptr);
            irq.Register(InterruptId::GpuIdle, [](InterruptId) {}, nullptr);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nThe handler is already registered!");
}

TEST(IrqController, AsyncDeliveryKeepsOrderOnTheInterruptThread) {
    IrqController irq{true};
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<InterruptId, std::string>> delivered;
    const auto record = [&](InterruptId id) {
        // Linux thread names hold at most 16 bytes, counting the terminating zero.
        std::array<char, 16> name{};
        pthread_getname_np(pthread_self(), name.data(), name.size());
        // The handler runs on the interrupt thread while the test reads the list, so both sides
        // take the mutex.
        std::scoped_lock lock{mutex};
        delivered.emplace_back(id, name.data());
        done.notify_one();
    };
    irq.Register(InterruptId{3}, record, nullptr);
    irq.Register(InterruptId{5}, record, nullptr);
    irq.SignalAsync(InterruptId{3});
    irq.SignalAsync(InterruptId{3});
    irq.SignalAsync(InterruptId{5});

    std::unique_lock lock{mutex};
    // The size is checked under the lock before sleeping, so deliveries that finished before this
    // point are not missed.
    done.wait(lock, [&] { return delivered.size() == 3; });
    const std::vector<std::pair<InterruptId, std::string>> expected{
        {InterruptId{3}, "quarn:Irq"}, {InterruptId{3}, "quarn:Irq"}, {InterruptId{5}, "quarn:Irq"}};
    EXPECT_EQ(delivered, expected);
}

TEST(IrqController, SynchronousDeliveryRunsOnTheRaisingThread) {
    IrqController irq{false};
    std::thread::id ran_on;
    irq.Register(InterruptId::Compute2RelMem, [&](InterruptId) { ran_on = std::this_thread::get_id(); },
                 nullptr);
    // Without an interrupt thread the handler has finished when this returns, so ran_on can be
    // read without a lock.
    irq.SignalAsync(InterruptId::Compute2RelMem);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The default controller reads the switch when it is made: "1" delivers on
// the interrupt thread, anything else on the raising thread.
TEST(IrqController, AsyncSwitchChoosesTheDeliveringThread) {
    const struct {
        const char* value; // null: unset
        bool async;
    } rows[] = {{"1", true}, {"0", false}, {nullptr, false}};
    for (const auto& row : rows) {
        if (row.value != nullptr) {
            setenv("QUARN_ASYNC_IRQ", row.value, 1);
        } else {
            unsetenv("QUARN_ASYNC_IRQ");
        }
        // Made inside the loop, after the variable is set, because the switch is read at
        // construction.
        IrqController irq;
        // Waiting on the future covers both rows: it is ready at once for delivery on this thread
        // and blocks until the interrupt thread has run otherwise.
        std::promise<std::thread::id> ran_on;
        irq.Register(InterruptId::Compute1RelMem,
                     [&](InterruptId) { ran_on.set_value(std::this_thread::get_id()); }, nullptr);
        irq.SignalAsync(InterruptId::Compute1RelMem);
        EXPECT_EQ(ran_on.get_future().get() != std::this_thread::get_id(), row.async)
            << (row.value != nullptr ? row.value : "unset");
    }
    unsetenv("QUARN_ASYNC_IRQ");
}

// The controller's first use may come from several threads at once (the
// driver's registration and the GPU thread's idle signal): all see one controller.
TEST(IrqController, ConcurrentFirstUseSharesOneController) {
    constexpr int kThreads = 8;
    std::array<IrqController*, kThreads> seen{};
    std::array<int, kThreads> owners{};
    std::atomic<int> calls{0};
    {
        // The threads join when this vector is destroyed, so the enclosing block has to end before
        // seen is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                seen[i] = Common::Singleton<IrqController>::Instance();
                // Each thread passes the address of its own slot as owner; one shared owner would
                // be refused as a duplicate for the id.
                seen[i]->Register(InterruptId{20}, [&](InterruptId) { ++calls; }, &owners[i]);
            });
        }
    }
    for (IrqController* controller : seen) {
        EXPECT_EQ(controller, seen[0]);
    }
    seen[0]->Signal(InterruptId{20});
    EXPECT_EQ(calls.load(), kThreads);
}

} // namespace
