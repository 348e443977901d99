// The overlay's input rules, panels and menu on a GUI context without a
// device, and the control bindings editor.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "shim/quarn_overlay.h"
#include "shim/quarn_overlay_controls.h"
#include "shim/quarn_overlay_gui.h"
#include "shim/quarn_settings.h"

namespace QuarnOverlay {
namespace {

// Time stands still until a test calls Advance, so countdowns and timeouts can be checked to
// within a frame without sleeping. The value is a plain integer with no lock, which suits the
// tests that run on one thread; the threaded test takes SteadyClock instead.
class TestClock final : public Clock {
public:
    s64 NowNs() const override {
        return now;
    }
    void Advance(double seconds) {
        // The cast drops the fraction: 1.0 / 60.0 adds 16,666,666 ns, so sixty such steps come to
        // 999,999,960 ns, just short of one second.
        now += static_cast<s64>(seconds * 1e9);
    }
    // Starting at 1000 s keeps each reading far from zero, so a time taken here can't be mistaken
    // for one that was never set.
    s64 now = 1'000'000'000'000;
};

// A nonzero repeat marks the auto-repeat of a held key, as opposed to a fresh press. Several tests
// depend on the overlay telling the two apart.
SDL_Event Key(Uint32 type, SDL_Keycode key, SDL_Scancode scancode, Uint8 repeat = 0,
              Uint16 mod = 0) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = scancode;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat;
    return event;
}
SDL_Event KeyDown(SDL_Keycode key, SDL_Scancode scancode, Uint8 repeat = 0, Uint16 mod = 0) {
    return Key(SDL_KEYDOWN, key, scancode, repeat, mod);
}
SDL_Event KeyUp(SDL_Keycode key, SDL_Scancode scancode, Uint16 mod = 0) {
    return Key(SDL_KEYUP, key, scancode, 0, mod);
}
const SDL_Event kInsert = KeyDown(SDLK_INSERT, SDL_SCANCODE_INSERT);
const SDL_Event kEscape = KeyDown(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);

SDL_Event Pad(bool down, int button) {
    SDL_Event event{};
    event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    event.cbutton.button = static_cast<Uint8>(button);
    return event;
}
// Triggers arrive as axis motion too. They have no press event, so the overlay has to derive a
// held state from the value.
SDL_Event Axis(int axis, Sint16 value) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERAXISMOTION;
    event.caxis.axis = static_cast<Uint8>(axis);
    event.caxis.value = value;
    return event;
}
SDL_Event Typed(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    return event;
}
SDL_Event MouseButton(int button) {
    SDL_Event event = Typed(SDL_MOUSEBUTTONDOWN);
    event.button.button = static_cast<Uint8>(button);
    return event;
}
// Both the whole and the precise amount are filled in, so the event reads the same whichever of
// them is used. Positive y is wheel up.
SDL_Event Wheel(int y) {
    SDL_Event event = Typed(SDL_MOUSEWHEEL);
    event.wheel.y = y;
    event.wheel.preciseY = static_cast<float>(y);
    return event;
}

// Compares whole strings, not fragments: a text counts as drawn if one entry of the view equals it
// exactly. Tests that know just a part of a text search view.texts themselves.
bool Drew(const Overlay::View& view, const std::string& text) {
    return std::ranges::find(view.texts, text) != view.texts.end();
}

// Each test gets a started overlay with a clock of its own, but the settings are global to the
// process. SetUp therefore puts back the ones many tests rely on, and a test that changes others
// has to restore them itself.
class OverlayTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing a settings
        // file. A leftover with the same name is removed, because some tests check whether the
        // file exists at all.
        config = std::filesystem::temp_directory_path() /
                 ("overlay_test_" + std::to_string(::getpid()) + ".ini");
        std::filesystem::remove(config);
        setenv("QUARN_CONFIG", config.c_str(), 1);
        QuarnSettings::Values& values = QuarnSettings::Get();
        {
            // The menu key, the pad combination and the three maps are strings and are accessed
            // under this mutex. The switches and numbers further down are set without it. The
            // inner scope releases the lock before the overlay starts.
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            values.menu_key = "Insert";
            values.menu_pad = "lefttrigger+rightstick";
            values.key_map.clear();
            values.mouse_map.clear();
            values.pad_map.clear();
        }
        values.menu_shortcut = 0;
        values.show_fps = false;
        values.close_shortcut = true;
        values.menu_tab = 0;
        values.overlay_corner = 1;
        // A restart notice appears when a readback option differs from its value at load. Making
        // the two equal starts each test with no change pending.
        values.stale_readback = values.stale_readback_at_load.load();
        values.deferred_readback = values.deferred_readback_at_load.load();
        overlay.StartWithoutDevice();
    }
    void TearDown() override {
        // Uses the member, not a path built anew, so a test that points config at another file has
        // that one removed.
        std::filesystem::remove(config);
        unsetenv("QUARN_CONFIG");
    }
    // Insert toggles, so sending it to a menu that is already open would close it; hence the look
    // first. A failed ASSERT here leaves just this helper, and the calling test runs on.
    void Open() {
        if (!overlay.Look().menu_open) {
            overlay.HandleEvent(kInsert);
        }
        ASSERT_TRUE(overlay.Look().menu_open);
    }
    // The clock moves before the frame is drawn, so each call adds 1/60 s to whatever a test
    // advances by hand. Timing checks near a limit have to count these frames: Advance(2.9)
    // between two calls puts their frames about 2.92 s apart.
    Overlay::View FrameAndLook(u32 width = 1920, u32 height = 1080) {
        clock.Advance(1.0 / 60.0);
        overlay.Frame(width, height);
        return overlay.Look();
    }

    std::filesystem::path config;
    // Declared before the overlay, which reads time through it. Members are destroyed in reverse
    // order, so the clock outlives its user.
    TestClock clock;
    Overlay overlay{clock};
};

