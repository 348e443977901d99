// The launcher's windows on Qt's offscreen platform: the shared pieces, the
// game cards, the settings form, the main window's hand-offs, the credits
// page and the application's windows.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "app_update_model.h"
#include "application.h"
#include "appearance.h"
#include "content_view.h"
#include "credits_page.h"
#include "game_card.h"
#include "launcher_options.h"
#include "platform_desktop.h"
#include "settings_form.h"
#include "view_pieces.h"
#include "window_harness.h"

using namespace Launcher;
using namespace Launcher::Ui;
using namespace LauncherTest;

namespace {

QString Lines(int first, int count) {
    QStringList lines;
    for (int i = first; i < first + count; ++i) {
        lines.append(QStringLiteral("line %1").arg(i));
    }
    return lines.join(u'\n');
}

// Adopts the harness's dump and waits until the inspection and the engine
// probe have answered.
void Inspect(LauncherModel& model, const WindowHarness& harness) {
    model.detectNative();
    model.adoptDump(harness.dump(), false);
    model.inspect();
    QTRY_VERIFY(model.nativeReady());
    // This status is the expected end and not an error: the harness reports f3 as incomplete for
    // any dump.
    QTRY_COMPARE(model.status(), Texts::kSomeFilesMissing);
}

// Presses the segment that stands for a value, the way a player would, so the control's own
// signals carry the change. A missing control or segment is recorded as a failure, but the calling
// test goes on after it.
void Click(SegmentedControl* control, const QString& value) {
    QVERIFY(control);
    QAbstractButton* segment = control->segment(value);
    QVERIFY2(segment, qPrintable(value));
    segment->click();
}

} // namespace

// Qt Test runs the private slots one after another in one process. A test that needs a launcher
// makes its own WindowHarness and declares it before the model or application, so that these are
// destroyed while the folder and the fakes still exist. What belongs to the whole process, such as
// the application's palette, is shared between the tests.
class WindowsTest : public QObject {
    Q_OBJECT

private slots:
    void logTextFollowsOnlyAReaderAtTheEnd();
    void windowHeightMovesTheBottomEdge();
    void foldoutToggledTwiceEndsClosed();
    void coverSourcesInOrder();
    void playButtonsFollowTheRunAndTheUpdateCheck();
    void settingsFormWritesThroughToLauncherJson();
    void settingsFormRowsFollowTheRecord();
    void perGameFormWritesTheGamesRecord();
    void logPaneCopiesSavesAndClears();
    void requestFlagsOpenWindowsAndReset();
    void menuFollowsPerGameSettingsAndTheRun();
    void creditsPageClosesOnEscapeAndClose();
    void settingsWindowsCloseOnEscapeAndClose();
    void folderPanelShowsItsMessageAndStartsInTheFolderChosenLast();
    void contentHeightAndWindowFollowTheColumn();
    void appearanceReachesApplicationAndWindows();
    void lastWindowClosedQuits();
    void aNoticeStaysUntilThePlayerPressesOrTypes();
    void mainWindowNamesThisDesktopsKeys();
};

// Appends are imitated by setting a longer text with the same beginning. The log follows the new
// end when the reader was there and nothing is selected; otherwise the scroll position and the
// selection stay.
void WindowsTest::logTextFollowsOnlyAReaderAtTheEnd() {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* log = new LogText;
    layout->addWidget(log);
    // Low enough that 60 lines overflow it; without a scroll range the checks below would compare
    // zero with zero.
    host.resize(300, 120);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QScrollBar* bar = log->verticalScrollBar();

    log->setText(Lines(0, 60));
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    log->setText(Lines(0, 80));
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up by more than the slack: the place is kept.
    const int place = bar->maximum() - 3 * LogText::kFollowSlack;
    bar->setValue(place);
    log->setText(Lines(0, 100));
    QCOMPARE(bar->value(), place);
    // The 20 added lines moved the maximum down, so an unchanged value now lies before the end.
    QVERIFY(bar->value() < bar->maximum());

    // A selection survives an append, even at the end.
    QTextCursor cursor(log->document());
    cursor.setPosition(5);
    cursor.setPosition(15, QTextCursor::KeepAnchor);
    log->setTextCursor(cursor);
    // Set after the selection, because setting a text cursor may scroll the view to it.
    bar->setValue(bar->maximum());
    const int end = bar->maximum();
    log->setText(Lines(0, 120));
    QCOMPARE(log->textCursor().selectionStart(), 5);
    QCOMPARE(log->textCursor().selectionEnd(), 15);
    // The bar stands at the old end, not at the new one: following would have taken the reader
    // away from the selection.
    QCOMPARE(bar->value(), end);

    // The log was cleared below the selection: nothing is restored.
    log->setText(QStringLiteral("ab"));
    // The new text has two characters, so positions 5 and 15 no longer exist in it.
    QVERIFY(!log->textCursor().hasSelection());
    QCOMPARE(log->toPlainText(), QStringLiteral("ab"));
}

// A height that is set is handled later and ends with the updated signal, whether or not the
// height was applied. The test tells three results apart: a request that is not applied, one that
// is recorded without resizing, and one that moves the bottom edge.
void WindowsTest::windowHeightMovesTheBottomEdge() {
    QWidget orphan;
    auto* loose = new WindowHeight(&orphan);
    QSignalSpy looseDone(loose, &WindowHeight::updated);
    loose->setHeight(500);
    // wait() counts only signals that arrive after it is called, so this also requires the update
    // to come from the event loop and not from within setHeight().
    QVERIFY(looseDone.wait());
    // The parent was never shown, so the update finishes without an applied height.
    QVERIFY(!loose->applied());

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Without margins the content is exactly as high as the window, so the heights below can be
    // compared directly.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    layout->addWidget(content);
    auto* piece = new WindowHeight(content);
    window.setGeometry(100, 120, 800, 499);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(content->height(), 499);
    QSignalSpy done(piece, &WindowHeight::updated);

    piece->setHeight(200);
    QVERIFY(done.wait());
    // The signal came, but 200 was not taken over; updated alone does not mean that a height was
    // applied.
    QVERIFY(!piece->applied());

    piece->setHeight(500);
    QVERIFY(done.wait());
    QCOMPARE(piece->applied(), 500.0);
    // The height counts as applied although the content stays at 499: a difference of one pixel
    // does not resize the window.
    QCOMPARE(content->height(), 499);

    piece->setHeight(503);
    QVERIFY(done.wait());
    QCOMPARE(piece->applied(), 503.0);
    // Four pixels more than the content has do resize it. The top stays at 120, so the bottom edge
    // moves from 619 to 623.
    QTRY_COMPARE(content->height(), 503);
    QCOMPARE(window.geometry().top(), 120);
    // The applied height also becomes the window's minimum height, beside a minimum width of 720.
    QCOMPARE(window.minimumSize(), QSize(720, 503));
}

