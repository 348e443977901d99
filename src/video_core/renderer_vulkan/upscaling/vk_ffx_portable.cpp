// The upscale half of the portable FidelityFX interface: one FSR 3.1
// context per size and flag combination, with the three images FSR 3.1
// keeps between frames.

#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_fsr3upscaler.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable_common.h"

using namespace Vulkan::FfxPortable;

// "FSR3VKCT" read as a big-endian number.
constexpr u64 kUpscaleTag = 0x46535233564B4354ull;

// What the opaque handle of the C interface points to. The tag marks a live context and is tested
// before the other members are used. `create` keeps the limits every dispatch is validated
// against, `created` says whether fsr3 has something to destroy, and `dispatched_once` says
// whether the owned images have contents yet. The mutex serialises the calls that use fsr3 after
// creation.
struct FfxVkPortableUpscaleContext {
    u64 tag = kUpscaleTag;
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo create{};
    BackendState backend;
    FfxFsr3UpscalerContext fsr3{};
    bool created = false;
    std::array<OwnedImage, 3> owned;
    bool dispatched_once = false;
    std::mutex mutex;
};

namespace {

// Index i names owned[i]. The same order is used by the descriptions in CreateOwnedImages and by
// the three owned resources in the dispatch, so all of them must change together.
constexpr std::array<const wchar_t*, 3> kUpscaleOwnedNames{
    L"portable FSR3 dilated depth",
    L"portable FSR3 dilated motion vectors",
    L"portable FSR3 reconstructed previous depth",
};

// The callback given to FSR when debug checking is on. Any type other than an error is printed as
// a warning, and a null message is replaced by a placeholder.
void PrintMessage(FfxUInt32 type, const wchar_t* message) {
    std::fprintf(stderr, "%ls%ls\n",
                 type == FFX_MESSAGE_TYPE_ERROR ? L"portable FSR3 error: "
                                                : L"portable FSR3 warning: ",
                 message != nullptr ? message : L"(no message)");
}

// Goes over all three slots, including those that a creation which stopped early never filled.
void ReleaseOwned(FfxVkPortableUpscaleContext& context) {
    for (OwnedImage& image : context.owned) {
        DestroyOwnedImage(context.device, image);
    }
}

// Frees what creation made when it cannot finish.
void Abandon(FfxVkPortableUpscaleContext* context) {
    // The FSR context goes first, because it works through the backend and must be destroyed while
    // that still exists. The flag is false when creation failed before there was anything to
    // destroy.
    if (context->created) {
        ffxFsr3UpscalerContextDestroy(&context->fsr3);
    }
    ReleaseOwned(*context);
    FreeBackendState(context->backend);
    delete context;
}

// Makes the images FSR expects its caller to keep. Their descriptions come from the FSR context
// itself, so that context must exist first. On failure the images made so far stay in `owned`, and
// the caller releases them through Abandon.
s32 CreateOwnedImages(FfxVkPortableUpscaleContext& context) {
    FfxFsr3UpscalerSharedResourceDescriptions shared{};
    const FfxErrorCode result =
        ffxFsr3UpscalerGetSharedResourceDescriptions(&context.fsr3, &shared);
    if (result != FFX_OK) {
        return MapResult(result);
    }
    const std::array descriptions{&shared.dilatedDepth, &shared.dilatedMotionVectors,
                                  &shared.reconstructedPrevNearestDepth};
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        if (const s32 code = CreateOwnedImage(context.device, *descriptions[i], kUpscaleOwnedNames[i],
                                              context.owned[i]);
            code != FFX_VK_PORTABLE_OK) {
            return code;
        }
    }
    return FFX_VK_PORTABLE_OK;
}

// A size equal to the maximum passes; one axis over it is enough to fail.
bool Exceeds(u32 width, u32 height, u32 max_width, u32 max_height) {
    return width > max_width || height > max_height;
}

} // namespace