TEST_F(OverlayTest, AHeldMenuKeyTogglesOnceAndItsRepeatsStayWithTheMenu) {
    // HandleEvent returns true when the overlay keeps the event for itself, and false when it
    // leaves it to the game.
    EXPECT_TRUE(overlay.HandleEvent(kInsert));
    EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_INSERT, SDL_SCANCODE_INSERT, 1)));
    EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_INSERT, SDL_SCANCODE_INSERT, 1)));
    EXPECT_TRUE(overlay.Look().menu_open);
    EXPECT_TRUE(overlay.CapturesInput());
    // No key release comes in between: the repeat flag alone tells this second press from the
    // repeats above, and it closes the menu.
    EXPECT_TRUE(overlay.HandleEvent(kInsert));
    EXPECT_FALSE(overlay.Look().menu_open);
}

// Runs one event at a time against a closed or an open menu. With the menu closed these events
// pass through; with it open they are kept, even a key the menu has no use for, so that nothing
// reaches the game behind it.
TEST_F(OverlayTest, WhatTheOverlayTakesWithTheMenuClosedAndOpen) {
    SDL_Event text = Typed(SDL_TEXTINPUT);
    std::snprintf(text.text.text, sizeof(text.text.text), "a");
    struct Case {
        const char* what;
        SDL_Event event;
        bool open;
        bool consumed;
        bool open_after;
    };
    const Case cases[] = {
        {"Escape, closed", kEscape, false, false, false},
        {"Escape, open", kEscape, true, true, false},
        {"a key, closed", KeyDown(SDLK_a, SDL_SCANCODE_A), false, false, false},
        {"a key, open", KeyDown(SDLK_a, SDL_SCANCODE_A), true, true, true},
        {"an unmapped key, open", KeyDown(SDLK_F5, SDL_SCANCODE_F5), true, true, true},
        {"text, closed", text, false, false, false},
        {"text, open", text, true, true, true},
        {"mouse motion, closed", Typed(SDL_MOUSEMOTION), false, false, false},
        {"mouse motion, open", Typed(SDL_MOUSEMOTION), true, true, true},
        {"mouse button 4, open", MouseButton(4), true, true, true},
        {"wheel, closed", Wheel(1), false, false, false},
        {"wheel, open", Wheel(1), true, true, true},
        {"pad A, closed", Pad(true, SDL_CONTROLLER_BUTTON_A), false, false, false},
        {"pad A, open", Pad(true, SDL_CONTROLLER_BUTTON_A), true, true, true},
        {"stick axis, closed", Axis(SDL_CONTROLLER_AXIS_LEFTX, 30000), false, false, false},
    };
    for (const Case& c : cases) {
        // The menu is in whatever state the previous case left it, so it is brought to the wanted
        // one first. Insert closes it here because it is known to be open.
        if (c.open) {
            Open();
        } else if (overlay.Look().menu_open) {
            overlay.HandleEvent(kInsert);
        }
        EXPECT_EQ(overlay.HandleEvent(c.event), c.consumed) << c.what;
        EXPECT_EQ(overlay.Look().menu_open, c.open_after) << c.what;
        // Lets go of A after the pad cases, so that it isn't still held when a later case runs.
        // For the other cases it is a release without a press.
        overlay.HandleEvent(Pad(false, SDL_CONTROLLER_BUTTON_A));
    }
}

// A trigger becomes held above 16000 and is let go at 8000 or below; in between it keeps its
// state. So 9000 after 16001 still counts as held, while 12000 after 8000 does not. One threshold
// would make a trigger resting near it flicker.
TEST_F(OverlayTest, TriggersHoldWithHysteresis) {
    // The same bit that PadComboMask gives for "lefttrigger".
    constexpr u32 kLeft = 1u << 30;
    const struct {
        Sint16 value;
        bool held;
    } steps[] = {{16000, false}, {16001, true}, {9000, true}, {8001, true},
                 {8000, false},  {12000, false}, {16001, true}, {0, false}};
    for (const auto& step : steps) {
        overlay.HandleEvent(Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, step.value));
        EXPECT_EQ((overlay.Look().pad_held & kLeft) != 0, step.held) << step.value;
    }
}

// SetUp's combination is lefttrigger+rightstick. The part that is pressed first goes to the game,
// since it may be an ordinary action; the event that completes the pair is kept and toggles the
// menu.
TEST_F(OverlayTest, LeftTriggerAndRightStickOpenTheMenuInEitherOrder) {
    const SDL_Event stick_down = Pad(true, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    const SDL_Event stick_up = Pad(false, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    const SDL_Event trigger = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000);
    const SDL_Event trigger_off = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);

    EXPECT_FALSE(overlay.HandleEvent(stick_down));
    EXPECT_TRUE(overlay.HandleEvent(trigger));
    EXPECT_TRUE(overlay.Look().menu_open);
    // The trigger stays held: the stick alone toggles again.
    overlay.HandleEvent(stick_up);
    EXPECT_TRUE(overlay.HandleEvent(stick_down));
    EXPECT_FALSE(overlay.Look().menu_open);
    // Both parts are released before the second order is tried, or the trigger event below would
    // find the stick still held and complete the pair at once.
    overlay.HandleEvent(stick_up);
    overlay.HandleEvent(trigger_off);

    EXPECT_FALSE(overlay.HandleEvent(trigger));
    EXPECT_TRUE(overlay.HandleEvent(stick_down));
    EXPECT_TRUE(overlay.Look().menu_open);
}

