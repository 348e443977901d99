#version 450
// Test auto-exposure pass: the staged pre-exposure becomes the exposure.
layout(local_size_x = 1) in;
layout(binding = 0) uniform texture2D colour;
layout(binding = 35) uniform sampler point;
layout(binding = 21, r32ui) uniform writeonly uimage2D counter;
layout(binding = 22, r32f) uniform writeonly image2D luminance;
layout(binding = 23, r32f) uniform writeonly image2D exposure;
layout(binding = 43, std140) uniform Spd { uvec4 words[2]; } spd;

void main() {
    if (any(notEqual(gl_GlobalInvocationID, uvec3(0)))) {
        return;
    }
    imageStore(counter, ivec2(0), uvec4(spd.words[0].y));
    imageStore(luminance, ivec2(0), texelFetch(sampler2D(colour, point), ivec2(0), 0));
    imageStore(exposure, ivec2(0), vec4(uintBitsToFloat(spd.words[1].z)));
    imageStore(exposure, ivec2(1, 0), vec4(float(spd.words[0].x)));
}
