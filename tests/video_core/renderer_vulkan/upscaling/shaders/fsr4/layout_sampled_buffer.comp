#version 450
// Layout fixture: a sampled image at binding 0 (a model pass takes buffers only).
layout(local_size_x = 1) in;
layout(binding = 0) uniform texture2D picture;
layout(binding = 1, std430) buffer Words { uint words[]; } words;
layout(binding = 35) uniform sampler point;

void main() {
    words.words[0] = floatBitsToUint(texelFetch(sampler2D(picture, point), ivec2(0), 0).r);
}
