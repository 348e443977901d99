#pragma once

#include <atomic>
#include <deque>
#include <optional>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

// Freshness and registration state of a cached image.
enum ImageFlags : u32 {
    // Guest memory may have changed; the probe hash decides at the next upload.
    MaybeCpuDirty = 0x1,
    // The CPU wrote the image's bytes; an upload is needed.
    CpuDirty = 0x2,
    // The GPU wrote guest memory under the image; an upload is needed.
    GpuMemoryDirty = 0x4,
    // The image holds data newer than guest memory.
    GpuModified = 0x8,
    Registered = 0x40,
    // Temporary mark of an overlap scan.
    ScanMark = 0x80,
    // Exchanges contents with another image at the same guest address.
    Aliased = 0x100,
};
inline constexpr u32 kImageDirtyFlags = MaybeCpuDirty | CpuDirty | GpuMemoryDirty;

// The owner of one Vulkan image and its device memory. Release goes through
// the image memory services and never waits for the GPU: owners release it
// only after the GPU has passed its last use.
struct UniqueImage {
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    // Creates the image and its memory; the handle must be empty. Failure
    // ends the process.
    void Create(const vk::ImageCreateInfo& ci);
    void Destroy();

    vk::Image Handle() const {
        return image;
    }

    vk::Device device;
    VmaAllocator allocator;
    VmaAllocation allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    u64 allocation_size = 0;
};

// One guest image as the texture cache keeps it: a Vulkan image per sample
// count in use, their views and layout state, and the freshness flags.
struct Image {
    // The tracked stage, access and layout of an image or a subresource.
    struct State {
        vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    // The Vulkan image of one sample count.
    struct BackingImage {
        BackingImage(vk::Device device, VmaAllocator allocator) : image{device, allocator} {}

        UniqueImage image;
        State last_state{};
        // Empty, or one entry per mip and layer: mip * layers + layer.
        std::vector<State> subresource_states;
        boost::container::small_vector<ImageViewInfo, 4> view_infos;
        boost::container::small_vector<Common::SlotId, 4> view_ids;
        u32 last_view_index = 0;
        u32 num_samples = 1;
    };

    using Barriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          Common::SlotVector<ImageView>& view_slots, const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // Takes over the backings and hashes; the source is left empty.
    Image(Image&& other) noexcept;
    Image& operator=(Image&&) = delete;

    // The current backing's view matching the description, made when missing.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_samples);

    // Appends the barriers that take the range (the whole image when absent)
    // of the current backing to the new state, and records that state.
    void GetBarriers(Barriers& barriers, vk::ImageLayout new_layout, vk::AccessFlags2 new_access,
                     vk::PipelineStageFlags2 new_stage, std::optional<SubresourceRange> range);

    bool IsDirty() const {
        return (flags & kImageDirtyFlags) != 0;
    }

    static std::atomic<u64> global_image_uid;

    u32 flags = kImageDirtyFlags;
    struct {
        u8 bound_texture : 1;
        u8 bound_attachment : 1;
        u8 relocated : 1;
        u8 bound_storage : 1;
    } binding_marks{};
    struct {
        u8 texture : 1;
        u8 storage : 1;
        u8 render_target : 1;
        u8 depth_target : 1;
        u8 video_out_surface : 1;
    } usage{};
    bool has_scene_proxy = false;
    u64 watch_begin = 0;
    u64 watch_end = 0;
    u64 cpu_addr = 0;
    u64 cpu_addr_end = 0;
    BackingImage* backing = nullptr;
    // Written under the cache's mutex; read without it by the touch's early-out.
    std::atomic<u64> touched_tick = ~0ULL;
    u64 gpu_use_tick = 0;
    Common::SlotId redirect_id{};
    u64 redirect_uid = 0;
    u64 uid = 0;
    u64 alias_write_seq = 0;
    // For an image at a depth target's stencil address: the depth image.
    Common::SlotId depth_owner{};
    u64 depth_owner_uid = 0;
    ImageInfo info;
    const Vulkan::Instance* instance = nullptr;
    Vulkan::Runtime* runtime = nullptr;
    Common::SlotVector<ImageView>* view_slots = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backings;
    boost::container::static_vector<u64, kMaxMips> mip_hashes;
    u64 lru_id = 0;
    u64 probe_hash = 0;

private:
    void CreateFirstBacking();
};

// The Vulkan image type of an image description's type. Other values are
// programming errors.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

} // namespace VideoCore
