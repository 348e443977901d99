// Drawing the overlay over a presented image: the per-frame checks, one GUI
// frame with every panel that is due, and its recording.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <SDL.h>
#include <imgui.h>

#include "shim/quarn_overlay.h"
#include "shim/quarn_overlay_gui.h"
#include "shim/quarn_overlay_renderer.h"
#include "shim/quarn_perf_stats.h"
#include "shim/quarn_settings.h"
#include "shim/quarn_trophies.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace QuarnOverlay {
namespace {

// Shared by every panel here that only shows information: the flags keep it from taking mouse
// input, navigation or focus, so drawing one does not disturb the menu or whatever else has focus.
constexpr ImGuiWindowFlags kFixed =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMouseInputs |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
    ImGuiWindowFlags_NoNavFocus;
// For panels whose size follows their content. The two loading panels use plain kFixed because
// they set a window size themselves.
constexpr ImGuiWindowFlags kFixedAuto = kFixed | ImGuiWindowFlags_AlwaysAutoResize;

constexpr s64 kNsPerMs = 1'000'000;
constexpr int kFramesPerSecond = 60;

// An environment switch of seconds, optionally followed by ",number": the
// frames (at least the minimum) or -1 when unset, and the number (or the
// fallback).
struct TimedSwitch {
    int frames = -1;
    int number = 0;
};

// atof stops at the comma, so "2.5,3" gives 150 frames and number 3. Text that is not a number
// parses as 0 and is raised to the minimum, so a switch that is set is always active. A comma with
// nothing numeric after it gives 0, not the fallback.
TimedSwitch ReadTimedSwitch(const char* name, int minimum_frames, int fallback_number) {
    TimedSwitch result{.number = fallback_number};
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return result;
    }
    result.frames = std::max(minimum_frames, static_cast<int>(std::atof(value) * kFramesPerSecond));
    if (const char* comma = std::strchr(value, ','); comma != nullptr) {
        result.number = std::atoi(comma + 1);
    }
    return result;
}

// Clamping lets callers pass fade values straight from their arithmetic. The added 0.5 rounds to
// nearest, so an alpha of 0.5 becomes 128.
ImU32 Colour(int r, int g, int b, float alpha) {
    return IM_COL32(r, g, b, static_cast<int>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f));
}

const char* UpscalerLabel(s32 upscaler) {
    switch (upscaler) {
    case 1: return "FSR 3.1";
    case 2: return "FSR 4";
    case 3: return "FSR 4.1.1";
    case 4: return "TAA";
    case 5: return "DLSS";
    default: return "";
    }
}

} // namespace

void Overlay::Note(std::string text) {
    drawn_texts.push_back(std::move(text));
}

// Measures the item submitted last, so it must be called directly after that item. The half pixel
// of tolerance keeps rounding from counting as a cut.
void Overlay::NoteIfCut(const std::string& text, float room) {
    if (ImGui::GetItemRectSize().x > room + 0.5f) {
        cut_texts.push_back(text);
    }
}

