// The installer hand-off: a bash script, started detached just before the
// launcher quits, that waits for it to exit and swaps the installed bundle
// for the verified new one by renames beside it, then starts the new copy.
#pragma once

#include <optional>

#include <QString>

namespace Launcher::Installer {

// The script; its arguments are the launcher's pid, the installed bundle,
// the new bundle and the work folder. It logs to update.log in the
// launcher's data folder ($XDG_DATA_HOME, else ~/.local/share).
QString replacerScript();
// Writes the script into the work folder and starts it detached. None when
// it runs; otherwise why not.
std::optional<QString> spawnReplacer(qint64 pid, const QString& destination,
                                     const QString& newApp, const QString& work);

} // namespace Launcher::Installer
