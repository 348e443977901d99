#include "shim/quarn_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QuarnGraphics {

int ParseDisplayMode(std::string_view text) {
    if (text == "borderless") {
        return 1;
    }
    if (text == "fullscreen") {
        return 2;
    }
    return 0;
}

int ParseFpsLimit(int n) {
    for (const int limit : FpsLimits) {
        if (n == limit) {
            return n;
        }
    }
    return (n == 0 || n > 120) ? 120 : 60;
}

int IndexOf(const std::array<const char*, 6>& table, std::string_view text, int fallback) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (text == table[i]) {
            return static_cast<int>(i);
        }
    }
    return fallback;
}

} // namespace QuarnGraphics

namespace QuarnSettings {
namespace {

constexpr const char* kHeader = "# Farrowind settings (launcher and in-game menu: Insert / R3+L2)\n";
constexpr std::array<const char*, 6> kUpscalerNames{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
constexpr std::array<const char*, 5> kPresetNames{"Native AA", "Quality", "Balanced",
                                                  "Performance", "Ultra Performance"};
constexpr std::array<float, 5> kPresetScales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, 4> kMenuShortcutNames{"lt_r3", "view_menu", "keyboard", "custom"};
constexpr std::array<const char*, 4> kPromptNames{"playstation", "keyboard", "xbox", "controller"};
constexpr std::array<const char*, 7> kOverlayKeys{"overlay_fps", "overlay_frametime",
                                                  "overlay_upscaler", "overlay_gpu",
                                                  "overlay_cpu", "overlay_ram", "overlay_vram"};
constexpr std::array<const char*, kCheatCount> kCheatKeys{
    "cheat_health", "cheat_magic",     "cheat_item",        "cheat_rage",
    "cheat_orbs",   "cheat_very_hard", "cheat_double_jumps"};

int Int(const std::string& value) {
    return std::atoi(value.c_str());
}
float Float(const std::string& value) {
    return static_cast<float>(std::atof(value.c_str()));
}
bool Bool(const std::string& value) {
    return Int(value) != 0;
}
int ClampInt(int n, int low, int high) {
    return n < low ? low : (n > high ? high : n);
}
// A value that is not a number gives the upper bound.
float ClampFloat(float f, float low, float high) {
    if (f < low) {
        return low;
    }
    return f <= high ? f : high;
}
// Sensitivities: a positive value is clamped, anything else is 1.0.
float Sensitivity(float f, float low, float high) {
    return f > 0.0f ? ClampFloat(f, low, high) : 1.0f;
}
float Multiplier(float f) {
    return std::isfinite(f) ? ClampFloat(f, 0.1f, 100.0f) : 1.0f;
}
bool InRange(int n, int low, int high) {
    return n >= low && n <= high;
}

std::string FormatFloat(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(value));
    return buffer;
}

template <typename T>
std::string FormatInt(const std::atomic<T>& field) {
    return std::to_string(static_cast<long long>(field.load()));
}

// One written key: its parser and its writer form.
struct WrittenKey {
    const char* key;
    void (*set)(Values&, const std::string&);
    std::string (*get)(const Values&);
};

#define QUARN_BOOL_KEY(name)                                                                     \
    WrittenKey {                                                                                 \
        #name, [](Values& v, const std::string& s) { v.name.store(Bool(s)); },                   \
            [](const Values& v) { return FormatInt(v.name); }                                    \
    }

template <std::size_t Bit>
WrittenKey MakeOverlayKey() {
    return WrittenKey{kOverlayKeys[Bit],
                      [](Values& v, const std::string& s) {
                          if (Bool(s)) {
                              v.overlay_mask.fetch_or(1u << Bit);
                          } else {
                              v.overlay_mask.fetch_and(~(1u << Bit));
                          }
                      },
                      [](const Values& v) {
                          return std::to_string((v.overlay_mask.load() >> Bit) & 1u);
                      }};
}

const std::vector<WrittenKey>& WrittenKeys() {
    static const std::vector<WrittenKey> keys{
        {"upscaler",
         [](Values& v, const std::string& s) {
             for (std::size_t i = 0; i < kUpscalerNames.size(); ++i) {
                 if (s == kUpscalerNames[i]) {
                     v.upscaler.store(static_cast<s32>(i));
                 }
             }
         },
         [](const Values& v) { return std::string{UpscalerName(v.upscaler.load())}; }},
        {"preset", [](Values& v, const std::string& s) { v.preset.store(ClampInt(Int(s), 0, 4)); },
         [](const Values& v) { return FormatInt(v.preset); }},
        QUARN_BOOL_KEY(sharpen),
        {"sharpness",
         [](Values& v, const std::string& s) { v.sharpness.store(ClampFloat(Float(s), 0, 2)); },
         [](const Values& v) { return FormatFloat(v.sharpness.load()); }},
        QUARN_BOOL_KEY(jitter),
        QUARN_BOOL_KEY(reactive),
        QUARN_BOOL_KEY(object_motion),
        {"reactive_scale",
         [](Values& v, const std::string& s) {
             v.reactive_scale.store(ClampFloat(Float(s), 0, 16));
         },
         [](const Values& v) { return FormatFloat(v.reactive_scale.load()); }},
        {"reactive_threshold",
         [](Values& v, const std::string& s) {
             v.reactive_threshold.store(ClampFloat(Float(s), 0, 1));
         },
         [](const Values& v) { return FormatFloat(v.reactive_threshold.load()); }},
        {"reactive_max",
         [](Values& v, const std::string& s) { v.reactive_max.store(ClampFloat(Float(s), 0, 1)); },
         [](const Values& v) { return FormatFloat(v.reactive_max.load()); }},
        {"debug_view",
         [](Values& v, const std::string& s) { v.debug_view.store(ClampInt(Int(s), 0, 2)); },
         [](const Values& v) { return FormatInt(v.debug_view); }},
        QUARN_BOOL_KEY(show_fps),
        QUARN_BOOL_KEY(fsr4_auto_exposure),
        QUARN_BOOL_KEY(fsr4_invert_jitter),
        {"output_res",
         [](Values& v, const std::string& s) {
             for (std::size_t i = 0; i < OutputWidths.size(); ++i) {
                 if (s == std::to_string(OutputWidths[i]) + "x" + std::to_string(OutputHeights[i])) {
                     v.output_res.store(static_cast<s32>(i));
                 }
             }
         },
         [](const Values& v) {
             const auto index = static_cast<std::size_t>(ClampInt(v.output_res.load(), 0, 3));
             return std::to_string(OutputWidths[index]) + "x" + std::to_string(OutputHeights[index]);
         }},
        MakeOverlayKey<0>(),
        MakeOverlayKey<1>(),
        MakeOverlayKey<2>(),
        MakeOverlayKey<3>(),
        MakeOverlayKey<4>(),
        MakeOverlayKey<5>(),
        MakeOverlayKey<6>(),
        {"overlay_scale",
         [](Values& v, const std::string& s) { v.overlay_scale.store(ClampInt(Int(s), 50, 300)); },
         [](const Values& v) { return FormatInt(v.overlay_scale); }},
        {"overlay_corner",
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.overlay_corner.store(InRange(n, 0, 3) ? n : 1);
         },
         [](const Values& v) { return FormatInt(v.overlay_corner); }},
        {"overlay_opacity",
         [](Values& v, const std::string& s) { v.overlay_opacity.store(ClampInt(Int(s), 0, 100)); },
         [](const Values& v) { return FormatInt(v.overlay_opacity); }},
        {"overlay_layout",
         [](Values& v, const std::string& s) { v.overlay_layout.store(Int(s) == 1 ? 1 : 0); },
         [](const Values& v) { return FormatInt(v.overlay_layout); }},
        {"menu_tab",
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.menu_tab.store(InRange(n, 0, 3) ? n : 0);
         },
         [](const Values& v) { return FormatInt(v.menu_tab); }},
        {"display_mode",
         [](Values& v, const std::string& s) {
             v.display_mode.store(QuarnGraphics::ParseDisplayMode(s));
         },
         [](const Values& v) {
             const auto mode = static_cast<std::size_t>(ClampInt(v.display_mode.load(), 0, 2));
             return std::string{QuarnGraphics::DisplayModeKeys[mode]};
         }},
        QUARN_BOOL_KEY(vsync),
        {"fps_limit",
         [](Values& v, const std::string& s) {
             v.fps_limit.store(QuarnGraphics::ParseFpsLimit(Int(s)));
         },
         [](const Values& v) { return FormatInt(v.fps_limit); }},
        QUARN_BOOL_KEY(async_shaders),
        QUARN_BOOL_KEY(fsr1),
        QUARN_BOOL_KEY(rcas),
        {"rcas_strength",
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.rcas_strength.store(!s.empty() && InRange(n, 0, 100) ? n : 75);
         },
         [](const Values& v) { return FormatInt(v.rcas_strength); }},
        {"frames_queued",
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.frames_queued.store(!s.empty() && InRange(n, 0, 2) ? n : 1);
         },
         [](const Values& v) { return FormatInt(v.frames_queued); }},
        QUARN_BOOL_KEY(deferred_readback),
        QUARN_BOOL_KEY(stale_readback),
        QUARN_BOOL_KEY(restart_unconfirmed),
        {"live_resolution",
         [](Values& v, const std::string& s) {
             v.live_resolution.store(s == "auto" ? -1 : (Int(s) > 0 ? 1 : 0));
         },
         [](const Values& v) {
             const s32 value = v.live_resolution.load();
             return std::string{value < 0 ? "auto" : (value > 0 ? "1" : "0")};
         }},
        {"menu_shortcut",
         [](Values& v, const std::string& s) {
             s32 shortcut = 0;
             for (std::size_t i = 1; i < kMenuShortcutNames.size(); ++i) {
                 if (s == kMenuShortcutNames[i]) {
                     shortcut = static_cast<s32>(i);
                 }
             }
             v.menu_shortcut.store(shortcut);
         },
         [](const Values& v) {
             const auto index = static_cast<std::size_t>(ClampInt(v.menu_shortcut.load(), 0, 3));
             return std::string{kMenuShortcutNames[index]};
         }},
        QUARN_BOOL_KEY(close_shortcut),
        {"fade_distance",
         [](Values& v, const std::string& s) {
             v.fade_distance.store(ClampInt(Int(s), 100, 400));
         },
         [](const Values& v) { return FormatInt(v.fade_distance); }},
        {"sun_shadow_distance",
         [](Values& v, const std::string& s) {
             v.sun_shadow_distance.store(ClampInt(Int(s), 100, 300));
         },
         [](const Values& v) { return FormatInt(v.sun_shadow_distance); }},
        {"light_shadow_distance",
         [](Values& v, const std::string& s) {
             v.light_shadow_distance.store(ClampInt(Int(s), 100, 300));
         },
         [](const Values& v) { return FormatInt(v.light_shadow_distance); }},
        QUARN_BOOL_KEY(mouse),
        {"mouse_sens",
         [](Values& v, const std::string& s) { v.mouse_sens.store(Sensitivity(Float(s), 0.1f, 10)); },
         [](const Values& v) { return FormatFloat(v.mouse_sens.load()); }},
        QUARN_BOOL_KEY(mouse_invert),
        {"prompts", [](Values& v, const std::string& s) { v.prompts.store(ParsePrompts(s)); },
         [](const Values& v) { return std::string{PromptsName(v.prompts.load())}; }},
        {"stick_speed",
         [](Values& v, const std::string& s) {
             v.stick_speed.store(Sensitivity(Float(s), 0.25f, 4));
         },
         [](const Values& v) { return FormatFloat(v.stick_speed.load()); }},
        {"mouse_aim_sens",
         [](Values& v, const std::string& s) {
             v.mouse_aim_sens.store(Sensitivity(Float(s), 0.1f, 10));
         },
         [](const Values& v) { return FormatFloat(v.mouse_aim_sens.load()); }},
        {"mouse_vertical",
         [](Values& v, const std::string& s) {
             v.mouse_vertical.store(Sensitivity(Float(s), 0.1f, 10));
         },
         [](const Values& v) { return FormatFloat(v.mouse_vertical.load()); }},
        QUARN_BOOL_KEY(mouse_invert_x),
        QUARN_BOOL_KEY(vibration),
    };
    return keys;
}

