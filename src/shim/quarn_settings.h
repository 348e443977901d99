/*
 * Declares the tables of selectable graphics options and the record of settings that the rest of
 * the program reaches by reference through Get(). Nearly all of the record is independent atomics,
 * so one field can be read or written without a lock, but nothing ties two fields together: a
 * reader of a width and a height may get one new and one old value. The binding texts are the
 * exception and need ControlsMutex(). Several live options have an _at_load twin with the same
 * default, which lets the two be compared later.
 */
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

namespace QuarnGraphics {

// Shares its index with DisplayModeKeys: index 1 is "Borderless" here and "borderless" there, so
// reorder or extend both together.
inline constexpr std::array<const char*, 3> DisplayModeNames{"Windowed", "Borderless",
                                                             "Fullscreen"};
inline constexpr std::array<const char*, 3> DisplayModeKeys{"windowed", "borderless",
                                                            "fullscreen"};
// IndexOf() takes an array of exactly six entries, so adding a resolution means changing its
// parameter type as well.
inline constexpr std::array<const char*, 6> Resolutions{"native", "480p",  "720p",
                                                        "1440p",  "1800p", "4K"};
// Ascending but unevenly spaced (60 is followed by 75, then 90), so an index cannot be calculated
// from a limit and has to be searched for.
inline constexpr std::array<int, 10> FpsLimits{30, 40, 45, 50, 55, 60, 75, 90, 100, 120};

int ParseDisplayMode(std::string_view text);
int ParseFpsLimit(int n);
int IndexOf(const std::array<const char*, 6>& table, std::string_view text, int fallback);

} // namespace QuarnGraphics

namespace QuarnSettings {

// Unscoped with an s32 base, so an enumerator can initialise an atomic<s32> such as upscaler
// without a cast.
enum Upscaler : s32 { Off = 0, Fsr3 = 1, Fsr4 = 2, Fsr411 = 3, Taa = 4, Dlss = 5 };

// Pairs by index with OutputHeights: index 1 is 1920 x 1080 and index 3 is 3840 x 2160. Each pair
// is 16:9.
inline constexpr std::array<int, 4> OutputWidths{1280, 1920, 2560, 3840};
inline constexpr std::array<int, 4> OutputHeights{720, 1080, 1440, 2160};
// Sizes Values::cheats, whose valid indices are therefore 0 to 6.
inline constexpr int kCheatCount = 7;

// The player's options and the status fields the presenter and the upscaler
// fill for the menu. Scalars are atomics: readers on any thread see either
// the old or the new value of a field. The binding texts are guarded by
// ControlsMutex().
struct Values {
    std::atomic<s32> upscaler{Fsr3};
    std::atomic<s32> preset{0};
    std::atomic<bool> sharpen{true};
    std::atomic<float> sharpness{0.30f};
    std::atomic<bool> jitter{true};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{true};
    std::atomic<float> reactive_scale{1.00f};
    std::atomic<float> reactive_threshold{0.20f};
    std::atomic<float> reactive_max{0.90f};
    std::atomic<s32> debug_view{0};
    std::atomic<bool> show_fps{false};

    std::atomic<u32> overlay_mask{0x7};
    std::atomic<s32> overlay_scale{100};
    std::atomic<s32> overlay_corner{1};
    std::atomic<s32> overlay_opacity{50};
    std::atomic<s32> overlay_layout{0};
    std::atomic<s32> menu_tab{0};

    std::atomic<float> red_orb_multiplier{1.0f};
    std::atomic<bool> orbs_available{false};
    std::atomic<float> damage_dealt{1.0f};
    std::atomic<float> damage_taken{1.0f};
    std::atomic<float> green_orb_multiplier{1.0f};
    std::atomic<float> blue_orb_multiplier{1.0f};
    std::atomic<float> gold_orb_multiplier{1.0f};

    std::atomic<bool> stat_multipliers_first{false};
    std::atomic<bool> stat_multipliers_second{false};
    std::array<std::atomic<bool>, kCheatCount> cheats{};
    std::atomic<u32> cheat_available_mask{0};
    std::atomic<bool> enemy_health_bar{false};
    std::atomic<bool> actor_status{false};

