// The overlay behind a real SDL window: events pushed into the window's queue
// reach it through the window loop, and its close shortcut ends the loop.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "shim/overlay_interface.h"
#include "shim/quarn_overlay.h"
#include "shim/quarn_perf_stats.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"

namespace QuarnOverlay {
namespace {

// Drives one overlay by hand and reads its state back through Look() and the free functions of the
// overlay and choice interfaces. In the fixture the overlay is installed for the process, so an
// SDL event goes from Push() into SDL's queue, through the window's PollEvents() and on to that
// overlay. Nothing is presented: a test calls Frame() itself, and time moves when it changes the
// clock's now. The last two tests need no window; their switches are read once per process, so
// each is set before the first call that reads it.
class TestClock final : public Clock {
public:
    s64 NowNs() const override {
        return now;
    }
    s64 now = 1'000'000'000'000;
};

class OverlayWindow : public testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves window null and config empty, and TearDown() still runs, so it has to
        // cope with both.
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        setenv("QUARN_HEADLESS", "1", 1);
        // The process id keeps the settings files of test processes running side by side apart.
        config = std::filesystem::temp_directory_path() /
                 ("quarn-overlay-window-" + std::to_string(::getpid()) + ".ini");
        setenv("QUARN_CONFIG", config.c_str(), 1);
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(640, 360, "Overlay window");
        testing::internal::GetCapturedStdout();
        overlay.StartWithoutDevice();
        Install(&overlay);
    }
    void TearDown() override {
        // Both global pointers are cleared while what they point to still exists: the window dies
        // two lines below, the overlay with the fixture.
        g_window = nullptr;
        Install(nullptr);
        window.reset();
        std::filesystem::remove(config);
    }