// PollChoice reads -1 while the list is still waiting, -2 when it ends without a choice, and
// otherwise the chosen index. Deleting entry 2 reads as -5 here, so a deletion can't be taken for
// a choice or a cancel.
TEST_F(OverlayTest, ListDialogWrapsAndArmsDeletion) {
    const SDL_Event up = KeyDown(SDLK_UP, SDL_SCANCODE_UP);
    const SDL_Event down = KeyDown(SDLK_DOWN, SDL_SCANCODE_DOWN);
    const SDL_Event remove = KeyDown(SDLK_DELETE, SDL_SCANCODE_DELETE);
    // Three entries with the first selected. With 2 as the last argument, entry 1 refuses deletion
    // and entry 2 accepts it; the lists further down pass -1.
    overlay.BeginChoice("Load", {"a", "b", "c"}, {}, 0, 2);
    EXPECT_TRUE(overlay.CapturesInput());
    // Up from entry 0 wraps to 2, and down from 2 wraps back to 0.
    EXPECT_TRUE(overlay.HandleEvent(up));
    EXPECT_EQ(overlay.Look().choice_index, 2);
    EXPECT_TRUE(overlay.HandleEvent(down));
    EXPECT_EQ(overlay.Look().choice_index, 0);

    overlay.HandleEvent(down);
    // The key is kept although it does nothing here: a refused deletion must not reach the game as
    // a key press.
    EXPECT_TRUE(overlay.HandleEvent(remove));  // entry 1 is not deletable
    EXPECT_EQ(overlay.Look().choice_delete_armed, -1);
    overlay.HandleEvent(down);
    overlay.HandleEvent(remove);
    EXPECT_EQ(overlay.Look().choice_delete_armed, 2);
    overlay.HandleEvent(up);  // moving disarms
    overlay.HandleEvent(down);
    // Moving away dropped the first arming, so this press arms entry 2 again and does not delete
    // it. The list is still waiting afterwards.
    overlay.HandleEvent(remove);
    EXPECT_EQ(overlay.PollChoice(), -1);
    // A repeat is not a press.
    overlay.HandleEvent(KeyDown(SDLK_DELETE, SDL_SCANCODE_DELETE, 1));
    EXPECT_EQ(overlay.PollChoice(), -1);
    overlay.HandleEvent(remove);
    // The second fresh press confirms. The answer also ends the list, so input goes back to the
    // game.
    EXPECT_EQ(overlay.PollChoice(), -5);
    EXPECT_FALSE(overlay.CapturesInput());

    // Confirming an empty list is a cancel, because there is no entry to return. Pad B cancels
    // like Escape, and pad A confirms the entry selected at the start, index 1.
    const struct {
        std::vector<std::string> labels;
        SDL_Event event;
        int result;
    } answers[] = {
        {{}, KeyDown(SDLK_RETURN, SDL_SCANCODE_RETURN), -2},
        {{"a"}, kEscape, -2},
        {{"a", "b"}, Pad(true, SDL_CONTROLLER_BUTTON_B), -2},
        {{"a", "b"}, Pad(true, SDL_CONTROLLER_BUTTON_A), 1},
    };
    for (const auto& answer : answers) {
        overlay.BeginChoice("t", answer.labels, {}, 1, -1);
        // A release of Return may still arrive from the press that led to the list. It is kept but
        // answers nothing, so the list keeps waiting.
        EXPECT_TRUE(overlay.HandleEvent(KeyUp(SDLK_RETURN, SDL_SCANCODE_RETURN)));
        EXPECT_EQ(overlay.PollChoice(), -1);
        EXPECT_TRUE(overlay.HandleEvent(answer.event));
        EXPECT_EQ(overlay.PollChoice(), answer.result);
    }
}

// Before the overlay has started, a list reads as cancelled at once instead of waiting. A caller
// that polls until it has an answer would otherwise never get out of its loop.
TEST_F(OverlayTest, ListAndCaptureReadAsNoOverlayUntilTheOverlayIsUp) {
    Overlay never_started{clock};
    never_started.BeginChoice("Load", {"a", "b"}, {}, 0, -1);
    EXPECT_EQ(never_started.PollChoice(), -2);
    EXPECT_FALSE(never_started.CapturesInput());
    EXPECT_FALSE(never_started.HandleEvent(kInsert));
    EXPECT_FALSE(never_started.Visible());
}

