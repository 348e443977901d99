// Rebuilding stored pipelines at start-up from their records, with no guest
// shader translated: each stage comes back from its description and SPIR-V.

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/singleton.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

// Permutation numbers are handed out one after another, and a shader with
// about a hundred stored permutations is skipped as crowded; a stored number
// far beyond that is damage, not a permutation.
constexpr u64 kMaxRestoredPermutation = 4096;

// All blobs go through one process-wide database, so a description or record removed by one loader
// is already gone when the next one looks for it.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Reads the shader description named `name`; false when there is none.
bool LoadDescription(const std::string& name, Serialization::Archive& archive) {
    if (!Store().Contains(Storage::BlobType::ShaderMeta, name)) {
        return false;
    }
    std::vector<u8> bytes;
    Store().Load(Storage::BlobType::ShaderMeta, name, bytes);
    // An entry without bytes counts as a missing one. Both loaders then remove the pipeline record
    // that named it.
    if (bytes.empty()) {
        return false;
    }
    archive = Serialization::Archive{std::move(bytes)};
    return true;
}

// The width of 18 counts the "0x" prefix, so a key always gives sixteen zero-padded digits: 0x1234
// becomes 0x0000000000001234. Loading and removing a description both build the name here, so a
// change of format would orphan the descriptions already stored.
std::string DescriptionName(u64 stage_key) {
    return fmt::format("{:#018x}", stage_key);
}

// Whether stored vertex input can reach the driver as it is: every binding
// and location inside the device's limits and named once, every attribute's
// binding described, and every format one the device fetches vertices in.
// A damaged record fails here instead of in pipeline creation.
bool VertexInputUsable(const Instance& instance,
                       const GraphicsPipeline::SerializationSupport& support) {
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // The formats of core Vulkan are numbered without gaps from 1 up to this one, while extension
    // formats start far above it. The range test needs only these two ends, and it runs before
    // getFormatProperties, which must not be handed a number that is no format.
    constexpr u32 kLastCoreFormat = static_cast<u32>(vk::Format::eAstc12x12SrgbBlock);
    std::array<bool, 32> bound{};
    std::array<bool, 32> located{};
    for (const vk::VertexInputBindingDescription& binding : support.vertex_bindings) {
        // The range test has to come first, since the number then indexes bound: the smaller of
        // the device limit and 32 keeps it inside the array. An input rate is 0 for per vertex or
        // 1 for per instance, and a larger stored value is no enumerator.
        if (binding.binding >= std::min<u32>(limits.maxVertexInputBindings, 32) ||
            bound[binding.binding] || binding.stride > limits.maxVertexInputBindingStride ||
            static_cast<u32>(binding.inputRate) > 1) {
            return false;
        }
        bound[binding.binding] = true;
    }
    // Attributes can only be checked once all bindings are marked, because each must point at a
    // described one. As above, both numbers are limited before they index an array.
    for (const vk::VertexInputAttributeDescription& attribute : support.vertex_attributes) {
        const u32 format = static_cast<u32>(attribute.format);
        if (attribute.location >= std::min<u32>(limits.maxVertexInputAttributes, 32) ||
            located[attribute.location] || attribute.binding >= 32 || !bound[attribute.binding] ||
            attribute.offset > limits.maxVertexInputAttributeOffset || format == 0 ||
            format > kLastCoreFormat) {
            return false;
        }
        located[attribute.location] = true;
        const vk::FormatProperties properties =
            instance.GetPhysicalDevice().getFormatProperties(attribute.format);
        if (!(properties.bufferFeatures & vk::FormatFeatureFlagBits::eVertexBuffer)) {
            return false;
        }
    }
    // A divisor changes the stepping of a binding, so one for a binding the record does not
    // describe refuses the whole record.
    for (const vk::VertexInputBindingDivisorDescriptionEXT& divisor : support.binding_divisors) {
        if (divisor.binding >= 32 || !bound[divisor.binding]) {
            return false;
        }
    }
    return true;
}

// Leaves no stage of one record in the selection for the next.
struct ClearSelectionStages {
    PipelineSelection& selection;
    // The selection is a member that both loaders fill, so this runs on every way out of them,
    // including an exception from a build. It also means that anything a pool job needs must be
    // copied before the loader returns.
    ~ClearSelectionStages() {
        selection.infos.fill(nullptr);
        selection.modules.fill(vk::ShaderModule{});
        selection.fetch_shader.reset();
    }
};

} // namespace

