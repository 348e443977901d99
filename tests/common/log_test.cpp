/*
 * Checks logging, assertions, environment switches, error texts and thread names by their visible
 * results: captured stderr, the exit status of a child process, or returned values. Captured
 * output is compared only after the threads writing it have been joined. The assertion and switch
 * tests change state that outlives a single call, quarn_assert_throws and an environment variable,
 * and put it back at their end so that later tests start from the defaults.
 */
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/error.h"
#include "common/log.h"
#include "common/thread.h"

namespace {

using Common::Log::Level;

TEST(LogThreshold, OnlyExactLowerCaseNamesCount) {
    // Every value that is not an exact name falls back to Warning, be it unset, capitalised or
    // followed by a space.
    const struct {
        const char* value;
        Level expected;
    } cases[] = {
        {nullptr, Level::Warning}, {"", Level::Warning},       {"Debug", Level::Warning},
        {"debug", Level::Debug},   {"trace", Level::Trace},    {"info", Level::Info},
        {"error", Level::Error},   {"critical", Level::Critical}, {"debug ", Level::Warning},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::ParseThreshold(c.value), c.expected)
            << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(LogWrite, FormatsOneLineWithTheFileNameOnly) {
    testing::internal::CaptureStderr();
    // The path is cut after its last slash, so "a/b/c" prints as "c", while a path without a slash
    // is kept whole.
    Common::Log::Write("Render", Level::Info, "a/b/c", 12, "Run", "ready");
    // The percent signs must come out unchanged, so the text must never be used as a printf
    // format.
    Common::Log::Write("Lib.GnmDriver", Level::Error, "noslash.cpp", 3, "F", "100%s done %d");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "GPU [Render] <Info> c:12 Run: ready\n"
                   "GPU [Lib.GnmDriver] <Error> noslash.cpp:3 F: 100%s done %d\n");
}

// Formatting a value of this type raises the counter it points to, which reveals whether a log
// call got as far as building its text.
struct CountsFormatting {
    int* count;
};

} // namespace

// A specialization cannot be declared inside the unnamed namespace, so that namespace is closed
// before it and reopened after. Parsing of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int> {
    auto format(const CountsFormatting& value, fmt::format_context& context) const {
        ++*value.count;
        return fmt::formatter<int>::format(0, context);
    }
};

namespace {

TEST(LogWrite, LinesBelowTheThresholdAreNeverFormatted) {
    // Clears a level the caller's environment may carry, because the count of 1 below relies on
    // the Warning default.
    unsetenv("QUARN_GPU_LOG");
    int formatted = 0;
    testing::internal::CaptureStderr();
    LOG_TRACE("Render", "trace {}", CountsFormatting{&formatted});
    LOG_INFO("Render", "info {}", CountsFormatting{&formatted});
    LOG_WARNING("Render", "warning {}", CountsFormatting{&formatted});
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(formatted, 1);
    EXPECT_NE(out.find("<Warning> log_test.cpp:"), std::string::npos);
    EXPECT_EQ(out.find("trace"), std::string::npos);
}

TEST(LogWrite, LinesFromManyThreadsStayWhole) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread repeats its own letter, 'a' + t, so text mixed in from another
                // thread would break the run of 200 equal characters.
                Common::Log::Write("Core", Level::Warning, "x.cpp", t, "Loop",
                                   std::string(200, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string out = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        // Has to end the test: with npos, end + 1 wraps to 0 and the loop would start over
        // forever.
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        const char letter = line.back();
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, letter));
        ++lines;
        start = end + 1;
    }
    // Four threads with 50 lines each; the number only happens to equal the length of the text.
    EXPECT_EQ(lines, 200u);
}

TEST(Assertions, ThrowWhenTheThreadAskedForIt) {
    quarn_assert_throws = true;
    testing::internal::CaptureStderr();
    try {
        ASSERT_MSG(1 + 1 == 3, "Invalid data format = {}", 7);
        FAIL() << "the assertion did not leave";
    } catch (const std::runtime_error& error) {
        // The exception carries a fixed text. The formatted message with the 7 goes to the log
        // only.
        EXPECT_STREQ(error.what(), "GPU library assertion");
    }
    // Later tests may run on this same thread and expect a failed assertion to end the process.
    quarn_assert_throws = false;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("GPU [Debug] <Critical> log_test.cpp:"), std::string::npos);
    EXPECT_NE(out.find("Assertion Failed!\nInvalid data format = 7"), std::string::npos);
}

