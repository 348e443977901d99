// TobinVarrowCollection: the launcher application.
#include <QApplication>
#include <QTimer>

#include "app_update_model.h"
#include "launcher_model.h"
#include "main_window.h"
#include "platform_desktop.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TobinVarrowCollection"));

    Launcher::LauncherModel model(Launcher::DesktopPlatform(QApplication::applicationDirPath()));
    Launcher::AppUpdateModel updates;
    updates.blockReason = [&model] { return model.updateBlockReason(); };

    Launcher::MainWindow window(model);
    window.show();
    model.restore();
    if (model.rosettaMissing()) {
        QTimer::singleShot(0, &model, &Launcher::LauncherModel::offerRosetta);
    }
    return QApplication::exec();
}
