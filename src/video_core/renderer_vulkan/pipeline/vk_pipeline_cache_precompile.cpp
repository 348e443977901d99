// Compute precompile: the command processor's scanner offers every compute
// program it finds ahead of execution; a compile worker builds program, module
// and pipeline, and the GPU command thread adopts the result when the program
// is first dispatched instead of compiling it then.
//
// Guest memory is read only through checked copies: the build translates a
// copy of the code, so a shader that goes away meanwhile fails the build
// instead of faulting inside the translator.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "core/memory.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// One offered compute program, shared by the table and the worker's task.
// The worker writes the results before it publishes state 2 under
// precompile_mutex; the GPU command thread reads them only after seeing it.
struct PipelineCache::PrecompiledCompute {
    enum : u32 { kQueued = 0, kRunning = 1, kFinished = 2, kTakenOver = 3 };

    std::atomic<u32> state{kQueued};
    u64 key = 0;
    // The registers as the scanner saw them; the program's user data point here.
    AmdGpu::ComputeProgram regs{};
    std::unique_ptr<Program> program;
    std::vector<u32> spirv;
    ComputePipelineKey pipeline_key = 0;
    std::unique_ptr<ComputePipeline> pipeline;
    ComputePipeline::SerializationSupport support{};
    bool ok = false;
    bool waited = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kMaxQueuedTasks = 32;
constexpr std::size_t kMaxEntries = 512;
constexpr u32 kMaxFailureReports = 16;
constexpr auto kMaxWait = std::chrono::seconds{2};
// The code and whatever follows it as far as the binary-info search looks.
constexpr u64 kWindowDwords =
    AmdGpu::kBinaryInfoSearchDwords + sizeof(AmdGpu::BinaryInfo) / sizeof(u32);

std::atomic<u32> g_failure_reports{0};

// A compute shader's code copied out of guest memory with its key.
struct ShaderCopy {
    std::vector<u32> words;
    std::size_t code_dwords = 0;
    u64 key = 0;

    std::span<const u32> Code() const {
        return {words.data(), code_dwords};
    }
};

// The words at `address`, up to the search window or the end of the mapped
// region holding it; empty when nothing there is mapped.
std::vector<u32> CopyGuestWindow(VAddr address) {
    const Core::MemoryManager& memory = *Core::Memory();
    const u64 bytes = memory.ClampRangeSize(address, kWindowDwords * 4) & ~u64{3};
    if (bytes == 0) {
        return {};
    }
    std::vector<u32> words(bytes / 4);
    if (!memory.TryReadBacking(address, words.data(), bytes)) {
        return {};
    }
    return words;
}

// The key of the copied shader; the block must lie in the copy and the code
// be no longer than the copy. Nothing when either is not so.
std::optional<u64> KeyOf(const std::vector<u32>& words, const AmdGpu::BinaryInfo& binary) {
    const std::size_t dwords = binary.NumDwords();
    if (dwords == 0 || dwords > words.size()) {
        return std::nullopt;
    }
    return QuarnMovie::ShaderKey(binary.ShaderHash(), words.data(), dwords);
}

// The scanner's look at a program: its key when the shader is mapped, has a
// binary-info block and some code.
std::optional<u64> PeekShaderKey(VAddr address) {
    const std::vector<u32> words = CopyGuestWindow(address);
    const AmdGpu::BinaryInfo* const binary = AmdGpu::FindBinaryInfo(words.data(), words.size());
    if (binary == nullptr) {
        return std::nullopt;
    }
    return KeyOf(words, *binary);
}

// The worker's copy. A shader without a binary-info block fails the search's
// assertion (the build throws); one no longer mapped, or changed since it was
// offered, gives nothing.
std::optional<ShaderCopy> CopyShader(VAddr address, u64 expected_key) {
    ShaderCopy copy{CopyGuestWindow(address)};
    if (copy.words.empty()) {
        return std::nullopt;
    }
    const AmdGpu::BinaryInfo& binary = AmdGpu::SearchBinaryInfo(copy.words.data(), copy.words.size());
    const std::optional<u64> key = KeyOf(copy.words, binary);
    if (!key || *key != expected_key) {
        return std::nullopt;
    }
    copy.code_dwords = binary.NumDwords();
    copy.key = *key;
    return copy;
}

} // namespace

