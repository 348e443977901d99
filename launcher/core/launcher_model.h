// The launcher's one observable model: folders, games, settings, status, log,
// the running game and the machine checks. It lives on the main thread; child
// processes and timers report to it there.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "platform.h"
#include "port_settings.h"

class QFile;
class QProcess;

namespace Launcher {

class GameProcess;
class Utf8Chunks;

struct GameRow {
    QString id;
    QString title;
    bool available = false;
    QString note;

    bool operator==(const GameRow&) const = default;
};

class LauncherModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString gameVersion READ gameVersion NOTIFY gameVersionChanged)
    Q_PROPERTY(QString titleID READ titleID NOTIFY titleIDChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(QString log READ log NOTIFY logChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool nativeReady READ nativeReady NOTIFY nativeReadyChanged)
    Q_PROPERTY(bool showCredits READ showCredits WRITE setShowCredits NOTIFY showCreditsChanged)
    Q_PROPERTY(bool showGameSettings READ showGameSettings WRITE setShowGameSettings NOTIFY
                   showGameSettingsChanged)
    Q_PROPERTY(bool rosettaMissing READ rosettaMissing NOTIFY rosettaMissingChanged)

public:
    explicit LauncherModel(Platform platform, QObject* parent = nullptr);
    ~LauncherModel() override;

    // Published state.
    const std::optional<QString>& dumpPath() const { return dumpPath_; }
    const std::optional<QString>& updatePath() const { return updatePath_; }
    const QList<GameRow>& games() const { return games_; }
    const QString& gameVersion() const { return gameVersion_; }
    const QString& titleID() const { return titleID_; }
    // The status line: a standing notice, else the latest status.
    const QString& status() const { return notice_ ? *notice_ : status_; }
    void setStatus(const QString& status);
    // Shows `text` in the status line until the player's next action;
    // statuses set meanwhile wait behind it.
    void showNotice(const QString& text);
    // The player acted: a standing notice gives way to the latest status.
    void endNotice();
    bool hasNotice() const { return notice_.has_value(); }
    // The latest status, also while a notice stands in front of it.
    const QString& latestStatus() const { return status_; }
    const QString& log() const { return log_; }
    bool running() const { return running_; }
    const std::optional<QString>& runningGame() const { return runningGame_; }
    const std::optional<QString>& runningGameID() const { return runningGameID_; }
    bool nativeReady() const { return nativeReady_; }
    bool showCredits() const { return showCredits_; }
    void setShowCredits(bool show);
    bool showGameSettings() const { return showGameSettings_; }
    void setShowGameSettings(bool show);
    const PortSettings& settings() const { return settings_; }
    // Stores and publishes the record, then writes launcher.json when it changed.
    void setSettings(const PortSettings& settings);
    const std::optional<QString>& gameSettingsRequest() const { return gameSettingsRequest_; }
    void setGameSettingsRequest(const std::optional<QString>& id);
    const std::optional<QString>& runtimeBlock() const { return runtimeBlock_; }
    bool rosettaMissing() const { return rosettaMissing_; }

    // Unpublished state, for the windows and for inspection.
    const std::optional<QString>& dumpURL() const { return dumpURL_; }
    const std::optional<QString>& updateURL() const { return updateURL_; }
    bool ignoredUpdate() const { return ignoredUpdate_; }
    bool sawGameWindow() const { return sawGameWindow_; }
    qint64 windowGonePolls() const { return windowGonePolls_; }
    const QString& logRemainder() const { return logRemainder_; }
    qint64 logFileLength() const { return logFileLength_; }
    bool hasGameProcess() const { return gameProcess_ != nullptr; }
    bool rosettaPrompted() const { return rosettaPrompted_; }
    bool installingRosetta() const { return installingRosetta_; }
    bool logTimerActive() const { return logTimer_.isActive(); }
    bool windowTimerActive() const { return windowTimer_.isActive(); }

    // The desktop facilities the windows share with the model.
    const Platform& platform() const { return platform_; }

    QString appVersion() const;
    std::optional<QString> portVersion() const;

    // The start-up sequence.
    void restore();

    // Support folder and settings.
    QString supportFolder();
    QString settingsFile();
    QString bootLogFile();
    // The settings step of start-up; true when an unreadable file was set aside.
    bool loadSettings();
    // Writes launcher.json; a failure keeps the old file and the record in
    // memory, and says so in the status line.
    void saveSettings();
    // The last write of launcher.json failed.
    bool settingsUnsaved() const { return settingsUnsaved_; }
    PortSettings settingsFor(const QString& id) const;
    void setSettingsFor(const PortSettings& settings, const QString& id);
    void setPerGame(bool on);

    // Machine checks and the translation layer.
    bool rosettaInstalled() const;
    void checkRuntime();
    void offerRosetta();
    void installRosetta();
    void copyRosettaCommand();
    void rosettaInstallFinished(int status, const QString& output);

    // Game folders.
    void chooseDump();
    void chooseUpdate();
    void clearUpdate();
    void adoptDump(const QString& folder, bool announce);
    void adoptUpdate(const QString& folder, bool fromUser);
    static QString resolveFolder(const QString& folder);
    void storeBookmark(const QString& bookmarkKey, const QString& pathKey, const QString& folder);
    void restoreFolders();
    void openSaveFolder();

    // The starter script.
    QString resources() const;
    QString pythonPath() const;
    QString scriptPath() const;
    QProcessEnvironment portEnvironment();
    using LineAction = std::function<void(const QString& line)>;
    using ExitAction = std::function<void(int status)>;
    void runPort(const QStringList& arguments, LineAction onLine, ExitAction onExit);
    void detectNative();
    void inspect();

    // A game run.
    void play(const GameRow& game);
    void stop();
    void clearLog();
    void appendLog(const QString& text);
    void pullLog();
    void watchGameLog();
    void watchGameWindow();
    void checkGameWindow();

    // Why the launcher must not be replaced now, or none.
    std::optional<QString> updateBlockReason() const;

signals:
    void dumpPathChanged();
    void updatePathChanged();
    void gamesChanged();
    void gameVersionChanged();
    void titleIDChanged();
    void statusChanged();
    void logChanged();
    void runningChanged();
    void runningGameChanged();
    void runningGameIDChanged();
    void nativeReadyChanged();
    void showCreditsChanged();
    void showGameSettingsChanged();
    void settingsChanged();
    void gameSettingsRequestChanged();
    void runtimeBlockChanged();
    void rosettaMissingChanged();

private:
    template <class T>
    void publish(T& field, const T& value, void (LauncherModel::*signal)());

    void setDumpPath(const std::optional<QString>& path);
    void setUpdatePath(const std::optional<QString>& path);
    void setGames(const QList<GameRow>& games);
    void setGameVersion(const QString& version);
    void setTitleID(const QString& id);
    void setLog(const QString& log);
    void setRunning(bool running);
    void setRunningGame(const std::optional<QString>& title);
    void setRunningGameID(const std::optional<QString>& id);
    void setNativeReady(bool ready);
    void setRuntimeBlock(const std::optional<QString>& block);
    void setRosettaMissing(bool missing);

    static int terminationStatus(int code, bool crashed);
    // Sets `process` to run the starter script with `arguments` through the
    // interpreter, both output streams on one pipe.
    void prepareStarter(QProcess& process, const QStringList& arguments);
    void applyInspectLine(const QString& line);
    void finishInspect();
    void gameEnded(GameProcess* process, const GameRow& game, int status);
    void readGamePipe(GameProcess* process);
    void finishLogLine();
    bool bootLogRewritten(QFile& file);
    QStringList playArguments(const GameRow& game);
    bool confirmStart(const GameRow& game);
    void adoptFolder(std::optional<QString>& url, const QString& folder);
    // The folder a remembered bookmark leads to, resolved as at start-up.
    std::optional<QString> resolveBookmark(const QString& bookmarkKey) const;
    // The folder the player chose last for a panel: its bookmark's folder,
    // else the path stored with it.
    std::optional<QString> lastChosen(const QString& bookmarkKey, const QString& pathKey) const;
    bool setSettingsAside();

    Platform platform_;

    std::optional<QString> dumpPath_;
    std::optional<QString> updatePath_;
    QList<GameRow> games_;
    QString gameVersion_;
    QString titleID_;
    QString status_;
    std::optional<QString> notice_;
    QString log_;
    bool running_ = false;
    std::optional<QString> runningGame_;
    std::optional<QString> runningGameID_;
    bool nativeReady_ = false;
    // The engine probe has answered at least once.
    bool nativeProbed_ = false;
    bool showCredits_ = false;
    bool showGameSettings_ = false;
    PortSettings settings_;
    std::optional<QString> gameSettingsRequest_;
    std::optional<QString> runtimeBlock_;
    std::optional<QString> dumpURL_;
    // The remembered game folder that could not be found at start-up.
    std::optional<QString> lostDump_;
    std::optional<QString> updateURL_;
    GameProcess* gameProcess_ = nullptr;
    QTimer logTimer_;
    QTimer windowTimer_;
    bool sawGameWindow_ = false;
    qint64 windowGonePolls_ = 0;
    bool ignoredUpdate_ = false;
    QString logRemainder_;
    qint64 logFileLength_ = 0;
    QHash<QString, qint64> seenLogLines_;
    bool rosettaMissing_ = false;
    bool rosettaPrompted_ = false;
    bool installingRosetta_ = false;
    bool simulatedRosettaInstalled_ = false;
    bool settingsUnsaved_ = false;

    // The first bytes of native-boot.log as it was when the game started;
    // empty once reading has moved past the start.
    QByteArray bootLogHead_;
    // The game's pipe decoder; one game runs at a time.
    std::unique_ptr<Utf8Chunks> gamePipe_;
    std::optional<QString> supportFolder_;
};

} // namespace Launcher
