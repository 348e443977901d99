// The launcher's record of port settings, stored as launcher.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Launcher {

struct PortSettings {
    // The revision of the file's content that this launcher writes.
    static constexpr std::int64_t kCurrentRevision = 1;

    QString qualityPreset = QStringLiteral("medium");
    QString displayMode = QStringLiteral("windowed");
    QString resolution = QStringLiteral("1920x1080");
    QString aspect = QStringLiteral("16:9");
    QString upscaler = QStringLiteral("off");
    QString upscale = QStringLiteral("off");
    QString aa = QStringLiteral("off");
    bool vsync = true;
    bool rcas = true;
    QString rcasStrength = QStringLiteral("75");
    bool showFPS = false;
    QString fpsLimit = QStringLiteral("60");
    QString framesQueued = QStringLiteral("1");
    bool asyncShaders = true;
    bool multithreaded = true;
    QString jobSleep = QStringLiteral("auto");
    QString anisotropy = QStringLiteral("0");
    bool hiresShadows = false;
    bool fullResTextures = false;
    bool noDOF = false;
    bool movieStretch = false;
    QString language = QStringLiteral("1");
    bool unlock = false;
    QStringList cheats;
    QString appearance = QStringLiteral("system");
    bool showLog = false;
    bool metalHUD = false;
    QString logLevel = QStringLiteral("normal");
    bool perGame = false;
    std::optional<std::map<QString, PortSettings>> games;
    std::int64_t settingsRevision = 0;

    // Sets quality_preset and the values the preset governs; unknown names
    // count as "medium".
    void applyPreset(const QString& name);
    void markCustom();
    // The form stored per game: no per-game mode, no map, revision 0.
    PortSettings gameCopy() const;

    bool operator==(const PortSettings&) const;
};

// One compact JSON object, keys in declaration order; `games` only when present.
QByteArray EncodeSettings(const PortSettings& settings);
// Every key optional (null counts as missing), unknown keys ignored, a known
// key of the wrong JSON type fails the whole decode.
std::optional<PortSettings> DecodeSettings(const QByteArray& json);

} // namespace Launcher