TEST_F(OverlayTest, CloseShortcutCountsDownAndQuitsOnce) {
    const Uint16 mods = KMOD_LCTRL | KMOD_LSHIFT;
    overlay.HandleEvent(KeyDown(SDLK_q, SDL_SCANCODE_Q, 0, mods));
    // The remaining time is shown with one decimal, so the 1/60 s the frame itself adds doesn't
    // show: 1.98 still prints as 2.0.
    EXPECT_TRUE(Drew(FrameAndLook(), "Closing the game in 2.0 s"));
    // With the two frames around it this comes to about 1.93 s after the press, just short of the
    // 2 s that would close the game.
    clock.Advance(1.9);
    FrameAndLook();
    // Losing focus lets go of the keys.
    overlay.HandleEvent(Typed(SDL_WINDOWEVENT));
    // Of the two window events, this is the one that reports the loss of focus. After it the
    // countdown is gone and nothing is left to draw.
    SDL_Event focus = Typed(SDL_WINDOWEVENT);
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    overlay.HandleEvent(focus);
    FrameAndLook();
    EXPECT_FALSE(overlay.Visible());

    overlay.HandleEvent(KeyDown(SDLK_q, SDL_SCANCODE_Q, 0, mods));
    // The whole output is compared, so a second message would fail the test. The frames fall at
    // about 0.02, 1.03, 2.05 and 3.07 s after the press: the third passes the limit, and the
    // fourth must stay silent.
    testing::internal::CaptureStdout();
    FrameAndLook();
    for (int i = 0; i < 3; ++i) {
        clock.Advance(1.0);
        FrameAndLook();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Close shortcut held for 2 s: closing the game\n");
}

// While a capture waits, the overlay keeps each event of the table, even those it doesn't accept.
// An empty note with the capture still on means the event was ignored; another note means the wait
// is over.
TEST_F(OverlayTest, CaptureRules) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    constexpr int kMelee = 14;
    const char* kNotBindable =
        "This menu's key, F9 (pad recording) and the comma key cannot be bound.";
    struct Case {
        const char* what;
        int kind;
        SDL_Event event;
        const char* note;
        bool still_capturing;
    };
    // The order of the cases matters, as the bindings add up: Space is bound and then cleared
    // again by Delete. The new menu key comes last, because the case before it that expects Insert
    // to be refused needs Insert to be the menu key.
    const Case cases[] = {
        {"Escape", kKeyboard, kEscape, "Unchanged.", false},
        {"F9", kKeyboard, KeyDown(SDLK_F9, SDL_SCANCODE_F9), kNotBindable, false},
        {"comma", kKeyboard, KeyDown(SDLK_COMMA, SDL_SCANCODE_COMMA), kNotBindable, false},
        {"the menu key", kKeyboard, kInsert, kNotBindable, false},
        {"a key repeat", kKeyboard, KeyDown(SDLK_b, SDL_SCANCODE_B, 1), "", true},
        {"Space", kKeyboard, KeyDown(SDLK_SPACE, SDL_SCANCODE_SPACE), "Saved.", false},
        {"Delete", kKeyboard, KeyDown(SDLK_DELETE, SDL_SCANCODE_DELETE), "Cleared.", false},
        {"a key for the mouse", kMouse, KeyDown(SDLK_a, SDL_SCANCODE_A), "", true},
        {"wheel up", kMouse, Wheel(1), "Saved.", false},
        {"a mouse button for the pad", kPad, MouseButton(1), "Unchanged.", false},
        {"a pad button for the mouse", kMouse, Pad(true, SDL_CONTROLLER_BUTTON_A), "Unchanged.",
         false},
        {"pad X", kPad, Pad(true, SDL_CONTROLLER_BUTTON_X), "Saved.", false},
        {"a pad button for the menu key", kMenuKey, Pad(true, SDL_CONTROLLER_BUTTON_A),
         "Unchanged.", false},
        {"F5 as the menu key", kMenuKey, KeyDown(SDLK_F5, SDL_SCANCODE_F5), "Menu key changed.",
         false},
    };
    Open();
    for (const Case& c : cases) {
        overlay.StartCapture(c.kind, kMelee);
        EXPECT_TRUE(overlay.HandleEvent(c.event)) << c.what;
        const Overlay::View view = overlay.Look();
        EXPECT_EQ(view.control_note, c.note) << c.what;
        EXPECT_EQ(view.capture != 0, c.still_capturing) << c.what;
        // Escape, and a press of the menu key itself, end the capture but leave the menu open
        // around it.
        EXPECT_TRUE(view.menu_open) << c.what;
        // Ends a wait that the event left running, such as the one after a key repeat, so that the
        // next case starts fresh.
        overlay.StartCapture(0, -1);
    }
    // The sum of the table: the keys were emptied by Delete, the wheel and pad X stayed. The menu
    // key cases were also started with Melee's row, yet F5 did not end up among its keys.
    const ControlBinding& melee = overlay.Bindings().rows[kMelee];
    EXPECT_TRUE(melee.keys.empty());
    EXPECT_EQ(melee.mouse, "wheel_up");
    EXPECT_EQ(melee.pad, "x");
    {
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        EXPECT_EQ(values.menu_key, "F5");
    }
    // Delete gives the menu key back to Insert.
    overlay.StartCapture(kMenuKey, -2);
    overlay.HandleEvent(KeyDown(SDLK_DELETE, SDL_SCANCODE_DELETE));
    std::scoped_lock lock{QuarnSettings::ControlsMutex()};
    EXPECT_EQ(values.menu_key, "Insert");
}

// Two buttons held together are accepted as soon as the second goes down. A single one is judged
// when it is released, since until then another could still join it. The touchpad passes alone; A
// and the right trigger are refused.
TEST_F(OverlayTest, CustomMenuCombination) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    const char* kRefused = "Hold two buttons together: a single button is also a game action.";
    struct Case {
        const char* what;
        std::vector<SDL_Event> events;
        const char* stored;  // null: refused
    };
    const Case cases[] = {
        {"left trigger, then A",
         {Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16001), Pad(true, SDL_CONTROLLER_BUTTON_A)},
         "lefttrigger+a"},
        {"the touchpad alone",
         {Pad(true, SDL_CONTROLLER_BUTTON_TOUCHPAD), Pad(false, SDL_CONTROLLER_BUTTON_TOUCHPAD)},
         "touchpad"},
        {"A alone", {Pad(true, SDL_CONTROLLER_BUTTON_A), Pad(false, SDL_CONTROLLER_BUTTON_A)},
         nullptr},
        {"the right trigger alone",
         {Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000),
          Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 7999)},
         nullptr},
    };
    Open();
    for (const Case& c : cases) {
        {
            // Puts the old combination back for each case, so a refused one can be seen to leave
            // it as it was. The lock ends before the events are sent.
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            values.menu_pad = "lefttrigger+rightstick";
        }
        values.menu_shortcut = 0;
        overlay.StartCapture(kPadCombo, -2);
        for (const SDL_Event& event : c.events) {
            EXPECT_TRUE(overlay.HandleEvent(event)) << c.what;
        }
        const Overlay::View view = overlay.Look();
        EXPECT_EQ(view.capture, 0) << c.what;
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        if (c.stored != nullptr) {
            EXPECT_EQ(values.menu_pad, c.stored) << c.what;
            // Storing a combination of the player's own also moves menu_shortcut from 0 to 3.
            EXPECT_EQ(values.menu_shortcut.load(), 3) << c.what;
            EXPECT_EQ(view.control_note, "Menu shortcut changed.") << c.what;
        } else {
            EXPECT_EQ(values.menu_pad, "lefttrigger+rightstick") << c.what;
            EXPECT_EQ(view.control_note, kRefused) << c.what;
        }
    }
}

