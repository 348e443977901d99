#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Runs once per sample: sample i takes channel i of the colour texel under it.

layout(binding = 0) uniform texture2D color;

layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 texel = texelFetch(color, coord, 0);
    gl_FragDepth = texel[gl_SampleID];
}
