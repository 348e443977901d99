// Presenting frames on the swapchain with letterboxing, the loading frames of
// a blocking warm-up, and the save picture taken from presented frames.

#include <cstdlib>
#include <array>
#include <cstring>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_thumbnail.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace {

// Fixed log category for the warnings raised in Present and CaptureThumbnail.
constexpr const char* kPresentLogClass = "Render.Vulkan";
constexpr u32 kPictureWidth = QuarnThumbnail::kWidth;
constexpr u32 kPictureHeight = QuarnThumbnail::kHeight;
// Four bytes for each pixel, matching the R8G8B8A8 formats CaptureThumbnail chooses. The width is
// widened to DeviceSize first, so the product is computed in 64 bits; a 2x3 picture would need 2 *
// 3 * 4 = 24 bytes.
constexpr vk::DeviceSize kPictureBytes = vk::DeviceSize{kPictureWidth} * kPictureHeight * 4;

// Default range for Barrier: mip 0 with its remaining array layers, so a layout change covers an
// image whatever its layer count.
constexpr vk::ImageSubresourceRange kPresentAllLayers{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                               .baseMipLevel = 0,
                                               .levelCount = 1,
                                               .baseArrayLayer = 0,
                                               .layerCount = VK_REMAINING_ARRAY_LAYERS};
constexpr vk::ImageSubresourceRange kFirstLayer{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                .baseMipLevel = 0,
                                                .levelCount = 1,
                                                .baseArrayLayer = 0,
                                                .layerCount = 1};
constexpr vk::ClearColorValue kOpaqueBlack{.float32 = std::array{0.0f, 0.0f, 0.0f, 1.0f}};

// The environment is read on the first call and the answer kept, so a later change to the variable
// has no effect. Only the first character counts: "1" and "10" both turn it on, while an unset or
// empty value leaves it off.
bool SkipClear() {
    static const bool skip = [] {
        const char* value = std::getenv("QUARN_PRESENT_SKIP_CLEAR");
        return value != nullptr && value[0] == '1';
    }();
    return skip;
}

bool HostMarkersEnabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("QUARN_VK_MARKERS", false);
    return enabled;
}

// Fills in an image barrier without a queue ownership transfer, since both family indices are
// ignored. The old layout must be the one the image is really in, or eUndefined when its contents
// may be lost.
vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                vk::ImageLayout new_layout,
                                const vk::ImageSubresourceRange& range = kPresentAllLayers) {
    return vk::ImageMemoryBarrier2{.srcStageMask = src_stage,
                                   .srcAccessMask = src_access,
                                   .dstStageMask = dst_stage,
                                   .dstAccessMask = dst_access,
                                   .oldLayout = old_layout,
                                   .newLayout = new_layout,
                                   .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                   .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                   .image = image,
                                   .subresourceRange = range};
}

// Batches the barriers into one dependency. The pointer into the initializer list is valid only
// during the call, which is enough because the command is recorded before it returns.
void Record(vk::CommandBuffer cmdbuf, std::initializer_list<vk::ImageMemoryBarrier2> barriers,
            vk::DependencyFlags flags = vk::DependencyFlagBits::eByRegion) {
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.dependencyFlags = flags,
                                               .imageMemoryBarrierCount =
                                                   static_cast<u32>(barriers.size()),
                                               .pImageMemoryBarriers = barriers.begin()});
}

// Hands raw Vulkan handles to the overlay. Both callers first move the image to
// eColorAttachmentOptimal and afterwards make the overlay's colour writes the source of the next
// barrier, so a new caller has to do the same.
void RenderOverlay(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
                   vk::Format format) {
    QuarnOverlay::Render(static_cast<VkCommandBuffer>(cmdbuf), static_cast<VkImageView>(view),
                         extent.width, extent.height, static_cast<u32>(format));
}

} // namespace

