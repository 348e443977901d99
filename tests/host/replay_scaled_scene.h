#pragma once

// The scaled-output scenes of the replay tests and benchmark: a game that
// draws at kSize x kSize while the player's output is twice that, with a
// G-buffer pass and camera block, a tonemapped frame, a UI pass started by
// the UI trigger vertex shader and a HUD rectangle, and a display pass.

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "host/scene_writer.h"

namespace ScaledScene {

using namespace SceneTest;

// The game draws at kSize x kSize; the player's output is twice that.
constexpr u32 kOutput = 2 * kSize;
constexpr Rgb kBackground{0x20, 0x40, 0x60};

constexpr u64 kTriggerVsHash = 0x5CE0A01;
constexpr u64 kHudVsHash = 0x5CE0A02;
constexpr u64 kTonemapPsHash = 0x5CE0A03;
constexpr u64 kCompositePsHash = 0x5CE0A04;
constexpr u64 kVelocityPsHash = 0x5CE0A05;

inline u8 Unorm8(float value) {
    return static_cast<u8>(value * 255.0f + 0.5f);
}

// A rectangle in the coordinates of the pixels it is drawn onto.
struct Rect {
    float x0, y0, x1, y1;
    bool Covers(float x, float y) const {
        return x > x0 && x < x1 && y > y0 && y < y1;
    }
};

// The tonemapped frame: columns alternate sharply, so a linear enlargement
// differs plainly from a nearest one.
// Each frame's picture differs.
std::array<u8, 4> FrameTexel(u32 frame, u32 x, u32 y);

// The picture a pixel shader draws from the pixel's position, for targets
// too large to upload: columns alternate sharply, rows step.
std::array<u8, 4> PatternTexel(u32 x, u32 y);

// The HUD rectangle in the game's coordinates. Its edges fall on eighths of
// a pixel: drawn at twice the size they lie a quarter pixel off the output
// grid and cover an odd number of output pixels, which no enlargement of a
// rectangle drawn at the game's size gives.
constexpr Rect kHud{10.125f, 40.125f, 30.375f, 52.375f};
constexpr std::array<float, 4> kHudColour{0.9f, 0.8f, 0.1f, 1.0f};

class SceneBuilder {
public:
    explicit SceneBuilder(SceneWriter& w);

    // Draws `rect` (game coordinates) at `depth` with the vertex program `vs`.
    void Draw(Commands& dcb, u64 vs, const Rect& rect, u64 ps, u32 ps_user_sgprs, u32 ps_inputs,
              u32 ps_formats = 9, u32 ps_exports = 0xF, float depth = 0.0f);

    // The G-buffer pass: five targets, a depth target and the camera block.
    void GBufferPass(Commands& dcb);

    // A full-screen copy of the texture at `source` into target 0.
    void CopyPass(Commands& dcb, u64 target, u64 source, u64 ps);

    // The UI pass on `target`: the trigger's draw paints nothing, the next
    // draw paints the HUD rectangle.
    void UiPass(Commands& dcb, u64 target);

    void HudDraw(Commands& dcb);

    // A compute dispatch storing `colour` into every texel of the display
    // buffer at `display`.
    void MoviePass(Commands& dcb, u64 display, const std::array<float, 4>& colour);

    // A pass drawing the pattern of PatternTexel over target 0.
    void PatternPass(Commands& dcb, u64 target);

    // The whole target.
    Rect Whole() const {
        return {0.25f, 0.25f, static_cast<float>(width) + 0.25f,
                static_cast<float>(height) + 0.25f};
    }

    // The game's size and HUD rectangle.
    u32 width = kSize;
    u32 height = kSize;
    Rect hud = kHud;
    // The depth the G-buffer pass writes and the camera's projection scales.
    float gbuffer_depth_value = 0.75f;
    std::array<float, 2> projection{1.5f, 2.0f};

    SceneWriter& writer;
    // The G-buffer pass's five targets and its depth target, shared by all frames.
    std::array<u64, 5> gbuffer{};
    u64 gbuffer_depth = 0;
    u64 fetch, scene_vs, trigger_vs, hud_vs, gbuffer_ps, copy_ps, colour_ps, tonemap_ps,
        composite_ps, movie_cs, pattern_ps;
};

// Places frame `frame`'s picture as a linear texture; its address.
u64 PlaceFrameTexture(SceneWriter& writer, u32 frame);

// Frame 0 shows the display buffer as it is; each later frame draws the
// G-buffer with the camera block, tonemaps into a frame target, starts the
// UI on it and copies it into one of two display buffers, in turn.
void WriteUiScene(SceneWriter& writer, u32 frames);

// The game's own 1920x1080 frame, shown larger without a fixed render size.
constexpr u32 kFullHdWidth = 1920;
constexpr u32 kFullHdHeight = 1080;
constexpr Rect kFullHdHud{100.125f, 900.125f, 700.375f, 1000.375f};

// Frame 0 draws the pattern and shows it without a camera block: its display
// pass starts the upscaler's first frame, which takes the output size from
// the settings. Each later frame draws the G-buffer over the sky (depth 1.0)
// with a still camera, the pattern into the frame target, starts the UI on
// it and copies it into one of two display buffers, in turn.
void WriteFullHdUiScene(SceneWriter& writer, u32 frames);

// What the replay runs with: the game's size, the output size and the UI trigger.
std::vector<std::string> ScaledEnvironment();

} // namespace ScaledScene
