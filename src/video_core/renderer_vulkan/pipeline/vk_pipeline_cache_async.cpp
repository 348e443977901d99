// Shader permutations and graphics pipelines compiled on the worker pools,
// and their adoption on the lookup thread.

#include <chrono>
#include <pthread.h>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/recompiler.h"
#include "shim/quarn_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compilation.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// Moves shader and pipeline compilation off the calling thread and later brings the results back
// to it. QueueShader copies its inputs into a record, waits while one pool translates the shader,
// then leaves SPIR-V emission and module creation to a second pool. PublishShaders turns each
// finished job into a permutation of its program, or into a recorded failure. StartGraphicsBuild
// and PublishGraphics do the same for pipelines, with a key in place of a program. The lists of
// pending work are touched without a lock here, so queueing and publishing must not overlap.
std::atomic<u64> g_quarn_guest_wait_ns{0};
std::atomic<u64> g_quarn_capture_ns{0};
std::atomic<u64> g_quarn_async_ns{0};

// Kept per thread, so a worker capturing for the GPU thread doesn't mark other workers that
// capture for other callers at the same time.
thread_local bool PipelineCache::capturing_for_gpu_thread = false;

namespace {

using Clock = std::chrono::steady_clock;

u64 ElapsedNs(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Adds the time from its construction to a counter when it leaves its scope,
// also by an exception.
class TimeInto {
public:
    explicit TimeInto(std::atomic<u64>& counter_) : counter{counter_}, start{Clock::now()} {}
    ~TimeInto() {
        counter += ElapsedNs(start);
    }
    TimeInto(const TimeInto&) = delete;
    TimeInto& operator=(const TimeInto&) = delete;

private:
    // Held by reference, so the counter must outlive the timer. Workers add their own spans to the
    // same counter: two jobs of 5 ms that overlap add 10 ms, more than the time that passed.
    std::atomic<u64>& counter;
    Clock::time_point start;
};

// While set, the guest fault handler counts this capture worker as the GPU
// command thread it works for.
class ScopedCaptureForGpuThread {
public:
    explicit ScopedCaptureForGpuThread(bool for_gpu_thread) {
        PipelineCache::capturing_for_gpu_thread = for_gpu_thread;
    }
    ~ScopedCaptureForGpuThread() {
        // Clears the flag instead of restoring its former value, so these scopes must not nest on
        // one thread: the end of an inner one would unmark the outer one.
        PipelineCache::capturing_for_gpu_thread = false;
    }
    ScopedCaptureForGpuThread(const ScopedCaptureForGpuThread&) = delete;
    ScopedCaptureForGpuThread& operator=(const ScopedCaptureForGpuThread&) = delete;
};

constexpr u32 kHullStageBit = 1u << 2;
constexpr u32 kStagesEnableReg = 0xA2D5;

} // namespace

AsyncShaderCompilation::~AsyncShaderCompilation() {
    // The program's blocks and instructions live in the pools: the program
    // goes first.
    ir_program.reset();
    // Pools are still held here when a job ended early, for example on a refused fetch shader.
    // They go back to the cache's pool store, which therefore has to outlive the record.
    if (pools && pool_owner != nullptr) {
        pool_owner->Recycle(pools);
    }
    // PublishShaders takes the module out with std::exchange and leaves a null handle, so only a
    // module that no program adopted is destroyed here.
    if (device && module) {
        device.destroyShaderModule(module);
    }
}

AsyncGraphicsCompilation::~AsyncGraphicsCompilation() = default;

bool PipelineCache::AsyncCompilation() const {
    // The setting is read anew on each call. Relaxed order is enough, as no other data is
    // published through the flag.
    return compile_compiler != nullptr && !small_targets_only &&
           QuarnSettings::Get().async_shaders.load(std::memory_order_relaxed);
}

bool PipelineCache::AsyncDraw(const AmdGpu::Regs& regs) const {
    // Draws with the hull bit set stay off the asynchronous path. The mask is 4: a register value
    // of 5 gives 4 and returns false, while 3 gives 0 and leaves the answer to AsyncCompilation.
    return AsyncCompilation() && (regs.reg_array[kStagesEnableReg] & kHullStageBit) == 0;
}

// Returns true only when the second job was started and the program has its pending record. A
// false result may mean no capacity, a refused fetch shader or a failure that has been recorded in
// the program. The program's address goes into pending_programs, so it must stay in place until
// PublishShaders has handled it.
bool PipelineCache::QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                                const Shader::ShaderParams& params,
                                Shader::RuntimeInfo runtime_info,
                                Shader::Backend::Bindings bindings, u64 permutation,
                                bool first_translation,
                                std::optional<Shader::StageSpecialization> spec) {
    // Nothing is copied for a compile that could not be queued.
    if (!compile_compiler || !compile_compiler->HasCapacity()) {
        return false;
    }
    const Clock::time_point snapshot_start = Clock::now();
    auto record = std::make_shared<AsyncShaderCompilation>();
    // The second job still reads the code after this method has returned, so it needs storage that
    // belongs to the record.
    record->code.assign(params.code.begin(), params.code.end());
    record->user_data.assign(params.user_data, params.user_data + Shader::Info::kNumUserData);
    record->runtime_info = runtime_info;
    if (hw == Shader::HwStage::Geometry) {
        Shader::HwGeometryRuntimeInfo& geometry = record->runtime_info.hw_info.geometry;
        // Zero means there is no copy shader. Otherwise the length counts 32-bit words, so 64 of
        // them copy 256 bytes. The address is then pointed at the record's vector, which must not
        // be resized afterwards.
        if (geometry.vs_copy != 0) {
            const auto* copy_code = reinterpret_cast<const u32*>(geometry.vs_copy);
            record->copy_shader_code.assign(copy_code, copy_code + geometry.vs_copy_dwords);
            geometry.vs_copy = reinterpret_cast<VAddr>(record->copy_shader_code.data());
        }
    }
    // Translation reads the copies; relative buffer addresses stay based at
    // the guest program.
    record->info = Shader::Info{hw, sw, params};
    record->info.ud_words =
        std::span<const u32>{record->user_data.data(), Shader::Info::kNumUserData};
    record->bindings = bindings;
    record->permutation = permutation;
    record->first_translation = first_translation;
    // A spec passed in is what failed_permutations receives if translation throws. A capture that
    // gets through replaces it with one made from the new translation.
    if (spec) {
        record->spec = std::move(*spec);
    }
    record->pool_owner = &compiler_pools;
    g_quarn_snapshot_ns += ElapsedNs(snapshot_start);

    // Has to be worked out here, on the calling thread: inside the job, pthread_self would name
    // the worker.
    const bool for_gpu_thread =
        liverpool != nullptr &&
        pthread_equal(liverpool->command_thread_handle.load(), pthread_self()) != 0;
    AsyncJob<bool> capture;
    const bool started = capture.Start(
        *capture_compiler,
        [this, record, bindings, for_gpu_thread] {
            const ScopedAssertThrows throwing;
            const ScopedCaptureForGpuThread capturing{for_gpu_thread};
            const TimeInto timed{g_quarn_capture_ns};
            auto [pools, reused] = compiler_pools.Acquire();
            // The pools move into the record before translation starts, so if it throws, the
            // record's destructor still returns them.
            record->pools = std::move(pools);
            if (reused) {
                ++g_quarn_pool_reuses;
            }
            // Translation may refine the runtime information it is given; the
            // permutation key is made from it as the lookup sees it.
            Shader::RuntimeInfo translation_info = record->runtime_info;
            translations.fetch_add(1, std::memory_order_relaxed);
            try {
                record->ir_program.emplace(Shader::TranslateProgram(
                    record->code, *record->pools, record->info, translation_info, profile));
                record->info.RefreshFlatBuf();
                record->spec = Shader::StageSpecialization{record->info, record->runtime_info,
                                                           profile, bindings};
                record->fetch_snapshot.Capture(record->info);
            } catch (const Shader::Gcn::FetchShaderRefused&) {
                return false;
            }
            // The refined runtime information is stored only after the spec has been built from
            // the unrefined one. Emission in the second job then uses the refined values.
            record->runtime_info = translation_info;
            return true;
        },
        false);
    if (!started) {
        return false;
    }
    {
        const Clock::time_point wait_start = Clock::now();
        // The caller stands still until translation and the snapshot are done, so it can't move on
        // and change guest state that the capture is still reading.
        capture.Wait();
        g_quarn_guest_wait_ns += ElapsedNs(wait_start);
    }
    const std::optional<bool> captured = capture.Poll();
    // An empty optional does not compare equal to false. A capture that threw therefore passes
    // this test and is handled as a failure below.
    if (captured == false) {
        // Only this draw's fetch shader address is at fault: the draw is
        // refused, and a later draw queues the program again.
        return false;
    }
    if (!captured) {
        std::unique_lock lock{program_lock};
        // A failed first translation marks the whole program as failed, as there is no translation
        // to build on. A later one rules out just its own spec, whose info pointer must lead to
        // the program because the record is about to go.
        if (first_translation) {
            program.failed = true;
        } else {
            record->spec.info = &program.info;
            program.failed_permutations.push_back(std::move(record->spec));
        }
        lock.unlock();
        LOG_ERROR("Render.Vulkan", "quarn: shader {:#x}/{} capture failed: {}", params.hash,
                  permutation, capture.ErrorText());
        return false;
    }

    const bool queued = record->job.Start(
        *compile_compiler,
        [this, record] {
            const ScopedAssertThrows throwing;
            const TimeInto timed{g_quarn_async_ns};
            // The guest may have moved on by now, so emission works with the fetch shader as it
            // was captured during translation.
            const Shader::Gcn::ScopedFetchShaderSnapshot fetch{record->fetch_snapshot};
            const Shader::HwStage stage = record->info.hw_stage;
            const u64 hash = record->info.program_hash;
            std::vector<u32> spirv = Shader::Backend::SPIRV::EmitSPIRV(
                profile, record->runtime_info, *record->ir_program, record->bindings);
            DumpShader(record->code, hash, stage, record->permutation, "bin");
            DumpShader(spirv, hash, stage, record->permutation, "spv");
            const vk::Device device = instance.GetDevice();
            const std::optional<std::vector<u32>> patch =
                GetShaderPatch(hash, stage, record->permutation, "spv");
            // A patch replaces only what the module is built from. The record's spirv holds the
            // emitted code in either case.
            if (patch && IsPatchShaders()) {
                LOG_INFO("Loader", "Loaded patch for {} shader {:#x}", stage, hash);
                record->module = CompileSPV(*patch, device);
            } else {
                record->module = CompileSPV(spirv, device);
            }
            record->device = device;
            record->spirv = std::move(spirv);
            // The program's blocks live in the pools, and another job may acquire them as soon as
            // they are recycled, so the program must be gone first.
            record->ir_program.reset();
            compiler_pools.Recycle(record->pools);
            return record;
        },
        true);
    // The capacity seen at the top may have been used up during the capture. Nothing is marked as
    // failed here, so the program can be queued again.
    if (!queued) {
        return false;
    }
    program.pending = std::move(record);
    pending_programs.push_back(&program);
    return true;
}

