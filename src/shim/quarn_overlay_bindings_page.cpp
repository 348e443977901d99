// The "Buttons" section of the controls page: one row per game action with
// its keyboard, mouse and controller inputs, each a button that waits for the
// new input (the input itself arrives through the overlay's capture rules).

#include <cfloat>
#include <mutex>

#include <imgui.h>

#include "shim/quarn_overlay.h"
#include "shim/quarn_overlay_gui.h"
#include "shim/quarn_settings.h"

namespace QuarnOverlay {
namespace {


// The default covers kKeyboard and whatever kind has no case above it, so a new kind reads as a
// key prompt until it gets its own case.
const char* WaitingText(int kind) {
    switch (kind) {
    case kMouse: return "Click or scroll...";
    case kPad: return "Press a button...";
    case kPadCombo: return "Hold one or two buttons...";
    default: return "Press a key...";
    }
}

// Unlike WaitingText, kKeyboard has its own case here, because the default text describes the key
// that opens the menu.
const char* BindingHelp(int kind) {
    switch (kind) {
    case kKeyboard: return "Select, then press a key. Escape cancels, Delete clears.";
    case kMouse:
        return "Select, then click a mouse button or scroll. Escape cancels, Delete clears.";
    case kPad:
        return "Select, then press the controller button for this action (the action that had "
               "it swaps to this one's old button). Escape cancels, Delete clears.";
    case kPadCombo:
        return "Select, then hold the two controller buttons that should open this menu (a "
               "single button only if the game does not use it). Escape cancels.";
    default:
        return "Select, then press the key that opens this menu. Escape cancels, Delete "
               "restores Insert.";
    }
}

// Puts the separator before every key but the first, so keys "A" and "B" give "A / B". No keys
// give an empty string, which BindingButton shows as "-".
std::string JoinKeys(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        if (!text.empty()) {
            text += " / ";
        }
        text += key;
    }
    return text;
}

} // namespace

// Draws one slot and, on a click, only arms the capture state. The binding itself is not changed
// here. The slot whose kind and action both match the armed capture shows the waiting prompt in
// place of its label.
void Overlay::BindingButton(int action, int kind, const std::string& label) {
    const bool waiting = capture == kind && capture_action == action;
    const std::string shown = waiting ? WaitingText(kind) : (label.empty() ? "-" : label);
    ImGui::PushID(kind);
    if (waiting) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4{0.62f, 0.45f, 0.12f, 1.0f});
    }
    // ImGui takes the ID from the part after "###" alone, so the button stays the same widget
    // while its text changes between binding and prompt. The ID is then equal for all slots, and
    // the pushed kind and the caller's pushed row index tell them apart.
    const std::string id = shown + "###binding";
    // A width of -FLT_MIN stretches the button to the right edge of its cell.
    const bool clicked = ImGui::Button(id.c_str(), ImVec2{-FLT_MIN, 0.0f});
    Note(shown);
    // Tests the value taken before the click was handled, so the pop matches the push.
    if (waiting) {
        ImGui::PopStyleColor();
    }
    // While a capture is pending, clicks on slots do nothing, so a second slot can't take it over.
    if (clicked && capture == 0) {
        capture = kind;
        capture_action = action;
        capture_pad_mask = 0;
        // Six seconds in nanoseconds: armed at 10 s on the overlay's clock, the capture gets a
        // limit of 16 s.
        capture_until = clock.NowNs() + 6'000'000'000;
        control_note.clear();
    }
    Help(BindingHelp(kind));
    ImGui::PopID();
}