// Steps that run on every call, drawn or not, before the GUI lock.
void Overlay::RunChecks(s64 now_ns, float& delta) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    // Milliseconds since the previous call. A last_present of 0 means there was none, and the
    // resulting 0 is then rejected as invalid.
    const float dt = last_present != 0 ? static_cast<float>(now_ns - last_present) / 1e6f : 0.0f;
    // The first call, a clock that did not advance and a gap of a second or more are all left out,
    // so a pause does not distort the average.
    const bool valid = dt > 0.0f && dt < 1000.0f;
    if (valid) {
        // The first valid time seeds the average, and later ones move it by a twentieth: an
        // average of 16 ms followed by a 36 ms frame gives 15.2 + 1.8 = 17 ms.
        frame_ms_avg = frame_ms_avg == 0.0f ? dt : 0.95f * frame_ms_avg + 0.05f * dt;
    }
    last_present = now_ns;
    // Dear ImGui needs a positive time step, so an invalid interval is replaced by one sixtieth of
    // a second.
    delta = valid ? dt / 1000.0f : 1.0f / kFramesPerSecond;

    ConfirmRestart();
    const bool ready = initialized.load() && !loading.load();
    // The increment comes last in the condition, so only frames after loading are counted. The
    // menu opens on the 601st of them, and setting menu_at_start to -1 below ends the switch.
    if (menu_at_start >= 0 && ready && ++shown_frames == 601) {
        // Held only for this block: Render takes the same mutex after RunChecks has returned.
        std::scoped_lock lock{imgui_mutex};
        values.menu_tab.exchange(menu_at_start);
        SetOpen(true);
        requested_tab = menu_at_start;
        menu_at_start = -1;
    }
    // With 120 frames the menu flips at counts 120, 240 and so on. The tab is stored only when the
    // menu is about to open, so closing leaves the setting alone.
    if (menu_toggle_frames > 0 && ready && ++menu_toggle_count % menu_toggle_frames == 0) {
        std::scoped_lock lock{imgui_mutex};
        if (!menu_open.load()) {
            values.menu_tab.exchange(std::clamp(menu_toggle_tab, 0, 4));
        }
        SetOpen(!menu_open.load());
    }
    bool close_test = false;
    if (test_close_frames > 0 && ready) {
        // The count stops at its threshold, so from then on the simulated key reads as held on
        // every ready frame, as a real hold would.
        test_close_count = std::min(test_close_count + 1, test_close_frames);
        close_test = test_close_count >= test_close_frames;
    }
    const bool held = close_key_held.load() || close_pad_held.load() || close_test;
    // Zero stands for "not held". Letting go, or turning the shortcut off, restarts the two
    // seconds from the beginning.
    if (!values.close_shortcut.load() || !held) {
        close_hold_since.store(0);
    } else if (close_hold_since.load() == 0) {
        // Raised to at least 1 because a start time of 0 would read as "not held".
        close_hold_since.store(std::max<s64>(1, now_ns / kNsPerMs));
    } else if (!close_sent && now_ns / kNsPerMs - close_hold_since.load() >= 2000) {
        // Reached when the hold has lasted 2000 ms, so a hold begun at 5000 ms fires at 7000 ms or
        // later. The flag stops later frames of the same hold from queueing further quit events.
        close_sent = true;
        std::printf("Close shortcut held for %.0f s: closing the game\n", 2.0);
        std::fflush(stdout);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
    // Counts down on ready frames. Reaching 0 both triggers the trophy and disarms the switch,
    // since the first test then fails.
    if (test_trophy_frames > 0 && ready && --test_trophy_frames == 0) {
        QuarnTrophies::Earned(test_trophy_id);
    }
    // Runs last because the steps above may just have finished a switch.
    UpdateSwitchesCounting();
}

void Overlay::ReadSwitches() {
    const char* at_start = std::getenv("QUARN_MENU_AT_START");
    if (at_start != nullptr && *at_start != '\0') {
        menu_at_start = std::clamp(std::atoi(at_start), 0, 4);
    }
    // The minimum of 60 frames keeps the menu in each state for at least a second at 60 frames per
    // second, even if a smaller value is given.
    const TimedSwitch toggle = ReadTimedSwitch("QUARN_TEST_MENU_TOGGLE", 60, 0);
    menu_toggle_frames = toggle.frames;
    menu_toggle_tab = toggle.number;
    test_close_frames = ReadTimedSwitch("QUARN_TEST_CLOSE_HOLD", 1, 0).frames;
    const TimedSwitch trophy = ReadTimedSwitch("QUARN_TEST_TROPHY", 1, 1);
    test_trophy_frames = trophy.frames;
    test_trophy_id = trophy.number;
    UpdateSwitchesCounting();
}

