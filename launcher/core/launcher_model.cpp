/*
 * Holds the launcher's state and tells observers when it changes, and keeps the player's settings
 * in a file under the support folder. Most setters pass through publish, which signals real
 * changes only; the status line and the settings have their own paths because a notice can hide a
 * status and a settings change must also be saved. At start-up, restore loads the settings before
 * it probes the engine and looks for the game folders.
 */
#include "launcher_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "game_process.h"
#include "log_filter.h"
#include "text_stream.h"
#include "texts.h"

namespace Launcher {
namespace {

QList<GameRow> InitialGames() {
    QList<GameRow> games;
    for (const Texts::GameTitle& game : Texts::kGames) {
        // Each game starts as unavailable with no note. The id is also the key of the game's own
        // settings record.
        games.append(GameRow{QString::fromLatin1(game.id), QString::fromUtf8(game.title), false, {}});
    }
    return games;
}

// The user's data folder: $XDG_DATA_HOME when it names an absolute path,
// else ~/.local/share.
QString DataHome() {
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        return xdg;
    }
    return QDir::home().filePath(QStringLiteral(".local/share"));
}

} // namespace

LauncherModel::LauncherModel(Platform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)), games_(InitialGames()),
      status_(Texts::kChooseDumpFolder) {
    // The intervals are read from the member because the parameter has been moved from. The timers
    // are only set up here, not started.
    logTimer_.setInterval(platform_.timing.logTail);
    windowTimer_.setInterval(platform_.timing.windowWatch);
    connect(&logTimer_, &QTimer::timeout, this, &LauncherModel::pullLog);
    connect(&windowTimer_, &QTimer::timeout, this, &LauncherModel::checkGameWindow);
}

LauncherModel::~LauncherModel() {
    // Closing the launcher leaves a running game to itself. The end of a game
    // must not reach a model that is half gone.
    for (GameProcess* process : findChildren<GameProcess*>()) {
        // Disconnecting comes first because release changes the process state, which itself emits
        // a signal. Both must happen before the base class deletes its children, since destroying
        // a running QProcess kills its program.
        process->disconnect(this);
        process->release();
    }
}

template <class T>
void LauncherModel::publish(T& field, const T& value, void (LauncherModel::*signal)()) {
    // Setting an equal value stays silent. The field is written before the signal goes out, so a
    // slot that calls the getter reads the new value.
    if (field == value) {
        return;
    }
    field = value;
    (this->*signal)();
}

void LauncherModel::setStatus(const QString& status) {
    if (status_ == status) {
        return;
    }
    status_ = status;
    // Behind a notice the visible text does not change, so the new status is stored silently and
    // shows once endNotice runs.
    if (!notice_) {
        emit statusChanged();
    }
}

void LauncherModel::showNotice(const QString& text) {
    // Compares with the text visible now, be it a status or an earlier notice, so this must be
    // read before notice_ is replaced.
    const bool changed = status() != text;
    notice_ = text;
    if (changed) {
        emit statusChanged();
    }
}

void LauncherModel::endNotice() {
    if (!notice_) {
        return;
    }
    // Taken before the reset, after which the notice's text is gone.
    const bool changed = *notice_ != status_;
    notice_.reset();
    if (changed) {
        emit statusChanged();
    }
}
void LauncherModel::setShowCredits(bool show) {
    publish(showCredits_, show, &LauncherModel::showCreditsChanged);
}
void LauncherModel::setShowGameSettings(bool show) {
    publish(showGameSettings_, show, &LauncherModel::showGameSettingsChanged);
}
void LauncherModel::setGameSettingsRequest(const std::optional<QString>& id) {
    publish(gameSettingsRequest_, id, &LauncherModel::gameSettingsRequestChanged);
}
void LauncherModel::setDumpPath(const std::optional<QString>& path) {
    publish(dumpPath_, path, &LauncherModel::dumpPathChanged);
}
void LauncherModel::setUpdatePath(const std::optional<QString>& path) {
    publish(updatePath_, path, &LauncherModel::updatePathChanged);
}
void LauncherModel::setGames(const QList<GameRow>& games) {
    publish(games_, games, &LauncherModel::gamesChanged);
}
void LauncherModel::setGameVersion(const QString& version) {
    publish(gameVersion_, version, &LauncherModel::gameVersionChanged);
}
void LauncherModel::setTitleID(const QString& id) {
    publish(titleID_, id, &LauncherModel::titleIDChanged);
}
void LauncherModel::setLog(const QString& log) {
    publish(log_, log, &LauncherModel::logChanged);
}
void LauncherModel::setRunning(bool running) {
    publish(running_, running, &LauncherModel::runningChanged);
}
void LauncherModel::setRunningGame(const std::optional<QString>& title) {
    publish(runningGame_, title, &LauncherModel::runningGameChanged);
}
void LauncherModel::setRunningGameID(const std::optional<QString>& id) {
    publish(runningGameID_, id, &LauncherModel::runningGameIDChanged);
}
void LauncherModel::setNativeReady(bool ready) {
    publish(nativeReady_, ready, &LauncherModel::nativeReadyChanged);
}
void LauncherModel::setRuntimeBlock(const std::optional<QString>& block) {
    publish(runtimeBlock_, block, &LauncherModel::runtimeBlockChanged);
}
void LauncherModel::setRosettaMissing(bool missing) {
    publish(rosettaMissing_, missing, &LauncherModel::rosettaMissingChanged);
}

