#include "appearance.h"

#include <QApplication>
#include <QWidget>

#include "platform.h"

namespace Launcher::Ui {

Scheme SystemColorScheme(const UserDefaults& defaults) {
    const QVariant style = defaults.value(kInterfaceStyleKey);
    const bool dark = style.typeId() == QMetaType::QString && style.toString() == QStringLiteral("Dark");
    return dark ? Scheme::Dark : Scheme::Light;
}

std::optional<Scheme> SelectedScheme(const QString& appearance) {
    if (appearance == QStringLiteral("light")) {
        return Scheme::Light;
    }
    if (appearance == QStringLiteral("dark")) {
        return Scheme::Dark;
    }
    return std::nullopt;
}

Scheme RequestedScheme(const QString& appearance, Scheme systemScheme) {
    return SelectedScheme(appearance).value_or(systemScheme);
}

void ApplyAppearance(const QString& appearance) {
    const auto scheme = SelectedScheme(appearance);
    // A palette with no roles set is no choice of its own: the application
    // then follows the platform, a window follows the application.
    const QPalette selection = scheme ? SchemePalette(*scheme) : QPalette();
    QApplication::setPalette(selection);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isWindow()) {
            window->setPalette(selection);
        }
    }
}

} // namespace Launcher::Ui
