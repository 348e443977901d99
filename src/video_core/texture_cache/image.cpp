/*
 * Creates the Vulkan images behind guest images, finds views on them and works out the barriers
 * between their uses. The Image constructor leads through CreateFirstBacking, which settles flags,
 * usage and sample count with the device, to UniqueImage::Create, which tries a shared memory
 * block before leaving the placement to VMA. FindView and GetBarriers then work on the current
 * backing, which holds its own view list and layout state. An image of undefined format gets no
 * backing from the constructor, and both methods dereference that pointer, so a backing must exist
 * before they are called.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/image_memory.h"

namespace VideoCore {

namespace {

using Clock = std::chrono::steady_clock;

// The usage bits a format may lack for storage, cleared together where the
// storage-image bit must go.
constexpr u32 kUsageWithoutStorage = 0x0EFCFFF7;
// Creations that take at least this long, in milliseconds, are reported.
constexpr double kSlowCreateMs = 4.0;
// Caps the reports of one run, so that a slow driver does not flood the output.
constexpr u32 kMaxSlowCreateReports = 64;
constexpr std::size_t kAllocationNameLength = 95;

// The variable is read once, on the first call, and later changes have no effect. Only its first
// character counts. When set, UniqueImage::Create skips CreateInBlock and leaves the choice of
// memory to VMA.
bool DedicatedImages() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_DEDICATED_IMAGES");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Memory types that are device-local and not host-visible, as bits.
u32 DeviceOnlyTypes(VmaAllocator allocator) {
    // Computed from the allocator of the first call and reused for later ones, so callers must
    // stay on one physical device.
    static const u32 types = [allocator] {
        const VkPhysicalDeviceMemoryProperties* properties = nullptr;
        vmaGetMemoryProperties(allocator, &properties);
        constexpr VkMemoryPropertyFlags kMask =
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        u32 bits = 0;
        for (u32 type = 0; type < properties->memoryTypeCount; ++type) {
            // Comparing both masked bits with the device-local one alone rejects types that are
            // also host-visible. If only type 1 qualifies, the result is 1 << 1 = 2.
            if ((properties->memoryTypes[type].propertyFlags & kMask) ==
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
                bits |= 1u << type;
            }
        }
        return bits;
    }();
    return types;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Creates the image and, when the driver merely prefers dedicated memory,
// places it in a block of device-only memory. Returns null when the image
// should rather be made by the allocator alone.
VkImage CreateInBlock(vk::Device device, VmaAllocator allocator, const vk::ImageCreateInfo& ci,
                      VmaAllocation& allocation) {
    // The image has to exist before its memory needs can be asked for, so each path that gives up
    // below must destroy it again.
    auto [result, image] = device.createImage(ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed creating image with error {}",
               vk::to_string(result));

    const auto chain =
        device.getImageMemoryRequirements2<vk::MemoryRequirements2, vk::MemoryDedicatedRequirements>(
            vk::ImageMemoryRequirementsInfo2{.image = image});
    const auto& requirements = chain.get<vk::MemoryRequirements2>();
    const auto& dedicated = chain.get<vk::MemoryDedicatedRequirements>();
    // Zero when the image accepts no device-only type, for instance where device-local memory is
    // host-visible throughout; the allocator then decides alone.
    const u32 allowed = DeviceOnlyTypes(allocator) & requirements.memoryRequirements.memoryTypeBits;
    // An image whose driver requires dedicated memory must not share a block, and one without a
    // preference gains nothing from this detour; both go back to vmaCreateImage.
    if (dedicated.prefersDedicatedAllocation && !dedicated.requiresDedicatedAllocation &&
        allowed != 0) {
        VmaAllocationCreateInfo create_info{};
        // Makes the allocation fail rather than exceed the heap budget; that failure only leads to
        // the fallback.
        create_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        create_info.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        create_info.memoryTypeBits = allowed;
        const VkMemoryRequirements& raw = requirements.memoryRequirements;
        // VMA sees only size, alignment and type bits here, not the driver's preference for
        // dedicated memory, so it is free to place the image in a shared block. The binding that
        // vmaCreateImage would do has to be done by hand.
        if (vmaAllocateMemory(allocator, &raw, &create_info, &allocation, nullptr) == VK_SUCCESS) {
            if (vmaBindImageMemory(allocator, allocation, image) == VK_SUCCESS) {
                return image;
            }
            // The caller hands the same allocation variable to vmaCreateImage next, so it must not
            // keep a freed handle.
            vmaFreeMemory(allocator, allocation);
            allocation = nullptr;
        }
    }
    // Reached when the conditions were not met or when allocation or binding failed. The caller
    // then makes a new image from the same create info.
    device.destroyImage(image);
    return VK_NULL_HANDLE;
}

void ReportSlowCreate(VmaAllocator allocator, VmaAllocation allocation, double ms,
                      const char* name, u64 size) {
    static std::atomic<u32> reports{0};
    // fetch_add returns the count before the increment, so values 0 to 63 print and later ones
    // return. Only the count matters, hence the relaxed order.
    if (reports.fetch_add(1, std::memory_order_relaxed) >= kMaxSlowCreateReports) {
        return;
    }
    // The extended query is needed because the plain VmaAllocationInfo has neither the block size
    // nor the dedicated flag.
    VmaAllocationInfo2 info{};
    vmaGetAllocationInfo2(allocator, allocation, &info);
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("Slow image create: %.1f ms, %s, %.1f MiB in a %s of %.0f MiB\n", ms, name,
                static_cast<double>(size) / kMiB,
                info.dedicatedMemory ? "dedicated allocation" : "VMA block",
                static_cast<double>(info.blockSize) / kMiB);
    // Pushes the line out at once, even when stdout is a file or pipe with a large buffer.
    std::fflush(stdout);
}

bool HasWrite(vk::AccessFlags2 access) {
    constexpr vk::AccessFlags2 kWrites = vk::AccessFlagBits2::eShaderWrite |
                                         vk::AccessFlagBits2::eTransferWrite |
                                         vk::AccessFlagBits2::eMemoryWrite;
    return static_cast<bool>(access & kWrites);
}

// A change of layout or access, or a write, needs a barrier. So does a
// further user of an unchanged state at a stage the last barrier did not
// reach: without one it is not ordered after the writes and transition
// before that barrier.
bool NeedsBarrier(const Image::State& state, const Image::State& requested) {
    // Example: a state read in the fragment stage, requested for compute with the same layout and
    // access, leaves the compute bit and needs a barrier. StateAfter then stores both stages, and
    // a further read at either one passes without a barrier.
    return state.layout != requested.layout || state.access != requested.access ||
           HasWrite(state.access) || (requested.stage & ~state.stage);
}

// The state after a barrier to `requested`. Users at another stage of an
// unchanged read state all stay recorded, so that the next write waits for
// every one of them.
Image::State StateAfter(const Image::State& state, const Image::State& requested) {
    // After a write the old stages can be dropped, because the new barrier already waits for them
    // and later users only have to wait for the requested ones.
    const bool same_use = state.layout == requested.layout && state.access == requested.access &&
                          !HasWrite(state.access);
    return same_use ? Image::State{state.stage | requested.stage, state.access, state.layout}
                    : requested;
}

} // namespace

// Shared by all images. CreateFirstBacking adds one to the fetched value, so the first uid handed
// out is 1 and 0 is not given to an image with a backing.
std::atomic<u64> Image::global_image_uid{0};

// Starts empty; the Vulkan image comes with Create. The device and allocator are borrowed and must
// outlive this object.
UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    if (image) {
        DestroyImage(allocator, image, allocation);
    }
}

// The handles are taken out of the source, so its destructor finds no image and frees nothing. The
// create info and size are merely copied and stay behind there.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image, {})},
      image_ci{other.image_ci}, allocation_size{other.allocation_size} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The old image must go while allocator still names the one it came from, so this precedes
        // the assignments. The self-assignment test above keeps an object from destroying its own
        // image here.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, {});
        image_ci = other.image_ci;
        allocation_size = other.allocation_size;
    }
    return *this;
}

// Must be called on an empty object; call Destroy first to reuse one, or the old handle would be
// overwritten. The create info is copied shallowly, so a pNext chain would be kept by pointer
// only.
void UniqueImage::Create(const vk::ImageCreateInfo& ci) {
    image_ci = ci;
    ASSERT(!image);
    const Clock::time_point start = Clock::now();

    VkImage created = VK_NULL_HANDLE;
    if (!DedicatedImages()) {
        created = CreateInBlock(device, allocator, ci, allocation);
    }
    // Taken when dedicated images are asked for or CreateInBlock declined. vmaCreateImage creates,
    // allocates and binds in one call and takes the driver's dedicated-memory wishes into account.
    // There is no further fallback, so a failure here asserts.
    if (created == VK_NULL_HANDLE) {
        VmaAllocationCreateInfo create_info{};
        create_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        create_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        const VkImageCreateInfo& raw_ci = ci;
        const VkResult result =
            vmaCreateImage(allocator, &raw_ci, &create_info, &created, &allocation, nullptr);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
                   vk::to_string(static_cast<vk::Result>(result)));
    }
    image = vk::Image{created};

    // Both paths leave just the allocation handle in common, so size and memory type are read back
    // from it.
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(allocator, allocation, &info);
    allocation_size = info.size;
    std::string name = fmt::format("image {}x{}x{} mips {} layers {} {}", ci.extent.width,
                                   ci.extent.height, ci.extent.depth, ci.mipLevels,
                                   ci.arrayLayers, vk::to_string(ci.format));
    // The minimum matters: a plain resize would pad shorter names with null characters.
    name.resize(std::min(name.size(), kAllocationNameLength));

    const double ms = MillisecondsSince(start);
    if (ms >= kSlowCreateMs) {
        ReportSlowCreate(allocator, allocation, ms, name.c_str(), allocation_size);
    }
    if (GpuAllocationRecords()) {
        RecordGpuAllocation(reinterpret_cast<u64>(created), info, name.c_str());
    }
    SpareBlockKeeper::Note(allocator, info.memoryType);
}

// May be called repeatedly. Clearing both handles lets Create run again and keeps the destructor
// from freeing the image twice.
void UniqueImage::Destroy() {
    if (!image) {
        return;
    }
    DestroyImage(allocator, image, allocation);
    allocation = nullptr;
    image = vk::Image{};
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& view_slots_, const ImageInfo& info_)
    : cpu_addr{info_.guest_address}, cpu_addr_end{info_.guest_address + info_.guest_size},
      info{info_}, instance{&instance_}, runtime{&runtime_}, view_slots{&view_slots_} {
    // The clock is read only when statistics are enabled; otherwise start stays at its zero value
    // and is not used.
    const Clock::time_point start = QuarnStats::enabled ? Clock::now() : Clock::time_point{};
    if (info.pixel_format != vk::Format::eUndefined) {
        CreateFirstBacking();
    }
    if (QuarnStats::enabled) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        QuarnStats::t_image_create.fetch_add(static_cast<u64>(elapsed.count()),
                                             std::memory_order_relaxed);
    }
}

// Runs once from the constructor. The steps depend on each other: the kind of image gives flags
// and usage, usage gives the format features, these give the host format, and the device's answer
// for that format settles the final usage and sample count.
void Image::CreateFirstBacking() {
    uid = global_image_uid.fetch_add(1, std::memory_order_relaxed) + 1;
    ASSERT_MSG(info.mips <= kMaxMips, "Image of {} mips", info.mips);
    mip_hashes.assign(info.mips, 0);

    const bool is_block = info.props.is_block != 0;
    const bool is_depth = info.props.is_depth != 0;
    using Create = vk::ImageCreateFlagBits;
    // eMutableFormat allows views in other compatible formats, and eExtendedUsage allows usages
    // that the image's own format lacks but a view's format supports.
    vk::ImageCreateFlags create_flags = Create::eMutableFormat | Create::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets slices of a 3D image be viewed as 2D or 2D-array images, for example to render into
        // them.
        create_flags |= Create::e2DArrayCompatible;
        const auto& view_of_3d = instance->GetImage2DViewOf3DFeatures();
        // The flag belongs to an extension and may be set only with its features. Both are
        // required because the image can be bound as a storage image and as a sampled one.
        if (instance->IsImage2DViewOf3DSupported() && view_of_3d.image2DViewOf3D &&
            view_of_3d.sampler2DViewOf3D) {
            create_flags |= Create::e2DViewCompatibleEXT;
        }
    }
    // Allows an uncompressed view with one texel per compressed block. Vulkan demands
    // eMutableFormat along with it, which is set above.
    if (is_block && instance->IsBlockTexelViewSupported()) {
        create_flags |= Create::eBlockTexelViewCompatible;
    }

    using Usage = vk::ImageUsageFlagBits;
    const vk::ImageUsageFlags transfer_sampled =
        Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
    // Compressed images cannot be render targets, so they get no attachment usage; storage is
    // meant for uncompressed views of their blocks.
    if (is_block) {
        usage_flags = transfer_sampled | Usage::eStorage;
    } else if (is_depth) {
        usage_flags = transfer_sampled | Usage::eDepthStencilAttachment;
    } else {
        usage_flags = transfer_sampled | Usage::eStorage | Usage::eColorAttachment;
        if (instance->IsAttachmentFeedbackLoopSupported()) {
            usage_flags |= Usage::eAttachmentFeedbackLoopEXT;
        }
    }

    using Feature = vk::FormatFeatureFlagBits2;
    // Storage is deliberately absent from the requested features: a format without it is still
    // acceptable and is dealt with by the second query below.
    format_features = Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
    if (usage_flags & Usage::eColorAttachment) {
        format_features |= Feature::eColorAttachment;
    }
    if (usage_flags & Usage::eDepthStencilAttachment) {
        format_features |= Feature::eDepthStencilAttachment;
    }
    // Barriers use this mask, so a combined format has to name both aspects. Colour images keep
    // the mask's initial value.
    if (is_depth) {
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }

    const vk::Format format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = ConvertImageType(info.type);
    // Asks with the same format, type, tiling and flags that the create info uses, so the answer
    // holds for the image made below. Only the usage varies between the two calls.
    const auto query = [&](vk::ImageUsageFlags usage) {
        const auto [result, properties] = instance->GetPhysicalDevice().getImageFormatProperties2(
            vk::PhysicalDeviceImageFormatInfo2{.format = format,
                                               .type = image_type,
                                               .tiling = vk::ImageTiling::eOptimal,
                                               .usage = usage,
                                               .flags = create_flags});
        return std::make_pair(result, properties.imageFormatProperties.sampleCounts);
    };
    auto [result, samples] = query(usage_flags);
    if (result == vk::Result::eErrorFormatNotSupported && (usage_flags & Usage::eStorage)) {
        // Formats such as sRGB cannot be storage images on many devices; the
        // image then does without, and storage views use its UNORM twin.
        const vk::ImageUsageFlags reduced{static_cast<u32>(usage_flags) & kUsageWithoutStorage};
        // Overwrites the first answer, so the checks below judge the retry. If that fails too,
        // usage_flags keeps the full set.
        std::tie(result, samples) = query(reduced);
        if (result == vk::Result::eSuccess) {
            usage_flags = reduced;
        }
    }
    if (result == vk::Result::eSuccess) {
        supported_samples = samples;
    } else {
        // Other errors are not logged. In either case creation goes on with a single sample, and
        // UniqueImage::Create asserts if the device refuses.
        if (result == vk::Result::eErrorFormatNotSupported) {
            LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                      vk::to_string(format), vk::to_string(image_type),
                      vk::to_string(create_flags), vk::to_string(usage_flags));
        }
        supported_samples = vk::SampleCountFlagBits::e1;
    }

    const vk::ImageCreateInfo image_ci{
        .flags = create_flags,
        .imageType = image_type,
        .format = format,
        .extent = {info.width, info.height, info.depth},
        .mipLevels = info.mips,
        .arrayLayers = info.layers,
        .samples = Vulkan::LiverpoolToVK::NumSamples(info.num_samples, supported_samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage_flags,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    // Growing a deque at its end does not move its elements, so pointers to earlier backings stay
    // valid.
    backing = &backings.emplace_back(instance->GetDevice(), instance->GetAllocator());
    // This is the guest's count. The Vulkan image's count comes from NumSamples and the supported
    // mask, so do not take the two as equal.
    backing->num_samples = info.num_samples;
    backing->image.Create(image_ci);

    const vk::Image handle = backing->image.Handle();
    // Uses the same handle value that Create records the allocation under, so it has to come after
    // Create.
    NoteGpuAllocation(reinterpret_cast<u64>(static_cast<VkImage>(handle)), info.guest_address,
                      info.guest_size);
    Vulkan::SetObjectName(instance->GetDevice(), handle,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                          info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.layers, info.mips, info.num_samples);
}

Image::~Image() = default;

// The new object keeps the uid, so records that name the image by uid still match it. The atomic
// touched_tick cannot be moved and is copied by value; no other thread may be using the source
// meanwhile.
Image::Image(Image&& other) noexcept
    : flags{other.flags}, binding_marks{other.binding_marks}, usage{other.usage},
      has_scene_proxy{other.has_scene_proxy}, watch_begin{other.watch_begin},
      watch_end{other.watch_end}, cpu_addr{other.cpu_addr}, cpu_addr_end{other.cpu_addr_end},
      backing{std::exchange(other.backing, nullptr)},
      touched_tick{other.touched_tick.load(std::memory_order_relaxed)},
      gpu_use_tick{other.gpu_use_tick}, redirect_id{other.redirect_id},
      redirect_uid{other.redirect_uid}, uid{other.uid}, alias_write_seq{other.alias_write_seq},
      depth_owner{other.depth_owner}, depth_owner_uid{other.depth_owner_uid}, info{other.info}, instance{other.instance}, runtime{other.runtime},
      view_slots{other.view_slots}, aspect_mask{other.aspect_mask},
      supported_samples{other.supported_samples}, usage_flags{other.usage_flags},
      format_features{other.format_features}, backings{std::move(other.backings)},
      mip_hashes{std::move(other.mip_hashes)}, lru_id{other.lru_id},
      probe_hash{other.probe_hash} {
    // The deque hands over its storage, so `backing` still points into it.
    other.backings.clear();
    // A moved-from container is only guaranteed to be in some valid state; clearing makes it
    // definitely empty.
    other.mip_hashes.clear();
}

// Views are cached per backing in two parallel lists, view_infos for the search and view_ids for
// the slots, where equal indices belong together.
ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_samples) {
    // A view that must match the description's sample kind comes from a
    // backing of the description's count, contents carried over.
    if (ensure_samples && (backing->num_samples >= 2) != (info.num_samples >= 2)) {
        // Only single-sampled against multisampled counts: a backing of 4 samples is switched for
        // a description of 1, but not for one of 8. The call can change which backing is current,
        // so the reference below is taken after it.
        runtime->SetBackingSamples(this, info.num_samples, true);
    }
    BackingImage& current = *backing;
    const auto found = [&](std::size_t index) -> ImageView& {
        return (*view_slots)[current.view_ids[index]];
    };
    // Quick path for the same view asked for again. The bounds test also covers an empty list.
    if (current.last_view_index < current.view_infos.size() &&
        current.view_infos[current.last_view_index] == view_info) {
        return found(current.last_view_index);
    }
    const auto it = std::find(current.view_infos.begin(), current.view_infos.end(), view_info);
    if (it != current.view_infos.end()) {
        current.last_view_index = static_cast<u32>(it - current.view_infos.begin());
        return found(current.last_view_index);
    }
    // Both lists grow together to keep their indices in step. last_view_index is left alone; the
    // next hit of the search above sets it.
    const Common::SlotId id = view_slots->insert(*instance, view_info, *this);
    current.view_infos.push_back(view_info);
    current.view_ids.push_back(id);
    return (*view_slots)[id];
}

// State is kept in one of two forms: last_state for the whole image while subresource_states is
// empty, otherwise one entry per mip and layer. It is updated as soon as a barrier is appended, so
// the caller must record the barriers, in the order of the calls, or the tracked state runs ahead
// of the GPU.
void Image::GetBarriers(Barriers& barriers, vk::ImageLayout new_layout,
                        vk::AccessFlags2 new_access, vk::PipelineStageFlags2 new_stage,
                        std::optional<SubresourceRange> range) {
    BackingImage& current = *backing;
    const vk::Image handle = current.image.Handle();
    const auto append = [&](const State& from, u32 mip, u32 mips, u32 layer, u32 layers) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = from.stage,
            .srcAccessMask = from.access,
            .dstStageMask = new_stage,
            .dstAccessMask = new_access,
            .oldLayout = from.layout,
            .newLayout = new_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = handle,
            .subresourceRange = {aspect_mask, mip, mips, layer, layers},
        });
    };
    const State requested{new_stage, new_access, new_layout};

    // A range that writes "all remaining" as the largest count does not equal info.mips or
    // info.layers, so it takes the per-subresource path, where it is clamped.
    const bool whole = !range || (range->base_level == 0 && range->base_layer == 0 &&
                                  range->levels == info.mips && range->layers == info.layers);
    if (whole && current.subresource_states.empty()) {
        if (!NeedsBarrier(current.last_state, requested)) {
            return;
        }
        append(current.last_state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        // Follows the append, which still needs the old state for the source half of the barrier.
        current.last_state = StateAfter(current.last_state, requested);
        return;
    }
    // The first partial use splits the state, each entry starting from the common one: 3 mips of 2
    // layers give 6 entries.
    if (current.subresource_states.empty()) {
        current.subresource_states.assign(static_cast<std::size_t>(info.mips) * info.layers,
                                          current.last_state);
    }

    // 64-bit ends: a range may say "all remaining" with the largest count.
    u32 mip_end = info.mips;
    u32 layer_end = info.layers;
    u32 mip = 0;
    u32 layer_start = 0;
    if (range && !whole) {
        // Base 2 with count 0xFFFFFFFF adds up to 0x100000001 and is clamped to the mip count; in
        // 32 bits the sum would wrap to 1 and the loop would cover nothing.
        mip_end = static_cast<u32>(std::min<u64>(u64{range->base_level} + range->levels, mip_end));
        layer_end =
            static_cast<u32>(std::min<u64>(u64{range->base_layer} + range->layers, layer_end));
        // A base beyond the end is pulled back to it, which leaves the loop empty instead of
        // indexing out of range.
        mip = std::min(range->base_level, mip_end);
        layer_start = std::min(range->base_layer, layer_end);
    }
    vk::PipelineStageFlags2 stages{};
    for (; mip < mip_end; ++mip) {
        for (u32 layer = layer_start; layer < layer_end; ++layer) {
            // Layers of one mip lie side by side: with 6 layers, mip 2 and layer 3 give 2 * 6 + 3
            // = 15.
            const std::size_t index = static_cast<std::size_t>(mip) * info.layers + layer;
            ASSERT(index < current.subresource_states.size());
            State& state = current.subresource_states[index];
            if (NeedsBarrier(state, requested)) {
                append(state, mip, 1, layer, 1);
                state = StateAfter(state, requested);
            }
            // Outside the condition on purpose: a subresource that needed no barrier still has
            // users the next write must wait for.
            stages |= state.stage;
        }
    }
    // While the state stays split this method does not consult last_state; it matters again once
    // the list is cleared.
    current.last_state = requested;
    if (whole) {
        // Uniform again: every stage a subresource is still used at stays.
        current.subresource_states.clear();
        // Replaces the stage set just above, so it must come later. If mip 0 was read in the
        // fragment stage and mip 1 in compute, a whole-image read in the fragment stage ends with
        // both stages recorded.
        current.last_state.stage = stages;
    }
}

// Array and multisample variants fall together because Vulkan states layers and samples separately
// in the create info. A type not listed here has no fallback and is treated as unreachable.
vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u64>(type));
    }
}

} // namespace VideoCore