TEST_F(OverlayTest, GuiScaleFollowsTheImageHeight) {
    // Gives the overlay a panel to draw, as the menu is closed in this test.
    overlay.SetLoading(true, 0, 0);
    const struct {
        u32 height;
        float scale;
    } cases[] = {{720, 0.75f}, {2160, 2.0f}, {1080, 1.0f}, {1090, 1.0f}};
    // The scale is not the plain ratio to 1080: 720 / 1080 = 0.67 gives 0.75, and 1090 / 1080 =
    // 1.01 stays at 1.0.
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(FrameAndLook(c.height * 16 / 9, c.height).base_scale, c.scale) << c.height;
    }
}

TEST_F(OverlayTest, LoadingPanelShowsProgressOnlyWithATotal) {
    overlay.SetLoading(true, 0, 0);
    Overlay::View view = FrameAndLook();
    EXPECT_TRUE(Drew(view, "Preparing graphics..."));
    // With a total of zero there is no progress to work out, so the message is the single text on
    // the panel.
    EXPECT_EQ(view.texts.size(), 1u);
    overlay.SetLoading(true, 5, 10);
    view = FrameAndLook();
    EXPECT_TRUE(Drew(view, "Loading shader cache..."));
    EXPECT_TRUE(Drew(view, "5 / 10 (50%)"));
    overlay.SetLoading(false, 0, 0);
    EXPECT_FALSE(overlay.Visible());
}

// trophies_queued counts the popup on screen as well as those waiting behind it. The part of the
// description after the line break is drawn as a text of its own.
TEST_F(OverlayTest, TrophyPopupsTakeTurnsBelowTheStatistics) {
    overlay.ShowTrophy({}, "Trophy earned", "Game\n1 of 2 trophies");
    overlay.ShowTrophy({}, "Trophy earned", "Game\n2 of 2 trophies");
    Overlay::View view = FrameAndLook();
    EXPECT_TRUE(Drew(view, "1 of 2 trophies"));
    EXPECT_FLOAT_EQ(view.trophy_box_top, 24.0f);
    // A second one waits: the first goes after 3 s.
    clock.Advance(2.9);
    EXPECT_EQ(FrameAndLook().trophies_queued, 2u);
    clock.Advance(0.2);
    EXPECT_EQ(FrameAndLook().trophies_queued, 1u);

    QuarnSettings::Get().show_fps = true;
    view = FrameAndLook();
    EXPECT_TRUE(Drew(view, "2 of 2 trophies"));
    ASSERT_GT(view.fps_top_right_height, 0.0f);
    // With the statistics in the same corner the popup moves down by their height and a gap of 8,
    // below the usual margin of 24.
    EXPECT_FLOAT_EQ(view.trophy_box_top, 24.0f + view.fps_top_right_height + 8.0f);
    // Once slid in, the box sits 24 s from the right edge.
    clock.Advance(1.0);
    EXPECT_FLOAT_EQ(FrameAndLook().trophy_box_left, 1920.0f - 24.0f - 470.0f);
    // With none waiting, a popup stays longer than 3 s. Counted from the frame on which the first
    // one had gone, this look comes after about 5.95 s and the next after about 6.17 s.
    clock.Advance(4.9);
    EXPECT_EQ(FrameAndLook().trophies_queued, 1u);
    clock.Advance(0.2);
    EXPECT_EQ(FrameAndLook().trophies_queued, 0u);
    // Restores the global setting, and is needed for the check below: visible statistics would
    // keep the overlay visible.
    QuarnSettings::Get().show_fps = false;
    EXPECT_FALSE(overlay.Visible());
}

// Tab 4 is the last, so E goes from it to 0 and Q goes back to 4.
TEST_F(OverlayTest, TabKeysWrapAndATabChangeAloneIsSavedAtClose) {
    QuarnSettings::Get().menu_tab = 4;
    Open();
    FrameAndLook();
    overlay.HandleEvent(KeyDown(SDLK_e, SDL_SCANCODE_E));
    overlay.HandleEvent(KeyUp(SDLK_e, SDL_SCANCODE_E));
    EXPECT_EQ(FrameAndLook().menu_tab, 0);
    overlay.HandleEvent(KeyDown(SDLK_q, SDL_SCANCODE_Q));
    overlay.HandleEvent(KeyUp(SDLK_q, SDL_SCANCODE_Q));
    EXPECT_EQ(FrameAndLook().menu_tab, 4);
    FrameAndLook();
    // SetUp removed the file, so its absence shows that changing tabs wrote nothing while the menu
    // was open. Closing it below writes the file.
    EXPECT_FALSE(std::filesystem::exists(config));
    overlay.HandleEvent(kInsert);
    std::ifstream file{config};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    EXPECT_NE(text.find("menu_tab"), std::string::npos) << text;
}

