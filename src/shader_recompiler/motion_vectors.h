#pragma once

#include <atomic>

#include "common/types.h"

namespace Shader {

// The object-motion buffers, published by the upscaling subsystem's set-up
// before shaders are compiled. The back end compiles both addresses into the
// vertex stage as constants; a module built while they were different keeps
// the old ones. All zero (object motion off) until that set-up runs.
struct MotionVectors {
    // Device address of the position history: 16-byte slots, one clip-space
    // position (x, y, z, w as f32) each. 0: no motion variables and no
    // epilogue code.
    static inline std::atomic<u64> positions_address{0};
    // Device address of the 32-byte per-object parameter records.
    static inline std::atomic<u64> params_address{0};
    // Read by the pipeline keys, the rasterizer and the motion passes; the
    // back end does not read it.
    static inline std::atomic<bool> stencil_gate{false};
};

// The parameter record of one object, at params_address + 32 * motion_param.
struct MotionParams {
    u32 current_slot;      // first slot of this frame's positions
    u32 previous_slot;     // first slot of the previous frame's positions
    u32 vertices_per_instance;
    u32 flags;             // kMotionWrite, kMotionRead
    u32 first_vertex;      // vertex index of the object's first vertex
    u32 first_instance;    // instance index of the object's first instance
    u32 instance_count;
    u32 reserved;          // the upscaling subsystem's own

    static constexpr u32 kWrite = 1;
    static constexpr u32 kRead = 2;
};
static_assert(sizeof(MotionParams) == 32);

} // namespace Shader
