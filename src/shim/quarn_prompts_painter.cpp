/*
 * Paints key caps, pad buttons and mouse pictures into a float RGBA canvas from signed distance
 * functions, which are negative inside a shape and measured in texels. DrawBinding picks the kind
 * of picture from the label, and the drawing functions hand shapes to a Painter, which turns
 * distance into coverage and blends it over what is already there, so later fills cover earlier
 * ones. The halo pass therefore has to come before the body pass. Text turns a string into glyph
 * distance fields that are filled like any other shape; without a usable font it has no glyphs and
 * pictures appear without lettering.
 */
#include "shim/quarn_prompts_painter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <stb_truetype.h>

#include "shim/quarn_font.h"

namespace QuarnPrompts {
namespace {

constexpr Rgb kHalo{0.95f, 0.92f, 0.85f};
constexpr Rgb kRim{0.84f, 0.81f, 0.75f};
constexpr Rgb kBodyTop{0.34f, 0.33f, 0.31f};
constexpr Rgb kBodyBottom{0.12f, 0.12f, 0.11f};
constexpr Rgb kInk{0.98f, 0.97f, 0.93f};
constexpr Rgb kOutline{0.06f, 0.06f, 0.06f};
constexpr Rgb kAccentTop{1.0f, 0.68f, 0.3f};
constexpr Rgb kAccentBottom{0.85f, 0.44f, 0.12f};

constexpr float kHaloStrength = 0.6f;
constexpr float kPictureHaloStrength = 0.45f;
// Stands for "no shape near": large enough that fills and halos give it zero coverage.
constexpr float kNowhere = 1000000.0f;

// Distance-field glyphs: padding, value on the outline, steps per texel.
constexpr int kFieldPadding = 8;
constexpr int kFieldEdge = 128;
// Padding times steps is 8 * 16 = 128, so a field value falls from 128 on the outline to 0 just at
// the padding's edge. These three constants have to change together.
constexpr float kFieldSteps = 16.0f;

struct Font {
    bool ok = false;
    stbtt_fontinfo info{};
    // Top of the letter H in unscaled font units; stays 1 if the font has no outline for it.
    float cap_top = 1.0f;
};

// Loads the font on first use and keeps the result, failure included. stb_truetype keeps a pointer
// to the font data instead of a copy, so that data must stay in place as long as text is drawn.
const Font& GetFont() {
    static const Font font = [] {
        Font made;
        const unsigned char* data = QuarnFont::Data();
        if (QuarnFont::Size() == 0 ||
            stbtt_InitFont(&made.info, data, stbtt_GetFontOffsetForIndex(data, 0)) == 0) {
            return made;
        }
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (stbtt_GetCodepointBox(&made.info, 'H', &x0, &y0, &x1, &y1) != 0) {
            made.cap_top = static_cast<float>(y1);
        }
        made.ok = true;
        return made;
    }();
    return font;
}

float Clamp01(float value) {
    return std::clamp(value, 0.0f, 1.0f);
}

// Signed distance to a box with half extents hx, hy and corner radius r, which must not exceed
// either extent. For hx 10, hy 5, r 2 the centre gives qx -8 and qy -3, so 0 - 3 - 2 = -5: five
// texels inside the nearest edge.
float RoundedBox(float x, float y, float cx, float cy, float hx, float hy, float r) {
    const float qx = std::abs(x - cx) - hx + r;
    const float qy = std::abs(y - cy) - hy + r;
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) -
           r;
}

// Unsigned distance to the segment from a to b; callers subtract a half thickness to get a line
// with round ends. From (0,0) to (10,0) the point (13,4) projects to t = 1.3, is clamped to 1 and
// lies hypot(3,4) = 5 away.
float Segment(float x, float y, float ax, float ay, float bx, float by) {
    const float px = x - ax, py = y - ay, ex = bx - ax, ey = by - ay;
    const float length = ex * ex + ey * ey;
    // `length` is the squared length. A segment of no length is treated as a point, which avoids
    // dividing zero by zero.
    const float t = length > 0.0f ? Clamp01((px * ex + py * ey) / length) : 0.0f;
    return std::hypot(px - ex * t, py - ey * t);
}

Shape Disc(float cx, float cy, float radius) {
    // Captured by value, because the returned shape outlives the parameters.
    return [=](float x, float y) {
        return std::hypot(x - cx, y - cy) - radius;
    };
}

float Stroke(float m) {
    // At m 50 the rim is 3 texels wide; at m 20 it would be 1.2, so the lower limit of 1.4
    // applies.
    return std::max(0.06f * m, 1.4f);
}

// The rim in the rim colour, then the inset body with the body gradient
// running from the inset's top over `height`.
void RimAndBody(Painter& painter, const Shape& outer, const Shape& inner, float top, float height) {
    // The rim is filled as a whole shape and the body laid over it, so the visible ring is the gap
    // between the two. The other way round the rim would hide the body.
    painter.Fill(outer, kRim);
    painter.FillGradient(inner, kBodyTop, kBodyBottom, top, height);
}

void DrawText(Painter& painter, const Text& text, Rgb colour, float push) {
    if (text.glyphs.empty()) {
        return;
    }
    painter.Fill(
        [&text](float x, float y) {
            return text.Distance(x, y);
        },
        colour, push);
}

float SqueezeFor(std::size_t count) {
    // Horizontal squeeze by number of code points: longer names are set narrower so that they keep
    // more of their height.
    return count <= 1 ? 1.0f : count == 2 ? 0.9f : 0.78f;
}

// A round pad button: halo, rim and body; the caller adds the symbol.
void DrawPadDisc(Painter& painter, Pass pass, float cx, float cy, float radius, float stroke,
                 Rgb halo) {
    if (pass == Pass::Halo) {
        painter.Halo(Disc(cx, cy, radius), halo, std::max(2.0f, 0.06f * 2.0f * radius),
                     kHaloStrength);
        return;
    }
    // A stroke wider than the radius leaves a body of radius zero instead of a negative one.
    const float inner = std::max(radius - stroke, 0.0f);
    RimAndBody(painter, Disc(cx, cy, radius), Disc(cx, cy, inner), cy - inner, 2.0f * inner);
}

struct FaceColours {
    char32_t letter;
    Rgb button;
    // Shift of the halo's red and green from the plain halo colour, scaled by 0.6 where it is
    // used; the blue shift comes from the button colour.
    float offset_r, offset_g;
};

constexpr FaceColours kFaceColours[] = {
    {U'A', {0.45f, 0.82f, 0.3f}, -0.5f, -0.1f},
    {U'X', {0.3f, 0.58f, 0.98f}, -0.65f, -0.34f},
    {U'B', {0.95f, 0.32f, 0.26f}, 0.0f, -0.6f},
};
// Taken by every single-character name outside the table, for example Y.
constexpr FaceColours kOtherFace{0, {0.99f, 0.8f, 0.22f}, 0.04f, -0.12f};

const FaceColours& FaceColoursOf(u32 letter) {
    for (const FaceColours& colours : kFaceColours) {
        if (colours.letter == letter) {
            return colours;
        }
    }
    return kOtherFace;
}

void DrawFaceButton(Painter& painter, Pass pass, float cx, float cy, float m,
                    std::string_view letter, u32 codepoint) {
    const float radius = 0.47f * m;
    const FaceColours& colours = FaceColoursOf(codepoint);
    // The constants are kHalo's components. For A this gives red 0.95 - 0.3 = 0.65, green 0.92 -
    // 0.06 = 0.86 and blue 0.85 - 0.33 = 0.52.
    const Rgb halo{0.95f + 0.6f * colours.offset_r, 0.92f + 0.6f * colours.offset_g,
                   0.85f + 0.6f * (colours.button.b - 0.85f)};
    DrawPadDisc(painter, pass, cx, cy, radius, Stroke(m), halo);
    if (pass == Pass::Body) {
        const float size = 0.95f * radius;
        DrawText(painter, Text(letter, cx, cy, size, 1.3f * radius, 1.0f), colours.button,
                 0.06f * size);
    }
}

void DrawMenuOrView(Painter& painter, Pass pass, float cx, float cy, float m, bool menu) {
    const float radius = 0.36f * m;
    DrawPadDisc(painter, pass, cx, cy, radius, Stroke(m), kHalo);
    if (pass == Pass::Halo) {
        return;
    }
    // Half the thickness of a bar. With a radius of 50 the bars are 10 thick and their centres 16
    // apart, which leaves gaps of 6.
    const float line = std::max(1.0f, 0.1f * radius);
    if (menu) {
        for (const float row : {-0.32f, 0.0f, 0.32f}) {
            const float y0 = cy + row * radius;
            painter.Fill(
                [=](float x, float y) {
                    return Segment(x, y, cx - 0.45f * radius, y0, cx + 0.45f * radius, y0) - line;
                },
                kInk);
        }
        return;
    }
    const float half = 0.26f * radius;
    const float corner = half / 5.0f;
    const float shift = 0.14f * radius;
    const float outline = 0.8f * line;
    painter.Fill(
        [=](float x, float y) {
            // The absolute distance turns the box into a hollow frame, `outline` thick to either
            // side of its edge. The solid box is drawn afterwards, so it covers the frame where
            // they overlap.
            return std::abs(RoundedBox(x, y, cx - shift, cy - shift, half, half, corner)) - outline;
        },
        kInk);
    painter.Fill(
        [=](float x, float y) {
            return RoundedBox(x, y, cx + shift, cy + shift, half, half, corner);
        },
        kInk);
}

void DrawStick(Painter& painter, Pass pass, float cx, float cy, float m, std::string_view name) {
    const float radius = 0.47f * m;
    DrawPadDisc(painter, pass, cx, cy, radius, Stroke(m), kHalo);
    if (pass == Pass::Body) {
        const float size = 0.62f * radius;
        DrawText(painter, Text(name, cx, cy, size, 1.4f * radius, 0.9f), kInk, 0.06f * size);
    }
}

// A box whose corners are rounder above its centre line than below.
Shape ShoulderBox(float cx, float cy, float hx, float hy, float k_top, float k_bottom) {
    return [=](float x, float y) {
        // y grows downwards, so y < cy is the upper half. Capping the radius at hy makes both
        // halves give the same distance on the centre line, so they join without a step although
        // their corners differ.
        const float k = y < cy ? k_top : k_bottom;
        return RoundedBox(x, y, cx, cy, hx, hy, std::min({hx, hy, k * hy}));
    };
}

void DrawShoulder(Painter& painter, Pass pass, float cx, float cy, float hx, float hy, float k_top,
                  float k_bottom, float stroke) {
    const Shape outer = ShoulderBox(cx, cy, hx, hy, k_top, k_bottom);
    if (pass == Pass::Halo) {
        painter.Halo(outer, kHalo, std::max(2.0f, 0.06f * 2.0f * std::min(hx, hy)), kHaloStrength);
        return;
    }
    const float ix = std::max(hx - stroke, 0.0f), iy = std::max(hy - stroke, 0.0f);
    RimAndBody(painter, outer, ShoulderBox(cx, cy, ix, iy, k_top, k_bottom), cy - iy, 2.0f * iy);
}

void DrawPadButton(Painter& painter, Pass pass, float cx, float cy, float w, float h,
                   std::string_view name) {
    const float m = std::min(w, h);
    // Counted in code points, so one non-ASCII letter is still a face button. A longer name that
    // matches no branch draws nothing in either pass.
    const std::vector<u32> codepoints = Codepoints(name);
    if (codepoints.size() == 1) {
        DrawFaceButton(painter, pass, cx, cy, m, name, codepoints[0]);
    } else if (name == "MENU" || name == "VIEW") {
        DrawMenuOrView(painter, pass, cx, cy, m, name == "MENU");
    } else if (name == "LS" || name == "RS") {
        DrawStick(painter, pass, cx, cy, m, name);
    } else if (name == "LB" || name == "RB") {
        // Bumpers are wide and flat, and held to the cell's width: w 100 and h 80 give min(68, 50)
        // = 50.
        const float hx = std::min(0.85f * h, 0.5f * w), hy = 0.3f * h;
        DrawShoulder(painter, pass, cx, cy, hx, hy, 0.9f, 0.45f, Stroke(m));
        if (pass == Pass::Body) {
            const float size = 0.95f * hy;
            DrawText(painter, Text(name, cx, cy, size, 1.5f * hx, 0.9f), kInk, 0.06f * size);
        }
    } else if (name == "LT" || name == "RT") {
        const float hx = 0.36f * h, hy = 0.47f * h;
        DrawShoulder(painter, pass, cx, cy, hx, hy, 0.95f, 0.35f, Stroke(m));
        if (pass == Pass::Body) {
            const float size = 0.62f * hx;
            DrawText(painter, Text(name, cx, cy + 0.08f * h, size, 1.6f * hx, 0.9f), kInk,
                     0.06f * size);
        }
    }
}

// Width of a key for a name of several code points.
float KeyWidth(std::string_view label, float w, float h) {
    const std::vector<u32> codepoints = Codepoints(label);
    if (codepoints.size() <= 1) {
        return std::min(w, h);
    }
    const float squeeze = SqueezeFor(codepoints.size());
    // Size and squeeze repeat what DrawKey uses for names of several code points; if they drift
    // apart, the key no longer fits its text.
    const Text::Box box = Text::Extent(codepoints, Text::Scale(0.42f * h));
    const float measured = (box.x1 - box.x0) * squeeze;
    // Text plus a margin of 0.4 h, at least square and at most the cell. With h 50 and w 200, text
    // 90 wide gives a key of 110, and text 20 wide gives 50 rather than 40.
    return std::min(w, std::max(h, 0.4f * h + measured));
}

} // namespace

