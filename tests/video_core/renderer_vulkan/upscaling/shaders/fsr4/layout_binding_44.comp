#version 450
// Layout fixture: a sampled image at binding 44, past the last binding.
layout(local_size_x = 1) in;
layout(binding = 44) uniform texture2D picture;
layout(binding = 35) uniform sampler point;
layout(binding = 21, r32f) uniform writeonly image2D result;

void main() {
    imageStore(result, ivec2(0), texelFetch(sampler2D(picture, point), ivec2(0), 0));
}