// Shows a black image with the overlay on top and no game frame, for use while normal presentation
// is held up. It follows the same order as Present (size check, acquire, record, submit, present)
// but gives up on a failed acquire instead of retrying.
void Presenter::PresentLoadingFrame() {
    const s32 width = window.GetWidth();
    const s32 height = window.GetHeight();
    if (width <= 0 || height <= 0) {
        return;
    }
    swapchain.UpdateVsync();
    if (static_cast<u32>(width) != swapchain.GetWidth() ||
        static_cast<u32>(height) != swapchain.GetHeight()) {
        swapchain.Recreate(width, height);
    }
    if (!swapchain.AcquireNextImage()) {
        return;
    }
    const bool headless = swapchain.IsHeadless();
    // No presentation engine consumes a headless image, so it ends in eGeneral; a real swapchain
    // image must be in ePresentSrcKHR before it is presented.
    const vk::ImageLayout final_layout =
        headless ? vk::ImageLayout::eGeneral : vk::ImageLayout::ePresentSrcKHR;
    const vk::Image image = swapchain.Image();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    constexpr auto kAll = vk::PipelineStageFlagBits2::eAllCommands;
    // Starting from eUndefined drops whatever the image held before. That is fine here because the
    // clear below writes the whole image.
    Record(cmdbuf,
           {Barrier(image, kAll, {}, kAll, vk::AccessFlagBits2::eTransferWrite,
                    vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal)},
           {});
    cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, kOpaqueBlack, kFirstLayer);
    // The clear has to finish before the overlay draws over it, and the overlay needs the
    // attachment layout rather than the transfer one.
    Record(cmdbuf,
           {Barrier(image, kAll, vk::AccessFlagBits2::eTransferWrite, kAll,
                    vk::AccessFlagBits2::eColorAttachmentWrite,
                    vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eColorAttachmentOptimal)},
           {});
    RenderOverlay(cmdbuf, swapchain.ImageView(), swapchain.GetExtent(),
                  swapchain.GetSurfaceFormat().format);
    Record(cmdbuf,
           {Barrier(image, kAll, vk::AccessFlagBits2::eColorAttachmentWrite, kAll, {},
                    vk::ImageLayout::eColorAttachmentOptimal, final_layout)},
           {});
    SubmitInfo info{};
    // Headless images are not acquired from a presentation engine, so there is no acquire
    // semaphore to wait for and no present to signal.
    if (!headless) {
        info.AddWait(swapchain.GetImageAcquiredSemaphore());
        info.AddSignal(swapchain.GetPresentReadySemaphore());
    }
    present_scheduler.Flush(info);
    if (headless) {
        present_scheduler.Finish();
    }
    {
        // Presenting uses a queue that other threads may be submitting to, and Vulkan requires
        // access to a queue to be serialised. The scope keeps the lock off the Finish call that
        // follows.
        PresentLockGuard lock{instance};
        static_cast<void>(swapchain.Present());
    }
    present_scheduler.Finish();
}

// Polls the fence of the frame that carried the capture and never blocks. Present calls it at its
// start, so a picture recorded in one frame is stored during a later one, once the GPU is done
// with it.
void Presenter::ReadThumbnail() {
    if (!picture_fence) {
        return;
    }
    // Any status other than success leaves picture_fence set, so the next call asks again and no
    // new capture can overwrite the buffer meanwhile.
    if (instance.GetDevice().getFenceStatus(picture_fence) != vk::Result::eSuccess) {
        return;
    }
    // Clearing the handle lets Present record another capture. The fence belongs to the frame, so
    // it is not destroyed here.
    picture_fence = nullptr;
    // The mapped memory may not be host coherent. Without the invalidate the CPU could read stale
    // cache contents instead of the copied pixels.
    vmaInvalidateAllocation(instance.GetAllocator(), picture_buffer_allocation, 0, VK_WHOLE_SIZE);
    QuarnThumbnail::Store(picture_data);
}