Rgb Mix(Rgb a, Rgb b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

u8 ToByte(float value) {
    // Adding 0.5 rounds to nearest, so 0.5 becomes 128. The clamp comes before the cast because
    // converting an out-of-range float to u8 is undefined.
    return static_cast<u8>(std::clamp(value * 255.0f + 0.5f, 0.0f, 255.0f));
}

Canvas::Canvas(int width_, int height_)
    : width{width_}, height{height_}, rgba(static_cast<std::size_t>(width_) * height_ * 4, 0.0f),
      mask(static_cast<std::size_t>(width_) * height_, 0) {}

// The end coordinates are exclusive. Clipping to the canvas here is what lets Blend index texels
// without checks; an empty or reversed rectangle simply draws nothing.
Painter::Painter(Canvas& canvas_, int x0_, int y0_, int x1_, int y1_)
    : canvas{canvas_}, x0{std::max(x0_, 0)}, y0{std::max(y0_, 0)}, x1{std::min(x1_, canvas_.width)},
      y1{std::min(y1_, canvas_.height)} {}

template <typename Coverage, typename Colour>
void Painter::Blend(const Coverage& coverage, const Colour& colour) {
    for (int y = y0; y < y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        for (int x = x0; x < x1; ++x) {
            // Shapes are sampled at texel centres, hence the halves added to both coordinates.
            const float a = coverage(static_cast<float>(x) + 0.5f, py);
            // Written as a negation so that a NaN coverage is skipped as well and cannot spread
            // into the canvas.
            if (!(a > 0.0f)) {
                continue;
            }
            const Rgb c = colour(py);
            float* texel = &canvas.rgba[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
            // Source-over blending that leaves the stored colour multiplied by its alpha: half
            // coverage of white on an empty texel gives 0.5 in all four channels. Readers of the
            // canvas have to take that into account.
            texel[0] = texel[0] * (1.0f - a) + c.r * a;
            texel[1] = texel[1] * (1.0f - a) + c.g * a;
            texel[2] = texel[2] * (1.0f - a) + c.b * a;
            texel[3] = a + texel[3] * (1.0f - a);
        }
    }
}

void Painter::Fill(const Shape& shape, Rgb colour, float push) {
    Blend(
        [&](float x, float y) {
            // A ramp one texel wide centred on the outline: distance -0.5 gives 1, 0 gives 0.5 and
            // 0.5 gives 0. `push` moves the outline outwards by that many texels, which is how
            // text is made bolder.
            return Clamp01(push - shape(x, y) + 0.5f);
        },
        [colour](float) {
            return colour;
        });
}

void Painter::FillGradient(const Shape& shape, Rgb top, Rgb bottom, float y_top, float height,
                           float push) {
    Blend(
        [&](float x, float y) {
            return Clamp01(push - shape(x, y) + 0.5f);
        },
        [=](float y) {
            // Clamped, so rows above y_top keep the top colour and rows past the end the bottom
            // one; a height of zero means the top colour throughout.
            const float t = height > 0.0f ? Clamp01((y - y_top) / height) : 0.0f;
            return Mix(top, bottom, t);
        });
}

void Painter::Halo(const Shape& shape, Rgb colour, float width, float strength) {
    // Keeps the division below valid, and lets a caller ask for no halo by passing a width of zero
    // or less.
    if (!(width > 0.0f)) {
        return;
    }
    Blend(
        [&](float x, float y) {
            const float s = shape(x, y);
            // Full strength under the shape itself, so the soft edge of the body blends with halo
            // and not with empty texels. Outside it falls off with the square: strength 0.6 and
            // width 4 give 0.6 * 0.25 = 0.15 at distance 2.
            const float t = s <= 0.0f ? 1.0f : Clamp01(1.0f - s / width);
            return strength * t * t;
        },
        [colour](float) {
            return colour;
        });
}

// Decodes UTF-8 without validating it. The bytes C2 B0 give 0x02, then (0x02 << 6) | 0x30 = 0xB0.
// A stray continuation byte comes out as its own value, and a sequence cut off by the end of the
// text yields the bits read so far.
std::vector<u32> Codepoints(std::string_view text) {
    std::vector<u32> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const u32 lead = static_cast<u8>(text[i++]);
        std::size_t more = 0;
        u32 value = lead;
        if (lead >= 0xF0) {
            more = 3;
            value = lead & 0x07;
        } else if (lead >= 0xE0) {
            more = 2;
            value = lead & 0x0F;
        } else if (lead >= 0xC0) {
            more = 1;
            value = lead & 0x1F;
        }
        for (; more > 0 && i < text.size(); --more) {
            value = (value << 6) | (static_cast<u8>(text[i++]) & 0x3F);
        }
        out.push_back(value);
    }
    return out;
}

float Text::Scale(float size) {
    // Texels per font unit that make a capital H `size` tall: a top of 1400 units and a size of 28
    // give 0.02.
    return size / std::max(1.0f, GetFont().cap_top);
}

// Needs a loaded font and a valid index; Extent and the constructor both return early without a
// font. Between letters the advance is tightened by 4% and kerned, while the last letter keeps its
// full advance.
float Text::Advance(const std::vector<u32>& codepoints, std::size_t index, float scale) {
    const Font& font = GetFont();
    const int glyph = stbtt_FindGlyphIndex(&font.info, static_cast<int>(codepoints[index]));
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&font.info, glyph, &advance, &bearing);
    float pen = static_cast<float>(advance) * scale;
    if (index + 1 < codepoints.size()) {
        const int next = stbtt_FindGlyphIndex(&font.info, static_cast<int>(codepoints[index + 1]));
        pen = pen * 0.96f +
              static_cast<float>(stbtt_GetGlyphKernAdvance(&font.info, glyph, next)) * scale;
    }
    return pen;
}