// Every tab fits its window from the frame it is first drawn on: no row's
// text and no item of the overlay list is cut, and "Close" stays inside the
// window, also while a row's long help fills the footer.
TEST_F(OverlayTest, EveryTabFitsTheMenuFromItsFirstFrame) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    const struct {
        u32 width;
        u32 height;
    } sizes[] = {{1920, 1080}, {1280, 720}};
    for (const auto& size : sizes) {
        for (int tab = 0; tab < kTabCount; ++tab) {
            const std::string where = std::to_string(size.width) + "x" +
                                      std::to_string(size.height) + " tab " + std::to_string(tab);
            // Set before Open, because the menu opens on the remembered tab.
            values.menu_tab = tab;
            Open();
            // The tab bar shows the chosen tab from the frame after it is chosen.
            Overlay::View first = FrameAndLook(size.width, size.height);
            // Waits up to three more frames for the tab to appear. The assertion after the loop
            // stops the test if it never does, as the checks below would then measure another tab.
            for (int frame = 0; frame < 3 && first.shown_tab != tab; ++frame) {
                first = FrameAndLook(size.width, size.height);
            }
            ASSERT_EQ(first.shown_tab, tab) << where;
            // Comparing with an empty list, not just asking for emptiness, makes a failure print
            // the texts that were cut.
            EXPECT_EQ(first.cut_texts, std::vector<std::string>{}) << where;
            EXPECT_TRUE(first.close_inside_menu) << where;
            if (tab == 0) {
                EXPECT_TRUE(Drew(first, "Farrowind 2 and 3 only (found once a game has started)"));
            }
            if (tab == 1) {
                // Down then up focuses the frame rate limit, whose help runs
                // over several lines.
                overlay.HandleEvent(KeyDown(SDLK_DOWN, SDL_SCANCODE_DOWN));
                overlay.HandleEvent(KeyUp(SDLK_DOWN, SDL_SCANCODE_DOWN));
                // The frames between the keys let the focus move down before it is sent up again,
                // and those after the second key let the help text settle in the footer.
                FrameAndLook(size.width, size.height);
                FrameAndLook(size.width, size.height);
                overlay.HandleEvent(KeyDown(SDLK_UP, SDL_SCANCODE_UP));
                overlay.HandleEvent(KeyUp(SDLK_UP, SDL_SCANCODE_UP));
                FrameAndLook(size.width, size.height);
                FrameAndLook(size.width, size.height);
                const Overlay::View helped = FrameAndLook(size.width, size.height);
                EXPECT_TRUE(std::ranges::any_of(helped.texts, [](const std::string& text) {
                    return text.starts_with("Caps the frame rate, live.");
                })) << where;
                EXPECT_TRUE(helped.close_inside_menu) << where;
            }
            // Closes the menu so that the next Open really opens it, on the next tab. Were it left
            // open, Open would do nothing.
            overlay.HandleEvent(kEscape);
            FrameAndLook(size.width, size.height);
        }
    }
    values.menu_tab = 0;
}

TEST_F(OverlayTest, RestartNoticeCountsTheChangedRestartOptions) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    values.menu_tab = 1;
    Open();
    const bool stale = values.stale_readback_at_load.load();
    const bool deferred = values.deferred_readback_at_load.load();
    const struct {
        bool stale_changed;
        bool deferred_changed;
        const char* notice;
    } cases[] = {
        {true, true, "2 changes need a restart (unsaved progress is lost)."},
        {true, false, "1 change needs a restart (unsaved progress is lost)."},
        {false, false, nullptr},
    };
    for (const auto& c : cases) {
        // Inverting the value at load gives a change whatever that value is. The last case changes
        // neither option, which also leaves both as they were loaded.
        values.stale_readback = c.stale_changed ? !stale : stale;
        values.deferred_readback = c.deferred_changed ? !deferred : deferred;
        const Overlay::View view = FrameAndLook();
        const bool any = std::ranges::any_of(view.texts, [](const std::string& text) {
            // This fragment is common to the singular and the plural notice, so the last case
            // rules out both.
            return text.find("restart (unsaved") != std::string::npos;
        });
        if (c.notice != nullptr) {
            EXPECT_TRUE(Drew(view, c.notice)) << c.notice;
        } else {
            EXPECT_FALSE(any);
        }
    }
}

TEST_F(OverlayTest, AntiAliasingOffersWhatTheDeviceSupports) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    values.menu_tab = 0;
    values.fsr3_supported = true;
    values.fsr4_supported = false;
    values.dlss_available = false;
    values.dlss_reason = nullptr;
    values.upscaler = 3;  // not offered: shows as the first entry
    Open();
    const Overlay::View view = FrameAndLook();
    EXPECT_TRUE(Drew(view, "Off (the game's own)"));
    EXPECT_TRUE(Drew(view, "needs an NVIDIA RTX graphics card"));
    // Showing the first entry is a matter of display: the stored choice stays 3 and is not
    // overwritten by drawing the page.
    EXPECT_EQ(values.upscaler.load(), 3);
    values.fsr3_supported = false;
    values.upscaler = 1;
}

TEST_F(OverlayTest, ControlsPageShowsTheHostsMapsAndEndsAWaitAfterSixSeconds) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    {
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        // r1 appears twice on purpose: the page joins its two keys in one slot as "R / T".
        values.key_map = "cross=Space,r1=R,r1=T";
        values.mouse_map = "r2=left";
        values.pad_map = "r1=x";
    }
    values.prompts = 2;
    values.menu_tab = 3;
    Open();
    // The tab bar selects the remembered tab from its second frame.
    FrameAndLook();
    Overlay::View view = FrameAndLook();
    EXPECT_EQ(view.menu_tab, 3);
    // "LT + RS" is the menu combination from SetUp, in the label style that prompts = 2 selects.
    for (const char* text : {"Space", "R / T", "Left button", "X", "LT + RS",
                             "Select a slot, then press the new key or button. Changes apply "
                             "at once."}) {
        EXPECT_TRUE(Drew(view, text)) << text << " in " << testing::PrintToString(view.texts);
    }
    overlay.StartCapture(kKeyboard, 12);
    EXPECT_TRUE(Drew(FrameAndLook(), "Press a key..."));
    // With the frames around it the wait is about 5.93 s old at the next look and about 6.15 s at
    // the one after, on either side of the six-second limit.
    clock.Advance(5.9);
    EXPECT_EQ(FrameAndLook().capture, kKeyboard);
    clock.Advance(0.2);
    view = FrameAndLook();
    EXPECT_EQ(view.capture, 0);
    EXPECT_EQ(view.control_note, "Nothing pressed: unchanged.");
    values.prompts = -1;
}