// Puts one frame on the next swapchain image, scaled to fit, with an optional capture and overlay.
// A frame that is not reused is recorded as last presented and handed back on each return path,
// including the skipped ones, so an added early return must call skip as well.
void Presenter::Present(Frame* frame, bool reused, bool capture_allowed) {
    // This comes before the fence reset because the pending capture may be tied to this very
    // frame's fence, and a reset would erase its signalled state before the picture was read.
    ReadThumbnail();
    if (picture_fence == frame->present_done) {
        // The fence is about to be reset: that capture is abandoned.
        picture_fence = nullptr;
    }
    const auto skip = [&] {
        if (!reused) {
            last_presented.store(frame, std::memory_order_relaxed);
            HandBack(frame);
        }
    };
    const s32 window_width = window.GetWidth();
    const s32 window_height = window.GetHeight();
    if (window_width <= 0 || window_height <= 0) {
        skip();
        return;
    }
    // A VSync change rebuilds the swapchain, so it is handled before an image is acquired; an
    // index acquired earlier would refer to a destroyed swapchain.
    swapchain.UpdateVsync();
    if (static_cast<u32>(window_width) != swapchain.GetWidth() ||
        static_cast<u32>(window_height) != swapchain.GetHeight()) {
        swapchain.Recreate(window_width, window_height);
    }
    // A failed acquire usually means the swapchain no longer fits the surface, so it is rebuilt
    // and tried once more. A second failure drops the frame rather than looping.
    if (!swapchain.AcquireNextImage()) {
        swapchain.Recreate(window_width, window_height);
        if (!swapchain.AcquireNextImage()) {
            LOG_WARNING(kPresentLogClass, "Skipping frame!");
            skip();
            return;
        }
    }
    const vk::Device device = instance.GetDevice();
    // The fence is reset only now that an image is in hand and a submission will follow. Resetting
    // it before the early returns would leave it unsignalled with no work to signal it.
    const vk::Result reset = device.resetFences(1, &frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    const bool markers = HostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Present"});
    }
    const vk::Extent2D extent = swapchain.GetExtent();
    SetExpectedGameSize(static_cast<int>(extent.width), static_cast<int>(extent.height));

    const bool headless = swapchain.IsHeadless();
    const vk::ImageLayout present_layout =
        headless ? vk::ImageLayout::eGeneral : vk::ImageLayout::ePresentSrcKHR;
    const vk::Image target = swapchain.Image();
    constexpr auto kAll = vk::PipelineStageFlagBits2::eAllCommands;
    constexpr auto kTransfer = vk::PipelineStageFlagBits2::eAllTransfer;
    // The target's old contents are discarded through eUndefined, so each pixel must be written
    // again below. The frame image keeps its contents: it moves from eGeneral to a transfer source
    // after earlier colour writes.
    Record(cmdbuf, {Barrier(target, kAll, {}, kTransfer, vk::AccessFlagBits2::eTransferWrite,
                            vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal),
                    Barrier(frame->image, kAll, vk::AccessFlagBits2::eColorAttachmentWrite,
                            kTransfer, vk::AccessFlagBits2::eTransferRead,
                            vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal)});

    const vk::ImageBlit region =
        MakeImageBlitFit(frame->width, frame->height, extent.width, extent.height);
    // True when the fitted rectangle fills the target. On a 1920x1200 target, a rectangle from (0,
    // 60) to (1920, 1140) fails the test, because rows 0 to 59 and 1140 to 1199 would stay
    // undefined.
    const bool covers = region.dstOffsets[0].x == 0 && region.dstOffsets[0].y == 0 &&
                        static_cast<u32>(region.dstOffsets[1].x) == extent.width &&
                        static_cast<u32>(region.dstOffsets[1].y) == extent.height;
    // The clear paints the bars around the picture. It is left out only if the environment asks
    // for that and the blit overwrites the whole target anyway.
    if (!(SkipClear() && covers)) {
        cmdbuf.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal, kOpaqueBlack,
                               kFirstLayer);
        // The clear and the blit write the same image in transfer stages. Without this
        // write-to-write dependency the clear could land after the blit and blacken the picture.
        const vk::MemoryBarrier2 after_clear{.srcStageMask = kTransfer,
                                             .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                             .dstStageMask = kTransfer,
                                             .dstAccessMask = vk::AccessFlagBits2::eTransferWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{.dependencyFlags =
                                                       vk::DependencyFlagBits::eByRegion,
                                                   .memoryBarrierCount = 1,
                                                   .pMemoryBarriers = &after_clear});
    }
    cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, target,
                     vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);

    // Only one picture buffer exists, so a capture still in flight blocks the next one. HDR frames
    // are left out, and Wanted is asked last, when the other conditions already hold.
    if (capture_allowed && !frame->is_hdr && !picture_disabled && !picture_fence &&
        QuarnThumbnail::Wanted()) {
        CaptureThumbnail(cmdbuf, *frame);
    }
    // Read once, because the barrier's target layout and the drawing below must agree. A second
    // query with a different answer would leave the image in the wrong layout for presentation.
    const bool overlay = QuarnOverlay::Visible();
    // With no overlay the target goes straight to its final layout. The frame image returns to
    // eGeneral, the layout the first barrier expects when the frame is presented again.
    Record(cmdbuf,
           {Barrier(target, kTransfer, vk::AccessFlagBits2::eTransferWrite, kAll,
                    overlay ? vk::AccessFlagBits2::eColorAttachmentRead |
                                  vk::AccessFlagBits2::eColorAttachmentWrite
                            : vk::AccessFlags2{},
                    vk::ImageLayout::eTransferDstOptimal,
                    overlay ? vk::ImageLayout::eColorAttachmentOptimal : present_layout),
            Barrier(frame->image, kTransfer, vk::AccessFlagBits2::eTransferRead, kAll,
                    vk::AccessFlagBits2::eColorAttachmentWrite,
                    vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral)});
    if (overlay) {
        RenderOverlay(cmdbuf, swapchain.ImageView(), extent, swapchain.GetSurfaceFormat().format);
        Record(cmdbuf, {Barrier(target, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentWrite,
                                vk::PipelineStageFlagBits2::eBottomOfPipe, {},
                                vk::ImageLayout::eColorAttachmentOptimal, present_layout)});
    }
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }

    SubmitInfo info{};
    // This fence signals when the submission completes. If a capture was recorded above,
    // picture_fence holds the same handle, so it also tells when the picture can be read.
    info.fence = frame->present_done;
    if (!headless) {
        info.AddWait(swapchain.GetImageAcquiredSemaphore());
    }
    // The blit reads the frame image, so the submission waits until the frame's semaphore reaches
    // ready_tick, headless or not.
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    if (!headless) {
        info.AddSignal(swapchain.GetPresentReadySemaphore());
    }
    present_scheduler.Flush(info);
    // The picture is written from the target after Finish and before Present, because Present
    // moves the headless swapchain on to its next image.
    if (headless) {
        present_scheduler.Finish();
        if (headless_picture.Wanted()) {
            headless_picture.Write(present_scheduler, target, extent);
        }
    }
    {
        PresentLockGuard lock{instance};
        // Recreate runs with the present lock held, which the swapchain's idle wait detects so as
        // not to lock it twice. If the window has no area, the rebuild is left to a later call,
        // whose acquire fails while recreation is still due.
        if (!swapchain.Present() && window.GetWidth() > 0 && window.GetHeight() > 0) {
            swapchain.Recreate(window.GetWidth(), window.GetHeight());
        }
    }
    if (!reused) {
        last_presented.store(frame, std::memory_order_relaxed);
        HandBack(frame);
    }
}

