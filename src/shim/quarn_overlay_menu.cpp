// The settings menu: one window with five tabs whose rows edit the player's
// settings in place; the file is written when the menu closes.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <imgui.h>

#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/singleton.h"
#include "core/host_imports.h"
#include "shim/quarn_overlay.h"
#include "shim/quarn_overlay_gui.h"
#include "shim/quarn_settings.h"
#include "shim/quarn_trophies.h"

namespace QuarnOverlay {
namespace {

// The position is the tab number used by menu_tab, by the switch in Menu and by StandingHelp, so a
// new order has to be carried through to them.
constexpr const char* kTabNames[kTabCount] = {"Image", "Performance", "Overlay", "Controls",
                                              "Trophies"};

constexpr const char* kDefaultHelp =
    "L1 / R1 or Q / E: switch tabs. The launcher keeps the same settings.";
constexpr const char* kTrophiesHelp =
    "Trophy pictures come from your copy of the game. Their names are encrypted in the game "
    "files, so they are not shown.";

// The help a tab's footer shows while no row asks for its own.
const char* StandingHelp(int tab) {
    // Tab 4 is Trophies.
    return tab == 4 ? kTrophiesHelp : kDefaultHelp;
}

bool RestartCommandSet() {
    const char* value = std::getenv("QUARN_RESTART_COMMAND");
    return value != nullptr;
}

// A section's two-column table of rows.
bool BeginRows(const char* id) {
    // When this returns false the table was not opened, and the caller must neither draw rows nor
    // call EndTable. After true, EndTable is the caller's duty.
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    // Fixed shares keep the columns in place whatever the rows hold.
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

} // namespace

// ---- Rows ----

namespace {

// Opens a row: the label goes into the first column, and the cursor is left in the second for the
// widget. The label is pushed as an ID, so the widgets can share the name "##value" as long as
// labels differ within a table. The object must live until the row's widget and help are done.
struct RowScope {
    explicit RowScope(const char* label) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(label);
        ImGui::TableNextColumn();
        ImGui::PushID(label);
        // A tiny negative width stretches the next widget to the column's right edge.
        ImGui::SetNextItemWidth(-FLT_MIN);
    }
    ~RowScope() {
        ImGui::PopID();
    }
};

// Asks about the item drawn last, so it has to run right after the row's widget. Disabled items
// count as well, which lets a greyed-out row explain itself.
bool HelpWanted() {
    return ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || ImGui::IsItemFocused();
}

} // namespace

// Does two jobs for the row just drawn: it remembers the tab's tallest help, by which Menu sizes
// the footer, and makes the text the footer's help if the row is hovered or focused. The tallest
// one is kept as a bare pointer across frames, so pass string literals, not the text of a
// temporary.
void Overlay::Help(const char* text) {
    if (text == nullptr) {
        return;
    }
    // The tab number is -1 while no tab is shown, which must not reach the array.
    if (menu_shown_tab >= 0 && menu_shown_tab < kTabCount) {
        const char*& tallest = tallest_help[static_cast<std::size_t>(menu_shown_tab)];
        const auto height = [this](const char* help) {
            return ImGui::CalcTextSize(help, nullptr, false, help_wrap_width).y;
        };
        if (tallest == nullptr || height(text) > height(tallest)) {
            tallest = text;
        }
    }
    if (HelpWanted()) {
        footer_help = text;
    }
}

bool Overlay::PlayStationNames() {
    return control_playstation;
}

// Draws a drop-down for a field that stores the choice's value, not its position. Returns true
// just on the frame the player picks a different value. The list must not be empty.
bool Overlay::ChoiceRow(const char* label, std::atomic<s32>& field,
                        std::initializer_list<MenuChoice> choices, const char* help) {
    RowScope row{label};
    const s32 current = field.load();
    // A stored value that matches no choice shows the first label, and the field keeps its value
    // until the player picks something.
    const MenuChoice* shown = choices.begin();
    for (const MenuChoice& c : choices) {
        if (c.value == current) {
            shown = &c;
        }
    }
    Note(shown->label);
    bool changed = false;
    if (ImGui::BeginCombo("##value", shown->label)) {
        for (const MenuChoice& c : choices) {
            // Picking the present value again changes nothing and leaves the settings unmarked.
            if (ImGui::Selectable(c.label, &c == shown) && c.value != current) {
                field.exchange(c.value);
                dirty = true;
                changed = true;
            }
        }
        ImGui::EndCombo();
    }
    Help(help);
    return changed;
}

bool Overlay::CheckRow(const char* label, std::atomic<bool>& field, const char* help) {
    RowScope row{label};
    // ImGui edits a plain bool, so the atomic is read into a copy and written back only on a
    // change.
    bool value = field.load();
    const bool changed = ImGui::Checkbox("##value", &value);
    if (changed) {
        field.exchange(value);
        dirty = true;
    }
    Help(help);
    return changed;
}

bool Overlay::SliderRow(const char* label, std::atomic<s32>& field, int minimum, int maximum,
                        const char* help) {
    RowScope row{label};
    // A stored value outside the range is shown at the nearest limit, but is written back only
    // once the slider moves.
    int value = std::clamp(field.load(), minimum, maximum);
    // The flag also holds values typed into the slider to the range.
    const bool changed = ImGui::SliderInt("##value", &value, minimum, maximum, "%d%%",
                                          ImGuiSliderFlags_AlwaysClamp);
    if (changed) {
        field.exchange(std::clamp(value, minimum, maximum));
        dirty = true;
    }
    Help(help);
    return changed;
}

// Shows a fraction as whole percent: 0.3 appears as 30, and moving to 45 stores 0.45. Unlike the
// other rows it does not set dirty, so the caller has to act on the returned value.
bool Overlay::PercentRow(const char* label, std::atomic<float>& field, int minimum, int maximum,
                         const char* help) {
    RowScope row{label};
    int value =
        std::clamp(static_cast<int>(std::lround(field.load() * 100.0f)), minimum, maximum);
    const bool changed = ImGui::SliderInt("##value", &value, minimum, maximum, "%d%%",
                                          ImGuiSliderFlags_AlwaysClamp);
    if (changed) {
        field.exchange(static_cast<float>(std::clamp(value, minimum, maximum)) / 100.0f);
    }
    Help(help);
    return changed;
}

void Overlay::TextRow(const char* label, const std::string& text, const char* help) {
    RowScope row{label};
    // Measured before the text is drawn, while the cursor still stands at the start of the value
    // column.
    const float room = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    // The text goes through "%s" because it may hold percent signs of its own.
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    Note(text);
    NoteIfCut(text, room);
    Help(help);
}

// Draws one frame of the menu window: tab switching, the tab bar, the body in a scrolling child,
// then the footer with help, restart notice and "Close". The order matters: the footer's height is
// needed before the body is drawn, yet the body's rows decide the help text, so the height is
// estimated from what earlier frames showed.
void Overlay::Menu(float width, float height) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    // The footer keeps room for the help the last frame showed: a row's help
    // changes only when another row is hovered or focused.
    const std::string last_help = std::move(footer_help);
    // A moved-from string has no promised content, and the rows need to find it empty.
    footer_help.clear();
    // Worked out on the first draw and kept from then on.
    if (heading.empty()) {
        const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        heading = info->IsFilled() ? std::string{info->Title()} : std::string{};
        if (heading.empty()) {
            heading = "Farrowind: The Tobin Varrow Collection";
        }
    }
    const float s = base_scale;
    // The pivot of 0.5 centres the window. Position and size apply only when it appears, so the
    // player can move and resize it while it is open.
    ImGui::SetNextWindowPos(ImVec2{width / 2.0f, height / 2.0f}, ImGuiCond_Appearing,
                            ImVec2{0.5f, 0.5f});
    // At scale 1 on a 1280 x 720 screen this gives 760 x 648: the fixed width is below 95% of the
    // screen, while 90% of its height is below 680.
    ImGui::SetNextWindowSize(ImVec2{std::min(0.95f * width, 760.0f * s),
                                    std::min(0.9f * height, 680.0f * s)},
                             ImGuiCond_Appearing);
    // ImGui takes the window's identity from the part after "###", so the title can change with
    // the shortcut without making a new window.
    const std::string title = heading + "  (" + ShortcutText() + ")###quarn_menu";
    bool keep_open = true;
    if (!ImGui::Begin(title.c_str(), &keep_open, ImGuiWindowFlags_NoCollapse)) {
        // End is due even when Begin returns false.
        ImGui::End();
        if (!keep_open) {
            SetOpen(false);
        }
        return;
    }
    Note(heading);