// The expanded state changes with the click itself, while the content's visibility and the
// header's turn may reach their final values later. That is why the state is checked at once and
// the end of a closing or opening is waited for.
void WindowsTest::foldoutToggledTwiceEndsClosed() {
    auto* content = new QLabel(QStringLiteral("inside"));
    Foldout foldout(QStringLiteral("Launcher options"), content);
    QSignalSpy changes(&foldout, &Foldout::expandedChanged);
    foldout.show();
    QVERIFY(QTest::qWaitForWindowExposed(&foldout));

    QTest::mouseClick(foldout.header(), Qt::LeftButton);
    QVERIFY(foldout.isExpanded());
    QVERIFY(content->isVisible());
    // The second click follows without a wait, so it may arrive while the opening is still in
    // progress.
    QTest::mouseClick(foldout.header(), Qt::LeftButton);
    QVERIFY(!foldout.isExpanded());
    // One signal for each click; the quick reversal neither swallows one nor adds another.
    QCOMPARE(changes.size(), 2);
    QTRY_VERIFY(!content->isVisible());
    // The turn runs from 0.0 when closed to 1.0 when open, and it is back at 0.0 by the time the
    // content is hidden.
    QCOMPARE(foldout.header()->turn(), 0.0);
    QCOMPARE(foldout.header()->accessibleDescription(), QStringLiteral("Collapsed"));

    QTest::mouseClick(foldout.header(), Qt::LeftButton);
    QTRY_COMPARE(foldout.header()->turn(), 1.0);
    QVERIFY(content->isVisible());
    QCOMPARE(foldout.header()->accessibleDescription(), QStringLiteral("Expanded"));
}

// Adds the sources one by one from the weakest to the strongest: the placeholder, the dump's own
// icon, then the cover in the launcher's resources. The last check takes the resources away again
// and falls back to the icon.
void WindowsTest::coverSourcesInOrder() {
    WindowHarness harness;
    const QString resources = *harness.bundle->resources;
    QCOMPARE(LoadCover(resources, std::nullopt, QStringLiteral("f1")).source, CoverSource::Placeholder);

    QImage icon(40, 20, QImage::Format_RGB32);
    icon.fill(Qt::red);
    // QImage::save() does not create folders, so the one for the icon has to exist first.
    QDir().mkpath(harness.dump() + QStringLiteral("/sce_sys"));
    QVERIFY(icon.save(harness.dump() + QStringLiteral("/sce_sys/icon0.png")));
    QCOMPARE(LoadCover(resources, harness.dump(), QStringLiteral("f1")).source, CoverSource::DumpIcon);

    // A file that is not an image falls through to the dump's icon.
    WindowHarness::writeFile(resources + QStringLiteral("/covers/f1.jpg"), "not an image");
    QCOMPARE(LoadCover(resources, harness.dump(), QStringLiteral("f1")).source, CoverSource::DumpIcon);
    // Replaces the unreadable text under the same name, so the only thing that changed since the
    // last check is that the file is now an image.
    QVERIFY(icon.save(resources + QStringLiteral("/covers/f1.jpg"), "JPG"));
    QCOMPARE(LoadCover(resources, harness.dump(), QStringLiteral("f1")).source, CoverSource::Bundle);
    QCOMPARE(LoadCover(std::nullopt, harness.dump(), QStringLiteral("f1")).source, CoverSource::DumpIcon);
}

// Takes the three cards and the options through one run: nothing inspected, inspected, a game
// running, an update check during the run, and stopped. The cards are built directly on a model,
// without the main window, and the recording opener takes the place of real windows.
void WindowsTest::playButtonsFollowTheRunAndTheUpdateCheck() {
    WindowHarness harness;
    LauncherModel model(harness.platform);
    AppUpdateModel updates;
    RecordingOpener opener;
    QList<GameCard*> cards;
    QWidget host;
    auto* layout = new QHBoxLayout(&host);
    for (const GameRow& row : model.games()) {
        // The cards keep the model's order, so the indexes 0, 1 and 2 stand for f1, f2 and f3
        // below. The host is declared after the model, the updates and the opener, so the cards it
        // owns are destroyed before the objects they were given.
        cards.append(new GameCard(row, model, updates, opener));
        layout->addWidget(cards.last());
    }
    LauncherOptions options(model);

    // Nothing inspected yet: dimmed covers, no gear, no note, nothing to play.
    for (GameCard* card : cards) {
        QVERIFY(!card->playButton()->isEnabled());
        QCOMPARE(card->cover()->coverOpacity(), 0.35);
        QCOMPARE(card->cover()->source(), CoverSource::Placeholder);
        // The host is never shown, so isVisible() would be false for every child. isHidden() tells
        // whether the widget itself was hidden.
        QVERIFY(card->settingsButton()->isHidden());
        QVERIFY(card->note()->isHidden());
    }
    model.setPerGame(true);
    for (GameCard* card : cards) {
        QVERIFY(!card->settingsButton()->isHidden());
    }
    cards[1]->settingsButton()->click();
    // value(0) gives an empty pair when nothing was opened, so a missing request fails the
    // comparison instead of reading past the list.
    QCOMPARE(opener.opened.value(0).first, Scenes::kGameSettingsGame);
    QCOMPARE(opener.opened.value(0).second, QStringLiteral("f2"));
    QCOMPARE(cards[1]->settingsButton()->toolTip(), QStringLiteral("2. The Glass Pass settings"));

    Inspect(model, harness);
    QVERIFY(cards[0]->playButton()->isEnabled());
    QVERIFY(cards[1]->playButton()->isEnabled());
    QVERIFY(!cards[2]->playButton()->isEnabled());
    QCOMPARE(cards[2]->note()->text(), QStringLiteral("Missing f3data"));
    QVERIFY(!cards[2]->note()->isHidden());
    QVERIFY(cards[0]->note()->isHidden());
    QCOMPARE(cards[0]->cover()->coverOpacity(), 1.0);

    cards[1]->playButton()->click();
    QVERIFY(model.running());
    QCOMPARE(cards[1]->playButton()->text(), QStringLiteral("Stop"));
    QVERIFY(cards[1]->playButton()->isEnabled());
    QVERIFY(!cards[0]->playButton()->isEnabled());
    QVERIFY(!cards[2]->playButton()->isEnabled());
    // The log level and the HUD are locked during a run, while the appearance and the log's
    // visibility can still be changed.
    QVERIFY(!options.logLevel()->isEnabled());
    QVERIFY(!options.metalHUD()->isEnabled());
    QVERIFY(options.appearance()->isEnabled());
    QVERIFY(options.showLog()->isEnabled());

    // A running update check disables every button, Stop included.
    std::function<void()> answer;
    updates.setFeed([&](const QString&, QObject*, std::function<void(UpdateCheck)> answered) {
        // The feed only stores its answer as a function to call, so the test decides how long the
        // check lasts and can look at the buttons in the meantime.
        answer = [answered] { answered(UpdateAnswer::Current{QStringLiteral("1.0")}); };
    });
    updates.check();
    for (GameCard* card : cards) {
        // The buttons are already disabled here, before the feed has necessarily been asked; the
        // wait below is for that question.
        QVERIFY(!card->playButton()->isEnabled());
    }
    QTRY_VERIFY(bool(answer));
    answer();
    // The game is still running, so the end of the check gives back its Stop button.
    QVERIFY(cards[1]->playButton()->isEnabled());

    cards[1]->playButton()->click();
    // The click asks the process to end; the model reports the end only once the event loop has
    // seen it.
    QTRY_VERIFY(!model.running());
    QCOMPARE(cards[1]->playButton()->text(), QStringLiteral("Play"));
    QVERIFY(cards[0]->playButton()->isEnabled());
    QVERIFY(options.logLevel()->isEnabled());
}

