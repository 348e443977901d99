#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_overlay_controls.h"
#include "shim/quarn_png.h"

namespace QuarnGui {
class Context;
struct Texture;
} // namespace QuarnGui

namespace QuarnOverlay {

class Renderer;

// The overlay's time: steady-clock nanoseconds. Tests move their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual s64 NowNs() const = 0;
};
Clock& SteadyClock();

// Starts the Vulkan renderer for a device; null when it cannot.
using RendererStarter = std::function<std::unique_ptr<Renderer>(const Vulkan::Instance&)>;
std::unique_ptr<Renderer> StartVulkanRenderer(const Vulkan::Instance& instance);

// The in-game overlay: one GUI context drawn over every presented image,
// with the settings menu, loading panels, list dialog, text entry, match
// screen, trophy popups and the close countdown. One mutex guards the GUI and
// the state below; the flags the presenter and the window poll each frame are
// atomics read without it.
class Overlay final : public Interface {
public:
    Overlay();
    explicit Overlay(Clock& clock);
    Overlay(Clock& clock, RendererStarter start_renderer);
    ~Overlay() override;

    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // Interface.
    bool CapturesInput() override;
    void UpdateTextInput(SDL_Window* window) override;
    bool HandleEvent(const SDL_Event& event) override;
    void SetTextEntry(bool active, std::string_view prompt, std::string_view text) override;
    void BeginChoice(std::string title, std::vector<std::string> labels,
                     std::vector<QuarnPng::Image> pictures, int initial,
                     int first_deletable) override;
    int PollChoice() override;
    void SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                         QuarnPng::Image picture) override;
    void ShowTrophy(QuarnPng::Image picture, std::string title, std::string text) override;
    void Init(const Vulkan::Instance& instance, u32 format, u32 image_count) override;
    void Shutdown() override;
    void Render(VkCommandBuffer_T* cmd, VkImageView_T* view, u32 width, u32 height,
                u32 format) override;
    void SetLoading(bool show, u32 done, u32 total) override;
    void SetBackgroundLoading(u32 done, u32 total) override;
    bool Visible() override;

    // Starts the GUI context without a device: everything runs but nothing
    // is recorded. For tools and tests that look at the GUI alone.
    void StartWithoutDevice();
    // Runs one frame as Render does, without recording.
    void Frame(u32 width, u32 height);

    // Looks into the state, for tests.
    struct View {
        bool menu_open;
        int capture;
        int capture_action;
        u32 pad_held;
        int choice_index;
        int choice_delete_armed;
        std::string control_note;
        bool dirty;
        int menu_tab;
        float base_scale;
        std::size_t trophies_queued;
        float trophy_box_top;
        float trophy_box_left;
        float fps_top_right_height;
        std::vector<std::string> texts;  // texts drawn on the last frame
        // Texts of the last frame drawn wider than the space they had.
        std::vector<std::string> cut_texts;
        // Whether the menu's "Close" button lay inside its window.
        bool close_inside_menu;
        // The tab the menu drew on the last frame, -1 for none.
        int shown_tab;
    };
    View Look();
    // Starts a binding capture as a click on the controls page does.
    void StartCapture(int kind, int action);
    ControlBindings& Bindings() {
        return bindings;
    }

