#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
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
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_program_lock.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/pipeline/vk_warmup_pool.h"

namespace AmdGpu {
class Liverpool;
struct Regs;
struct ComputeProgram;
struct VsOutputControl;
} // namespace AmdGpu

namespace Shader {
struct Info;
struct ShaderParams;
struct StageSpecialization;
} // namespace Shader

namespace Serialization {
struct Archive;
} // namespace Serialization

namespace Vulkan {

class Instance;
class Scheduler;
struct Program;
struct AsyncShaderCompilation;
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

// The runtime information of a compute program from its registers.
Shader::RuntimeInfo ComputeRuntimeInfo(const AmdGpu::ComputeProgram& program);

// The thread group a dispatch of `program` asks for (the registers' low 16
// bits), as the runtime information carries it.
std::array<u32, 3> WorkgroupSize(const AmdGpu::ComputeProgram& program);

// The host device's bounds on one compute workgroup.
struct WorkgroupLimits {
    std::array<u32, 3> size;
    u32 invocations;
};
WorkgroupLimits DeviceWorkgroupLimits(const Instance& instance);

// Why a thread group of `size` cannot run, or nothing when it can: the
// console runs at most 1024 threads in a group, the device no more than its
// limits. A group handed to the driver beyond them is undefined behaviour
// there (lavapipe's compiled shader crashed on one), so no module or pipeline
// is ever made for it.
std::optional<std::string> RefusedWorkgroup(const std::array<u32, 3>& size,
                                            const WorkgroupLimits& device);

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

// The full path of the crash mark of the pipeline cache folder, as wide
// characters with a terminating zero, once TakeWarmupMark has run.
extern wchar_t g_warmup_mark[1024];
// The crash mark's path; empty while the pipeline cache store is not open.
std::filesystem::path WarmupMarkPath();
// Remembers the mark's path in g_warmup_mark and removes an existing mark;
// true when one existed.
bool TakeWarmupMark();
// Removes the crash mark at one of the runtime's own stops, which are no
// crash of the graphics driver (Common::SetStopCleanup): it only unlinks the
// path TakeWarmupMark kept ready.
void RemoveWarmupMarkAtStop() noexcept;

// Keeps the crash mark on disk while stored pipelines are handed to the
// driver to be built, where a driver that cannot take them crashes: the first
// hold writes the mark, the last one to go removes it. A copy is one more
// hold; a moved-from hold holds nothing.
class WarmupMarkHold {
public:
    WarmupMarkHold();
    ~WarmupMarkHold();
    WarmupMarkHold(const WarmupMarkHold&);
    WarmupMarkHold(WarmupMarkHold&& other) noexcept;
    WarmupMarkHold& operator=(const WarmupMarkHold&) = delete;
    WarmupMarkHold& operator=(WarmupMarkHold&&) = delete;

private:
    bool held;
};

class PipelineCache final {
public:
    using WarmupPool = Vulkan::WarmupPool;
    // Receives (done, total) as a warm-up makes progress.
    using Progress = std::function<void(u32 done, u32 total)>;

    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_bits);
    ~PipelineCache();

    // How much work this cache did itself: shader translations and pipeline
    // constructions. Restoring from the on-disk cache translates nothing.
    struct BuildCounts {
        u32 translations = 0;
        u32 pipeline_builds = 0;
        // Pipelines rebuilt from stored records.
        u32 restored = 0;
    };
    BuildCounts GetBuildCounts() const {
        return {translations.load(std::memory_order_relaxed),
                pipelines_built.load(std::memory_order_relaxed),
                restored_pipelines.load(std::memory_order_relaxed)};
    }
    // What the compute precompile did since the counters were last reported,
    // and how many finished builds wait for the GPU command thread.
    struct PrecompileCounts {
        u32 queued = 0;
        u32 ready = 0;
        u32 waited = 0;
        u32 on_gpu_thread = 0;
        u32 failed = 0;
        u32 finished = 0;
    };
    PrecompileCounts GetPrecompileCounts();

    // The command processor's precompile hook, on its scanner thread: queues
    // the build of a compute program the cache does not hold yet. Never waits
    // for a compilation.
    void PrecompileCompute(const AmdGpu::ComputeProgram& regs);

    // The number of graphics and compute pipelines ready for lookups.
    std::size_t GraphicsPipelineCount() const {
        return graphics_pipelines.size();
    }
    std::size_t ComputePipelineCount() const {
        return compute_pipelines.size();
    }

