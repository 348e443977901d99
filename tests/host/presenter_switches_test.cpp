// Switches of the presentation that are read once per process, each shown by
// a run of the demo title: the device picked by index, and how the presenter
// lands readbacks while it waits for queued frames. Without a switch the
// frames-ahead wait lands them "as each GPU submission finishes".

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "host/child_process.h"

namespace {

TEST(PresenterSwitches, GpuIndexAndFramesAheadWait) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display";
    }
    constexpr const char* kPollLine = "Presenter: frames-ahead wait lands readbacks ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> printed;
        std::size_t poll_lines;
    } runs[] = {
        // Windowed, so that acquisition without its fence and presents without
        // the clear run too, under validation.
        {"index past the devices, polling every 0.25 ms",
         {"--frames", "3"},
         {"QUARN_GPU_ID=1", "QUARN_POLL_ON_COMPLETION=0", "QUARN_ACQUIRE_FENCE=0",
          "QUARN_PRESENT_SKIP_CLEAR=1", "QUARN_VK_VALIDATION=1"},
         {"GPU: selected GPU 1 is not in the device list; choosing automatically\n",
          "Presenter: frames-ahead wait lands readbacks every 0.25 ms\n"},
         1},
        // A test lag on readbacks turns landing them as submissions finish off.
        {"readback test lag", {"--headless", "--frames", "3"}, {"QUARN_TEST_READBACK_LAG=30"},
         {"Presenter: frames-ahead wait lands readbacks every 0.25 ms\n"}, 1},
        // One blocking wait: the choice of how to poll is never made.
        {"no polling while waiting", {"--headless", "--frames", "3"},
         {"QUARN_POLL_WHILE_WAITING=0"}, {}, 0},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<std::string> argv{QUARN_HOST_PATH};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        std::vector<std::string> env = run.env;
        env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
        // The host's own fault handler decides what a guest fault does.
        env.push_back(::Test::kChildSanitizerOptions);
        const ::Test::ChildResult result = ::Test::RunChild(argv, env, 60);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Demo: 3 frames completed, each with its fence and flip"),
                  std::string::npos)
            << result.out;
        for (const std::string& line : run.printed) {
            EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
        }
        EXPECT_EQ(::Test::CountOf(result.out, kPollLine), run.poll_lines) << result.out;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
    }
}

// On a device that runs on the CPU (lavapipe here) a start with sharpening
// on says once what it costs there and how to turn it off; with it off, it
// says nothing of it.
TEST(PresenterSwitches, SharpeningOnACpuDeviceNamesItsCost) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display";
    }
    constexpr const char* kCostLine = "Presenter: sharpening (RCAS) is on; on this Vulkan "
                                      "device, which runs on the CPU, it takes most of each frame";
    const struct {
        const char* rcas;
        std::size_t lines;
    } runs[] = {{"QUARN_RCAS=1", 1}, {"QUARN_RCAS=0", 0}};
    const ::Test::TempFolder home{"quarn_rcas_cost"};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.rcas);
        const ::Test::ChildResult result = ::Test::RunChild(
            {QUARN_HOST_PATH, "--headless", "--frames", "1"},
            {run.rcas, "QUARN_CONFIG=/nonexistent/quarn.ini", "XDG_DATA_HOME=" + home.Path().string(),
             "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
             ::Test::kChildSanitizerOptions},
            120);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("GPU: using llvmpipe"), std::string::npos) << result.out;
        EXPECT_EQ(::Test::CountOf(result.out, kCostLine), run.lines) << result.out;
    }
}

} // namespace
