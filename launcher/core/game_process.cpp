#include "game_process.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace Launcher {
namespace {

// Enough for a burst of engine output; the notifier calls again for more.
constexpr qsizetype kReadLimit = 1 << 20;

// Reads `fd` until every writer has closed it, in a process of its own that
// outlives the launcher. The process in between ends at once and is reaped
// here, so the drain is never the launcher's child and never its zombie.
// Only async-signal-safe calls run after the fork.
void StartDrain(int fd) {
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            ::dup2(fd, STDIN_FILENO);
            ::close_range(STDOUT_FILENO, ~0U, 0);
            ::fcntl(STDIN_FILENO, F_SETFL, 0);
            char buffer[4096];
            for (;;) {
                const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (count == 0 || (count < 0 && errno != EINTR)) {
                    break;
                }
            }
        }
        ::_exit(0);
    }
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

GameProcess::GameProcess(QObject* parent) : QProcess(parent) {}

GameProcess::~GameProcess() {
    closePipe();
}

bool GameProcess::startGame() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        setErrorString(qt_error_string(errno));
        return false;
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    // Only the launcher's end waits for nothing; the game writes as it always does.
    ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);

    setProcessChannelMode(QProcess::ForwardedChannels);
    const int output = writeEnd_;
    setChildProcessModifier([output] {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
    });
    start();
    const bool started = waitForStarted();
    // From here on only the game holds the write end, so the pipe ends with it.
    ::close(writeEnd_);
    writeEnd_ = -1;
    if (!started) {
        closePipe();
        return false;
    }
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &GameProcess::outputReady);
    return true;
}

QByteArray GameProcess::readOutput() {
    QByteArray bytes;
    if (readEnd_ < 0) {
        return bytes;
    }
    char buffer[16384];
    while (bytes.size() < kReadLimit) {
        const ssize_t count = ::read(readEnd_, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 && notifier_ != nullptr) {
            // Every writer has gone; an ended pipe would wake the notifier forever.
            notifier_->setEnabled(false);
        }
        break;
    }
    return bytes;
}

void GameProcess::release() {
    if (state() == QProcess::NotRunning) {
        return;
    }
    if (readEnd_ >= 0) {
        StartDrain(readEnd_);
    }
    closePipe();
    // A process object that is not running neither ends nor waits for its
    // child when it is destroyed.
    setProcessState(QProcess::NotRunning);
}

void GameProcess::closePipe() {
    delete notifier_;
    notifier_ = nullptr;
    for (int* end : {&readEnd_, &writeEnd_}) {
        if (*end >= 0) {
            ::close(*end);
            *end = -1;
        }
    }
}

} // namespace Launcher