Text::Box Text::Extent(const std::vector<u32>& codepoints, float scale) {
    const Font& font = GetFont();
    Box box;
    bool any = false;
    if (!font.ok) {
        return box;
    }
    float pen = 0.0f;
    for (std::size_t i = 0; i < codepoints.size(); ++i) {
        // Rounded down exactly as in the constructor, so the measured box matches where the glyphs
        // are later placed.
        const float origin = std::floor(pen);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointBitmapBox(&font.info, static_cast<int>(codepoints[i]), scale, scale, &x0,
                                    &y0, &x1, &y1);
        if (x1 > x0 && y1 > y0) {
            const Box glyph{origin + x0, static_cast<float>(y0), origin + x1,
                            static_cast<float>(y1)};
            // The first glyph with ink replaces the box instead of joining it, otherwise the
            // initial values would stretch the bounds. Glyphs without ink, such as a space, only
            // move the pen.
            box = any ? Box{std::min(box.x0, glyph.x0), std::min(box.y0, glyph.y0),
                            std::max(box.x1, glyph.x1), std::max(box.y1, glyph.y1)}
                      : glyph;
            any = true;
        }
        pen += Advance(codepoints, i, scale);
    }
    return box;
}

// Lays the text out with its ink box centred on (cx, cy) and stores one distance field per visible
// glyph. `squeeze` is not applied to the fields here; Distance applies it when they are read.
Text::Text(std::string_view text, float cx, float cy, float size, float max_width, float squeeze_)
    : squeeze{squeeze_}, centre_x{cx} {
    const Font& font = GetFont();
    const std::vector<u32> codepoints = Codepoints(text);
    // Nothing fits a limit that is not positive.
    if (!font.ok || codepoints.empty() || !(size > 0.0f) || !(max_width > 0.0f)) {
        return;
    }
    float scale = Scale(size);
    Box box = Extent(codepoints, scale);
    const float width = box.x1 - box.x0;
    // Shrinks height and width together until the squeezed text fits: width 100, squeeze 0.9 and a
    // limit of 45 halve the scale. The box is measured again because glyph boxes are rounded to
    // whole texels.
    if (width * squeeze > max_width && width > 0.0f) {
        scale *= max_width / (width * squeeze);
        box = Extent(codepoints, scale);
    }
    const float origin_x = cx - (box.x0 + box.x1) / 2.0f;
    const float origin_y = cy - (box.y0 + box.y1) / 2.0f;
    float pen = 0.0f;
    for (std::size_t i = 0; i < codepoints.size(); ++i) {
        int w = 0, h = 0, xoff = 0, yoff = 0;
        unsigned char* field =
            stbtt_GetCodepointSDF(&font.info, scale, static_cast<int>(codepoints[i]), kFieldPadding,
                                  kFieldEdge, kFieldSteps, &w, &h, &xoff, &yoff);
        if (field != nullptr && w > 0 && h > 0) {
            Glyph glyph;
            glyph.field.assign(field, field + static_cast<std::size_t>(w) * h);
            glyph.width = w;
            glyph.height = h;
            // The offsets from stb_truetype already include the padding, so left and top are the
            // corner of the field and not of the ink.
            glyph.left = origin_x + std::floor(pen) + static_cast<float>(xoff);
            glyph.top = origin_y + static_cast<float>(yoff);
            glyphs.push_back(std::move(glyph));
        }
        // The field was copied above, and stb_truetype's own buffer is released even when the
        // glyph was not kept.
        if (field != nullptr) {
            stbtt_FreeSDF(field, nullptr);
        }
        pen += Advance(codepoints, i, scale);
    }
}

