// Shader stages, programs and their permutations, and shader modules.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compilation.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_guest_reads.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// Finds or builds the shader module for each stage of a draw or dispatch, by program hash and then
// by a specialization that must match the current state. RefreshGraphicsStages sends the stages a
// draw needs to GetProgram, which either looks them up for a prepared draw or, without a prep
// context, may also wait, compile or queue. One Bindings counter runs through all stages and is an
// input to each specialization, so the order of stages matters. Once a program is in
// program_cache, its permutation list grows here under program_lock, whose reader side
// GetProgramOnWorker holds.
std::atomic<u64> g_quarn_compile_ns{0};
std::atomic<u64> g_quarn_compiles{0};
std::array<std::atomic<u64>, kNumCompileKinds> g_quarn_compile_kind_ns{};
std::array<std::atomic<u32>, kNumCompileKinds> g_quarn_compile_kind_count{};
std::atomic<u64> g_quarn_snapshot_ns{0};
// Time spent blocked in WaitForPending. It is kept apart from CountCompile's totals because the
// waiting thread compiles nothing itself.
std::atomic<u64> g_quarn_compile_wait_ns{0};
std::atomic<u64> g_quarn_pending_draws{0};

// The kind indexes both arrays unchecked, so it must be below kNumCompileKinds. The four additions
// are separate atomic steps, and a concurrent reader can see the total move before the share of
// its kind.
void CountCompile(CompileKind kind, u64 nanoseconds) {
    const auto index = static_cast<std::size_t>(kind);
    g_quarn_compile_ns += nanoseconds;
    g_quarn_compile_kind_ns[index] += nanoseconds;
    ++g_quarn_compiles;
    ++g_quarn_compile_kind_count[index];
}

Program::~Program() = default;

// The position in the list is the permutation number used in stage keys, so entries are appended
// and not reordered. For a program already in the cache the caller holds program_lock, because the
// append may reallocate the list under a reader.
void Program::AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                        std::unique_ptr<Shader::Info> own_info) {
    modules.push_back(Module{module, std::move(spec), std::move(own_info)});
}

// Stores a permutation under a fixed number, whatever order results arrive in. Inserting index 3
// into a list of one grows it to four and leaves 1 and 2 as empty placeholders without a module.
void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           u64 index, std::unique_ptr<Shader::Info> own_info) {
    if (modules.size() < index + 1) {
        modules.resize(index + 1);
    }
    modules[index] = Module{module, std::move(spec), std::move(own_info)};
}

// A permutation with its own description still holds the code base and user data of an earlier
// draw. They are taken over from the program's info, so that info must be brought up to the
// current draw first, as FindPermutation does.
Shader::Info& Program::CurrentDescriptionOf(std::size_t index) {
    if (!HasOwnDescription(index)) {
        return info;
    }
    Shader::Info& own = *modules[index].info;
    own.program_base = info.program_base;
    own.ud_words = info.ud_words;
    // Runs last so that the flat buffer is rebuilt from the base and user data just assigned.
    own.RefreshFlatBuf();
    return own;
}

