// The real runtime loaded by the stand-in host, run as a separate process.

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "demo_scene.h"
#include "exit_status.h"
#include "common/temp_folder.h"
#include "common/window_turn.h"
#include "host/child_process.h"
#include "shim/quarn_png.h"

namespace {

bool HaveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// The timeout only catches a host that hangs: a sanitized host on a loaded
// machine takes over ten seconds to start, and some runs last twenty seconds
// unless what they check ends them sooner.
Test::ChildResult RunHost(std::vector<std::string> args, std::vector<std::string> env = {},
                          int timeout_seconds = 120) {
    args.insert(args.begin(), QUARN_HOST_PATH);
    const bool own_config = std::ranges::any_of(
        env, [](const std::string& entry) { return entry.starts_with("QUARN_CONFIG="); });
    if (!own_config) {
        env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
    }
    // The host's own fault handler decides what a guest fault does.
    env.push_back(::Test::kChildSanitizerOptions);
    return Test::RunChild(args, env, timeout_seconds);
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

// The overlay's close test holds the close shortcut from its frame on: after
// the 2-second countdown the window loop ends the process, once.
TEST_F(HostProcess, HeldCloseShortcutEndsTheGame) {
    const auto result = RunHost({"--headless", "--seconds", "20"}, {"QUARN_TEST_CLOSE_HOLD=0.1"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string line = "Close shortcut held for 2 s: closing the game\n";
    const std::size_t first = result.out.find(line);
    ASSERT_NE(first, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(line, first + 1), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Overlay: menu ready (Insert / "), std::string::npos) << result.out;
}

// The overlay's menu toggle test opens the menu on a tab and closes it one
// period later: closing writes the remembered tab into the settings file and
// leaves the rest of its text as it was.
TEST_F(HostProcess, MenuOpenedAndClosedWritesItsTab) {
    const ::Test::TempFolder folder{"overlay_menu"};
    const std::filesystem::path config = folder.Path() / "quarn.ini";
    {
        std::ofstream out{config};
        out << "# kept as written\nvsync=on\n";
    }
    // Opened on frame 60, closed on frame 120.
    const auto result = RunHost({"--headless", "--frames", "125"},
                                {"QUARN_TEST_MENU_TOGGLE=1,2", "QUARN_CONFIG=" + config.string()},
                                300);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in{config};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_NE(text.find("# kept as written\nvsync=on\n"), std::string::npos) << text;
    EXPECT_NE(text.find("menu_tab=2\n"), std::string::npos) << text;
}

// At start-up, a settings file that QUARN_CONFIG names and that is not there
// is named, so that a typo in the path shows; a value from the environment
// that the runtime cannot take is named by its variable, where the player
// set it, not by the file's key.
TEST_F(HostProcess, StartUpNamesAMissingSettingsFileAndBadOverridesByTheirVariables) {
    const ::Test::TempFolder folder{"quarn_missing_config"};
    const std::string config = (folder.Path() / "quarn.ni").string();
    const auto result = RunHost({"--headless", "--program", "symbols"},
                                {"QUARN_CONFIG=" + config, "QUARN_RCAS=banana",
                                 "QUARN_UPSCALE_PRESET=9", "QUARN_FRAMES_AHEAD=many",
                                 "QUARN_UPSCALER=FSR4"});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& line :
         {"Settings: QUARN_CONFIG names " + config + ", which does not exist; using the defaults\n",
          std::string{"Settings: QUARN_UPSCALER=FSR4 is not a value it takes; using off\n"},
          std::string{"Settings: QUARN_UPSCALE_PRESET=9 is not a value it takes; using 4\n"},
          std::string{"Settings: QUARN_RCAS=banana is not 1/0, true/false, yes/no or on/off; "
                      "using 1\n"},
          std::string{"Settings: QUARN_FRAMES_AHEAD=many is not a whole number; using 1\n"}}) {
        EXPECT_EQ(::Test::CountOf(result.out, line), 1u) << line << result.out;
    }
    for (const char* key : {"Settings: upscaler=", "Settings: preset=", "Settings: rcas=",
                            "Settings: frames_queued="}) {
        EXPECT_EQ(result.out.find(key), std::string::npos) << key << result.out;
    }
}

struct Box {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Box&) const = default;
};

// The smallest rectangle holding every pixel of exactly that colour, and
// whether each pixel inside it has that colour.
std::pair<Box, bool> ColourBox(const QuarnPng::Image& image, std::array<u8, 3> colour) {
    const auto is = [&](int x, int y) {
        const u8* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
        return p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2];
    };
    int left = image.width, top = image.height, right = -1, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (is(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    bool filled = right >= 0;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            filled = filled && is(x, y);
        }
    }
    return {Box{left, top, right - left + 1, bottom - top + 1}, filled};
}

// Share of the pixels of two equally sized pictures, within `box` (the whole
// picture when empty), that differ by more than `tolerance` in some channel.
double DifferingShare(const QuarnPng::Image& a, const QuarnPng::Image& b, int tolerance, Box box = {}) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) {
        return 1.0;
    }
    if (box.width == 0) {
        box = Box{0, 0, a.width, a.height};
    }
    std::size_t differing = 0;
    for (int y = std::max(box.top, 0); y < std::min(box.top + box.height, a.height); ++y) {
        for (int x = std::max(box.left, 0); x < std::min(box.left + box.width, a.width); ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 4;
            for (std::size_t c = 0; c < 3; ++c) {
                if (std::abs(int{a.pixels[i + c]} - int{b.pixels[i + c]}) > tolerance) {
                    ++differing;
                    break;
                }
            }
        }
    }
    return static_cast<double>(differing) / static_cast<double>(box.width * box.height);
}

QuarnPng::Image LoadPicture(const std::filesystem::path& path) {
    QuarnPng::Image image;
    EXPECT_TRUE(QuarnPng::LoadRgba(path.c_str(), image)) << path;
    return image;
}

// The in-game overlay played through the real window of the host: keys
// pushed into the window's queue, the list dialog asked for by the game, and
// what the window shows read back from the X server, with validation on.
TEST_F(HostProcess, OverlayPlayedThroughTheWindow) {
    // The window is read back from the X server, which keeps no pixels of a
    // window another test's covers.
    const ::Test::WindowTurn turn;
    const ::Test::TempFolder folder{"overlay_played"};
    const auto result =
        RunHost({"--program", "overlay", "--frames-out", folder.Path().string(), "--size", "640x360"},
                {"QUARN_VK_VALIDATION=1", "QUARN_CONFIG=" + (folder.Path() / "quarn.ini").string()},
                300);
    EXPECT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Validation Error"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Validation Error"), std::string::npos) << result.err;
    // A held Insert opens the menu once: it would be closed again otherwise.
    for (const char* line : {"Overlay check: menu open, input taken 1\n",
                             "Overlay check: menu closed, input taken 0\n",
                             "Overlay check: list answered 1\n",
                             // Entry 2 deleted: -3 - 2.
                             "Overlay check: deletion answered -5\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    }

    // Where the pictures of the list stand: boxes of 228 x 128 at a GUI scale
    // of 0.75 (360 rows), the first picture's row above the second's.
    QuarnPng::Image list;
    ASSERT_TRUE(QuarnPng::LoadRgba((folder.Path() / "list.png").c_str(), list));
    const auto [red, red_filled] = ColourBox(list, {255, 0, 0});
    const auto [green, green_filled] = ColourBox(list, {0, 255, 0});
    EXPECT_TRUE(red_filled && green_filled);
    EXPECT_EQ(red.width, 171);
    EXPECT_EQ(red.height, 96);
    EXPECT_EQ(green, (Box{red.left, green.top, 171, 96}));
    EXPECT_GT(green.top, red.top + red.height);

    // The demo's scene moves under the overlay: a few pixels may differ.
    for (const char* name : {"menu-open", "list"}) {
        QuarnPng::Image seen;
        QuarnPng::Image kept;
        const std::string file = std::string{name} + ".png";
        ASSERT_TRUE(QuarnPng::LoadRgba((folder.Path() / file).c_str(), seen)) << name;
        ASSERT_TRUE(QuarnPng::LoadRgba((std::filesystem::path{QUARN_OVERLAY_PICTURES} / file).c_str(),
                                       kept))
            << name;
        EXPECT_LT(DifferingShare(seen, kept, 24), 0.02) << name;
    }
}

// The overlay's checks hold at the window's default size too, where the
// menu covers a third of the window rather than all of it; a check that
// fails (here the menu key is another one, so the menu never opens) ends the
// run with status 1 every time, never raced by the window's close.
TEST_F(HostProcess, OverlayChecksPassAtTheDefaultSizeAndAFailedOneEndsTheRunWithOne) {
    const ::Test::WindowTurn turn;
    const ::Test::TempFolder folder{"overlay_default_size"};
    const std::string config = (folder.Path() / "quarn.ini").string();
    const auto passed = RunHost({"--program", "overlay", "--frames-out", folder.Path().string()},
                                {"QUARN_CONFIG=" + config}, 300);
    EXPECT_TRUE(passed.exited);
    ASSERT_EQ(passed.status, 0) << passed.out << passed.err;
    for (const char* line : {"Overlay check: menu open, input taken 1\n",
                             "Overlay check: menu closed, input taken 0\n",
                             "Overlay check: list answered 1\n"}) {
        EXPECT_NE(passed.out.find(line), std::string::npos) << line << passed.out;
    }
    // The window at its default size, 1280x720 where the screen has room
    // (smaller on a small screen), not the 640x360 of the test above.
    QuarnPng::Image menu = LoadPicture(folder.Path() / "menu-open.png");
    EXPECT_GT(menu.width, 1000);
    EXPECT_EQ(menu.width * 9, menu.height * 16);

    std::ofstream{config} << "menu_key=F9\n";
    const auto failed =
        RunHost({"--program", "overlay", "--frames-out", folder.Path().string()},
                {"QUARN_CONFIG=" + config, "QUARN_TEST_OVERLAY_TIMEOUT=3"}, 300);
    EXPECT_TRUE(failed.exited);
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("Overlay check: menu-open never showed\n"), std::string::npos)
        << failed.out;
}

