/*
 * Runs the overlay's life cycle, routes window input to it and manages the textures of its
 * dialogs. Init builds the GUI context once and then a renderer, which Shutdown drops and a later
 * Init can start anew. HandleEvent offers each event to an open list, then to a running control
 * capture, then to the key and pad handlers, and its result tells whether the overlay consumed it.
 * GUI state is guarded by imgui_mutex, while atomic flags let callers ask about visibility and
 * input without the lock. Textures are made from pictures in the update functions and deleted
 * after the renderer has let go of them.
 */
#include "shim/quarn_overlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>

#include "common/emulator_settings.h"
#include "shim/quarn_font.h"
#include "shim/quarn_overlay_gui.h"
#include "shim/quarn_overlay_renderer.h"
#include "shim/quarn_settings.h"
#include "shim/quarn_trophies.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"

namespace QuarnOverlay {
namespace {

using QuarnGui::Key;

// ShowTrophy drops further popups while this many are queued.
constexpr std::size_t kMaxTrophyPopups = 32;
constexpr u32 kBackBit = 1u << SDL_CONTROLLER_BUTTON_BACK;
constexpr u32 kStartBit = 1u << SDL_CONTROLLER_BUTTON_START;
constexpr u32 kRightStickBit = 1u << SDL_CONTROLLER_BUTTON_RIGHTSTICK;
// All four buttons have to be down together for close_pad_held.
constexpr u32 kClosePadMask = kBackBit | kStartBit |
                              1u << SDL_CONTROLLER_BUTTON_LEFTSHOULDER |
                              1u << SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
// A trigger counts as held above the first value, and stays held down to the
// second.
constexpr s16 kTriggerPress = 16000;
constexpr s16 kTriggerHold = 8000;
// A capture sees a trigger as let go at 7999 or below, whereas HandlePad already lets go at 8000.
constexpr s16 kCaptureTriggerRelease = 7999;

// Built on the steady clock, so the capture deadline and the list timer are not moved by changes
// of the system time.
class SystemClock final : public Clock {
public:
    s64 NowNs() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// QUARN_TEST_CHOICE: the entry a list is answered with, -1 when off.
int TestChoice() {
    static const int choice = [] {
        const char* value = std::getenv("QUARN_TEST_CHOICE");
        if (value == nullptr || *value == '\0') {
            return -1;
        }
        // Negative numbers all become -1, off. Text that is not a number reads as 0 and therefore
        // picks the first entry.
        return std::max(-1, std::atoi(value));
    }();
    return choice;
}

bool FrameCaptureKeyEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_FRAME_CAPTURE_KEY");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Key::None stands for a key the GUI has no use for; HandleKey then sends no key event but still
// consumes it while the menu is open.
Key KeyFromSdl(SDL_Keycode key) {
    switch (key) {
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_TAB: return Key::Tab;
    case SDLK_RETURN: return Key::Enter;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_SPACE: return Key::Space;
    case SDLK_e: return Key::E;
    case SDLK_q: return Key::Q;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_HOME: return Key::Home;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_END: return Key::End;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_RIGHT: return Key::RightArrow;
    case SDLK_LEFT: return Key::LeftArrow;
    case SDLK_DOWN: return Key::DownArrow;
    case SDLK_UP: return Key::UpArrow;
    case SDLK_KP_ENTER: return Key::KeypadEnter;
    case SDLK_LCTRL: return Key::LeftCtrl;
    case SDLK_LSHIFT: return Key::LeftShift;
    case SDLK_LALT: return Key::LeftAlt;
    case SDLK_RCTRL: return Key::RightCtrl;
    case SDLK_RSHIFT: return Key::RightShift;
    case SDLK_RALT: return Key::RightAlt;
    default: return Key::None;
    }
}

Key KeyFromGamepad(int button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return Key::GamepadFaceDown;
    case SDL_CONTROLLER_BUTTON_B: return Key::GamepadFaceRight;
    case SDL_CONTROLLER_BUTTON_X: return Key::GamepadFaceLeft;
    case SDL_CONTROLLER_BUTTON_Y: return Key::GamepadFaceUp;
    case SDL_CONTROLLER_BUTTON_BACK: return Key::GamepadBack;
    case SDL_CONTROLLER_BUTTON_START: return Key::GamepadStart;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return Key::GamepadL1;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return Key::GamepadR1;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return Key::GamepadDpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return Key::GamepadDpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return Key::GamepadDpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return Key::GamepadDpadRight;
    default: return Key::None;
    }
}

// Drawable pixels per window point; 1 without such a window.
float PixelDensity(u32 window_id) {
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (window == nullptr) {
        return 1.0f;
    }
    int points_w = 0;
    int points_h = 0;
    int pixels_w = 0;
    int pixels_h = 0;
    SDL_GetWindowSize(window, &points_w, &points_h);
    SDL_Vulkan_GetDrawableSize(window, &pixels_w, &pixels_h);
    // A window without a size, such as a minimised one, would lead to a division by zero or a
    // scale of 0. Otherwise 2560 pixels over 1280 points give 2.
    if (points_w <= 0 || pixels_w <= 0) {
        return 1.0f;
    }
    return static_cast<float>(pixels_w) / static_cast<float>(points_w);
}

bool IsPadButton(const SDL_Event& event) {
    return event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP;
}

bool IsKey(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
}

} // namespace

Clock& SteadyClock() {
    static SystemClock clock;
    return clock;
}

std::unique_ptr<Renderer> StartVulkanRenderer(const Vulkan::Instance& instance) {
    return std::make_unique<Renderer>(instance);
}

Overlay::Overlay() : Overlay{SteadyClock()} {}

Overlay::Overlay(Clock& clock_) : Overlay{clock_, StartVulkanRenderer} {}

// The other constructors end up here, so the switches are read once per overlay.
Overlay::Overlay(Clock& clock_, RendererStarter start_renderer_)
    : clock{clock_}, start_renderer{std::move(start_renderer_)} {
    ReadSwitches();
}

// The renderer releases its side of the textures before it goes; only then are the objects
// deleted. Each texture sits in one of the lists below, and a null entry is harmless to delete.
Overlay::~Overlay() {
    std::scoped_lock lock{imgui_mutex};
    if (renderer) {
        renderer->Release(gui->Textures());
        renderer.reset();
    }
    const auto free_texture = [](QuarnGui::Texture* texture) { delete texture; };
    std::ranges::for_each(choice_textures, free_texture);
    std::ranges::for_each(choice_retired, free_texture);
    std::ranges::for_each(trophy_retired, free_texture);
    for (TrophyPopup& popup : trophy_popups) {
        delete popup.texture;
    }
    for (auto& [id, texture] : trophy_tab_textures) {
        delete texture;
    }
    delete match_tex;
}

// ---- Start ----

void Overlay::StartWithoutDevice() {
    std::scoped_lock lock{imgui_mutex};
    // The context and its style are set up once. A later call, as on a renderer restart, just
    // raises the initialized flag.
    if (!gui_started) {
        ASSERT_MSG(QuarnGui::CheckVersion(), "the GUI library is not version 1.86");
        gui = std::make_unique<QuarnGui::Context>(QuarnFont::Data(), QuarnFont::Size(), 18.0f);
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor writes its window layout file.
        io.IniFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        io.BackendPlatformName = "quarn";
        ImGui::StyleColorsDark();
        ImGuiStyle& style = ImGui::GetStyle();
        style.WindowRounding = 6.0f;
        style.FrameRounding = 4.0f;
        style.GrabRounding = 4.0f;
        style.Colors[ImGuiCol_WindowBg].w = 0.92f;
        gui_started = true;
    }
    initialized.store(true);
}

// Starts the GUI if needed and then the renderer for this device. A call while a renderer exists
// does nothing.
void Overlay::Init(const Vulkan::Instance& instance, u32 /*format*/, u32 /*image_count*/) {
    std::unique_lock lock{imgui_mutex};
    if (renderer) {
        return;
    }
    // A repeated registration after Shutdown starts the renderer again on the
    // new device; the GUI state stays and its textures are uploaded again.
    const bool restarting = gui_started;
    if (restarting && !initialized.load()) {
        return;  // an earlier start failed: the overlay stays off
    }
    // StartWithoutDevice takes imgui_mutex itself, so it is released around the call.
    lock.unlock();
    StartWithoutDevice();
    lock.lock();
    // StartWithoutDevice has just raised the flag. It is lowered again until the renderer exists,
    // so that the lock-free queries report nothing in between. After a failure it stays low, which
    // is what the check for an earlier failed start relies on.
    initialized.store(false);
    renderer = start_renderer ? start_renderer(instance) : nullptr;
    if (!renderer) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        return;
    }
    overlay_instance = &instance;
    initialized.store(true);
    if (!restarting) {
        std::printf("Overlay: menu ready (%s)\n", ShortcutText().c_str());
        std::fflush(stdout);
    }
}