    // E and Q are ordinary letters while a text field is active, and may be the key to bind while
    // a capture runs, so tabs do not switch then.
    if (!ImGui::GetIO().WantTextInput && capture == 0) {
        const int tab = values.menu_tab.load();
        if (gui->IsKeyPressed(QuarnGui::Key::GamepadR1) || gui->IsKeyPressed(QuarnGui::Key::E)) {
            // Wraps around at both ends: from 4 to (4 + 1) % 5 = 0, and below from 0 to (0 + 5 -
            // 1) % 5 = 4.
            requested_tab = (tab + 1) % kTabCount;
        } else if (gui->IsKeyPressed(QuarnGui::Key::GamepadL1) ||
                   gui->IsKeyPressed(QuarnGui::Key::Q)) {
            requested_tab = (tab + kTabCount - 1) % kTabCount;
        }
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    int shown_tab = -1;
    if (ImGui::BeginTabBar("##tabs")) {
        for (int i = 0; i < kTabCount; ++i) {
            const ImGuiTabItemFlags flags = i == requested_tab ? ImGuiTabItemFlags_SetSelected : 0;
            if (ImGui::BeginTabItem(kTabNames[i], nullptr, flags)) {
                shown_tab = i;
                ImGui::EndTabItem();
            }
        }
        ImGui::EndTabBar();
    }
    // On the frame of a request the tab bar may still show the old tab, so the request itself is
    // stored; going by shown_tab would put the old number back. Clearing it lets clicks on tabs
    // work again from the next frame.
    if (requested_tab >= 0) {
        values.menu_tab.exchange(requested_tab);
        dirty = true;
        requested_tab = -1;
    } else if (shown_tab >= 0 && shown_tab != values.menu_tab.load()) {
        values.menu_tab.exchange(shown_tab);
        dirty = true;
    }

    // The separator, the wrapped help, the restart notice's line and "Close".
    // The help is the tab's standing one or a row's, which is known only once
    // the row is drawn: room is kept for the tallest of the tab's, the rows'
    // when the tab was last drawn and the one the last frame showed.
    static_assert(std::tuple_size_v<decltype(tallest_help)> == kTabCount);
    // Help measures with this width too, so it must be set before the tab draws its rows.
    help_wrap_width = ImGui::GetContentRegionAvail().x;
    const auto help_height_of = [this](const char* text) {
        return text == nullptr ? 0.0f
                               : ImGui::CalcTextSize(text, nullptr, false, help_wrap_width).y;
    };
    const char* const rows_help =
        shown_tab >= 0 ? tallest_help[static_cast<std::size_t>(shown_tab)] : nullptr;
    const float help_height =
        std::max({help_height_of(StandingHelp(shown_tab)), help_height_of(rows_help),
                  last_help.empty() ? 0.0f : help_height_of(last_help.c_str())});
    // With a spacing of 4, help of 26 pixels and frame lines of 23, this is 4 + 26 + 4 + 46 = 80
    // pixels.
    const float footer = style.ItemSpacing.y + help_height + style.ItemSpacing.y +
                         2.0f * ImGui::GetFrameHeightWithSpacing();
    // Set before the body, since Help files each row's text under this tab.
    menu_shown_tab = shown_tab;
    // The negative height leaves that much room below the child. The flag lets keyboard and
    // gamepad navigation move between the rows and the footer as if they were one window.
    ImGui::BeginChild("##body", ImVec2{0.0f, -footer}, false, ImGuiWindowFlags_NavFlattened);
    switch (shown_tab) {
    case 0: ImageTab(); break;
    case 1: PerformanceTab(); break;
    case 2: OverlayTab(); break;
    case 3: ControlsTab(); break;
    case 4: TrophiesTab(); break;
    default: break;
    }
    ImGui::EndChild();

    ImGui::Separator();
    // By now the rows have had their say: the text is empty unless one was hovered or focused or
    // the tab set its own.
    const char* help = footer_help.empty() ? kDefaultHelp : footer_help.c_str();
    ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
    ImGui::TextWrapped("%s", help);
    Note(help);
    ImGui::PopStyleColor();
    // Compares with the values the settings were loaded with, so switching an option back removes
    // it from the count.
    const int restarts =
        (values.stale_readback.load() != values.stale_readback_at_load.load() ? 1 : 0) +
        (values.deferred_readback.load() != values.deferred_readback_at_load.load() ? 1 : 0);
    if (restarts > 0) {
        char notice[96];
        // Gives "1 change needs a restart" and "2 changes need a restart".
        std::snprintf(notice, sizeof(notice), "%d change%s need%s a restart (unsaved progress is lost).",
                      restarts, restarts == 1 ? "" : "s", restarts == 1 ? "s" : "");
        ImGui::TextColored(kHeadingColour, "%s", notice);
        Note(notice);
        ImGui::SameLine();
        ImGui::BeginDisabled(!RestartCommandSet());
        if (ImGui::Button("Apply and restart")) {
            // Set before Save, so the mark is in place when the settings are stored and the
            // restart begins.
            values.restart_unconfirmed.exchange(true);
            QuarnSettings::Save();
            runtime_restart();
        }
        ImGui::EndDisabled();
    } else {
        ImGui::NewLine();
    }
    // The button's width is its text plus the padding on both sides; starting that far left of the
    // content's edge aligns it to the right.
    const float close_width = ImGui::CalcTextSize("Close").x + 2.0f * style.FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - close_width);
    if (ImGui::Button("Close")) {
        keep_open = false;
    }
    // Reads the rectangle of the item drawn last and so has to follow the "Close" button directly.
    // False means the footer ran past the window's lower edge.
    close_inside_menu =
        ImGui::GetItemRectMax().y <= ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
    ImGui::End();
    // Closes after End, so the window is always finished first, and skips the call if the menu was
    // closed meanwhile.
    if (!keep_open && menu_open.load()) {
        SetOpen(false);
    }
}

