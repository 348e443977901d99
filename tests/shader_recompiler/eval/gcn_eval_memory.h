#pragma once

#include <array>
#include <map>

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {

// The memory behind the evaluator's buffer and image operations. Buffer
// accesses resolve their address as the hardware does: descriptor base +
// scalar offset + immediate offset + vector offset + index * stride. Images
// are one texel grid addressed by the first three address registers, whatever
// the descriptor; atomics act on the texel's first component.
struct MemoryModel {
    std::map<u64, u8> bytes;
    std::map<std::array<u32, 3>, std::array<u32, 4>> texels;
    // What a size query returns: width, height, depth or layers, levels.
    std::array<u32, 4> image_size{};

    u32 Read32(u64 address) const;
    void Write32(u64 address, u32 value);
    u64 Read64(u64 address) const;
    void Write64(u64 address, u64 value);
    void Clear();
};

// One model shared by every evaluation of this test program; tests clear it.
MemoryModel& Memory();

// The four dwords of a buffer descriptor with a 48-bit base and a stride.
std::array<u32, 4> BufferSharp(u64 base, u32 stride);

} // namespace GcnTestEval
