/*
 * Draws and drives the launcher's custom widgets: a foldout with a turning chevron, the Play/Stop
 * button, a log view that follows its end, and a helper that fits a window to its content's
 * height. In a Foldout, a click on the header flips the state, and one animation value then moves
 * both chevron and fade until the finished handler settles the content's visibility. LogText
 * replaces its whole text on an update and puts the selection or scroll position back.
 * WindowHeight takes a wanted height, waits for the event loop, and resizes the window around the
 * content within the screen.
 */
#include "view_pieces.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "style.h"

namespace Launcher::Ui {
namespace {

// sizeHint and paintEvent both build on these and must agree: the title starts at 10 + 14 + 8 = 32
// pixels from the left edge.
constexpr int kHeaderPadding = 10;
constexpr int kHeaderMinHeight = 32;
constexpr int kChevronFrame = 14;
constexpr int kChevronSize = 11;
constexpr qreal kCornerRadius = 8;

QPainterPath RoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

FoldoutHeader::FoldoutHeader(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(SystemFont(13, QFont::Medium));
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
    // Tab reaches the header, but a mouse click does not take the focus from another widget.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
}

// The width is the title plus 42 pixels: padding on both sides, the chevron's frame and a gap of
// 8. The height grows past 32 only for a tall font.
QSize FoldoutHeader::sizeHint() const {
    const QFontMetrics metrics(font());
    const int width = kHeaderPadding * 2 + kChevronFrame + 8 + metrics.horizontalAdvance(text());
    return {width, qMax(kHeaderMinHeight, metrics.height() + 8)};
}

// Takes 0 for collapsed to 1 for expanded; paintEvent maps it to 0 to 90 degrees, so 0.5 draws the
// chevron at 45.
void FoldoutHeader::setTurn(qreal turn) {
    turn_ = turn;
    update();
}

void FoldoutHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(RoundedRect(rect(), kCornerRadius), LabelFill(palette(), hovering_ ? 0.11 : 0.06));

    const QColor textColor = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                             QPalette::WindowText);
    const QPointF chevronCentre(kHeaderPadding + kChevronFrame / 2.0, height() / 2.0);
    painter.save();
    // With the origin moved to the chevron's centre and the pixmap drawn from minus half its size,
    // the icon turns in place instead of swinging around the widget's corner.
    painter.translate(chevronCentre);
    painter.rotate(90.0 * turn_);
    painter.drawPixmap(QPointF(-kChevronSize / 2.0, -kChevronSize / 2.0),
                       Symbol(QStringLiteral("chevron"), textColor, kChevronSize, devicePixelRatioF()));
    painter.restore();

