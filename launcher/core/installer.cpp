/*
 * Replaces the installed launcher folder from outside the launcher's own process, since the swap
 * has to wait until that process is gone. A caller can ask destinationProblem first; spawnReplacer
 * then writes the script into the work folder and has a short-lived bash put it in the background.
 * The script polls the launcher's pid for a limited time, so the launcher has to quit soon after a
 * successful spawn. Progress and failures after that point reach only the log.
 */
#include "installer.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include "texts.h"

namespace Launcher::Installer {
namespace {

const QString kNotALauncherFolder = QStringLiteral(
    "This launcher runs from %1, which is not a launcher folder the update can replace. "
    "Install the new version by hand.");

// Makes the log's folder and opens the log, failing when it cannot, then
// runs the script under nohup in the background with its output appended to
// the log; exits at once. (Joined by "&&", the "&" would put the checks in
// the background too, and a missing log would pass unnoticed.)
const char* const kLaunchCommand =
    R"(LOGDIR="${XDG_DATA_HOME:-$HOME/.local/share}/TobinVarrowCollection"; )"
    R"(mkdir -p "$LOGDIR" && : >>"$LOGDIR/update.log" || exit 1; )"
    R"(nohup /bin/bash "$1" "$2" "$3" "$4" "$5" >>"$LOGDIR/update.log" 2>&1 &)";

// The wait is 300 polls of 0.2 seconds, about a minute, and kill -0 only tests the pid without
// signalling it. For /opt/Game the new copy is staged as /opt/.Game.installing and the old one
// kept as /opt/.Game.previous; being siblings, they can be swapped by renames, and a failed copy
// leaves the installed folder untouched. The -T makes mv treat its target as the final name, never
// as a folder to move into. The backup is removed only after the new launcher's start command, so
// earlier failures can still use it.
const char* const kScript = R"SCRIPT(set -u
PID="$1"
DEST="$2"
NEW="$3"
WORK="$4"
LOG="${XDG_DATA_HOME:-$HOME/.local/share}/TobinVarrowCollection/update.log"
mkdir -p "$(dirname "$LOG")"
say() { printf '%s\n' "$*" >>"$LOG"; }

say "Waiting for launcher $PID to exit."
tries=0
while [ "$tries" -lt 300 ]; do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.2
    tries=$((tries + 1))
done
if kill -0 "$PID" 2>/dev/null; then
    say "The launcher did not exit. The installed copy was not changed."
    exit 1
fi
sleep 0.5

# The launcher has quit: whatever goes wrong from here, the installed copy
# (the previous one, when it is back in place) is started again.
reopen() {
    if [ -x "$DEST/TobinVarrowCollection" ] &&
       (cd / && nohup "$DEST/TobinVarrowCollection" </dev/null >/dev/null 2>&1 &); then
        say "Started the installed launcher again."
    fi
}

# An install folder is the launcher's own folder, whatever its name: it holds
# the launcher and its information file, and is no link.
if [ -e "$DEST" ] || [ -L "$DEST" ]; then
    if [ -L "$DEST" ] || [ ! -d "$DEST" ] || [ "$DEST" = / ] ||
       [ ! -f "$DEST/Info.json" ] || [ ! -x "$DEST/TobinVarrowCollection" ]; then
        say "Refusing to replace $DEST."
        exit 1
    fi
fi
case "$NEW" in *.app) ;; *) say "The new copy is not an app."; reopen; exit 1 ;; esac

PARENT="$(dirname "$DEST")"
BASE="$(basename "$DEST")"
STAGE="$PARENT/.$BASE.installing"
BACKUP="$PARENT/.$BASE.previous"

rm -rf "$STAGE"
if ! cp -a "$NEW" "$STAGE"; then
    say "Could not copy the new launcher beside the current one. The installed copy was not changed."
    rm -rf "$STAGE"
    reopen
    exit 1
fi

if [ -d "$DEST" ]; then
    rm -rf "$BACKUP"
    moved=0
    tries=0
    while [ "$tries" -lt 10 ]; do
        if mv -T "$DEST" "$BACKUP"; then
            moved=1
            break
        fi
        sleep 0.3
        tries=$((tries + 1))
    done
    if [ "$moved" -ne 1 ]; then
        say "Could not move the current launcher aside. It was left in place."
        rm -rf "$STAGE"
        reopen
        exit 1
    fi
fi

if ! mv -T "$STAGE" "$DEST"; then
    say "Could not move the new launcher into place. Restoring the previous copy."
    if [ ! -e "$DEST" ] && [ -d "$BACKUP" ]; then
        mv -T "$BACKUP" "$DEST" || say "Could not restore the previous launcher."
    fi
    rm -rf "$STAGE"
    reopen
    exit 1
fi

if [ ! -x "$DEST/TobinVarrowCollection" ] ||
   ! (cd / && nohup "$DEST/TobinVarrowCollection" </dev/null >/dev/null 2>&1 &); then
    say "The new launcher is installed at $DEST but did not open. The previous copy is at $BACKUP."
    exit 1
fi

rm -rf "$BACKUP" "$WORK"
say "Updated $DEST."
exit 0
)SCRIPT";

} // namespace

std::optional<QString> destinationProblem(const QString& destination) {
    const QFileInfo folder(destination);
    const bool launcherFolder =
        folder.isAbsolute() && folder.isDir() && !folder.isSymLink() && !folder.isRoot() &&
        QFileInfo(destination + QStringLiteral("/Info.json")).isFile() &&
        QFileInfo(destination + QStringLiteral("/TobinVarrowCollection")).isExecutable();
    if (!launcherFolder) {
        return kNotALauncherFolder.arg(destination);
    }
    return std::nullopt;
}

QString replacerScript() {
    return QString::fromUtf8(kScript);
}

// Blocks until the short-lived bash has ended, not until the script has. The work folder must
// already exist, because QSaveFile does not create folders.
std::optional<QString> spawnReplacer(qint64 pid, const QString& destination,
                                     const QString& newApp, const QString& work) {
    const QString script = work + QStringLiteral("/relaunch.sh");
    QSaveFile file(script);
    // The script appears under its final name only at commit, so a failed write leaves no partial
    // script there.
    if (!file.open(QIODevice::WriteOnly) || file.write(kScript) < 0 || !file.commit()) {
        return file.errorString();
    }
    if (!QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return QStringLiteral("The permissions of %1 could not be set.").arg(script);
    }
    QProcess bash;
    bash.setStandardInputFile(QProcess::nullDevice());
    // The argument after the command text becomes $0, so the script path is $1 and the pid,
    // destination, new bundle and work folder are $2 to $5. The launch command passes those four
    // on as the script's own $1 to $4. As separate arguments, paths with spaces need no quoting
    // here.
    bash.start(QStringLiteral("/bin/bash"),
               {QStringLiteral("-c"), QString::fromUtf8(kLaunchCommand), QStringLiteral("bash"),
                script, QString::number(pid), destination, newApp, work});
    if (!bash.waitForStarted()) {
        return bash.errorString();
    }
    // A non-zero exit means that the log could not be prepared; running out of time gives the same
    // message.
    if (!bash.waitForFinished() || bash.exitStatus() != QProcess::NormalExit ||
        bash.exitCode() != 0) {
        return Texts::kInstallerNotStarted;
    }
    return std::nullopt;
}

} // namespace Launcher::Installer
