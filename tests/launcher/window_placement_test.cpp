// The main window under a real window manager: openbox on a virtual X server
// of this test's own, set to centre new windows. The window keeps the place
// the window manager gave it while it takes its content's height. The
// screen is 1366x768, of which a panel along the bottom edge keeps 140 pixels
// for itself, so the windows have 628 pixels of height, frames included.
#include <csignal>

#include <sys/prctl.h>

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "application.h"
#include "content_view.h"
#include "port_settings.h"
#include "settings_form.h"
#include "view_pieces.h"
#include "window_harness.h"

using namespace Launcher;
using namespace Launcher::Ui;
using namespace LauncherTest;

namespace {

constexpr int kWaitMs = 10000;
// The exit code CTest reads as a skipped test.
constexpr int kSkipped = 77;
// The height the panel leaves the windows.
constexpr int kUsableHeight = 768 - 140;

const char kOpenboxConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
    "  <placement><policy>Smart</policy><center>yes</center></placement>\n"
    "  <desktops><number>1</number></desktops>\n"
    "  <margins><top>0</top><bottom>140</bottom><left>0</left><right>0</right></margins>\n"
    "</openbox_config>\n";

// A virtual X server and a window manager, ended with the object, or with
// this process should it die first.
class Desktop {
public:
    Desktop() {
        for (QProcess* process : {&server_, &manager_}) {
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        }
    }

    ~Desktop() {
        for (QProcess* process : {&manager_, &server_}) {
            process->terminate();
            process->waitForFinished();
        }
    }

    // Starts both; the display's name, or empty with `why` set.
    QString start(QString& why) {
        server_.setProgram(QStringLiteral("Xvfb"));
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                              QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1366x768x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")});
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start();
        if (!server_.waitForStarted() || !readLine(server_)) {
            why = QStringLiteral("Xvfb could not be started");
            return {};
        }
        const QString display = u':' + QString::fromLatin1(lastLine_);

        if (!config_.isValid()) {
            why = QStringLiteral("no folder for the window manager's settings");
            return {};
        }
        const QString config = config_.filePath(QStringLiteral("rc.xml"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly) || file.write(kOpenboxConfig) < 0) {
            why = QStringLiteral("the window manager's settings could not be written");
            return {};
        }
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        // What openbox keeps between runs stays in the test's folder.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), config_.path());
        manager_.setProcessEnvironment(environment);
        manager_.setProgram(QStringLiteral("openbox"));
        // openbox runs the start-up command once it manages the screen.
        manager_.setArguments({QStringLiteral("--config-file"), config, QStringLiteral("--startup"),
                               QStringLiteral("echo managing")});
        manager_.setStandardErrorFile(QProcess::nullDevice());
        manager_.start();
        if (!manager_.waitForStarted()) {
            why = QStringLiteral("openbox could not be started");
            return {};
        }
        while (readLine(manager_)) {
            if (lastLine_ == "managing") {
                return display;
            }
        }
        why = QStringLiteral("openbox did not take the screen");
        return {};
    }

private:
    bool readLine(QProcess& process) {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(kWaitMs)) {
                return false;
            }
        }
        lastLine_ = process.readLine().trimmed();
        return true;
    }

    QProcess server_;
    QProcess manager_;
    QTemporaryDir config_;
    QByteArray lastLine_;
};

} // namespace

class WindowPlacement : public QObject {
    Q_OBJECT

private slots:
    void windowManagerPlacementIsKept();
    void aShortScreenKeepsTheFooterInReach();
    void settingsWindowsFitAShortScreen();
};

