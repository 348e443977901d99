/*
 * Upscales a frame with a single compute pass that takes colour, motion vectors, an optional
 * reactive mask and its own accumulated history. Creation checks the size limits, opens a backend
 * context and builds one pipeline and two history images; each dispatch validates its input,
 * records the pass into the caller's command buffer and then swaps the roles of the two histories.
 * What one frame writes the next one reads, so the command buffers must execute in recording
 * order. Destruction also cleans up a context whose creation stopped part way.
 */
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_fsr3upscaler.h"

#include <array>
#include <memory>
#include <new>

#include "ffx_sdk_shaders/ffx_fsr3_upscale_comp.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk_backend.h"

// Heap-allocated and owned by the context. Its copy of the description keeps the backend interface
// at one address for both the create and the destroy callback.
struct FfxFsr3UpscalerState {
    FfxFsr3UpscalerContextDescription description;
    FfxUInt32 effect_context_id = 0;
    FfxVk::Backend* backend = nullptr;
    FfxVk::Pipeline pipeline;
    // Written and read in turn, frame by frame.
    std::array<FfxVk::Image, 2> history;
    // Counts recorded dispatches; only its parity matters, as it selects which history image is
    // written.
    u64 frame = 0;
    // False until the first dispatch has been recorded. It forces a reset then, because the
    // history to be read has no defined content yet.
    bool dispatched = false;
};

