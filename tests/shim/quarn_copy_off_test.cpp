// The copy pool with no threads: everything runs on the calling thread.

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shim/quarn_copy.h"

namespace {

void NoteThread(const QuarnCopy::Item& item) {
    *static_cast<std::thread::id*>(item.context) = std::this_thread::get_id();
}

// The pool reads its switches when it is made, at the first call.
TEST(CopyPoolOff, WithNoThreadsEveryOperationRunsOnTheCaller) {
    setenv("QUARN_COPY_THREADS", "0", 1);
    EXPECT_FALSE(QuarnCopy::Enabled());
    unsetenv("QUARN_COPY_THREADS");
    EXPECT_EQ(QuarnCopy::WorkerCount(), 0u);

    const auto caller = std::this_thread::get_id();
    std::thread::id async_thread;
    QuarnCopy::Async([&async_thread] { async_thread = std::this_thread::get_id(); });
    EXPECT_EQ(async_thread, caller);

    std::thread::id copy_thread;
    QuarnCopy::QueueCopy({NoteThread, &copy_thread, 0, nullptr, 16, nullptr});
    EXPECT_EQ(copy_thread, caller);

    std::vector<u64> order;
    QuarnCopy::ParallelFor(4, [&order](u64 i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<u64>{0, 1, 2, 3}));

    bool after = false;
    QuarnCopy::AfterCopies([&after] { after = true; });
    EXPECT_TRUE(after);
    QuarnCopy::WaitAsync();
    EXPECT_TRUE(QuarnCopy::Idle());
}

} // namespace