// Drops the renderer but leaves the GUI context and the initialized flag, so that the next Init
// counts as a restart and not as a failed start.
void Overlay::Shutdown() {
    std::scoped_lock lock{imgui_mutex};
    if (!renderer) {
        return;
    }
    renderer->Release(gui->Textures());
    renderer.reset();
    overlay_instance = nullptr;
}

// ---- Lock-free flags ----

bool Overlay::CapturesInput() {
    // Nothing can be shown before the overlay is up, so nothing is captured.
    return initialized.load() &&
           (menu_open.load() || text_entry_active.load() || choice_active.load());
}

// Tells whether a frame needs the overlay at all. choice_retiring counts too, although nothing of
// it is seen: old textures still wait for the renderer to destroy them.
bool Overlay::Visible() {
    if (!initialized.load()) {
        return false;
    }
    return loading.load() || match_loading.load() || background_total.load() != 0 ||
           menu_open.load() || text_entry_active.load() || choice_active.load() ||
           close_hold_since.load() != 0 || choice_retiring.load() ||
           QuarnSettings::Get().show_fps.load() || trophy_showing.load() ||
           switches_counting.load();
}

// The counts are stored before the flag, so a reader that sees the loading screen switched on
// finds its numbers in place.
void Overlay::SetLoading(bool show, u32 done, u32 total) {
    loading_done.store(done);
    loading_total.store(total);
    loading.store(show);
}