    // Start-up: validate the on-disk cache only, restore the stored pipelines
    // on warm-up threads while the game runs, or restore every stored
    // pipeline on the calling thread.
    void StartOnDemand();
    // False when the store cannot be read from several threads; true
    // otherwise, whether or not a warm-up started.
    bool StartBackgroundWarmUp();
    void WarmUp(const Progress& progress);
    // Stops a background warm-up: what is queued is dropped, what runs ends.
    void StopWarmUp();
    // On the GPU command thread: adopts what the background warm-up built
    // and hands it the next records; bounded work per call.
    void PumpWarmUp();
    // Whether a background warm-up was started and has not ended yet.
    bool WarmingUpInBackground() const;
    // Stops the warm-up, finishes compilations and closes the store.
    void Sync();

    // Whether the cache folder holds a cache valid for this device (as found,
    // or an earlier folder of this GPU restored). False when the cache is off
    // or starts empty.
    bool CheckCacheProfile();
    // Empties the cache when the previous start died while loading it; true then.
    bool DropCrashedCache();

    // Restoring stored records; each refuses (false) and keeps nothing built
    // from a record it cannot use.
    bool LoadPipelineStage(Serialization::Archive& description, u32 slot, u64 expected_print);
    bool LoadComputePipeline(Serialization::Archive& record);
    bool LoadGraphicsPipeline(Serialization::Archive& record);
    // False (with a warning) for a stored compute stage whose thread group
    // the console or this device cannot run, whoever stored it: no module or
    // pipeline is made of it. True for every other stage.
    bool StoredWorkgroupRuns(const Shader::Info& info, const Shader::RuntimeInfo& runtime) const;

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // Ends all background compilation and keeps its results; harmless twice.
    void FinishCompilations();

    // Merges the main Vulkan pipeline cache (what the disk gave) into every
    // compile worker's cache, once, at the first graphics lookup.
    void SeedWorkerCaches();
    // Prints the queue lengths and waits of the compile pools, the recompiler
    // pool sets kept and reused, and the compute precompile counters of the
    // last statistics window, clearing what it reports.
    void ReportCompilerStats();

    // The two worker pools; both exist for the cache's whole life and are
    // stopped, not destroyed, by FinishCompilations.
    AsyncCompiler& CaptureCompiler() {
        return *capture_compiler;
    }
    AsyncCompiler& CompileCompiler() {
        return *compile_compiler;
    }
    CompilerPool& CompilerPools() {
        return compiler_pools;
    }
    // The Vulkan pipeline cache the calling compile worker builds into.
    vk::PipelineCache WorkerCache() const {
        return *worker_caches[AsyncCompiler::worker_index];
    }
    bool WorkerCachesSeeded() const {
        return worker_caches_seeded.load(std::memory_order_acquire);
    }

    // Lookups, on the GPU command thread. Null means the draw is skipped.
    GraphicsPipeline* GetGraphicsPipeline(const DrawIndirectParams& params,
                                          const PreparedDraw* prepared);
    ComputePipeline* GetComputePipeline();
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    // The prepared draw whose pipeline the last graphics lookup returned, or null.
    const PreparedDraw* LastPreparedDraw() const {
        return last_prepared_draw;
    }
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

    // Whether no bound colour target has more than 65536 pixels (a draw
    // without one counts as small): such draws are always built at once.
    static bool CountsAsSmallTargets(const AmdGpu::Regs& regs);

    // Asynchronous compilation: the compile pool exists, the draw's targets
    // are not all small and the async_shaders setting is on.
    bool AsyncCompilation() const;
    // Starts one permutation on the workers: waits for its capture, then
    // queues its compile. True when the compile is under way (the program is
    // pending); false when nothing was started.
    bool QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                     const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings bindings, u64 permutation, bool first_translation,
                     std::optional<Shader::StageSpecialization> spec);
    // Adopt finished shader compiles and graphics builds on the lookup
    // thread; with `wait`, every job in flight is waited for.
    void PublishShaders(bool wait);
    void PublishGraphics(bool wait);
    // AsyncCompilation() for the current draw: tessellated draws are always
    // built at once.
    bool AsyncDraw(const AmdGpu::Regs& regs) const;

    // Set on a capture worker while it translates for the GPU command thread.
    static thread_local bool capturing_for_gpu_thread;

    const Shader::Profile& GetProfile() const {
        return profile;
    }
    PipelineSelection& Selection() {
        return selection;
    }

