// Shared by the EASU and RCAS passes: the interface, the constants and the
// 8x8 remap that lets one 64-wide workgroup cover a 16x16 tile.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

uvec2 RemapLane8x8(uint lane) {
    return uvec2(bitfieldInsert(bitfieldExtract(lane, 2, 3), lane, 0, 1),
                 bitfieldInsert(bitfieldExtract(lane, 3, 3), bitfieldExtract(lane, 1, 2), 0, 2));
}

float16_t Min3(float16_t a, float16_t b, float16_t c) {
    return min(a, min(b, c));
}
float16_t Max3(float16_t a, float16_t b, float16_t c) {
    return max(a, max(b, c));
}
f16vec3 Min3(f16vec3 a, f16vec3 b, f16vec3 c) {
    return min(a, min(b, c));
}
f16vec3 Max3(f16vec3 a, f16vec3 b, f16vec3 c) {
    return max(a, max(b, c));
}

// Approximate reciprocals on the half-precision bit pattern.
uint HalfBits(float16_t a) {
    return packFloat2x16(f16vec2(a, float16_t(0.0)));
}
float16_t HalfFromBits(uint bits) {
    return unpackFloat2x16(bits & 0xffffu).x;
}
float16_t RcpLow(float16_t a) {
    return HalfFromBits(0x7784u - HalfBits(a));
}
float16_t RsqLow(float16_t a) {
    return HalfFromBits(0x59a3u - (HalfBits(a) >> 1));
}
float16_t RcpMedium(float16_t a) {
    float16_t b = HalfFromBits(0x778du - HalfBits(a));
    return b * (-b * a + float16_t(2.0));
}

void StorePixel(ivec2 pos, f16vec3 color) {
    if (Sample.x == 1u) {
        color *= color;
    }
    imageStore(OutputTexture, pos, vec4(vec3(color), 1.0));
}

void ProcessPixel(uvec2 pos);

void main() {
    uvec2 pos = RemapLane8x8(gl_LocalInvocationID.x) + gl_WorkGroupID.xy * 16u;
    ProcessPixel(pos);
    pos.x += 8u;
    ProcessPixel(pos);
    pos.y += 8u;
    ProcessPixel(pos);
    pos.x -= 8u;
    ProcessPixel(pos);
}
