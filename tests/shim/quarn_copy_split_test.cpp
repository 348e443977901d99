// A large batch split between the waiting caller and the pool.

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shim/quarn_copy.h"

namespace {

void NoteSplitThread(const QuarnCopy::Item& item) {
    *static_cast<std::thread::id*>(item.context) = std::this_thread::get_id();
}

// The pool reads its switches when it is made, at the first call.
TEST(CopyPoolSplit, TheCallerCopiesTheFirstChunkOfASplitBatch) {
    setenv("QUARN_COPY_THREADS", "4", 1);
    setenv("QUARN_COPY_SPLIT_KB", "64", 1);
    ASSERT_EQ(QuarnCopy::WorkerCount(), 4u);
    // Eight items of 60 KiB, 480 KiB in all, over five threads: chunks of
    // about 96 KiB, so two items each.
    std::vector<std::thread::id> threads(8);
    for (std::thread::id& thread : threads) {
        QuarnCopy::QueueCopy({NoteSplitThread, &thread, 0, nullptr, 60 * 1024, nullptr});
    }
    QuarnCopy::WaitAsync();
    unsetenv("QUARN_COPY_THREADS");
    unsetenv("QUARN_COPY_SPLIT_KB");
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], std::this_thread::get_id());
    for (std::size_t i = 2; i < 8; i += 2) {
        EXPECT_EQ(threads[i], threads[i + 1]) << "chunk of items " << i << " and " << i + 1;
    }
}

} // namespace