float Text::Distance(float x, float y) const {
    // Widens the query about the centre instead of narrowing the glyphs: with squeeze 0.9 a point
    // 9 texels right of the centre reads the field 10 texels right of it.
    const float ux = (x - centre_x) / squeeze + centre_x;
    float nearest = kNowhere;
    for (const Glyph& glyph : glyphs) {
        const float gx = ux - glyph.left - 0.5f;
        const float gy = y - glyph.top - 0.5f;
        if (ux < glyph.left || y < glyph.top || ux >= glyph.left + glyph.width ||
            y >= glyph.top + glyph.height) {
            continue;
        }
        const float fx = std::clamp(gx, 0.0f, static_cast<float>(glyph.width - 1));
        const float fy = std::clamp(gy, 0.0f, static_cast<float>(glyph.height - 1));
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        // The neighbours stop at the last column and row, so interpolation at the field's border
        // does not read past it.
        const int jx = std::min(ix + 1, glyph.width - 1), jy = std::min(iy + 1, glyph.height - 1);
        const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
        const auto at = [&glyph](int px, int py) {
            return static_cast<float>(glyph.field[static_cast<std::size_t>(py) * glyph.width + px]);
        };
        const float top = at(ix, iy) + (at(jx, iy) - at(ix, iy)) * tx;
        const float bottom = at(ix, jy) + (at(jx, jy) - at(ix, jy)) * tx;
        const float sample = top + (bottom - top) * ty;
        // Field values rise towards the inside, so a sample of 160 becomes (128 - 160) / 16 = -2.
        // Taking the minimum joins glyphs whose padded fields overlap.
        nearest = std::min(nearest, (static_cast<float>(kFieldEdge) - sample) / kFieldSteps);
    }
    // Squeezing shortens horizontal distances but not vertical ones; the mean of both factors is
    // used as a compromise, 0.9 for a squeeze of 0.8. The marker value passes through unscaled.
    return nearest == kNowhere ? kNowhere : nearest * (1.0f + squeeze) / 2.0f;
}

