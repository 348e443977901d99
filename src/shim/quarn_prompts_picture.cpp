/*
 * Replaces the button shown in a BC1 texture with a text label and encodes the result as a new mip
 * chain. MakePicture drives it: the guest's tiled blocks become RGBA bytes, one of three Rework
 * functions measures the old button by its colours and paints over it on a float canvas, and the
 * colours return through bytes to BC1. A Rework function sets the canvas only once it has
 * recognised the picture, so after a false return the canvas must not be read. Holes live in the
 * picture's alpha, which the painting leaves alone. No state is kept between calls.
 */
#include "shim/quarn_prompts_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shim/quarn_prompts_state.h"

namespace QuarnPrompts {
namespace {

// Guest blocks come in square tiles of 8 by 8 blocks, which is 32 by 32 texels and 512 bytes.
constexpr int kBlockBytes = 8;
constexpr int kTileBlocks = 8;
constexpr int kTileBytes = kTileBlocks * kTileBlocks * kBlockBytes;

// Used on two scales: palette entries are on 0..1, Gather averages on 0..255. The painter's Rgb is
// on 0..1, so averages pass through Scaled with 1/255 on the way.
struct Colour {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

// Green has six bits and the others five, hence the divisor 63 against 31: 0xF800 gives (1, 0, 0).
Colour Unpack565(u16 value) {
    return {static_cast<float>(value >> 11) / 31.0f, static_cast<float>((value >> 5) & 63) / 63.0f,
            static_cast<float>(value & 31) / 31.0f};
}

// Interleaves the low three bits of x and y as x0, y0, x1, y1, x2, y2.
u32 Interleave(u32 x, u32 y) {
    // x = 3, y = 1 sets bits 0, 1 and 2 and gives 7. Higher bits are dropped, so a caller may pass
    // block positions of the whole picture: column 8 counts as column 0 of its tile.
    u32 index = 0;
    for (u32 bit = 0; bit < 3; ++bit) {
        index |= ((x >> bit) & 1u) << (2 * bit);
        index |= ((y >> bit) & 1u) << (2 * bit + 1);
    }
    return index;
}

// The four palette entries as 0..1 floats; entry 3 of a three-colour block
// keeps the two-thirds mix (its texels are transparent).
std::array<Colour, 4> Palette(u16 c0, u16 c1) {
    const Colour a = Unpack565(c0), b = Unpack565(c1);
    const auto mix = [&](float t) {
        return Colour{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
    };
    // The order of c0 and c1 selects the mode: c0 > c1 places entry 2 a third of the way from a to
    // b, otherwise it is the midpoint. Equal endpoints therefore count as three-colour mode.
    return {a, b, c0 > c1 ? mix(1.0f / 3.0f) : mix(0.5f), mix(2.0f / 3.0f)};
}

// Works on bytes, so the result is on 0..255 and the thresholds 80, 90 and 120 below are on that
// scale.
float Luminance(const u8* texel) {
    return 0.3f * texel[0] + 0.59f * texel[1] + 0.11f * texel[2];
}

bool Opaque(const u8* texel) {
    return texel[3] >= 128;
}

// Swaps rows in place from both ends; the middle row of an odd height stays. Doing it twice
// restores the picture, which MakePicture relies on.
void ReverseRows(Picture& picture) {
    const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
    for (int r = 0; r < picture.height / 2; ++r) {
        std::swap_ranges(picture.rgba.begin() + r * row, picture.rgba.begin() + (r + 1) * row,
                         picture.rgba.begin() + (picture.height - 1 - r) * row);
    }
}

// A running sum of colours and a box of texels.
struct Gather {
    // Add feeds only the sum and Extend only the box, so a Gather may use just one of them:
    // Average then needs Add, and Boxed needs Extend.
    double r = 0, g = 0, b = 0;
    int count = 0;
    // Both ends are inclusive. A maximum below the minimum marks the empty box, which Extend and
    // Boxed test on x alone because x and y are always set together.
    int min_x = 0, max_x = -1, min_y = 0, max_y = -1;

    void Add(const u8* texel) {
        r += texel[0];
        g += texel[1];
        b += texel[2];
        ++count;
    }
    void Extend(int x, int y) {
        if (max_x < min_x) {
            min_x = max_x = x;
            min_y = max_y = y;
            return;
        }
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    bool Boxed() const {
        return max_x >= min_x;
    }
    // The average on 0..255, or the fallback.
    Colour Average(Colour fallback) const {
        if (count == 0) {
            return fallback;
        }
        return {static_cast<float>(r / count), static_cast<float>(g / count),
                static_cast<float>(b / count)};
    }
};

Rgb Scaled(Colour c, float by) {
    return {c.r * by, c.g * by, c.b * by};
}

// Tells the inner part of a picture from a band along its border. With a width of 256 and a band
// of 16, columns 16 to 239 are inner.
struct Area {
    int band_x, band_y;
    bool Inner(const Picture& p, int x, int y) const {
        return x >= band_x && y >= band_y && x < p.width - band_x && y < p.height - band_y;
    }
};

// Unchecked: x and y must lie inside the picture. The pointer goes stale if rgba is resized.
u8* TexelAt(Picture& p, int x, int y) {
    return &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
}

Rgb FaceTarget(u32 letter) {
    switch (letter) {
    case 'A':
        return {0.45f, 0.82f, 0.3f};
    case 'X':
        return {0.3f, 0.58f, 0.98f};
    case 'B':
        return {0.95f, 0.32f, 0.26f};
    default:
        return {0.99f, 0.8f, 0.22f};
    }
}

// Moves every texel along the axis from the ring colour to the edge colour
// towards the pad's colour.
void Recolour(Picture& picture, Colour ring255, Colour edge, Rgb target) {
    // Each texel is projected on the ring-to-edge axis: t is 0 at the ring colour and 1 at the
    // edge colour, and that share of the edge's shift is added. With a grey ring of 46, a grey
    // edge of 200 and a target red of 0.45, a texel of 123 has t = 0.5 and its red moves by half
    // of -85.25, to 80. Dark parts thus stay dark while the rim takes the new colour.
    const float ax = edge.r - ring255.r, ay = edge.g - ring255.g, az = edge.b - ring255.b;
    // This is the squared length, as the projection needs; the floor of 1 avoids a division by
    // zero when ring and edge have the same colour.
    const float length = std::max(ax * ax + ay * ay + az * az, 1.0f);
    const float shift[3] = {target.r * 255.0f - edge.r, target.g * 255.0f - edge.g,
                            target.b * 255.0f - edge.b};
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        u8* texel = &picture.rgba[i];
        const float dot =
            (texel[0] - ring255.r) * ax + (texel[1] - ring255.g) * ay + (texel[2] - ring255.b) * az;
        const float t = std::clamp(dot / length, 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c) {
            texel[c] = static_cast<u8>(std::clamp(texel[c] + t * shift[c], 0.0f, 255.0f));
        }
    }
}

// Works in two scans. The first finds the dark disc's box and the border's average colour; the
// second needs that box to sort texels by their relative distance from the disc's centre. The disc
// is then painted over and the label drawn on it.
bool ReworkFace(Picture& picture, Canvas& canvas, std::string_view label, bool controller) {
    const Area area{picture.width / 16, picture.height / 16};
    Gather edge, dark;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const u8* texel = TexelAt(picture, x, y);
            if (!Opaque(texel)) {
                continue;
            }
            if (!area.Inner(picture, x, y)) {
                edge.Add(texel);
            } else if (Luminance(texel) < 80.0f) {
                dark.Extend(x, y);
            }
        }
    }
    // Without opaque border texels or a dark inner area there is nothing to measure. Leaving here
    // also keeps rx and ry above zero for the divisions below.
    if (edge.count == 0 || !dark.Boxed()) {
        return false;
    }
    // The +1 accounts for the inclusive maximum: dark columns 40 to 215 give a centre of 128 and a
    // radius of 88.
    const float cx = (dark.min_x + dark.max_x + 1) / 2.0f,
                cy = (dark.min_y + dark.max_y + 1) / 2.0f;
    const float rx = (dark.max_x + 1 - dark.min_x) / 2.0f,
                ry = (dark.max_y + 1 - dark.min_y) / 2.0f;
    const float r = std::min(rx, ry);
    // Relative distance: 0 at the centre and 1 on the ellipse that fits the dark box, whatever its
    // size in texels.
    const auto distance = [=](float x, float y) {
        return std::hypot((x - cx) / rx, (y - cy) / ry);
    };
    Gather ring, light;
    float extent = 0.0f;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const u8* texel = TexelAt(picture, x, y);
            const float d = distance(x + 0.5f, y + 0.5f);
            if (!Opaque(texel) || d > 0.95f) {
                continue;
            }
            const float lum = Luminance(texel);
            // The ring colour comes from dark texels in the outer part of the disc, the light
            // colour from bright ones nearer the centre. Texels beyond 0.95 were skipped above,
            // which keeps the blend into the rim out of both averages.
            if (lum < 80.0f && d > 0.6f) {
                ring.Add(texel);
            }
            if (lum >= 80.0f && d < 0.75f) {
                light.Add(texel);
            }
            // The largest channel minus the smallest tells coloured texels from grey ones: (200,
            // 60, 50) spreads by 150, any pure grey by 0. The farthest coloured texel sets how
            // much the new disc has to cover.
            const int spread =
                std::max({texel[0], texel[1], texel[2]}) - std::min({texel[0], texel[1], texel[2]});
            if (spread > 60 && d < 0.92f) {
                extent = std::max(extent, d);
            }
        }
    }
    const Colour edge255 = edge.Average({});
    const Rgb edge_colour = Scaled(edge255, 1.0f / 255.0f);
    // The fallback is given on 0..255 like the average itself, so that one scaling by 1/255 suits
    // both.
    const Rgb ring_colour =
        Scaled(ring.Average({0.18f * 255, 0.18f * 255, 0.18f * 255}), 1 / 255.0f);
    const Rgb light_colour = Scaled(light.Average(edge255), 1.0f / 255.0f);
    Rgb label_colour = Mix(light_colour, edge_colour, 0.6f);

