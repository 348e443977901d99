// The update window on Qt's offscreen platform: what each phase shows, the
// keys per phase, the minimum size, and a screenshot of each phase.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app_update_model.h"
#include "style.h"
#include "update_window.h"

using namespace Launcher;
using namespace Launcher::Ui;
using Kind = UpdatePhase::Kind;

namespace {

// A button's text as the button draws it: "&&" is a literal ampersand, a
// single "&" marks the next character as the shortcut and is not drawn.
QString ShownText(const QString& text) {
    // Walks the text once: "A && B" gives "A & B" and "&Close" gives "Close".
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            // The length is tested before the next character is read, so a lone "&" at the very
            // end is simply dropped.
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                shown += u'&';
                ++i;
            }
            continue;
        }
        shown += text[i];
    }
    return shown;
}

} // namespace

// Qt Test runs the private slots as the tests. Each one makes its own model and window and hands
// phases straight to render, so no update check has to run to reach a given phase.
class UpdateWindowTest : public QObject {
    Q_OBJECT

private slots:
    void showsEachPhase();
    void keysFollowThePhase();
    void keepsItsLayoutAtTheMinimumSize();

private:
    // Creates the folder first, because saving an image does not. A failed QVERIFY leaves only
    // this helper: the test is marked as failed, but its caller carries on.
    void screenshot(UpdateWindow& window, const QString& name) {
        QDir().mkpath(TVRC_SCREENSHOTS);
        QVERIFY(window.grab().save(QStringLiteral(TVRC_SCREENSHOTS "/update-%1.png").arg(name)));
    }
};

void UpdateWindowTest::showsEachPhase() {
    AppUpdateModel model;
    UpdateWindow window(model);
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Update Tobin Varrow Collection"));
    QCOMPARE(window.header()->text(), QStringLiteral("Update"));
    // Nothing has been rendered by the test yet, so this is the text the window opens with.
    QCOMPARE(window.detail()->text(), QStringLiteral("Checking for an update\u2026"));
    screenshot(window, "idle");

    // One of three million bytes is 33 percent, and the bar stands at a third of its range.
    window.render({Kind::Downloading, 1'000'000, 3'000'000, {}}, "2.0.0");
    QCOMPARE(window.header()->text(), QStringLiteral("Downloading 2.0.0"));
    QVERIFY(window.detail()->text().endsWith(QStringLiteral(" \u00b7 33%")));
    QVERIFY(window.detail()->text().contains(QStringLiteral(" of ")));
    QCOMPARE(window.progress()->value(), window.progress()->maximum() / 3);
    screenshot(window, "downloading");

    // More bytes received than announced, 3 of 2, is held at 100 percent and the bar at its
    // maximum.
    window.render({Kind::Downloading, 3, 2, {}}, "2.0.0");
    QVERIFY(window.detail()->text().endsWith(QStringLiteral(" \u00b7 100%")));
    QCOMPARE(window.progress()->value(), window.progress()->maximum());
    QCOMPARE(ProgressLine(1, 2).right(3), QStringLiteral("50%"));
    QCOMPARE(ProgressLine(1, 200).right(2), QStringLiteral("1%")); // 0.5 rounds away from zero

    // A total of 0 means the size is unknown. A maximum of 0 turns the bar into Qt's busy
    // indicator, and the text shows neither a percentage nor an "of" part.
    window.render({Kind::Downloading, 4096, 0, {}}, "2.0.0");
    QCOMPARE(window.progress()->maximum(), 0);
    QVERIFY(!window.detail()->text().contains(u'%'));
    QVERIFY(!window.detail()->text().contains(QStringLiteral(" of ")));

    window.render({Kind::Preparing, 0, 0, QStringLiteral("Checking the signature\u2026")}, "2.0.0");
    QCOMPARE(window.header()->text(), QStringLiteral("Checking 2.0.0"));
    QCOMPARE(window.detail()->text(), QStringLiteral("Checking the signature\u2026"));
    QCOMPARE(window.progress()->maximum(), 0);
    screenshot(window, "preparing");

    window.render({Kind::Ready}, "2.0.0");
    QCOMPARE(window.header()->text(), QStringLiteral("2.0.0 is ready"));
    QVERIFY(window.relaunchButton()->isVisible());
    QCOMPARE(ShownText(window.relaunchButton()->text()), QStringLiteral("Update & Relaunch"));
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Cancel"));
    QVERIFY(!window.progress()->isVisible());
    screenshot(window, "ready");

    // A long run without spaces cannot wrap between words; the field must still hold the whole
    // message without growing past 120 pixels.
    const QString message = QStringLiteral("The zip could not be opened. ") + QString(600, u'x');
    window.render({Kind::Failed, 0, 0, message}, "2.0.0");
    QCOMPARE(window.header()->text(), QStringLiteral("Update failed"));
    QCOMPARE(window.failure()->toPlainText(), message);
    QVERIFY(window.failure()->isReadOnly());
    QVERIFY(window.failure()->height() <= 120);
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Close"));
    QVERIFY(!window.relaunchButton()->isVisible());
    // Layout changes are applied in the event loop, so the position is polled. With the relaunch
    // button hidden, Close moves to the left margin.
    QTRY_COMPARE(window.cancelButton()->geometry().left(), 20);
    screenshot(window, "failed");
}

