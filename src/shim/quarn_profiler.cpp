/*
 * Counts stalled frames in a process-wide atomic if QUARN_PROFILE_STALLS begins with '1', a choice
 * made once at first use; the relaxed operations keep the count exact but order no other memory.
 */
#include "shim/quarn_profiler.h"

#include <atomic>
#include <cstdlib>

namespace QuarnProfiler {

namespace {

std::atomic<u32> stall_seq{0};

bool StallMode() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_PROFILE_STALLS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

} // namespace

void NoteStall(double) {
    if (StallMode()) {
        stall_seq.fetch_add(1, std::memory_order_relaxed);
    }
}

u32 StallCount() {
    return stall_seq.load(std::memory_order_relaxed);
}

void Start(unsigned long, const char*) {}

} // namespace QuarnProfiler

extern "C" void quarn_profile_current() {}