// There is no separate flag: a total other than 0 makes the overlay visible, so a total of 0 ends
// the display.
void Overlay::SetBackgroundLoading(u32 done, u32 total) {
    background_done.store(done);
    background_total.store(total);
}

void Overlay::UpdateTextInput(SDL_Window* window) {
    bool wanted = false;
    {
        std::scoped_lock lock{imgui_mutex};
        if (!initialized.load() || !gui) {
            return;
        }
        gui->MakeCurrent();
        wanted = menu_open.load() && ImGui::GetIO().WantTextInput;
    }
    (void)window;
    // SDL is called on a change only, and after the lock has been released.
    if (wanted != (SDL_IsTextInputActive() == SDL_TRUE)) {
        wanted ? SDL_StartTextInput() : SDL_StopTextInput();
    }
}

// ---- Menu shortcut ----

s32 Overlay::MenuKey() {
    // The name is copied under the controls mutex, since a capture may replace the string. An
    // empty or unknown name falls back to Insert.
    std::string name;
    {
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        name = QuarnSettings::Get().menu_key;
    }
    const SDL_Keycode key = name.empty() ? SDLK_UNKNOWN : SDL_GetKeyFromName(name.c_str());
    return key == SDLK_UNKNOWN ? SDLK_INSERT : key;
}

// Gives the buttons that open the menu together. A result of 0 means no pad shortcut, either
// because the setting selects none or because the custom text yields no buttons.
u32 Overlay::MenuPadMask() {
    switch (QuarnSettings::Get().menu_shortcut.load()) {
    case 0:
        return kLeftTriggerBit | kRightStickBit;
    case 1:
        return kBackBit | kStartBit;
    case 3: {
        std::string text;
        {
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            text = QuarnSettings::Get().menu_pad;
        }
        return PadComboMask(text);
    }
    default:
        return 0;
    }
}

std::string Overlay::ShortcutText() {
    std::string text = SDL_GetKeyName(MenuKey());
    const u32 mask = MenuPadMask();
    if (mask != 0) {
        text += " / ";
        text += PadComboLabel(mask, PlayStationNamesFor(QuarnSettings::Get().prompts.load()));
    }
    return text;
}

// Kind 0 means that no capture is running, and HandleEvent tests for it.
void Overlay::EndCapture() {
    capture = 0;
    capture_action = -1;
    capture_pad_mask = 0;
}

void Overlay::SetOpen(bool open) {
    // The exchange makes a repeated open or close a no-op, so the resets and the save below run
    // once per change.
    if (menu_open.exchange(open) == open) {
        return;
    }
    if (gui) {
        gui->MakeCurrent();
        ImGui::GetIO().MouseDrawCursor = false;
    }
    // A capture does not survive opening or closing; otherwise it would swallow input the next
    // time the menu is shown.
    EndCapture();
    if (open) {
        // The stored tab may lie outside the present range, so it is clamped before use.
        requested_tab = std::clamp(QuarnSettings::Get().menu_tab.load(), 0, kTabCount - 1);
        bindings.loaded = false;
        control_reset_confirm = false;
        control_note.clear();
    } else if (dirty) {
        // Changes made in the menu are gathered under this flag and written together when it
        // closes.
        dirty = false;
        QuarnSettings::Save();
    }
}

// Waits for the next input of the given kind. The action matters for bindings only, and the
// deadline lies six seconds ahead in nanoseconds.
void Overlay::StartCapture(int kind, int action) {
    std::scoped_lock lock{imgui_mutex};
    capture = kind;
    capture_action = action;
    capture_pad_mask = 0;
    capture_until = clock.NowNs() + 6'000'000'000;
    control_note.clear();
}

// ---- Events ----