PipelineCache::PrecompileCounts PipelineCache::GetPrecompileCounts() {
    std::scoped_lock lock{precompile_mutex};
    PrecompileCounts counts{precompile_queued, precompile_ready, precompile_waited,
                            precompile_on_gpu_thread, precompile_failed, 0};
    for (const auto& [key, entry] : precompiled) {
        if (entry->state.load(std::memory_order_relaxed) == PrecompiledCompute::kFinished) {
            ++counts.finished;
        }
    }
    return counts;
}

void PipelineCache::PrecompileCompute(const AmdGpu::ComputeProgram& regs) {
    const VAddr address = regs.Address();
    // Before the first draw the worker caches hold nothing from the disk yet.
    if (!compile_compiler || address == 0 ||
        !worker_caches_seeded.load(std::memory_order_acquire)) {
        return;
    }
    if (compile_compiler->QueuedCount() >= kMaxQueuedTasks) {
        return;
    }
    // Its dispatch refuses such a group with its line; nothing is built for it.
    if (RefusedWorkgroup(WorkgroupSize(regs), DeviceWorkgroupLimits(instance))) {
        return;
    }
    const std::optional<u64> key = PeekShaderKey(address);
    if (!key || *key == 0) {
        return;
    }
    {
        std::shared_lock lock{program_lock};
        if (program_cache.contains(*key)) {
            return;
        }
    }
    auto entry = std::make_shared<PrecompiledCompute>();
    entry->key = *key;
    entry->regs = regs;

    std::scoped_lock lock{precompile_mutex};
    if (precompiled.contains(*key) || precompiled.size() >= kMaxEntries) {
        return;
    }
    const bool accepted = compile_compiler->Submit(
        [this, entry] {
            bool failed = false;
            try {
                const ScopedAssertThrows throwing;
                RunPrecompile(*entry);
            } catch (...) {
                const std::string reason = CurrentExceptionText("unknown error");
                if (g_failure_reports.fetch_add(1, std::memory_order_relaxed) <
                    kMaxFailureReports) {
                    std::printf("Compute precompile: shader %#llx left to the GPU thread (%s)\n",
                                static_cast<unsigned long long>(entry->key), reason.c_str());
                    std::fflush(stdout);
                }
                DiscardPrecompiled(*entry);
                failed = true;
            }
            FinishPrecompile(*entry, failed);
        },
        false);
    if (accepted) {
        precompiled.emplace(*key, std::move(entry));
        ++precompile_queued;
    }
}

void PipelineCache::FinishPrecompile(PrecompiledCompute& entry, bool failed) {
    {
        std::scoped_lock lock{precompile_mutex};
        if (failed) {
            entry.ok = false;
            ++precompile_failed;
        }
        // A taken-over entry stays taken over: nobody waits for it.
        u32 running = PrecompiledCompute::kRunning;
        entry.state.compare_exchange_strong(running, PrecompiledCompute::kFinished);
        // Set with the state, so whoever sees an entry finished also finds
        // the flag that makes the next dispatch adopt it.
        precompile_done.store(true, std::memory_order_release);
    }
    precompile_cv.notify_all();
}

void PipelineCache::RunPrecompile(PrecompiledCompute& entry) {
    u32 queued = PrecompiledCompute::kQueued;
    if (!entry.state.compare_exchange_strong(queued, PrecompiledCompute::kRunning)) {
        return;
    }
    const Shader::RuntimeInfo runtime_info = ComputeRuntimeInfo(entry.regs);
    const VAddr address = entry.regs.Address();
    const std::optional<ShaderCopy> copy = CopyShader(address, entry.key);
    if (!copy) {
        // Gone or changed since the scan: the GPU thread sees what is there now.
        std::scoped_lock lock{precompile_mutex};
        ++precompile_failed;
        return;
    }

    const Shader::ShaderParams params{
        .user_data = entry.regs.user_data.data(),
        .code = copy->Code(),
        .hash = entry.key,
    };
    entry.program = std::make_unique<Program>(
        Shader::Info{Shader::HwStage::Compute, Shader::SwStage::Compute, params});
    Shader::Info& info = entry.program->info;
    // The code is translated from the copy, at the address the guest runs it from.
    info.program_base = address;

    std::unique_ptr<Shader::Pools> lent = compiler_pools.Acquire().first;
    translations.fetch_add(1, std::memory_order_relaxed);
    std::vector<u32> spirv;
    Shader::Backend::Bindings bindings{};
    {
        Shader::RuntimeInfo translation_info = runtime_info;
        std::optional<Shader::IR::Program> ir_program;
        try {
            ir_program.emplace(
                Shader::TranslateProgram(copy->Code(), *lent, info, translation_info, profile));
            spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, translation_info, *ir_program,
                                                      bindings);
        } catch (...) {
            ir_program.reset();
            compiler_pools.Recycle(lent);
            throw;
        }
        ir_program.reset();
        compiler_pools.Recycle(lent);
    }

    info.RefreshFlatBuf();
    Shader::StageSpecialization spec{info, runtime_info, profile, Shader::Backend::Bindings{}};
    const vk::ShaderModule module = CompileSPV(spirv, instance.GetDevice());
    entry.program->AddPermut(module, std::move(spec));
    entry.spirv = std::move(spirv);

    entry.pipeline_key = StageKey(entry.key, 0);
    entry.pipeline = std::make_unique<ComputePipeline>(
        instance, scheduler, desc_heap, profile, *worker_caches[AsyncCompiler::worker_index],
        entry.pipeline_key, info, module, entry.support, false);
    entry.ok = true;
}

