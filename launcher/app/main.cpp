// TobinVarrowCollection: the launcher application.
#include <QApplication>

#include "application.h"
#include "platform_desktop.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TobinVarrowCollection"));

    Launcher::Ui::LauncherApp launcher(Launcher::DesktopPlatform(QApplication::applicationDirPath()));
    launcher.openMainWindow();
    return QApplication::exec();
}