TEST(Assertions, OtherThreadsStillEndTheProcess) {
    // The setting belongs to this thread. The one started below begins without it, so its
    // assertion must exit with 23 instead of throwing.
    quarn_assert_throws = true;
    std::thread other{[] {
        EXPECT_EXIT(UNREACHABLE_MSG("path {}", 2), testing::ExitedWithCode(23),
                    "Unreachable code!\npath 2\nSTOP: GPU library assertion failed \\(see GPU "
                    "log above\\)");
    }};
    other.join();
    quarn_assert_throws = false;
}

TEST(Assertions, PlainAssertionEndsWithStatus23) {
    EXPECT_EXIT(ASSERT(false), testing::ExitedWithCode(23),
                "Assertion Failed!\nSTOP: GPU library assertion failed");
}

TEST(Switches, FlagAndNumberReadTheEnvironmentEveryCall) {
    // Numbers are read as leading decimal digits after optional blanks and a sign: "12abc" gives
    // 12, "0x10" stops at the x and gives 0, and a value too large becomes the largest 64-bit
    // long.
    const struct {
        const char* value;
        bool flag;
        long number;
    } cases[] = {
        {"yes", true, 0}, {"1abc", true, 1},  {"no", false, 0},    {"", false, 0},
        {"Yes", false, 0}, {"on", false, 0},  {" 42", false, 42},  {"12abc", true, 12},
        {"abc", false, 0}, {"0x10", false, 0}, {"-7", false, -7},
        {"99999999999999999999999", false, 9223372036854775807L},
    };
    for (const auto& c : cases) {
        setenv("QUARN_TEST_SWITCH", c.value, 1);
        // The default passed in is the opposite of the expected flag, so falling back to it for a
        // variable that is set would fail. The 5 below works the same way, as no row expects it.
        EXPECT_EQ(EmulatorSettingsImpl::Flag("QUARN_TEST_SWITCH", !c.flag), c.flag) << c.value;
        EXPECT_EQ(EmulatorSettingsImpl::Number("QUARN_TEST_SWITCH", 5), c.number) << c.value;
    }
    unsetenv("QUARN_TEST_SWITCH");
    EXPECT_TRUE(EmulatorSettingsImpl::Flag("QUARN_TEST_SWITCH", true));
    EXPECT_EQ(EmulatorSettingsImpl::Number("QUARN_TEST_SWITCH", 5), 5);
}

TEST(Switches, VblankFrequency) {
    EXPECT_EQ(EmulatorSettingsImpl::ParseVblankFrequency(nullptr), 60u);
    // Unset means 60, but a value that is set and is not a positive number selects 480.
    EXPECT_EQ(EmulatorSettingsImpl::ParseVblankFrequency("0"), 480u);
    EXPECT_EQ(EmulatorSettingsImpl::ParseVblankFrequency("-5"), 480u);
    EXPECT_EQ(EmulatorSettingsImpl::ParseVblankFrequency("fast"), 480u);
    EXPECT_EQ(EmulatorSettingsImpl::ParseVblankFrequency("75"), 75u);
}

TEST(Switches, FrameLimit) {
    // A valid fps decides alone, so "0" gives 0 even with vblank "0". "-1" and "x" count as not
    // set, and then the display rate applies only if the vblank value is set but not a positive
    // number.
    struct Case {
        const char* fps;
        const char* vblank;
        u32 limit;
    };
    // The display runs at 75 Hz; only fast vblank mode asks it.
    const Case cases[] = {{"30", nullptr, 30},  {"0", "0", 0},      {nullptr, nullptr, 0},
                          {nullptr, "60", 0},   {nullptr, "0", 75}, {"-1", "-3", 75},
                          {"x", "fast", 75}};
    for (const Case& test : cases) {
        EXPECT_EQ(EmulatorSettingsImpl::ParseFrameLimit(test.fps, test.vblank, [] { return 75u; }),
                  test.limit)
            << (test.fps ? test.fps : "unset") << " " << (test.vblank ? test.vblank : "unset");
    }
    // The rate taken from the display is capped: 144 becomes 120.
    EXPECT_EQ(EmulatorSettingsImpl::ParseFrameLimit(nullptr, "0", [] { return 144u; }), 120u);
}

TEST(Errors, NativeErrorText) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    // Set directly before the call that reads it, since other library calls in between could
    // overwrite errno.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
}

TEST(Threads, LongNamesAreCutToWhatTheSystemKeeps) {
    std::thread worker{[] {
        // Linux keeps 16 bytes including the terminator, so 15 characters remain. The 32 byte
        // buffer shows that the cut does not come from reading the name back.
        Common::SetCurrentThreadName("Ferrule:GpuCommandProcessor");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_STREQ(name, "Ferrule:GpuComm");
    }};
    worker.join();
}

} // namespace