bool Overlay::HandleEvent(const SDL_Event& event) {
    std::scoped_lock lock{imgui_mutex};
    if (!initialized.load()) {
        return false;
    }
    gui->MakeCurrent();
    // The menu has priority: while it is open over a list, events go to the menu and the list
    // waits.
    if (choice_active.load() && !menu_open.load()) {
        return HandleChoiceEvent(event);
    }
    if (menu_open.load() && capture != 0) {
        bool consumed = false;
        // False means the event has nothing to do with the capture, such as mouse motion, which
        // then goes on to the normal handling below.
        if (HandleCaptureEvent(event, consumed)) {
            return consumed;
        }
    }
    const bool open = menu_open.load();
    switch (event.type) {
    case SDL_WINDOWEVENT:
        // The release of Q may go to another window after the focus is lost, which would leave the
        // close shortcut held. Dropping the state here prevents that.
        if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            close_q_down = false;
            close_key_held.store(false);
        }
        return false;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return HandleKey(event);
    case SDL_TEXTINPUT:
        if (!open) {
            return false;
        }
        gui->AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_MOUSEMOTION: {
        if (!open) {
            return false;
        }
        // SDL reports positions in window points while the GUI works in pixels: x = 100 at density
        // 2 becomes 200.
        const float density = PixelDensity(event.motion.windowID);
        gui->AddMousePosEvent(static_cast<float>(event.motion.x) * density,
                              static_cast<float>(event.motion.y) * density);
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (!open) {
            return false;
        }
        // SDL counts left, middle, right from 1, while the GUI uses 0 for left, 1 for right and 2
        // for middle. Entry 0 is a filler.
        static constexpr int kGuiButton[] = {-1, 0, 2, 1};
        if (event.button.button >= 1 && event.button.button <= 3) {
            gui->AddMouseButtonEvent(kGuiButton[event.button.button],
                                     event.type == SDL_MOUSEBUTTONDOWN);
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        if (!open) {
            return false;
        }
        gui->AddMouseWheelEvent(event.wheel.preciseX, event.wheel.preciseY);
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERAXISMOTION:
        return HandlePad(event);
    default:
        return false;
    }
}

bool Overlay::HandleKey(const SDL_Event& event) {
    const bool down = event.type == SDL_KEYDOWN;
    const SDL_Keycode keycode = event.key.keysym.sym;
    const u16 mods = event.key.keysym.mod;
    // Tracked ahead of every return, so the close shortcut works with the menu open or closed. It
    // is evaluated again on each key event, so one that arrives without Ctrl or Shift ends the
    // hold even while Q stays down.
    if (keycode == SDLK_q) {
        close_q_down = down;
    }
    close_key_held.store(close_q_down && (mods & KMOD_CTRL) != 0 && (mods & KMOD_SHIFT) != 0);

    const bool fresh_press = down && event.key.repeat == 0;
    if (fresh_press && keycode == SDLK_F11 && FrameCaptureKeyEnabled()) {
        Vulkan::FrameCapture::Request();
        return true;
    }
    const bool open = menu_open.load();
    if (keycode == MenuKey()) {
        if (fresh_press) {
            SetOpen(!open);
        }
        // A held menu key toggles once; its repeats and release stay here
        // while the menu is open, and reach the game otherwise.
        if (fresh_press || open) {
            return true;
        }
        return false;
    }
    // Only the press closes the menu. The release comes when it is already closed, so it is not
    // consumed.
    if (open && keycode == SDLK_ESCAPE && down) {
        SetOpen(false);
        return true;
    }
    if (!open) {
        return false;
    }
    // The modifier state goes in before the key itself, so that the GUI sees a combination such as
    // Ctrl+A as one.
    gui->AddKeyEvent(Key::ModCtrl, (mods & KMOD_CTRL) != 0);
    gui->AddKeyEvent(Key::ModShift, (mods & KMOD_SHIFT) != 0);
    gui->AddKeyEvent(Key::ModAlt, (mods & KMOD_ALT) != 0);
    if (const Key key = KeyFromSdl(keycode); key != Key::None) {
        gui->AddKeyEvent(key, down);
    }
    return true;
}

// Keeps pad_held up to date even while the menu is closed, since both shortcuts are combinations.
// became_held holds the bit that this event newly pressed, or 0.
bool Overlay::HandlePad(const SDL_Event& event) {
    const bool open = menu_open.load();
    const u32 before = pad_held;
    u32 became_held = 0;
    if (IsPadButton(event)) {
        const int button = event.cbutton.button;
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        // Keeps the shift inside the 32-bit mask; higher button numbers are not tracked.
        if (button < 30) {
            const u32 bit = 1u << button;
            pad_held = down ? pad_held | bit : pad_held & ~bit;
            if (down) {
                became_held = bit;
            }
        }
        close_pad_held.store((pad_held & kClosePadMask) == kClosePadMask);
    } else {
        const int axis = event.caxis.axis;
        u32 bit = 0;
        if (axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
            bit = kLeftTriggerBit;
        } else if (axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            bit = kRightTriggerBit;
        }
        if (bit != 0) {
            const bool was_held = (before & bit) != 0;
            // The threshold depends on the previous state: a value of 12000 keeps a held trigger
            // held but does not press a released one. This stops a trigger resting near one limit
            // from toggling again and again.
            const bool held = event.caxis.value > (was_held ? kTriggerHold : kTriggerPress);
            pad_held = held ? pad_held | bit : pad_held & ~bit;
            if (held && !was_held) {
                became_held = bit;
            }
        }
    }
    const u32 mask = MenuPadMask();
    // The event must itself complete the combination. With Back held, pressing Start toggles the
    // menu; pressing A afterwards does not, although both are still down, because A is not part of
    // the mask.
    if (mask != 0 && (became_held & mask) != 0 && (pad_held & mask) == mask) {
        SetOpen(!open);
        return true;
    }
    if (!open) {
        return false;
    }
    // Triggers and stick motion are consumed by an open menu but not forwarded to the GUI.
    if (IsPadButton(event)) {
        if (const Key key = KeyFromGamepad(event.cbutton.button); key != Key::None) {
            gui->AddKeyEvent(key, event.type == SDL_CONTROLLERBUTTONDOWN);
        }
    }
    return true;
}

// Returns true when the capture has dealt with the event. Each kind of capture has its own way to
// finish, and input that does not fit either cancels it or is swallowed while it goes on waiting.
bool Overlay::HandleCaptureEvent(const SDL_Event& event, bool& consumed) {
    consumed = true;
    const bool key_press = event.type == SDL_KEYDOWN && event.key.repeat == 0;
    const SDL_Scancode scancode = IsKey(event) ? event.key.keysym.scancode : SDL_SCANCODE_UNKNOWN;
    if (capture == kPadCombo) {
        // The second input finishes the capture at once. With a single one it finishes on its
        // release, and FinishMenuPadCapture decides whether that is acceptable.
        const auto add = [&](u32 bit) {
            capture_pad_mask |= bit;
            if (std::popcount(capture_pad_mask) >= 2) {
                FinishMenuPadCapture();
            }
        };
        if (event.type == SDL_CONTROLLERBUTTONDOWN) {
            if (event.cbutton.button < 30) {
                add(1u << event.cbutton.button);
            }
        } else if (event.type == SDL_CONTROLLERBUTTONUP) {
            // Only the release of a button pressed during the capture counts. Letting go of the
            // one that started it must not end it.
            if (event.cbutton.button < 30 &&
                (capture_pad_mask & 1u << event.cbutton.button) != 0) {
                FinishMenuPadCapture();
            }
        } else if (event.type == SDL_CONTROLLERAXISMOTION) {
            const int axis = event.caxis.axis;
            const u32 bit = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT    ? kLeftTriggerBit
                            : axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT ? kRightTriggerBit
                                                                       : 0;
            // An axis sends many values during one pull, so the bit is added on the first value
            // above the limit only.
            if (bit != 0 && event.caxis.value > kTriggerPress &&
                (capture_pad_mask & bit) == 0) {
                add(bit);
            } else if (bit != 0 && event.caxis.value <= kCaptureTriggerRelease &&
                       (capture_pad_mask & bit) != 0) {
                FinishMenuPadCapture();
            }
        } else if (IsKey(event)) {
            if (key_press && scancode == SDL_SCANCODE_ESCAPE) {
                control_note = "Unchanged.";
                EndCapture();
            }
        } else {
            return false;
        }
        return true;
    }
    if (capture == kMenuKey) {
        // A pad button cancels, which gives a way out without a keyboard.
        if (IsPadButton(event)) {
            control_note = "Unchanged.";
            EndCapture();
            return true;
        }
        if (!IsKey(event)) {
            return false;
        }
        if (!key_press) {
            return true;
        }
        if (scancode == SDL_SCANCODE_ESCAPE) {
            control_note = "Unchanged.";
            EndCapture();
            return true;
        }
        // Delete puts the default back: it stores Insert and is therefore not available as the
        // menu key.
        const std::string name = scancode == SDL_SCANCODE_DELETE
                                     ? std::string{"Insert"}
                                     : std::string{SDL_GetKeyName(event.key.keysym.sym)};
        if (!name.empty()) {
            {
                std::scoped_lock lock{QuarnSettings::ControlsMutex()};
                QuarnSettings::Get().menu_key = name;
            }
            dirty = true;
            control_note = "Menu key changed.";
        }
        EndCapture();
        return true;
    }
    // A binding of one action.
    if (IsKey(event)) {
        if (!key_press) {
            return true;
        }
        // Delete clears the binding whatever kind is being captured, and Escape cancels, so
        // neither can be bound to an action.
        if (scancode == SDL_SCANCODE_DELETE) {
            ClearControl(capture_action, capture);
            EndCapture();
        } else if (scancode == SDL_SCANCODE_ESCAPE) {
            control_note = "Unchanged.";
            EndCapture();
        } else if (capture == kKeyboard) {
            // Bindings are stored by scancode name, the key's position, but the menu key is a
            // keycode. The scancode is translated through the current layout so that the two can
            // be compared.
            const std::string name = SDL_GetScancodeName(scancode);
            // Without a keyboard layout yet, the event's own keycode stands in.
            SDL_Keycode plain = SDL_GetKeyFromScancode(scancode);
            if (plain == SDLK_UNKNOWN) {
                plain = event.key.keysym.sym;
            }
            if (name.empty() || plain == MenuKey() ||
                scancode == SDL_SCANCODE_F9 || scancode == SDL_SCANCODE_COMMA) {
                control_note =
                    "This menu's key, F9 (pad recording) and the comma key cannot be bound.";
            } else {
                AssignControl(capture_action, kKeyboard, name);
            }
            EndCapture();
        }
        return true;
    }
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        static constexpr const char* kNames[] = {"left", "middle", "right", "x1", "x2"};
        const int button = event.button.button;
        // The name table starts at 0 and SDL's buttons at 1, so button 3 becomes "right". A click
        // during a keyboard or pad capture cancels it.
        if (capture == kMouse && button >= 1 && button <= 5) {
            AssignControl(capture_action, kMouse, kNames[button - 1]);
        } else {
            control_note = "Unchanged.";
        }
        EndCapture();
        return true;
    }
    if (event.type == SDL_MOUSEWHEEL) {
        // A wheel step that does not fit, such as a sideways one with y = 0, is swallowed and the
        // capture goes on.
        if (capture == kMouse && event.wheel.y != 0) {
            AssignControl(capture_action, kMouse, event.wheel.y > 0 ? "wheel_up" : "wheel_down");
            EndCapture();
        }
        return true;
    }
    if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        const std::string name = PadButtonName(event.cbutton.button);
        if (capture == kPad && !name.empty()) {
            AssignControl(capture_action, kPad, name);
        } else {
            control_note = "Unchanged.";
        }
        EndCapture();
        return true;
    }
    return false;
}

