#version 450
// Test pre pass: copies the colour into the pre-pass output, and its constant
// blocks, the history pair's last value and the exposure into scratch words.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 3) uniform texture2D colour;
layout(binding = 4) uniform texture2D history;
layout(binding = 6) uniform texture2D exposure;
layout(binding = 35) uniform sampler point;
layout(binding = 24, rgba16f) uniform writeonly image2D pre_output;
layout(binding = 32, std430) buffer Scratch { uint words[]; } scratch;
layout(binding = 43, std140) uniform Main { uvec4 head[6]; uvec2 tail; } main_block;
layout(binding = 34, std140) uniform Weights { uvec4 words[64]; } weights;

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const vec2 render_over_output = uintBitsToFloat(main_block.head[1].xy);
    if (all(lessThan(pixel, imageSize(pre_output)))) {
        const ivec2 source = ivec2(vec2(pixel) * render_over_output);
        imageStore(pre_output, pixel, texelFetch(sampler2D(colour, point), source, 0));
    }
    if (gl_GlobalInvocationID.x != 0 || gl_GlobalInvocationID.y != 0) {
        return;
    }
    for (int word = 0; word < 24; ++word) {
        scratch.words[word] = main_block.head[word / 4][word % 4];
    }
    scratch.words[24] = main_block.tail.x;
    scratch.words[25] = main_block.tail.y;
    for (int word = 0; word < 256; ++word) {
        scratch.words[32 + word] = weights.words[word / 4][word % 4];
    }
    scratch.words[1024] = main_block.head[4].x;
    const float last = texelFetch(sampler2D(history, point), ivec2(0), 0).r;
    scratch.words[1040] = uint(round(last * 255.0));
    scratch.words[1041] = floatBitsToUint(texelFetch(sampler2D(exposure, point), ivec2(0), 0).r);
}
