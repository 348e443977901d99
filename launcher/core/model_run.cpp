// A game run: the start, the engine's output and log file, its window, the end.
#include <QFile>

#include "game_process.h"
#include "launcher_model.h"
#include "log_filter.h"
#include "text_stream.h"
#include "texts.h"

namespace Launcher {
namespace {

// Enough of the old log's start to tell it from a new log written over it.
constexpr qint64 kBootLogHeadBytes = 256;
// Only misses in a row count, because checkGameWindow() resets the counter whenever it sees the
// engine; one poll that overlooks it ends nothing.
constexpr qint64 kWindowMissesThatEndARun = 3;

// Both texts are lowercased before the search, so the constants can match only if they are
// lowercase themselves. The engine's name counts only when the identifier is not the launcher's,
// or the launcher could be taken for the game and a run would never seem to end.
bool IsEngineWindow(const RunningApplication& application) {
    const QString name = application.localizedName.toLower();
    const QString identifier = application.bundleIdentifier.toLower();
    return name.contains(Texts::kProbeName) ||
           (name.contains(Texts::kEngineName) && !identifier.contains(Texts::kLauncherIdentifier));
}

} // namespace

// The order matters: an unavailable game or a run in progress is refused silently, while the later
// checks tell the player what is in the way.
bool LauncherModel::confirmStart(const GameRow& game) {
    if (!game.available || running_) {
        return false;
    }
    if (runtimeBlock_) {
        platform_.alerts->run(
            {AlertRequest::Style::Warning, Texts::kMacCannotRun, *runtimeBlock_, {}});
        return false;
    }
    if (!nativeReady_) {
        platform_.alerts->run(
            {AlertRequest::Style::Warning, Texts::kNativeMissing, Texts::kNativeMissingInfo, {}});
        return false;
    }
    // Even a successful choice ends this attempt, so the player has to start the game again
    // afterwards.
    if (!dumpURL_) {
        chooseDump();
        return false;
    }
    // The first form matches any text that begins with it, so "01.005" counts as old; the second
    // must match in full, so "1.001" does not.
    const bool oldDump = gameVersion_.startsWith(QLatin1String("01.00")) ||
                         gameVersion_ == QLatin1String("1.00");
    if (oldDump && !updateURL_) {
        const int answer =
            platform_.alerts->run({AlertRequest::Style::Informational, Texts::kOldDump,
                                   Texts::kOldDumpInfo, {Texts::kPlayAnyway, Texts::kNotNow}});
        // Index 0 is kPlayAnyway. A dismissed alert gives -1 and therefore counts as a refusal.
        return answer == 0;
    }
    return true;
}

// Dereferences dumpURL_, so it may be called only after confirmStart() has returned true.
QStringList LauncherModel::playArguments(const GameRow& game) {
    QStringList arguments{QStringLiteral("--dump"), *dumpURL_,  QStringLiteral("--exe"),
                          game.id,                  QStringLiteral("--settings"), settingsFile()};
    // A chosen update wins over an ignored one; with neither, the engine gets no argument about
    // updates.
    if (updateURL_) {
        arguments << QStringLiteral("--update") << *updateURL_;
    } else if (ignoredUpdate_) {
        arguments << QStringLiteral("--no-update");
    }
    return arguments;
}

void LauncherModel::play(const GameRow& game) {
    if (!confirmStart(game)) {
        return;
    }
    // The engine is given the path of the settings file, so the current choices must be saved
    // before it starts.
    saveSettings();
    setRunning(true);
    setRunningGame(game.title);
    setRunningGameID(game.id);
    sawGameWindow_ = false;
    windowGonePolls_ = 0;
    setStatus(Texts::kStartingPrefix + game.title + Texts::kEllipsis);
    // Must come before the old log is measured, since it resets logFileLength_ and bootLogHead_.
    // If there is no log to open, both stay empty and pullLog() reads from the first byte. With an
    // old log of 1000 bytes, the length becomes 1000 and the head its first 256 bytes.
    clearLog();

    // What an earlier run left in the log file is not this run's.
    QFile bootLog(bootLogFile());
    if (bootLog.open(QIODevice::ReadOnly)) {
        logFileLength_ = bootLog.size();
        bootLogHead_ = bootLog.read(kBootLogHeadBytes);
    }

    auto* process = new GameProcess(this);
    prepareStarter(*process, playArguments(game));
    connect(process, &GameProcess::outputReady, this, [this, process] { readGamePipe(process); });
    // The game is captured by value because the handler runs long after play() has returned and
    // its reference may be gone.
    connect(process, &QProcess::finished, this,
            [this, process, game](int code, QProcess::ExitStatus exitStatus) {
                gameEnded(process, game, terminationStatus(code, exitStatus == QProcess::CrashExit));
            });
    // A fresh decoder for each run, so that half a character left by an earlier run cannot spoil
    // the first output. It must exist before startGame(), as readGamePipe() uses it without a
    // check.
    gamePipe_ = std::make_unique<Utf8Chunks>();
    if (!process->startGame()) {
        const QString error = process->errorString();
        // Disconnecting keeps gameEnded() from running for a process that never started. The
        // timers have not been started yet, so only the running state has to be undone.
        process->disconnect(this);
        process->deleteLater();
        setRunning(false);
        setRunningGame(std::nullopt);
        setRunningGameID(std::nullopt);
        setStatus(Texts::kCannotStart + error);
        return;
    }
    if (gameProcess_ != nullptr) {
        gameProcess_->deleteLater();
    }
    gameProcess_ = process;
    watchGameLog();
    watchGameWindow();
}

void LauncherModel::readGamePipe(GameProcess* process) {
    // While startGame() is still at work gameProcess_ may be null, and output arriving then is
    // accepted. Once another process is current, output from this one is ignored.
    if (process != gameProcess_ && gameProcess_ != nullptr) {
        return;
    }
    const QString text = gamePipe_->take(process->readOutput());
    if (!text.isEmpty()) {
        appendLog(text);
    }
}

void LauncherModel::gameEnded(GameProcess* process, const GameRow& game, int status) {
    logTimer_.stop();
    windowTimer_.stop();
    // The pipe has ended, so its last line is complete even without a line
    // feed; what the engine wrote to its log after the last tick still
    // belongs to the run.
    readGamePipe(process);
    // The pipe and the log file share logRemainder_; without this, an unfinished last line of the
    // pipe would run into the first line read from the file.
    finishLogLine();
    pullLog();
    finishLogLine();
    // Read before the running game is cleared below.
    const QString name = runningGame_.value_or(game.title);
    // stop() sets its status before the process has finished. A status that already tells how the
    // run ended is kept instead of being replaced by one derived from the exit status.
    const bool keep =
        status_.endsWith(Texts::kEndsClosed) || status_.endsWith(Texts::kEndsStopped);
    setRunning(false);
    setRunningGame(std::nullopt);
    setRunningGameID(std::nullopt);
    if (gameProcess_ == process) {
        gameProcess_ = nullptr;
    }
    process->deleteLater();
    sawGameWindow_ = false;
    if (!keep) {
        setStatus(name + (status != 0 ? Texts::kStoppedSuffix : Texts::kClosedSuffix));
    }
}

// logRemainder_ holds a line still waiting for its line feed; supplying one sends it through the
// usual filter.
void LauncherModel::finishLogLine() {
    if (!logRemainder_.isEmpty()) {
        appendLog(QStringLiteral("\n"));
    }
}

// Only asks the process to end. running_ stays true until gameEnded() runs, so no other game can
// start in between, and the log's last lines are fetched there.
void LauncherModel::stop() {
    logTimer_.stop();
    windowTimer_.stop();
    if (runningGame_ && !status_.endsWith(Texts::kEndsClosed)) {
        setStatus(*runningGame_ + Texts::kStoppedSuffix);
    }
    if (gameProcess_ != nullptr) {
        gameProcess_->terminate();
    }
}

void LauncherModel::watchGameLog() {
    logTimer_.start();
}

void LauncherModel::watchGameWindow() {
    windowTimer_.start();
}

void LauncherModel::checkGameWindow() {
    if (!running_) {
        return;
    }
    for (const RunningApplication& application : platform_.workspace->runningApplications()) {
        if (IsEngineWindow(application)) {
            sawGameWindow_ = true;
            windowGonePolls_ = 0;
            return;
        }
    }
    // Misses before the first sighting do not count, so an engine that is slow to appear is not
    // stopped.
    if (!sawGameWindow_) {
        return;
    }
    ++windowGonePolls_;
    // Seen, missed, missed, seen leaves the counter at 0; three misses after that reach 3 and stop
    // the run. Testing for equality calls stop() once, not again at further polls.
    if (windowGonePolls_ == kWindowMissesThatEndARun) {
        stop();
    }
}

// Reads from the file's current position, so the file must be freshly opened; the caller has to
// seek afterwards. Without a remembered head there is nothing to compare, and the answer is no.
bool LauncherModel::bootLogRewritten(QFile& file) {
    if (bootLogHead_.isEmpty()) {
        return false;
    }
    const QByteArray head = file.read(bootLogHead_.size());
    return head != bootLogHead_;
}

void LauncherModel::pullLog() {
    QFile file(bootLogFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const qint64 end = file.size();
    qint64 from = logFileLength_;
    // With 1000 bytes already counted, a size of 300 means the log was started anew, and so does a
    // different head at any size. Either way reading restarts at 0. An unchanged log of 1000 bytes
    // has nothing new.
    if (end < from || bootLogRewritten(file)) {
        from = 0;
        logFileLength_ = 0;
        bootLogHead_.clear();
        if (end == 0) {
            return;
        }
    } else if (from >= end) {
        return;
    }
    if (!file.seek(from)) {
        return;
    }
    const QByteArray bytes = file.readAll();
    // Advance by what was read, less a character the engine has not finished
    // writing; bytes appended meanwhile are read at the next tick.
    const qsizetype complete = Utf8CompleteLength(bytes);
    // If 50 bytes are read from 1000 and the last 2 begin an unfinished character, the position
    // becomes 1048 and those 2 are read again next time.
    logFileLength_ = from + complete;
    if (complete > 0) {
        // Once this run's bytes have been taken, later ticks recognise a new log by its smaller
        // size alone.
        bootLogHead_.clear();
    }
    const QString text = DecodeUtf8(bytes.first(complete)).value_or(QString());
    if (!text.isEmpty()) {
        appendLog(text);
    }
}

// The pipe and the log file both end up here. Text is cut into lines together with the remainder
// of the previous call, then filtered; lines the filter drops reach neither the log nor the search
// for playing words below.
void LauncherModel::appendLog(const QString& text) {
    QStringList collected;
    for (const QString& piece : CutLogText(logRemainder_, text)) {
        if (auto line = FilterLogLine(piece, settings_.logLevel, seenLogLines_)) {
            collected.append(*line);
        }
    }
    if (collected.isEmpty()) {
        return;
    }
    const QString joined = collected.join(u'\n');
    QString log = log_;
    AppendToLog(log, joined);
    setLog(log);
    bool playing = false;
    for (const QString& word : Texts::kPlayingWords) {
        playing = playing || joined.contains(word);
    }
    // The prefix test sets the status once instead of at every matching line.
    if (playing && runningGame_ && !status_.startsWith(Texts::kPlayingPrefix)) {
        setStatus(Texts::kPlayingPrefix + *runningGame_ + QStringLiteral("."));
    }
}

void LauncherModel::clearLog() {
    setLog(QString());
    logRemainder_.clear();
    logFileLength_ = 0;
    bootLogHead_.clear();
    // Forgotten so that the filter does not judge a new run's lines by those of the last one.
    seenLogLines_.clear();
}

} // namespace Launcher
