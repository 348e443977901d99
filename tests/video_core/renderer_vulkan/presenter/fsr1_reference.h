#pragma once

// A CPU reference of FSR 1 written from the published algorithm: pictures in
// 32-bit floats, the half-precision helpers of its 16-bit path, and RCAS.
// Shared by the tests of the passes that sharpen with it.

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
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFFu) - 127 + 15;
    u32 mantissa = bits & 0x7FFFFFu;
    if (exponent >= 31) {
        return static_cast<u16>(sign | 0x7BFFu);
    }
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
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
        ++half;
    }
    return static_cast<u16>(sign | std::min(half, 0x7BFFu));
}

inline float HalfToFloat(u16 half) {
    const u32 sign = static_cast<u32>(half & 0x8000u) << 16;
    const u32 exponent = (half >> 10) & 0x1Fu;
    const u32 mantissa = half & 0x3FFu;
    if (exponent == 0) {
        const float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -value : value;
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

inline float RcpLow(float a) {
    return HalfToFloat(static_cast<u16>(0x7784u - ToHalf(a)));
}
inline float RsqLow(float a) {
    return HalfToFloat(static_cast<u16>(0x59a3u - (ToHalf(a) >> 1)));
}
inline float RcpMedium(float a) {
    const float b = HalfToFloat(static_cast<u16>(0x778du - ToHalf(a)));
    return b * (-b * a + 2.0f);
}
inline float Saturate(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}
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
    float nz = 0.25f * (bl + dl + fl + hl) - el;
    const float range = std::max({bl, dl, el, fl, hl}) - std::min({bl, dl, el, fl, hl});
    nz = Saturate(std::abs(nz) * RcpMedium(range));
    nz = -0.5f * nz + 1.0f;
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
    const float peak = std::fmax(std::fmax(lobe_r, lobe_g), lobe_b);
    float lobe = std::fmax(-(0.25f - 1.0f / 16.0f), std::fmin(peak, 0.0f)) * sharpness;
    lobe *= nz;
    const float rcp = 1.0f / (4.0f * lobe + 1.0f);
    return {(lobe * (b.r + d.r + h.r + f.r) + e.r) * rcp,
            (lobe * (b.g + d.g + h.g + f.g) + e.g) * rcp,
            (lobe * (b.b + d.b + h.b + f.b) + e.b) * rcp};
}

inline Picture Rcas(const Picture& in, float attenuation) {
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

} // namespace Fsr1Reference
