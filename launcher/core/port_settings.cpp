/*
 * Converts PortSettings to JSON and back, and applies the quality presets. One table pairs each
 * key with a member pointer, and both directions walk it, so a field added there is written and
 * read without further code. The writer builds the text by hand to keep the table's order, while
 * the reader relies on Qt's parser and looks up only the table's keys. Settings of single games
 * are nested objects of the same form, handled by recursion.
 */
#include "port_settings.h"

#include <variant>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace Launcher {
namespace {

// A tag instead of a member pointer: the games map holds further PortSettings and may be absent,
// so both visitors treat it separately. The other alternatives choose the JSON type by the
// member's type. A new alternative needs a branch in both visitors, or std::visit does not
// compile.
struct GamesField {};
using Member = std::variant<QString PortSettings::*, bool PortSettings::*,
                            QStringList PortSettings::*, std::int64_t PortSettings::*, GamesField>;

// The writer emits the key without escaping it and the reader takes it as Latin-1, so it must be
// plain ASCII without quotes, backslashes or control characters.
struct Field {
    const char* key;
    Member member;
};

// The file's keys in the order the writer emits them.
const Field kFields[] = {
    {"quality_preset", &PortSettings::qualityPreset},
    {"display_mode", &PortSettings::displayMode},
    {"resolution", &PortSettings::resolution},
    {"aspect", &PortSettings::aspect},
    {"upscaler", &PortSettings::upscaler},
    {"upscale", &PortSettings::upscale},
    {"aa", &PortSettings::aa},
    {"vsync", &PortSettings::vsync},
    {"rcas", &PortSettings::rcas},
    {"rcas_strength", &PortSettings::rcasStrength},
    {"show_fps", &PortSettings::showFPS},
    {"fps_limit", &PortSettings::fpsLimit},
    {"frames_queued", &PortSettings::framesQueued},
    {"async_shaders", &PortSettings::asyncShaders},
    {"multithreaded", &PortSettings::multithreaded},
    {"job_sleep", &PortSettings::jobSleep},
    {"anisotropy", &PortSettings::anisotropy},
    {"hires_shadows", &PortSettings::hiresShadows},
    {"full_res_textures", &PortSettings::fullResTextures},
    {"no_dof", &PortSettings::noDOF},
    {"movie_stretch", &PortSettings::movieStretch},
    {"language", &PortSettings::language},
    {"unlock", &PortSettings::unlock},
    {"cheats", &PortSettings::cheats},
    {"appearance", &PortSettings::appearance},
    {"show_log", &PortSettings::showLog},
    {"metal_hud", &PortSettings::metalHUD},
    {"log_level", &PortSettings::logLevel},
    {"per_game", &PortSettings::perGame},
    {"games", GamesField{}},
    {"settings_revision", &PortSettings::settingsRevision},
};

// Joins several lambdas into one callable, so that std::visit picks the branch by the type of the
// member pointer.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the lambdas be passed in braces without naming their types.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes a quoted JSON string in UTF-8.
void AppendString(QByteArray& out, const QString& text) {
    out += '"';
    // Walks whole code points rather than UTF-16 units, so a character outside the basic plane is
    // encoded once, as four bytes, and not as two broken halves.
    for (const char32_t c : text.toUcs4()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QLatin1Char('0')).toLatin1();
            } else {
                out += QString::fromUcs4(&c, 1).toUtf8();
            }
        }
    }
    out += '"';
}

void AppendObject(QByteArray& out, const PortSettings& settings) {
    out += '{';
    bool first = true;
    // Puts the comma before every key but the first. It must be called only when a value follows,
    // or the output would hold a key without one.
    auto key = [&](const char* name) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        out += name;
        out += "\":";
    };
    // Every field is written, even when it has its default value; only absent games are left out.
    for (const Field& field : kFields) {
        std::visit(Overloaded{
                       [&](QString PortSettings::*m) {
                           key(field.key);
                           AppendString(out, settings.*m);
                       },
                       [&](bool PortSettings::*m) {
                           key(field.key);
                           out += settings.*m ? "true" : "false";
                       },
                       [&](QStringList PortSettings::*m) {
                           key(field.key);
                           out += '[';
                           for (qsizetype i = 0; i < (settings.*m).size(); ++i) {
                               if (i > 0) {
                                   out += ',';
                               }
                               AppendString(out, (settings.*m)[i]);
                           }
                           out += ']';
                       },
                       [&](std::int64_t PortSettings::*m) {
                           key(field.key);
                           out += QByteArray::number(qlonglong(settings.*m));
                       },
                       [&](GamesField) {
                           // Checked before the key is written. An absent map leaves no trace,
                           // while an empty one gives "games":{}, and the reader keeps the two
                           // apart.
                           if (!settings.games) {
                               return;
                           }
                           key(field.key);
                           out += '{';
                           bool first_game = true;
                           // The map is sorted by id, so equal settings always give the same
                           // bytes.
                           for (const auto& [id, game] : *settings.games) {
                               if (!first_game) {
                                   out += ',';
                               }
                               first_game = false;
                               AppendString(out, id);
                               out += ':';
                               // Recursion ends where an object has no games, which is so for
                               // anything made by gameCopy().
                               AppendObject(out, game);
                           }
                           out += '}';
                       },
                   },
                   field.member);
    }
    out += '}';
}

// A whole number that fits 64 bits; 1.5 or 1e30 are not.
std::optional<std::int64_t> ToInteger(const QJsonValue& value) {
    // toInteger() returns the given default for anything that is not a whole number in range, so
    // two different defaults reveal it. For 7 both calls give 7, and for 0 both give 0; for 1.5 or
    // a string they give 0 and 1, and the result is none.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b) {
        return std::nullopt;
    }
    return a;
}