// Operates each control as a player would and then reads launcher.json again, so a change that
// reached only the model or the form would fail. The order matters: several checks depend on the
// preset that an earlier step left behind.
void WindowsTest::settingsFormWritesThroughToLauncherJson() {
    WindowHarness harness;
    LauncherModel model(harness.platform);
    // Without a game's id the form edits the global record.
    PortSettingsView form(model, std::nullopt);
    SegmentedControl* preset = form.segmented(QStringLiteral("Preset"));
    QCOMPARE(preset->accessibleName(), QStringLiteral("Quality"));
    // The four are the presets that can be chosen; "custom" is added as a fifth only while it is
    // the stored value.
    QCOMPARE(preset->choices().size(), 4);

    Click(preset, QStringLiteral("high"));
    QCOMPARE(harness.stored().qualityPreset, QStringLiteral("high"));
    // A preset also writes the fields it stands for, here the resolution.
    QCOMPARE(harness.stored().resolution, QStringLiteral("2560x1440"));
    QCOMPARE(preset->value(), QStringLiteral("high"));

    // Re-picking the stored resolution still marks the preset custom.
    form.popUp(QStringLiteral("Resolution"))->pick(QStringLiteral("2560x1440"));
    QCOMPARE(harness.stored().qualityPreset, QStringLiteral("custom"));
    QCOMPARE(preset->choices().size(), 5);
    QCOMPARE(preset->value(), QStringLiteral("custom"));
    Click(preset, QStringLiteral("medium"));
    // Choosing a real preset takes the "custom" segment away again.
    QCOMPARE(preset->choices().size(), 4);
    form.popUp(QStringLiteral("Resolution"))->pick(QStringLiteral("1280x720"));
    QCOMPARE(harness.stored().resolution, QStringLiteral("1280x720"));
    QCOMPARE(harness.stored().qualityPreset, QStringLiteral("custom"));

    // Enhancements and game rows leave the preset alone.
    Click(preset, QStringLiteral("low"));
    Click(form.segmented(QStringLiteral("Texture filtering")), QStringLiteral("0"));
    form.toggle(QStringLiteral("No depth of field"))->click();
    form.popUp(QStringLiteral("Game language"))->pick(QStringLiteral("25"));
    form.toggle(QStringLiteral("Unlock all chapters"))->click();
    PortSettings stored = harness.stored();
    QCOMPARE(stored.qualityPreset, QStringLiteral("low"));
    QCOMPARE(stored.anisotropy, QStringLiteral("0"));
    QVERIFY(stored.noDOF);
    QCOMPARE(stored.language, QStringLiteral("25"));
    QVERIFY(stored.unlock);

    // Sharpening folds two fields into one choice.
    Click(form.segmented(QStringLiteral("Sharpening")), QStringLiteral("off"));
    stored = harness.stored();
    QVERIFY(!stored.rcas);
    // Switching off clears only the flag; the strength still equals that of a fresh record.
    QCOMPARE(stored.rcasStrength, PortSettings{}.rcasStrength);
    QCOMPARE(stored.qualityPreset, QStringLiteral("custom"));
    Click(form.segmented(QStringLiteral("Sharpening")), QStringLiteral("50"));
    // One choice sets both fields: "50" turns sharpening on and stores 50 as its strength.
    QVERIFY(harness.stored().rcas);
    QCOMPARE(harness.stored().rcasStrength, QStringLiteral("50"));

    // One segmented row: its label, the value to press and the field of the record that must then
    // hold the same text. The pointer to member lets one loop check different fields.
    struct Pick {
        const char* row;
        const char* value;
        QString PortSettings::*field;
    };
    // "Idle game threads" appears twice so that both of its values are written; "off" is then a
    // change from the "on" before it.
    const Pick picks[] = {
        {"Frames queued", "0", &PortSettings::framesQueued},
        {"Idle game threads", "on", &PortSettings::jobSleep},
        {"Idle game threads", "off", &PortSettings::jobSleep},
        {"Display mode", "borderless", &PortSettings::displayMode},
        {"Aspect ratio", "21:9", &PortSettings::aspect},
    };
    for (const Pick& pick : picks) {
        Click(form.segmented(QString::fromLatin1(pick.row)), QString::fromLatin1(pick.value));
        QCOMPARE(harness.stored().*pick.field, QString::fromLatin1(pick.value));
    }
    form.popUp(QStringLiteral("Upscaling quality"))->pick(QStringLiteral("ultra"));
    QCOMPARE(harness.stored().upscale, QStringLiteral("ultra"));
    form.toggle(QStringLiteral("VSync"))->click();
    // One click inverts the switch, so this holds because VSync was on before it.
    QVERIFY(!harness.stored().vsync);
}

