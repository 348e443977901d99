#pragma once

#include "common/types.h"

// Movie frames shown at a larger display size than the game decodes them:
// the image description of a texture offers each plain 2D texture here, so
// that a plane of a movie frame is read from the enlarged frame instead.
namespace QuarnMovie {

using RemapHook = bool (*)(u64& address, u32& width, u32& height, u32& pitch,
                           u32 bits_per_element);

// Rewrites the four values in place and returns true for a plane of a
// registered movie frame; otherwise changes nothing and returns false.
bool Remap(u64& address, u32& width, u32& height, u32& pitch, u32 bits_per_element);

// Installed by movie playback; null (the default) answers false.
void SetRemapHook(RemapHook hook);

} // namespace QuarnMovie
