// The frame capture driven as the rasterizer and video out drive it: its
// passes, draws, dispatches, bindings and report, its modes and its bound.
// Each test runs in a process of its own: the capture's switches are read
// once, at first use, and its report numbers count from 1 per process.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fifo_guard.h"
#include "common/temp_folder.h"
#include "guest_memory.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "common/captured_output.h"

namespace Vulkan::FrameCapture {
namespace {

constexpr u64 kDisplay = 0x7000'0000;
// Between the host's backed and unbacked guest regions: nothing is mapped.
constexpr u64 kUnmapped = Host::kGuestBase + (450ULL << 20);

VideoCore::ImageInfo Image(u64 address, vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.guest_address = address;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    return info;
}

class FrameCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Host::MapGuestMemory());
        setenv("QUARN_CAPTURE_DIR", folder.Path().c_str(), 1);
        AddDisplayBuffer(kDisplay);
    }

    // Requests a capture and arms it at a flip of the display buffer.
    void Arm() {
        Request();
        OnFlip(kDisplay);
        ASSERT_EQ(state.load(), 1u);
    }

    void Pass(std::initializer_list<const VideoCore::ImageInfo*> colors,
              const VideoCore::ImageInfo* depth = nullptr) {
        const std::vector<const VideoCore::ImageInfo*> list{colors};
        BeginPass(list.data(), static_cast<u32>(list.size()), depth);
    }

    // The one report written, as lines.
    std::vector<std::string> ReportLines() {
        std::vector<std::filesystem::path> reports;
        for (const auto& entry : std::filesystem::directory_iterator{folder.Path()}) {
            reports.push_back(entry.path());
        }
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty()) {
            return {};
        }
        report = reports[0];
        std::ifstream file{report};
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    ::Test::TempFolder folder{"frame_capture"};
    std::filesystem::path report;
    const VideoCore::ImageInfo display = Image(kDisplay, vk::Format::eB8G8R8A8Unorm, 64, 32);
    const VideoCore::ImageInfo depth = Image(0x7100'0000, vk::Format::eD32Sfloat, 64, 32);
    const VideoCore::ImageInfo texture = Image(0x7200'0000, vk::Format::eR8G8B8A8Unorm, 16, 16);
    const VideoCore::ImageInfo storage = Image(0x7300'0000, vk::Format::eR32Uint, 8, 8);
    const VideoCore::ImageInfo offscreen = Image(0x7400'0000, vk::Format::eR8G8B8A8Unorm, 32, 32);
};

// The values of a buffer's words as the report prints them.
std::string Words(std::initializer_list<const char*> values) {
    std::string text;
    for (const char* value : values) {
        text += fmt::format(" {:>12}", value);
    }
    return text;
}

// A frame from the pass that renders to the display buffer to the next such
// pass: passes continued and split, draws, shaders, images, buffers from the
// host, from guest memory and unreadable, notes and dispatches.
TEST_F(FrameCaptureTest, AFrameBetweenTwoDisplayPassesGivesTheReport) {
    EXPECT_EQ(LastResult(), "");
    Arm();
    EXPECT_EQ(LastResult(), "Capturing the next frame...");
    // Neither is a frame boundary: an offscreen target, and two targets one
    // of which is the display buffer. A dispatch while armed is not kept.
    Pass({&offscreen});
    Pass({&display, &offscreen});
    Dispatch(0xc5, 1, 1, 1);
    EXPECT_EQ(state.load(), 1u);

    Pass({&display}, &depth);
    ASSERT_EQ(state.load(), 2u);
    const std::array<float, 10> host_words{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Buffer(0xa1, 0, 0, host_words.data(), 40);
    Buffer(0xa1, 1, 0, host_words.data(), 2);
    Sampled(texture, false);
    Sampled(texture, false);
    Sampled(storage, true);
    Draw(0xa1, 0xb2, 3, 0);
    // The same targets again continue the pass; a draw without a pixel shader.
    Pass({&display}, &depth);
    Draw(0xa1, 0, 6, 2);
    const u64 guest = Host::AllocateGuest(0x1000);
    const std::array<float, 4> guest_words{0.5f, -1.5f, 1e6f, 3.14159265f};
    std::memcpy(Host::BackingPointer(guest), guest_words.data(), sizeof(guest_words));
    Buffer(0xa1, 2, guest, nullptr, 18);
    Draw(0xa1, 0xb2, 3, 1);
    Buffer(0xa1, 3, kUnmapped, nullptr, 64);
    Draw(0xa1, 0xb2, 3, 1);
    // Buffers of draws after the fourth are left out.
    Buffer(0xa1, 4, 0, host_words.data(), 8);
    Draw(0xa1, 0xb2, 3, 1);
    Note("hello");
    Dispatch(0xc1, 4, 2, 1);
    Dispatch(0xc1, 8, 1, 1);
    // Equal passes with a dispatch between them are two entries.
    const VideoCore::ImageInfo* const none = nullptr;
    Pass({&offscreen, none});
    Draw(0xd1, 0xd2, 3, 1);
    Dispatch(0xc2, 1, 1, 1);
    Pass({&offscreen, none});
    Draw(0xd1, 0xd2, 3, 1);
    EXPECT_EQ(state.load(), 2u);

    testing::internal::CaptureStdout();
    Pass({&display}, &depth);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.load(), 0u);

    const std::string pass_two = "#2 PASS draws 1 (indices 3), vs/ps 00000000000000d1 "
                                 "00000000000000d2";
    const std::vector<std::string> expected{
        "presented buffer 0x70000000",
        "",
        "#0 PASS draws 5 (indices 24), vs/ps 00000000000000a1 00000000000000b2 "
        "0000000000000000",
        "  color0 0x70000000 B8G8R8A8Unorm 64x32",
        "  depth  0x71000000 D32Sfloat 64x32",
        "  samples 0x72000000 R8G8B8A8Unorm 16x16",
        "  writes  0x73000000 R32Uint 8x8",
        "  note: hello",
        "  buffer stage 00000000000000a1 slot 0 at 0x0 size 40:",
        "    [  0]" + Words({"1", "2", "3", "4", "5", "6", "7", "8"}),
        "    [  8]" + Words({"9", "10"}),
        "  buffer stage 00000000000000a1 slot 1 at 0x0 size 2:",
        fmt::format("  buffer stage 00000000000000a1 slot 2 at {:#x} size 18:", guest),
        "    [  0]" + Words({"0.5", "-1.5", "1e+06", "3.14159"}),
        "  buffer stage 00000000000000a1 slot 3 at 0x2c200000 size 64: (not readable)",
        "",
        "#1 COMPUTE dispatches 2, cs 00000000000000c1",
        "  note: groups 4x2x1",
        "",
        pass_two,
        "  color0 0x74000000 R8G8B8A8Unorm 32x32",
        "  color1 -",
        "  depth  -",
        "",
        "#3 COMPUTE dispatches 1, cs 00000000000000c2",
        "  note: groups 1x1x1",
        "",
        "#4" + pass_two.substr(2),
        "  color0 0x74000000 R8G8B8A8Unorm 32x32",
        "  color1 -",
        "  depth  -",
    };
    const std::vector<std::string> lines = ReportLines();
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
    // The first report of the process is numbered 1.
    const std::string name = report.filename().string();
    EXPECT_TRUE(name.starts_with("frame_") && name.ends_with("_1.txt")) << name;
    const std::string result = "Frame captured (5 passes): " + report.string();
    EXPECT_EQ(LastResult(), result);
    EXPECT_NE(out.find("Frame capture: 5 passes written to " + report.string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Frame capture: " + result + "\n"), std::string::npos) << out;
}

// Pass-count mode: from the first pass after arming to the first pass that
// finds the count reached, whatever the targets.
TEST_F(FrameCaptureTest, PassCountModeStartsAtTheFirstPassAndEndsAtTheLimit) {
    setenv("QUARN_CAPTURE_PASSES", "3", 1);
    Arm();
    Pass({&offscreen});
    EXPECT_EQ(state.load(), 2u);
    Draw(0xd1, 0xd2, 3, 1);
    Dispatch(0xc1, 1, 1, 1);
    Pass({&display});
    EXPECT_EQ(state.load(), 2u);
    Pass({&offscreen});
    EXPECT_EQ(state.load(), 0u);
    const std::vector<std::string> lines = ReportLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[2], "#0 PASS draws 1 (indices 3), vs/ps 00000000000000d1 00000000000000d2");
    EXPECT_EQ(LastResult(), "Frame captured (3 passes): " + report.string());
}

// With every buffer asked for, draws after the fourth keep the first line of
// their buffers, and repeated dispatches list their group counts.
TEST_F(FrameCaptureTest, AllBuffersKeepsLaterDrawsBuffersAndEveryGroupCount) {
    setenv("QUARN_CAPTURE_ALL_BUFFERS", "1", 1);
    Arm();
    Pass({&display});
    const std::array<float, 2> words{1, 2};
    for (u32 draw = 1; draw <= 6; ++draw) {
        Buffer(0xa1, draw, 0, words.data(), 8);
        Draw(0xa1, 0xb2, 3, 1);
    }
    for (u32 x = 1; x <= 3; ++x) {
        Dispatch(0xc1, x, 1, 1);
    }
    Pass({&display});
    const std::vector<std::string> lines = ReportLines();
    const auto has = [&](const std::string& line) {
        return std::ranges::find(lines, line) != lines.end();
    };
    EXPECT_TRUE(has("  buffer stage 00000000000000a1 slot 4 at 0x0 size 8:"));
    EXPECT_TRUE(has("    [  0]" + Words({"1", "2"})));
    EXPECT_TRUE(has("  buffer stage 00000000000000a1 slot 5 at 0x0 size 8: (draw 5)"));
    EXPECT_TRUE(has("  buffer stage 00000000000000a1 slot 6 at 0x0 size 8: (draw 6)"));
    EXPECT_TRUE(has("#1 COMPUTE dispatches 3, cs 00000000000000c1"));
    EXPECT_TRUE(has("  note: groups 1x1x1 | 2x1x1 | 3x1x1"));
}

// A trigger file holding 5 arms a capture at the next flip, goes, and sets
// pass-count mode with 5 for the rest of the process. Two requests before a
// flip arm once.
TEST_F(FrameCaptureTest, TriggerFileArmsAndSetsThePassCount) {
    const std::filesystem::path trigger = folder.Path() / "capture.trigger";
    setenv("QUARN_CAPTURE_TRIGGER", trigger.c_str(), 1);
    std::ofstream{trigger} << "5\n";
    OnFlip(kDisplay);
    EXPECT_EQ(state.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists(trigger));
    for (u32 pass = 0; pass < 5; ++pass) {
        Pass({pass % 2 == 0 ? &offscreen : &texture});
    }
    EXPECT_EQ(state.load(), 2u);
    Pass({&offscreen});
    EXPECT_EQ(state.load(), 0u);
    EXPECT_EQ(LastResult().rfind("Frame captured (5 passes): ", 0), 0u) << LastResult();

    testing::internal::CaptureStdout();
    Request();
    Request();
    OnFlip(kDisplay);
    EXPECT_EQ(state.load(), 1u);
    OnFlip(kDisplay);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t armed = 0;
    for (std::size_t at = out.find("Frame capture: armed\n"); at != std::string::npos;
         at = out.find("Frame capture: armed\n", at + 1)) {
        ++armed;
    }
    EXPECT_EQ(armed, 1u) << out;
}

// A trigger file is read for one number only: a long one out of range, or
// long text, arms a capture in the mode in force (frame mode here).
TEST_F(FrameCaptureTest, TriggerFileWithoutAUsableNumberArmsInTheModeInForce) {
    const std::filesystem::path trigger = folder.Path() / "capture.trigger";
    setenv("QUARN_CAPTURE_TRIGGER", trigger.c_str(), 1);
    for (const std::string& text :
         {std::string{"99999999999999999999999\n"}, std::string(100000, '7'),
          std::string(4096, ' ') + "3"}) {
        SCOPED_TRACE(text.substr(0, 30));
        std::ofstream{trigger} << text;
        // Trigger polls come at most every 250 ms.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (state.load() == 0u && std::chrono::steady_clock::now() < give_up) {
            OnFlip(kDisplay);
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        ASSERT_EQ(state.load(), 1u);
        Pass({&offscreen});
        EXPECT_EQ(state.load(), 1u);
        Pass({&display});
        EXPECT_EQ(state.load(), 2u);
        Pass({&display, &offscreen});
        Pass({&display});
        EXPECT_EQ(state.load(), 0u);
    }
}

// A FIFO or a link to a device at the trigger path is no trigger: the flip
// neither waits for a writer nor reads without end, it says so once and the
// run goes on; a trigger file put there later arms as usual.
TEST_F(FrameCaptureTest, OnlyARegularFileAtTheTriggerPathArms) {
    const std::filesystem::path trigger = folder.Path() / "capture.trigger";
    setenv("QUARN_CAPTURE_TRIGGER", trigger.c_str(), 1);
    // Flips for long enough that the trigger is polled at least twice.
    const auto flip_through_two_polls = [this] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{600};
        while (std::chrono::steady_clock::now() < end) {
            OnFlip(kDisplay);
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(::mkfifo(trigger.c_str(), 0600), 0);
    EXPECT_TRUE(::Test::EndsWithoutAWriter(trigger, flip_through_two_polls));
    EXPECT_EQ(state.load(), 0u);
    EXPECT_EQ(std::filesystem::status(trigger).type(), std::filesystem::file_type::fifo);
    std::filesystem::remove(trigger);
    std::filesystem::create_symlink("/dev/zero", trigger);
    flip_through_two_polls();
    EXPECT_EQ(state.load(), 0u);
    EXPECT_TRUE(std::filesystem::is_symlink(trigger));
    EXPECT_EQ(::Test::CapturedStdout(), "Frame capture: ignoring the trigger " + trigger.string() +
                                            ": is a FIFO, not a regular file\n");

    std::filesystem::remove(trigger);
    std::ofstream{trigger} << "3\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (state.load() == 0u && std::chrono::steady_clock::now() < give_up) {
        OnFlip(kDisplay);
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_EQ(state.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists(trigger));
}

// Report names carry the local time to the second and a number: a name an
// earlier report already has (another process in the same second) is never
// overwritten; the report takes the next number.
TEST_F(FrameCaptureTest, AReportNeverOverwritesAnEarlierOneOfTheSameSecond) {
    // Every name this capture could take first, for the seconds it may run in.
    std::vector<std::filesystem::path> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now; second < now + 5; ++second) {
        std::tm local{};
        localtime_r(&second, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
        earlier.push_back(folder.Path() / fmt::format("frame_{}_1.txt", stamp));
        std::ofstream{earlier.back()} << "earlier\n";
    }
    Arm();
    Pass({&display});
    Draw(0xa1, 0xb2, 3, 1);
    Pass({&display, &offscreen});
    Pass({&display});
    ASSERT_EQ(state.load(), 0u);
    const std::string result = LastResult();
    EXPECT_TRUE(result.ends_with("_2.txt")) << result;
    for (const std::filesystem::path& path : earlier) {
        std::ifstream file{path};
        std::string line;
        std::getline(file, line);
        EXPECT_EQ(line, "earlier") << path;
    }
    const std::filesystem::path report = result.substr(result.find(": ") + 2);
    std::ifstream file{report};
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "presented buffer 0x70000000");
}

// A folder that cannot be made ends the capture with the failure as its
// result; the next request can try again.
TEST_F(FrameCaptureTest, AnUnwritableFolderEndsTheCaptureWithTheFailure) {
    const std::filesystem::path blocker = folder.Path() / "not_a_folder";
    std::ofstream{blocker} << "x";
    setenv("QUARN_CAPTURE_DIR", (blocker / "captures").c_str(), 1);
    Arm();
    Pass({&display});
    Dispatch(0xc1, 1, 1, 1);
    testing::internal::CaptureStdout();
    Pass({&display});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.load(), 0u);
    const std::string result = LastResult();
    const std::string prefix = "Capture failed: cannot write " + (blocker / "captures").string() +
                               "/frame_";
    EXPECT_EQ(result.rfind(prefix, 0), 0u) << result;
    EXPECT_TRUE(result.ends_with("_1.txt")) << result;
    EXPECT_NE(out.find("Frame capture: cannot write " + result.substr(29) + "\n"),
              std::string::npos)
        << out;
    Arm();
}

// A capture waits for its start and its end however many flips pass: an
// armed one stays armed until a frame boundary, and a running one records
// until the next, with nothing but the passes in its report.
TEST_F(FrameCaptureTest, ACaptureWaitsForItsBoundariesAcrossFlips) {
    Arm();
    constexpr u64 kManyFlips = 1000;
    for (u64 flip = 0; flip < kManyFlips; ++flip) {
        OnFlip(0);
        Pass({&offscreen});
    }
    EXPECT_EQ(state.load(), 1u);
    EXPECT_EQ(LastResult(), "Capturing the next frame...");

    Pass({&display});
    ASSERT_EQ(state.load(), 2u);
    Draw(0xa1, 0xb2, 3, 1);
    for (u64 flip = 0; flip < kManyFlips; ++flip) {
        OnFlip(0);
        Pass({&offscreen});
        Pass({&display, &offscreen});
    }
    EXPECT_EQ(state.load(), 2u);
    Pass({&display});
    EXPECT_EQ(state.load(), 0u);
    const std::vector<std::string> lines = ReportLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "presented buffer 0");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "#0 PASS draws 1 (indices 3), vs/ps 00000000000000a1 00000000000000b2");
    EXPECT_EQ(LastResult(), fmt::format("Frame captured ({} passes): {}", 1 + 2 * kManyFlips,
                                        report.string()));
}

// A running capture that meets no end keeps at most its bound of entries:
// the entry past it writes the report as it stands, and the capture is over.
TEST_F(FrameCaptureTest, ACaptureWithoutAnEndIsWrittenAtItsBound) {
    const struct {
        const char* name;
        std::function<void(u64 index)> entry;
    } cases[] = {
        // Two targets in turn: each pass is an entry of its own.
        {"passes", [&](u64 index) { Pass({index % 2 == 0 ? &offscreen : &texture}); }},
        {"dispatches", [](u64 index) { Dispatch(index, 1, 1, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directories(folder.Path());
        Arm();
        Pass({&display});
        ASSERT_EQ(state.load(), 2u);
        testing::internal::CaptureStdout();
        u64 index = 1;
        while (state.load() == 2u && index < 4 * kMaxEntries) {
            c.entry(index++);
        }
        EXPECT_EQ(::Test::CapturedStdout().rfind(
                      fmt::format("Frame capture: no end within {} passes and dispatches, written "
                                  "as it stands\n",
                                  kMaxEntries),
                      0),
                  0u);
        EXPECT_EQ(state.load(), 0u);
        const std::vector<std::string> lines = ReportLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[2], "#0 PASS draws 0 (indices 0), vs/ps");
        EXPECT_EQ(LastResult(),
                  fmt::format("Frame captured ({} passes): {}", kMaxEntries, report.string()));
    }
}

// An address registered twice is one; beyond the first 16 an address is found
// through the locked list.
TEST_F(FrameCaptureTest, TheRegistryFindsEveryAddressItWasGiven) {
    for (u64 i = 1; i <= 16; ++i) {
        AddDisplayBuffer(kDisplay + i * 0x10'0000);
        AddDisplayBuffer(kDisplay);
    }
    const u64 seventeenth = kDisplay + 16 * 0x10'0000;
    EXPECT_TRUE(IsDisplayBuffer(kDisplay));
    EXPECT_TRUE(IsDisplayBuffer(kDisplay + 15 * 0x10'0000));
    EXPECT_TRUE(IsDisplayBuffer(seventeenth));
    EXPECT_FALSE(IsDisplayBuffer(kDisplay + 17 * 0x10'0000));
    EXPECT_FALSE(IsDisplayBuffer(0));
}

// The overlay's request, video out's registrations and flips, and the
// renderer's questions come from their own threads.
TEST_F(FrameCaptureTest, RequestsFlipsAndRegistrationsFromTheirOwnThreads) {
    std::jthread overlay{[] {
        for (int request = 0; request < 200; ++request) {
            Request();
            (void)LastResult();
        }
    }};
    std::jthread renderer{[] {
        for (int question = 0; question < 20'000; ++question) {
            (void)IsDisplayBuffer(kDisplay + 40 * 0x10'0000);
        }
    }};
    for (u64 i = 1; i <= 40; ++i) {
        AddDisplayBuffer(kDisplay + i * 0x10'0000);
        for (int flip = 0; flip < 20; ++flip) {
            OnFlip(kDisplay);
        }
    }
    overlay.join();
    renderer.join();
    for (u64 i = 0; i <= 40; ++i) {
        EXPECT_TRUE(IsDisplayBuffer(kDisplay + i * 0x10'0000)) << i;
    }
}

} // namespace
} // namespace Vulkan::FrameCapture
