// The temporal upscaler's UI at output size: where the UI starts, the
// composite points, and the redirects of the game's UI target, its depth
// target, its sampled reads and its display buffers to host images at the
// output size; the presenter's display override.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using UiStage = vk::PipelineStageFlagBits2;
using UiAccess = vk::AccessFlagBits2;

// The game's UI vertex shaders.
constexpr std::array<u64, 5> kUiVertexShaders{0x09957251, 0x24042a9b, 0x34e8a281, 0x81d336ce,
                                              0xa400228b};
// Each limit is compared with a function-local static counter, so it caps the log lines for the
// whole run of the process, not per frame or per image.
constexpr u32 kDepthAdoptionMessages = 4;
constexpr u32 kStorageWriteMessages = 3;

// Value-initialised to four zeros, and zero is Vulkan's identity swizzle. Colour attachment views
// must use the identity swizzle, so RedirectColor passes this instead of the mapping in the game's
// view.
constexpr std::array<u32, 4> kIdentitySwizzle{};

vk::ImageSubresourceRange OneColorLevel() {
    return {.aspectMask = vk::ImageAspectFlagBits::eColor,
            .baseMipLevel = 0,
            .levelCount = 1,
            .baseArrayLayer = 0,
            .layerCount = 1};
}

// Both queue families are ignored, so the barrier transfers no queue ownership. It covers one mip
// level and one layer, which is all that the images created in HostDisplay have.
vk::ImageMemoryBarrier2 UiColorBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                       vk::AccessFlags2 src_access,
                                       vk::PipelineStageFlags2 dst_stage,
                                       vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                       vk::ImageLayout new_layout) {
    return {.srcStageMask = src_stage,
            .srcAccessMask = src_access,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_access,
            .oldLayout = old_layout,
            .newLayout = new_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = OneColorLevel()};
}

// The components become plain integers so that Mirror can compare them as part of its cache key;
// Mirror casts them back when it creates the view.
std::array<u32, 4> MirrorSwizzle(const vk::ComponentMapping& mapping) {
    return {static_cast<u32>(mapping.r), static_cast<u32>(mapping.g), static_cast<u32>(mapping.b),
            static_cast<u32>(mapping.a)};
}

// Both the sRGB and the linear variant count as UI here, while OnColorTarget takes only the linear
// one as the input to upscale.
bool IsUiFormat(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eR8G8B8A8Unorm;
}

bool IsAdoptableDepthFormat(vk::Format format) {
    return format == vk::Format::eD16Unorm || format == vk::Format::eD32Sfloat ||
           format == vk::Format::eD32SfloatS8Uint;
}

bool IsDisplayImage(const VideoCore::Image& image) {
    return FrameCapture::IsDisplayBuffer(image.info.guest_address);
}

} // namespace

// ui_state is a copy and does not follow the members, so a path that changes one of these flags or
// slots has to call this again before readers of ui_state can see the change.
void TemporalUpscalerImpl::PublishUiState() {
    ui_state = {.output_layer_active = output_written,
                .display_redirect_open = output_written_last_frame,
                .upscaled = composite_done,
                .depth_redirected = ui_depth_adopted,
                .ui_color = ui_target,
                .ui_depth = ui_depth};
}

// The image may exceed the render size by up to 7 pixels on each axis but may not be smaller. With
// a render size of 1280x720, 1280x720 and 1287x727 pass, while 1279x720 and 1288x720 fail.
bool TemporalUpscalerImpl::RenderSized(const VideoCore::Image& image) const {
    const u32 width = image.info.width;
    const u32 height = image.info.height;
    return width >= render_size[0] && width < render_size[0] + 8 && height >= render_size[1] &&
           height < render_size[1] + 8;
}

// Remembers the latest colour target that could be the finished scene. OnDraw compares the UI
// draw's target with it, and OnComposite upscales from it when no tonemap draw has supplied an
// input.
void TemporalUpscalerImpl::OnColorTarget(Common::SlotId slot) {
    if (!slot) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(slot);
    if (image.info.pixel_format != vk::Format::eR8G8B8A8Unorm) {
        return;
    }
    // With the UI at output size the candidate is picked by size alone, and a later matching
    // target replaces an earlier one. Display buffers are excluded because they are the
    // destination of the composite.
    if (ui_at_output_size) {
        const bool sized = fixed_render_mode
                               ? RenderSized(image)
                               : image.info.width == 1920 && image.info.height == 1080;
        if (sized && !IsDisplayImage(image)) {
            scaled_input_candidate = slot;
        }
        return;
    }
    // In the other mode the candidate must have exactly the size of the scene depth. It stops
    // changing once the output is written, so UI passes that follow cannot replace it.
    if (output_written || !camera_motion.scene_depth) {
        return;
    }
    const VideoCore::Image& depth = texture_cache.GetImage(camera_motion.scene_depth);
    if (image.info.width == depth.info.width && image.info.height == depth.info.height) {
        scaled_input_candidate = slot;
    }
}

