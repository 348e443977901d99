// The temporal upscaler's run at the scene-colour compute shader: its images
// and pipelines, the TAA and FSR 3.1 paths, the extra sharpening and the
// merge back into the game's scene colour.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/host_mask.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_records.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using UpscalerRecords::EmptyImage;
using UpscalerRecords::kGeneralState;
using UpscalerRecords::PortableImage;
using UpscalerRecords::PrintIssues;

namespace {

// Host mask bit that makes Run merge the reactive mask instead of the upscaled image, the same
// choice as debug_view 1. It takes effect only when a mask was recorded for the run.
constexpr u64 kReactiveViewBit = 1ULL << 28;
// RecordTaa reads five bits from here, 51 to 55 of runtime_disabled_optimizations, as the TAA
// shader variant, 0 to 31.
constexpr u32 kTaaVariantShift = 51;

// The range covers just mip 0 and layer 0. Despite the name it also serves depth, because
// CachedView passes the aspect in.
vk::ImageSubresourceRange ColorRange(vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    return {.aspectMask = aspect, .baseMipLevel = 0, .levelCount = 1, .baseArrayLayer = 0,
            .layerCount = 1};
}

// A global barrier: it names no image, so it orders and makes visible all memory writes of the
// given kind but cannot change a layout. Use ImageBarrier where a layout has to change.
void MemoryBarrier(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                   vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 barrier{.srcStageMask = src_stage,
                                     .srcAccessMask = src_access,
                                     .dstStageMask = dst_stage,
                                     .dstAccessMask = dst_access};
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

// The new layout defaults to general because the run images are kept there between passes. Passing
// undefined as the old layout lets the driver drop the image's contents, so do that only when
// nothing still needs them.
void ImageBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                  vk::ImageLayout new_layout = vk::ImageLayout::eGeneral) {
    RecordImageBarrier(cmdbuf, image, src_stage, src_access, dst_stage, dst_access, old_layout,
                       new_layout, ColorRange());
}

} // namespace

// Fills the per-frame numbers of an FSR 3 dispatch; Run sets the command buffer and images itself.
// Each call takes a new frame index, so call it once per dispatch.
void TemporalUpscalerImpl::FillFrame(FfxVkPortableUpscaleDispatchInfo& dispatch, u32 render_w,
                                     u32 render_h, u32 out_w, u32 out_h, f32 frame_time,
                                     f32 camera_far) {
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    // The host mask bit flips both jitter axes together. RecordDlss applies the same sign, so a
    // change of convention has to be made in both places.
    const f32 sign = Core::HostMaskSet(kNegateFsr3JitterBit) ? -1.0f : 1.0f;
    dispatch.jitterOffset[0] = jitter_offset[0] * sign;
    dispatch.jitterOffset[1] = jitter_offset[1] * sign;
    dispatch.motionVectorScale[0] = 1.0f;
    dispatch.motionVectorScale[1] = 1.0f;
    dispatch.renderWidth = render_w;
    dispatch.renderHeight = render_h;
    dispatch.upscaleWidth = out_w;
    dispatch.upscaleHeight = out_h;
    dispatch.frameTimeMs = frame_time;
    dispatch.preExposure = 1.0f;
    dispatch.cameraNear = camera_motion.Near();
    dispatch.cameraFar = camera_far;
    dispatch.cameraFovVertical = camera_motion.VerticalFov();
    dispatch.viewSpaceToMetersFactor = 1.0f;
    // The setting can go above 1, but FSR takes at most 1 and ExtraSharpen applies the rest. A
    // setting of 1.6 gives 1.0 here and 0.6 there.
    dispatch.sharpness = std::min(settings.sharpness.load(), 1.0f);
    dispatch.enableSharpening = settings.sharpen.load() ? 1 : 0;
    dispatch.reset = reset_history ? 1 : 0;
    // The dispatch gets the value from before the increment. The counter moves on even if Run then
    // rejects the dispatch in validation.
    dispatch.frameIndex = fsr3_frame_index++;
}