    const std::vector<u32> codepoints = Codepoints(label);
    // Only a controller label of exactly two code points starting with '#' changes the button's
    // own colours. Recolour has to run before ToCanvas, because the canvas is a copy and would
    // miss later changes to the picture.
    if (controller && codepoints.size() == 2 && codepoints[0] == '#') {
        const Rgb target = FaceTarget(codepoints[1]);
        Recolour(picture, {ring_colour.r * 255, ring_colour.g * 255, ring_colour.b * 255}, edge255,
                 target);
        label_colour = Mix(target, {1.0f, 1.0f, 1.0f}, 0.15f);
    }
    canvas = ToCanvas(picture);
    Painter painter(canvas, 0, 0, canvas.width, canvas.height);
    // The new disc reaches slightly past the old coloured mark but stays between 0.8 and 0.92 of
    // the radius: an extent of 0.85 gives 0.89, while 0.7 is raised to 0.8 and 0.91 is held at
    // 0.92, short of the rim.
    const float cover = std::clamp(extent + 0.04f, 0.8f, 0.92f);
    painter.FillGradient(
        [=](float x, float y) {
            // Multiplying by r turns the relative distance into texels, as Shape expects. This is
            // exact for a circle and an approximation when rx and ry differ.
            return (distance(x, y) - cover) * r;
        },
        Mix(ring_colour, {1.0f, 1.0f, 1.0f}, 0.08f),
        Scaled({ring_colour.r, ring_colour.g, ring_colour.b}, 0.75f), cy - cover * ry,
        2.0f * cover * ry);
    // The text size works out to r itself, and the width limit is 1.2 rx, out of a full disc width
    // of 2 rx.
    DrawPictureLabel(painter, label, cx, cy, 0.8f * r * 1.25f, 1.2f * rx, label_colour);
    return true;
}