#undef QUARN_BOOL_KEY

// Binding texts, written last and guarded by the controls mutex.
struct BindingKey {
    const char* key;
    std::string Values::*field;
    bool empty_clears;
};
constexpr std::array<BindingKey, 5> kBindingKeys{{
    {"pad_map", &Values::pad_map, true},
    {"key_map", &Values::key_map, true},
    {"mouse_map", &Values::mouse_map, true},
    {"menu_pad", &Values::menu_pad, false},
    {"menu_key", &Values::menu_key, false},
}};

// Keys read from the file but never written by the runtime.
bool SetReadOnlyKey(Values& v, std::string_view key, const std::string& value) {
    for (std::size_t i = 0; i < kCheatKeys.size(); ++i) {
        if (key == kCheatKeys[i]) {
            v.cheats[i].store(Bool(value));
            return true;
        }
    }
    if (key == "render_resolution") {
        v.render_resolution.store(QuarnGraphics::IndexOf(QuarnGraphics::Resolutions, value, 0));
    } else if (key == "engine_fps") {
        const int n = Int(value);
        v.engine_fps.store(n == 60 || n == 240 ? n : 120);
    } else if (key == "enemy_health_bar") {
        v.enemy_health_bar.store(Bool(value));
    } else if (key == "red_orb_multiplier") {
        v.red_orb_multiplier.store(Multiplier(Float(value)));
    } else if (key == "damage_dealt") {
        v.damage_dealt.store(Multiplier(Float(value)));
    } else if (key == "damage_taken") {
        v.damage_taken.store(Multiplier(Float(value)));
    } else if (key == "green_orb_multiplier") {
        v.green_orb_multiplier.store(Multiplier(Float(value)));
    } else if (key == "blue_orb_multiplier") {
        v.blue_orb_multiplier.store(Multiplier(Float(value)));
    } else if (key == "gold_orb_multiplier") {
        v.gold_orb_multiplier.store(Multiplier(Float(value)));
    } else {
        return false;
    }
    return true;
}

