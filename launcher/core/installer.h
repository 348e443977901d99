// The installer hand-off: a bash script, started detached just before the
// launcher quits, that waits for it to exit and swaps the installed bundle
// for the verified new one by renames beside it, then starts the new copy;
// when the swap fails, it starts the installed copy again.
#pragma once

#include <optional>

#include <QString>

namespace Launcher::Installer {

// Why the installed copy at `destination` cannot be replaced, or none. On
// this platform an install folder may have any name: it must be the
// launcher's own folder (its executable and information file inside, not a
// link; the update swaps the whole folder by renames beside it). The script
// checks the same.
std::optional<QString> destinationProblem(const QString& destination);

// The script; its arguments are the launcher's pid, the installed bundle,
// the new bundle and the work folder. It logs to update.log in the
// launcher's data folder ($XDG_DATA_HOME, else ~/.local/share).
QString replacerScript();
// Writes the script into the work folder and starts it detached. None when
// it runs; otherwise why not.
std::optional<QString> spawnReplacer(qint64 pid, const QString& destination,
                                     const QString& newApp, const QString& work);

} // namespace Launcher::Installer