void LauncherModel::setSettings(const PortSettings& settings) {
    // An equal record causes neither a signal nor a write to disk.
    if (settings_ == settings) {
        return;
    }
    settings_ = settings;
    emit settingsChanged();
    saveSettings();
}

QString LauncherModel::appVersion() const {
    const QVariant value = platform_.bundle->infoValue(Texts::kVersionKey);
    // A missing, non-string or empty entry falls back to the default version.
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) {
        return value.toString();
    }
    return Texts::kDefaultAppVersion;
}

std::optional<QString> LauncherModel::portVersion() const {
    const auto folder = platform_.bundle->resourceFolder();
    if (!folder) {
        return std::nullopt;
    }
    QFile file(QDir(*folder).filePath(Texts::kPortVersionFile));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const auto text = DecodeUtf8(file.readAll());
    // A blank file counts as having no version, and a trailing line break is trimmed: "1.4" and a
    // newline give "1.4".
    if (!text || text->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return text->trimmed();
}

std::optional<QString> LauncherModel::updateBlockReason() const {
    if (running_) {
        return Texts::kStopGameBeforeUpdate;
    }
    return std::nullopt;
}

void LauncherModel::restore() {
    checkRuntime();
    loadSettings();
    // The probe, the folders and the inspection rewrite the status and the
    // folders; while a game plays they would replace its status.
    if (running_) {
        return;
    }
    detectNative();
    restoreFolders();
    inspect();
}

QString LauncherModel::supportFolder() {
    // Worked out on the first call and then kept, so later changes to the environment do not move
    // the folder. With XDG_DATA_HOME set to /data and a bundle entry of Foo, the result is
    // /data/Foo.
    if (!supportFolder_) {
        const QVariant name = platform_.bundle->infoValue(Texts::kSupportFolderKey);
        const QString folder = name.typeId() == QMetaType::QString ? name.toString()
                                                                   : Texts::kDefaultSupportFolder;
        supportFolder_ = QDir(DataHome()).filePath(folder);
    }
    return *supportFolder_;
}

QString LauncherModel::settingsFile() {
    return QDir(supportFolder()).filePath(Texts::kSettingsFile);
}

QString LauncherModel::bootLogFile() {
    return QDir(supportFolder()).filePath(Texts::kBootLog);
}

void LauncherModel::saveSettings() {
    // QSaveFile needs the folder to exist; if it cannot be made, the open below fails and is
    // reported there.
    QDir().mkpath(supportFolder());
    QSaveFile file(settingsFile());
    const QByteArray bytes = EncodeSettings(settings_);
    // A short write (a full disk) shows only in the flush; committed, it
    // would replace the old file with a cut one.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
        file.commit()) {
        settingsUnsaved_ = false;
        return;
    }
    // The old file stays whole; the record in memory is the player's.
    settingsUnsaved_ = true;
    // A notice rather than a status, so that statuses set by later steps do not replace the
    // message.
    showNotice(Texts::kSettingsNotSaved.arg(settingsFile(), file.errorString()));
}

