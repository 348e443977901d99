/*
 * Holds the helpers that stand between the portable records and the FidelityFX Vulkan backend.
 * They convert result codes, image states and image descriptions, check image and camera values,
 * create and free images and the backend's scratch memory, and report what a physical device
 * supports. Physical-device queries go through functions taken once from the Vulkan loader
 * library, while image and memory calls are looked up through the caller's device record. Creating
 * an effect context runs under a process-wide lock, because the hook that notes whether a backend
 * context was made finds its data through one global pointer. What the creating helpers hand out
 * must be returned to the matching destroy or free function.
 */
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable_common.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk.h"

namespace Vulkan::FfxPortable {

namespace {

// The loader's physical-device entry points; they serve the physical devices
// of any instance, so the interface needs no instance of its own.
struct LoaderFunctions {
    PFN_vkGetPhysicalDeviceProperties get_properties = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 get_properties2 = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 get_features2 = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties get_queue_families = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties get_format_properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties get_memory_properties = nullptr;

    // True only when the six entry points were all found. QueryCapabilities relies on this test,
    // since the query helpers then call the pointers without checking them.
    bool Complete() const {
        return get_properties && get_properties2 && get_features2 && get_queue_families &&
               get_format_properties && get_memory_properties;
    }
};

// Loads the entry points on first use and returns the same table from then on; the initialisation
// of a local static is thread-safe. A failed load is remembered too, so a later call does not try
// again. The library is not closed, as the pointers must stay valid for the life of the process.
const LoaderFunctions& Loader() {
    static const LoaderFunctions functions = [] {
        LoaderFunctions loaded;
        void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // The pointers are still null here, so Complete() reports false.
            return loaded;
        }
        const auto load = [library]<typename Function>(Function& function, const char* name) {
            // dlsym gives null for a missing symbol, which leaves just that one entry empty. The
            // function type is deduced from the member, so the name passed in must match the
            // member's type.
            function = reinterpret_cast<Function>(dlsym(library, name));
        };
        load(loaded.get_properties, "vkGetPhysicalDeviceProperties");
        load(loaded.get_properties2, "vkGetPhysicalDeviceProperties2");
        load(loaded.get_features2, "vkGetPhysicalDeviceFeatures2");
        load(loaded.get_queue_families, "vkGetPhysicalDeviceQueueFamilyProperties");
        load(loaded.get_format_properties, "vkGetPhysicalDeviceFormatProperties");
        load(loaded.get_memory_properties, "vkGetPhysicalDeviceMemoryProperties");
        return loaded;
    }();
    return functions;
}

// These bits are joined into one mask per row of the table below, and a format passes only if it
// offers the whole mask.
constexpr VkFormatFeatureFlags kS = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags kT = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
// Only the R32_UINT row asks for image atomics.
constexpr VkFormatFeatureFlags kA = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
constexpr VkFormatFeatureFlags kC = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags kX = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
constexpr VkFormatFeatureFlags kD = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;

// One row: a format and the features it must offer with optimal tiling. Linear tiling is not
// looked at.
struct RequiredFormat {
    VkFormat format;
    VkFormatFeatureFlags features;
};

// Tested in this order; the first missing one decides.
constexpr RequiredFormat kRequiredFormats[] = {
    {VK_FORMAT_R8_UNORM, kS | kT | kC | kX | kD},
    {VK_FORMAT_R8G8_UNORM, kS | kT | kX | kD},
    {VK_FORMAT_R8G8B8A8_UNORM, kS | kT | kX | kD},
    {VK_FORMAT_R16_SNORM, kS | kD},
    {VK_FORMAT_R16_SFLOAT, kS | kT | kC | kX | kD},
    {VK_FORMAT_R16G16_SFLOAT, kS | kT | kC | kX | kD},
    {VK_FORMAT_R16G16B16A16_SFLOAT, kS | kT | kC | kX | kD},
    {VK_FORMAT_R16G16_SINT, kS | kT | kX | kD},
    {VK_FORMAT_R32_SFLOAT, kS | kT | kC | kX | kD},
    {VK_FORMAT_R32G32_SFLOAT, kS | kD},
    {VK_FORMAT_R32G32B32A32_SFLOAT, kS | kT | kX | kD},
    {VK_FORMAT_R32_UINT, kS | kT | kA | kX | kD},
};

// Six groups of subgroup operations that must be present together; a device lacking one of them is
// reported without compute wave operations.
constexpr VkSubgroupFeatureFlags kWaveOperations =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
    VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
    VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;

// Reduces a VkBool32 or other truth value to exactly 0 or 1 for the C records.
u32 Flag(bool value) {
    return value ? 1 : 0;
}

// The owned images' formats, by FidelityFX surface format.
VkFormat OwnedFormat(FfxUInt32 surface_format) {
    switch (surface_format) {
    case FFX_SURFACE_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case FFX_SURFACE_FORMAT_R16G16_SINT:
        return VK_FORMAT_R16G16_SINT;
    case FFX_SURFACE_FORMAT_R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    default:
        // CreateOwnedImage reads this as "not supported" and stops before it makes any Vulkan
        // call.
        return VK_FORMAT_UNDEFINED;
    }
}

FfxResourceStates FfxState(u32 state) {
    // Indexed by the FFX_VK_PORTABLE_STATE values, so the order must follow that enum: state 4,
    // copy source, picks the fifth entry.
    constexpr FfxResourceStates kStates[] = {
        FFX_RESOURCE_STATE_COMMON,        FFX_RESOURCE_STATE_GENERIC_READ,
        FFX_RESOURCE_STATE_COMPUTE_READ,  FFX_RESOURCE_STATE_UNORDERED_ACCESS,
        FFX_RESOURCE_STATE_COPY_SRC,      FFX_RESOURCE_STATE_COPY_DEST,
        FFX_RESOURCE_STATE_RENDER_TARGET, FFX_RESOURCE_STATE_DEPTH_ATTACHMENT,
        FFX_RESOURCE_STATE_PRESENT,
    };
    // A value past the last known state falls back to the common state instead of reading beyond
    // the table.
    return state <= kMaxImageState ? kStates[state] : FFX_RESOURCE_STATE_COMMON;
}

template <typename Function>
Function DeviceFunction(const FfxVkPortableDeviceInfo& device, const char* name) {
    return reinterpret_cast<Function>(device.getDeviceProcAddr(device.device, name));
}

// The creation in progress: the backend's own create entry and whether it
// made the backend context. Set only while a creation holds the lock.
struct CreationTracker {
    FfxCreateBackendContextFunc saved_entry = nullptr;
    bool created = false;
};
// The create entry is a plain function pointer with no room for user data, so TrackingEntry can
// reach its tracker only through this global.
CreationTracker* g_creation_tracker = nullptr;

// A function-local static is constructed on first use, so it does not depend on the order in which
// globals are initialised.
std::mutex& CreationMutex() {
    static std::mutex mutex;
    return mutex;
}

// Stands in for the backend's create entry during CreateTracked: it forwards the call unchanged
// and notes success. The interface copy handed to the creation keeps pointing here, so a call made
// when no creation is running ends in an error instead of going through a null pointer.
FfxErrorCode TrackingEntry(FfxInterface* backend_interface, FfxUInt32* effect_context_id) {
    CreationTracker* const tracker = g_creation_tracker;
    if (tracker == nullptr || tracker->saved_entry == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const FfxErrorCode result = tracker->saved_entry(backend_interface, effect_context_id);
    if (result == FFX_OK) {
        tracker->created = true;
    }
    return result;
}

} // namespace

// Compares the first eight bytes of a context with a tag. The memcpy avoids alignment and aliasing
// trouble, but the pointer must be non-null and have eight readable bytes.
bool HasTag(const void* context, u64 tag) {
    u64 value = 0;
    std::memcpy(&value, context, sizeof(value));
    return value == tag;
}

s32 MapResult(FfxErrorCode result) {
    if (result == FFX_OK) {
        return FFX_VK_PORTABLE_OK;
    }
    // Error codes have the top bit set and are negative as signed numbers; viewed as unsigned they
    // can be range-checked directly.
    const u32 code = static_cast<u32>(result);
    if (code < 0x80000000u || code > 0x8000000Eu) {
        return FFX_VK_PORTABLE_FFX_ERROR;
    }
    // Within the accepted range the low five bits are the error's index, 0 to 14. For example
    // 0x8000000E gives 14 and is reported as out of memory, while 0x80000001 gives 1 and falls to
    // the default.
    switch (code & 0x1Fu) {
    case 2:
    case 9:
    case 10:
    case 11:
        return FFX_VK_PORTABLE_INVALID;
    case 0:
    case 12:
        return FFX_VK_PORTABLE_INVALID_ARGUMENT;
    case 7:
    case 14:
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_FFX_ERROR;
    }
}

s32 MapVkResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return FFX_VK_PORTABLE_UNSUPPORTED;
    // Positive status codes land here as well; only VK_SUCCESS counts as success.
    default:
        return FFX_VK_PORTABLE_VULKAN_ERROR;
    }
}

