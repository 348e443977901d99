#version 450
// FSR 1 edge-adaptive spatial upsampling, 16-bit path: a 12-tap kernel
// around the source position, shaped along the local luma gradient.
#extension GL_GOOGLE_include_directive : require
#include "fsr_common.glsl"

f16vec4 GatherR(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 0));
}
f16vec4 GatherG(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 1));
}
f16vec4 GatherB(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 2));
}

// Adds the direction and length of one bilinear corner:
//     a
//   b c d
//     e
void SetCorner(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t la, float16_t lb,
               float16_t lc, float16_t ld, float16_t le) {
    float16_t dc = ld - lc;
    float16_t cb = lc - lb;
    float16_t len_x = RcpLow(max(abs(dc), abs(cb)));
    float16_t dir_x = ld - lb;
    dir.x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, float16_t(0.0), float16_t(1.0));
    len_x *= len_x;
    len += len_x * w;
    float16_t ec = le - lc;
    float16_t ca = lc - la;
    float16_t len_y = RcpLow(max(abs(ec), abs(ca)));
    float16_t dir_y = le - la;
    dir.y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, float16_t(0.0), float16_t(1.0));
    len_y *= len_y;
    len += len_y * w;
}

void Tap(inout f16vec3 acc_color, inout float16_t acc_weight, f16vec2 offset, f16vec2 dir,
         f16vec2 len, float16_t lob, float16_t clp, f16vec3 color) {
    f16vec2 v = f16vec2(offset.x * dir.x + offset.y * dir.y, offset.x * -dir.y + offset.y * dir.x);
    v *= len;
    float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    // Lanczos 2 approximated by two polynomials.
    float16_t wb = float16_t(2.0 / 5.0) * d2 - float16_t(1.0);
    float16_t wa = lob * d2 - float16_t(1.0);
    wb *= wb;
    wa *= wa;
    wb = float16_t(25.0 / 16.0) * wb - float16_t(25.0 / 16.0 - 1.0);
    float16_t w = wb * wa;
    acc_color += color * w;
    acc_weight += w;
}

