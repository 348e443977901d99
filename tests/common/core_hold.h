#pragma once

#include <sched.h>

#include "common/types.h"

namespace CoreHoldTest {

// Holds the calling thread to the first `count` cores of its affinity mask
// while it lives (threads it starts meanwhile inherit the hold), then gives
// the thread its mask back. Held() is false, and nothing changes, where the
// thread may run on fewer cores than asked for.
class CoreHold {
public:
    explicit CoreHold(u32 count) {
        CPU_ZERO(&before);
        if (sched_getaffinity(0, sizeof(before), &before) != 0 ||
            static_cast<u32>(CPU_COUNT(&before)) < count) {
            return;
        }
        cpu_set_t held;
        CPU_ZERO(&held);
        u32 taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &held);
                ++taken;
            }
        }
        is_held = sched_setaffinity(0, sizeof(held), &held) == 0;
    }
    ~CoreHold() {
        if (is_held) {
            sched_setaffinity(0, sizeof(before), &before);
        }
    }

    CoreHold(const CoreHold&) = delete;
    CoreHold& operator=(const CoreHold&) = delete;

    bool Held() const {
        return is_held;
    }

private:
    cpu_set_t before;
    bool is_held = false;
};

// Runs `check` on each case (a record with a `cores` count) while the thread
// is held to that many cores, skipping counts the machine lacks; the number
// of cases it could run.
template <typename Cases, typename Check>
u32 ForEachCoreCount(const Cases& cases, Check&& check) {
    u32 tried = 0;
    for (const auto& c : cases) {
        const CoreHold hold{c.cores};
        if (hold.Held()) {
            ++tried;
            check(c);
        }
    }
    return tried;
}

} // namespace CoreHoldTest
