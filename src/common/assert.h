/*
 * Assertion macros that stay active in every build, and the switch for what a failure does. A
 * failed check first writes its text to the log at Critical level, then calls a function that
 * doesn't return. That function ends the process unless the current thread has quarn_assert_throws
 * set, normally through a ScopedAssertThrows on the stack, in which case the failure unwinds to a
 * caller that can catch it.
 */
#pragma once

#include "common/log.h"

// Set by a thread that wants a failed assertion on itself to throw
// std::runtime_error("GPU library assertion") instead of ending the process.
extern thread_local bool quarn_assert_throws;

namespace Common {

// Sets quarn_assert_throws on this thread for a scope and restores it after:
// code that reads the game's input (a shader, a pipeline the driver refuses)
// then throws back to its caller instead of ending the process.
class ScopedAssertThrows {
public:
    // Saving the old value lets scopes nest: an inner scope saves true and puts true back, and
    // only the outer one returns the flag to false.
    ScopedAssertThrows() : previous{quarn_assert_throws} {
        quarn_assert_throws = true;
    }
    // Also runs while the assertion's own exception unwinds, so a handler outside the scope sees
    // the earlier value again.
    ~ScopedAssertThrows() {
        quarn_assert_throws = previous;
    }
    // A copy would restore the flag a second time, at the end of a different lifetime.
    ScopedAssertThrows(const ScopedAssertThrows&) = delete;
    ScopedAssertThrows& operator=(const ScopedAssertThrows&) = delete;

private:
    bool previous;
};

} // namespace Common

// Leaves by exception or by process exit, so code after a call needs no return value. With
// throwing enabled, a failure that escapes a noexcept function still ends in std::terminate.
[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
extern "C" __attribute__((noreturn)) void assert_fail_debug_msg(const char* message);

// The text must be a std::string, because the formatted message is appended with +; __VA_OPT__
// drops that part when no format is given. Format arguments are evaluated only if Critical
// messages are logged, so they must have no needed side effects.
#define QUARN_ASSERT_REPORT(text, ...)                                                           \
    do {                                                                                         \
        if (::Common::Log::ShouldLog(::Common::Log::Level::Critical)) {                          \
            ::Common::Log::Write("Debug", ::Common::Log::Level::Critical, __FILE__, __LINE__,    \
                                 __func__, text __VA_OPT__(+::fmt::format(__VA_ARGS__)));        \
        }                                                                                        \
    } while (0)

// The condition is evaluated exactly once, and the do/while wrapper makes the macro one statement,
// usable in an unbraced if/else.
#define ASSERT(cond)                                                                             \
    do {                                                                                         \
        if (!(cond)) [[unlikely]] {                                                              \
            QUARN_ASSERT_REPORT(std::string{"Assertion Failed!"});                               \
            assert_fail_impl();                                                                  \
        }                                                                                        \
    } while (0)

#define ASSERT_MSG(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond)) [[unlikely]] {                                                              \
            QUARN_ASSERT_REPORT(std::string{"Assertion Failed!\n"}, __VA_ARGS__);                \
            assert_fail_impl();                                                                  \
        }                                                                                        \
    } while (0)

#define UNREACHABLE()                                                                            \
    do {                                                                                         \
        QUARN_ASSERT_REPORT(std::string{"Unreachable code!"});                                   \
        unreachable_impl();                                                                      \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                     \
    do {                                                                                         \
        QUARN_ASSERT_REPORT(std::string{"Unreachable code!\n"}, __VA_ARGS__);                    \
        unreachable_impl();                                                                      \
    } while (0)