// Two trophies earned from a pack with the statistics box in the top right
// corner: each popup in turn at the place computed for a GUI scale of 0.75
// (box 470 x 96 and margin 24 at 1080 rows, picture 76 square inset by 10),
// below the statistics box, then none.
TEST_F(HostProcess, TrophyPopupsPlayedThroughTheWindow) {
    const ::Test::TempFolder folder{"overlay_trophies"};
    {
        std::ofstream{folder.Path() / "quarn.ini"} << "show_fps=1\n";
    }
    const auto result = RunHost(
        {"--program", "overlay-trophies", "--frames-out", folder.Path().string(), "--size",
         "640x360"},
        {"QUARN_VK_VALIDATION=1", "QUARN_TROPHY_SOUND=0",
         "QUARN_CONFIG=" + (folder.Path() / "quarn.ini").string()},
        300);
    EXPECT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Validation Error"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Validation Error"), std::string::npos) << result.err;
    // The first leaves after 3 s while the second waits, the second after 6 s
    // alone; as read from the window, give or take a frame, and each picture's
    // exact colour gone once the fade-out starts 0.4 s before its end. A
    // busy machine's frames, and so the reads of the window, can be seconds
    // apart: each time read may be late by as much as the host says a change
    // was read after it happened.
    double first_seconds = 0.0;
    double second_seconds = 0.0;
    double late = 0.0;
    const std::size_t gone = result.out.find("Overlay check: trophies gone;");
    ASSERT_NE(gone, std::string::npos) << result.out;
    ASSERT_EQ(std::sscanf(result.out.c_str() + gone,
                          "Overlay check: trophies gone; the first showed %lf s, the second %lf s, "
                          "each change read within %lf s",
                          &first_seconds, &second_seconds, &late),
              3);
    EXPECT_GT(first_seconds, 2.0 - late);
    EXPECT_GT(second_seconds, 4.5 - late);
    EXPECT_GT(second_seconds, first_seconds + 1.5 - 2 * late);

    const QuarnPng::Image first = LoadPicture(folder.Path() / "trophy-first.png");
    const QuarnPng::Image second = LoadPicture(folder.Path() / "trophy-second.png");
    const Box magenta = ColourBox(first, {255, 0, 255}).first;
    const Box cyan = ColourBox(second, {0, 255, 255}).first;
    // 640 - 18 - 352.5 + 7.5
    // Its top stands between rows: 56 or 57 of them are covered.
    EXPECT_EQ(magenta, (Box{277, magenta.top, 57, magenta.height}));
    EXPECT_NEAR(magenta.height, 57, 1);
    EXPECT_EQ(cyan, magenta);
    // The statistics box: from 9 rows down to where the background shows again
    // in a column inside it, away from its rounded corners.
    int statistics_bottom = 9;
    const auto background = [&](int y) {
        const u8* p = &first.pixels[(static_cast<std::size_t>(y) * first.width + 600) * 4];
        return p[0] < 40 && p[1] < 40 && p[2] > 120;
    };
    while (statistics_bottom < first.height && !background(statistics_bottom)) {
        ++statistics_bottom;
    }
    ASSERT_GT(statistics_bottom, 9);
    // The popup's box 15 rows below the statistics box ((24 - 12 + 8) * 0.75:
    // its margin less the statistics box's, and a gap of 8), its picture 7.5
    // rows inside it.
    EXPECT_NEAR(magenta.top, statistics_bottom + 15 + 7.5, 1.0);
    // The popup itself as kept; the scene behind it and the figures move.
    const Box popup{magenta.left - 7, magenta.top - 7, 352, 72};
    const QuarnPng::Image kept =
        LoadPicture(std::filesystem::path{QUARN_OVERLAY_PICTURES} / "trophy-first.png");
    EXPECT_LT(DifferingShare(first, kept, 24, popup), 0.02);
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

