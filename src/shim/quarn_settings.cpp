#include "shim/quarn_settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/io_file.h"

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

// What a key's value must look like to be read at all. A value that does not
// is reported and leaves the setting as it was; names are matched by each
// key's own rule.
enum class ValueKind { Bool, Int, Float, Name };

// A decimal integer, leading white space and a sign allowed, nothing after it
// but white space; values beyond the range of int are clamped to it.
std::optional<int> ParseInt(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    const long n = std::strtol(begin, &end, 10);
    if (end == begin || std::strspn(end, " \t\r\n") != std::strlen(end)) {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

// A decimal or hexadecimal float, "nan" and "inf" included, nothing after it
// but white space.
std::optional<float> ParseFloat(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    const float f = std::strtof(begin, &end);
    if (end == begin || std::strspn(end, " \t\r\n") != std::strlen(end)) {
        return std::nullopt;
    }
    return f;
}

// A number (true when not 0), or one of the usual words in any case:
// true/false, yes/no, on/off.
std::optional<bool> ParseBool(const std::string& value) {
    if (const std::optional<int> n = ParseInt(value)) {
        return *n != 0;
    }
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    std::string word;
    if (first != std::string::npos) {
        for (const char c : std::string_view{value}.substr(first, last - first + 1)) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (word == "true" || word == "yes" || word == "on") {
        return true;
    }
    if (word == "false" || word == "no" || word == "off") {
        return false;
    }
    return std::nullopt;
}

bool Readable(ValueKind kind, const std::string& value) {
    switch (kind) {
    case ValueKind::Bool:
        return ParseBool(value).has_value();
    case ValueKind::Int:
        return ParseInt(value).has_value();
    case ValueKind::Float:
        return ParseFloat(value).has_value();
    case ValueKind::Name:
        return true;
    }
    return true;
}

const char* KindName(ValueKind kind) {
    switch (kind) {
    case ValueKind::Bool:
        return "not 1/0, true/false, yes/no or on/off";
    case ValueKind::Int:
        return "not a whole number";
    case ValueKind::Float:
        return "not a number";
    case ValueKind::Name:
        break;
    }
    return "not readable";
}

// One line for a value that cannot be read, or that the key's rule clamped or
// replaced: the key, the value as written and the value used in its place.
void ReportValue(std::string_view key, const std::string& value, const char* why,
                 const std::string& used) {
    std::printf("Settings: %.*s=%s is %s; using %s\n", static_cast<int>(key.size()), key.data(),
                value.c_str(), why, used.c_str());
}
constexpr const char* kNotTaken = "not a value it takes";

// Readers for values already found readable.
int Int(const std::string& value) {
    return ParseInt(value).value_or(0);
}
float Float(const std::string& value) {
    return ParseFloat(value).value_or(0.0f);
}
bool Bool(const std::string& value) {
    return ParseBool(value).value_or(false);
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

// One written key: its parser and its writer form. A value is taken as
// written when its writer form after the key's rule is the value's own (for
// numbers, the value read); `takes` answers instead for a key that reads
// other spellings of its names.
struct WrittenKey {
    const char* key;
    ValueKind kind;
    void (*set)(Values&, const std::string&);
    std::string (*get)(const Values&);
    bool (*takes)(const std::string&) = nullptr;
};

#define QUARN_BOOL_KEY(name)                                                                     \
    WrittenKey {                                                                                 \
        #name, ValueKind::Bool, [](Values& v, const std::string& s) { v.name.store(Bool(s)); }, \
            [](const Values& v) { return FormatInt(v.name); }                                    \
    }

template <std::size_t Bit>
WrittenKey MakeOverlayKey() {
    return WrittenKey{kOverlayKeys[Bit], ValueKind::Bool,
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
        {"upscaler", ValueKind::Name,
         [](Values& v, const std::string& s) {
             for (std::size_t i = 0; i < kUpscalerNames.size(); ++i) {
                 if (s == kUpscalerNames[i]) {
                     v.upscaler.store(static_cast<s32>(i));
                 }
             }
         },
         [](const Values& v) { return std::string{UpscalerName(v.upscaler.load())}; }},
        {"preset", ValueKind::Int, [](Values& v, const std::string& s) { v.preset.store(ClampInt(Int(s), 0, 4)); },
         [](const Values& v) { return FormatInt(v.preset); }},
        QUARN_BOOL_KEY(sharpen),
        {"sharpness", ValueKind::Float,
         [](Values& v, const std::string& s) { v.sharpness.store(ClampFloat(Float(s), 0, 2)); },
         [](const Values& v) { return FormatFloat(v.sharpness.load()); }},
        QUARN_BOOL_KEY(jitter),
        QUARN_BOOL_KEY(reactive),
        QUARN_BOOL_KEY(object_motion),
        {"reactive_scale", ValueKind::Float,
         [](Values& v, const std::string& s) {
             v.reactive_scale.store(ClampFloat(Float(s), 0, 16));
         },
         [](const Values& v) { return FormatFloat(v.reactive_scale.load()); }},
        {"reactive_threshold", ValueKind::Float,
         [](Values& v, const std::string& s) {
             v.reactive_threshold.store(ClampFloat(Float(s), 0, 1));
         },
         [](const Values& v) { return FormatFloat(v.reactive_threshold.load()); }},
        {"reactive_max", ValueKind::Float,
         [](Values& v, const std::string& s) { v.reactive_max.store(ClampFloat(Float(s), 0, 1)); },
         [](const Values& v) { return FormatFloat(v.reactive_max.load()); }},
        {"debug_view", ValueKind::Int,
         [](Values& v, const std::string& s) { v.debug_view.store(ClampInt(Int(s), 0, 2)); },
         [](const Values& v) { return FormatInt(v.debug_view); }},
        QUARN_BOOL_KEY(show_fps),
        QUARN_BOOL_KEY(fsr4_auto_exposure),
        QUARN_BOOL_KEY(fsr4_invert_jitter),
        {"output_res", ValueKind::Name,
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
        {"overlay_scale", ValueKind::Int,
         [](Values& v, const std::string& s) { v.overlay_scale.store(ClampInt(Int(s), 50, 300)); },
         [](const Values& v) { return FormatInt(v.overlay_scale); }},
        {"overlay_corner", ValueKind::Int,
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.overlay_corner.store(InRange(n, 0, 3) ? n : 1);
         },
         [](const Values& v) { return FormatInt(v.overlay_corner); }},
        {"overlay_opacity", ValueKind::Int,
         [](Values& v, const std::string& s) { v.overlay_opacity.store(ClampInt(Int(s), 0, 100)); },
         [](const Values& v) { return FormatInt(v.overlay_opacity); }},
        {"overlay_layout", ValueKind::Int,
         [](Values& v, const std::string& s) { v.overlay_layout.store(Int(s) == 1 ? 1 : 0); },
         [](const Values& v) { return FormatInt(v.overlay_layout); }},
        {"menu_tab", ValueKind::Int,
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.menu_tab.store(InRange(n, 0, 3) ? n : 0);
         },
         [](const Values& v) { return FormatInt(v.menu_tab); }},
        {"display_mode", ValueKind::Name,
         [](Values& v, const std::string& s) {
             v.display_mode.store(QuarnGraphics::ParseDisplayMode(s));
         },
         [](const Values& v) {
             const auto mode = static_cast<std::size_t>(ClampInt(v.display_mode.load(), 0, 2));
             return std::string{QuarnGraphics::DisplayModeKeys[mode]};
         }},
        QUARN_BOOL_KEY(vsync),
        {"fps_limit", ValueKind::Int,
         [](Values& v, const std::string& s) {
             v.fps_limit.store(QuarnGraphics::ParseFpsLimit(Int(s)));
         },
         [](const Values& v) { return FormatInt(v.fps_limit); }},
        QUARN_BOOL_KEY(async_shaders),
        QUARN_BOOL_KEY(fsr1),
        QUARN_BOOL_KEY(rcas),
        {"rcas_strength", ValueKind::Int,
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.rcas_strength.store(!s.empty() && InRange(n, 0, 100) ? n : 75);
         },
         [](const Values& v) { return FormatInt(v.rcas_strength); }},
        {"frames_queued", ValueKind::Int,
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.frames_queued.store(!s.empty() && InRange(n, 0, 2) ? n : 1);
         },
         [](const Values& v) { return FormatInt(v.frames_queued); }},
        QUARN_BOOL_KEY(deferred_readback),
        QUARN_BOOL_KEY(stale_readback),
        QUARN_BOOL_KEY(restart_unconfirmed),
        {"live_resolution", ValueKind::Name,
         [](Values& v, const std::string& s) {
             v.live_resolution.store(s == "auto" ? -1 : (Int(s) > 0 ? 1 : 0));
         },
         [](const Values& v) {
             const s32 value = v.live_resolution.load();
             return std::string{value < 0 ? "auto" : (value > 0 ? "1" : "0")};
         }},
        {"menu_shortcut", ValueKind::Name,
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
        {"fade_distance", ValueKind::Int,
         [](Values& v, const std::string& s) {
             v.fade_distance.store(ClampInt(Int(s), 100, 400));
         },
         [](const Values& v) { return FormatInt(v.fade_distance); }},
        {"sun_shadow_distance", ValueKind::Int,
         [](Values& v, const std::string& s) {
             v.sun_shadow_distance.store(ClampInt(Int(s), 100, 300));
         },
         [](const Values& v) { return FormatInt(v.sun_shadow_distance); }},
        {"light_shadow_distance", ValueKind::Int,
         [](Values& v, const std::string& s) {
             v.light_shadow_distance.store(ClampInt(Int(s), 100, 300));
         },
         [](const Values& v) { return FormatInt(v.light_shadow_distance); }},
        QUARN_BOOL_KEY(mouse),
        {"mouse_sens", ValueKind::Float,
         [](Values& v, const std::string& s) { v.mouse_sens.store(Sensitivity(Float(s), 0.1f, 10)); },
         [](const Values& v) { return FormatFloat(v.mouse_sens.load()); }},
        QUARN_BOOL_KEY(mouse_invert),
        {"prompts", ValueKind::Name, [](Values& v, const std::string& s) { v.prompts.store(ParsePrompts(s)); },
         [](const Values& v) { return std::string{PromptsName(v.prompts.load())}; },
         [](const std::string& s) { return s == "auto" || ParsePrompts(s) != -1; }},
        {"stick_speed", ValueKind::Float,
         [](Values& v, const std::string& s) {
             v.stick_speed.store(Sensitivity(Float(s), 0.25f, 4));
         },
         [](const Values& v) { return FormatFloat(v.stick_speed.load()); }},
        {"mouse_aim_sens", ValueKind::Float,
         [](Values& v, const std::string& s) {
             v.mouse_aim_sens.store(Sensitivity(Float(s), 0.1f, 10));
         },
         [](const Values& v) { return FormatFloat(v.mouse_aim_sens.load()); }},
        {"mouse_vertical", ValueKind::Float,
         [](Values& v, const std::string& s) {
             v.mouse_vertical.store(Sensitivity(Float(s), 0.1f, 10));
         },
         [](const Values& v) { return FormatFloat(v.mouse_vertical.load()); }},
        QUARN_BOOL_KEY(mouse_invert_x),
        QUARN_BOOL_KEY(vibration),
    };
    return keys;
}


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

template <std::size_t Index>
WrittenKey MakeCheatKey() {
    return WrittenKey{kCheatKeys[Index], ValueKind::Bool,
                      [](Values& v, const std::string& s) { v.cheats[Index].store(Bool(s)); },
                      [](const Values& v) { return std::to_string(int{v.cheats[Index].load()}); }};
}

template <std::atomic<float> Values::*Field>
WrittenKey MakeMultiplierKey(const char* key) {
    return WrittenKey{key, ValueKind::Float,
                      [](Values& v, const std::string& s) { (v.*Field).store(Multiplier(Float(s))); },
                      [](const Values& v) { return FormatFloat((v.*Field).load()); }};
}

// Keys read from the file but never written by the runtime; their writer form
// only names the value kept when a line cannot be read.
const std::vector<WrittenKey>& ReadOnlyKeys() {
    static const std::vector<WrittenKey> keys{
        MakeCheatKey<0>(),
        MakeCheatKey<1>(),
        MakeCheatKey<2>(),
        MakeCheatKey<3>(),
        MakeCheatKey<4>(),
        MakeCheatKey<5>(),
        MakeCheatKey<6>(),
        {"render_resolution", ValueKind::Name,
         [](Values& v, const std::string& s) {
             v.render_resolution.store(QuarnGraphics::IndexOf(QuarnGraphics::Resolutions, s, 0));
         },
         [](const Values& v) {
             const auto index = static_cast<std::size_t>(ClampInt(v.render_resolution.load(), 0, 5));
             return std::string{QuarnGraphics::Resolutions[index]};
         }},
        {"engine_fps", ValueKind::Int,
         [](Values& v, const std::string& s) {
             const int n = Int(s);
             v.engine_fps.store(n == 60 || n == 240 ? n : 120);
         },
         [](const Values& v) { return FormatInt(v.engine_fps); }},
        QUARN_BOOL_KEY(enemy_health_bar),
        MakeMultiplierKey<&Values::red_orb_multiplier>("red_orb_multiplier"),
        MakeMultiplierKey<&Values::damage_dealt>("damage_dealt"),
        MakeMultiplierKey<&Values::damage_taken>("damage_taken"),
        MakeMultiplierKey<&Values::green_orb_multiplier>("green_orb_multiplier"),
        MakeMultiplierKey<&Values::blue_orb_multiplier>("blue_orb_multiplier"),
        MakeMultiplierKey<&Values::gold_orb_multiplier>("gold_orb_multiplier"),
    };
    return keys;
}

#undef QUARN_BOOL_KEY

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

// The settings file as it stands on disk: its lines without their line feeds,
// kept whole so that a save can write back every line it does not change.
struct FileText {
    enum class State { Missing, Read, Unreadable, NotText };
    State state = State::Missing;
    std::vector<std::string> lines;
    // Why the file could not be used, for Unreadable.
    std::string problem;
    // The file begins with a UTF-8 byte-order mark, as some editors write:
    // it is no part of the first line, and a save writes it again.
    bool byte_order_mark = false;
};

// True when text is UTF-8 without NUL bytes: what a text editor writes.
bool IsText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0) {
            return false;
        }
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// A settings file is a page of text; anything far larger is not one. A save
// never writes a file that a start would refuse.
constexpr std::size_t kFileBound = 1 << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

FileText ReadFileText(const std::string& path) {
    FileText result;
    Common::FS::RegularFileRead file = Common::FS::ReadRegularFile(path, kFileBound);
    switch (file.state) {
    case Common::FS::RegularFileRead::State::Missing:
        return result;
    case Common::FS::RegularFileRead::State::Unreadable:
    case Common::FS::RegularFileRead::State::Refused:
        result.state = FileText::State::Unreadable;
        result.problem = std::move(file.problem);
        return result;
    case Common::FS::RegularFileRead::State::Read:
        break;
    }
    const std::string& text = file.bytes;
    if (!IsText(text)) {
        result.state = FileText::State::NotText;
        return result;
    }
    result.state = FileText::State::Read;
    result.byte_order_mark = text.starts_with(kByteOrderMark);
    std::size_t begin = result.byte_order_mark ? kByteOrderMark.size() : 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        result.lines.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
    return result;
}

// The key and value of a key=value line, trailing white space removed;
// nothing for empty lines, comments and lines without '='.
std::optional<std::pair<std::string, std::string>> SplitLine(std::string_view line) {
    while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string{line.substr(0, equals)}, std::string{line.substr(equals + 1)}};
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
// The keys the environment set for this run, as of the last load; guarded
// by SyncMutex() like the snapshot.
std::vector<std::string>& OverriddenKeys() {
    static std::vector<std::string> keys;
    return keys;
}

// The DLSS reason text that the record's pointer refers to.
std::string& DlssReasonCopy() {
    static std::string reason;
    return reason;
}

// The settings file the environment names, or null.
const char* NamedConfigPath() {
    const char* path = std::getenv("QUARN_CONFIG");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

bool RenderResolutionFixed() {
    const char* value = std::getenv("QUARN_RENDER_RES");
    return value != nullptr && value[0] != '\0';
}

// The writer form a value would have if the key's rule took it as it is.
std::string AsWritten(ValueKind kind, const std::string& value) {
    switch (kind) {
    case ValueKind::Int:
        return std::to_string(Int(value));
    case ValueKind::Float:
        return FormatFloat(Float(value));
    case ValueKind::Bool:
    case ValueKind::Name:
        break;
    }
    return value;
}

// Applies a value that can be read; reports one that cannot and keeps the
// setting, and names a value the key's rule clamped or replaced with the
// value used. A report names the value as it was given (`given_as`: the
// file's key or the environment variable).
void SetChecked(Values& v, const WrittenKey& key, const std::string& value,
                std::string_view given_as) {
    if (!Readable(key.kind, value)) {
        ReportValue(given_as, value, KindName(key.kind), key.get(v));
        return;
    }
    key.set(v, value);
    if (key.kind == ValueKind::Bool) {
        return;
    }
    const std::string used = key.get(v);
    const bool taken = key.takes != nullptr ? key.takes(value) : used == AsWritten(key.kind, value);
    if (!taken) {
        ReportValue(given_as, value, kNotTaken, used);
    }
}

bool IsKnownKey(std::string_view key) {
    const auto named = [key](const auto& entry) { return key == entry.key; };
    return std::ranges::any_of(WrittenKeys(), named) || std::ranges::any_of(kBindingKeys, named) ||
           std::ranges::any_of(ReadOnlyKeys(), named);
}

// A line whose key matches no key only because of spaces or tabs around the
// '=' is ignored like any unknown key, but said once, with the line it would
// be without them.
void ReportSpacedKey(const std::pair<std::string, std::string>& line) {
    constexpr const char* kBlank = " \t";
    const std::string& key = line.first;
    const std::size_t first = key.find_first_not_of(kBlank);
    if (first == std::string::npos || IsKnownKey(key)) {
        return;
    }
    const std::string bare_key = key.substr(first, key.find_last_not_of(kBlank) - first + 1);
    if (!IsKnownKey(bare_key)) {
        return;
    }
    const std::size_t value_start = line.second.find_first_not_of(kBlank);
    const std::string bare_value =
        value_start == std::string::npos ? std::string{} : line.second.substr(value_start);
    std::printf("Settings: \"%s=%s\" is ignored: write %s=%s, without spaces around '='\n",
                key.c_str(), line.second.c_str(), bare_key.c_str(), bare_value.c_str());
}

// The writer form of every written key of a record, in the writer's order.
KeyValues WriterForm(const Values& v) {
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

// The writer form of the defaults: what a save writes for a key the
// environment set for this run when the file has no line of its own for it.
const KeyValues& DefaultForm() {
    static const Values defaults;
    static const KeyValues form = WriterForm(defaults);
    return form;
}

// Set, for a value given as `given_as`: the file's key or the environment
// variable that stands for it, which any report names.
void SetGivenAs(std::string_view key, const std::string& value, std::string_view given_as) {
    Values& v = Get();
    for (const WrittenKey& written : WrittenKeys()) {
        if (key == written.key) {
            SetChecked(v, written, value, given_as);
            return;
        }
    }
    for (const BindingKey& binding : kBindingKeys) {
        if (key == binding.key) {
            if (value.empty() && !binding.empty_clears) {
                std::lock_guard lock{ControlsMutex()};
                ReportValue(given_as, value, "empty", v.*binding.field);
                return;
            }
            std::lock_guard lock{ControlsMutex()};
            v.*binding.field = value;
            return;
        }
    }
    for (const WrittenKey& read_only : ReadOnlyKeys()) {
        if (key == read_only.key) {
            SetChecked(v, read_only, value, given_as);
            return;
        }
    }
}

// Applies the environment's overrides for this run; the keys they set.
std::vector<std::string> ApplyEnvironmentOverrides(Values& v) {
    std::vector<std::string> overridden;
    if (const char* upscaler = std::getenv("QUARN_UPSCALER")) {
        v.upscaler.store(Off);
        SetGivenAs("upscaler", upscaler, "QUARN_UPSCALER");
        overridden.emplace_back("upscaler");
    }
    for (const auto& [variable, key] : kEnvironmentOverrides) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            SetGivenAs(key, value, variable);
            overridden.emplace_back(key);
        }
    }
    return overridden;
}

// The text a save writes. Comments, unknown keys and values the player did
// not change keep their text; a changed value replaces the line that is read
// last for its key; keys the file lacks are appended, with the default for a
// key that only the environment set this run, so that a one-run override
// never becomes the player's setting. The header line leads a file that does
// not start with it.
std::string SavedText(const FileText& file, const KeyValues& current, const KeyValues& synced,
                      const std::vector<std::string>& overridden) {
    std::vector<std::string> lines;
    const std::string_view header{kHeader, std::strlen(kHeader) - 1};
    if (file.lines.empty() || file.lines.front() != header) {
        lines.emplace_back(header);
    }
    const std::size_t first_file_line = lines.size();
    lines.insert(lines.end(), file.lines.begin(), file.lines.end());

    std::vector<std::size_t> last_line(current.size(), std::string::npos);
    for (std::size_t i = first_file_line; i < lines.size(); ++i) {
        if (const auto pair = SplitLine(lines[i])) {
            for (std::size_t k = 0; k < current.size(); ++k) {
                if (current[k].first == pair->first) {
                    last_line[k] = i;
                }
            }
        }
    }
    const KeyValues& defaults = DefaultForm();
    for (std::size_t k = 0; k < current.size(); ++k) {
        const auto& [key, value] = current[k];
        const bool unchanged = std::ranges::find(synced, current[k]) != synced.end();
        if (last_line[k] != std::string::npos) {
            if (!unchanged) {
                lines[last_line[k]] = key + "=" + value;
            }
            continue;
        }
        const bool only_overridden =
            unchanged && std::ranges::find(overridden, key) != overridden.end();
        lines.push_back(key + "=" + (only_overridden ? defaults[k].second : value));
    }

    std::string text{file.byte_order_mark ? kByteOrderMark : std::string_view{}};
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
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
    const char* path = NamedConfigPath();
    return path != nullptr ? path : "quarn.ini";
}

void Set(std::string_view key, const std::string& value) {
    SetGivenAs(key, value, key);
}

KeyValues Current() {
    return WriterForm(Get());
}

void Load() {
    Values& v = Get();
    const std::string path = ConfigPath();
    const FileText file = ReadFileText(path);
    switch (file.state) {
    case FileText::State::Missing:
        // A first start finds no quarn.ini, which the first save makes; a
        // file the player named and is not there is most likely a typo.
        if (NamedConfigPath() != nullptr) {
            std::printf("Settings: QUARN_CONFIG names %s, which does not exist; using the "
                        "defaults\n",
                        path.c_str());
        }
        break;
    case FileText::State::Unreadable:
        std::printf("Settings: cannot read %s: %s; using the defaults\n", path.c_str(),
                    file.problem.c_str());
        break;
    case FileText::State::NotText:
        std::printf("Settings: %s is not a text file; using the defaults\n", path.c_str());
        break;
    case FileText::State::Read:
        for (const std::string& line : file.lines) {
            if (const auto pair = SplitLine(line)) {
                ReportSpacedKey(*pair);
                Set(pair->first, pair->second);
            }
        }
        std::printf("Settings: %s\n", path.c_str());
        break;
    }
    std::vector<std::string> overridden = ApplyEnvironmentOverrides(v);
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
        OverriddenKeys() = std::move(overridden);
    }
    v.controls_generation.fetch_add(1);
}