// The presenter draws, and so runs these checks, only on frames where the
// overlay is visible: it stays visible while a switch still counts frames.
void Overlay::UpdateSwitchesCounting() {
    // Each one-shot switch drops out once it has fired. The menu toggle has no end, so it keeps
    // this true for as long as it is set. The close test needs close_sent because its own count
    // stays at the threshold.
    switches_counting.store(menu_at_start >= 0 || menu_toggle_frames > 0 ||
                            (test_close_frames > 0 && !close_sent) || test_trophy_frames > 0);
}

void Overlay::Render(VkCommandBuffer_T* cmd, VkImageView_T* view, u32 width, u32 height,
                     u32 format) {
    float delta = 0.0f;
    // Comes before the visibility test because a check can open the menu, which may make this very
    // frame worth drawing.
    RunChecks(clock.NowNs(), delta);
    if (!Visible()) {
        return;
    }
    // Held until recording is done, so the draw data cannot be replaced by another frame and Look
    // cannot read a half-built one. The submit mutex is always taken second here; taking the two
    // in the opposite order elsewhere could deadlock.
    std::scoped_lock lock{imgui_mutex};
    BuildFrame(static_cast<float>(width), static_cast<float>(height), delta);
    if (!renderer || cmd == nullptr) {
        return;
    }
    ImDrawData* draw_data = ImGui::GetDrawData();
    // The renderer shares the graphics queue with every scheduler.
    std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
    renderer->Record(*draw_data, gui->Textures(), vk::CommandBuffer{cmd}, vk::ImageView{view},
                     vk::Extent2D{width, height}, static_cast<vk::Format>(format));
}

// Runs the checks and builds the GUI frame but records nothing: the null command buffer makes
// Render return before it uses the view or the format.
void Overlay::Frame(u32 width, u32 height) {
    Render(nullptr, nullptr, width, height, 0);
}

void Overlay::BuildFrame(float width, float height, float delta) {
    gui->MakeCurrent();
    // Sizes are designed for a height of 1080: 2160 gives 2.0, while 720 would give 0.67 and is
    // raised to 0.75 to stay readable.
    const float scale = std::max(0.75f, height / 1080.0f);
    if (std::fabs(scale - base_scale) > 0.01f) {
        // ScaleAllSizes multiplies the current style values, so it gets the ratio to the last
        // scale: going from 1.0 to 2.0 passes 2, and going back passes 0.5. Passing the full scale
        // each time would compound.
        ImGui::GetStyle().ScaleAllSizes(scale / base_scale);
        ImGui::GetIO().FontGlobalScale = scale;
        base_scale = scale;
    }
    if (!renderer) {
        // Nothing was uploaded without a device: a retired texture is free at once.
        for (QuarnGui::Texture* texture : gui->Textures()) {
            if (texture->want_destroy_next_frame) {
                texture->status = QuarnGui::TextureStatus::Destroyed;
            }
        }
    }
    UpdateChoiceTextures();
    UpdateTrophyTextures();
    UpdateMatchTexture();
    gui->NewFrame(width, height, delta);
    // The notes start empty for each frame, so Look reports the texts of the last frame that was
    // built.
    drawn_texts.clear();
    cut_texts.clear();
    close_inside_menu = false;
    menu_shown_tab = -1;

    MatchLoadingPanel(width, height);
    LoadingPanel(width, height);
    if (menu_open.load()) {
        Menu(width, height);
    }
    CloseCountdownPanel(width, height);
    // Reset here, set by StatisticsPanel and read by TrophyPopupPanel. The order of these three
    // matters: the popup must know this frame's height to sit below the statistics.
    fps_top_right_height = 0.0f;
    StatisticsPanel(width, height);
    BackgroundLoadingPanel(width, height);
    TextEntryPanel(width, height);
    ChoicePanel(width, height);
    TrophyPopupPanel(width, height);
    // Updated after the popup panel, which may have just removed the last popup. Retired textures
    // keep it true until that list is empty as well.
    trophy_showing.store(!trophy_popups.empty() || !trophy_retired.empty());
    ImGui::Render();
}

