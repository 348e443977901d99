// The overlay behind a real SDL window: events pushed into the window's queue
// reach it through the window loop, and its close shortcut ends the loop.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "shim/overlay_interface.h"
#include "shim/quarn_overlay.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"

namespace QuarnOverlay {
namespace {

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
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        setenv("QUARN_HEADLESS", "1", 1);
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
        Install(nullptr);
        window.reset();
        std::filesystem::remove(config);
    }

    static void Push(Uint32 type, SDL_Keycode key, Uint8 repeat = 0, Uint16 mods = KMOD_NONE) {
        SDL_Event event{};
        event.type = type;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        event.key.keysym.mod = mods;
        event.key.repeat = repeat;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    bool Poll() {
        testing::internal::CaptureStdout();
        const bool open = window->PollEvents();
        testing::internal::GetCapturedStdout();
        return open;
    }

    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
    TestClock clock;
    Overlay overlay{clock};
};

TEST_F(OverlayWindow, MenuKeyOpensOnceAndEscapeCloses) {
    Push(SDL_KEYDOWN, SDLK_INSERT);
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

TEST_F(OverlayWindow, HeldCloseShortcutEndsTheWindowLoop) {
    QuarnSettings::Get().close_shortcut = true;
    Push(SDL_KEYDOWN, SDLK_q, 0, KMOD_LCTRL | KMOD_LSHIFT);
    EXPECT_TRUE(Poll());
    testing::internal::CaptureStdout();
    overlay.Frame(640, 360);
    clock.now += 2'000'000'000;
    overlay.Frame(640, 360);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Close shortcut held for 2 s: closing the game\n");
    EXPECT_FALSE(Poll());
}

} // namespace
} // namespace QuarnOverlay