// The plate's outline: each row's and each column's first and last plate
// texel; a texel lies inside when it is between both pairs.
class PlateOutline {
public:
    template <typename IsPlate>
    PlateOutline(const Gather& box_, const IsPlate& is_plate)
        : box{box_}, row_lo(box_.max_y - box_.min_y + 1, box_.max_x + 1),
          row_hi(row_lo.size(), box_.min_x - 1),
          col_lo(box_.max_x - box_.min_x + 1, box_.max_y + 1),
          col_hi(col_lo.size(), box_.min_y - 1) {
        // The bounds start out crossed (low past the maximum, high before the minimum), so a row
        // or column without plate texels contains nothing. Light letters inside the plate fail
        // is_plate but still lie between the outer plate texels, so Contains accepts them.
        for (int y = box.min_y; y <= box.max_y; ++y) {
            for (int x = box.min_x; x <= box.max_x; ++x) {
                if (!is_plate(x, y)) {
                    continue;
                }
                const std::size_t row = y - box.min_y, column = x - box.min_x;
                row_lo[row] = std::min(row_lo[row], x);
                row_hi[row] = std::max(row_hi[row], x);
                col_lo[column] = std::min(col_lo[column], y);
                col_hi[column] = std::max(col_hi[column], y);
            }
        }
    }

