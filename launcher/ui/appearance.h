// The appearance setting applied to the application and its windows.
#pragma once

#include <optional>

#include <QString>

#include "style.h"

namespace Launcher {
class UserDefaults;
}

namespace Launcher::Ui {

inline const QString kInterfaceStyleKey = QStringLiteral("AppleInterfaceStyle");

// The system's own scheme: dark exactly when the user default
// "AppleInterfaceStyle" reads "Dark".
Scheme SystemColorScheme(const UserDefaults& defaults);

// "light" and "dark" (compared exactly) select a scheme; any other text none.
std::optional<Scheme> SelectedScheme(const QString& appearance);

// The scheme a window's content asks for: the selected one, else the system's.
Scheme RequestedScheme(const QString& appearance, Scheme systemScheme);

// Sets the selection on the application and on every window open now; no
// selection lets them follow the system.
void ApplyAppearance(const QString& appearance);

} // namespace Launcher::Ui
