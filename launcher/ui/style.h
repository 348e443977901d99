// The launcher's look in one place: text styles, label tones, colour schemes
// and the symbols drawn from the project's own SVG icons. Sizes are device-
// independent pixels, one for each point of the Mac layout.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

namespace Launcher::Ui {

enum class TextStyle { Body, Callout, Caption, Caption2, Headline, Title2 };

QFont StyleFont(TextStyle style);
QFont SystemFont(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont MonospacedFont(int pixelSize);

// Label colours by emphasis, derived from the palette's text colour.
enum class Tone { Primary, Secondary, Tertiary, Quaternary };
QColor ToneColor(const QPalette& palette, Tone tone);
// The primary label colour at `opacity`, for fills and outlines.
QColor LabelFill(const QPalette& palette, double opacity);

// A label in one text style and tone; it follows the palette of its parent,
// so a change of colour scheme recolours it.
class ToneLabel : public QLabel {
public:
    ToneLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent = nullptr);
    Tone tone() const { return tone_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();

    Tone tone_;
    bool applying_ = false;
};

// A text for a button or menu item, shown as written (an ampersand is not a
// keyboard mnemonic).
QString Literal(QString text);

// A panel with a rounded fill and an outline drawn inside its edge, both in
// the label colour at the given opacities, or filled with the text
// background colour.
class RoundedPanel : public QWidget {
public:
    struct Look {
        qreal radius;
        double fillOpacity;
        double outlineOpacity;
        bool textBackground = false;
    };
    explicit RoundedPanel(Look look, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
};

enum class Scheme { Light, Dark };
QPalette SchemePalette(Scheme scheme);
Scheme PaletteScheme(const QPalette& palette);

// One of the icons: "chevron", "folder", "gear", "play", "stop", drawn in
// `color` at `size` pixels for the given device pixel ratio.
QPixmap Symbol(const QString& name, const QColor& color, int size, qreal ratio = 1.0);

} // namespace Launcher::Ui
