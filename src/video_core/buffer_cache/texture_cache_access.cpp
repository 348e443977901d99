/*
 * Gives readback sources and metadata kinds their names, and makes each NoImages call that takes
 * an image number report an error, since its lookups find no image to pass on.
 */
#include "video_core/buffer_cache/texture_cache_access.h"

#include <array>

#include "common/assert.h"

namespace VideoCore {

std::string_view ReadbackSourceName(ReadbackSource source) {
    // The names stand in the enum's order, because the value itself is the index: CpuRead is 5 and
    // gives "cpu-read". A source added to the enum needs its name at the same position here.
    static constexpr std::array<std::string_view, 11> kNames{
        "unknown",         "buffer-obtain", "buffer-for-image", "buffer-upload",
        "cpu-write",       "cpu-read",      "image-download",   "gpu-partial-write",
        "image-refresh",   "cache-cleanup", "image-free"};
    const auto index = static_cast<std::size_t>(source);
    ASSERT_MSG(index < kNames.size(), "Unknown readback source {}", index);
    return kNames[index];
}

std::string_view MetaTypeName(MetaType type) {
    switch (type) {
    case MetaType::CMask:
        return "CMask";
    case MetaType::FMask:
        return "FMask";
    case MetaType::HTile:
        return "HTile";
    }
    UNREACHABLE_MSG("Unknown metadata type {}", static_cast<u32>(type));
}

void NoImages::TouchImage(u32 image) {
    UNREACHABLE_MSG("No image {} exists", image);
}

TextureCacheAccess::ImageLayout NoImages::DescribeImage(u32 image) {
    UNREACHABLE_MSG("No image {} exists", image);
}

void NoImages::TileImage(u32 image, std::span<const vk::BufferImageCopy>, const Buffer*, u64) {
    UNREACHABLE_MSG("No image {} exists", image);
}

} // namespace VideoCore
