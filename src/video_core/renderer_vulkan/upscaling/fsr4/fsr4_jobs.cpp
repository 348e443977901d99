// The backend's jobs: checked when scheduled, recorded in order into the
// caller's command buffer by one execution per frame, with the uploads, first
// transitions and the caller's images' transitions before them.

#include <cstring>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_context.h"

namespace Fsr4 {
namespace {

constexpr VkAccessFlags kShaderReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
// In an image pass, sampled slot n is binding n (0 to 20) and storage slot n is binding 21 + n (21
// to 33). Storage slot 11 therefore shares binding 32 with the storage buffer, and a pass that
// declares the buffer there must leave that slot at kNoResource or beyond its storage count.
constexpr std::uint32_t kSampledSlots = 21;
constexpr std::uint32_t kStorageSlots = 13;
constexpr std::uint32_t kFirstStorageBinding = 21;
constexpr std::uint32_t kStorageBufferBinding = 32;
constexpr std::uint32_t kSecondConstantBinding = 34;
constexpr std::uint32_t kSamplerBinding = 35;
constexpr std::uint32_t kFirstConstantBinding = 43;

// Gives null for an index past the table, which includes kNoResource, and for an entry that is an
// image, is empty or has lost its buffer. Callers can therefore pass indices from a job unchecked.
const Resource* ExistingBuffer(const BackendContext& context, std::uint32_t index) {
    if (index >= context.resource_count) {
        return nullptr;
    }
    const Resource& resource = context.resources[index];
    return resource.kind == ResourceKind::Buffer && resource.buffer != VK_NULL_HANDLE ? &resource
                                                                                     : nullptr;
}

// Tests what can be known at scheduling time: that the pipeline, copy range or clear target
// exists. The resources bound to a compute job are looked at only when its descriptors are
// written, so a job accepted here can still fail during execution.
std::int32_t CheckJob(const BackendContext& context, const Job& job) {
    switch (job.kind) {
    case JobKind::Compute: {
        // Pipeline 0 wraps to 0xffffffff here, but the range test below comes first in the
        // condition and stops before the tables are indexed with it.
        const std::uint32_t pass = job.pipeline - 1;
        if (job.pipeline < 1 || job.pipeline > kPassCount ||
            context.shaders[pass].code == nullptr ||
            context.pipelines[pass].pipeline == VK_NULL_HANDLE || job.groups[0] == 0 ||
            job.groups[1] == 0 || job.groups[2] == 0) {
            return kInvalidArgument;
        }
        return kOk;
    }
    case JobKind::Copy: {
        const Resource* source = ExistingBuffer(context, job.copy_source);
        const Resource* destination = ExistingBuffer(context, job.copy_destination);
        // The sums are taken in 64 bits: offset 0xffffff00 plus size 0x200 would wrap to 0x100 in
        // 32 bits and pass as a small range.
        if (source == nullptr || destination == nullptr || job.copy_size == 0 ||
            std::uint64_t{job.copy_source_offset} + job.copy_size > source->buffer_size ||
            std::uint64_t{job.copy_destination_offset} + job.copy_size >
                destination->buffer_size) {
            return kInvalidArgument;
        }
        return kOk;
    }
    case JobKind::Clear:
        if (job.clear_target >= context.resource_count ||
            context.resources[job.clear_target].kind == ResourceKind::Empty) {
            return kInvalidArgument;
        }
        return kOk;
    }
    // Reached by a kind outside the enumeration, since the value comes from the caller's record.
    return kUnknownKind;
}

// Descriptor writes of one set; the infos live beside the writes.
struct SetWrites {
    // Each write points into the info arrays of this same object, so it must not be copied once
    // filled and has to live until vkUpdateDescriptorSets returns. An image pass adds at most 21 +
    // 13 + 1 + 2 = 37 writes, which fits the 44 entries.
    VkWriteDescriptorSet writes[kBindingCount];
    VkDescriptorImageInfo images[kBindingCount];
    VkDescriptorBufferInfo buffers[kBindingCount];
    std::uint8_t written[kBindingCount];
    std::uint32_t count;

