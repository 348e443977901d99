#pragma once

#include <vector>

#include "common/types.h"

struct SDL_Window;

namespace X11Test {

// The window's pixels as the X server holds them, as R, G, B, A bytes (A is
// 255); empty when the window is not an X11 window or cannot be read.
std::vector<u8> ReadWindowPixels(SDL_Window* window, u32 width, u32 height);

} // namespace X11Test
