#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/libraries/videoout/driver.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;

// One line per submit, flip, vertical blank and end-of-pipe interrupt, with the
// time since the start and since the last event of the same kind.
class FrameLog {
public:
    FrameLog() {
        const char* path = std::getenv("QUARN_FRAME_LOG");
        if (path != nullptr && path[0] != '\0') {
            file = std::fopen(path, "w");
        }
        start = Clock::now();
        last.fill(start);
    }

    void Write(char kind) {
        if (file == nullptr) {
            return;
        }
        const Clock::time_point now = Clock::now();
        std::scoped_lock lock{mutex};
        Clock::time_point& last_of_kind = last[KindIndex(kind)];
        std::fprintf(file, "%c %.3f %.3f %lld\n", kind, Milliseconds(now - start),
                     Milliseconds(now - last_of_kind),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                now.time_since_epoch())
                                                .count()));
        last_of_kind = now;
        if (++lines % 256 == 0) {
            std::fflush(file);
        }
    }

    void Flush() {
        if (file == nullptr) {
            return;
        }
        std::scoped_lock lock{mutex};
        std::fflush(file);
    }

private:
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

    std::FILE* file = nullptr;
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
