#pragma once

#include "guest_programs.h"

namespace Host {

// The built-in demo title: a small game loop that builds, submits and flips a
// frame at a time until its frame or time limit, waiting for each frame's
// fence and flip on its event queue.
int DemoProgram(GuestContext& context);

} // namespace Host
