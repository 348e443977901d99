// The content of the launcher's main window: folders, game cards, status,
// launcher options, log pane and footer in one column, the credits page laid
// over it on request, and the window sized to fit the column.
#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "style.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace Launcher {
class AppUpdateModel;
class LauncherModel;
} // namespace Launcher

namespace Launcher::Ui {

class CreditsPage;
class Foldout;
class GameCard;
class LauncherOptions;
class LogPane;
class ToneLabel;
class WindowHeight;
class WindowOpener;

// A one-line text cut in the middle when it does not fit.
class ElidedText : public QWidget {
public:
    ElidedText(TextStyle style, Tone tone, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Tone tone_;
    QString text_;
};

// A plain button: the folder symbol and the title in the headline font.
class FolderButton : public QAbstractButton {
public:
    FolderButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A folder's button with its title, and the chosen path beneath it.
class FolderRow : public QWidget {
    Q_OBJECT

public:
    FolderRow(const QString& title, QWidget* parent = nullptr);
    void setPath(const std::optional<QString>& path);
    QAbstractButton* button() const { return button_; }
    QString pathText() const { return path_->text(); }

signals:
    void clicked();

private:
    FolderButton* button_;
    ElidedText* path_;
};

class ContentView : public QWidget {
    Q_OBJECT

public:
    // Heights of the column at or below this are not taken.
    static constexpr double kMinimumColumnHeight = 160;
    static constexpr int kMinimumWidth = 720;

    ContentView(LauncherModel& model, AppUpdateModel& updates, WindowOpener& opener,
                QWidget* parent = nullptr);

    void applyAppearance();
    void saveLog();
    // The system changed its theme.
    void systemThemeChanged();

    double contentHeight() const { return contentHeight_; }
    Scheme systemScheme() const { return systemScheme_; }
    Scheme requestedScheme() const;
    bool optionsOpen() const { return optionsOpen_; }
    // The column's measured height; heights at or below the minimum are
    // ignored and the last accepted one stays.
    void reportHeight(double height);

    // Pieces, for inspection.
    QWidget* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }
    FolderRow* dumpRow() const { return dumpRow_; }
    FolderRow* updateRow() const { return updateRow_; }
    QPushButton* clearUpdateButton() const { return clearUpdate_; }
    QLabel* dumpCaption() const { return caption_; }
    QPushButton* gameSettingsButton() const { return gameSettings_; }
    const QList<GameCard*>& cards() const { return cards_; }
    QLabel* statusLabel() const { return status_; }
    Foldout* optionsFoldout() const { return foldout_; }
    LauncherOptions* options() const { return options_; }
    LogPane* logPane() const { return logPane_; }
    QLabel* versionLabel() const { return version_; }
    QPushButton* checkForUpdatesButton() const { return checkUpdates_; }
    QPushButton* creditsButton() const { return credits_; }
    CreditsPage* creditsPage() const;
    WindowHeight* windowHeight() const { return windowHeight_; }

signals:
    // The content was shown (each time, not for a window brought back).
    void appeared();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildFolders();
    QWidget* buildFooter();
    void rebuildCards();
    void refreshFolders();
    void refreshSettings();
    void refreshFooter();
    void showCreditsChanged();
    void applyScheme();
    void layoutColumn();

    LauncherModel& model_;
    AppUpdateModel& updates_;
    WindowOpener& opener_;

    bool optionsOpen_ = false;
    double contentHeight_ = 0;
    Scheme systemScheme_ = Scheme::Light;
    QString appearance_;

    QScrollArea* scroll_;
    QWidget* column_;
    FolderRow* dumpRow_ = nullptr;
    FolderRow* updateRow_ = nullptr;
    QPushButton* clearUpdate_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* gameSettings_ = nullptr;
    QWidget* cardsRow_ = nullptr;
    QList<GameCard*> cards_;
    QLabel* status_ = nullptr;
    Foldout* foldout_ = nullptr;
    LauncherOptions* options_ = nullptr;
    LogPane* logPane_ = nullptr;
    QLabel* version_ = nullptr;
    QPushButton* checkUpdates_ = nullptr;
    QPushButton* credits_ = nullptr;
    QPointer<CreditsPage> creditsPage_;
    WindowHeight* windowHeight_;
};

} // namespace Launcher::Ui
