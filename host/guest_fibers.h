#pragma once

#include "guest_programs.h"

namespace Host {

// The fiber calls as a game makes them, with the entry points found through
// the runtime's exported resolver; prints what each returned.
int FiberProgram(GuestContext& context);

// A fiber that overwrites the bottom of its stack and then yields.
int FiberOverflowProgram(GuestContext& context);

// A fiber whose entry function returns.
int FiberEntryReturnsProgram(GuestContext& context);

} // namespace Host