// Looks at the other direction: what the form shows for a given record, including which rows
// appear and what a control does with a value it has no entry for.
void WindowsTest::settingsFormRowsFollowTheRecord() {
    WindowHarness harness;
    LauncherModel model(harness.platform);
    PortSettingsView form(model, std::nullopt);
    QCOMPARE(form.sectionTitles(),
             QStringList({QStringLiteral("Quality"), QStringLiteral("Performance"),
                          QStringLiteral("Enhancements"), QStringLiteral("Game")}));

    // An upscaler and whether the rows for its quality and for anti-aliasing are shown with it.
    // "off" hides the quality row, "fsr3" hides anti-aliasing, and "fsr1" shows both.
    struct Case {
        const char* upscaler;
        bool quality;
        bool antiAliasing;
    };
    for (const Case& c : {Case{"off", false, true}, Case{"fsr1", true, true}, Case{"fsr3", true, false}}) {
        Click(form.segmented(QStringLiteral("Upscaling")), QString::fromLatin1(c.upscaler));
        QCOMPARE(form.rowShown(QStringLiteral("Upscaling quality")), c.quality);
        QCOMPARE(form.rowShown(QStringLiteral("Anti-aliasing")), c.antiAliasing);
    }

    // Values the form does not offer select nothing and stay stored.
    PortSettings odd = model.settings();
    odd.fpsLimit = QStringLiteral("144");
    odd.rcas = true;
    odd.rcasStrength = QStringLiteral("60");
    odd.upscaler = QStringLiteral("fsr4");
    // Set on the model while the form is open, so the checks below also show that the form follows
    // changes it did not make itself.
    model.setSettings(odd);
    // An empty selection here means that the stored value is not on offer; it must not lead the
    // form to write one of its own.
    QVERIFY(!form.popUp(QStringLiteral("Frame rate limit"))->value());
    QVERIFY(!form.segmented(QStringLiteral("Sharpening"))->value());
    QVERIFY(!form.segmented(QStringLiteral("Upscaling"))->value());
    QCOMPARE(harness.stored().fpsLimit, QStringLiteral("144"));
    // Entries are counted from zero, so this is the sixth one; its text carries a star after the
    // number.
    QCOMPARE(form.popUp(QStringLiteral("Frame rate limit"))->itemText(5), QStringLiteral("60 \u2605"));
}

// Three forms share one model: two for games and one for the global record. A change made in one
// of them must reach its own record only.
void WindowsTest::perGameFormWritesTheGamesRecord() {
    WindowHarness harness;
    LauncherModel model(harness.platform);
    // Switched on before the forms are built, so that the games have records of their own to edit.
    model.setPerGame(true);
    PortSettingsView first(model, QStringLiteral("f1"));
    PortSettingsView second(model, QStringLiteral("f2"));
    PortSettingsView global(model, std::nullopt);
    for (const char* row : {"No depth of field", "Sharper lamp shadows (experimental)",
                            "Full-resolution textures (experimental)"}) {
        // These three rows are left out for f1 but stay in the global form, which is not tied to
        // one game.
        QVERIFY(!first.rowShown(QString::fromUtf8(row)));
        QVERIFY(second.rowShown(QString::fromUtf8(row)));
        QVERIFY(global.rowShown(QString::fromUtf8(row)));
    }
    QVERIFY(first.rowShown(QStringLiteral("Stretch movies to the screen")));

    Click(second.segmented(QStringLiteral("Preset")), QStringLiteral("ultra"));
    const PortSettings stored = harness.stored();
    // The games' records are optional; this check keeps the lookups below from reading an empty
    // value.
    QVERIFY(stored.games);
    QCOMPARE(stored.games->at(QStringLiteral("f2")).qualityPreset, QStringLiteral("ultra"));
    QCOMPARE(stored.games->at(QStringLiteral("f1")).qualityPreset, QStringLiteral("medium"));
    // The global preset and that of f1 keep "medium", although f2 went to "ultra".
    QCOMPARE(stored.qualityPreset, QStringLiteral("medium"));
    QCOMPARE(second.segmented(QStringLiteral("Preset"))->value(), QStringLiteral("ultra"));
    QCOMPARE(first.segmented(QStringLiteral("Preset"))->value(), QStringLiteral("medium"));
}

// The save panel is a fake that holds each request until finish() is called. This lets the test
// put events between the click and the player's answer, and play a cancelled and a failing save.
void WindowsTest::logPaneCopiesSavesAndClears() {
    WindowHarness harness;
    LauncherModel model(harness.platform);
    LogPane pane(model);
    QVERIFY(!pane.copyButton()->isEnabled());
    QVERIFY(!pane.placeholder()->isHidden());

    model.appendLog(QStringLiteral("Engine: first line\n"));
    QVERIFY(pane.copyButton()->isEnabled());
    QVERIFY(pane.placeholder()->isHidden());
    pane.copyButton()->click();
    QCOMPARE(harness.clipboard->text, model.log());

    // The log of the moment of the click is saved.
    const QString atClick = model.log();
    pane.saveButton()->click();
    QCOMPARE(harness.savePanel->requests.value(0).title, QStringLiteral("Save log"));
    QCOMPARE(harness.savePanel->requests.value(0).fileName, QStringLiteral("tobin-varrow-collection-log.txt"));
    // Added while the panel is open; this line must not appear in the saved file.
    model.appendLog(QStringLiteral("Engine: later line\n"));
    const QString saved = harness.root.filePath(QStringLiteral("saved.txt"));
    harness.savePanel->finish(saved);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), atClick);

    const QString status = model.status();
    pane.saveButton()->click();
    // No file name stands for a cancelled panel. The short wait gives a status change that was
    // queued the chance to show up before the comparison.
    harness.savePanel->finish(std::nullopt);
    QTest::qWait(1);
    QCOMPARE(model.status(), status);

    pane.saveButton()->click();
    harness.savePanel->finish(harness.root.filePath(QStringLiteral("missing/folder/log.txt")));
    // The folder does not exist, so the save fails. The message comes through the event loop: the
    // status is still the old one right after the answer, and the next line waits for the new one.
    QCOMPARE(model.status(), status);
    QTRY_COMPARE(model.status(), QStringLiteral("Could not save the log."));

    pane.clearButton()->click();
    QVERIFY(model.log().isEmpty());
    QVERIFY(!pane.placeholder()->isHidden());
}

