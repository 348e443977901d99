#pragma once

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The two caches, each holding the other; shared by the rasterizer's sources.
struct Rasterizer::Caches {
    Caches(const Instance& instance, Vulkan::Scheduler& scheduler, Runtime& runtime,
           AmdGpu::Liverpool* liverpool, VideoCore::PageManager& pages)
        : buffers{instance, scheduler, runtime, liverpool, textures, pages},
          textures{instance, scheduler, runtime, liverpool, buffers, pages} {}

    VideoCore::BufferCache buffers;
    VideoCore::TextureCache textures;
};

} // namespace Vulkan
