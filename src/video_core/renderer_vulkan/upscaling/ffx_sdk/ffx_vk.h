#pragma once

// The Vulkan backend of the FidelityFX stand-in: what a caller needs to make
// a backend interface on its device and to hand its images and command
// buffers to an effect.

#include <cstddef>

#include <vulkan/vulkan_core.h>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_types.h"

// The device an interface works on. The bytes after the procedure lookup are
// the caller's device description, carried for the backend's use.
struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
    unsigned char deviceDescription[40];
};

// Bytes of scratch memory an interface for maxContexts effect contexts needs.
std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, std::size_t maxContexts);

FfxDevice ffxGetDeviceVK(VkDeviceContext* vkDeviceContext);

// Fills the interface record; the backend lives in the scratch memory (zeroed,
// at least the size asked for, 32-byte aligned) until its effect context is
// destroyed. The device context is copied.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device,
                               void* scratchBuffer, std::size_t scratchBufferSize,
                               std::size_t maxContexts);

FfxCommandList ffxGetCommandListVK(VkCommandBuffer cmdBuf);

FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format);

FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo& createInfo,
                                                        FfxResourceUsage additionalUsages);

FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxResourceStates state);
