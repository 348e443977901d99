#pragma once

// The button prompts' painter: antialiased signed-distance shapes and glyph
// text on float canvases. Every shape is drawn in two passes of the same call:
// pass 0 lays a soft light halo, pass 1 the shape and its text; a caller draws
// pass 0 of every shape of an area before any pass 1.

#include <functional>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace QuarnPrompts {

struct Rgb {
    float r;
    float g;
    float b;
};

Rgb Mix(Rgb a, Rgb b, float t);
// A colour channel on 0..1 as a byte: rounded, clamped.
u8 ToByte(float value);

// A drawing surface: colour premultiplied by alpha, and a mask of the texels
// that replace the game's own.
struct Canvas {
    Canvas() = default;
    Canvas(int width, int height);

    int width = 0;
    int height = 0;
    std::vector<float> rgba;
    std::vector<u8> mask;
};

enum class Pass : int { Halo = 0, Body = 1 };

enum class MousePart : int {
    None = 0,
    Left = 1,
    Right = 2,
    Middle = 3,
    WheelUp = 4,
    WheelDown = 5,
    Side1 = 6,
    Side2 = 7,
    Moved = 8,
};

// Signed distance in texels at a texel centre, negative inside.
using Shape = std::function<float(float x, float y)>;

// Draws on a canvas inside a clip rectangle (end-exclusive, cut to the
// canvas); every operation visits exactly its texels, sampled at centres.
class Painter {
public:
    Painter(Canvas& canvas, int x0, int y0, int x1, int y1);

    // The shape's body (its edge pushed out by `push`) in one colour.
    void Fill(const Shape& shape, Rgb colour, float push = 0.0f);
    // The same with a colour running from `top` at y_top to `bottom` at
    // y_top + height.
    void FillGradient(const Shape& shape, Rgb top, Rgb bottom, float y_top, float height,
                      float push = 0.0f);
    // A halo fading over `width` texels outside the shape; nothing while the
    // width is not positive.
    void Halo(const Shape& shape, Rgb colour, float width, float strength);

private:
    template <typename Coverage, typename Colour>
    void Blend(const Coverage& coverage, const Colour& colour);

    Canvas& canvas;
    int x0, y0, x1, y1;
};

// The code points of a UTF-8 text, decoded without validation.
std::vector<u32> Codepoints(std::string_view text);

// One laid-out line of text and its distance field.
class Text {
public:
    struct Glyph {
        std::vector<u8> field;
        int width = 0;
        int height = 0;
        float left = 0.0f;
        float top = 0.0f;
    };
    struct Box {
        float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    };

    // Centred on (cx, cy) with capitals `size` high, shrunk uniformly when
    // wider than max_width after the horizontal squeeze.
    Text(std::string_view text, float cx, float cy, float size, float max_width, float squeeze);

    static float Scale(float size);
    static Box Extent(const std::vector<u32>& codepoints, float scale);
    static float Advance(const std::vector<u32>& codepoints, std::size_t index, float scale);

    // Distance in texels to the nearest glyph outline, negative inside;
    // 1,000,000 where no glyph's field reaches.
    float Distance(float x, float y) const;

    std::vector<Glyph> glyphs;
    float squeeze = 1.0f;
    float centre_x = 0.0f;
};

// Signed distance from a point to a triangle, negative inside.
float Triangle(float x, float y, const float (&corners)[3][2]);

MousePart MousePartOf(std::string_view label);

void DrawBinding(Painter& painter, Pass pass, float cx, float cy, float w, float h,
                 std::string_view label);
void DrawKey(Painter& painter, Pass pass, float cx, float cy, float w, float h,
             std::string_view label);
void DrawMouse(Painter& painter, Pass pass, float cx, float cy, float size, float room,
               MousePart part);
void DrawArrow(Painter& painter, float cx, float cy, float size, int dx, int dy);
// A label over a game's picture, halo and text in one call: text size from w,
// width limit h.
void DrawPictureLabel(Painter& painter, std::string_view label, float cx, float cy, float w,
                      float h, Rgb colour);

// Whether the embedded font could be read; without it texts draw nothing.
bool FontReady();

} // namespace QuarnPrompts
