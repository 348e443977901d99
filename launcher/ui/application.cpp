/*
 * Forms the launcher's top level: one object owns the launcher model and the update model, and the
 * windows it opens hold references to both. Each main window passes them to its content and to a
 * menu of its own, whose commands call a model or leave a request on it. The content answers
 * settings requests by calling back into the owner through the window opener interface. The owner
 * keeps guarded pointers to its windows, which turn null when a window is destroyed, and deletes
 * the remaining ones before its models go.
 */
#include "application.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTimer>

#include "content_view.h"
#include "style.h"
#include "settings_form.h"
#include "texts.h"

namespace Launcher::Ui {

AppMenu::AppMenu(LauncherModel& model, AppUpdateModel& updates, QWidget* parent)
    : QMenu(kAppTitle, parent), model_(model), updates_(updates) {
    about_ = addAction(QStringLiteral("About ") + kAppTitle);
    connect(about_, &QAction::triggered, this, [this] {
        QMessageBox::about(parentWidget(), kAppTitle,
                           kAppTitle + QStringLiteral("\nVersion ") + model_.appVersion());
    });
    addSeparator();
    // Marks the fixed end of the changing commands: rebuild inserts before this separator, so it
    // has to exist before the first rebuild.
    tail_ = addSeparator();
    QAction* quit = addAction(QStringLiteral("Quit ") + kAppTitle);
    quit->setShortcut(QKeySequence::Quit);
    // Quitting goes through closing the windows, so each one gets its close event; the end of the
    // last one then ends the application.
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows);

    connect(&model_, &LauncherModel::settingsChanged, this, &AppMenu::rebuild);
    connect(&model_, &LauncherModel::gamesChanged, this, &AppMenu::rebuild);
    connect(&model_, &LauncherModel::runningChanged, this, &AppMenu::refreshEnabled);
    connect(&updates_, &AppUpdateModel::busyChanged, this, &AppMenu::refreshEnabled);
    rebuild();
}

// Commands are created with their text in Literal form, so the plain text given here takes the
// same form before comparing. Null when no current command matches, as for kGameSettingsItem while
// perGame is on.
QAction* AppMenu::action(const QString& text) const {
    for (QAction* command : commands_) {
        if (command->text() == Literal(text)) {
            return command;
        }
    }
    return nullptr;
}

void AppMenu::rebuild() {
    for (QAction* command : commands_) {
        removeAction(command);
        // A submenu owns the action that stands for it, so the menu is deleted and takes the
        // action along. deleteLater keeps the objects alive until the event loop runs again, so a
        // rebuild reached from a command's own signal does not destroy its sender.
        if (QMenu* submenu = command->menu()) {
            submenu->deleteLater();
        } else {
            command->deleteLater();
        }
    }
    commands_.clear();

    auto add = [this](QAction* command) {
        insertAction(tail_, command);
        commands_.append(command);
    };
    auto item = [this](const QString& text, auto slot) {
        auto* command = new QAction(Literal(text), this);
        connect(command, &QAction::triggered, this, slot);
        return command;
    };
    if (model_.settings().perGame) {
        auto* submenu = new QMenu(Literal(kGameSettingsMenu), this);
        for (const GameRow& row : model_.games()) {
            // The handler runs long after this loop, so it captures a copy of the id and not the
            // row.
            const QString id = row.id;
            connect(submenu->addAction(Literal(row.title)), &QAction::triggered, this,
                    [this, id] { model_.setGameSettingsRequest(id); });
        }
        add(submenu->menuAction());
    } else {
        add(item(kGameSettingsItem, [this] { model_.setShowGameSettings(true); }));
    }
    // Replaced on each rebuild, before refreshEnabled reads it, because the previous action is
    // already queued for deletion.
    checkForUpdates_ = item(kCheckForUpdates, [this] { updates_.check(); });
    add(checkForUpdates_);
    add(item(kOpenSaveFolder, [this] { model_.openSaveFolder(); }));
    add(item(kCreditsAndLicenses, [this] { model_.setShowCredits(true); }));
    refreshEnabled();
}

void AppMenu::refreshEnabled() {
    if (checkForUpdates_) {
        checkForUpdates_->setEnabled(!model_.running() && !updates_.busy());
    }
}

