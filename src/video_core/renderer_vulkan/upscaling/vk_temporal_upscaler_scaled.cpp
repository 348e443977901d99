// The scaled run of the temporal upscaler and the output-size UI layer it
// writes: the upscale into the UI layer at the first UI draw (TAA, FSR 4 and
// DLSS through the output image, FSR 3.1 straight into the layer), the plain
// enlargement when no temporal upscale can run, and the UI depth.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xxhash.h>

#include "core/host_mask.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_records.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using UpscalerRecords::EmptyImage;
using UpscalerRecords::kGeneralState;
using UpscalerRecords::PortableImage;
using UpscalerRecords::PrintIssues;

// Named: the library's sources are compiled in batches, beside other files'
// anonymous helpers.
namespace UiLayerOps {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Stands in when no scene depth is given. It has a stencil part, so DepthAspects yields both
// aspects for it, and the barriers and the clear of the UI depth cover depth and stencil together.
constexpr vk::Format kNoDepthFormat = vk::Format::eD32SfloatS8Uint;
constexpr u64 kUiOnlyTimestamp = 0xf5a10000ULL;
// XORed into the hash of the run's label in RunScaled, so the TAA and the FSR label give two
// separate profiler keys, while RunUiOnly uses its fixed key above.
constexpr u64 kScaledTimestampMask = 0xf5a00000ULL;

// The UNORM twin of an sRGB colour format; other formats stay.
vk::Format UnormOf(vk::Format format) {
    // RunScaled and UpscaleToUi create the UI layer and read the scene through this twin, so the
    // encoded colour values pass through unchanged instead of being decoded to linear on read.
    // Channel order is kept: BGRA sRGB becomes BGRA UNORM, not RGBA.
    switch (format) {
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    default:
        return format;
    }
}

bool IsSrgb(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eB8G8R8A8Srgb;
}

vk::ImageAspectFlags DepthAspects(vk::Format format) {
    // Barriers on a combined depth-stencil image have to name both aspects, whereas a depth-only
    // format must not name stencil. The three combined formats are listed here, and any other
    // format is treated as plain depth.
    return format == vk::Format::eD32SfloatS8Uint || format == vk::Format::eD24UnormS8Uint ||
                   format == vk::Format::eD16UnormS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlagBits::eDepth;
}

void Barrier(vk::CommandBuffer cmdbuf, vk::Image image, Layout old_layout, Layout new_layout,
             vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
             vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
             vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    // Covers mip 0 and layer 0, which is all the UI images have. An old layout of eUndefined lets
    // the driver drop the previous contents, so callers pass it just where the image is about to
    // be overwritten or cleared. Equal old and new layouts leave a pure memory dependency.
    RecordImageBarrier(cmdbuf, image, src_stage, src_access, dst_stage, dst_access, old_layout,
                       new_layout,
                       {.aspectMask = aspect, .baseMipLevel = 0, .levelCount = 1,
                        .baseArrayLayer = 0, .layerCount = 1});
}

// One region from the whole source onto the whole destination.
void BlitWhole(vk::CommandBuffer cmdbuf, vk::Image source, Layout source_layout, u32 source_width,
               u32 source_height, vk::Image destination, Layout destination_layout,
               u32 destination_width, u32 destination_height, vk::Filter filter,
               vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    // Source and destination use the same aspect and the same single subresource. The two sizes
    // may differ, in which case the blit scales. Both images must already be in the layouts passed
    // in, and the call has to be recorded outside a rendering scope.
    const vk::ImageSubresourceLayers layers{
        .aspectMask = aspect, .mipLevel = 0, .baseArrayLayer = 0, .layerCount = 1};
    const vk::ImageBlit region{
        .srcSubresource = layers,
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(source_width),
                                              static_cast<s32>(source_height), 1}},
        .dstSubresource = layers,
        .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(destination_width),
                                              static_cast<s32>(destination_height), 1}}};
    cmdbuf.blitImage(source, source_layout, destination, destination_layout, region, filter);
}

void WriteTimestamp(u64 key, const char* label) {
    // Without an installed profiler this does nothing. The label is registered before the
    // timestamp that refers to its key.
    if (TimestampProfiler* profiler = InstalledTimestampProfiler()) {
        profiler->AddLabel(key, label);
        profiler->WriteTimestamp(key);
    }
}

f32 FrameTimeSince(s64& last_time) {
    // The steady clock cannot run backwards when the system time is changed, so the difference
    // stays meaningful across such changes.
    const s64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // Nanoseconds to milliseconds, divided as double to keep precision before narrowing. A gap of
    // 8,000,000 ns gives 8.0.
    f32 frame_time = static_cast<f32>(static_cast<double>(now - last_time) / 1e6);
    // The negated comparison catches zero and negative gaps as well as NaN. A gap over 200 ms,
    // such as the first run against a zero start time or a long pause, is replaced too: 500 ms
    // becomes 16.6, so the upscaler gets a plausible frame step.
    if (!(frame_time > 0.0f) || frame_time > 200.0f) {
        frame_time = 16.6f;
    }
    // Stored even when the fallback was used, so the next call measures from this one.
    last_time = now;
    return frame_time;
}

} // namespace UiLayerOps

