// From a draw or dispatch to the pipeline that records it.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compilation.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Indexes into reg_array, counted in 32-bit registers. Colour target i starts at kColorBase + 15 *
// i, so target 2 starts at 0xA318 + 30 = 0xA336.
constexpr u32 kColorBase = 0xA318;
constexpr u32 kColorStride = 15;
constexpr u32 kTargetMaskReg = 0xA08E;
constexpr u32 kUserDataBase = 0x2C0C;
constexpr u32 kProgramStride = 0x40;
constexpr u32 kMaxSmallPixels = 65536;
constexpr u32 kMaxVariantBuffers = 12;

constexpr u32 kReportedWorkgroupRefusals = 32;

std::atomic<u32> g_workgroup_refusals{0};

// One line per refused dispatch, for the first kReportedWorkgroupRefusals of
// the process: a game that repeats one each frame must not flood the log.
void ReportRefusedWorkgroup(VAddr address, const std::array<u32, 3>& size,
                            const std::string& why) {
    // fetch_add returns the count before this refusal: the 32nd gets 31, is still printed and
    // carries the closing note, and the 33rd gets 32 and returns.
    const u32 refusal = g_workgroup_refusals.fetch_add(1, std::memory_order_relaxed);
    if (refusal >= kReportedWorkgroupRefusals) {
        return;
    }
    LOG_ERROR("Render.Vulkan",
              "Dispatch: shader at {:#x} asks for a thread group of {}x{}x{}, {}; dispatch "
              "skipped{}",
              address, size[0], size[1], size[2], why,
              refusal + 1 == kReportedWorkgroupRefusals ? " (later refusals are not reported)"
                                                         : "");
}

u64 LookupElapsedNs(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Turns both an empty cache entry and an object without a pipeline handle into nullptr, so callers
// have one case to test for.
template <typename PipelineType>
PipelineType* Usable(PipelineType* pipeline) {
    return pipeline != nullptr && pipeline->pipeline ? pipeline : nullptr;
}

// Prints the variant warnings of a compute shader that keeps building pipelines.
void WatchComputeVariants(u64 hash, const Shader::Info& info) {
    // The map has no lock, so calls must stay on one thread.
    static tsl::robin_map<u64, u32> variants_per_shader;
    const u32 count = ++variants_per_shader[hash];
    if (count == 100 || count == 1000 || count == 10000) {
        std::printf("GPU: compute shader %016llx has built %u pipeline variants (far more than "
                    "usual: memory use grows with each; a log with this line helps)\n",
                    static_cast<unsigned long long>(hash), count);
        std::fflush(stdout);
        return;
    }
    // Variants 101 to 106, right after the first warning, list their buffers so that the lines can
    // be compared to see what keeps changing. Other counts print nothing more.
    if (count < 101 || count > 106) {
        return;
    }
    std::string list;
    const std::size_t buffers = std::min<std::size_t>(info.buffers.size(), kMaxVariantBuffers);
    for (std::size_t i = 0; i < buffers; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        const u32 raw_data = static_cast<u32>(sharp.data_format);
        // The list shows data format 7 as 6 and 8 as 9, while the number format is adjusted from
        // the raw value.
        const u32 data = raw_data == 7 ? 6 : raw_data == 8 ? 9 : raw_data;
        const u32 number =
            Shader::AdjustBufferNumberFormat(raw_data, static_cast<u32>(sharp.num_format))
                .num_format;
        list += fmt::format(" [{}{} {:#x} stride {} records {} fmt {}/{}]", i,
                            resource.written ? "w" : "", static_cast<u64>(sharp.base_address),
                            static_cast<u32>(sharp.stride), static_cast<u32>(sharp.num_records),
                            data, number);
    }
    std::printf("GPU: compute shader %016llx variant %u buffers:%s\n",
                static_cast<unsigned long long>(hash), count, list.c_str());
    std::fflush(stdout);
}

} // namespace

