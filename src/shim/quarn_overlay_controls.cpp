/*
 * Keeps the table of the game's actions and moves control bindings between three forms:
 * comma-joined setting texts, editable rows, and names shown to the player. Load passes the
 * setting texts through the host and parses the effective maps into rows; Assign and Clear edit
 * the rows and end in Save, which rebuilds the texts and signals the change. Rows and the action
 * table are matched by index, while the texts use the action's key. The free functions at the end
 * convert pad combinations between text, bit mask and label, and choose between Xbox and
 * PlayStation names.
 */
#include "shim/quarn_overlay_controls.h"

#include <algorithm>
#include <mutex>

#include <SDL.h>

#include "core/host_imports.h"
#include "shim/quarn_settings.h"

namespace QuarnOverlay {

// An entry's position is also its row index in ControlBindings: rows[i] belongs to
// control_actions[i]. The first string is what the map texts store. The number of entries must
// match kControlActionCount, since missing ones would hold null keys that Parse then compares
// with.
const std::array<ControlAction, kControlActionCount> control_actions{{
    {"ls_up", "Move forward", "Left stick", "Left stick", true},
    {"ls_down", "Move back", "Left stick", "Left stick", true},
    {"ls_left", "Move left", "Left stick", "Left stick", true},
    {"ls_right", "Move right", "Left stick", "Left stick", true},
    {"rs_up", "Look up", "Right stick", "Right stick", true},
    {"rs_down", "Look down", "Right stick", "Right stick", true},
    {"rs_left", "Look left", "Right stick", "Right stick", true},
    {"rs_right", "Look right", "Right stick", "Right stick", true},
    {"left", "D-pad left", nullptr, nullptr, false},
    {"right", "D-pad right", nullptr, nullptr, false},
    {"up", "D-pad up", nullptr, nullptr, false},
    {"down", "D-pad down", nullptr, nullptr, false},
    {"cross", "Jump, climb", nullptr, nullptr, false},
    {"circle", "Cover, roll, drop", nullptr, nullptr, false},
    {"square", "Melee", nullptr, nullptr, false},
    {"triangle", "Interact, pick up", nullptr, nullptr, false},
    {"l2", "Aim", "LT", "L2", false},
    {"r2", "Fire", "RT", "R2", false},
    {"l1", "Grenade (hold, release to throw)", nullptr, nullptr, false},
    {"r1", "Reload", nullptr, nullptr, false},
    {"l3", "Left stick press", nullptr, nullptr, false},
    {"r3", "Right stick press", nullptr, nullptr, false},
    {"options", "Pause menu", nullptr, nullptr, false},
    {"touchpad_left", "Touchpad left", "LB + View", "L1 + Share", false},
    {"touchpad_right", "Touchpad right", nullptr, nullptr, false},
}};

namespace {

// The host fills these with the effective maps; it writes at most this much.
constexpr std::size_t kEffectiveMapSize = 2048;
// Static scratch space for Load. The rows copy what they need out of it, so a later Load may
// overwrite it, but two Loads must not run at once.
char pad_out[kEffectiveMapSize];
char key_out[kEffectiveMapSize];
char mouse_out[kEffectiveMapSize];

bool Editable(const ControlAction& action) {
    return action.fixed_xbox == nullptr;
}

// An empty value still gives "key=", which is how an unbound action stays in a text.
void AppendEntry(std::string& text, const char* key, std::string_view value) {
    if (!text.empty()) {
        text += ',';
    }
    text += key;
    text += '=';
    text += value;
}

} // namespace

// Copies the setting texts under the lock and calls the host after releasing it. Row edits that
// were never saved are lost, since the rows are rebuilt from the maps.
void ControlBindings::Load() {
    std::string pad_map;
    std::string key_map;
    std::string mouse_map;
    {
        QuarnSettings::Values& values = QuarnSettings::Get();
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        pad_map = values.pad_map;
        key_map = values.key_map;
        mouse_map = values.mouse_map;
    }
    // Starts the buffers as empty texts, so a host call that writes nothing gives no bindings
    // instead of those of the call before.
    pad_out[0] = key_out[0] = mouse_out[0] = '\0';
    runtime_pad_effective_maps(pad_map.c_str(), key_map.c_str(), mouse_map.c_str(), pad_out,
                               key_out, mouse_out, kEffectiveMapSize);
    // A host that fills a buffer to the brim still leaves a terminated text.
    pad_out[kEffectiveMapSize - 1] = key_out[kEffectiveMapSize - 1] =
        mouse_out[kEffectiveMapSize - 1] = '\0';
    // Parse appends keys and lets the first mouse and pad input win, so the old rows have to go
    // first.
    rows = {};
    Parse(key_out, 0);
    Parse(mouse_out, 1);
    Parse(pad_out, 2);
    loaded = true;
}

// Splits "cross=Space,l2=" into "cross=Space", which adds Space to the row of cross, and "l2=",
// which is skipped for its empty value. Entries without '=' or with an unknown key are skipped
// too.
void ControlBindings::Parse(std::string_view text, int kind) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        // Moves on before the checks below, so a skipped entry cannot be read again without end.
        // With no comma left, the entry was the whole rest.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = entry.substr(0, equals);
        const std::string_view value = entry.substr(equals + 1);
        const auto action = std::ranges::find_if(
            control_actions, [&](const ControlAction& a) { return key == a.key; });
        if (action == control_actions.end() || value.empty()) {
            continue;
        }
        ControlBinding& row = rows[static_cast<std::size_t>(action - control_actions.begin())];
        // These kinds count from 0 and are not ControlKind, which has keyboard at 1. An action may
        // gather several keys, but keeps just the first mouse and pad input.
        if (kind == 0) {
            row.keys.emplace_back(value);
        } else if (kind == 1 && row.mouse.empty()) {
            row.mouse = value;
        } else if (kind == 2 && row.pad.empty()) {
            row.pad = value;
        }
    }
}