float Triangle(float x, float y, const float (&corners)[3][2]) {
    float nearest = kNowhere;
    int inside = 0;
    for (int i = 0; i < 3; ++i) {
        const float* a = corners[i];
        const float* b = corners[(i + 1) % 3];
        nearest = std::min(nearest, Segment(x, y, a[0], a[1], b[0], b[1]));
        const float side = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        // Inside, all three edges see the point on the same side, so the sum is 3 or -3 and the
        // corners may be given in either winding. A point on an edge adds 0 and counts as outside,
        // at distance 0.
        inside += side > 0.0f ? 1 : side < 0.0f ? -1 : 0;
    }
    return std::abs(inside) == 3 ? -nearest : nearest;
}

MousePart MousePartOf(std::string_view label) {
    struct Name {
        std::string_view text;
        MousePart part;
    };
    static constexpr Name kNames[] = {
        {"@LMB", MousePart::Left},
        {"@RMB", MousePart::Right},
        {"@MMB", MousePart::Middle},
        {"@WHEELUP", MousePart::WheelUp},
        {"@WHEELDOWN", MousePart::WheelDown},
        {"@X1", MousePart::Side1},
        {"@X2", MousePart::Side2},
        {"@MOUSE", MousePart::Moved},
    };
    // The match is exact and case-sensitive. Any other name beginning with '@' yields None, and
    // DrawBinding then draws it as a key with that text.
    for (const Name& name : kNames) {
        if (name.text == label) {
            return name.part;
        }
    }
    return MousePart::None;
}