// Applies the same limits as RefusedWorkgroup to the group size kept in the stored specialisation;
// other stages have none and pass. A stored 32x32x2 group has 2048 threads, above the console's
// 1024, and is skipped with the reason in the log.
bool PipelineCache::StoredWorkgroupRuns(const Shader::Info& info,
                                        const Shader::RuntimeInfo& runtime) const {
    if (info.hw_stage != Shader::HwStage::Compute) {
        return true;
    }
    const std::array<u32, 3>& group = runtime.hw_info.compute.workgroup_size;
    const std::optional<std::string> refused =
        RefusedWorkgroup(group, DeviceWorkgroupLimits(instance));
    if (refused) {
        LOG_WARNING("Render.Vulkan", "Cached {}_{:x} has a thread group of {}x{}x{}, {}; "
                                     "skipping preload",
                    info.hw_stage, info.program_hash, group[0], group[1], group[2], *refused);
    }
    return !refused;
}

// Restores one stage into its selection slot: the description is read and checked, the SPIR-V is
// fetched, and a shader module is either found in the program cache or created there. Besides the
// result it leaves two members for the caller: restored_stage_key, the stage really loaded, and
// restored_stage_gone, which says that the stored stage is lost and the pipeline record is useless
// too.
bool PipelineCache::LoadPipelineStage(Serialization::Archive& description, u32 slot,
                                      u64 expected_print) {
    // Both are reset before the first return, so a refusal here is never judged by what the
    // previous stage left behind.
    restored_stage_key = 0;
    restored_stage_gone = false;
    if (slot >= PipelineSelection::kNumStages) {
        return false;
    }
    // The program lives on the heap from the start because spec.info points into it. Moving the
    // shared pointer into the cache later leaves the Info at the same address.
    auto program = std::make_shared<Program>(Shader::Info{});
    Shader::StageSpecialization spec{};
    spec.info = &program->info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    u64 permutation = 0;
    u64 digest = 0;
    if (!LoadShaderMeta(description, program->info, fetch, spec, permutation, digest)) {
        return false;
    }
    selection.fetch_shader = std::move(fetch);
    // LoadShaderMeta points the specialisation at the Info it filled.
    spec.info = &program->info;

    const Shader::Info& info = program->info;
    const u64 hash = info.program_hash;
    if (IsCrowdedShader(hash)) {
        return false;
    }
    // A stage only fits the slot of its own kind (a compute stage slot 0).
    const bool slot_fits = static_cast<u32>(info.sw_stage) == slot ||
                           (slot == 0 && info.sw_stage == Shader::SwStage::Compute);
    if (!slot_fits) {
        LOG_WARNING("Render.Vulkan", "Cached {}_{:x} does not fit stage slot {}, skipping preload",
                    info.hw_stage, hash, slot);
        return false;
    }
    // The number becomes an index into the program's module list further down, so it is limited
    // before anything is inserted; 4095 is the last one accepted.
    if (permutation >= kMaxRestoredPermutation) {
        LOG_WARNING("Render.Vulkan", "Cached permutation {} of {}_{:x} is out of range, skipping "
                                     "preload",
                    permutation, info.hw_stage, hash);
        return false;
    }
    // A stage whose SPIR-V changed since the pipeline was stored is counted
    // and reported there.
    if (!StageMatchesPrint(expected_print, digest)) {
        return false;
    }
    if (!StoredWorkgroupRuns(info, spec.runtime_info)) {
        return false;
    }

    const bool compute = info.hw_stage == Shader::HwStage::Compute;
    const std::string binary_name = Serialization::ShaderBinaryName(hash, permutation, compute);
    std::vector<u32> words;
    // When the entry does not exist, words stays empty, so a missing binary and an empty one take
    // the same path below.
    if (Store().Contains(Storage::BlobType::ShaderSpirv, binary_name)) {
        Store().Load(Storage::BlobType::ShaderSpirv, binary_name, words);
    }
    if (words.empty()) {
        // A description without its SPIR-V is of no use.
        Store().Remove(Storage::BlobType::ShaderMeta, DescriptionName(StageKey(hash, permutation)));
        restored_stage_gone = true;
        return false;
    }
    // A binary that does not belong to this description makes the stage as lost as a missing one,
    // and the caller drops the pipeline record.
    if (!BinaryMatchesMeta(words, digest, hash, permutation, compute)) {
        restored_stage_gone = true;
        return false;
    }

    const vk::Device device = instance.GetDevice();
    vk::ShaderModule module{};
    Program* target = nullptr;
    // Programs are shared by all permutations of a shader, so a hash that is already known must be
    // extended in place. Replacing its program would pull the descriptions away from pipelines
    // that point into it.
    const auto existing = program_cache.find(hash);
    if (existing == program_cache.end()) {
        module = CompileSPV(words, device);
        // A vk::ShaderModule is a plain handle that frees nothing by itself. Until the program is
        // in the cache, this function has to destroy it when a step throws.
        try {
            program->InsertPermut(module, std::move(spec), permutation);
            program->info_copy = std::make_unique<Shader::Info>(program->info);
            // Taken before the move, which empties the local pointer but leaves the object where
            // it is.
            target = program.get();
            program_cache.emplace(hash, std::move(program));
        } catch (...) {
            // Nothing of a refused stage is kept.
            device.destroyShaderModule(module);
            throw;
        }
    } else {
        target = existing->second.get();
        std::optional<u64> found;
        // Looks for the stored specialisation among the permutations present. Entries without a
        // module are passed over, as they hold no variant to compare with.
        for (u64 i = 0; i < target->modules.size(); ++i) {
            const Program::Module& candidate = target->modules[i];
            if (candidate.module && spec == candidate.spec) {
                found = i;
                break;
            }
        }
        // Stage keys are made from hash and permutation number, so one variant cannot answer to
        // two numbers. If it sits at index 2 and the record says 5, the stage is refused and the
        // program stays as it was.
        if (found && *found != permutation) {
            LOG_WARNING("Render.Vulkan",
                        "Cached permutation {} of {}_{:x} conflicts with index {}, skipping "
                        "preload",
                        permutation, info.hw_stage, hash, *found);
            return false;
        }
        // The locally read program is freed on return in this branch, so the specialisation must
        // point at the Info of the cached program before it is stored there.
        spec.info = &target->info;
        // The variant is already present under the right number, so its module is used again and
        // the SPIR-V just loaded is not compiled a second time.
        if (found) {
            // The permutation keeps its description: pipelines made with it
            // may hold it.
            module = target->modules[*found].module;
            target->InsertPermut(module, std::move(spec), permutation,
                                 std::move(target->modules[*found].info));
        } else {
            // The number is free if it lies past the end of the list or its entry has no module.
            // The size test comes first so that the index stays valid.
            if (permutation < target->modules.size() && target->modules[permutation].module) {
                // Another specialisation already holds this number.
                LOG_WARNING("Render.Vulkan",
                            "Cached permutation {} of {}_{:x} is taken by another variant, "
                            "skipping preload",
                            permutation, info.hw_stage, hash);
                return false;
            }
            module = CompileSPV(words, device);
            try {
                // The permutation binds by the description stored with it.
                target->InsertPermut(module, std::move(spec), permutation,
                                     std::make_unique<Shader::Info>(program->info));
            } catch (...) {
                device.destroyShaderModule(module);
                throw;
            }
        }
    }

    // A digest of 0 stands for no print, so nothing is noted for such a stage.
    if (digest != 0) {
        NoteStagePrint(StageKey(hash, permutation), digest, false);
    }
    // The selection borrows the description from the cached program and does not own it, so the
    // program has to outlive every pipeline built from this pointer.
    selection.infos[slot] = &target->DescriptionOf(permutation);
    selection.modules[slot] = module;
    // Set only once everything has succeeded. The callers compare it with the key they asked for,
    // because a description may name a different shader than the one it is filed under.
    restored_stage_key = StageKey(hash, permutation);
    return true;
}