// Draws the picture settings. Values are read again after the rows that edit them, so a change
// greys out or frees dependent rows on the same frame.
void Overlay::ImageTab() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    QuarnGui::SeparatorText("Display");
    if (BeginRows("##display")) {
        ChoiceRow("Display mode", values.display_mode,
                   {{"Windowed", 0}, {"Borderless", 1}, {"Fullscreen", 2}},
                   "Windowed, borderless window or exclusive fullscreen.");
        CheckRow("VSync", values.vsync,
                  "Waits for the monitor: no tearing, a little more input delay.");
        ImGui::EndTable();
    }
    // Anti-aliasing needs the upscaler's pass; it reports whether it has one.
    if (values.fsr3_supported.load()) {
        QuarnGui::SeparatorText("Anti-aliasing");
        if (BeginRows("##aa")) {
            // Built anew on each draw, as the support flags decide which entries exist. The
            // numbers are the stored upscaler values and need not follow the list's order.
            std::vector<MenuChoice> choices{{"Off (the game's own)", 0},
                                        {"TAA", 4},
                                        {"AMD FSR 3.1 Native AA", 1}};
            if (values.fsr4_supported.load()) {
                choices.push_back({"AMD FSR 4 Native AA", 2});
            }
            const bool dlss = values.dlss_available.load();
            if (dlss) {
                choices.push_back({"NVIDIA DLAA", 5});
            }
            {
                // ChoiceRow takes a list fixed in the call, so this row repeats its steps over the
                // vector. The braces end the RowScope before the next row starts.
                RowScope row{"Anti-aliasing"};
                const s32 current = values.upscaler.load();
                // A stored mode that is not on offer shows as the first entry and stays stored.
                const MenuChoice* shown = &choices.front();
                for (const MenuChoice& c : choices) {
                    if (c.value == current) {
                        shown = &c;
                    }
                }
                Note(shown->label);
                if (ImGui::BeginCombo("##value", shown->label)) {
                    for (const MenuChoice& c : choices) {
                        Note(c.label);
                        if (ImGui::Selectable(c.label, &c == shown) && c.value != current) {
                            values.upscaler.exchange(c.value);
                            dirty = true;
                        }
                    }
                    ImGui::EndCombo();
                }
                Help("Smooths jagged and flickering edges using earlier frames. TAA is the "
                     "lightest; FSR and DLAA keep more detail. Costs a little GPU time.");
            }
            const char* reason = values.dlss_reason.load();
            // The reason may be null, in which case a general text stands in for it.
            TextRow("NVIDIA DLAA",
                     dlss ? "uses NVIDIA DLSS"
                          : (reason != nullptr ? reason : "needs an NVIDIA RTX graphics card"),
                     dlss ? "NVIDIA, RTX and DLSS are trademarks of NVIDIA Corporation." : nullptr);
            const s32 upscaler = values.upscaler.load();
            // With 0 (off) and 4 (TAA) both sharpening rows are greyed out.
            const bool sharpenable = upscaler == 1 || upscaler == 2 || upscaler == 3 || upscaler == 5;
            ImGui::BeginDisabled(!sharpenable);
            CheckRow("Anti-aliasing sharpening", values.sharpen,
                      "Sharpens the anti-aliased image (FSR and DLAA; TAA has none).");
            ImGui::EndDisabled();
            // The strength also needs the sharpening itself switched on.
            ImGui::BeginDisabled(!sharpenable || !values.sharpen.load());
            if (PercentRow("Anti-aliasing sharpness", values.sharpness, 0, 200,
                            "How strong the sharpening is (30% by default).")) {
                // PercentRow leaves marking the settings as changed to its caller.
                dirty = true;
            }
            ImGui::EndDisabled();
            ImGui::EndTable();
        }
    }
    QuarnGui::SeparatorText("Scaling and sharpening");
    // Read once, so the help text and the information rows below agree within the frame.
    const u32 game_w = values.published_game_width.load();
    const u32 game_h = values.published_game_height.load();
    const u32 frame_w = values.published_frame_width.load();
    const u32 frame_h = values.published_frame_height.load();
    if (BeginRows("##scaling")) {
        CheckRow("Upscale with FSR 1", values.fsr1,
                  "Upscales the game's image: before the HUD with the launcher's Upscaling (FSR "
                  "1), else a smaller image to the window.");
        // True when sharpening is wanted but was not applied. It needs rcas to be on, so a
        // switched-off box stays usable.
        const bool no_effect = values.rcas.load() && !values.sharpening_applied.load();
        const char* rcas_help = "Sharpens the final image.";
        if (no_effect) {
            // A 1920 x 1080 image in a 1280 x 720 window gets the first text; a 1280 x 720 image
            // in a larger window gets the second.
            rcas_help = game_w > frame_w || game_h > frame_h
                            ? "No effect: the game's image is larger than the window."
                            : "Needs FSR 1: the game's image is smaller than the window.";
        }
        ImGui::BeginDisabled(no_effect);
        CheckRow("Sharpening (RCAS)", values.rcas, rcas_help);
        ImGui::EndDisabled();
        ImGui::BeginDisabled(!values.rcas.load() || no_effect);
        SliderRow("Sharpening strength", values.rcas_strength, 0, 100,
                   "How strong the sharpening is.");
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    QuarnGui::SeparatorText("Draw distance (experimental)");
    if (BeginRows("##draw_distance")) {
        // Asked on each draw, so the sliders come alive once the host reports the game's settings
        // as active. Until then they show their values greyed out.
        const bool active = runtime_gamesettings_active() != 0;
        if (!active) {
            TextRow("Draw distances", "Farrowind 2 and 3 only (found once a game has started)",
                     nullptr);
        }
        ImGui::BeginDisabled(!active);
        SliderRow("Object fade distance", values.fade_distance, 100, 400,
                   "How far away objects and details fade in (100% = the game's own). Higher "
                   "costs some FPS.");
        SliderRow("Sun shadow distance", values.sun_shadow_distance, 100, 300,
                   "How far the sun's shadows reach (100% = the game's 40 m).");
        SliderRow("Light shadow distance", values.light_shadow_distance, 100, 300,
                   "How far shadows of lamps and torches reach (100% = the game's 40 m).");
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    QuarnGui::SeparatorText("Information");
    if (BeginRows("##image_info")) {
        // Two ints of up to 11 characters, the " x " and the terminator fit. The buffer can be
        // reused below because TextRow receives a std::string made from it.
        char size[48];
        std::snprintf(size, sizeof(size), "%d x %d", static_cast<int>(game_w),
                      static_cast<int>(game_h));
        TextRow("Game image", size, nullptr);
        std::snprintf(size, sizeof(size), "%d x %d", static_cast<int>(frame_w),
                      static_cast<int>(frame_h));
        TextRow("Window", size, nullptr);
        const char* render_res = std::getenv("QUARN_RENDER_RES");
        const char* fsr1 = "off";
        if (values.fsr1.load()) {
            // A non-empty variable decides first. Otherwise both sides must be smaller than the
            // window: 1280 x 720 in 1920 x 1080 is active, 1920 x 800 is not, as its width is
            // equal.
            if (render_res != nullptr && *render_res != '\0') {
                fsr1 = "upscales the game before the HUD";
            } else if (game_w < frame_w && game_h < frame_h) {
                fsr1 = "active";
            } else {
                fsr1 = "no effect (image not smaller than window)";
            }
        }
        TextRow("FSR 1", fsr1, nullptr);
        TextRow("Sharpening", values.sharpening_applied.load() ? "applied" : "not applied",
                 nullptr);
        ImGui::EndTable();
    }
}

// The first group of settings applies while the game runs; the second is only stored, and Menu
// counts it as needing a restart until the values match those at load.
void Overlay::PerformanceTab() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    QuarnGui::SeparatorText("Live");
    if (BeginRows("##live")) {
        ChoiceRow("Frame rate limit", values.fps_limit,
                   {{"30", 30}, {"40", 40}, {"45", 45}, {"50", 50}, {"55", 55}, {"60", 60},
                    {"75", 75}, {"90", 90}, {"100", 100}, {"120", 120}},
                   "Caps the frame rate, live. 60 is the PS4's; above 120 the game's movement "
                   "breaks. With VSync, a limit at or above the display's refresh rate makes the "
                   "game follow the display (75 on a 75 Hz monitor): the steadiest frame times. "
                   "40-55 are for tests.");
        const s32 limit = values.fps_limit.load();
        // At a refresh of 60 or less, a limit of 90 or of 0 cannot be reached, so the row names
        // the real one. For limits such as 45 or 60 the row is left out.
        if (EmulatorSettingsImpl::GetVblankFrequency() <= 60 && (limit == 0 || limit > 60)) {
            TextRow("Effective limit", "60 FPS until the game is started with 120", nullptr);
        }
        ChoiceRow("Frames queued", values.frames_queued,
                   {{"1 (recommended)", 1}, {"2 (faster; F2 NPCs float)", 2}, {"Unlimited", 0}},
                   "More frames queued: steadier FPS, slower response to input.");
        CheckRow("Compile new shaders in the background", values.async_shaders,
                  "Fewer stutters in new areas; an object or effect may appear a moment later.");
        ImGui::EndTable();
    }
    QuarnGui::SeparatorText("Applied on restart");
    if (BeginRows("##restart")) {
        CheckRow("Game reads GPU data without waiting", values.stale_readback,
                  "Big FPS gain. Switch it off if lighting or objects look wrong.");
        CheckRow("Deferred GPU readbacks", values.deferred_readback,
                  "Fewer waits for the GPU. Switch it off if textures or shadows look wrong.");
        ImGui::EndTable();
    }
}

