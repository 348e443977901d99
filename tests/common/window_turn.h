#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Test {

// The tests of every process show their windows on one X display, and the X
// server keeps no pixels of a covered window: a test that reads its window
// back, or that shows a window where another test's could lie, shows it only
// while it holds this turn. Taking it waits for the test that holds it; the
// turn is let go when the object goes.
class WindowTurn {
public:
    WindowTurn()
        : file{open("/tmp/quarn-presenter-window.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)} {
        if (file >= 0 && flock(file, LOCK_EX) != 0) {
            close(file);
            file = -1;
        }
    }
    ~WindowTurn() {
        if (file >= 0) {
            close(file);
        }
    }
    WindowTurn(const WindowTurn&) = delete;
    WindowTurn& operator=(const WindowTurn&) = delete;

    bool Held() const {
        return file >= 0;
    }

private:
    int file;
};

} // namespace Test