// Gives way to LoadingPanel while the shader cache loads. Otherwise it covers the whole image with
// an opaque window and stacks its parts downwards from y.
void Overlay::MatchLoadingPanel(float width, float height) {
    if (!match_loading.load() || loading.load()) {
        return;
    }
    ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
    ImGui::SetNextWindowSize(ImVec2{width, height});
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4{0.05f, 0.04f, 0.03f, 1.0f});
    ImGui::Begin("##match_loading", nullptr, kFixed);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float f = ImGui::GetFontSize();
    const float centre = width / 2.0f;
    // Measures at the size it draws with, not the current font size, and returns the text height
    // so that the caller can place the next part below it.
    const auto centred = [&](const std::string& text, float size, float top, ImU32 colour) {
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
        draw.AddText(font, size, ImVec2{centre - extent.x / 2.0f, top}, colour, text.c_str());
        Note(text);
        return extent.y;
    };
    const ImU32 gold = Colour(222, 196, 140, 1.0f);
    const ImU32 sand = Colour(200, 190, 170, 1.0f);
    float y = 0.08f * height;
    y += centred(match_title, 2.4f * f, y, gold) + 0.02f * height;
    if (match_tex != nullptr) {
        // The picture is drawn twice as wide as it is high. The limit from the height keeps it
        // from crowding out the text on wide screens: 2560x1080 gives 1188 by 594 instead of 1587
        // wide.
        const float w = std::min(0.62f * width, 1.1f * height);
        draw.AddImage(match_tex->Id(), ImVec2{centre - w / 2.0f, y},
                      ImVec2{centre + w / 2.0f, y + w / 2.0f});
        y += w / 2.0f + 0.02f * height;
    }
    const float map_height = centred(match_map, 2.0f * f, y, gold);
    if (!match_rules.empty()) {
        centred(match_rules, 1.3f * f, y + map_height + 0.015f * height, sand);
    }
    centred("Chargement de la carte...", 1.4f * f, 0.9f * height, sand);
    ++match_frames;
    ImGui::End();
    ImGui::PopStyleColor();
}