    bool Contains(int x, int y) const {
        if (x < box.min_x || x > box.max_x || y < box.min_y || y > box.max_y) {
            return false;
        }
        const std::size_t row = y - box.min_y, column = x - box.min_x;
        return x >= row_lo[row] && x <= row_hi[row] && y >= col_lo[column] && y <= col_hi[column];
    }

private:
    Gather box;
    // The declaration order matters: the constructor sizes row_hi from row_lo and col_hi from
    // col_lo, so each low vector must be initialised first.
    std::vector<int> row_lo, row_hi, col_lo, col_hi;
};

// Finds the dark plate, then the bright text within it, covers the text with a rounded box in the
// plate's colour and draws the label there. The old text's box sets the patch and the label's
// height on the plate.
bool ReworkShoulder(Picture& picture, Canvas& canvas, std::string_view label) {
    if (picture.height - picture.height / 16 <= picture.height / 16) {
        return false;
    }
    const Area area{picture.width / 16, picture.height / 16};
    // The border band is left out, so dark texels at the picture's rim cannot stretch the plate's
    // box.
    const auto plate_texel = [&](int x, int y) {
        const u8* texel = TexelAt(picture, x, y);
        return Opaque(texel) && area.Inner(picture, x, y) && Luminance(texel) < 90.0f;
    };
    Gather plate;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if (plate_texel(x, y)) {
                plate.Add(TexelAt(picture, x, y));
                plate.Extend(x, y);
            }
        }
    }
    if (!plate.Boxed()) {
        return false;
    }
    // The text search is inset by an eighth of the plate's width and a sixth of its height on each
    // side, which keeps a bright plate border from counting as text. A plate over columns 20 to
    // 100 is searched from 30 to 90.
    const int dx = (plate.max_x - plate.min_x) / 8, dy = (plate.max_y - plate.min_y) / 6;
    Gather search;
    search.min_x = plate.min_x + dx;
    search.max_x = plate.max_x - dx;
    search.min_y = plate.min_y + dy;
    search.max_y = plate.max_y - dy;
    Gather text;
    for (int y = search.min_y; y <= search.max_y; ++y) {
        for (int x = search.min_x; x <= search.max_x; ++x) {
            const u8* texel = TexelAt(picture, x, y);
            // Plate texels are below 90 and text starts at 120; the blended texels between them
            // count as neither, so they tint neither average.
            if (Opaque(texel) && Luminance(texel) >= 120.0f) {
                text.Add(texel);
                text.Extend(x, y);
            }
        }
    }
    const Rgb text_colour =
        Scaled(text.Average({0.93f * 255, 0.88f * 255, 0.78f * 255}), 1 / 255.0f);
    // With no bright text the whole search area is covered instead, and the colour above is its
    // fallback.
    if (!text.Boxed()) {
        text.min_x = search.min_x;
        text.max_x = search.max_x;
        text.min_y = search.min_y;
        text.max_y = search.max_y;
    }
    const PlateOutline outline(plate, plate_texel);
    const float pad = 0.04f * picture.width;
    const float bx = (text.min_x + text.max_x + 1) / 2.0f,
                by = (text.min_y + text.max_y + 1) / 2.0f;
    const float hw = std::max(0.0f, (text.max_x + 1 - text.min_x) / 2.0f) + pad;
    const float hh = std::max(0.0f, (text.max_y + 1 - text.min_y) / 2.0f) + pad;
    // The corner radius may not exceed half the patch's width or height, or the rounded box below
    // would lose its shape; 0.4 hh already meets the second limit.
    const float rad = std::min(hw, 0.4f * hh);
    const Rgb plate_colour = Scaled(plate.Average({}), 1.0f / 255.0f);

    canvas = ToCanvas(picture);
    Painter painter(canvas, 0, 0, canvas.width, canvas.height);
    painter.FillGradient(
        [&](float x, float y) {
            // Signed distance to a rounded box: the hypot part measures points past a corner or
            // side, the min part points within.
            const float qx = std::abs(x - bx) - hw + rad, qy = std::abs(y - by) - hh + rad;
            const float s = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) +
                            std::min(std::max(qx, qy), 0.0f) - rad;
            // Samples are texel centres, so the cast gives the texel: 12.5 becomes 12. Outside the
            // plate's outline the distance is raised to at least 1, so the patch cannot spill over
            // the plate's edge where its box is larger than the plate there.
            const bool inside = outline.Contains(static_cast<int>(x), static_cast<int>(y));
            return inside ? std::max(s, -1.0f) : std::max(s, 1.0f);
        },
        Mix(plate_colour, {1.0f, 1.0f, 1.0f}, 0.05f),
        Scaled({plate_colour.r, plate_colour.g, plate_colour.b}, 0.85f), by - hh, 2.0f * hh);
    // The size follows the old text but is held to 0.62 of the plate's height: hh = 12 and a plate
    // span of 60 give min(31.2, 37.2) = 31.2. The label is centred on the plate across and on the
    // old text vertically.
    const float size = std::min(2.6f * hh, 0.62f * (plate.max_y - plate.min_y));
    DrawPictureLabel(painter, label, (plate.min_x + plate.max_x + 1) / 2.0f, by, size,
                     0.8f * (plate.max_x - plate.min_x), text_colour);
    return true;
}

