#version 450

// Many dword copies between two buffers in one dispatch: workgroup g copies
// region g, its 64 invocations striding over the region's dwords.
layout(local_size_x = 64) in;

layout(push_constant) uniform Count {
    uint count;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

// x: source dword, y: destination dword, z: dwords, w: unused.
layout(std430, set = 0, binding = 2) readonly buffer Regions {
    uvec4 regions[];
};

void main() {
    const uint group = gl_WorkGroupID.x;
    if (group >= count) {
        return;
    }
    const uvec4 region = regions[group];
    for (uint i = gl_LocalInvocationID.x; i < region.z; i += 64u) {
        dst[region.y + i] = src[region.x + i];
    }
}