private:
    struct TrophyPopup {
        QuarnPng::Image picture;
        QuarnGui::Texture* texture = nullptr;
        std::string title;
        std::string text;
        s64 shown_since = 0;
    };

    // Input (quarn_overlay.cpp).
    bool HandleChoiceEvent(const SDL_Event& event);
    bool HandleCaptureEvent(const SDL_Event& event, bool& consumed);
    bool HandleKey(const SDL_Event& event);
    bool HandlePad(const SDL_Event& event);
    void SetOpen(bool open);
    void EndCapture();
    void AssignControl(int action, int kind, const std::string& name);
    void ClearControl(int action, int kind);
    void FinishMenuPadCapture();
    void CloseChoice(int result);
    u32 MenuPadMask();
    s32 MenuKey();
    std::string ShortcutText();
    QuarnGui::Texture* NewTexture(QuarnPng::Image& image);
    void RetireChoiceTextures();
    void SweepRetired(std::vector<QuarnGui::Texture*>& list);
    void UpdateChoiceTextures();
    void UpdateTrophyTextures();
    void UpdateMatchTexture();
    void ConfirmRestart();

    // Drawing (quarn_overlay_panels.cpp).
    void RunChecks(s64 now_ns, float& delta);
    void ReadSwitches();
    void UpdateSwitchesCounting();
    void BuildFrame(float width, float height, float delta);
    void MatchLoadingPanel(float width, float height);
    void LoadingPanel(float width, float height);
    void CloseCountdownPanel(float width, float height);
    void StatisticsPanel(float width, float height);
    void BackgroundLoadingPanel(float width, float height);
    void TextEntryPanel(float width, float height);
    void ChoicePanel(float width, float height);
    void TrophyPopupPanel(float width, float height);
    std::string OverlayText();
    void Note(std::string text);
    // Notes the last item as cut when it is wider than `room`.
    void NoteIfCut(const std::string& text, float room);

    // Menu (quarn_overlay_menu.cpp, quarn_overlay_controls_page.cpp).
    void Menu(float width, float height);
    void ImageTab();
    void PerformanceTab();
    void OverlayTab();
    void ControlsTab();
    void ButtonsSection();
    void BindingButton(int action, int kind, const std::string& label);
    void TrophiesTab();
    void Help(const char* text);
    struct MenuChoice {
        const char* label;
        int value;
    };
    bool ChoiceRow(const char* label, std::atomic<s32>& field,
                   std::initializer_list<MenuChoice> choices, const char* help);
    bool CheckRow(const char* label, std::atomic<bool>& field, const char* help);
    bool SliderRow(const char* label, std::atomic<s32>& field, int minimum, int maximum,
                   const char* help);
    bool PercentRow(const char* label, std::atomic<float>& field, int minimum, int maximum,
                    const char* help);
    void TextRow(const char* label, const std::string& text, const char* help);
    bool PlayStationNames();

    Clock& clock;
    RendererStarter start_renderer;
    std::mutex imgui_mutex;
    std::unique_ptr<QuarnGui::Context> gui;
    std::unique_ptr<Renderer> renderer;
    bool gui_started = false;
    std::atomic<bool> initialized{false};
    const Vulkan::Instance* overlay_instance = nullptr;

    std::atomic<bool> menu_open{false};
    int requested_tab = -1;
    int capture = 0;
    int capture_action = -1;
    u32 capture_pad_mask = 0;
    s64 capture_until = 0;
    u32 pad_held = 0;
    std::string control_note;
    bool dirty = false;
    bool close_q_down = false;
    std::atomic<bool> close_key_held{false};
    std::atomic<bool> close_pad_held{false};
    std::atomic<s64> close_hold_since{0};
    std::atomic<bool> loading{false};
    std::atomic<u32> loading_done{0};
    std::atomic<u32> loading_total{0};
    std::atomic<u32> background_done{0};
    std::atomic<u32> background_total{0};
    std::atomic<bool> text_entry_active{false};
    std::string text_entry_prompt;
    std::string text_entry_text;
    std::atomic<bool> choice_active{false};
    std::string choice_title;
    std::vector<std::string> choice_items;
    std::vector<QuarnPng::Image> choice_pictures;
    std::vector<QuarnGui::Texture*> choice_textures;
    std::vector<QuarnGui::Texture*> choice_retired;
    std::atomic<bool> choice_retiring{false};
    int choice_index = 0;
    std::atomic<int> choice_result{-1};
    int choice_deletable = -1;
    int choice_delete_armed = -1;
    s64 choice_first_poll = 0;
    std::atomic<bool> match_loading{false};
    std::string match_title;
    std::string match_map;
    std::string match_rules;
    QuarnPng::Image match_picture;
    QuarnGui::Texture* match_tex = nullptr;
    u32 match_frames = 0;
    std::deque<TrophyPopup> trophy_popups;
    std::vector<QuarnGui::Texture*> trophy_retired;
    std::atomic<bool> trophy_showing{false};
    std::map<u32, QuarnGui::Texture*> trophy_tab_textures;
    bool trophy_tab_shown = false;
    int trophy_tab_list = 0;

    // Drawing state.
    float frame_ms_avg = 0.0f;
    s64 last_present = 0;
    float base_scale = 1.0f;
    float fps_top_right_height = 0.0f;
    int restart_frames = 0;
    int menu_at_start = -1;
    int shown_frames = 0;
    int menu_toggle_frames = -1;
    int menu_toggle_count = 0;
    int menu_toggle_tab = 0;
    int test_close_frames = -1;
    int test_close_count = 0;
    bool close_sent = false;
    int test_trophy_frames = -1;
    int test_trophy_id = 1;
    std::atomic<bool> switches_counting{false};
    float trophy_box_top = 0.0f;
    float trophy_box_left = 0.0f;
    std::vector<std::string> drawn_texts;
    std::vector<std::string> cut_texts;
    bool close_inside_menu = false;
    int menu_shown_tab = -1;
    // Per tab, the tallest help its rows gave when last drawn, and the width
    // the footer wraps it at: the footer keeps room for it, so that a row's
    // help never pushes "Close" out of the window.
    std::array<const char*, 5> tallest_help{};
    float help_wrap_width = 0.0f;

    // Menu state.
    std::string footer_help;
    std::string heading;
    bool control_reset_confirm = false;
    bool control_playstation = true;
    ControlBindings bindings;
};

// The process's overlay, installed when the runtime loads.
Overlay& ProcessOverlay();

} // namespace QuarnOverlay
