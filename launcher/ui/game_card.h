// A game's card on the main window: its cover with the title over it, the
// Play/Stop button, the per-game settings button and the availability note.
#pragma once

#include <optional>

#include <QImage>
#include <QWidget>

#include "launcher_model.h"

class QPushButton;

namespace Launcher {
class AppUpdateModel;
}

namespace Launcher::Ui {

class PlayButton;
class WindowOpener;

inline constexpr int kCoverHeight = 124;

enum class CoverSource { Bundle, DumpIcon, Placeholder };

struct CoverImage {
    CoverSource source = CoverSource::Placeholder;
    QImage image;
};

// The bundle's cover for the game, else the dump's own icon, else none.
// Read from disk each time: nothing is cached.
CoverImage LoadCover(const std::optional<QString>& resources, const std::optional<QString>& dumpPath,
                     const QString& id);

class Cover : public QWidget {
public:
    explicit Cover(QWidget* parent = nullptr);
    void setRow(const GameRow& row, CoverImage image);
    CoverSource source() const { return image_.source; }
    qreal coverOpacity() const { return row_.available ? 1.0 : 0.35; }
    QSize sizeHint() const override { return {200, kCoverHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintTitle(QPainter& painter, const QRectF& bar);

    GameRow row_;
    CoverImage image_;
};

// Centred text cut after a number of wrapped lines.
class ClampedText : public QWidget {
public:
    ClampedText(int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The lines shown at the current width.
    QStringList lines(int width) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maxLines_;
    QString text_;
};

// Whether the card's Play/Stop button is disabled, in the order of the rules:
// a busy update check, the running game itself, availability, another game
// running, and last the machine's block.
bool PlayDisabled(const GameRow& row, const LauncherModel& model, bool updateBusy);

class GameCard : public QWidget {
    Q_OBJECT

public:
    GameCard(const GameRow& row, LauncherModel& model, AppUpdateModel& updates,
             WindowOpener& opener, QWidget* parent = nullptr);

    const QString& id() const { return id_; }
    // Rebuilds the card from the model's current values.
    void refresh();

    Cover* cover() const { return cover_; }
    PlayButton* playButton() const { return play_; }
    QPushButton* settingsButton() const { return settings_; }
    ClampedText* note() const { return note_; }

private:
    std::optional<GameRow> row() const;
    void playOrStop();

    QString id_;
    LauncherModel& model_;
    AppUpdateModel& updates_;
    WindowOpener& opener_;
    Cover* cover_;
    PlayButton* play_;
    QPushButton* settings_;
    ClampedText* note_;
};

} // namespace Launcher::Ui
