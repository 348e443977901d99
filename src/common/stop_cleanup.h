#pragma once

namespace Common {

// What the runtime's own stops (a failed assertion, a guest library's STOP
// line, a fault on the GPU command thread) do just before they end the
// process, set once when the library is loaded. A stop may come on any
// thread, with any lock held or on a fiber's nearly spent stack: the cleanup
// takes no lock, allocates nothing and uses little stack.
using StopCleanup = void (*)() noexcept;
void SetStopCleanup(StopCleanup cleanup);
void RunStopCleanup() noexcept;

} // namespace Common
