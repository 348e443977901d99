#version 450
// The built-in temporal anti-aliasing: the jittered colour of this frame is
// blended with the history reprojected along the motion vectors. History taps
// count only where they show the same surface (their stored depth against the
// depth this point had last frame), and the history is kept inside the
// colour range of the 3x3 neighbourhood so that disocclusions do not ghost.
//
// The mode word holds the diagnostics level in bits 0-7 and the variant bits
// in bits 8-12:
//   1  blend in tonemapped space
//   2  clip the history in YCoCg towards the neighbourhood box (else clamp
//      per RGB channel)
//   4  narrow the YCoCg box by the neighbourhood's variance
//   8  Gaussian-weighted current colour (else bilinear at the jittered position)
//   16 no history for nearer-than-expected taps of small motions

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Constants {
    vec2 jitter;
    uint reset_history;
    uint pad;
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
};

const uint kTonemappedBlend = 1u;
const uint kYCoCgClip = 2u;
const uint kVarianceBox = 4u;
const uint kGaussianCurrent = 8u;
const uint kStrictNearer = 16u;

ivec2 size;

float Luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}
vec3 Tonemap(vec3 c) {
    c = max(c, vec3(0.0));
    return c / (1.0 + Luma(c));
}
vec3 Untonemap(vec3 c) {
    return c / max(1.0 - Luma(c), 0.0001);
}
vec3 ToYCoCg(vec3 c) {
    return vec3(dot(c, vec3(0.25, 0.5, 0.25)), dot(c, vec3(0.5, 0.0, -0.5)),
                dot(c, vec3(-0.25, 0.5, -0.25)));
}
vec3 FromYCoCg(vec3 c) {
    return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}
bool Finite(vec3 c) {
    return !any(isnan(c)) && !any(isinf(c));
}

ivec2 Clamped(ivec2 q) {
    return clamp(q, ivec2(0), size - 1);
}
vec3 Colour(ivec2 q) {
    const vec3 c = texelFetch(color_tex, Clamped(q), 0).rgb;
    return Finite(c) ? c : vec3(0.0);
}
float Depth(ivec2 q) {
    return texelFetch(depth_tex, Clamped(q), 0).r;
}
vec3 BilinearColour(vec2 pos) {
    const ivec2 base = ivec2(floor(pos));
    const vec2 f = fract(pos);
    const vec3 top = mix(Colour(base), Colour(base + ivec2(1, 0)), f.x);
    const vec3 bottom = mix(Colour(base + ivec2(0, 1)), Colour(base + ivec2(1, 1)), f.x);
    return mix(top, bottom, f.y);
}

struct Neighbourhood {
    vec3 rgb_lo, rgb_hi;
    vec3 lo, hi; // YCoCg of the tonemapped colours
    vec3 sum, sum_sq;
    vec3 gauss;
    float gauss_weight;
};

Neighbourhood Gather(ivec2 centre, vec2 pos) {
    Neighbourhood n;
    n.rgb_lo = vec3(1e30);
    n.rgb_hi = vec3(-1e30);
    n.lo = vec3(1e30);
    n.hi = vec3(-1e30);
    n.sum = vec3(0.0);
    n.sum_sq = vec3(0.0);
    n.gauss = vec3(0.0);
    n.gauss_weight = 0.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = centre + ivec2(x, y);
            const vec3 c = Colour(q);
            n.rgb_lo = min(n.rgb_lo, c);
            n.rgb_hi = max(n.rgb_hi, c);
            const vec2 d = vec2(q) - pos;
            const float w = exp(-2.29 * dot(d, d));
            n.gauss += Tonemap(c) * w;
            n.gauss_weight += w;
            const vec3 v = ToYCoCg(Tonemap(c));
            n.lo = min(n.lo, v);
            n.hi = max(n.hi, v);
            n.sum += v;
            n.sum_sq += v * v;
        }
    }
    return n;
}

// The nearest depth around the centre, moved to pos along the local slope,
// and the texel it was found at.
float NearestDepth(ivec2 centre, vec2 pos, out ivec2 s) {
    s = Clamped(centre - ivec2(1));
    float depth = Depth(s);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = Clamped(centre + ivec2(x, y));
            const float z = Depth(q);
            if (z < depth) {
                depth = z;
                s = q;
            }
        }
    }
    if (!(depth < 1.0)) {
        return depth;
    }
    const float limit = max(2e-7, abs(proj.z - depth) * 0.1);
    vec2 slope;
    for (int axis = 0; axis < 2; ++axis) {
        const ivec2 step = axis == 0 ? ivec2(1, 0) : ivec2(0, 1);
        const float back = depth - Depth(s - step);
        const float ahead = Depth(s + step) - depth;
        const float d = abs(back) <= abs(ahead) ? back : ahead;
        slope[axis] = abs(d) > limit ? 0.0 : d;
    }
    return clamp(depth + dot(pos - vec2(s), slope), 0.0, 0.9999999);
}

