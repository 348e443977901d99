#pragma once

// The state of a warm-up that restores stored pipelines while the game runs:
// shared by the pipeline cache, its warm-up threads and its destructor.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <tsl/robin_map.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_warmup_inbox.h"
#include "video_core/renderer_vulkan/pipeline/vk_warmup_pool.h"

namespace Vulkan {

// One stored shader stage, loaded once for every record that names it. The
// reader fills it before the first record naming it is handed on; after that
// only the GPU command thread changes it, under the cache's program lock.
struct PipelineCache::WarmStage {
    vk::Device device;
    std::shared_ptr<Program> program;
    Shader::StageSpecialization spec;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader_data;
    u64 permutation = 0;
    vk::ShaderModule module{};
    u64 print = 0;
    bool motion_rejected = false;
    // The stage's files are gone from the cache, or were removed as damaged.
    bool gone = false;
    bool settled = false;
    bool module_given = false;
    Program* merged_program = nullptr;
    vk::ShaderModule merged_module{};
    // The description's stage, kept by the reader for the slot check once
    // the program may have gone to the cache.
    Shader::SwStage sw_stage = Shader::SwStage::Compute;

    WarmStage() = default;
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;
    ~WarmStage() {
        if (module && !module_given) {
            device.destroyShaderModule(module);
        }
    }
};

struct PipelineCache::BackgroundWarmup {
    using Clock = std::chrono::steady_clock;
    using StagePtr = std::shared_ptr<WarmStage>;

    // One stored pipeline record, read.
    struct Entry {
        Clock::time_point queued_at;
        bool is_compute = false;
        GraphicsPipelineKey key{};
        ComputePipelineKey compute_key = 0;
        GraphicsPipeline::SerializationSupport support{};
        std::array<StagePtr, PipelineSelection::kNumStages> stages{};
    };

    // A pipeline a warm-up thread built.
    struct Built {
        GraphicsPipelineKey key{};
        ComputePipelineKey compute_key = 0;
        std::unique_ptr<GraphicsPipeline> graphics;
        std::unique_ptr<ComputePipeline> compute;
    };

    tsl::robin_map<u64, StagePtr> stages;
    WarmupInbox<Entry> entries;
    WarmupInbox<Built> built;
    std::atomic<u32> total{0};
    std::atomic<u32> done{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> stop{false};

    std::atomic<u64> reader_ns{0};
    std::atomic<u64> entry_ns{0};
    std::atomic<u64> stage_ns{0};
    std::atomic<u64> module_ns{0};
    std::atomic<u64> read_queue_ns{0};
    std::atomic<u64> build_queue_ns{0};
    std::atomic<u64> build_ns{0};
    std::atomic<u32> read{0};
    std::atomic<u32> modules{0};
    std::atomic<u32> submitted{0};
    std::atomic<u32> completed{0};

    // The GPU command thread's own.
    u64 pump_ns = 0;
    u64 pump_max_ns = 0;
    u64 gap_max_ns = 0;
    u32 batches = 0;
    bool finished = false;
    u32 added = 0;
    u32 threads = 0;
    Clock::time_point start;
    Clock::time_point last_batch;
    Clock::time_point last_pump;
    Clock::time_point last_progress_line;

    // Last, so that its threads are joined before anything they use goes.
    std::unique_ptr<WarmupPool> pool;
};

} // namespace Vulkan
