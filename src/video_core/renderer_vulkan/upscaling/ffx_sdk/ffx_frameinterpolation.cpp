/*
 * Blends the current frame with the one before it in a compute pass and records the work into the
 * caller's command buffer. Creation builds a pipeline and one display-sized image; each successful
 * dispatch samples that image together with the new source, writes the output, then copies the new
 * source into the image for the next dispatch. The kept image and the has_previous flag are the
 * state that links frames, so command buffers must execute in the order they were recorded.
 * Destruction hands the image, the pipeline and the backend context back, also after a creation
 * that failed half way.
 */
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_frameinterpolation.h"

#include <array>
#include <memory>
#include <new>

#include "ffx_sdk_shaders/ffx_frame_blend_comp.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk_backend.h"

// Lives on the heap from creation to destruction, so the address of the backend interface inside
// the description stays the same for the create and destroy callbacks.
struct FfxFrameInterpolationState {
    FfxFrameInterpolationContextDescription description;
    FfxUInt32 effect_context_id = 0;
    // Obtained from the interface in the description and not owned; Release sets it to null once
    // the backend context is gone.
    FfxVk::Backend* backend = nullptr;
    FfxVk::Pipeline pipeline;
    // The source of the last dispatch, in the source format at display size.
    FfxVk::Image previous;
    // Set when a dispatch has recorded its copy into the previous image. Until then that image has
    // no defined pixels, and the blend constant stays 0.
    bool has_previous = false;
};