// The model asks for windows by raising a flag or naming a game. The application opens the window
// and takes the request back within the same call, so the same request can be made again later.
void WindowsTest::requestFlagsOpenWindowsAndReset() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    LauncherModel& model = app.model();

    model.setShowGameSettings(true);
    QVERIFY(!model.showGameSettings());
    // A QPointer becomes null when its window is deleted, which is how the test sees that closing
    // also destroys it.
    QPointer<SettingsWindow> global = app.globalSettingsWindow();
    QVERIFY(global && global->isVisible());
    QCOMPARE(global->windowTitle(), QStringLiteral("Game Settings"));
    global->close();
    QTRY_VERIFY(!global);
    model.setShowGameSettings(true);
    // Only works because the flag was reset the first time: setting one that is still raised would
    // be no change. The window is a new one, as the first was deleted.
    QVERIFY(app.globalSettingsWindow() && app.globalSettingsWindow()->isVisible());

    model.setGameSettingsRequest(QStringLiteral("f2"));
    QVERIFY(!model.gameSettingsRequest());
    SettingsWindow* second = app.gameSettingsWindow(QStringLiteral("f2"));
    QVERIFY(second);
    QCOMPARE(second->windowTitle(), QStringLiteral("Game Settings \u2014 2. The Glass Pass"));
    QCOMPARE(second->form()->gameID(), QStringLiteral("f2"));
    model.setGameSettingsRequest(QStringLiteral("f2"));
    // A second request for a game whose window is open gives the same window and not a second one.
    QCOMPARE(app.gameSettingsWindow(QStringLiteral("f2")), second);

    app.openWindow(Scenes::kGameSettingsGame, QStringLiteral("f9"));
    // An id that no game has still gets a window, titled with the id itself.
    QCOMPARE(app.gameSettingsWindow(QStringLiteral("f9"))->windowTitle(),
             QStringLiteral("Game Settings \u2014 f9"));

    // The main window's own button opens the global window directly.
    ContentView* content = window->content();
    QVERIFY(!content->gameSettingsButton()->isHidden());
    model.setPerGame(true);
    // With settings per game, the global button and the display mode row are hidden in the main
    // window; both return when the mode is switched off.
    QVERIFY(content->gameSettingsButton()->isHidden());
    QVERIFY(content->options()->displayModeRow()->isHidden());
    model.setPerGame(false);
    QVERIFY(!content->gameSettingsButton()->isHidden());
    QVERIFY(!content->options()->displayModeRow()->isHidden());
}

// Compares the menu's entries with the model's state as settings per game, an update check and a
// running game come and go. The footer's update button must agree with the menu item throughout.
void WindowsTest::menuFollowsPerGameSettingsAndTheRun() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    AppMenu* menu = window->appMenu();
    auto texts = [menu] {
        QStringList texts;
        for (QAction* action : menu->actions()) {
            // A doubled ampersand is how Qt writes a literal one in a menu text. The replacement
            // works on a copy, so the action keeps its own text.
            texts.append(action->isSeparator() ? QStringLiteral("-") : action->text().replace(QStringLiteral("&&"), QStringLiteral("&")));
        }
        return texts;
    };
    QStringList expected{menu->aboutAction()->text(), QStringLiteral("-"), kGameSettingsItem,
                         kCheckForUpdates, kOpenSaveFolder, kCreditsAndLicenses};
    // Only the beginning of the menu is compared; entries after these six are not checked here.
    QCOMPARE(texts().mid(0, expected.size()), expected);

    app.model().setPerGame(true);
    // Entry 2, after the about item and the separator, turns from a plain item into a submenu with
    // the games. The other entries keep their places.
    expected[2] = kGameSettingsMenu;
    QCOMPARE(texts().mid(0, expected.size()), expected);
    QMenu* games = menu->action(kGameSettingsMenu)->menu();
    QVERIFY(games);
    QStringList titles;
    for (QAction* action : games->actions()) {
        titles.append(action->text());
    }
    QCOMPARE(titles, QStringList({QStringLiteral("1. The Salt Crown"), QStringLiteral("2. The Glass Pass"),
                                  QStringLiteral("3. The Ash Veil")}));
    // The third entry is f3. Its request has already been taken back when trigger() returns.
    games->actions()[2]->trigger();
    QVERIFY(app.gameSettingsWindow(QStringLiteral("f3")));
    QVERIFY(!app.model().gameSettingsRequest());

    menu->action(kCreditsAndLicenses)->trigger();
    QVERIFY(app.model().showCredits());
    QVERIFY(window->content()->creditsPage());

    // A check under way disables the menu item and the footer button.
    std::function<void()> answer;
    app.updates().setFeed([&](const QString&, QObject*, std::function<void(UpdateCheck)> answered) {
        // As in the test of the play buttons, the answer is held back so that the check stays
        // under way until it is called.
        answer = [answered] { answered(UpdateAnswer::Current{QStringLiteral("1.0")}); };
    });
    menu->action(kCheckForUpdates)->trigger();
    QVERIFY(!menu->action(kCheckForUpdates)->isEnabled());
    QVERIFY(!window->content()->checkForUpdatesButton()->isEnabled());
    QTRY_VERIFY(bool(answer));
    answer();
    QVERIFY(menu->action(kCheckForUpdates)->isEnabled());

    // A running game disables both without a check, and blocks an installation.
    Inspect(app.model(), harness);
    // The inspection comes first because the model has to know the dump and the engine before a
    // game can be started from them.
    app.model().play(app.model().games()[0]);
    QVERIFY(!menu->action(kCheckForUpdates)->isEnabled());
    QVERIFY(!window->content()->checkForUpdatesButton()->isEnabled());
    // The text itself is the reason the installation is blocked, so it is compared with the one
    // for a running game.
    QCOMPARE(app.updates().installBlock(), Texts::kStopGameBeforeUpdate);
    app.model().stop();
    QTRY_VERIFY(!app.model().running());
    QVERIFY(menu->action(kCheckForUpdates)->isEnabled());
    // The game no longer blocks (the test program's folder is no launcher
    // folder, which blocks on its own).
    QVERIFY(app.updates().installBlock() != Texts::kStopGameBeforeUpdate);
}

