// The real runtime loaded by the stand-in host, run as a separate process.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/child_process.h"

namespace {

bool HaveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

Test::ChildResult RunHost(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), QUARN_HOST_PATH);
    env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
    // The host's own fault handler decides what a guest fault does.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
    return Test::RunChild(args, env);
}

class HostProcess : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay()) {
            GTEST_SKIP() << "no display";
        }
    }
};

TEST_F(HostProcess, ClosingTheWindowEndsWithStatusZero) {
    for (const char* order : {"--headless", "--init-first"}) {
        const auto result = RunHost({"--headless", order, "--seconds", "0.3"},
                                    {"QUARN_GPU_LOG=info", "QUARN_WINDOW_IDLE_BACKOFF=0"});
        EXPECT_TRUE(result.exited) << order;
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("GPU [Frontend] <Info> window_sdl.cpp:"), std::string::npos);
        EXPECT_NE(result.err.find("Window 1280x720 on x11"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("RunWindow: Window closed by user\n"), std::string::npos);
        EXPECT_NE(result.out.find("Window: events every 2 ms (QUARN_WINDOW_IDLE_BACKOFF=0)\n"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(HostProcess, InfoLinesStayBelowTheDefaultThreshold) {
    const auto result = RunHost({"--headless", "--seconds", "0.2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.find("Window closed by user"), std::string::npos);
    EXPECT_NE(result.out.find("Window: events every 2 ms, 8 ms without the focus"),
              std::string::npos);
}

TEST_F(HostProcess, EntryPointTable) {
    const auto result = RunHost({"--headless", "--program", "symbols"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The graphics driver's 254, video out's 30, the event queues' 17 and the movie player's 26.
    EXPECT_NE(result.out.find("symbols: 327\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("resolve 'b0xyllnVY-I': found\n"), std::string::npos);
    EXPECT_NE(result.out.find("resolve '': null\n"), std::string::npos);
    EXPECT_NE(result.out.find("resolve '#libSceGnmDriver': null\n"), std::string::npos);
}

// The demo title as the README runs it: every frame's fence and flip reach
// the guest, and the title ends the process cleanly.
TEST_F(HostProcess, DemoTitleCompletesEveryFrame) {
    const auto result = RunHost({"--headless", "--frames", "3"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Demo: 3 frames completed, each with its fence and flip\n"),
              std::string::npos)
        << result.out;
}

TEST_F(HostProcess, FailedAssertionEndsWithStatus23) {
    const auto result = RunHost({"--headless", "--program", "assert"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 23);
    EXPECT_NE(result.err.find("GPU [Debug] <Critical> assert.cpp:28 assert_fail_debug_msg: "
                              "Assertion Failed!\nguest asked for a failed assertion\n"
                              "STOP: GPU library assertion failed (see GPU log above)\n"),
              std::string::npos)
        << result.err;
}

TEST_F(HostProcess, FailedAssertionThrowsWhenAsked) {
    const auto result = RunHost({"--headless", "--program", "assert-throws"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("caught: GPU library assertion\n"), std::string::npos);
    EXPECT_EQ(result.err.find("STOP:"), std::string::npos);
}

TEST_F(HostProcess, FaultNobodyTakesEndsTheProcess) {
    const auto result = RunHost({"--headless", "--program", "fault"});
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.status, SIGSEGV);
    EXPECT_NE(result.out.find("writing to a protected page"), std::string::npos);
}

TEST(HostOptions, BadOptionsAreRefused) {
    const auto result = RunHost({"--program", "no-such-program"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(RunHost({"--size", "big"}).status, 2);
    EXPECT_EQ(RunHost({"--frames", "many"}).status, 2);
}

} // namespace
