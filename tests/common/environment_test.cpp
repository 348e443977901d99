// The test programs' environment: read on one thread while another adds and
// removes variables, as tests do while the runtime's threads read switches.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Environment, ReadersOnOtherThreadsSeeTheVariablesOthersLeaveAlone) {
    setenv("QUARN_TEST_STEADY", "kept", 1);
    std::atomic<bool> done{false};
    std::atomic<int> missed{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const char* value = std::getenv("QUARN_TEST_STEADY");
            if (value == nullptr || std::string{value} != "kept") {
                missed.fetch_add(1, std::memory_order_relaxed);
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Each new variable may move the table; each removal shifts the entries
    // after it, the steady one among them.
    for (int round = 0; round < 2000 || reads.load() < 1000; ++round) {
        const std::string name = "QUARN_TEST_PASSING_" + std::to_string(round % 64);
        setenv(name.c_str(), "1", 1);
        if (round % 64 == 63) {
            for (int i = 0; i < 64; ++i) {
                unsetenv(("QUARN_TEST_PASSING_" + std::to_string(i)).c_str());
            }
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(missed.load(), 0) << "of " << reads.load() << " reads";
    unsetenv("QUARN_TEST_STEADY");
}

} // namespace
