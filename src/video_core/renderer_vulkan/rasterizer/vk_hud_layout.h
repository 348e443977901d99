#pragma once

#include <utility>

#include "common/types.h"

// Horizontal placement of HUD draws on targets wider than the game's HUD
// aspect: the HUD is squeezed by a column scale K (< 1) into a band, each
// draw pinned by its anchor to the band's centre or to one of its edges.
namespace Vulkan::HudLayout {

enum class Anchor : u8 {
    Centre = 0,
    Left = 1,
    Right = 2,
    Full = 3,
};

// "centre", "left", "right" or "full".
const char* AnchorName(Anchor anchor);

// A HUD target of width by height pixels, squeezed by scale K; the left and
// right anchors pin to the edges of a band of wide_aspect (0: the whole
// width).
struct Placement {
    Anchor anchor = Anchor::Centre;
    f32 width = 0.0f;
    f32 height = 0.0f;
    f32 scale = 1.0f;
    f32 wide_aspect = 0.0f;

    // The band the left and right anchors pin to: min(H * wide aspect, W)
    // with a wide aspect, else W.
    f32 BandWidth() const;
    // Where x lands: W/2 + K (x - W/2) centred, (W - B)/2 + K x on the left,
    // (W + B)/2 - K (W - x) on the right; a full-width draw is not moved.
    f32 Map(f32 x) const;
};

// The column pass of a split HUD draw: the scissor span [left, right) placed
// by the anchor and cut to the anchor's third of the target, also placed. A
// span covering the whole target is not placed itself. Right is never below
// left.
std::pair<int, int> PassColumns(Anchor anchor, int left, int right, unsigned width,
                                unsigned height, f32 scale, f32 wide_aspect);

} // namespace Vulkan::HudLayout
