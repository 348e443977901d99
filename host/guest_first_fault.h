#pragma once

#include "guest_programs.h"

namespace Host {

// One frame of the demo title, then a write into the texture the frame
// sampled, from a thread that has never called the runtime: the write is
// taken, and its fault handler allocated nothing, not even the thread's copy
// of the runtime's thread-local variables. Prints a line for each and ends
// with status 1 when one of them fails.
int FirstFaultProgram(GuestContext& context);

} // namespace Host