// The sRGB byte of a linear colour value, as the display's target encodes it.
u8 SrgbByte(float linear) {
    const double encoded = linear <= 0.0031308 ? 12.92 * linear
                                               : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<u8>(std::lround(encoded * 255.0));
}

std::array<u8, 4> SrgbBytes(const Host::DemoScene::Color& color) {
    return {SrgbByte(color[0]), SrgbByte(color[1]), SrgbByte(color[2]),
            static_cast<u8>(std::lround(color[3] * 255.0f))};
}

// The demo's picture of a frame worked out on the CPU: the textured quad in
// front, each texel a block of pixels; the panel where the quad leaves it
// uncovered; the background elsewhere.
std::array<u8, 4> ExpectedPixel(u32 x, u32 y, u32 frame) {
    using namespace Host::DemoScene;
    const Rect quad = TexturedQuad(frame);
    if (quad.Contains(x, y)) {
        return Texel((x - quad.x) / kTexelBlock, (y - quad.y) / kTexelBlock);
    }
    return SrgbBytes(kPanel.Contains(x, y) ? kPanelColor : kBackground);
}

// The frame file holds frame `frame` of the demo, every element of it:
// rasterization rules put every edge and every texel block on whole pixels,
// so only the sRGB rounding may differ, by one unit. Wrong pixels are
// counted by the element they belong to.
void ExpectTheWholeScene(const std::string& path, u32 frame) {
    using namespace Host::DemoScene;
    QuarnPng::Image image;
    ASSERT_TRUE(QuarnPng::LoadRgba(path.c_str(), image)) << path;
    ASSERT_EQ(image.width, static_cast<s32>(kWidth));
    ASSERT_EQ(image.height, static_cast<s32>(kHeight));
    const Rect quad = TexturedQuad(frame);
    std::map<std::string, std::size_t> wrong{{"textured quad", 0}, {"panel", 0}, {"background", 0}};
    std::string first_wrong;
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const std::array<u8, 4> expected = ExpectedPixel(x, y, frame);
            const u8* got = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
            const char* element = quad.Contains(x, y)    ? "textured quad"
                                  : kPanel.Contains(x, y) ? "panel"
                                                          : "background";
            for (u32 c = 0; c < 4; ++c) {
                if (std::abs(int{got[c]} - int{expected[c]}) > 1) {
                    if (wrong[element]++ < 4) {
                        first_wrong += fmt::format("{} ({}, {}) channel {}: {} for {}\n", element,
                                                   x, y, c, got[c], expected[c]);
                    }
                    break;
                }
            }
        }
    }
    for (const auto& [element, count] : wrong) {
        EXPECT_EQ(count, 0u) << element << " of " << path << "\n" << first_wrong;
    }
}