    painter.setPen(textColor);
    painter.setFont(font());
    const QRect textRect(kHeaderPadding + kChevronFrame + 8, 0,
                         width() - 2 * kHeaderPadding - kChevronFrame - 8, height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}

void FoldoutHeader::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FoldoutHeader::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// The whole rounded header reacts, not only its text.
bool FoldoutHeader::hitButton(const QPoint& position) const {
    // Uses the same shape as the painted background, so a press in a corner outside the curve does
    // not count.
    return RoundedRect(rect(), kCornerRadius).contains(position);
}

Foldout::Foldout(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), header_(new FoldoutHeader(title, this)), content_(content),
      contentFrame_(new QWidget(this)), animation_(new QVariantAnimation(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    // The content sits in a frame of its own, so that hiding and fading act on the frame and leave
    // the content widget's own visibility and effects alone.
    auto* frameLayout = new QVBoxLayout(contentFrame_);
    frameLayout->setContentsMargins(10, 10, 10, 6);
    frameLayout->addWidget(content_);
    layout->addWidget(contentFrame_);
    contentFrame_->hide();
    header_->setAccessibleDescription(QStringLiteral("Collapsed"));

    animation_->setDuration(kFoldoutAnimationMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const qreal progress = value.toReal();
        header_->setTurn(progress);
        if (fade_) {
            fade_->setOpacity(progress);
        }
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        // Removing the effect also deletes it, so fade_ must be cleared with it or it would point
        // to a dead object. Visibility is settled only here, since a collapsing frame has to stay
        // visible while it fades out.
        contentFrame_->setGraphicsEffect(nullptr);
        fade_ = nullptr;
        contentFrame_->setVisible(expanded_);
    });
    connect(header_, &QAbstractButton::clicked, this, &Foldout::toggle);
}

// Jumps to the state without animating and without emitting expandedChanged, unlike toggle.
// Stopping a running animation early does not emit finished, so the cleanup of that handler is
// repeated here.
void Foldout::setExpanded(bool expanded) {
    animation_->stop();
    contentFrame_->setGraphicsEffect(nullptr);
    fade_ = nullptr;
    expanded_ = expanded;
    header_->setTurn(expanded ? 1 : 0);
    header_->setAccessibleDescription(expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
    contentFrame_->setVisible(expanded);
    update();
}

void Foldout::toggle() {
    // The state flips before the animation starts, because the finished handler reads it to decide
    // whether the content stays. The signal comes last, so listeners see the new state.
    expanded_ = !expanded_;
    header_->setAccessibleDescription(expanded_ ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
    animateTo(expanded_);
    update();
    emit expandedChanged(expanded_);
}

// The content fades in and out while the chevron turns; a second toggle
// during the animation turns back from where the first one had got to.
void Foldout::animateTo(bool expanded) {
    // If a toggle comes when the chevron is at 0.4 on its way open, the new run goes from 0.4 down
    // to 0, over the full duration.
    const qreal from = header_->turn();
    animation_->stop();
    if (!fade_) {
        fade_ = new QGraphicsOpacityEffect(contentFrame_);
        // The opacity is set before the effect is installed and the frame shown, so opening
        // content does not flash at full strength.
        fade_->setOpacity(from);
        contentFrame_->setGraphicsEffect(fade_);
    }
    contentFrame_->show();
    animation_->setStartValue(from);
    animation_->setEndValue(expanded ? 1.0 : 0.0);
    animation_->start();
}

void Foldout::paintEvent(QPaintEvent*) {
    if (!expanded_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(RoundedRect(rect(), kCornerRadius), LabelFill(palette(), 0.03));
}

PlayButton::PlayButton(QWidget* parent) : QPushButton(parent) {
    // A fixed size keeps the button from changing width between its two labels.
    setFixedSize(108, 32);
    setFont(SystemFont(14, QFont::DemiBold));
    setCursor(Qt::ArrowCursor);
    setState(false, false);
}

void PlayButton::setState(bool stopping, bool disabled) {
    stopping_ = stopping;
    setText(stopping ? QStringLiteral("Stop") : QStringLiteral("Play"));
    setEnabled(!disabled);
    update();
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The Active group is named so that the button keeps its accent colour when its window is in
    // the background.
    QColor tint = stopping_ ? QColor(0xff, 0x3b, 0x30) : palette().color(QPalette::Active, QPalette::Highlight);
    if (isDown()) {
        tint = tint.darker(115);
    }
    // The opacity applies to the icon and label drawn below as well, so a disabled button fades as
    // a whole.
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    painter.fillPath(RoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6), tint);

    const QString symbol = stopping_ ? QStringLiteral("stop") : QStringLiteral("play");
    constexpr int kIcon = 11;
    constexpr int kGap = 6;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    // Icon, gap and text are centred as one block: a text 30 wide makes 47, which starts at (108 -
    // 47) / 2 = 30.
    const int left = (width() - (kIcon + kGap + textWidth)) / 2;
    painter.drawPixmap(QPoint(left, (height() - kIcon) / 2),
                       Symbol(symbol, Qt::white, kIcon, devicePixelRatioF()));
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(QRect(left + kIcon + kGap, 0, textWidth + 1, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        // The focus ring is drawn at full opacity. Its pen is two pixels wide, so an inset of one
        // pixel keeps the stroke inside the widget.
        painter.setOpacity(1.0);
        painter.setPen(QPen(palette().color(QPalette::Highlight).lighter(140), 2));
        painter.drawPath(RoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6));
    }
}

LogText::LogText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(MonospacedFont(11));
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // With the bar always shown, the width for wrapped lines does not change when the log outgrows
    // the view.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    applyTextColor();
}

void LogText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyTextColor();
    }
}

// Text in the label colour of the surroundings on no background of its own;
// applied again on every update so that a scheme change recolours the text.
void LogText::applyTextColor() {
    const QPalette source = parentWidget() ? parentWidget()->palette() : palette();
    const QColor text = source.color(QPalette::WindowText);
    QPalette own = palette();
    // setPalette below triggers a PaletteChange that leads back here; finding the colours already
    // in place ends that loop.
    if (own.color(QPalette::Text) == text && own.color(QPalette::Base) == Qt::transparent) {
        return;
    }
    own.setColor(QPalette::Text, text);
    own.setColor(QPalette::Base, Qt::transparent);
    setPalette(own);
}

bool LogText::atEnd() const {
    // Lay the whole document out first, so that the scroll range is final.
    document()->documentLayout()->documentSize();
    const QScrollBar* bar = verticalScrollBar();
    // Within kFollowSlack of the bottom counts as the end. A log short enough not to scroll has
    // value and maximum equal, so it counts too.
    return bar->maximum() - kFollowSlack <= bar->value();
}