// Checks the grid's row arithmetic, the text of the credits, and then the page itself, opened once
// from the footer and once through the model, and closed once with Escape and once with its
// button.
void WindowsTest::creditsPageClosesOnEscapeAndClose() {
    QCOMPARE(GridRows(6, 3).size(), 2);
    QCOMPARE(GridRows(7, 3).size(), 3);
    QCOMPARE(GridRows(7, 3).last().start, 6);
    // Seven cells in three columns give the rows 0 to 3, 3 to 6 and 6 to 7. The end is exclusive,
    // so the last row holds one cell.
    QCOMPARE(GridRows(7, 3).last().end, 7);

    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    ContentView* content = window->content();
    const QList<CreditBlock>& blocks = CreditBlocks(app.model());
    // The version comes from the fake bundle's information, where the harness put 1.4.0.
    QCOMPARE(blocks[5].lines.first().text, QStringLiteral("Version 1.4.0"));
    // Every library the build links, with its licence.
    QStringList libraries;
    for (const CreditBlock& block : blocks) {
        for (const CreditEntry& line : block.lines) {
            libraries.append(line.text);
        }
    }
    const QString all = libraries.join(u'\n');
    const struct {
        const char* name;
        const char* licence;
    } linked[] = {
        {"Qt 6", "LGPL 3.0"},      {"libzip", "BSD 3-Clause"}, {"OpenSSL 3", "Apache 2.0"},
        {"SDL2", "zlib"},          {"FFmpeg", "LGPL 2.1"},     {"Vulkan headers and loader", "Apache 2.0"},
        {"{fmt}", "MIT"},          {"Zydis", "MIT"},           {"xxHash", "BSD 2-Clause"},
        {"Boost", "Boost Software License"}, {"robin-map", "MIT"}, {"Xbyak", "BSD 3-Clause"},
        {"stb_image_write", "MIT"}, {"stb_truetype", "MIT"}, {"nlohmann/json", "MIT"},
        {"Dear ImGui", "MIT"},     {"DejaVu Sans", "Bitstream Vera"}, {"SPIRV-Tools", "Apache 2.0"},
        {"SPIR-V Headers", "MIT"}, {"libX11", "MIT"},
    };
    for (const auto& library : linked) {
        // Asks for the name, a middle dot and the licence in this order on one line: the parts
        // between them may not contain a line break, so a licence from the next entry cannot
        // match. Names are escaped because some, such as "{fmt}", hold characters with a meaning
        // in patterns.
        const QRegularExpression entry(QRegularExpression::escape(QLatin1String(library.name)) +
                                       QStringLiteral("[^\\n]* \u00b7 [^\\n]*") +
                                       QRegularExpression::escape(QLatin1String(library.licence)));
        QVERIFY2(all.contains(entry), library.name);
    }

    content->creditsButton()->click();
    QVERIFY(app.model().showCredits());
    CreditsPage* page = content->creditsPage();
    QVERIFY(page && page->isVisible());
    // The page covers the whole content and is not a window of its own, so Escape is sent to the
    // main window below.
    QCOMPARE(page->geometry(), content->rect());
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!app.model().showCredits());
    QTRY_VERIFY(!content->creditsPage());

    app.model().setShowCredits(true);
    // Fetched again, as the page from the first opening no longer exists.
    page = content->creditsPage();
    // Links open through the desktop with the address the build set.
    const QList<QLabel*> labels = page->findChildren<QLabel*>();
    const auto link = std::find_if(labels.begin(), labels.end(), [](QLabel* label) {
        return label->textFormat() == Qt::RichText;
    });
    // Also guards the next line, which uses the found label.
    QVERIFY(link != labels.end());
    // The signal is emitted by hand, so no position inside the text has to be clicked. The fake
    // workspace records the link and opens nothing.
    emit (*link)->linkActivated(QStringLiteral("https://example.invalid/pc-port"));
    QCOMPARE(harness.workspace->links, QStringList{QStringLiteral("https://example.invalid/pc-port")});
    page->closeButton()->click();
    QVERIFY(!app.model().showCredits());
}

// The settings windows close with their Close button and with the Escape
// key wherever the focus is in them: without a window manager there is no
// title bar to close them with. The main window stays.
void WindowsTest::settingsWindowsCloseOnEscapeAndClose() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Each kind of window is closed in both ways. The name is the message of a failed check, since
    // the loop would otherwise not tell which case it was.
    const struct {
        const char* name;
        std::optional<QString> game;
        bool escape;
    } cases[] = {
        {"global, Escape", std::nullopt, true},
        {"global, Close", std::nullopt, false},
        {"a game's, Escape", QStringLiteral("f2"), true},
        {"a game's, Close", QStringLiteral("f2"), false},
    };
    for (const auto& c : cases) {
        if (c.game) {
            app.openWindow(Scenes::kGameSettingsGame, c.game);
        } else {
            app.openWindow(Scenes::kGameSettings);
        }
        const QPointer<SettingsWindow> settings =
            c.game ? app.gameSettingsWindow(*c.game) : app.globalSettingsWindow();
        QVERIFY2(settings, c.name);
        // A widget has the keyboard focus only in the active window, so the focus check below
        // depends on this wait.
        QVERIFY2(QTest::qWaitForWindowActive(settings), c.name);
        QCOMPARE(settings->closeButton()->text(), QStringLiteral("Close"));
        if (c.escape) {
            // A pop-up control may handle keys itself, so the key is sent from there and not from
            // the window: Escape has to close the window from inside the form too.
            QWidget* resolution = settings->form()->popUp(QStringLiteral("Resolution"));
            QVERIFY2(resolution, c.name);
            resolution->setFocus();
            QTRY_VERIFY2(resolution->hasFocus(), c.name);
            QTest::keyClick(resolution, Qt::Key_Escape);
        } else {
            settings->closeButton()->click();
        }
        // Waits for the deletion and not only for the closing, so the next case starts without the
        // old window.
        QTRY_VERIFY2(!settings, c.name);
        QVERIFY2(window->isVisible(), c.name);
    }
}

