/*
 * Builds a main window's content as a single scrolling column and keeps it in step with the two
 * models. Model signals lead to refresh methods that read the current values again, while clicks
 * go to a model or to the window opener. Layout requests and resizes both end in one measuring
 * step, which sizes the column and reports its natural height to the window-sizing object. Showing
 * the content resets the foldout, applies the appearance and restores the model before it
 * announces that it appeared.
 */
#include "content_view.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app_update_model.h"
#include "appearance.h"
#include "credits_page.h"
#include "game_card.h"
#include "launcher_model.h"
#include "launcher_options.h"
#include "texts.h"
#include "view_pieces.h"
#include "window_opener.h"

namespace Launcher::Ui {
namespace {

const QString kNotIncluded =
    QStringLiteral("The games are not included. Point this app at a dump you own.");
// The keys of this build's game window (the Super key stands where the Mac
// has Command) and of the desktop's window switcher.
const QString kControlsHelp = QStringLiteral(
    "Insert or R3 + L2 opens the port menu. F10 frees the mouse; click the game to capture it again. "
    "Control-Super-F toggles fullscreen. Alt-Tab switches apps. Hold Control-Shift-Q or L1 + R1 "
    "+ Share + Options for 2 seconds to close the game.");
const QString kNotChosen = QStringLiteral("Not chosen");
const QString kMiddleDot = QStringLiteral(" \u00b7 ");

ToneLabel* WrappedText(const QString& text, TextStyle style, Tone tone) {
    auto* label = new ToneLabel(text, style, tone);
    label->setWordWrap(true);
    return label;
}

// A borderless button whose text is drawn in the secondary label colour.
class PlainButton : public QPushButton {
public:
    // Without a focus policy a click leaves the keyboard focus where it was.
    PlainButton(const QString& text, QWidget* parent = nullptr) : QPushButton(text, parent) {
        setFlat(true);
        setFocusPolicy(Qt::NoFocus);
        setFont(StyleFont(TextStyle::Body));
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 2};
    }

protected:
    // Replaces the style's drawing entirely, so the pressed state has to be shown here, by
    // switching to the full text colour.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor color = ToneColor(palette(), Tone::Secondary);
        if (isDown()) {
            color = palette().color(QPalette::WindowText);
        }
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

} // namespace

ElidedText::ElidedText(TextStyle style, Tone tone, QWidget* parent) : QWidget(parent), tone_(tone) {
    setFont(StyleFont(style));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The layout learns of the new width hint from updateGeometry, and update schedules the repaint;
// changing the text alone would do neither.
void ElidedText::setText(const QString& text) {
    text_ = text;
    updateGeometry();
    update();
}

QSize ElidedText::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text_), metrics.height()};
}

// The small minimum lets a layout squeeze the text below its full width. Otherwise a long path
// would force the window to widen.
QSize ElidedText::minimumSizeHint() const {
    return {40, QFontMetrics(font()).height()};
}

// Eliding in the middle keeps both the start of a path and its last folder in view, and is worked
// out again for the current width at each paint.
void ElidedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(ToneColor(palette(), tone_));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text_, Qt::ElideMiddle, width()));
}

constexpr int kFolderIcon = 14;
constexpr int kFolderGap = 5;

FolderButton::FolderButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setFont(StyleFont(TextStyle::Headline));
    setFocusPolicy(Qt::NoFocus);
}

// Icon, gap, text and two spare pixels: a title 100 pixels wide asks for 14 + 5 + 100 + 2 = 121.
// The offsets in paintEvent use the same constants and must stay in line with this.
QSize FolderButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {kFolderIcon + kFolderGap + metrics.horizontalAdvance(text()) + 2, metrics.height() + 2};
}

void FolderButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = palette().color(QPalette::WindowText);
    if (isDown()) {
        color = ToneColor(palette(), Tone::Secondary);
    }
    // Centres the icon vertically: a button 20 pixels high puts it at (20 - 14) / 2 = 3. The pixel
    // ratio is passed so the symbol can be drawn for the screen's density.
    painter.drawPixmap(QPoint(0, (height() - kFolderIcon) / 2),
                       Symbol(QStringLiteral("folder"), color, kFolderIcon, devicePixelRatioF()));
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(rect().adjusted(kFolderIcon + kFolderGap, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

FolderRow::FolderRow(const QString& title, QWidget* parent)
    : QWidget(parent), button_(new FolderButton(title + u':')),
      path_(new ElidedText(TextStyle::Caption, Tone::Secondary)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // Left alignment keeps the button at its hinted width, so the empty space beside the title is
    // not clickable.
    layout->addWidget(button_, 0, Qt::AlignLeft);
    layout->addWidget(path_);
    connect(button_, &QAbstractButton::clicked, this, &FolderRow::clicked);
}

void FolderRow::setPath(const std::optional<QString>& path) {
    path_->setText(path.value_or(kNotChosen));
}

// The child widgets are built first, then the signals connected, then the current values filled
// in, since the refresh methods use those widgets unchecked. No layout is set on this widget
// itself; layoutColumn places the scroll area.
ContentView::ContentView(LauncherModel& model, AppUpdateModel& updates, WindowOpener& opener,
                         QWidget* parent)
    : QWidget(parent), model_(model), updates_(updates), opener_(opener),
      scroll_(new QScrollArea(this)), column_(new QWidget), windowHeight_(new WindowHeight(this)) {
    setMinimumWidth(kMinimumWidth);
    setAutoFillBackground(true);
    // The column scrolls when the window cannot grow to its height (a
    // screen shorter than the column with the options and the log open).
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of the column here. It is not told to resize its widget, so
    // the column's size is left to layoutColumn.
    scroll_->setWidget(column_);
    // Layout requests from inside the column are delivered to the column and not to this widget,
    // so a filter is needed to notice them.
    column_->installEventFilter(this);
    systemScheme_ = SystemColorScheme(*model_.platform().defaults);
    appearance_ = model_.settings().appearance;

    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(10);
    layout->addWidget(WrappedText(kNotIncluded, TextStyle::Callout, Tone::Secondary));
    layout->addWidget(buildFolders());
    cardsRow_ = new QWidget;
    auto* cards = new QHBoxLayout(cardsRow_);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);
    cards->setAlignment(Qt::AlignTop);
    layout->addWidget(cardsRow_);
    // Adds cards to the row's layout, which therefore has to be in place already.
    rebuildCards();
    layout->addWidget(WrappedText(kControlsHelp, TextStyle::Callout, Tone::Secondary));
    status_ = new QLabel;
    status_->setWordWrap(true);
    status_->setFont(StyleFont(TextStyle::Body));
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    options_ = new LauncherOptions(model_);
    foldout_ = new Foldout(QStringLiteral("Launcher options"), options_);
    layout->addWidget(foldout_);
    logPane_ = new LogPane(model_);
    layout->addWidget(logPane_);
    layout->addWidget(buildFooter());

    connect(foldout_, &Foldout::expandedChanged, this, [this](bool open) { optionsOpen_ = open; });
    connect(&model_, &LauncherModel::dumpPathChanged, this, &ContentView::refreshFolders);
    connect(&model_, &LauncherModel::updatePathChanged, this, &ContentView::refreshFolders);
    connect(&model_, &LauncherModel::titleIDChanged, this, &ContentView::refreshFolders);
    connect(&model_, &LauncherModel::gameVersionChanged, this, &ContentView::refreshFolders);
    connect(&model_, &LauncherModel::gamesChanged, this, &ContentView::rebuildCards);
    connect(&model_, &LauncherModel::statusChanged, this, [this] { status_->setText(model_.status()); });
    connect(&model_, &LauncherModel::runningChanged, this, &ContentView::refreshFooter);
    connect(&updates_, &AppUpdateModel::busyChanged, this, &ContentView::refreshFooter);
    connect(&model_, &LauncherModel::settingsChanged, this, &ContentView::refreshSettings);
    connect(&model_, &LauncherModel::showCreditsChanged, this, &ContentView::showCreditsChanged);
    // The flag is a one-time request, cleared as soon as it is served. With several main windows
    // open, the first to get the signal opens the settings and the others find the flag already
    // false.
    connect(&model_, &LauncherModel::showGameSettingsChanged, this, [this] {
        if (model_.showGameSettings()) {
            opener_.openWindow(Scenes::kGameSettings);
            model_.setShowGameSettings(false);
        }
    });
    connect(&model_, &LauncherModel::gameSettingsRequestChanged, this, [this] {
        // Holds its own copy of the id, so clearing the request below does not disturb it. As
        // above, only one main window serves the request.
        if (const auto id = model_.gameSettingsRequest()) {
            opener_.openWindow(Scenes::kGameSettingsGame, *id);
            model_.setGameSettingsRequest(std::nullopt);
        }
    });

    // The signals report later changes only, so the values the model already holds are put in by
    // hand.
    refreshFolders();
    status_->setText(model_.status());
    logPane_->setVisible(model_.settings().showLog);
    gameSettings_->setVisible(!model_.settings().perGame);
    refreshFooter();
    applyScheme();
}

QWidget* ContentView::buildFolders() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignTop);

    auto* folders = new QVBoxLayout;
    folders->setSpacing(10);
    dumpRow_ = new FolderRow(Texts::kGameFolder);
    folders->addWidget(dumpRow_);
    auto* update = new QHBoxLayout;
    updateRow_ = new FolderRow(Texts::kUpdateFolder);
    clearUpdate_ = new PlainButton(QStringLiteral("Clear"));
    // The stretch gives the path all the spare width, while the Clear button keeps its own size.
    update->addWidget(updateRow_, 1, Qt::AlignTop);
    update->addWidget(clearUpdate_, 0, Qt::AlignTop);
    folders->addLayout(update);
    caption_ = new ToneLabel(QString(), TextStyle::Caption, Tone::Secondary);
    folders->addWidget(caption_);
    layout->addLayout(folders, 1);
    layout->addSpacing(12);

    gameSettings_ = new QPushButton(QStringLiteral("Game Settings"));
    gameSettings_->setFont(SystemFont(16, QFont::DemiBold));
    gameSettings_->setFixedSize(168, 44);
    layout->addWidget(gameSettings_, 0, Qt::AlignTop);

    connect(dumpRow_, &FolderRow::clicked, &model_, &LauncherModel::chooseDump);
    connect(updateRow_, &FolderRow::clicked, &model_, &LauncherModel::chooseUpdate);
    connect(clearUpdate_, &QPushButton::clicked, &model_, &LauncherModel::clearUpdate);
    connect(gameSettings_, &QPushButton::clicked, this, [this] { opener_.openWindow(Scenes::kGameSettings); });
    return row;
}

