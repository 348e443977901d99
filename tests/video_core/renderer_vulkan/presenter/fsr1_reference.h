/*
 * Computes the enlarging and the sharpening pass one pixel at a time, for tests to compare with
 * GPU output. Easu calls EasuPixel for each output pixel; Rcas keeps the size and calls RcasPixel,
 * and feeding it Easu's result gives the full chain. Both read their input through Picture::At,
 * which repeats the border, and write a new picture with alpha 1. The approximate reciprocals go
 * through ToHalf and HalfToFloat, while the remaining arithmetic stays in floats. Nothing is kept
 * between calls.
 */
#pragma once

// A CPU reference of FSR 1 written from the published algorithm: pictures in
// 32-bit floats, the half-precision helpers of its 16-bit path, EASU and RCAS.
// Shared by the tests of the passes that enlarge or sharpen with it.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/types.h"

namespace Fsr1Reference {

struct Rgb {
    float r, g, b;
};

// An RGBA picture in 32-bit floats, row by row.
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<float> texels;

    // Taps beyond the border read the nearest edge texel. Width and height must be at least 1, or
    // clamp would get an upper bound below its lower one.
    Rgb At(s32 x, s32 y) const {
        x = std::clamp<s32>(x, 0, static_cast<s32>(width) - 1);
        y = std::clamp<s32>(y, 0, static_cast<s32>(height) - 1);
        const float* t = &texels[(static_cast<std::size_t>(y) * width + x) * 4];
        return {t[0], t[1], t[2]};
    }
};

// The arithmetic is single precision; the approximate reciprocals are the
// 16-bit path's, on the half-precision bit pattern, as the GPU computes them.

inline u16 ToHalf(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000u;
    // Moves the exponent from the float bias to the half bias: 1.0 has 127 and becomes 15.
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFFu) - 127 + 15;
    u32 mantissa = bits & 0x7FFFFFu;
    // Too large values, infinity and NaN all become the largest finite half, 65504, with their
    // sign.
    if (exponent >= 31) {
        return static_cast<u16>(sign | 0x7BFFu);
    }
    // Results below 2^-14 are subnormal halves. They have no implied leading one, so it is made
    // explicit before the shift: 2^-24 shifts 0x800000 by 23 and gives 1.
    if (exponent <= 0) {
        if (exponent < -10) {
            return static_cast<u16>(sign);
        }
        mantissa |= 0x800000u;
        const u32 shift = static_cast<u32>(14 - exponent);
        u32 half = mantissa >> shift;
        const u32 rest = mantissa & ((1u << shift) - 1);
        const u32 halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u) != 0)) {
            ++half;
        }
        return static_cast<u16>(sign | half);
    }
    u32 half = static_cast<u32>(exponent) << 10 | mantissa >> 13;
    const u32 rest = mantissa & 0x1FFFu;
    // Rounds to nearest, ties to even. A carry out of the mantissa moves into the exponent, which
    // is the right next value; the min below keeps 65520 from becoming infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
        ++half;
    }
    return static_cast<u16>(sign | std::min(half, 0x7BFFu));
}