// One bound colour target above kMaxSmallPixels is enough for false; unbound targets are passed
// over.
bool PipelineCache::CountsAsSmallTargets(const AmdGpu::Regs& regs) {
    const u32 target_mask = regs.reg_array[kTargetMaskReg];
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        const u32 base_reg = kColorBase + kColorStride * i;
        const u32 base = regs.reg_array[base_reg];
        const u32 format = (regs.reg_array[base_reg + 4] >> 2) & 0x1F;
        // A target counts as bound when it has a base, a format and at least one of its four mask
        // bits. For target 2 those are bits 8 to 11.
        if (base == 0 || format == 0 || ((target_mask >> (4 * i)) & 0xF) == 0) {
            continue;
        }
        // Both fields are stored less one, in units of 8 and 64 pixels. Pitch field 31 gives 256
        // and slice field 1023 gives 65536, so 256 rows and 65536 pixels, which still counts as
        // small. Dividing and multiplying back drops a partial last row.
        const u64 pitch = (u64{regs.reg_array[base_reg + 1] & 0x7FF} + 1) * 8;
        const u64 slice = (u64{regs.reg_array[base_reg + 2] & 0x3FFFFF} + 1) * 64;
        if (pitch * (slice / pitch) > kMaxSmallPixels) {
            return false;
        }
    }
    // A draw without a bound colour target (depth prepass, shadow-map tile,
    // stencil write) is built at once too: skipping it would leave the
    // depth or stencil that later draws test against unwritten.
    return true;
}

// Tries the prepared record first and falls back to the full lookup. On nullptr the caller has no
// pipeline to record the draw with.
GraphicsPipeline* PipelineCache::GetGraphicsPipeline(const DrawIndirectParams& params,
                                                     const PreparedDraw* prepared) {
    // These run before any lookup, so that a graphics build that has finished can already be found
    // in graphics_pipelines by this draw.
    SeedWorkerCaches();
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    last_prepared_draw = nullptr;
    if (prepared != nullptr) {
        // The draw preparation asked for the record's lines a draw ahead.
        if (GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            // On this path the selection's params and key are not updated and still describe an
            // earlier draw. A non-null last_prepared_draw marks that the pipeline came from the
            // record.
            last_prepared_draw = prepared;
            return pipeline;
        }
    }
    selection.params = params;
    small_targets_only = CountsAsSmallTargets(*selection.regs);
    GraphicsPipeline* const pipeline = LookUpGraphicsPipeline();
    // The flag holds for this one lookup and must not leak into later work.
    small_targets_only = false;
    return pipeline;
}

// Refreshes the key, rejects keys that failed before, then either leaves the build to a worker and
// skips the draw, or builds on the calling thread and returns the result.
GraphicsPipeline* PipelineCache::LookUpGraphicsPipeline() {
    if (!RefreshGraphicsKey(selection)) {
        // Only a draw held back by a missing stage counts as pending; other refusals are not
        // expected to resolve by waiting.
        if (selection.stage_missing) {
            ++g_quarn_pending_draws;
        }
        return nullptr;
    }
    const GraphicsPipelineKey& key = selection.key;
    const u64 hash = key.Hash();
    // A key whose build was refused stays skipped.
    if (!failed_graphics.empty() && failed_graphics.find(key, hash) != failed_graphics.end()) {
        return nullptr;
    }
    // This branch does not wait. A key that is neither built nor pending is submitted if the
    // compiler has room; otherwise a later draw with the same key tries again. Either way this
    // draw is counted as pending and skipped.
    if (AsyncDraw(*selection.regs)) {
        if (const auto it = graphics_pipelines.find(key, hash); it != graphics_pipelines.end()) {
            return Usable(it->second.get());
        }
        if (pending_graphics.find(key, hash) == pending_graphics.end() &&
            compile_compiler->HasCapacity()) {
            StartGraphicsBuild(key, hash);
        }
        ++g_quarn_pending_draws;
        return nullptr;
    }
    if (small_targets_only) {
        // A small target never waits for a later draw: a build already in
        // flight for its key is waited for.
        if (const auto it = pending_graphics.find(key, hash); it != pending_graphics.end()) {
            // The finished job reaches graphics_pipelines through PublishGraphics, so the order is
            // wait, publish, find. If no entry turns up, control falls through to the build below.
            it->second->job.Wait();
            PublishGraphics(false);
            if (const auto ready = graphics_pipelines.find(key, hash);
                ready != graphics_pipelines.end()) {
                return Usable(ready->second.get());
            }
        }
    }
    // Found by the hash already taken; only a new key is hashed again to
    // be inserted.
    if (const auto it = graphics_pipelines.find(key, hash); it != graphics_pipelines.end()) {
        return Usable(it->second.get());
    }
    // The empty entry reserves the slot that is filled through find() after the build; the catch
    // block has to remove it again.
    graphics_pipelines.try_emplace(key, nullptr);
    LOG_INFO("Render.Vulkan", "Compiling graphics pipeline {:#x}", hash);
    const Clock::time_point start = Clock::now();
    GraphicsPipeline::SerializationSupport support{};
    std::unique_ptr<GraphicsPipeline> pipeline;
    try {
        // While this object lives, a failed assertion throws, so a key that cannot be built ends
        // in the catch block and costs its draws rather than the process.
        const ScopedAssertThrows throwing;
        pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, key, *main_cache, selection.infos,
            selection.runtime_infos, selection.fetch_shader, selection.modules, support, false);
    } catch (const std::exception& error) {
        // No entry without a pipeline stays behind.
        graphics_pipelines.erase(key, hash);
        failed_graphics.emplace(key, nullptr);
        LOG_ERROR("Render.Vulkan", "Graphics pipeline {:#x} cannot be built, its draws are "
                                   "skipped: {}",
                  hash, error.what());
        return nullptr;
    }
    // Taken before the move. The map owns the object through a unique_ptr, so this address stays
    // valid when the table grows.
    GraphicsPipeline* const built = pipeline.get();
    graphics_pipelines.find(key, hash).value() = std::move(pipeline);
    RegisterPipelineData(key, hash, support);
    ++pipelines_built;
    selection.fetch_shader.reset();
    CountCompile(CompileKind::GraphicsPipeline, LookupElapsedNs(start));
    return Usable(built);
}

