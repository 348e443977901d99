// The camera-motion debug overlay: the camera reprojection drawn over the
// displayed frame at the end of each frame.

#include <cstdio>

#include "camera_motion_shaders/camera_motion_debug_comp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// One overlay buffer holds 3840 * 2160 * 4 = 33,177,600 bytes, four for each pixel of the largest
// frame. The u64 factor comes first so that the whole product is computed in 64 bits.
constexpr u64 kOverlayFrameBytes =
    u64{CameraMotionImpl::kOverlayMaxWidth} * CameraMotionImpl::kOverlayMaxHeight * 4;
// Counted in overlays drawn, not in frames shown: skipped overlays do not advance it.
constexpr u32 kOverlayLogInterval = 200;

// The picture the host mask's bits 20 to 23 choose; the lowest set bit wins.
u32 OverlayMode() {
    // Bits 20, 21, 22 and 23 give modes 1, 2, 3 and 4. With bits 21 and 23 both set, the loop
    // returns at bit 21, so the mode is 2.
    for (u32 bit = 20; bit <= 23; ++bit) {
        if (HostMask::IsSet(1ull << bit)) {
            return bit - 19;
        }
    }
    // No bit set is still a mode: the overlay is drawn with mode 0, not skipped.
    return 0;
}

// Accepts 32-bit float depth with or without a stencil part. Other depth formats make Overlay skip
// the frame.
bool IsDepth32(vk::Format format) {
    return format == vk::Format::eD32Sfloat || format == vk::Format::eD32SfloatS8Uint;
}

} // namespace

// Makes the pipeline and the two buffers that Overlay alternates between, then records their first
// fill into the scheduler's current command buffer. It has to run before the first Overlay, which
// binds all of these.
void CameraMotionImpl::BuildOverlay() {
    constexpr auto kCompute = vk::ShaderStageFlagBits::eCompute;
    // These numbers and types are a contract with the shader and with the descriptor writes in
    // Overlay: 0 is the depth, 1 the frame, 2 the buffer read, 3 the buffer written. A change here
    // needs the same change in both.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageBuffer, 1, kCompute},
        vk::DescriptorSetLayoutBinding{3, vk::DescriptorType::eStorageBuffer, 1, kCompute},
    };
    overlay_pass = BuildPass(bindings, Shaders::kCameraMotionDebugComp);
    for (auto& frame : overlay_frames) {
        frame = std::make_unique<VideoCore::Buffer>(instance, 0, kOverlayFrameBytes,
                                                    VideoCore::MemoryType::DeviceLocal);
    }
    // Both start black: the first overlay of modes 3 and 4 reads the one no
    // overlay wrote yet.
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Device-local memory has undefined contents after creation, so the zeros have to be written
    // by the GPU.
    for (const auto& frame : overlay_frames) {
        cmd.fillBuffer(frame->Handle(), 0, VK_WHOLE_SIZE, 0);
    }
    // Makes the fills finish and become visible before a compute shader touches the buffers. Write
    // access is included because the first overlay writes one of the two while it reads the other.
    const vk::MemoryBarrier2 filled{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &filled});
    std::printf("GPU: camera motion debug overlay on\n");
}