inline float HalfToFloat(u16 half) {
    const u32 sign = static_cast<u32>(half & 0x8000u) << 16;
    const u32 exponent = (half >> 10) & 0x1Fu;
    const u32 mantissa = half & 0x3FFu;
    // Zero and subnormals are the mantissa times 2^-24, and a negative zero keeps its sign.
    if (exponent == 0) {
        const float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -value : value;
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Subtracting the bit pattern negates the exponent, which gives a rough reciprocal: 1.0 is 0x3C00,
// leaving 0x3B84, about 0.939. Zero gives the finite 30784, so flat areas don't produce
// infinities.
inline float RcpLow(float a) {
    return HalfToFloat(static_cast<u16>(0x7784u - ToHalf(a)));
}
// Halving the pattern halves the exponent, hence the inverse square root: 1.0 gives 0x3BA3, about
// 0.955.
inline float RsqLow(float a) {
    return HalfToFloat(static_cast<u16>(0x59a3u - (ToHalf(a) >> 1)));
}
// Adds one Newton step to the estimate: for 1.0 it goes from about 0.944 to 0.997.
inline float RcpMedium(float a) {
    const float b = HalfToFloat(static_cast<u16>(0x778du - ToHalf(a)));
    return b * (-b * a + 2.0f);
}
inline float Saturate(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}
// The weights add up to 2, so white has a luma of 2.
inline float Luma2(const Rgb& c) {
    return c.b * 0.5f + (c.r * 0.5f + c.g);
}

inline Rgb RcasPixel(const Picture& in, s32 x, s32 y, float sharpness) {
    //    b
    //  d e f
    //    h
    const Rgb b = in.At(x, y - 1), d = in.At(x - 1, y), e = in.At(x, y), f = in.At(x + 1, y),
              h = in.At(x, y + 1);
    const float bl = Luma2(b), dl = Luma2(d), el = Luma2(e), fl = Luma2(f), hl = Luma2(h);
    // Measures how far the centre stands out from its ring, relative to the local range. A lone
    // pixel ends near 0.5 and halves the sharpening; a flat area ends at 1.
    float nz = 0.25f * (bl + dl + fl + hl) - el;
    const float range = std::max({bl, dl, el, fl, hl}) - std::min({bl, dl, el, fl, hl});
    nz = Saturate(std::abs(nz) * RcpMedium(range));
    nz = -0.5f * nz + 1.0f;
    // Finds the most negative ring weight that keeps a channel within 0 to 1: one limit guards
    // against falling below 0, the other against exceeding 1, and the one nearer zero wins. With
    // all five values 0.5 both limits are -0.25.
    const auto lobe_of = [](float cb, float cd, float ce, float cf, float ch) {
        const float mn4 = std::min({cb, cd, cf, ch});
        const float mx4 = std::max({cb, cd, cf, ch});
        // A 0/0 limit is NaN and does not bind: fmax and fmin take the other
        // operand, as GPUs do for NaN.
        const float hit_min = std::min(mn4, ce) / (4.0f * mx4);
        const float hit_max = (1.0f - std::max(mx4, ce)) / (4.0f * mn4 - 4.0f);
        return std::fmax(-hit_min, hit_max);
    };
    const float lobe_r = lobe_of(b.r, d.r, e.r, f.r, h.r);
    const float lobe_g = lobe_of(b.g, d.g, e.g, f.g, h.g);
    const float lobe_b = lobe_of(b.b, d.b, e.b, f.b, h.b);
    // All channels share the weakest lobe, so none of them leaves its range.
    const float peak = std::fmax(std::fmax(lobe_r, lobe_g), lobe_b);
    // The floor of -0.1875 keeps the divisor 4 * lobe + 1 at 0.25 or more for a sharpness up to 1.
    float lobe = std::fmax(-(0.25f - 1.0f / 16.0f), std::fmin(peak, 0.0f)) * sharpness;
    lobe *= nz;
    const float rcp = 1.0f / (4.0f * lobe + 1.0f);
    return {(lobe * (b.r + d.r + h.r + f.r) + e.r) * rcp,
            (lobe * (b.g + d.g + h.g + f.g) + e.g) * rcp,
            (lobe * (b.b + d.b + h.b + f.b) + e.b) * rcp};
}

inline Picture Rcas(const Picture& in, float attenuation) {
    // Attenuation counts in halvings: 0 is full sharpness, 1 is half of it.
    const float sharpness = std::exp2(-attenuation);
    Picture out{in.width, in.height, std::vector<float>(in.texels.size())};
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            const Rgb c = RcasPixel(in, static_cast<s32>(x), static_cast<s32>(y), sharpness);
            float* t = &out.texels[(std::size_t{y} * in.width + x) * 4];
            t[0] = c.r, t[1] = c.g, t[2] = c.b, t[3] = 1.0f;
        }
    }
    return out;
}

// EASU: one output pixel from the 12 taps around its position in the input,
// and the whole enlarged picture.
inline void EasuCorner(float& dir_x, float& dir_y, float& len, float w, float la, float lb,
                       float lc, float ld, float le) {
    // The five lumas form a plus: la above, lb left, lc centre, ld right, le below. A steady ramp
    // 0, 0.5, 1 has a ratio near 2 and saturates to 1, while a thin line with equal sides gives 0.
    float len_x = RcpLow(std::max(std::abs(ld - lc), std::abs(lc - lb)));
    const float dx = ld - lb;
    dir_x += dx * w;
    len_x = Saturate(std::abs(dx) * len_x);
    len += len_x * len_x * w;
    float len_y = RcpLow(std::max(std::abs(le - lc), std::abs(lc - la)));
    const float dy = le - la;
    dir_y += dy * w;
    len_y = Saturate(std::abs(dy) * len_y);
    len += len_y * len_y * w;
}

