#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Copies every sample of layer 0 of a multisampled image into a buffer:
// pixel by pixel in rows, each pixel's samples in order.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) uniform texture2DMS image;
layout(std430, set = 0, binding = 1) writeonly buffer Samples {
    vec4 samples[];
};

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const int count = textureSamples(image);
    const int first = (pixel.y * int(gl_NumWorkGroups.x) + pixel.x) * count;
    for (int i = 0; i < count; ++i) {
        samples[first + i] = texelFetch(image, pixel, i);
    }
}
