/*
 * Keeps the GPU resources behind per-object motion vectors: a host-written buffer of per-draw
 * records, a device-side position buffer and a colour image for the resulting vectors. The
 * constructor publishes the buffer addresses for shaders, and PrepareDraw then turns a draw's
 * history blocks into a record whose index is returned, with 0 meaning no motion. OnFrameStart
 * must run once per frame, before that frame's draws, because it picks the record slot and waits
 * until the GPU has finished with it. The image passes from Attach, which makes it a render
 * target, to PrepareRead, which hands it to compute; both rely on image_layout matching the order
 * in which barriers are recorded.
 */
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/quarn_stats.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// The game host's switch for per-object motion.
constexpr u64 kNoObjectMotion = 1ULL << 29;
constexpr u64 kStatisticsPeriod = 600;
// The image and its view in EnsureImage both use this format, so a change here reaches them
// together.
constexpr vk::Format kMotionFormat = vk::Format::eR32G32B32A32Sfloat;

bool ObjectMotionWanted() {
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    return settings.object_motion.load(std::memory_order_relaxed) &&
           settings.upscaler.load(std::memory_order_relaxed) != 0;
}

// The source side covers all commands and all memory access, so callers need only name what comes
// next. The barrier spans one mip and one layer, which is all EnsureImage creates. It must be
// recorded outside rendering.
void RecordImageBarrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from,
                        vk::ImageLayout to, vk::PipelineStageFlags2 dst_stage,
                        vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{
        .imageMemoryBarrierCount = 1,
        .pImageMemoryBarriers = &barrier,
    });
}

} // Anonymous namespace

