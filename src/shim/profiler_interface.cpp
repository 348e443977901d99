/*
 * Forwards scope names to the installed profiler through one atomic pointer; the release store
 * pairs with the acquire load, so callers see it fully built.
 */
#include "shim/profiler_interface.h"

#include <atomic>

namespace QuarnProfiler {

namespace {

std::atomic<Interface*> g_profiler{nullptr};

} // namespace

void Install(Interface* profiler) {
    g_profiler.store(profiler, std::memory_order_release);
}

void StartCurrent(const char* name) {
    if (Interface* profiler = g_profiler.load(std::memory_order_acquire)) {
        profiler->StartCurrent(name);
    }
}

} // namespace QuarnProfiler