namespace {

// A signed half-float format, so the history can hold values above 1 and below 0 between frames.
// The views and the images must both use it.
constexpr VkFormat kHistoryFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// Slots are matched by position with the views array in the dispatch, so the two lists must change
// together, along with the shader.
constexpr std::array kUpscaleBindings{
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // colour
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // motion vectors
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // reactive mask (the colour when there is none)
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, // history read
    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, // history written
    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, // output
};

// Ten 4-byte values, 40 bytes without padding. Pipeline creation and the push both take sizeof
// this struct, and the shader must declare the same layout.
struct UpscaleConstants {
    u32 render_size[2];
    u32 upscale_size[2];
    float jitter[2];
    float motion_scale[2];
    u32 reset;
    u32 has_reactive;
};

bool Present(const FfxResource& resource) {
    return resource.resource != nullptr;
}

// The backend context is destroyed last, since the images and the pipeline are released through
// the backend. After a failed CreateResources some of these members may still be in their initial
// state when this runs.
void Release(FfxFsr3UpscalerState& state) {
    if (state.backend != nullptr) {
        for (FfxVk::Image& image : state.history) {
            state.backend->DestroyImage(image);
        }
        state.backend->DestroyPipeline(state.pipeline);
        state.description.backendInterface.fpDestroyBackendContext(
            &state.description.backendInterface, state.effect_context_id);
        state.backend = nullptr;
    }
}

// Stops at the first failure and undoes nothing: whatever already exists stays in the state for
// Release to free.
FfxErrorCode CreateResources(FfxFsr3UpscalerState& state) {
    FfxVk::Backend& backend = *state.backend;
    const FfxErrorCode result = backend.CreatePipeline(FfxSdkShaders::kFfxFsr3UpscaleComp,
                                                       kUpscaleBindings, sizeof(UpscaleConstants),
                                                       state.pipeline);
    if (result != FFX_OK) {
        return result;
    }
    for (FfxVk::Image& image : state.history) {
        // Histories are allocated at the largest upscale size, so a dispatch may choose any
        // smaller output without new images. Each one needs both usages, as it is sampled in one
        // frame and written as storage in the next.
        const FfxErrorCode image_result = backend.CreateImage(
            kHistoryFormat, state.description.maxUpscaleSize.width,
            state.description.maxUpscaleSize.height,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, image);
        if (image_result != FFX_OK) {
            return image_result;
        }
    }
    return FFX_OK;
}

// Zero sides are refused as well as oversized ones: for a limit of 1920 x 1080, 1920 x 1080 passes
// while 1921 x 1080 and 0 x 1080 fail.
bool WithinLimits(FfxDimensions2D size, FfxDimensions2D limit) {
    return size.width != 0 && size.height != 0 && size.width <= limit.width &&
           size.height <= limit.height;
}

} // namespace

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description) {
    if (context == nullptr || description == nullptr ||
        description->backendInterface.fpCreateBackendContext == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // From here on a failure before the state is handed over leaves null, which the other entry
    // points reject.
    context->state = nullptr;
    const FfxDimensions2D render = description->maxRenderSize;
    const FfxDimensions2D upscale = description->maxUpscaleSize;
    if (render.width == 0 || render.height == 0 || upscale.width == 0 || upscale.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // Equal sizes are accepted, so the pass can run without enlarging; a limit that shrinks either
    // axis is not.
    if (upscale.width < render.width || upscale.height < render.height) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto state = std::unique_ptr<FfxFsr3UpscalerState>(new (std::nothrow) FfxFsr3UpscalerState);
    if (!state) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    // Copied first so that the backend context is created through the state's own interface, the
    // object Release uses to destroy it.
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
    // The context is handed out from here on, so that a failure below leaves
    // it for the caller's destruction.
    context->state = state.release();
    result = CreateResources(*context->state);
    if (result != FFX_OK) {
        return result;
    }
    // Sent only once everything has been created, so a failed creation reports through its return
    // code alone. The callback is optional.
    if ((description->flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING) != 0 &&
        description->fpMessage != nullptr) {
        description->fpMessage(FFX_MESSAGE_TYPE_WARNING,
                               L"FSR 3 upscaler debug checking is on for this context");
    }
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions) {
    if (context == nullptr || context->state == nullptr || descriptions == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Sized for the largest render size, so one set of images serves every render size the
    // dispatch accepts.
    const FfxDimensions2D render = context->state->description.maxRenderSize;
    *descriptions = {
        .dilatedDepth = FfxSharedImage(FFX_SURFACE_FORMAT_R32_FLOAT, render, L"dilated depth"),
        .dilatedMotionVectors =
            FfxSharedImage(FFX_SURFACE_FORMAT_R16G16_FLOAT, render, L"dilated motion vectors"),
        .reconstructedPrevNearestDepth =
            FfxSharedImage(FFX_SURFACE_FORMAT_R32_UINT, render, L"reconstructed previous depth"),
    };
    return FFX_OK;
}

// All checks and view creation precede the first recorded command. A call that returns an error
// therefore leaves the command buffer, the frame count and the history roles unchanged, and the
// next call can carry on from the same history.
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description) {
    if (context == nullptr || context->state == nullptr || description == nullptr ||
        description->commandList == nullptr || !Present(description->color) ||
        !Present(description->motionVectors) || !Present(description->output)) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxFsr3UpscalerState& state = *context->state;
    if (!WithinLimits(description->renderSize, state.description.maxRenderSize) ||
        !WithinLimits(description->upscaleOutputSize, state.description.maxUpscaleSize)) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // The third slot needs a valid view even without a mask, so the colour image fills it and
    // has_reactive tells the shader which case applies.
    const bool has_reactive = Present(description->reactive);
    const FfxResource& reactive = has_reactive ? description->reactive : description->color;
    const VkFormat colour_format = FfxVk::ToVkFormat(description->color.description.format);
    const VkFormat motion_format = FfxVk::ToVkFormat(description->motionVectors.description.format);
    const VkFormat reactive_format = FfxVk::ToVkFormat(reactive.description.format);
    const VkFormat output_format = FfxVk::ToVkFormat(description->output.description.format);
    if (colour_format == VK_FORMAT_UNDEFINED || motion_format == VK_FORMAT_UNDEFINED ||
        reactive_format == VK_FORMAT_UNDEFINED || output_format == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }

    FfxVk::Backend& backend = *state.backend;
    const auto cmd = static_cast<VkCommandBuffer>(description->commandList);
    // The two indices always differ, so the shader does not sample the image it is writing. Frame
    // 0 reads image 1 and writes image 0; frame 1 reads image 0, just written, and writes image 1.
    FfxVk::Image& history_read = state.history[(state.frame + 1) % 2];
    FfxVk::Image& history_write = state.history[state.frame % 2];
    backend.BeginDispatch();
    const std::array views{
        backend.View(static_cast<VkImage>(description->color.resource), colour_format),
        backend.View(static_cast<VkImage>(description->motionVectors.resource), motion_format),
        backend.View(static_cast<VkImage>(reactive.resource), reactive_format),
        backend.View(history_read.image, kHistoryFormat),
        backend.View(history_write.image, kHistoryFormat),
        backend.View(static_cast<VkImage>(description->output.resource), output_format),
    };
    for (const VkImageView view : views) {
        if (view == VK_NULL_HANDLE) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }

    FfxVk::PassImages images;
    images.Add(description->color, FfxVk::Access::Read);
    images.Add(description->motionVectors, FfxVk::Access::Read);
    // Without a mask this adds the colour image a second time; both entries ask for Read, so they
    // agree on its state.
    images.Add(reactive, FfxVk::Access::Read);
    images.Add(description->output, FfxVk::Access::Write);
    backend.EnterResources(cmd, images);
    // Both histories are made ready for each dispatch, as the one written last frame is now
    // sampled and the one sampled last frame is now written.
    backend.EnterOwned(cmd, history_read);
    backend.EnterOwned(cmd, history_write);

    const FfxVk::DeviceFunctions& fn = backend.Fn();
    fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, state.pipeline.pipeline);
    backend.PushImages(cmd, state.pipeline, kUpscaleBindings, views);
    const FfxDimensions2D render = description->renderSize;
    const FfxDimensions2D upscale = description->upscaleOutputSize;
    // The reset flag is set on request and also for the first dispatch. The jitter and motion
    // scale go to the shader as the caller gave them.
    const UpscaleConstants constants{
        .render_size = {render.width, render.height},
        .upscale_size = {upscale.width, upscale.height},
        .jitter = {description->jitterOffset.x, description->jitterOffset.y},
        .motion_scale = {description->motionVectorScale.x, description->motionVectorScale.y},
        .reset = description->reset || !state.dispatched ? 1u : 0u,
        .has_reactive = has_reactive ? 1u : 0u,
    };
    fn.vkCmdPushConstants(cmd, state.pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                          sizeof(constants), &constants);
    // One invocation per output pixel, rounded up to whole groups: were the group size 8, a 2560 x
    // 1440 output would take 320 x 180 groups, and a height of 1441 would take 181.
    fn.vkCmdDispatch(cmd, (upscale.width + FfxVk::kGroupSize - 1) / FfxVk::kGroupSize,
                     (upscale.height + FfxVk::kGroupSize - 1) / FfxVk::kGroupSize, 1);
    backend.LeaveResources(cmd, images);
    // Advanced only after recording has succeeded; moving it earlier would let a rejected call
    // swap the histories and make the next frame read the older one.
    ++state.frame;
    state.dispatched = true;
    return FFX_OK;
}

// Takes the total from the backend's own count and reports none of it as aliasable: the histories
// must keep their content between frames, so their memory cannot be lent out.
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage) {
    if (context == nullptr || context->state == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *usage = {.totalUsageInBytes = context->state->backend->OwnedBytes(),
              .aliasableUsageInBytes = 0};
    return FFX_OK;
}

// Required after a failed creation too whenever it left a non-null state. The pointer is cleared,
// so a repeated call gets an error rather than a double free.
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context) {
    if (context == nullptr || context->state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Release(*context->state);
    delete context->state;
    context->state = nullptr;
    return FFX_OK;
}