// Only locates the red area and draws the label over it; unlike the other two, it paints no patch
// first. The label's colour is the average of the picture's dark texels, wherever they lie.
bool ReworkDpadUp(Picture& picture, Canvas& canvas, std::string_view label) {
    Gather red, ink;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const u8* texel = TexelAt(picture, x, y);
            if (!Opaque(texel)) {
                continue;
            }
            // Red must be strong and well above blue, but green may equal it, so orange and yellow
            // texels pass as well.
            if (texel[0] >= 151 && texel[0] - texel[2] > 90 && texel[1] <= texel[0]) {
                red.Extend(x, y);
            } else if (Luminance(texel) < 90.0f) {
                ink.Add(texel);
            }
        }
    }
    // Stray red texels do not make a button: the area has to span at least a sixteenth of the
    // picture both ways, 16 texels out of 256.
    if (!red.Boxed() || red.max_x - red.min_x < picture.width / 16 ||
        red.max_y - red.min_y < picture.height / 16) {
        return false;
    }
    const float box_w = static_cast<float>(red.max_x - red.min_x + 1);
    const float box_h = static_cast<float>(red.max_y - red.min_y + 1);
    canvas = ToCanvas(picture);
    Painter painter(canvas, 0, 0, canvas.width, canvas.height);
    DrawPictureLabel(painter, label, (red.min_x + red.max_x + 1) / 2.0f,
                     (red.min_y + red.max_y + 1) / 2.0f, 0.62f * std::min(box_w, box_h),
                     0.86f * box_w,
                     Scaled(ink.Average({0.12f * 255, 0.12f * 255, 0.11f * 255}), 1 / 255.0f));
    return true;
}