// The depth the point at pixel p had in the previous frame; -1 when it was
// behind the previous camera.
float ExpectedDepth(ivec2 p, float depth) {
    if (depth >= 1.0) {
        return 1.0;
    }
    const vec2 uv = (vec2(p) + 0.5) / vec2(size);
    const vec2 sp = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
    const float z = proj.w / min(depth - proj.z, -0.0);
    const float pz = dot(previous_z, vec4(sp * z / proj.xy, z, 1.0));
    return pz <= 0.0 ? -1.0 : prev_proj.z + prev_proj.w / pz;
}

bool SameSurface(float a, float depth, float expected, vec2 motion, uint variant) {
    if (depth >= 1.0) {
        return a >= 1.0;
    }
    if (a < 1.0 && abs(a - expected) <= max(2e-7, abs(prev_proj.z - expected) * 0.02)) {
        return true;
    }
    return (variant & kStrictNearer) == 0u && length(motion) < 1.0 && a < expected &&
           expected < 1.0;
}

vec3 ClipToBox(vec3 sample_rgb, Neighbourhood n, float moving, uint variant) {
    if ((variant & kYCoCgClip) == 0u) {
        return clamp(sample_rgb, n.rgb_lo, n.rgb_hi);
    }
    vec3 lo = n.lo;
    vec3 hi = n.hi;
    if ((variant & kVarianceBox) != 0u) {
        const vec3 mean = n.sum / 9.0;
        const vec3 sigma = sqrt(max(n.sum_sq / 9.0 - mean * mean, vec3(0.0)));
        const float g = mix(1.25, 0.9, moving);
        lo = max(lo, mean - g * sigma);
        hi = min(hi, mean + g * sigma);
    }
    const vec3 centre = (lo + hi) * 0.5;
    const vec3 extent = max((hi - lo) * 0.5, vec3(1e-5));
    vec3 offset = ToYCoCg(Tonemap(sample_rgb)) - centre;
    const vec3 ratio = abs(offset / extent);
    const float largest = max(ratio.x, max(ratio.y, ratio.z));
    if (largest > 1.0) {
        offset /= largest;
    }
    return Untonemap(FromYCoCg(centre + offset));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    size = textureSize(color_tex, 0);
    const uint diag = pad & 255u;
    const uint variant = pad >> 8;

    const vec2 pos = vec2(p) + jitter;
    const ivec2 centre = clamp(ivec2(floor(pos + 0.5)), ivec2(0), size - 1);
    Neighbourhood n = Gather(centre, pos);
    const vec3 current = (variant & kGaussianCurrent) != 0u
                             ? Untonemap(n.gauss / n.gauss_weight)
                             : BilinearColour(pos);
    n.rgb_lo = min(n.rgb_lo, current);
    n.rgb_hi = max(n.rgb_hi, current);
    const vec3 current_v = ToYCoCg(Tonemap(current));
    n.lo = min(n.lo, current_v);
    n.hi = max(n.hi, current_v);

    ivec2 s;
    const float depth = NearestDepth(centre, pos, s);
    const vec2 motion = texelFetch(motion_tex, s, 0).xy;

    vec3 result = current;
    vec3 clipped = vec3(0.0);
    float weight = 0.0;
    const vec2 previous = vec2(p) + motion;
    const bool inside = all(greaterThanEqual(previous, vec2(0.0))) &&
                        all(lessThanEqual(previous, vec2(size - 1)));
    if (reset_history == 0u && !any(isnan(motion)) && !any(isinf(motion)) && inside) {
        const float expected = ExpectedDepth(p, depth);
        const ivec2 base = p + ivec2(floor(motion));
        const vec2 f = fract(motion);
        const vec4 tap_weights = vec4((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y),
                                      (1.0 - f.x) * f.y, f.x * f.y);
        vec3 history = vec3(0.0);
        float coverage = 0.0;
        for (int i = 0; i < 4; ++i) {
            const vec4 tap = texelFetch(history_tex, Clamped(base + ivec2(i & 1, i >> 1)), 0);
            if (SameSurface(tap.a, depth, expected, motion, variant) && Finite(tap.rgb)) {
                history += tap.rgb * tap_weights[i];
                coverage += tap_weights[i];
            }
        }
        if (expected >= 0.0 && coverage > 0.01) {
            const float moving = clamp(length(motion) / 8.0, 0.0, 1.0);
            clipped = ClipToBox(history / coverage, n, moving, variant);
            weight = mix(0.98, 0.85, moving) * coverage;
            result = (variant & kTonemappedBlend) != 0u
                         ? Untonemap(mix(Tonemap(current), Tonemap(clipped), weight))
                         : mix(current, clipped, weight);
        }
    }

    const vec3 shown = diag == 2u ? current : diag == 3u ? clipped : result;
    imageStore(result_img, p, vec4(shown, diag != 0u ? weight : 1.0));
    imageStore(next_history, p, vec4(result, depth));
    if (diag == 2u) {
        imageStore(diagnostic_img, p, vec4(texelFetch(history_tex, p, 0).rgb, length(motion)));
    } else if (diag != 0u) {
        imageStore(diagnostic_img, p, vec4(clipped, weight));
    }
}
