#version 450

// Writes each invocation's index plus a push-constant base into a buffer.
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) writeonly buffer Words {
    uint words[];
};

layout(push_constant) uniform Base {
    uint base;
};

void main() {
    words[gl_GlobalInvocationID.x] = base + gl_GlobalInvocationID.x;
}
