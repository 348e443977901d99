/*
 * Keeps the page manager and the buffer and texture caches in step as guest ranges are mapped,
 * unmapped, written or filled by the GPU. Mapping concerns the page manager alone, while unmapping
 * lets both caches drop the range before the page manager does.
 */
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

// Guest memory events: maps, unmaps, CPU writes, and GPU results copied back.
namespace Vulkan {

bool Rasterizer::IsMapped(u64 addr, u64 size) {
    // Refuses ranges whose end wraps past 64 bits: address 0xFFFFFFFFFFFFFFF8 with size 16 sums to
    // 8, which is below the address.
    if (size == 0 || addr + size < addr) {
        return false;
    }
    // A partly mapped range is clamped to a shorter length and so does not count as mapped.
    return Core::Memory()->ClampRangeSize(addr, size) == size;
}

void Rasterizer::RegisterMemory(VAddr, u64) {}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    pages->OnGpuMap(address, size);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    caches->buffers.InvalidateMemory(address, size, false);
    caches->textures.UnmapMemory(address, size);
    pages->OnGpuUnmap(address, size);
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool from_gpu) {
    caches->textures.ResolveReadbacks(address, size, true, VideoCore::ReadbackSource::CpuWrite);
    caches->buffers.InvalidateMemory(address, size, from_gpu);
    caches->textures.InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::ReadBackEopResults() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "ReadBackEopResults");
    if (draw->written_ranges.empty()) {
        return false;
    }
    runtime.FlushBarriers();
    caches->buffers.DownloadRanges(draw->written_ranges);
    // Emptied so that the next call does not download the same ranges again.
    draw->written_ranges.clear();
    return false;
}

} // namespace Vulkan