QWidget* ContentView::buildFooter() {
    auto* footer = new QWidget;
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(0, 0, 0, 0);
    version_ = new ToneLabel(QString(), TextStyle::Caption, Tone::Secondary);
    layout->addWidget(version_);
    layout->addStretch();
    checkUpdates_ = new QPushButton(QStringLiteral("Check for Updates"));
    // A button reads a single ampersand as the mark of a shortcut letter, so this title passes
    // through Literal.
    credits_ = new QPushButton(Literal(QStringLiteral("Credits & Licenses")));
    for (QPushButton* button : {checkUpdates_, credits_}) {
        button->setFont(StyleFont(TextStyle::Body));
        layout->addWidget(button);
    }
    connect(checkUpdates_, &QPushButton::clicked, &updates_, &AppUpdateModel::check);
    connect(credits_, &QPushButton::clicked, this, [this] { model_.setShowCredits(true); });
    return footer;
}

// Compares ids in order and rebuilds only when the list itself differs. Shown cards a, b against
// rows a, b are kept even if a title changed; against b, a or a, b, c they are all replaced.
void ContentView::rebuildCards() {
    QStringList ids;
    for (const GameRow& row : model_.games()) {
        ids.append(row.id);
    }
    QStringList shown;
    for (const GameCard* card : cards_) {
        shown.append(card->id());
    }
    if (ids == shown) {
        return; // the cards follow their rows themselves
    }
    // Destroying a card also takes it out of the row's layout. The list is emptied straight after,
    // so that no stale pointer remains in it.
    qDeleteAll(cards_);
    cards_.clear();
    for (const GameRow& row : model_.games()) {
        auto* card = new GameCard(row, model_, updates_, opener_);
        cardsRow_->layout()->addWidget(card);
        cards_.append(card);
    }
}