// Replaces the image and view in place. The old objects are destroyed at once, not deferred, so
// the caller must first wait until the GPU has finished with them. The new image starts in the
// undefined layout and needs a barrier before use.
void TemporalUpscalerImpl::MakeRunImage(RunImage& run_image, vk::Format format, u32 width,
                                        u32 height, vk::ImageUsageFlags usage) {
    // The view goes before the image it refers to, since the assignment below destroys the old
    // image.
    run_image.view.reset();
    run_image.image = std::make_unique<VideoCore::UniqueImage>(instance.GetDevice(),
                                                               instance.GetAllocator());
    const vk::ImageCreateInfo info{.imageType = vk::ImageType::e2D,
                                   .format = format,
                                   .extent = {width, height, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = vk::SampleCountFlagBits::e1,
                                   .tiling = vk::ImageTiling::eOptimal,
                                   .usage = usage,
                                   .initialLayout = vk::ImageLayout::eUndefined};
    run_image.image->Create(info);
    const vk::ImageViewCreateInfo view_info{.image = run_image.image->image,
                                            .viewType = vk::ImageViewType::e2D,
                                            .format = format,
                                            .subresourceRange = ColorRange()};
    auto [result, view] = instance.GetDevice().createImageViewUnique(view_info);
    Check<"create upscaler image view">(result);
    run_image.view = std::move(view);
}

// Returns a view from a small fixed cache, creating it on a miss in place of the entry used
// longest ago. The cache owns the view, so callers must not destroy it, and a later miss may
// retire it.
vk::ImageView TemporalUpscalerImpl::CachedView(const VideoCore::Image& image, vk::Format format,
                                               vk::ImageAspectFlags aspect) {
    const vk::Image handle = image.backing->image.image;
    ViewCacheEntry* oldest = &view_cache[0];
    for (ViewCacheEntry& entry : view_cache) {
        // The handle alone is not enough: Vulkan may hand out the same handle value again after an
        // image is destroyed, so the image's uid has to match as well. Format and aspect are part
        // of the key because one image can need several views.
        if (entry.view && entry.image == handle && entry.identity == image.uid &&
            entry.format == format && entry.aspect == aspect) {
            entry.stamp = ++view_cache_counter;
            return entry.view;
        }
        // Stamps come from a rising counter that is renewed on each hit, so the smallest stamp
        // marks the least recently used entry. On a tie the earlier slot is kept.
        if (entry.stamp < oldest->stamp) {
            oldest = &entry;
        }
    }
    // Commands already recorded may still use the evicted view, so its destruction is handed to
    // the scheduler. The lambda copies the handle because the entry is overwritten below.
    if (oldest->view) {
        scheduler.DeferOperation([device = instance.GetDevice(), view = oldest->view] {
            device.destroyImageView(view);
        });
    }
    const vk::ImageViewCreateInfo info{.image = handle,
                                       .viewType = vk::ImageViewType::e2D,
                                       .format = format,
                                       .subresourceRange = ColorRange(aspect)};
    auto [result, view] = instance.GetDevice().createImageView(info);
    Check<"create upscaler input view">(result);
    *oldest = {handle, image.uid, format, aspect, view, ++view_cache_counter};
    return view;
}

// The passes are built from the device alone, not from any size, so they are created once and
// survive every later rebuild of the images.
void TemporalUpscalerImpl::CreatePipelines() {
    if (!passes) {
        passes = std::make_unique<UpscalerPasses>(instance.GetDevice());
    }
}

// Returns true at once if the images and context already fit the request, and otherwise rebuilds
// all of them. OnBlendedSceneDraw and Run both call it, so their arguments must agree within a
// frame: a mismatch rebuilds everything and loses the snapshot. Both callers turn the upscaler off
// when it returns false.
bool TemporalUpscalerImpl::EnsureResources(u32 render_width, u32 render_height, u32 output_width,
                                           u32 output_height, bool hdr) {
    const s32 setting = QuarnSettings::Get().upscaler.load();
    // FSR 4 and DLSS do not use the FSR 3 context, so for them only the shared run images are
    // made.
    const bool external = UseFsr4() || UseDlss();
    const bool taa = setting == QuarnSettings::Taa;
    // The TAA path works at one size only. A request such as 1280x720 to 1920x1080 is refused
    // here, before anything existing is released.
    if (taa && (render_width != output_width || render_height != output_height)) {
        std::printf("TAA: remove QUARN_RENDER_RES to use native-resolution TAA\n");
        std::fflush(stdout);
        return false;
    }
    // The two mode flags belong to the key because a switch at equal sizes still needs other
    // resources: TAA needs the history images, and FSR 3 needs its context.
    if (context_made && context.render_width == render_width &&
        context.render_height == render_height && context.output_width == output_width &&
        context.output_height == output_height && context.hdr == hdr &&
        context_for_external_model == external && context_for_taa == taa) {
        return true;
    }
    // The context and the images are destroyed directly below, so all GPU work that might use them
    // has to be done first.
    scheduler.Finish();
    // Cleared before anything is torn down, so an early return below cannot leave a half-built set
    // that the next call would accept as ready.
    context_made = false;
    if (fsr3_context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    context = {render_width, render_height, output_width, output_height, hdr};

    // Run builds the same record, with 33 written out, to check its dispatch. That matches because
    // Run passes hdr as true; keep the two in step.
    const FfxVkPortableUpscaleCreateInfo create_info{24, hdr ? 33u : 0u, render_width,
                                                     render_height, output_width, output_height};
    if (!external && !taa) {
        // A result other than zero carries the issues found. No context exists at this point, so
        // returning needs no cleanup.
        if (const u64 issues = ffxVkPortableValidateUpscaleCreateInfo(&create_info)) {
            PrintIssues("create info", issues);
            return false;
        }
        FfxVkPortableDeviceInfo device_info{};
        device_info.structSize = 104;
        device_info.instance = instance.GetInstance();
        device_info.physicalDevice = instance.GetPhysicalDevice();
        device_info.device = instance.GetDevice();
        device_info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device_info.queue = instance.GetGraphicsQueue();
        device_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
        device_info.shaderFloat16 = instance.GetVk12Features().shaderFloat16 ? 1 : 0;
        device_info.subgroupSizeControl = instance.GetVk13Features().subgroupSizeControl ? 1 : 0;
        device_info.forwarded[4] = 1;
        device_info.upscaleContext = 1;
        if (ffxVkPortableUpscaleContextCreate(&device_info, &create_info, &fsr3_context) != 0) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            std::fflush(stdout);
            // A null pointer keeps the next rebuild from destroying a context that was never
            // created.
            fsr3_context = nullptr;
            return false;
        }
    }

    using Usage = vk::ImageUsageFlagBits;
    // The output has the output size, while motion, snapshot and reactive have the render size.
    // The usage flags follow the work done on each image: of these four, only the snapshot is a
    // copy destination.
    MakeRunImage(output, vk::Format::eR16G16B16A16Sfloat, output_width, output_height,
                 Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    // Transfer source: the image dumps copy the motion vectors out.
    MakeRunImage(motion, vk::Format::eR16G16Sfloat, render_width, render_height,
                 Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
    MakeRunImage(snapshot, vk::Format::eR16G16B16A16Sfloat, render_width, render_height,
                 Usage::eTransferSrc | Usage::eTransferDst | Usage::eStorage);
    MakeRunImage(reactive, vk::Format::eR8Unorm, render_width, render_height,
                 Usage::eSampled | Usage::eStorage);
    // The two history images exist only for TAA, at output size and with 32-bit float channels. In
    // the other modes assigning an empty RunImage releases any left over from an earlier TAA
    // context.
    for (RunImage& image : history) {
        if (taa) {
            MakeRunImage(image, vk::Format::eR32G32B32A32Sfloat, output_width, output_height,
                         Usage::eTransferSrc | Usage::eSampled | Usage::eStorage);
        } else {
            image = {};
        }
    }
    history_index = 0;
    CreatePipelines();

    // Every run image is used in the general layout from here on.
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Fresh images have no contents to keep, so each moves from undefined to general. Outside TAA
    // the history entries hold no image, hence the check.
    for (const RunImage* image : {&output, &motion, &snapshot, &reactive, &history[0], &history[1]}) {
        if (image->image) {
            ImageBarrier(cmdbuf, image->Handle(), vk::PipelineStageFlagBits2::eNone, {},
                         vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                         vk::ImageLayout::eUndefined);
        }
    }

    // The new images hold nothing useful yet: a snapshot copied earlier in the frame is gone, and
    // no accumulated history can be reused.
    snapshot_taken = false;
    reset_history = true;
    context_made = true;
    context_for_external_model = external;
    context_for_taa = taa;

    const char* input = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", render_width,
                    render_height, output_width, output_height, input);
    } else if (external) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", render_width, render_height,
                    output_width, output_height);
    } else {
        // The size is printed in decimal megabytes, so 157,286,400 bytes appear as 157.3 MB.
        FfxVkPortableMemoryUsage usage{};
        usage.structSize = sizeof(usage);
        ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", render_width,
                    render_height, output_width, output_height, input,
                    static_cast<double>(usage.totalBytes) / 1000000.0);
    }
    std::fflush(stdout);
    return true;
}

