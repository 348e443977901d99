#version 450
// Test post pass: the pre-pass output with the model passes' last word as
// alpha into the target (output or sharpening input) and the colour history;
// the history pair's next image counts the frames.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 9) uniform texture2D pre_output;
layout(binding = 35) uniform sampler point;
layout(binding = 22, rgba16f) uniform writeonly image2D colour_history;
layout(binding = 23, rgba16f) uniform writeonly image2D target;
layout(binding = 27, rgba8) uniform writeonly image2D history_next;
layout(binding = 32, std430) buffer Scratch { uint words[]; } scratch;
layout(binding = 43, std140) uniform Main { uvec4 head[6]; uvec2 tail; } main_block;

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (all(lessThan(pixel, imageSize(target)))) {
        const vec4 colour = texelFetch(sampler2D(pre_output, point), pixel, 0);
        imageStore(target, pixel, vec4(colour.rgb, float(scratch.words[1036])));
        imageStore(colour_history, pixel, colour);
    }
    if (pixel == ivec2(0)) {
        imageStore(history_next, pixel, vec4(float(scratch.words[1040] + 1) / 255.0));
        scratch.words[1042] = main_block.head[5].w;
    }
}
