/*
 * Plays games through the model with shell scripts in place of the engine, and follows each run
 * from the request to its end. prepare() installs the scripts, adopts a dump and waits for its
 * inspection, so that the model knows which games are there; play() then starts the script, whose
 * output and native-boot.log both feed the model's log and status. Timers and process ends arrive
 * through Qt's event loop, so tests wait with qWaitFor() rather than block.
 */
#include <signal.h>
#include <sys/wait.h>

#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

const QString kTitle = QStringLiteral("1. The Salt Crown");

class GameRun : public LauncherFixture {
protected:
    // The interpreter answers the inspection from its folder's files and
    // runs play.sh for a game.
    void prepare(const QByteArray& play, const QByteArray& version = "01.02") {
        // $2 is the launcher's first argument, as $1 is the script path. The inspection answers in
        // tab-separated lines: the engine's path, the dump's version, and yes or no for each game.
        // f3 gets "no", which leaves row 2 unavailable.
        installInterpreter("case \"$2\" in\n"
                           "--inspect) printf 'native\\t/n\\nversion\\t" + version +
                           "\\nf1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tno\\n' ;;\n"
                           "*) . \"$here/play.sh\" ;;\n"
                           "esac\n");
        writeFile(path(QStringLiteral("Resources/python/bin/play.sh")), play);
        model().adoptDump(path(QStringLiteral(".")), false);
        model().inspect();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return model().status() == Texts::kSomeFilesMissing; }, 5000));
        // Drops the inspection's record, so that recorded() finds the game's run by itself.
        clearRecords();
    }

    GameRow row(int index) { return model().games()[index]; }

    // Every status the model shows from now on.
    QStringList& recordStatuses() {
        QObject::connect(&model(), &LauncherModel::statusChanged, &model(),
                         [this] { statuses_.append(model().status()); });
        return statuses_;
    }

    void waitForEnd() { ASSERT_TRUE(QTest::qWaitFor([&] { return !model().running(); }, 10000)); }

    QString bootLog() { return supportFile(Texts::kBootLog); }

private:
    QStringList statuses_;
};

TEST_F(GameRun, RefusalsLeaveTheModelAsItWas) {
    prepare("exit 0\n");
    model().play(row(2)); // unavailable
    EXPECT_FALSE(model().running());
    EXPECT_TRUE(alerts->shown.isEmpty());

    machine->translation = false;
    platform.simulateMissingRosetta = false;
    // Called after each change of the machine, so that the model takes it up before play().
    model().checkRuntime();
    model().play(row(0));
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kMacCannotRun);
    EXPECT_EQ(alerts->shown[0].informative, Texts::kRosettaBlock);
    machine->translation = true;
    model().checkRuntime();

    model().setStatus(QStringLiteral("before"));
    // An empty engine path counts as no engine.
    installInterpreter("printf 'native\\t\\n'\n");
    model().detectNative();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kMissingEngine; }, 5000));
    // Looking for the engine ran the interpreter too; with its record gone, a record folder at the
    // end would mean that a game was started.
    clearRecords();
    model().play(row(0));
    ASSERT_EQ(alerts->shown.size(), 2);
    EXPECT_EQ(alerts->shown[1].message, Texts::kNativeMissing);
    EXPECT_FALSE(model().running());
    EXPECT_FALSE(QDir(path(QStringLiteral("record"))).exists());
}

TEST_F(GameRun, WithoutADumpPlayOpensTheChooser) {
    prepare("exit 0\n");
    resetModel();
    // A fresh model with the engine present but no folder.
    installInterpreter("printf 'native\\t/n\\n'\n");
    model().detectNative();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().nativeReady(); }, 5000));
    // A copy of the row, marked available by hand, as play() ignores unavailable rows and the new
    // model has not inspected a dump.
    GameRow game = row(0);
    game.available = true;
    model().play(game);
    EXPECT_EQ(panel->messages, QStringList{Texts::kChooseDumpMessage});
    EXPECT_FALSE(model().running());
}