// Decides whether a draw marks the start of the UI. The shader, the format and the size of the
// target must all fit, and the target must not be a display buffer.
bool TemporalUpscalerImpl::UiDrawQualifies(u64 vertex_hash, const VideoCore::Image& color,
                                           bool full_viewport) const {
    // In fixed render mode a draw that covers the full viewport counts whatever its vertex shader
    // is; outside that mode only the trigger hash and the listed hashes count.
    const bool ui_shader =
        vertex_hash == ui_trigger_hash ||
        std::find(kUiVertexShaders.begin(), kUiVertexShaders.end(), vertex_hash) !=
            kUiVertexShaders.end() ||
        (full_viewport && fixed_render_mode);
    if (!ui_shader || !IsUiFormat(color.info.pixel_format)) {
        return false;
    }
    const bool sized = fixed_render_mode
                           ? RenderSized(color)
                           : color.info.width == 1920 && color.info.height == 1080;
    return sized && !IsDisplayImage(color);
}

// Runs for draws and acts at the first one that qualifies as UI while no output is written. It
// then tries the temporal upscale and falls back to a UI layer without it. With the UI at output
// size, OnComposite does this work instead.
void TemporalUpscalerImpl::OnDraw(u64 vertex_hash, Common::SlotId color, Common::SlotId depth,
                                  bool full_viewport) {
    if (ui_at_output_size) {
        return;
    }
    // An output of 1920x1080 without fixed render mode needs no redirect, so the trigger draw only
    // marks the frame as run and resets the raster scaling.
    if (!fixed_render_mode && output_size[0] == 1920 && output_size[1] == 1080) {
        if (vertex_hash == ui_trigger_hash) {
            ran_this_frame = true;
            raster_scaling = RasterScaling();
        }
        return;
    }
    if (!color) {
        return;
    }
    // Once the output exists the only work left is depth. A draw to the UI target with the depth
    // already mirrored, or with none, changes nothing.
    if (output_written) {
        if (color == ui_target && depth && depth != ui_depth) {
            // A later UI pass with a depth target of its own gets it mirrored.
            EnsureUiResources(ui_size[0], ui_size[1], ui_color_format,
                              texture_cache.GetImage(depth).info.pixel_format);
            PrepareUiDepth(depth);
            ui_depth = depth;
            PublishUiState();
        }
        return;
    }
    if (!UiDrawQualifies(vertex_hash, texture_cache.GetImage(color), full_viewport)) {
        return;
    }
    // The draw's target must be the very image OnColorTarget noted, otherwise the upscaler would
    // read a different image from the one the UI is about to be drawn on.
    const bool camera_ready =
        CameraUsable() && camera_motion.scene_depth && color == scaled_input_candidate;
    if (camera_ready && Active()) {
        RunScaled();
    }
    // Tests output_written instead of camera_ready, so the fallback also covers the case where
    // RunScaled was called but left the output unwritten.
    if (!output_written) {
        RunUiOnly(color, depth);
    }
    raster_scaling = RasterScaling();
    PublishUiState();
}