constexpr std::array<std::pair<const char*, const char*>, 26> kEnvironmentOverrides{{
    {"QUARN_FSR_SHARPNESS", "sharpness"},
    {"QUARN_JITTER", "jitter"},
    {"QUARN_REACTIVE", "reactive"},
    {"QUARN_REACTIVE_SCALE", "reactive_scale"},
    {"QUARN_REACTIVE_THRESHOLD", "reactive_threshold"},
    {"QUARN_REACTIVE_MAX", "reactive_max"},
    {"QUARN_UPSCALE_PRESET", "preset"},
    {"QUARN_OBJECT_MOTION", "object_motion"},
    {"QUARN_ASYNC_SHADERS", "async_shaders"},
    {"QUARN_DEFERRED_READBACK", "deferred_readback"},
    {"QUARN_STALE_READBACK", "stale_readback"},
    {"QUARN_FSR1", "fsr1"},
    {"QUARN_RCAS", "rcas"},
    {"QUARN_FRAMES_AHEAD", "frames_queued"},
    {"QUARN_PAD_MAP", "pad_map"},
    {"QUARN_KEY_MAP", "key_map"},
    {"QUARN_MOUSE_MAP", "mouse_map"},
    {"QUARN_MOUSE", "mouse"},
    {"QUARN_MOUSE_SENS", "mouse_sens"},
    {"QUARN_MOUSE_INVERT", "mouse_invert"},
    {"QUARN_MOUSE_AIM_SENS", "mouse_aim_sens"},
    {"QUARN_MOUSE_VERTICAL", "mouse_vertical"},
    {"QUARN_MOUSE_INVERT_X", "mouse_invert_x"},
    {"QUARN_VIBRATION", "vibration"},
    {"QUARN_PROMPTS", "prompts"},
    {"QUARN_STICK_SPEED", "stick_speed"},
}};

