// TobinVarrowCollection: the launcher application.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QStringList>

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
    "save folder (user/, made when Open Game Save Folder first opens it) are in\n"
    "$XDG_DATA_HOME/TobinVarrowCollection, by default\n"
    "~/.local/share/TobinVarrowCollection; the chosen folders are remembered in\n"
    "$XDG_CONFIG_HOME/TobinVarrowCollection/TobinVarrowCollection.conf, by default\n"
    "~/.config/TobinVarrowCollection/TobinVarrowCollection.conf.\n"
    "Qt's own options, such as -platform offscreen, are taken as well; any other\n"
    "argument is refused.\n";

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// Qt's own command-line options, which its application object takes before
// the launcher sees the rest: those that stand alone and those followed by a
// value (also written -name=value). Qt takes "--name" for "-name" too.
constexpr const char* kQtFlags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
constexpr const char* kQtValued[] = {"-platform", "-platformpluginpath", "-platformtheme",
                                     "-plugin", "-qmljsdebugger", "-qwindowgeometry",
                                     "-qwindowicon", "-qwindowtitle", "-session", "-display",
                                     "-geometry", "-style", "-stylesheet", "-name", "-title",
                                     "-visual"};

template <std::size_t N>
bool OneOf(const char* const (&names)[N], const std::string& option) {
    for (const char* name : names) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

// The first argument that is no option of Qt's, as Qt would leave it over;
// read from the command line itself where Qt cannot start to say so.
std::optional<std::string> FirstArgumentQtLeaves(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) == 0) {
            option.erase(0, 1);
        }
        const std::size_t equals = option.find('=');
        if (OneOf(kQtFlags, option)) {
            continue;
        }
        if (equals != std::string::npos && OneOf(kQtValued, option.substr(0, equals))) {
            continue;
        }
        if (OneOf(kQtValued, option)) {
            ++i;
            continue;
        }
        return std::string{argv[i]};
    }
    return std::nullopt;
}

int g_argc = 0;
char** g_argv = nullptr;

void PrintLeftoverArgument(const std::string& argument) {
    std::fprintf(stderr, "TobinVarrowCollection: %s '%s'; see TobinVarrowCollection --help\n",
                 argument.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument",
                 argument.c_str());
}

// What Qt reports while it connects to the window system, held back until
// the connection is made.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<HeldMessage> g_held;

constexpr const char* kMissingPluginWarning = "Could not find the Qt platform plugin \"";
constexpr const char* kAvailablePlugins = "Available platform plugins are: ";

// The platform plugin that Qt was asked for and does not have, when that is
// why it could not start.
std::optional<std::string> MissingPlatformPlugin() {
    const std::string prefix(kMissingPluginWarning);
    for (const HeldMessage& message : g_held) {
        const std::string text = message.text.toStdString();
        if (message.category == "qt.qpa.plugin" && text.rfind(prefix, 0) == 0) {
            const std::size_t end = text.find('"', prefix.size());
            return text.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
        }
    }
    return std::nullopt;
}

// The plugins Qt lists in its fatal message, without the closing full stop.
std::string AvailablePlugins(const QString& fatal) {
    const std::string text = fatal.toStdString();
    const std::size_t start = text.find(kAvailablePlugins);
    if (start == std::string::npos) {
        return {};
    }
    std::string list = text.substr(start + std::strlen(kAvailablePlugins));
    while (!list.empty() && (list.back() == '.' || std::isspace(static_cast<unsigned char>(list.back())))) {
        list.pop_back();
    }
    return list;
}

// Qt ends the process with an abort and advice to reinstall when no window
// system can be reached: the player learns in one line what is missing, a
// platform plugin asked for by name that Qt does not have, or the display.
void HoldStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        if (const auto plugin = MissingPlatformPlugin()) {
            const std::string available = AvailablePlugins(text);
            std::fprintf(stderr,
                         "TobinVarrowCollection: there is no Qt platform plugin \"%s\" (available: %s); "
                         "name one of those with -platform or QT_QPA_PLATFORM, or leave both unset\n",
                         plugin->c_str(), available.empty() ? "none" : available.c_str());
        } else if (const auto leftover = FirstArgumentQtLeaves(g_argc, g_argv)) {
            // The command line is wrong whatever the display: that comes first.
            PrintLeftoverArgument(*leftover);
            std::fflush(stderr);
            std::_Exit(2);
        } else {
            const QByteArray x11 = qgetenv("DISPLAY");
            const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
            std::fprintf(stderr,
                         "TobinVarrowCollection: needs a display and could not open one "
                         "(DISPLAY=%s, WAYLAND_DISPLAY=%s); start it in a desktop session or "
                         "under xvfb-run\n",
                         x11.isEmpty() ? "unset" : x11.constData(),
                         wayland.isEmpty() ? "unset" : wayland.constData());
        }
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

// The launcher takes no arguments of its own besides --help: whatever Qt did
// not take as one of its options is a mistake the player hears about.
bool RefusesLeftoverArguments() {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        return false;
    }
    PrintLeftoverArgument(arguments.at(1).toLocal8Bit().toStdString());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    g_argc = argc;
    g_argv = argv;
    qInstallMessageHandler(HoldStartupMessage);
    QApplication application(argc, argv);
    ReleaseStartupMessages();
    if (RefusesLeftoverArguments()) {
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("TobinVarrowCollection"));

    Launcher::Ui::LauncherApp launcher(Launcher::DesktopPlatform(QApplication::applicationDirPath()));
    launcher.openMainWindow();
    return QApplication::exec();
}
