#version 450
// FSR 1 robust contrast-adaptive sharpening, 16-bit path, with its noise
// attenuation: a cross-shaped lobe limited so that no channel leaves the
// range of its neighbours.
#extension GL_GOOGLE_include_directive : require
#include "fsr_common.glsl"

const float16_t kRcasLimit = float16_t(0.25 - 1.0 / 16.0);

f16vec3 Load(ivec2 p) {
    // Clamped on both sides: the image's edge repeats.
    ivec2 last = textureSize(InputTexture, 0) - ivec2(1);
    return f16vec3(texelFetch(InputTexture, clamp(p, ivec2(0), last), 0).rgb);
}

float16_t Luma2(f16vec3 c) {
    return c.b * float16_t(0.5) + (c.r * float16_t(0.5) + c.g);
}

// The larger of the two limits of one channel: how far the ring may pull the
// centre before it leaves [0, 1]. A limit whose ratio is 0/0 (a black ring
// for the lower, a white one for the upper) does not bind.
float16_t Lobe(float16_t mn4, float16_t mx4, float16_t e) {
    float16_t min_num = min(mn4, e);
    float16_t min_den = float16_t(4.0) * mx4;
    float16_t max_num = float16_t(1.0) - max(mx4, e);
    float16_t max_den = float16_t(4.0) * mn4 - float16_t(4.0);
    bool min_open = min_num == float16_t(0.0) && min_den == float16_t(0.0);
    bool max_open = max_num == float16_t(0.0) && max_den == float16_t(0.0);
    if (min_open && max_open) {
        return float16_t(0.0);
    }
    if (min_open) {
        return max_num / max_den;
    }
    if (max_open) {
        return -(min_num / min_den);
    }
    return max(-(min_num / min_den), max_num / max_den);
}

void ProcessPixel(uvec2 ip) {
    //    b
    //  d e f
    //    h
    ivec2 sp = ivec2(ip);
    f16vec3 b = Load(sp + ivec2(0, -1));
    f16vec3 d = Load(sp + ivec2(-1, 0));
    f16vec3 e = Load(sp);
    f16vec3 f = Load(sp + ivec2(1, 0));
    f16vec3 h = Load(sp + ivec2(0, 1));
    float16_t b_l = Luma2(b), d_l = Luma2(d), e_l = Luma2(e), f_l = Luma2(f), h_l = Luma2(h);
    float16_t nz = float16_t(0.25) * (b_l + d_l + f_l + h_l) - e_l;
    float16_t range = Max3(Max3(b_l, d_l, e_l), f_l, h_l) - Min3(Min3(b_l, d_l, e_l), f_l, h_l);
    nz = clamp(abs(nz) * RcpMedium(range), float16_t(0.0), float16_t(1.0));
    nz = float16_t(-0.5) * nz + float16_t(1.0);

    f16vec3 mn4 = min(Min3(b, d, f), h);
    f16vec3 mx4 = max(Max3(b, d, f), h);
    f16vec3 lobe3 = f16vec3(Lobe(mn4.r, mx4.r, e.r), Lobe(mn4.g, mx4.g, e.g),
                            Lobe(mn4.b, mx4.b, e.b));
    float16_t sharpness = float16_t(unpackHalf2x16(Const0.y).x);
    float16_t lobe = max(-kRcasLimit, min(Max3(lobe3.x, lobe3.y, lobe3.z), float16_t(0.0))) *
                     sharpness;
    lobe *= nz;
    float16_t rcp_l = RcpMedium(float16_t(4.0) * lobe + float16_t(1.0));
    f16vec3 color = (lobe * (b + d + h + f) + e) * rcp_l;
    StorePixel(ivec2(ip), color);
}
