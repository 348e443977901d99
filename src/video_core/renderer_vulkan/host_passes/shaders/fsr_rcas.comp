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
    f16vec3 hit_min = min(mn4, e) / (float16_t(4.0) * mx4);
    f16vec3 hit_max = (float16_t(1.0) - max(mx4, e)) / (float16_t(4.0) * mn4 - float16_t(4.0));
    f16vec3 lobe3 = max(-hit_min, hit_max);
    float16_t sharpness = float16_t(unpackHalf2x16(Const0.y).x);
    float16_t lobe = max(-kRcasLimit, min(Max3(lobe3.x, lobe3.y, lobe3.z), float16_t(0.0))) *
                     sharpness;
    lobe *= nz;
    float16_t rcp_l = RcpMedium(float16_t(4.0) * lobe + float16_t(1.0));
    f16vec3 color = (lobe * (b + d + h + f) + e) * rcp_l;
    StorePixel(ivec2(ip), color);
}