void DrawBinding(Painter& painter, Pass pass, float cx, float cy, float w, float h,
                 std::string_view label) {
    if (!label.empty() && label.front() == '#') {
        DrawPadButton(painter, pass, cx, cy, w, h, label.substr(1));
        return;
    }
    if (const MousePart part = MousePartOf(label); part != MousePart::None) {
        // The mouse is 0.62 h wide, and half of what remains is the room on each side: w 100 and h
        // 50 give (100 - 31) / 2 = 34.5.
        DrawMouse(painter, pass, cx, cy, h, std::max(0.0f, (w - 0.62f * h) / 2.0f), part);
        return;
    }
    DrawKey(painter, pass, cx, cy, KeyWidth(label, w, h), h, label);
}

void DrawKey(Painter& painter, Pass pass, float cx, float cy, float w, float h,
             std::string_view label) {
    const float m = std::min(w, h);
    const float stroke = Stroke(m);
    const float radius = std::min({w / 2.0f, h / 2.0f, 0.22f * m});
    const Shape outer = [=](float x, float y) {
        return RoundedBox(x, y, cx, cy, w / 2.0f, h / 2.0f, radius);
    };
    if (pass == Pass::Halo) {
        painter.Halo(outer, kHalo, std::max(2.0f, 0.06f * m), kHaloStrength);
        return;
    }
    const float ix = std::max(w / 2.0f - stroke, 0.0f), iy = std::max(h / 2.0f - stroke, 0.0f);
    // Reducing the radius by the stroke keeps the rim equally wide around the corners.
    const float inner_radius = std::max(std::min({ix, iy, radius - stroke}), 0.0f);
    RimAndBody(
        painter, outer,
        [=](float x, float y) {
            return RoundedBox(x, y, cx, cy, ix, iy, inner_radius);
        },
        cy - iy, h);
    const std::size_t count = Codepoints(label).size();
    const float size = count == 1 ? 0.5f * h : 0.42f * h;
    // The limit is the width inside the rim less 0.12 h: a 50 by 50 key with a stroke of 3 leaves
    // 44 - 6 = 38. On a key so small that nothing is left, Text comes out empty.
    const Text text(label, cx, cy, size, (w - 2.0f * stroke) - 0.12f * h, SqueezeFor(count));
    DrawText(painter, text, kInk, (count == 1 ? 0.06f : 0.05f) * size);
}