// An action with two keys gets two entries, as in "ls_up=W,ls_up=Up"; one without keys gets
// "ls_up=".
std::string ControlBindings::KeyMapText() const {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].keys.empty()) {
            AppendEntry(text, control_actions[i].key, {});
        }
        for (const std::string& key : rows[i].keys) {
            AppendEntry(text, control_actions[i].key, key);
        }
    }
    return text;
}

// Stick actions are left out, so a mouse input held in one of their rows is not written.
std::string ControlBindings::MouseMapText() const {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!control_actions[i].stick) {
            AppendEntry(text, control_actions[i].key, rows[i].mouse);
        }
    }
    return text;
}

// Actions with a fixed controller input are left out; the others are written even when empty.
std::string ControlBindings::PadMapText() const {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (Editable(control_actions[i])) {
            AppendEntry(text, control_actions[i].key, rows[i].pad);
        }
    }
    return text;
}

// Builds the texts before taking the lock, to hold it just for the three moves, and signals the
// change after the lock is released.
void ControlBindings::Save() const {
    std::string key_map = KeyMapText();
    std::string mouse_map = MouseMapText();
    std::string pad_map = PadMapText();
    {
        QuarnSettings::Values& values = QuarnSettings::Get();
        std::scoped_lock lock{QuarnSettings::ControlsMutex()};
        values.key_map = std::move(key_map);
        values.mouse_map = std::move(mouse_map);
        values.pad_map = std::move(pad_map);
    }
    QuarnSettings::ControlsChanged();
}

// Frees the input from the other rows first, then sets it on the target. An action outside the
// rows returns without saving.
void ControlBindings::Assign(int action, int kind, const std::string& name) {
    if (action < 0 || static_cast<std::size_t>(action) >= rows.size()) {
        return;
    }
    ControlBinding& target = rows[static_cast<std::size_t>(action)];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (static_cast<int>(i) == action) {
            continue;
        }
        ControlBinding& other = rows[i];
        if (kind == kKeyboard) {
            std::erase(other.keys, name);
        } else if (kind == kMouse && other.mouse == name) {
            other.mouse.clear();
        } else if (kind == kPad && Editable(control_actions[i]) && other.pad == name) {
            // Controller buttons are swapped, not taken: with cross on "a" and circle on "b",
            // giving "b" to cross leaves circle on "a". This reads the target's old button, so the
            // target must be set after the loop.
            other.pad = target.pad;
        }
    }
    if (kind == kKeyboard) {
        target.keys = {name};
    } else if (kind == kMouse) {
        target.mouse = name;
        // A mouse input replaces the keys beyond the first: {W, Up} becomes {W}.
        if (target.keys.size() >= 2) {
            target.keys.resize(1);
        }
    } else if (kind == kPad) {
        target.pad = name;
    }
    Save();
}

// Saving writes the emptied input as "key=", except where the text builders leave the action out.
void ControlBindings::Clear(int action, int kind) {
    if (action < 0 || static_cast<std::size_t>(action) >= rows.size()) {
        return;
    }
    ControlBinding& row = rows[static_cast<std::size_t>(action)];
    if (kind == kKeyboard) {
        row.keys.clear();
    } else if (kind == kMouse) {
        row.mouse.clear();
    } else if (kind == kPad) {
        row.pad.clear();
    }
    Save();
}

std::string PadButtonName(int button) {
    const char* name =
        SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    // SDL returns null for a button it does not know, and a std::string must not be built from
    // null.
    return name != nullptr ? name : "";
}