TEST_F(GameRun, OldDumpAsksBeforeStartingWithoutAnUpdateFolder) {
    prepare("exit 0\n", "01.00.1");
    // The status already reads kSomeFilesMissing, so without a placeholder the wait would end
    // before the inspection that clearUpdate() starts.
    model().setStatus(QStringLiteral("pending"));
    model().clearUpdate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kSomeFilesMissing; }, 5000));
    clearRecords();
    alerts->answers = {1};
    model().play(row(0));
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kOldDump);
    EXPECT_EQ(alerts->shown[0].buttons, (QStringList{Texts::kPlayAnyway, Texts::kNotNow}));
    EXPECT_FALSE(model().running());

    alerts->answers = {0};
    model().play(row(0));
    EXPECT_TRUE(model().running());
    waitForEnd();
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(1),
              (QStringList{"--dump", path(QStringLiteral(".")), "--exe", "f1", "--settings",
                           supportFile(Texts::kSettingsFile), "--no-update"}));
    // The script reads the current settings.
    EXPECT_TRUE(QFile::exists(supportFile(Texts::kSettingsFile)));
}

TEST_F(GameRun, CommandLineNamesTheUpdateFolderOnlyWhenThereIsOne) {
    prepare("exit 0\n", "1.00");
    model().play(row(1));
    EXPECT_EQ(alerts->shown.size(), 1); // the 1.00 question, answered "Play anyway"
    waitForEnd();
    // Seven: the script path, then --dump, --exe and --settings with a value each. Neither
    // --update nor --no-update is passed, as no update was chosen or cleared.
    EXPECT_EQ(recorded(QStringLiteral("args")).size(), 7);

    const QString update = path(QStringLiteral("update"));
    QDir().mkpath(update);
    model().adoptUpdate(update, false);
    clearRecords();
    model().play(row(1));
    // Still one: with an update folder the old version is no longer asked about.
    EXPECT_EQ(alerts->shown.size(), 1);
    waitForEnd();
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(7), (QStringList{"--update", update}));
    EXPECT_EQ(model().status(), QStringLiteral("2. The Glass Pass closed."));
}

TEST_F(GameRun, StartingThenPlayingThenTheHelperEnds) {
    // Left from an earlier run: must not be shown or flip the status.
    writeFile(bootLog(), "Guest image of the last run\n");
    // The starting line comes after 0.5 s, from a child process and through the file, so
    // "Starting" shows first. The further 0.3 s gives the timer time to read it before the run
    // ends.
    prepare("log=\"$FARROWIND_SUPPORT_DIR/native-boot.log\"\n"
            "sh -c 'sleep 0.5; printf \"Engine: Starting f1\\nnoise\\n\" >> \"$1\"; sleep 0.3' "
            "helper \"$log\" &\n"
            "wait\n"
            "printf 'game: ended\\n'\n"
            "exit 0\n");
    const QStringList& statuses = recordStatuses();
    model().play(row(0));
    EXPECT_TRUE(model().running());
    EXPECT_EQ(model().runningGameID(), "f1");
    EXPECT_TRUE(model().logTimerActive() && model().windowTimerActive());

    waitForEnd();
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Starting ") + kTitle + QStringLiteral("\u2026"),
                                     Texts::kPlayingPrefix + kTitle + QStringLiteral("."),
                                     kTitle + Texts::kClosedSuffix}));
    EXPECT_EQ(model().log(), QStringLiteral("Engine: Starting f1\ngame: ended\n"));
    EXPECT_FALSE(model().runningGame());
    EXPECT_FALSE(model().hasGameProcess());
    EXPECT_FALSE(model().logTimerActive() || model().windowTimerActive());
    // The engine never showed a window, so the watch never counted a miss.
    EXPECT_EQ(model().windowGonePolls(), 0);
}

