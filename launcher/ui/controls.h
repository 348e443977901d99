// Choice controls bound to a text value: a segmented control and a pop-up
// menu. A value that none of the choices carries shows no choice selected and
// is never rewritten by the control.
#pragma once

#include <QComboBox>
#include <QList>
#include <QString>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QAbstractButton;

namespace Launcher::Ui {

struct Choice {
    QString label;
    QString value;
};

class SegmentedControl : public QWidget {
    Q_OBJECT

public:
    // `label` is the control's own label: hidden on screen, its accessible name.
    SegmentedControl(const QString& label, QList<Choice> choices, int maxWidth,
                     QWidget* parent = nullptr);

    void setChoices(QList<Choice> choices);
    const QList<Choice>& choices() const { return choices_; }
    void setValue(const QString& value);
    // The selected choice's value, or none.
    std::optional<QString> value() const;
    QAbstractButton* segment(const QString& value) const;

signals:
    // The player picked a segment (also the one already selected).
    void picked(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    QList<Choice> choices_;
    QHBoxLayout* layout_;
    QButtonGroup* group_;
};

class PopUpMenu : public QComboBox {
    Q_OBJECT

public:
    PopUpMenu(const QString& label, const QList<Choice>& choices, int maxWidth,
              QWidget* parent = nullptr);

    void setValue(const QString& value);
    std::optional<QString> value() const;
    // Picks the choice as the player would.
    void pick(const QString& value);

signals:
    void picked(const QString& value);
};

} // namespace Launcher::Ui