// Restores one compute pipeline. Its key is the stage key of its only shader, so the key alone
// names the description. Returns true when the pipeline is built or its build is posted; failures
// in the constructor are thrown on to the caller.
bool PipelineCache::LoadComputePipeline(Serialization::Archive& record) {
    const ClearSelectionStages clear{selection};
    Serialization::Reader reader{record};
    const ComputePipelineKey key = reader.Read<ComputePipelineKey>();
    selection.compute_key = key;

    Serialization::Archive description;
    // Without the description no later start could restore this pipeline either, so the record
    // goes as well.
    if (!LoadDescription(DescriptionName(key), description)) {
        RemovePipelineRecord(key);
        return false;
    }
    if (!LoadPipelineStage(description, 0, 0)) {
        // Only a lost stage costs the record. After the other refusals, such as a crowded shader
        // or a thread group this device cannot run, it stays in the store.
        if (restored_stage_gone) {
            RemovePipelineRecord(key);
        }
        return false;
    }
    // Slot 0 also takes the graphics stage numbered 0, so passing the slot test does not yet prove
    // that this is a compute stage.
    if (selection.infos[0]->sw_stage != Shader::SwStage::Compute || restored_stage_key != key) {
        LOG_WARNING("Render.Vulkan", "Compute pipeline {:#x} names another stage, skipping preload",
                    key);
        return false;
    }
    // The empty entry reserves the key before the build, so a second record with the same key is
    // noticed and leaves the first one's entry alone.
    const auto [it, inserted] = compute_pipelines.try_emplace(key, nullptr);
    if (!inserted) {
        LOG_WARNING("Render.Vulkan", "Compute pipeline {:#x} is stored twice, skipping preload",
                    key);
        return false;
    }
    // With a pool the entry stays null when this returns. The finished pipeline is handed over
    // through warm_built_compute, and the job does the counting.
    if (warmup_pool != nullptr) {
        PostComputeBuild(key);
        return true;
    }
    ComputePipeline::SerializationSupport support{};
    try {
        auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                          *main_cache, key, *selection.infos[0],
                                                          selection.modules[0], support, true);
        compute_pipelines.find(key).value() = std::move(pipeline);
    } catch (...) {
        // No entry without a pipeline stays behind.
        compute_pipelines.erase(key);
        throw;
    }
    // The counter is atomic because pool jobs raise it from their own threads; it guards no other
    // data, so relaxed order is enough.
    restored_pipelines.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Restores one graphics pipeline. The record is read in the order it was laid out, key first and
