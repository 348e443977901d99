#version 450
// Layout fixture: two sampled images on binding 7.
layout(local_size_x = 1) in;
layout(binding = 7) uniform texture2D first;
layout(binding = 7) uniform texture2D second;
layout(binding = 35) uniform sampler point;
layout(binding = 21, r32f) uniform writeonly image2D result;

void main() {
    imageStore(result, ivec2(0), texelFetch(sampler2D(first, point), ivec2(0), 0) +
                                     texelFetch(sampler2D(second, point), ivec2(0), 0));
}
