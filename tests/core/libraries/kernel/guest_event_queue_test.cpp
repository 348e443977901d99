// The kernel event-queue entry points called by a guest program of the
// stand-in host through the addresses the runtime resolved for it.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/child_process.h"

namespace {

// Each test starts the host as a child process with one guest program and judges it by its exit
// status and printed text, so nothing of the event queues runs inside the test process itself.
class GuestEventQueues : public testing::Test {
protected:
    void SetUp() override {
        // One of the two variables is enough. The test is skipped only when both are unset, and a
        // variable set to an empty string counts as set.
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
    }

    // The list is taken by value, so the two entries added to it stay out of the caller's list.
    static ::Test::ChildResult RunProgram(const char* program, std::vector<std::string> env = {}) {
        env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
        env.push_back(::Test::kChildSanitizerOptions);
        return ::Test::RunChild({QUARN_HOST_PATH, "--headless", "--program", program}, env);
    }
};

// The added newline fixes where a match ends: "kevent timer: 1" does not match "kevent timer: 10".
// Neither the order of the lines nor the text before a match is checked. A missing line does not
// stop the loop, so one run reports all that are missing.
void ExpectLines(const std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << out;
    }
}

// Both tests of this program use the list, so a changed line has to hold with and without
// spinning. The two kinds of call report the same errors differently: a missing queue is
// 0x80020009 from one and -1 with errno 9 from the other, and a timer at 5 gives 0x80020016 (0x16
// is 22) or errno 22.
const std::vector<std::string> kExpectedLines = {
    // Queues and their names.
    "create 32-byte name: 0",
    "first handle: 262144",
    "kqueue handle: 262145",
    "create 33-byte name: 0x8002003f",
    "create null name: 0x80020016",
    "create null handle: 0x80020016",
    "delete queue: 0",
    "delete deleted queue: 0x80020009",
    // Waits and user events.
    "poll empty: 0x8002003c",
    "poll empty delivered: 0",
    "wait count 0: 0x80020016",
    "wait null list: 0x8002000e",
    "user: 1 event, udata 0xb",
    "user again: 1 event, udata 0xb",
    "delete user: 0",
    "edge: 1 event, id 2",
    "edge again: 0x8002003c",
    "trigger missing: 0x80020002",
    "delete missing: 0x80020002",
    "add to missing queue: 0x80020009",
    "user data of null: 0x80020016",
    // Timers.
    "timer: 1 event, id 7, filter -7, data 3, udata 0x77",
    "delete deleted timer: 0x80020002",
    "add small hr timer: 0",
    "delete other hr timer: 0x80020002",
    "delete small hr timer: 0",
    "small hr timer: 1 event, id 3, udata 0x33",
    "add hr timer: 0",
    "hr timer: 1 event, id 4, filter -15, data 1",
    "delete fired hr timer: 0x80020002",
    "add hr timer without span: 0x80020016",
    "add hr timer with span at 5: 0x80020016",
    // The BSD-style calls and the guest's errno.
    "kevent missing queue: -1 errno 9",
    "kevent add: 0",
    "kevent trigger: 1, udata 0x55",
    "kevent delete missing: -1 errno 2",
    "kevent long wait: 1",
    "kevent hr timer: 1, id 9, filter -15",
    "kevent hr timer at 5: -1 errno 22",
    "kevent timer: 1",
};

TEST_F(GuestEventQueues, EntryPointsAsTheGameCallsThem) {
    const auto result = RunProgram("event-queues", {"QUARN_GPU_LOG=info"});
    // A child that did not exit by itself ends the test here, before its status and output are
    // compared.
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectLines(result.out, kExpectedLines);
    // The number in the logged name is the handle expected above as "kqueue handle: 262145", so a
    // change in how handles are counted breaks both checks.
    EXPECT_NE(result.err.find("kqueue created with name kqueue262145\n"), std::string::npos);
    EXPECT_NE(result.err.find("Event queue name exceeds 32 bytes!\n"), std::string::npos);
    EXPECT_NE(result.err.find("Unsupported event filter Read\n"), std::string::npos);
}

// The same calls give the same results when waits watch the queue first and
// every trigger wakes every waiter.
TEST_F(GuestEventQueues, SpinningWaitsDeliverTheSame) {
    const auto result = RunProgram(
        "event-queues", {"QUARN_EQUEUE_SPIN_US=300", "QUARN_EQUEUE_ALWAYS_NOTIFY=1",
                         "QUARN_EQUEUE_STATS=1"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectLines(result.out, kExpectedLines);
}

TEST_F(GuestEventQueues, EveryShortTimerFires) {
    const auto result = RunProgram("event-queue-stress");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The program counts the timers itself. The whole summary line has to match, so a single lost
    // timer, 9999 of 10000, fails the test.
    EXPECT_NE(result.out.find("stress: 10000 of 10000 timers fired\n"), std::string::npos)
        << result.out;
}

} // namespace