// Averages 2 by 2 texels into one. Sizes never drop below 1, and the clamped source positions make
// a one-texel side count twice.
Picture HalfLevel(const Picture& previous) {
    Picture level;
    level.width = std::max(1, previous.width / 2);
    level.height = std::max(1, previous.height / 2);
    level.rgba.resize(static_cast<std::size_t>(level.width) * level.height * 4);
    for (int y = 0; y < level.height; ++y) {
        for (int x = 0; x < level.width; ++x) {
            u32 sum[3] = {};
            int opaque = 0;
            for (int k = 0; k < 4; ++k) {
                const int sx = std::min(2 * x + (k & 1), previous.width - 1);
                const int sy = std::min(2 * y + (k >> 1), previous.height - 1);
                const u8* texel =
                    &previous.rgba[(static_cast<std::size_t>(sy) * previous.width + sx) * 4];
                for (int c = 0; c < 3; ++c) {
                    sum[c] += texel[c];
                }
                opaque += Opaque(texel) ? 1 : 0;
            }
            u8* out = &level.rgba[(static_cast<std::size_t>(y) * level.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // The average includes the colours of holes. That is why it matters that decoded
                // holes keep a palette mix: black ones would darken the edges of smaller levels.
                out[c] = static_cast<u8>(sum[c] >> 2);
            }
            // Alpha stays all or nothing, as BC1 stores it: two opaque texels of four are enough
            // for an opaque one.
            out[3] = opaque >= 2 ? 255 : 0;
        }
    }
    return level;
}

u16 Quantise(const float (&colour)[3]) {
    // Rounds to the channel's steps: 200 becomes 24 of 31. The clamp is needed because points on
    // the colour axis can fall outside 0..255.
    const auto channel = [](float value, int top) {
        return std::clamp(static_cast<int>(value / 255.0f * top + 0.5f), 0, top);
    };
    return static_cast<u16>((channel(colour[0], 31) << 11) | (channel(colour[1], 63) << 5) |
                            channel(colour[2], 31));
}

// The principal axis of the opaque texels' colours: power iteration from the
// grey diagonal (or, when all the spread lies across it, from the channel that
// varies most), 8 steps; a step that vanishes keeps the axis before it.
std::array<float, 3> PrincipalAxis(const std::array<std::array<u8, 4>, 16>& texels,
                                   const float (&mean)[3]) {
    float covariance[3][3] = {};
    for (const auto& texel : texels) {
        if (!Opaque(texel.data())) {
            continue;
        }
        const float d[3] = {texel[0] - mean[0], texel[1] - mean[1], texel[2] - mean[2]};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // The sums are not divided by the texel count, as only the direction of the axis
                // is used.
                covariance[i][j] += d[i] * d[j];
            }
        }
    }
    std::array<float, 3> axis = {0.577f, 0.577f, 0.577f};
    // Colours that spread only across the grey diagonal (red up while green
    // goes down) give the diagonal no length at the first step: start instead
    // from the channel that varies most, which the spread cannot be across.
    {
        float first[3] = {};
        for (int i = 0; i < 3; ++i) {
            first[i] = covariance[i][0] * axis[0] + covariance[i][1] * axis[1] +
                       covariance[i][2] * axis[2];
        }
        const float length = std::sqrt(first[0] * first[0] + first[1] * first[1] +
                                       first[2] * first[2]);
        const int widest = covariance[0][0] >= covariance[1][1]
                               ? (covariance[0][0] >= covariance[2][2] ? 0 : 2)
                               : (covariance[1][1] >= covariance[2][2] ? 1 : 2);
        // Example: red and green that vary as opposites give the rows (100, -100, 0) and (-100,
        // 100, 0), whose product with the diagonal is zero. Starting from red gives (100, -100, 0)
        // instead, the right direction after one step.
        if (length < 1e-6f && covariance[widest][widest] > 0.0f) {
            axis = {0.0f, 0.0f, 0.0f};
            axis[widest] = 1.0f;
        }
    }
    for (int step = 0; step < 8; ++step) {
        float next[3] = {};
        for (int i = 0; i < 3; ++i) {
            next[i] = covariance[i][0] * axis[0] + covariance[i][1] * axis[1] +
                      covariance[i][2] * axis[2];
        }
        const float length = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        // A block of one colour has no covariance, so this stops before dividing by zero and the
        // diagonal is kept. Any axis will do then, since all projections are zero.
        if (length < 1e-6f) {
            break;
        }
        for (int i = 0; i < 3; ++i) {
            axis[i] = next[i] / length;
        }
    }
    return axis;
}

// Each texel's palette index: 3 for a hole, else the nearest entry (ties to
// the lower index; entry 3 only in the four-colour mode).
u32 NearestIndices(const std::array<std::array<u8, 4>, 16>& texels, u16 c0, u16 c1) {
    const std::array<Colour, 4> palette = Palette(c0, c1);
    // In three-colour mode entry 3 means a hole, so opaque texels must not pick it. This also
    // covers equal endpoints, where c0 > c1 fails.
    const int entries = c0 > c1 ? 4 : 3;
    u32 indices = 0;
    for (int i = 0; i < 16; ++i) {
        const auto& texel = texels[i];
        u32 index = 3;
        if (Opaque(texel.data())) {
            float best = 0.0f;
            for (int e = 0; e < entries; ++e) {
                const float dr = palette[e].r * 255.0f - texel[0];
                const float dg = palette[e].g * 255.0f - texel[1];
                const float db = palette[e].b * 255.0f - texel[2];
                const float distance = dr * dr + dg * dg + db * db;
                if (e == 0 || distance < best) {
                    best = distance;
                    index = static_cast<u32>(e);
                }
            }
        }
        // Two bits per texel, with the first texel in the lowest bits, as DecodeBc1Block reads
        // them.
        indices |= index << (2 * i);
    }
    return indices;
}

} // namespace

