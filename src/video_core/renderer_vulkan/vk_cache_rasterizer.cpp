/*
 * Ties the buffer and texture caches to the three sides that drive them: the command processor,
 * the guest fault handler and the memory mapping callbacks. CPU accesses and mapping changes are
 * passed to both caches, with texture readbacks resolved before a write invalidates anything. A
 * readback that watches a faulting page is landed on the GPU side, directly or by a command sent
 * to that thread. Construction registers this object with the scheduler, the memory manager and
 * the command processor, and destruction undoes that before the caches go.
 */
#include "video_core/renderer_vulkan/vk_cache_rasterizer.h"

#include <memory>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The draw scheduler's timeline as the command processor asks for it.
class CacheRasterizer::Timeline final : public AmdGpu::DrawScheduler {
public:
    // The type is written as Vulkan::Scheduler because the member function Scheduler() hides the
    // class name inside CacheRasterizer.
    explicit Timeline(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}

    void WaitDeferredSignals() override {
        scheduler.WaitDeferredSignals();
    }
    void WaitHostCopies() override {
        scheduler.WaitHostCopies();
    }
    void SignalAfterHostCopies(Common::UniqueFunction<void> callable) override {
        // Holding the callable through a shared pointer makes the lambda copyable whatever the
        // callable itself allows, and every copy runs the same one.
        auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(callable));
        scheduler.SignalAfterHostCopies([shared] { (*shared)(); });
    }
    void DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void> callable) override {
        scheduler.DeferPriorityOperationAt(tick, std::move(callable));
    }
    u64 CurrentTick() const override {
        return scheduler.CurrentTick();
    }

private:
    Vulkan::Scheduler& scheduler;
};

// The two caches, each holding the other.
struct CacheRasterizer::Caches {
    // The buffer cache receives a reference to a texture cache that is not constructed yet, so its
    // constructor may store the reference but not use it. Members are destroyed in reverse, so the
    // texture cache goes first, while the buffer cache still exists.
    Caches(const Instance& instance, Vulkan::Scheduler& scheduler, Runtime& runtime,
           AmdGpu::Liverpool* liverpool, VideoCore::PageManager& pages)
        : buffers{instance, scheduler, runtime, liverpool, textures, pages},
          textures{instance, scheduler, runtime, liverpool, buffers, pages} {}

    VideoCore::BufferCache buffers;
    VideoCore::TextureCache textures;
};

// The page manager is declared before the caches in the class and is therefore built first, which
// matters because the caches are given a reference to it.
CacheRasterizer::CacheRasterizer(const Instance& instance, Vulkan::Scheduler& scheduler_,
                                 Runtime& runtime_, AmdGpu::Liverpool* liverpool_)
    : scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      timeline{std::make_unique<Timeline>(scheduler_)},
      pages{std::make_unique<VideoCore::PageManager>(this)},
      caches{std::make_unique<Caches>(instance, scheduler_, runtime_, liverpool_, *pages)} {
    scheduler.SetSubmitHook([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        caches->buffers.SubmitPendingArenaBinds(info);
    });
    Core::Memory()->SetRasterizer(this);
    if (liverpool != nullptr) {
        liverpool->SendCommand<true>([this] {
            // The id is taken inside the command so that it names the thread that runs it. Without
            // a command processor it keeps its default value, which matches no running thread.
            command_thread = std::this_thread::get_id();
            liverpool->attached_rasterizer = this;
        });
    }
}

CacheRasterizer::~CacheRasterizer() {
    if (liverpool != nullptr) {
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
    }
    // Another rasterizer may have registered itself since, and its registration must survive.
    if (Core::Memory()->Rasterizer() == this) {
        Core::Memory()->SetRasterizer(nullptr);
    }
    // Recorded work is finished while the caches and the submit hook still exist, as the hook
    // reaches into the buffer cache. The hook is cleared next, and the page manager goes last
    // because the caches refer to it.
    scheduler.Finish();
    scheduler.SetSubmitHook({});
    caches.reset();
    pages.reset();
}

VideoCore::BufferCache& CacheRasterizer::GetBufferCache() {
    return caches->buffers;
}

