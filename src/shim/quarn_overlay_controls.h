#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

// The control bindings the menu edits: the game's actions, the player's
// keyboard, mouse and controller inputs for each, and the texts of the
// settings they are kept in ("action=input" entries joined by ',').
namespace QuarnOverlay {

struct ControlAction {
    const char* key;
    const char* label;
    // The controller input when it cannot be rebound, by name style; null
    // when the controller binding is editable.
    const char* fixed_xbox;
    const char* fixed_playstation;
    bool stick;
};

inline constexpr std::size_t kControlActionCount = 25;
extern const std::array<ControlAction, kControlActionCount> control_actions;

struct ControlBinding {
    std::vector<std::string> keys;  // scancode names
    std::string mouse;
    std::string pad;  // gamepad button name
};

enum ControlKind : int { kKeyboard = 1, kMouse = 2, kPad = 3, kPadCombo = 4, kMenuKey = 5 };

// The editor's working copy of the bindings.
class ControlBindings {
public:
    std::array<ControlBinding, kControlActionCount> rows;
    bool loaded = false;

    // Rebuilds the rows from the host's effective maps of the settings texts.
    void Load();
    // Adds the entries of one map text: kind 0 keys, 1 mouse, 2 controller.
    void Parse(std::string_view text, int kind);
    // Writes the rows to the settings texts and tells the host.
    void Save() const;
    // The texts Save writes.
    std::string KeyMapText() const;
    std::string MouseMapText() const;
    std::string PadMapText() const;
    // Gives the input to the action, taking it from every other one; kind as
    // ControlKind (1 to 3). Saves.
    void Assign(int action, int kind, const std::string& name);
    // Unbinds the action's input of the kind. Saves.
    void Clear(int action, int kind);
};

// Input bits of a pad combination: bit n for gamepad button n (n < 30), bit
// 30 the left trigger, bit 31 the right trigger.
inline constexpr u32 kLeftTriggerBit = 1u << 30;
inline constexpr u32 kRightTriggerBit = 1u << 31;
// Buttons no game action uses: guide, misc1, the paddles and the touchpad.
inline constexpr u32 kUnusedButtons = 0x1F8020;

u32 PadComboMask(std::string_view text);
std::string PadComboLabel(u32 mask, bool playstation);
// The combination text of a mask ("lefttrigger+a").
std::string PadComboText(u32 mask);
std::string PadLabel(std::string_view name, bool playstation);
std::string MouseLabel(std::string_view name);
// The SDL name of a gamepad button; empty when it has none.
std::string PadButtonName(int button);
// True when the first controller SDL lists is a PlayStation one.
bool FirstPadIsPlayStation();
// Labels in PlayStation names for the button-icons setting.
bool PlayStationNamesFor(s32 prompts);

} // namespace QuarnOverlay
