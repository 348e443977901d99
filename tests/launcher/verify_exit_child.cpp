// Verifies a signed bundle on the main thread, on the thread pool as the
// update does, and on a thread of its own that it waits for, as Qt's network
// thread is waited for once a download is done; then it ends at once. The
// threads that used OpenSSL may still be ending as the process exits.
// Arguments: bundle, authority key (base64). Exit status 0 when the bundle
// verified every time, 1 when not, 2 on bad arguments.
#include <sched.h>

#include <QCoreApplication>
#include <QThread>

#include "bundle_signature.h"
#include "off_main_thread.h"

namespace {

// Held to one core, a thread's end and the process's exit take turns on it,
// as they do on a busy machine; with cores to spare the thread has mostly
// ended first.
void holdToOneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof(one), &one);
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    holdToOneCore();
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        return 2;
    }
    const Launcher::Ed25519SigningTools tools(QByteArray::fromBase64(arguments[2].toLatin1()));
    const QString bundle = arguments[1];
    // The main thread uses OpenSSL too, as the launcher's does for its keys
    // and certificates; its state stays to the process's end.
    if (tools.verify(bundle).status != 0) {
        return 1;
    }
    int status = -1;
    Launcher::offMainThread<int>(
        &application, [&tools, bundle] { return tools.verify(bundle).status; },
        [&status](int result) {
            status = result;
            QCoreApplication::quit();
        });
    application.exec();
    if (status != 0) {
        return 1;
    }
    // A waited-for thread has finished its run, not necessarily its end.
    status = -1;
    QThread* own =
        QThread::create([&tools, bundle, &status] { status = tools.verify(bundle).status; });
    own->start();
    own->wait();
    delete own;
    return status == 0 ? 0 : 1;
}
