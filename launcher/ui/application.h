// The launcher's top level: the one launcher model and update model of the
// process, the main windows, the global and per-game settings windows, the
// application menu's commands, and what runs when a main window appears or
// the application becomes active.
#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>

#include "app_update_model.h"
#include "launcher_model.h"
#include "window_opener.h"

namespace Launcher::Ui {

class ContentView;
class SettingsWindow;

inline const QString kAppTitle = QStringLiteral("Tobin Varrow Collection");
inline const QString kGameSettingsMenu = QStringLiteral("Game Settings");
inline const QString kGameSettingsItem = QStringLiteral("Game Settings\u2026");
inline const QString kCheckForUpdates = QStringLiteral("Check for Updates");
inline const QString kOpenSaveFolder = QStringLiteral("Open Game Save Folder");
inline const QString kCreditsAndLicenses = QStringLiteral("Credits & Licenses");

// The launcher's commands in the application menu, after the About item;
// rebuilt whenever a value they read changes.
class AppMenu : public QMenu {
    Q_OBJECT

public:
    AppMenu(LauncherModel& model, AppUpdateModel& updates, QWidget* parent = nullptr);
    QAction* aboutAction() const { return about_; }
    QAction* action(const QString& text) const;

signals:
    void newWindowRequested();

private:
    void rebuild();
    void refreshEnabled();

    LauncherModel& model_;
    AppUpdateModel& updates_;
    QAction* about_;
    QList<QAction*> commands_;
    QAction* checkForUpdates_ = nullptr;
    QAction* tail_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(LauncherModel& model, AppUpdateModel& updates, WindowOpener& opener,
               QWidget* parent = nullptr);
    ContentView* content() const { return content_; }
    AppMenu* appMenu() const { return appMenu_; }

signals:
    void newWindowRequested();

private:
    void contentAppeared();
    void applicationStateChanged(Qt::ApplicationState state);

    LauncherModel& model_;
    AppUpdateModel& updates_;
    ContentView* content_;
    AppMenu* appMenu_;
};

class LauncherApp : public QObject, public WindowOpener {
    Q_OBJECT

public:
    explicit LauncherApp(Platform platform, QObject* parent = nullptr);
    ~LauncherApp() override;

    LauncherModel& model() { return model_; }
    AppUpdateModel& updates() { return updates_; }

    MainWindow* openMainWindow();
    void openWindow(const QString& scene, const std::optional<QString>& value = {}) override;

    SettingsWindow* globalSettingsWindow() const;
    SettingsWindow* gameSettingsWindow(const QString& id) const;
    QList<MainWindow*> mainWindows() const;

protected:
    // The player's presses and keys end a notice in the status line.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SettingsWindow* raiseOrCreate(QPointer<SettingsWindow>& slot, const std::optional<QString>& id);

    LauncherModel model_;
    AppUpdateModel updates_;
    QList<QPointer<MainWindow>> mainWindows_;
    QPointer<SettingsWindow> globalSettings_;
    QHash<QString, QPointer<SettingsWindow>> gameSettings_;
    // A per-game window created without a game shows nothing.
    QPointer<QWidget> emptyGameSettings_;
};

} // namespace Launcher::Ui