// Returns true only when the UI layer has been copied into the host image of the display buffer.
// The other paths return false, including those that only upscale or only note a slot for later.
bool TemporalUpscalerImpl::OnComposite(u64 pixel_hash, Common::SlotId color) {
    if (!ui_at_output_size || !color) {
        return false;
    }
    // This runs before the hash tests, so the next call with a colour target triggers the upscale
    // whatever its pixel shader. It reads composite_slot, the tonemap's target, and not the colour
    // of the current draw. Clearing the flag first keeps it to one upscale per tonemap.
    if (composite_pending) {
        composite_pending = false;
        UpscaleToUi(composite_slot);
    }
    // A hash of zero means no tonemap shader is set; the upscale then waits for the composite draw
    // below and uses the scaled input candidate.
    if (ui_tonemap_hash != 0 && pixel_hash == ui_tonemap_hash && !output_written) {
        // The tonemap draw itself runs; its target is upscaled at the next draw.
        composite_slot = color;
        composite_pending = true;
        PublishUiState();
        return false;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    // Both the shader and the destination must match, so the same shader drawing into an ordinary
    // image is left alone.
    if (pixel_hash != ui_composite_hash || !IsDisplayImage(image)) {
        PublishUiState();
        return false;
    }
    // No tonemap draw has produced the output, so the candidate from OnColorTarget is upscaled
    // now. Without a candidate there is nothing to show and the composite is not replaced.
    if (!output_written) {
        if (!scaled_input_candidate) {
            return false;
        }
        UpscaleToUi(scaled_input_candidate);
    }
    // Checked again after the upscale, because the copy below needs an existing layer and an
    // extent that is not zero.
    if (!ui_color.image || ui_size[0] == 0 || ui_size[1] == 0) {
        PublishUiState();
        return false;
    }

    // Held until the return, because HostDisplay changes the override map without locking and the
    // display flags set at the end are read by DisplayOverride under the same mutex.
    std::scoped_lock lock{display_override_mutex};
    DisplayImage& display = HostDisplay(image.info.guest_address, image.info.pixel_format);
    // Layout transitions and copies are not allowed inside a render pass, so rendering ends first.
    // The command buffer is fetched after HostDisplay, which may call Finish and so end the
    // recording that was in progress.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The host image can start from the undefined layout because the copy replaces all of it:
    // HostDisplay sizes it to ui_size, which is also the copy's extent.
    const vk::Image host = display.image->image;
    // The UI layer is read for the copy in the layout copies read best, and
    // goes back to the general layout it is kept in.
    const std::array<vk::ImageMemoryBarrier2, 2> before{
        UiColorBarrier(ui_color.Handle(), UiStage::eAllCommands, UiAccess::eMemoryWrite,
                       UiStage::eAllTransfer, UiAccess::eTransferRead, vk::ImageLayout::eGeneral,
                       vk::ImageLayout::eTransferSrcOptimal),
        UiColorBarrier(host, UiStage::eAllCommands, UiAccess::eMemoryRead, UiStage::eAllTransfer,
                       UiAccess::eTransferWrite, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eTransferDstOptimal)};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .imageMemoryBarrierCount = static_cast<u32>(before.size()),
        .pImageMemoryBarriers = before.data()});
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    // The offsets stay zero, so the copy runs from corner to corner. An image copy moves raw
    // texels without converting or scaling, so both images need the same size and formats with
    // equal texel size.
    const vk::ImageCopy region{.srcSubresource = layers,
                               .dstSubresource = layers,
                               .extent = {ui_size[0], ui_size[1], 1}};
    cmdbuf.copyImage(ui_color.Handle(), vk::ImageLayout::eTransferSrcOptimal, host,
                     vk::ImageLayout::eTransferDstOptimal, region);
    // Both images end in the general layout, which is the layout RedirectColor and RedirectSampled
    // report for them. The second barrier also lets later passes blend over the copied picture.
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        UiColorBarrier(ui_color.Handle(), UiStage::eAllTransfer, UiAccess::eTransferRead,
                       UiStage::eAllCommands, UiAccess::eMemoryRead | UiAccess::eMemoryWrite,
                       vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral),
        UiColorBarrier(host, UiStage::eAllTransfer, UiAccess::eTransferWrite,
                       UiStage::eColorAttachmentOutput,
                       UiAccess::eColorAttachmentRead | UiAccess::eColorAttachmentWrite,
                       vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral)};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .imageMemoryBarrierCount = static_cast<u32>(after.size()),
        .pImageMemoryBarriers = after.data()});
    // These fields hand the image to the other methods: live lets DisplayOverride return it, while
    // laid_out and bound_frame make RedirectColor keep the picture when the game draws on the
    // display buffer afterwards.
    display.live = true;
    display.laid_out = true;
    display.bound_frame = frame_serial;
    composite_done = true;
    PublishUiState();
    return true;
}