// The settings are read once, here, so a later change has no effect on this object. Each early
// return leaves the addresses unpublished and skips the line that sets enabled.
ObjectMotionImpl::ObjectMotionImpl(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      image{instance_.GetDevice(), instance_.GetAllocator()} {
    if (!ObjectMotionWanted()) {
        std::printf("Object motion: off (enable in menu or QUARN_OBJECT_MOTION=1)\n");
        return;
    }
    // The vertex stage writes positions through a buffer address, which Vulkan allows only with
    // this feature.
    if (!instance.GetCoreFeatures().vertexPipelineStoresAndAtomics) {
        std::printf("Object motion: vertexPipelineStoresAndAtomics unsupported, off\n");
        return;
    }
    if (!CreateBuffers()) {
        std::printf("Object motion: buffer creation failed, off\n");
        return;
    }
    // Record 0 is zeroed because it is the one PrepareDraw returns for draws without motion: its
    // flags are 0, so neither kWrite nor kRead is set. The other records are filled before their
    // index is handed out.
    std::memset(parameters.mapped, 0, kRecordBytes);
    Shader::MotionVectors::params_address.store(parameters.address);
    Shader::MotionVectors::positions_address.store(positions.address);
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", Motion::History::kCapacity);
}

ObjectMotionImpl::~ObjectMotionImpl() {
    // Recorded work may still use the buffers and the image, so the GPU has to be done before
    // anything is destroyed.
    scheduler.Finish();
    // Shaders compiled from now on must not reach buffers that are gone.
    u64 published = parameters.address;
    if (published != 0) {
        // The exchange clears the shared address only if it is still this object's own; one
        // published since by another instance stays. A failed exchange overwrites the local
        // variable, so it is loaded afresh for the positions.
        Shader::MotionVectors::params_address.compare_exchange_strong(published, 0);
    }
    published = positions.address;
    if (published != 0) {
        Shader::MotionVectors::positions_address.compare_exchange_strong(published, 0);
    }
    DestroyBuffer(parameters);
    DestroyBuffer(positions);
    DestroyImage();
}

bool ObjectMotionImpl::CreateBuffers() {
    // If the second buffer fails, the first stays allocated until the destructor frees it.
    return CreateBuffer(parameters, kParameterBytes, true) &&
           CreateBuffer(positions, kPositionBytes, false);
}

// Returns true only with a nonzero device address and, for a host-written buffer, a mapping. VMA
// writes the allocation straight into target, so a buffer that fails the final check can still be
// released by DestroyBuffer.
bool ObjectMotionImpl::CreateBuffer(DeviceBuffer& target, u64 size, bool host_written) {
    const VkBufferCreateInfo buffer_info = vk::BufferCreateInfo{
        .size = size,
        .usage = vk::BufferUsageFlagBits::eStorageBuffer |
                 vk::BufferUsageFlagBits::eShaderDeviceAddress,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    VmaAllocationCreateInfo allocation_info{};
    if (host_written) {
        // The buffer stays mapped for its whole life. With automatic memory usage, VMA requires a
        // host access flag alongside the mapped one.
        allocation_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        // Coherent memory lets PrepareDraw write a record with a plain memcpy and no flush.
        allocation_info.requiredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &allocation_info, &buffer,
                        &target.allocation, &info) != VK_SUCCESS) {
        return false;
    }
    target.buffer = buffer;
    target.mapped = info.pMappedData;
    target.address = instance.GetDevice().getBufferAddress({.buffer = target.buffer});
    return target.address != 0 && (!host_written || target.mapped != nullptr);
}

void ObjectMotionImpl::DestroyBuffer(DeviceBuffer& target) {
    if (target.allocation != nullptr) {
        vmaDestroyBuffer(instance.GetAllocator(), static_cast<VkBuffer>(target.buffer),
                         target.allocation);
    }
    // Resetting the fields makes a second call do nothing, and clears the address and mapping
    // along with the handle.
    target = {};
}

// The view goes before the image it refers to. Callers must make sure the GPU no longer uses
// either; EnsureImage and the destructor call Finish for that.
void ObjectMotionImpl::DestroyImage() {
    if (motion_view) {
        instance.GetDevice().destroyImageView(motion_view);
    }
    motion_view = vk::ImageView{};
    image.Destroy();
    motion_image = vk::Image{};
}

bool ObjectMotionImpl::Moving(const Motion::History::GateKey& key, u64 digest) {
    // Off, no frame ever turns over: the occurrence counts would only grow.
    return enabled && history.Moving(key, digest);
}

Motion::IndexRangeCache::Result ObjectMotionImpl::IndexRange(
    const Motion::IndexRangeCache::Key& key, const IndexReader& read) {
    // The frame counter is the same clock that OnFrameStart passes to Evict.
    return index_ranges.Lookup(key, frame_counter, read);
}

// Returns the index of the draw's record, or 0 when motion is off, the host switch is set, the
// frame's 8192 records are used up or the history gives no block. The switch is tested per draw,
// so it takes effect at once.
u32 ObjectMotionImpl::PrepareDraw(const Motion::Draw& draw) {
    if (!enabled || HostMask::IsSet(kNoObjectMotion) || draws_this_frame >= kRecordsPerSlot) {
        return 0;
    }
    const Motion::History::Blocks blocks = history.Prepare(draw);
    // An offset of 0 means there is no such block. With only a current block the draw stores
    // positions but has none to read, so its record carries kWrite alone.
    if (blocks.current_offset == 0 && blocks.previous_offset == 0) {
        return 0;
    }
    const u32 slot = static_cast<u32>(frame_counter % kSlots);
    // The added 1 steps over the shared record 0. In frame 6 the slot is 2, so the first draw gets
    // 2 * 8192 + 0 + 1 = 16385. The highest index is 3 * 8192 + 8191 + 1 = 32768, the last record
    // that kParameterBytes has room for.
    const u32 index = slot * kRecordsPerSlot + draws_this_frame + 1;
    ++draws_this_frame;
    const Shader::MotionParams record{
        .current_slot = blocks.current_offset,
        .previous_slot = blocks.previous_offset,
        .vertices_per_instance = blocks.vertex_count,
        .flags = (blocks.current_offset != 0 ? Shader::MotionParams::kWrite : 0u) |
                 (blocks.previous_offset != 0 ? Shader::MotionParams::kRead : 0u),
        .first_vertex = blocks.first_vertex,
        .first_instance = blocks.first_instance,
        .instance_count = blocks.instance_count,
        .reserved = 0,
    };
    std::memcpy(static_cast<u8*>(parameters.mapped) + u64{index} * kRecordBytes, &record,
                sizeof(record));
    // Each draw moves the slot's tick forward, so it ends as that of the last draw using the slot.
    // OnFrameStart waits for it before the records are overwritten.
    slot_ticks[slot] = scheduler.CurrentTick();
    return index;
}

Shader::MotionParams ObjectMotionImpl::Record(u32 index) const {
    Shader::MotionParams record{};
    // The limit is inclusive because record 0 comes on top of the slots. Without a mapping, or
    // past the end, the result is all zeros.
    if (parameters.mapped != nullptr && index <= kSlots * kRecordsPerSlot) {
        std::memcpy(&record, static_cast<const u8*>(parameters.mapped) + u64{index} * kRecordBytes,
                    sizeof(record));
    }
    return record;
}

// Turns over the history alone. The frame counter and draw count stay, so later draws go on
// filling the same record slot.
void ObjectMotionImpl::NextHistoryFrame() {
    history.NextFrame();
}

void ObjectMotionImpl::PrintStatistics() const {
    const Motion::History::Counters& c = history.counters;
    std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, "
                "%llu capacity skips, %llu invalid, %llu still (600 frames); last frame %u/%u "
                "vertices; index ranges %llu reused, %llu scanned (%llu found changed), %zu "
                "cached\n",
                static_cast<unsigned long long>(c.draws), static_cast<unsigned long long>(c.stored),
                static_cast<unsigned long long>(c.with_history),
                static_cast<unsigned long long>(c.unmatched),
                static_cast<unsigned long long>(c.capacity_skips),
                static_cast<unsigned long long>(c.invalid),
                static_cast<unsigned long long>(c.still),
                history.vertices_used, Motion::History::kCapacity,
                static_cast<unsigned long long>(index_ranges.reused),
                static_cast<unsigned long long>(index_ranges.scanned),
                static_cast<unsigned long long>(index_ranges.found_changed), index_ranges.Size());
}