// Reads the file's key=value lines in order; a missing file gives false.
bool ReadFile(const std::string& path, KeyValues& out) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        std::size_t length = std::strlen(line);
        while (length > 0 && std::strchr(" \t\r\n", line[length - 1]) != nullptr) {
            --length;
        }
        const std::string_view text{line, length};
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        out.emplace_back(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
    }
    std::fclose(file);
    return true;
}

// The writer form as of the last load or successful save. Load, Save and
// Current may run on different threads; this lock keeps the snapshot and the
// file write in step.
std::mutex& SyncMutex() {
    static std::mutex mutex;
    return mutex;
}
KeyValues& Synced() {
    static KeyValues synced;
    return synced;
}

// The DLSS reason text that the record's pointer refers to.
std::string& DlssReasonCopy() {
    static std::string reason;
    return reason;
}

bool RenderResolutionFixed() {
    const char* value = std::getenv("QUARN_RENDER_RES");
    return value != nullptr && value[0] != '\0';
}

} // namespace

Values& Get() {
    static Values values;
    return values;
}

std::mutex& ControlsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string ConfigPath() {
    const char* path = std::getenv("QUARN_CONFIG");
    return (path != nullptr && path[0] != '\0') ? path : "quarn.ini";
}

void Set(std::string_view key, const std::string& value) {
    Values& v = Get();
    for (const WrittenKey& written : WrittenKeys()) {
        if (key == written.key) {
            written.set(v, value);
            return;
        }
    }
    for (const BindingKey& binding : kBindingKeys) {
        if (key == binding.key) {
            if (value.empty() && !binding.empty_clears) {
                return;
            }
            std::lock_guard lock{ControlsMutex()};
            v.*binding.field = value;
            return;
        }
    }
    SetReadOnlyKey(v, key, value);
}

