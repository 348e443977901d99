#pragma once

#include "guest_programs.h"

namespace Host {

// Plays the in-game overlay as a player would while the demo title runs:
// keys pushed into the window's queue, the list dialog asked for through the
// runtime's calls, and what the window shows read back from the X server.
// Each checked state is written as a PNG into the context's output folder.
int OverlayProgram(GuestContext& context);

// As the overlay program, with two trophies earned from a pack: each popup in
// turn, then none.
int OverlayTrophiesProgram(GuestContext& context);

} // namespace Host
