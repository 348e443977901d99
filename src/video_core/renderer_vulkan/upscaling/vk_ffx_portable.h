/*
 * Sets the C interface through which a program drives FidelityFX upscaling and frame generation on
 * its own Vulkan device. A caller can query what a physical device offers, check its records with
 * the validation functions, create a context from a device record and a create record, record work
 * into its own command buffers, and finally destroy the context. Upscaling takes one dispatch
 * record per call, while frame generation is split into a prepare record and a dispatch record
 * that each carry a frameId. The assertions at the end pin the byte layout, so a field can't be
 * moved or resized without the build stopping.
 */
#pragma once

// The portable FidelityFX interface: FSR 3.1 upscaling and frame generation
// behind plain versioned records. Every record begins with its own size in
// bytes (longer records are accepted, shorter ones refused); every function
// returns a result code or a set of validation issue bits. Exported with C
// linkage.

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
enum {
    // Zero is success and the failures are negative, so a caller can test for a value below zero.
    FFX_VK_PORTABLE_OK = 0,
    FFX_VK_PORTABLE_INVALID_ARGUMENT = -1,
    FFX_VK_PORTABLE_STRUCT_TOO_SMALL = -2,
    // Also stands for a Vulkan result with no closer match here, such as a lost device, and for
    // Vulkan entry points that could not be loaded.
    FFX_VK_PORTABLE_VULKAN_ERROR = -3,
    FFX_VK_PORTABLE_INVALID = -4,
    // Host and device memory exhaustion share this code; the caller can't tell which one ran out.
    FFX_VK_PORTABLE_OUT_OF_MEMORY = -5,
    // Covers a missing feature or format, and an image for which no permitted memory type exists.
    FFX_VK_PORTABLE_UNSUPPORTED = -6,
    FFX_VK_PORTABLE_FFX_ERROR = -7,
};

// Validation issue bits.
enum {
    // Issues are combined with OR, so one check can report several at once. A required image with
    // a null handle and zero width gives 2 | 32 = 34.
    FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE = 1u << 0,
    FFX_VK_PORTABLE_ISSUE_NULL_HANDLE = 1u << 1,
    FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT = 1u << 2,
    FFX_VK_PORTABLE_ISSUE_RENDER_SIZE = 1u << 3,
    FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE = 1u << 4,
    // Set for an image of zero width or height as well as for one below the minimum size its role
    // asks for.
    FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL = 1u << 5,
    FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED = 1u << 6,
    // Wider than usage flags alone: zero mip levels, a layer count other than 1, an empty aspect
    // mask and an unknown state value raise it too.
    FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE = 1u << 7,
    FFX_VK_PORTABLE_ISSUE_NON_FINITE = 1u << 8,
    FFX_VK_PORTABLE_ISSUE_FRAME_TIME = 1u << 9,
    FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE = 1u << 10,
    FFX_VK_PORTABLE_ISSUE_SHARPNESS = 1u << 11,
    FFX_VK_PORTABLE_ISSUE_CAMERA = 1u << 12,
    FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT = 1u << 13,
    FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE = 1u << 14,
};

// Create flags (bits 0 to 6 go to the upscaler unchanged).
enum {
    // Since bits 0 to 6 are passed on as they stand, their positions are tied to the upscaler's
    // own flags and must not be renumbered.
    FFX_VK_PORTABLE_HIGH_DYNAMIC_RANGE = 1u << 0,
    FFX_VK_PORTABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1u << 1,
    FFX_VK_PORTABLE_MOTION_VECTORS_WITH_JITTER = 1u << 2,
    FFX_VK_PORTABLE_DEPTH_INVERTED = 1u << 3,
    FFX_VK_PORTABLE_DEPTH_INFINITE = 1u << 4,
    FFX_VK_PORTABLE_AUTO_EXPOSURE = 1u << 5,
    FFX_VK_PORTABLE_DYNAMIC_RESOLUTION = 1u << 6,
    // Bit 7 lies outside the passed-on range, whose mask is 0x7F, so it is a flag of this
    // interface and not of the upscaler.
    FFX_VK_PORTABLE_DEBUG_CHECKING = 1u << 7,
};