// Goes through the pending programs and removes each one that has finished or failed; with wait
// set it blocks on each job first. Removal moves the last entry into the free slot, so the index
// stays put: with A, B, C and A finished, C lands in slot 0 and is looked at next.
void PipelineCache::PublishShaders(bool wait) {
    std::size_t index = 0;
    while (index < pending_programs.size()) {
        Program& program = *pending_programs[index];
        const std::shared_ptr<AsyncShaderCompilation> record = program.pending;
        const auto remove = [&] {
            pending_programs[index] = pending_programs.back();
            pending_programs.pop_back();
        };
        if (!record) {
            remove();
            continue;
        }
        if (wait) {
            record->job.Wait();
        }
        const u64 hash = program.info.program_hash;
        const Shader::HwStage stage = record->info.hw_stage;
        const u64 permutation = record->permutation;
        if (record->job.Poll()) {
            SetObjectName(record->device, record->module,
                          GetShaderName(stage, hash, permutation));
            RegisterShaderBinary(record->spirv, hash, permutation,
                                 stage == Shader::HwStage::Compute);
            {
                std::unique_lock lock{program_lock};
                // A later permutation binds by its own translation, as the
                // bindings of the stages after it were numbered by it.
                std::unique_ptr<Shader::Info> own;
                if (record->first_translation) {
                    AdoptTranslation(program.info, record->info);
                    program.info_copy = std::make_unique<Shader::Info>(program.info);
                } else {
                    // Starts from the program's info so that AdoptTranslation finds the live user
                    // data and program base to keep.
                    own = std::make_unique<Shader::Info>(program.info);
                    AdoptTranslation(*own, record->info);
                }
                // The spec must point at the program's info, which outlives the record.
                // Registration has to come before AddPermut, which is handed the spec and the
                // separate info by move.
                record->spec.info = &program.info;
                RegisterShaderMeta(own ? *own : program.info, record->spec.fetch_shader_data,
                                   record->spec, StageKey(hash, permutation), permutation);
                program.AddPermut(std::exchange(record->module, vk::ShaderModule{}),
                                  std::move(record->spec), std::move(own));
                program.pending.reset();
            }
            remove();
            continue;
        }
        // Neither finished nor failed means still running: the entry stays in the list and is
        // polled again on the next call.
        if (!record->job.Failed()) {
            ++index;
            continue;
        }
        {
            std::unique_lock lock{program_lock};
            if (record->first_translation) {
                program.failed = true;
            } else {
                record->spec.info = &program.info;
                program.failed_permutations.push_back(std::move(record->spec));
            }
            program.pending.reset();
        }
        LOG_ERROR("Render.Vulkan", "quarn: shader {:#x}/{} compilation failed: {}", hash,
                  permutation, record->job.ErrorText());
        remove();
    }
}

