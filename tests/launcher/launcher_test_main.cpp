// Entry point of the launcher's GoogleTest executables: a Qt event loop for
// the model's processes and timers.
#include <QCoreApplication>

#include <gtest/gtest.h>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libQt6Core.so\n"
           "leak:libQt6Gui.so\n"
           "leak:libQt6Widgets.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libdbus-1.so\n"
           // OpenSSL's per-thread state of Qt Network's TLS threads.
           "leak:libcrypto.so\n";
}

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
