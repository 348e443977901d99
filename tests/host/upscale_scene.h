#pragma once

// A 1920x1080 scene for the temporal upscaler, kept as data for the host's
// replay: a G-buffer pass of five targets over the sky's depth offering the
// game's camera block (a still camera), the HDR scene colour, the compute
// shader that consumes it (the upscaler runs before it), and a display pass
// copying the scene colour into the display buffer that is flipped.

#include <array>

#include "common/types.h"
#include "host/scene_writer.h"

namespace UpscaleScene {

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
// Preset 2 draws the scene at 1920 / 1.7 by 1080 / 1.7, in even numbers.
constexpr u32 kRenderWidth = 1130;
constexpr u32 kRenderHeight = 636;
// The program hash of the scene colour's consumer (QUARN_UPSCALE_BEFORE_CS).
constexpr u64 kConsumerHash = 0x5CE00A0;

// The scene colour of the pixel at (x, y) of the target drawn: constant over
// each pixel, so the jitter does not change it.
std::array<float, 4> SceneAt(u32 x, u32 y);

// `frames` frames flipping the two display buffers in turn, so that each
// display pass starts a frame.
void WriteUpscaleScene(SceneTest::SceneWriter& writer, u32 frames);

} // namespace UpscaleScene
