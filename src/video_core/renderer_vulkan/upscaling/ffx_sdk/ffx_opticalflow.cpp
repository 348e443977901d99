/*
 * Runs the optical-flow effect as nothing more than two image clears on the shared Vulkan backend.
 * Create copies the caller's description, opens a backend context through the interface's create
 * entry and keeps the backend pointer in a heap state that the context owns. Dispatch uses that
 * pointer to record barriers and clears, and Destroy gives back the backend context and then the
 * state.
 */
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_opticalflow.h"

#include <memory>
#include <new>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk_backend.h"

struct FfxOpticalflowState {
    FfxOpticalflowContextDescription description;
    FfxUInt32 effect_context_id = 0;
    FfxVk::Backend* backend = nullptr;
};

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* context,
                                         const FfxOpticalflowContextDescription* description) {
    if (context == nullptr || description == nullptr ||
        description->backendInterface.fpCreateBackendContext == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Cleared before the remaining checks, so a create that fails below leaves a null state, which
    // the other entry points reject.
    context->state = nullptr;
    if (description->resolution.width == 0 || description->resolution.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    auto state = std::unique_ptr<FfxOpticalflowState>(new (std::nothrow) FfxOpticalflowState);
    if (!state) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    state->description = *description;
    // The entry is called on the state's own copy of the interface. The copy shares its scratch
    // memory pointer with the caller's, so both lead to the same backend.
    FfxInterface& backend_interface = state->description.backendInterface;
    const FfxErrorCode result =
        backend_interface.fpCreateBackendContext(&backend_interface, &state->effect_context_id);
    if (result != FFX_OK) {
        return result;
    }
    state->backend = FfxVk::BackendOf(backend_interface);
    context->state = state.release();
    return context->state->backend == nullptr ? FFX_ERROR_INCOMPLETE_INTERFACE : FFX_OK;
}

FfxErrorCode ffxOpticalflowGetSharedResourceDescriptions(
    FfxOpticalflowContext* context, FfxOpticalflowSharedResourceDescriptions* descriptions) {
    if (context == nullptr || context->state == nullptr || descriptions == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxDimensions2D resolution = context->state->description.resolution;
    // Rounds up so that a partly covered block at the right or bottom edge still gets a texel:
    // 1366x768 gives (1366 + 7) / 8 = 171 by (768 + 7) / 8 = 96.
    const FfxDimensions2D blocks{
        (resolution.width + kFfxOpticalflowBlockSize - 1) / kFfxOpticalflowBlockSize,
        (resolution.height + kFfxOpticalflowBlockSize - 1) / kFfxOpticalflowBlockSize};
    *descriptions = {
        .opticalFlowVector =
            FfxSharedImage(FFX_SURFACE_FORMAT_R16G16_SINT, blocks, L"optical-flow vector"),
        .opticalFlowSCD =
            FfxSharedImage(FFX_SURFACE_FORMAT_R32_UINT, {3, 1}, L"optical-flow scene change"),
    };
    return FFX_OK;
}

FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext* context,
                                           const FfxOpticalflowDispatchDescription* description) {
    if (context == nullptr || context->state == nullptr || context->state->backend == nullptr ||
        description == nullptr || description->commandList == nullptr ||
        description->color.resource == nullptr ||
        description->opticalFlowVector.resource == nullptr ||
        description->opticalFlowSCD.resource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxVk::Backend& backend = *context->state->backend;
    const auto cmd = static_cast<VkCommandBuffer>(description->commandList);
    FfxVk::PassImages images;
    // Both images are entered as copy destinations because that puts them in the
    // transfer-destination layout which the clear below names.
    images.Add(description->opticalFlowVector, FfxVk::Access::CopyDestination);
    images.Add(description->opticalFlowSCD, FfxVk::Access::CopyDestination);
    backend.EnterResources(cmd, images);
    // All-zero bits read as 0 in both the signed and the unsigned integer format, so one clear
    // value serves both images.
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (const FfxResource* resource : images.resources) {
        backend.Fn().vkCmdClearColorImage(cmd, static_cast<VkImage>(resource->resource),
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    }
    backend.LeaveResources(cmd, images);
    return FFX_OK;
}

FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* context) {
    if (context == nullptr || context->state == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxOpticalflowState* state = context->state;
    if (state->backend != nullptr) {
        // Must come before the delete, since the interface passed in lives inside the state.
        state->description.backendInterface.fpDestroyBackendContext(
            &state->description.backendInterface, state->effect_context_id);
    }
    delete state;
    context->state = nullptr;
    return FFX_OK;
}
