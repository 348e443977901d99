#version 450
// Writes the upscaled frame back into the game's scene colour, keeping the
// scene's alpha. Mode 1 shows the reactive mask in red over a darkened frame;
// mode 2 shows the motion vectors (red, green) and the moving objects (blue)
// over the frame's luma.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Constants {
    uint mode;
};

// The texel of a smaller image that covers scene pixel p.
ivec2 Covering(ivec2 p, ivec2 scene_size, ivec2 size) {
    return min(p * size / scene_size, size - 1);
}

vec3 MotionView(vec3 colour, ivec2 p, ivec2 scene_size) {
    const ivec2 motion_size = textureSize(motion, 0);
    const ivec2 s = Covering(p, scene_size, motion_size);
    const vec2 mv = texelFetch(motion, s, 0).xy;
    const bool object =
        textureSize(objects, 0) == motion_size && texelFetch(objects, s, 0).z > 0.99;
    const float luma = dot(min(colour, vec3(1.0)), vec3(0.3, 0.6, 0.1));
    return vec3(luma * 0.3) + vec3(clamp(abs(mv.x) / 8.0, 0.0, 1.0),
                                   clamp(abs(mv.y) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 scene_size = imageSize(scene);
    // Past the upscaled image there is nothing to write back: the scene's
    // own pixels stay, even where the 8x8 groups reach past the upscaled
    // image's edge.
    if (any(greaterThanEqual(p, scene_size)) || any(greaterThanEqual(p, imageSize(upscaled)))) {
        return;
    }
    const vec4 prior = imageLoad(scene, p);
    vec3 colour = imageLoad(upscaled, p).rgb;
    if (mode == 1u) {
        const float mask = imageLoad(reactive, Covering(p, scene_size, imageSize(reactive))).r;
        colour = mix(colour * 0.25, vec3(4.0, 0.0, 0.0), mask);
    } else if (mode == 2u) {
        colour = MotionView(colour, p, scene_size);
    }
    imageStore(scene, p, vec4(colour, prior.a));
}
