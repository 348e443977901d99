// The frame-generation half of the portable FidelityFX interface: optical
// flow and frame interpolation behind one context. Per generated frame the
// caller prepares (with the new back buffer as the interpolation source) and
// then records exactly one dispatch for the same frame id.

#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_frameinterpolation.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_opticalflow.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable_common.h"

using namespace Vulkan::FfxPortable;

// "FSR3FGCT" read as a big-endian number.
constexpr u64 kFrameGenerationTag = 0x4653523346474354ull;

// Holds the state of one frame-generation context between calls. Creation fills the device and
// create records, the backends, the effects and the owned images. A successful prepare then fills
// the frame fields, and a dispatch is checked against them.
struct FfxVkPortableFrameGenerationContext {
    // Must stay the first member, because HasTag looks at the first eight bytes of whatever
    // context it is handed.
    u64 tag = kFrameGenerationTag;
    FfxVkPortableDeviceInfo device{};
    // A copy of the creation record. Later prepares and dispatches are validated against its
    // sizes, formats and flags, so the caller need not keep its own record.
    FfxVkPortableFrameGenerationCreateInfo create{};
    BackendState optical_flow_backend;
    BackendState interpolation_backend;
    FfxOpticalflowContext optical_flow{};
    // Says whether the effect has something to destroy, which can be true even when its creation
    // failed. ReleaseAll goes by this flag and clears it.
    bool optical_flow_created = false;
    FfxFrameInterpolationContext interpolation{};
    bool interpolation_created = false;
    // Optical-flow vector and scene change, then the interpolation's dilated
    // depth, dilated motion vectors and reconstructed previous depth.
    std::array<OwnedImage, 5> owned;
    // Stays false until one prepare has succeeded in full. Until then the owned images are passed
    // to the effects as undefined.
    bool prepared_once = false;
    // Together with dispatched and last_frame_id this forms the pending state: a frame may be
    // dispatched when it is prepared, not yet dispatched and has the same id.
    bool prepared = false;
    bool dispatched = false;
    u64 last_frame_id = 0;
    FfxVkPortableExtent2D last_render_size{};
    // The image handle that optical flow ran on. The dispatch must interpolate from the same
    // image, or the flow vectors would describe a different picture.
    VkImage last_source = VK_NULL_HANDLE;
    // The reset request of the last prepare, kept so that the dispatch of that frame also resets
    // even if its own record does not ask for it.
    bool last_reset = false;
    // Held by prepare, dispatch and destroy while they use the effects and the frame fields above.
    std::mutex mutex;
};

