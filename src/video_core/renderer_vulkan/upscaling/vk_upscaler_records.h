#pragma once

#include <cstdio>

#include "common/types.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What the native and the scaled run both hand the portable FidelityFX
// interface, and how both report a dispatch record it refuses.
namespace Vulkan::UpscalerRecords {

inline FfxVkPortableImage PortableImage(vk::Image image, vk::Format format, u32 width, u32 height,
                                        vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect,
                                        u32 state) {
    FfxVkPortableImage record{};
    record.structSize = sizeof(FfxVkPortableImage);
    record.image = static_cast<VkImage>(image);
    record.format = static_cast<u32>(format);
    record.width = width;
    record.height = height;
    record.mipLevels = 1;
    record.arrayLayers = 1;
    record.usage = static_cast<u32>(usage);
    record.aspectMask = static_cast<u32>(aspect);
    record.state = state;
    return record;
}

inline FfxVkPortableImage EmptyImage() {
    FfxVkPortableImage record{};
    record.structSize = sizeof(FfxVkPortableImage);
    return record;
}

// The wrapper's image state for an image in the general layout: its
// generic-read state stands for the shader-read-only layout.
constexpr u32 kGeneralState = FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS;

// "Upscaler: <what> invalid:" and the name of every issue bit, in order.
inline void PrintIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(1ULL << bit));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace Vulkan::UpscalerRecords