// then the support data, and it is checked before any stage is loaded. One stage that fails
// refuses the whole pipeline, though stages loaded before it stay in the program cache.
bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& record) {
    Serialization::Reader reader{record};
    GraphicsPipelineKey key{};
    reader.Read(key);
    GraphicsPipeline::SerializationSupport support{};
    if (!DeserializeSupport(reader, support) || !VertexInputUsable(instance, support)) {
        return false;
    }
    const std::array<u64, 6> prints = ReadStagePrints(record);
    if (key.motion_target != 0) {
        return false;
    }
    // Created only here because the returns above have not touched the selection yet.
    const ClearSelectionStages clear{selection};
    selection.key = key;
    for (u32 slot = 0; slot < PipelineSelection::kNumStages; ++slot) {
        const u64 stage_key = key.stage_keys[slot];
        // A key of 0 marks a slot the pipeline does not use; its description stays null and its
        // module empty.
        if (stage_key == 0) {
            continue;
        }
        Serialization::Archive description;
        if (!LoadDescription(DescriptionName(stage_key), description)) {
            RemovePipelineRecord(key);
            return false;
        }
        if (!LoadPipelineStage(description, slot, prints[slot])) {
            if (restored_stage_gone) {
                RemovePipelineRecord(key);
            }
            return false;
        }
        // The description found under this key can carry another hash or permutation. Building
        // with it would file a pipeline under a key that does not match its shaders.
        if (restored_stage_key != stage_key) {
            LOG_WARNING("Render.Vulkan", "Graphics pipeline {:#x} names another stage in slot {}, "
                                         "skipping preload",
                        key.Hash(), slot);
            return false;
        }
    }
    // Computed once and passed to find and erase below, which would otherwise hash the large key
    // again.
    const u64 hash = key.Hash();
    const auto [it, inserted] = graphics_pipelines.try_emplace(key, nullptr);
    if (!inserted) {
        LOG_WARNING("Render.Vulkan", "Graphics pipeline {:#x} is stored twice, skipping preload",
                    hash);
        return false;
    }
    if (warmup_pool != nullptr) {
        PostGraphicsBuild(key, support);
        return true;
    }
    try {
        auto pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, key, *main_cache, selection.infos,
            selection.runtime_infos, selection.fetch_shader, selection.modules, support, true);
        graphics_pipelines.find(key, hash).value() = std::move(pipeline);
    } catch (...) {
        // A null entry left behind would look like a pipeline whose build is still to come.
        graphics_pipelines.erase(key, hash);
        throw;
    }
    restored_pipelines.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A pool job reads only its own copies of the stages' descriptions, so that
