/*
 * Decides how a failed assertion ends: a throw on a thread that set quarn_assert_throws, otherwise
 * stop cleanup and exit code 23. The other two entry points funnel into assert_fail_impl.
 */
#include "common/assert.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "common/stop_cleanup.h"

thread_local bool quarn_assert_throws = false;

void assert_fail_impl() {
    if (quarn_assert_throws) {
        throw std::runtime_error("GPU library assertion");
    }
    // _Exit flushes no stdio buffers, so pending stdout text would be lost without this.
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    Common::RunStopCleanup();
    std::_Exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

extern "C" void assert_fail_debug_msg(const char* message) {
    if (Common::Log::ShouldLog(Common::Log::Level::Critical)) {
        Common::Log::Write("Debug", Common::Log::Level::Critical, "assert.cpp", 28,
                           "assert_fail_debug_msg",
                           fmt::format("Assertion Failed!\n{}", message != nullptr ? message : ""));
    }
    assert_fail_impl();
}