// Draws the switch of the performance overlay, its items with a live preview, its looks, and some
// facts on the game and the shader cache.
void Overlay::OverlayTab() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    if (BeginRows("##overlay_on")) {
        CheckRow("Show overlay", values.show_fps,
                  "The performance overlay in a corner of the screen.");
        ImGui::EndTable();
    }
    // Read after the checkbox, so the sections below follow it on the same frame. They stay
    // visible but greyed out while the overlay is off.
    const bool shown = values.show_fps.load();
    QuarnGui::SeparatorText("What to show");
    ImGui::BeginDisabled(!shown);
    if (ImGui::BeginTable("##overlay_items", 2, ImGuiTableFlags_SizingStretchProp)) {
        // Fixed shares: shares taken from the contents are only known after
        // the first frame, which would draw the list squashed.
        ImGui::TableSetupColumn("items", ImGuiTableColumnFlags_WidthStretch, 0.5f);
        ImGui::TableSetupColumn("preview", ImGuiTableColumnFlags_WidthStretch, 0.5f);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The numbers are the bits of overlay_mask, so an item may move in the list but must keep
        // its bit.
        static constexpr std::pair<const char*, u32> kItems[] = {
            {"FPS", 1},
            {"Frametime", 2},
            {"Upscaler", 4},
            {"GPU (use and temperature)", 8},
            {"CPU (game use and temperature)", 16},
            {"RAM (game)", 32},
            {"VRAM (used / available)", 64},
        };
        for (const auto& [label, bit] : kItems) {
            const float room = ImGui::GetContentRegionAvail().x;
            bool on = (values.overlay_mask.load() & bit) != 0;
            if (ImGui::Checkbox(label, &on)) {
                // Flips this item's bit in one atomic step and leaves the others alone: a mask of
                // 3 becomes 7 when Upscaler (4) is ticked.
                values.overlay_mask.fetch_xor(bit);
                dirty = true;
            }
            NoteIfCut(label, room);
        }
        ImGui::TableNextColumn();
        ImGui::TextDisabled("Preview");
        // The preview has a height of eight text lines at the menu's own font size, taken before
        // the scale below applies.
        ImGui::BeginChild("##preview", ImVec2{0.0f, 8.0f * ImGui::GetTextLineHeightWithSpacing()},
                          true);
        // Scales the text of this child alone, with 150 giving 1.5.
        ImGui::SetWindowFontScale(static_cast<float>(values.overlay_scale.load()) / 100.0f);
        const std::string text = OverlayText();
        ImGui::TextUnformatted(text.empty() ? "(nothing selected)" : text.c_str());
        ImGui::EndChild();
        ImGui::EndTable();
    }
    QuarnGui::SeparatorText("Appearance");
    if (BeginRows("##appearance")) {
        SliderRow("Font size", values.overlay_scale, 50, 300, "Size of the overlay text.");
        ChoiceRow("Corner", values.overlay_corner,
                   {{"Top left", 0}, {"Top right", 1}, {"Bottom left", 2}, {"Bottom right", 3}},
                   "Where the overlay sits.");
        SliderRow("Background opacity", values.overlay_opacity, 0, 100, "0% is no background.");
        ChoiceRow("Layout", values.overlay_layout, {{"One line", 0}, {"One item per line", 1}},
                   "Items side by side or stacked.");
        ImGui::EndTable();
    }
    // Closes the disabled block opened before "What to show", which spans the "Appearance" rows
    // too.
    ImGui::EndDisabled();
    QuarnGui::SeparatorText("About");
    if (BeginRows("##about")) {
        const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        std::string game;
        // Before the game's information is filled in, the row stays empty.
        if (info->IsFilled()) {
            game = std::string{info->GameSerial()} + " v" + std::string{info->AppVer()};
        }
        TextRow("Game", game, nullptr);
        // A total of zero keeps the text "ready" and also guards the division.
        const u32 total = background_total.load();
        char cache[32] = "ready";
        if (total > 0) {
            // Widened to 64 bits because the product with 100 could overflow 32. With 3 of 12 done
            // it shows 25%.
            std::snprintf(cache, sizeof(cache), "loading %u%%",
                          static_cast<u32>(u64{background_done.load()} * 100 / total));
        }
        TextRow("Shader cache", cache, nullptr);
        ImGui::EndTable();
    }
}