KeyValues Current() {
    const Values& v = Get();
    KeyValues pairs;
    pairs.reserve(WrittenKeys().size() + kBindingKeys.size());
    for (const WrittenKey& written : WrittenKeys()) {
        pairs.emplace_back(written.key, written.get(v));
    }
    std::lock_guard lock{ControlsMutex()};
    for (const BindingKey& binding : kBindingKeys) {
        pairs.emplace_back(binding.key, v.*binding.field);
    }
    return pairs;
}

void Load() {
    Values& v = Get();
    const std::string path = ConfigPath();
    KeyValues lines;
    if (ReadFile(path, lines)) {
        for (const auto& [key, value] : lines) {
            Set(key, value);
        }
        std::printf("Settings: %s\n", path.c_str());
    }
    if (const char* upscaler = std::getenv("QUARN_UPSCALER")) {
        v.upscaler.store(Off);
        Set("upscaler", upscaler);
    }
    for (const auto& [variable, key] : kEnvironmentOverrides) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            Set(key, value);
        }
    }
    v.preset_at_load.store(v.preset.load());
    v.upscaler_at_load.store(v.upscaler.load());
    v.object_motion_at_load.store(v.object_motion.load());
    v.output_res_at_load.store(v.output_res.load());
    v.live_resolution_at_load.store(v.live_resolution.load());
    v.render_resolution_at_load.store(v.render_resolution.load());
    v.engine_fps_at_load.store(v.engine_fps.load());

    const char* engine_fps = std::getenv("QUARN_ENGINE_FPS");
    if (engine_fps != nullptr && engine_fps[0] != '\0') {
        const int n = std::atoi(engine_fps);
        v.engine_fps_in_force.store(n == 60 || n == 240 ? n : 120);
    } else {
        v.engine_fps_in_force.store(v.engine_fps.load());
    }
    v.deferred_readback_at_load.store(v.deferred_readback.load());
    v.stale_readback_at_load.store(v.stale_readback.load());
    {
        KeyValues current = Current();
        std::lock_guard lock{SyncMutex()};
        Synced() = std::move(current);
    }
    v.controls_generation.fetch_add(1);
}