namespace {

// Debug names by index. The order must match the descriptions list in CreateOwnedImages and the
// fixed indices 0 to 4 into owned that prepare and dispatch use.
constexpr std::array<const wchar_t*, 5> kFrameGenerationOwnedNames{
    L"portable FSR3 optical-flow vector",
    L"portable FSR3 optical-flow scene change",
    L"portable FSR3 FI dilated depth",
    L"portable FSR3 FI dilated motion vectors",
    L"portable FSR3 FI reconstructed previous depth",
};

constexpr VkImageUsageFlags kSourceUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kOutputUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// The create flags in the interpolation effect's positions: debug checking
// stays, the colour and motion-vector bits move up by three, the depth bits
// down by three; exposure and dynamic resolution are not its business.
FfxUInt32 InterpolationFlags(u32 flags) {
    // Example without debug checking: flags 0x0A has bits 1 and 3 set. Bit 1 moves to bit 4 (0x10)
    // and bit 3 moves to bit 0 (0x01), which gives 0x11. The shift binds tighter than the mask, so
    // the last term is (flags >> 3) & 3.
    return (flags & FFX_VK_PORTABLE_DEBUG_CHECKING) | (flags & 0x7u) << 3 | (flags >> 3 & 0x3u);
}

// Passes 1 and 2 through and turns other values into 0. The validators already refuse values above
// 2, so in prepare and dispatch the fallback just covers 0 itself.
int TransferFunction(u32 value) {
    return value == 1 || value == 2 ? static_cast<int>(value) : 0;
}

// Tests null before reading the size. A larger structSize is accepted, so a caller may hand in a
// longer record. The other fields must not be read until this has returned true.
bool CreateRecordUsable(const FfxVkPortableFrameGenerationCreateInfo* info) {
    return info != nullptr && info->structSize >= kFrameGenerationCreateSize;
}

u64 LuminanceIssues(float minimum, float maximum, u32 transfer_function) {
    // Written as !(minimum < maximum) so that a NaN on either side also counts as an issue. Equal
    // values fail too: 0 to 0 is refused, 0 to 1000 passes.
    return minimum < 0.0f || !(minimum < maximum) || transfer_function > 2
               ? FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE
               : 0;
}

// Stricter than ImageIssues in that the format must be exactly the one given at creation and the
// image must have a single layer. It may be larger than the wanted size. The usage test needs each
// wanted bit: an image with storage but no sampled usage fails against kOutputUsage.
bool ValidImage(const FfxVkPortableImage& image, u32 format, FfxVkPortableExtent2D size,
                VkImageUsageFlags usage) {
    return image.structSize >= kImageSize && image.image != VK_NULL_HANDLE &&
           image.format == format && image.width >= size.width && image.height >= size.height &&
           image.mipLevels != 0 && image.arrayLayers == 1 && (image.usage & usage) == usage;
}

// Prefers the image without HUD when one is given. Validation and dispatch both choose through
// this function, so they look at the same image. The returned reference points into the caller's
// record.
const FfxVkPortableImage& InterpolationSource(const FfxVkPortableFrameGenerationDispatchInfo& info) {
    return info.hudlessColor.image != VK_NULL_HANDLE ? info.hudlessColor : info.presentColor;
}

// Also cleans up a half-built context after a failed creation, which is why each effect is guarded
// by its flag. It carries on after an error, so the remaining parts are still released, and
// returns the first error met.
FfxErrorCode ReleaseAll(FfxVkPortableFrameGenerationContext* context) {
    FfxErrorCode first_error = FFX_OK;
    if (context->interpolation_created) {
        first_error = ffxFrameInterpolationContextDestroy(&context->interpolation);
        context->interpolation_created = false;
    }
    if (context->optical_flow_created) {
        const FfxErrorCode result = ffxOpticalflowContextDestroy(&context->optical_flow);
        if (first_error == FFX_OK) {
            first_error = result;
        }
        context->optical_flow_created = false;
    }
    // Images and backends go after the effects, since the effects were created on those backends.
    // The device record in the context must still be intact here.
    for (OwnedImage& image : context->owned) {
        DestroyOwnedImage(context->device, image);
    }
    FreeBackendState(context->optical_flow_backend);
    FreeBackendState(context->interpolation_backend);
    return first_error;
}

s32 CreateEffects(FfxVkPortableFrameGenerationContext& context) {
    const FfxVkPortableFrameGenerationCreateInfo& info = context.create;
    bool backend_created = false;
    // The backend interface is left empty here and filled inside the callback, because the effect
    // has to be created with the tracked interface that CreateTracked passes in, not with the one
    // stored in the context.
    FfxOpticalflowContextDescription optical_flow{
        .backendInterface = {},
        .flags = 0,
        .resolution = {info.displaySize.width, info.displaySize.height},
    };
    FfxErrorCode result = CreateTracked(
        context.optical_flow_backend.backend_interface, backend_created,
        [&](const FfxInterface& tracked) {
            optical_flow.backendInterface = tracked;
            return ffxOpticalflowContextCreate(&context.optical_flow, &optical_flow);
        });
    // Recorded before the result is looked at. If creation failed after the backend context was
    // made, ReleaseAll must still destroy the effect.
    context.optical_flow_created = backend_created;
    if (result != FFX_OK) {
        return MapResult(result);
    }
    FfxFrameInterpolationContextDescription interpolation{
        .backendInterface = {},
        .flags = InterpolationFlags(info.flags),
        .maxRenderSize = {info.maxRenderSize.width, info.maxRenderSize.height},
        .displaySize = {info.displaySize.width, info.displaySize.height},
        .outputFormat = ffxGetSurfaceFormatVK(static_cast<VkFormat>(info.outputFormat)),
        .sourceFormat = ffxGetSurfaceFormatVK(static_cast<VkFormat>(info.sourceFormat)),
    };
    result = CreateTracked(context.interpolation_backend.backend_interface, backend_created,
                           [&](const FfxInterface& tracked) {
                               interpolation.backendInterface = tracked;
                               return ffxFrameInterpolationContextCreate(&context.interpolation,
                                                                         &interpolation);
                           });
    context.interpolation_created = backend_created;
    return MapResult(result);
}

// Needs both effects to exist, because they are asked for the descriptions of the images they
// share. On failure the images already made stay in owned, where the caller's ReleaseAll finds
// them.
s32 CreateOwnedImages(FfxVkPortableFrameGenerationContext& context) {
    FfxOpticalflowSharedResourceDescriptions optical_flow{};
    FfxFrameInterpolationSharedResourceDescriptions interpolation{};
    FfxErrorCode result =
        ffxOpticalflowGetSharedResourceDescriptions(&context.optical_flow, &optical_flow);
    if (result == FFX_OK) {
        result = ffxFrameInterpolationGetSharedResourceDescriptions(&context.interpolation,
                                                                    &interpolation);
    }
    if (result != FFX_OK) {
        return MapResult(result);
    }
    // The position here decides the index in owned: 0 and 1 come from optical flow, 2 to 4 from
    // interpolation. Reordering this list alone would hand the effects the wrong images.
    const std::array descriptions{&optical_flow.opticalFlowVector, &optical_flow.opticalFlowSCD,
                                  &interpolation.dilatedDepth,
                                  &interpolation.dilatedMotionVectors,
                                  &interpolation.reconstructedPrevDepth};
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        if (const s32 code = CreateOwnedImage(context.device, *descriptions[i], kFrameGenerationOwnedNames[i],
                                              context.owned[i]);
            code != FFX_VK_PORTABLE_OK) {
            return code;
        }
    }
    return FFX_VK_PORTABLE_OK;
}

} // namespace