// The desktop's folder panel: a short title, the message in full above the
// folders, the prompt on the button that chooses, and the folder chosen last
// (or the nearest one above it that still exists) as where it starts.
void WindowsTest::folderPanelShowsItsMessageAndStartsInTheFolderChosenLast() {
    QTemporaryDir root;
    const QString chosen = QDir(root.path()).filePath(QStringLiteral("Collection"));
    // Creates the chosen folder together with one inside it.
    QVERIFY(QDir().mkpath(chosen + QStringLiteral("/sce_sys")));
    const struct {
        const char* name;
        std::optional<QString> start;
        QString expectedDirectory;
        bool choose;
    } cases[] = {
        {"the folder chosen last", chosen, chosen, true},
        {"a folder chosen last that is gone", chosen + QStringLiteral("/gone/deeper"), chosen, true},
        {"cancelled with Escape", chosen, chosen, false},
    };
    for (const auto& c : cases) {
        const FolderRequest request{Texts::kGameFolder, Texts::kChoosePrompt, Texts::kChooseDumpMessage,
                                    c.start};
        QString title;
        QString message;
        QString directory;
        QString accept;
        bool foldersShown = false;
        // chooseFolder() blocks in a loop of its own, so this has to be scheduled before the call
        // and runs inside it. It only records what it sees: a failing check in here would return
        // with the panel still open.
        QTimer::singleShot(0, [&] {
            QWidget* window = QApplication::activeModalWidget();
            if (window == nullptr) {
                return;
            }
            title = window->windowTitle();
            const QList<QLabel*> labels = window->findChildren<QLabel*>();
            for (QLabel* label : labels) {
                // The message counts only when it is visible and wraps; otherwise the recorded
                // text stays empty and the comparison below fails.
                if (label->text() == request.message && label->isVisible() && label->wordWrap()) {
                    message = label->text();
                }
            }
            auto* dialog = window->findChild<QFileDialog*>();
            if (dialog == nullptr) {
                // Closes the panel so that chooseFolder() returns and the test fails instead of
                // waiting without end.
                window->close();
                return;
            }
            // The file dialog has to be a visible part of the panel's window and not a window
            // beside it.
            foldersShown = dialog->isVisible() && !dialog->isWindow();
            directory = dialog->directory().absolutePath();
            accept = dialog->labelText(QFileDialog::Accept);
            if (c.choose) {
                for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                    if (button->text() == request.prompt && button->isEnabled()) {
                        button->click();
                        return;
                    }
                }
                // No enabled button with the prompt was found. Closing counts as a cancelled
                // choice, which the check of the result reports.
                window->close();
            } else {
                QTest::keyClick(dialog, Qt::Key_Escape);
            }
        });
        FileDialogFolderPanel panel;
        const std::optional<QString> result = panel.chooseFolder(request);
        QCOMPARE(title, Texts::kGameFolder);
        QVERIFY2(foldersShown, c.name);
        QCOMPARE(message, Texts::kChooseDumpMessage);
        QCOMPARE(accept, Texts::kChoosePrompt);
        QCOMPARE(directory, c.expectedDirectory);
        if (c.choose) {
            QVERIFY2(result, c.name);
            // Both sides are compared as absolute paths, so the way the panel writes the folder
            // makes no difference.
            QCOMPARE(QDir(*result).absolutePath(), c.expectedDirectory);
        } else {
            QVERIFY2(!result, c.name);
        }
    }
}

// Follows the column's height through its effects: the content and the window grow with it, the
// window's top stays, and the rows that depend on the dump fill in after an inspection. It ends
// with what a second showing resets.
void WindowsTest::contentHeightAndWindowFollowTheColumn() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    ContentView* content = window->content();
    QTRY_VERIFY(content->contentHeight() > ContentView::kMinimumColumnHeight);
    // The column's height may be a fraction while a widget has whole pixels, so it is rounded up;
    // rounding down would cut off the last row.
    QTRY_COMPARE(content->height(), qCeil(content->contentHeight()));
    QCOMPARE(content->column()->height(), content->height());
    const double closed = content->contentHeight();
    const int top = window->geometry().top();

    PortSettings settings = app.model().settings();
    settings.showLog = true;
    app.model().setSettings(settings);
    // More than 100 above the closed height makes sure that the log pane is counted and that this
    // is not a small change of the layout.
    QTRY_VERIFY(content->contentHeight() > closed + 100);
    QTRY_COMPARE(content->height(), qCeil(content->contentHeight()));
    QCOMPARE(window->geometry().top(), top);
    QVERIFY(content->width() >= ContentView::kMinimumWidth);

    content->reportHeight(160);
    // A report of exactly 160 is ignored and the earlier height stays, whereas 160.5 is taken
    // over.
    QVERIFY(content->contentHeight() > 160);
    content->reportHeight(160.5);
    QCOMPARE(content->contentHeight(), 160.5);

    // The caption line and the Clear button come with their values.
    QVERIFY(content->dumpCaption()->isHidden());
    QVERIFY(content->clearUpdateButton()->isHidden());
    QCOMPARE(content->dumpRow()->pathText(), QStringLiteral("Not chosen"));
    Inspect(app.model(), harness);
    QCOMPARE(content->dumpCaption()->text(), QStringLiteral("CUSA00000 \u00b7 version 01.02"));
    QCOMPARE(content->dumpRow()->pathText(), harness.dump());
    QCOMPARE(content->versionLabel()->text(), QStringLiteral("Version 1.4.0"));

    // Shown again, the content closes the options and runs the start-up again.
    content->optionsFoldout()->header()->click();
    QVERIFY(content->optionsOpen());
    window->hide();
    window->show();
    // Checked without a wait: the options are closed by the time show() returns.
    QVERIFY(!content->optionsOpen());
    QVERIFY(!content->optionsFoldout()->isExpanded());
}

