#pragma once

#include "common/types.h"

// Readers of the QUARN_ environment switches. Both read the environment at
// every call; a call site that needs a value once keeps it in its own static.
namespace EmulatorSettingsImpl {

// Unset gives the default; otherwise true when the value starts with '1', 't' or 'y'.
bool Flag(const char* name, bool default_value);

// Unset gives the default; otherwise strtol in base 10, clamped to the range of long.
long Number(const char* name, long default_value);

// QUARN_READBACKS, read once (default 1): 0, no CPU write fetches GPU data;
// 1, the default; 2, memory the GPU wrote is also watched for CPU reads.
long GetReadbacksMode();

// QUARN_READBACK_LINEAR, read once (default off): written linear images, and
// tiled ones at most 8 texels wide, are copied back to guest memory.
bool IsReadbackLinearImagesEnabled();

// QUARN_DUMP_SHADERS, read once (default off): guest code and SPIR-V of every
// compiled shader go to the "dumps" folder of the shader user folder.
bool IsDumpShaders();

// QUARN_VBLANK_HZ, read once: unset 60, zero, negative or not a number 480.
u32 GetVblankFrequency();

// Pure form of the vblank rule, for a value (null when unset).
u32 ParseVblankFrequency(const char* value);

// QUARN_INTERNAL_WIDTH and QUARN_INTERNAL_HEIGHT, read once: the size the
// display port reports (1920 by 1080 by default).
u32 GetInternalScreenWidth();
u32 GetInternalScreenHeight();

// QUARN_FPS_LIMIT, read once: its value when it is a number of 0 or more;
// otherwise no limit (0), or in fast vblank mode the display's refresh rate in
// whole hertz, at most 120, as display_hz tells it (the window's display).
u32 GetFrameLimit(u32 (*display_hz)());

// Pure form of the frame-limit rule; the display rate is asked only in fast mode.
u32 ParseFrameLimit(const char* fps_value, const char* vblank_value, u32 (*display_hz)());

// QUARN_VK_MARKERS, read once (default off): the host passes label their
// commands for GPU debuggers.
bool IsVkHostMarkersEnabled();
// The same switch, for the labels the game's own marker packets carry.
bool IsVkGuestMarkersEnabled();

// QUARN_NULL_GPU, read once (default off): the command processor runs without
// the renderer behind it.
bool IsNullGPU();

// QUARN_PIPELINE_CACHE, read once (default on): off, the on-disk pipeline
// cache is never opened, so nothing is read from or written to it.
bool IsPipelineCacheEnabled();

} // namespace EmulatorSettingsImpl