Picture DecodeGuestBc1(std::span<const u8> guest, int width, int height) {
    // The bytes start at zero, so texels that no block fills stay transparent black.
    Picture picture{width, height, std::vector<u8>(static_cast<std::size_t>(width) * height * 4)};
    const int tiles_per_row = width / 32;
    for (int by = 0; by < height / 4; ++by) {
        for (int bx = 0; bx < width / 4; ++bx) {
            // The tile's number comes first, then the block's place within it. With a width of
            // 256, block (9, 10) is in tile 9, at 4608 bytes; its place there is Interleave(1, 2)
            // = 9, so the offset is 4680.
            const std::size_t offset =
                static_cast<std::size_t>((by / kTileBlocks) * tiles_per_row + bx / kTileBlocks) *
                    kTileBytes +
                kBlockBytes * Interleave(bx, by);
            // A block that would run past the guest data is skipped rather than read.
            if (offset + kBlockBytes > guest.size()) {
                continue;
            }
            Bc1Block block;
            std::memcpy(block.data(), guest.data() + offset, kBlockBytes);
            const auto texels = DecodeBc1Block(block);
            for (int i = 0; i < 16; ++i) {
                std::memcpy(TexelAt(picture, bx * 4 + i % 4, by * 4 + i / 4), texels[i].data(), 4);
            }
        }
    }
    return picture;
}

std::array<std::array<u8, 4>, 16> DecodeBc1Block(const Bc1Block& block) {
    const u16 c0 = static_cast<u16>(block[0] | (block[1] << 8));
    const u16 c1 = static_cast<u16>(block[2] | (block[3] << 8));
    // The last byte is widened to u32 first, because shifting it by 24 as an int could reach the
    // sign bit.
    const u32 indices = block[4] | (block[5] << 8) | (block[6] << 16) | (u32{block[7]} << 24);
    const std::array<Colour, 4> palette = Palette(c0, c1);
    std::array<std::array<u8, 4>, 16> texels{};
    for (int i = 0; i < 16; ++i) {
        const u32 index = (indices >> (2 * i)) & 3;
        const Colour& c = palette[index];
        texels[i] = {ToByte(c.r), ToByte(c.g), ToByte(c.b),
                     static_cast<u8>(c0 <= c1 && index == 3 ? 0 : 255)};
    }
    return texels;
}