// Starts from the defaults and replaces what the object holds. Unknown keys are ignored, since
// only the table's keys are looked up. Types are checked but not meanings: any string is accepted
// for the resolution, for example.
std::optional<PortSettings> DecodeObject(const QJsonObject& object) {
    PortSettings settings;
    for (const Field& field : kFields) {
        const QJsonValue value = object.value(QLatin1String(field.key));
        // A missing key and an explicit null both keep the default, so files written before a
        // field existed still load.
        if (value.isUndefined() || value.isNull()) {
            continue;
        }
        const bool ok = std::visit(
            Overloaded{
                [&](QString PortSettings::*m) {
                    if (!value.isString()) {
                        return false;
                    }
                    settings.*m = value.toString();
                    return true;
                },
                [&](bool PortSettings::*m) {
                    if (!value.isBool()) {
                        return false;
                    }
                    settings.*m = value.toBool();
                    return true;
                },
                [&](QStringList PortSettings::*m) {
                    if (!value.isArray()) {
                        return false;
                    }
                    QStringList list;
                    for (const QJsonValue item : value.toArray()) {
                        // One entry of another type rejects the whole list, and with it the whole
                        // object. An empty array is valid and replaces the default with an empty
                        // list.
                        if (!item.isString()) {
                            return false;
                        }
                        list.append(item.toString());
                    }
                    settings.*m = list;
                    return true;
                },
                [&](std::int64_t PortSettings::*m) {
                    const auto number = ToInteger(value);
                    if (!number) {
                        return false;
                    }
                    settings.*m = *number;
                    return true;
                },
                [&](GamesField) {
                    if (!value.isObject()) {
                        return false;
                    }
                    std::map<QString, PortSettings> games;
                    const QJsonObject members = value.toObject();
                    for (auto it = members.begin(); it != members.end(); ++it) {
                        if (!it.value().isObject()) {
                            return false;
                        }
                        // A game's object follows the same rules as the outer one, so keys it
                        // lacks take the built-in defaults, not the values of the surrounding
                        // settings. A game that fails to decode makes the entire file fail.
                        auto game = DecodeObject(it.value().toObject());
                        if (!game) {
                            return false;
                        }
                        games.insert_or_assign(it.key(), std::move(*game));
                    }
                    settings.games = std::move(games);
                    return true;
                },
            },
            field.member);
        // The first wrong type discards everything read so far; callers never get partly filled
        // settings.
        if (!ok) {
            return std::nullopt;
        }
    }
    return settings;
}

} // namespace

// Overwrites the graphics fields a preset covers and leaves the rest, such as the language, alone.
// "ultra" sets 3840x2160, a limit of 120 and a sharpening strength of 50, and keeps the current
// aa.
void PortSettings::applyPreset(const QString& name) {
    struct Preset {
        const char* name;
        const char* resolution;
        const char* upscaler;
        const char* upscale;
        const char* aa; // null: left as it is
        const char* fpsLimit;
        const char* rcasStrength;
    };
    static constexpr Preset kMedium{"medium", "1920x1080", "off", "off", "off", "60", "75"};
    static constexpr Preset kPresets[] = {
        {"low", "1920x1080", "fsr1", "performance", "off", "60", "75"},
        {"high", "2560x1440", "off", "off", nullptr, "60", "50"},
        {"ultra", "3840x2160", "off", "off", nullptr, "120", "50"},
    };
    // Medium is not in the table but is the starting point, so it serves its own name and every
    // unknown one.
    const Preset* preset = &kMedium;
    for (const Preset& candidate : kPresets) {
        if (name == QLatin1String(candidate.name)) {
            preset = &candidate;
            break;
        }
    }
    // Stores the name of the preset actually applied: an unknown name is recorded as "medium", not
    // as it was given.
    qualityPreset = preset == &kMedium ? QString::fromLatin1(kMedium.name) : name;
    resolution = QString::fromLatin1(preset->resolution);
    upscaler = QString::fromLatin1(preset->upscaler);
    upscale = QString::fromLatin1(preset->upscale);
    // A null pointer must not reach fromLatin1() here, as that would clear the player's choice
    // instead of keeping it.
    if (preset->aa != nullptr) {
        aa = QString::fromLatin1(preset->aa);
    }
    fpsLimit = QString::fromLatin1(preset->fpsLimit);
    rcasStrength = QString::fromLatin1(preset->rcasStrength);
    // The same for all presets, so these are set outside the table.
    vsync = true;
    rcas = true;
    asyncShaders = true;
    framesQueued = QStringLiteral("1");
}

// Changes the name only; the values a preset has set stay as the basis of the player's own mix.
void PortSettings::markCustom() {
    if (qualityPreset != QLatin1String("custom")) {
        qualityPreset = QStringLiteral("custom");
    }
}

// Makes the settings to store for a single game. Dropping the games map keeps the nesting one
// level deep, and the per-game switch and the revision are reset because they belong to the outer
// settings.
PortSettings PortSettings::gameCopy() const {
    PortSettings copy = *this;
    copy.perGame = false;
    copy.games.reset();
    copy.settingsRevision = 0;
    return copy;
}

// Compares every member, the games map included, so a newly added field takes part by itself.
bool PortSettings::operator==(const PortSettings&) const = default;

// The result is one compact line without a line feed at its end.
QByteArray EncodeSettings(const PortSettings& settings) {
    QByteArray out;
    AppendObject(out, settings);
    return out;
}

std::optional<PortSettings> DecodeSettings(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Empty or malformed input and a top level that is no object give none, whereas "{}" is valid
    // and gives the defaults.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return DecodeObject(document.object());
}

} // namespace Launcher
