/*
 * Turns the shader stages of a pipeline into one descriptor set layout, and records the push
 * constants and descriptors of a draw or dispatch against it. CreateDescSetLayout numbers the
 * resources through GatherDescSetBindings and settles whether sets are pushed or taken from the
 * heap. BindResources follows that choice, so the layout has to be built before anything is bound.
 * Commands go through the scheduler, which may replay them after the call has returned; they
 * therefore carry values and copied arrays instead of pointers to the caller's memory.
 */
#include <cstring>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Indexed by stage slot, so the order must stay that of Pipeline::stages; a swapped pair would
// give bindings the visibility of the wrong stage.
constexpr std::array<vk::ShaderStageFlagBits, kMaxShaderStages> kStageBits{
    vk::ShaderStageFlagBits::eFragment,
    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation,
    vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,
    vk::ShaderStageFlagBits::eCompute,
};

constexpr vk::ShaderStageFlags kGraphicsStages =
    vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eTessellationControl |
    vk::ShaderStageFlagBits::eTessellationEvaluation | vk::ShaderStageFlagBits::eGeometry |
    vk::ShaderStageFlagBits::eFragment;

// Descriptors of an image binding: one per mip level when the shader picks
// the level itself.
u32 ImageDescriptorCount(const Shader::ImageResource& image, const Shader::Info& info) {
    if (image.bind_mode != Shader::kBindMipLevels) {
        return 1;
    }
    const AmdGpu::Image sharp = image.GetSharp(info);
    const u32 base = static_cast<u32>(sharp.base_level);
    const u32 last = static_cast<u32>(sharp.last_level);
    // Both ends count: levels 2 to 5 give 4 descriptors. A last level below the base would wrap
    // the unsigned subtraction, so it yields 1.
    return last < base ? 1 : last - base + 1;
}

// A copy of the array in the record chunk, next to the command recorded
// right after; the space was reserved by the caller.
template <typename T>
const T* StoreArray(Scheduler& scheduler, const T* source, u32 count) {
    // A null array stays null, as a write fills only the array that its descriptor type uses.
    if (source == nullptr || count == 0) {
        return source;
    }
    return static_cast<const T*>(scheduler.StoreRecordData(source, sizeof(T) * count));
}

} // namespace

// The slot is not range-checked: it must be below kMaxShaderStages.
vk::ShaderStageFlagBits LogicalStageToStageBit(std::size_t stage) {
    return kStageBits[stage];
}

// Within a stage the order is buffers, images, samplers, and absent stages take no numbers.
// Changing this order breaks the match with the numbers in the shaders and with the writes given
// to BindResources.
DescSetBindings GatherDescSetBindings(std::span<const Shader::Info* const> stages) {
    DescSetBindings bindings;
    u32 binding = 0;
    for (std::size_t stage = 0; stage < stages.size(); ++stage) {
        const Shader::Info* const info = stages[stage];
        if (info == nullptr) {
            continue;
        }
        const vk::ShaderStageFlags stage_bit = LogicalStageToStageBit(stage);
        const auto add = [&](vk::DescriptorType type, u32 count) {
            bindings.push_back({
                .binding = binding,
                .descriptorType = type,
                .descriptorCount = count,
                .stageFlags = stage_bit,
            });
            // Advances by the descriptor count, not by one: an image with 4 mip descriptors at
            // binding 3 puts the next resource at binding 7.
            binding += count;
        };
        for (std::size_t i = 0; i < info->buffers.size(); ++i) {
            add(vk::DescriptorType::eStorageBuffer, 1);
        }
        for (const Shader::ImageResource& image : info->images) {
            add(image.written ? vk::DescriptorType::eStorageImage
                              : vk::DescriptorType::eSampledImage,
                ImageDescriptorCount(image, *info));
        }
        for (std::size_t i = 0; i < info->samplers.size(); ++i) {
            add(vk::DescriptorType::eSampler, 1);
        }
    }
    return bindings;
}

// The comparison is strict: with a limit of 32, a set of 31 descriptors is pushed and one of 32
// comes from the heap.
bool UsesPushDescriptors(const Instance& instance, u32 num_descriptors) {
    return num_descriptors < instance.GetPushDescriptorProperties().maxPushDescriptors;
}