void Overlay::LoadingPanel(float width, float height) {
    if (!loading.load()) {
        return;
    }
    // Both counters are read once, so the percentage, the label and the bar agree even if loading
    // advances meanwhile. A total of 0 means it is not known yet, and no division takes place.
    const u32 done = loading_done.load();
    const u32 total = loading_total.load();
    ImGui::SetNextWindowPos(ImVec2{width / 2.0f, height / 2.0f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSize(ImVec2{0.4f * width, 0.0f});
    ImGui::SetNextWindowBgAlpha(0.0f);
    ImGui::Begin("##loading", nullptr, kFixed);
    ImGui::SetWindowFontScale(1.6f);
    const char* heading = total > 0 ? "Loading shader cache..." : "Preparing graphics...";
    ImGui::TextUnformatted(heading);
    Note(heading);
    ImGui::SetWindowFontScale(1.0f);
    if (total > 0) {
        char label[64];
        // Widened to 64 bits because done * 100 would overflow 32 bits from about 43 million.
        std::snprintf(label, sizeof(label), "%u / %u (%u%%)", done, total,
                      static_cast<u32>(u64{done} * 100 / total));
        ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                           ImVec2{-FLT_MIN, 0.0f}, label);
        Note(label);
    }
    ImGui::TextDisabled("The first start after an update takes longer.");
    ImGui::End();
}

// Shows the hold that RunChecks times. A start at 5000 ms seen at 6500 ms gives 0.5 s remaining
// and a bar at 0.75. The remainder stops at 0 because the key may stay held after the quit event
// is sent.
void Overlay::CloseCountdownPanel(float width, float height) {
    const s64 since = close_hold_since.load();
    if (since == 0) {
        return;
    }
    const float held = static_cast<float>(clock.NowNs() / kNsPerMs - since) / 1000.0f;
    const float remaining = std::max(0.0f, 2.0f - held);
    ImGui::SetNextWindowPos(ImVec2{width / 2.0f, height / 2.0f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowBgAlpha(0.75f);
    ImGui::Begin("##close_countdown", nullptr, kFixedAuto);
    ImGui::SetWindowFontScale(1.6f);
    char text[64];
    std::snprintf(text, sizeof(text), "Closing the game in %.1f s", remaining);
    ImGui::TextUnformatted(text);
    Note(text);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::ProgressBar(1.0f - remaining / 2.0f, ImVec2{16.0f * ImGui::GetFontSize(), 0.0f}, "");
    ImGui::TextDisabled("Let go to cancel.");
    ImGui::End();
}

// Hardware sampling is requested only when a hardware figure is selected and an instance exists.
// The request is repeated on each call, so Start must tolerate being called again.
std::string Overlay::OverlayText() {
    QuarnSettings::Values& values = QuarnSettings::Get();
    const unsigned bits = values.overlay_mask.load();
    constexpr unsigned kHardware =
        QuarnPerfStats::kGpu | QuarnPerfStats::kCpu | QuarnPerfStats::kRam | QuarnPerfStats::kVram;
    if ((bits & kHardware) != 0 && overlay_instance != nullptr) {
        QuarnPerfStats::Start(*overlay_instance);
    }
    QuarnPerfStats::Sample sample = QuarnPerfStats::Latest();
    // Derived from the smoothed frame time, so both figures agree: 20 ms shows as 50 fps. It stays
    // 0 until a valid interval has been measured.
    sample.fps = frame_ms_avg > 0.0f ? 1000.0f / frame_ms_avg : 0.0f;
    sample.frame_ms = frame_ms_avg;
    sample.upscaler = UpscalerLabel(values.upscaler.load());
    return QuarnPerfStats::Format(sample, bits, values.overlay_layout.load() == 0);
}

void Overlay::StatisticsPanel(float width, float height) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    if (!values.show_fps.load() || menu_open.load()) {
        return;
    }
    const std::string text = OverlayText();
    if (text.empty()) {
        return;
    }
    const int corner = values.overlay_corner.load();
    // Corners run 0 top left, 1 top right, 2 bottom left, 3 bottom right. The pivot below uses the
    // same corner of the window, so the panel grows inwards as its text changes.
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner == 2 || corner == 3;
    const float margin = 12.0f * base_scale;
    ImGui::SetNextWindowPos(ImVec2{right ? width - margin : margin, bottom ? height - margin : margin},
                            ImGuiCond_Always, ImVec2{right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f});
    ImGui::SetNextWindowBgAlpha(static_cast<float>(values.overlay_opacity.load()) / 100.0f);
    ImGui::Begin("##fps", nullptr, kFixedAuto);
    ImGui::SetWindowFontScale(static_cast<float>(values.overlay_scale.load()) / 100.0f);
    ImGui::TextUnformatted(text.c_str());
    Note(text);
    // Only this corner is shared with the trophy popup, so in the others the height stays 0 and
    // the popup keeps its usual place.
    if (corner == 1) {
        fps_top_right_height = ImGui::GetWindowHeight();
    }
    ImGui::End();
}

void Overlay::BackgroundLoadingPanel(float /*width*/, float height) {
    const u32 total = background_total.load();
    if (total == 0 || loading.load() || menu_open.load()) {
        return;
    }
    const float margin = 12.0f * base_scale;
    ImGui::SetNextWindowPos(ImVec2{margin, height - margin}, ImGuiCond_Always,
                            ImVec2{0.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin("##background_loading", nullptr, kFixedAuto);
    char text[64];
    std::snprintf(text, sizeof(text), "Loading shader cache %u%%",
                  static_cast<u32>(u64{background_done.load()} * 100 / total));
    // Passed as an argument because the text itself ends in a percent sign, which would be misread
    // in a format string.
    ImGui::TextDisabled("%s", text);
    Note(text);
    ImGui::End();
}

void Overlay::TextEntryPanel(float width, float height) {
    if (!text_entry_active.load()) {
        return;
    }
    ImGui::SetNextWindowPos(ImVec2{0.5f * width, 0.42f * height}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.32f * width, 0.0f}, ImVec2{0.8f * width, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.92f);
    ImGui::Begin("##text_entry", nullptr, kFixedAuto);
    ImGui::TextColored(kHeadingColour, "%s", text_entry_prompt.c_str());
    Note(text_entry_prompt);
    ImGui::Separator();
    ImGui::SetWindowFontScale(1.4f);
    ImGui::Text("%s_", text_entry_text.c_str());
    Note(text_entry_text + "_");
    ImGui::SetWindowFontScale(1.0f);
    ImGui::Separator();
    ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
    ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
    ImGui::End();
}

// Works in two passes: it first measures all rows to size a scrolling child window, then draws
// them there, so the title and the key hints stay in view however long the list is.
void Overlay::ChoicePanel(float width, float height) {
    if (!choice_active.load() || menu_open.load()) {
        return;
    }
    const float s = base_scale;
    ImGui::SetNextWindowPos(ImVec2{width / 2.0f, height / 2.0f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.36f * width, 0.0f},
                                        ImVec2{0.8f * width, 0.8f * height});
    ImGui::SetNextWindowBgAlpha(0.94f);
    ImGui::Begin("##choice", nullptr, kFixedAuto);
    ImGui::TextColored(kHeadingColour, "%s", choice_title.c_str());
    Note(choice_title);
    ImGui::Separator();

    // One picture is enough to reserve the picture column in every row, which keeps the labels
    // aligned.
    const bool pictures = std::ranges::any_of(choice_textures, [](auto* t) { return t != nullptr; });
    const ImVec2 box{228.0f * s, 128.0f * s};
    const ImGuiStyle& style = ImGui::GetStyle();
    float rows_height = 0.0f;
    float rows_width = 0.0f;
    for (const std::string& label : choice_items) {
        const float lines = 1.0f + static_cast<float>(std::ranges::count(label, '\n'));
        rows_height += std::max(lines * ImGui::GetTextLineHeight(), pictures ? box.y : 0.0f) +
                       style.ItemSpacing.y;
        // Measured with the marker of the highlighted row, so moving the highlight does not change
        // the panel's width.
        const float text_width = ImGui::CalcTextSize(("> " + label).c_str()).x;
        rows_width = std::max(rows_width, text_width + (pictures ? box.x + style.ItemSpacing.x : 0.0f));
    }
    // What remains of the panel's 80 % height limit below the title, after setting aside three
    // text lines, spacing and padding for the part under the list.
    const float limit = 0.8f * height - ImGui::GetCursorPosY() -
                        3.0f * ImGui::GetTextLineHeightWithSpacing() - 2.0f * style.ItemSpacing.y -
                        2.0f * style.WindowPadding.y;
    // Long lists are cut to the limit and scroll, while short ones still get the height of one
    // picture box.
    const float region = std::max(std::min(rows_height, limit), box.y);
    ImGui::BeginChild("##choice_rows", ImVec2{rows_width + style.WindowPadding.x, region}, false,
                      ImGuiWindowFlags_NoScrollbar);
    for (int i = 0; i < static_cast<int>(choice_items.size()); ++i) {
        const bool highlighted = i == choice_index;
        QuarnGui::Texture* texture =
            static_cast<std::size_t>(i) < choice_textures.size() ? choice_textures[i] : nullptr;
        // The group turns picture and label into one item, so the rectangle read after EndGroup
        // encloses the whole row.
        ImGui::BeginGroup();
        if (texture != nullptr) {
            ImGui::Image(texture->Id(), box);
            ImGui::SameLine();
        } else if (pictures) {
            ImGui::Dummy(box);
            ImGui::SameLine();
        }
        std::string text = (highlighted ? "> " : "  ") + choice_items[i];
        if (highlighted) {
            ImGui::TextColored(ImVec4{1.0f, 0.9f, 0.55f, 1.0f}, "%s", text.c_str());
        } else {
            ImGui::TextUnformatted(text.c_str());
        }
        Note(std::move(text));
        ImGui::EndGroup();
        if (highlighted) {
            if (pictures) {
                const ImVec2 pad{3.0f * s, 3.0f * s};
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRect(ImVec2{min.x - pad.x, min.y - pad.y},
                                                    ImVec2{max.x + pad.x, max.y + pad.y},
                                                    Colour(255, 230, 140, 1.0f), 0.0f, 0,
                                                    2.0f * s);
            }
            // Keeps the highlighted row in the middle of the list where possible. With the
            // scrollbar hidden, this is how rows beyond the limit come into view.
            ImGui::SetScrollHereY(0.5f);
        }
    }
    ImGui::EndChild();
    ImGui::Separator();
    ImGui::TextDisabled(
        "Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel");
    const char* hint = nullptr;
    // A pending deletion is announced only on the row it was armed for. Otherwise choice_deletable
    // is the first row that can be deleted: with 1, row 0 asks to select a save and row 1 offers
    // deletion. A negative value shows no hint.
    if (choice_delete_armed >= 0 && choice_delete_armed == choice_index) {
        hint = "Press Delete or Triangle (Y) AGAIN to delete this save (it goes to "
               "savedata-deleted)";
        ImGui::TextColored(ImVec4{1.0f, 0.45f, 0.35f, 1.0f}, "%s", hint);
    } else if (choice_deletable >= 0 && choice_index < choice_deletable) {
        hint = "Select a save, then Delete or Triangle (Y) to delete it";
        ImGui::TextDisabled("%s", hint);
    } else if (choice_deletable >= 0) {
        hint = "Delete or Triangle (Y): delete this save";
        ImGui::TextColored(ImVec4{0.95f, 0.75f, 0.45f, 1.0f}, "%s", hint);
    }
    if (hint != nullptr) {
        Note(hint);
    }
    ImGui::End();
}

void Overlay::TrophyPopupPanel(float width, float /*height*/) {
    if (trophy_popups.empty()) {
        return;
    }
    const s64 now = clock.NowNs();
    TrophyPopup& popup = trophy_popups.front();
    // Time starts when the popup is first drawn, not when it was queued, so waiting behind another
    // does not shorten it.
    if (popup.shown_since == 0) {
        popup.shown_since = now;
    }
    // Worked out anew each frame: if a second popup arrives when this one has been up for 4 s, it
    // ends at once.
    const float duration = trophy_popups.size() >= 2 ? 3.0f : 6.0f;
    const float elapsed = static_cast<float>(now - popup.shown_since) / 1e9f;
    if (elapsed >= duration) {
        // The texture is handed to the retired list rather than freed here, as earlier frames may
        // still use it. This must precede pop_front, which destroys the popup that the reference
        // points to.
        if (popup.texture != nullptr) {
            popup.texture->want_destroy_next_frame = true;
            trophy_retired.push_back(popup.texture);
        }
        trophy_popups.pop_front();
        return;
    }
    const float s = base_scale;
    // The slide takes 0.3 s and slows towards its end: at 0.15 s t is 0.5 and k is 0.25. Alpha
    // rises with t and falls over the last 0.4 s, so a 6 s popup is at half strength at 5.8 s.
    const float t = std::min(1.0f, elapsed / 0.3f);
    const float k = (1.0f - t) * (1.0f - t);
    const float a = std::min(t, std::clamp((duration - elapsed) / 0.4f, 0.0f, 1.0f));
    const float box_w = 470.0f * s;
    const float box_h = 96.0f * s;
    const float margin = 24.0f * s;
    float top = margin;
    if (fps_top_right_height > 0.0f) {
        top += fps_top_right_height + 8.0f * s;
    }
    // With k at 1 the box starts just past the right edge, and at 0 it rests one margin inside.
    // For a width of 1920 at scale 1 it moves from 1920 to 1426.
    const float left = width - margin - box_w + (box_w + margin) * k;
    trophy_box_top = top;
    trophy_box_left = left;
    // The foreground list is drawn above all windows, so the popup also shows over an open menu.
    ImDrawList& draw = *ImGui::GetForegroundDrawList();
    draw.AddRectFilled(ImVec2{left, top}, ImVec2{left + box_w, top + box_h},
                       Colour(22, 22, 26, 238.0f / 255.0f * a), 14.0f * s);
    const float side = box_h - 20.0f * s;
    const ImVec2 picture_min{left + 10.0f * s, top + 10.0f * s};
    const ImVec2 picture_max{picture_min.x + side, picture_min.y + side};
    if (popup.texture != nullptr) {
        draw.AddImageRounded(popup.texture->Id(), picture_min, picture_max, ImVec2{0, 0},
                             ImVec2{1, 1}, Colour(255, 255, 255, a), 8.0f * s);
    } else {
        draw.AddRectFilled(picture_min, picture_max, Colour(60, 60, 66, a), 8.0f * s);
    }
    const ImVec2 origin{picture_max.x + 14.0f * s, top + 14.0f * s};
    const auto at = [&](float x, float y) { return ImVec2{origin.x + x * s, origin.y + y * s}; };
    const ImU32 cup = Colour(222, 184, 92, a);
    draw.AddRectFilled(at(0, 2), at(12, 9), cup, 3.0f * s);
    draw.AddRectFilled(at(5, 9), at(7, 13), cup);
    draw.AddRectFilled(at(2, 13), at(10, 15), cup);
    ImFont* font = ImGui::GetFont();
    const float f = ImGui::GetFontSize();
    draw.AddText(font, 0.95f * f, at(18, 0), Colour(186, 186, 194, a), popup.title.c_str());
    Note(popup.title);
    // The first line is drawn large and the rest smaller below it. Without a line break, substr
    // takes the whole text and the second part is skipped.
    const std::size_t split = popup.text.find('\n');
    const std::string first = popup.text.substr(0, split);
    // The lines are not wrapped, so this rectangle cuts long ones off before the right edge of the
    // box.
    const ImVec4 clip{left, top, left + box_w - 10.0f * s, top + box_h};
    draw.AddText(font, 1.1f * f, at(0, 24), Colour(255, 255, 255, a), first.c_str(), nullptr,
                 0.0f, &clip);
    Note(first);
    if (split != std::string::npos) {
        const std::string rest = popup.text.substr(split + 1);
        draw.AddText(font, 0.95f * f, at(0, 50), Colour(170, 170, 178, a), rest.c_str(), nullptr,
                     0.0f, &clip);
        Note(rest);
    }
}

// Takes the mutex that Render holds while building, so the snapshot cannot mix two frames. The
// trophy box position keeps its last value after a popup is gone, so read it together with
// trophies_queued.
Overlay::View Overlay::Look() {
    std::scoped_lock lock{imgui_mutex};
    return View{.menu_open = menu_open.load(),
                .capture = capture,
                .capture_action = capture_action,
                .pad_held = pad_held,
                .choice_index = choice_index,
                .choice_delete_armed = choice_delete_armed,
                .control_note = control_note,
                .dirty = dirty,
                .menu_tab = QuarnSettings::Get().menu_tab.load(),
                .base_scale = base_scale,
                .trophies_queued = trophy_popups.size(),
                .trophy_box_top = trophy_box_top,
                .trophy_box_left = trophy_box_left,
                .fps_top_right_height = fps_top_right_height,
                .texts = drawn_texts,
                .cut_texts = cut_texts,
                .close_inside_menu = close_inside_menu,
                .shown_tab = menu_shown_tab};
}

} // namespace QuarnOverlay