// The file is written back line for line (see SavedText); a file that is not
// a readable text file, that the player made read-only, or that would grow
// past what a start reads, is left as it is. A file that can be written but
// not replaced (a mount of its own, a folder the player may not write) is
// written in place.
void Save() {
    std::lock_guard lock{SyncMutex()};
    KeyValues current = Current();
    const std::string path = ConfigPath();
    const FileText file = ReadFileText(path);
    if (file.state == FileText::State::NotText || file.state == FileText::State::Unreadable) {
        std::printf("Settings: cannot write %s: it is not a readable text file\n", path.c_str());
        return;
    }
    const std::string text = SavedText(file, current, Synced(), OverriddenKeys());
    if (text.size() > kFileBound) {
        std::printf("Settings: cannot write %s: the new text would hold more than %zu bytes, "
                    "which a start does not read; the changes are not saved\n",
                    path.c_str(), kFileBound);
        return;
    }
    const Common::FS::FileReplacement written = Common::FS::ReplaceWholeFile(
        path, {reinterpret_cast<const u8*>(text.data()), text.size()});
    switch (written.state) {
    case Common::FS::FileReplacement::State::Written:
        Synced() = std::move(current);
        return;
    case Common::FS::FileReplacement::State::WrittenInPlace:
        std::printf("Settings: %s cannot be replaced (%s); it was written in place\n",
                    path.c_str(), written.problem.c_str());
        Synced() = std::move(current);
        return;
    case Common::FS::FileReplacement::State::ReadOnly:
        std::printf("Settings: %s is read-only; the changes are not saved\n", path.c_str());
        return;
    case Common::FS::FileReplacement::State::Failed:
        std::printf("Settings: cannot write %s: %s\n", path.c_str(), written.problem.c_str());
        return;
    }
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
