#pragma once

// Both caches behind the command processor's real command thread, with the
// guest fault entry points and memory events implemented as the rasterizer
// does: real faults from game threads reach the caches through the page
// manager's handler.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <pthread.h>

#include "buffer_cache_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/null_renderer.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace BufferCacheTest {

class CacheRasterizer final : public AmdGpu::NullRasterizer, public VideoCore::FaultEntryPoints {
public:
    explicit CacheRasterizer(AmdGpu::Liverpool& liverpool_) : liverpool{liverpool_} {}

    bool IsGpuSideThread() const override {
        return pthread_equal(liverpool.command_thread_handle.load(), pthread_self()) != 0;
    }
    bool IsMapped(u64 addr, u64 size) override {
        return Host::InGuest(addr, size);
    }
    bool OnWriteFault(u64 addr, bool gpu_side) override {
        if (!IsMapped(addr, 8)) {
            return false;
        }
        write_faults.fetch_add(1);
        Invalidate(addr, 8, gpu_side);
        cache->ExtendWriteFault(addr);
        LandWatchedReadback(addr, gpu_side);
        return true;
    }
    bool ReadMemory(u64 addr, u64 size, bool gpu_side) override {
        if (!IsMapped(addr, size)) {
            return false;
        }
        read_faults.fetch_add(1);
        read_faults.notify_all();
        const bool image_pending =
            textures->ResolveReadbacks(addr, size, gpu_side, VideoCore::ReadbackSource::CpuRead);
        if (!image_pending || cache->Tracker().IsRegionGpuModified(addr, size)) {
            cache->ReadMemory(addr, size, false, gpu_side);
        }
        LandWatchedReadback(addr, gpu_side);
        return true;
    }
    void ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) override {
        cache->ReleaseStuckPage(page, is_write, gpu_side);
        if (after_stuck_release) {
            after_stuck_release(page);
        }
    }

    // The memory events the command processor and the memory manager report.
    bool InvalidateMemory(u64 addr, u64 size, bool gpu_side) {
        if (!IsMapped(addr, size)) {
            return false;
        }
        Invalidate(addr, size, gpu_side);
        return true;
    }
    void UnmapMemory(u64 addr, u64 size) {
        cache->InvalidateMemory(addr, size, false);
        textures->UnmapMemory(addr, size);
    }
    // A DMA copy between guest ranges on the GPU: images over the destination
    // learn that the GPU wrote their memory outside the image path.
    void CopyBuffer(u64 dst, u64 src, u32 size) {
        textures->InvalidateMemoryFromGPU(dst, size);
        const auto [src_buffer, src_offset] = cache->ObtainBuffer(src, size, false, true);
        const auto [dst_buffer, dst_offset] = cache->ObtainBuffer(dst, size, true, true);
        const vk::BufferCopy region{src_offset, dst_offset, size};
        runtime->CopyBuffer(src_buffer, dst_buffer, {&region, 1});
    }

    VideoCore::BufferCache* cache = nullptr;
    VideoCore::TextureCache* textures = nullptr;
    Vulkan::Runtime* runtime = nullptr;
    std::atomic<u32> write_faults{0};
    std::atomic<u32> read_faults{0};
    // What another watcher of a stuck page does once the cache has had its say.
    std::function<void(u64)> after_stuck_release;

private:
    // Image readbacks over the range land before the CPU's bytes change.
    void Invalidate(u64 addr, u64 size, bool gpu_side) {
        textures->ResolveReadbacks(addr, size, gpu_side, VideoCore::ReadbackSource::CpuWrite);
        cache->InvalidateMemory(addr, size, gpu_side);
        textures->InvalidateMemory(addr, size);
    }
    void LandWatchedReadback(u64 addr, bool gpu_side) {
        const u64 page = addr & ~0xFFFULL;
        const auto land = [this, page] { cache->LandReadbacksWatching(page); };
        if (gpu_side) {
            land();
        } else {
            liverpool.SendCommand<true>(land);
        }
    }

    AmdGpu::Liverpool& liverpool;
};

class CacheFaultFixture : public BufferCacheFixture {
protected:
    void SetUp() override {
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        rasterizer = std::make_unique<CacheRasterizer>(*liverpool);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(rasterizer.get());
        caches = std::make_unique<TextureCacheTest::Caches>(*instance, *scheduler, *runtime,
                                                            *pages, liverpool.get());
        buffers = &caches->buffers;
        textures = &caches->textures;
        rasterizer->cache = buffers;
        rasterizer->textures = textures;
        rasterizer->runtime = runtime.get();
        liverpool->SendCommand<true>(
            [this] { liverpool->attached_rasterizer = rasterizer.get(); });
        scheduler->Finish();
    }
    void TearDown() override {
        OpenGate();
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        scheduler->Finish();
        Host::RefuseBackingWrites(0, 0);
        buffers = nullptr;
        textures = nullptr;
        caches.reset();
        pages.reset();
        liverpool.reset();
        rasterizer.reset();
        runtime.reset();
        scheduler.reset();
    }

    // Runs the access on a game thread of its own, where its faults are taken.
    static void OnGameThread(const std::function<void()>& access) {
        std::jthread{access}.join();
    }

    // GPU work of the given length written by the GPU through the cache.
    void GpuFill(u64 addr, u64 size, u32 value) {
        const auto [arena, offset] = buffers->ObtainBuffer(addr, static_cast<u32>(size), true, false);
        runtime->FillBuffer(arena, offset, size, value);
    }
    // Submits the recorded work behind a gate: the GPU runs it once the test
    // opens the gate, so nothing lands meanwhile.
    void SubmitGated() {
        const vk::SemaphoreTypeCreateInfo timeline{.semaphoreType = vk::SemaphoreType::eTimeline};
        gate = Vulkan::Check(instance->GetDevice().createSemaphoreUnique({.pNext = &timeline}));
        Vulkan::SubmitInfo info{};
        info.AddWait(*gate, 1);
        scheduler->Flush(info);
    }
    void OpenGate() {
        if (gate && !gate_open) {
            gate_open = true;
            Vulkan::Check(instance->GetDevice().signalSemaphore({.semaphore = *gate, .value = 1}));
        }
    }

    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<CacheRasterizer> rasterizer;
    std::unique_ptr<TextureCacheTest::Caches> caches;
    // The buffer cache of the base fixture stays unbuilt: these serve.
    VideoCore::BufferCache* buffers = nullptr;
    VideoCore::TextureCache* textures = nullptr;
    vk::UniqueSemaphore gate;
    bool gate_open = false;
};

} // namespace BufferCacheTest