void DrawMouse(Painter& painter, Pass pass, float cx, float cy, float size, float room,
               MousePart part) {
    const float hx = 0.31f * size, hy = 0.5f * size, radius = 0.31f * size;
    const Shape body = [=](float x, float y) {
        return RoundedBox(x, y, cx, cy, hx, hy, radius);
    };
    const float m = 2.0f * hx;
    if (pass == Pass::Halo) {
        painter.Halo(body, kHalo, std::max(2.0f, 0.06f * m), kHaloStrength);
        return;
    }
    const float stroke = Stroke(m);
    const float ix = std::max(hx - stroke, 0.0f), iy = std::max(hy - stroke, 0.0f);
    const float inner_radius = std::max(radius - stroke, 0.0f);
    const Shape inner = [=](float x, float y) {
        return RoundedBox(x, y, cx, cy, ix, iy, inner_radius);
    };
    RimAndBody(painter, body, inner, cy - iy, 2.0f * iy);

    // Height of the line that separates the two buttons from the palm, slightly above the centre.
    const float split = cy - 0.08f * size;
    if (part == MousePart::Left || part == MousePart::Right) {
        const bool left = part == MousePart::Left;
        painter.FillGradient(
            [=](float x, float y) {
                const float half = left ? x - cx : cx - x;
                // The maximum of distances is the intersection of shapes: inside the body, above
                // the split and on the pressed button's side of the centre.
                return std::max({inner(x, y), y - split, half});
            },
            kAccentTop, kAccentBottom, cy - iy, split - (cy - iy));
    }
    const float line = std::max(0.5f, 0.02f * size);
    painter.Fill(
        [=](float x, float y) {
            return Segment(x, y, cx, cy - hy, cx, split) - line;
        },
        kOutline);
    painter.Fill(
        [=](float x, float y) {
            // Cut off at the inset body so that the line does not run across the rim.
            return std::max(inner(x, y), std::abs(y - split) - line);
        },
        kOutline);

    const bool wheel_lit =
        part == MousePart::Middle || part == MousePart::WheelUp || part == MousePart::WheelDown;
    const float wheel_y = cy - 0.3f * size;
    const float wheel_hx = std::max(0.05f * size, 0.75f), wheel_hy = 0.1f * size;
    // Drawn after the line between the buttons, which it has to cover.
    painter.Fill(
        [=](float x, float y) {
            return RoundedBox(x, y, cx, wheel_y, wheel_hx, wheel_hy, wheel_hx);
        },
        wheel_lit ? kAccentTop : kRim);
    if (part == MousePart::Side1 || part == MousePart::Side2) {
        // Both marks sit on the left edge; y grows downwards, so Side1 is the lower one.
        const float mark_y = cy + (part == MousePart::Side1 ? 0.16f : 0.02f) * size;
        const float mark_x = cx - hx + stroke + 0.04f * size;
        const float mark_hx = std::max(0.03f * size, 0.75f), mark_hy = 0.06f * size;
        painter.Fill(
            [=](float x, float y) {
                return RoundedBox(x, y, mark_x, mark_y, mark_hx, mark_hy, mark_hx);
            },
            kAccentTop);
    }
    // Bounded by the room and by the mouse's own size: room 34.5 and size 50 give min(27.6, 13) =
    // 13. Without room there are no arrows.
    const float arrow = std::min(0.8f * room, 0.26f * size);
    if (arrow <= 0.0f) {
        return;
    }
    const float beside = hx + room / 2.0f;
    if (part == MousePart::WheelUp || part == MousePart::WheelDown) {
        DrawArrow(painter, cx + beside, cy, arrow, 0, part == MousePart::WheelUp ? -1 : 1);
    } else if (part == MousePart::Moved) {
        DrawArrow(painter, cx - beside, cy, arrow, -1, 0);
        DrawArrow(painter, cx + beside, cy, arrow, 1, 0);
    }
}