extern "C" {

// Returns a mask of issue bits, with 0 meaning none were found. A null or short record returns at
// once, since its fields cannot be read; otherwise the issues are collected together. The flag
// range and format support are checked in context creation instead.
uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo) {
    if (!CreateRecordUsable(createInfo)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    const FfxVkPortableFrameGenerationCreateInfo& info = *createInfo;
    u64 issues = 0;
    if (info.maxRenderSize.width == 0 || info.maxRenderSize.height == 0 ||
        info.displaySize.width == 0 || info.displaySize.height == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // Either axis is enough to raise the issue: a maximum render size of 1280x1440 with a display
    // size of 1920x1080 fails on height alone.
    if (info.displaySize.width < info.maxRenderSize.width ||
        info.displaySize.height < info.maxRenderSize.height) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    if (info.sourceFormat == VK_FORMAT_UNDEFINED || info.outputFormat == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED;
    }
    return issues;
}

// Starts from the issues of the creation record, so a bad creation record makes the prepare record
// fail too. The interpolation source parameter is ignored here; the prepare call checks that image
// itself with ValidImage.
uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    const FfxVkPortableFrameGenerationPrepareInfo* prepareInfo, const FfxVkPortableImage*) {
    u64 issues = ffxVkPortableValidateFrameGenerationCreateInfo(createInfo);
    if (prepareInfo == nullptr || prepareInfo->structSize < kFrameGenerationPrepareSize) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The checks below read the size limit and the depth flag from the creation record, so they
    // cannot run without a usable one.
    if (!CreateRecordUsable(createInfo)) {
        return issues;
    }
    const FfxVkPortableFrameGenerationPrepareInfo& info = *prepareInfo;
    const FfxVkPortableExtent2D limit = createInfo->maxRenderSize;
    if (info.commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (info.renderSize.width == 0 || info.renderSize.height == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    if (info.renderSize.width > limit.width || info.renderSize.height > limit.height) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    // Depth and motion vectors need to cover just the render size of this frame, not the maximum
    // render size given at creation.
    const ImageRule input{true, info.renderSize.width, info.renderSize.height,
                          VK_IMAGE_USAGE_SAMPLED_BIT};
    issues |= ImageIssues(info.depth, input) | ImageIssues(info.motionVectors, input);
    const float values[] = {info.jitterOffset[0],      info.jitterOffset[1],
                            info.motionVectorScale[0], info.motionVectorScale[1],
                            info.frameTimeMs,          info.minLuminance,
                            info.maxLuminance};
    for (const float value : values) {
        if (!Finite(value)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    // The negated comparison also catches NaN, which therefore raises both the non-finite and the
    // frame-time issue.
    if (!(info.frameTimeMs > 0.0f)) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    issues |= LuminanceIssues(info.minLuminance, info.maxLuminance, info.transferFunction);
    issues |= CameraIssues(info.cameraNear, info.cameraFar, info.cameraFovVertical,
                           info.viewSpaceToMetersFactor,
                           (createInfo->flags & FFX_VK_PORTABLE_DEPTH_INFINITE) != 0);
    return issues;
}

uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatchInfo) {
    u64 issues = ffxVkPortableValidateFrameGenerationCreateInfo(createInfo);
    if (dispatchInfo == nullptr || dispatchInfo->structSize < kFrameGenerationDispatchSize) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    if (!CreateRecordUsable(createInfo)) {
        return issues;
    }
    const FfxVkPortableFrameGenerationDispatchInfo& info = *dispatchInfo;
    const FfxVkPortableExtent2D display = info.displaySize;
    if (info.commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (display.width == 0 || display.height == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // A display size smaller than the one given at creation passes here, but the images must still
    // cover the full creation size when the dispatch is recorded.
    if (display.width > createInfo->displaySize.width ||
        display.height > createInfo->displaySize.height) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    issues |= ImageIssues(InterpolationSource(info),
                          {true, display.width, display.height, kSourceUsage});
    issues |= ImageIssues(info.output, {true, display.width, display.height, kOutputUsage});
    // The distortion field is optional and has no minimum size, so leaving its image at 0 adds no
    // issue.
    issues |= ImageIssues(info.distortionField, {false, 0, 0, VK_IMAGE_USAGE_SAMPLED_BIT});
    // Negative offsets are tested first, because casting one to u64 would give a huge number. The
    // sums are made in 64 bits so that they cannot wrap. With a display width of 1920, left 100
    // and width 1820 just fit, while width 1821 is refused.
    if (info.rectLeft < 0 || info.rectTop < 0 || info.rectWidth == 0 || info.rectHeight == 0 ||
        static_cast<u64>(info.rectLeft) + info.rectWidth > display.width ||
        static_cast<u64>(info.rectTop) + info.rectHeight > display.height) {
        issues |= FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT;
    }
    if (!Finite(info.frameTimeMs) || !Finite(info.minLuminance) || !Finite(info.maxLuminance)) {
        issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
    }
    if (!(info.frameTimeMs > 0.0f)) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    issues |= LuminanceIssues(info.minLuminance, info.maxLuminance, info.transferFunction);
    issues |= CameraIssues(info.cameraNear, info.cameraFar, info.cameraFovVertical,
                           info.viewSpaceToMetersFactor,
                           (createInfo->flags & FFX_VK_PORTABLE_DEPTH_INFINITE) != 0);
    return issues;
}

int32_t ffxVkPortableFrameGenerationContextCreate(
    const FfxVkPortableDeviceInfo* deviceInfo,
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    FfxVkPortableFrameGenerationContext** context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    *context = nullptr;
    if (createInfo == nullptr || deviceInfo == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    // The sizes are checked before other fields are read, and the copies further down rely on the
    // records being at least this long.
    if (deviceInfo->structSize < kDeviceInfoSize ||
        createInfo->structSize < kFrameGenerationCreateSize) {
        return FFX_VK_PORTABLE_STRUCT_TOO_SMALL;
    }
    if (deviceInfo->physicalDevice == VK_NULL_HANDLE || deviceInfo->device == VK_NULL_HANDLE ||
        deviceInfo->getDeviceProcAddr == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (ffxVkPortableValidateFrameGenerationCreateInfo(createInfo) != 0 ||
        createInfo->flags > kMaxCreateFlags ||
        ffxGetSurfaceFormatVK(static_cast<VkFormat>(createInfo->sourceFormat)) ==
            FFX_SURFACE_FORMAT_UNKNOWN ||
        ffxGetSurfaceFormatVK(static_cast<VkFormat>(createInfo->outputFormat)) ==
            FFX_SURFACE_FORMAT_UNKNOWN) {
        return FFX_VK_PORTABLE_INVALID;
    }
    FfxVkPortableDeviceCapabilities capabilities{};
    capabilities.structSize = kCapabilitiesSize;
    if (const s32 code = QueryCapabilities(deviceInfo->physicalDevice, capabilities);
        code != FFX_VK_PORTABLE_OK) {
        return code;
    }
    if (!capabilities.upscaleSupported) {
        return FFX_VK_PORTABLE_UNSUPPORTED;
    }

    // From here on a failure has to go through ReleaseAll and delete. The members' default values
    // make that possible at each stage, as the created flags start out false.
    auto* created = new (std::nothrow) FfxVkPortableFrameGenerationContext;
    if (created == nullptr) {
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    }
    std::memcpy(&created->device, deviceInfo, kDeviceInfoSize);
    std::memcpy(&created->create, createInfo, kFrameGenerationCreateSize);
    // Each step depends on the one before: effects need their backends, and owned images need the
    // effects' descriptions. The first failing code skips the remaining steps.
    s32 code = CreateBackendState(created->device, created->optical_flow_backend);
    if (code == FFX_VK_PORTABLE_OK) {
        code = CreateBackendState(created->device, created->interpolation_backend);
    }
    if (code == FFX_VK_PORTABLE_OK) {
        code = CreateEffects(*created);
    }
    if (code == FFX_VK_PORTABLE_OK) {
        code = CreateOwnedImages(*created);
    }
    if (code != FFX_VK_PORTABLE_OK) {
        // The release result is dropped on purpose of reporting the creation error, which is the
        // code the caller receives.
        ReleaseAll(created);
        delete created;
        return code;
    }
    *context = created;
    return FFX_VK_PORTABLE_OK;
}

// Records optical flow and then the interpolation's prepare step into the caller's command buffer,
// and marks the frame as pending. The source must have the creation format and cover the full
// display size.
int32_t ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepareInfo,
    const FfxVkPortableImage* interpolationSource) {
    if (context == nullptr || prepareInfo == nullptr || interpolationSource == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (!HasTag(context, kFrameGenerationTag) || !context->optical_flow_created ||
        !context->interpolation_created ||
        ffxVkPortableValidateFrameGenerationPrepareInfo(&context->create, prepareInfo,
                                                        interpolationSource) != 0 ||
        !ValidImage(*interpolationSource, context->create.sourceFormat,
                    context->create.displaySize, kSourceUsage)) {
        return FFX_VK_PORTABLE_INVALID;
    }
    const FfxVkPortableFrameGenerationPrepareInfo& info = *prepareInfo;
    std::scoped_lock lock{context->mutex};
    // Taken once for both effects. If optical flow succeeds but the interpolation step fails,
    // prepared_once stays false and the next prepare passes the images as undefined again.
    const bool undefined = !context->prepared_once;
    const FfxCommandList command_list = ffxGetCommandListVK(info.commandBuffer);
    const FfxOpticalflowDispatchDescription optical_flow{
        .commandList = command_list,
        .color = ToResource(*interpolationSource, L"portable FSR3 FI interpolation source"),
        .opticalFlowVector = OwnedResource(context->owned[0], undefined),
        .opticalFlowSCD = OwnedResource(context->owned[1], undefined),
        .reset = info.reset != 0,
        .backbufferTransferFunction = TransferFunction(info.transferFunction),
        .minMaxLuminance = {info.minLuminance, info.maxLuminance},
    };
    FfxErrorCode result = ffxOpticalflowContextDispatch(&context->optical_flow, &optical_flow);
    if (result != FFX_OK) {
        return MapResult(result);
    }
    FfxFrameInterpolationPrepareDescription prepare{
        .commandList = command_list,
        .renderSize = {info.renderSize.width, info.renderSize.height},
        .jitterOffset = {info.jitterOffset[0], info.jitterOffset[1]},
        .motionVectorScale = {info.motionVectorScale[0], info.motionVectorScale[1]},
        .frameTimeDelta = info.frameTimeMs,
        .cameraNear = info.cameraNear,
        .cameraFar = info.cameraFar,
        .viewSpaceToMetersFactor = info.viewSpaceToMetersFactor,
        .cameraFovAngleVertical = info.cameraFovVertical,
        .depth = ToResource(info.depth, L"portable FSR3 FI depth"),
        .motionVectors = ToResource(info.motionVectors, L"portable FSR3 FI motion vectors"),
        .frameID = info.frameId,
        .dilatedDepth = OwnedResource(context->owned[2], undefined),
        .dilatedMotionVectors = OwnedResource(context->owned[3], undefined),
        .reconstructedPrevDepth = OwnedResource(context->owned[4], undefined),
        .extension = {},
    };
    // The byte count comes from the destination array, so the extension field of the caller's
    // record must be at least that large.
    std::memcpy(prepare.extension, info.extension, sizeof(prepare.extension));
    result = ffxFrameInterpolationPrepare(&context->interpolation, &prepare);
    if (result != FFX_OK) {
        return MapResult(result);
    }
    // Reached when both effects have succeeded. Preparing again before a dispatch replaces the
    // pending frame: after preparing 7 and then 8, a dispatch for 7 is refused.
    context->prepared_once = true;
    context->prepared = true;
    context->dispatched = false;
    context->last_frame_id = info.frameId;
    context->last_render_size = info.renderSize;
    context->last_source = interpolationSource->image;
    context->last_reset = info.reset != 0;
    return FFX_VK_PORTABLE_OK;
}

int32_t ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatchInfo) {
    if (context == nullptr || dispatchInfo == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (!HasTag(context, kFrameGenerationTag) || !context->interpolation_created ||
        ffxVkPortableValidateFrameGenerationDispatchInfo(&context->create, dispatchInfo) != 0) {
        return FFX_VK_PORTABLE_INVALID;
    }
    const FfxVkPortableFrameGenerationDispatchInfo& info = *dispatchInfo;
    const FfxVkPortableFrameGenerationCreateInfo& create = context->create;
    std::scoped_lock lock{context->mutex};
    const FfxVkPortableImage& source = InterpolationSource(info);
    // Allows one successful dispatch per prepare. After preparing frame 7, a dispatch for 8 is
    // refused, and so is a second one for 7.
    const bool pending = context->prepared && !context->dispatched &&
                         context->last_frame_id == info.frameId;
    // The present image is checked separately because the source may be the HUD-less one, in which
    // case the source checks say nothing about it.
    if (!pending ||
        !ValidImage(source, create.sourceFormat, create.displaySize, kSourceUsage) ||
        source.image != context->last_source ||
        !ValidImage(info.presentColor, create.sourceFormat, create.displaySize, kSourceUsage) ||
        !ValidImage(info.output, create.outputFormat, create.displaySize, kOutputUsage)) {
        return FFX_VK_PORTABLE_INVALID;
    }
    const OwnedImage& flow = context->owned[0];
    // The render size comes from the prepare, as the dispatch record is not asked for it. Owned
    // images are passed as defined, since a pending frame means a prepare has succeeded. The flow
    // scale is one over the display size, so a width of 1920 gives about 0.00052.
    const FfxFrameInterpolationDispatchDescription description{
        .commandList = ffxGetCommandListVK(info.commandBuffer),
        .displaySize = {info.displaySize.width, info.displaySize.height},
        .renderSize = {context->last_render_size.width, context->last_render_size.height},
        .currentBackBuffer = ToResource(info.presentColor, L"portable FSR3 FI present color"),
        .currentBackBuffer_HUDLess = ToResource(info.hudlessColor, L"portable FSR3 FI HUDless color"),
        .output = ToResource(info.output, L"portable FSR3 FI output"),
        .interpolationRect = {info.rectLeft, info.rectTop, static_cast<s32>(info.rectWidth),
                              static_cast<s32>(info.rectHeight)},
        .opticalFlowVector = OwnedResource(flow, false),
        .opticalFlowSceneChangeDetection = OwnedResource(context->owned[1], false),
        .opticalFlowBufferSize = {flow.description.width, flow.description.height},
        .opticalFlowScale = {1.0f / static_cast<float>(info.displaySize.width),
                             1.0f / static_cast<float>(info.displaySize.height)},
        .opticalFlowBlockSize = static_cast<int>(kFfxOpticalflowBlockSize),
        .frameTimeDelta = info.frameTimeMs,
        .reset = info.reset != 0 || context->last_reset,
        .cameraNear = info.cameraNear,
        .cameraFar = info.cameraFar,
        .cameraFovAngleVertical = info.cameraFovVertical,
        .viewSpaceToMetersFactor = info.viewSpaceToMetersFactor,
        .backBufferTransferFunction = TransferFunction(info.transferFunction),
        .minMaxLuminance = {info.minLuminance, info.maxLuminance},
        .frameID = info.frameId,
        .dilatedDepth = OwnedResource(context->owned[2], false),
        .dilatedMotionVectors = OwnedResource(context->owned[3], false),
        .reconstructedPrevDepth = OwnedResource(context->owned[4], false),
        .distortionField = ToResource(info.distortionField, L"portable FSR3 FI distortion field"),
    };
    const FfxErrorCode result = ffxFrameInterpolationDispatch(&context->interpolation,
                                                              &description);
    // A failed dispatch leaves the frame pending, so the same frame id can be tried again without
    // a new prepare.
    if (result == FFX_OK) {
        context->dispatched = true;
    }
    return MapResult(result);
}

// Null counts as success. Otherwise the context is deleted even when an effect reports an error,
// so the caller must not use the handle again after an error from the release.
int32_t ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (!HasTag(context, kFrameGenerationTag)) {
        return FFX_VK_PORTABLE_INVALID;
    }
    FfxErrorCode result = FFX_OK;
    {
        // The inner scope ends the lock before the delete. The mutex is a member of the context,
        // and unlocking it afterwards would touch freed memory.
        std::scoped_lock lock{context->mutex};
        context->tag = 0;
        result = ReleaseAll(context);
    }
    delete context;
    return MapResult(result);
}

} // extern "C"
