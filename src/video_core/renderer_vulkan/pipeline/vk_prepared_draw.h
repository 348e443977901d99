#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct Program;

// One stage of a draw prepared ahead: the program found, the flattened
// resource table its walk produced and the descriptors the walk led to.
// The arrays live in the submission's arena and stay valid as long as the
// submission does.
struct PreparedStage {
    Program* program = nullptr;
    u64 shader_key = 0;
    // 0 fs, 1 vs, 2 gs, 3 es, 4 hs, 5 ls.
    u32 hw_stage = 0;
    u64 relative_base = 0;
    const u32* flat = nullptr;
    u32 flat_count = 0;
    // One T# and its view hash per image resource, one S# per sampler
    // resource, one V# per buffer resource (the placeholder {1, 0} for a
    // resource that is not guest memory), in the Info's order.
    const AmdGpu::Image* images = nullptr;
    const u64* image_hashes = nullptr;
    const AmdGpu::Sampler* samplers = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    u32 image_count = 0;
    u32 sampler_count = 0;
    u32 buffer_count = 0;
};

// The vertex inputs of a prepared draw: one attribute, binding and V# per
// fetch-shader attribute, and the guest ranges they read merged.
struct PreparedVertexInputs {
    struct Range {
        u64 begin = 0;
        u64 end = 0;
    };

    const vk::VertexInputAttributeDescription2EXT* attributes = nullptr;
    const vk::VertexInputBindingDescription2EXT* bindings = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    const Range* ranges = nullptr;
    // For each attribute with a usable buffer, the merged range holding its base.
    const u8* range_index = nullptr;
    u32 attribute_count = 0;
    u32 range_count = 0;
    u64 buffers_hash = 0;
    u8 valid = 0;
};

// A draw prepared ahead of the GPU command thread. The lookup accepts it only
// while the register state and every stage still match. One worker writes
// it while the GPU command thread may read it: `state` is stored last with
// release and read with acquire (LoadState), so a record becomes visible
// only when complete.
struct PreparedDraw {
    static constexpr u32 kMaxStages = 6;
    static constexpr u32 kNotPrepared = 0;
    static constexpr u32 kPrepared = 1;
    static constexpr u32 kFailed = 2;

    // 0 not prepared, 1 prepared, 2 preparation failed.
    alignas(std::atomic_ref<u32>::required_alignment) u32 state = 0;
    u64 regs_hash = 0;
    GraphicsPipelineKey key{};
    // XXH3-64 of the key, or 0 when the lookup is to hash it.
    u64 key_hash = 0;
    u32 stage_count = 0;
    std::array<PreparedStage, kMaxStages> stages{};
    PreparedVertexInputs vertex{};

    u32 LoadState() const {
        return std::atomic_ref<u32>(const_cast<u32&>(state)).load(std::memory_order_acquire);
    }
    void PublishState(u32 value) {
        std::atomic_ref<u32>(state).store(value, std::memory_order_release);
    }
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
        // The worker's copy of the program's Info (in `infos`).
        const Shader::Info* info = nullptr;
    };

    std::array<Stage, PreparedDraw::kMaxStages> stages{};
    u32 stage_count = 0;
    bool miss = false;
    // The worker's reader slot of the programs' lock.
    u32 reader_slot = 0;
    // The stage keys of the lookups, one per hardware stage and kept, so
    // that each stage's storage (its fetch-shader attributes among it)
    // serves that stage's next lookup: a key shared by the stages of a draw
    // would drop the vertex stage's attributes at the pixel stage's lookup
    // and allocate them again at the next vertex stage's.
    std::array<Shader::StageSpecialization, PreparedDraw::kMaxStages> specs;
    // The worker's private copy of each program's Info, so that its walks
    // never touch the GPU command thread's.
    tsl::robin_map<const Program*, std::unique_ptr<Shader::Info>> infos;

    void Reset() {
        stage_count = 0;
        miss = false;
    }
};

} // namespace Vulkan