// Accepts the record only if the register hash, each stage's shader key, its address and its
// flattened data still match this draw. It builds nothing: a mismatch or an absent pipeline gives
// nullptr, and the ordinary lookup takes over.
GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    const u64 current_hash = liverpool != nullptr ? liverpool->register_hash : 0;
    if (prepared.LoadState() != PreparedDraw::kPrepared || prepared.regs_hash != current_hash ||
        prepared.stage_count > PreparedDraw::kMaxStages) {
        return nullptr;
    }
    const AmdGpu::Regs& regs = *selection.regs;
    for (u32 i = 0; i < prepared.stage_count; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        if (stage.hw_stage >= AmdGpu::Regs::kNumShaderStages || stage.program == nullptr) {
            return nullptr;
        }
        const VAddr address = regs.ProgramFor(stage.hw_stage).Address();
        if (address == 0) {
            return nullptr;
        }
        // The draw's own lookup reports a program that is not there.
        const std::optional<AmdGpu::GuestProgram> guest = AmdGpu::FindGuestProgram(address, nullptr);
        // The key is recomputed from the guest's code, because the same address may hold a
        // different program by now.
        if (!guest || QuarnMovie::ShaderKey(guest->info->ShaderHash(), guest->code.data(),
                                            guest->code.size()) != stage.shader_key) {
            return nullptr;
        }
        // This is the program's shared info, updated in place even if the record is then rejected.
        // ud_words views the live registers without copying them, for stage 1 from 0x2C0C + 0x40 =
        // 0x2C4C, and must be set before RefreshFlatBuf.
        Shader::Info& info = stage.program->info;
        info.program_base = address;
        info.ud_words = std::span<const u32>{
            &regs.reg_array[kUserDataBase + kProgramStride * stage.hw_stage],
            Shader::Info::kNumUserData};
        info.RefreshFlatBuf();
        // The sizes are compared before the contents, since std::equal takes its length from
        // flat_buf alone and could otherwise read past the recorded words.
        if (info.program_base != stage.relative_base || info.flat_buf.size() != stage.flat_count ||
            !std::equal(info.flat_buf.begin(), info.flat_buf.end(), stage.flat)) {
            return nullptr;
        }
    }
    // A key_hash of 0 stands for a hash not stored in the record, so it is computed here.
    const u64 hash = prepared.key_hash != 0 ? prepared.key_hash : prepared.key.Hash();
    const auto it = graphics_pipelines.find(prepared.key, hash);
    if (it == graphics_pipelines.end()) {
        return nullptr;
    }
    return Usable(it->second.get());
}