void Overlay::ControlsTab() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    // The bindings are read on the first draw and whenever loaded has been reset; the choice of
    // button names is settled at the same time and then kept.
    if (!bindings.loaded) {
        bindings.Load();
        control_playstation = PlayStationNamesFor(values.prompts.load());
    }
    // A capture that waits for an input beyond its deadline is ended here, and the player is told
    // that nothing changed.
    if (capture != 0 && clock.NowNs() > capture_until) {
        EndCapture();
        control_note = "Nothing pressed: unchanged.";
    }
    QuarnGui::SeparatorText("Camera and aiming");
    if (BeginRows("##camera")) {
        // Gathers the rows' results for a single notification below. The "|=" matters: it still
        // calls the row on its right when changed is already true, where "||" would skip drawing
        // it.
        bool changed = false;
        changed |= PercentRow(
            "Controller camera and aim speed", values.stick_speed, 50, 300,
            "How fast the right stick turns the camera (Farrowind 2 and 3; not yet in every "
            "camera). For aiming use the game's own Options > Controls > Aiming > Sensitivity "
            "(Farrowind 2: up to five times its old maximum).");
        changed |= CheckRow("Mouse", values.mouse,
                             "The mouse turns the camera and presses its buttons' actions. Off: "
                             "the mouse is left alone.");
        ImGui::BeginDisabled(!values.mouse.load());
        changed |= PercentRow("Mouse sensitivity", values.mouse_sens, 25, 1000,
                               "How far the camera turns per mouse movement.");
        changed |= PercentRow("Mouse aim sensitivity", values.mouse_aim_sens, 25, 1000,
                               "While aiming (the aim button held): the mouse sensitivity times "
                               "this. Below 100% makes aiming finer.");
        changed |= PercentRow("Mouse up/down speed", values.mouse_vertical, 25, 300,
                               "Looking up and down compared with left and right.");
        changed |= CheckRow("Invert mouse up/down", values.mouse_invert,
                             "Moving the mouse forward looks down.");
        changed |= CheckRow("Invert mouse left/right", values.mouse_invert_x,
                             "Moving the mouse left turns right.");
        ImGui::EndDisabled();
        changed |= CheckRow("Controller vibration", values.vibration,
                             "Off: the controller never rumbles.");
        if (ChoiceRow("Button icons", values.prompts,
                       {{"Auto (the device you use)", -1},
                        {"Keyboard and mouse", 1},
                        {"PlayStation", 0},
                        {"Xbox", 2}},
                       "The buttons shown in the game's hints and menus. Auto follows the device "
                       "you play with.")) {
            changed = true;
            // The setting also decides the button names in the menu, so they are worked out again
            // at once.
            control_playstation = PlayStationNamesFor(values.prompts.load());
        }
        // Passes the change on while the menu is open, and sets dirty on behalf of the PercentRow
        // calls, which do not.
        if (changed) {
            QuarnSettings::ControlsChanged();
            dirty = true;
        }
        ChoiceRow("Menu shortcut (controller)", values.menu_shortcut,
                   {{"LT + right stick click", 0},
                    {"View + Menu together", 1},
                    {"None (keyboard key only)", 2},
                    {"Custom (below)", 3}},
                   "Opens this menu. LT + right stick click is also the sniper zoom in some "
                   "guns: View + Menu or your own buttons avoid that. The keyboard key always "
                   "works.");
        std::string combo;
        std::string key;
        {
            // These strings are guarded by ControlsMutex, so they are copied here and the lock is
            // gone before the rows are drawn.
            std::scoped_lock lock{QuarnSettings::ControlsMutex()};
            combo = values.menu_pad;
            key = values.menu_key;
        }
        {
            RowScope row{"Custom menu shortcut"};
            // -2 is no action's index; the kind tells the two shortcut buttons apart. The stored
            // text goes through the mask to a label: "lefttrigger+rightstick" reads "LT + RS" or
            // "L2 + R3".
            BindingButton(-2, kPadCombo, PadComboLabel(PadComboMask(combo), control_playstation));
        }
        {
            RowScope row{"Menu key (keyboard)"};
            BindingButton(-2, kMenuKey, key);
        }
        CheckRow("Close the game with a held shortcut", values.close_shortcut,
                  control_playstation
                      ? "Hold L1 + R1 + Share + Options, or Ctrl + Shift + Q, for 2 seconds. "
                        "Progress since the last checkpoint is lost, as when the window is closed."
                      : "Hold LB + RB + View + Menu, or Ctrl + Shift + Q, for 2 seconds. Progress "
                        "since the last checkpoint is lost, as when the window is closed.");
        ImGui::EndTable();
    }
    ButtonsSection();
}

