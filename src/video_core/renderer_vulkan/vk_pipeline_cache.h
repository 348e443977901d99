#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/stage.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace AmdGpu {
class Liverpool;
struct Regs;
struct ComputeProgram;
struct VsOutputControl;
} // namespace AmdGpu

namespace Shader {
struct Info;
struct ShaderParams;
} // namespace Shader

namespace Vulkan {

class Instance;
class Scheduler;
struct Program;
struct PreparedDraw;
struct AsyncGraphicsCompilation;
struct DrawPrepContext;

// The user-data register numbers of an indirect draw's base vertex and base
// instance; 0 for other draws.
struct DrawIndirectParams {
    u32 vertex_offset_reg = 0;
    u32 instance_offset_reg = 0;
};

// Whether a depth-stencil attachment matters for a draw and which of its
// tests really take effect. One byte each, packed into one 64-bit word as
// the rasterizer's dynamic state reads it.
struct EffectiveDepthStencil {
    u8 enabled;
    u8 depth_test;
    u8 depth_write;
    u8 depth_bounds;
    u8 stencil_test;
    std::array<u8, 3> pad;

    bool operator==(const EffectiveDepthStencil&) const = default;
};
static_assert(sizeof(EffectiveDepthStencil) == 8);
static_assert(offsetof(EffectiveDepthStencil, stencil_test) == 4);

EffectiveDepthStencil GetEffectiveDepthStencilState(const AmdGpu::Regs& regs);

// Extra vertex outputs of the vertex-output control register, in up to three
// groups of four; returns the number of groups filled.
u32 MapOutputs(Shader::OutputMap& outputs, const AmdGpu::VsOutputControl& control);

// The working state of one graphics or compute lookup. The GPU command
// thread owns the cache's own; each draw-preparation worker keeps one.
struct PipelineSelection {
    static constexpr std::size_t kNumStages = 6;

    const AmdGpu::Regs* regs = nullptr;
    std::array<Shader::RuntimeInfo, kNumStages> runtime_infos{};
    std::array<const Shader::Info*, kNumStages> infos{};
    std::array<vk::ShaderModule, kNumStages> modules{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey key{};
    bool motion = false;
    bool stage_missing = false;
    DrawIndirectParams params{};
    // The preparing worker's context; null on the GPU command thread.
    DrawPrepContext* prep = nullptr;
    ComputePipelineKey compute_key = 0;
    // The compute registers of the dispatch being looked up (the dispatching
    // queue's, or the draw-pipe thread's copy).
    const AmdGpu::ComputeProgram* cs_regs = nullptr;
};

class PipelineCache {
public:
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_bits);
    ~PipelineCache();

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // Ends all background compilation and keeps its results; harmless twice.
    void FinishCompilations();

    // Lookups, on the GPU command thread. Null means the draw is skipped.
    GraphicsPipeline* GetGraphicsPipeline(const DrawIndirectParams& params,
                                          const PreparedDraw* prepared);
    ComputePipeline* GetComputePipeline();
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    bool RefreshComputeKey();

    // Fills the selection's key, stages and flags from its register file;
    // false when the stages were not resolved (stage_missing then tells
    // whether a program was missing).
    bool RefreshGraphicsKey(PipelineSelection& selection);
    // The same on a draw-preparation worker's selection, never compiling.
    bool PrepareGraphicsPipeline(PipelineSelection& selection);

    // Stages and programs.
    struct ProgramResult {
        const Shader::Info* info = nullptr;
        vk::ShaderModule module{};
        bool uses_fetch = false;
        u64 stage_key = 0;
    };
    bool RefreshGraphicsStages(PipelineSelection& selection);
    ProgramResult GetProgram(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage sw,
                             const Shader::ShaderParams& params,
                             Shader::Backend::Bindings& bindings,
                             std::optional<Shader::Gcn::FetchShaderData>& fetch);
    // The last step of RefreshGraphicsStages: the key's vertex formats on a
    // device without dynamic vertex input. False, with one warning per
    // process, when the fetch shader has more attributes than a key holds.
    bool RefreshVertexFormats(PipelineSelection& selection) const;
    static bool FetchAttributesFit(const PipelineSelection& selection);
    static bool AssignFetch(std::optional<Shader::Gcn::FetchShaderData>& to,
                            const std::optional<Shader::Gcn::FetchShaderData>& from);