private:
    struct PrecompiledCompute;
    struct WarmStage;
    struct BackgroundWarmup;

    // Background warm-up: the reader's handling of one stored record, and
    // the GPU command thread's merge of a loaded stage into the programs
    // (under program_lock held exclusively; true when a module is available).
    void ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& record);
    bool MergeWarmStage(WarmStage& stage);
    void FinishBackgroundWarmUp(BackgroundWarmup& state);

    // The precompile's build, on a compile worker.
    void RunPrecompile(PrecompiledCompute& entry);
    // On the GPU command thread: true when the compute program is now in the
    // program map, built by a precompile.
    bool TakePrecompiled(u64 key);
    void AdoptPrecompiled();
    void Adopt(PrecompiledCompute& entry);
    // Destroys what an entry built that the cache does not keep.
    void DiscardPrecompiled(PrecompiledCompute& entry);
    // Ends the precompile task of an entry: counts a failure, publishes the
    // state and wakes the GPU command thread.
    void FinishPrecompile(PrecompiledCompute& entry, bool failed);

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
                                  std::optional<Shader::Gcn::FetchShaderData>& fetch, bool async);
    // Waits for the program's compile in flight and adopts it.
    void WaitForPending(const Program& program, Shader::HwStage hw, u64 hash);
    ProgramResult GetProgramOnWorker(PipelineSelection& selection, Shader::HwStage hw,
                                     const Shader::RuntimeInfo& runtime_info,
                                     const Shader::ShaderParams& params,
                                     Shader::Backend::Bindings& bindings,
                                     std::optional<Shader::Gcn::FetchShaderData>& fetch);
    static void NoteLdsMismatch(u64 hash, std::size_t index, const Shader::RuntimeInfo& built,
                                const Shader::RuntimeInfo& current);
    // Destroys the shader modules of every program's permutations.
    void DestroyProgramModules();
    // Creates the worker caches and the two compile pools.
    void StartCompilers();
    // Moves what the warm-up pool built into the pipeline maps and drops the
    // entries of builds that failed.
    void AdoptWarmBuilt();
    // Queue the build of the restored pipeline in the selection on the
    // warm-up pool.
    void PostComputeBuild(ComputePipelineKey key);
    void PostGraphicsBuild(const GraphicsPipelineKey& key,
                           const GraphicsPipeline::SerializationSupport& support);
    // Starts the build of the selection's pipeline on the compile pool from
    // copies of its stages; true when the pool took it.
    bool StartGraphicsBuild(const GraphicsPipelineKey& key, u64 hash);
    // Gives a program's Info what a worker's translation found.
    static void AdoptTranslation(Shader::Info& target, const Shader::Info& translated);

    // Compute precompile.
    std::mutex precompile_mutex;
    std::condition_variable precompile_cv;
    tsl::robin_map<u64, std::shared_ptr<PrecompiledCompute>> precompiled;
    std::atomic<bool> precompile_done{false};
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
    CompilerPool compiler_pools;
    std::unique_ptr<AsyncCompiler> compile_compiler;
    std::unique_ptr<AsyncCompiler> capture_compiler;
    // One per compile worker, by worker index.
    std::vector<vk::UniquePipelineCache> worker_caches;
    // Written on the GPU command thread, read by the precompile scanner.
    std::atomic<bool> worker_caches_seeded{false};

    // The pool of a parallel warm-up while WarmUp runs; the loaders post
    // their pipeline builds to it.
    WarmupPool* warmup_pool = nullptr;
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
    mutable ProgramLock program_lock;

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
    // The stage key FindPermutation builds for each draw's stages, kept so
    // that its storage serves the next one.
    std::unique_ptr<Shader::StageSpecialization> draw_spec;
    std::atomic<u32> pipelines_built{0};
    std::atomic<u32> translations{0};
    std::atomic<u32> restored_pipelines{0};
    // The stage key of the stage LoadPipelineStage accepted last.
    u64 restored_stage_key = 0;
    // Set by LoadPipelineStage when the stage's files are gone or were
    // removed as damaged: a record naming it can never be restored.
    bool restored_stage_gone = false;
    // The running background warm-up; null when none runs.
    std::unique_ptr<BackgroundWarmup> background_warmup;
};

} // namespace Vulkan
