// A launcher stand-in for the hand-off test: checks the feed, accepts the
// release, and once the new copy is verified presses "Update & Relaunch",
// which quits it. Arguments: feed URL, trusted roots, authority key (base64),
// installed bundle, temporary folder. Exit status 3: the update failed.
#include <cstdio>

#include <QCoreApplication>

#include "app_update_model.h"
#include "platform.h"

namespace {

struct AcceptingAlerts final : Launcher::Alerts {
    int run(const Launcher::AlertRequest&) override { return 0; }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList a = application.arguments();
    if (a.size() != 6) {
        return 2;
    }
    Launcher::UpdateEnvironment environment;
    environment.alerts = std::make_shared<AcceptingAlerts>();
    environment.appVersion = [] { return QStringLiteral("1.0.0"); };
    environment.settings.releaseApi = QUrl(a[1]);
    environment.settings.hosts = {QStringLiteral("127.0.0.1")};
    environment.settings.trustedRoots = a[2];
    environment.settings.authorityKey = QByteArray::fromBase64(a[3].toLatin1());
    environment.bundleFolder = a[4];
    environment.tempFolder = a[5];
    Launcher::AppUpdateModel model(environment);
    QObject::connect(&model, &Launcher::AppUpdateModel::phaseChanged, &model, [&] {
        using Kind = Launcher::UpdatePhase::Kind;
        if (model.phase().kind == Kind::Ready) {
            model.relaunch();
        } else if (model.phase().kind == Kind::Failed) {
            std::fprintf(stderr, "%s\n", qPrintable(model.phase().text));
            QCoreApplication::exit(3);
        }
    });
    model.check();
    return application.exec();
}
