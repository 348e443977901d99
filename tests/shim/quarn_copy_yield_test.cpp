// The copy pool with yield loops instead of blocking waits.

#include <atomic>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "shim/quarn_copy.h"

namespace {

// The pool reads its switches when it is made, at the first call.
TEST(CopyPoolYield, WaitsEndWhenTheWorkHas) {
    setenv("QUARN_COPY_THREADS", "2", 1);
    setenv("QUARN_COPY_WAIT_BLOCK", "0", 1);
    ASSERT_TRUE(QuarnCopy::Enabled());
    unsetenv("QUARN_COPY_THREADS");
    // Without blocking waits the scheduler is never told the pool is idle.
    EXPECT_FALSE(QuarnCopy::Idle());
    unsetenv("QUARN_COPY_WAIT_BLOCK");

    std::atomic<u32> finished{0};
    for (u32 i = 0; i < 32; ++i) {
        QuarnCopy::Async([&finished] { finished.fetch_add(1); });
    }
    bool after = false;
    QuarnCopy::AfterCopies([&after, &finished] { after = finished.load() == 32; });
    QuarnCopy::WaitAsync();
    EXPECT_EQ(finished.load(), 32u);
    EXPECT_TRUE(after);
    EXPECT_FALSE(QuarnCopy::Idle());

    std::vector<std::atomic<u32>> calls(5000);
    QuarnCopy::ParallelFor(calls.size(), [&calls](u64 i) { calls[i].fetch_add(1); });
    for (const auto& count : calls) {
        ASSERT_EQ(count.load(), 1u);
    }
}

} // namespace