    void Image(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type,
               VkImageView view) {
        // The general layout named here is the one RecordTransitions puts images in before any job
        // is recorded. The info goes in at the current count; Add then advances the count, which
        // is why the pointer is set at count - 1.
        images[count] = VkDescriptorImageInfo{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        Add(set, binding, type);
        writes[count - 1].pImageInfo = &images[count - 1];
    }
    void Buffer(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type,
                VkBuffer buffer, VkDeviceSize offset, VkDeviceSize range) {
        buffers[count] = VkDescriptorBufferInfo{buffer, offset, range};
        Add(set, binding, type);
        writes[count - 1].pBufferInfo = &buffers[count - 1];
    }

private:
    void Add(VkDescriptorSet set, std::uint32_t binding, VkDescriptorType type) {
        VkWriteDescriptorSet& write = writes[count];
        write = VkWriteDescriptorSet{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = binding;
        write.descriptorCount = 1;
        write.descriptorType = type;
        // Lets WriteFullDs find declared bindings that no write has covered.
        written[binding] = 1;
        ++count;
    }
};

// Maps slot n of a job's list to binding first_binding + n; storage slot 3, for example, becomes
// binding 24. Stops at the first unusable resource, and as nothing has been sent to Vulkan by
// then, the set is left untouched.
std::int32_t WriteImages(const BackendContext& context, const PipelineRecord& record,
                         VkDescriptorSet set, const std::uint32_t* slots, std::uint32_t count,
                         std::uint32_t first_binding, VkDescriptorType type,
                         std::uint32_t required_state, SetWrites& out) {
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        const std::uint32_t binding = first_binding + slot;
        // An undeclared binding is not used by the pass, so its slot is passed over even if the
        // index is bad. An empty slot on a declared binding is passed over too, and the check at
        // the end of WriteFullDs then refuses the job.
        if (slots[slot] == kNoResource || !record.declared[binding]) {
            continue;
        }
        if (slots[slot] >= context.resource_count) {
            return kInvalidArgument;
        }
        const Resource& resource = context.resources[slots[slot]];
        // The state test applies to registered images only: one registered with state 2 (storage)
        // is refused as a sampled image, because 2 & 4 is 0. The backend's own images may be bound
        // either way.
        if (resource.kind != ResourceKind::Image || resource.view == VK_NULL_HANDLE ||
            (resource.external && (resource.state & required_state) == 0)) {
            return kInvalidArgument;
        }
        out.Image(set, binding, type, resource.view);
    }
    return kOk;
}

// A constant block's range is checked whether or not the pass reads it.
std::int32_t WriteConstant(const BackendContext& context, const PipelineRecord& record,
                           VkDescriptorSet set, std::uint32_t binding,
                           const ConstantAllocation& constant, SetWrites& out) {
    // Subtracting instead of adding keeps the test free of overflow. With offset 0x17ff00, 0x100
    // bytes remain, so size 0x100 passes and 0x101 fails; an offset equal to kStagingSize leaves
    // nothing and fails for every size.
    if (constant.offset > kStagingSize || constant.size == 0 ||
        constant.size > kStagingSize - constant.offset) {
        return kBadSize;
    }
    if (!record.declared[binding]) {
        return kOk;
    }
    out.Buffer(set, binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, context.staging, constant.offset,
               constant.size);
    return kOk;
}

// Fills the set of an image pass. All writes are gathered and checked first and sent in one call
// at the end, so a refused job never leaves a half-written set.
std::int32_t WriteFullDs(const BackendContext& context, const PipelineRecord& record,
                         VkDescriptorSet set, const Job& job) {
    // The counts come from the job and bound the loops over its fixed arrays, so they must be
    // tested before any array is read. Model buffers have no place in an image pass, hence the
    // demand for an input count of zero.
    if (set == VK_NULL_HANDLE || job.sampled_count > kSampledSlots ||
        job.storage_count > kStorageSlots || job.storage_buffer_count > 1 ||
        job.input_count != 0 || job.constant_count > 2) {
        return kTableFull;
    }
    SetWrites out{};
    std::int32_t result =
        WriteImages(context, record, set, job.sampled, job.sampled_count, 0,
                    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kStateSampled, out);
    if (result == kOk) {
        result = WriteImages(context, record, set, job.storage, job.storage_count,
                             kFirstStorageBinding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                             kStateStorage, out);
    }
    if (result != kOk) {
        return result;
    }
    // The buffer and its tag must be valid whenever the job names one, even if the pass does not
    // declare the binding.
    if (job.storage_buffer_count == 1) {
        const Resource* buffer = ExistingBuffer(context, job.storage_buffer);
        if (buffer == nullptr || job.storage_buffer_tag != kStorageBufferTag) {
            return kInvalidArgument;
        }
        if (record.declared[kStorageBufferBinding]) {
            out.Buffer(set, kStorageBufferBinding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                       buffer->buffer, 0, VK_WHOLE_SIZE);
        }
    }
    // The bindings are not in ascending order: the first block goes to 43 and the second to 34.
    constexpr std::uint32_t kConstantBindings[2] = {kFirstConstantBinding, kSecondConstantBinding};
    for (std::uint32_t block = 0; block < job.constant_count; ++block) {
        if (const std::int32_t written = WriteConstant(context, record, set,
                                                       kConstantBindings[block],
                                                       job.constants[block], out);
            written != kOk) {
            return written;
        }
    }
    // Dispatching with a declared descriptor that was never written is undefined behaviour, so a
    // gap is an error here. The sampler is exempt because no write in this function supplies it.
    for (std::uint32_t binding = 0; binding < kBindingCount; ++binding) {
        if (record.declared[binding] && binding != kSamplerBinding && !out.written[binding]) {
            return kInvalidArgument;
        }
    }
    if (out.count == 0) {
        return kInvalidArgument;
    }
    Api().vkUpdateDescriptorSets(context.device, out.count, out.writes, 0, nullptr);
    return kOk;
}

// Fills the set of a model pass, which uses storage buffers alone: bindings 0 and 1 are the job's
// inputs, 2 and 3 its outputs. All four must exist, though only the declared ones are written.
std::int32_t WriteModelDs(const BackendContext& context, const PipelineRecord& record,
                          VkDescriptorSet set, const Job& job) {
    if (job.input_count != 2 || job.output_count != 2) {
        return kInvalidArgument;
    }
    const std::uint32_t sources[4] = {job.inputs[0], job.inputs[1], job.outputs[0],
                                      job.outputs[1]};
    SetWrites out{};
    for (std::uint32_t binding = 0; binding < 4; ++binding) {
        const Resource* buffer = ExistingBuffer(context, sources[binding]);
        if (buffer == nullptr) {
            return kInvalidArgument;
        }
        if (record.declared[binding]) {
            out.Buffer(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer->buffer, 0,
                       VK_WHOLE_SIZE);
        }
    }
    if (out.count == 0) {
        return kInvalidArgument;
    }
    Api().vkUpdateDescriptorSets(context.device, out.count, out.writes, 0, nullptr);
    return kOk;
}

// A memory barrier covers all buffers and images at once, so no resource has to be named; it
// cannot change an image's layout, which is what ImageBarrier is for.
void GlobalBarrier(VkCommandBuffer command_buffer, VkAccessFlags source, VkAccessFlags destination,
                   VkPipelineStageFlags source_stage, VkPipelineStageFlags destination_stage) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = source;
    barrier.dstAccessMask = destination;
    Api().vkCmdPipelineBarrier(command_buffer, source_stage, destination_stage, 0, 1, &barrier, 0,
                               nullptr, 0, nullptr);
}

// Copies each pending upload into its target buffer once. Entries already marked done are skipped,
// so in later frames this records nothing unless new uploads were added.
std::int32_t RecordUploads(BackendContext& context, VkCommandBuffer command_buffer,
                           std::uint64_t frame) {
    bool copied = false;
    for (std::uint32_t index = 0; index < context.upload_count; ++index) {
        Upload& upload = context.uploads[index];
        if (upload.done) {
            continue;
        }
        const Resource* target = ExistingBuffer(context, upload.target);
        if (target == nullptr) {
            return kInvalidArgument;
        }
        const VkBufferCopy region{0, 0, upload.size};
        Api().vkCmdCopyBuffer(command_buffer, upload.buffer, target->buffer, 1, &region);
        upload.done = true;
        // Ties the source buffer to this frame; it must stay alive until the GPU has finished that
        // frame.
        upload.frame = frame;
        copied = true;
    }
    // One barrier after the loop serves all the copies, and makes their data visible to the
    // shaders that follow.
    if (copied) {
        GlobalBarrier(command_buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }
    return kOk;
}

// Brings every image in the table that still needs it to the general layout, whether or not a job
// of this frame uses it. It has to run before the jobs, as their descriptors and clears assume
// that layout.
void RecordTransitions(BackendContext& context, VkCommandBuffer command_buffer) {
    for (std::uint32_t index = 0; index < context.resource_count; ++index) {
        Resource& resource = context.resources[index];
        if (resource.kind != ResourceKind::Image) {
            continue;
        }
        // Coming from the undefined layout discards the contents, so this must happen once only;
        // repeating it would lose what earlier frames stored in the image.
        if (!resource.external && resource.needs_initial_transition) {
            ImageBarrier(command_buffer, resource.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_GENERAL, 0, kShaderReadWrite,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            resource.needs_initial_transition = false;
        }
        if (resource.external && resource.has_state && !resource.transitioned) {
            // An undefined layout means there is nothing to preserve and no earlier write to wait
            // for, so the barrier takes no source access and the top of the pipe. Otherwise it
            // waits on the stage and access held in the record.
            const bool undefined = resource.layout == VK_IMAGE_LAYOUT_UNDEFINED;
            ImageBarrier(command_buffer, resource.image, resource.layout, VK_IMAGE_LAYOUT_GENERAL,
                         undefined ? 0 : resource.access, kShaderReadWrite,
                         undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}
                                   : resource.stage,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            // The record now describes the image as the barrier leaves it, so that the next
            // transition can start from these values.
            resource.layout = VK_IMAGE_LAYOUT_GENERAL;
            resource.access = kShaderReadWrite;
            resource.stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            resource.transitioned = true;
        }
    }
}

// Records one dispatch with a fresh descriptor set: allocate, write, bind, dispatch, timestamp,
// barrier. The set is written before it is bound, since updating a set after binding it would
// invalidate the command buffer.
std::int32_t RecordCompute(BackendContext& context, VkCommandBuffer command_buffer,
                           std::uint32_t slot, const Job& job) {
    if (job.pipeline < 1 || job.pipeline > kPassCount) {
        return kInvalidArgument;
    }
    const std::uint32_t pass = job.pipeline - 1;
    const PipelineRecord& record = context.pipelines[pass];
    // CheckJob saw a pipeline at scheduling time, but it may have been destroyed since then.
    if (record.pipeline == VK_NULL_HANDLE || record.layout == VK_NULL_HANDLE ||
        record.set_layout == VK_NULL_HANDLE) {
        return kVulkanFailed;
    }
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    // Sets come from the slot's own pool and are not freed here, so that pool must not be reset
    // while the GPU may still use this frame.
    allocate.descriptorPool = context.pools[slot];
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &record.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (Api().vkAllocateDescriptorSets(context.device, &allocate, &set) != VK_SUCCESS) {
        return kVulkanFailed;
    }
    const std::int32_t written = record.image_pass ? WriteFullDs(context, record, set, job)
                                                   : WriteModelDs(context, record, set, job);
    if (written != kOk) {
        return written;
    }
    Api().vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, record.pipeline);
    Api().vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, record.layout,
                                  0, 1, &set, 0, nullptr);
    Api().vkCmdDispatch(command_buffer, job.groups[0], job.groups[1], job.groups[2]);
    Profile& profile = context.profile;
    // Dispatches past the 32nd still run but are not timed. Query 0 of a slot is the start mark,
    // so the third timed pass of slot 1 writes query 1 * 33 + 1 + 2 = 36.
    if (profile.pool != VK_NULL_HANDLE && profile.written[slot] < kTimedPasses) {
        const std::uint32_t query = slot * kQueriesPerSlot + 1 + profile.written[slot];
        Api().vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  profile.pool, query);
        // Remembers which pass this query belongs to, because jobs can come in any order and a
        // pass can occur more than once.
        profile.passes[slot][profile.written[slot]++] = pass;
    }
    // Without this the next dispatch could read or overwrite a result before it is complete; it
    // makes compute jobs run strictly one after another.
    GlobalBarrier(command_buffer, VK_ACCESS_SHADER_WRITE_BIT, kShaderReadWrite,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return kOk;
}

// Looks both buffers up again, since an index may no longer name a buffer by now. The offsets and
// size are not tested again and rely on CheckJob.
std::int32_t RecordCopy(const BackendContext& context, VkCommandBuffer command_buffer,
                        const Job& job) {
    const Resource* source = ExistingBuffer(context, job.copy_source);
    const Resource* destination = ExistingBuffer(context, job.copy_destination);
    if (source == nullptr || destination == nullptr) {
        return kInvalidArgument;
    }
    const VkBufferCopy region{job.copy_source_offset, job.copy_destination_offset, job.copy_size};
    Api().vkCmdCopyBuffer(command_buffer, source->buffer, destination->buffer, 1, &region);
    return kOk;
}

// Clears a buffer to zero bytes, ignoring the job's colour, or an image to that colour.
std::int32_t RecordClear(const BackendContext& context, VkCommandBuffer command_buffer,
                         const Job& job) {
    if (job.clear_target >= context.resource_count) {
        return kInvalidArgument;
    }
    const Resource& target = context.resources[job.clear_target];
    if (target.kind == ResourceKind::Buffer && target.buffer != VK_NULL_HANDLE) {
        Api().vkCmdFillBuffer(command_buffer, target.buffer, 0, VK_WHOLE_SIZE, 0);
        return kOk;
    }
    if (target.kind != ResourceKind::Image || target.image == VK_NULL_HANDLE) {
        return kInvalidArgument;
    }
    // The image is expected in the general layout, where RecordTransitions or an earlier clear
    // left it. The barrier also makes the clear wait for compute passes that still read or write
    // the image.
    ImageBarrier(command_buffer, target.image, VK_IMAGE_LAYOUT_GENERAL,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderReadWrite,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue colour{};
    // The colour is handed over as floats, which suits floating-point and normalised formats; an
    // integer format would take the same bits as integers.
    std::memcpy(colour.float32, job.clear_colour, sizeof(colour.float32));
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Api().vkCmdClearColorImage(command_buffer, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &colour, 1, &range);
    // Returns the image to the general layout, which the descriptors of later passes name, and
    // lets their reads wait for the clear.
    ImageBarrier(command_buffer, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderReadWrite,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return kOk;
}

// Records a whole frame: uploads, then layout transitions, then the jobs in the order they were
// scheduled. The first failure ends it, but commands recorded up to that point stay in the
// caller's command buffer. The caller must have checked that the current slot is in range.
std::int32_t RecordJobs(BackendContext& context, VkCommandBuffer command_buffer) {
    const std::uint32_t slot = context.current_slot;
    if (const std::int32_t result =
            RecordUploads(context, command_buffer, context.slots[slot].frame);
        result != kOk) {
        return result;
    }
    RecordTransitions(context, command_buffer);
    Profile& profile = context.profile;
    // Restarts the slot's count of timed passes, which RecordCompute uses to choose the next
    // query.
    profile.written[slot] = 0;
    if (profile.pool != VK_NULL_HANDLE) {
        // A query must be reset before it is written again, so the slot's 33 queries are cleared
        // together; the other slots may still hold results nobody has read.
        Api().vkCmdResetQueryPool(command_buffer, profile.pool, slot * kQueriesPerSlot,
                                  kQueriesPerSlot);
        // The bottom of the pipe puts the start mark after the uploads and transitions, which
        // keeps them out of the first pass's time.
        Api().vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                  profile.pool, slot * kQueriesPerSlot);
    }
    for (std::uint32_t index = 0; index < context.job_count; ++index) {
        const Job& job = context.jobs[index];
        // Stays in force if the kind matches no case below.
        std::int32_t result = kUnknownKind;
        switch (job.kind) {
        case JobKind::Compute:
            result = RecordCompute(context, command_buffer, slot, job);
            break;
        case JobKind::Copy:
            result = RecordCopy(context, command_buffer, job);
            break;
        case JobKind::Clear:
            result = RecordClear(context, command_buffer, job);
            break;
        }
        if (result != kOk) {
            return result;
        }
    }
    return kOk;
}

} // namespace

// Records a barrier for one image, with or without a change of layout, without passing it between
// queue families.
void ImageBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageLayout old_layout,
                  VkImageLayout new_layout, VkAccessFlags source_access,
                  VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                  VkPipelineStageFlags destination_stage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers the first mip level and the first layer only, as do the clears; an image with more
    // would keep the rest in its old layout.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Api().vkCmdPipelineBarrier(command_buffer, source_stage, destination_stage, 0, 0, nullptr, 0,
                               nullptr, 1, &barrier);
}