// Saves the two live fields, overwrites everything, then puts them back. Without this, the
// target's user data span would point into the job's record and dangle once that is freed.
void PipelineCache::AdoptTranslation(Shader::Info& target, const Shader::Info& translated) {
    // The program keeps reading the live registers for its user data and
    // program base; everything translation found comes from the job.
    const std::span<const u32> user_data = target.ud_words;
    const VAddr base = target.program_base;
    target = translated;
    target.ud_words = user_data;
    target.program_base = base;
}

bool PipelineCache::StartGraphicsBuild(const GraphicsPipelineKey& key, u64 hash) {
    const Clock::time_point start = Clock::now();
    auto record = std::make_shared<AsyncGraphicsCompilation>();
    record->selection = selection;
    // These pointers lead to the caller's state, which may change or vanish while the job runs, so
    // the copied selection drops them.
    record->selection.regs = nullptr;
    record->selection.prep = nullptr;
    record->selection.cs_regs = nullptr;
    // Remembers the programs' own infos, since the selection's entries are replaced by copies
    // below. PublishGraphics hands them to the finished pipeline.
    record->program_infos = selection.infos;
    for (std::size_t stage = 0; stage < PipelineSelection::kNumStages; ++stage) {
        const Shader::Info* const info = selection.infos[stage];
        if (info == nullptr) {
            continue;
        }
        // Held on the heap, so the raw pointer stored in the selection stays valid when ownership
        // moves into info_copies. The user data is copied too, as copying the info alone would
        // copy just the span.
        auto copy = std::make_unique<Shader::Info>(*info);
        const std::span<const u32> words = info->ud_words;
        record->user_data_copies[stage].assign(words.begin(), words.end());
        copy->ud_words = record->user_data_copies[stage];
        record->fetch_snapshots[stage].Capture(*copy);
        record->selection.infos[stage] = copy.get();
        record->info_copies[stage] = std::move(copy);
    }
    const bool started = record->job.Start(
        *compile_compiler,
        [this, record] {
            const ScopedAssertThrows throwing;
            const TimeInto timed{g_quarn_async_ns};
            constexpr auto kVertex = static_cast<std::size_t>(Shader::SwStage::Vertex);
            const Shader::Gcn::ScopedFetchShaderSnapshot fetch{record->fetch_snapshots[kVertex]};
            const PipelineSelection& built = record->selection;
            record->pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, desc_heap, profile, built.key, WorkerCache(), built.infos,
                built.runtime_infos, built.fetch_shader, built.modules, record->support, false);
            return record;
        },
        false);
    // A build that could not start leaves no pending entry, so the same key can be tried again.
    if (started) {
        pending_graphics.emplace(key, std::move(record));
    }
    g_quarn_snapshot_ns += ElapsedNs(start);
    return started;
}