void WindowPlacement::windowManagerPlacementIsKept() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    WindowHeight* piece = window->content()->windowHeight();
    QVERIFY(QTest::qWaitForWindowExposed(window, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(piece->applied().has_value(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->content()->height(), int(std::ceil(*piece->applied())), kWaitMs);

    // Centred by the window manager, with the title bar on the screen; not
    // put in the corner by the launcher.
    const QRect screen = window->screen()->geometry();
    QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry().top() < window->geometry().top(), kWaitMs);
    const QRect frame = window->frameGeometry();
    QVERIFY2(frame.left() > 0 && frame.top() > 0,
             qPrintable(QStringLiteral("frame at %1,%2").arg(frame.left()).arg(frame.top())));
    QVERIFY(screen.contains(frame.topLeft()));
    QVERIFY(std::abs(frame.center().x() - screen.center().x()) <= 1);
}

// A 1366x768 screen is shorter than the column with the options and the
// log open: the window fits the screen and the column scrolls to the footer.
void WindowPlacement::aShortScreenKeepsTheFooterInReach() {
    WindowHarness harness;
    PortSettings settings;
    settings.showLog = true;
    WindowHarness::writeFile(harness.settingsFile(), EncodeSettings(settings));
    harness.platform.defaults->setValue(Texts::kDumpBookmark, harness.dump().toUtf8());
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    ContentView* content = window->content();
    QVERIFY(QTest::qWaitForWindowExposed(window, kWaitMs));
    content->optionsFoldout()->setExpanded(true);
    const QRect usable = window->screen()->availableGeometry();
    // With the dump's caption line, the notes of the cards and the log the
    // column is taller than the screen leaves for the window's content.
    QTRY_COMPARE_WITH_TIMEOUT(app.model().status(), Texts::kSomeFilesMissing, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(content->contentHeight() > usable.height(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(content->windowHeight()->applied() == content->contentHeight(), kWaitMs);

    QTRY_VERIFY_WITH_TIMEOUT(usable.contains(window->frameGeometry()), kWaitMs);
    QVERIFY(window->minimumHeight() <= usable.height());
    QScrollBar* bar = content->scrollArea()->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, kWaitMs);
    bar->setValue(bar->maximum());
    for (QWidget* footer : {static_cast<QWidget*>(content->checkForUpdatesButton()),
                            static_cast<QWidget*>(content->creditsButton()),
                            static_cast<QWidget*>(content->versionLabel())}) {
        const QRect shown(footer->mapTo(window, QPoint(0, 0)), footer->size());
        QVERIFY2(window->rect().contains(shown),
                 qPrintable(QStringLiteral("footer at %1, window height %2")
                                .arg(shown.bottom())
                                .arg(window->height())));
    }
}

// The global and a game's settings window, placed by the window manager,
// fit the screen's usable area with their title bars although their usual
// height does not, and their Close buttons are in reach.
void WindowPlacement::settingsWindowsFitAShortScreen() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window, kWaitMs));
    const QRect usable = window->screen()->availableGeometry();
    QCOMPARE(usable.height(), kUsableHeight);
    app.openWindow(Scenes::kGameSettings);
    app.openWindow(Scenes::kGameSettingsGame, QStringLiteral("f2"));
    for (SettingsWindow* settings :
         {app.globalSettingsWindow(), app.gameSettingsWindow(QStringLiteral("f2"))}) {
        QVERIFY(settings);
        QVERIFY(QTest::qWaitForWindowExposed(settings, kWaitMs));
        // The window manager's frame is in place.
        QTRY_VERIFY_WITH_TIMEOUT(settings->frameGeometry().top() < settings->geometry().top(), kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(usable.contains(settings->frameGeometry()),
                                  qPrintable(QStringLiteral("%1: frame %2,%3 %4x%5 in a usable area of %6x%7")
                                                 .arg(settings->windowTitle())
                                                 .arg(settings->frameGeometry().left())
                                                 .arg(settings->frameGeometry().top())
                                                 .arg(settings->frameGeometry().width())
                                                 .arg(settings->frameGeometry().height())
                                                 .arg(usable.width())
                                                 .arg(usable.height())),
                                  kWaitMs);
        QWidget* close = settings->closeButton();
        const QRect shown(close->mapTo(settings, QPoint(0, 0)), close->size());
        QVERIFY(close->isVisible());
        QVERIFY(settings->rect().contains(shown));
    }
}

// The test owns its display, so it needs a process of its own.
int main(int argc, char** argv) {
    Desktop desktop;
    QString why;
    const QString display = desktop.start(why);
    if (display.isEmpty()) {
        // Without a window manager there is nothing to place the window.
        qInfo("SKIP: %s", qPrintable(why));
        return kSkipped;
    }
    qputenv("DISPLAY", display.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    WindowPlacement test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_placement_test.moc"
