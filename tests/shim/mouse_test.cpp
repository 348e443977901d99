/*
 * Pushes synthetic SDL events through a real window and reads the result back as the game does.
 * Motion goes into two separate streams: the look stream, emptied by quarngpu_mouse_take_look, and
 * the general one, emptied by quarngpu_mouse_take, which also reports buttons and wheel. Pushed
 * events have no effect until Poll, and they count only while the mouse is captured, which depends
 * on the setting, the focus and the F10 pause. Clock and focus are replaced by test values, so
 * time limits can be checked to the millisecond.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/quarn_mouse.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"

namespace {

using namespace std::chrono_literals;

// The clock and focus hooks are plain functions, so what they return is kept in these globals,
// which SetUp puts back before each test.
QuarnMouse::Clock::time_point g_test_now{};
bool g_test_focus = true;

QuarnMouse::Clock::time_point TestNow() {
    return g_test_now;
}
bool TestFocus(SDL_Window*) {
    return g_test_focus;
}

// The real window, fed with synthetic events; focus and time come from the test.
class MouseLook : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        setenv("QUARN_HEADLESS", "1", 1);
        config = std::filesystem::temp_directory_path() /
                 ("quarn-mouse-" + std::to_string(::getpid()) + ".ini");
        setenv("QUARN_CONFIG", config.c_str(), 1);
        g_test_now = QuarnMouse::Clock::time_point{} + 1000s;
        g_test_focus = true;
        QuarnMouse::Reset();
        QuarnMouse::SetClock(TestNow);
        QuarnMouse::SetFocusQuery(TestFocus);
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(640, 360, "Mouse window");
        testing::internal::GetCapturedStdout();
        QuarnSettings::Get().mouse.store(true);
        // Capture begins during a poll, so this one lets the tests start with the mouse captured.
        Poll();
    }
    void TearDown() override {
        // The window goes first, while the test's clock and focus query are still in place.
        window.reset();
        QuarnMouse::SetClock(nullptr);
        QuarnMouse::SetFocusQuery(nullptr);
        QuarnMouse::Reset();
        std::filesystem::remove(config);
    }

    static void Push(SDL_Event event) {
        // SDL copies the event into its queue, so passing the address of the parameter is enough.
        // A result of 1 means it was queued and not filtered out.
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    static SDL_Event Motion(s32 x, s32 y) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.xrel = x;
        event.motion.yrel = y;
        return event;
    }
    static SDL_Event Button(Uint8 button, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = button;
        return event;
    }
    static SDL_Event Wheel(s32 y) {
        SDL_Event event{};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = y;
        return event;
    }
    static SDL_Event F10(bool repeat = false) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = SDLK_F10;
        event.key.repeat = repeat ? 1 : 0;
        return event;
    }
    void Poll() {
        // Output printed while polling is dropped. GoogleTest allows one stdout capture at a time,
        // so a test must not call Poll inside a capture of its own.
        testing::internal::CaptureStdout();
        window->PollEvents();
        testing::internal::GetCapturedStdout();
    }
    struct Take {
        float x, y;
        int result;
    };
    // Each call also marks the time of a look, from which the next gap and the "recent" check are
    // measured.
    static Take TakeLook() {
        Take take{};
        take.result = quarngpu_mouse_take_look(&take.x, &take.y);
        return take;
    }

    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
};

TEST_F(MouseLook, LookMotionKeptOnlyAcrossShortGaps) {
    const struct {
        std::chrono::milliseconds gap;
        float x, y;
    } cases[] = {{100ms, 5.0f, 3.0f}, {249ms, 5.0f, 3.0f}, {250ms, 0.0f, 0.0f}, {2s, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        // Empties the stream and starts the gap. The two motions then add up to 3 + 2 = 5 and -1 +
        // 4 = 3; they survive a gap of 249 ms but are dropped at 250 ms.
        TakeLook();
        Push(Motion(3, -1));
        Push(Motion(2, 4));
        Poll();
        g_test_now += c.gap;
        const Take first = TakeLook();
        EXPECT_EQ(first.x, c.x) << c.gap.count();
        EXPECT_EQ(first.y, c.y) << c.gap.count();
        EXPECT_EQ(first.result, 1);
        g_test_now += 10ms;
        // Nothing has moved since the last take, so this shows that taking empties the stream.
        const Take second = TakeLook();
        EXPECT_EQ(second.x, 0.0f);
        EXPECT_EQ(second.y, 0.0f);
    }
    // The general stream gathered every motion regardless of the look gaps.
    float x = 0, y = 0;
    u32 buttons = 0xFFFF;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 1);
    // Four rounds of 5 and 3 make 20 and 12, including the two rounds whose look motion was
    // dropped.
    EXPECT_EQ(x, 20.0f);
    EXPECT_EQ(y, 12.0f);
    EXPECT_EQ(buttons, 0u);
}

TEST_F(MouseLook, PausedLookStillCounts) {
    const u32 before = quarngpu_mouse_look_calls();
    quarngpu_mouse_look_pause(1);
    TakeLook();
    Push(Motion(7, 7));
    Poll();
    g_test_now += 10ms;
    const Take take = TakeLook();
    EXPECT_EQ(take.result, 0);
    EXPECT_EQ(take.x, 0.0f);
    EXPECT_EQ(take.y, 0.0f);
    // Both calls made during the pause are counted although they returned 0. The count is compared
    // with an earlier reading because other tests may have raised it.
    EXPECT_EQ(quarngpu_mouse_look_calls(), before + 2);
    quarngpu_mouse_look_pause(0);
    g_test_now += 10ms;
    EXPECT_EQ(TakeLook().result, 1);
}

TEST_F(MouseLook, LookRecentWithin200ms) {
    TakeLook();
    g_test_now += 199ms;
    EXPECT_EQ(quarngpu_mouse_look_recent(), 1);
    // The limit itself is outside: 199 ms is recent, 200 ms is not.
    g_test_now += 1ms;
    EXPECT_EQ(quarngpu_mouse_look_recent(), 0);
}

TEST_F(MouseLook, ButtonsAndWheelWord) {
    Push(Button(SDL_BUTTON_LEFT, true));
    Push(Button(SDL_BUTTON_X2, true));
    Push(Button(SDL_BUTTON_RIGHT, true));
    Push(Button(SDL_BUTTON_RIGHT, false));
    Push(Wheel(1));
    Poll();
    float x = 0, y = 0;
    u32 buttons = 0;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 1);
    // Bit 0 is the left button, bit 4 is X2 and bit 5 is wheel up. The right button went down and
    // up before the poll, so it leaves no bit.
    EXPECT_EQ(buttons, 0b0110001u);
    g_test_now += 99ms;
    quarngpu_mouse_take(&x, &y, &buttons);
    EXPECT_EQ(buttons, 0b0110001u);
    // A wheel step shows for less than 100 ms: still there at 99, gone at 100. Held buttons stay,
    // as reading does not clear them.
    g_test_now += 1ms;
    quarngpu_mouse_take(&x, &y, &buttons);
    EXPECT_EQ(buttons, 0b0010001u);

    // Scrolling down sets bit 6, and the zero step after it does not cancel it.
    Push(Wheel(-2));
    Push(Wheel(0));
    Poll();
    quarngpu_mouse_take(&x, &y, &buttons);
    EXPECT_EQ(buttons, 0b1010001u);
}

TEST_F(MouseLook, ReleasingCaptureDropsGatheredState) {
    Push(Button(SDL_BUTTON_LEFT, true));
    Push(Motion(9, 9));
    Poll();
    // The next poll notices the lost focus and releases the mouse. The left button never got its
    // release event, so its bit has to be dropped here or it would stay held.
    g_test_focus = false;
    Poll();
    float x = 1, y = 1;
    u32 buttons = 1;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 0);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(buttons, 0u);
    // Not captured: motion is left for the window and the overlay.
    Push(Motion(4, 4));
    Poll();
    quarngpu_mouse_take(&x, &y, &buttons);
    EXPECT_EQ(x, 0.0f);
}

TEST_F(MouseLook, F10ReleasesUntilF10OrAClick) {
    Push(F10());
    Poll();
    Push(Motion(5, 5));
    Poll();
    float x = 1, y = 1;
    u32 buttons = 0;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 0);
    EXPECT_EQ(x, 0.0f);
    // A held-down key repeats; only a fresh press toggles.
    Push(F10(true));
    Poll();
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 0);
    // A click ends the pause; capture returns on the next poll.
    Push(Button(SDL_BUTTON_LEFT, true));
    Poll();
    // The first poll handles the click and ends the pause, the second captures the mouse; motion
    // counts only from then on.
    Poll();
    Push(Motion(2, 3));
    Poll();
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 1);
    EXPECT_EQ(x, 2.0f);
    EXPECT_EQ(y, 3.0f);
    // The click that ended the pause is not passed on as a button press.
    EXPECT_EQ(buttons, 0u);
}

TEST_F(MouseLook, InjectedMotionReachesBothStreams) {
    // Injected motion does not need capture: without focus the take still returns 1, while the
    // wheel step from the real event is ignored.
    g_test_focus = false;
    Poll();
    Push(Wheel(1));
    Poll();
    quarngpu_mouse_inject(1.5f, -2.0f);
    // Takes the first injected motion out of the look stream, so the next look holds only the
    // second, 1.0. The general stream keeps both: 1.5 + 1.0 = 2.5 and -2.0 + 1.0 = -1.0.
    TakeLook();
    quarngpu_mouse_inject(1.0f, 1.0f);
    g_test_now += 10ms;
    const Take look = TakeLook();
    EXPECT_EQ(look.result, 1);
    EXPECT_EQ(look.x, 1.0f);
    float x = 0, y = 0;
    u32 buttons = 0xFF;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 1);
    EXPECT_EQ(x, 2.5f);
    EXPECT_EQ(y, -1.0f);
    EXPECT_EQ(buttons, 0u);
}

TEST_F(MouseLook, SettingsSwitchOffMeansNoCapture) {
    // The mouse is already captured by SetUp, so this also checks that switching the setting off
    // ends a running capture at the next poll.
    QuarnSettings::Get().mouse.store(false);
    Poll();
    EXPECT_FALSE(QuarnMouse::Enabled());
    Push(Motion(1, 1));
    Poll();
    float x = 0, y = 0;
    u32 buttons = 0;
    EXPECT_EQ(quarngpu_mouse_take(&x, &y, &buttons), 0);
    EXPECT_EQ(x, 0.0f);
    QuarnSettings::Get().mouse.store(true);
}

} // namespace