inline Rgb EasuPixel(const Picture& in, u32 px, u32 py, u32 out_w, u32 out_h) {
    const float scale_x = static_cast<float>(in.width) / static_cast<float>(out_w);
    const float scale_y = static_cast<float>(in.height) / static_cast<float>(out_h);
    // Maps pixel centres to pixel centres. When doubling, output pixel 0 lands at -0.25, so floor
    // gives -1 and a fraction of 0.75; plain truncation would give 0.
    float pp_x = (static_cast<float>(px) + 0.5f) * scale_x - 0.5f;
    float pp_y = (static_cast<float>(py) + 0.5f) * scale_y - 0.5f;
    const s32 fx = static_cast<s32>(std::floor(pp_x));
    const s32 fy = static_cast<s32>(std::floor(pp_y));
    pp_x -= static_cast<float>(fx);
    pp_y -= static_cast<float>(fy);
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    const Rgb b = in.At(fx, fy - 1), c = in.At(fx + 1, fy - 1);
    const Rgb e = in.At(fx - 1, fy), f = in.At(fx, fy), g = in.At(fx + 1, fy), h = in.At(fx + 2, fy);
    const Rgb i = in.At(fx - 1, fy + 1), j = in.At(fx, fy + 1), k = in.At(fx + 1, fy + 1),
              l = in.At(fx + 2, fy + 1);
    const Rgb n = in.At(fx, fy + 2), o = in.At(fx + 1, fy + 2);
    float dir_x = 0.0f, dir_y = 0.0f, len = 0.0f;
    // The four central texels f, g, j and k each add their gradient with their bilinear weight,
    // and these weights add up to 1.
    EasuCorner(dir_x, dir_y, len, (1 - pp_x) * (1 - pp_y), Luma2(b), Luma2(e), Luma2(f), Luma2(g),
               Luma2(j));
    EasuCorner(dir_x, dir_y, len, pp_x * (1 - pp_y), Luma2(c), Luma2(f), Luma2(g), Luma2(h),
               Luma2(k));
    EasuCorner(dir_x, dir_y, len, (1 - pp_x) * pp_y, Luma2(f), Luma2(i), Luma2(j), Luma2(k),
               Luma2(n));
    EasuCorner(dir_x, dir_y, len, pp_x * pp_y, Luma2(g), Luma2(j), Luma2(k), Luma2(l), Luma2(o));

    float dir_r = dir_x * dir_x + dir_y * dir_y;
    // Without a usable gradient the direction falls back to the x axis.
    const bool zero = dir_r < 1.0f / 32768.0f;
    dir_r = zero ? 1.0f : RsqLow(dir_r);
    dir_x = zero ? 1.0f : dir_x;
    dir_x *= dir_r;
    dir_y *= dir_r;
    // Both axes can add up to 1 each, so the sum is halved before it is squared.
    len = len * 0.5f;
    len *= len;
    const float stretch =
        (dir_x * dir_x + dir_y * dir_y) * RcpLow(std::max(std::abs(dir_x), std::abs(dir_y)));
    const float len2_x = 1.0f + (stretch - 1.0f) * len;
    const float len2_y = 1.0f - 0.5f * len;
    // Goes from 0.5 in flat areas to 0.21 on clear edges, which widens the window from a squared
    // radius of about 2 to almost 5.
    const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
    const float clp = RcpLow(lob);

    Rgb acc{0, 0, 0};
    float weight = 0.0f;
    const auto tap = [&](float off_x, float off_y, const Rgb& color) {
        off_x -= pp_x;
        off_y -= pp_y;
        // Turns the offset so that x runs along the gradient, then scales each axis by itself.
        float vx = off_x * dir_x + off_y * dir_y;
        float vy = off_x * -dir_y + off_y * dir_x;
        vx *= len2_x;
        vy *= len2_y;
        // Past this distance the window factor is close to zero, so far taps hardly count.
        const float d2 = std::min(vx * vx + vy * vy, clp);
        // A polynomial in the squared distance replaces the sine-based kernel: the weight is 1 at
        // distance 0, 0 at distance 1 and negative just beyond.
        float wb = 2.0f / 5.0f * d2 - 1.0f;
        float wa = lob * d2 - 1.0f;
        wb *= wb;
        wa *= wa;
        wb = 25.0f / 16.0f * wb - (25.0f / 16.0f - 1.0f);
        const float w = wb * wa;
        acc.r += color.r * w;
        acc.g += color.g * w;
        acc.b += color.b * w;
        weight += w;
    };
    tap(0, -1, b);
    tap(1, -1, c);
    tap(-1, 1, i);
    tap(0, 1, j);
    tap(0, 0, f);
    tap(-1, 0, e);
    tap(1, 1, k);
    tap(2, 1, l);
    tap(2, 0, h);
    tap(1, 0, g);
    tap(1, 2, o);
    tap(0, 2, n);
    // Normalises by the weight sum, then clamps to the four nearest texels so that negative lobes
    // can't cause ringing.
    const auto resolve = [&](float sum, float cf, float cg, float cj, float ck) {
        const float lo = std::min({cf, cg, cj, ck});
        const float hi = std::max({cf, cg, cj, ck});
        return std::min(hi, std::max(lo, sum / weight));
    };
    return {resolve(acc.r, f.r, g.r, j.r, k.r), resolve(acc.g, f.g, g.g, j.g, k.g),
            resolve(acc.b, f.b, g.b, j.b, k.b)};
}


inline Picture Easu(const Picture& in, u32 out_w, u32 out_h) {
    Picture out{out_w, out_h, std::vector<float>(std::size_t{out_w} * out_h * 4)};
    for (u32 y = 0; y < out_h; ++y) {
        for (u32 x = 0; x < out_w; ++x) {
            const Rgb c = EasuPixel(in, x, y, out_w, out_h);
            float* t = &out.texels[(std::size_t{y} * out_w + x) * 4];
            t[0] = c.r, t[1] = c.g, t[2] = c.b, t[3] = 1.0f;
        }
    }
    return out;
}

} // namespace Fsr1Reference