// The new binding is passed on at once; the dirty flag makes SetOpen save the settings when the
// menu closes.
void Overlay::AssignControl(int action, int kind, const std::string& name) {
    bindings.Assign(action, kind, name);
    dirty = true;
    control_note = "Saved.";
}

void Overlay::ClearControl(int action, int kind) {
    bindings.Clear(action, kind);
    dirty = true;
    control_note = "Cleared.";
}

// Accepts two inputs, or a single one from kUnusedButtons. An empty mask changes nothing, and the
// capture ends in each case.
void Overlay::FinishMenuPadCapture() {
    const u32 mask = capture_pad_mask;
    if (std::popcount(mask) == 1 && (mask & kUnusedButtons) == 0) {
        control_note = "Hold two buttons together: a single button is also a game action.";
    } else if (mask != 0) {
        {
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            QuarnSettings::Get().menu_pad = PadComboText(mask);
        }
        // 3 selects the custom combination in MenuPadMask. It is set after the text, so that a
        // reader who sees 3 finds the new buttons.
        QuarnSettings::Get().menu_shortcut.exchange(3);
        dirty = true;
        control_note = "Menu shortcut changed.";
    }
    EndCapture();
}

// ---- List dialog ----

void Overlay::BeginChoice(std::string title, std::vector<std::string> labels,
                          std::vector<QuarnPng::Image> pictures, int initial,
                          int first_deletable) {
    std::scoped_lock lock{imgui_mutex};
    // Textures of a previous list are retired before its entries are replaced.
    RetireChoiceTextures();
    const int count = static_cast<int>(labels.size());
    // Makes the two lists equally long, so that one index serves both. Added entries are empty
    // pictures, for which NewTexture returns null.
    pictures.resize(labels.size());
    choice_pictures = std::move(pictures);
    choice_title = std::move(title);
    choice_items = std::move(labels);
    // An initial index outside the list falls back to the first entry, and a first deletable index
    // outside it turns deletion off.
    choice_index = initial >= 0 && initial < count ? initial : 0;
    choice_deletable = first_deletable >= 0 && first_deletable < count ? first_deletable : -1;
    choice_delete_armed = -1;
    choice_first_poll = 0;
    choice_result.store(-1);
    choice_active.store(true);
}

