#pragma once

// A texture cache on lavapipe beside its buffer cache, over the stand-in
// host's guest memory, built as the rasterizer builds them.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_cache_fixture.h"
#include "video_core/texture_cache/texture_cache.h"

namespace TextureCacheTest {

// The readback switches the readback and fault tests turn on.
inline constexpr const char* kDeferredReadback = "QUARN_DEFERRED_READBACK";
inline constexpr const char* kLinearReadback = "QUARN_READBACK_LINEAR";

using VideoCore::ImageInfo;
using VideoCore::TextureCache;
using BindingType = TextureCache::BindingType;
using SlotId = Common::SlotId;

// The two caches, each holding the other; with a command processor they send
// their GPU-thread work to its command thread.
struct Caches {
    Caches(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
           VideoCore::PageManager& pages, AmdGpu::Liverpool* liverpool = nullptr)
        : buffers{instance, scheduler, runtime, liverpool, textures, pages},
          textures{instance, scheduler, runtime, liverpool, buffers, pages} {}

    VideoCore::BufferCache buffers;
    TextureCache textures;
};

// A linear 32-bit image whose rows follow one another in guest memory.
inline ImageInfo Linear(u64 address, u32 width, u32 height, u32 mips = 1,
                        vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.mips = mips;
    info.num_bits = 32;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearGeneral;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearGeneral;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

inline TextureCache::ImageDesc Desc(const ImageInfo& info,
                                    BindingType type = BindingType::Texture) {
    TextureCache::ImageDesc desc{.info = info, .view_info = {}, .type = type};
    desc.view_info.format = info.pixel_format;
    desc.view_info.range.levels = info.mips;
    desc.view_info.range.layers = info.layers;
    return desc;
}

// Fills a mip of the image with one 32-bit texel value on the GPU.
inline void FillMip(Vulkan::Runtime& runtime, VideoCore::Image& image, u32 mip, u32 value) {
    vk::ClearValue clear{};
    for (u32 c = 0; c < 4; ++c) {
        clear.color.float32[c] = static_cast<float>((value >> (8 * c)) & 0xFF) / 255.0f;
    }
    runtime.ClearImage(&image, {mip, 0, 1, 1}, clear);
}

// The texels of one mip and layer 0 of a 32-bit image, tightly packed.
inline std::vector<u32> MipTexels(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
                                  Vulkan::Scheduler& scheduler, VideoCore::Image& image, u32 mip) {
    const u32 width = std::max(image.info.width >> mip, 1u);
    const u32 height = std::max(image.info.height >> mip, 1u);
    const u64 size = u64{width} * height * 4;
    VideoCore::Buffer host{instance, 0, size, VideoCore::MemoryType::HostCached};
    const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, mip, 0, 1},
                                   {0, 0, 0}, {width, height, 1}};
    runtime.DownloadImage(&image, &host, {&copy, 1});
    scheduler.Finish();
    host.Invalidate(0, size);
    std::vector<u32> texels(size / 4);
    std::memcpy(texels.data(), host.MappedData(), size);
    return texels;
}

class TextureCacheFixture : public BufferCacheTest::BufferCacheFixture {
protected:
    // The buffer cache of the base fixture stays unbuilt: this one's serves.
    void SetUp() override {
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
        caches = std::make_unique<Caches>(*instance, *scheduler, *runtime, *pages);
        faults.cache = &caches->buffers;
        scheduler->Finish();
    }
    void TearDown() override {
        scheduler->Finish();
        caches.reset();
        BufferCacheFixture::TearDown();
    }

    TextureCache& Cache() {
        return caches->textures;
    }
    VideoCore::Image& ImageOf(SlotId id) {
        return caches->textures.GetImage(id);
    }
    SlotId Find(const ImageInfo& info, BindingType type = BindingType::Texture,
                bool strict = false) {
        TextureCache::ImageDesc desc = Desc(info, type);
        return Cache().FindImage(desc, strict);
    }
    // Whether the slot still holds a registered image.
    bool Registered(SlotId id) {
        return Cache().HasImage(id) && (ImageOf(id).flags & VideoCore::Registered) != 0;
    }
    // Whether the image of that unique id still sits registered in the slot
    // (a freed slot is handed to the next new image).
    bool Survives(SlotId id, u64 uid) {
        return Registered(id) && ImageOf(id).uid == uid;
    }

    // Fills a mip of the image with one 32-bit texel value.
    void Fill(SlotId id, u32 mip, u32 value) {
        FillMip(*runtime, ImageOf(id), mip, value);
    }
    // The texels of one mip and layer 0, tightly packed.
    std::vector<u32> Texels(SlotId id, u32 mip) {
        return MipTexels(*instance, *runtime, *scheduler, ImageOf(id), mip);
    }
    // Guest memory holding one 32-bit value in every texel.
    static u64 GuestFilled(u64 size, u32 value) {
        const u64 base = FreshGuest(size);
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(Host::BackingPointer(base + i), &value, 4);
        }
        return base;
    }

    std::unique_ptr<Caches> caches;
};

} // namespace TextureCacheTest