namespace {

using Clock = std::chrono::steady_clock;

// Shared limit for slow compiles and slow waits; a line is printed only above it.
constexpr double kSlowCompileMs = 8.0;
constexpr u32 kProgramsStagesEnableReg = 0xA2D5;
constexpr u32 kGsModeReg = 0xA290;
constexpr u32 kStreamOutConfigReg = 0xA2E5;
// User data of hardware stage 0. Each further stage lies kStageRegStride registers on, so stage 1
// starts at 0x2C0C + 0x40 = 0x2C4C.
constexpr u32 kUserDataReg = 0x2C0C;
constexpr u32 kStageRegStride = 0x40;
// Bounds the set of mismatches remembered by NoteLdsMismatch, and with it the number of lines
// printed.
constexpr u32 kMaxLdsReports = 64;

u64 ProgramsElapsedNs(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

const char* StageKind(Shader::HwStage hw) {
    return hw == Shader::HwStage::Compute ? "a compute" : "a graphics";
}

// One line per shader and permutation that could not be built.
void ReportRefusedShader(Shader::HwStage hw, u64 hash, std::size_t permutation,
                         const char* reason) {
    LOG_ERROR("Render.Vulkan", "Shader {} {:#x} permutation {} cannot be built, its draws are "
                               "skipped: {}",
              hw, hash, permutation, reason);
}

// Moves the counters past a stage whose module is reused, since no SPIR-V emission runs to do it.
// With 2 buffers, 3 images, 1 sampler and user_data_used 0b1011, unified grows by 6, buffer by 2
// and user_data by 3.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    bindings.unified +=
        static_cast<u32>(info.buffers.size() + info.images.size() + info.samplers.size());
    bindings.buffer += static_cast<u32>(info.buffers.size());
    bindings.user_data += static_cast<u32>(std::popcount(info.user_data_used));
}

// Nothing (with an error line) when the program's address does not lead to a
// whole program in readable guest memory.
std::optional<Shader::ShaderParams> StageParams(const AmdGpu::ShaderProgram& program,
                                                const u32* user_data) {
    const std::optional<AmdGpu::GuestProgram> guest =
        AmdGpu::FindGuestProgram(program.Address(), "Draw");
    if (!guest) {
        return std::nullopt;
    }
    // The cache key is derived from the program's own hash together with its code words, not from
    // that hash alone.
    return Shader::ShaderParams{
        .user_data = user_data,
        .code = guest->code,
        .hash = QuarnMovie::ShaderKey(guest->info->ShaderHash(), guest->code.data(),
                                      guest->code.size()),
    };
}

} // namespace

// Returns whether the source carries fetch data. When it does not, the target keeps its old
// contents, and the caller must use the result to decide whether they still apply.
bool PipelineCache::AssignFetch(std::optional<Shader::Gcn::FetchShaderData>& to,
                                const std::optional<Shader::Gcn::FetchShaderData>& from) {
    if (!from) {
        return false;
    }
    // An engaged target is updated field by field. A field added to the fetch data must be added
    // here as well, or it would keep the value of an earlier draw.
    if (to) {
        to->code_bytes = from->code_bytes;
        to->attributes = from->attributes;
        to->vertex_offset_sgpr = from->vertex_offset_sgpr;
        to->instance_offset_sgpr = from->instance_offset_sgpr;
    } else {
        to = from;
    }
    return true;
}

