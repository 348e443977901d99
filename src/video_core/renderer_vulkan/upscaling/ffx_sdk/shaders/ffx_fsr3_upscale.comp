#version 450
// The stand-in temporal upscale, one pass: a jittered bilinear tap of the
// render-resolution colour, blended with the reprojected history after the
// history is clamped to the colour's 3x3 neighbourhood. The result goes to the
// output and to the history the next frame reads.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D colour_input;
layout(set = 0, binding = 1) uniform texture2D motion_input;
layout(set = 0, binding = 2) uniform texture2D reactive_input;
layout(set = 0, binding = 3) uniform texture2D history_input;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D history_output;
layout(set = 0, binding = 5) uniform writeonly image2D upscaled_output;

layout(push_constant) uniform Constants {
    uvec2 render_size;
    uvec2 upscale_size;
    vec2 jitter;
    vec2 motion_scale;
    uint reset;
    uint has_reactive;
};

const float kHistoryWeight = 0.9;

vec4 Fetch(texture2D source, ivec2 texel, ivec2 size) {
    return texelFetch(source, clamp(texel, ivec2(0), size - 1), 0);
}

// Bilinear at a position in texel units (texel i centred on i), each tap
// clamped to the image.
vec4 Bilinear(texture2D source, vec2 position, ivec2 size) {
    const vec2 base = floor(position);
    const vec2 f = position - base;
    const ivec2 i = ivec2(base);
    const vec4 top = mix(Fetch(source, i, size), Fetch(source, i + ivec2(1, 0), size), f.x);
    const vec4 bottom =
        mix(Fetch(source, i + ivec2(0, 1), size), Fetch(source, i + ivec2(1, 1), size), f.x);
    return mix(top, bottom, f.y);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 render = ivec2(render_size);
    const ivec2 upscale = ivec2(upscale_size);
    if (any(greaterThanEqual(p, upscale))) {
        return;
    }
    const vec2 to_render = vec2(render) / vec2(upscale);
    const vec4 colour = Bilinear(colour_input, (vec2(p) + 0.5) * to_render - 0.5 + jitter, render);
    vec4 result = colour;
    if (reset == 0) {
        const ivec2 nearest = clamp(ivec2(floor((vec2(p) + 0.5) * to_render)), ivec2(0), render - 1);
        const vec2 motion = texelFetch(motion_input, nearest, 0).xy * motion_scale;
        const vec2 tap = vec2(p) + motion * vec2(upscale) / vec2(render);
        const bool inside = all(greaterThanEqual(tap, vec2(0.0))) &&
                            all(lessThanEqual(tap, vec2(upscale - 1)));
        if (inside) {
            vec4 low = vec4(1e30);
            vec4 high = vec4(-1e30);
            for (int y = -1; y <= 1; ++y) {
                for (int x = -1; x <= 1; ++x) {
                    const vec4 neighbour = Fetch(colour_input, nearest + ivec2(x, y), render);
                    low = min(low, neighbour);
                    high = max(high, neighbour);
                }
            }
            const vec4 history = clamp(Bilinear(history_input, tap, upscale), low, high);
            const float reactive =
                has_reactive != 0 ? texelFetch(reactive_input, nearest, 0).r : 0.0;
            result = mix(colour, history, kHistoryWeight * (1.0 - reactive));
        }
    }
    imageStore(history_output, p, result);
    imageStore(upscaled_output, p, result);
}