// Results from 0 up are the chosen entry, -1 means still open, -2 cancelled, and -3 - i asks to
// delete entry i. The result is stored before the active flag falls, so whoever sees the list
// closed can read it.
void Overlay::CloseChoice(int result) {
    choice_result.store(result);
    choice_active.store(false);
    RetireChoiceTextures();
}

// Turns the event into one of four requests and applies at most one. Presses and releases of keys
// and pad buttons are all consumed while the list is up; other events pass through.
bool Overlay::HandleChoiceEvent(const SDL_Event& event) {
    int move = 0;
    bool accept = false;
    bool cancel = false;
    bool remove = false;
    if (event.type == SDL_KEYDOWN) {
        switch (event.key.keysym.sym) {
        case SDLK_w:
        case SDLK_UP: move = -1; break;
        case SDLK_s:
        case SDLK_DOWN: move = 1; break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER: accept = true; break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE: cancel = true; break;
        // Deleting takes two presses, so repeats are ignored: a held key would otherwise arm and
        // confirm by itself.
        case SDLK_DELETE: remove = event.key.repeat == 0; break;
        default: break;
        }
    } else if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP: move = -1; break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: move = 1; break;
        case SDL_CONTROLLER_BUTTON_A: accept = true; break;
        case SDL_CONTROLLER_BUTTON_B: cancel = true; break;
        case SDL_CONTROLLER_BUTTON_Y: remove = true; break;
        default: break;
        }
    } else {
        return event.type == SDL_KEYUP || event.type == SDL_CONTROLLERBUTTONUP;
    }
    const int count = static_cast<int>(choice_items.size());
    if (move != 0 || accept || cancel) {
        // Any other request disarms a pending deletion, so its second press has to follow
        // directly.
        choice_delete_armed = -1;
    }
    if (move != 0 && count > 0) {
        // Adding the count keeps the left side from going negative: up from entry 0 of 5 gives (0
        // - 1 + 5) % 5 = 4.
        choice_index = (choice_index + move + count) % count;
    } else if (remove) {
        if (choice_deletable >= 0 && choice_deletable <= choice_index && choice_index < count) {
            // The first press arms this entry and the second closes the list. With entries
            // deletable from 2 on, two presses on entry 4 return -7.
            if (choice_delete_armed == choice_index) {
                choice_delete_armed = -1;
                CloseChoice(-3 - choice_index);
            } else {
                choice_delete_armed = choice_index;
            }
        }
    } else if (accept) {
        // An empty list has nothing to accept, so accepting reads as cancelling.
        CloseChoice(count > 0 ? choice_index : -2);
    } else if (cancel) {
        CloseChoice(-2);
    }
    return true;
}