// Title id and version are each left out when empty: "X" and "1.02" give "X · version 1.02", the
// version alone gives "version 1.02". With neither, the caption is hidden so that it takes no
// space in the column.
void ContentView::refreshFolders() {
    dumpRow_->setPath(model_.dumpPath());
    updateRow_->setPath(model_.updatePath());
    clearUpdate_->setVisible(model_.updatePath().has_value());
    QStringList parts;
    if (!model_.titleID().isEmpty()) {
        parts.append(model_.titleID());
    }
    if (!model_.gameVersion().isEmpty()) {
        parts.append(QStringLiteral("version ") + model_.gameVersion());
    }
    caption_->setText(parts.join(kMiddleDot));
    caption_->setVisible(!parts.isEmpty());
}

// Runs on every settings change and is also where the change gets saved. The last appearance
// applied is remembered, so that other changes do not set the palettes of all windows again.
void ContentView::refreshSettings() {
    const PortSettings& settings = model_.settings();
    gameSettings_->setVisible(!settings.perGame);
    logPane_->setVisible(settings.showLog);
    model_.saveSettings();
    if (settings.appearance != appearance_) {
        appearance_ = settings.appearance;
        systemScheme_ = SystemColorScheme(*model_.platform().defaults);
        applyAppearance();
    }
}

// The port part appears only when a port version is known, as in "Version 1.0 · port 2.0". The
// button follows the same condition as the menu's update command, and the two should be changed
// together.
void ContentView::refreshFooter() {
    QString version = QStringLiteral("Version ") + model_.appVersion();
    if (const auto port = model_.portVersion()) {
        version += QStringLiteral(" \u00b7 port ") + *port;
    }
    version_->setText(version);
    checkUpdates_->setEnabled(!model_.running() && !updates_.busy());
}

void ContentView::showCreditsChanged() {
    if (!model_.showCredits()) {
        // Deleting is harmless when no page is open, since the pointer is then null.
        delete creditsPage_;
        return;
    }
    // No control keeps the keyboard focus under the page.
    if (QWidget* key = QApplication::activeWindow()) {
        if (QWidget* focus = key->focusWidget()) {
            focus->clearFocus();
        }
    }
    if (!creditsPage_) {
        // The page is a child laid over the whole content, outside any layout, so layoutColumn has
        // to repeat this geometry after each resize. Closing it goes through the model, whose
        // signal leads back to the deletion above.
        creditsPage_ = new CreditsPage(CreditBlocks(model_), model_.platform().workspace,
                                       [this] { model_.setShowCredits(false); }, this);
        creditsPage_->setGeometry(rect());
        creditsPage_->show();
        creditsPage_->raise();
    }
}

CreditsPage* ContentView::creditsPage() const {
    return creditsPage_.data();
}

// Falls back on the stored system scheme, so callers that react to a system change must read that
// again first.
Scheme ContentView::requestedScheme() const {
    return RequestedScheme(model_.settings().appearance, systemScheme_);
}

