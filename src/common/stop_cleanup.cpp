/*
 * Holds one process-wide callback in an atomic pointer, so setting and running it need no lock;
 * until one is set, running does nothing.
 */
#include "common/stop_cleanup.h"

#include <atomic>

namespace Common {
namespace {

std::atomic<StopCleanup> g_stop_cleanup{nullptr};

} // namespace

void SetStopCleanup(StopCleanup cleanup) {
    g_stop_cleanup.store(cleanup, std::memory_order_release);
}

void RunStopCleanup() noexcept {
    if (const StopCleanup cleanup = g_stop_cleanup.load(std::memory_order_acquire)) {
        cleanup();
    }
}

} // namespace Common