void Overlay::ButtonsSection() {
    QuarnGui::SeparatorText("Buttons");
    if (capture != 0) {
        const char* what = capture == kPad     ? "press a controller button"
                           : capture == kMouse ? "click a mouse button or scroll"
                                               : "press a key";
        // An index outside the table, such as the initial -1, belongs to no action and names the
        // menu shortcut instead.
        const char* label =
            capture_action >= 0 && static_cast<std::size_t>(capture_action) < kControlActionCount
                ? control_actions[static_cast<std::size_t>(capture_action)].label
                : "Menu shortcut";
        ImGui::TextColored(kHeadingColour, "%s: %s  (Escape cancels, Delete clears)", label,
                           what);
    } else {
        const std::string note =
            control_note.empty()
                ? "Select a slot, then press the new key or button. Changes apply at once."
                : control_note;
        ImGui::TextDisabled("%s", note.c_str());
        Note(note);
    }

    constexpr ImGuiTableFlags kTable = ImGuiTableFlags_SizingStretchProp |
                                       ImGuiTableFlags_RowBg;
    // EndTable may only be called when BeginTable returned true. The four column weights add up to
    // 1, so the action column gets about 31% of the width.
    if (ImGui::BeginTable("##bindings", 4, kTable)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch, 0.31f);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthStretch, 0.25f);
        ImGui::TableSetupColumn("Mouse", ImGuiTableColumnFlags_WidthStretch, 0.22f);
        ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthStretch, 0.22f);
        ImGui::TableHeadersRow();
        for (std::size_t i = 0; i < kControlActionCount; ++i) {
            // Headings hang on positions in control_actions: 0 to 7, 8 to 11, and 12 onwards.
            // Inserting or moving an action means adjusting these numbers.
            const char* group = i == 0 ? "Movement and camera"
                                : i == 8  ? "Weapons (d-pad)"
                                : i == 12 ? "Actions"
                                          : nullptr;
            if (group != nullptr) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextColored(kHeadingColour, "%s", group);
            }
            const ControlAction& action = control_actions[i];
            const ControlBinding& row = bindings.rows[i];
            const int index = static_cast<int>(i);
            ImGui::PushID(index);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(action.label);
            ImGui::TableNextColumn();
            BindingButton(index, kKeyboard, JoinKeys(row.keys));
            ImGui::TableNextColumn();
            // Stick actions have no mouse slot to bind. The first letter of the key picks the
            // text, "r" being the one that moves the camera.
            if (action.stick) {
                ImGui::TextDisabled("%s", action.key[0] == 'r' ? "Moves the camera" : "-");
            } else {
                BindingButton(index, kMouse, MouseLabel(row.mouse));
            }
            ImGui::TableNextColumn();
            // Such an action shows plain text and can't be rebound. Only the Xbox name is tested,
            // so an action that sets it must set the PlayStation name too.
            if (action.fixed_xbox != nullptr) {
                ImGui::TextDisabled("%s", control_playstation ? action.fixed_playstation
                                                              : action.fixed_xbox);
            } else {
                BindingButton(index, kPad,
                              row.pad.empty() ? std::string{} : PadLabel(row.pad, control_playstation));
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }

    // The reset takes two clicks. The first sets a member that outlasts the frame, and the
    // question replaces this button from the next frame on.
    if (!control_reset_confirm) {
        if (ImGui::Button("Reset controls to defaults")) {
            control_reset_confirm = true;
        }
        Help("Keyboard, mouse and controller buttons, the sensitivities and the button icons.");
        return;
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Reset every control of this game?");
    ImGui::SameLine();
    if (ImGui::Button("Reset")) {
        QuarnSettings::Values& values = QuarnSettings::Get();
        {
            // Held for the three maps alone and released at the end of this block, before
            // ControlsChanged is called.
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            values.pad_map.clear();
            values.key_map.clear();
            values.mouse_map.clear();
        }
        // These defaults are written out as literals, so a default changed elsewhere has to be
        // changed here as well.
        values.mouse.exchange(true);
        values.mouse_sens.exchange(1.0f);
        values.mouse_aim_sens.exchange(1.0f);
        values.mouse_vertical.exchange(1.0f);
        values.stick_speed.exchange(1.0f);
        values.mouse_invert.exchange(false);
        values.mouse_invert_x.exchange(false);
        values.vibration.exchange(true);
        values.prompts.exchange(-1);
        QuarnSettings::ControlsChanged();
        dirty = true;
        // The table above was already drawn from the old rows, so the reset bindings can appear in
        // the next frame at the earliest.
        bindings.loaded = false;
        control_reset_confirm = false;
        control_note = "Controls reset to the defaults.";
    }
    ImGui::SameLine();
    if (ImGui::Button("Keep")) {
        control_reset_confirm = false;
    }
}

} // namespace QuarnOverlay