// Blends the current frame with the previous result. The shader reads history[1 - h] and writes
// both history[h] and the output, then the index flips so that this result becomes the next
// frame's input. The motion vectors must already be recorded, and the history images must exist.
void TemporalUpscalerImpl::RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color,
                                     vk::ImageView depth) {
    // Makes all earlier writes, such as the motion vectors, visible to the compute shader before
    // it samples them.
    MemoryBarrier(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eShaderStorageWrite,
                  vk::PipelineStageFlagBits2::eComputeShader,
                  vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite);
    // On a reset the old history is dropped through the undefined layout, and the shader is told
    // through constants.reset_history. Otherwise the old layout must be general, or the
    // accumulated frames could be lost.
    for (const RunImage& image : history) {
        ImageBarrier(cmdbuf, image.Handle(), vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderSampledRead |
                         vk::AccessFlagBits2::eShaderStorageWrite,
                     reset_history ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral);
    }

    const char* diagnostics_env = std::getenv("QUARN_TAA_DIAGNOSTICS");
    // Leaving the variable unset gives 0, which is off. Any set value is clamped to 1 to 3, and
    // atoi returns 0 for text, so "0" and "abc" both give 1 and "7" gives 3.
    const u32 diagnostics =
        diagnostics_env == nullptr ? 0 : static_cast<u32>(std::clamp(std::atoi(diagnostics_env), 1, 3));
    const u32 variant =
        static_cast<u32>((runtime_disabled_optimizations >> kTaaVariantShift) & 0x1F);
    const TaaDepthTerms terms = camera_motion.TaaDepthParameters();
    TaaConstants constants{};
    constants.jitter = jitter_offset;
    constants.reset_history = reset_history ? 1 : 0;
    // The low byte holds the diagnostics level and the variant starts at bit 8. Level 2 with
    // variant 5 gives 2 + 5 * 256 = 1282.
    constants.mode = diagnostics | (variant << 8);
    constants.proj = terms.current;
    constants.prev_proj = terms.previous;
    constants.previous_z = terms.depth_row;
    static std::atomic<u32> diagnostic_lines{0};
    // At most 16 lines are printed in the life of the process. The counter moves only while
    // diagnostics are on, because the test stops at the first false condition.
    if (diagnostics != 0 && diagnostic_lines.fetch_add(1) < 16) {
        std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", constants.reset_history,
                    constants.jitter[0], constants.jitter[1], constants.mode);
        std::fflush(stdout);
    }

    // h is the slot written this frame and 1 - h the one written last frame. It is kept in a local
    // because the sharpening below still needs the slot just written.
    const u32 h = history_index;
    const vk::Extent2D extent{context.output_width, context.output_height};
    passes->RecordTaa(cmdbuf,
                      TaaViews{color, depth, motion.View(), history[1 - h].View(), output.View(),
                               history[h].View(), snapshot.View()},
                      constants, extent);

    const QuarnSettings::Values& settings = QuarnSettings::Get();
    // TAA handles the whole 0 to 2 strength range in one pass, which is why Run does not call
    // ExtraSharpen for it. Diagnostic output is left unsharpened.
    const f32 strength = std::clamp(settings.sharpness.load(), 0.0f, 2.0f);
    if (settings.sharpen.load() && strength > 0.0f && diagnostics == 0) {
        // The sharpening reads the history image that the TAA dispatch has just written and
        // overwrites the output, so both writes must be finished first.
        MemoryBarrier(cmdbuf, vk::PipelineStageFlagBits2::eComputeShader,
                      vk::AccessFlagBits2::eShaderStorageWrite,
                      vk::PipelineStageFlagBits2::eComputeShader,
                      vk::AccessFlagBits2::eShaderStorageRead |
                          vk::AccessFlagBits2::eShaderStorageWrite);
        // The source is the history image and the result goes only to the output. The history
        // stays unsharpened, so sharpening cannot build up from frame to frame.
        passes->RecordSharpen(cmdbuf, history[h].View(), output.View(), false, strength, extent);
    }
    history_index = 1 - h;
}

