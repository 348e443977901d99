#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace vk {
struct BufferImageCopy;
}

namespace VideoCore {

class Buffer;

// The reason a deferred image readback lands.
enum class ReadbackSource : u8 {
    Unknown,
    BufferObtain,
    BufferForImage,
    BufferUpload,
    CpuWrite,
    CpuRead,
    ImageDownload,
    GpuPartialWrite,
    ImageRefresh,
    CacheCleanup,
    ImageFree,
};

std::string_view ReadbackSourceName(ReadbackSource source);

// The kind of a metadata surface the texture cache registered.
enum class MetaType : u8 {
    CMask = 0,
    FMask = 1,
    HTile = 2,
};

std::string_view MetaTypeName(MetaType type);

// What the buffer cache asks of the texture cache. The texture cache
// implements it; until it exists, NoImages answers for it.
class TextureCacheAccess {
public:
    static constexpr u32 kNoImage = ~0u;

    // The guest layout of one mip level of an image.
    struct MipLayout {
        u64 offset;
        u64 size;
        u32 pitch;
        u32 height;
    };
    // What a texel buffer aliasing an image needs of it.
    struct ImageLayout {
        u64 guest_address;
        u64 guest_size;
        u32 aspect_mask; // vk::ImageAspectFlags, stencil excluded
        u32 layers;
        u32 width;
        u32 height;
        u32 depth;
        std::vector<MipLayout> mips;
    };

    virtual ~TextureCacheAccess() = default;

    // Lands the deferred image readbacks overlapping the range before the
    // caller uses its bytes.
    virtual bool ResolveReadbacks(u64 addr, u64 size, bool wait, ReadbackSource source) = 0;
    // An image covering the range, kNoImage when none does.
    virtual u32 FindImageFromRange(u64 addr, u64 size, bool exact) = 0;
    // The images overlapping the range, wherever they start, whose newest
    // bytes the GPU wrote and the CPU has not changed since.
    virtual std::vector<u32> FindGpuModifiedImages(u64 addr, u64 size) = 0;
    // The metadata record registered exactly at the address (under the
    // texture cache's shared lock).
    virtual std::optional<MetaType> FindMetadata(u64 addr) = 0;
    // Changes whenever images are registered.
    virtual u64 RegistrationEpoch() const = 0;
    virtual void TouchImage(u32 image) = 0;
    virtual ImageLayout DescribeImage(u32 image) = 0;
    // Writes the image's contents into the buffer at the offset, in the guest
    // layout.
    virtual void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions,
                           const Buffer* target, u64 offset) = 0;
};

// The texture cache before it has images: nothing to land, no image found.
class NoImages final : public TextureCacheAccess {
public:
    bool ResolveReadbacks(u64, u64, bool, ReadbackSource) override {
        return false;
    }
    u32 FindImageFromRange(u64, u64, bool) override {
        return kNoImage;
    }
    std::vector<u32> FindGpuModifiedImages(u64, u64) override {
        return {};
    }
    std::optional<MetaType> FindMetadata(u64) override {
        return std::nullopt;
    }
    u64 RegistrationEpoch() const override {
        return 0;
    }
    void TouchImage(u32) override;
    ImageLayout DescribeImage(u32) override;
    void TileImage(u32, std::span<const vk::BufferImageCopy>, const Buffer*, u64) override;
};

} // namespace VideoCore