// Has two redirects: the UI target goes to the output-size layer while the output is written, and
// a display buffer goes to its host image while the previous frame's redirect is open. On false,
// target is left untouched.
bool TemporalUpscalerImpl::RedirectColor(Common::SlotId slot,
                                         const VideoCore::ImageViewInfo& view, Target& target) {
    // The view takes the format the game asked for, so an sRGB view and a linear view of the same
    // layer each get their own mirror.
    if (output_written && slot == ui_target && ui_color.image) {
        target = {.view = Mirror(ui_color.Handle(), ui_mirrors, view.format, kIdentitySwizzle),
                  .layout = vk::ImageLayout::eGeneral,
                  .width = ui_size[0],
                  .height = ui_size[1],
                  .output_size = 1};
        return true;
    }
    const VideoCore::Image& image = texture_cache.GetImage(slot);
    // Binding another colour target closes the carry-over from the last frame. From then on the
    // display branch below, RedirectSampled and depth adoption ahead of the output no longer apply
    // until the flag is set again.
    if (!IsDisplayImage(image)) {
        output_written_last_frame = false;
        PublishUiState();
        return false;
    }
    const u64 address = image.info.guest_address;
    std::scoped_lock lock{display_override_mutex};
    // The game draws this display buffer itself, so its override is switched off and
    // DisplayOverride stops returning the host image. Indexing the map may add an empty entry,
    // which DisplayOverride also rejects for having no image.
    if (!output_written_last_frame || ui_size[0] == 0 || ui_size[1] == 0) {
        display_overrides[address].live = false;
        return false;
    }
    DisplayImage& display = HostDisplay(address, image.info.pixel_format);
    // The frame's first bind discards the last frame's picture, unless the
    // composite has just put this frame's there; later passes of the frame
    // draw on top of the first.
    const bool keep = display.laid_out &&
                      (ui_at_output_size || display.bound_frame == frame_serial);
    // Must follow the computation of keep, which compares the old value. If the buffer was last
    // bound in frame 41, the first bind in frame 42 sees 41 and discards; the second sees 42 and
    // keeps the picture.
    display.bound_frame = frame_serial;
    display.bound_from = keep ? vk::ImageLayout::eGeneral : vk::ImageLayout::eUndefined;
    display.laid_out = true;
    display.live = true;
    scheduler.EndRendering();
    // The handle and the layout are captured by value, so the recorded command does not depend on
    // the map entry, which a later bind may change.
    scheduler.Record([host = display.image->image,
                      from = display.bound_from](vk::CommandBuffer cmdbuf) {
        // When the old contents are discarded there are no earlier writes to make visible, so the
        // source access is empty.
        const vk::AccessFlags2 written = from == vk::ImageLayout::eGeneral
                                             ? vk::AccessFlags2{UiAccess::eMemoryWrite}
                                             : vk::AccessFlags2{};
        RecordImageBarrier(cmdbuf, host, UiStage::eAllCommands, written,
                           UiStage::eColorAttachmentOutput,
                           UiAccess::eColorAttachmentRead | UiAccess::eColorAttachmentWrite, from,
                           vk::ImageLayout::eGeneral, OneColorLevel());
    });
    target = {.view = Mirror(display.image->image, display.mirrors, view.format, kIdentitySwizzle),
              .layout = vk::ImageLayout::eGeneral,
              .width = ui_size[0],
              .height = ui_size[1],
              .output_size = 0};
    return true;
}

// Gives the game's UI depth target a mirror at the output size, so that depth and colour of a
// redirected pass have matching sizes. It does nothing unless the colour target of the pass was
// redirected too.
void TemporalUpscalerImpl::AdoptUiDepth(Common::SlotId slot, bool color_redirected) {
    if (!ui_depth_adopt || !slot || !color_redirected || !ui_color.image || ui_size[0] == 0 ||
        ui_size[1] == 0) {
        return;
    }
    // With the output written, a slot other than the current UI depth is tried. Before that, a
    // slot is tried only while last frame's redirect is open, and not again once it has been
    // adopted.
    const bool tried = output_written ? slot != ui_depth
                                      : output_written_last_frame &&
                                            !(ui_depth_adopted && slot == ui_depth);
    if (!tried) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(slot);
    const u32 width = image.info.width;
    const u32 height = image.info.height;
    // Accepts single-level depth no larger than the UI and at least half the render size on each
    // axis. With a render size of 1280x720, 640x360 passes and 639x360 is refused, which keeps
    // small auxiliary depth targets out.
    if (!IsAdoptableDepthFormat(image.info.pixel_format) || image.info.mips != 1 ||
        width > ui_size[0] || height > ui_size[1] || 2 * width < render_size[0] ||
        2 * height < render_size[1]) {
        return;
    }
    static std::atomic<u32> messages{0};
    // fetch_add returns the count before the increment, so the values 0 to 3 print and later calls
    // stay silent. The counter is atomic, and relaxed order is enough because no other data
    // depends on it.
    if (messages.fetch_add(1, std::memory_order_relaxed) < kDepthAdoptionMessages) {
        std::printf("Upscaler: UI depth %#llx %ux%u follows the output size (%ux%u)\n",
                    static_cast<unsigned long long>(image.info.guest_address), width, height,
                    ui_size[0], ui_size[1]);
        std::fflush(stdout);
    }
    EnsureUiResources(ui_size[0], ui_size[1], ui_color_format, image.info.pixel_format);
    PrepareUiDepth(slot);
    ui_depth = slot;
    // The flag matters only ahead of the output: once output_written is set, RedirectDepth accepts
    // the UI depth without looking at it.
    if (!output_written) {
        ui_depth_adopted = true;
    }
    PublishUiState();
}

