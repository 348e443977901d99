/*
 * Answers guest page faults by bringing the texture and buffer caches in line with the touched
 * bytes, and returns false for ranges that are not mapped guest memory. Both handlers settle
 * texture readbacks first, turn to the buffer cache next, and finish by landing readbacks that
 * watch the faulting page. That last step runs directly on a GPU-side thread, or when there is no
 * liverpool, and is otherwise sent there as a fault command.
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

// Guest page faults the page manager hands over: writes, reads of pages whose
// GPU data has not landed yet, and pages that keep faulting.
namespace Vulkan {

bool Rasterizer::OnWriteFault(u64 addr, bool gpu_side) {
    if (!IsMapped(addr, 8)) {
        return false;
    }
    caches->textures.ResolveReadbacks(addr, 8, true, VideoCore::ReadbackSource::CpuWrite);
    caches->buffers.InvalidateMemory(addr, 8, gpu_side);
    caches->textures.InvalidateMemory(addr, 8);
    caches->buffers.ExtendWriteFault(addr);
    LandWatchedReadback(addr);
    return true;
}

bool Rasterizer::ReadMemory(u64 addr, u64 size, bool gpu_side) {
    if (!IsMapped(addr, size)) {
        return false;
    }
    const bool landed =
        caches->textures.ResolveReadbacks(addr, size, true, VideoCore::ReadbackSource::CpuRead);
    // The buffer copy is left out only when the texture readbacks landed and the GPU has written
    // no buffer data in the range.
    if (!landed || caches->buffers.IsRangeGpuWritten(addr, size)) {
        caches->buffers.ReadMemory(addr, size, false, gpu_side);
    }
    LandWatchedReadback(addr);
    return true;
}

void Rasterizer::ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) {
    caches->buffers.ReleaseStuckPage(page, is_write, gpu_side);
}

void Rasterizer::LandWatchedReadback(u64 addr) {
    // Rounding down by mask needs a power-of-two page size: with 0x1000, address 0x12345 gives
    // page 0x12000.
    const u64 page = addr & ~(VideoCore::PageManager::kPageSize - 1);
    if (caches->buffers.WatchingTick(page) == 0) {
        return;
    }
    if (liverpool == nullptr || IsGpuSideThread()) {
        caches->buffers.LandReadbacksWatching(page);
        return;
    }
    liverpool->SendFaultCommand([this, page] { caches->buffers.LandReadbacksWatching(page); });
}

} // namespace Vulkan
