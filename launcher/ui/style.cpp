/*
 * Turns text styles, tones and colour schemes into Qt fonts, colours and palettes, and draws the
 * SVG icons as tinted pixmaps. Nearly all the colours here come from the palette's WindowText:
 * LabelFill scales its alpha, ToneColor picks a strength, and labels and panels apply the result.
 * SchemePalette builds the palette this starts from, and PaletteScheme reads a palette back to
 * light or dark. ToneLabel takes its colour from its parent and works it out again when the
 * palette or the parent changes.
 */
#include "style.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// The icons live in a static library, whose resources register only when
// asked to; this has to happen outside any namespace.
static void RegisterIcons() {
    Q_INIT_RESOURCE(icons);
}

namespace Launcher::Ui {
namespace {

struct StyleMetrics {
    int pixelSize;
    QFont::Weight weight;
};

StyleMetrics Metrics(TextStyle style) {
    switch (style) {
    case TextStyle::Body: return {13, QFont::Normal};
    case TextStyle::Callout: return {12, QFont::Normal};
    case TextStyle::Caption: return {10, QFont::Normal};
    case TextStyle::Caption2: return {10, QFont::Normal};
    case TextStyle::Headline: return {13, QFont::Bold};
    case TextStyle::Title2: return {17, QFont::Normal};
    }
    // Reached only by a value outside the enumerators, which then gets the Body look.
    return {13, QFont::Normal};
}

} // namespace

QFont SystemFont(int pixelSize, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont StyleFont(TextStyle style) {
    const StyleMetrics metrics = Metrics(style);
    return SystemFont(metrics.pixelSize, metrics.weight);
}

QFont MonospacedFont(int pixelSize) {
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    return font;
}

// Multiplies the alpha the text colour already has instead of replacing it: a text colour at alpha
// 0.5 with opacity 0.3 gives 0.15.
QColor LabelFill(const QPalette& palette, double opacity) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor ToneColor(const QPalette& palette, Tone tone) {
    switch (tone) {
    case Tone::Primary: return palette.color(QPalette::WindowText);
    case Tone::Secondary: return LabelFill(palette, 0.55);
    case Tone::Tertiary: return LabelFill(palette, 0.3);
    case Tone::Quaternary: return LabelFill(palette, 0.12);
    }
    return palette.color(QPalette::WindowText);
}

ToneLabel::ToneLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
    setFont(StyleFont(style));
    // Plain text keeps Qt from reading a text that looks like markup as rich text.
    setTextFormat(Qt::PlainText);
    applyTone();
}

void ToneLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new parent can bring another text colour without a scheme change, so both events recompute
    // the tone.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        applyTone();
    }
}

// The tone is taken from the parent's text colour, never from this label's
// own palette, which already holds the toned colour.
void ToneLabel::applyTone() {
    // setPalette below sends a PaletteChange straight back to changeEvent; the flag stops that
    // from recursing. A Primary label needs no palette of its own, since it inherits the parent's
    // text colour as it is.
    if (applying_ || tone_ == Tone::Primary) {
        return;
    }
    applying_ = true;
    // With no parent yet, the application's default palette stands in until a ParentChange event
    // arrives.
    const QPalette source = parentWidget() ? parentWidget()->palette() : QPalette();
    QPalette own = palette();
    own.setColor(QPalette::WindowText, ToneColor(source, tone_));
    setPalette(own);
    applying_ = false;
}

RoundedPanel::RoundedPanel(Look look, QWidget* parent) : QWidget(parent), look_(look) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A one-pixel pen is centred on its path, so the path lies half a pixel inside the edge. In a
    // panel 100 wide it runs from 0.5 to 99.5 and the stroke covers 0 to 100 without being cut
    // off.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), look_.radius, look_.radius);
    painter.fillPath(shape, look_.textBackground ? palette().color(QPalette::Base)
                                                 : LabelFill(palette(), look_.fillOpacity));
    painter.setPen(QPen(LabelFill(palette(), look_.outlineOpacity), 1));
    painter.drawPath(shape);
}

QString Literal(QString text) {
    // "Save & Quit" becomes "Save && Quit", which Qt shows with a single ampersand.
    return text.replace(u'&', QStringLiteral("&&"));
}

QPalette SchemePalette(Scheme scheme) {
    QPalette palette;
    const bool dark = scheme == Scheme::Dark;
    const QColor window = dark ? QColor(0x32, 0x32, 0x32) : QColor(0xec, 0xec, 0xec);
    const QColor text = dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1d, 0x1d, 0x1f);
    const QColor base = dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xff, 0xff, 0xff);
    const QColor button = dark ? QColor(0x4a, 0x4a, 0x4a) : QColor(0xfb, 0xfb, 0xfb);
    const QColor accent(0x0a, 0x84, 0xff);
    palette.setColor(QPalette::Window, window);
    // The order matters: setColor without a group fills all groups, so the Disabled entries must
    // come last, and LabelFill reads WindowText from this palette, so it must be set before the
    // placeholder and disabled colours are derived.
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, dark ? window.lighter(110) : window.darker(104));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::LinkVisited, accent);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, LabelFill(palette, 0.55));
    palette.setColor(QPalette::Light, dark ? button.lighter(130) : Qt::white);
    palette.setColor(QPalette::Midlight, dark ? button.lighter(115) : window.lighter(103));
    palette.setColor(QPalette::Mid, dark ? window.darker(120) : window.darker(125));
    palette.setColor(QPalette::Dark, dark ? window.darker(160) : window.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    const QColor disabledText = LabelFill(palette, 0.35);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    // A darker() factor below 100 lightens, so the disabled highlight stands out from the window
    // in both schemes: lighter than a dark window, darker than a light one.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, window.darker(dark ? 80 : 115));
    return palette;
}

Scheme PaletteScheme(const QPalette& palette) {
    // Lightness runs from 0 to 255. The windows of SchemePalette have 50 (dark) and 236 (light),
    // well to either side of 128.
    return palette.color(QPalette::Window).lightness() < 128 ? Scheme::Dark : Scheme::Light;
}

QPixmap Symbol(const QString& name, const QColor& color, int size, qreal ratio) {
    // A static local is initialised once, on the first call, so the icons are registered before
    // the first renderer looks for one.
    static const bool registered = (RegisterIcons(), true);
    Q_UNUSED(registered);
    // The pixmap is made in device pixels: size 11 at ratio 2 gives 22 by 22.
    const int pixels = qRound(size * ratio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The icons are drawn in black; the colour replaces it, keeping the shape.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    // Set after the drawing, because a ratio set earlier would scale the painter and the rectangle
    // in device pixels would overshoot the pixmap.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

} // namespace Launcher::Ui
