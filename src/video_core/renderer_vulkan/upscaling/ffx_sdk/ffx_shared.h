#pragma once

// What the effects share: how they describe an image the caller makes for
// them, and their memory report.

#include <cstdint>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_types.h"

struct FfxCreateResourceDescription {
    FfxResourceDescription resourceDescription;
    FfxUInt32 initialState;
    const wchar_t* name;
};

struct FfxEffectMemoryUsage {
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

// A 2D image of one level and layer that the effect reads and writes.
inline FfxCreateResourceDescription FfxSharedImage(FfxSurfaceFormat format, FfxDimensions2D size,
                                                   const wchar_t* name) {
    return {.resourceDescription = {.type = FFX_RESOURCE_TYPE_TEXTURE2D,
                                    .format = format,
                                    .width = size.width,
                                    .height = size.height,
                                    .depth = 1,
                                    .mipCount = 1,
                                    .flags = FFX_RESOURCE_FLAGS_NONE,
                                    .usage = FFX_RESOURCE_USAGE_UAV},
            .initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS,
            .name = name};
}