bool PipelineCache::TakePrecompiled(u64 key) {
    std::unique_lock lock{precompile_mutex};
    const auto it = precompiled.find(key);
    if (it == precompiled.end()) {
        return false;
    }
    const std::shared_ptr<PrecompiledCompute> entry = it->second;
    u32 state = PrecompiledCompute::kQueued;
    if (entry->state.compare_exchange_strong(state, PrecompiledCompute::kTakenOver)) {
        // The worker that picks the task up finds it taken and builds nothing.
        precompiled.erase(it);
        ++precompile_on_gpu_thread;
        return false;
    }
    if (state == PrecompiledCompute::kRunning) {
        const Clock::time_point start = Clock::now();
        precompile_cv.wait_until(lock, start + kMaxWait, [&entry] {
            return entry->state.load(std::memory_order_relaxed) == PrecompiledCompute::kFinished;
        });
        precompile_wait_ns += static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        ++precompile_waited;
        entry->waited = true;
        if (entry->state.load(std::memory_order_relaxed) != PrecompiledCompute::kFinished) {
            // Left for AdoptPrecompiled once it finishes.
            return false;
        }
    }
    precompiled.erase(key);
    lock.unlock();
    Adopt(*entry);
    return entry->ok && program_cache.contains(key);
}

void PipelineCache::AdoptPrecompiled() {
    if (!precompile_done.exchange(false, std::memory_order_acquire)) {
        return;
    }
    std::vector<std::shared_ptr<PrecompiledCompute>> finished;
    {
        std::scoped_lock lock{precompile_mutex};
        for (auto it = precompiled.begin(); it != precompiled.end();) {
            if (it->second->state.load(std::memory_order_relaxed) ==
                PrecompiledCompute::kFinished) {
                finished.push_back(it->second);
                it = precompiled.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<PrecompiledCompute>& entry : finished) {
        Adopt(*entry);
    }
}

void PipelineCache::Adopt(PrecompiledCompute& entry) {
    if (!entry.ok || !entry.program || program_cache.contains(entry.key)) {
        // Failed, or the GPU thread compiled the program meanwhile.
        DiscardPrecompiled(entry);
        return;
    }
    Program& program = *entry.program;
    RegisterShaderBinary(entry.spirv, entry.key, 0, true);
    // The user data belong to the entry; every lookup points them at the
    // dispatching queue's registers.
    program.info.ud_words = {};
    const Program::Module& first = program.modules[0];
    RegisterShaderMeta(program.info, first.spec.fetch_shader_data, first.spec,
                       StageKey(entry.key, 0), 0);
    program.info_copy = std::make_unique<Shader::Info>(program.info);
    {
        std::unique_lock lock{program_lock};
        program_cache.emplace(entry.key, std::shared_ptr<Program>{std::move(entry.program)});
    }
    if (compute_pipelines.contains(entry.pipeline_key)) {
        entry.pipeline.reset();
    } else {
        compute_pipelines.emplace(entry.pipeline_key, std::move(entry.pipeline));
        RegisterPipelineData(entry.pipeline_key, entry.support);
        ++pipelines_built;
    }
    if (!entry.waited) {
        std::scoped_lock lock{precompile_mutex};
        ++precompile_ready;
    }
}

void PipelineCache::DiscardPrecompiled(PrecompiledCompute& entry) {
    entry.pipeline.reset();
    if (!entry.program) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    for (const Program::Module& module : entry.program->modules) {
        if (module.module) {
            device.destroyShaderModule(module.module);
        }
    }
    entry.program.reset();
}

} // namespace Vulkan