// Changes the stored appearance with both windows open and follows it to the application's
// palette, the windows and the content. A window carries a palette of its own only for an explicit
// choice; with "system" it goes back to inheriting.
void WindowsTest::appearanceReachesApplicationAndWindows() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    ContentView* content = window->content();
    // Opened before the first change, so the test covers a window that exists already and not one
    // that is built in the new colours.
    app.model().setShowGameSettings(true);
    SettingsWindow* settingsWindow = app.globalSettingsWindow();

    auto setAppearance = [&](const QString& appearance) {
        PortSettings settings = app.model().settings();
        settings.appearance = appearance;
        app.model().setSettings(settings);
    };
    setAppearance(QStringLiteral("dark"));
    QCOMPARE(PaletteScheme(QApplication::palette()), Scheme::Dark);
    // Qt sets this attribute on a widget that was given its own palette, and clears it when the
    // widget inherits again.
    QVERIFY(settingsWindow->testAttribute(Qt::WA_SetPalette));
    QCOMPARE(PaletteScheme(settingsWindow->palette()), Scheme::Dark);
    QCOMPARE(content->requestedScheme(), Scheme::Dark);
    QCOMPARE(harness.stored().appearance, QStringLiteral("dark"));

    setAppearance(QStringLiteral("system"));
    QVERIFY(!settingsWindow->testAttribute(Qt::WA_SetPalette));
    QVERIFY(!window->testAttribute(Qt::WA_SetPalette));
    QCOMPARE(PaletteScheme(QApplication::palette()), Scheme::Light);
    QCOMPARE(content->requestedScheme(), Scheme::Light);
    QCOMPARE(PaletteScheme(content->palette()), Scheme::Light);

    // The system turns dark: the content follows, the application keeps
    // following the system on its own.
    harness.platform.defaults->setValue(kInterfaceStyleKey, QStringLiteral("Dark"));
    // The change is played by storing the style in the fake defaults and sending the event that a
    // new theme would bring. sendEvent() delivers it at once, so no wait is needed.
    QEvent theme(QEvent::ThemeChange);
    QCoreApplication::sendEvent(content, &theme);
    QCOMPARE(content->systemScheme(), Scheme::Dark);
    QCOMPARE(PaletteScheme(content->palette()), Scheme::Dark);
    QVERIFY(!window->testAttribute(Qt::WA_SetPalette));

    // A text that is none of the three behaves like "system".
    setAppearance(QStringLiteral("Light"));
    // The capital letter makes the difference: "Light" is not "light", so the system's scheme
    // counts, which has been dark since the step above. Read as a choice, it would have given the
    // light scheme.
    QCOMPARE(content->requestedScheme(), Scheme::Dark);
    QVERIFY(!window->testAttribute(Qt::WA_SetPalette));
    QCOMPARE(SelectedScheme(QStringLiteral("Light")), std::nullopt);
}

// Runs the application's event loop: closing the main window keeps it
// running while a settings window is open; closing that one ends the loop.
void WindowsTest::lastWindowClosedQuits() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    app.openWindow(Scenes::kGameSettings);
    QPointer<SettingsWindow> settingsWindow = app.globalSettingsWindow();
    QVERIFY(QTest::qWaitForWindowExposed(settingsWindow));
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);

    bool runningAfterMainClosed = false;
    // Runs as soon as the event loop below has started, since exec() does not return until the
    // application quits.
    QTimer::singleShot(0, window, [&] {
        window->close();
        // The pause gives a wrong quit the time to happen. The loop would then end before this
        // runs, and runningAfterMainClosed would stay false.
        QTimer::singleShot(20, settingsWindow, [&] {
            runningAfterMainClosed = lastClosed.isEmpty();
            settingsWindow->close();
        });
    });
    // Ends the loop with code 1 after ten seconds, so a launcher that does not quit fails the test
    // instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    bool timedOut = false;
    connect(&guard, &QTimer::timeout, qApp, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(10000);
    const int code = QApplication::exec();
    guard.stop();
    QVERIFY(!timedOut);
    QCOMPARE(code, 0);
    QVERIFY(runningAfterMainClosed);
    // The signal came once, for the settings window, and not already for the main window.
    QCOMPARE(lastClosed.size(), 1);
}

// While a notice stands, a new status is kept behind it. Moving the mouse leaves the notice,
// whereas a press or a key removes it and shows the latest status.
void WindowsTest::aNoticeStaysUntilThePlayerPressesOrTypes() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    LauncherModel& model = app.model();
    QLabel* status = window->content()->statusLabel();

    model.showNotice(QStringLiteral("notice"));
    model.setStatus(QStringLiteral("later"));
    QCOMPARE(status->text(), QStringLiteral("notice"));
    QTest::mouseMove(window->content());
    QCOMPARE(status->text(), QStringLiteral("notice"));
    // Whatever status came last (start-up may still be answering) shows now.
    QTest::mouseClick(status, Qt::LeftButton);
    QVERIFY(!model.hasNotice());
    // Compared with the model's latest status and not with "later", which an answer from the
    // start-up may have replaced by now.
    QCOMPARE(status->text(), model.latestStatus());

    model.showNotice(QStringLiteral("again"));
    QCOMPARE(status->text(), QStringLiteral("again"));
    // The key goes to the window and not to the label, so typing anywhere in it is enough.
    QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(!model.hasNotice());
    QCOMPARE(status->text(), model.latestStatus());
}

// Creates the application and runs the slots of the class. The test defined below it still belongs
// to the run, because the class declares it.
QTEST_MAIN(WindowsTest)
// The help line and the options name the keys and names of this build (the
// game window's Control-Super-F, the desktop's Alt-Tab), not the Mac's.
void WindowsTest::mainWindowNamesThisDesktopsKeys() {
    WindowHarness harness;
    LauncherApp app(harness.platform);
    MainWindow* window = app.openMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->content()->optionsFoldout()->setExpanded(true);
    QStringList texts;
    // The search goes through all levels and includes hidden widgets, so texts that are not on the
    // screen at the moment are checked too.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        texts.append(label->text());
    }
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        texts.append(button->text());
    }
    // The line breaks keep a phrase from being found across the texts of two widgets.
    const QString all = texts.join(u'\n');
    QVERIFY(all.contains(QStringLiteral("Control-Super-F toggles fullscreen.")));
    QVERIFY(all.contains(QStringLiteral("Alt-Tab switches apps.")));
    QVERIFY(all.contains(QStringLiteral("Graphics HUD")));
    for (const char* mac : {"Command", "Metal", "Mac", "macOS"}) {
        // Matches whole words only: "Mac" would not be found in "Machine". It is not found in
        // "macOS" either, which is why that name has its own entry.
        const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(QLatin1String(mac)));
        QVERIFY2(!all.contains(word), mac);
    }
}

#include "windows_test.moc"
