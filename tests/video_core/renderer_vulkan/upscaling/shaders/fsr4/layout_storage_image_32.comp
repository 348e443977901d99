#version 450
// Layout fixture: a storage image at binding 32 (a storage buffer's place in
// most image passes, a storage image in the sharpening pass).
layout(local_size_x = 1) in;
layout(binding = 32, rgba8) uniform writeonly image2D result;

void main() {
    imageStore(result, ivec2(0), vec4(1.0));
}
