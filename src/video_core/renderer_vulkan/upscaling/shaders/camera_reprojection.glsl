// The camera reprojection both camera-motion passes share: the push-constant
// block and the motion of a pixel through the camera alone.

layout(push_constant) uniform Constants {
    // Rows of the map from this frame's view space to the previous frame's.
    vec4 reproject[3];
    // x scale, y scale, depth A, depth B (view depth = B / (depth - A)).
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

struct CameraPixel {
    float depth;
    vec2 uv;
    vec2 scene_uv;
    bool sky;
    float z;
    // Pixels from the pixel to where it was in the previous frame.
    vec2 motion;
};

CameraPixel CameraPath(ivec2 p, float depth) {
    CameraPixel pixel;
    pixel.depth = depth;
    pixel.uv = (vec2(p) + 0.5) / size;
    pixel.scene_uv = pixel.uv - jitter / size;
    vec2 d = vec2(2.0 * pixel.scene_uv.x - 1.0, 1.0 - 2.0 * pixel.scene_uv.y);
    pixel.sky = depth >= 1.0;
    pixel.z = pixel.sky ? 1.0 : proj.w / min(depth - proj.z, -1e-8);
    // A sky pixel is a direction: only the rotation moves it.
    vec4 view = vec4(d.x * pixel.z / proj.x, d.y * pixel.z / proj.y, pixel.z,
                     pixel.sky ? 0.0 : 1.0);
    vec3 prev_view = vec3(dot(reproject[0], view), dot(reproject[1], view),
                          dot(reproject[2], view));
    vec2 e = vec2(prev_view.x * prev_proj.x, prev_view.y * prev_proj.y) / max(prev_view.z, 1e-4);
    vec2 prev_uv = vec2(0.5 * e.x + 0.5, 0.5 - 0.5 * e.y);
    pixel.motion = (prev_uv - pixel.scene_uv) * size;
    return pixel;
}

bool Finite(vec2 v) {
    return !any(isnan(v)) && !any(isinf(v));
}