bool Finite(float value) {
    return std::isfinite(value);
}

// Checks the camera values and returns issue bits, 0 if nothing is wrong. The field of view is in
// radians. An infinite far value is reported as non-finite even with infinite_depth set, so such a
// caller must still pass a finite number.
u64 CameraIssues(float near, float far, float fov, float metres, bool infinite_depth) {
    u64 issues = 0;
    if (!Finite(near) || !Finite(far) || !Finite(fov) || !Finite(metres)) {
        issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
    }
    // Written so that a comparison with a value that is not a number is false.
    constexpr float kPi = 3.1415927f;
    // A NaN therefore raises only the non-finite issue, not the camera one as well. Equal planes
    // are refused: near 0.1 with far 0.1 is an issue unless the depth is infinite, in which case
    // far is not compared.
    if (metres <= 0.0f || fov >= kPi || near <= 0.0f || fov <= 0.0f ||
        (!infinite_depth && near >= far)) {
        issues |= FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return issues;
}

u64 ImageIssues(const FfxVkPortableImage& image, const ImageRule& rule) {
    // Returned alone and before anything else is read, because the remaining fields of a shorter
    // record can't be relied on.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // An optional image is switched off by a null handle, and its other fields are then ignored. A
    // required one goes on and collects its issues.
    if (!rule.required && image.image == VK_NULL_HANDLE) {
        return 0;
    }
    u64 issues = 0;
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED;
    }
    if (image.image == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    // The zero tests are needed on their own, since a rule whose minimum is 0 would otherwise let
    // an empty image through.
    if (image.width == 0 || image.height == 0 || image.width < rule.min_width ||
        image.height < rule.min_height) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
    }
    // The usage test wants every bit the rule names and ignores extra ones: with a rule of 0x4, a
    // usage of 0x6 passes and 0x2 does not.
    const bool usable = image.mipLevels != 0 && image.arrayLayers == 1 && image.aspectMask != 0 &&
                        image.state <= kMaxImageState &&
                        (image.usage & rule.usage) == rule.usage;
    if (!usable) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

// Wraps a caller's image for FidelityFX without taking ownership. An image with a null handle
// becomes an empty resource, which is how an optional input is left out.
FfxResource ToResource(const FfxVkPortableImage& image, const wchar_t* name) {
    if (image.image == VK_NULL_HANDLE) {
        return {};
    }
    // The description helper works from create info, so that is rebuilt from the record. Fields
    // not set here stay zero, which for tiling means optimal.
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = static_cast<VkFormat>(image.format);
    info.extent = {image.width, image.height, 1};
    info.mipLevels = image.mipLevels;
    info.arrayLayers = image.arrayLayers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = image.usage;
    FfxResourceDescription description =
        ffxGetImageResourceDescriptionVK(image.image, info, FFX_RESOURCE_USAGE_READ_ONLY);
    // FfxState turns an undefined image into the common state, so without this flag the difference
    // would be lost.
    if (image.state == FFX_VK_PORTABLE_STATE_UNDEFINED) {
        description.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(image.image, description, name, FfxState(image.state));
}

// Creates an image with its own memory from a FidelityFX resource description. On failure whatever
// was already made is destroyed again, and out is written only on success, so the caller has
// nothing to clean up after an error.
s32 CreateOwnedImage(const FfxVkPortableDeviceInfo& device,
                     const FfxCreateResourceDescription& description, const wchar_t* name,
                     OwnedImage& out) {
    const FfxResourceDescription& resource = description.resourceDescription;
    const VkFormat format = OwnedFormat(resource.format);
    if (format == VK_FORMAT_UNDEFINED) {
        return FFX_VK_PORTABLE_UNSUPPORTED;
    }
    const auto create_image = DeviceFunction<PFN_vkCreateImage>(device, "vkCreateImage");
    const auto requirements_of =
        DeviceFunction<PFN_vkGetImageMemoryRequirements>(device, "vkGetImageMemoryRequirements");
    const auto allocate = DeviceFunction<PFN_vkAllocateMemory>(device, "vkAllocateMemory");
    const auto bind = DeviceFunction<PFN_vkBindImageMemory>(device, "vkBindImageMemory");
    // Checked together before anything is created. Only one loader entry is used here, so
    // Complete() is not required.
    if (!create_image || !requirements_of || !allocate || !bind ||
        !Loader().get_memory_properties) {
        return FFX_VK_PORTABLE_VULKAN_ERROR;
    }
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                              VK_IMAGE_USAGE_STORAGE_BIT;
    if ((resource.usage & FFX_RESOURCE_USAGE_RENDERTARGET) != 0) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {resource.width, resource.height, 1};
    info.mipLevels = resource.mipCount;
    // The description's depth is used as the layer count; the image itself is always
    // two-dimensional.
    info.arrayLayers = resource.depth;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    OwnedImage image{.description = resource, .name = name};
    VkResult result = create_image(device.device, &info, device.allocationCallbacks, &image.image);
    if (result != VK_SUCCESS) {
        return MapVkResult(result);
    }
    VkMemoryRequirements requirements{};
    requirements_of(device.device, image.image, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    Loader().get_memory_properties(device.physicalDevice, &memory);
    const bool allow_protected = device.allowProtectedMemory == 1;
    // The type count doubles as the "not found" mark, since valid indices stop one below it.
    u32 chosen = memory.memoryTypeCount;
    // The first pass accepts only device-local types and the second any allowed type. Once an
    // index is chosen the inner loop's condition fails, so the second pass can't replace it. With
    // three types of which only type 2 is local, 2 is taken; with none local, chosen is still 3
    // after the first pass and the second takes the lowest allowed type.
    for (const bool want_local : {true, false}) {
        for (u32 i = 0; i < memory.memoryTypeCount && chosen == memory.memoryTypeCount; ++i) {
            const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
            // Bit i of memoryTypeBits says whether the image can live in type i. Protected types
            // are passed over unless the device record admits them.
            const bool allowed = (requirements.memoryTypeBits & (1u << i)) != 0 &&
                                 (allow_protected || (flags & VK_MEMORY_PROPERTY_PROTECTED_BIT) == 0);
            if (allowed && (!want_local || (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0)) {
                chosen = i;
            }
        }
    }
    if (chosen == memory.memoryTypeCount) {
        DestroyOwnedImage(device, image);
        return FFX_VK_PORTABLE_UNSUPPORTED;
    }
    VkMemoryAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = chosen;
    result = allocate(device.device, &allocate_info, device.allocationCallbacks, &image.memory);
    if (result == VK_SUCCESS) {
        // Each image has an allocation to itself, so offset 0 meets any alignment requirement.
        result = bind(device.device, image.image, image.memory, 0);
    }
    if (result != VK_SUCCESS) {
        DestroyOwnedImage(device, image);
        return MapVkResult(result);
    }
    out = std::move(image);
    return FFX_VK_PORTABLE_OK;
}

// Frees what an image holds, including one that was only partly created. The device record must
// carry the same device and compatible callbacks as at creation, and Vulkan requires the GPU to
// have finished with the image first.
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& device, OwnedImage& image) {
    if (image.image != VK_NULL_HANDLE) {
        DeviceFunction<PFN_vkDestroyImage>(device, "vkDestroyImage")(device.device, image.image,
                                                                     device.allocationCallbacks);
    }
    if (image.memory != VK_NULL_HANDLE) {
        DeviceFunction<PFN_vkFreeMemory>(device, "vkFreeMemory")(device.device, image.memory,
                                                                 device.allocationCallbacks);
    }
    // Clearing the handles makes a second call do nothing.
    image = {};
}

// Wraps an owned image for FidelityFX, always in the unordered-access state, so the image must
// really be in that state unless undefined is passed. The flag goes on a copy, leaving the stored
// description as it was.
FfxResource OwnedResource(const OwnedImage& image, bool undefined) {
    FfxResourceDescription description = image.description;
    if (undefined) {
        description.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(image.image, description, image.name.c_str(),
                            FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

// Allocates scratch memory for one backend context and builds the FidelityFX interface on top of
// it. On success out takes over the memory, to be released with FreeBackendState; on failure the
// memory is freed here and out is untouched.
s32 CreateBackendState(const FfxVkPortableDeviceInfo& device, BackendState& out) {
    constexpr std::size_t kAlignment = 32;
    const std::size_t size = ffxGetScratchMemorySizeVK(device.physicalDevice, 1);
    if (size == 0) {
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    }
    // The 31 extra bytes leave room to move the start up to a 32-byte boundary and still have size
    // bytes behind it. calloc also hands the memory over zeroed.
    void* const allocation = std::calloc(size + kAlignment - 1, 1);
    if (allocation == nullptr) {
        return FFX_VK_PORTABLE_OUT_OF_MEMORY;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(allocation);
    // Rounds up to the next multiple of 32: 0x1010 + 0x1F = 0x102F, and clearing the low five bits
    // gives 0x1020. An address already aligned stays as it is.
    void* const scratch =
        reinterpret_cast<void*>((address + kAlignment - 1) & ~(std::uintptr_t{kAlignment} - 1));
    VkDeviceContext context{.vkDevice = device.device,
                            .vkPhysicalDevice = device.physicalDevice,
                            .vkDeviceProcAddr = device.getDeviceProcAddr,
                            .deviceDescription = {}};
    // Copies raw bytes starting at allowProtectedMemory, as many as the destination holds. This
    // works only while the portable record keeps those fields in the layout the backend expects,
    // so a change on either side must be matched on the other.
    std::memcpy(context.deviceDescription,
                reinterpret_cast<const u8*>(&device) + offsetof(FfxVkPortableDeviceInfo,
                                                                allowProtectedMemory),
                sizeof(context.deviceDescription));
    // Both pointers are kept: scratch is what the backend uses, but only allocation may be passed
    // to free.
    BackendState state{.allocation = allocation, .scratch = scratch, .size = size};
    const FfxErrorCode result = ffxGetInterfaceVK(&state.backend_interface,
                                                  ffxGetDeviceVK(&context), scratch, size, 1);
    if (result != FFX_OK) {
        std::free(allocation);
        return MapResult(result);
    }
    out = state;
    return FFX_VK_PORTABLE_OK;
}

// The interface works in this memory, so contexts created through it must be destroyed first.
// Calling it on an empty state is harmless, since free accepts null.
void FreeBackendState(BackendState& state) {
    std::free(state.allocation);
    state = {};
}

// Runs create with a copy of the interface whose create entry is TrackingEntry, and reports in
// backend_created whether the backend context came into being. That can be true even when the
// result is an error, if a later step of the creation failed; the caller then knows there is a
// backend context to deal with. The callback must not call CreateTracked itself, because the mutex
// is not recursive.
FfxErrorCode CreateTracked(const FfxInterface& backend_interface, bool& backend_created,
                           const std::function<FfxErrorCode(const FfxInterface&)>& create) {
    // The tracker is one pointer for the process: two creations at once would
    // take each other's.
    std::scoped_lock lock{CreationMutex()};
    CreationTracker tracker{.saved_entry = backend_interface.fpCreateBackendContext};
    // The change is made on a copy, so the caller's interface keeps the backend's own entry.
    FfxInterface tracked = backend_interface;
    tracked.fpCreateBackendContext = TrackingEntry;
    g_creation_tracker = &tracker;
    const FfxErrorCode result = create(tracked);
    // The tracker is a local variable, so the global must be cleared before this function returns.
    g_creation_tracker = nullptr;
    backend_created = tracker.created;
    return result;
}

namespace {

// What any Vulkan version reports: versions and ids, the queues and the
// required formats.
void QueryBasics(const LoaderFunctions& loader, VkPhysicalDevice physical_device,
                 FfxVkPortableDeviceCapabilities& out) {
    // Relies on the caller having checked the loader table and zeroed out; computeQueue, for one,
    // is written only when a queue is found.
    VkPhysicalDeviceProperties properties{};
    loader.get_properties(physical_device, &properties);
    out.apiVersion = properties.apiVersion;
    out.driverVersion = properties.driverVersion;
    out.vendorId = properties.vendorID;
    out.deviceId = properties.deviceID;

    u32 family_count = 0;
    // Asked twice, as is usual in Vulkan: first for the count, then for the data.
    loader.get_queue_families(physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    loader.get_queue_families(physical_device, &family_count, families.data());
    for (const VkQueueFamilyProperties& family : families) {
        // One compute-capable family is enough; it need not be the family the caller later uses.
        if ((family.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && family.queueCount > 0) {
            out.computeQueue = 1;
        }
    }
    // Starts at 1 and is cleared by the first format that falls short. If R8_UNORM lacks only
    // storage use, the masked value differs from the required mask and the answer is 0.
    out.requiredFormats = 1;
    for (const RequiredFormat& required : kRequiredFormats) {
        VkFormatProperties format_properties{};
        loader.get_format_properties(physical_device, required.format, &format_properties);
        if ((format_properties.optimalTilingFeatures & required.features) != required.features) {
            out.requiredFormats = 0;
            break;
        }
    }
}

// What Vulkan 1.2 and later report through the property and feature chains,
// and the support flags derived from all of it.
void QueryChains(const LoaderFunctions& loader, VkPhysicalDevice physical_device,
                 FfxVkPortableDeviceCapabilities& out) {
    // The structures are chained through pNext and filled by one call. They start zeroed, so one
    // that the driver does not recognise and skips reads as "not supported".
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_properties{};
    dot_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES;
    VkPhysicalDeviceSubgroupSizeControlProperties size_control_properties{};
    size_control_properties.sType =
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES;
    size_control_properties.pNext = &dot_properties;
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    subgroup.pNext = &size_control_properties;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &subgroup;
    loader.get_properties2(physical_device, &properties);

    // This structure belongs to Vulkan 1.2, one reason why QueryCapabilities does not come here
    // for older devices.
    VkPhysicalDeviceVulkan12Features vk12{};
    vk12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceSynchronization2Features sync2{};
    sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
    sync2.pNext = &vk12;
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot{};
    dot.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES;
    dot.pNext = &sync2;
    VkPhysicalDeviceSubgroupSizeControlFeatures size_control{};
    size_control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES;
    size_control.pNext = &dot;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &size_control;
    loader.get_features2(physical_device, &features);

    out.subgroupSize = subgroup.subgroupSize;
    out.minSubgroupSize = size_control_properties.minSubgroupSize;
    out.maxSubgroupSize = size_control_properties.maxSubgroupSize;
    out.computeWaveOperations =
        Flag((subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
             (subgroup.supportedOperations & kWaveOperations) == kWaveOperations);
    out.subgroupSizeControl = Flag(size_control.subgroupSizeControl);
    out.computeFullSubgroups = Flag(size_control.computeFullSubgroups);
    out.shaderFloat16 = Flag(vk12.shaderFloat16);
    out.shaderInt8 = Flag(vk12.shaderInt8);
    out.storageBuffer8BitAccess = Flag(vk12.storageBuffer8BitAccess);
    out.uniformAndStorageBuffer8BitAccess = Flag(vk12.uniformAndStorageBuffer8BitAccess);
    out.shaderIntegerDotProduct = Flag(dot.shaderIntegerDotProduct);
    out.integerDotProduct8BitSignedAccelerated =
        Flag(dot_properties.integerDotProduct8BitSignedAccelerated);
    out.timelineSemaphore = Flag(vk12.timelineSemaphore);
    out.synchronization2 = Flag(sync2.synchronization2);
    // Builds on computeQueue and requiredFormats, so QueryBasics must have run before.
    // Half-precision floats and subgroup size control are reported but not demanded here.
    out.upscaleSupported = Flag(out.computeQueue && out.computeWaveOperations &&
                                out.requiredFormats &&
                                features.features.shaderStorageImageWriteWithoutFormat);
    // Frame generation needs what upscaling needs plus timeline semaphores; synchronization2 is
    // only reported.
    out.frameGenerationSupported = Flag(out.upscaleSupported && out.timelineSemaphore);
    // Independent of upscaleSupported: neither the formats nor writes without a format count here,
    // so test both flags before choosing this path for upscaling.
    out.eightBitPathSupported =
        Flag(out.computeQueue && out.computeWaveOperations && out.shaderInt8 &&
             out.storageBuffer8BitAccess && out.uniformAndStorageBuffer8BitAccess &&
             out.shaderIntegerDotProduct && out.integerDotProduct8BitSignedAccelerated);
}

} // namespace

// Fills the capability record for one physical device. A return of OK means only that the
// questions were answered; whether the device is good enough is in the support flags. If the
// loader functions are missing, out is left untouched.
s32 QueryCapabilities(VkPhysicalDevice physical_device, FfxVkPortableDeviceCapabilities& out) {
    const LoaderFunctions& loader = Loader();
    if (!loader.Complete()) {
        return FFX_VK_PORTABLE_VULKAN_ERROR;
    }
    // Wipes the whole record, the caller's structSize included, so that size must be checked
    // before this call.
    out = FfxVkPortableDeviceCapabilities{};
    out.structSize = kCapabilitiesSize;
    QueryBasics(loader, physical_device, out);
    // Below 1.2 the chains are not asked for; the rest stays 0.
    const u32 major = VK_API_VERSION_MAJOR(out.apiVersion);
    const u32 minor = VK_API_VERSION_MINOR(out.apiVersion);
    // Version 1.1 returns here with the support flags at 0, while 1.2, 1.3 or a later major
    // version goes on to the chains.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }
    QueryChains(loader, physical_device, out);
    return FFX_VK_PORTABLE_OK;
}

} // namespace Vulkan::FfxPortable