void ObjectMotionImpl::OnFrameStart() {
    if (!enabled) {
        return;
    }
    // Runs before the history turns over, so the numbers cover frames already ended. Without
    // counted draws nothing is printed or reset.
    if (QuarnStats::enabled && frame_counter % kStatisticsPeriod == 0 &&
        history.counters.draws != 0) {
        PrintStatistics();
        history.counters = {};
        index_ranges.reused = index_ranges.scanned = index_ranges.found_changed = 0;
    }
    history.NextFrame();
    ++frame_counter;
    if (frame_counter % kStatisticsPeriod == 0) {
        index_ranges.Evict(frame_counter);
    }
    // Slots repeat every four frames, so frame 9 reuses slot 1 from frame 5. The wait keeps the
    // CPU from overwriting records the GPU may still read; a tick of 0 means that no draw used the
    // slot.
    const u32 slot = static_cast<u32>(frame_counter % kSlots);
    if (slot_ticks[slot] != 0) {
        scheduler.Wait(slot_ticks[slot]);
        slot_ticks[slot] = 0;
    }
    draws_this_frame = 0;
    attached_this_frame = false;

    // The barrier may not be recorded inside rendering. It makes positions written by earlier
    // vertex shaders visible to this frame's reads, and orders old reads before new writes.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmd) {
        constexpr vk::AccessFlags2 access =
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .srcAccessMask = access,
            .dstStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .dstAccessMask = access,
        };
        cmd.pipelineBarrier2(vk::DependencyInfo{
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &barrier,
        });
    });
}

void ObjectMotionImpl::EnsureImage(u32 width, u32 height) {
    if (image.image && width == image_width && height == image_height) {
        return;
    }
    if (image.image) {
        // The old image may still be in use by recorded work, so the GPU is drained first. This
        // stalls, but only when the size changes.
        scheduler.Finish();
    }
    DestroyImage();
    // A new image has no defined contents or layout. Together with clearing attached_this_frame
    // below, this makes the next Attach transition and clear it.
    image_layout = vk::ImageLayout::eUndefined;
    image.Create(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = kMotionFormat,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eColorAttachment,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    motion_image = image.image;
    motion_view = Check(instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = motion_image,
        .viewType = vk::ImageViewType::e2D,
        .format = kMotionFormat,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    }));
    image_width = width;
    image_height = height;
    attached_this_frame = false;
}

void ObjectMotionImpl::Attach(RenderState& state, u32 width, u32 height) {
    EnsureImage(width, height);
    RenderState::ColorAttachment& attachment = state.color_attachments[kMotionAttachment];
    attachment = RenderState::ColorAttachment{
        .image_view = motion_view,
        .image_layout = vk::ImageLayout::eColorAttachmentOptimal,
        .clear_value = {},
        .clear = 0,
    };
    // True for the first attach of a frame, and again when PrepareRead has moved the image to the
    // general layout in between. Otherwise rendering can go on without a break.
    if (!attached_this_frame || image_layout != vk::ImageLayout::eColorAttachmentOptimal) {
        scheduler.EndRendering();
        // The image and old layout are captured by value, because image_layout changes right below
        // while the commands may run later.
        scheduler.Record([target = motion_image, from = image_layout](vk::CommandBuffer cmd) {
            RecordImageBarrier(cmd, target, from, vk::ImageLayout::eColorAttachmentOptimal,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentRead |
                                   vk::AccessFlagBits2::eColorAttachmentWrite);
        });
        image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        // Only the first attach of a frame clears, to zero. A later one, after a read, keeps the
        // vectors already drawn.
        attachment.clear = attached_this_frame ? 0 : 1;
        attached_this_frame = true;
    }
    // The motion attachment is number 7, so the count must be at least 8, however few colour
    // targets the draw has.
    state.num_color_attachments =
        std::max<u16>(state.num_color_attachments, kMotionAttachment + 1);
}

vk::ImageView ObjectMotionImpl::PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height,
                                            bool& valid) {
    // Keeps an existing image at its size. Without one, a width and height of 0 become 1 by 1, so
    // the caller gets a view it can bind even when valid is false.
    EnsureImage(std::max(image_width, 1u), std::max(image_height, 1u));
    const bool gate = Shader::MotionVectors::stencil_gate.load(std::memory_order_relaxed);
    // Vectors count only if something was attached this frame and the image covers the requested
    // area. Without the stencil gate the size must match exactly: a 1920x1080 image read at
    // 1280x720 is valid only with the gate on.
    valid = attached_this_frame && width <= image_width && height <= image_height &&
            (gate || (width == image_width && height == image_height));
    RecordImageBarrier(cmd, motion_image, image_layout, vk::ImageLayout::eGeneral,
                       vk::PipelineStageFlagBits2::eComputeShader,
                       vk::AccessFlagBits2::eShaderRead);
    image_layout = vk::ImageLayout::eGeneral;
    return motion_view;
}

} // namespace Vulkan