// Moves finished pipelines into the lookup table and failed ones into failed_graphics; builds
// still running stay where they are. The key is a reference into the map entry, so each use of it
// must come before the erase.
void PipelineCache::PublishGraphics(bool wait) {
    auto it = pending_graphics.begin();
    while (it != pending_graphics.end()) {
        const std::shared_ptr<AsyncGraphicsCompilation> record = it->second;
        if (wait) {
            record->job.Wait();
        }
        const GraphicsPipelineKey& key = it->first;
        if (record->job.Poll()) {
            const u64 hash = key.Hash();
            // The pipeline was built against info copies that the record owns. It must be switched
            // to the programs' own infos before the record is released.
            record->pipeline->stages = record->program_infos;
            RegisterPipelineData(key, hash, record->support);
            // If the key already has a pipeline, that one is kept and the new one is destroyed
            // along with its record.
            graphics_pipelines.try_emplace(key, std::move(record->pipeline));
            ++pipelines_built;
            it = pending_graphics.erase(it);
            continue;
        }
        if (!record->job.Failed()) {
            ++it;
            continue;
        }
        if (!record->failure_logged) {
            LOG_ERROR("Render.Vulkan", "quarn: pipeline {:#x} compilation failed: {}", key.Hash(),
                      record->job.ErrorText());
            record->failure_logged = true;
        }
        // Keeping the record under its key preserves the failure and its error text after the
        // pending entry is gone.
        failed_graphics.try_emplace(key, record);
        it = pending_graphics.erase(it);
    }
}

} // namespace Vulkan
