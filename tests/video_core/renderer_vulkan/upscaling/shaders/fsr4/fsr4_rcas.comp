#version 450
// Test sharpening pass: the sharpening input's red and green, and the half
// pair of its constant block in blue and alpha.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 18) uniform texture2D sharpen_input;
layout(binding = 35) uniform sampler point;
layout(binding = 32, rgba16f) uniform writeonly image2D result;
layout(binding = 43, std140) uniform Rcas { uvec4 words[2]; } rcas;

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(result)))) {
        return;
    }
    const vec4 colour = texelFetch(sampler2D(sharpen_input, point), pixel, 0);
    imageStore(result, pixel, vec4(colour.rg, unpackHalf2x16(rcas.words[0].y)));
}