// Image states: what the caller last did with an image.
enum {
    // The state values index a conversion table in vk_ffx_portable_common.cpp; adding or
    // reordering one means changing that table and its upper limit as well. This value becomes the
    // common state plus an extra flag marking the resource as undefined.
    FFX_VK_PORTABLE_STATE_UNDEFINED = 0,
    FFX_VK_PORTABLE_STATE_GENERIC_READ = 1,
    FFX_VK_PORTABLE_STATE_COMPUTE_READ = 2,
    FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS = 3,
    FFX_VK_PORTABLE_STATE_COPY_SOURCE = 4,
    FFX_VK_PORTABLE_STATE_COPY_DESTINATION = 5,
    FFX_VK_PORTABLE_STATE_RENDER_TARGET = 6,
    FFX_VK_PORTABLE_STATE_DEPTH_ATTACHMENT = 7,
    FFX_VK_PORTABLE_STATE_PRESENT = 8,
};

// Device functions are looked up through getDeviceProcAddr with the device given here, so both
// must be valid and belong together. The 104-byte size assumes 8-byte pointers; a 32-bit build
// stops at the assertions.
typedef struct FfxVkPortableDeviceInfo {
    uint32_t structSize;
    // Names the four bytes that alignment would otherwise leave as hidden padding before the
    // 8-byte handle.
    uint32_t reserved0;
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    // May be null, as Vulkan allows. Objects made with these callbacks must be freed with
    // compatible ones, so the record used for destruction has to carry the same set.
    const VkAllocationCallbacks* allocationCallbacks;
    VkQueue queue;
    uint32_t queueFamilyIndex;
    // Only the exact value 1 admits protected memory types. This field also starts a run of bytes
    // that is copied raw into the backend's device description, so the fields from here on must
    // keep their order and stay adjacent.
    uint32_t allowProtectedMemory;
    uint32_t shaderFloat16;
    uint32_t subgroupSizeControl;
    uint8_t forwarded[24];
    uint32_t upscaleContext;
    uint8_t reserved1[4];
} FfxVkPortableDeviceInfo;

// Yes/no answers are stored as 0 or 1. On a device below Vulkan 1.2 only the versions, the ids,
// computeQueue and requiredFormats are filled in; the other answers stay 0, the support flags
// included.
typedef struct FfxVkPortableDeviceCapabilities {
    uint32_t structSize;
    uint32_t apiVersion;
    uint32_t driverVersion;
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subgroupSize;
    uint32_t minSubgroupSize;
    uint32_t maxSubgroupSize;
    uint32_t computeQueue;
    uint32_t computeWaveOperations;
    uint32_t subgroupSizeControl;
    uint32_t computeFullSubgroups;
    uint32_t shaderFloat16;
    uint32_t shaderInt8;
    uint32_t storageBuffer8BitAccess;
    uint32_t uniformAndStorageBuffer8BitAccess;
    uint32_t shaderIntegerDotProduct;
    uint32_t integerDotProduct8BitSignedAccelerated;
    uint32_t timelineSemaphore;
    uint32_t synchronization2;
    uint32_t requiredFormats;
    uint32_t upscaleSupported;
    uint32_t frameGenerationSupported;
    uint32_t eightBitPathSupported;
} FfxVkPortableDeviceCapabilities;

typedef struct FfxVkPortableUpscaleCreateInfo {
    uint32_t structSize;
    uint32_t flags;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t maxUpscaleWidth;
    uint32_t maxUpscaleHeight;
} FfxVkPortableUpscaleCreateInfo;

// Describes an image the caller owns; Vulkan can't be asked for these properties afterwards, so
// they must match the values the image was created with. The record is embedded by value in the
// larger ones, and its structSize is checked even where the image is optional and its handle null.
typedef struct FfxVkPortableImage {
    uint32_t structSize;
    uint32_t reserved;
    VkImage image;
    // Holds a VkFormat value as a plain 32-bit number; it is cast back when the image is handed to
    // FidelityFX.
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t mipLevels;
    uint32_t arrayLayers;
    uint32_t usage;
    uint32_t aspectMask;
    uint32_t state;
} FfxVkPortableImage;

