// Video out switches read once per process, each test in a process of its
// own: the frame log of a run, read back once the driver has closed, and on
// a full disk; flips after the GPU or after the renderer finishes; the
// internal size; presenting without the swap thread.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/captured_output.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_out_fixture.h"

namespace {

// The log's switch is read once, at the first logged event of the process.
const std::string g_log_path = [] {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quarn-frame-log-" + std::to_string(::getpid()) + ".txt"))
                                 .string();
    setenv("QUARN_FRAME_LOG", path.c_str(), 1);
    return path;
}();

} // namespace

namespace VideoOutTest {
namespace {

// Far fewer lines than the log writes out on its own: only the close flushes them.
TEST_F(VideoOutFixture, TheLastLinesAreInTheFileOnceTheDriverCloses) {
    for (int i = 0; i < 3; ++i) {
        sceVideoOutWaitVblank(handle);
    }
    SceVideoOutVblankStatus status{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(handle, &status), ORBIS_OK);
    driver.reset();

    std::ifstream in{g_log_path};
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(g_log_path);
    const std::string log = text.str();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the last line is whole";
    std::istringstream lines{log};
    std::string line;
    u64 vblanks = 0;
    while (std::getline(lines, line)) {
        char kind = 0;
        double since_start = 0;
        double since_last = 0;
        long long microseconds = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "%c %lf %lf %lld", &kind, &since_start, &since_last,
                              &microseconds),
                  4)
            << line;
        vblanks += kind == 'V' ? 1 : 0;
    }
    EXPECT_GE(vblanks, status.count);
}

// On a full disk (stood in for by /dev/full) the log says once that it
// cannot be written, and writes no more.
class FullDiskFrameLogFixture : public VideoOutFixture {
protected:
    void SetUp() override {
        setenv("QUARN_FRAME_LOG", "/dev/full", 1);
        testing::internal::CaptureStderr();
        VideoOutFixture::SetUp();
    }
};

TEST_F(FullDiskFrameLogFixture, AFailedWriteIsOneLine) {
    for (int i = 0; i < 3; ++i) {
        sceVideoOutWaitVblank(handle);
    }
    // The driver's close writes out the lines held so far.
    driver.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line =
        "Frame log /dev/full cannot be written: No space left on device; no more lines are written";
    std::size_t lines = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

// Also read once a process: with the switch on, each flip waits for its
// frame's GPU work before its status changes.
TEST_F(VideoOutFixture, FlipAfterGpuWaitsForEachFlipsFrame) {
    setenv("QUARN_FLIP_AFTER_GPU", "1", 1);
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), ORBIS_OK);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 2), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(2));
    const std::string printed = ::Test::CapturedStdout();
    unsetenv("QUARN_FLIP_AFTER_GPU");
    EXPECT_EQ(presenter.waited_until_rendered.load(), 2u);
    EXPECT_NE(printed.find("VideoOut: flips complete after the frame's GPU work: on "
                           "(QUARN_FLIP_AFTER_GPU)\n"),
              std::string::npos)
        << printed;
}

// The port's size is read once too, when the driver is first made: set
// before this test's driver, it is the size the port reports.
class InternalSizeFixture : public VideoOutFixture {
protected:
    void SetUp() override {
        setenv("QUARN_INTERNAL_WIDTH", "1280", 1);
        setenv("QUARN_INTERNAL_HEIGHT", "720", 1);
        VideoOutFixture::SetUp();
    }
    void TearDown() override {
        VideoOutFixture::TearDown();
        unsetenv("QUARN_INTERNAL_WIDTH");
        unsetenv("QUARN_INTERNAL_HEIGHT");
    }
};

TEST_F(InternalSizeFixture, ThePortReportsTheInternalSize) {
    SceVideoOutResolutionStatus resolution{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(handle, &resolution), ORBIS_OK);
    EXPECT_EQ(resolution.full_width, 1280u);
    EXPECT_EQ(resolution.full_height, 720u);
    EXPECT_EQ(resolution.pane_width, 1280u);
    EXPECT_EQ(resolution.pane_height, 720u);
}

// Read once too, when the driver is made: with the present thread off, the
// presenter is called on the thread that performs the flip, not on the swap
// thread.
class PresentThreadOffFixture : public VideoOutFixture {
protected:
    void SetUp() override {
        setenv("QUARN_PRESENT_THREAD", "0", 1);
        VideoOutFixture::SetUp();
    }
    void TearDown() override {
        VideoOutFixture::TearDown();
        unsetenv("QUARN_PRESENT_THREAD");
    }
};

TEST_F(PresentThreadOffFixture, FlipsPresentOnTheFlippingThread) {
    ASSERT_EQ(RegisterDisplayBuffers(1), 0);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(presenter.presented.load(), 1u);
    const std::string thread = presenter.PresentThread();
    EXPECT_FALSE(thread.empty());
    EXPECT_NE(thread, "quarn:Present");
}

// With the finish switch, each flip first waits for all of the renderer's
// work; the renderer here counts the waits.
class FinishAtFlipFixture : public VideoOutFixture {
protected:
    class CountingRasterizer final : public AmdGpu::NullRasterizer {
    public:
        void Finish() override {
            ++finishes;
        }
        std::atomic<u32> finishes{0};
    };

    void SetUp() override {
        setenv("QUARN_FINISH_AT_FLIP", "1", 1);
        VideoOutFixture::SetUp();
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = &rasterizer; });
    }
    void TearDown() override {
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        VideoOutFixture::TearDown();
        unsetenv("QUARN_FINISH_AT_FLIP");
    }

    CountingRasterizer rasterizer;
};

TEST_F(FinishAtFlipFixture, EachFlipWaitsForTheRenderersWork) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), ORBIS_OK);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 2), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(2));
    EXPECT_EQ(rasterizer.finishes.load(), 2u);
}

} // namespace
} // namespace VideoOutTest
