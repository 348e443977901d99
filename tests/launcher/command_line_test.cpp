// The launcher executable's command line and start-up, run as the player
// runs it.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    bool finished = false;
    int status = -1;
    QString out;
    QString err;
};

// Runs the launcher with `arguments` where no display is reachable unless
// `environment` names one.
Outcome RunLauncher(const QStringList& arguments, const QStringList& environment = {}) {
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
        variables.remove(QString::fromLatin1(name));
    }
    for (const QString& entry : environment) {
        const qsizetype at = entry.indexOf(u'=');
        variables.insert(entry.left(at), entry.mid(at + 1));
    }
    QProcess launcher;
    launcher.setProcessEnvironment(variables);
    launcher.start(QStringLiteral(TVRC_LAUNCHER), arguments);
    Outcome outcome;
    outcome.finished = launcher.waitForFinished(60'000) && launcher.exitStatus() == QProcess::NormalExit;
    outcome.status = launcher.exitCode();
    outcome.out = QString::fromUtf8(launcher.readAllStandardOutput());
    outcome.err = QString::fromUtf8(launcher.readAllStandardError());
    return outcome;
}

TEST(LauncherCommandLine, HelpPrintsTheUsageAndOpensNoWindow) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const Outcome outcome = RunLauncher({QString::fromLatin1(option)});
        ASSERT_TRUE(outcome.finished) << outcome.err.toStdString();
        EXPECT_EQ(outcome.status, 0) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.startsWith(QStringLiteral("usage: TobinVarrowCollection [--help]")))
            << outcome.out.toStdString();
        EXPECT_TRUE(outcome.out.contains(QStringLiteral("--help, -h")));
        EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
    }
}

// Without a display the launcher says so in one line and ends with status 1,
// not with Qt's abort and its advice to reinstall.
TEST(LauncherCommandLine, WithoutADisplayOneLineSaysSo) {
    const struct {
        const char* name;
        QStringList arguments;
        QStringList environment;
        const char* named;
    } cases[] = {
        {"no display set", {}, {}, "(DISPLAY=unset, WAYLAND_DISPLAY=unset)"},
        {"a display nobody serves", {}, {QStringLiteral("DISPLAY=:987")},
         "(DISPLAY=:987, WAYLAND_DISPLAY=unset)"},
        // Qt's own options are no mistake of the command line.
        {"Qt's options given", {QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("--reverse")},
         {}, "(DISPLAY=unset, WAYLAND_DISPLAY=unset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunLauncher(c.arguments, c.environment);
        ASSERT_TRUE(outcome.finished) << outcome.err.toStdString();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err.count(u'\n'), 1) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.startsWith(
            QStringLiteral("TobinVarrowCollection: needs a display and could not open one ")))
            << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.contains(QLatin1String(c.named))) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.isEmpty()) << outcome.out.toStdString();
    }
}

// Whatever Qt does not take as its own option is named, with a pointer to
// --help, and the launcher ends with status 2 instead of opening its window;
// without a display too, where the command line is named before the display.
TEST(LauncherCommandLine, AnArgumentQtDoesNotTakeIsNamed) {
    const struct {
        QStringList arguments;
        const char* line;
    } cases[] = {
        {{QStringLiteral("--bogus")}, "unknown option '--bogus'"},
        {{QStringLiteral("-x")}, "unknown option '-x'"},
        {{QStringLiteral("game")}, "unexpected argument 'game'"},
        // Qt's own options before it are taken, not named.
        {{QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("-reverse"),
          QStringLiteral("--bogus"), QStringLiteral("second")},
         "unknown option '--bogus'"},
    };
    const QStringList displays[] = {{QStringLiteral("QT_QPA_PLATFORM=offscreen")},
                                    {},
                                    {QStringLiteral("DISPLAY=:987")}};
    for (const auto& c : cases) {
        for (const QStringList& display : displays) {
            SCOPED_TRACE((c.arguments.join(u' ') + QStringLiteral(" with ") + display.join(u' ')).toStdString());
            const Outcome outcome = RunLauncher(c.arguments, display);
            ASSERT_TRUE(outcome.finished) << outcome.err.toStdString();
            EXPECT_EQ(outcome.status, 2) << outcome.err.toStdString();
            const QString expected =
                QStringLiteral("TobinVarrowCollection: %1; see TobinVarrowCollection --help\n")
                    .arg(QLatin1String(c.line));
            EXPECT_TRUE(outcome.err.endsWith(expected)) << outcome.err.toStdString();
            EXPECT_FALSE(outcome.err.contains(QStringLiteral("needs a display")))
                << outcome.err.toStdString();
            EXPECT_TRUE(outcome.out.isEmpty()) << outcome.out.toStdString();
        }
    }
}

// A platform plugin asked for by name that Qt does not have is named as
// such, with the ones there are, rather than blamed on the display.
TEST(LauncherCommandLine, AMissingPlatformPluginIsNamed) {
    const struct {
        const char* name;
        QStringList arguments;
        QStringList environment;
    } cases[] = {
        {"on the command line", {QStringLiteral("-platform"), QStringLiteral("nosuch")}, {}},
        {"in the environment", {}, {QStringLiteral("QT_QPA_PLATFORM=nosuch")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunLauncher(c.arguments, c.environment);
        ASSERT_TRUE(outcome.finished) << outcome.err.toStdString();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err.count(u'\n'), 1) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.err.startsWith(
            QStringLiteral("TobinVarrowCollection: there is no Qt platform plugin \"nosuch\" (available: ")))
            << outcome.err.toStdString();
        // The list is Qt's own: the offscreen plugin is part of every Qt.
        EXPECT_TRUE(outcome.err.contains(QStringLiteral("offscreen"))) << outcome.err.toStdString();
        EXPECT_FALSE(outcome.err.contains(QStringLiteral("needs a display"))) << outcome.err.toStdString();
        EXPECT_TRUE(outcome.out.isEmpty()) << outcome.out.toStdString();
    }
}

} // namespace