// The content always asks for an explicit scheme.
void ContentView::applyScheme() {
    const QPalette wanted = SchemePalette(requestedScheme());
    // An equal palette may merely be inherited from the window. The attribute tells whether one
    // was set here, and only such a palette holds when the parent's changes. Skipping a needless
    // call avoids another round of palette events.
    if (palette() != wanted || !testAttribute(Qt::WA_SetPalette)) {
        setPalette(wanted);
    }
}

// The application and its windows come first. For "system" they get an empty palette, and the
// content then still sets a full one of its own.
void ContentView::applyAppearance() {
    Ui::ApplyAppearance(model_.settings().appearance);
    applyScheme();
}

void ContentView::systemThemeChanged() {
    systemScheme_ = SystemColorScheme(*model_.platform().defaults);
    // "system" selects no scheme, so the windows need their empty palette set again. With "light"
    // or "dark" chosen the requested scheme stays the same, and the call below finds nothing to
    // change.
    if (model_.settings().appearance == QStringLiteral("system")) {
        applyAppearance();
    }
    applyScheme();
}

void ContentView::saveLog() {
    SaveLog(model_);
}

// The event is not consumed, so the column still handles its own layout request.
bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == column_ && event->type() == QEvent::LayoutRequest) {
        layoutColumn();
    }
    return QWidget::eventFilter(watched, event);
}

bool ContentView::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        layoutColumn();
    } else if (event->type() == QEvent::ThemeChange) {
        systemThemeChanged();
    }
    return QWidget::event(event);
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored.
    // Running the rest then would close the options the player had opened and restore the model
    // again.
    if (event->spontaneous()) {
        return; // the window came back; the content was already shown
    }
    foldout_->setExpanded(false);
    optionsOpen_ = false;
    systemScheme_ = SystemColorScheme(*model_.platform().defaults);
    appearance_ = model_.settings().appearance;
    applyAppearance();
    model_.restore();
    // Comes last because the window's handler checks the runtime and may raise an alert, which
    // should find the model restored and the appearance applied.
    emit appeared();
}

void ContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutColumn();
}

// The column takes its natural height at the content's width; the window
// follows it through the window-sizing piece. When the window stays shorter
// (the screen is), the column keeps that height and scrolls, narrowed by the
// scroll bar.
void ContentView::layoutColumn() {
    // Wrapped text makes the height depend on the width, so the column is measured for a given
    // width wherever its layout supports that.
    const auto natural = [this](int width) {
        return column_->hasHeightForWidth() ? column_->heightForWidth(width)
                                            : column_->sizeHint().height();
    };
    const int width = this->width();
    const int full = natural(width);
    scroll_->setGeometry(rect());
    int columnWidth = width;
    // Suppose the content is 760 by 600, the column needs 700 at full width and the scroll bar
    // takes 14. The column then becomes 746 wide and is measured again, since the narrower text
    // may wrap into more lines and need, say, 715.
    if (full > height()) {
        columnWidth = std::max(0, width - scroll_->verticalScrollBar()->sizeHint().width());
    }
    column_->resize(columnWidth, natural(columnWidth));
    if (creditsPage_) {
        creditsPage_->setGeometry(rect());
    }
    // Reports the height at full width, not the narrowed one: a window that can grow to it needs
    // no scroll bar, and so no narrowing.
    reportHeight(MergeContentHeight(0, full));
}

// A new window height causes a resize, which leads back here through layoutColumn. The same width
// gives the same height again, and dropping that repeat ends the cycle. Heights up to the minimum
// are ignored too, so a column not yet filled does not shrink the window.
void ContentView::reportHeight(double height) {
    if (height <= kMinimumColumnHeight || height == contentHeight_) {
        return;
    }
    contentHeight_ = height;
    windowHeight_->setHeight(height);
}

} // namespace Launcher::Ui
