#include "controls.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

#include "style.h"

namespace Launcher::Ui {
namespace {

// Segments joined into one bar: rounded ends, a hairline between segments,
// the selected one filled with the accent colour.
const char* const kSegmentStyle = R"(
QPushButton {
  border: 1px solid palette(mid);
  border-left-width: 0px;
  background: palette(button);
  color: palette(button-text);
  padding: 3px 10px;
  min-height: 18px;
}
QPushButton[first="true"] {
  border-left-width: 1px;
  border-top-left-radius: 5px;
  border-bottom-left-radius: 5px;
}
QPushButton[last="true"] {
  border-top-right-radius: 5px;
  border-bottom-right-radius: 5px;
}
QPushButton:checked {
  background: palette(highlight);
  color: palette(highlighted-text);
}
QPushButton:disabled { color: palette(mid); }
QPushButton:checked:disabled { background: palette(mid); color: palette(button); }
)";

} // namespace

SegmentedControl::SegmentedControl(const QString& label, QList<Choice> choices, int maxWidth,
                                   QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)), group_(new QButtonGroup(this)) {
    setAccessibleName(label);
    setMaximumWidth(maxWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setStyleSheet(QString::fromLatin1(kSegmentStyle));
    group_->setExclusive(true);
    setChoices(std::move(choices));
}

void SegmentedControl::setChoices(QList<Choice> choices) {
    const auto kept = value();
    choices_ = std::move(choices);
    rebuild();
    if (kept) {
        setValue(*kept);
    }
}

void SegmentedControl::rebuild() {
    for (QAbstractButton* button : group_->buttons()) {
        group_->removeButton(button);
        delete button;
    }
    for (qsizetype i = 0; i < choices_.size(); ++i) {
        auto* button = new QPushButton(choices_[i].label, this);
        button->setCheckable(true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setFont(StyleFont(TextStyle::Body));
        button->setProperty("first", i == 0);
        button->setProperty("last", i == choices_.size() - 1);
        button->setProperty("value", choices_[i].value);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        group_->addButton(button, int(i));
        layout_->addWidget(button, qMax<qsizetype>(1, choices_[i].label.size()));
        const QString choiceValue = choices_[i].value;
        connect(button, &QPushButton::clicked, this, [this, choiceValue] { emit picked(choiceValue); });
    }
    // Segments share the width by their label lengths but never shrink below
    // their text.
    int natural = 0;
    for (QAbstractButton* button : group_->buttons()) {
        natural += button->sizeHint().width();
    }
    setMinimumWidth(qMin(natural, maximumWidth()));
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

QPushButton* SegmentedControl::segment(const QString& value) const {
    for (QAbstractButton* button : group_->buttons()) {
        if (button->property("value").toString() == value) {
            return static_cast<QPushButton*>(button);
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
    connect(this, &QComboBox::activated, this,
            [this](int index) { emit picked(itemData(index).toString()); });
}

void PopUpMenu::setValue(const QString& value) {
    setCurrentIndex(findData(value));
}

std::optional<QString> PopUpMenu::value() const {
    if (currentIndex() < 0) {
        return std::nullopt;
    }
    return currentData().toString();
}

void PopUpMenu::pick(const QString& value) {
    const int index = findData(value);
    if (index >= 0) {
        setCurrentIndex(index);
        emit activated(index);
    }
}

} // namespace Launcher::Ui
