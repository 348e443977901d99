#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Collects the set bits of the fault bitmap, one invocation per 32-bit word,
// into the download slot: a counter of attempted appends, then the guest
// address of each faulting page from entry 1 on. Only the collected bits are
// cleared: pages past the slot's capacity stay set for the next pass.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};

layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};

layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    if (id >= fault_buffer.length()) {
        return;
    }
    uint word = fault_buffer[id];
    if (word == 0u) {
        return;
    }
    const uint base_bit = id * 32u;
    uint collected = 0u;
    while (word != 0u) {
        const uint store_index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            break;
        }
        const uint bit = findLSB(word);
        word &= ~(1u << bit);
        collected |= 1u << bit;
        const uint page = base_bit + bit;
        download_buffer[store_index] = uint64_t(page) << CACHING_PAGEBITS;
    }
    atomicAnd(fault_buffer[id], ~collected);
}