// nothing the loaders or the GPU command thread write later reaches a build
// in flight; the finished pipeline is pointed back at the programs' own
// descriptions, which its draws read.
void PipelineCache::PostComputeBuild(ComputePipelineKey key) {
    // All of this is read before the job is posted: when the loader returns, ClearSelectionStages
    // empties the selection, while the job may still be waiting.
    const Shader::Info* const live = selection.infos[0];
    auto copy = std::make_shared<const Shader::Info>(*live);
    const vk::ShaderModule module = selection.modules[0];
    warmup_pool->Post([this, key, live, copy = std::move(copy), module] {
        const ScopedAssertThrows throwing;
        ComputePipeline::SerializationSupport support{};
        auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                          *main_cache, key, *copy, module, support,
                                                          true);
        // The copy dies with the job, so the pipeline must stop pointing at it before it is handed
        // over.
        pipeline->stages[kComputeStage] = live;
        // The lock is taken after the build, so pipelines are built side by side and threads wait
        // only for the append.
        std::lock_guard lock{warm_built_mutex};
        warm_built_compute.emplace_back(key, std::move(pipeline));
        restored_pipelines.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
}

void PipelineCache::PostGraphicsBuild(const GraphicsPipelineKey& key,
                                      const GraphicsPipeline::SerializationSupport& support) {
    // Everything one graphics build needs, held by one shared pointer, so the job depends on
    // neither the selection nor the caller's record. live keeps the programs' own descriptions for
    // the finished pipeline, and copies holds what the build reads; an unused slot is null in one
    // and empty in the other.
    struct Inputs {
        GraphicsPipelineKey key;
        std::array<const Shader::Info*, PipelineSelection::kNumStages> live{};
        std::array<std::optional<Shader::Info>, PipelineSelection::kNumStages> copies;
        std::array<Shader::RuntimeInfo, PipelineSelection::kNumStages> runtime_infos;
        std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
        std::array<vk::ShaderModule, PipelineSelection::kNumStages> modules;
        GraphicsPipeline::SerializationSupport support;
    };
    auto inputs = std::make_shared<Inputs>(Inputs{.key = key,
                                                  .live = selection.infos,
                                                  .copies = {},
                                                  .runtime_infos = selection.runtime_infos,
                                                  .fetch_shader = selection.fetch_shader,
                                                  .modules = selection.modules,
                                                  .support = support});
    for (std::size_t slot = 0; slot < PipelineSelection::kNumStages; ++slot) {
        if (inputs->live[slot] != nullptr) {
            inputs->copies[slot].emplace(*inputs->live[slot]);
        }
    }
    warmup_pool->Post([this, inputs = std::move(inputs)] {
        const ScopedAssertThrows throwing;
        // The pointers are taken inside the job, from the copies at their final place in the
        // shared inputs.
        std::array<const Shader::Info*, PipelineSelection::kNumStages> infos{};
        for (std::size_t slot = 0; slot < infos.size(); ++slot) {
            infos[slot] = inputs->copies[slot] ? &*inputs->copies[slot] : nullptr;
        }
        auto pipeline = std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, inputs->key, *main_cache, infos,
            inputs->runtime_infos, inputs->fetch_shader, inputs->modules, inputs->support, true);
        // Puts back the whole array, null slots included, before the inputs and their copies are
        // freed.
        pipeline->stages = inputs->live;
        std::lock_guard lock{warm_built_mutex};
        warm_built_graphics.emplace_back(inputs->key, std::move(pipeline));
        restored_pipelines.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
}

} // namespace Vulkan
