#version 450

// Reads two buffers of `count` words each into one: first, then second.
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer First {
    uint first[];
};
layout(std430, set = 0, binding = 1) readonly buffer Second {
    uint second[];
};
layout(std430, set = 0, binding = 2) writeonly buffer Joined {
    uint joined[];
};

layout(push_constant) uniform Count {
    uint count;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < count) {
        joined[i] = first[i];
        joined[count + i] = second[i];
    }
}