// The demo title's frame through the whole runtime, with the validation
// layer on, read from the display buffer after its flip and written as PNG,
// against the scene drawn on the CPU.
TEST_F(HostProcess, DemoFrameEqualsTheSceneDrawnOnTheCpu) {
    constexpr u32 kFrames = 4;
    const ::Test::TempFolder folder{"quarn_demo_frame"};
    const std::string path = (folder.Path() / "frame.png").string();
    const auto result = RunHost(
        {"--headless", "--frames", std::to_string(kFrames), "--save-frame", path},
        // Pipelines built before their first draw, so that frame N holds every draw.
        {"QUARN_ASYNC_SHADERS=0", "XDG_DATA_HOME=" + (folder.Path() / "home").string(),
         "QUARN_GPU_LOG=info", "QUARN_VK_VALIDATION=1",
         "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
         "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
        120);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("Enabled instance layers: VK_LAYER_KHRONOS_validation"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;

    ExpectTheWholeScene(path, kFrames);
}

// A short run's frame file holds the demo's whole picture on a first start,
// with an empty user folder, and on the next one, which finds the pipelines
// the first one stored: the demo builds each pipeline before the draw that
// needs it instead of skipping that draw while the pipeline builds.
TEST_F(HostProcess, ShortRunSavesTheWholePictureOnColdAndWarmStarts) {
    const ::Test::TempFolder folder{"quarn_demo_short_run"};
    const struct {
        const char* start;
        const char* user_folder;
        u32 frames;
    } cases[] = {
        {"cold", "home", 1},
        {"warm", "home", 1},
        {"cold", "other-home", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} start, {} frames", c.start, c.frames));
        const std::string path =
            (folder.Path() / fmt::format("{}-{}.png", c.start, c.frames)).string();
        const std::filesystem::path home = folder.Path() / c.user_folder;
        const auto result = RunHost(
            {"--headless", "--frames", std::to_string(c.frames), "--save-frame", path},
            {"XDG_DATA_HOME=" + home.string(), "QUARN_VK_VALIDATION=1",
             "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
            120);
        ASSERT_EQ(result.status, Host::kExitDone) << result.out << result.err;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find(fmt::format("Demo: {} frame{} completed", c.frames,
                                              c.frames == 1 ? "" : "s")),
                  std::string::npos)
            << result.out;
        // A start stores the two pipelines it built in the user folder's
        // pipeline cache; the next one starts warming up from them.
        std::size_t stored = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator{home}) {
            const std::string name = entry.path().filename().string();
            stored += entry.is_regular_file() && name.starts_with("g_") && name.ends_with(".key");
        }
        EXPECT_EQ(stored, 2u);
        const bool warmed = result.out.find("Pipeline warm-up: loading in the background") !=
                            std::string::npos;
        EXPECT_EQ(warmed, std::string_view{c.start} == "warm") << result.out;
        ExpectTheWholeScene(path, c.frames);
    }
}

// A run that saves its frame draws at least one, however short its time.
TEST_F(HostProcess, AShortTimeStillSavesOneFrame) {
    const ::Test::TempFolder folder{"quarn_short_time"};
    const std::string path = (folder.Path() / "frame.png").string();
    const auto result = RunHost({"--headless", "--seconds", "1e-9", "--save-frame", path});
    ASSERT_EQ(result.status, Host::kExitDone) << result.out << result.err;
    EXPECT_NE(result.out.find("Demo: 1 frame completed, each with its fence and flip\n"),
              std::string::npos)
        << result.out;
    ExpectTheWholeScene(path, 1);
}

// A scene whose command buffer is noise, beginning with a packet header that
// GCN does not have: the replay stops the runtime with its assertion.
void WriteJunkScene(const std::filesystem::path& dir) {
    constexpr u64 kBase = 0x2000'0000;
    constexpr u32 kCommandsAt = 64 * 64 * 4;
    constexpr u32 kDwords = 64;
    std::filesystem::create_directories(dir);
    std::vector<u32> memory(kCommandsAt / 4 + kDwords);
    u32 noise = 0x9E37'79B9;
    for (u32 i = kCommandsAt / 4; i < memory.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        memory[i] = noise;
    }
    memory[kCommandsAt / 4] = (memory[kCommandsAt / 4] & 0x3FFF'FFFFu) | 0x4000'0000u;
    std::ofstream{dir / "memory.bin", std::ios::binary}.write(
        reinterpret_cast<const char*>(memory.data()),
        static_cast<std::streamsize>(memory.size() * sizeof(u32)));
    std::ofstream{dir / "scene.json"} << fmt::format(
        R"({{"display_buffers": [{{"address": {0}, "width": 64, "height": 64, "pitch": 64,
             "pixel_format": 2147492352, "tiling": 1}}],
            "frames": [{{"flip": 0, "submissions": [{{"dcb": {{"address": {1}, "dwords": {2}}}}}]}}],
            "regions": [{{"address": {0}, "size": 4194304, "file": "memory.bin"}}]}})",
        kBase, kBase + kCommandsAt, kDwords);
}

