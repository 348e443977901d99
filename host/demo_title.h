#pragma once

#include <functional>

#include "demo_resources.h"
#include "guest_programs.h"

namespace Host {

// The built-in demo title: a small game loop that builds, submits and flips a
// frame at a time until its frame or time limit, waiting for each frame's
// fence and flip on its event queue.
int DemoProgram(GuestContext& context);

// The demo title's frames, then `after_frames` with what it keeps in guest
// memory, before the window closes; false from it fails the run.
int PlayDemo(GuestContext& context,
             const std::function<bool(const DemoResources&)>& after_frames);

} // namespace Host
