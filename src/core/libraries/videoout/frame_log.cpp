#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"

#include "core/libraries/videoout/driver.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;

// One line per submit, flip, vertical blank and end-of-pipe interrupt, with the
// time since the start and since the last event of the same kind.
class FrameLog {
public:
    FrameLog() {
        const char* value = std::getenv("QUARN_FRAME_LOG");
        if (value != nullptr && value[0] != '\0') {
            path = value;
            file = std::fopen(value, "w");
            if (file == nullptr) {
                Report(errno);
            }
        }
        wanted = file != nullptr;
        start = Clock::now();
        last.fill(start);
    }

    void Write(char kind) {
        if (!wanted) {
            return;
        }
        const Clock::time_point now = Clock::now();
        std::scoped_lock lock{mutex};
        if (file == nullptr) {
            return;
        }
        Clock::time_point& last_of_kind = last[KindIndex(kind)];
        const int written = std::fprintf(
            file, "%c %.3f %.3f %lld\n", kind, Milliseconds(now - start),
            Milliseconds(now - last_of_kind),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                    .count()));
        last_of_kind = now;
        if (written < 0 || (++lines % 256 == 0 && std::fflush(file) != 0)) {
            Stop();
        }
    }

    void Flush() {
        if (!wanted) {
            return;
        }
        std::scoped_lock lock{mutex};
        if (file != nullptr && std::fflush(file) != 0) {
            Stop();
        }
    }

private:
    void Report(int error) const {
        LOG_ERROR(kLogClass, "Frame log {} cannot be written: {}; no more lines are written",
                  path, std::strerror(error));
    }
    // After a failed write (a full disk) the log says so once and ends.
    void Stop() {
        Report(errno);
        std::fclose(file);
        file = nullptr;
    }

    static std::size_t KindIndex(char kind) {
        switch (kind) {
        case 'P':
            return 1;
        case 'V':
            return 2;
        case 'E':
            return 3;
        default:
            return 0;
        }
    }
    static double Milliseconds(Clock::duration duration) {
        return std::chrono::duration<double, std::milli>(duration).count();
    }

    std::string path;
    // Set once, before any event: whether the log was opened at all.
    bool wanted = false;
    std::FILE* file = nullptr; // guarded by mutex
    Clock::time_point start;
    std::array<Clock::time_point, 4> last{};
    std::mutex mutex;
    u64 lines = 0;
};

FrameLog& TheFrameLog() {
    static FrameLog log;
    return log;
}

} // namespace

void LogFrameEvent(char kind) {
    TheFrameLog().Write(kind);
}

void FlushFrameLog() {
    TheFrameLog().Flush();
}

} // namespace Libraries::VideoOut