// Draws the progress bar and a grid of trophy pictures, with a plain box where a picture is not
// there yet.
void Overlay::TrophiesTab() {
    trophy_tab_shown = true;
    // No row here calls Help, so the tab sets the footer's text itself, before the early return.
    footer_help = kTrophiesHelp;
    const QuarnTrophies::Summary list = QuarnTrophies::List();
    if (list.title.empty()) {
        ImGui::TextWrapped("The game has not opened its trophy list yet.");
        Note("The game has not opened its trophy list yet.");
        return;
    }
    // Another game's list makes the held pictures useless. They are flagged and handed to
    // trophy_retired instead of being deleted, because the renderer may still be using them for
    // earlier frames.
    if (list.game != trophy_tab_list) {
        for (auto& [id, texture] : trophy_tab_textures) {
            if (texture != nullptr) {
                texture->want_destroy_next_frame = true;
                trophy_retired.push_back(texture);
            }
        }
        trophy_tab_textures.clear();
        trophy_tab_list = list.game;
    }
    const int count = static_cast<int>(list.ids.size());
    const int earned = static_cast<int>(std::ranges::count(list.earned, true));
    ImGui::TextColored(kHeadingColour, "%s", list.title.c_str());
    Note(list.title);
    char label[64];
    std::snprintf(label, sizeof(label), "%d of %d trophies earned", earned, count);
    // An empty list would divide by zero. With 3 of 12 earned the bar stands at 0.25.
    ImGui::ProgressBar(count > 0 ? static_cast<float>(earned) / static_cast<float>(count) : 0.0f,
                       ImVec2{-FLT_MIN, 0.0f}, label);
    Note(label);
    ImGui::Spacing();
    const float s = base_scale;
    const float cell = 72.0f * s;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // A row of n cells has n - 1 gaps, so one spacing is added to the width before dividing. With
    // 700 pixels, cells of 72 and gaps of 8, 708 / 80 gives 8 columns. At least one is kept, since
    // the loop takes the remainder by it.
    const int columns = std::max(
        1, static_cast<int>((ImGui::GetContentRegionAvail().x + spacing) / (cell + spacing)));
    for (int i = 0; i < count; ++i) {
        // Skipped for the first cell of a row, which starts a new line.
        if (i % columns != 0) {
            ImGui::SameLine();
        }
        // The two lists run in parallel: the same index means the same trophy.
        const u32 id = list.ids[static_cast<std::size_t>(i)];
        const bool is_earned = list.earned[static_cast<std::size_t>(i)];
        // Looks the picture up without adding an entry for a missing one.
        const auto found = trophy_tab_textures.find(id);
        QuarnGui::Texture* texture = found != trophy_tab_textures.end() ? found->second : nullptr;
        if (texture != nullptr) {
            // Trophies not yet earned are drawn dark and half transparent.
            ImGui::Image(texture->Id(), ImVec2{cell, cell}, ImVec2{0, 0}, ImVec2{1, 1},
                         is_earned ? ImVec4{1, 1, 1, 1} : ImVec4{0.3f, 0.3f, 0.3f, 0.55f});
        } else {
            const ImVec2 min = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2{min.x + cell, min.y + cell},
                                                      IM_COL32(50, 50, 56, 255), 6.0f * s);
            // Shapes on the draw list take no room in the layout. The dummy item reserves the cell
            // and gives the hover test below something to refer to.
            ImGui::Dummy(ImVec2{cell, cell});
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("Trophy %u: %s", id, is_earned ? "earned" : "not earned yet");
        }
    }
}

} // namespace QuarnOverlay