VideoCore::TextureCache& CacheRasterizer::GetTextureCache() {
    return caches->textures;
}

void CacheRasterizer::OnSubmit() {
    runtime.TickFrame();
    caches->buffers.ReclaimArenaMemory();
    caches->buffers.ProcessFaultBuffer();
    caches->buffers.PollPeeks();
    caches->textures.ProcessDownloadImages();
    caches->textures.RunGarbageCollector();
}

void CacheRasterizer::Flush() {
    scheduler.Flush();
}

void CacheRasterizer::Finish() {
    scheduler.Finish();
}

// Hands out the Timeline adapter, not the Vulkan scheduler itself.
AmdGpu::DrawScheduler& CacheRasterizer::Scheduler() {
    return *timeline;
}

AmdGpu::ReadbackCache& CacheRasterizer::Readbacks() {
    return caches->buffers;
}

bool CacheRasterizer::IsGpuSideThread() const {
    // A capture worker translating while the command thread waits on it
    // reads guest memory on that thread's behalf.
    return std::this_thread::get_id() == command_thread ||
           PipelineCache::capturing_for_gpu_thread;
}

bool CacheRasterizer::IsMapped(u64 addr, u64 size) {
    // Rejects empty ranges and those that wrap around: 8 bytes at 0xFFFFFFFFFFFFFFFC would end at
    // 4, below the start.
    if (size == 0 || addr + size < addr) {
        return false;
    }
    return Core::Memory()->ClampRangeSize(addr, size) == size;
}

// Returning false tells the caller that the address is not mapped guest memory and that nothing
// was changed.
bool CacheRasterizer::OnWriteFault(u64 addr, bool gpu_side) {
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

bool CacheRasterizer::ReadMemory(u64 addr, u64 size, bool gpu_side) {
    if (!IsMapped(addr, size)) {
        return false;
    }
    const bool landed =
        caches->textures.ResolveReadbacks(addr, size, true, VideoCore::ReadbackSource::CpuRead);
    // The buffer cache is skipped only when the texture readback landed and no GPU write to the
    // range is pending there. If both caches hold GPU data for these bytes, both get their turn.
    if (!landed || caches->buffers.IsRangeGpuWritten(addr, size)) {
        caches->buffers.ReadMemory(addr, size, false, gpu_side);
    }
    LandWatchedReadback(addr);
    return true;
}

void CacheRasterizer::ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) {
    caches->buffers.ReleaseStuckPage(page, is_write, gpu_side);
}

void CacheRasterizer::LandWatchedReadback(u64 addr) {
    // Rounds down to the start of the page, which relies on a power-of-two page size. With pages
    // of 0x4000 bytes, 0x12345 becomes 0x10000.
    const u64 page = addr & ~(VideoCore::PageManager::kPageSize - 1);
    if (caches->buffers.WatchingTick(page) == 0) {
        return;
    }
    // A GPU-side thread does the work itself. This includes a capture worker, whose command thread
    // is waiting for it and could not serve a command.
    if (liverpool == nullptr || IsGpuSideThread()) {
        caches->buffers.LandReadbacksWatching(page);
        return;
    }
    liverpool->SendFaultCommand([this, page] { caches->buffers.LandReadbacksWatching(page); });
}

void CacheRasterizer::RegisterMemory(VAddr, u64) {}

void CacheRasterizer::MapMemory(VAddr address, u64 size) {
    pages->OnGpuMap(address, size);
}

// The caches let go of the range before the page manager forgets it.
void CacheRasterizer::UnmapMemory(VAddr address, u64 size) {
    caches->buffers.InvalidateMemory(address, size, false);
    caches->textures.UnmapMemory(address, size);
    pages->OnGpuUnmap(address, size);
}

// Takes the same first steps as a write fault, but for a range of any size and without checking
// that it is mapped.
bool CacheRasterizer::InvalidateMemory(VAddr address, u64 size, bool from_gpu) {
    caches->textures.ResolveReadbacks(address, size, true, VideoCore::ReadbackSource::CpuWrite);
    caches->buffers.InvalidateMemory(address, size, from_gpu);
    caches->textures.InvalidateMemory(address, size);
    return true;
}

} // namespace Vulkan
