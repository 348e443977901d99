#pragma once

#include "common/types.h"

// Profiling hooks. Only the stall count is kept (QUARN_PROFILE_STALLS=1); the
// scopes carry no behaviour.
namespace QuarnProfiler {

// Notes one stalled frame; the frame time is not used.
void NoteStall(double frame_ms);
// Stalls noted so far.
u32 StallCount();

// Opens a profiling scope; does nothing.
void Start(unsigned long id, const char* name);

} // namespace QuarnProfiler

extern "C" void quarn_profile_current();