// Seven image records follow the 16-byte head: 16 + 7 * 48 = 352, which is where jitterOffset
// begins.
typedef struct FfxVkPortableUpscaleDispatchInfo {
    uint32_t structSize;
    uint32_t reserved0;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactive;
    FfxVkPortableImage transparencyAndComposition;
    FfxVkPortableImage output;
    float jitterOffset[2];
    float motionVectorScale[2];
    uint32_t renderWidth;
    uint32_t renderHeight;
    uint32_t upscaleWidth;
    uint32_t upscaleHeight;
    float frameTimeMs;
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraFovVertical;
    float viewSpaceToMetersFactor;
    float sharpness;
    uint32_t enableSharpening;
    uint32_t reset;
    // Fills bytes 420 to 423 so that the 8-byte frameIndex falls on offset 424 without hidden
    // padding.
    uint8_t reserved1[4];
    uint64_t frameIndex;
} FfxVkPortableUpscaleDispatchInfo;

typedef struct FfxVkPortableMemoryUsage {
    uint32_t structSize;
    uint32_t reserved;
    uint64_t totalBytes;
    uint64_t aliasableBytes;
} FfxVkPortableMemoryUsage;

typedef struct FfxVkPortableExtent2D {
    uint32_t width;
    uint32_t height;
} FfxVkPortableExtent2D;

typedef struct FfxVkPortableFrameGenerationCreateInfo {
    uint32_t structSize;
    uint32_t flags;
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D displaySize;
    uint32_t sourceFormat;
    uint32_t outputFormat;
} FfxVkPortableFrameGenerationCreateInfo;

typedef struct FfxVkPortableFrameGenerationPrepareInfo {
    uint32_t structSize;
    uint32_t reserved0;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableExtent2D renderSize;
    float jitterOffset[2];
    float motionVectorScale[2];
    float frameTimeMs;
    float cameraNear;
    float cameraFar;
    float cameraFovVertical;
    float viewSpaceToMetersFactor;
    float minLuminance;
    float maxLuminance;
    uint32_t transferFunction;
    // Takes bytes 168 to 215; resizing it would shift reset and frameId and trip the assertions
    // below.
    uint8_t extension[48];
    uint32_t reset;
    uint8_t reserved1[4];
    uint64_t frameId;
} FfxVkPortableFrameGenerationPrepareInfo;

typedef struct FfxVkPortableFrameGenerationDispatchInfo {
    uint32_t structSize;
    uint32_t reserved0;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage presentColor;
    FfxVkPortableImage hudlessColor;
    FfxVkPortableImage distortionField;
    FfxVkPortableImage output;
    FfxVkPortableExtent2D displaySize;
    // The offsets are signed but the sizes are unsigned. Comparing them directly turns an offset
    // of -1 into 4294967295, so widen both to a signed 64-bit type first.
    int32_t rectLeft;
    int32_t rectTop;
    uint32_t rectWidth;
    uint32_t rectHeight;
    float frameTimeMs;
    float cameraNear;
    float cameraFar;
    float cameraFovVertical;
    float viewSpaceToMetersFactor;
    float minLuminance;
    float maxLuminance;
    uint32_t transferFunction;
    uint32_t reset;
    uint8_t reserved1[4];
    uint64_t frameId;
} FfxVkPortableFrameGenerationDispatchInfo;

// Both contexts are declared without a body, so a caller can hold only pointers to them and their
// contents may change without affecting the interface.
typedef struct FfxVkPortableUpscaleContext FfxVkPortableUpscaleContext;
typedef struct FfxVkPortableFrameGenerationContext FfxVkPortableFrameGenerationContext;

int32_t ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                             FfxVkPortableDeviceCapabilities* capabilities);
uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* createInfo);
// The dispatch record has neither the create flags nor the maximum sizes, so the create record has
// to be passed along with it.
uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const FfxVkPortableUpscaleCreateInfo* createInfo,
    const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
const char* ffxVkPortableValidationIssueName(uint64_t issue);

int32_t ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                          const FfxVkPortableUpscaleCreateInfo* createInfo,
                                          FfxVkPortableUpscaleContext** context);