void DrawArrow(Painter& painter, float cx, float cy, float size, int dx, int dy) {
    const float f = size / 2.0f;
    const float ux = static_cast<float>(dx), uy = static_cast<float>(dy);
    // Perpendicular to the direction.
    const float px = -uy, py = ux;
    // The tip lies f ahead of the centre and the base 0.6 f behind it, f to each side. Size 20
    // pointing right at the origin gives (10,0), (-6,10) and (-6,-10).
    const float corners[3][2] = {
        {cx + f * ux, cy + f * uy},
        {cx - 0.6f * f * ux + f * px, cy - 0.6f * f * uy + f * py},
        {cx - 0.6f * f * ux - f * px, cy - 0.6f * f * uy - f * py},
    };
    const Shape triangle = [&corners](float x, float y) {
        return Triangle(x, y, corners);
    };
    // The enlarged dark triangle goes first, so what stays visible around the light one is its
    // outline.
    painter.Fill(triangle, kOutline, std::max(1.0f, 0.12f * size));
    painter.Fill(triangle, kInk);
}

void DrawPictureLabel(Painter& painter, std::string_view label, float cx, float cy, float w,
                      float h, Rgb colour) {
    if (label.empty()) {
        return;
    }
    if (const MousePart part = MousePartOf(label); part != MousePart::None) {
        // This function has no pass of its own, so halo and body follow each other directly; room
        // 0 suppresses the arrows.
        DrawMouse(painter, Pass::Halo, cx, cy, w, 0.0f, part);
        DrawMouse(painter, Pass::Body, cx, cy, w, 0.0f, part);
        return;
    }
    // Pad names are written as plain text here, without the button around them.
    if (label.front() == '#') {
        label.remove_prefix(1);
    }
    const std::size_t count = Codepoints(label).size();
    const float size = count == 1 ? 0.62f * w : 0.42f * w;
    const Text text(label, cx, cy, size, h, SqueezeFor(count));
    if (text.glyphs.empty()) {
        return;
    }
    const float lift = 0.07f * size;
    // Large texts push the text out by 7 texels or more: they get no halo.
    const float halo_width = std::min(7.0f - lift, 0.12f * w);
    painter.Halo(
        [&](float x, float y) {
            // The halo starts at the thickened outline that DrawText fills with the same lift.
            // Lift and halo width together stay within 7 texels, less than the 8 of padding,
            // beyond which Distance jumps to kNowhere.
            return text.Distance(x, y) - lift;
        },
        colour, halo_width, kPictureHaloStrength);
    DrawText(painter, text, colour, lift);
}

bool FontReady() {
    // The first call loads the font if no text has done so yet.
    return GetFont().ok;
}

} // namespace QuarnPrompts