// Must cover all that BindResources stores, since the space is reserved once before the copies. On
// a 64-bit target a buffer info (24 bytes), an image info (24) and a texel buffer view (8) add up
// to 56, so a write may have all three arrays set. Two writes with 1 and 3 descriptors add 88 and
// 200 bytes to the write structures and the fixed 64.
std::size_t PushDescriptorCopySize(std::span<const vk::WriteDescriptorSet> writes) {
    std::size_t bytes = writes.size_bytes() + 64;
    for (const vk::WriteDescriptorSet& write : writes) {
        bytes += 56 * std::size_t{write.descriptorCount} + 32;
    }
    return bytes;
}

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

Pipeline::~Pipeline() = default;

// Graphics pipelines name all five graphics stages, whichever are present. Vulkan requires the
// stages of a push to agree with the layout's push constant range, so a layout built with other
// stages would not fit.
vk::ShaderStageFlags Pipeline::PushConstantStages() const {
    return is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute} : kGraphicsStages;
}

std::string Pipeline::GetDebugString() const {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const std::string name = PipelineCache::GetShaderName(info->hw_stage, info->program_hash);
        text = text.empty() ? name : fmt::format("{},{}", text, name);
    }
    return text;
}

void Pipeline::CreateDescSetLayout(const char* failure) {
    const DescSetBindings bindings = GatherDescSetBindings(stages);
    u32 num_descriptors = 0;
    // Sums descriptors rather than bindings, because the device limit counts descriptors and one
    // image binding may hold several.
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        num_descriptors += binding.descriptorCount;
    }
    uses_push_descriptors = UsesPushDescriptors(instance, num_descriptors);
    const vk::DescriptorSetLayoutCreateInfo layout_info{
        .flags = uses_push_descriptors
                     ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                     : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    };
    auto [result, layout] = instance.GetDevice().createDescriptorSetLayoutUnique(layout_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "{}: {}", failure, vk::to_string(result));
    desc_layout = std::move(layout);
}

void Pipeline::BindResources(std::vector<vk::WriteDescriptorSet>& set_writes,
                             const Shader::PushData& push_data) const {
    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::ShaderStageFlags push_stages = PushConstantStages();
    const vk::PipelineBindPoint bind_point = BindPoint();
    // The push block is captured by value, so a later replay reads the copy in the command.
    scheduler.Record([layout, push_stages, push_data](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushConstants(layout, push_stages, 0, sizeof(push_data), &push_data);
    });
    // Without resources, the push constants are all that has to be recorded.
    if (set_writes.empty()) {
        return;
    }
    if (!uses_push_descriptors) {
        // The set is written at once on this thread and only its handle goes into the command, so
        // the caller's arrays are finished with when this branch returns.
        const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
        for (vk::WriteDescriptorSet& write : set_writes) {
            write.dstSet = set;
        }
        instance.GetDevice().updateDescriptorSets(set_writes, {});
        scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
        });
        return;
    }
    const u32 count = static_cast<u32>(set_writes.size());
    // The push constants above already switched to direct recording if the
    // host asked for it; these two stay as they are on this thread.
    if (!scheduler.HasRecorder() || scheduler.IsDirectMode()) {
        scheduler.Record([&set_writes, bind_point, layout, count](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, set_writes.data());
        });
        return;
    }
    // The recorder replays later: the writes and their arrays move into the
    // chunk so that nothing of the caller's memory is read then.
    scheduler.ReserveRecordData(PushDescriptorCopySize(set_writes));
    // The copied writes still point to the caller's arrays; the loop below replaces each pointer
    // with a stored copy. The cast drops const because the chunk's copy is edited in place before
    // the command that reads it is recorded.
    auto* const writes = static_cast<vk::WriteDescriptorSet*>(const_cast<void*>(
        scheduler.StoreRecordData(set_writes.data(), sizeof(vk::WriteDescriptorSet) * count)));
    for (u32 i = 0; i < count; ++i) {
        vk::WriteDescriptorSet& write = writes[i];
        write.pBufferInfo = StoreArray(scheduler, write.pBufferInfo, write.descriptorCount);
        write.pImageInfo = StoreArray(scheduler, write.pImageInfo, write.descriptorCount);
        write.pTexelBufferView =
            StoreArray(scheduler, write.pTexelBufferView, write.descriptorCount);
    }
    // Captures only handles, a count and a pointer into the chunk; the stored writes lie next to
    // this command, as they were stored right before it.
    scheduler.Record([bind_point, layout, writes, count](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, writes);
    });
}

} // namespace Vulkan