// Appends a copy of the job, so the caller may reuse its record at once. Resource indices are
// resolved at execution, however, so what they name must exist until then. A refused job leaves
// the queue as it was.
std::int32_t ScheduleJob(ModelContextHead* record, const Job* job) {
    BackendContext* context = Backend(record);
    if (context == nullptr || job == nullptr) {
        return kNullPointer;
    }
    if (const std::int32_t result = CheckJob(*context, *job); result != kOk) {
        return result;
    }
    if (context->job_count >= kMaxJobs) {
        return kTableFull;
    }
    context->jobs[context->job_count++] = *job;
    return kOk;
}

// Records the queued jobs and ends the slot's turn. The queue and the current slot are given up
// whether or not recording succeeds, so a failed frame's jobs do not leak into the next.
std::int32_t ExecuteJobs(ModelContextHead* record, VkCommandBuffer command_buffer) {
    BackendContext* context = Backend(record);
    if (context == nullptr) {
        return kNullPointer;
    }
    if (command_buffer == VK_NULL_HANDLE) {
        // Without a command buffer the jobs are dropped but the slot stays current, so jobs can be
        // scheduled and executed again in the same frame.
        context->job_count = 0;
        return kNullPointer;
    }
    std::int32_t result = kInvalidArgument;
    // The range test comes first because kNoSlot must not index the slots. With no current slot,
    // or one not in use, nothing is recorded and the call reports an invalid argument.
    if (context->current_slot < kFrameSlots && context->slots[context->current_slot].in_use) {
        result = RecordJobs(*context, command_buffer);
    }
    context->job_count = 0;
    // A second execution is refused until a slot is made current again. The slot's in_use flag is
    // left set, as the GPU has yet to run what was recorded.
    context->current_slot = kNoSlot;
    return result;
}

} // namespace Fsr4
