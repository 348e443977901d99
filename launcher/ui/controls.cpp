/*
 * Lets the user pick one of several labelled choices and reports the text value behind the pick.
 * The segmented control keeps its state in an exclusive button group, where each button carries
 * its value as a property and the checked one is the selection; the menu keeps its values as item
 * data. Setting a value moves the selection silently, while picked is emitted on the path a user's
 * action takes, so an owner can push stored state in without hearing it back.
 */
#include "controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "style.h"

namespace Launcher::Ui {
namespace {

constexpr qreal kBarRadius = 5;
constexpr int kSegmentPadding = 10;
constexpr int kSegmentHeight = 22;

// One segment: a divider at its leading edge, the accent fill while chosen.
// Drawn from the palette at paint time, so a scheme change needs nothing.
class Segment : public QAbstractButton {
public:
    Segment(const QString& text, bool first, QWidget* parent) : QAbstractButton(parent), first_(first) {
        setText(text);
        setCheckable(true);
        setFont(StyleFont(TextStyle::Body));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // Room for the label plus 10 pixels on each side: a label 40 pixels wide gives a segment
        // of 60 by 22.
        return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kSegmentPadding, kSegmentHeight};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
        if (isChecked()) {
            QPainterPath pill;
            // The inset keeps the bar's outline, painted by the parent, visible around the fill;
            // the radius is one less to follow the bar's corner.
            pill.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), kBarRadius - 1, kBarRadius - 1);
            painter.fillPath(pill, palette().color(group, QPalette::Highlight));
        } else if (!first_) {
            painter.setPen(QPen(LabelFill(palette(), 0.15), 1));
            painter.drawLine(QPointF(0.5, 5), QPointF(0.5, height() - 5));
        }
        painter.setPen(isChecked() ? palette().color(group, QPalette::HighlightedText)
                                   : palette().color(group, QPalette::ButtonText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool first_;
};

} // namespace

SegmentedControl::SegmentedControl(const QString& label, QList<Choice> choices, int maxWidth,
                                   QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)), group_(new QButtonGroup(this)) {
    setAccessibleName(label);
    setMaximumWidth(maxWidth);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    group_->setExclusive(true);
    setChoices(std::move(choices));
}

void SegmentedControl::setChoices(QList<Choice> choices) {
    // Read before the rebuild, which deletes the button holding the selection. If no new choice
    // carries the value, nothing ends up selected.
    const auto kept = value();
    choices_ = std::move(choices);
    rebuild();
    if (kept) {
        setValue(*kept);
    }
}

void SegmentedControl::rebuild() {
    // buttons() returns a copy of the list, so the loop can remove from the group. Deleting a
    // button also takes it out of the layout.
    for (QAbstractButton* button : group_->buttons()) {
        group_->removeButton(button);
        delete button;
    }
    for (qsizetype i = 0; i < choices_.size(); ++i) {
        auto* button = new Segment(choices_[i].label, i == 0, this);
        button->setFocusPolicy(Qt::TabFocus);
        button->setProperty("value", choices_[i].value);
        group_->addButton(button, int(i));
        layout_->addWidget(button);
        const QString choiceValue = choices_[i].value;
        // Unlike toggled, clicked is not emitted by setChecked(), which keeps setValue() silent.
        // The value is captured by copy, so the handler does not depend on choices_.
        connect(button, &QAbstractButton::clicked, this, [this, choiceValue] { emit picked(choiceValue); });
    }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kBarRadius, kBarRadius);
    painter.setOpacity(isEnabled() ? 1.0 : 0.6);
    painter.fillPath(bar, palette().color(QPalette::Button));
    painter.setPen(QPen(LabelFill(palette(), 0.18), 1));
    painter.drawPath(bar);
}

void SegmentedControl::setValue(const QString& value) {
    QAbstractButton* match = nullptr;
    for (QAbstractButton* button : group_->buttons()) {
        if (button->property("value").toString() == value) {
            match = button;
        }
    }
    if (match) {
        match->setChecked(true);
        return;
    }
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // while the segments are cleared for an unknown value.
    group_->setExclusive(false);
    for (QAbstractButton* button : group_->buttons()) {
        button->setChecked(false);
    }
    group_->setExclusive(true);
}

std::optional<QString> SegmentedControl::value() const {
    if (QAbstractButton* checked = group_->checkedButton()) {
        return checked->property("value").toString();
    }
    return std::nullopt;
}

QAbstractButton* SegmentedControl::segment(const QString& value) const {
    for (QAbstractButton* button : group_->buttons()) {
        if (button->property("value").toString() == value) {
            return button;
        }
    }
    return nullptr;
}

PopUpMenu::PopUpMenu(const QString& label, const QList<Choice>& choices, int maxWidth,
                     QWidget* parent)
    : QComboBox(parent) {
    setAccessibleName(label);
    setMaximumWidth(maxWidth);
    setFont(StyleFont(TextStyle::Body));
    for (const Choice& choice : choices) {
        addItem(choice.label, choice.value);
    }
    // activated comes from user interaction and not from setCurrentIndex(), so setValue() does not
    // emit picked.
    connect(this, &QComboBox::activated, this,
            [this](int index) { emit picked(itemData(index).toString()); });
}

void PopUpMenu::setValue(const QString& value) {
    // findData() gives -1 for an unknown value, and index -1 leaves the menu with no selection.
    setCurrentIndex(findData(value));
}

std::optional<QString> PopUpMenu::value() const {
    // Without this test the invalid data at index -1 would read as an empty string and look like a
    // real value.
    if (currentIndex() < 0) {
        return std::nullopt;
    }
    return currentData().toString();
}

void PopUpMenu::pick(const QString& value) {
    const int index = findData(value);
    if (index >= 0) {
        // setCurrentIndex() does not emit activated, so it is emitted by hand and reaches picked
        // through the constructor's connection.
        setCurrentIndex(index);
        emit activated(index);
    }
}

} // namespace Launcher::Ui