int Overlay::PollChoice() {
    // Before the overlay is up no list can be shown: the dialog reads as
    // cancelled, as it does without an overlay.
    if (!initialized.load()) {
        return -2;
    }
    const int result = choice_result.load();
    const int test_choice = TestChoice();
    // In normal use the answer comes from the atomics alone, without the lock.
    if (test_choice < 0 || !choice_active.load()) {
        return result;
    }
    std::scoped_lock lock{imgui_mutex};
    // Input may have closed the list before the lock was taken, and that answer must not be
    // overwritten.
    if (!choice_active.load()) {
        return choice_result.load();
    }
    const s64 now = clock.NowNs();
    // The first poll starts the timer, and a poll more than 1.5 seconds later gives the preset
    // answer. One beyond the end of the list cancels instead.
    if (choice_first_poll == 0) {
        choice_first_poll = now;
    } else if (now - choice_first_poll > 1'500'000'000) {
        CloseChoice(test_choice < static_cast<int>(choice_items.size()) ? test_choice : -2);
    }
    return choice_result.load();
}

// ---- Match screen, trophies, text entry ----

void Overlay::SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                              QuarnPng::Image picture) {
    std::scoped_lock lock{imgui_mutex};
    if (show) {
        match_title = std::move(title);
        match_map = std::move(map);
        match_rules = std::move(rules);
        // Once the screen has a texture, a picture passed by a repeated call is dropped, while the
        // texts are still replaced.
        if (match_tex == nullptr) {
            match_picture = std::move(picture);
        }
    } else {
        if (match_loading.load()) {
            std::fprintf(stderr, "FW2MP: match loading screen closed after %u frames (%s)\n",
                         match_frames,
                         match_tex != nullptr ? "with the map picture" : "without picture");
            match_frames = 0;
        }
        if (match_tex != nullptr) {
            // A frame may still use the texture, so it is marked and joins the list's retired
            // textures. The retiring flag keeps the overlay visible until it has been swept.
            match_tex->want_destroy_next_frame = true;
            choice_retired.push_back(match_tex);
            choice_retiring.store(true);
            match_tex = nullptr;
        }
    }
    match_loading.store(show);
}

void Overlay::ShowTrophy(QuarnPng::Image picture, std::string title, std::string text) {
    std::scoped_lock lock{imgui_mutex};
    if (trophy_popups.size() >= kMaxTrophyPopups) {
        return;
    }
    trophy_popups.push_back(TrophyPopup{.picture = std::move(picture),
                                        .title = std::move(title),
                                        .text = std::move(text)});
    trophy_showing.store(true);
}

void Overlay::SetTextEntry(bool active, std::string_view prompt, std::string_view text) {
    std::scoped_lock lock{imgui_mutex};
    text_entry_prompt = prompt;
    text_entry_text = text;
    text_entry_active.store(active);
}

