// TobinVarrowCollection: the launcher application.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QByteArray>

#include "application.h"
#include "platform_desktop.h"

namespace {

constexpr const char* kUsage =
    "usage: TobinVarrowCollection [--help] [Qt options]\n"
    "\n"
    "Opens the Tobin Varrow Collection launcher: choose the game folder you own,\n"
    "set the Game Settings and play. It needs a display (an X11 or Wayland session,\n"
    "or xvfb-run).\n"
    "\n"
    "  --help, -h   print this text and exit\n"
    "\n"
    "Its settings (launcher.json), the engine's log (native-boot.log) and the game\n"
    "saves (user/) are in $XDG_DATA_HOME/TobinVarrowCollection, by default\n"
    "~/.local/share/TobinVarrowCollection; the chosen folders are remembered in\n"
    "$XDG_CONFIG_HOME/TobinVarrowCollection/TobinVarrowCollection.conf, by default\n"
    "~/.config/TobinVarrowCollection/TobinVarrowCollection.conf.\n"
    "Qt's own options, such as -platform offscreen, are taken as well.\n";

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// What Qt reports while it connects to the window system, held back until
// the connection is made.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<HeldMessage> g_held;

// Qt ends the process with an abort and advice to reinstall when no window
// system can be reached: the player learns in one line what is missing.
void HoldStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        const QByteArray x11 = qgetenv("DISPLAY");
        const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
        std::fprintf(stderr,
                     "TobinVarrowCollection: needs a display and could not open one "
                     "(DISPLAY=%s, WAYLAND_DISPLAY=%s); start it in a desktop session or "
                     "under xvfb-run\n",
                     x11.isEmpty() ? "unset" : x11.constData(),
                     wayland.isEmpty() ? "unset" : wayland.constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    g_held.push_back({type, context.category != nullptr ? context.category : "", text});
}

void ReleaseStartupMessages() {
    qInstallMessageHandler(nullptr);
    for (const HeldMessage& message : g_held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
    g_held.clear();
}

} // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    qInstallMessageHandler(HoldStartupMessage);
    QApplication application(argc, argv);
    ReleaseStartupMessages();
    QApplication::setApplicationName(QStringLiteral("TobinVarrowCollection"));

    Launcher::Ui::LauncherApp launcher(Launcher::DesktopPlatform(QApplication::applicationDirPath()));
    launcher.openMainWindow();
    return QApplication::exec();
}