    std::atomic<s32> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<s32> fps_limit{60};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> fsr1{false};
    std::atomic<bool> rcas{true};
    std::atomic<s32> rcas_strength{75};

    // Published by the presenter for every prepared frame: the game image's
    // size, the frame's size and whether sharpening took effect.
    std::atomic<bool> sharpening_applied{false};
    // These sizes start at zero and are four separate atomics, so check for zero before dividing
    // by one.
    std::atomic<u32> published_game_width{0};
    std::atomic<u32> published_game_height{0};
    std::atomic<u32> published_frame_width{0};
    std::atomic<u32> published_frame_height{0};

    std::atomic<s32> frames_queued{1};
    std::atomic<s32> render_resolution{0};
    std::atomic<s32> engine_fps{120};
    std::atomic<bool> deferred_readback{true};
    std::atomic<bool> stale_readback{true};
    std::atomic<bool> restart_unconfirmed{false};

    // Starts equal to render_resolution; change both defaults together, or the two differ before
    // anything has been loaded.
    std::atomic<s32> render_resolution_at_load{0};
    std::atomic<s32> engine_fps_at_load{120};
    std::atomic<s32> engine_fps_in_force{120};
    std::atomic<bool> deferred_readback_at_load{true};
    std::atomic<bool> stale_readback_at_load{true};

    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};

    std::atomic<s32> render_width{1920};
    std::atomic<s32> render_height{1080};
    std::atomic<s32> output_res{1};
    std::atomic<s32> live_resolution{0};
    // Only the pointer is atomic, not the text behind it. Store text that outlives its readers,
    // such as a string literal, and test for null, the starting value, before printing.
    std::atomic<const char*> upscaler_status{nullptr};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_available{false};
    std::atomic<const char*> dlss_reason{nullptr};
    std::atomic<bool> fsr3_supported{false};

    // A plain string: reading it while another thread assigns it is a data race, so copy it out
    // under ControlsMutex(). The same goes for menu_pad and menu_key.
    std::string pad_map;
    std::string key_map;
    std::string mouse_map;

    std::atomic<bool> mouse{true};
    std::atomic<bool> mouse_invert{false};
    std::atomic<bool> mouse_invert_x{false};
    std::atomic<bool> vibration{true};
    std::atomic<float> mouse_sens{1.0f};
    std::atomic<float> stick_speed{1.0f};
    std::atomic<float> mouse_aim_sens{1.0f};
    std::atomic<float> mouse_vertical{1.0f};
    std::atomic<s32> prompts{-1};

    std::atomic<u32> controls_generation{0};

    std::atomic<s32> menu_shortcut{0};
    std::string menu_pad{"lefttrigger+rightstick"};
    std::string menu_key{"Insert"};

    std::atomic<bool> close_shortcut{true};
    std::atomic<s32> fade_distance{100};
    std::atomic<s32> sun_shadow_distance{100};
    std::atomic<s32> light_shadow_distance{100};

    std::atomic<s32> preset_at_load{0};
    std::atomic<s32> upscaler_at_load{Fsr3};
    std::atomic<bool> object_motion_at_load{true};
    std::atomic<s32> output_res_at_load{1};
    std::atomic<s32> live_resolution_at_load{0};
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Bind the result to a reference: atomics and thus Values cannot be copied, so a snapshot has to
// be taken field by field.
Values& Get();
std::mutex& ControlsMutex();

// Path of the settings file: QUARN_CONFIG when set and not empty, else "quarn.ini".
std::string ConfigPath();

void Load();
void Save();
// The vector keeps the pairs in order, and its type does not rule out repeated keys.
KeyValues Current();

// Applies one key=value of the file (or of an override) to the record.
void Set(std::string_view key, const std::string& value);

void ControlsChanged();

s32 ParsePrompts(std::string_view text);
const char* PromptsName(s32 style);
const char* UpscalerName(s32 index);
const char* PresetName(s32 preset);
float PresetScale(s32 preset);

void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok);
void ConfigureDlssSupport(bool available, const char* reason);

bool GraphicsNeedRestart();
bool FixedRenderSession();
s32 RenderPreset();
bool ResolutionNeedsRestart();

} // namespace QuarnSettings
