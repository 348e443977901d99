// Fibers used by a guest program of the stand-in host, which finds the
// runtime's resolver with dlsym as a game host does.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/child_process.h"

namespace {

// Starts the host as a child process with a named guest program and judges the run by its output
// and by how it ended. Programs that work must exit with 0 and print the expected lines, while
// programs that break an invariant must die by a signal after their STOP line. Without a display
// the tests are skipped.
class GuestFibers : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
    }

    static ::Test::ChildResult RunProgram(const char* program) {
        return ::Test::RunChild({QUARN_HOST_PATH, "--headless", "--program", program},
                                {"QUARN_CONFIG=/nonexistent/quarn.ini",
                                 ::Test::kChildSanitizerOptions});
    }
};

TEST_F(GuestFibers, RunSwitchReturnAndRaceAsTheGameCallsThem) {
    const auto result = RunProgram("fibers");
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> lines = {
        "run: 0, entry got 0x11 7, returned 5",
        "run on another thread: 0, fiber got 9 there: 1, returned 10",
        "A continues: 0, got 8",
        "switch: 0, returned 30, A idle in B: 1, B idle: 1",
        "race: 0x80590006 and 0",
        "finalise: 0, again: 0x80590006",
    };
    // Each line is searched for on its own, so other output may stand between them and their order
    // is not checked.
    for (const std::string& line : lines) {
        EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line << "\nin:\n"
                                                                  << result.out;
    }
}

TEST_F(GuestFibers, BrokenInvariantsStopTheProcess) {
    const struct {
        const char* program;
        const char* line;
    } cases[] = {
        {"fiber-overflow", "STOP: fiber stack overflow, size=65536\n"},
        {"fiber-entry-returns", "STOP: fiber entry returned without yielding\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.program);
        const auto result = RunProgram(test.program);
        EXPECT_FALSE(result.exited);
        // For a child that did not exit by itself, status holds the signal number.
        EXPECT_EQ(result.status, SIGABRT);
        EXPECT_NE(result.err.find(test.line), std::string::npos) << result.err;
        // This word in the output would mean that the program carried on past the broken
        // invariant.
        EXPECT_EQ(result.out.find("unnoticed"), std::string::npos) << result.out;
    }
}

} // namespace
