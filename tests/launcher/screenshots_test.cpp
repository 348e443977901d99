// Pictures of the launcher's windows for a person to look at: the main
// window, the global settings window and the credits page, saved as PNG
// files in the build folder's "screenshots". Runs on the display that
// xvfb-run provides.
#include <QDir>
#include <QPainter>
#include <QTest>

#include "application.h"
#include "common/window_turn.h"
#include "content_view.h"
#include "launcher_model.h"
#include "settings_form.h"
#include "view_pieces.h"
#include "window_harness.h"

using namespace Launcher;
using namespace Launcher::Ui;
using namespace LauncherTest;

namespace {

// A stand-in for a dump's own icon: a dusk sky over dunes.
QImage DumpIcon() {
    QImage image(512, 512, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 512);
    sky.setColorAt(0, QColor(0x2b, 0x3a, 0x67));
    sky.setColorAt(0.6, QColor(0xe0, 0x8e, 0x5a));
    sky.setColorAt(1, QColor(0x6b, 0x3e, 0x26));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0x3a, 0x24, 0x18));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(140, 560), 320, 200);
    painter.drawEllipse(QPoint(430, 600), 260, 200);
    return image;
}

bool Save(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(TVRC_SCREENSHOTS));
    return window->grab().save(QDir(QStringLiteral(TVRC_SCREENSHOTS)).filePath(name));
}

} // namespace

class Screenshots : public QObject {
    Q_OBJECT

private slots:
    void windows_data();
    void windows();
};

void Screenshots::windows_data() {
    QTest::addColumn<QString>("appearance");
    QTest::newRow("light") << QStringLiteral("light");
    QTest::newRow("dark") << QStringLiteral("dark");
}

void Screenshots::windows() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        QSKIP("screenshots are taken on a display (run under xvfb-run)");
    }
    QFETCH(QString, appearance);
    // The presenter's tests read their windows back from the same display.
    const Test::WindowTurn turn;
    QVERIFY(turn.Held());
    WindowHarness harness;
    QDir().mkpath(harness.dump() + QStringLiteral("/sce_sys"));
    QVERIFY(DumpIcon().save(harness.dump() + QStringLiteral("/sce_sys/icon0.png")));
    PortSettings settings;
    settings.appearance = appearance;
    settings.showLog = true;
    WindowHarness::writeFile(harness.settingsFile(), EncodeSettings(settings));
    harness.platform.defaults->setValue(Texts::kDumpBookmark, harness.dump().toUtf8());

    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_COMPARE(app.model().status(), Texts::kSomeFilesMissing);
    app.model().appendLog(QStringLiteral("Engine: Starting 1. The Salt Crown\nGame: guest image loaded\n"));
    window->content()->optionsFoldout()->header()->click();
    ContentView* content = window->content();
    QTRY_COMPARE(content->height(), qCeil(content->contentHeight()));
    QTest::qWait(300);
    QVERIFY(Save(window, QStringLiteral("main-%1.png").arg(appearance)));

    app.openWindow(Scenes::kGameSettings);
    SettingsWindow* settingsWindow = app.globalSettingsWindow();
    QVERIFY(QTest::qWaitForWindowExposed(settingsWindow));
    QTest::qWait(100);
    QVERIFY(Save(settingsWindow, QStringLiteral("settings-%1.png").arg(appearance)));

    app.model().setShowCredits(true);
    QTest::qWait(100);
    QVERIFY(Save(window, QStringLiteral("credits-%1.png").arg(appearance)));
}

QTEST_MAIN(Screenshots)
#include "screenshots_test.moc"
