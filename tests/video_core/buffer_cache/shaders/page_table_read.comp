#version 450
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Reads `count` guest words from `guest_address` on, the way translated
// shaders reach guest memory: through the device-address page table.
layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 8) readonly buffer PageTable {
    uint64_t entries[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Word {
    uint value;
};

layout(std430, set = 0, binding = 0) writeonly buffer Out {
    uint words[];
};

layout(push_constant) uniform Args {
    PageTable page_table;
    uint64_t guest_address;
    uint block_shift;
    uint count;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    const uint64_t address = guest_address + uint64_t(i) * 4;
    const uint64_t entry = page_table.entries[uint(address >> block_shift)];
    const uint64_t offset = address & ((uint64_t(1) << block_shift) - 1);
    words[i] = entry == 0 ? 0xDEADDEADu : Word(entry + offset).value;
}
