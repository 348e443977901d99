#pragma once

#include "guest_programs.h"

namespace Host {

// Plays the movie named by QUARN_HOST_MOVIE as a game does: records and
// buffers in guest memory, through the game's file functions or the host's
// path translation (QUARN_HOST_MOVIE_MODE "files", "paths" or "loop"). Writes
// the frames it receives to QUARN_HOST_MOVIE_OUT (".nv12" and ".s16") and
// prints what the player reported.
int AvPlayerProgram(GuestContext& context);

} // namespace Host