// Applies the part of the sharpness setting above 1, which FSR and DLSS do not take. It copies the
// target to a scratch image and sharpens from there, as the pass cannot safely read neighbours
// from the image it is writing. The pass writes to the output view, so target must be the output
// image and in the general layout.
void TemporalUpscalerImpl::ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target,
                                        bool ldr_target, u32 width, u32 height) {
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    // A setting of 1.5 leaves 0.5, and 2.6 is capped to 2 and leaves 1.0. At 1.0 or below nothing
    // is left and the method returns.
    const f32 strength = std::min(settings.sharpness.load(), 2.0f) - 1.0f;
    // Written as a negated comparison so that a NaN strength also returns here.
    if (!settings.sharpen.load() || !(strength > 0.0f)) {
        return;
    }
    // The 8-bit UI colour target belongs to the UI-at-output-size path.
    if (ldr_target) {
        return;
    }
    // The scratch image is kept between frames and made again only when the size changes.
    // Submitted work may still use the old one, hence the wait before MakeRunImage destroys it.
    if (sharpen_size[0] != width || sharpen_size[1] != height || !sharpen_scratch.image) {
        scheduler.WaitSubmitted();
        MakeRunImage(sharpen_scratch, vk::Format::eR32G32B32A32Sfloat, width, height,
                     vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eStorage);
        sharpen_size = {width, height};
    }
    // The blit runs in the transfer layouts; both images return to the
    // general layout for the sharpening.
    ImageBarrier(cmdbuf, target, vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eTransfer,
                 vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral,
                 vk::ImageLayout::eTransferSrcOptimal);
    // The blit covers the whole scratch image, so its old contents can be dropped.
    ImageBarrier(cmdbuf, sharpen_scratch.Handle(), vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eMemoryRead, vk::PipelineStageFlagBits2::eTransfer,
                 vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                 vk::ImageLayout::eTransferDstOptimal);
    const vk::ImageSubresourceLayers layers{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                            .mipLevel = 0,
                                            .baseArrayLayer = 0,
                                            .layerCount = 1};
    const std::array<vk::Offset3D, 2> corners{
        vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height), 1}};
    // Source and destination corners are equal, so nothing is scaled. A blit is used rather than a
    // copy because it converts from 16-bit to 32-bit float channels, and an image copy needs
    // formats of equal texel size.
    const vk::ImageBlit blit{
        .srcSubresource = layers, .srcOffsets = corners, .dstSubresource = layers, .dstOffsets = corners};
    cmdbuf.blitImage(target, vk::ImageLayout::eTransferSrcOptimal, sharpen_scratch.Handle(),
                     vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eNearest);
    ImageBarrier(cmdbuf, sharpen_scratch.Handle(), vk::PipelineStageFlagBits2::eTransfer,
                 vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eComputeShader,
                 vk::AccessFlagBits2::eShaderStorageRead, vk::ImageLayout::eTransferDstOptimal);
    ImageBarrier(cmdbuf, target, vk::PipelineStageFlagBits2::eTransfer,
                 vk::AccessFlagBits2::eTransferRead, vk::PipelineStageFlagBits2::eComputeShader,
                 vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eTransferSrcOptimal);
    passes->RecordSharpen(cmdbuf, sharpen_scratch.View(), output.View(), false, strength,
                          {width, height});
    // Makes the sharpened pixels visible to whatever follows, which in Run is the image dump and
    // the merge.
    ImageBarrier(cmdbuf, target, vk::PipelineStageFlagBits2::eComputeShader,
                 vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                 vk::ImageLayout::eGeneral);
}