// Selects the compute program, module and key for the dispatch. Registers set by the caller are
// left in place; those borrowed from the serving queue are dropped again on both ways out, so the
// next call picks its queue afresh.
bool PipelineCache::RefreshComputeKey() {
    // Without registers chosen by the caller, the queue being served dispatches.
    const bool own_registers = selection.cs_regs == nullptr;
    if (own_registers) {
        ASSERT(liverpool != nullptr);
        // A serving_queue of zero or below selects queue 0.
        const int queue = liverpool->serving_queue > 0 ? liverpool->serving_queue : 0;
        selection.cs_regs = &liverpool->queues[queue].compute_registers;
    }
    const AmdGpu::ComputeProgram& cs = *selection.cs_regs;
    const std::array<u32, 3> group = WorkgroupSize(cs);
    const std::optional<std::string> refused =
        RefusedWorkgroup(group, DeviceWorkgroupLimits(instance));
    if (refused) {
        ReportRefusedWorkgroup(cs.Address(), group, *refused);
    }
    // A refused group skips the search and takes the same exit as a program that is not found,
    // which resets the selection.
    const std::optional<AmdGpu::GuestProgram> guest =
        refused ? std::nullopt : AmdGpu::FindGuestProgram(cs.Address(), "Dispatch");
    if (!guest) {
        if (own_registers) {
            selection.cs_regs = nullptr;
        }
        // Emptied so that nothing from the previous dispatch can be mistaken for this one's
        // program.
        selection.infos[0] = nullptr;
        selection.modules[0] = vk::ShaderModule{};
        return false;
    }
    const Shader::ShaderParams params{
        .user_data = cs.user_data.data(),
        .code = guest->code,
        .hash = QuarnMovie::ShaderKey(guest->info->ShaderHash(), guest->code.data(),
                                      guest->code.size()),
    };
    Shader::Backend::Bindings bindings{};
    const ProgramResult result = GetProgram(selection, Shader::HwStage::Compute,
                                            Shader::SwStage::Compute, params, bindings,
                                            selection.fetch_shader);
    if (own_registers) {
        selection.cs_regs = nullptr;
    }
    selection.infos[0] = result.info;
    selection.modules[0] = result.module;
    selection.compute_key = result.stage_key;
    // A fetch shader left by earlier work must not stay attached to a program that uses none.
    if (!result.uses_fetch) {
        selection.fetch_shader.reset();
    }
    return result.info != nullptr;
}

// Builds a missing pipeline on the calling thread, so unlike a graphics draw a dispatch is not put
// off while a worker compiles it.
ComputePipeline* PipelineCache::GetComputePipeline() {
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    // Comes before the key refresh: adopting puts finished programs and pipelines into the caches,
    // where the lookups below can find them instead of compiling again.
    AdoptPrecompiled();
    if (!RefreshComputeKey()) {
        return nullptr;
    }
    const ComputePipelineKey key = selection.compute_key;
    // A key that failed once is not tried again, which spares each repeat of the dispatch another
    // failing build.
    if (failed_compute.contains(key)) {
        return nullptr;
    }
    if (const auto it = compute_pipelines.find(key); it != compute_pipelines.end()) {
        return it->second.get();
    }
    LOG_INFO("Render.Vulkan", "Compiling compute pipeline {:#x}", key);
    const Clock::time_point start = Clock::now();
    const Shader::Info& info = *selection.infos[0];
    ComputePipeline::SerializationSupport support{};
    std::unique_ptr<ComputePipeline> pipeline;
    try {
        const ScopedAssertThrows throwing;
        pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                     *main_cache, key, info, selection.modules[0],
                                                     support, false);
    } catch (const std::exception& error) {
        failed_compute.insert(key);
        LOG_ERROR("Render.Vulkan", "Compute pipeline {:#x} cannot be built, its dispatches are "
                                   "skipped: {}",
                  key, error.what());
        return nullptr;
    }
    ComputePipeline* const built = pipeline.get();
    // Inserted only after a successful build, so this path leaves no empty entries and the lookup
    // above can return what it finds directly.
    compute_pipelines.emplace(key, std::move(pipeline));
    RegisterPipelineData(key, support);
    ++pipelines_built;
    // Counts the pipelines built here; those brought in by AdoptPrecompiled are not included.
    WatchComputeVariants(info.program_hash, info);
    CountCompile(CompileKind::ComputePipeline, LookupElapsedNs(start));
    return built;
}

} // namespace Vulkan