// A player on the keyboard: a check box and a slider of the Image tab
// changed, then Escape; the file gets both keys and keeps its own lines.
TEST_F(OverlayTest, KeyboardChangesAreWrittenAtClose) {
    {
        std::ofstream out{config};
        out << "# kept as written\nvsync=1\nrcas_strength=75\n";
    }
    QuarnSettings::Values& values = QuarnSettings::Get();
    values.menu_tab = 0;
    // The settings are made to match the file just written, so the differences at the end come
    // from the key presses alone.
    values.vsync = true;
    values.rcas = true;
    values.rcas_strength = 75;
    values.sharpening_applied = true;
    Open();
    FrameAndLook();
    FrameAndLook();
    // One full key stroke and two frames, so that each press has taken effect before the next is
    // sent.
    const auto press = [&](SDL_Keycode key, SDL_Scancode scancode) {
        overlay.HandleEvent(KeyDown(key, scancode));
        overlay.HandleEvent(KeyUp(key, scancode));
        FrameAndLook();
        FrameAndLook();
    };
    const auto down = [&] { press(SDLK_DOWN, SDL_SCANCODE_DOWN); };
    const auto activate = [&] { press(SDLK_SPACE, SDL_SCANCODE_SPACE); };
    // From the tab bar into the page: VSync, FSR 1, RCAS, then the strength.
    down();
    activate();
    EXPECT_FALSE(values.vsync.load());
    down();
    down();
    down();
    // Activates the slider. From here Right changes its value, one step for each press: 75 becomes
    // 77.
    activate();
    press(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    press(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    EXPECT_EQ(values.rcas_strength.load(), 77);
    // The slider is still active, yet one Escape closes the menu and saves.
    overlay.HandleEvent(kEscape);
    EXPECT_FALSE(overlay.Look().menu_open);
    std::ifstream in{config};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    // Searching for the three lines as one block shows that the values were replaced in place,
    // with the comment line and the order kept.
    EXPECT_NE(text.find("# kept as written\nvsync=0\nrcas_strength=77\n"), std::string::npos)
        << text;
    values.vsync = true;
    values.rcas_strength = 75;
    values.sharpening_applied = false;
}

// "Apply and restart" saves with the restart unconfirmed and restarts at once.
TEST_F(OverlayTest, ApplyAndRestartSavesThenRestarts) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    values.menu_tab = 1;
    setenv("QUARN_RESTART_COMMAND", "restart", 1);
    // The child that restarts runs this test again in a process of its own:
    // both look at one file, named after the test process.
    std::filesystem::remove(config);
    // The file of SetUp is removed by hand, because TearDown will see the new path. The flag is
    // set in the child alone; there the parent's id names the test process, so both arrive at the
    // same path.
    const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    config = std::filesystem::temp_directory_path() /
             ("overlay_test_restart_" + std::to_string(death_test_child ? ::getppid() : ::getpid()) +
              ".ini");
    setenv("QUARN_CONFIG", config.c_str(), 1);
    Open();
    FrameAndLook();
    FrameAndLook();
    const auto press = [&](SDL_Keycode key, SDL_Scancode scancode) {
        overlay.HandleEvent(KeyDown(key, scancode));
        overlay.HandleEvent(KeyUp(key, scancode));
        FrameAndLook();
        FrameAndLook();
    };
    const auto down = [&] { press(SDLK_DOWN, SDL_SCANCODE_DOWN); };
    const auto activate = [&] { press(SDLK_SPACE, SDL_SCANCODE_SPACE); };
    // From the tab bar: frame rate limit, frames queued, background shaders,
    // the readback switch; then the other switch and the button below the page.
    const bool stale = values.stale_readback.load();
    for (int i = 0; i < 4; ++i) {
        down();
    }
    activate();
    ASSERT_NE(values.stale_readback.load(), stale);
    EXPECT_TRUE(Drew(overlay.Look(), "1 change needs a restart (unsaved progress is lost)."));
    down();
    down();
    // The stand-in host's restart ends the process with 75.
    EXPECT_EXIT(activate(), testing::ExitedWithCode(75), "");
    values.stale_readback = stale;
    unsetenv("QUARN_RESTART_COMMAND");
    std::ifstream in{config};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_NE(text.find("restart_unconfirmed=1\n"), std::string::npos) << text;
}

// The presenter draws the overlay only while it is visible; a switch that
// counts frames keeps it so, or it would never count.
TEST_F(OverlayTest, MenuToggleSwitchCountsPresentedFrames) {
    // Set around the constructor alone: the overlay picks the switch up there, and no other
    // overlay in the process should see it.
    setenv("QUARN_TEST_MENU_TOGGLE", "1,2", 1);
    Overlay toggled{clock};
    unsetenv("QUARN_TEST_MENU_TOGGLE");
    toggled.StartWithoutDevice();
    int frames = 0;
    // The limit of 100 frames ends the loop if the menu never opens; the count below then fails
    // instead of the test hanging.
    while (toggled.Visible() && !toggled.Look().menu_open && frames < 100) {
        clock.Advance(1.0 / 60.0);
        toggled.Frame(1920, 1080);
        ++frames;
    }
    // The switch "1,2" opens tab 2 on the 60th frame. By then the clock has moved slightly less
    // than a second, because Advance rounds down.
    EXPECT_EQ(frames, 60);
    EXPECT_TRUE(toggled.Look().menu_open);
    EXPECT_EQ(toggled.Look().menu_tab, 2);
}

// The start switch opens the menu on its tab (at most the last) once 600
// frames have been presented.
TEST_F(OverlayTest, MenuAtStartOpensOnItsTabAfter600Frames) {
    const struct {
        const char* value;
        // "9" is past the end and is brought down to 4, the last tab.
        int tab;
    } rows[] = {{"3", 3}, {"9", 4}, {"0", 0}};
    for (const auto& row : rows) {
        setenv("QUARN_MENU_AT_START", row.value, 1);
        Overlay started{clock};
        unsetenv("QUARN_MENU_AT_START");
        started.StartWithoutDevice();
        int frames = 0;
        while (started.Visible() && !started.Look().menu_open && frames < 700) {
            clock.Advance(1.0 / 60.0);
            started.Frame(1920, 1080);
            ++frames;
        }
        // 600 frames pass with the menu closed, and the one after them opens it.
        EXPECT_EQ(frames, 601) << row.value;
        EXPECT_TRUE(started.Look().menu_open) << row.value;
        EXPECT_EQ(started.Look().menu_tab, row.tab) << row.value;
    }
}

// Window events, frames, dialogs and the presenter's polls each on a thread
// of their own, as in the runtime (clean under the thread sanitizer).
TEST_F(OverlayTest, EventsFramesAndDialogsOnTheirOwnThreads) {
    // A real clock, since the test clock has no protection against use from several threads.
    Overlay shared{SteadyClock()};
    shared.StartWithoutDevice();
    // Declared before the threads, which join when they are destroyed. Both the flag and the
    // overlay therefore outlive them.
    std::atomic<bool> stop{false};
    std::jthread events{[&] {
        // Insert stands at both ends of the round, so the menu keeps opening and closing while the
        // other threads work.
        const SDL_Event keys[] = {kInsert, KeyDown(SDLK_DOWN, SDL_SCANCODE_DOWN),
                                  Pad(true, SDL_CONTROLLER_BUTTON_A),
                                  Pad(false, SDL_CONTROLLER_BUTTON_A), kInsert};
        for (int i = 0; !stop.load(); ++i) {
            shared.HandleEvent(keys[i % std::size(keys)]);
        }
    }};
    std::jthread dialogs{[&] {
        for (int i = 0; !stop.load(); ++i) {
            shared.BeginChoice("Load", {"a", "b"}, {}, 0, 1);
            shared.PollChoice();
            shared.ShowTrophy({}, "Trophy earned", "Game\n1 of 1 trophies");
            // The flags flip from round to round, so these panels come and go while frames are
            // being drawn.
            shared.SetMatchLoading(i % 2 == 0, "t", "m", "r", {});
            shared.SetTextEntry(i % 3 == 0, "Name", "abc");
            shared.SetBackgroundLoading(static_cast<u32>(i % 10), 10);
        }
    }};
    std::jthread polls{[&] {
        while (!stop.load()) {
            shared.Visible();
            shared.CapturesInput();
        }
    }};
    // The frames run on the test's own thread. There are no checks on results: the test passes if
    // the four can run together without a crash, a deadlock or a reported race.
    for (int frame = 0; frame < 60; ++frame) {
        shared.Frame(1280, 720);
    }
    // Must come before the end of the scope: the loops watch this flag and not the stop request of
    // jthread, so joining would otherwise never finish.
    stop = true;
}

// ---- Bindings ----

TEST(ControlBindings, EditsFollowTheRulesForEachKind) {
    // The second argument of Parse selects the map: 0 for keys, 1 for the mouse, 2 for the pad. A
    // repeated name adds a second key, but for the pad the first entry stays, so cross keeps a.
    // Unknown names, entries without an equals sign and empty values do no harm.
    ControlBindings bindings;
    bindings.Parse("cross=Space,square=F,r1=R,r1=T,l2=Q", 0);
    bindings.Parse("cross=a,cross=b,square=x,r1=b,r2=y,bogus=a,noequals,circle=", 2);
    bindings.Parse("l1=left", 1);
    constexpr int kJump = 12;
    constexpr int kMelee = 14;
    constexpr int kReload = 19;
    constexpr int kGrenade = 18;
    EXPECT_EQ(bindings.rows[kJump].pad, "a");
    EXPECT_EQ(bindings.rows[kReload].keys, (std::vector<std::string>{"R", "T"}));

    // Space moves from Jump, whose entry stays with an empty value.
    bindings.Assign(kMelee, kKeyboard, "Space");
    EXPECT_TRUE(bindings.rows[kJump].keys.empty());
    EXPECT_NE(bindings.KeyMapText().find("cross=,circle="), std::string::npos);
    EXPECT_NE(bindings.KeyMapText().find("square=Space"), std::string::npos);

    // Melee takes Reload's button; Reload gets Melee's old one.
    bindings.Assign(kMelee, kPad, "b");
    EXPECT_EQ(bindings.rows[kMelee].pad, "b");
    EXPECT_EQ(bindings.rows[kReload].pad, "x");
    // Fire's controller input is fixed: no entry in the pad map.
    EXPECT_EQ(bindings.PadMapText().find("r2="), std::string::npos);
    EXPECT_EQ(bindings.MouseMapText().find("ls_up="), std::string::npos);

    // A mouse button on an action with two keys keeps the first key; the
    // action that had the button gives it up.
    bindings.Assign(kReload, kMouse, "left");
    EXPECT_EQ(bindings.rows[kReload].keys, (std::vector<std::string>{"R"}));
    EXPECT_TRUE(bindings.rows[kGrenade].mouse.empty());

    bindings.Clear(kReload, kMouse);
    EXPECT_TRUE(bindings.rows[kReload].mouse.empty());
}

TEST(ControlBindings, CombinationMasksAndLabels) {
    // Buttons take the bit of their SDL number, so the right stick is bit 8; the triggers, which
    // are axes, take bits 30 and 31.
    EXPECT_EQ(PadComboMask("lefttrigger+rightstick"), (1u << 30) | (1u << 8));
    EXPECT_EQ(PadComboMask(""), 0u);
    // An unknown name and an empty part after the last plus are skipped, and the known parts still
    // count.
    EXPECT_EQ(PadComboMask("back+start+nosuch+"), (1u << 4) | (1u << 6));
    // The triggers are written first although their bits are the highest, so the text does not
    // follow bit order.
    EXPECT_EQ(PadComboText((1u << 30) | (1u << 31) | 1u), "lefttrigger+righttrigger+a");
    EXPECT_EQ(PadComboLabel((1u << 30) | (1u << 8), true), "L2 + R3");
    EXPECT_EQ(PadComboLabel((1u << 30) | (1u << 8), false), "LT + RS");
    EXPECT_EQ(PadLabel("misc1", true), "Mute");
    // A name without a label is shown as it stands, so a hand-written entry stays readable on the
    // page. Mouse names follow the same rule below.
    EXPECT_EQ(PadLabel("weird", false), "weird");
    EXPECT_EQ(MouseLabel("x2"), "Forward button");
    EXPECT_EQ(MouseLabel("other"), "other");
}

} // namespace
} // namespace QuarnOverlay
