#version 450
// The stand-in frame interpolation over the interpolation rectangle: the mean
// of the previous and the current source, or the current alone when there is
// no previous one to trust.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D current_source;
layout(set = 0, binding = 1) uniform texture2D previous_source;
layout(set = 0, binding = 2) uniform writeonly image2D interpolated_output;

layout(push_constant) uniform Constants {
    ivec2 rect_offset;
    uvec2 rect_size;
    uint blend;
};

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(p, rect_size))) {
        return;
    }
    const ivec2 texel = rect_offset + ivec2(p);
    const vec4 current = texelFetch(current_source, texel, 0);
    vec4 result = current;
    if (blend != 0) {
        result = (texelFetch(previous_source, texel, 0) + current) * 0.5;
    }
    imageStore(interpolated_output, texel, result);
}