// Copies the scene colour into the snapshot so that RecordReactive can later give its shader both
// this earlier state and the later one. Only the first call that passes the checks does the work;
// others return until snapshot_attempted is cleared.
void TemporalUpscalerImpl::OnBlendedSceneDraw() {
    const s32 setting = QuarnSettings::Get().upscaler.load();
    if (snapshot_attempted || !scene_color || !enabled || disabled_after_failure || setting < 1 ||
        setting > 5 || Core::HostMaskSet(kNoUpscalerBit) || !ReactiveOn()) {
        return;
    }
    // Set before the checks that can still fail, so an unsuitable scene image is not tried again
    // on every following draw.
    snapshot_attempted = true;
    VideoCore::Image& scene = texture_cache.GetImage(scene_color);
    texture_cache.TouchImage(scene);
    const SceneTargets::Extent raster = scene_targets.RasterSize();
    const bool native_output = output_size[0] == 1920 && output_size[1] == 1080;
    // The proxy path applies when the scene is rasterised at a size other than 1920x1080 and this
    // image is eligible for it. The pixels then come from the scene targets, not from the game's
    // own image.
    const bool proxy = !fixed_render_mode && (raster.width != 1920 || raster.height != 1080) &&
                       scene_targets.EligibleScene(scene);
    u32 copy_w;
    u32 copy_h;
    // The order of these cases matters and must match OnSceneComposite, which gives up if its size
    // differs from the context's. With an eligible scene and a 1280x720 raster, the copy is
    // 1280x720 even though the scene image is 1920x1080.
    if (proxy) {
        copy_w = raster.width;
        copy_h = raster.height;
    } else if (fixed_render_mode) {
        std::tie(copy_w, copy_h) = SceneSize(scene.info.width, scene.info.height);
    } else if (native_output) {
        copy_w = scene.info.width;
        copy_h = scene.info.height;
    } else {
        copy_w = render_size[0];
        copy_h = render_size[1];
    }
    // The copy does no conversion, so the scene must have the snapshot's format, and Vulkan
    // requires transfer-source usage on it. This return skips the snapshot without disabling the
    // upscaler.
    if (scene.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(scene.usage_flags & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    // With native output the result goes back at the scene image's own size, as in Run. The same
    // flag is passed on as hdr.
    const bool scene_sized = !fixed_render_mode && native_output;
    const u32 out_w = scene_sized ? scene.info.width : output_size[0];
    const u32 out_h = scene_sized ? scene.info.height : output_size[1];
    // This has to come before the copy, because a rebuild replaces the snapshot image and clears
    // snapshot_taken.
    if (!EnsureResources(copy_w, copy_h, out_w, out_h, scene_sized)) {
        disabled_after_failure = true;
        return;
    }
    // Vulkan does not allow an image copy inside a rendering instance, so the current one is
    // closed first.
    scheduler.EndRendering();
    vk::Image source;
    vk::ImageLayout source_layout;
    // A proxy is copied from the general layout. The game's own image is moved to the transfer
    // layout through the runtime, and the barrier is flushed so that it comes before the copy.
    if (proxy) {
        VideoCore::ImageViewInfo view{};
        view.format = scene.info.pixel_format;
        const SceneTargets::ProxyView read =
            scene_targets.Read(scene_color, view, vk::PipelineStageFlagBits2::eTransfer,
                               vk::AccessFlagBits2::eTransferRead);
        source = read.image;
        source_layout = vk::ImageLayout::eGeneral;
    } else {
        runtime.Transit(&scene, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = scene.backing->image.image;
        source_layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffset = {0, 0, 0},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffset = {0, 0, 0},
        .extent = {copy_w, copy_h, 1},
    };
    // The handles and the region are captured by value, so the recorded work does not depend on
    // this method's locals.
    scheduler.Record([snapshot_image = snapshot.Handle(), source, source_layout,
                      region](vk::CommandBuffer cmdbuf) {
        // The copy writes in the transfer layout; the snapshot is read in the
        // general layout.
        ImageBarrier(cmdbuf, snapshot_image, vk::PipelineStageFlagBits2::eComputeShader, {},
                     vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyImage(source, source_layout, snapshot_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
        ImageBarrier(cmdbuf, snapshot_image, vk::PipelineStageFlagBits2::eAllTransfer,
                     vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eTransferDstOptimal);
    });
    // From here on RecordReactive and OnSceneComposite may use the snapshot.
    snapshot_taken = true;
}

// Records the pass that derives the reactive mask from the snapshot and the given scene view. It
// returns false without recording if there is no snapshot or the feature is off, and Run then goes
// on without a mask. The view must be readable by compute and match the context's render size.
bool TemporalUpscalerImpl::RecordReactive(vk::ImageView scene_view) {
    if (!snapshot_taken || !ReactiveOn()) {
        return false;
    }
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    const ReactiveConstants constants{settings.reactive_scale.load(), settings.reactive_max.load(),
                                      settings.reactive_threshold.load()};
    const vk::Extent2D extent{context.render_width, context.render_height};
    scheduler.Record([pipelines = passes.get(), reactive_image = reactive.Handle(),
                      views = ReactiveViews{snapshot.View(), scene_view, reactive.View()},
                      constants, extent](vk::CommandBuffer cmdbuf) {
        // The previous mask is not needed, so its contents are dropped.
        ImageBarrier(cmdbuf, reactive_image, vk::PipelineStageFlagBits2::eAllCommands, {},
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined);
        pipelines->RecordReactive(cmdbuf, views, constants, extent);
        // Both the upscaler and the debug merge read the mask later, so the write is made visible
        // to all stages.
        ImageBarrier(cmdbuf, reactive_image, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral);
    });
    return true;
}

// Records one DLSS evaluation, creating the feature again when its description changes. On failure
// it switches the setting to FSR 3.1 and returns false; Run then leaves before the merge, so that
// frame keeps the scene as the game drew it.
bool TemporalUpscalerImpl::RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color,
                                      const Dlss::Resource& depth, u32 render_width,
                                      u32 render_height, u32 output_width, u32 output_height,
                                      f32 frame_time, bool hdr) {
    Dlss::Runtime* dlss = Dlss::Get();
    const auto fail = [this] {
        std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
        std::fflush(stdout);
        QuarnSettings::Get().upscaler.exchange(QuarnSettings::Fsr3);
        dlss_failed = true;
        // The next upscaler must not build on history from frames it has not processed.
        reset_history = true;
        return false;
    };
    if (dlss == nullptr) {
        return fail();
    }
    // Only the widths decide the quality level: 1280 to 1920 gives a scale of 1.5.
    const f32 scale = static_cast<f32>(output_width) / static_cast<f32>(render_width);
    const Dlss::FeatureDesc desc{render_width, render_height, output_width, output_height,
                                 Dlss::QualityForScale(scale), hdr};
    // A change of size, quality or HDR needs a new feature. Submitted work may still use the old
    // one, so it is released only after the wait.
    if (!dlss->HasFeature(desc)) {
        scheduler.WaitSubmitted();
        dlss->ReleaseFeature();
        if (!dlss->CreateFeature(cmdbuf, desc)) {
            return fail();
        }
        // A new feature has no past frames. This must stay above the line that copies
        // reset_history into the frame.
        reset_history = true;
    }
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    const f32 sign = Core::HostMaskSet(kNegateFsr3JitterBit) ? -1.0f : 1.0f;
    Dlss::Frame frame{};
    frame.color = color;
    frame.depth = depth;
    frame.motion = {motion.Handle(), motion.View(), vk::Format::eR16G16Sfloat,
                    vk::ImageAspectFlagBits::eColor, render_width, render_height};
    frame.output = {output.Handle(), output.View(), vk::Format::eR16G16B16A16Sfloat,
                    vk::ImageAspectFlagBits::eColor, output_width, output_height};
    frame.jitter = {jitter_offset[0] * sign, jitter_offset[1] * sign};
    frame.reset = reset_history;
    frame.frame_time_delta_ms = frame_time;
    // Zero turns sharpening off. As in FillFrame the value is capped at 1, and ExtraSharpen adds
    // the remainder.
    frame.sharpness = settings.sharpen.load() ? std::min(settings.sharpness.load(), 1.0f) : 0.0f;
    if (!dlss->Evaluate(cmdbuf, frame)) {
        return fail();
    }
    return true;
}

// Records the reactive mask ahead of Run, from the scene colour as it stands at this call, and
// sets reactive_recorded so that Run does not record it again. If a check fails it returns
// quietly, and Run can still try with its own colour input.
void TemporalUpscalerImpl::OnSceneComposite() {
    if (!snapshot_taken || reactive_recorded || disabled_after_failure || !ReactiveOn() ||
        !scene_color) {
        return;
    }
    VideoCore::Image& scene = texture_cache.GetImage(scene_color);
    texture_cache.TouchImage(scene);
    const SceneTargets::Extent raster = scene_targets.RasterSize();
    const bool proxy = !fixed_render_mode && (raster.width != 1920 || raster.height != 1080) &&
                       scene_targets.EligibleScene(scene);
    u32 mask_w;
    u32 mask_h;
    // The same choice, in the same order, as in OnBlendedSceneDraw, so that the mask covers the
    // same pixels as the snapshot.
    if (proxy) {
        mask_w = raster.width;
        mask_h = raster.height;
    } else if (fixed_render_mode) {
        std::tie(mask_w, mask_h) = SceneSize(scene.info.width, scene.info.height);
    } else if (output_size[0] == 1920 && output_size[1] == 1080) {
        mask_w = scene.info.width;
        mask_h = scene.info.height;
    } else {
        mask_w = render_size[0];
        mask_h = render_size[1];
    }
    // Snapshot and mask have the context's render size, so a scene of another size could not be
    // compared texel by texel.
    if (mask_w != context.render_width || mask_h != context.render_height ||
        !(scene.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    // Read supplies the view here, so this path creates and destroys none of its own.
    if (proxy) {
        VideoCore::ImageViewInfo view{};
        view.format = scene.info.pixel_format;
        const SceneTargets::ProxyView read =
            scene_targets.Read(scene_color, view, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        reactive_recorded = RecordReactive(read.view);
        return;
    }
    const vk::ImageViewCreateInfo info{.image = scene.backing->image.image,
                                       .viewType = vk::ImageViewType::e2D,
                                       .format = vk::Format::eR16G16B16A16Sfloat,
                                       .subresourceRange = ColorRange()};
    // This view is made for a single use and bypasses CachedView, so this method has to dispose of
    // it.
    auto [result, view] = instance.GetDevice().createImageView(info);
    Check<"create scene composite view">(result);
    runtime.Transit(&scene, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    reactive_recorded = RecordReactive(view);
    // The recorded pass still refers to the view, so its destruction is deferred rather than done
    // at once.
    scheduler.DeferOperation(
        [device = instance.GetDevice(), view] { device.destroyImageView(view); });
}

// Copies the images of one run out for inspection. Run calls it after the extra sharpening and
// before the merge, so the dumped output is sharpened and the input is still the original colour.
void TemporalUpscalerImpl::DumpRun(vk::CommandBuffer cmdbuf, vk::Image color, vk::Image depth,
                                   vk::Format depth_format, u32 render_w, u32 render_h, u32 out_w,
                                   u32 out_h) {
    // A negative frame number means that nothing is to be dumped.
    const int frame = DumpFrame();
    if (frame < 0) {
        return;
    }
    // The fourth value is the bytes per texel: four 16-bit channels make 8, two make 4.
    const std::array<DumpImage, 3> images{{
        {color, render_w, render_h, 8, "input", "rgba16f", vk::ImageAspectFlagBits::eColor},
        {motion.Handle(), render_w, render_h, 4, "motion", "rg16f", vk::ImageAspectFlagBits::eColor},
        {output.Handle(), out_w, out_h, 8, "output", "rgba16f", vk::ImageAspectFlagBits::eColor},
    }};
    DumpImages(instance, scheduler, cmdbuf, frame, images);
    // Depth is dumped only from the 32-bit float formats, where the depth aspect copies out as 4
    // bytes per texel even if a stencil is present. Other depth formats are left out.
    if (depth_format == vk::Format::eD32SfloatS8Uint || depth_format == vk::Format::eD32Sfloat) {
        const DumpImage depth_image{depth, render_w, render_h, 4, "depth", "f32",
                                    vk::ImageAspectFlagBits::eDepth};
        DumpImages(instance, scheduler, cmdbuf, frame, {&depth_image, 1});
    }
}

// Runs the upscaler for a frame: it picks the inputs, fills the motion vectors, records the chosen
// path into the output and merges that into the scene colour. An early return leaves the scene
// untouched and does not set ran_last_frame. scene_color and the camera's scene depth must be
// valid on entry.
void TemporalUpscalerImpl::Run() {
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    const s32 setting = settings.upscaler.load();
    if (TimestampProfiler* profiler = InstalledTimestampProfiler()) {
        const char* label = setting == QuarnSettings::Taa ? "upscaler Run (TAA)"
                                                          : "upscaler Run (FSR)";
        // The address of the string literal serves as the key. Literals live as long as the
        // program, so the key stays the same from run to run. Every mode other than TAA shares the
        // FSR label.
        const u64 key = reinterpret_cast<u64>(label);
        profiler->AddLabel(key, label);
        profiler->WriteTimestamp(key);
    }

    VideoCore::Image& scene = texture_cache.GetImage(scene_color);
    VideoCore::Image& depth = texture_cache.GetImage(camera_motion.scene_depth);
    texture_cache.TouchImage(scene);
    texture_cache.TouchImage(depth);
    const u32 out_w = scene.info.width;
    const u32 out_h = scene.info.height;

    u32 render_w = out_w;
    u32 render_h = out_h;
    bool proxies = false;
    const SceneTargets::Extent raster = scene_targets.RasterSize();
    // Colour and depth must both be eligible, since the upscaler needs them at the same size.
    // Otherwise both are taken from the game's images and the render size equals the output size.
    if (!fixed_render_mode && (raster.width != 1920 || raster.height != 1080) &&
        scene_targets.EligibleScene(scene) && scene_targets.EligibleScene(depth)) {
        render_w = raster.width;
        render_h = raster.height;
        proxies = true;
    }
    // The merge writes the scene as a storage image, and depth has to line up with colour texel by
    // texel. An unsuitable pair skips only this run, whereas a failure in EnsureResources disables
    // the upscaler.
    if (scene.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(scene.usage_flags & vk::ImageUsageFlagBits::eStorage) ||
        depth.info.width != out_w || depth.info.height != out_h) {
        return;
    }
    if (!EnsureResources(render_w, render_h, out_w, out_h, true)) {
        disabled_after_failure = true;
        return;
    }

    const vk::Format depth_format = depth.info.pixel_format;
    // The view selects depth alone, because a view that a shader samples may not combine depth and
    // stencil.
    const vk::ImageView depth_view =
        CachedView(depth, depth_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView scene_view = CachedView(scene, vk::Format::eR16G16B16A16Sfloat,
                                                vk::ImageAspectFlagBits::eColor);
    scheduler.EndRendering();
    runtime.Transit(&depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&scene, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();

    vk::Image color_image = scene.backing->image.image;
    vk::ImageView color_view = scene_view;
    vk::Image depth_image = depth.backing->image.image;
    vk::ImageView depth_input = depth_view;
    // With proxies only the inputs change, to the raster-sized images. scene_view still points at
    // the game's own image, which receives the merge.
    if (proxies) {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = scene.info.pixel_format;
        const SceneTargets::ProxyView color_proxy =
            scene_targets.Read(scene_color, color_info, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth_format;
        const SceneTargets::ProxyView depth_proxy = scene_targets.Read(
            camera_motion.scene_depth, depth_info, vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderRead);
        color_image = color_proxy.image;
        color_view = color_proxy.view;
        depth_image = depth_proxy.image;
        depth_input = depth_proxy.view;
    }

    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Motion and output are produced anew on each run, so their old contents are dropped.
    ImageBarrier(cmdbuf, motion.Handle(), vk::PipelineStageFlagBits2::eAllCommands, {},
                 vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                 vk::ImageLayout::eUndefined);
    ImageBarrier(cmdbuf, output.Handle(), vk::PipelineStageFlagBits2::eAllCommands, {},
                 vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                 vk::ImageLayout::eUndefined);
    // Both branches fill the motion image at render size. The same flag later picks the far plane
    // given to FSR 3.
    if (camera_motion.follows_velocity_pass) {
        camera_motion.RecordVelocity(cmdbuf, depth_input, motion.View(), render_w, render_h, true);
    } else {
        camera_motion.RecordMotion(cmdbuf, depth_input, motion.View(), render_w, render_h);
    }
    // The upscaler, the dump and the merge all read the motion vectors, so the write is made
    // visible to every stage.
    ImageBarrier(cmdbuf, motion.Handle(), vk::PipelineStageFlagBits2::eComputeShader,
                 vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral);

    // If OnSceneComposite has already recorded the mask, the second call is skipped and its
    // earlier result is kept.
    const bool reactive_present = reactive_recorded || RecordReactive(color_view);

    const s64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // Nanoseconds become milliseconds: a difference of 16,600,000 gives 16.6.
    f32 frame_time = static_cast<f32>(static_cast<double>(now - last_run_time) / 1e6);
    // The first run has no earlier time, and a gap after a pause or load says nothing about the
    // frame rate. Both use 16.6 ms, so a 5 second pause does not reach the upscaler as 5000 ms.
    if (last_run_time == 0 || frame_time <= 0.0f || frame_time > 200.0f) {
        frame_time = 16.6f;
    }
    last_run_time = now;

    // Each path writes its result to the output image. The FSR and DLSS paths can fail, and they
    // then return before reset_history is cleared, so a pending reset carries over to the next
    // run.
    if (setting == QuarnSettings::Taa) {
        RecordTaa(cmdbuf, color_view, depth_input);
    } else if (UseFsr4()) {
        if (!RecordFsr4(cmdbuf, {color_image, color_view, render_w, render_h},
                        {depth_image, depth_input, render_w, render_h}, render_w, render_h, out_w,
                        out_h, frame_time)) {
            return;
        }
    } else if (UseDlss()) {
        if (!RecordDlss(cmdbuf,
                        {color_image, color_view, vk::Format::eR16G16B16A16Sfloat,
                         vk::ImageAspectFlagBits::eColor, render_w, render_h},
                        {depth_image, depth_input, depth_format, vk::ImageAspectFlagBits::eDepth,
                         render_w, render_h},
                        render_w, render_h, out_w, out_h, frame_time, true)) {
            return;
        }
    } else {
        using Usage = vk::ImageUsageFlagBits;
        FfxVkPortableUpscaleDispatchInfo dispatch{};
        dispatch.structSize = 432;
        dispatch.commandBuffer = static_cast<VkCommandBuffer>(cmdbuf);
        dispatch.color = PortableImage(color_image, vk::Format::eR16G16B16A16Sfloat, render_w,
                                       render_h, scene.usage_flags, vk::ImageAspectFlagBits::eColor,
                                       kGeneralState);
        dispatch.depth = PortableImage(depth_image, depth_format, render_w, render_h,
                                       depth.usage_flags, vk::ImageAspectFlagBits::eDepth, kGeneralState);
        dispatch.motionVectors =
            PortableImage(motion.Handle(), vk::Format::eR16G16Sfloat, render_w, render_h,
                          Usage::eSampled | Usage::eStorage, vk::ImageAspectFlagBits::eColor,
                          kGeneralState);
        // No exposure image is supplied; FillFrame sets the pre-exposure to 1. The reactive mask
        // is optional and is passed as empty when none was recorded.
        dispatch.exposure = EmptyImage();
        dispatch.reactive =
            reactive_present
                ? PortableImage(reactive.Handle(), vk::Format::eR8Unorm, render_w, render_h,
                                Usage::eSampled | Usage::eStorage, vk::ImageAspectFlagBits::eColor,
                                kGeneralState)
                : EmptyImage();
        dispatch.transparencyAndComposition = EmptyImage();
        dispatch.output = PortableImage(output.Handle(), vk::Format::eR16G16B16A16Sfloat, out_w,
                                        out_h, Usage::eTransferSrc | Usage::eSampled | Usage::eStorage,
                                        vk::ImageAspectFlagBits::eColor, kGeneralState);
        FillFrame(dispatch, render_w, render_h, out_w, out_h, frame_time,
                  camera_motion.follows_velocity_pass ? 10000.0f : 3000.0f);
        // These must equal the values the context was created with in EnsureResources, or the
        // dispatch would be checked against the wrong limits.
        const FfxVkPortableUpscaleCreateInfo limits{24, 33, render_w, render_h, out_w, out_h};
        if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&limits, &dispatch)) {
            // The issues are printed once per process, even if the upscaler is enabled again and
            // fails the same way.
            static std::atomic<bool> printed{false};
            if (!printed.exchange(true)) {
                PrintIssues("dispatch", issues);
            }
            disabled_after_failure = true;
            return;
        }
        if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &dispatch) != 0) {
            std::printf("Upscaler: FSR 3 dispatch failed\n");
            std::fflush(stdout);
            disabled_after_failure = true;
            return;
        }
    }

    // Reached only once a path has been recorded, so a reset request is used up by a frame that
    // really acted on it.
    reset_history = false;
    ran_last_frame = true;
    // TAA has already applied the full strength range in RecordTaa.
    if (setting != QuarnSettings::Taa) {
        ExtraSharpen(cmdbuf, output.Handle(), false, out_w, out_h);
    }
    DumpRun(cmdbuf, color_image, depth_image, depth_format, render_w, render_h, out_w, out_h);

    // The merge samples the output, so the upscaler's and the sharpening's writes must be visible
    // to compute first.
    ImageBarrier(cmdbuf, output.Handle(), vk::PipelineStageFlagBits2::eAllCommands,
                 vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                 vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead,
                 vk::ImageLayout::eGeneral);
    // Up to here the scene was set up for reading only. The merge also writes to it, so write
    // access is requested as well.
    runtime.Transit(&scene, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();
    const s32 debug_view = settings.debug_view.load();
    MergeMode mode = MergeMode::Upscaled;
    // Without a recorded mask the reactive image holds nothing meaningful, so debug_view 1 then
    // shows the normal upscaled result. With a mask, the host mask bit wins over debug_view 2.
    if (reactive_present && (debug_view == 1 || Core::HostMaskSet(kReactiveViewBit))) {
        mode = MergeMode::Reactive;
    } else if (debug_view == 2) {
        mode = MergeMode::Motion;
    }
    // When there is no object motion view, the motion image takes its place so that the binding
    // always has a valid view.
    const vk::ImageView objects = camera_motion.ObjectMotionView();
    // The merge covers the full output size and writes into the game's own scene colour, where the
    // rest of the frame picks up the result.
    passes->RecordMerge(cmdbuf,
                        MergeViews{output.View(), scene_view, reactive.View(), motion.View(),
                                   objects ? objects : motion.View()},
                        mode, {out_w, out_h});
}

} // namespace Vulkan