// Records a copy of the frame into a small image and from there into a mapped buffer that
// ReadThumbnail reads later. It must run while the frame image is in eTransferSrcOptimal, between
// Present's two barrier batches. The source is the frame rather than the swapchain image, so bars
// and overlay stay out of the picture.
void Presenter::CaptureThumbnail(vk::CommandBuffer cmdbuf, const Frame& frame) {
    const vk::Format surface = swapchain.GetSurfaceFormat().format;
    // Follows the surface's sRGB choice so the blit encodes colours as it does for the screen. The
    // channel order is fixed as RGBA even on a BGRA surface, since a blit converts between
    // formats.
    const bool srgb = surface == vk::Format::eB8G8R8A8Srgb || surface == vk::Format::eR8G8B8A8Srgb;
    const vk::Format format = srgb ? vk::Format::eR8G8B8A8Srgb : vk::Format::eR8G8B8A8Unorm;
    const VmaAllocator allocator = instance.GetAllocator();
    // The image and buffer are created on the first capture and kept. A failure sets
    // picture_disabled, which stops Present from trying again on later frames.
    if (!picture_image) {
        if (!CanBlitToSwapchain(instance.GetPhysicalDevice(), format)) {
            picture_disabled = true;
            LOG_WARNING(kPresentLogClass, "Save pictures: {} cannot be a blit target",
                        srgb ? "R8G8B8A8Srgb" : "R8G8B8A8Unorm");
            return;
        }
        const VkImageCreateInfo image_info = vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {kPictureWidth, kPictureHeight, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined};
        const VmaAllocationCreateInfo image_allocation{.usage =
                                                           VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage image{};
        if (vmaCreateImage(allocator, &image_info, &image_allocation, &image,
                           &picture_image_allocation, nullptr) != VK_SUCCESS) {
            picture_disabled = true;
            return;
        }
        picture_image = image;
        const VkBufferCreateInfo buffer_info =
            vk::BufferCreateInfo{.size = kPictureBytes,
                                 .usage = vk::BufferUsageFlagBits::eTransferDst,
                                 .sharingMode = vk::SharingMode::eExclusive};
        const VmaAllocationCreateInfo buffer_allocation{
            .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                     VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO,
        };
        VkBuffer buffer{};
        VmaAllocationInfo mapped{};
        const VkResult result = vmaCreateBuffer(allocator, &buffer_info, &buffer_allocation,
                                                &buffer, &picture_buffer_allocation, &mapped);
        // Success without a mapping is also a failure here, because the CPU could not read the
        // pixels. In that case the buffer exists and must be destroyed; after a failed call there
        // is nothing to free.
        if (result != VK_SUCCESS || mapped.pMappedData == nullptr) {
            if (result == VK_SUCCESS) {
                vmaDestroyBuffer(allocator, buffer, picture_buffer_allocation);
            }
            picture_buffer_allocation = nullptr;
            picture_disabled = true;
            return;
        }
        picture_buffer = buffer;
        picture_data = static_cast<u8*>(mapped.pMappedData);
        SetObjectName(instance.GetDevice(), picture_image, "Save picture");
    }
    constexpr auto kTransfer = vk::PipelineStageFlagBits2::eAllTransfer;
    // The previous picture is dropped through eUndefined. The transfer source stage still orders
    // this write after an earlier copy from the same image.
    Record(cmdbuf, {Barrier(picture_image, kTransfer, {}, kTransfer,
                            vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                            vk::ImageLayout::eTransferDstOptimal)},
           {});
    cmdbuf.blitImage(frame.image, vk::ImageLayout::eTransferSrcOptimal, picture_image,
                     vk::ImageLayout::eTransferDstOptimal,
                     MakeImageBlitStretch(static_cast<s32>(frame.width),
                                          static_cast<s32>(frame.height), kPictureWidth,
                                          kPictureHeight),
                     vk::Filter::eLinear);
    Record(cmdbuf, {Barrier(picture_image, kTransfer, vk::AccessFlagBits2::eTransferWrite,
                            kTransfer, vk::AccessFlagBits2::eTransferRead,
                            vk::ImageLayout::eTransferDstOptimal,
                            vk::ImageLayout::eTransferSrcOptimal)},
           {});
    // Zero row length and image height mean tightly packed rows of kPictureWidth * 4 bytes. Pixel
    // (1, 1) therefore starts at byte (kPictureWidth + 1) * 4, and the whole picture fills
    // kPictureBytes.
    const vk::BufferImageCopy copy{.bufferOffset = 0,
                                   .bufferRowLength = 0,
                                   .bufferImageHeight = 0,
                                   .imageSubresource = MakeImageSubresourceLayers(),
                                   .imageOffset = {0, 0, 0},
                                   .imageExtent = {kPictureWidth, kPictureHeight, 1}};
    cmdbuf.copyImageToBuffer(picture_image, vk::ImageLayout::eTransferSrcOptimal, picture_buffer,
                             copy);
    // A signalled fence alone does not make GPU writes visible to the CPU. This barrier does so
    // for the copied bytes, and the invalidate in ReadThumbnail completes it for non-coherent
    // memory.
    const vk::BufferMemoryBarrier2 to_host{.srcStageMask = kTransfer,
                                           .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                           .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                           .dstAccessMask = vk::AccessFlagBits2::eHostRead,
                                           .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                           .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                           .buffer = picture_buffer,
                                           .offset = 0,
                                           .size = VK_WHOLE_SIZE};
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &to_host});
    // Set last, once the copy is recorded, so the early returns above leave no fence to poll.
    // Present submits this command buffer with the same fence.
    picture_fence = frame.present_done;
}

} // namespace Vulkan