// Fits a line through the opaque colours, takes two points near its ends as endpoints and gives
// each texel its nearest palette entry. Holes count neither in the mean nor in the axis, so their
// colour cannot skew the endpoints.
Bc1Block EncodeBc1Block(const std::array<std::array<u8, 4>, 16>& texels) {
    float mean[3] = {};
    int opaque = 0;
    for (const auto& texel : texels) {
        if (Opaque(texel.data())) {
            for (int c = 0; c < 3; ++c) {
                mean[c] += texel[c];
            }
            ++opaque;
        }
    }
    if (opaque == 0) {
        // Equal endpoints select three-colour mode and all index bits set means entry 3
        // throughout, so the whole block is holes.
        return {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    }
    for (float& m : mean) {
        m /= static_cast<float>(opaque);
    }
    const std::array<float, 3> axis = PrincipalAxis(texels, mean);
    float lo = 0.0f, hi = 0.0f;
    bool first = true;
    bool transparent = false;
    for (const auto& texel : texels) {
        if (!Opaque(texel.data())) {
            transparent = true;
            continue;
        }
        const float p = (texel[0] - mean[0]) * axis[0] + (texel[1] - mean[1]) * axis[1] +
                        (texel[2] - mean[2]) * axis[2];
        lo = first ? p : std::min(lo, p);
        hi = first ? p : std::max(hi, p);
        first = false;
    }
    // Both ends move in by a sixteenth of the range: -80 and 80 become -70 and 70. The extremes
    // lose a little accuracy and the palette lies closer to the colours between them.
    const float inset = (hi - lo) / 16.0f;
    lo += inset;
    hi -= inset;
    const float end_hi[3] = {mean[0] + axis[0] * hi, mean[1] + axis[1] * hi,
                             mean[2] + axis[2] * hi};
    const float end_lo[3] = {mean[0] + axis[0] * lo, mean[1] + axis[1] * lo,
                             mean[2] + axis[2] * lo};
    const u16 a = Quantise(end_hi), b = Quantise(end_lo);
    // A block with holes needs the three-colour mode: colour0 the smaller.
    const u16 c0 = transparent ? std::min(a, b) : std::max(a, b);
    const u16 c1 = transparent ? std::max(a, b) : std::min(a, b);
    // The indices depend on the final order of the endpoints, so they are chosen only after the
    // swap.
    const u32 indices = NearestIndices(texels, c0, c1);
    return {static_cast<u8>(c0),
            static_cast<u8>(c0 >> 8),
            static_cast<u8>(c1),
            static_cast<u8>(c1 >> 8),
            static_cast<u8>(indices),
            static_cast<u8>(indices >> 8),
            static_cast<u8>(indices >> 16),
            static_cast<u8>(indices >> 24)};
}

// Each level is halved from the one before, not from the full picture. Blocks are written row by
// row, without the guest's tiling.
Texels EncodeBc1Chain(const Picture& picture, u32 levels) {
    Texels texels;
    Picture level = picture;
    for (u32 m = 0; m < levels; ++m) {
        if (m > 0) {
            level = HalfLevel(level);
        }
        const int across = std::max(1, (level.width + 3) / 4);
        const int down = std::max(1, (level.height + 3) / 4);
        // The offset has to be taken before the level's blocks are appended. Sizes are rounded up
        // to whole blocks, so a 2 by 2 level is recorded as 4 by 4.
        texels.mips.push_back({static_cast<u32>(texels.data.size()), static_cast<u32>(4 * across),
                               static_cast<u32>(4 * down)});
        for (int by = 0; by < down; ++by) {
            for (int bx = 0; bx < across; ++bx) {
                std::array<std::array<u8, 4>, 16> block{};
                for (int i = 0; i < 16; ++i) {
                    // Blocks that reach past the level repeat its last column or row, so padding
                    // brings no foreign colours into the fit.
                    const int x = std::min(bx * 4 + i % 4, level.width - 1);
                    const int y = std::min(by * 4 + i / 4, level.height - 1);
                    std::memcpy(block[i].data(), TexelAt(level, x, y), 4);
                }
                const Bc1Block encoded = EncodeBc1Block(block);
                texels.data.insert(texels.data.end(), encoded.begin(), encoded.end());
            }
        }
    }
    return texels;
}

Canvas ToCanvas(const Picture& picture) {
    Canvas canvas(picture.width, picture.height);
    for (std::size_t i = 0; i < picture.rgba.size() / 4; ++i) {
        for (int c = 0; c < 3; ++c) {
            canvas.rgba[i * 4 + c] = picture.rgba[i * 4 + c] / 255.0f;
        }
        // Alpha is 1 even for holes, so the plain colours are valid as premultiplied ones and can
        // be read back without a division. The holes themselves remain in the picture.
        canvas.rgba[i * 4 + 3] = 1.0f;
    }
    return canvas;
}

std::shared_ptr<const Texels> MakePicture(const KnownTexture& texture, std::span<const u8> guest,
                                          int width, int height, u32 levels, std::string_view label,
                                          bool controller) {
    Picture picture = DecodeGuestBc1(guest, width, height);
    // The Rework functions and the label need the rows in the opposite order to the stored one;
    // the second reversal below restores it for encoding.
    ReverseRows(picture);
    Canvas canvas;
    bool reworked = false;
    switch (texture.kind) {
    case Kind::FaceButton:
        reworked = ReworkFace(picture, canvas, label, controller);
        break;
    case Kind::ShoulderButton:
        reworked = ReworkShoulder(picture, canvas, label);
        break;
    case Kind::DpadUp:
        reworked = ReworkDpadUp(picture, canvas, label);
        break;
    // Other kinds, and pictures that were not recognised, keep their decoded image but are still
    // encoded again with all levels.
    default:
        break;
    }
    if (reworked) {
        for (std::size_t i = 0; i < picture.rgba.size() / 4; ++i) {
            for (int c = 0; c < 3; ++c) {
                // Only the three colour channels are copied back, so the picture's alpha keeps its
                // holes. This must come before the second reversal, as the canvas has the reversed
                // row order.
                picture.rgba[i * 4 + c] = ToByte(canvas.rgba[i * 4 + c]);
            }
        }
    }
    ReverseRows(picture);
    return std::make_shared<const Texels>(EncodeBc1Chain(picture, levels));
}

} // namespace QuarnPrompts