    // SDL copies the event into its queue, so the local may go. SDL_PushEvent gives 1 when the
    // event was queued and 0 when a filter dropped it. A failed ASSERT_EQ leaves this helper, not
    // the test that called it.
    static void Push(Uint32 type, SDL_Keycode key, Uint8 repeat = 0, Uint16 mods = KMOD_NONE) {
        SDL_Event event{};
        event.type = type;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        event.key.keysym.mod = mods;
        event.key.repeat = repeat;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    // Hides what the loop prints and returns false once the window wants to close. Googletest
    // allows one stdout capture at a time, so do not call this inside another.
    bool Poll() {
        testing::internal::CaptureStdout();
        const bool open = window->PollEvents();
        testing::internal::GetCapturedStdout();
        return open;
    }

    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
    TestClock clock;
    // Stays below clock, which its initializer uses: members are built in declaration order.
    Overlay overlay{clock};
};

TEST_F(OverlayWindow, MenuKeyOpensOnceAndEscapeCloses) {
    Push(SDL_KEYDOWN, SDLK_INSERT);
    // SDL sets repeat on the key-downs of a held key, so these four events are one long press.
    Push(SDL_KEYDOWN, SDLK_INSERT, 1);
    Push(SDL_KEYDOWN, SDLK_INSERT, 1);
    Push(SDL_KEYUP, SDLK_INSERT);
    Poll();
    EXPECT_TRUE(overlay.Look().menu_open);
    EXPECT_TRUE(CapturesInput());
    Push(SDL_KEYDOWN, SDLK_ESCAPE);
    Poll();
    EXPECT_FALSE(overlay.Look().menu_open);
    EXPECT_FALSE(CapturesInput());
}

// The game's list dialog with two pictures, answered through the window.
TEST_F(OverlayWindow, ListDialogAnsweredThroughTheWindow) {
    g_window = window.get();
    const std::filesystem::path picture = config.parent_path() / "overlay-window-picture.png";
    const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x445566:s=8x4,format=rgb24 "
                                "-frames:v 1 '" + picture.string() + "' 2>/dev/null";
    // A missing ffmpeg fails the test here, before any dialog is opened.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const char* labels[] = {"First", "Second", "Third"};
    const char* pictures[] = {picture.c_str(), picture.c_str(), nullptr};
    ASSERT_EQ(quarngpu_choice_begin("Load game", labels, pictures, 3, 0, 2), 1);
    overlay.Frame(640, 360);
    overlay.Frame(640, 360);
    const Overlay::View view = overlay.Look();
    EXPECT_NE(std::ranges::find(view.texts, "> First"), view.texts.end());
    EXPECT_TRUE(CapturesInput());
    // The dialog starts on index 0, so Down moves to 1 and Return answers with 1.
    Push(SDL_KEYDOWN, SDLK_DOWN);
    Push(SDL_KEYDOWN, SDLK_RETURN);
    Poll();
    EXPECT_EQ(quarngpu_choice_poll(), 1);

    // Now the start is index 2. One Delete leaves the poll at -1; a second gives -5, which cannot
    // be mistaken for a row.
    ASSERT_EQ(quarngpu_choice_begin("Load game", labels, pictures, 3, 2, 2), 1);
    Push(SDL_KEYDOWN, SDLK_DELETE);
    Poll();
    EXPECT_EQ(quarngpu_choice_poll(), -1);
    Push(SDL_KEYDOWN, SDLK_DELETE);
    Poll();
    EXPECT_EQ(quarngpu_choice_poll(), -5);
    // Its pictures go with the next frame, and with them the last thing to draw.
    overlay.Frame(640, 360);
    EXPECT_FALSE(Visible());
    std::filesystem::remove(picture);
}

TEST_F(OverlayWindow, HeldCloseShortcutEndsTheWindowLoop) {
    QuarnSettings::Get().close_shortcut = true;
    Push(SDL_KEYDOWN, SDLK_q, 0, KMOD_LCTRL | KMOD_LSHIFT);
    // No key-up follows, so the shortcut counts as held; no time has passed yet, so the loop stays
    // open.
    EXPECT_TRUE(Poll());
    testing::internal::CaptureStdout();
    overlay.Frame(640, 360);
    // The two frames see times 2,000,000,000 ns apart, exactly the 2 s hold.
    clock.now += 2'000'000'000;
    overlay.Frame(640, 360);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Close shortcut held for 2 s: closing the game\n");
    EXPECT_FALSE(Poll());
}

// The capture key's switch is read once a process, at the first key: with it
// on, a fresh F11 press asks for a one-frame capture and goes no further; a
// held key's repeats ask nothing more.
TEST(OverlayCaptureKey, FreshF11PressAsksForACapture) {
    setenv("QUARN_FRAME_CAPTURE_KEY", "1", 1);
    TestClock clock;
    Overlay overlay{clock};
    overlay.StartWithoutDevice();
    SDL_Event f11{};
    f11.type = SDL_KEYDOWN;
    f11.key.keysym.sym = SDLK_F11;
    f11.key.keysym.scancode = SDL_SCANCODE_F11;
    f11.key.repeat = 1;
    // The flag is shared by the whole process, so it is cleared before the test and again after
    // it.
    Vulkan::FrameCapture::requested.store(false);
    overlay.HandleEvent(f11);
    EXPECT_FALSE(Vulkan::FrameCapture::requested.load());
    f11.key.repeat = 0;
    EXPECT_TRUE(overlay.HandleEvent(f11));
    EXPECT_TRUE(Vulkan::FrameCapture::requested.load());
    Vulkan::FrameCapture::requested.store(false);
    unsetenv("QUARN_FRAME_CAPTURE_KEY");
}

// The statistics sampler's pausing switch is read once, when the process's
// sampler is made: "0" samples every 500 ms and never pauses.
TEST(OverlaySamplerSwitch, OffSamplesWithoutPausing) {
    setenv("QUARN_PERF_SAMPLER_PAUSE", "0", 1);
    testing::internal::CaptureStdout();
    QuarnPerfStats::Sampler& sampler = QuarnPerfStats::ProcessSampler();
    sampler.Start("GPU A");
    // wait(seen) returns at once if the count has already moved past seen, so a sample taken
    // between the load and the wait is not missed.
    for (u64 seen = sampler.Samples().load(); seen < 1; seen = sampler.Samples().load()) {
        sampler.Samples().wait(seen);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    unsetenv("QUARN_PERF_SAMPLER_PAUSE");
    EXPECT_NE(printed.find("Overlay: CPU/RAM/GPU/VRAM and their temperatures sampled every "
                           "500 ms (QUARN_PERF_SAMPLER_PAUSE=0)\n"),
              std::string::npos)
        << printed;
}

} // namespace
} // namespace QuarnOverlay
