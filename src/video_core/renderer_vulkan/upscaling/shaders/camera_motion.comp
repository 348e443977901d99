#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

// Motion vectors of the scene in pixels: from the camera, the game's velocity
// reprojection or the object-motion image, by mode (0 camera, 1 camera with
// object motion over it, 2 velocity reprojection, 3 none, 4 velocity
// reprojection with object motion over it).

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(set = 0, binding = 2) uniform texture2D object_tex;

#include "camera_reprojection.glsl"

bool InsideObjectImage(ivec2 p) {
    return all(lessThan(p, textureSize(object_tex, 0)));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    CameraPixel pixel = CameraPath(p, texelFetch(depth_tex, p, 0).x);
    vec2 result = pixel.motion;
    float depth = pixel.depth;

    if (mode == 2u || mode == 4u) {
        vec2 uv = pixel.scene_uv;
        float view_z = prev_proj.y / (depth - prev_proj.x);
        vec4 view_pos = vec4(view_z * (proj.x * uv.x + proj.z), view_z * (proj.y * uv.y + proj.w),
                             view_z, 1.0);
        vec3 clip = vec3(dot(reproject[0], view_pos), dot(reproject[1], view_pos),
                         dot(reproject[2], view_pos));
        vec2 previous_uv = vec2(0.5 * clip.x / clip.z + 0.5, 0.5 - 0.5 * clip.y / clip.z);
        result = (previous_uv - uv) * size;
        if (!Finite(result)) {
            result = vec2(0.0);
        }
        if (mode == 4u && !pixel.sky && InsideObjectImage(p)) {
            vec4 o = texelFetch(object_tex, p, 0);
            float object_z = prev_proj.y / (o.w - prev_proj.x);
            if (o.z > 0.99 && Finite(o.xy) &&
                abs(object_z - view_z) <= 0.01 * abs(view_z) + 0.001) {
                result = o.xy;
            }
        }
    } else if (mode == 3u) {
        result = vec2(0.0);
    } else if (mode == 1u && InsideObjectImage(p)) {
        vec4 o = texelFetch(object_tex, p, 0);
        float threshold = max(2e-7, (proj.z - depth) * 0.01);
        if (o.z > 0.99 && abs(o.w - depth) < threshold && Finite(o.xy)) {
            result = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(result, 0.0, 0.0));
}