    // Rebuilds slot sw of the selection's runtime information and returns it.
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage hw,
                                                Shader::SwStage sw);

    // Shader modules.
    vk::ShaderModule CompileModule(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, std::size_t permutation,
                                   Shader::Backend::Bindings& bindings);
    std::string DebugSizes() const;

    // "vs_0x0123456789abcdef", with "_<permutation>" appended when given.
    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> permutation = {});

    // Whether at least one colour target is bound and none has more than
    // 65536 pixels: such draws are always built at once.
    static bool CountsAsSmallTargets(const AmdGpu::Regs& regs);

    const Shader::Profile& GetProfile() const {
        return profile;
    }
    PipelineSelection& Selection() {
        return selection;
    }

private:
    struct PrecompiledCompute;

    GraphicsPipeline* LookUpGraphicsPipeline();
    ProgramResult CompileNewProgram(Shader::HwStage hw, Shader::SwStage sw,
                                    const Shader::RuntimeInfo& runtime_info,
                                    const Shader::ShaderParams& params,
                                    Shader::Backend::Bindings& bindings,
                                    std::optional<Shader::Gcn::FetchShaderData>& fetch);
    ProgramResult FindPermutation(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                                  const Shader::RuntimeInfo& runtime_info,
                                  const Shader::ShaderParams& params,
                                  Shader::Backend::Bindings& bindings,
                                  std::optional<Shader::Gcn::FetchShaderData>& fetch);
    ProgramResult GetProgramOnWorker(PipelineSelection& selection, Shader::HwStage hw,
                                     const Shader::RuntimeInfo& runtime_info,
                                     const Shader::ShaderParams& params,
                                     Shader::Backend::Bindings& bindings,
                                     std::optional<Shader::Gcn::FetchShaderData>& fetch);
    static void NoteLdsMismatch(u64 hash, std::size_t index, const Shader::RuntimeInfo& built,
                                const Shader::RuntimeInfo& current);
    // Destroys the shader modules of every program's permutations.
    void DestroyProgramModules();

    // Compute precompile.
    std::mutex precompile_mutex;
    std::condition_variable precompile_cv;
    tsl::robin_map<u64, std::shared_ptr<PrecompiledCompute>> precompiled;
    bool precompile_done = false;
    u32 precompile_queued = 0;
    u32 precompile_ready = 0;
    u32 precompile_waited = 0;
    u32 precompile_on_gpu_thread = 0;
    u32 precompile_failed = 0;
    u64 precompile_wait_ns = 0;

    bool small_targets_only = false;
    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache main_cache;
    Shader::Profile profile{};
    Shader::Pools pools;

    // Synchronous warm-up results, merged by WarmUp.
    std::mutex warm_built_mutex;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>
        warm_built_graphics;
    std::vector<std::pair<ComputePipelineKey, std::unique_ptr<ComputePipeline>>> warm_built_compute;

    using GraphicsJobMap = tsl::robin_map<GraphicsPipelineKey,
                                          std::shared_ptr<AsyncGraphicsCompilation>,
                                          GraphicsPipelineKeyHash, std::equal_to<GraphicsPipelineKey>,
                                          std::allocator<std::pair<GraphicsPipelineKey,
                                              std::shared_ptr<AsyncGraphicsCompilation>>>,
                                          true>;
    GraphicsJobMap pending_graphics;
    GraphicsJobMap failed_graphics;

    // Programs are shared with the draw-preparation records that name them.
    tsl::robin_map<u64, std::shared_ptr<Program>> program_cache;
    std::vector<Program*> pending_programs;
    mutable std::shared_mutex program_lock;

    const PreparedDraw* last_prepared_draw = nullptr;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>> compute_pipelines;
    // Compute keys whose pipeline the driver refused: their dispatches are skipped.
    tsl::robin_set<ComputePipelineKey> failed_compute;
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsPipelineKeyHash,
                   std::equal_to<GraphicsPipelineKey>,
                   std::allocator<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>,
                   true>
        graphics_pipelines;
    PipelineSelection selection;
    u32 pipelines_built = 0;
};

} // namespace Vulkan
