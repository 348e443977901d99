#pragma once

#include "guest_programs.h"

namespace Host {

// The kernel event-queue calls as a game makes them; prints what each returned.
int EventQueueProgram(GuestContext& context);

// Many short timers from several guest threads; prints how many fired.
int EventQueueStressProgram(GuestContext& context);

} // namespace Host
