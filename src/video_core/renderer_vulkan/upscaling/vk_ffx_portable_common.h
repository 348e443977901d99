#pragma once

// What the two halves of the portable FidelityFX interface share: record
// sizes, result mapping, image checks and conversion, the images the interface
// owns for an effect, the backend state and the tracking of backend creation.

#include <functional>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_shared.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"

namespace Vulkan::FfxPortable {

inline constexpr u32 kDeviceInfoSize = 104;
inline constexpr u32 kCapabilitiesSize = 96;
inline constexpr u32 kUpscaleCreateSize = 24;
inline constexpr u32 kImageSize = 48;
inline constexpr u32 kUpscaleDispatchSize = 432;
inline constexpr u32 kMemoryUsageSize = 24;
inline constexpr u32 kFrameGenerationCreateSize = 32;
inline constexpr u32 kFrameGenerationPrepareSize = 232;
inline constexpr u32 kFrameGenerationDispatchSize = 280;
inline constexpr u32 kMaxCreateFlags = 255;
inline constexpr u32 kMaxImageState = 8;

// Whether a context handed in is of the kind its tag (its first eight bytes)
// names.
bool HasTag(const void* context, u64 tag);

// A FidelityFX result as a result code.
s32 MapResult(FfxErrorCode result);
// A Vulkan result as a result code.
s32 MapVkResult(VkResult result);

bool Finite(float value);

// "non-finite value" and "camera" for one set of camera values.
u64 CameraIssues(float near, float far, float fov, float metres, bool infinite_depth);

// The checks of one image record. A required image with image 0 is "null
// handle"; an optional one adds nothing. With a minimum extent the image must
// be at least that large; it must hold all of the usage bits.
struct ImageRule {
    bool required;
    u32 min_width;
    u32 min_height;
    VkImageUsageFlags usage;
};
u64 ImageIssues(const FfxVkPortableImage& image, const ImageRule& rule);

// An image record as a FidelityFX resource (empty for image 0).
FfxResource ToResource(const FfxVkPortableImage& image, const wchar_t* name);

// An image the interface makes from a FidelityFX description for an effect.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    FfxResourceDescription description{};
    std::wstring name;
};
s32 CreateOwnedImage(const FfxVkPortableDeviceInfo& device,
                     const FfxCreateResourceDescription& description, const wchar_t* name,
                     OwnedImage& out);
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& device, OwnedImage& image);
// As a resource in the unordered-access state, undefined until an effect has
// completed a dispatch with it.
FfxResource OwnedResource(const OwnedImage& image, bool undefined);

// Scratch memory and the backend interface built on it.
struct BackendState {
    void* allocation = nullptr;
    void* scratch = nullptr;
    std::size_t size = 0;
    FfxInterface backend_interface{};
};
s32 CreateBackendState(const FfxVkPortableDeviceInfo& device, BackendState& out);
void FreeBackendState(BackendState& state);

// Runs an effect's context creation with the interface's create-backend-
// context entry replaced by the tracking entry; backend_created says whether
// the backend context was made, so that a failed creation is undone only
// when there is something to undo. Creations run one at a time.
FfxErrorCode CreateTracked(const FfxInterface& backend_interface, bool& backend_created,
                           const std::function<FfxErrorCode(const FfxInterface&)>& create);

// The capability query of the interface, for its own creation steps.
s32 QueryCapabilities(VkPhysicalDevice physical_device, FfxVkPortableDeviceCapabilities& out);

} // namespace Vulkan::FfxPortable