// Adoption runs first, so a depth target accepted in this call is redirected by the same call. The
// caller has to settle the colour redirect beforehand, because its result decides both steps.
bool TemporalUpscalerImpl::RedirectDepth(Common::SlotId slot, Target& target,
                                         bool color_redirected) {
    AdoptUiDepth(slot, color_redirected);
    // Once the output is written the slot match is enough. Before that the depth must have been
    // adopted, the colour redirected and last frame's redirect still open, otherwise an
    // output-size depth could meet a render-size colour target.
    const bool redirected =
        slot && slot == ui_depth && ui_depth_view &&
        (output_written || (ui_depth_adopted && color_redirected && output_written_last_frame));
    if (!redirected) {
        return false;
    }
    target = {.view = ui_depth_view.get(),
              .layout = vk::ImageLayout::eGeneral,
              .width = ui_size[0],
              .height = ui_size[1],
              .output_size = 1};
    return true;
}

// Lets a shader that samples the game's UI target read the output-size layer instead, as long as
// last frame's redirect is open. On false, image_view and layout keep the caller's values.
bool TemporalUpscalerImpl::RedirectSampled(Common::SlotId slot,
                                           const VideoCore::ImageViewInfo& view,
                                           vk::ImageView& image_view, vk::ImageLayout& layout) {
    if (!output_written_last_frame || !slot || slot != ui_target || !ui_color.image) {
        return false;
    }
    // Makes the colour writes to the layer visible to shader reads. The flag limits this to one
    // barrier until it is reset, so repeated reads do not end rendering each time. The layout
    // stays general on both sides.
    if (!sampled_barrier_done) {
        sampled_barrier_done = true;
        scheduler.EndRendering();
        scheduler.Record([image = ui_color.Handle()](vk::CommandBuffer cmdbuf) {
            RecordImageBarrier(cmdbuf, image, UiStage::eColorAttachmentOutput,
                               UiAccess::eColorAttachmentWrite, UiStage::eAllCommands,
                               UiAccess::eShaderRead, vk::ImageLayout::eGeneral,
                               vk::ImageLayout::eGeneral, OneColorLevel());
        });
    }
    // Unlike an attachment, a sampled view keeps the game's component mapping, so the shader sees
    // its channels in the order it expects.
    image_view = Mirror(ui_color.Handle(), ui_mirrors, view.format, MirrorSwizzle(view.mapping));
    layout = vk::ImageLayout::eGeneral;
    return true;
}

// Returns a view from the given list, creating it on first use. The image is not part of the key,
// so a list must serve one image only and be cleared when that image is replaced, as HostDisplay
// does.
vk::ImageView TemporalUpscalerImpl::Mirror(vk::Image image, std::vector<MirrorView>& mirrors,
                                           vk::Format format, const std::array<u32, 4>& swizzle) {
    for (const MirrorView& mirror : mirrors) {
        if (mirror.format == format && mirror.swizzle == swizzle) {
            return mirror.view.get();
        }
    }
    // The image also allows storage, which a view in an sRGB or other
    // format of its class may not support.
    const vk::ImageViewUsageCreateInfo usage{
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment};
    const vk::ImageViewCreateInfo info{
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = {static_cast<vk::ComponentSwizzle>(swizzle[0]),
                       static_cast<vk::ComponentSwizzle>(swizzle[1]),
                       static_cast<vk::ComponentSwizzle>(swizzle[2]),
                       static_cast<vk::ComponentSwizzle>(swizzle[3])},
        .subresourceRange = OneColorLevel()};
    auto [result, view] = instance.GetDevice().createImageViewUnique(info);
    Check<"create a mirror view of an upscaler image">(result);
    // The list owns the view. Growing the list moves the owners but not the Vulkan handles, so
    // handles returned earlier stay valid until the list is cleared.
    mirrors.push_back({.format = format, .swizzle = swizzle, .view = std::move(view)});
    return mirrors.back().view.get();
}