int32_t ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                  FfxVkPortableMemoryUsage* usage);
int32_t ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
int32_t ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);

uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo);
// The prepare record has no slot for the interpolation source, which is why that image comes as a
// separate argument.
uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    const FfxVkPortableFrameGenerationPrepareInfo* prepareInfo,
    const FfxVkPortableImage* interpolationSource);
uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatchInfo);
int32_t ffxVkPortableFrameGenerationContextCreate(
    const FfxVkPortableDeviceInfo* deviceInfo,
    const FfxVkPortableFrameGenerationCreateInfo* createInfo,
    FfxVkPortableFrameGenerationContext** context);
int32_t ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepareInfo,
    const FfxVkPortableImage* interpolationSource);
int32_t ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatchInfo);
int32_t ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* context);

#ifdef __cplusplus
} // extern "C"

#include <cstddef>

// The records cross the boundary: their layout is fixed.
static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
// Two 4-byte fields and the 8-byte instance come first: 4 + 4 + 8 = 16.
static_assert(offsetof(FfxVkPortableDeviceInfo, physicalDevice) == 16);
static_assert(offsetof(FfxVkPortableDeviceInfo, getDeviceProcAddr) == 32);
static_assert(offsetof(FfxVkPortableDeviceInfo, queueFamilyIndex) == 56);
// The raw copy into the backend's device description starts at this offset, so this assertion
// guards more than the boundary.
static_assert(offsetof(FfxVkPortableDeviceInfo, allowProtectedMemory) == 60);
static_assert(offsetof(FfxVkPortableDeviceInfo, forwarded) == 72);
static_assert(offsetof(FfxVkPortableDeviceInfo, upscaleContext) == 96);
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);
static_assert(offsetof(FfxVkPortableDeviceCapabilities, subgroupSize) == 20);
static_assert(offsetof(FfxVkPortableDeviceCapabilities, computeQueue) == 32);
static_assert(offsetof(FfxVkPortableDeviceCapabilities, requiredFormats) == 80);
static_assert(offsetof(FfxVkPortableDeviceCapabilities, eightBitPathSupported) == 92);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
// A multiple of 8, so image records can follow one another without gaps.
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(offsetof(FfxVkPortableImage, image) == 8);
static_assert(offsetof(FfxVkPortableImage, state) == 44);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, color) == 16);
// Six image records come before the output: 16 + 6 * 48 = 304.
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, output) == 304);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, jitterOffset) == 352);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, renderWidth) == 368);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, frameTimeMs) == 384);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, sharpness) == 408);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, reset) == 416);
static_assert(offsetof(FfxVkPortableUpscaleDispatchInfo, frameIndex) == 424);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
static_assert(offsetof(FfxVkPortableMemoryUsage, totalBytes) == 8);
static_assert(sizeof(FfxVkPortableFrameGenerationCreateInfo) == 32);
static_assert(offsetof(FfxVkPortableFrameGenerationCreateInfo, displaySize) == 16);
static_assert(offsetof(FfxVkPortableFrameGenerationCreateInfo, outputFormat) == 28);
static_assert(sizeof(FfxVkPortableFrameGenerationPrepareInfo) == 232);
// Two image records come first: 16 + 2 * 48 = 112.
static_assert(offsetof(FfxVkPortableFrameGenerationPrepareInfo, renderSize) == 112);
static_assert(offsetof(FfxVkPortableFrameGenerationPrepareInfo, transferFunction) == 164);
static_assert(offsetof(FfxVkPortableFrameGenerationPrepareInfo, extension) == 168);
static_assert(offsetof(FfxVkPortableFrameGenerationPrepareInfo, reset) == 216);
static_assert(offsetof(FfxVkPortableFrameGenerationPrepareInfo, frameId) == 224);
static_assert(sizeof(FfxVkPortableFrameGenerationDispatchInfo) == 280);
// Three image records come before the output: 16 + 3 * 48 = 160.
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, output) == 160);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, displaySize) == 208);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, rectLeft) == 216);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, frameTimeMs) == 232);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, minLuminance) == 252);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, reset) == 264);
static_assert(offsetof(FfxVkPortableFrameGenerationDispatchInfo, frameId) == 272);
#endif
