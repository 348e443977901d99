/*
 * Holds one wake-up flag under a mutex, so a wake sent before the wait begins is not lost, and
 * several sent before it count as one.
 */
#include "shim/window_wake.h"

#include <condition_variable>
#include <mutex>

namespace Shim {
namespace {

std::mutex g_window_wake_mutex;
std::condition_variable g_window_wake_cv;
bool g_window_wake = false;

} // namespace

void WakeWindow() {
    {
        std::lock_guard lock{g_window_wake_mutex};
        g_window_wake = true;
    }
    g_window_wake_cv.notify_one();
}

void WaitForWindowWake(std::chrono::milliseconds timeout) {
    std::unique_lock lock{g_window_wake_mutex};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate keeps spurious wake-ups from ending the wait early.
    g_window_wake_cv.wait_until(lock, deadline, [] { return g_window_wake; });
    g_window_wake = false;
}

} // namespace Shim
