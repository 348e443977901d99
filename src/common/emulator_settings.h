#pragma once

#include "common/types.h"

// Readers of the QUARN_ environment switches. Both read the environment at
// every call; a call site that needs a value once keeps it in its own static.
namespace EmulatorSettingsImpl {

// Unset gives the default; otherwise true when the value starts with '1', 't' or 'y'.
bool Flag(const char* name, bool default_value);

// Unset gives the default; otherwise strtol in base 10, clamped to the range of long.
long Number(const char* name, long default_value);

// QUARN_VBLANK_HZ, read once: unset 60, zero, negative or not a number 480.
u32 GetVblankFrequency();

// Pure form of the vblank rule, for a value (null when unset).
u32 ParseVblankFrequency(const char* value);

} // namespace EmulatorSettingsImpl