// ---- Textures ----

QuarnGui::Texture* Overlay::NewTexture(QuarnPng::Image& image) {
    // Negative sizes count as 0, since the cast would turn them into huge values. At four bytes
    // per pixel, 64x64 needs 16384 bytes.
    const std::size_t bytes = static_cast<std::size_t>(std::max(image.width, 0)) *
                              static_cast<std::size_t>(std::max(image.height, 0)) * 4;
    // A buffer shorter than its stated size is refused, as the copy below would read past its end.
    if (bytes == 0 || image.pixels.size() < bytes) {
        return nullptr;
    }
    // The caller owns the texture from here on; it is deleted by SweepRetired or the destructor.
    auto* texture = new QuarnGui::Texture{.width = image.width, .height = image.height};
    texture->pixels.assign(image.pixels.begin(),
                           image.pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (gui) {
        gui->RegisterUserTexture(texture);
    }
    return texture;
}

// Hands the current textures over for destruction and drops pictures that have not become textures
// yet. Entries without a picture are null and are skipped.
void Overlay::RetireChoiceTextures() {
    for (QuarnGui::Texture* texture : choice_textures) {
        if (texture != nullptr) {
            texture->want_destroy_next_frame = true;
            choice_retired.push_back(texture);
        }
    }
    choice_textures.clear();
    choice_pictures.clear();
    choice_retiring.store(!choice_retired.empty());
}

// Deletes the textures whose status says the renderer has destroyed them and keeps the others for
// a later call. Each is unregistered first, so that the GUI holds no pointer to freed memory.
void Overlay::SweepRetired(std::vector<QuarnGui::Texture*>& list) {
    std::erase_if(list, [&](QuarnGui::Texture* texture) {
        if (texture->status != QuarnGui::TextureStatus::Destroyed) {
            return false;
        }
        if (gui) {
            gui->UnregisterUserTexture(texture);
        }
        delete texture;
        return true;
    });
}

void Overlay::UpdateChoiceTextures() {
    // Pictures wait here from BeginChoice until this call. Null results are stored as well, which
    // keeps textures and entries at the same index.
    if (!choice_pictures.empty()) {
        choice_textures.clear();
        for (QuarnPng::Image& picture : choice_pictures) {
            choice_textures.push_back(NewTexture(picture));
        }
        choice_pictures.clear();
    }
    SweepRetired(choice_retired);
    choice_retiring.store(!choice_retired.empty());
}

void Overlay::UpdateTrophyTextures() {
    for (TrophyPopup& popup : trophy_popups) {
        if (popup.texture == nullptr && !popup.picture.pixels.empty()) {
            popup.texture = NewTexture(popup.picture);
            // Frees the pixels and also stops a picture that gave no texture from being tried on
            // each call.
            popup.picture = QuarnPng::Image{};
        }
    }
    if (trophy_tab_shown) {
        // The request lasts for one call, so the tab has to raise it again for as long as it is
        // shown.
        trophy_tab_shown = false;
        const QuarnTrophies::Summary list = QuarnTrophies::List();
        // Textures are looked up by trophy number alone, so a list of another game must not be
        // mixed in.
        if (list.game == trophy_tab_list) {
            int added = 0;
            for (const u32 id : list.ids) {
                // At most six pictures are loaded per call, which spreads the work: twenty missing
                // ones take four calls with 6, 6, 6 and 2.
                if (added == 6) {
                    break;
                }
                if (trophy_tab_textures.contains(id)) {
                    continue;
                }
                QuarnPng::Image picture;
                QuarnTrophies::Picture(static_cast<s32>(id), picture);
                // A failed picture is stored as null, so the lookup above finds it and does not
                // load it again.
                trophy_tab_textures[id] = NewTexture(picture);
                ++added;
            }
        }
    }
    SweepRetired(trophy_retired);
}

void Overlay::UpdateMatchTexture() {
    // Makes the texture once per screen, as the picture is emptied afterwards even when it gave
    // none.
    if (match_loading.load() && match_tex == nullptr && !match_picture.pixels.empty()) {
        match_tex = NewTexture(match_picture);
        match_picture = QuarnPng::Image{};
    }
}

// Counts calls while new graphics options await confirmation, leaving out those during loading.
// The 600th confirms them, ten seconds at 60 calls a second, and saves the settings.
void Overlay::ConfirmRestart() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    if (!values.restart_unconfirmed.load() || loading.load()) {
        return;
    }
    if (++restart_frames == 600) {
        values.restart_unconfirmed.exchange(false);
        QuarnSettings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
        std::fflush(stdout);
    }
}

Overlay& ProcessOverlay() {
    // Never destroyed: the window loop and the presenter may call it until
    // the process ends.
    static Overlay* const overlay = new Overlay;
    return *overlay;
}

} // namespace QuarnOverlay