// The pipeline cache is cleared at the next start only when a start died
// while the graphics driver built pipelines from it (QUARN_TEST_WARMUP_CRASH
// stands in for such a crash, here on the pool of a warm-up before the game
// runs). A start that a guest fault or one of the runtime's own stops ends
// while its stored pipelines still wait to be built in the background leaves
// the cache to the next start, which says nothing of a crash.
TEST_F(HostProcess, OnlyACrashWhileTheDriverBuildsStoredPipelinesClearsTheCache) {
    constexpr const char* kCrashLine =
        "Pipeline cache: the last start crashed while the cache was loading (graphics driver)";
    constexpr const char* kBackground = "Pipeline warm-up: loading in the background";
    const ::Test::TempFolder folder{"quarn_crash_mark"};
    const std::filesystem::path scene = folder.Path() / "junk-scene";
    WriteJunkScene(scene);
    const std::vector<std::string> env{
        "XDG_DATA_HOME=" + (folder.Path() / "home").string(),
        "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"};
    const auto run = [&](std::vector<std::string> args, const std::vector<std::string>& extra) {
        args.insert(args.begin(), "--headless");
        std::vector<std::string> all = env;
        all.insert(all.end(), extra.begin(), extra.end());
        return RunHost(args, all);
    };
    const auto first = run({"--frames", "1"}, {});
    ASSERT_EQ(first.status, Host::kExitDone) << first.out << first.err;

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool exited;
        int status;
        bool clears;
    } cases[] = {
        {"guest fault", {"--program", "fault"}, {}, false, SIGSEGV, false},
        {"assertion stop", {"--program", "assert"}, {}, true, Host::kExitAssertion, false},
        {"fiber stack overflow", {"--program", "fiber-overflow"}, {}, false, SIGABRT, false},
        {"scene of junk bytes", {"--program", "replay", scene.string()}, {}, true,
         Host::kExitAssertion, false},
        {"driver crash while building stored pipelines",
         {"--frames", "1"},
         {"QUARN_BACKGROUND_WARMUP=0", "QUARN_PARALLEL_WARMUP=1", "QUARN_TEST_WARMUP_CRASH=1"},
         false,
         SIGABRT,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crashed = run(c.args, c.env);
        ASSERT_EQ(crashed.exited, c.exited) << crashed.out << crashed.err;
        ASSERT_EQ(crashed.status, c.status) << crashed.out << crashed.err;
        // Each of the other ends came after the background warm-up began.
        EXPECT_EQ(crashed.out.find(kBackground) != std::string::npos, !c.clears) << crashed.out;

        const auto next = run({"--frames", "1"}, {});
        ASSERT_EQ(next.status, Host::kExitDone) << next.out << next.err;
        EXPECT_EQ(next.out.find(kCrashLine) != std::string::npos, c.clears) << next.out;
        EXPECT_EQ(next.out.find(kBackground) != std::string::npos, !c.clears) << next.out;
    }
}