TEST_F(GameRun, TheLogIsReadOnceMoreAtTheEndWithItsLastLine) {
    // The timer cannot fire during the test, so what the log file holds can only arrive by the
    // read at the end. Set before prepare(), which builds the model.
    platform.timing.logTail = std::chrono::hours(1);
    writeFile(bootLog(), "Engine: old\n");
    // Neither the file nor the output ends in a line break, so the last line of each has to be
    // taken unfinished. Exit status 4 gives the "stopped" text.
    prepare("printf 'Engine: a new log, longer than the old one\\nfatal: last words' > "
            "\"$FARROWIND_SUPPORT_DIR/native-boot.log\"\n"
            "printf 'status 1\\nstatus 2'\n"
            "exit 4\n");
    model().play(row(0));
    waitForEnd();
    EXPECT_EQ(model().status(), kTitle + Texts::kStoppedSuffix);
    const QStringList lines = model().log().split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("status 1"));
    EXPECT_TRUE(lines.contains("status 2"));
    EXPECT_TRUE(lines.contains("Engine: a new log, longer than the old one"));
    EXPECT_TRUE(lines.contains("fatal: last words"));
    EXPECT_FALSE(lines.contains("Engine: old"));
}

TEST_F(GameRun, ARewrittenLogIsReadFromItsStart) {
    // These are 12 bytes. Reading on from there in the new file would give "w log, longer than the
    // old one", so a larger size must not be taken to mean that the old log was added to.
    writeFile(bootLog(), "Engine: old\n");
    prepare("sleep 0.1\n"
            "printf 'Engine: a new log, longer than the old one\\n' > "
            "\"$FARROWIND_SUPPORT_DIR/native-boot.log\"\n"
            "sleep 0.2\n");
    model().play(row(0));
    waitForEnd();
    EXPECT_EQ(model().log(), QStringLiteral("Engine: a new log, longer than the old one\n"));
}

TEST_F(GameRun, ThreeWindowMissesStopTheGame) {
    // The sleep runs in the background because a shell runs its TERM trap only once a foreground
    // command ends, whereas `wait` is interrupted at once.
    prepare("sleep 30 &\n"
            "pid=$!\n"
            "trap 'kill $pid; exit 0' TERM\n"
            "printf 'Engine: Starting f1\\n'\n"
            "wait $pid\n");
    model().play(row(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status().startsWith(Texts::kPlayingPrefix); }, 5000));

    // Misses before the window was first seen are not counted.
    QTest::qWait(100);
    // The 100 ms are more than three times the fixture's longest period of 30 ms, so misses would
    // have been counted by now.
    EXPECT_EQ(model().windowGonePolls(), 0);
    workspace->applications = {{QStringLiteral("Other"), QString()},
                               {QStringLiteral("QUARN-PROBE"), QString()}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().sawGameWindow(); }, 5000));

    EXPECT_EQ(model().updateBlockReason(), Texts::kStopGameBeforeUpdate);

    // Start-up again while the game plays changes nothing of the run.
    const QString playing = model().status();
    model().restore();
    QTest::qWait(100);
    EXPECT_EQ(model().status(), playing);
    EXPECT_TRUE(model().running());

    // Close to the game's names but not to be taken for its window, so each poll from here is a
    // miss.
    workspace->applications = {{QStringLiteral("farrowind helper"),
                                QStringLiteral("/opt/TobinVarrowCollection/bin")}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() != playing; }, 5000));
    EXPECT_EQ(model().status(), kTitle + Texts::kStoppedSuffix);
    EXPECT_EQ(model().windowGonePolls(), 3);
    waitForEnd();
    // Asked to end, the engine exits cleanly; the stop text stays.
    EXPECT_EQ(model().status(), kTitle + Texts::kStoppedSuffix);
    EXPECT_FALSE(model().updateBlockReason());
}

