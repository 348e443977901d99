// Small pieces the launcher's windows compose: a collapsible section, the
// Play/Stop button, a log text that follows its end, and the piece that sizes
// the main window to its content.
#pragma once

#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QVariantAnimation;
class QVBoxLayout;

namespace Launcher::Ui {

inline constexpr int kFoldoutAnimationMs = 180;

class FoldoutHeader : public QAbstractButton {
    Q_OBJECT

public:
    FoldoutHeader(const QString& title, QWidget* parent = nullptr);
    bool hovering() const { return hovering_; }
    // The chevron's turn: 0 closed, 1 open (a quarter turn).
    void setTurn(qreal turn);
    qreal turn() const { return turn_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    bool hovering_ = false;
    qreal turn_ = 0;
};

// A section with a clickable header; the caller owns the open state (it
// stores what `expandedChanged` reports and sets it back with setExpanded).
class Foldout : public QWidget {
    Q_OBJECT

public:
    Foldout(const QString& title, QWidget* content, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    // Sets the state without animation.
    void setExpanded(bool expanded);
    FoldoutHeader* header() const { return header_; }
    QWidget* content() const { return content_; }

signals:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void toggle();
    void animateTo(bool expanded);

    FoldoutHeader* header_;
    QWidget* content_;
    QWidget* contentFrame_;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QVariantAnimation* animation_;
    bool expanded_ = false;
};

class PlayButton : public QPushButton {
    Q_OBJECT

public:
    explicit PlayButton(QWidget* parent = nullptr);
    void setState(bool stopping, bool disabled);
    bool stopping() const { return stopping_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool stopping_ = false;
};

// Read-only, selectable, monospaced. A reader at the end with nothing selected
// follows new text; one who scrolled up or selected something keeps place.
class LogText : public QTextEdit {
    Q_OBJECT

public:
    // How close to the end (in pixels) still counts as being at the end.
    static constexpr int kFollowSlack = 24;

    explicit LogText(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTextColor();
    bool atEnd() const;

    QString text_;
};

// The merge rule of reported content heights: the largest wins.
double MergeContentHeight(double value, double next);

// An invisible piece that resizes the window it sits in so that `content` is
// `height` tall, keeping the window's top edge in place. The work runs on a
// later turn of the event loop.
class WindowHeight : public QWidget {
    Q_OBJECT

public:
    static constexpr double kMinimumHeight = 200;
    static constexpr double kTolerance = 2;
    static constexpr int kMinimumContentWidth = 720;

    // `content` is the area whose height is wanted; by default the parent.
    explicit WindowHeight(QWidget* parent = nullptr, QWidget* content = nullptr);
    void setHeight(double height);
    std::optional<double> applied() const { return applied_; }

signals:
    // A deferred update has run.
    void updated();

private:
    void resizeWindow(double height);

    QWidget* content_;
    std::optional<double> applied_;
};

} // namespace Launcher::Ui