// The frame file is checked to the last byte: a full disk (here /dev/full)
// fails the run and names the file. (A missing folder is refused before the
// run: see HostOptions.BadOutputPathsAreRefusedBeforeTheRun.)
TEST_F(HostProcess, AFrameFileThatCannotBeWrittenFailsTheRun) {
    const std::string path = "/dev/full";
    const auto result = RunHost({"--headless", "--frames", "2", "--save-frame", path});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, Host::kExitFailed);
    EXPECT_NE(result.err.find("quarn-host: cannot write " + path + ": No space left on device\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("frames completed"), std::string::npos) << result.out;
    // The failed write removes only a file of its own, never the device.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// Without a display server a windowed run ends at once with a line that says
// how to run without one and names the display it could not open (a stale
// one, as an ssh session leaves, too); a headless run needs none and draws
// the same frame.
TEST(HostWithoutDisplay, WindowedRunSaysHowToRunWithoutADisplay) {
    const struct {
        std::vector<std::string> env;
        const char* tried;
    } cases[] = {
        {{"DISPLAY=", "WAYLAND_DISPLAY="}, "(DISPLAY=unset, WAYLAND_DISPLAY=unset)"},
        {{"DISPLAY=:987", "WAYLAND_DISPLAY="}, "(DISPLAY=:987, WAYLAND_DISPLAY=unset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tried);
        const auto result = RunHost({"--frames", "2"}, c.env);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, Host::kExitFailed) << result.err;
        EXPECT_NE(result.err.find(std::string{"No display found: the game window needs an X11 or "
                                              "Wayland display and could not open one "} +
                                  c.tried + ". --headless, or QUARN_HEADLESS=1, runs without one.\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("Assertion Failed"), std::string::npos) << result.err;
    }
}

TEST(HostWithoutDisplay, HeadlessRunNeedsNoDisplay) {
    constexpr u32 kFrames = 3;
    const ::Test::TempFolder folder{"quarn_no_display_frame"};
    const std::string path = (folder.Path() / "frame.png").string();
    for (const auto& [args, env] : {
             std::pair<std::vector<std::string>, std::vector<std::string>>{
                 {"--headless", "--frames", std::to_string(kFrames), "--save-frame", path},
                 {"DISPLAY=", "WAYLAND_DISPLAY=", "QUARN_ASYNC_SHADERS=0"}},
             {{"--frames", std::to_string(kFrames), "--save-frame", path},
              {"DISPLAY=", "WAYLAND_DISPLAY=", "QUARN_HEADLESS=1", "QUARN_ASYNC_SHADERS=0"}},
             // A display that is named but cannot be opened is not needed either.
             {{"--headless", "--frames", std::to_string(kFrames), "--save-frame", path},
              {"DISPLAY=:987", "WAYLAND_DISPLAY=", "QUARN_ASYNC_SHADERS=0"}},
         }) {
        const auto result = RunHost(args, env, 120);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        QuarnPng::Image image;
        ASSERT_TRUE(QuarnPng::LoadRgba(path.c_str(), image));
        ASSERT_EQ(image.width, static_cast<s32>(Host::DemoScene::kWidth));
        ASSERT_EQ(image.height, static_cast<s32>(Host::DemoScene::kHeight));
        // The textured quad's first texel block and the background's corner.
        const Host::DemoScene::Rect quad = Host::DemoScene::TexturedQuad(kFrames);
        for (const auto& [x, y] : {std::pair<u32, u32>{quad.x, quad.y}, {0, 0}}) {
            const std::array<u8, 4> expected = ExpectedPixel(x, y, kFrames);
            const u8* got = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_LE(std::abs(int{got[c]} - int{expected[c]}), 1) << x << "," << y << " " << c;
            }
        }
        std::remove(path.c_str());
    }
}

// A start of the demo warns only of what a player can act on, each once: not
// of device features and optional extensions the device lacks, nor of the
// demo's own shaders.
TEST_F(HostProcess, DemoStartWarnsOnlyOfWhatAPlayerCanActOn) {
    const ::Test::TempFolder home{"quarn_demo_warnings"};
    const auto result =
        RunHost({"--headless", "--frames", "2"},
                {"XDG_DATA_HOME=" + home.Path().string(),
                 "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream err{result.err};
    std::map<std::string, int> warnings;
    for (std::string line; std::getline(err, line);) {
        if (line.find("<Warning>") != std::string::npos) {
            ++warnings[line];
        }
    }
    for (const auto& [line, count] : warnings) {
        EXPECT_EQ(count, 1) << line;
        for (const char* not_actionable :
             {"is not fully supported", "unavailable.", "First instruction is not"}) {
            EXPECT_EQ(line.find(not_actionable), std::string::npos) << line;
        }
    }
    EXPECT_LE(warnings.size(), 2u) << result.err;
}

TEST_F(HostProcess, FailedAssertionEndsWithStatus23) {
    const auto result = RunHost({"--headless", "--program", "assert"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, Host::kExitAssertion);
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

// A game thread whose first contact with the runtime is a write into memory
// the GPU read: the fault is taken, and the thread's fault handler allocates
// nothing, not even the thread's copy of the runtime's thread-local variables
// (the thread may have been stopped inside the allocator, holding its lock).
TEST_F(HostProcess, AThreadsFirstFaultAllocatesNothingInItsHandler) {
    const auto result =
        RunHost({"--headless", "--program", "first-fault"}, {"QUARN_ASYNC_SHADERS=0"});
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("First fault: a fresh thread's write into the watched texture was "
                              "taken\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("First fault: the thread's copy of the runtime's thread-local "
                              "variables: not made\n"),
              std::string::npos)
        << result.out;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_NE(result.out.find("First fault: allocations during the write: 0\n"), std::string::npos)
        << result.out;
#endif
}

// A command line that cannot be run is refused before anything starts, with
// status 2 and a line naming what was wrong.
TEST(HostOptions, BadOptionsAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"--program", "no-such-program"}, "no guest program no-such-program"},
        {{"--size", "big"}, "--size big: not WIDTHxHEIGHT"},
        {{"--size", "640x0"}, "--size 640x0: not WIDTHxHEIGHT"},
        {{"--size", "640x480x2"}, "--size 640x480x2: not WIDTHxHEIGHT"},
        {{"--frames", "many"}, "--frames many: not a whole number"},
        {{"--frames", "-3"}, "--frames -3: not a whole number"},
        {{"--frames", "0"}, "--frames 0: not a whole number"},
        {{"--frames", "4294967296"}, "--frames 4294967296: not a whole number"},
        {{"--seconds", "abc"}, "--seconds abc: not a number of seconds above 0"},
        {{"--seconds", "-1"}, "--seconds -1: not a number of seconds above 0"},
        {{"--seconds", "2s"}, "--seconds 2s: not a number of seconds above 0"},
        {{"--seconds", "nan"}, "--seconds nan: not a number of seconds above 0"},
        {{"--fullscreen"}, "unknown option --fullscreen"},
        {{"--headless", "extra"}, "unknown option extra"},
        {{"--frames"}, "--frames needs a value"},
        {{"--save-frame", ""}, "--save-frame needs a value, not an empty one"},
        {{"--program", "replay", ""}, "--program replay needs a scene folder"},
        {{"--program", "nosuch"},
         "no guest program nosuch; the programs are demo, symbols, assert, "},
        // An output the chosen program would leave empty.
        {{"--presented-out", "out"}, "--presented-out needs --program replay"},
        {{"--frames-out", "out"}, "--frames-out needs --program replay, overlay or overlay-trophies"},
        {{"--program", "symbols", "--save-frame", "frame.png"}, "--save-frame needs --program demo"},
        {{"--program", "replay", "scene", "--save-frame", "frame.png"},
         "--save-frame needs --program demo"},
    };
    for (const auto& c : cases) {
        const auto result = RunHost(c.args);
        EXPECT_TRUE(result.exited) << c.named;
        EXPECT_EQ(result.status, Host::kExitRefused) << c.named;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("(--help lists the options)\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << c.named;
    }
}

TEST(HostOptions, HelpListsTheOptionsAndSucceeds) {
    const auto result = RunHost({"--help"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: quarn-host [options]\n", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--save-frame FILE"), std::string::npos);
    EXPECT_EQ(result.err, "");
    // Every guest program the host runs is named.
    const std::size_t from = result.out.find("--program NAME");
    const std::size_t to = result.out.find("--seconds");
    ASSERT_LT(from, to) << result.out;
    const std::string list = result.out.substr(from, to - from);
    for (const char* program :
         {"demo,", "symbols,", "assert,", "assert-throws,", "fault,", "first-fault,",
          "event-queues,", "event-queue-stress,", "av-player,", "fibers,", "fiber-overflow,",
          "fiber-entry-returns,", "replay,", "overlay,", "overlay-trophies\n"}) {
        EXPECT_NE(list.find(std::string{" "} + program), std::string::npos) << program << list;
    }
}

// Words separated by single blanks, whatever the wrapping.
std::string Words(std::string_view text) {
    std::string words;
    std::istringstream in{std::string{text}};
    for (std::string word; in >> word;) {
        words += (words.empty() ? "" : " ") + word;
    }
    return words;
}

// The help says what every status the host ends with means, and every signal.
TEST(HostOptions, HelpListsEveryExitStatus) {
    const auto result = RunHost({"--help"});
    ASSERT_EQ(result.status, Host::kExitDone);
    const std::size_t from = result.out.find("\nexit status:\n");
    ASSERT_NE(from, std::string::npos) << result.out;
    const std::string listed = " " + Words(std::string_view{result.out}.substr(from)) + " ";
    for (const Host::ExitStatusMeaning& entry : Host::kExitStatuses) {
        const std::string line = fmt::format(" {} {} ", entry.status, Words(entry.meaning));
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << result.out;
    }
    for (const Host::SignalMeaning& entry : Host::kSignalEnds) {
        const std::string line = fmt::format(" {} {} ", entry.signal, Words(entry.meaning));
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << result.out;
    }
    // What the replay's readers must know of a scene's commands.
    EXPECT_NE(listed.find(" a scene's command bytes are not checked before the replay "),
              std::string::npos)
        << result.out;
}

// An output path that cannot be used ends the host at once, before the
// runtime is loaded or a scene read: one line names the option and the path,
// and the status is the one of a refused command line.
TEST(HostOptions, BadOutputPathsAreRefusedBeforeTheRun) {
    const ::Test::TempFolder folder{"quarn_bad_outputs"};
    const std::string file = (folder.Path() / "a-file").string();
    std::ofstream{file} << "in the way\n";
    const std::string missing = (folder.Path() / "no_such_folder").string();
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--headless", "--frames", "1", "--save-frame", missing + "/frame.png"},
         "--save-frame " + missing + "/frame.png: there is no folder " + missing},
        {{"--headless", "--frames", "1", "--save-frame", file + "/frame.png"},
         "--save-frame " + file + "/frame.png: there is no folder " + file},
        {{"--headless", "--frames", "1", "--save-frame", folder.Path().string()},
         "--save-frame " + folder.Path().string() + ": is a folder, not a file"},
        // The scene folder is never read: the output is refused first.
        {{"--headless", "--program", "replay", missing, "--frames-out", file},
         "--frames-out " + file + ": cannot be made a folder"},
        {{"--program", "replay", missing, "--presented-out", file + "/out"},
         "--presented-out " + file + "/out: cannot be made a folder"},
        {{"--headless", "--program", "overlay", "--frames-out", file},
         "--frames-out " + file + ": cannot be made a folder"},
        // A folder that takes no file: the frame would be lost after the run.
        {{"--headless", "--frames", "1", "--save-frame", "/proc/frame.png"},
         "--save-frame /proc/frame.png: no file can be made in /proc: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = RunHost(c.args);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, Host::kExitRefused) << result.err;
        EXPECT_EQ(result.err.rfind("quarn-host: " + c.line, 0), 0u) << result.err;
        EXPECT_EQ(::Test::CountOf(result.err, "\n"), 1u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // Nothing was made in the file's place.
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

} // namespace