MainWindow::MainWindow(LauncherModel& model, AppUpdateModel& updates, WindowOpener& opener,
                       QWidget* parent)
    : QMainWindow(parent), model_(model), updates_(updates),
      content_(new ContentView(model, updates, opener, this)),
      appMenu_(new AppMenu(model, updates, this)) {
    // Closing destroys the window, which is what empties the owner's guarded pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(kAppTitle);
    setCentralWidget(content_);
    menuBar()->addMenu(appMenu_);
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    QAction* newWindow = file->addAction(QStringLiteral("New Window"));
    newWindow->setShortcut(QKeySequence::New);
    connect(newWindow, &QAction::triggered, this, &MainWindow::newWindowRequested);
    QAction* closeWindow = file->addAction(QStringLiteral("Close Window"));
    closeWindow->setShortcut(QKeySequence::Close);
    // Acts on whichever window is active, which may be a settings window and not this one.
    connect(closeWindow, &QAction::triggered, this, [] {
        if (QWidget* window = QApplication::activeWindow()) {
            window->close();
        }
    });
    resize(760, 560 + menuBar()->sizeHint().height());

    connect(content_, &ContentView::appeared, this, &MainWindow::contentAppeared);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::applicationStateChanged);
}

void MainWindow::contentAppeared() {
    LauncherModel* model = &model_;
    // Captures the model and not the window, because the update model keeps this function after
    // the window has closed. Each main window that appears installs an equivalent one.
    updates_.blockReason = [model] { return model->updateBlockReason(); };
    model_.checkRuntime();
    if (model_.rosettaMissing()) {
        // This runs inside the content's show event; the zero timer lets that finish before the
        // offer is made. The return keeps the runtime alert from appearing as well.
        QTimer::singleShot(0, &model_, &LauncherModel::offerRosetta);
        return;
    }
    if (const auto block = model_.runtimeBlock()) {
        model_.platform().alerts->run({AlertRequest::Style::Critical, Texts::kMacCannotRun, *block, {}});
    }
}

// A translation layer installed while the launcher was in the background is
// noticed as soon as the player comes back.
void MainWindow::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && model_.rosettaMissing()) {
        model_.checkRuntime();
    }
}

LauncherApp::LauncherApp(Platform platform, QObject* parent)
    : QObject(parent), model_(std::move(platform)) {
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    QFont font = QApplication::font();
    font.setPixelSize(13);
    QApplication::setFont(font);
    // Closing the last window, whichever it is, quits the launcher.
    QApplication::setQuitOnLastWindowClosed(true);
    // Installed on the application object, the filter sees events bound for the objects in every
    // window.
    qApp->installEventFilter(this);
}

// The windows refer to model_ and updates_, which are destroyed after this body, so they must go
// first. Entries for windows already closed are null, and deleting null does nothing.
LauncherApp::~LauncherApp() {
    for (const auto& window : mainWindows_) {
        delete window.data();
    }
    delete globalSettings_.data();
    for (const auto& window : std::as_const(gameSettings_)) {
        delete window.data();
    }
    delete emptyGameSettings_.data();
}

// Only watches: the base class result lets the event travel on. One press can pass here several
// times as Qt offers it to different objects, so endNotice has to tolerate repeated calls.
bool LauncherApp::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::Shortcut:
        model_.endNotice();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

MainWindow* LauncherApp::openMainWindow() {
    auto* window = new MainWindow(model_, updates_, *this);
    connect(window, &MainWindow::newWindowRequested, this, &LauncherApp::openMainWindow);
    mainWindows_.append(window);
    window->show();
    return window;
}

SettingsWindow* LauncherApp::globalSettingsWindow() const {
    return globalSettings_.data();
}

// value() yields a null pointer for an unknown id without adding an entry to the hash.
SettingsWindow* LauncherApp::gameSettingsWindow(const QString& id) const {
    return gameSettings_.value(id).data();
}

QList<MainWindow*> LauncherApp::mainWindows() const {
    QList<MainWindow*> windows;
    for (const auto& window : mainWindows_) {
        if (window) {
            windows.append(window);
        }
    }
    return windows;
}

// The slot is the owner's own field, taken by reference, so a new window is remembered there and a
// later request raises it again. An id of none stands for the global settings.
SettingsWindow* LauncherApp::raiseOrCreate(QPointer<SettingsWindow>& slot, const std::optional<QString>& id) {
    if (!slot) {
        slot = new SettingsWindow(model_, id);
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
    return slot;
}

void LauncherApp::openWindow(const QString& scene, const std::optional<QString>& value) {
    if (scene == Scenes::kGameSettings) {
        raiseOrCreate(globalSettings_, std::nullopt);
        return;
    }
    if (scene != Scenes::kGameSettingsGame) {
        return;
    }
    if (!value) {
        if (!emptyGameSettings_) {
            emptyGameSettings_ = new QWidget(nullptr, Qt::Window);
            emptyGameSettings_->setAttribute(Qt::WA_DeleteOnClose);
            emptyGameSettings_->setWindowTitle(kGameSettingsMenu);
            emptyGameSettings_->resize(560, 640);
        }
        emptyGameSettings_->show();
        emptyGameSettings_->raise();
        return;
    }
    // The subscript adds a null slot for a game asked for the first time. That reference goes
    // stale if the hash grows, so nothing may add another game until the call returns.
    raiseOrCreate(gameSettings_[*value], value);
}

} // namespace Launcher::Ui