extern "C" {

int32_t ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                             FfxVkPortableDeviceCapabilities* capabilities) {
    if (physicalDevice == VK_NULL_HANDLE || capabilities == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    // The caller fills in structSize. A smaller structure would be written past its end, while a
    // larger one is accepted.
    if (capabilities->structSize < kCapabilitiesSize) {
        return FFX_VK_PORTABLE_STRUCT_TOO_SMALL;
    }
    return QueryCapabilities(physicalDevice, *capabilities);
}

// Returns a set of issue bits, 0 for valid input. Null or a structure that is too small gives the
// struct-size bit alone, since no other field can be read then.
uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* createInfo) {
    if (createInfo == nullptr || createInfo->structSize < kUpscaleCreateSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    const FfxVkPortableUpscaleCreateInfo& info = *createInfo;
    u64 issues = 0;
    if (info.maxRenderWidth == 0 || info.maxRenderHeight == 0 || info.maxUpscaleWidth == 0 ||
        info.maxUpscaleHeight == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // Upscaling may not shrink either axis, but equal sizes are allowed. A render maximum of
    // 1920x1080 with an output maximum of 1280x720 sets this bit; a zero output width with a
    // nonzero render width sets both this bit and the zero-extent one.
    if (info.maxUpscaleWidth < info.maxRenderWidth ||
        info.maxUpscaleHeight < info.maxRenderHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return issues;
}

// Collects every issue it can find instead of stopping at the first, starting with those of the
// create info. It stops early only where a structure cannot be read.
uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const FfxVkPortableUpscaleCreateInfo* createInfo,
    const FfxVkPortableUpscaleDispatchInfo* dispatchInfo) {
    u64 issues = ffxVkPortableValidateUpscaleCreateInfo(createInfo);
    if (dispatchInfo == nullptr || dispatchInfo->structSize < kUpscaleDispatchSize) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The struct-size bit for this case is already in `issues` from the call above. Without
    // readable limits the dispatch cannot be checked any further.
    if (createInfo == nullptr || createInfo->structSize < kUpscaleCreateSize) {
        return issues;
    }
    const FfxVkPortableUpscaleCreateInfo& limits = *createInfo;
    const FfxVkPortableUpscaleDispatchInfo& info = *dispatchInfo;
    if (info.commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (info.renderWidth == 0 || info.renderHeight == 0 || info.upscaleWidth == 0 ||
        info.upscaleHeight == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // The render size may change from one dispatch to the next as long as it stays within the
    // maximum: with 1920x1080 as the limit, 1600x900 passes and 1921x1080 does not.
    if (Exceeds(info.renderWidth, info.renderHeight, limits.maxRenderWidth,
                limits.maxRenderHeight)) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    if (Exceeds(info.upscaleWidth, info.upscaleHeight, limits.maxUpscaleWidth,
                limits.maxUpscaleHeight)) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    // A rule holds whether the image is required, the size it has to cover and the usage it needs.
    // Inputs are measured against this dispatch's render size, not the maximum; the output must
    // allow storage because FSR writes it from compute shaders.
    const ImageRule input{true, info.renderWidth, info.renderHeight, VK_IMAGE_USAGE_SAMPLED_BIT};
    const ImageRule output{true, info.upscaleWidth, info.upscaleHeight,
                           VK_IMAGE_USAGE_STORAGE_BIT};
    const ImageRule optional{false, info.renderWidth, info.renderHeight,
                             VK_IMAGE_USAGE_SAMPLED_BIT};
    issues |= ImageIssues(info.color, input) | ImageIssues(info.depth, input) |
              ImageIssues(info.motionVectors, input) | ImageIssues(info.output, output);
    // Exposure is optional and has a size of 0x0 in its rule, so it is not tied to the render size
    // as the two masks are.
    issues |= ImageIssues(info.exposure, {false, 0, 0, VK_IMAGE_USAGE_SAMPLED_BIT}) |
              ImageIssues(info.reactive, optional) |
              ImageIssues(info.transparencyAndComposition, optional);

    const float values[] = {info.jitterOffset[0],      info.jitterOffset[1],
                            info.motionVectorScale[0], info.motionVectorScale[1],
                            info.frameTimeMs,          info.preExposure,
                            info.sharpness};
    for (const float value : values) {
        if (!Finite(value)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    // Written as a negated comparison so that NaN fails too. A NaN frame time sets both the
    // non-finite and the frame-time bit; positive infinity sets only the first. The pre-exposure
    // test works the same way.
    if (!(info.frameTimeMs > 0.0f)) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    if (!(info.preExposure > 0.0f)) {
        issues |= FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
    }
    // NaN passes both comparisons here and is reported by the finite check alone.
    if (info.sharpness < 0.0f || info.sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_SHARPNESS;
    }
    // Whether the depth range is infinite comes from the creation flags, as it is fixed for the
    // life of the context and is not a property of one dispatch.
    issues |= CameraIssues(info.cameraNear, info.cameraFar, info.cameraFovVertical,
                           info.viewSpaceToMetersFactor,
                           (limits.flags & FFX_VK_PORTABLE_DEPTH_INFINITE) != 0);
    return issues;
}

// Names one issue bit; the strings are static and must not be freed. A name's position in the
// table is its bit number, so new issues have to be added in bit order.
const char* ffxVkPortableValidationIssueName(uint64_t issue) {
    static constexpr const char* kNames[] = {
        "struct size",        "null handle",
        "zero extent",        "render size exceeds maximum",
        "output size exceeds maximum", "resource too small",
        "resource format undefined",   "resource usage",
        "non-finite value",   "frame time",
        "pre-exposure",       "sharpness",
        "camera",             "interpolation rectangle",
        "luminance range",
    };
    if (issue == 0) {
        return "none";
    }
    // Only a single bit matches. 4 is bit 2 and gives "zero extent", while the combination 5 gives
    // "unknown", so a caller with a full set has to ask bit by bit.
    for (std::size_t bit = 0; bit < std::size(kNames); ++bit) {
        if (issue == u64{1} << bit) {
            return kNames[bit];
        }
    }
    return "unknown";
}

// Checks the arguments, then builds the backend, the FSR context and the owned images in that
// order, since each step needs the one before. The output is cleared first and set only after the
// last step, so every failure past the first check leaves the caller with null.
int32_t ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                          const FfxVkPortableUpscaleCreateInfo* createInfo,
                                          FfxVkPortableUpscaleContext** context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    *context = nullptr;
    if (createInfo == nullptr || deviceInfo == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (deviceInfo->structSize < kDeviceInfoSize || createInfo->structSize < kUpscaleCreateSize) {
        return FFX_VK_PORTABLE_STRUCT_TOO_SMALL;
    }
    if (deviceInfo->physicalDevice == VK_NULL_HANDLE || deviceInfo->device == VK_NULL_HANDLE ||
        deviceInfo->getDeviceProcAddr == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    // The individual issues are not passed on. A caller that wants them has to call the validation
    // function itself.
    if (ffxVkPortableValidateUpscaleCreateInfo(createInfo) != 0 ||
        createInfo->flags > kMaxCreateFlags) {
        return FFX_VK_PORTABLE_INVALID;
    }
    // Filled in as an outside caller would have to do it, with the structure's size.
    FfxVkPortableDeviceCapabilities capabilities{};
    capabilities.structSize = kCapabilitiesSize;
    if (const s32 code = QueryCapabilities(deviceInfo->physicalDevice, capabilities);
        code != FFX_VK_PORTABLE_OK) {
        return code;
    }
    // The value has to be exactly 1; other nonzero values are refused as well.
    if (!capabilities.upscaleSupported || deviceInfo->upscaleContext != 1) {
        return FFX_VK_PORTABLE_UNSUPPORTED;
    }

    // The nothrow form turns a failed allocation into an error code, because an exception must not
    // leave through the C interface.
    auto* created = new (std::nothrow) FfxVkPortableUpscaleContext;
    if (created == nullptr) {
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    }
    // Copies only the sizes known here, even if the caller's structures are larger. The context
    // keeps its own copies, so the caller may drop both structures after the call.
    std::memcpy(&created->device, deviceInfo, kDeviceInfoSize);
    std::memcpy(&created->create, createInfo, kUpscaleCreateSize);
    // Neither the FSR context nor an owned image exists at this point, so a plain delete is enough
    // where later failures need Abandon.
    if (const s32 code = CreateBackendState(created->device, created->backend);
        code != FFX_VK_PORTABLE_OK) {
        delete created;
        return code;
    }

    // The low seven flag bits reach FSR unchanged, so they must keep the values FSR gives them.
    // Debug checking is translated to FSR's own flag instead, and it also decides whether messages
    // are printed.
    const u32 flags = createInfo->flags;
    const bool debug = (flags & FFX_VK_PORTABLE_DEBUG_CHECKING) != 0;
    FfxFsr3UpscalerContextDescription description{
        .flags = (flags & 0x7Fu) | (debug ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0u),
        .maxRenderSize = {createInfo->maxRenderWidth, createInfo->maxRenderHeight},
        .maxUpscaleSize = {createInfo->maxUpscaleWidth, createInfo->maxUpscaleHeight},
        .fpMessage = debug ? PrintMessage : nullptr,
        .backendInterface = {},
    };
    // FSR creation can fail after its backend context was already made. CreateTracked passes in an
    // interface that notes this in `backend_created`, which is why the description receives its
    // interface only inside the lambda.
    bool backend_created = false;
    const FfxErrorCode result = CreateTracked(
        created->backend.backend_interface, backend_created,
        [&](const FfxInterface& tracked) {
            description.backendInterface = tracked;
            return ffxFsr3UpscalerContextCreate(&created->fsr3, &description);
        });
    if (result != FFX_OK) {
        // Makes Abandon destroy the FSR context only if the failed call got far enough to leave
        // something behind.
        created->created = backend_created;
        Abandon(created);
        return MapResult(result);
    }
    // Set before the images are made, so that Abandon also destroys the FSR context if one of them
    // fails.
    created->created = true;
    if (const s32 code = CreateOwnedImages(*created); code != FFX_VK_PORTABLE_OK) {
        Abandon(created);
        return code;
    }
    *context = created;
    return FFX_VK_PORTABLE_OK;
}

// Reports FSR's own figures for its context. `usage` is written only on success.
int32_t ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                  FfxVkPortableMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (usage->structSize < kMemoryUsageSize) {
        return FFX_VK_PORTABLE_STRUCT_TOO_SMALL;
    }
    if (!HasTag(context, kUpscaleTag) || !context->created) {
        return FFX_VK_PORTABLE_INVALID;
    }
    std::scoped_lock lock{context->mutex};
    FfxEffectMemoryUsage effect_usage{};
    const FfxErrorCode result = ffxFsr3UpscalerContextGetGpuMemoryUsage(&context->fsr3,
                                                                        &effect_usage);
    if (result != FFX_OK) {
        return MapResult(result);
    }
    usage->totalBytes = effect_usage.totalUsageInBytes;
    usage->aliasableBytes = effect_usage.aliasableUsageInBytes;
    return FFX_VK_PORTABLE_OK;
}

// Records one upscale into the caller's command buffer; submitting it is left to the caller.
// Invalid input is refused before anything is recorded.
int32_t ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatchInfo) {
    if (context == nullptr || dispatchInfo == nullptr) {
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    }
    if (dispatchInfo->structSize < kUpscaleDispatchSize) {
        return FFX_VK_PORTABLE_STRUCT_TOO_SMALL;
    }
    // The order matters: the tag is tested before `created` and the stored limits are read from
    // the context.
    if (!HasTag(context, kUpscaleTag) || !context->created ||
        ffxVkPortableValidateUpscaleDispatchInfo(&context->create, dispatchInfo) != 0) {
        return FFX_VK_PORTABLE_INVALID;
    }
    const FfxVkPortableUpscaleDispatchInfo& info = *dispatchInfo;
    std::scoped_lock lock{context->mutex};
    // True until a dispatch has succeeded. The owned images have no contents before that, and
    // their resources are described to FSR accordingly.
    const bool undefined = !context->dispatched_once;
    // owned[0], owned[1] and owned[2] are dilated depth, dilated motion and reconstructed depth,
    // the order in which CreateOwnedImages filled them. The integer switches of the C interface
    // become bools by comparison with 0.
    const FfxFsr3UpscalerDispatchDescription description{
        .commandList = ffxGetCommandListVK(info.commandBuffer),
        .color = ToResource(info.color, L"portable FSR3 color"),
        .depth = ToResource(info.depth, L"portable FSR3 depth"),
        .motionVectors = ToResource(info.motionVectors, L"portable FSR3 motion vectors"),
        .exposure = ToResource(info.exposure, L"portable FSR3 exposure"),
        .reactive = ToResource(info.reactive, L"portable FSR3 reactive mask"),
        .transparencyAndComposition = ToResource(
            info.transparencyAndComposition, L"portable FSR3 transparency and composition mask"),
        .dilatedDepth = OwnedResource(context->owned[0], undefined),
        .dilatedMotionVectors = OwnedResource(context->owned[1], undefined),
        .reconstructedPrevNearestDepth = OwnedResource(context->owned[2], undefined),
        .output = ToResource(info.output, L"portable FSR3 output"),
        .jitterOffset = {info.jitterOffset[0], info.jitterOffset[1]},
        .motionVectorScale = {info.motionVectorScale[0], info.motionVectorScale[1]},
        .renderSize = {info.renderWidth, info.renderHeight},
        .upscaleOutputSize = {info.upscaleWidth, info.upscaleHeight},
        .enableSharpening = info.enableSharpening != 0,
        .sharpness = info.sharpness,
        .frameTimeDelta = info.frameTimeMs,
        .preExposure = info.preExposure,
        .reset = info.reset != 0,
        .cameraNear = info.cameraNear,
        .cameraFar = info.cameraFar,
        .cameraFovAngleVertical = info.cameraFovVertical,
        .viewSpaceToMetersFactor = info.viewSpaceToMetersFactor,
        .flags = 0,
    };
    const FfxErrorCode result = ffxFsr3UpscalerContextDispatch(&context->fsr3, &description);
    // After a failure the flag keeps its value, so a failed first dispatch leaves the next one to
    // treat the images as undefined again.
    if (result == FFX_OK) {
        context->dispatched_once = true;
    }
    return MapResult(result);
}

// Null is accepted and counts as success, as with free. A wrong tag is refused with nothing
// released.
int32_t ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (!HasTag(context, kUpscaleTag)) {
        return FFX_VK_PORTABLE_INVALID;
    }
    FfxErrorCode result = FFX_OK;
    {
        // The lock has its own scope because the mutex is a member of the context: it must be
        // unlocked before the delete below. The release order is the same as in Abandon.
        std::scoped_lock lock{context->mutex};
        context->tag = 0;
        if (context->created) {
            result = ffxFsr3UpscalerContextDestroy(&context->fsr3);
            context->created = false;
        }
        ReleaseOwned(*context);
        FreeBackendState(context->backend);
    }
    delete context;
    // An error from FSR is reported but does not stop the release, so the handle is gone whichever
    // code this returns and must not be passed in again.
    return MapResult(result);
}

} // extern "C"
