/*
 * Connects the launcher options and the log pane to one shared LauncherModel, which holds the
 * settings, the log and the running state. An edit travels one way, from a click into the model.
 * The display comes back the other way, when one of the model's change signals runs refresh() and
 * overwrites what the widgets show. Both constructors end with a first refresh(), which must come
 * after the child widgets it touches exist. Saving the log leaves this cycle: it hands a callback
 * to the platform's save panel and reports back only through the model's status line.
 */
#include "launcher_options.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "controls.h"
#include "launcher_model.h"
#include "style.h"
#include "view_pieces.h"

namespace Launcher::Ui {
namespace {

const QString kSaveLogTitle = QStringLiteral("Save log");
const QString kLogFileName = QStringLiteral("tobin-varrow-collection-log.txt");
const QString kPlainTextFilter = QStringLiteral("Plain text (*.txt)");
const QString kCouldNotSaveLog = QStringLiteral("Could not save the log.");

// Edits one field of the global record; the model saves it when it changed.
template <class T>
void SetField(LauncherModel& model, T PortSettings::*field, const T& value) {
    // Works on a full copy of the record, so the fields not named here go back with the values
    // they had. T is deduced from the member pointer and from the value, so both must agree
    // exactly: a QString field takes a QString, a bool field a bool.
    PortSettings settings = model.settings();
    settings.*field = value;
    model.setSettings(settings);
}

QWidget* LabelledRow(const QString& title, SegmentedControl* control) {
    // The row starts without a parent; the caller must add it to a layout, which then takes
    // ownership. The trailing stretch takes up the spare width, so the control stays beside its
    // title.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ToneLabel(title, TextStyle::Body, Tone::Primary));
    layout->addWidget(control);
    layout->addStretch();
    return row;
}

} // namespace

LauncherOptions::LauncherOptions(LauncherModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      appearance_(new SegmentedControl(QStringLiteral("Appearance"),
                                       {{QStringLiteral("System"), QStringLiteral("system")},
                                        {QStringLiteral("Light"), QStringLiteral("light")},
                                        {QStringLiteral("Dark"), QStringLiteral("dark")}},
                                       280)),
      perGame_(new QCheckBox(QStringLiteral("Separate settings window for each game"))),
      displayMode_(new SegmentedControl(QStringLiteral("Start the game in"),
                                        {{QStringLiteral("Window"), QStringLiteral("windowed")},
                                         {QStringLiteral("Borderless"), QStringLiteral("borderless")},
                                         {QStringLiteral("Full Screen"), QStringLiteral("fullscreen")}},
                                        420)),
      logLevel_(new SegmentedControl(QStringLiteral("Logging"),
                                     {{QStringLiteral("Errors"), QStringLiteral("errors")},
                                      {QStringLiteral("Normal"), QStringLiteral("normal")},
                                      {QStringLiteral("Verbose"), QStringLiteral("verbose")}},
                                     280)),
      showLog_(new QCheckBox(QStringLiteral("Show log"))),
      metalHUD_(new QCheckBox(QStringLiteral("Graphics HUD"))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(LabelledRow(QStringLiteral("Appearance"), appearance_));
    layout->addWidget(perGame_);
    // Kept in a member, unlike the other rows, because refresh() hides the title and the control
    // together. The initialiser list leaves it unset, so refresh() must not run before this line.
    displayModeRow_ = LabelledRow(QStringLiteral("Start the game in"), displayMode_);
    layout->addWidget(displayModeRow_);
    layout->addWidget(LabelledRow(QStringLiteral("Logging"), logLevel_));
    auto* checks = new QHBoxLayout;
    checks->setSpacing(20);
    checks->addWidget(showLog_);
    checks->addWidget(metalHUD_);
    checks->addStretch();
    layout->addLayout(checks);
    for (QCheckBox* box : {perGame_, showLog_, metalHUD_}) {
        box->setFont(StyleFont(TextStyle::Body));
    }

    connect(appearance_, &SegmentedControl::picked, this,
            [this](const QString& value) { SetField(model_, &PortSettings::appearance, value); });
    // clicked fires for the user's action but not for setChecked(), so refresh() can update the
    // boxes without writing settings back. With toggled, each refresh that changed a box would
    // call the model again.
    connect(perGame_, &QCheckBox::clicked, this, [this](bool on) { model_.setPerGame(on); });
    connect(displayMode_, &SegmentedControl::picked, this,
            [this](const QString& value) { SetField(model_, &PortSettings::displayMode, value); });
    connect(logLevel_, &SegmentedControl::picked, this,
            [this](const QString& value) { SetField(model_, &PortSettings::logLevel, value); });
    connect(showLog_, &QCheckBox::clicked, this,
            [this](bool on) { SetField(model_, &PortSettings::showLog, on); });
    connect(metalHUD_, &QCheckBox::clicked, this,
            [this](bool on) { SetField(model_, &PortSettings::metalHUD, on); });
    connect(&model_, &LauncherModel::settingsChanged, this, &LauncherOptions::refresh);
    connect(&model_, &LauncherModel::runningChanged, this, &LauncherOptions::refresh);
    refresh();
}

// Runs for settings and running changes alike and sets every control from the model. The start
// mode is still set while its row is hidden, so it is already right when perGame is turned off and
// the row returns. The log level and the HUD box are locked while a game runs.
void LauncherOptions::refresh() {
    const PortSettings& settings = model_.settings();
    appearance_->setValue(settings.appearance);
    perGame_->setChecked(settings.perGame);
    displayModeRow_->setVisible(!settings.perGame);
    displayMode_->setValue(settings.displayMode);
    logLevel_->setValue(settings.logLevel);
    logLevel_->setEnabled(!model_.running());
    showLog_->setChecked(settings.showLog);
    metalHUD_->setChecked(settings.metalHUD);
    metalHUD_->setEnabled(!model_.running());
}

void SaveLog(LauncherModel& model) {
    const QString text = model.log();
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    SaveRequest request{kSaveLogTitle, kLogFileName, kPlainTextFilter, std::nullopt};
    if (!downloads.isEmpty()) {
        request.startFolder = downloads.constFirst();
    }
    // The panel may answer after the model is gone, so the callback holds a guarded pointer and
    // its own copy of the text, never the reference.
    const QPointer<LauncherModel> weak(&model);
    model.platform().savePanel->begin(request, [weak, text](const std::optional<QString>& file) {
        // No file means nothing was chosen: nothing is written and the status line stays as it is.
        if (!file) {
            return;
        }
        QSaveFile out(*file);
        const QByteArray bytes = text.toUtf8();
        // The three steps stop at the first failure. The size is compared in UTF-8 bytes, not
        // characters: one "é" counts as 2. QSaveFile writes to a temporary file and replaces the
        // target in commit(), so a failed save leaves an existing file untouched.
        const bool written = out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() &&
                             out.commit();
        if (!written) {
            // The status is set from the event loop, after the panel's callback has returned. The
            // pointer is tested again there because the model can be destroyed in between.
            QTimer::singleShot(0, weak, [weak] {
                if (weak) {
                    weak->setStatus(kCouldNotSaveLog);
                }
            });
        }
    });
}

LogPane::LogPane(LauncherModel& model, QWidget* parent)
    : QWidget(parent), model_(model), buttons_(new QWidget), copy_(new QPushButton(QStringLiteral("Copy"))),
      save_(new QPushButton(QStringLiteral("Save\u2026"))), clear_(new QPushButton(QStringLiteral("Clear"))),
      box_(new RoundedPanel({6, 0, 0.15, true})), text_(new LogText), placeholder_(new ToneLabel(QStringLiteral("No log yet."), TextStyle::Body, Tone::Secondary)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch();
    for (QPushButton* button : {copy_, save_, clear_}) {
        button->setFont(StyleFont(TextStyle::Callout));
        row->addWidget(button);
    }
    layout->addWidget(buttons_);

    box_->setFixedHeight(120);
    auto* boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    boxLayout->addWidget(text_);
    // The placeholder lies over the text instead of sharing its layout. Its offset of 8, 8 repeats
    // the layout's margins, so the two must change together. Mouse events pass through it to the
    // log text below.
    placeholder_->setParent(box_);
    placeholder_->setFont(MonospacedFont(11));
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->move(8, 8);
    layout->addWidget(box_);

    connect(copy_, &QPushButton::clicked, this,
            [this] { model_.platform().clipboard->setText(model_.log()); });
    connect(save_, &QPushButton::clicked, this, [this] { SaveLog(model_); });
    connect(clear_, &QPushButton::clicked, &model_, &LauncherModel::clearLog);
    connect(&model_, &LauncherModel::logChanged, this, &LogPane::refresh);
    refresh();
}

void LogPane::refresh() {
    // A log of nothing but white space counts as empty here, though its text is still handed to
    // the view. Disabling the container disables all three buttons at once.
    const bool empty = model_.log().trimmed().isEmpty();
    buttons_->setEnabled(!empty);
    // No layout sizes the placeholder, so it has to take its own size from its text and font.
    placeholder_->adjustSize();
    placeholder_->setVisible(empty);
    placeholder_->raise();
    text_->setText(model_.log());
}

} // namespace Launcher::Ui