// Returns true only when setSettingsAside has moved an unreadable file away; a normal load, a
// first start and a migration all return false.
bool LauncherModel::loadSettings() {
    if (settingsUnsaved_) {
        // The file is older than the changes in memory: write them again
        // instead of reading them away.
        saveSettings();
        return false;
    }
    QFile file(settingsFile());
    if (!file.exists()) {
        // A first start writes the current revision, so the next start does
        // not migrate the player's first choices away.
        settings_.settingsRevision =
            std::max(settings_.settingsRevision, PortSettings::kCurrentRevision);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const auto decoded = DecodeSettings(file.readAll());
    // Closed before setSettingsAside may rename the file.
    file.close();
    if (!decoded) {
        return setSettingsAside();
    }
    setSettings(*decoded);
    if (settings_.settingsRevision > 0) {
        return false;
    }
    // Revision 0 is migrated once: multithreading is turned on in the shared record and in every
    // stored game record. A player who turns it off later keeps that choice, because a revision
    // above 0 returns before this point. Working on a copy publishes the whole migration as one
    // change.
    PortSettings migrated = settings_;
    migrated.multithreaded = true;
    if (migrated.games) {
        for (auto& [id, game] : *migrated.games) {
            game.multithreaded = true;
        }
    }
    migrated.settingsRevision = PortSettings::kCurrentRevision;
    setSettings(migrated);
    // Writes the file even if setSettings saw no difference and skipped its own save.
    saveSettings();
    return false;
}

// The player's unreadable file is kept beside the new one instead of being
// overwritten by the defaults at the next change; an earlier one is kept too.
bool LauncherModel::setSettingsAside() {
    constexpr int kMaxSetAside = 1000;
    const QDir folder(supportFolder());
    for (int copy = 1; copy <= kMaxSetAside; ++copy) {
        // The first copy takes the plain name, the second adds ".2", and the last one tried ends
        // in ".1000".
        QString aside = folder.filePath(Texts::kSettingsSetAsideFile);
        if (copy > 1) {
            aside += u'.' + QString::number(copy);
        }
        // A link whose target is gone does not count as existing, so links are tested for as well
        // and their names stay untouched.
        if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink()) {
            continue;
        }
        if (!QFile::rename(settingsFile(), aside)) {
            return false;
        }
        // The record in memory now stands in for the lost one; marked as current, it is not
        // migrated at the next start.
        settings_.settingsRevision =
            std::max(settings_.settingsRevision, PortSettings::kCurrentRevision);
        const QString notice = Texts::kSettingsSetAside.arg(aside);
        showNotice(notice);
        // Appended to a copy, because setLog compares against log_ and would see no change if that
        // were edited in place.
        QString log = log_;
        AppendToLog(log, notice);
        setLog(log);
        return true;
    }
    return false;
}

// With per-game settings off, every game gets the shared record. With them on, a game without an
// entry of its own gets a game copy of the shared one, and nothing is stored for it.
PortSettings LauncherModel::settingsFor(const QString& id) const {
    if (!settings_.perGame) {
        return settings_;
    }
    if (settings_.games) {
        const auto entry = settings_.games->find(id);
        if (entry != settings_.games->end()) {
            return entry->second;
        }
    }
    return settings_.gameCopy();
}

void LauncherModel::setSettingsFor(const PortSettings& settings, const QString& id) {
    PortSettings updated = settings_;
    auto games = updated.games.value_or(std::map<QString, PortSettings>{});
    // Stored even while per-game settings are off; settingsFor ignores the entry until they are
    // turned on.
    games.insert_or_assign(id, settings.gameCopy());
    updated.games = std::move(games);
    setSettings(updated);
}

void LauncherModel::setPerGame(bool on) {
    PortSettings updated = settings_;
    if (on) {
        auto games = updated.games.value_or(std::map<QString, PortSettings>{});
        for (const GameRow& row : games_) {
            // Existing entries are kept, so turning the option off and on again brings back each
            // game's earlier choices. If one of three games has an entry, only the other two are
            // filled from the shared record.
            if (!games.contains(row.id)) {
                games.emplace(row.id, settings_.gameCopy());
            }
        }
        updated.games = std::move(games);
    }
    updated.perGame = on;
    // The filled entries and the switch go out together, as one signal and one write.
    setSettings(updated);
}

} // namespace Launcher