void ProcessPixel(uvec2 ip) {
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    vec2 fp = floor(pp);
    pp -= fp;
    f16vec2 ppp = f16vec2(pp);
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    f16vec4 bczz_r = GatherR(p0), bczz_g = GatherG(p0), bczz_b = GatherB(p0);
    f16vec4 ijfe_r = GatherR(p1), ijfe_g = GatherG(p1), ijfe_b = GatherB(p1);
    f16vec4 klhg_r = GatherR(p2), klhg_g = GatherG(p2), klhg_b = GatherB(p2);
    f16vec4 zzon_r = GatherR(p3), zzon_g = GatherG(p3), zzon_b = GatherB(p3);
    f16vec4 bczz_l = bczz_b * float16_t(0.5) + (bczz_r * float16_t(0.5) + bczz_g);
    f16vec4 ijfe_l = ijfe_b * float16_t(0.5) + (ijfe_r * float16_t(0.5) + ijfe_g);
    f16vec4 klhg_l = klhg_b * float16_t(0.5) + (klhg_r * float16_t(0.5) + klhg_g);
    f16vec4 zzon_l = zzon_b * float16_t(0.5) + (zzon_r * float16_t(0.5) + zzon_g);
    float16_t b_l = bczz_l.x, c_l = bczz_l.y;
    float16_t i_l = ijfe_l.x, j_l = ijfe_l.y, f_l = ijfe_l.z, e_l = ijfe_l.w;
    float16_t k_l = klhg_l.x, l_l = klhg_l.y, h_l = klhg_l.z, g_l = klhg_l.w;
    float16_t o_l = zzon_l.z, n_l = zzon_l.w;

    f16vec2 dir = f16vec2(0.0);
    float16_t len = float16_t(0.0);
    float16_t one = float16_t(1.0);
    SetCorner(dir, len, (one - ppp.x) * (one - ppp.y), b_l, e_l, f_l, g_l, j_l);
    SetCorner(dir, len, ppp.x * (one - ppp.y), c_l, f_l, g_l, h_l, k_l);
    SetCorner(dir, len, (one - ppp.x) * ppp.y, f_l, i_l, j_l, k_l, n_l);
    SetCorner(dir, len, ppp.x * ppp.y, g_l, j_l, k_l, l_l, o_l);

    f16vec2 dir2 = dir * dir;
    float16_t dir_r = dir2.x + dir2.y;
    bool zero = dir_r < float16_t(1.0 / 32768.0);
    dir_r = zero ? one : RsqLow(dir_r);
    dir.x = zero ? one : dir.x;
    dir *= dir_r;
    len = len * float16_t(0.5);
    len *= len;
    float16_t stretch = (dir.x * dir.x + dir.y * dir.y) * RcpLow(max(abs(dir.x), abs(dir.y)));
    f16vec2 len2 = f16vec2(one + (stretch - one) * len, one - float16_t(0.5) * len);
    float16_t lob = float16_t(0.5) + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    float16_t clp = RcpLow(lob);

    f16vec3 b = f16vec3(bczz_r.x, bczz_g.x, bczz_b.x), c = f16vec3(bczz_r.y, bczz_g.y, bczz_b.y);
    f16vec3 i = f16vec3(ijfe_r.x, ijfe_g.x, ijfe_b.x), j = f16vec3(ijfe_r.y, ijfe_g.y, ijfe_b.y);
    f16vec3 f = f16vec3(ijfe_r.z, ijfe_g.z, ijfe_b.z), e = f16vec3(ijfe_r.w, ijfe_g.w, ijfe_b.w);
    f16vec3 k = f16vec3(klhg_r.x, klhg_g.x, klhg_b.x), l = f16vec3(klhg_r.y, klhg_g.y, klhg_b.y);
    f16vec3 h = f16vec3(klhg_r.z, klhg_g.z, klhg_b.z), g = f16vec3(klhg_r.w, klhg_g.w, klhg_b.w);
    f16vec3 o = f16vec3(zzon_r.z, zzon_g.z, zzon_b.z), n = f16vec3(zzon_r.w, zzon_g.w, zzon_b.w);
    f16vec3 min4 = min(Min3(f, g, j), k);
    f16vec3 max4 = max(Max3(f, g, j), k);

    f16vec3 acc_color = f16vec3(0.0);
    float16_t acc_weight = float16_t(0.0);
    Tap(acc_color, acc_weight, f16vec2(0.0, -1.0) - ppp, dir, len2, lob, clp, b);
    Tap(acc_color, acc_weight, f16vec2(1.0, -1.0) - ppp, dir, len2, lob, clp, c);
    Tap(acc_color, acc_weight, f16vec2(-1.0, 1.0) - ppp, dir, len2, lob, clp, i);
    Tap(acc_color, acc_weight, f16vec2(0.0, 1.0) - ppp, dir, len2, lob, clp, j);
    Tap(acc_color, acc_weight, f16vec2(0.0, 0.0) - ppp, dir, len2, lob, clp, f);
    Tap(acc_color, acc_weight, f16vec2(-1.0, 0.0) - ppp, dir, len2, lob, clp, e);
    Tap(acc_color, acc_weight, f16vec2(1.0, 1.0) - ppp, dir, len2, lob, clp, k);
    Tap(acc_color, acc_weight, f16vec2(2.0, 1.0) - ppp, dir, len2, lob, clp, l);
    Tap(acc_color, acc_weight, f16vec2(2.0, 0.0) - ppp, dir, len2, lob, clp, h);
    Tap(acc_color, acc_weight, f16vec2(1.0, 0.0) - ppp, dir, len2, lob, clp, g);
    Tap(acc_color, acc_weight, f16vec2(1.0, 2.0) - ppp, dir, len2, lob, clp, o);
    Tap(acc_color, acc_weight, f16vec2(0.0, 2.0) - ppp, dir, len2, lob, clp, n);
    f16vec3 color = min(max4, max(min4, acc_color * (one / acc_weight)));
    StorePixel(ivec2(ip), color);
}
