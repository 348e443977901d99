/*
 * Checks the desktop platform classes against the machine they run on: the process list, folder
 * bookmarks, a bundle's Info.json, settings kept in a file and the processor check. Expected
 * values come from /proc, uname or files that a test puts under the fixture's path(), so the
 * results do not depend on one particular machine. The tests do not build on each other.
 */
#include <sys/utsname.h>

#include <QProcess>

#include "fake_platform.h"

namespace LauncherTest {
namespace {

using DesktopPlatformTest = LauncherFixture;

TEST_F(DesktopPlatformTest, RunningApplicationsComeFromProc) {
    // A process started under the engine's name is found by that name.
    const QString engine = path(QStringLiteral("quarn-probe"));
    // The kernel names a process after the file it was started by, so the link makes `sleep`
    // appear as "quarn-probe". Its 11 characters fit the 15 that a process name in /proc can hold.
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), engine));
    QProcess process;
    process.start(engine, {QStringLiteral("10")});
    ASSERT_TRUE(process.waitForStarted());

    DesktopWorkspace workspace;
    // The list must be taken while the child is alive. It is killed before the checks, so a failed
    // assertion does not leave it behind.
    const auto applications = workspace.runningApplications();
    process.kill();
    process.waitForFinished();

    QFile comm(QStringLiteral("/proc/self/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    // The kernel ends the name with a newline and cuts a long one, so the own name is read from
    // there and not taken from the executable's path.
    const QString self = QString::fromUtf8(comm.readAll()).trimmed();
    bool sawSelf = false;
    bool sawEngine = false;
    for (const RunningApplication& application : applications) {
        if (application.localizedName == self &&
            application.bundleIdentifier == QFileInfo("/proc/self/exe").symLinkTarget()) {
            sawSelf = true;
        }
        sawEngine = sawEngine || application.localizedName == QLatin1String("quarn-probe");
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawEngine);
}

TEST_F(DesktopPlatformTest, BookmarksArePathsOfExistingFolders) {
    PathBookmarks bookmarks;
    const auto bookmark = bookmarks.create(root.path(), true);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmarks.resolve(*bookmark, true), root.path());
    EXPECT_FALSE(bookmarks.resolve(path(QStringLiteral("gone")).toUtf8(), false));
    EXPECT_FALSE(bookmarks.resolve(QByteArray(), false));
    EXPECT_FALSE(bookmarks.create(QString(), false));
}

TEST_F(DesktopPlatformTest, BundleKeepsInfoValueTypes) {
    writeFile(path(QStringLiteral("app/Info.json")),
              R"({"CFBundleShortVersionString":"2.0","TVRCSupportFolder":7})");
    FolderBundle bundle(path(QStringLiteral("app")));
    EXPECT_FALSE(bundle.resourceFolder());
    EXPECT_EQ(bundle.infoValue(QStringLiteral("CFBundleShortVersionString")).typeId(),
              QMetaType::QString);
    // A number in the JSON must not turn into text, so that callers can tell 7 from "7".
    EXPECT_NE(bundle.infoValue(QStringLiteral("TVRCSupportFolder")).typeId(), QMetaType::QString);
    EXPECT_FALSE(bundle.infoValue(QStringLiteral("Missing")).isValid());
    QDir().mkpath(path(QStringLiteral("app/Resources")));
    // The same bundle object had no resource folder before mkpath, so the folder is looked up at
    // each call.
    EXPECT_EQ(bundle.resourceFolder(), path(QStringLiteral("app/Resources")));
}

TEST_F(DesktopPlatformTest, DefaultsPersist) {
    const QString file = path(QStringLiteral("defaults-test.ini"));
    {
        // The first object is destroyed at the end of this block, so the second one has to get its
        // values from the file.
        SettingsDefaults defaults(file);
        // The length is given because the bytes '/', 'a', NUL, 'b' would otherwise end at the NUL.
        // Storage must keep all four.
        defaults.setValue(QStringLiteral("dumpBookmark"), QByteArray("/a\0b", 4));
        defaults.setValue(QStringLiteral("dumpPath"), QStringLiteral("/a"));
        defaults.remove(QStringLiteral("dumpPath"));
    }
    SettingsDefaults defaults(file);
    EXPECT_EQ(defaults.value(QStringLiteral("dumpBookmark")).toByteArray(), QByteArray("/a\0b", 4));
    EXPECT_FALSE(defaults.value(QStringLiteral("dumpPath")).isValid());
}

TEST_F(DesktopPlatformTest, MachineCheckPassesOnX8664) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    LinuxMachineChecks checks;
    // Compared with uname's answer, so the test also holds on another processor, where the check
    // must say no.
    EXPECT_EQ(checks.machineSupported(), QLatin1String(name.machine) == QLatin1String("x86_64"));
    EXPECT_TRUE(checks.osSupported());
    EXPECT_TRUE(checks.translationPresent());
}

} // namespace
} // namespace LauncherTest
