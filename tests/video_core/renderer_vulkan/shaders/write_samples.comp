#version 450

// Writes every sample of a four-channel float multisampled image from a
// buffer laid out as read_samples.comp reads it.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform writeonly image2DMS image;
layout(std430, set = 0, binding = 1) readonly buffer Samples {
    vec4 samples[];
};

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const int count = imageSamples(image);
    const int first = (pixel.y * int(gl_NumWorkGroups.x) + pixel.x) * count;
    for (int i = 0; i < count; ++i) {
        imageStore(image, pixel, i, samples[first + i]);
    }
}
