#pragma once

#include <chrono>

// Wakes the window loop out of its idle wait, so that work handed to it from
// another thread (a text-entry dialog) starts at once.
namespace Shim {

void WakeWindow();

// Waits until woken or the timeout passes, then consumes the wake-up.
void WaitForWindowWake(std::chrono::milliseconds timeout);

} // namespace Shim
