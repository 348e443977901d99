/*
 * Builds the form that edits either the global settings record or one game's record, and the
 * window that scrolls it. The constructor adds the sections in screen order, and each row
 * registers a closure that shows its value and, if needed, one that decides its visibility. A pick
 * goes through SettingsLink, which reads the whole record, changes it and writes it back to the
 * model. The model's settingsChanged signal then runs refresh(), which reads the record once and
 * passes it to every row. Rows must therefore be registered before the first refresh().
 */
#include "settings_form.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "launcher_model.h"
#include "style.h"

namespace Launcher::Ui {
namespace {

constexpr int kControlMaxWidth = 320;
const QString kCustom = QStringLiteral("custom");
const QString kStar = QStringLiteral(" \u2605");

// For settings whose stored string is also the text shown, such as "16:9".
QList<Choice> Same(std::initializer_list<const char*> values) {
    QList<Choice> choices;
    for (const char* value : values) {
        choices.append({QString::fromUtf8(value), QString::fromUtf8(value)});
    }
    return choices;
}

// Gives four choices, or five with "Custom". The preset row tells the two lists apart by that
// count, so adding a preset here means changing the 5 it compares with.
QList<Choice> PresetChoices(bool custom) {
    QList<Choice> choices{{QStringLiteral("Low"), QStringLiteral("low")},
                          {QStringLiteral("Medium"), QStringLiteral("medium")},
                          {QStringLiteral("High"), QStringLiteral("high")},
                          {QStringLiteral("Ultra"), QStringLiteral("ultra")}};
    if (custom) {
        choices.append({QStringLiteral("Custom"), kCustom});
    }
    return choices;
}

QList<Choice> FrameRateChoices() {
    QList<Choice> choices;
    for (const char* value : {"30", "40", "45", "50", "55", "60", "75", "90", "100", "120"}) {
        const QString text = QString::fromLatin1(value);
        // The star belongs to the label only: "60" is shown with it but stored as plain "60", so
        // the stored value still matches its choice.
        choices.append({text == QStringLiteral("60") ? text + kStar : text, text});
    }
    return choices;
}

QList<Choice> LanguageChoices() {
    QList<Choice> choices;
    for (const Language& language : kLanguages) {
        choices.append({QString::fromUtf8(language.name), QString::fromLatin1(language.code)});
    }
    return choices;
}

bool IsF1(const std::optional<QString>& gameID) {
    // An empty optional equals no string, so the form for the global record gives false and is
    // treated like the other games.
    return gameID == QStringLiteral("f1");
}

} // namespace

// The order here is the order of the menu, not that of the codes: code 18 stands second and code 0
// third from last. The code is what gets stored, so rows can be moved freely but a changed code
// would orphan saved settings. The extent must match the number of rows, as a spare slot would be
// zero-filled and appear as a blank choice.
const Language kLanguages[22] = {
    {"1", "English (US)"},
    {"18", "English (UK)"},
    {"2", "Fran\u00e7ais"},
    {"4", "Deutsch"},
    {"5", "Italiano"},
    {"3", "Espa\u00f1ol (Espa\u00f1a)"},
    {"20", "Espa\u00f1ol (Latinoam\u00e9rica)"},
    {"7", "Portugu\u00eas (Portugal)"},
    {"17", "Portugu\u00eas (Brasil)"},
    {"6", "Nederlands"},
    {"14", "Dansk"},
    {"15", "Norsk"},
    {"13", "Svenska"},
    {"12", "Suomi"},
    {"16", "Polski"},
    {"23", "\u010ce\u0161tina"},
    {"25", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"},
    {"8", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439"},
    {"19", "T\u00fcrk\u00e7e"},
    {"0", "\u65e5\u672c\u8a9e"},
    {"9", "\ud55c\uad6d\uc5b4"},
    {"10", "\u4e2d\u6587 (\u7e41\u9ad4)"},
};

SettingsLink::SettingsLink(LauncherModel& model, std::optional<QString> gameID)
    : model_(model), gameID_(std::move(gameID)) {}

// Returns a copy, so a caller can change it freely; nothing reaches the model until write().
// Without a game id both functions work on the global record.
PortSettings SettingsLink::read() const {
    return gameID_ ? model_.settingsFor(*gameID_) : model_.settings();
}

void SettingsLink::write(const PortSettings& settings) const {
    if (gameID_) {
        model_.setSettingsFor(settings, *gameID_);
    } else {
        model_.setSettings(settings);
    }
}

// Changes only the preset's name and leaves the values the preset had set. The record is written
// even when it was already custom.
void SettingsLink::markCustom() const {
    PortSettings settings = read();
    if (settings.qualityPreset != kCustom) {
        settings.qualityPreset = kCustom;
    }
    write(settings);
}

void SettingsLink::setQuality(const QString& preset) const {
    PortSettings settings = read();
    settings.applyPreset(preset);
    write(settings);
}

// One control drives two fields. "50" turns rcas on and stores "50" as the strength; "off" clears
// rcas alone, so the last strength stays in the record. The switch to the custom preset goes into
// the same write, so the model never sees the new sharpening under the old preset's name.
void SettingsLink::setSharpening(const QString& choice) const {
    PortSettings settings = read();
    if (choice == QStringLiteral("off")) {
        settings.rcas = false;
    } else {
        settings.rcas = true;
        settings.rcasStrength = choice;
    }
    if (settings.qualityPreset != kCustom) {
        settings.qualityPreset = kCustom;
    }
    write(settings);
}

// The reverse of setSharpening(): with rcas off the answer is "off", whatever strength is still
// stored.
QString SettingsLink::sharpening(const PortSettings& settings) {
    return settings.rcas ? settings.rcasStrength : QStringLiteral("off");
}

// The link is built from the member gameID_, because the parameter has been moved from by then.
// This needs gameID_ to be declared before link_, as members are initialised in the order of their
// declaration.
PortSettingsView::PortSettingsView(LauncherModel& model, std::optional<QString> gameID, QWidget* parent)
    : QWidget(parent), model_(model), gameID_(std::move(gameID)), link_(model, gameID_) {
    setMinimumSize(520, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 8);
    layout->setSpacing(6);
    buildQuality();
    buildPerformance();
    buildEnhancements();
    buildGame();
    // The stretch comes after the last section, so spare height collects at the bottom instead of
    // spreading the panels apart.
    layout->addStretch();
    connect(&model_, &LauncherModel::settingsChanged, this, &PortSettingsView::refresh);
    refresh();
}

QWidget* PortSettingsView::section(const QString& title) {
    auto* heading = new ToneLabel(title, TextStyle::Body, Tone::Primary);
    heading->setFont(SystemFont(13, QFont::DemiBold));
    // The first heading gets no gap above it, later ones get 10. The test reads sections_, so the
    // title must be appended only after the heading is made.
    heading->setContentsMargins(4, sections_.isEmpty() ? 0 : 10, 0, 0);
    layout()->addWidget(heading);
    auto* panel = new RoundedPanel({8, 0.04, 0.1});
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(12, 8, 12, 8);
    rows->setSpacing(10);
    layout()->addWidget(panel);
    sections_.append(title);
    // The panel is returned with its layout already installed, and addRow() relies on that.
    return panel;
}

void PortSettingsView::addRow(QWidget* section, const QString& title, QWidget* widget,
                              std::function<void(const PortSettings&)> show, Visible visible) {
    section->layout()->addWidget(widget);
    // An empty visible function means the row is always shown. Rows are refreshed from this list,
    // while the map by title serves lookups only: a repeated title would still refresh both rows
    // but find just the later one.
    rows_.append({widget, std::move(show), std::move(visible)});
    rowWidgets_.insert(title, widget);
}

// A row: the title, then the control (whose own label is hidden) at the
// trailing edge.
static QWidget* Labelled(const QString& title, QWidget* control) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ToneLabel(title, TextStyle::Body, Tone::Primary));
    layout->addStretch();
    // Caps the control at 320 but never widens it: a control already limited to 160 stays at 160.
    control->setMaximumWidth(qMin(control->maximumWidth(), kControlMaxWidth));
    layout->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

void PortSettingsView::addSegmented(QWidget* section, const QString& title, QList<Choice> choices,
                                    StringField field, bool custom, Visible visible) {
    auto* control = new SegmentedControl(title, std::move(choices), kControlMaxWidth);
    // The custom flag is fixed when the row is built and selects the link's setter for each pick.
    // The Quality and Performance rows pass true, the Enhancements and Game rows false.
    connect(control, &SegmentedControl::picked, this, [this, field, custom](const QString& value) {
        custom ? link_.setCustom(field, value) : link_.setPlain(field, value);
    });
    controls_.insert(title, control);
    addRow(section, title, Labelled(title, control),
           [control, field](const PortSettings& settings) { control->setValue(settings.*field); },
           std::move(visible));
}

void PortSettingsView::addPopUp(QWidget* section, const QString& title, const QList<Choice>& choices,
                                int maxWidth, StringField field, bool custom, Visible visible) {
    auto* control = new PopUpMenu(title, choices, maxWidth);
    connect(control, &PopUpMenu::picked, this, [this, field, custom](const QString& value) {
        custom ? link_.setCustom(field, value) : link_.setPlain(field, value);
    });
    controls_.insert(title, control);
    addRow(section, title, Labelled(title, control),
           [control, field](const PortSettings& settings) { control->setValue(settings.*field); },
           std::move(visible));
}

void PortSettingsView::addToggle(QWidget* section, const QString& title, const QString& note,
                                 BoolField field, bool custom, Visible visible) {
    auto* toggle = new QCheckBox(title);
    toggle->setFont(StyleFont(TextStyle::Body));
    connect(toggle, &QCheckBox::clicked, this, [this, field, custom](bool on) {
        custom ? link_.setCustom(field, on) : link_.setPlain(field, on);
    });
    controls_.insert(title, toggle);
    // Without a note the check box is the row itself. With one, the row becomes a column holding
    // both, so hiding it takes the caption along. The controls map keeps the check box in either
    // case, never the wrapper.
    QWidget* row = toggle;
    if (!note.isEmpty()) {
        row = new QWidget;
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(toggle);
        auto* caption = new ToneLabel(note, TextStyle::Caption, Tone::Secondary);
        caption->setWordWrap(true);
        // Moves the caption to the right of the box: an icon width of 16 gives an indent of 26.
        caption->setContentsMargins(toggle->iconSize().width() + 10, 0, 0, 0);
        column->addWidget(caption);
    }
    addRow(section, title, row,
           [toggle, field](const PortSettings& settings) { toggle->setChecked(settings.*field); },
           std::move(visible));
}

void PortSettingsView::buildQuality() {
    QWidget* quality = section(QStringLiteral("Quality"));
    // The preset row: its hidden label is "Quality"; "Custom" is offered only
    // while the record is custom.
    auto* preset = new SegmentedControl(QStringLiteral("Quality"), PresetChoices(false), kControlMaxWidth);
    // A preset replaces several settings at once, so it goes through setQuality() instead of the
    // single-field setters behind addSegmented().
    connect(preset, &SegmentedControl::picked, this,
            [this](const QString& value) { link_.setQuality(value); });
    controls_.insert(QStringLiteral("Preset"), preset);
    addRow(quality, QStringLiteral("Preset"), Labelled(QStringLiteral("Preset"), preset),
           [preset](const PortSettings& settings) {
               const bool custom = settings.qualityPreset == kCustom;
               // Swaps the list only when it disagrees with the record. Going from "high" to
               // "custom", the list has 4 entries, so false differs from true and the fifth is
               // added. On the next refresh 5 entries match custom and the list is left alone. The
               // swap comes before setValue(), so that "custom" is among the choices when it is
               // selected.
               if ((preset->choices().size() == 5) != custom) {
                   preset->setChoices(PresetChoices(custom));
               }
               preset->setValue(settings.qualityPreset);
           });
    addSegmented(quality, QStringLiteral("Display mode"),
                 {{QStringLiteral("Windowed"), QStringLiteral("windowed")},
                  {QStringLiteral("Borderless"), QStringLiteral("borderless")},
                  {QStringLiteral("Fullscreen"), QStringLiteral("fullscreen")}},
                 &PortSettings::displayMode, true);
    // The label names the height but the stored value is the full size: "1440p" stores
    // "2560x1440".
    addPopUp(quality, QStringLiteral("Resolution"),
             {{QStringLiteral("540p"), QStringLiteral("960x540")},
              {QStringLiteral("720p"), QStringLiteral("1280x720")},
              {QStringLiteral("900p"), QStringLiteral("1600x900")},
              {QStringLiteral("1080p"), QStringLiteral("1920x1080")},
              {QStringLiteral("1440p"), QStringLiteral("2560x1440")},
              {QStringLiteral("1620p"), QStringLiteral("2880x1620")},
              {QStringLiteral("4K"), QStringLiteral("3840x2160")}},
             160, &PortSettings::resolution, true);
    addSegmented(quality, QStringLiteral("Aspect ratio"), Same({"16:10", "16:9", "21:9", "32:9"}),
                 &PortSettings::aspect, true);
    addSegmented(quality, QStringLiteral("Upscaling"),
                 {{QStringLiteral("Off"), QStringLiteral("off")},
                  {QStringLiteral("FSR 1"), QStringLiteral("fsr1")},
                  {QStringLiteral("FSR 3.1"), QStringLiteral("fsr3")}},
                 &PortSettings::upscaler, true);
    // "Native AA" stores "off" in upscale, a different field from upscaler: picking it does not
    // turn upscaling off, and the row stays. Only an upscaler of "off" hides it, and the stored
    // quality is kept meanwhile.
    addPopUp(quality, QStringLiteral("Upscaling quality"),
             {{QStringLiteral("Native AA"), QStringLiteral("off")},
              {QStringLiteral("Quality"), QStringLiteral("quality")},
              {QStringLiteral("Balanced"), QStringLiteral("balanced")},
              {QStringLiteral("Performance"), QStringLiteral("performance")},
              {QStringLiteral("Ultra Perf."), QStringLiteral("ultra")}},
             220, &PortSettings::upscale, true,
             [](const PortSettings& settings) { return settings.upscaler != QStringLiteral("off"); });
    // Shown with upscaling off or with "fsr1", hidden with "fsr3". With "fsr1" both this row and
    // the upscaling quality are on screen.
    addSegmented(quality, QStringLiteral("Anti-aliasing"),
                 {{QStringLiteral("Off"), QStringLiteral("off")}, {QStringLiteral("TAA"), QStringLiteral("taa")}},
                 &PortSettings::aa, true, [](const PortSettings& settings) {
                     return settings.upscaler == QStringLiteral("off") ||
                            settings.upscaler == QStringLiteral("fsr1");
                 });
}

void PortSettingsView::buildPerformance() {
    QWidget* performance = section(QStringLiteral("Performance"));
    // Built by hand because its value comes from two fields, while addSegmented() binds a control
    // to one.
    auto* sharpening = new SegmentedControl(QStringLiteral("Sharpening"),
                                            {{QStringLiteral("Off"), QStringLiteral("off")},
                                             {QStringLiteral("25%"), QStringLiteral("25")},
                                             {QStringLiteral("50%"), QStringLiteral("50")},
                                             {QStringLiteral("75%"), QStringLiteral("75")},
                                             {QStringLiteral("100%"), QStringLiteral("100")}},
                                            kControlMaxWidth);
    connect(sharpening, &SegmentedControl::picked, this,
            [this](const QString& value) { link_.setSharpening(value); });
    controls_.insert(QStringLiteral("Sharpening"), sharpening);
    addRow(performance, QStringLiteral("Sharpening"), Labelled(QStringLiteral("Sharpening"), sharpening),
           [sharpening](const PortSettings& settings) {
               sharpening->setValue(SettingsLink::sharpening(settings));
           });
    addPopUp(performance, QStringLiteral("Frame rate limit"), FrameRateChoices(), 120,
             &PortSettings::fpsLimit, true);
    // "Unlimited" is stored as "0", so zero here is a real choice and not a missing value.
    addSegmented(performance, QStringLiteral("Frames queued"),
                 {{QStringLiteral("1") + kStar, QStringLiteral("1")},
                  {QStringLiteral("2"), QStringLiteral("2")},
                  {QStringLiteral("Unlimited"), QStringLiteral("0")}},
                 &PortSettings::framesQueued, true);
    addToggle(performance, QStringLiteral("VSync"), {}, &PortSettings::vsync, true);
    addToggle(performance, QStringLiteral("Show FPS counter"), {}, &PortSettings::showFPS, true);
    addToggle(performance, QStringLiteral("Compile shaders in the background"), {},
              &PortSettings::asyncShaders, true);
    addToggle(performance, QStringLiteral("Multithreaded rendering"), {}, &PortSettings::multithreaded,
              true);
    // The field says whether idle threads sleep, so "Sleep" is stored as "on" and "Spin" as "off".
    addSegmented(performance, QStringLiteral("Idle game threads"),
                 {{QStringLiteral("Auto") + kStar, QStringLiteral("auto")},
                  {QStringLiteral("Sleep"), QStringLiteral("on")},
                  {QStringLiteral("Spin"), QStringLiteral("off")}},
                 &PortSettings::jobSleep, true);
}

void PortSettingsView::buildEnhancements() {
    QWidget* enhancements = section(QStringLiteral("Enhancements"));
    addSegmented(enhancements, QStringLiteral("Texture filtering"),
                 {{QStringLiteral("Game"), QStringLiteral("0")},
                  {QStringLiteral("4x"), QStringLiteral("4")},
                  {QStringLiteral("8x"), QStringLiteral("8")},
                  {QStringLiteral("16x") + kStar, QStringLiteral("16")}},
                 &PortSettings::anisotropy, false);
    // The first game has none of these three.
    const Visible notF1 = [first = IsF1(gameID_)](const PortSettings&) { return !first; };
    // The condition ignores the settings: it is worked out once from the form's game id, which
    // does not change afterwards. The global form has no id and so shows these rows too.
    addToggle(enhancements, QStringLiteral("No depth of field"),
              QStringLiteral("Farrowind 2 and 3. No background blur while aiming, in cutscenes and in "
                             "gameplay. Needs update 1.02."),
              &PortSettings::noDOF, false, notF1);
    addToggle(enhancements, QStringLiteral("Sharper lamp shadows (experimental)"),
              QStringLiteral("Farrowind 2 and 3. Needs update 1.02."), &PortSettings::hiresShadows, false,
              notF1);
    addToggle(enhancements, QStringLiteral("Full-resolution textures (experimental)"),
              QStringLiteral("Farrowind 2 and 3. No blurry textures while the game streams. Needs update "
                             "1.02."),
              &PortSettings::fullResTextures, false, notF1);
    // Has no condition, so it also appears in the form for "f1".
    addToggle(enhancements, QStringLiteral("Stretch movies to the screen"),
              QStringLiteral("The 16:9 cutscene videos fill wider screens instead of showing black bars."),
              &PortSettings::movieStretch, false);
}

void PortSettingsView::buildGame() {
    QWidget* game = section(QStringLiteral("Game"));
    addPopUp(game, QStringLiteral("Game language"), LanguageChoices(), 260, &PortSettings::language, false);
    addToggle(game, QStringLiteral("Unlock all chapters"), {}, &PortSettings::unlock, false);
}

void PortSettingsView::refresh() {
    // One read serves the whole pass, so all rows show the same state of the record. Hidden rows
    // get their value as well, which makes them correct as soon as a change of upscaler reveals
    // them.
    const PortSettings settings = link_.read();
    for (const Row& row : rows_) {
        row.show(settings);
        row.widget->setVisible(!row.visible || row.visible(settings));
    }
}

SegmentedControl* PortSettingsView::segmented(const QString& title) const {
    // Gives null for an unknown title and also for a control of another kind: "Resolution" is a
    // pop-up menu, so asking for it here finds nothing.
    return qobject_cast<SegmentedControl*>(controls_.value(title));
}

PopUpMenu* PortSettingsView::popUp(const QString& title) const {
    return qobject_cast<PopUpMenu*>(controls_.value(title));
}

QCheckBox* PortSettingsView::toggle(const QString& title) const {
    return qobject_cast<QCheckBox*>(controls_.value(title));
}

bool PortSettingsView::rowShown(const QString& title) const {
    const QWidget* row = rowWidgets_.value(title);
    // isHidden() reports whether the row itself was hidden. isVisible() would also be false for
    // every row as long as the window had not been shown.
    return row && !row->isHidden();
}

QString SettingsWindowTitle(const LauncherModel& model, const std::optional<QString>& gameID) {
    const QString base = QStringLiteral("Game Settings");
    if (!gameID) {
        return base;
    }
    // The id stands in until a game with that id is found, so a game absent from the model's list
    // still gets a usable title.
    QString name = *gameID;
    for (const GameRow& row : model.games()) {
        if (row.id == *gameID) {
            name = row.title;
            break;
        }
    }
    return base + QStringLiteral(" \u2014 ") + name;
}

SettingsWindow::SettingsWindow(LauncherModel& model, std::optional<QString> gameID, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), form_(new PortSettingsView(model, gameID)),
      close_(new QPushButton(QStringLiteral("Close"))) {
    // Closing destroys the window and the form in it, so a pointer kept elsewhere must be guarded
    // or dropped.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(form_);
    // Carries the form's 520 by 420 minimum over to the scroll area, which could otherwise be made
    // smaller than that.
    scroll->setMinimumSize(form_->minimumSize());
    layout->addWidget(scroll);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 0, 20, 12);
    footer->addStretch();
    footer->addWidget(close_);
    layout->addLayout(footer);
    // The cancel shortcut: it works whatever has the focus in the window.
    close_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    resize(560, 640);
    // The title contains the game's name from the model's list, so it is rebuilt when that list
    // changes.
    connect(&model_, &LauncherModel::gamesChanged, this, &SettingsWindow::updateTitle);
    updateTitle();
}

bool SettingsWindow::event(QEvent* event) {
    // The base class handles the event first, so fitScreen() runs after the normal processing.
    // Moves and resizes are watched as well as the first show, because the frame's size may become
    // known only later.
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
        fitScreen();
        break;
    default:
        break;
    }
    return handled;
}