void Save() {
    std::lock_guard lock{SyncMutex()};
    KeyValues current = Current();
    const std::string path = ConfigPath();
    KeyValues file_pairs;
    ReadFile(path, file_pairs);

    const auto find = [](const KeyValues& list, const std::string& key) -> const std::string* {
        for (const auto& [k, value] : list) {
            if (k == key) {
                return &value;
            }
        }
        return nullptr;
    };

    std::string text{kHeader};
    for (const auto& [key, value] : current) {
        const std::string* synced = find(Synced(), key);
        const std::string* in_file = find(file_pairs, key);
        const bool unchanged = synced != nullptr && *synced == value;
        text += key + "=" + ((unchanged && in_file != nullptr) ? *in_file : value) + "\n";
    }
    for (const auto& [key, value] : file_pairs) {
        if (find(current, key) == nullptr) {
            text += key + "=" + value + "\n";
        }
    }

    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::printf("Settings: cannot write %s\n", path.c_str());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    Synced() = std::move(current);
}

void ControlsChanged() {
    Get().controls_generation.fetch_add(1);
}

s32 ParsePrompts(std::string_view text) {
    if (text == "playstation") {
        return 0;
    }
    if (text == "keyboard" || text == "1") {
        return 1;
    }
    if (text == "xbox") {
        return 2;
    }
    if (text == "controller" || text == "gamepad" || text == "0") {
        return 3;
    }
    return -1;
}

const char* PromptsName(s32 style) {
    return InRange(style, 0, 3) ? kPromptNames[static_cast<std::size_t>(style)] : "auto";
}

const char* UpscalerName(s32 index) {
    return kUpscalerNames[static_cast<std::size_t>(ClampInt(index, 0, 5))];
}

const char* PresetName(s32 preset) {
    return kPresetNames[static_cast<std::size_t>(ClampInt(preset, 0, 4))];
}

float PresetScale(s32 preset) {
    return kPresetScales[static_cast<std::size_t>(ClampInt(preset, 0, 4))];
}

void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok) {
    Values& v = Get();
    v.fsr4_supported.store(fsr4_ok);
    v.fsr411_supported.store(fsr4_ok && fsr411_ok);
    const s32 upscaler = v.upscaler.load();
    if ((upscaler == Fsr4 && !v.fsr4_supported.load()) ||
        (upscaler == Fsr411 && !v.fsr411_supported.load())) {
        v.upscaler_status.store("GPU does not support the selected FSR 4 shaders; using FSR 3.1");
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(upscaler));
        v.upscaler.store(Fsr3);
    }
}

void ConfigureDlssSupport(bool available, const char* reason) {
    Values& v = Get();
    v.dlss_available.store(available);
    // Called once, before any reader of the reason exists.
    DlssReasonCopy() = reason != nullptr ? reason : "";
    if (available) {
        v.dlss_reason.store(nullptr);
        return;
    }
    const std::string& kept = DlssReasonCopy();
    v.dlss_reason.store(kept.empty() ? nullptr : kept.c_str());
    if (v.upscaler.load() == Dlss) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    kept.empty() ? "quarn_dlss.dll or nvngx_dlss.dll missing" : kept.c_str());
        v.upscaler.store(Fsr3);
    }
}

bool GraphicsNeedRestart() {
    const Values& v = Get();
    return v.deferred_readback.load() != v.deferred_readback_at_load.load() ||
           v.stale_readback.load() != v.stale_readback_at_load.load();
}

bool FixedRenderSession() {
    return RenderResolutionFixed();
}

s32 RenderPreset() {
    const Values& v = Get();
    if (RenderResolutionFixed()) {
        return v.preset_at_load.load();
    }
    return v.upscaler.load() == Taa ? 0 : v.preset.load();
}

bool ResolutionNeedsRestart() {
    if (!RenderResolutionFixed()) {
        return false;
    }
    const Values& v = Get();
    const s32 upscaler = v.upscaler.load();
    const s32 upscaler_at_load = v.upscaler_at_load.load();
    return v.preset.load() != v.preset_at_load.load() ||
           v.output_res.load() != v.output_res_at_load.load() ||
           (upscaler == Off) != (upscaler_at_load == Off) ||
           (upscaler == Taa) != (upscaler_at_load == Taa);
}

} // namespace QuarnSettings
