#pragma once

#include <array>
#include <memory>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_key.h"

namespace Vulkan {

struct Program;

// One stage of a draw prepared ahead: the program found and the flattened
// resource table its walk produced.
struct PreparedStage {
    Program* program = nullptr;
    u64 shader_key = 0;
    // 0 fs, 1 vs, 2 gs, 3 es, 4 hs, 5 ls.
    u32 hw_stage = 0;
    u64 relative_base = 0;
    const u32* flat = nullptr;
    u32 flat_count = 0;
};

// A draw prepared ahead of the GPU command thread. The lookup accepts it only
// while the register state and every stage still match.
struct PreparedDraw {
    static constexpr u32 kMaxStages = 6;
    static constexpr u32 kPrepared = 1;

    // 0 not prepared, 1 prepared, 2 preparation failed.
    u32 state = 0;
    u64 regs_hash = 0;
    GraphicsPipelineKey key{};
    // XXH3-64 of the key, or 0 when the lookup is to hash it.
    u64 key_hash = 0;
    u32 stage_count = 0;
    std::array<PreparedStage, kMaxStages> stages{};
};

// What a draw-preparation worker's lookups collect: one entry per stage
// found, and whether any program or permutation was missing.
struct DrawPrepContext {
    struct Stage {
        Program* program = nullptr;
        u64 shader_key = 0;
        u32 hw_stage = 0;
        u64 relative_base = 0;
        std::vector<u32> flat;
    };

    std::array<Stage, PreparedDraw::kMaxStages> stages{};
    u32 stage_count = 0;
    bool miss = false;
    // The worker's private copy of each program's Info, so that its walks
    // never touch the GPU command thread's.
    tsl::robin_map<const Program*, std::unique_ptr<Shader::Info>> infos;

    void Reset() {
        stage_count = 0;
        miss = false;
    }
};

} // namespace Vulkan