// Fills infos, modules and stage keys for one draw; false means the draw cannot go on now.
// stage_missing is set only when GetProgram returned no info, which separates that case from
// unsupported or unreadable stages. The fragment stage is resolved first, then the stages of the
// enabled combination, each continuing the bindings of the one before.
bool PipelineCache::RefreshGraphicsStages(PipelineSelection& sel) {
    sel.stage_missing = false;
    sel.infos.fill(nullptr);
    sel.modules.fill(vk::ShaderModule{});
    Shader::Backend::Bindings bindings{};
    bool uses_fetch = false;
    const AmdGpu::Regs& regs = *sel.regs;

    // Every exit after a stage was tried goes through here. uses_fetch is captured by reference,
    // so the decision rests on the stages resolved up to that moment.
    const auto finish = [&](bool result) {
        if (!uses_fetch) {
            sel.fetch_shader.reset();
        }
        return result;
    };
    // The key is zeroed along with the pointers, so an absent stage does not leave the key of an
    // earlier draw in the pipeline key.
    const auto clear_slot = [&](Shader::SwStage sw) {
        const auto slot = static_cast<std::size_t>(sw);
        sel.infos[slot] = nullptr;
        sel.modules[slot] = vk::ShaderModule{};
        sel.key.stage_keys[slot] = 0;
    };
    // Resolves one stage into its slot; false when its program is missing.
    const auto resolve = [&](Shader::HwStage hw, Shader::SwStage sw,
                             const AmdGpu::ShaderProgram& program) {
        const auto slot = static_cast<std::size_t>(sw);
        // The program's info reads its user data after this returns (pipeline construction,
        // the next draw's key): it points into the register file, never at the local copy.
        const u32* user_data =
            &regs.reg_array[kUserDataReg + kStageRegStride * static_cast<u32>(hw)];
        const std::optional<Shader::ShaderParams> params = StageParams(program, user_data);
        if (!params) {
            return false;
        }
        // A stage writes the fetch data only when its permutation carries
        // some, so the selection's own holds them at once.
        const ProgramResult result =
            GetProgram(sel, hw, sw, *params, bindings, sel.fetch_shader);
        // The program was readable but has no usable module at present: it failed, is still being
        // compiled, or was missed during preparation.
        if (result.info == nullptr) {
            sel.stage_missing = true;
            return false;
        }
        sel.infos[slot] = result.info;
        sel.modules[slot] = result.module;
        sel.key.stage_keys[slot] = result.stage_key;
        uses_fetch = uses_fetch || result.uses_fetch;
        return true;
    };
    // A stage the draw needs: enabled and with a program.
    std::array<AmdGpu::ShaderProgram, AmdGpu::Regs::kNumShaderStages> programs;
    for (u32 s = 0; s < AmdGpu::Regs::kNumShaderStages; ++s) {
        programs[s] = regs.ProgramFor(s);
    }
    const AmdGpu::ShaderStageEnable enable = regs.GetStageEnable();
    // Hardware stage values double as indices into programs and into the enable bits. A disabled
    // stage or a null address clears the slot and fails the draw, because the combination needs
    // all its stages.
    const auto resolve_required = [&](Shader::HwStage hw, Shader::SwStage sw) {
        const auto index = static_cast<u32>(hw);
        if (!enable.IsStageEnabled(index) || programs[index].Address() == 0) {
            clear_slot(sw);
            return false;
        }
        return resolve(hw, sw, programs[index]);
    };

    // Fragment stage.
    constexpr auto kFs = static_cast<std::size_t>(Shader::SwStage::Fragment);
    // A draw without a fragment program is valid and goes on with no colour outputs. A fragment
    // program that cannot be resolved stops the draw instead.
    if (programs[0].Address() == 0) {
        clear_slot(Shader::SwStage::Fragment);
        sel.key.color_output_mask = 0;
        sel.key.num_color_attachments = 0;
    } else {
        if (!resolve(Shader::HwStage::Fragment, Shader::SwStage::Fragment, programs[0])) {
            return finish(false);
        }
        const u32 mask = sel.infos[kFs]->rt_mask;
        sel.key.color_output_mask = mask;
        // Counts up to the highest written target, so gaps are included: mask 0b0101 has 29
        // leading zeros and gives 3 attachments, not 2.
        sel.key.num_color_attachments = mask == 0 ? 0 : 32 - std::countl_zero(mask);
    }

    const u32 stages = regs.reg_array[kProgramsStagesEnableReg];
    const vk::PhysicalDeviceFeatures& features = instance.GetCoreFeatures();
    // Asked only by combinations with a geometry stage. Besides the device feature, bits 21 and 22
    // of the mode register and the whole stream-out register must be zero.
    const auto geometry_supported = [&] {
        if (!features.geometryShader) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (((regs.reg_array[kGsModeReg] >> 21) & 3) != 0 ||
            regs.reg_array[kStreamOutConfigReg] != 0) {
            LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    using Shader::HwStage;
    using Shader::SwStage;
    // The register value is compared whole, so any combination of bits other than these four is
    // skipped through the default case.
    switch (stages) {
    case 0x00:
        if (programs[1].Address() == 0) {
            // Vulkan has no graphics pipeline without a vertex stage, and such
            // a draw rasterizes nothing: it is skipped.
            clear_slot(SwStage::Vertex);
            static std::atomic<bool> reported{false};
            // The exchange lets exactly one thread print, once per process. Relaxed order is
            // enough because no other data depends on the flag.
            if (!reported.exchange(true, std::memory_order_relaxed)) {
                LOG_WARNING("Render.Vulkan", "A draw names no vertex program, skipping it");
            }
            return finish(false);
        } else if (!resolve(HwStage::Vertex, SwStage::Vertex, programs[1])) {
            return finish(false);
        }
        break;
    case 0x45:
        if (!features.tessellationShader) {
            return finish(false);
        }
        // With tessellation the hardware Local stage becomes Vulkan's vertex shader and the
        // hardware Vertex stage becomes tessellation evaluation. The chain stops at the first
        // failure, and its order is the order in which the stages take bindings.
        if (!resolve_required(HwStage::Hull, SwStage::TessellationControl) ||
            !resolve_required(HwStage::Vertex, SwStage::TessellationEval) ||
            !resolve_required(HwStage::Local, SwStage::Vertex)) {
            return finish(false);
        }
        break;
    case 0xAD:
        if (!features.tessellationShader || !geometry_supported()) {
            return finish(false);
        }
        // With a geometry stage behind the tessellator, the evaluation shader comes from the
        // Export stage instead of Vertex.
        if (!resolve_required(HwStage::Hull, SwStage::TessellationControl) ||
            !resolve_required(HwStage::Export, SwStage::TessellationEval) ||
            !resolve_required(HwStage::Local, SwStage::Vertex) ||
            !resolve_required(HwStage::Geometry, SwStage::Geometry)) {
            return finish(false);
        }
        break;
    case 0xB0:
        // Without tessellation the Export stage takes the vertex slot and feeds the geometry
        // shader.
        if (!geometry_supported() || !resolve_required(HwStage::Export, SwStage::Vertex) ||
            !resolve_required(HwStage::Geometry, SwStage::Geometry)) {
            return finish(false);
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", stages);
        return finish(false);
    }

    // The previous draw's fetch data goes first, so the formats never come from it.
    finish(true);
    return RefreshVertexFormats(sel);
}

// Gives the module for one stage, or an empty result when the draw has to be skipped for now. The
// synchronous path waits for a pending program and compiles an unknown one in place; the
// asynchronous path queues the work and returns empty until a module exists.
PipelineCache::ProgramResult PipelineCache::GetProgram(
    PipelineSelection& sel, Shader::HwStage hw, Shader::SwStage sw,
    const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings,
    std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // The selection's record of the stage, read in place: nothing below
    // builds it again.
    const Shader::RuntimeInfo& runtime_info = BuildRuntimeInfo(sel, hw, sw);
    // Branches off before anything below can change the cache or start a compile.
    if (sel.prep != nullptr) {
        return GetProgramOnWorker(sel, hw, runtime_info, params, bindings, fetch);
    }

    // Compute programs are excluded, so a dispatch always takes the synchronous path.
    const bool async = hw != Shader::HwStage::Compute && AsyncDraw(*sel.regs);
    auto it = program_cache.find(params.hash);
    if (!async && it != program_cache.end() && it->second->pending) {
        WaitForPending(*it->second, hw, params.hash);
    }
    // After any wait, an entry that has neither a module nor a failure mark is of no use to a
    // synchronous caller. It is erased and the iterator reset, so the code below treats the
    // program as unknown.
    if (!async && it != program_cache.end() && it->second->modules.empty() &&
        !it->second->failed) {
        std::unique_lock lock{program_lock};
        program_cache.erase(it);
        it = program_cache.end();
    }
    // The lookup is repeated after a precompiled program is taken. If the hash is still not found,
    // the normal compile follows.
    if (it == program_cache.end() && hw == Shader::HwStage::Compute &&
        TakePrecompiled(params.hash)) {
        it = program_cache.find(params.hash);
    }
    if (it == program_cache.end()) {
        if (!async) {
            return CompileNewProgram(hw, sw, runtime_info, params, bindings, fetch);
        }
        // The entry goes into the cache before it has a module, so later draws find it instead of
        // creating another. Moving the shared pointer into the map leaves the Program at the
        // address QueueShader was given.
        auto program = std::make_shared<Program>(Shader::Info{hw, sw, params});
        QueueShader(*program, hw, sw, params, runtime_info, bindings, 0, true, std::nullopt);
        std::unique_lock lock{program_lock};
        program_cache.insert_or_assign(params.hash, std::move(program));
        return {};
    }
    Program& program = *it->second;
    if (program.failed) {
        return {};
    }
    if (program.modules.empty()) {
        // Only the asynchronous road gets here: the synchronous one erased it.
        if (!program.pending) {
            QueueShader(program, hw, sw, params, runtime_info, bindings, 0, true, std::nullopt);
        }
        return {};
    }
    return FindPermutation(program, hw, sw, runtime_info, params, bindings, fetch, async);
}

// Blocks until the worker's job is done; program.pending must not be null. PublishShaders comes
// last, so the caller looks at the program's modules only after it has run.
void PipelineCache::WaitForPending(const Program& program, Shader::HwStage hw, u64 hash) {
    const Clock::time_point start = Clock::now();
    program.pending->job.Wait();
    const u64 waited = ProgramsElapsedNs(start);
    // Nanoseconds to milliseconds: 9,500,000 ns gives 9.5, which is above the limit of 8 and is
    // printed.
    const double ms = static_cast<double>(waited) / 1e6;
    if (ms > kSlowCompileMs) {
        std::printf("Slow shader wait: %.1f ms for %s shader %#llx (compiled by a worker)\n", ms,
                    StageKind(hw), static_cast<unsigned long long>(hash));
        std::fflush(stdout);
    }
    g_quarn_compile_wait_ns += waited;
    PublishShaders(false);
}

// Translates an unknown program as permutation 0 and puts it in the cache. A failed program is
// cached too, but one whose fetch shader was refused is not.
PipelineCache::ProgramResult PipelineCache::CompileNewProgram(
    Shader::HwStage hw, Shader::SwStage sw, const Shader::RuntimeInfo& runtime_info,
    const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings,
    std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    auto program = std::make_shared<Program>(Shader::Info{hw, sw, params});
    Shader::Info& info = program->info;
    // Compiling advances bindings, while the specialization must record where the stage began,
    // because FindPermutation compares against the values at stage start. The copy also restores
    // bindings when the compile throws.
    const Shader::Backend::Bindings start_bindings = bindings;
    const Clock::time_point start = Clock::now();
    try {
        const ScopedAssertThrows throwing;
        const vk::ShaderModule module = CompileModule(info, runtime_info, params.code, 0, bindings);
        const double ms = static_cast<double>(ProgramsElapsedNs(start)) / 1e6;
        if (ms > kSlowCompileMs) {
            std::printf("Slow shader compile: %.1f ms for %s shader %#llx on the GPU thread\n", ms,
                        StageKind(hw), static_cast<unsigned long long>(params.hash));
            std::fflush(stdout);
        }
        // The specialization is built from info, so the flat buffer must be current first.
        // FindPermutation keeps the same order, which makes stored and fresh specializations
        // comparable.
        info.RefreshFlatBuf();
        Shader::StageSpecialization spec{info, runtime_info, profile, start_bindings};
        // Reads spec and therefore has to precede AddPermut, which moves it away.
        RegisterShaderMeta(info, spec.fetch_shader_data, spec, StageKey(params.hash, 0), 0);
        program->AddPermut(module, std::move(spec));
    } catch (const Shader::Gcn::FetchShaderRefused&) {
        // Only this draw's user data are at fault: the program is translated
        // again for the next draw.
        bindings = start_bindings;
        // Leaves before the insertion below, so the cache keeps no trace of this attempt.
        return {};
    } catch (const std::exception& error) {
        // The program stays, marked failed, so that its draws are skipped
        // without another attempt.
        ReportRefusedShader(hw, params.hash, 0, error.what());
        bindings = start_bindings;
        program->failed = true;
    }
    if (!program->failed) {
        // Workers copy their description from this one and treat a program without it as a miss.
        // It is made before the program is published, so a worker that finds the program also
        // finds the copy.
        program->info_copy = std::make_unique<Shader::Info>(info);
    }
    // The pointer stays valid across the insertion because only the shared pointer is copied and
    // no permutation is added in between.
    const Program::Module* const first = program->modules.empty() ? nullptr : &program->modules[0];
    {
        std::unique_lock lock{program_lock};
        program_cache.insert_or_assign(params.hash, program);
    }
    if (first == nullptr) {
        return {};
    }
    const bool uses_fetch = first->spec.fetch_shader_data.has_value();
    AssignFetch(fetch, first->spec.fetch_shader_data);
    return {&info, first->module, uses_fetch, StageKey(params.hash, 0)};
}

// Brings the program's info up to the current draw, builds its specialization and looks for a
// permutation with the same one. The last match is tried first, then the whole list, then the
// known failures; only after that is a new permutation queued or compiled.
PipelineCache::ProgramResult PipelineCache::FindPermutation(
    Program& program, Shader::HwStage hw, Shader::SwStage sw,
    const Shader::RuntimeInfo& runtime_info, const Shader::ShaderParams& params,
    Shader::Backend::Bindings& bindings, std::optional<Shader::Gcn::FetchShaderData>& fetch,
    bool async) {
    // A program can arrive without the copy that workers need. It is made before info is changed
    // below, and under the lock because workers test this pointer.
    if (!program.info_copy) {
        std::unique_lock lock{program_lock};
        program.info_copy = std::make_unique<Shader::Info>(program.info);
    }
    Shader::Info& info = program.info;
    // The same program runs with different user data from draw to draw. The span only refers to
    // the registers and copies nothing.
    info.program_base = params.Base();
    info.ud_words = std::span<const u32>{params.user_data, Shader::Info::kNumUserData};
    info.RefreshFlatBuf();
    // Built again for every draw: into storage kept from the last one.
    if (!draw_spec) {
        draw_spec = std::make_unique<Shader::StageSpecialization>();
    }
    // An earlier miss may have moved the contents away, so nothing in this object can be relied on
    // before Refresh.
    Shader::StageSpecialization& spec = *draw_spec;
    try {
        spec.Refresh(info, runtime_info, profile, bindings);
    } catch (const Shader::Gcn::FetchShaderRefused&) {
        // The refusal concerns this draw's data only, so it is not added to failed_permutations
        // and the next draw tries again.
        return {};
    }

    // The stored key is on the left: a placeholder (no info) never matches, and
    // every resource valid now is compared.
    std::optional<std::size_t> found;
    // Repeated draws usually match the previous permutation, which saves the search. The bounds
    // test must come first, as it guards the index.
    if (program.last_module < program.modules.size() &&
        program.modules[program.last_module].spec == spec) {
        found = program.last_module;
    } else {
        for (std::size_t i = 0; i < program.modules.size(); ++i) {
            if (program.modules[i].spec == spec) {
                found = i;
                break;
            }
        }
    }
    if (found) {
        const std::size_t index = *found;
        program.last_module = index;
        Shader::Info& description = program.CurrentDescriptionOf(index);
        // Advances by the description of the matched permutation, since that is what the pipeline
        // binds by.
        AdvanceBindings(description, bindings);
        const Program::Module& module = program.modules[index];
        // Specializations can match while the LDS sizes differ. This only reports the difference;
        // the module is used either way.
        if (hw == Shader::HwStage::Compute) {
            NoteLdsMismatch(params.hash, index, module.spec.runtime_info, runtime_info);
        }
        const bool uses_fetch = AssignFetch(fetch, module.spec.fetch_shader_data);
        return {&description, module.module, uses_fetch, StageKey(params.hash, index)};
    }
    // While a job for this program is outstanding no second one is queued, and the draw is
    // skipped.
    if (program.pending) {
        return {};
    }
    // A permutation that failed once is skipped from then on instead of being compiled again for
    // each draw.
    for (const Shader::StageSpecialization& failed : program.failed_permutations) {
        if (failed == spec) {
            return {};
        }
    }
    if (async) {
        QueueShader(program, hw, sw, params, runtime_info, bindings, program.modules.size(), false,
                    std::move(spec));
        return {};
    }

    const std::size_t index = program.modules.size();
    // The permutation is translated afresh, and the pipeline binds it by what
    // that translation found: the bindings of the stages after it were just
    // advanced by it.
    auto fresh = std::make_unique<Shader::Info>(hw, sw, params);
    const Shader::Backend::Bindings start_bindings = bindings;
    vk::ShaderModule module;
    try {
        const ScopedAssertThrows throwing;
        module = CompileModule(*fresh, runtime_info, params.code, index, bindings);
        fresh->RefreshFlatBuf();
    } catch (const std::exception& error) {
        ReportRefusedShader(hw, params.hash, index, error.what());
        bindings = start_bindings;
        std::unique_lock lock{program_lock};
        // Remembering the specialization is what lets the loop above recognise the next such draw.
        program.failed_permutations.push_back(std::move(spec));
        return {};
    }
    RegisterShaderMeta(*fresh, spec.fetch_shader_data, spec, StageKey(params.hash, index), index);
    const bool uses_fetch = AssignFetch(fetch, spec.fetch_shader_data);
    // Taken before ownership moves into the module list. The description keeps its address there,
    // even if the list later reallocates.
    Shader::Info* const description = fresh.get();
    {
        // Workers walk this list under the reader side, and growing it could move the entries they
        // are comparing.
        std::unique_lock lock{program_lock};
        program.AddPermut(module, std::move(spec), std::move(fresh));
    }
    program.last_module = index;
    return {description, module, uses_fetch, StageKey(params.hash, index)};
}

// Prints one line for each distinct program and pair of sizes. The permutation number is not part
// of that identity, so two permutations with the same sizes share a line.
void PipelineCache::NoteLdsMismatch(u64 hash, std::size_t index,
                                    const Shader::RuntimeInfo& built,
                                    const Shader::RuntimeInfo& current) {
    const u32 built_bytes = built.hw_info.compute.lds_bytes;
    const u32 current_bytes = current.hw_info.compute.lds_bytes;
    if (built_bytes == current_bytes) {
        return;
    }
    static std::mutex lds_mutex;
    static std::set<std::tuple<u64, u32, u32>> lds_seen;
    const std::scoped_lock lock{lds_mutex};
    // The size is tested first, so a full set takes no more entries. A failed insertion means the
    // same triple was already printed.
    if (lds_seen.size() >= kMaxLdsReports ||
        !lds_seen.emplace(hash, built_bytes, current_bytes).second) {
        return;
    }
    std::printf("GPU: cs %#llx permutation %zu built for %u bytes of LDS, dispatched with %u "
                "(QUARN_LDS_SIZE_KEY)\n",
                static_cast<unsigned long long>(hash), index, built_bytes, current_bytes);
    std::fflush(stdout);
}

// Looks up a stage without compiling, queueing or changing the shared program. Whatever it cannot
// settle sets the context's miss flag, and PrepareGraphicsPipeline then reports the draw as not
// prepared.
PipelineCache::ProgramResult PipelineCache::GetProgramOnWorker(
    PipelineSelection& sel, Shader::HwStage hw, const Shader::RuntimeInfo& runtime_info,
    const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings,
    std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    DrawPrepContext& context = *sel.prep;
    const auto miss = [&context] {
        context.miss = true;
        return ProgramResult{};
    };
    const auto stage_index = static_cast<std::size_t>(hw);
    if (stage_index >= context.specs.size()) {
        return miss();
    }
    // Held until return, so the program and its permutation list cannot be changed by a writer
    // during the comparison.
    const std::scoped_lock lock{program_lock.Reader(context.reader_slot)};
    const auto it = program_cache.find(params.hash);
    if (it == program_cache.end() || !it->second->info_copy) {
        return miss();
    }
    Program* const program = it->second.get();
    // Each context keeps one description per program and reuses it. It starts from info_copy and
    // not from the program's info, which FindPermutation rewrites for each draw without taking
    // program_lock.
    std::unique_ptr<Shader::Info>& own = context.infos[program];
    if (!own) {
        own = std::make_unique<Shader::Info>(*program->info_copy);
    }
    Shader::Info& info = *own;
    info.program_base = params.Base();
    info.ud_words = std::span<const u32>{params.user_data, Shader::Info::kNumUserData};

    // Only the guest reads run under the fault recovery; what allocates runs
    // outside it, once the reads are known to succeed.
    Shader::StageSpecialization& spec = context.specs[stage_index];
    try {
        const ScopedAssertThrows throwing;
        info.RefreshFlatBuf();
        // The order of checks matters: the fetch code is probed only if the walk did not fault,
        // parsed only after the probe, and the descriptors are probed with the parsed result. The
        // specialization is refreshed last.
        if (Shader::g_srt_walk_faulted || !ProbeFetchShaderCode(info)) {
            return miss();
        }
        // A fetch shader the parse refuses is the command thread's to refuse,
        // with its line.
        if (!Shader::Gcn::TryParseFetchShaderInto(info, spec.fetch_shader_data) ||
            !ProbeStageDescriptors(info, spec.fetch_shader_data)) {
            return miss();
        }
        spec.RefreshWithParsedFetch(info, runtime_info, profile, bindings);
    } catch (const std::exception&) {
        return miss();
    }

    std::optional<std::size_t> found;
    // Searches the whole list, because last_module is written on the other path without the lock.
    for (std::size_t i = 0; i < program->modules.size(); ++i) {
        if (program->modules[i].spec == spec) {
            found = i;
            break;
        }
    }
    // A permutation with a description of its own binds by it, which only
    // the GPU command thread keeps current: that draw is prepared there.
    if (!found || context.stage_count >= context.stages.size() ||
        program->HasOwnDescription(*found)) {
        return miss();
    }
    AdvanceBindings(info, bindings);
    DrawPrepContext::Stage& stage = context.stages[context.stage_count++];
    stage.program = program;
    stage.shader_key = params.hash;
    stage.hw_stage = static_cast<u32>(hw);
    stage.relative_base = info.program_base;
    stage.flat = info.flat_buf;
    // Points into the context's own infos, so those must outlive the recorded stage.
    stage.info = &info;
    const Program::Module& module = program->modules[*found];
    const bool uses_fetch = AssignFetch(fetch, module.spec.fetch_shader_data);
    return {&info, module.module, uses_fetch, StageKey(params.hash, *found)};
}

// Translates guest code, emits SPIR-V and creates the module. Translation fills info and emission
// advances bindings; exceptions pass to the caller, which must then restore bindings itself.
vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              const Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, std::size_t permutation,
                                              Shader::Backend::Bindings& bindings) {
    const Shader::HwStage stage = info.hw_stage;
    const u64 hash = info.program_hash;
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", stage, hash,
             permutation != 0 ? "(permutation)" : "");
    // Comes before translation, so this call is reached even for code whose translation throws.
    DumpShader(code, hash, stage, permutation, "bin");

    const Clock::time_point start = Clock::now();
    const bool compute = stage == Shader::HwStage::Compute;
    // Permutations add 1 and graphics stages add 2: a first compute compile is kind 0, a further
    // permutation of a vertex shader is kind 3.
    const auto kind = static_cast<CompileKind>((permutation != 0 ? 1 : 0) + (compute ? 0 : 2));
    // Counted however the compile ends.
    struct CountOnExit {
        CompileKind kind;
        Clock::time_point start;
        ~CountOnExit() {
            CountCompile(kind, ProgramsElapsedNs(start));
        }
    } const count{kind, start};

    // Translation and emission share this private copy, so a change made by translation reaches
    // emission but not the caller's record, which also goes into the specialization.
    Shader::RuntimeInfo translation_info = runtime_info;
    translations.fetch_add(1, std::memory_order_relaxed);
    const Shader::IR::Program program =
        Shader::TranslateProgram(code, pools, info, translation_info, profile);
    const std::vector<u32> spirv =
        Shader::Backend::SPIRV::EmitSPIRV(profile, translation_info, program, bindings);
    DumpShader(spirv, hash, stage, permutation, "spv");

    vk::ShaderModule module;
    const std::optional<std::vector<u32>> patch =
        GetShaderPatch(hash, stage, permutation, "spv");
    // A patch replaces only the module. Translation and emission have run by now regardless, since
    // the caller needs the info and bindings they produce.
    if (patch && IsPatchShaders()) {
        LOG_INFO("Loader", "Loaded patch for {} shader {:#x}", stage, hash);
        module = CompileSPV(*patch, instance.GetDevice());
    } else {
        module = CompileSPV(spirv, instance.GetDevice());
    }
    RegisterShaderBinary(spirv, hash, permutation, compute);
    SetObjectName(instance.GetDevice(), module, GetShaderName(stage, hash, permutation));
    return module;
}

// The entries keep their handles and no lock is taken, so this may run only once, when nothing
// uses the cached programs any more.
void PipelineCache::DestroyProgramModules() {
    const vk::Device device = instance.GetDevice();
    for (const auto& [hash, program] : program_cache) {
        for (const Program::Module& module : program->modules) {
            // Placeholders left by InsertPermut have no module and are passed over.
            if (module.module) {
                device.destroyShaderModule(module.module);
            }
        }
    }
}

std::string PipelineCache::DebugSizes() const {
    // The last number adds the failed graphics entries to the pending ones, so it can stay above
    // zero with no compile running.
    return fmt::format("{} graphics and {} compute pipelines, {} programs, {} pending compiles",
                       graphics_pipelines.size(), compute_pipelines.size(), program_cache.size(),
                       pending_graphics.size() + failed_graphics.size());
}

// Rejects tessellated draws before any stage is resolved. Of the combinations
// RefreshGraphicsStages accepts, 0x45 and 0xAD have bit 2 set and are turned away, while 0x00 and
// 0xB0 go on.
bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& sel) {
    constexpr u32 kHullStageBit = 1u << 2;
    if ((sel.regs->reg_array[kProgramsStagesEnableReg] & kHullStageBit) != 0) {
        return false;
    }
    if (!RefreshGraphicsKey(sel)) {
        return false;
    }
    // Without a prep context there is no miss flag to consult, and a refreshed key is enough.
    return sel.prep == nullptr || !sel.prep->miss;
}

} // namespace Vulkan