void LogText::setText(const QString& text) {
    // Comes before the early return, so that an update with the same text still picks up a new
    // colour.
    applyTextColor();
    if (text_ == text) {
        return;
    }
    // Selection and scroll position are read first because setPlainText resets both. The view
    // follows the end only if it was there and nothing is selected, so new lines do not pull the
    // text away from someone selecting it.
    const QTextCursor before = textCursor();
    const int location = before.selectionStart();
    const int length = before.selectionEnd() - before.selectionStart();
    const bool follow = length == 0 && atEnd();
    const int offset = verticalScrollBar()->value();

    text_ = text;
    setPlainText(text);
    // Forces the layout, so that the scroll bar's maximum below belongs to the new text.
    document()->documentLayout()->documentSize();

    if (!follow && text.size() >= location) {
        QTextCursor cursor(document());
        cursor.setPosition(location);
        // The selection is cut to the new text: 30 characters from 90 become 10 when the text is
        // 100 long. If the text now ends before the start, the selection is dropped.
        cursor.setPosition(location + qMin(length, int(text.size()) - location), QTextCursor::KeepAnchor);
        setTextCursor(cursor);
    }
    QScrollBar* bar = verticalScrollBar();
    // Must follow setTextCursor, which scrolls to make the cursor visible. The bar limits an old
    // offset that is past the new range.
    bar->setValue(follow ? bar->maximum() : offset);
}

// Keeps the larger height, so merging 300, 420 and 380 in turn gives 420.
double MergeContentHeight(double value, double next) {
    return value <= next ? next : value;
}

WindowHeight::WindowHeight(QWidget* parent, QWidget* content)
    : QWidget(parent), content_(content ? content : parent) {
    // The helper has no size and takes no mouse events; it sits in the widget tree to reach the
    // window through it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void WindowHeight::setHeight(double height) {
    // Runs on a later turn of the event loop, outside the caller's layout or paint work. Having
    // this object as context drops the call if the helper is destroyed first. The signal is
    // emitted even when the size did not change.
    QTimer::singleShot(0, this, [this, height] {
        resizeWindow(height);
        emit updated();
    });
}

namespace {

// The tallest frame that fits the usable area of the window's screen; none
// when the window has no screen.
std::optional<int> FittingFrameHeight(const QWidget& window) {
    const QScreen* screen = window.screen();
    if (screen == nullptr) {
        return std::nullopt;
    }
    return screen->availableGeometry().height();
}

// Moves the window up as far as needed for its frame to end above the
// bottom of its screen's usable area.
void KeepOnScreen(QWidget& window) {
    const QScreen* screen = window.screen();
    if (screen == nullptr || !window.isVisible()) {
        return;
    }
    const QRect usable = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    if (frame.bottom() > usable.bottom()) {
        // QRect::bottom() is the last row inside, hence the + 1. With usable rows 0 to 1079, a
        // frame 700 tall whose top is at 500 moves up to 380. The usable top is the limit, so a
        // frame that is too tall keeps its title bar on the screen.
        window.move(frame.left(), std::max(usable.top(), usable.bottom() + 1 - frame.height()));
    }
}

} // namespace

void WindowHeight::resizeWindow(double height) {
    if (height <= kMinimumHeight) {
        return;
    }
    QWidget* window = this->window();
    // The window must be separate from both this helper and the content, or there would be no
    // surrounding part to measure.
    if (content_ == nullptr || window == this || window == content_) {
        return;
    }
    // Compares with the last height asked for, not the window's present one, so a repeated request
    // does not undo a resize by the user.
    if (applied_ && std::abs(*applied_ - height) < kTolerance) {
        return;
    }
    const int contentHeight = content_->height();
    // Chrome is what the window has around the content. With a window of 600 and content of 500 it
    // is 100, so a target of 620 makes the window 720 tall.
    const int chromeWidth = window->width() - content_->width();
    const int chromeHeight = window->height() - contentHeight;
    // A column taller than the screen gets the screen's height and scrolls
    // inside it: neither the window nor its minimum size outgrows the
    // screen's usable area (title bar included).
    double target = height;
    if (const auto fitting = FittingFrameHeight(*window)) {
        const int decorations = window->frameGeometry().height() - window->height();
        // On a usable height of 1080 with 30 of decorations and 100 of chrome, the content gets at
        // most 950. Without a screen there is no cap.
        target = std::min(target, double(*fitting - decorations - chromeHeight));
    }
    if (std::abs(contentHeight - target) >= kTolerance) {
        // Rounded up, so that a fractional height does not cut off the last pixel row.
        const int wanted = int(std::ceil(target));
        // The minimum is changed before the resize, since the earlier, larger minimum would
        // otherwise keep the window from shrinking.
        window->setMinimumSize(kMinimumContentWidth + chromeWidth, wanted + chromeHeight);
        // The top edge stays; the bottom edge moves. Only the size is set:
        // a window not yet placed is left to the window manager to place.
        window->resize(window->width(), wanted + chromeHeight);
        KeepOnScreen(*window);
        window->repaint();
    }
    // Stores the request and not the capped target; otherwise a column taller than the screen
    // would never match and would be handled again on each call.
    applied_ = height;
}

} // namespace Launcher::Ui