// Success is reported through output_written, not a return value. Each early return leaves that
// flag as it was, which lets UpscaleToUi go on to its plain enlargement. The caller must have set
// scaled_input_candidate first.
void TemporalUpscalerImpl::RunScaled() {
    namespace Ops = UiLayerOps;
    using Ops::Access;
    using Ops::Layout;
    using Ops::Stage;
    QuarnSettings::Values& settings = QuarnSettings::Get();
    // Read once, so the TAA choice cannot change halfway through the run if the setting is altered
    // from elsewhere.
    const s32 setting = settings.upscaler.load();
    const bool taa = setting == QuarnSettings::Taa;
    {
        const char* label = taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)";
        Ops::WriteTimestamp(XXH3_64bits(label, std::strlen(label)) ^ Ops::kScaledTimestampMask,
                            label);
    }
    // Both slots are needed before any image lookup: the colour as the upscaler's input and the
    // depth for the motion vectors.
    if (!scaled_input_candidate || !camera_motion.scene_depth) {
        return;
    }

    VideoCore::Image& color = texture_cache.GetImage(scaled_input_candidate);
    VideoCore::Image& depth = texture_cache.GetImage(camera_motion.scene_depth);
    texture_cache.TouchImage(color);
    texture_cache.TouchImage(depth);

    const auto [render_w, render_h] = SceneSize(color.info.width, color.info.height);
    // Colour and depth must match in size, since both are read with the same input dimensions. The
    // output may not be smaller than the scene on either axis: 1280x720 into 1920x1080 passes,
    // equal sizes pass, and 1920x1080 into 1280x720 is refused.
    if (color.info.width != depth.info.width || color.info.height != depth.info.height ||
        output_size[0] < render_w || output_size[1] < render_h) {
        return;
    }
    const u32 out_w = output_size[0];
    const u32 out_h = output_size[1];
    // TAA resolves at the scene's own size and is enlarged afterwards, while the other upscalers
    // reconstruct at output size. With a 1280x720 scene and a 1920x1080 output, the context is
    // 1280x720 for TAA and 1920x1080 otherwise.
    const u32 context_w = taa ? render_w : out_w;
    const u32 context_h = taa ? render_h : out_h;
    if (!EnsureResources(render_w, render_h, context_w, context_h, false)) {
        // Remembered so that the failure outlasts this frame. The frame itself is still filled by
        // the caller's plain enlargement.
        disabled_after_failure = true;
        return;
    }

    const vk::Format color_format = Ops::UnormOf(color.info.pixel_format);
    const vk::Format depth_format = depth.info.pixel_format;
    EnsureUiResources(out_w, out_h, color_format, depth_format);
    // Has to follow EnsureUiResources, which creates the image it fills. It also comes before the
    // compute transitions below, because it may move the guest depth to the transfer layout and
    // they then bring it to the layout the upscaler reads.
    PrepareUiDepth(camera_motion.scene_depth);

    vk::Image color_image;
    vk::ImageView color_view;
    vk::Image depth_image;
    vk::ImageView depth_view;
    // The input size is that of the images bound, which may be larger than the region holding the
    // scene. The render size stays the size of that region.
    u32 input_w = render_w;
    u32 input_h = render_h;
    // In this mode the guest's own images are read, so the input size becomes their full size.
    // Otherwise the scene targets supply proxies, which are taken to be exactly render size.
    if (fixed_render_mode) {
        depth_view = CachedView(depth, depth_format, vk::ImageAspectFlagBits::eDepth);
        color_view = CachedView(color, color_format, vk::ImageAspectFlagBits::eColor);
        runtime.Transit(&depth, Layout::eGeneral, Stage::eComputeShader, Access::eShaderRead);
        runtime.Transit(&color, Layout::eGeneral, Stage::eComputeShader, Access::eShaderRead);
        // The two transitions above are gathered first and recorded together here. They must be in
        // the command buffer before the dispatches that read the images.
        runtime.FlushBarriers();
        color_image = color.backing->image.image;
        depth_image = depth.backing->image.image;
        input_w = color.info.width;
        input_h = color.info.height;
    } else {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = color.info.pixel_format;
        const SceneTargets::ProxyView color_proxy = scene_targets.Read(
            scaled_input_candidate, color_info, Stage::eComputeShader, Access::eShaderRead);
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth_format;
        const SceneTargets::ProxyView depth_proxy = scene_targets.Read(
            camera_motion.scene_depth, depth_info, Stage::eComputeShader, Access::eShaderRead);
        color_image = color_proxy.image;
        color_view = color_proxy.view;
        depth_image = depth_proxy.image;
        depth_view = depth_proxy.view;
    }

    // Barriers and dispatches cannot be recorded inside a rendering scope. The command buffer is
    // fetched after this point, and after EnsureUiResources, which may have finished the
    // scheduler's earlier work.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::Image layer = ui_color.Handle();
    // The layer's old contents are discarded because the run rewrites it whole. The general layout
    // allows the FSR 3.1 dispatch to write it as a storage image; the other path moves it on to
    // the transfer layout before its blit.
    Ops::Barrier(cmdbuf, layer, Layout::eUndefined, Layout::eGeneral, Stage::eAllCommands, {},
                 Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite);
    Ops::Barrier(cmdbuf, motion.Handle(), Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eComputeShader, Access::eShaderWrite);
    // Either branch fills the same motion image at render size, so the code below does not need to
    // know which one ran. The last argument is true here; the dump further down repeats the call
    // with false to get the image it names camera.
    if (camera_motion.follows_velocity_pass) {
        camera_motion.RecordVelocity(cmdbuf, depth_view, motion.View(), render_w, render_h, true);
    } else {
        camera_motion.RecordMotion(cmdbuf, depth_view, motion.View(), render_w, render_h);
    }
    // The layout stays the same, but the motion writes must be finished and visible before an
    // upscaler samples them.
    Ops::Barrier(cmdbuf, motion.Handle(), Layout::eGeneral, Layout::eGeneral,
                 Stage::eComputeShader, Access::eShaderWrite, Stage::eAllCommands,
                 Access::eShaderRead);

    // Measured between scaled runs, because the other two ways of filling the layer do not touch
    // last_run_time. After a long stretch of them the gap exceeds 200 ms and the 16.6 ms fallback
    // applies.
    const f32 frame_time = Ops::FrameTimeSince(last_run_time);
    // The images both paths dump first, made only when a dump is due.
    const auto input_dumps = [&] {
        // The number after each size is the bytes per texel: 4 for rgba and rg16f, 8 for rgba16f,
        // 16 for rgba32f. It has to agree with the format string beside it.
        return std::vector<DumpImage>{
            {color_image, input_w, input_h, 4, "input", "rgba"},
            {motion.Handle(), render_w, render_h, 4, "motion", "rg16f"},
        };
    };
    const auto depth_dump = [&] {
        return DumpImage{depth_image, input_w, input_h, 4, "depth", "f32",
                         vk::ImageAspectFlagBits::eDepth};
    };

    // These three write to the intermediate output image, which is then blitted into the layer.
    // The output image starts from eUndefined since its previous contents are not needed; TAA's
    // past lives in the separate history images.
    if (UseFsr4() || UseDlss() || taa) {
        Ops::Barrier(cmdbuf, output.Handle(), Layout::eUndefined, Layout::eGeneral,
                     Stage::eAllCommands, {}, Stage::eAllCommands,
                     Access::eShaderRead | Access::eShaderWrite);
        // Stays true for TAA, whose recording reports no failure. DLSS and FSR 4 may decline.
        bool recorded = true;
        if (taa) {
            RecordTaa(cmdbuf, color_view, depth_view);
        } else if (UseDlss()) {
            recorded = RecordDlss(
                cmdbuf,
                {color_image, color_view, color_format, vk::ImageAspectFlagBits::eColor, input_w,
                 input_h},
                {depth_image, depth_view, depth_format, vk::ImageAspectFlagBits::eDepth, input_w,
                 input_h},
                render_w, render_h, out_w, out_h, frame_time, false);
        } else {
            recorded = RecordFsr4(cmdbuf, {color_image, color_view, input_w, input_h},
                                  {depth_image, depth_view, input_w, input_h}, render_w, render_h,
                                  out_w, out_h, frame_time);
        }
        // The run counts as done for this frame, but output_written is not set, so UpscaleToUi
        // still fills the layer by enlargement. That route starts the layer from eUndefined again
        // and asks for a history reset.
        if (!recorded) {
            ran_this_frame = true;
            return;
        }
        if (!taa) {
            ExtraSharpen(cmdbuf, output.Handle(), false, out_w, out_h);
        }

        // Unless the spatial pass below replaces it, the blit source is the upscaler's output at
        // context size: render size for TAA, output size for the others.
        vk::Image source = output.Handle();
        Layout source_layout = Layout::eGeneral;
        u32 source_w = context_w;
        u32 source_h = context_h;
        // The spatial enlargement needs a scene that is smaller on both axes. 1280x720 to
        // 1920x1080 qualifies; a scene already at output size, or equal on one axis, goes to the
        // blit alone.
        if (taa && settings.fsr1.load() && render_w < out_w && render_h < out_h) {
            Ops::Barrier(cmdbuf, source, Layout::eGeneral, Layout::eShaderReadOnlyOptimal,
                         Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite,
                         Stage::eComputeShader, Access::eShaderRead);
            EnsureFsrPass();
            fsr_pass.Render(cmdbuf, output.View(), {render_w, render_h}, {out_w, out_h},
                            {.enable = true, .use_rcas = false, .rcas_attenuation = 0.25f},
                            false);
            // The pass's result replaces the source and already has output size, so the blit below
            // becomes one to one. It is left by the pass in the shader-read layout, which is why
            // the barrier starts from there.
            source = fsr_pass.GetLastOutputImage();
            source_layout = Layout::eTransferSrcOptimal;
            source_w = out_w;
            source_h = out_h;
            Ops::Barrier(cmdbuf, source, Layout::eShaderReadOnlyOptimal, source_layout,
                         Stage::eComputeShader, Access::eShaderStorageWrite, Stage::eBlit,
                         Access::eTransferRead);
        } else {
            source_layout = Layout::eTransferSrcOptimal;
            Ops::Barrier(cmdbuf, source, Layout::eGeneral, source_layout, Stage::eAllCommands,
                         Access::eShaderRead | Access::eShaderWrite, Stage::eBlit,
                         Access::eTransferRead);
        }
        // The blit runs in the transfer layouts; both images are back in the
        // general layout afterwards.
        Ops::Barrier(cmdbuf, layer, Layout::eGeneral, Layout::eTransferDstOptimal,
                     Stage::eAllCommands, Access::eShaderRead | Access::eShaderWrite,
                     Stage::eBlit, Access::eTransferWrite);
        // At equal size nearest filtering copies each texel exactly; linear is kept for real
        // scaling, such as TAA at 1280x720 without FSR 1. A blit is used even at equal size
        // because it converts the output's 16-bit float texels to the layer's format, which an
        // image copy would not do.
        const bool one_to_one = source_w == out_w && source_h == out_h;
        Ops::BlitWhole(cmdbuf, source, source_layout, source_w, source_h, layer,
                       Layout::eTransferDstOptimal, ui_size[0], ui_size[1],
                       one_to_one ? vk::Filter::eNearest : vk::Filter::eLinear);
        // The output image returns to the general layout from the FSR 1
        // pass's read or the blit's, for the dumps and the next frame.
        const Layout output_layout =
            source == output.Handle() ? source_layout : Layout::eShaderReadOnlyOptimal;
        // Both stages are waited on because the last reader was either the blit or the FSR 1
        // compute pass, depending on the branch taken above.
        Ops::Barrier(cmdbuf, output.Handle(), output_layout, Layout::eGeneral,
                     Stage::eBlit | Stage::eComputeShader,
                     Access::eTransferRead | Access::eShaderRead, Stage::eAllCommands,
                     Access::eMemoryRead);
        // Makes the enlarged scene visible to the UI draws that follow, which blend over it as a
        // colour attachment.
        Ops::Barrier(cmdbuf, layer, Layout::eTransferDstOptimal, Layout::eGeneral, Stage::eBlit,
                     Access::eTransferWrite, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
        // The history now holds a valid frame, so the next run may build on it. The fallback
        // routes set this back to true.
        reset_history = false;
        ran_last_frame = true;

        // A negative frame number means that no dump is due.
        if (const int frame = DumpFrame(); frame >= 0) {
            std::vector<DumpImage> dumps = input_dumps();
            dumps.push_back({output.Handle(), context_w, context_h, 8, "output", "rgba16f"});
            dumps.push_back(depth_dump());
            if (taa && std::getenv("QUARN_TAA_DIAGNOSTICS") != nullptr) {
                dumps.push_back({history[history_index].Handle(), context_w, context_h, 16,
                                 "previous_history", "rgba32f"});
                dumps.push_back(
                    {snapshot.Handle(), context_w, context_h, 8, "history_sample", "rgba16f"});
            }
            // The handle may be null, in which case this image is left out of the dump.
            if (const vk::Image objects = camera_motion.ObjectMotionImage(render_w, render_h)) {
                dumps.push_back({objects, render_w, render_h, 16, "objects", "rgba32f"});
            }
            DumpImages(instance, scheduler, cmdbuf, frame, dumps);
        }
    } else {
        using Usage = vk::ImageUsageFlagBits;
        FfxVkPortableUpscaleDispatchInfo dispatch{};
        dispatch.structSize = 432;
        dispatch.commandBuffer = static_cast<VkCommandBuffer>(cmdbuf);
        // Colour and depth are described at their full input size, while motion and the reactive
        // mask are at render size. FillFrame receives the render size separately, so a scene
        // filling part of a larger image can be told apart from the image.
        dispatch.color = PortableImage(color_image, color_format, input_w, input_h,
                                       color.usage_flags, vk::ImageAspectFlagBits::eColor,
                                       kGeneralState);
        dispatch.depth = PortableImage(depth_image, depth_format, input_w, input_h,
                                       depth.usage_flags, vk::ImageAspectFlagBits::eDepth,
                                       kGeneralState);
        dispatch.motionVectors =
            PortableImage(motion.Handle(), vk::Format::eR16G16Sfloat, render_w, render_h,
                          Usage::eSampled | Usage::eStorage, vk::ImageAspectFlagBits::eColor,
                          kGeneralState);
        dispatch.exposure = EmptyImage();
        // The mask is bound when it was recorded and its setting is on. Otherwise an empty image
        // is passed, so that no leftover mask contents influence the result.
        dispatch.reactive =
            reactive_recorded && ReactiveOn()
                ? PortableImage(reactive.Handle(), vk::Format::eR8Unorm, render_w, render_h,
                                Usage::eSampled | Usage::eStorage, vk::ImageAspectFlagBits::eColor,
                                kGeneralState)
                : EmptyImage();
        dispatch.transparencyAndComposition = EmptyImage();
        // The layer keeps the game's channel order: a BGRA target gives a
        // BGRA layer, which the dispatch must write as such.
        dispatch.output = PortableImage(
            layer, ui_color_format, out_w, out_h,
            Usage::eSampled | Usage::eStorage | Usage::eColorAttachment,
            vk::ImageAspectFlagBits::eColor, kGeneralState);
        FillFrame(dispatch, render_w, render_h, out_w, out_h, frame_time, 3000.0f);

        // Shared by both failures below. It turns the upscaler off and makes the layer ready for
        // colour attachment use, but leaves output_written alone, so the caller's enlargement
        // still fills the layer.
        const auto give_up = [&] {
            disabled_after_failure = true;
            Ops::Barrier(cmdbuf, layer, Layout::eGeneral, Layout::eGeneral, Stage::eAllCommands,
                         Access::eShaderRead | Access::eShaderWrite,
                         Stage::eColorAttachmentOutput,
                         Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
            ran_this_frame = true;
        };
        // The render and output sizes of this frame are also the upper limits it is validated
        // against.
        const FfxVkPortableUpscaleCreateInfo limits{24, 0, render_w, render_h, out_w, out_h};
        // Checked before anything is recorded. The result is a set of issue bits, and zero means
        // that the dispatch may go ahead.
        if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&limits, &dispatch)) {
            PrintIssues("scaled dispatch", issues);
            give_up();
            return;
        }
        if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &dispatch) != 0) {
            std::printf("Upscaler: FSR 3 scaled dispatch failed\n");
            std::fflush(stdout);
            give_up();
            return;
        }
        reset_history = false;
        ran_last_frame = true;
        // Works on the layer itself, since this path has no intermediate image and no later blit.
        // It must come before the barrier that hands the layer to the UI draws.
        ExtraSharpen(cmdbuf, layer, true, out_w, out_h);

        if (const int frame = DumpFrame(); frame >= 0 && camera_motion.follows_velocity_pass) {
            std::vector<DumpImage> dumps = input_dumps();
            dumps.push_back(depth_dump());
            // A depth format without stencil has nothing to copy from.
            if (Ops::DepthAspects(depth_format) & vk::ImageAspectFlagBits::eStencil) {
                dumps.push_back({depth_image, input_w, input_h, 1, "stencil", "u8",
                                 vk::ImageAspectFlagBits::eStencil});
            }
            DumpImages(instance, scheduler, cmdbuf, frame, dumps);
            // The dispatch and the first dump have been recorded with the real motion by now, so
            // the image can be reused. The barrier makes the rewrite wait until the dump has read
            // the old contents.
            Ops::Barrier(cmdbuf, motion.Handle(), Layout::eGeneral, Layout::eGeneral,
                         Stage::eAllCommands, Access::eMemoryRead, Stage::eComputeShader,
                         Access::eShaderWrite);
            camera_motion.RecordVelocity(cmdbuf, depth_view, motion.View(), render_w, render_h,
                                         false);
            const DumpImage camera{motion.Handle(), render_w, render_h, 4, "camera", "rg16f"};
            DumpImages(instance, scheduler, cmdbuf, frame, {&camera, 1});
        }
        Ops::Barrier(cmdbuf, layer, Layout::eGeneral, Layout::eGeneral, Stage::eAllCommands,
                     Access::eShaderRead | Access::eShaderWrite, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    }

    // Reached on success alone. The two slots record which guest colour and depth the layer now
    // stands for, and output_written stops UpscaleToUi from enlarging over the result.
    ran_this_frame = true;
    output_written = true;
    ui_target = scaled_input_candidate;
    ui_depth = camera_motion.scene_depth;
}

