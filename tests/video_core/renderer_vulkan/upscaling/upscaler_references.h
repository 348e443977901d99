#pragma once

// CPU references of the temporal upscaler's passes and of the FidelityFX
// stand-in's upscale, written from the same arithmetic as the shaders: the
// pass tests compare single passes with them, the replayed scene the chain
// of a whole frame.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_passes.h"

namespace UpscalerReferences {

using Vulkan::MergeMode;

// ---- Colours and RGBA images in 32-bit floats ----


struct V3 {
    // The zero defaults are relied upon: an empty V3 serves as black, as the lower bound when
    // negatives are cut off, and as the start of running sums.
    float x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator*(V3 a, V3 b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
inline V3 operator*(V3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline V3 operator/(V3 a, V3 b) {
    return {a.x / b.x, a.y / b.y, a.z / b.z};
}
inline V3 operator/(V3 a, float s) {
    return {a.x / s, a.y / s, a.z / s};
}
// std::min keeps its first argument when the comparison is false, so a NaN in a passes through
// while a NaN in b is dropped. The argument order therefore matters; Max behaves the same way.
inline V3 Min(V3 a, V3 b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
inline V3 Max(V3 a, V3 b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}
inline V3 Clamp(V3 v, V3 lo, V3 hi) {
    // The upper bound is applied last, so it wins wherever lo exceeds hi.
    return Min(Max(v, lo), hi);
}
inline V3 Abs(V3 v) {
    return {std::abs(v.x), std::abs(v.y), std::abs(v.z)};
}
inline V3 Mix(V3 a, V3 b, float t) {
    return a + (b - a) * t;
}
inline float Dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline float MaxChannel(V3 v) {
    return std::max({v.x, v.y, v.z});
}
inline bool Finite(V3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// An RGBA image in 32-bit floats, row by row.
struct Texels {
    u32 width = 0;
    u32 height = 0;
    std::vector<float> data;

    Texels(u32 w, u32 h, float fill = 0.0f)
        : width{w}, height{h}, data(std::size_t{w} * h * 4, fill) {}

    float* At(s32 x, s32 y) {
        // Four floats per texel and no bounds check: in an image 2 wide, texel (1, 1) starts at
        // float (1 * 2 + 1) * 4 = 12. Callers that may step over the border use Clamped.
        return &data[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
    }
    const float* At(s32 x, s32 y) const {
        return &data[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
    }
    // The texel at the coordinates clamped to the image.
    const float* Clamped(s32 x, s32 y) const {
        // Repeats the border texels outwards. The image must not be empty, because std::clamp
        // needs an upper bound no lower than the lower one.
        return At(std::clamp<s32>(x, 0, static_cast<s32>(width) - 1),
                  std::clamp<s32>(y, 0, static_cast<s32>(height) - 1));
    }
    V3 Rgb(s32 x, s32 y) const {
        const float* t = At(x, y);
        return {t[0], t[1], t[2]};
    }
    void Set(s32 x, s32 y, V3 rgb, float a) {
        float* t = At(x, y);
        t[0] = rgb.x, t[1] = rgb.y, t[2] = rgb.z, t[3] = a;
    }
};


// ---- Merge ----

// The texel of a smaller image that covers scene pixel p (integer arithmetic).
inline s32 Covering(s32 p, u32 scene, u32 size) {
    // Multiplying before dividing keeps the fraction until the end: p = 1919 of 1920 in an image
    // 240 wide gives 460560 / 1920 = 239. The minimum holds the last texel if p reaches the scene
    // size. The product has to fit in 32 signed bits.
    return std::min(p * static_cast<s32>(size) / static_cast<s32>(scene),
                    static_cast<s32>(size) - 1);
}

inline Texels MergeReference(const Texels& upscaled, const Texels& scene, const Texels& reactive,
                      const Texels& motion, const Texels& objects, MergeMode mode,
                      vk::Extent2D extent) {
    // Starting from a copy means that pixels beyond the extent or beyond the upscaled image keep
    // the scene's own colour and alpha.
    Texels out = scene;
    for (s32 y = 0; y < static_cast<s32>(std::min(extent.height, scene.height)); ++y) {
        for (s32 x = 0; x < static_cast<s32>(std::min(extent.width, scene.width)); ++x) {
            if (x >= static_cast<s32>(upscaled.width) || y >= static_cast<s32>(upscaled.height)) {
                continue;
            }
            V3 colour = upscaled.Rgb(x, y);
            if (mode == MergeMode::Reactive) {
                const float mask = reactive.At(Covering(x, scene.width, reactive.width),
                                               Covering(y, scene.height, reactive.height))[0];
                // The picture is dimmed to a quarter so that the red stands out. White under a
                // mask of 0.5 becomes 0.25 + 3.75 * 0.5 = 2.125 in red and 0.125 in green and
                // blue.
                colour = Mix(colour * 0.25f, V3{4.0f, 0.0f, 0.0f}, mask);
            } else if (mode == MergeMode::Motion) {
                const s32 sx = Covering(x, scene.width, motion.width);
                const s32 sy = Covering(y, scene.height, motion.height);
                const float* mv = motion.At(sx, sy);
                // The sizes are compared first because At does not check bounds: an objects image
                // of another size is never read, and no pixel is then marked as an object.
                const bool object = objects.width == motion.width &&
                                    objects.height == motion.height &&
                                    objects.At(sx, sy)[2] > 0.99f;
                const float luma = Dot(Min(colour, V3{1, 1, 1}), V3{0.3f, 0.6f, 0.1f});
                // A dimmed grey picture stays visible under the motion. Red and green grow with
                // the horizontal and vertical length and saturate at 8, so a motion of -4 gives
                // 0.5; the sign is lost. Blue marks objects.
                colour = V3{luma, luma, luma} * 0.3f +
                         V3{std::clamp(std::abs(mv[0]) / 8.0f, 0.0f, 1.0f),
                            std::clamp(std::abs(mv[1]) / 8.0f, 0.0f, 1.0f), object ? 0.6f : 0.0f};
            }
            out.Set(x, y, colour, scene.At(x, y)[3]);
        }
    }
    return out;
}

// ---- Sharpening ----

// The sharpened pixel: RCAS of the CPU reference on the cross scaled into
// [0, 1], blended with the centre by the strength.
inline V3 SharpenReference(const Texels& in, s32 x, s32 y, float strength) {
    // Negative channels are raised to zero on loading, so even the early returns below give a
    // centre without negatives.
    const auto load = [&](s32 dx, s32 dy) {
        const float* t = in.Clamped(x + dx, y + dy);
        return Max(V3{t[0], t[1], t[2]}, {});
    };
    const float amount = std::clamp(strength, 0.0f, 2.0f);
    const V3 e = load(0, 0);
    if (amount == 0.0f) {
        return e;
    }
    const std::array<V3, 5> cross{load(0, -1), load(-1, 0), e, load(1, 0), load(0, 1)};
    V3 peak = e, low = e;
    for (const V3& c : cross) {
        peak = Max(peak, c);
        low = Min(low, c);
    }
    // Only a cross with a channel above 1 is scaled down: a peak of 4 divides all five taps by 4,
    // and the result is multiplied by 4 again. Darker crosses keep their values.
    const float scale = std::max(1.0f, MaxChannel(peak));
    const V3 spread = peak - low;
    // A practically flat cross has nothing to sharpen. The threshold follows the scale, so at a
    // peak of 4 a spread up to 4e-6 counts as flat.
    if (MaxChannel(spread) <= 1e-6f * scale) {
        return e;
    }
    // The cross in a 3x3 picture, centre in the middle.
    Fsr1Reference::Picture picture{3, 3, std::vector<float>(36)};
    // Column and row for each entry of cross, in the same order: above, left, centre, right,
    // below. The two lists must be changed together. The corners stay zero, as RCAS works on the
    // cross alone.
    constexpr std::array<std::array<s32, 2>, 5> kPlaces{{{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}}};
    for (std::size_t i = 0; i < cross.size(); ++i) {
        float* t = &picture.texels[(kPlaces[i][1] * 3 + kPlaces[i][0]) * 4];
        const V3 scaled = cross[i] / scale;
        t[0] = scaled.x, t[1] = scaled.y, t[2] = scaled.z;
    }
    // The strength acts twice, here and in the blend: 0.5 gives a sharpness of 2^-1 = 0.5, and 1
    // gives the full 1. Above 1 the sharpness stays there and Mix extrapolates, so 1.5 goes half
    // as far again past the RCAS result. The final clamp catches the overshoot.
    const float sharpness = std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f)));
    const Fsr1Reference::Rgb rcas = Fsr1Reference::RcasPixel(picture, 1, 1, sharpness);
    return Clamp(Mix(e, V3{rcas.r, rcas.g, rcas.b} * scale, amount), {},
                 V3{scale, scale, scale});
}

// Every output pixel reads the unsharpened input, so the result goes to a new image; its alpha is
// set to 1 whatever the input held.
inline Texels SharpenReference(const Texels& in, float strength) {
    Texels out(in.width, in.height);
    for (s32 y = 0; y < static_cast<s32>(in.height); ++y) {
        for (s32 x = 0; x < static_cast<s32>(in.width); ++x) {
            out.Set(x, y, SharpenReference(in, x, y, strength), 1.0f);
        }
    }
    return out;
}


// ---- TAA ----

struct TaaInputs {
    // These are references, not copies, so the four images must outlive any TaaReference built
    // from them. The history holds colour in RGB and the depth of that frame in alpha.
    const Texels& color;
    const Texels& depth;
    const Texels& motion;
    const Texels& history;
};

struct TaaOutputs {
    // All three images must cover each pixel passed to Pixel, which writes without a bounds check.
    // The diagnostic is left untouched when the diagnostic mode is 0.
    Texels result;
    Texels next_history;
    Texels diagnostic;
};

// Resolves one pixel at a time and keeps no state, so pixels can be computed in any order as long
// as next_history is not the image being read as history. The reprojected taps reach neighbouring
// pixels, which would otherwise already be overwritten.
class TaaReference {
public:
    TaaReference(const TaaInputs& in_, const Vulkan::TaaConstants& k_)
        : in{in_}, k{k_}, w{static_cast<s32>(in_.color.width)},
          h{static_cast<s32>(in_.color.height)} {}

    void Pixel(s32 px, s32 py, TaaOutputs& out) const {
        // The low byte selects the diagnostic view and the bits above it are switches: 1 blends
        // tonemapped, 2 clips in YCoCg, 4 narrows that box by the variance, 8 filters with a
        // Gaussian, 16 turns off the leniency for nearer history. A mode of 0x0302 is view 2 with
        // switches 1 and 2.
        const u32 diag = k.mode & 255u;
        const u32 variant = k.mode >> 8;
        const float pos_x = static_cast<float>(px) + k.jitter[0];
        const float pos_y = static_cast<float>(py) + k.jitter[1];
        // Rounds to the nearest texel: pixel 10 with a jitter of 0.3 centres the neighbourhood on
        // 10, with 0.5 on 11.
        const s32 cx = std::clamp(static_cast<s32>(std::floor(pos_x + 0.5f)), 0, w - 1);
        const s32 cy = std::clamp(static_cast<s32>(std::floor(pos_y + 0.5f)), 0, h - 1);

        // The bounds start inverted, so the first colour replaces both of them.
        V3 rgb_lo{1e30f, 1e30f, 1e30f}, rgb_hi{-1e30f, -1e30f, -1e30f};
        V3 lo = rgb_lo, hi = rgb_hi, sum, sum_sq, gauss;
        float gauss_weight = 0.0f;
        for (s32 y = -1; y <= 1; ++y) {
            for (s32 x = -1; x <= 1; ++x) {
                const V3 c = Colour(cx + x, cy + y);
                rgb_lo = Min(rgb_lo, c);
                rgb_hi = Max(rgb_hi, c);
                // The distance uses the unclamped position while Colour clamps the read, so a
                // repeated border texel is weighted by the place it stands in for.
                const float dx = static_cast<float>(cx + x) - pos_x;
                const float dy = static_cast<float>(cy + y) - pos_y;
                // The weight falls to about 0.10 one texel away and to about 0.01 at a distance of
                // the square root of 2. Dividing by the summed weights later makes up for the
                // jitter shifting them.
                const float weight = std::exp(-2.29f * (dx * dx + dy * dy));
                gauss = gauss + Tonemap(c) * weight;
                gauss_weight += weight;
                const V3 v = ToYCoCg(Tonemap(c));
                lo = Min(lo, v);
                hi = Max(hi, v);
                sum = sum + v;
                sum_sq = sum_sq + v * v;
            }
        }
        const V3 current = (variant & 8u) != 0 ? Untonemap(gauss / gauss_weight)
                                               : Bilinear(pos_x, pos_y);
        // Widens both boxes to hold the filtered colour itself, which need not lie inside the
        // bounds of the raw texels. The variance step may narrow the second box again.
        rgb_lo = Min(rgb_lo, current);
        rgb_hi = Max(rgb_hi, current);
        lo = Min(lo, ToYCoCg(Tonemap(current)));
        hi = Max(hi, ToYCoCg(Tonemap(current)));

        // The nearest depth, moved to the jittered position along the slope.
        s32 sx = std::clamp(cx - 1, 0, w - 1), sy = std::clamp(cy - 1, 0, h - 1);
        float depth = Depth(sx, sy);
        for (s32 y = -1; y <= 1; ++y) {
            for (s32 x = -1; x <= 1; ++x) {
                const s32 qx = std::clamp(cx + x, 0, w - 1), qy = std::clamp(cy + y, 0, h - 1);
                // Smaller depth is nearer. The position is kept along with the depth because the
                // motion is read there too, so pixels around a foreground edge follow the
                // foreground. Equal depths keep the first texel found.
                if (Depth(qx, qy) < depth) {
                    depth = Depth(qx, qy);
                    sx = qx, sy = qy;
                }
            }
        }
        if (depth < 1.0f) {
            // A depth step above a tenth of the distance to proj[2] counts as an edge rather than
            // a slope, and gives 0. The floor of 2e-7 leaves room for rounding where that distance
            // is tiny.
            const float limit = std::max(2e-7f, std::abs(k.proj[2] - depth) * 0.1f);
            const auto slope = [&](s32 ax, s32 ay) {
                const float back = depth - Depth(sx - ax, sy - ay);
                const float ahead = Depth(sx + ax, sy + ay) - depth;
                // Takes the gentler side, so that a silhouette on one side does not tilt the
                // surface: a back of -0.001 and an ahead of 0.3 give -0.001.
                const float d = std::abs(back) <= std::abs(ahead) ? back : ahead;
                return std::abs(d) > limit ? 0.0f : d;
            };
            // The upper limit stays below 1 because a depth of 1 means background in the tests
            // below; a surface must not slip into that class by extrapolation.
            depth = std::clamp(depth + (pos_x - static_cast<float>(sx)) * slope(1, 0) +
                                   (pos_y - static_cast<float>(sy)) * slope(0, 1),
                               0.0f, 0.9999999f);
        }
        const float mx = in.motion.At(sx, sy)[0], my = in.motion.At(sx, sy)[1];
        const float motion_length = std::sqrt(mx * mx + my * my);

        V3 result = current, clipped;
        float weight = 0.0f;
        const float prev_x = static_cast<float>(px) + mx, prev_y = static_cast<float>(py) + my;
        // Without usable history the current colour stands with a weight of 0. Finite motion is
        // required before the conversions to integers below, which are undefined for NaN and
        // infinity.
        if (k.reset_history == 0 && std::isfinite(mx) && std::isfinite(my) && prev_x >= 0.0f &&
            prev_y >= 0.0f && prev_x <= static_cast<float>(w - 1) &&
            prev_y <= static_cast<float>(h - 1)) {
            const float expected = Expected(px, py, depth);
            // Flooring the motion alone, not px + mx, keeps its fraction exact at large
            // coordinates. A motion of -0.25 gives the texel to the left and fx = 0.75.
            const s32 bx = px + static_cast<s32>(std::floor(mx));
            const s32 by = py + static_cast<s32>(std::floor(my));
            const float fx = mx - std::floor(mx), fy = my - std::floor(my);
            // Ordered so that bit 0 of the index is the step in x and bit 1 the step in y, as the
            // loop reads them. With fx = 0.25 and fy = 0.5 they are 0.375, 0.125, 0.375, 0.125.
            const std::array<float, 4> tap_weights{(1 - fx) * (1 - fy), fx * (1 - fy),
                                                   (1 - fx) * fy, fx * fy};
            V3 history;
            float coverage = 0.0f;
            for (s32 i = 0; i < 4; ++i) {
                const float* tap = in.history.Clamped(bx + (i & 1), by + (i >> 1));
                const V3 colour{tap[0], tap[1], tap[2]};
                const float a = tap[3];
                bool same = false;
                // Background accepts only background. A surface accepts history whose depth lies
                // within 2 percent of the expected distance to prev_proj[2]; below one pixel of
                // motion it also accepts nearer history, unless switch 16 is set.
                if (depth >= 1.0f) {
                    same = a >= 1.0f;
                } else {
                    same = (a < 1.0f && std::abs(a - expected) <=
                                            std::max(2e-7f, std::abs(k.prev_proj[2] - expected) *
                                                                0.02f)) ||
                           ((variant & 16u) == 0 && motion_length < 1.0f && a < expected &&
                            expected < 1.0f);
                }
                // A rejected tap adds neither colour nor coverage, so disoccluded or non-finite
                // history lowers the trust in the rest instead of darkening it.
                if (same && Finite(colour)) {
                    history = history + colour * tap_weights[i];
                    coverage += tap_weights[i];
                }
            }
            // A negative expectation means the point was not in front of the previous camera. The
            // coverage limit also keeps the division below away from zero.
            if (expected >= 0.0f && coverage > 0.01f) {
                const float moving = std::clamp(motion_length / 8.0f, 0.0f, 1.0f);
                const V3 sample = history / coverage;
                if ((variant & 2u) == 0) {
                    clipped = Clamp(sample, rgb_lo, rgb_hi);
                } else {
                    if ((variant & 4u) != 0) {
                        const V3 mean = sum / 9.0f;
                        // Rounding can push the variance of a flat area slightly below zero, and
                        // the square root would then give NaN.
                        const V3 var = Max(sum_sq / 9.0f - mean * mean, {});
                        const V3 sigma{std::sqrt(var.x), std::sqrt(var.y), std::sqrt(var.z)};
                        // The box is wider at rest and tighter in motion: 1.25 deviations when
                        // still, 1.075 at 4 pixels, 0.9 from 8 pixels on.
                        const float g = 1.25f + (0.9f - 1.25f) * moving;
                        lo = Max(lo, mean - sigma * g);
                        hi = Min(hi, mean + sigma * g);
                    }
                    const V3 centre = (lo + hi) * 0.5f;
                    const V3 extent = Max((hi - lo) * 0.5f, V3{1e-5f, 1e-5f, 1e-5f});
                    V3 offset = ToYCoCg(Tonemap(sample)) - centre;
                    // The whole offset is shortened by its worst channel instead of clamping each
                    // one, which keeps its direction from the centre. An offset of 0.2 against an
                    // extent of 0.1 gives 2, so all three channels are halved. The minimum extent
                    // avoids division by zero in flat areas.
                    const float largest = MaxChannel(Abs(offset / extent));
                    if (largest > 1.0f) {
                        offset = offset / largest;
                    }
                    clipped = Untonemap(FromYCoCg(centre + offset));
                }
                // At 4 pixels of motion the history gets 0.915; if only half of the tap weight was
                // accepted, 0.4575.
                weight = (0.98f + (0.85f - 0.98f) * moving) * coverage;
                result = (variant & 1u) != 0
                             ? Untonemap(Mix(Tonemap(current), Tonemap(clipped), weight))
                             : Mix(current, clipped, weight);
            }
        }
        const V3 shown = diag == 2 ? current : diag == 3 ? clipped : result;
        out.result.Set(px, py, shown, diag != 0 ? weight : 1.0f);
        // The history always receives the real result, even when a diagnostic view is shown, so
        // switching views does not disturb accumulation. The depth in alpha is what the next frame
        // compares with its expectation.
        out.next_history.Set(px, py, result, depth);
        if (diag == 2) {
            // This is the history at the pixel itself, without reprojection.
            out.diagnostic.Set(px, py, in.history.Rgb(px, py), motion_length);
        } else if (diag != 0) {
            out.diagnostic.Set(px, py, clipped, weight);
        }
    }

private:
    static float Luma(V3 c) {
        return Dot(c, {0.2126f, 0.7152f, 0.0722f});
    }
    static V3 Tonemap(V3 c) {
        // Negatives are removed first, which keeps the divisor at 1 or more. A luma of 3 becomes
        // 0.75, so single bright texels cannot dominate an average.
        c = Max(c, {});
        return c / (1.0f + Luma(c));
    }
    static V3 Untonemap(V3 c) {
        // Inverts Tonemap: a luma of 0.75 is divided by 0.25 and gives 3 again. The floor bounds
        // the gain at 10000 when the luma reaches 1 or more.
        return c / std::max(1.0f - Luma(c), 0.0001f);
    }
    static V3 ToYCoCg(V3 c) {
        return {Dot(c, {0.25f, 0.5f, 0.25f}), Dot(c, {0.5f, 0.0f, -0.5f}),
                Dot(c, {-0.25f, 0.5f, -0.25f})};
    }
    static V3 FromYCoCg(V3 c) {
        // Undoes ToYCoCg: pure red becomes (0.25, 0.5, -0.25) and returns as (1, 0, 0).
        return {c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z};
    }
    V3 Colour(s32 x, s32 y) const {
        const float* t = in.color.Clamped(x, y);
        const V3 c{t[0], t[1], t[2]};
        // A non-finite texel counts as black; otherwise it would spoil the sums of every
        // neighbourhood it belongs to.
        return Finite(c) ? c : V3{};
    }
    float Depth(s32 x, s32 y) const {
        return in.depth.Clamped(x, y)[0];
    }
    V3 Bilinear(float x, float y) const {
        const s32 bx = static_cast<s32>(std::floor(x)), by = static_cast<s32>(std::floor(y));
        const float fx = x - std::floor(x), fy = y - std::floor(y);
        const V3 top = Mix(Colour(bx, by), Colour(bx + 1, by), fx);
        const V3 bottom = Mix(Colour(bx, by + 1), Colour(bx + 1, by + 1), fx);
        return Mix(top, bottom, fy);
    }
    // Predicts the depth this surface had in the previous frame: it recovers the view-space z from
    // the depth, carries the point through previous_z, and projects the outcome with prev_proj.
    // Background stays at 1, and -1 tells Pixel to drop the history.
    float Expected(s32 px, s32 py, float depth) const {
        if (depth >= 1.0f) {
            return 1.0f;
        }
        const float u = (static_cast<float>(px) + 0.5f) / static_cast<float>(w);
        const float v = (static_cast<float>(py) + 0.5f) / static_cast<float>(h);
        const float sp_x = 2.0f * u - 1.0f, sp_y = 1.0f - 2.0f * v;
        const float z = k.proj[3] / std::min(depth - k.proj[2], -0.0f);
        const float pz = k.previous_z[0] * (sp_x * z / k.proj[0]) +
                         k.previous_z[1] * (sp_y * z / k.proj[1]) + k.previous_z[2] * z +
                         k.previous_z[3];
        return pz <= 0.0f ? -1.0f : k.prev_proj[2] + k.prev_proj[3] / pz;
    }

    TaaInputs in;
    // Held by reference, so the constants must outlive this object.
    const Vulkan::TaaConstants& k;
    s32 w, h;
};


// ---- The FidelityFX stand-in's upscale ----

struct Picture {
    u32 width = 0;
    u32 height = 0;
    // The channel count is part of the stride, so motion and reactive masks can be stored in two
    // channels and one. In a picture 2 wide with two channels, (1, 1) starts at float 6.
    u32 channels = 4;
    std::vector<float> texels;

    Picture(u32 width_, u32 height_, u32 channels_ = 4)
        : width{width_}, height{height_}, channels{channels_},
          texels(std::size_t{width_} * height_ * channels_) {}

    float* At(s32 x, s32 y) {
        x = std::clamp<s32>(x, 0, static_cast<s32>(width) - 1);
        y = std::clamp<s32>(y, 0, static_cast<s32>(height) - 1);
        return &texels[(static_cast<std::size_t>(y) * width + x) * channels];
    }
    const float* At(s32 x, s32 y) const {
        // The other overload merely computes an address, so removing const here modifies nothing.
        return const_cast<Picture*>(this)->At(x, y);
    }
};

inline float RoundToHalf(float value) {
    // The detour drops the precision a half float cannot hold: 0.1 comes back as about 0.099976,
    // and values from 65520 up become infinite.
    return static_cast<float>(static_cast<_Float16>(value));
}

inline float Mix(float a, float b, float t) {
    // Unlike the V3 version, this form gives exactly b at t = 1 for finite values. The two round
    // differently and are not interchangeable.
    return a * (1.0f - t) + b * t;
}

// Bilinear at a position in texel units, each tap clamped to the limit given.
inline std::array<float, 4> Bilinear(const Picture& picture, float x, float y, s32 width, s32 height) {
    const float bx = std::floor(x);
    const float by = std::floor(y);
    const float fx = x - bx;
    const float fy = y - by;
    const auto tap = [&](s32 dx, s32 dy) {
        const s32 tx = std::clamp<s32>(static_cast<s32>(bx) + dx, 0, width - 1);
        const s32 ty = std::clamp<s32>(static_cast<s32>(by) + dy, 0, height - 1);
        return picture.At(tx, ty);
    };
    const float* const top_left = tap(0, 0);
    const float* const top_right = tap(1, 0);
    const float* const bottom_left = tap(0, 1);
    const float* const bottom_right = tap(1, 1);
    std::array<float, 4> result{};
    // All four channels are read, so the picture must have four; one- and two-channel pictures are
    // read through At instead.
    for (u32 c = 0; c < 4; ++c) {
        const float top = Mix(top_left[c], top_right[c], fx);
        const float bottom = Mix(bottom_left[c], bottom_right[c], fx);
        result[c] = Mix(top, bottom, fy);
    }
    return result;
}

struct UpscaleFrame {
    // The pictures are borrowed for the duration of Run. A null reactive counts as 0 everywhere,
    // while motion is needed as soon as a frame blends with history.
    const Picture* colour;
    const Picture* motion;   // two channels, render size
    const Picture* reactive; // one channel, or none
    float jitter[2];
    float motion_scale[2];
    bool reset;
};

// What the stand-in's pass computes, with its history kept in half precision.
class ReferenceUpscaler {
public:
    ReferenceUpscaler(u32 render_width, u32 render_height, u32 width, u32 height)
        : render_w{static_cast<s32>(render_width)}, render_h{static_cast<s32>(render_height)},
          out_w{static_cast<s32>(width)}, out_h{static_cast<s32>(height)}, history{width, height} {}

    Picture Run(const UpscaleFrame& frame) {
        Picture out(out_w, out_h);
        const float sx = static_cast<float>(render_w) / static_cast<float>(out_w);
        const float sy = static_cast<float>(render_h) / static_cast<float>(out_h);
        // The first run has only the zeroed history, so it is treated as a reset and returns the
        // plain bilinear upscale.
        const bool reset = frame.reset || !dispatched;
        for (s32 y = 0; y < out_h; ++y) {
            for (s32 x = 0; x < out_w; ++x) {
                const std::array<float, 4> colour =
                    Bilinear(*frame.colour, (x + 0.5f) * sx - 0.5f + frame.jitter[0],
                             (y + 0.5f) * sy - 0.5f + frame.jitter[1], render_w, render_h);
                std::array<float, 4> result = colour;
                if (!reset) {
                    result = Blend(frame, x, y, sx, sy, colour);
                }
                std::copy(result.begin(), result.end(), out.At(x, y));
            }
        }
        // The history is replaced only after the whole picture is done, because Blend samples
        // neighbours of the previous one. The returned picture keeps full precision; only the
        // stored copy is rounded.
        for (std::size_t i = 0; i < out.texels.size(); ++i) {
            history.texels[i] = RoundToHalf(out.texels[i]);
        }
        dispatched = true;
        return out;
    }

private:
    std::array<float, 4> Blend(const UpscaleFrame& frame, s32 x, s32 y, float sx, float sy,
                               const std::array<float, 4>& colour) const {
        // The render texel under the output pixel's centre, without jitter. It supplies the
        // motion, the reactive value and the middle of the neighbourhood.
        const s32 nx = std::clamp<s32>(static_cast<s32>(std::floor((x + 0.5f) * sx)), 0, render_w - 1);
        const s32 ny = std::clamp<s32>(static_cast<s32>(std::floor((y + 0.5f) * sy)), 0, render_h - 1);
        const float* motion = frame.motion->At(nx, ny);
        // The scaled motion is in render pixels and is stretched to output pixels: 2 pixels at a
        // render width of 960 become 4 at an output width of 1920.
        const float tx = x + motion[0] * frame.motion_scale[0] * static_cast<float>(out_w) /
                                 static_cast<float>(render_w);
        const float ty = y + motion[1] * frame.motion_scale[1] * static_cast<float>(out_h) /
                                 static_cast<float>(render_h);
        if (tx < 0.0f || ty < 0.0f || tx > out_w - 1 || ty > out_h - 1) {
            return colour;
        }
        const std::array<float, 4> h = Bilinear(history, tx, ty, out_w, out_h);
        const float reactive = frame.reactive ? frame.reactive->At(nx, ny)[0] : 0.0f;
        std::array<float, 4> low{1e30f, 1e30f, 1e30f, 1e30f};
        std::array<float, 4> high{-1e30f, -1e30f, -1e30f, -1e30f};
        for (s32 dy = -1; dy <= 1; ++dy) {
            for (s32 dx = -1; dx <= 1; ++dx) {
                const float* const neighbour = frame.colour->At(nx + dx, ny + dy);
                for (u32 c = 0; c < 4; ++c) {
                    low[c] = std::min(low[c], neighbour[c]);
                    high[c] = std::max(high[c], neighbour[c]);
                }
            }
        }
        std::array<float, 4> result{};
        for (u32 c = 0; c < 4; ++c) {
            // History is limited to the range of the 3x3 render texels, alpha included, and then
            // weighs 0.9. A reactive value of 0.5 lowers that to 0.45, and 1 leaves the current
            // colour alone.
            result[c] = Mix(colour[c], std::clamp(h[c], low[c], high[c]), 0.9f * (1.0f - reactive));
        }
        return result;
    }

    s32 render_w, render_h, out_w, out_h;
    Picture history;
    bool dispatched = false;
};


// ---- Jitter and the camera motion of the sky ----

// The radical inverse of `index` in `base`, in single precision.
inline float Halton(u32 index, u32 base) {
    float fraction = 1.0f;
    float result = 0.0f;
    // Mirrors the digits behind the point: 6 is 110 in base 2 and adds 0, 0.25 and 0.125 for
    // 0.375. An index of 0 gives 0. The base must be at least 2, or the index would never shrink.
    while (index > 0) {
        fraction /= static_cast<float>(base);
        result += fraction * static_cast<float>(index % base);
        index /= base;
    }
    return result;
}

// The jitter of the frame whose phase index is `index`, in render pixels.
inline std::array<float, 2> Jitter(u32 index) {
    // Shifts the sequence to be centred on the pixel: index 0 gives (-0.5, -0.5), index 1 gives
    // (0, about -0.167).
    return {Halton(index, 2) - 0.5f, Halton(index, 3) - 0.5f};
}

// The motion the camera pass finds for the sky under the still camera: none
// but the rounding of the way there and back, which decides at the edges
// whether the history is inside the picture. As the pass computes it, then
// stored in half floats.
inline std::array<float, 2> SkyMotion(u32 x, u32 y, u32 width, u32 height, std::array<float, 2> jitter) {
    const float size_x = static_cast<float>(width);
    const float size_y = static_cast<float>(height);
    const float u = (static_cast<float>(x) + 0.5f) / size_x - jitter[0] / size_x;
    const float v = (static_cast<float>(y) + 0.5f) / size_y - jitter[1] / size_y;
    const float dx = 2.0f * u - 1.0f;
    const float dy = 1.0f - 2.0f * v;
    // On paper this undoes the lines above and the motion is zero. The steps must not be
    // simplified, since their rounding error is the very result, and its sign can put a border
    // pixel just outside the history.
    const float previous_u = 0.5f * dx + 0.5f;
    const float previous_v = 0.5f - 0.5f * dy;
    return {RoundToHalf((previous_u - u) * size_x),
            RoundToHalf((previous_v - v) * size_y)};
}

} // namespace UpscalerReferences
