/*
 * Shows one game as a card with a cover, a play or stop button, a settings button and a note, and
 * keeps it in step with the models. A card identifies its game by id; the connected signals all
 * lead to one refresh, which looks the row up again and passes the results to the child widgets.
 * The cover falls back from bundled art to the dump's icon to a flat fill. Notes are wrapped by
 * one routine that both measuring and painting use, so height and content agree.
 */
#include "game_card.h"

#include <QDir>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app_update_model.h"
#include "style.h"
#include "view_pieces.h"
#include "window_opener.h"

namespace Launcher::Ui {
namespace {

QImage ReadImage(const QString& file) {
    QImageReader reader(file);
    return reader.read();
}

// A radius of 0 means one sharp copy of the text; a larger one means a ring of copies.
struct TitleShadow {
    qreal opacity;
    qreal radius;
    QPointF offset;
};

constexpr TitleShadow kTitleShadows[] = {
    {0.95, 0, {0, 1}},
    {0.90, 3, {0, 0}},
    {1.00, 1.5, {0, 0}},
};

} // namespace

CoverImage LoadCover(const std::optional<QString>& resources, const std::optional<QString>& dumpPath,
                     const QString& id) {
    // An image that cannot be read counts as absent, so a broken bundled cover still lets the
    // dump's icon be tried. With neither, the empty result makes Cover paint a flat fill.
    if (resources) {
        QImage image = ReadImage(QDir(*resources).filePath(QStringLiteral("covers/%1.jpg").arg(id)));
        if (!image.isNull()) {
            return {CoverSource::Bundle, std::move(image)};
        }
    }
    if (dumpPath) {
        QImage image = ReadImage(QDir(*dumpPath).filePath(QStringLiteral("sce_sys/icon0.png")));
        if (!image.isNull()) {
            return {CoverSource::DumpIcon, std::move(image)};
        }
    }
    return {};
}

Cover::Cover(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kCoverHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(120);
}

void Cover::setRow(const GameRow& row, CoverImage image) {
    row_ = row;
    image_ = std::move(image);
    setAccessibleName(row.title);
    update();
}

void Cover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Applies to everything painted below, title and outline included.
    painter.setOpacity(coverOpacity());
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(area, 6, 6);
    painter.setClipPath(shape);

    if (image_.image.isNull()) {
        painter.fillRect(rect(), ToneColor(palette(), Tone::Quaternary));
    } else {
        // Fill the area and crop what sticks out, keeping the aspect ratio.
        const QSizeF scaled = QSizeF(image_.image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        // Centres the scaled image, so the clip crops opposite sides equally. A 600 by 900 image
        // on a 300 by 150 cover scales to 300 by 450 and starts at y = -150, losing 150 at the top
        // and at the bottom.
        const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2,
                            scaled.width(), scaled.height());
        painter.drawImage(target, image_.image);
    }

    const QFontMetricsF metrics(SystemFont(13, QFont::DemiBold));
    // The 14 is the 7 pixels above and below the text that paintTitle() takes off again.
    const QRectF bar(0, 0, width(), metrics.height() + 14);
    QLinearGradient gradient(bar.topLeft(), bar.bottomLeft());
    gradient.setColorAt(0, QColor(0, 0, 0, int(255 * 0.88)));
    gradient.setColorAt(0.5, QColor(0, 0, 0, int(255 * 0.55)));
    gradient.setColorAt(1, QColor(0, 0, 0, 0));
    painter.fillRect(bar, gradient);
    paintTitle(painter, bar);

