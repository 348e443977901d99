// Contrast-adaptive sharpening of HDR colour: FSR 1's robust contrast-adaptive
// sharpening (RCAS, with its noise attenuation) runs on the colours scaled
// into [0, 1] by the brightest of the cross, and the result is blended with
// the centre by the strength. Strengths above 1 extrapolate past RCAS.
// The includer defines RESULT_FORMAT, the storage format of the target.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;
layout(set = 0, binding = 1, RESULT_FORMAT) uniform writeonly image2D result_img;

layout(push_constant) uniform Constants {
    float strength;
};

const float kRcasLimit = 0.25 - 1.0 / 16.0;

vec3 Load(ivec2 p) {
    const ivec2 last = imageSize(resolved_img) - ivec2(1);
    return max(imageLoad(resolved_img, clamp(p, ivec2(0), last)).rgb, vec3(0.0));
}

float MaxChannel(vec3 c) {
    return max(c.r, max(c.g, c.b));
}

float Luma2(vec3 c) {
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

// The larger of the two limits of one channel: how far the ring may pull the
// centre before it leaves [0, 1]. A limit whose ratio is 0/0 (a black ring
// for the lower, a white one for the upper) does not bind.
float Lobe(float mn4, float mx4, float e) {
    const float min_num = min(mn4, e);
    const float min_den = 4.0 * mx4;
    const float max_num = 1.0 - max(mx4, e);
    const float max_den = 4.0 * mn4 - 4.0;
    const bool min_open = min_num == 0.0 && min_den == 0.0;
    const bool max_open = max_num == 0.0 && max_den == 0.0;
    if (min_open && max_open) {
        return 0.0;
    }
    if (min_open) {
        return max_num / max_den;
    }
    if (max_open) {
        return -(min_num / min_den);
    }
    return max(-(min_num / min_den), max_num / max_den);
}

//    b
//  d e f
//    h
vec3 Rcas(vec3 b, vec3 d, vec3 e, vec3 f, vec3 h, float sharpness) {
    const float b_l = Luma2(b), d_l = Luma2(d), e_l = Luma2(e), f_l = Luma2(f), h_l = Luma2(h);
    const float range = max(max(max(b_l, d_l), max(e_l, f_l)), h_l) -
                        min(min(min(b_l, d_l), min(e_l, f_l)), h_l);
    const float nz_raw = 0.25 * (b_l + d_l + f_l + h_l) - e_l;
    const float nz = 1.0 - 0.5 * (range > 0.0 ? clamp(abs(nz_raw) / range, 0.0, 1.0) : 0.0);

    const vec3 mn4 = min(min(b, d), min(f, h));
    const vec3 mx4 = max(max(b, d), max(f, h));
    const vec3 lobe3 = vec3(Lobe(mn4.r, mx4.r, e.r), Lobe(mn4.g, mx4.g, e.g),
                            Lobe(mn4.b, mx4.b, e.b));
    const float lobe = max(-kRcasLimit, min(MaxChannel(lobe3), 0.0)) * sharpness * nz;
    return (lobe * (b + d + h + f) + e) / (4.0 * lobe + 1.0);
}

vec3 Sharpen(ivec2 p, float amount) {
    const vec3 e = Load(p);
    if (amount == 0.0) {
        return e;
    }
    const vec3 b = Load(p + ivec2(0, -1));
    const vec3 d = Load(p + ivec2(-1, 0));
    const vec3 f = Load(p + ivec2(1, 0));
    const vec3 h = Load(p + ivec2(0, 1));
    const vec3 peak = max(max(max(b, d), max(f, h)), e);
    const vec3 low = min(min(min(b, d), min(f, h)), e);
    const float scale = max(1.0, MaxChannel(peak));
    if (all(lessThanEqual(peak - low, vec3(1e-6 * scale)))) {
        return e;
    }
    const float sharpness = exp2(-2.0 * (1.0 - min(amount, 1.0)));
    const vec3 rcas = Rcas(b / scale, d / scale, e / scale, f / scale, h / scale, sharpness);
    return clamp(mix(e, rcas * scale, amount), vec3(0.0), vec3(scale));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    imageStore(result_img, p, vec4(Sharpen(p, clamp(strength, 0.0, 2.0)), 1.0));
}
