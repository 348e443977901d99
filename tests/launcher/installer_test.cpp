// The installer script on temporary folders, with a real process standing in
// for the launcher that has to exit first.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "installer.h"
#include "release_signer.h"

namespace Launcher {
namespace {

// The chain stops at the first step that fails, so true means that the parent folders exist, the
// whole text was accepted and the file is executable for its owner. The file is flushed and closed
// when the function returns.
bool writeExecutable(const QString& path, const QByteArray& text) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(text) == text.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Each test gets its own temporary root with version 1.0.0 installed at destination(), version
// 2.0.0 unpacked at newApp() and the replacer script in work(). A test picks a process with
// launcher(), hands its id to runScript() and then judges the exit code, the log, the files beside
// the destination and the marker that only the new copy leaves.
class InstallerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(destination(), "1.0.0"));
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(newApp(), "2.0.0"));
        // The new copy, once started, leaves a marker.
        ASSERT_TRUE(writeExecutable(newApp() + "/TobinVarrowCollection",
                                    "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\n"));
        // The script lies in the same folder that a successful run removes.
        ASSERT_TRUE(writeExecutable(work() + "/relaunch.sh", Installer::replacerScript().toUtf8()));
    }

    QString destination() const { return root_.filePath("Applications/Tobin.app"); }
    QString newApp() const { return root_.filePath("work/unpacked/Tobin.app"); }
    QString work() const { return root_.filePath("work"); }
    QString marker() const { return root_.filePath("started"); }
    QString log() const { return root_.filePath("data/TobinVarrowCollection/update.log"); }
    QString bin() const { return root_.filePath("bin"); }

    // A launcher that has already exited, or one still running.
    qint64 launcher(bool exited) {
        launcher_.start("sleep", {"1000"});
        EXPECT_TRUE(launcher_.waitForStarted());
        const qint64 pid = launcher_.processId();
        if (exited) {
            launcher_.kill();
            // Reaps the killed child. Until then its process id would still exist, and a probe for
            // it would find a launcher that seems to be running.
            launcher_.waitForFinished();
        }
        return pid;
    }

    int runScript(qint64 pid, const QString& destination) {
        QProcess bash;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", root_.filePath("data"));
        // bin() comes first, so a test can put its own `sleep` or `mv` in front of the system's.
        // Tests that write nothing there get the usual commands.
        environment.insert("PATH", bin() + ":" + environment.value("PATH"));
        bash.setProcessEnvironment(environment);
        // The script takes its arguments by position: process id, installed copy, new copy, work
        // folder.
        bash.start("/bin/bash", {work() + "/relaunch.sh", QString::number(pid), destination,
                                 newApp(), work()});
        EXPECT_TRUE(bash.waitForFinished(60'000));
        return bash.exitCode();
    }

    // The log is appended to by later runs in the same test, so a second run's lines follow those
    // of the first.
    QStringList logLines() const {
        return QString::fromUtf8(Testing::readFile(log())).split(u'\n', Qt::SkipEmptyParts);
    }
    // Hidden entries are listed as well, because the script's staging and backup folders start
    // with a dot and would otherwise go unnoticed.
    QStringList besideDestination() const {
        return QDir(root_.filePath("Applications"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Ends a launcher that a test left running. For a process that has finished or was never
    // started both calls return at once.
    void TearDown() override {
        launcher_.kill();
        launcher_.waitForFinished();
    }

    QTemporaryDir root_;
    QProcess launcher_;
};

TEST_F(InstallerTest, SwapsTheBundleAndStartsTheNewCopy) {
    // Leftovers of an interrupted update under both hidden names. The script has to clear them, or
    // the listing of the Applications folder below would show more than the bundle.
    const QString stage = root_.filePath("Applications/.Tobin.app.installing");
    ASSERT_TRUE(writeExecutable(stage + "/leftover", "x"));
    ASSERT_TRUE(writeExecutable(root_.filePath("Applications/.Tobin.app.previous/leftover"), "x"));
    const qint64 pid = launcher(true);
    EXPECT_EQ(runScript(pid, destination()), 0);
    EXPECT_TRUE(Testing::readFile(destination() + "/TobinVarrowCollection").contains("touch"));
    EXPECT_TRUE(Testing::readFile(destination() + "/Info.json").contains("2.0.0"));
    EXPECT_TRUE(QFileInfo(destination() + "/TobinVarrowCollection").isExecutable());
    EXPECT_EQ(besideDestination(), QStringList{"Tobin.app"});
    EXPECT_FALSE(QFile::exists(work()));
    // The started copy is a process of its own and may write its marker after the script has
    // returned, so the test polls for up to ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker()); }, 10'000));
    EXPECT_EQ(logLines(), QStringList({QStringLiteral("Waiting for launcher %1 to exit.").arg(pid),
                                       "Updated " + destination() + "."}));
}

// With no installed copy there is nothing to set aside or restore, and the script still has to
// succeed.
TEST_F(InstallerTest, MovesTheNewCopyInWhenTheDestinationIsGone) {
    ASSERT_TRUE(QDir(destination()).removeRecursively());
    EXPECT_EQ(runScript(launcher(true), destination()), 0);
    EXPECT_TRUE(Testing::readFile(destination() + "/Info.json").contains("2.0.0"));
    EXPECT_EQ(besideDestination(), QStringList{"Tobin.app"});
}

// Both refusals write to one log. The first run leaves two lines, which is why the second run's
// lines are read from index 2.
TEST_F(InstallerTest, RefusesAndKeepsTheInstalledCopy) {
    const QByteArray before = Testing::readFile(destination() + "/Info.json");
    // A folder that is not the launcher's (here the one holding it).
    const QString notBundle = root_.filePath("Applications");
    EXPECT_TRUE(Installer::destinationProblem(notBundle));
    const qint64 exited = launcher(true);
    EXPECT_EQ(runScript(exited, notBundle), 1);
    EXPECT_EQ(logLines(), QStringList({QStringLiteral("Waiting for launcher %1 to exit.").arg(exited),
                                       "Refusing to replace " + notBundle + "."}));

    // A launcher that never exits; a fast sleep keeps the 300 probes short.
    ASSERT_TRUE(writeExecutable(bin() + "/sleep", "#!/bin/sh\nexit 0\n"));
    // launcher_ can be started a second time because launcher(true) waited for its first process
    // to finish.
    const qint64 pid = launcher(false);
    EXPECT_EQ(runScript(pid, destination()), 1);
    EXPECT_EQ(logLines().mid(2),
              QStringList({QStringLiteral("Waiting for launcher %1 to exit.").arg(pid),
                           "The launcher did not exit. The installed copy was not changed."}));
    EXPECT_EQ(Testing::readFile(destination() + "/Info.json"), before);
    EXPECT_FALSE(QFile::exists(marker()));
}

TEST_F(InstallerTest, RestoresThePreviousCopyWhenTheSecondMoveFails) {
    const QByteArray before = Testing::readFile(destination() + "/Info.json");
    // This `mv` fails when its second argument ends in ".installing" and passes other calls on to
    // /bin/mv. The installed copy can thus be set aside and later moved back, while the step that
    // brings the new one in breaks.
    ASSERT_TRUE(writeExecutable(bin() + "/mv", "#!/bin/sh\ncase \"$2\" in *.installing) exit 1 ;; esac\n"
                                               "exec /bin/mv \"$@\"\n"));
    EXPECT_EQ(runScript(launcher(true), destination()), 1);
    // The launcher has quit: the restored copy is started again.
    EXPECT_EQ(logLines().mid(logLines().size() - 2),
              QStringList({"Could not move the new launcher into place. Restoring the previous copy.",
                           "Started the installed launcher again."}));
    EXPECT_EQ(Testing::readFile(destination() + "/Info.json"), before);
    EXPECT_EQ(besideDestination(), QStringList{"Tobin.app"});
    // The restored copy is the 1.0.0 bundle, which does not hold the script that writes the
    // marker, so starting it leaves none.
    EXPECT_FALSE(QFile::exists(marker()));
}

// On this platform an install folder is a plain folder: any name will do, as
// long as it is the launcher's own.
TEST_F(InstallerTest, ReplacesAnInstallFolderOfAnyName) {
    const QString plain = root_.filePath("Applications/TobinVarrowCollection");
    // The bundle keeps its contents and loses only the .app name, which shows that the check looks
    // at what is inside.
    ASSERT_TRUE(QDir().rename(destination(), plain));
    EXPECT_EQ(Installer::destinationProblem(plain), std::nullopt);
    EXPECT_EQ(runScript(launcher(true), plain), 0);
    EXPECT_TRUE(Testing::readFile(plain + "/Info.json").contains("2.0.0"));
    EXPECT_EQ(besideDestination(), QStringList{"TobinVarrowCollection"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker()); }, 10'000));

    // Without the launcher inside, or through a link, it is not one.
    ASSERT_TRUE(QFile::remove(plain + "/TobinVarrowCollection"));
    EXPECT_EQ(Installer::destinationProblem(plain),
              "This launcher runs from " + plain +
                  ", which is not a launcher folder the update can replace. Install the new "
                  "version by hand.");
    ASSERT_TRUE(QFile::link(destination() + "/..", root_.filePath("linked")));
    EXPECT_TRUE(Installer::destinationProblem(root_.filePath("linked")));
}

TEST_F(InstallerTest, ReportsAnInstallerThatCannotStart) {
    // The log's folder cannot be made under a plain file.
    ASSERT_TRUE(writeExecutable(root_.filePath("plain"), "x"));
    const qint64 pid = launcher(true);
    // Set in this process, because spawnReplacer is called directly here and not through runScript
    // with its own environment.
    const Testing::ScopedVariable data("XDG_DATA_HOME", root_.filePath("plain").toLocal8Bit());
    const auto failure = Installer::spawnReplacer(pid, destination(), newApp(), work());
    EXPECT_EQ(failure, "The installer did not start.");
    EXPECT_TRUE(QFileInfo(work() + "/relaunch.sh").isExecutable());
    // Qt reports the current user's rights in the 0x0700 bits besides the owner's in 0x7000, so
    // the mask leaves those out. A file with mode 0700 reads as 0x7700, and the mask reduces it to
    // 0x7000; a right for group or others would remain and fail the comparison.
    EXPECT_EQ(QFileInfo(work() + "/relaunch.sh").permissions() & 0x7077,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(Testing::readFile(destination() + "/Info.json").contains("1.0.0"));
}

} // namespace
} // namespace Launcher