    // With the clip still set, the outer half of the outline would be cut away.
    painter.setClipping(false);
    painter.setPen(QPen(QColor(255, 255, 255, int(255 * 0.18)), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

// One line, shrunk down to three quarters of its size before it is cut.
void Cover::paintTitle(QPainter& painter, const QRectF& bar) {
    const QRectF textRect = bar.adjusted(8, 7, -8, -7);
    QFont font = SystemFont(13, QFont::DemiBold);
    // Tries 13, 12, 11 and 10 pixels and stops at the first that fits; 10 is kept in any case, and
    // elidedText() then cuts what is still too long.
    for (int size = 13; size >= 10; --size) {
        font.setPixelSize(size);
        if (QFontMetricsF(font).horizontalAdvance(row_.title) <= textRect.width() || size == 10) {
            break;
        }
    }
    const QString title = QFontMetricsF(font).elidedText(row_.title, Qt::ElideRight, textRect.width());
    painter.setFont(font);
    for (const TitleShadow& shadow : kTitleShadows) {
        QColor color(0, 0, 0);
        // A blur is approximated by faint copies around the text.
        const int steps = shadow.radius > 0 ? 8 : 1;
        // The eight copies overlap and add up, so each gets a quarter of the opacity: 0.90 becomes
        // 0.225. The sharp shadow keeps its full 0.95.
        color.setAlphaF(float(shadow.opacity / (shadow.radius > 0 ? 4.0 : 1.0)));
        painter.setPen(color);
        for (int i = 0; i < steps; ++i) {
            // The copies sit 45 degrees apart on a circle of half the radius, 1.5 pixels for
            // radius 3. For radius 0 the spread is zero.
            const qreal angle = 2 * M_PI * i / steps;
            const QPointF spread(std::cos(angle) * shadow.radius / 2, std::sin(angle) * shadow.radius / 2);
            painter.drawText(textRect.translated(shadow.offset + spread), Qt::AlignLeft | Qt::AlignVCenter,
                             title);
        }
    }
    painter.setPen(Qt::white);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, title);
}

// maxLines must be at least 1, since sizeHint() divides by it and lines() stops at one less. The
// height-for-width policy lets the layout ask for a height that suits the actual width.
ClampedText::ClampedText(int maxLines, QWidget* parent) : QWidget(parent), maxLines_(maxLines) {
    setFont(StyleFont(TextStyle::Caption2));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::setText(const QString& text) {
    // refresh() sets the note on each connected signal; returning early saves a new layout pass
    // when the text is unchanged.
    if (text_ == text) {
        return;
    }
    text_ = text;
    updateGeometry();
    update();
}

QStringList ClampedText::lines(int width) const {
    QStringList lines;
    QTextLayout layout(text_, font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a limit of 2, the first line is kept as wrapped, and the second takes all the text
        // from its start onwards.
        if (lines.size() == maxLines_ - 1) {
            // The last line shown takes the rest, cut with an ellipsis.
            const QString rest = text_.mid(line.textStart());
            lines.append(QFontMetrics(font()).elidedText(rest.simplified(), Qt::ElideRight, width));
            break;
        }
        // Trimmed because the space left at a wrap would shift the centred line.
        lines.append(text_.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int ClampedText::heightForWidth(int width) const {
    return int(lines(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedText::sizeHint() const {
    // The width is the one-line width split over the allowed lines: 300 pixels with a limit of 2
    // gives 151. The height assumes a width of 160; heightForWidth() answers for the real one.
    return {QFontMetrics(font()).horizontalAdvance(text_) / maxLines_ + 1, heightForWidth(160)};
}

void ClampedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(ToneColor(palette(), Tone::Secondary));
    const int spacing = QFontMetrics(font()).lineSpacing();
    int y = 0;
    for (const QString& line : lines(width())) {
        painter.drawText(QRect(0, y, width(), spacing), Qt::AlignHCenter | Qt::AlignVCenter, line);
        y += spacing;
    }
}

// The order matters. A busy update disables even the running game's button. After that, the
// running game's own card stays enabled, so it can be stopped even when its row is no longer
// available or the runtime is blocked. The remaining tests concern starting a game, which another
// running game rules out.
bool PlayDisabled(const GameRow& row, const LauncherModel& model, bool updateBusy) {
    if (updateBusy) {
        return true;
    }
    if (model.runningGameID() == row.id) {
        return false;
    }
    if (!row.available) {
        return true;
    }
    if (model.running()) {
        return true;
    }
    return model.runtimeBlock().has_value();
}

GameCard::GameCard(const GameRow& row, LauncherModel& model, AppUpdateModel& updates,
                   WindowOpener& opener, QWidget* parent)
    : QWidget(parent), id_(row.id), model_(model), updates_(updates), opener_(opener),
      cover_(new Cover(this)), play_(new PlayButton(this)), settings_(new QPushButton(this)),
      note_(new ClampedText(2, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(cover_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addStretch();
    buttons->addWidget(play_);
    settings_->setFixedSize(22 + 12, 32);
    settings_->setIconSize(QSize(14, 14));
    settings_->setToolTip(row.title + QStringLiteral(" settings"));
    settings_->setAccessibleName(row.title + QStringLiteral(" settings"));
    buttons->addWidget(settings_);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addWidget(note_);
    layout->addStretch();

    connect(play_, &QPushButton::clicked, this, &GameCard::playOrStop);
    connect(settings_, &QPushButton::clicked, this,
            [this] { opener_.openWindow(Scenes::kGameSettingsGame, id_); });
    // The list works only while these signals share one pointer type; a signal with different
    // parameters needs its own connect().
    for (auto signal : {&LauncherModel::gamesChanged, &LauncherModel::dumpPathChanged,
                        &LauncherModel::runningChanged, &LauncherModel::runningGameIDChanged,
                        &LauncherModel::runtimeBlockChanged, &LauncherModel::settingsChanged}) {
        connect(&model_, signal, this, &GameCard::refresh);
    }
    connect(&updates_, &AppUpdateModel::busyChanged, this, &GameCard::refresh);
    refresh();
}

std::optional<GameRow> GameCard::row() const {
    for (const GameRow& row : model_.games()) {
        if (row.id == id_) {
            return row;
        }
    }
    return std::nullopt;
}

void GameCard::refresh() {
    // If the game has left the list, the card keeps what it last showed.
    const auto current = row();
    if (!current) {
        return;
    }
    // The image is loaded again on each refresh, so a changed dump folder takes effect without
    // separate handling.
    cover_->setRow(*current, LoadCover(model_.platform().bundle->resourceFolder(), model_.dumpPath(), id_));
    play_->setState(model_.runningGameID() == id_, PlayDisabled(*current, model_, updates_.busy()));
    settings_->setVisible(model_.settings().perGame);
    settings_->setIcon(QIcon(Symbol(QStringLiteral("gear"), palette().color(QPalette::ButtonText), 14,
                                    devicePixelRatioF())));
    note_->setText(current->note);
    // Hidden when empty, so that neither it nor its spacing takes up room.
    note_->setVisible(!current->note.isEmpty());
}

void GameCard::playOrStop() {
    // Looked up at click time, so play() receives the current row and not the one the card was
    // built with.
    const auto current = row();
    if (!current) {
        return;
    }
    if (model_.runningGameID() == id_) {
        model_.stop();
    } else {
        model_.play(*current);
    }
}

} // namespace Launcher::Ui
