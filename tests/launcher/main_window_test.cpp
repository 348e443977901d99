// The launcher's main window against the shipped stand-in starter script:
// choose a dump folder, press Play, and follow the run to its end.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "application.h"
#include "common/window_turn.h"
#include "content_view.h"
#include "game_card.h"
#include "launcher_model.h"
#include "platform_desktop.h"
#include "texts.h"
#include "view_pieces.h"

namespace {

using namespace Launcher;

// Answers at once with the folder that the test has set, so no dialog waits for a user.
struct ChosenFolder final : FolderPanel {
    QString folder;
    std::optional<QString> chooseFolder(const FolderRequest&) override { return folder; }
};

// Records each message and returns 0 without showing a window that would block the run. The test
// later requires the list to be empty.
struct QuietAlerts final : Alerts {
    QStringList shown;
    int run(const AlertRequest& alert) override {
        shown.append(alert.message);
        return 0;
    }
};

// Creates an empty file and the folders above it. A failed QVERIFY leaves only this helper: the
// test is marked as failed, but its caller goes on.
void WriteFile(const QString& file) {
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
}

} // namespace

// The class is declared in a .cpp file, so the moc output has to be included at the end, or the
// members that Q_OBJECT declares would have no definition.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void choosesAFolderAndPlays();
};

void MainWindowTest::choosesAFolderAndPlays() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Set before the app is built, so that data paths taken from it lie in the temporary folder.
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
    const QString dump = root.filePath(QStringLiteral("Collection"));
    WriteFile(dump + QStringLiteral("/eboot.bin"));
    for (const char* data : {"f1data", "f2data", "f3data"}) {
        QDir().mkpath(dump + u'/' + QLatin1String(data));
    }

    Platform platform = DesktopPlatform(root.path());
    // The test keeps its own shared pointers and can still read the recorded alerts once the
    // platform has been handed to the app.
    auto folder = std::make_shared<ChosenFolder>();
    auto alerts = std::make_shared<QuietAlerts>();
    folder->folder = dump;
    platform.folderPanel = folder;
    platform.alerts = alerts;
    platform.defaults = std::make_shared<SettingsDefaults>(root.filePath(QStringLiteral("defaults.ini")));
    // The shipped resources: the stand-in starter and the engine under its name.
    QVERIFY(QFile::link(QStringLiteral(TVRC_BUILD_RESOURCES), root.filePath(QStringLiteral("Resources"))));
    Ui::LauncherApp app(platform);
    LauncherModel& model = app.model();
    Ui::MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    Ui::ContentView* content = window->content();
    Ui::PlayButton* play = content->cards().first()->playButton();

    // The engine check finishes on its own time. Even with the engine ready, Play stays disabled
    // until a dump folder is chosen.
    QTRY_VERIFY_WITH_TIMEOUT(model.nativeReady(), 5000);
    QCOMPARE(content->statusLabel()->text(), Texts::kChooseDumpFolder);
    QVERIFY(!play->isEnabled());

    content->dumpRow()->button()->click();
    QTRY_COMPARE_WITH_TIMEOUT(content->statusLabel()->text(), Texts::kChooseGame, 5000);
    QVERIFY(alerts->shown.isEmpty());
    QVERIFY(play->isEnabled());

    // Skipping leaves the function here, so the checks on choosing a folder still count on a
    // machine without a display.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        QSKIP("the engine's window needs a display (run under xvfb-run)");
    }
    // The engine's window shows, centred, on the display that the presenter's
    // tests read their windows back from.
    const Test::WindowTurn turn;
    QVERIFY(turn.Held());
    QTest::mouseClick(play, Qt::LeftButton);
    // The run counts as started as soon as the click returns. Without this check the later wait
    // for !running() could pass on a run that never began.
    QVERIFY(model.running());
    QCOMPARE(play->text(), QStringLiteral("Stop"));
    QTRY_VERIFY_WITH_TIMEOUT(content->statusLabel()->text().startsWith(Texts::kPlayingPrefix), 10000);
    // The test does not press Stop; the run has to end by itself within 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!model.running(), 30000);
    QCOMPARE(content->statusLabel()->text(), QStringLiteral("1. The Salt Crown closed."));
    QVERIFY(model.log().contains(QStringLiteral("Engine: Starting 1. The Salt Crown")));
    QCOMPARE(play->text(), QStringLiteral("Play"));
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
