#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

// The camera-motion debug view, drawn over the displayed frame: motion tinted
// over the frame (0), raw depth (1), linear view depth (2), the previous
// frame fetched through the motion (3), or its difference from this frame
// times 4 (4). Each frame's picture is kept for the next one's modes 3 and 4.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform image2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "camera_reprojection.glsl"

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 extent = ivec2(size);
    if (p.x >= extent.x || p.y >= extent.y) {
        return;
    }
    CameraPixel pixel = CameraPath(p, texelFetch(depth_tex, p, 0).x);
    vec4 current = imageLoad(color_img, p);
    next_frame[p.y * extent.x + p.x] = packUnorm4x8(current);

    if (mode == 3u || mode == 4u) {
        ivec2 prev_pixel = ivec2(floor(pixel.uv * size + pixel.motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (all(greaterThanEqual(prev_pixel, ivec2(0))) && all(lessThan(prev_pixel, extent))) {
            prev = unpackUnorm4x8(prev_frame[prev_pixel.y * extent.x + prev_pixel.x]);
        }
        vec3 shown = mode == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        imageStore(color_img, p, vec4(shown, current.a));
    } else if (mode == 1u) {
        float depth = pixel.depth;
        imageStore(color_img, p, vec4(fract(depth * 4.0), depth, depth < 0.0 ? 1.0 : 0.0, 1.0));
    } else if (mode == 2u) {
        float v = pixel.z / 50.0;
        imageStore(color_img, p, vec4(fract(v * 4.0), v, v < 0.0 ? 1.0 : 0.0, 1.0));
    } else {
        vec3 tint = pixel.sky ? vec3(0.0, 0.0, 0.3) : vec3(0.5 + pixel.motion / 128.0, 0.5);
        imageStore(color_img, p, vec4(mix(current.rgb, tint, 0.75), current.a));
    }
}