void TemporalUpscalerImpl::EnsureFsrPass() {
    // Created on first use and kept. RunScaled and UpscaleToUi share this one pass, so both go
    // through here before rendering with it.
    if (!fsr_pass_created) {
        fsr_pass.Create(instance.GetDevice(), instance.GetAllocator(), 2);
        fsr_pass_created = true;
    }
}

// Fills the layer with a linear blit and no temporal work, yet still carries the scene depth over
// to the UI depth. The depth slot may be empty: the UI depth is then just cleared.
void TemporalUpscalerImpl::RunUiOnly(Common::SlotId color, Common::SlotId depth) {
    namespace Ops = UiLayerOps;
    using Ops::Access;
    using Ops::Layout;
    using Ops::Stage;
    Ops::WriteTimestamp(Ops::kUiOnlyTimestamp, "upscaler RunUiOnly");

    VideoCore::Image& image = texture_cache.GetImage(color);
    const vk::Format depth_format =
        depth ? texture_cache.GetImage(depth).info.pixel_format : Ops::kNoDepthFormat;
    EnsureUiResources(output_size[0], output_size[1], image.info.pixel_format, depth_format);
    PrepareUiDepth(depth);

    const SceneTargets::Extent raster = scene_targets.RasterSize();
    // The guest image is the source when any of these holds, including a raster of exactly
    // 1920x1080. With a 2560x1440 raster, an eligible scene image and a scene depth, outside the
    // fixed mode, the proxy is read instead and its size is render_size rather than the guest's.
    const bool guest_source = fixed_render_mode || !camera_motion.scene_depth ||
                              (raster.width == 1920 && raster.height == 1080) ||
                              !scene_targets.EligibleScene(image);
    vk::Image source;
    Layout source_layout;
    u32 source_w;
    u32 source_h;
    if (guest_source) {
        runtime.Transit(&image, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
        source = image.backing->image.image;
        source_layout = Layout::eTransferSrcOptimal;
        source_w = image.info.width;
        source_h = image.info.height;
    } else {
        VideoCore::ImageViewInfo view{};
        view.format = image.info.pixel_format;
        const SceneTargets::ProxyView proxy =
            scene_targets.Read(color, view, Stage::eAllTransfer, Access::eTransferRead);
        source = proxy.image;
        // The proxy reports the layout it was left in, which decides whether the blit needs the
        // extra transition below.
        source_layout = proxy.layout;
        source_w = render_size[0];
        source_h = render_size[1];
    }

    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::Image layer = ui_color.Handle();
    Ops::Barrier(cmdbuf, layer, Layout::eUndefined, Layout::eTransferDstOptimal,
                 Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                 Stage::eAllTransfer, Access::eTransferWrite);
    // A proxy read in the general layout is blitted from the transfer layout
    // and handed back in the layout it was given in.
    const bool proxy_general = source_layout == Layout::eGeneral;
    if (proxy_general) {
        // No source access is named because the proxy has just been made ready for transfer reads;
        // this step changes the layout and has no new writes to expose.
        Ops::Barrier(cmdbuf, source, Layout::eGeneral, Layout::eTransferSrcOptimal,
                     Stage::eAllTransfer, {}, Stage::eAllTransfer, Access::eTransferRead);
    }
    Ops::BlitWhole(cmdbuf, source,
                   proxy_general ? Layout::eTransferSrcOptimal : source_layout, source_w,
                   source_h, layer, Layout::eTransferDstOptimal, ui_size[0], ui_size[1],
                   vk::Filter::eLinear);
    if (proxy_general) {
        Ops::Barrier(cmdbuf, source, Layout::eTransferSrcOptimal, Layout::eGeneral,
                     Stage::eAllTransfer, Access::eTransferRead, Stage::eAllTransfer,
                     Access::eTransferRead);
    }
    Ops::Barrier(cmdbuf, layer, Layout::eTransferDstOptimal, Layout::eGeneral,
                 Stage::eAllTransfer, Access::eTransferWrite, Stage::eColorAttachmentOutput,
                 Access::eColorAttachmentRead | Access::eColorAttachmentWrite);

    // No history was built from this frame, so the next scaled run must start afresh instead of
    // blending with older frames.
    reset_history = true;
    output_written = true;
    ran_this_frame = true;
    ui_target = color;
    ui_depth = depth;
}

// Tries the temporal run first and otherwise enlarges the colour image without it. In either case
// the layer ends in the general layout, ready for UI draws, with ui_target naming this colour.
void TemporalUpscalerImpl::UpscaleToUi(Common::SlotId color) {
    namespace Ops = UiLayerOps;
    using Ops::Access;
    using Ops::Layout;
    using Ops::Stage;
    // Set before the call because RunScaled takes its input from this member, not from an
    // argument.
    scaled_input_candidate = color;
    if (Active() && CameraUsable() && camera_motion.scene_depth) {
        RunScaled();
    }
    // One test covers every way RunScaled can stop early: missing inputs, mismatched sizes, failed
    // resources or a refused dispatch.
    if (output_written) {
        return;
    }

    VideoCore::Image& image = texture_cache.GetImage(color);
    const vk::Format unorm = Ops::UnormOf(image.info.pixel_format);
    // The colour format is the same UNORM twin RunScaled uses, so the layer need not be rebuilt
    // when the two alternate. No scene depth is carried over here, hence the placeholder depth
    // format and the empty ui_depth at the end.
    EnsureUiResources(output_size[0], output_size[1], unorm, Ops::kNoDepthFormat);
    const auto [source_w, source_h] = SceneSize(image.info.width, image.info.height);
    const vk::Image layer = ui_color.Handle();

    // An sRGB source takes this route even with FSR 1 off: a blit would decode it and store linear
    // values in the UNORM layer, while the pass samples it through a UNORM view and keeps the
    // encoded values.
    if ((Ops::IsSrgb(image.info.pixel_format) || QuarnSettings::Get().fsr1.load()) &&
        source_w < ui_size[0] && source_h < ui_size[1]) {
        runtime.Transit(&image, Layout::eShaderReadOnlyOptimal, Stage::eComputeShader,
                        Access::eShaderRead);
        runtime.FlushBarriers();
        const vk::ImageView view = CachedView(image, unorm, vk::ImageAspectFlagBits::eColor);
        scheduler.EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        EnsureFsrPass();
        // The trailing size is that of the whole image, passed because the scene may occupy just
        // source_w by source_h of it.
        fsr_pass.Render(cmdbuf, view, {source_w, source_h}, {ui_size[0], ui_size[1]},
                        {.enable = true, .use_rcas = false, .rcas_attenuation = 0.25f}, false,
                        {image.info.width, image.info.height});
        const vk::Image enlarged = fsr_pass.GetLastOutputImage();
        Ops::Barrier(cmdbuf, layer, Layout::eUndefined, Layout::eTransferDstOptimal,
                     Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                     Stage::eAllTransfer, Access::eTransferWrite);
        Ops::Barrier(cmdbuf, enlarged, Layout::eShaderReadOnlyOptimal,
                     Layout::eTransferSrcOptimal, Stage::eComputeShader,
                     Access::eShaderStorageWrite, Stage::eAllTransfer, Access::eTransferRead);
        // The pass has already enlarged to the layer's size, so this is an exact texel copy into
        // it.
        Ops::BlitWhole(cmdbuf, enlarged, Layout::eTransferSrcOptimal, ui_size[0], ui_size[1],
                       layer, Layout::eTransferDstOptimal, ui_size[0], ui_size[1],
                       vk::Filter::eNearest);
        Ops::Barrier(cmdbuf, layer, Layout::eTransferDstOptimal, Layout::eGeneral,
                     Stage::eAllTransfer, Access::eTransferWrite, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    } else {
        runtime.Transit(&image, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
        scheduler.EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        Ops::Barrier(cmdbuf, layer, Layout::eUndefined, Layout::eTransferDstOptimal,
                     Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                     Stage::eAllTransfer, Access::eTransferWrite);
        // Reads the scene's region from the top-left corner rather than the whole guest image, and
        // stretches it linearly over the layer.
        Ops::BlitWhole(cmdbuf, image.backing->image.image, Layout::eTransferSrcOptimal, source_w,
                       source_h, layer, Layout::eTransferDstOptimal, ui_size[0], ui_size[1],
                       vk::Filter::eLinear);
        Ops::Barrier(cmdbuf, layer, Layout::eTransferDstOptimal, Layout::eGeneral,
                     Stage::eAllTransfer, Access::eTransferWrite, Stage::eColorAttachmentOutput,
                     Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    }

    reset_history = true;
    ran_this_frame = true;
    output_written = true;
    ui_target = color;
    ui_depth = Common::SlotId{};
}

// Must run before the layer or the UI depth is used in a frame. It returns at once when nothing
// changed, and it may wait for the GPU, so no command buffer fetched earlier should be used after
// it.
void TemporalUpscalerImpl::EnsureUiResources(u32 width, u32 height, vk::Format color_format,
                                             vk::Format depth_format) {
    const bool same_size = width == ui_size[0] && height == ui_size[1];
    // Colour and depth are judged separately. A new colour format at the same size rebuilds the
    // colour layer alone, while a new size rebuilds both.
    const bool color_stale = !same_size || !ui_color.image || color_format != ui_color_format;
    const bool depth_stale = !same_size || !ui_depth_image || depth_format != ui_depth_format;
    if (!color_stale && !depth_stale) {
        return;
    }
    // Submitted work may still use the old images, so it has to complete before they are
    // destroyed. This stall is the cost of each size or format change.
    scheduler.Finish();
    ui_size = {width, height};
    const vk::Device device = instance.GetDevice();
    using Usage = vk::ImageUsageFlagBits;

    if (color_stale) {
        // Emptied before the old layer is released, so that no entry made for it is carried over
        // to the new one.
        ui_mirrors.clear();
        ui_color = {};
        ui_color.image = std::make_unique<VideoCore::UniqueImage>(device, instance.GetAllocator());
        // The mutable flag permits views in a related format, such as an sRGB view of a UNORM
        // layer. Extended usage lets the image keep storage usage even when its own format does
        // not support it, as is common for sRGB, provided that a view's format does.
        ui_color.image->Create(vk::ImageCreateInfo{
            .flags = vk::ImageCreateFlagBits::eMutableFormat |
                     vk::ImageCreateFlagBits::eExtendedUsage,
            .imageType = vk::ImageType::e2D,
            .format = color_format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                     Usage::eStorage | Usage::eColorAttachment,
            .initialLayout = vk::ImageLayout::eUndefined});
        ui_color_format = color_format;
    }

    if (depth_stale) {
        // The view goes before the image it refers to, which is replaced in the next step.
        ui_depth_view.reset();
        ui_depth_image =
            std::make_unique<VideoCore::UniqueImage>(device, instance.GetAllocator());
        // Transfer source besides its depth uses: the image dumps and the
        // tests read the UI depth back.
        ui_depth_image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = depth_format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eDepthStencilAttachment,
            .initialLayout = vk::ImageLayout::eUndefined});
        // The view names every aspect the format has, so it can serve as both the depth and the
        // stencil attachment.
        auto [result, view] = device.createImageViewUnique(vk::ImageViewCreateInfo{
            .image = ui_depth_image->image,
            .viewType = vk::ImageViewType::e2D,
            .format = depth_format,
            .subresourceRange = {.aspectMask = UiLayerOps::DepthAspects(depth_format),
                                 .baseMipLevel = 0,
                                 .levelCount = 1,
                                 .baseArrayLayer = 0,
                                 .layerCount = 1}});
        Check<"create UI depth view">(result);
        ui_depth_view = std::move(view);
        ui_depth_format = depth_format;
    }

    // Printed on a rebuild, not each frame, since unchanged resources return early above.
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n",
                width, height, render_size[0], render_size[1]);
    std::fflush(stdout);
}

// Leaves the UI depth cleared or filled from the scene, in the general layout for depth tests. It
// relies on EnsureUiResources having set ui_depth_format and ui_size.
void TemporalUpscalerImpl::PrepareUiDepth(Common::SlotId depth) {
    namespace Ops = UiLayerOps;
    using Ops::Access;
    using Ops::Layout;
    using Ops::Stage;
    scheduler.EndRendering();
    if (!ui_depth_image) {
        return;
    }
    VideoCore::Image* guest = depth ? &texture_cache.GetImage(depth) : nullptr;
    // Vulkan allows a depth blit just between identical formats and where the device supports it.
    // If either condition fails, or no depth is given, the UI depth keeps its cleared value of
    // 1.0.
    const bool copy =
        guest != nullptr && depth_blit_supported && guest->info.pixel_format == ui_depth_format;
    if (copy) {
        runtime.Transit(guest, Layout::eTransferSrcOptimal, Stage::eAllTransfer,
                        Access::eTransferRead);
        runtime.FlushBarriers();
    }

    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::Image image = ui_depth_image->image;
    const vk::ImageAspectFlags aspect = Ops::DepthAspects(ui_depth_format);
    Ops::Barrier(cmdbuf, image, Layout::eUndefined, Layout::eTransferDstOptimal,
                 Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                 Stage::eAllTransfer, Access::eTransferWrite, aspect);
    // Runs even when a copy follows, because the blit carries depth alone and stencil would
    // otherwise be undefined. Stencil is therefore 0 in both cases.
    cmdbuf.clearDepthStencilImage(image, Layout::eTransferDstOptimal,
                                  vk::ClearDepthStencilValue{1.0f, 0},
                                  vk::ImageSubresourceRange{.aspectMask = aspect,
                                                            .baseMipLevel = 0,
                                                            .levelCount = 1,
                                                            .baseArrayLayer = 0,
                                                            .layerCount = 1});
    if (copy) {
        // Clear and blit both write this image, so the clear has to be finished first or it could
        // land on top of the copied depth.
        Ops::Barrier(cmdbuf, image, Layout::eTransferDstOptimal, Layout::eTransferDstOptimal,
                     Stage::eAllTransfer, Access::eTransferWrite, Stage::eAllTransfer,
                     Access::eTransferWrite, aspect);
        // Vulkan requires nearest filtering for depth, which also avoids blended values at object
        // edges. From 1920x1080 to 3840x2160, each scene texel covers a 2x2 block.
        Ops::BlitWhole(cmdbuf, guest->backing->image.image, Layout::eTransferSrcOptimal,
                       guest->info.width, guest->info.height, image, Layout::eTransferDstOptimal,
                       ui_size[0], ui_size[1], vk::Filter::eNearest,
                       vk::ImageAspectFlagBits::eDepth);
    }
    // Waits for the transfer writes before either stage where depth and stencil are tested and
    // written.
    Ops::Barrier(cmdbuf, image, Layout::eTransferDstOptimal, Layout::eGeneral, Stage::eAllTransfer,
                 Access::eTransferWrite,
                 Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                 Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite,
                 aspect);
}

} // namespace Vulkan