namespace {

// The order is a contract: the views array in the dispatch fills these slots by position, and both
// pipeline creation and PushImages take this same list.
constexpr std::array kBlendBindings{
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // current source
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // previous source
    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, // interpolated output
};

// Push constants of 20 bytes: two pairs of 4-byte values and one more, with no padding between
// them. The pipeline is created with sizeof this struct, so a changed field must be matched in the
// shader.
struct BlendConstants {
    s32 rect_offset[2];
    u32 rect_size[2];
    u32 blend;
};

// Images and pipeline go first because they are destroyed through the backend, whose context is
// destroyed last. It also runs on a state whose pipeline or image creation failed, where those
// members may still hold their initial values.
void Release(FfxFrameInterpolationState& state) {
    if (state.backend != nullptr) {
        state.backend->DestroyImage(state.previous);
        state.backend->DestroyPipeline(state.pipeline);
        state.description.backendInterface.fpDestroyBackendContext(
            &state.description.backendInterface, state.effect_context_id);
        state.backend = nullptr;
    }
}

// Copies the source into the kept previous source; the source is left as a
// copy source, the previous source in GENERAL.
void KeepSource(FfxVk::Backend& backend, VkCommandBuffer cmd, const FfxResource& source,
                FfxVk::Image& previous, FfxDimensions2D size) {
    // The dispatch has just sampled the source, so the copy waits for the compute stage before the
    // layout changes under it.
    backend.ImageBarrier(cmd, static_cast<VkImage>(source.resource),
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The source access mask is 0 because the dispatch only read this image: a write after a read
    // needs the stages ordered, but there is no earlier write to make available.
    backend.ImageBarrier(cmd, previous.image, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The copy covers the full display size from the origin, not just the interpolation rectangle,
    // so a later dispatch may use another rectangle and still find pixels of this frame there.
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {size.width, size.height, 1};
    backend.Fn().vkCmdCopyImage(cmd, static_cast<VkImage>(source.resource),
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, previous.image,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Makes the copied pixels visible to the next dispatch's sampling and restores GENERAL, the
    // layout that the barrier before the next copy names as its old one.
    backend.ImageBarrier(cmd, previous.image, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_GENERAL);
}

// The sign tests come first so that the casts cannot turn a negative value into a huge one, and
// the 64-bit sums cannot wrap. For a size 1920 wide, left 100 with width 1820 ends at 1920 and
// passes; width 1821 fails. Empty rectangles are rejected.
bool RectangleInside(const FfxRect2D& rect, FfxDimensions2D size) {
    return rect.left >= 0 && rect.top >= 0 && rect.width > 0 && rect.height > 0 &&
           static_cast<u64>(rect.left) + static_cast<u64>(rect.width) <= size.width &&
           static_cast<u64>(rect.top) + static_cast<u64>(rect.height) <= size.height;
}

} // namespace

FfxErrorCode ffxFrameInterpolationContextCreate(
    FfxFrameInterpolationContext* context,
    const FfxFrameInterpolationContextDescription* description) {
    if (context == nullptr || description == nullptr ||
        description->backendInterface.fpCreateBackendContext == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Cleared before the remaining checks, so an early failure leaves a context that the other
    // entry points reject with FFX_ERROR_INVALID_POINTER.
    context->state = nullptr;
    const FfxDimensions2D display = description->displaySize;
    if (display.width == 0 || display.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    const VkFormat source_format = FfxVk::ToVkFormat(description->sourceFormat);
    if (source_format == VK_FORMAT_UNDEFINED ||
        FfxVk::ToVkFormat(description->outputFormat) == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }
    // The non-throwing new lets an allocation failure come back as an error code instead of an
    // exception leaving this function.
    auto state = std::unique_ptr<FfxFrameInterpolationState>(new (std::nothrow)
                                                                 FfxFrameInterpolationState);
    if (!state) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    // The description is copied before the backend context is created, because the callbacks must
    // get the interface held by the state: Release later passes that same object to the destroy
    // callback.
    state->description = *description;
    FfxInterface& backend_interface = state->description.backendInterface;
    FfxErrorCode result =
        backend_interface.fpCreateBackendContext(&backend_interface, &state->effect_context_id);
    if (result != FFX_OK) {
        return result;
    }
    state->backend = FfxVk::BackendOf(backend_interface);
    if (state->backend == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    // Ownership moves to the context before the pipeline and image exist. If either fails, the
    // error is returned with a non-null state, and the caller must still call
    // ffxFrameInterpolationContextDestroy to free what was made.
    context->state = state.release();
    FfxFrameInterpolationState& created = *context->state;
    result = created.backend->CreatePipeline(FfxSdkShaders::kFfxFrameBlendComp, kBlendBindings,
                                             sizeof(BlendConstants), created.pipeline);
    if (result != FFX_OK) {
        return result;
    }
    // Sampled for the blend and a transfer destination for KeepSource; no storage usage, as the
    // shader does not write this image.
    return created.backend->CreateImage(source_format, display.width, display.height,
                                        VK_IMAGE_USAGE_SAMPLED_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                        created.previous);
}

FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context,
    FfxFrameInterpolationSharedResourceDescriptions* descriptions) {
    if (context == nullptr || context->state == nullptr || descriptions == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The largest render size is used, so the images suit every size that
    // ffxFrameInterpolationPrepare accepts.
    const FfxDimensions2D render = context->state->description.maxRenderSize;
    *descriptions = {
        .dilatedDepth = FfxSharedImage(FFX_SURFACE_FORMAT_R32_FLOAT, render, L"dilated depth"),
        .dilatedMotionVectors =
            FfxSharedImage(FFX_SURFACE_FORMAT_R16G16_FLOAT, render, L"dilated motion vectors"),
        .reconstructedPrevDepth =
            FfxSharedImage(FFX_SURFACE_FORMAT_R32_UINT, render, L"reconstructed previous depth"),
    };
    return FFX_OK;
}

FfxErrorCode ffxFrameInterpolationPrepare(
    FfxFrameInterpolationContext* context,
    const FfxFrameInterpolationPrepareDescription* description) {
    // With no motion to follow, the interpolation needs nothing from depth
    // and motion vectors.
    if (context == nullptr || context->state == nullptr || description == nullptr ||
        description->commandList == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Sizes equal to the limit pass. Nothing is recorded and no state changes here, so a dispatch
    // does not depend on an earlier call to this function.
    const FfxDimensions2D limit = context->state->description.maxRenderSize;
    if (description->renderSize.width > limit.width ||
        description->renderSize.height > limit.height) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    return FFX_OK;
}

FfxErrorCode ffxFrameInterpolationDispatch(
    FfxFrameInterpolationContext* context,
    const FfxFrameInterpolationDispatchDescription* description) {
    if (context == nullptr || context->state == nullptr || description == nullptr ||
        description->commandList == nullptr || description->currentBackBuffer.resource == nullptr ||
        description->output.resource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxFrameInterpolationState& state = *context->state;
    const FfxDimensions2D display = description->displaySize;
    // Besides validating the rectangle, this bounds KeepSource: the previous image has the
    // creation-time display size, and a larger copy would run past its edge.
    if (display.width > state.description.displaySize.width ||
        display.height > state.description.displaySize.height ||
        !RectangleInside(description->interpolationRect, display)) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // The image without HUD wins when given, but currentBackBuffer must be set even then, as the
    // null check above demands it.
    const FfxResource& source = description->currentBackBuffer_HUDLess.resource != nullptr
                                    ? description->currentBackBuffer_HUDLess
                                    : description->currentBackBuffer;
    const VkFormat source_format = FfxVk::ToVkFormat(source.description.format);
    const VkFormat output_format = FfxVk::ToVkFormat(description->output.description.format);
    // The source must have exactly the kept image's format, because vkCmdCopyImage copies texels
    // without converting them. The output only needs a known format.
    if (source_format != state.previous.format || output_format == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }

    FfxVk::Backend& backend = *state.backend;
    const auto cmd = static_cast<VkCommandBuffer>(description->commandList);
    backend.BeginDispatch();
    const std::array views{
        backend.View(static_cast<VkImage>(source.resource), source_format),
        backend.View(state.previous.image, state.previous.format),
        backend.View(static_cast<VkImage>(description->output.resource), output_format),
    };
    // Checked before anything is recorded, so this failure leaves the command buffer and
    // has_previous as they were.
    for (const VkImageView view : views) {
        if (view == VK_NULL_HANDLE) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }

    FfxVk::PassImages images;
    // The source must be added first: the access at index 0 is changed after the copy on that
    // assumption.
    images.Add(source, FfxVk::Access::Read);
    images.Add(description->output, FfxVk::Access::Write);
    backend.EnterResources(cmd, images);
    backend.EnterOwned(cmd, state.previous);

    const FfxVk::DeviceFunctions& fn = backend.Fn();
    fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, state.pipeline.pipeline);
    backend.PushImages(cmd, state.pipeline, kBlendBindings, views);
    const FfxRect2D& rect = description->interpolationRect;
    // On the first frame or a reset blend is 0, though the previous image is still bound, since
    // its slot needs a view.
    const BlendConstants constants{
        .rect_offset = {rect.left, rect.top},
        .rect_size = {static_cast<u32>(rect.width), static_cast<u32>(rect.height)},
        .blend = state.has_previous && !description->reset ? 1u : 0u,
    };
    fn.vkCmdPushConstants(cmd, state.pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                          sizeof(constants), &constants);
    // Rounds up so that a partial group at the right or bottom edge is still run: with a group
    // size of 8, a width of 1921 would give 1928 / 8 = 241 groups. The counts follow the
    // rectangle, not the display.
    fn.vkCmdDispatch(cmd, (constants.rect_size[0] + FfxVk::kGroupSize - 1) / FfxVk::kGroupSize,
                     (constants.rect_size[1] + FfxVk::kGroupSize - 1) / FfxVk::kGroupSize, 1);

    // Runs after the dispatch, which still needs the older frame, and also on a reset, so that the
    // next frame can blend again.
    KeepSource(backend, cmd, source, state.previous, display);
    // KeepSource left the source in the transfer source layout; LeaveResources must start from
    // that state rather than from the shader read recorded earlier.
    images.accesses[0] = FfxVk::Access::CopySource;
    backend.LeaveResources(cmd, images);
    state.has_previous = true;
    return FFX_OK;
}

// Clearing the pointer makes a second call return FFX_ERROR_INVALID_POINTER instead of freeing
// twice.
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* context) {
    if (context == nullptr || context->state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Release(*context->state);
    delete context->state;
    context->state = nullptr;
    return FFX_OK;
}