TEST_F(GameRun, StopButton) {
    prepare("sleep 30 &\npid=$!\ntrap 'kill $pid; exit 0' TERM\nwait $pid\n");
    model().play(row(0));
    model().stop();
    // Set by stop() itself, before the process has ended; the clean exit that follows must not
    // turn it into the "closed" text.
    EXPECT_EQ(model().status(), kTitle + Texts::kStoppedSuffix);
    EXPECT_TRUE(model().running());
    waitForEnd();
    EXPECT_EQ(model().status(), kTitle + Texts::kStoppedSuffix);
}

TEST_F(GameRun, AStartFailureEndsTheRunAtOnce) {
    prepare("exit 0\n");
    // Written after prepare(), whose inspection needs a working interpreter. The file keeps its
    // right to execute, so it is its content that cannot be started. The literal is split because
    // E is a hex digit and would be read as part of \x7f.
    writeFile(path(QStringLiteral("Resources/python/bin/python3")), "\x7f" "ELF not a program");
    model().play(row(0));
    // No event has been processed since play(), so the failure is already dealt with when it
    // returns.
    EXPECT_FALSE(model().running());
    EXPECT_FALSE(model().runningGame());
    EXPECT_TRUE(model().status().startsWith(Texts::kCannotStart));
    EXPECT_FALSE(model().logTimerActive());
}

// The script writes its process number before the line that switches the status, so the number is
// there once the status changes. It waits for the `go` file 500 times 0.02 s, about 10 s, and then
// gives up, so that a failed test does not leave it running. The 8000 lines come to about 215,000
// bytes, against a usual pipe of 64 KiB on Linux.
TEST_F(GameRun, ClosingTheLauncherLeavesTheGameRunning) {
    // Once the launcher has gone, the game fills its output well past a pipe's
    // buffer and then leaves a mark. A game ended with the launcher never
    // does, nor one killed by writing into a pipe that nobody reads.
    prepare("printf '%s' $$ > \"$record/game.pid\"\n"
            "printf 'Engine: Starting f1\\n'\n"
            "n=0\n"
            "while [ ! -e \"$record/go\" ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n+1)); done\n"
            "[ -e \"$record/go\" ] || exit 1\n"
            "i=0\n"
            "while [ $i -lt 8000 ]; do echo \"game: line $i of the run\"; i=$((i+1)); done\n"
            "touch \"$record/done\"\n");
    model().play(row(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status().startsWith(Texts::kPlayingPrefix); }, 5000));
    const pid_t game = readFile(path(QStringLiteral("record/game.pid"))).toInt();
    // toInt() gives 0 for a missing or unreadable number, and kill() with 0 would address the
    // test's own process group.
    ASSERT_GT(game, 0);

    resetModel();
    // The launcher did not wait for the game to end.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("record/done"))));
    EXPECT_EQ(::kill(game, 0), 0);
    writeFile(path(QStringLiteral("record/go")), "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(path(QStringLiteral("record/done"))); }, 10000));

    // The game is still this process's child until it is reaped here (the
    // launcher itself exits, and the system reaps it then).
    int status = -1;
    pid_t reaped = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // Gives 0 while the game runs, its number once reaped, and -1 when there is no such child
        // to wait for; in that last case the exit status is not checked.
        reaped = ::waitpid(game, &status, WNOHANG);
        return reaped != 0;
    }, 5000));
    if (reaped == game) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(GameRun, AtLevelErrorsTheStartingLineDoesNotSwitchToPlaying) {
    // Set before the run, as this level keeps the starting line out of the log.
    PortSettings settings = model().settings();
    settings.logLevel = QStringLiteral("errors");
    model().setSettings(settings);
    prepare("printf 'Engine: Starting f1\\nshader error x\\n'\n");
    const QStringList& statuses = recordStatuses();
    model().play(row(0));
    waitForEnd();
    EXPECT_EQ(model().log(), QStringLiteral("shader error x\n"));
    // Without the starting line in the log there is no change to "Playing" in between.
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Starting ") + kTitle + QStringLiteral("\u2026"),
                                     kTitle + Texts::kClosedSuffix}));
}

} // namespace
} // namespace LauncherTest