void SettingsWindow::fitScreen() {
    const QScreen* screen = this->screen();
    // Once fitted_ is set, later moves and resizes by the user are left alone. Until then resize()
    // and move() below can lead back here through event(); that ends because a window that already
    // fits is not changed again.
    if (fitted_ || screen == nullptr || !isVisible()) {
        return;
    }
    const QRect usable = screen->availableGeometry();
    const int decorations = frameGeometry().height() - height();
    // With 600 usable pixels and 28 of decorations the content may be 572 high, so a window of 640
    // shrinks to that. The minimum height wins on a very small screen, even if the window then
    // sticks out.
    const int fitting = std::max(minimumHeight(), usable.height() - decorations);
    if (height() > fitting) {
        resize(width(), fitting);
    }
    const QRect frame = frameGeometry();
    if (frame.bottom() > usable.bottom()) {
        // QRect::bottom() is top + height - 1, hence the + 1: for a usable area from 0 to 599 and
        // a frame of 600 the new top is 0. A frame taller than the area is held at its top edge,
        // which keeps the title bar in reach.
        move(frame.left(), std::max(usable.top(), usable.bottom() + 1 - frame.height()));
    }
    // Without a window manager there is no frame to wait for, and no one but
    // the launcher places the window.
    fitted_ = decorations > 0;
}

void SettingsWindow::updateTitle() {
    setWindowTitle(SettingsWindowTitle(model_, form_->gameID()));
}

} // namespace Launcher::Ui