// Returns the host image for a display address, creating it anew when the format or the UI size
// has changed. The caller must hold display_override_mutex, as both callers here do.
TemporalUpscalerImpl::DisplayImage& TemporalUpscalerImpl::HostDisplay(u64 address,
                                                                      vk::Format format) {
    DisplayImage& display = display_overrides[address];
    if (display.image && display.format == format && display.width == ui_size[0] &&
        display.height == ui_size[1]) {
        return display;
    }
    // Waits for submitted work before anything is destroyed, since the GPU may still use the old
    // image. The views go before the image they refer to.
    scheduler.Finish();
    display.mirrors.clear();
    display.image.reset();
    std::printf("Display: host buffer %ux%u (live)\n", ui_size[0], ui_size[1]);
    std::fflush(stdout);
    display.format = format;
    display.width = ui_size[0];
    display.height = ui_size[1];
    // A new image has no contents or layout yet, so RedirectColor must begin from the undefined
    // layout and must not try to keep a picture.
    display.laid_out = false;
    display.image =
        std::make_unique<VideoCore::UniqueImage>(instance.GetDevice(), instance.GetAllocator());
    using Usage = vk::ImageUsageFlagBits;
    // The mutable format flag is what allows Mirror to make views in another compatible format.
    // The usage covers Mirror's sampled and attachment views and the copy in OnComposite.
    display.image->Create(vk::ImageCreateInfo{
        .flags = vk::ImageCreateFlagBits::eMutableFormat,
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {ui_size[0], ui_size[1], 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                 Usage::eColorAttachment,
        .initialLayout = vk::ImageLayout::eUndefined});
    return display;
}

// Tells the presenter which image to show for a guest address. False means no live host image
// exists for it and display is left unchanged. It uses find, so a lookup adds no entry to the map.
bool TemporalUpscalerImpl::DisplayOverride(VAddr address, Display& display) const {
    std::scoped_lock lock{display_override_mutex};
    const auto found = display_overrides.find(address);
    if (found == display_overrides.end() || !found->second.live || !found->second.image) {
        return false;
    }
    const DisplayImage& host = found->second;
    display = {.image = host.image->image,
               .format = host.format,
               .width = host.width,
               .height = host.height};
    int number = 0;
    // A due dump is recorded here, on the image about to be shown. Rendering ends first because
    // image copies cannot be recorded inside a render pass.
    if (PresentDumpDue(number)) {
        scheduler.EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const DumpImage image{.image = display.image,
                              .width = display.width,
                              .height = display.height,
                              .bytes_per_pixel = 4,
                              .name = "present",
                              .format_name = PresentFormatName(display.format)};
        DumpImages(instance, scheduler, cmdbuf, number, {&image, 1});
    }
    return true;
}

// Called when a compute shader writes a display buffer. It drops the redirect state so that the
// picture in guest memory is shown instead of a host image.
void TemporalUpscalerImpl::OnDisplayStorageWrite(u64 address) {
    if (!ui_at_output_size) {
        return;
    }
    static std::atomic<u32> messages{0};
    // Logs only when there was an output or redirect to drop. The test comes first, so calls
    // without one do not use up the message limit.
    const bool counted = output_written || composite_done || output_written_last_frame;
    if (counted && messages.fetch_add(1, std::memory_order_relaxed) < kStorageWriteMessages) {
        std::printf("Upscaler: display %#llx written by a compute shader (movie): shown as drawn, "
                    "its UI layer stays in guest memory\n",
                    static_cast<unsigned long long>(address));
        std::fflush(stdout);
    }
    // Clearing both this frame's and last frame's flags closes the colour, sampled and display
    // redirects at once. The candidate is cleared too, so a later composite cannot upscale a scene
    // from before the write.
    output_written = false;
    output_written_last_frame = false;
    composite_done = false;
    composite_pending = false;
    sampled_barrier_done = false;
    scaled_input_candidate = Common::SlotId{};
    PublishUiState();
    // Only the entry of this address is switched off. Its image stays allocated, so HostDisplay
    // can reuse it without waiting for the GPU if the size and format still match.
    std::scoped_lock lock{display_override_mutex};
    if (const auto found = display_overrides.find(address); found != display_overrides.end()) {
        found->second.live = false;
    }
}

} // namespace Vulkan
