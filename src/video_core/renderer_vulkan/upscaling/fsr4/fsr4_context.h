/*
 * Keeps the backend's whole state in one record of fixed tables, so nothing in it allocates or
 * resizes. Jobs, uploads and descriptor writes name resources by index into the resource table,
 * and a job names its pipeline as pass plus one. A callback finds the record through Backend();
 * ScheduleJob appends to the job table, and ExecuteJobs empties it into a command buffer. The
 * current slot picks the descriptor pool and the range of timestamp queries, so it has to be set
 * before execution, which resets it to kNoSlot.
 */
#pragma once

// The backend context as it lies in the caller's block, shared by the
// backend's sources. Zeroed at creation; plain records only.

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_backend.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Fsr4 {

inline constexpr std::uint32_t kFrameSlots = 3;
inline constexpr std::uint32_t kNoSlot = 0xffffffff;
inline constexpr std::uint64_t kStagingSize = 0x180000;
// One slice per frame slot: 3 * 0x80000 = 0x180000, which is kStagingSize, so these constants
// change together.
inline constexpr std::uint64_t kSliceSize = 0x80000;
inline constexpr std::uint32_t kMaxResources = 192;
inline constexpr std::uint32_t kMaxExternalImages = 8;
inline constexpr std::uint32_t kMaxJobs = 96;
inline constexpr std::uint32_t kMaxUploads = 32;
// One starting timestamp and one after each timed pass: 1 + kTimedPasses = 33.
inline constexpr std::uint32_t kQueriesPerSlot = 33;
inline constexpr std::uint32_t kTimedPasses = 32;

enum class ResourceKind : std::uint32_t { Empty = 0, Buffer = 1, Image = 2 };

struct FrameSlot {
    std::uint64_t frame;
    std::uint32_t constant_bytes;
    std::uint32_t in_use;
};

struct Resource {
    ResourceKind kind;
    VkBuffer buffer;
    VkDeviceMemory memory;
    VkDeviceSize buffer_size;
    VkImage image;
    VkImageView view;
    VkFormat format;
    std::uint32_t width;
    std::uint32_t height;
    VkDeviceSize allocation_size;
    bool external;
    bool needs_initial_transition;
    // Registered images.
    std::uint32_t state;
    VkImageLayout layout;
    VkPipelineStageFlags stage;
    VkAccessFlags access;
    VkImageLayout final_layout;
    VkPipelineStageFlags final_stage;
    VkAccessFlags final_access;
    bool has_state;
    // Set once the barrier to the general layout is recorded, so that a later execution does not
    // repeat it.
    bool transitioned;
};

struct PipelineRecord {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    bool image_pass;
    // Indexed by binding number; a binding left at zero gets no descriptor write.
    std::uint8_t declared[kBindingCount];
};

struct Upload {
    VkBuffer buffer;
    VkDeviceMemory memory;
    std::uint32_t target;
    VkDeviceSize size;
    VkDeviceSize allocation_size;
    // Set when the copy is recorded, not when the GPU has run it; the frame below names the one
    // that still reads the buffer.
    bool done;
    std::uint64_t frame;
};

struct ShaderCopy {
    std::uint32_t* code;
    std::uint64_t size;
    char entry[64];
};

struct BlobCopy {
    void* data;
    std::uint64_t size;
};

struct Profile {
    VkQueryPool pool;
    float period;
    std::uint32_t written[kFrameSlots];
    std::uint32_t passes[kFrameSlots][kTimedPasses];
    double milliseconds[kTimedPasses];
    std::uint64_t samples[kTimedPasses];
    std::uint64_t frames;
};

struct BackendContext {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool pools[kFrameSlots];
    VkSampler sampler;
    VkBuffer staging;
    VkDeviceMemory staging_memory;
    std::uint8_t* staging_map;
    FrameSlot slots[kFrameSlots];
    std::uint32_t current_slot;
    VkDeviceSize staging_allocation;
    Resource resources[kMaxResources];
    std::uint32_t resource_count;
    ExternalImageState external[kMaxExternalImages];
    std::uint32_t external_count;
    PipelineRecord pipelines[kPassCount];
    Job jobs[kMaxJobs];
    std::uint32_t job_count;
    Upload uploads[kMaxUploads];
    std::uint32_t upload_count;
    ShaderCopy shaders[kPassCount];
    BlobCopy initializer;
    BlobCopy pre_weights;
    DeviceCaps caps;
    Profile profile;
};
// Raising a table's capacity above can break this bound, which the caller's block is sized by.
static_assert(sizeof(BackendContext) <= kContextMemorySize);
static_assert(alignof(BackendContext) <= 16);

// Every Vulkan call goes through the process-wide dispatcher.
inline const auto& Api() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

// A null record and a record without a context both give null, so callers need only one test.
inline BackendContext* Backend(const ModelContextHead* record) {
    return record == nullptr ? nullptr : static_cast<BackendContext*>(record->table.context);
}

// Recording of the jobs (fsr4_jobs.cpp).
std::int32_t ScheduleJob(ModelContextHead* record, const Job* job);
std::int32_t ExecuteJobs(ModelContextHead* record, VkCommandBuffer command_buffer);
void ImageBarrier(VkCommandBuffer command_buffer, VkImage image, VkImageLayout old_layout,
                  VkImageLayout new_layout, VkAccessFlags source_access,
                  VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                  VkPipelineStageFlags destination_stage);

// Profiling (fsr4_backend.cpp): folds a retired slot's timestamps in.
void CollectTimestamps(BackendContext& context, std::uint32_t slot);

} // namespace Fsr4
