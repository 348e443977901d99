// How a window's content asks the application to open one of its scenes.
#pragma once

#include <optional>

#include <QString>

namespace Launcher::Ui {

namespace Scenes {
inline const QString kGameSettings = QStringLiteral("game-settings");
inline const QString kGameSettingsGame = QStringLiteral("game-settings-game");
} // namespace Scenes

class WindowOpener {
public:
    virtual ~WindowOpener() = default;
    // Opens the scene's window, or brings forward the one already showing
    // the same value.
    virtual void openWindow(const QString& scene, const std::optional<QString>& value = {}) = 0;
};

} // namespace Launcher::Ui
