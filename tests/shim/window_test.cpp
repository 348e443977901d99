/*
 * Checks the window front end at two levels. Plain functions for sizing, placement, switch values,
 * text editing and refresh rates are called with fixed inputs, while two fixtures build a real SDL
 * window. The first fixture keeps the window hidden, queues synthetic SDL events and lets one poll
 * consume them before the test looks at text, title or settings. The second shows the window, so
 * it takes a turn first and sets its environment switches before construction. Both need a
 * display, and both point the configuration at a temporary file named after the process id.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/window_turn.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The limit is 85% of the usable area: 2560x1440 gives 2176x1224. A request inside the limit stays
// as it is, so 1280x720 fits within 1632x918. The tall 1000x2000 request comes back as the full
// 16:9 box and does not keep its own shape. A usable area of 0x0 leaves the request unchanged.
TEST(WindowFit, KeepsWithin85PercentAt16By9) {
    const struct {
        s32 w, h, usable_w, usable_h, expected_w, expected_h;
    } cases[] = {
        {3840, 2160, 2560, 1440, 2176, 1224},
        {1280, 720, 1920, 1080, 1280, 720},
        {1920, 1080, 1920, 1080, 1632, 918},
        {1000, 2000, 1920, 1080, 1632, 918},
        {3840, 2160, 0, 0, 3840, 2160},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Frontend::FitWindowSize(c.w, c.h, c.usable_w, c.usable_h),
                  (std::pair<s32, s32>{c.expected_w, c.expected_h}))
            << c.w << "x" << c.h << " on " << c.usable_w << "x" << c.usable_h;
    }
}

TEST(WindowPlacement, HalfAndRectRules) {
    // The odd width shows the rounding: 2561 / 2 gives 1280, and the right half starts at 2561 -
    // 1280 = 1281, flush with the right edge.
    const Frontend::Rect usable{0, 0, 2561, 1400};
    auto right = Frontend::ParseWindowPlacement("right", nullptr, usable);
    ASSERT_TRUE(right);
    EXPECT_TRUE(right->borderless);
    EXPECT_EQ(right->width, 1280);
    EXPECT_EQ(right->x, 1281);
    EXPECT_EQ(right->height, 1400);
    EXPECT_STREQ(right->source, "HALF");

    // With both switches given, the half wins over a valid rectangle, and its position starts from
    // the usable area's own origin, here 10,20.
    auto left = Frontend::ParseWindowPlacement("left", "1,2,300,300", Frontend::Rect{10, 20, 1000, 500});
    ASSERT_TRUE(left);
    EXPECT_EQ(left->x, 10);
    EXPECT_EQ(left->y, 20);
    EXPECT_EQ(left->width, 500);

    // Refused inputs give no placement: a width of 159, just under the 160 accepted below, a
    // rectangle with three numbers, and an unknown half name.
    EXPECT_FALSE(Frontend::ParseWindowPlacement(nullptr, "100,100,159,600", usable));
    EXPECT_FALSE(Frontend::ParseWindowPlacement(nullptr, "1,2,3", usable));
    EXPECT_FALSE(Frontend::ParseWindowPlacement("middle", nullptr, usable));
    auto rect = Frontend::ParseWindowPlacement(nullptr, "0,0,160,90", usable);
    ASSERT_TRUE(rect);
    EXPECT_FALSE(rect->borderless);
    EXPECT_STREQ(rect->source, "RECT");
    // Without a usable area the half switch gives way to the rectangle.
    auto fallback = Frontend::ParseWindowPlacement("left", "5,6,640,360", std::nullopt);
    ASSERT_TRUE(fallback);
    EXPECT_STREQ(fallback->source, "RECT");
}

TEST(WindowSwitches, HeadlessOnlyForExactlyOne) {
    EXPECT_TRUE(Frontend::HeadlessFromValue("1"));
    // The whole string must match, so a longer number, a leading space and an empty value all
    // count as off, as does the unset variable (null) below.
    for (const char* value : {"11", "true", "", "0", " 1"}) {
        EXPECT_FALSE(Frontend::HeadlessFromValue(value)) << value;
    }
    EXPECT_FALSE(Frontend::HeadlessFromValue(nullptr));
}

TEST(WindowText, BackspaceRemovesAWholeCharacter) {
    // The last character is the two bytes C3 A9. Removing just one byte would leave a broken
    // sequence behind.
    std::string text = "caf\xC3\xA9";
    Frontend::RemoveLastUtf8Character(text);
    EXPECT_EQ(text, "caf");
    std::string empty;
    Frontend::RemoveLastUtf8Character(empty);
    EXPECT_EQ(empty, "");
    // Continuation bytes with no lead byte: the backward scan must stop at the start of the
    // string, and both bytes go.
    std::string lone = "\x80\x80";
    Frontend::RemoveLastUtf8Character(lone);
    EXPECT_EQ(lone, "");
}

// The printed value is the rate rounded to the nearest whole hertz, and the result is that value
// but at least 60. So 60.6 gives 61 for both, and 30.0 prints 30 but yields 60. A rate of 0 gives
// 60 for both.
TEST(DisplayRefresh, WholeHertzRule) {
    const struct {
        double rate;
        u32 printed, result;
    } cases[] = {{59.94, 60, 60}, {144.0, 144, 144}, {60.6, 61, 61}, {0.0, 60, 60}, {30.0, 30, 60}};
    for (const auto& c : cases) {
        u32 printed = 0;
        EXPECT_EQ(Frontend::RefreshHzFromRate(c.rate, &printed), c.result) << c.rate;
        EXPECT_EQ(printed, c.printed) << c.rate;
    }
}

// A real SDL window (hidden, on the test display) fed with synthetic events.
class WindowEvents : public testing::Test {
protected:
    void SetUp() override {
        // A skip here still runs TearDown, which copes with a null window and an empty path.
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        // Both variables must be set before the window is constructed below.
        setenv("QUARN_HEADLESS", "1", 1);
        config = std::filesystem::temp_directory_path() /
                 ("quarn-window-" + std::to_string(::getpid()) + ".ini");
        setenv("QUARN_CONFIG", config.c_str(), 1);
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(640, 360, "Test window");
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        window.reset();
        std::filesystem::remove(config);
    }

    // SDL_PushEvent copies the event and returns 1 when it was queued; 0 means a filter dropped
    // it. A failed assertion leaves this helper but does not stop the calling test.
    static void Push(SDL_Event event) {
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    // The scancode is looked up from the key code, so that both describe the same key. The
    // remaining fields stay zero.
    static SDL_Event Key(SDL_Keycode key, Uint16 mods = KMOD_NONE) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        event.key.keysym.mod = mods;
        return event;
    }
    static SDL_Event Text(const char* text) {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        // The event holds a small fixed array, so longer text would be cut off here.
        std::snprintf(event.text.text, sizeof(event.text.text), "%s", text);
        return event;
    }
    static SDL_Event PadButton(Uint8 button) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERBUTTONDOWN;
        event.cbutton.button = button;
        return event;
    }
    // Handles the queued events and returns whether the window stays open. GoogleTest allows one
    // stdout capture at a time, so this must not be called while another capture is running.
    bool Poll() {
        testing::internal::CaptureStdout();
        const bool open = window->PollEvents();
        testing::internal::GetCapturedStdout();
        return open;
    }

    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
};

TEST_F(WindowEvents, TextEntryEditsAndFinishes) {
    window->BeginTextInput("ab", "Name");
    Poll();
    // Starting from "ab", the accented character is appended, the two backspaces remove it and
    // then the "b", and "z" gives "az".
    Push(Text("\xC3\xA9"));
    Push(Key(SDLK_BACKSPACE));
    Push(Key(SDLK_BACKSPACE));
    Push(Text("z"));
    Poll();
    std::string text;
    // PollTextInput returns 0 while entry is still going on, 1 once the text is accepted and 2
    // once it is cancelled.
    EXPECT_EQ(window->PollTextInput(text), 0);
    EXPECT_EQ(text, "az");
    EXPECT_EQ(std::string{SDL_GetWindowTitle(window->GetSdlWindow())},
              "Test window \u2014 Name: az_  (Enter = OK, Esc = cancel)");

    // The outcome is 2, so Y pressed first does not accept the text. Afterwards the title loses
    // its prompt.
    Push(PadButton(SDL_CONTROLLER_BUTTON_Y));
    Push(PadButton(SDL_CONTROLLER_BUTTON_B));
    Poll();
    EXPECT_EQ(window->PollTextInput(text), 2);
    EXPECT_EQ(std::string{SDL_GetWindowTitle(window->GetSdlWindow())}, "Test window");

    window->BeginTextInput("", "Again");
    Poll();
    Push(Text("x"));
    Push(Key(SDLK_RETURN));
    // This is queued behind Return in the same poll, so it shows that entry ends at that event and
    // not at the end of the batch.
    Push(Text("ignored"));
    Poll();
    EXPECT_EQ(window->PollTextInput(text), 1);
    EXPECT_EQ(text, "x");
}

// A window property as another X11 client (a window manager) reads it:
// its type's name and its bytes.
std::pair<std::string, std::string> ReadProperty(const Frontend::WindowSystemInfo& info,
                                                 const char* name) {
    // A connection of its own sees what the X server holds, not what SDL has cached. If it fails,
    // the empty pair makes the callers' comparisons fail.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    // The surface pointer carries the X11 window id as an integer; it is not dereferenced.
    const auto window = static_cast<::Window>(reinterpret_cast<std::uintptr_t>(info.render_surface));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::pair<std::string, std::string> result;
    // A missing property still returns Success but with type 0, hence the second test. The length
    // of 4096 counts 32-bit units, so up to 16384 bytes are read.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                           AnyPropertyType, &type, &format, &count, &left, &data) == Success &&
        type != 0) {
        char* type_name = XGetAtomName(display, type);
        result = {type_name, std::string{reinterpret_cast<char*>(data), count}};
        XFree(type_name);
    }
    // Xlib may hand back a buffer even when the branch above was not taken, so it is freed
    // separately.
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(display);
    return result;
}

// The title reaches the window system as UTF-8, so that its em dash is shown
// as one character rather than as its bytes.
TEST_F(WindowEvents, TitleIsSetAsUtf8) {
    const Frontend::WindowSystemInfo& info = window->GetWindowInfo();
    if (info.type != Frontend::WindowSystemType::X11) {
        GTEST_SKIP() << "not an X11 window";
    }
    window->BeginTextInput("\xC3\xA9t\xC3\xA9", "Name");
    Poll();
    const std::string expected = "Test window \u2014 Name: \xC3\xA9t\xC3\xA9_  (Enter = OK, Esc = cancel)";
    // Comparing the type name as well as the bytes matters for WM_NAME, which X11 also allows in
    // other encodings.
    for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
        EXPECT_EQ(ReadProperty(info, name), (std::pair<std::string, std::string>{"UTF8_STRING", expected}))
            << name;
    }
}

TEST_F(WindowEvents, FullscreenShortcutTogglesAndSaves) {
    // The starting mode is stored explicitly, so the result does not depend on what was set
    // before. The poll lets the window pick it up.
    QuarnSettings::Get().display_mode.store(1);
    Poll();
    EXPECT_EQ(window->GetDisplayMode(), 1);

    // An extra Shift makes it a different shortcut: the mode stays 1 and no configuration file is
    // written.
    Push(Key(SDLK_f, KMOD_LCTRL | KMOD_LGUI | KMOD_LSHIFT));
    Poll();
    EXPECT_EQ(QuarnSettings::Get().display_mode.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(config));

    Push(Key(SDLK_f, KMOD_LCTRL | KMOD_LGUI));
    Poll();
    EXPECT_EQ(QuarnSettings::Get().display_mode.load(), 2);
    EXPECT_EQ(window->GetDisplayMode(), 2);
    // The right-hand modifiers work like the left-hand ones and switch back from 2 to 1, the mode
    // saved as "borderless".
    Push(Key(SDLK_f, KMOD_RCTRL | KMOD_RGUI));
    Poll();
    EXPECT_EQ(QuarnSettings::Get().display_mode.load(), 1);
    std::ifstream in{config};
    std::string saved{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_NE(saved.find("display_mode=borderless\n"), std::string::npos);
}

TEST_F(WindowEvents, CloseRequestEndsTheLoop) {
    // Shows that the window was open beforehand, so that the later false comes from the quit
    // event.
    EXPECT_TRUE(Poll());
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    Push(quit);
    EXPECT_FALSE(Poll());
    EXPECT_FALSE(window->IsOpen());
}

// A shown window (no headless switch) made under the given switches, which
// are read once per process: one window per test.
class WindowOnScreen : public testing::Test {
protected:
    using Switches = std::initializer_list<std::pair<const char*, const char*>>;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        // Placed and full-screen windows cover the corner where the
        // presenter's tests show the windows they read back.
        turn.emplace();
        // Without the turn the test stops before any window is shown.
        ASSERT_TRUE(turn->Held());
        // A value inherited from the environment, or left by the other fixture, would hide the
        // window.
        unsetenv("QUARN_HEADLESS");
        config = std::filesystem::temp_directory_path() /
                 ("quarn-window-screen-" + std::to_string(::getpid()) + ".ini");
        setenv("QUARN_CONFIG", config.c_str(), 1);
    }
    void TearDown() override {
        window.reset();
        std::filesystem::remove(config);
    }

    // Call this once per test, after SetUp: the switches go into the environment before the
    // constructor runs. The output, size and flags are snapshots taken right after creation and do
    // not follow later changes.
    void Open(Switches switches) {
        for (const auto& [name, value] : switches) {
            setenv(name, value, 1);
        }
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(640, 360, "Test window");
        printed = testing::internal::GetCapturedStdout();
        SDL_GetWindowSize(window->GetSdlWindow(), &width, &height);
        flags = SDL_GetWindowFlags(window->GetSdlWindow());
    }

    // Declared before the window, so it is destroyed after it; TearDown has closed the window by
    // then.
    std::optional<::Test::WindowTurn> turn;
    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
    std::string printed;
    int width = 0;
    int height = 0;
    Uint32 flags = 0;
};

TEST_F(WindowOnScreen, RectPlacesTheWindowAndBackgroundAsksNoActivation) {
    Open({{"QUARN_WINDOW_RECT", "40,50,320,180"}, {"QUARN_WINDOW_BACKGROUND", "1"}});
    EXPECT_NE(printed.find("Window: placed at 40,50, 320x180 (QUARN_WINDOW_RECT)\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
    EXPECT_EQ(flags & SDL_WINDOW_BORDERLESS, 0u);
    // The background request is visible as an SDL hint, which is null when nobody has set it.
    const char* no_activation = SDL_GetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN);
    ASSERT_NE(no_activation, nullptr);
    EXPECT_STREQ(no_activation, "1");
}

TEST_F(WindowOnScreen, HalfPlacesABorderlessWindowOnThatHalf) {
    Open({{"QUARN_WINDOW_HALF", "right"}});
    SDL_Rect usable{};
    ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
    // The expected half is computed from the real display, so the test works at any resolution.
    // Since the same parser supplies both sides, the check against the usable width independently
    // proves that the window was narrowed.
    const auto expected = Frontend::ParseWindowPlacement(
        "right", nullptr, Frontend::Rect{usable.x, usable.y, usable.w, usable.h});
    ASSERT_TRUE(expected);
    EXPECT_EQ(width, expected->width);
    EXPECT_EQ(height, expected->height);
    EXPECT_LT(width, usable.w);
    EXPECT_NE(flags & SDL_WINDOW_BORDERLESS, 0u);
    EXPECT_EQ(SDL_GetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN), nullptr);
}

TEST_F(WindowOnScreen, IconFileBecomesTheWindowsIcon) {
    const std::filesystem::path icon = std::filesystem::temp_directory_path() /
                                       ("quarn-icon-" + std::to_string(::getpid()) + ".bmp");
    // Unequal sides would expose swapped dimensions, and a colour with four different bytes would
    // expose a wrong channel order.
    SDL_Surface* picture = SDL_CreateRGBSurfaceWithFormat(0, 16, 8, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(picture, nullptr);
    SDL_FillRect(picture, nullptr, 0xFF336699u);
    ASSERT_EQ(SDL_SaveBMP(picture, icon.c_str()), 0);
    SDL_FreeSurface(picture);
    Open({{"QUARN_WINDOW_ICON", icon.c_str()}});
    // The icon has been read during construction, so the file can go before the checks, which may
    // skip or fail.
    std::filesystem::remove(icon);
    const Frontend::WindowSystemInfo& info = window->GetWindowInfo();
    if (info.type != Frontend::WindowSystemType::X11) {
        GTEST_SKIP() << "not an X11 window";
    }
    // The property a window manager reads: width and height, then the pixels,
    // each item a long.
    const auto [type, bytes] = ReadProperty(info, "_NET_WM_ICON");
    EXPECT_EQ(type, "CARDINAL");
    // Guards the copy below, which reads three longs.
    ASSERT_GE(bytes.size(), 3 * sizeof(long));
    long items[3] = {};
    std::memcpy(items, bytes.data(), sizeof(items));
    EXPECT_EQ(items[0], 16);
    EXPECT_EQ(items[1], 8);
    // Where long has 64 bits, the upper half is not part of the pixel and may hold sign extension,
    // so just the low 32 bits are compared.
    EXPECT_EQ(static_cast<unsigned long>(items[2]) & 0xFFFFFFFFu, 0xFF336699u);
}

TEST_F(WindowOnScreen, FullscreenSwitchStartsAWindowedSettingBorderless) {
    Open({{"QUARN_FULLSCREEN", "1"}});
    EXPECT_EQ(QuarnSettings::Get().display_mode.load(), 1);
    EXPECT_EQ(window->GetDisplayMode(), 1);
    // This SDL constant has several bits and includes the plain fullscreen bit. Comparing the
    // whole mask tells desktop fullscreen from exclusive fullscreen, which a nonzero test would
    // not.
    EXPECT_EQ(flags & SDL_WINDOW_FULLSCREEN_DESKTOP, Uint32{SDL_WINDOW_FULLSCREEN_DESKTOP});
}

} // namespace