// Draws over `display` in place: checks that both images fit the shader, moves them to the general
// layout, then binds and dispatches. The early returns come before any view is created or any
// state is changed, so a skipped frame needs no cleanup and leaves the buffer pair as it was. It
// expects scene_depth to be identified already.
void CameraMotionImpl::Overlay(Common::SlotId display) {
    VideoCore::Image& depth_image = texture_cache.GetImage(scene_depth);
    VideoCore::Image& frame_image = texture_cache.GetImage(display);
    texture_cache.TouchImage(depth_image);
    texture_cache.TouchImage(frame_image);
    const VideoCore::ImageInfo& depth_info = depth_image.info;
    const VideoCore::ImageInfo& frame_info = frame_image.info;
    const u32 width = frame_info.width;
    const u32 height = frame_info.height;

    // The frame is bound as a storage image, hence the demand for storage usage and for one exact
    // format. The sizes must be equal because a single size goes into the constants for both
    // images: a 1920x1080 depth under a 3840x2160 frame is skipped.
    const bool suitable = IsDepth32(depth_info.pixel_format) &&
                          frame_info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
                          (frame_image.usage_flags & vk::ImageUsageFlagBits::eStorage) &&
                          depth_info.width == width && depth_info.height == height;
    if (!suitable) {
        // A static flag, so the message appears once per process, even if a later frame is skipped
        // for a different reason.
        static bool skip_noted = false;
        if (!skip_noted) {
            skip_noted = true;
            std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n",
                        vk::to_string(depth_info.pixel_format).c_str(),
                        vk::to_string(frame_info.pixel_format).c_str(), width, height);
        }
        return;
    }
    // The shader keeps one word per pixel in buffers made for the largest
    // output; a larger frame would run past them.
    if (width > kOverlayMaxWidth || height > kOverlayMaxHeight) {
        static bool size_noted = false;
        if (!size_noted) {
            size_noted = true;
            std::printf("Camera motion: overlay skipped (frame %ux%u larger than %ux%u)\n", width,
                        height, kOverlayMaxWidth, kOverlayMaxHeight);
        }
        return;
    }

    const vk::Device device = instance.GetDevice();
    // The view names the depth aspect alone, since a sampled view of a combined depth-stencil
    // image may select only one aspect. Its format is the one the image was created with, so no
    // format reinterpretation is involved.
    const vk::ImageView depth_view = Check<"create the overlay depth view">(
        device.createImageView(vk::ImageViewCreateInfo{
            .image = depth_image.backing->image.Handle(),
            .viewType = vk::ImageViewType::e2D,
            .format = depth_image.backing->image.image_ci.format,
            .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1},
        }));
    const vk::ImageView frame_view = Check<"create the overlay frame view">(
        device.createImageView(vk::ImageViewCreateInfo{
            .image = frame_image.backing->image.Handle(),
            .viewType = vk::ImageViewType::e2D,
            .format = frame_image.backing->image.image_ci.format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        }));

    // Image barriers of this kind and dispatches are not allowed inside a rendering instance, so
    // any open one has to end first.
    scheduler.EndRendering();
    // Both images go to the general layout, which is the layout the descriptors below declare. The
    // depth is only read, while the frame is read and written.
    runtime.Transit(&depth_image, vk::ImageLayout::eGeneral,
                    vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&frame_image, vk::ImageLayout::eGeneral,
                    vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    // The transitions have to be in the command buffer before the dispatch that relies on them.
    runtime.FlushBarriers();

    const CameraMath::Constants constants = CameraConstants(width, height, OverlayMode());
    // Counted up before the test, so the first report comes with the 200th overlay and the next
    // with the 400th.
    static u32 overlays_drawn = 0;
    if (++overlays_drawn % kOverlayLogInterval == 0) {
        const auto& r = constants.reproject;
        std::printf(
            "Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
            "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
            "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f "
            "%9.4f\n"
            "  depth %s %ux%u, frame %ux%u\n",
            proj[0], proj[1], proj[2], proj[3], prev_proj[0], prev_proj[1], prev_proj[2],
            prev_proj[3], view[0][0], view[0][1], view[0][2], view[0][3], view[1][0], view[1][1],
            view[1][2], view[1][3], view[2][0], view[2][1], view[2][2], view[2][3], r[0][0],
            r[0][1], r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3], r[2][0], r[2][1],
            r[2][2], r[2][3], vk::to_string(depth_info.pixel_format).c_str(), depth_info.width,
            depth_info.height, width, height);
    }

    // The buffers swap roles each time. The first overlay writes buffer 0 and reads buffer 1, the
    // second writes 1 and reads 0, so binding 2 holds what the last drawn overlay wrote.
    const u32 written = overlay_frame_index;
    overlay_frame_index ^= 1;
    const std::array images{
        vk::DescriptorImageInfo{{}, depth_view, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, frame_view, vk::ImageLayout::eGeneral},
    };
    const std::array buffers{
        vk::DescriptorBufferInfo{overlay_frames[written ^ 1]->Handle(), 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{overlay_frames[written]->Handle(), 0, VK_WHOLE_SIZE},
    };
    // No destination set is named because these are push descriptors. The writes point into the
    // local arrays above, which must stay alive until the push call has returned.
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &images[0]},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageImage,
                               .pImageInfo = &images[1]},
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &buffers[0]},
        vk::WriteDescriptorSet{.dstBinding = 3,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &buffers[1]},
    };
    // Taken only now, after rendering has ended and the barriers were flushed, so that the
    // commands below follow them.
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *overlay_pass.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *overlay_pass.layout, 0, writes);
    cmd.pushConstants(*overlay_pass.layout, vk::ShaderStageFlagBits::eCompute, 0,
                      sizeof(constants), &constants);
    // The previous overlay wrote the buffer this one reads, and reads the one
    // this one writes.
    const vk::MemoryBarrier2 previous_overlay{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &previous_overlay});
    // One group per 8x8 pixels, rounded up so that a partial block at the right or bottom edge is
    // covered: 1920x1080 gives 240x135 groups, and a width of 1366 gives 171.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);

    // The recorded commands still use the views when this function returns, so their destruction
    // is handed to the scheduler. The handles are captured by value because the locals are gone by
    // then.
    scheduler.DeferOperation([device, depth_view, frame_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(frame_view);
    });
}

} // namespace Vulkan