// Turns "lefttrigger+a" into 0x40000001: bit 30 for the trigger and bit 0 for SDL's button A.
// Empty and unknown parts add nothing.
u32 PadComboMask(std::string_view text) {
    u32 mask = 0;
    while (!text.empty()) {
        const std::size_t plus = text.find('+');
        const std::string part{text.substr(0, plus)};
        text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
        if (part == "lefttrigger") {
            mask |= kLeftTriggerBit;
        } else if (part == "righttrigger") {
            mask |= kRightTriggerBit;
        } else if (!part.empty()) {
            const int button = SDL_GameControllerGetButtonFromString(part.c_str());
            // SDL gives -1 for an unknown name, which must not be used as a shift. Buttons from 30
            // up would collide with the trigger bits.
            if (button >= 0 && button < 30) {
                mask |= 1u << button;
            }
        }
    }
    return mask;
}

// Writes the triggers first and then the buttons by rising number, so the order the player pressed
// them in is not kept.
std::string PadComboText(u32 mask) {
    std::string text;
    const auto add = [&](std::string_view part) {
        if (!text.empty()) {
            text += '+';
        }
        text += part;
    };
    if ((mask & kLeftTriggerBit) != 0) {
        add("lefttrigger");
    }
    if ((mask & kRightTriggerBit) != 0) {
        add("righttrigger");
    }
    for (int bit = 0; bit < 30; ++bit) {
        // The shift binds tighter than '&', so this tests the single bit.
        if ((mask >> bit & 1u) != 0) {
            add(PadButtonName(bit));
        }
    }
    return text;
}

// Same order as PadComboText, but with display names: 0x40000001 reads "LT + A" or "L2 + Cross".
// Bits without an SDL name are left out.
std::string PadComboLabel(u32 mask, bool playstation) {
    std::string text;
    const auto add = [&](std::string_view part) {
        if (!text.empty()) {
            text += " + ";
        }
        text += part;
    };
    if ((mask & kLeftTriggerBit) != 0) {
        add(playstation ? "L2" : "LT");
    }
    if ((mask & kRightTriggerBit) != 0) {
        add(playstation ? "R2" : "RT");
    }
    for (int bit = 0; bit < 30; ++bit) {
        if ((mask >> bit & 1u) == 0) {
            continue;
        }
        const std::string name = PadButtonName(bit);
        if (!name.empty()) {
            add(PadLabel(name, playstation));
        }
    }
    return text;
}

std::string PadLabel(std::string_view name, bool playstation) {
    struct Label {
        const char* name;
        const char* xbox;
        const char* playstation;
    };
    static constexpr Label labels[] = {
        {"a", "A", "Cross"},
        {"b", "B", "Circle"},
        {"x", "X", "Square"},
        {"y", "Y", "Triangle"},
        {"back", "View", "Share"},
        {"guide", "Guide", "PS"},
        {"start", "Menu", "Options"},
        {"leftstick", "LS", "L3"},
        {"rightstick", "RS", "R3"},
        {"leftshoulder", "LB", "L1"},
        {"rightshoulder", "RB", "R1"},
        {"dpup", "D-pad up", "D-pad up"},
        {"dpdown", "D-pad down", "D-pad down"},
        {"dpleft", "D-pad left", "D-pad left"},
        {"dpright", "D-pad right", "D-pad right"},
        {"misc1", "Share", "Mute"},
        {"paddle1", "P1", "P1"},
        {"paddle2", "P2", "P2"},
        {"paddle3", "P3", "P3"},
        {"paddle4", "P4", "P4"},
        {"touchpad", "Touchpad", "Touchpad"},
    };
    for (const Label& label : labels) {
        if (name == label.name) {
            return playstation ? label.playstation : label.xbox;
        }
    }
    // A name missing from the table is shown as it is.
    return std::string{name};
}

std::string MouseLabel(std::string_view name) {
    static constexpr std::pair<const char*, const char*> labels[] = {
        {"left", "Left button"},   {"middle", "Middle button"}, {"right", "Right button"},
        {"x1", "Back button"},     {"x2", "Forward button"},    {"wheel_up", "Wheel up"},
        {"wheel_down", "Wheel down"},
    };
    for (const auto& [input, label] : labels) {
        if (name == input) {
            return label;
        }
    }
    return std::string{name};
}

// Looks at device 0 alone: if that is no game controller, the answer is false even when a later
// device is one. SDL reports a failed count as a negative number, hence the "<= 0".
bool FirstPadIsPlayStation() {
    if (SDL_NumJoysticks() <= 0 || !SDL_IsGameController(0)) {
        return false;
    }
    const SDL_GameControllerType type = SDL_GameControllerTypeForIndex(0);
    return type == SDL_CONTROLLER_TYPE_PS3 || type == SDL_CONTROLLER_TYPE_PS4 ||
           type == SDL_CONTROLLER_TYPE_PS5;
}

// Settings 0 and 2 force PlayStation and Xbox names; other values, such as -1 for automatic, go by
// the connected controller.
bool PlayStationNamesFor(s32 prompts) {
    if (prompts == 0) {
        return true;
    }
    if (prompts == 2) {
        return false;
    }
    return FirstPadIsPlayStation();
}

} // namespace QuarnOverlay
