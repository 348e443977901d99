#version 450
// The reactive mask: how much the transparent and late passes changed each
// pixel of the opaque scene, relative to the brighter of the two colours.
// Small changes are ignored; large ones are capped.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2) uniform writeonly image2D reactive;

layout(push_constant) uniform Constants {
    float scale;
    float max_value;
    float threshold;
};

float MaxChannel(vec3 c) {
    return max(c.r, max(c.g, c.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(reactive)))) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const float change = MaxChannel(abs(after - before)) /
                         max(max(MaxChannel(after), MaxChannel(before)), 0.001);
    const float value = change * scale;
    const float mask = value < threshold ? 0.0 : min(value, max_value);
    imageStore(reactive, p, vec4(mask));
}