void UpdateWindowTest::keysFollowThePhase() {
    AppUpdateModel model;
    UpdateWindow window(model);
    int cancels = 0;
    int relaunches = 0;
    window.onCancel = [&] { ++cancels; };
    window.onRelaunch = [&] { ++relaunches; };
    window.show();
    // Ready is the exception: there Escape does nothing and Return relaunches, while in the other
    // phases Escape cancels and Return does nothing.
    const struct {
        UpdatePhase phase;
        int cancelsOnEscape;
        int relaunchesOnReturn;
    } cases[] = {
        {{Kind::Downloading, 1, 3, {}}, 1, 0},
        {{Kind::Preparing, 0, 0, QStringLiteral("Unzipping 2.0.0\u2026")}, 1, 0},
        {{Kind::Ready}, 0, 1},
        {{Kind::Failed, 0, 0, QStringLiteral("Update failed.")}, 1, 0},
        {{Kind::Checking}, 1, 0},
    };
    for (const auto& c : cases) {
        // Both counters start at 0 for each phase, and both keys are always pressed, so a key that
        // acts in the wrong phase shows up too.
        cancels = relaunches = 0;
        window.render(c.phase, QStringLiteral("2.0.0"));
        QTest::keyClick(&window, Qt::Key_Escape);
        QTest::keyClick(&window, Qt::Key_Return);
        QCOMPARE(cancels, c.cancelsOnEscape);
        QCOMPARE(relaunches, c.relaunchesOnReturn);
    }
    // Escape is ignored in this phase, but a click on Cancel must still work.
    window.render({Kind::Ready}, QStringLiteral("2.0.0"));
    cancels = relaunches = 0;
    window.relaunchButton()->click();
    window.cancelButton()->click();
    QCOMPARE(relaunches, 1);
    QCOMPARE(cancels, 1);
}

void UpdateWindowTest::keepsItsLayoutAtTheMinimumSize() {
    AppUpdateModel model;
    UpdateWindow window(model);
    QCOMPARE(window.minimumSize(), QSize(420, 200));
    window.render({Kind::Ready}, QStringLiteral("2.0.0"));
    window.show();
    window.resize(420, 200);
    // The window system may apply the new size later, so the test waits for it before it reads any
    // geometry.
    QTRY_COMPARE(window.size(), QSize(420, 200));
    QCOMPARE(window.header()->geometry().top(), 20);
    // QRect::bottom is top plus height minus 1, so a 20 pixel margin in a window 200 high puts it
    // at 179.
    QCOMPARE(window.relaunchButton()->geometry().bottom(), 200 - 20 - 1);
    QCOMPARE(window.relaunchButton()->geometry().left(), 20);
}

QTEST_MAIN(UpdateWindowTest)
#include "update_window_test.moc"
