#pragma once

// A buffer cache on lavapipe over the stand-in host's guest memory, with the
// page manager's real fault handler. The fault entry points do for pages
// without GPU data what the rasterizer does: mark the page CPU-modified.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "guest_page.h"
#include "shim/quarngpu.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_access.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace BufferCacheTest {

// The block the cache's buffers and page tables are laid out in.
inline constexpr u64 kBlock = 64 << 10;

class CacheFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(u64 addr, u64 size) override {
        return Host::InGuest(addr, size);
    }
    bool OnWriteFault(u64 addr, bool) override {
        if (!Host::InGuest(addr, 8)) {
            return false;
        }
        cache->Tracker().MarkRegionAsCpuModified(addr & ~0xFFFULL, 0x1000);
        return true;
    }
    // Read-watched pages stay watched until their readback lands: the reader
    // faults again meanwhile.
    bool ReadMemory(u64 addr, u64, bool) override {
        if (read_faults.fetch_add(1) == 0) {
            read_faults.notify_all();
        }
        return Host::InGuest(addr, 8);
    }
    void ReleaseStuckPage(u64, bool, bool) override {}

    VideoCore::BufferCache* cache = nullptr;
    std::atomic<u32> read_faults{0};
};

class BufferCacheFixture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QUARN_STREAM_MB", "64", 1);
        // The arena geometry line is an Info line.
        setenv("QUARN_GPU_LOG", "info", 0);
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        Host::InstallFaultHandler(quarngpu_handle_fault);
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance().release();
    }
    static void TearDownTestSuite() {
        delete instance;
        instance = nullptr;
    }

    void SetUp() override {
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
        cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                         no_images, *pages);
        faults.cache = cache.get();
        scheduler->Finish();
    }
    void TearDown() override {
        scheduler->Finish();
        Host::RefuseBackingWrites(0, 0);
        faults.cache = nullptr;
        cache.reset();
        pages.reset();
        runtime.reset();
        scheduler.reset();
    }

    // Fresh guest memory filled with a pattern of its addresses, in whole
    // 64 KiB granules.
    static u64 FreshGuest(u64 size) {
        const u64 base = Host::AllocateGuest((size + 0xFFFF) & ~0xFFFFULL, 0x10000);
        EXPECT_NE(base, 0u);
        for (u64 i = 0; i < size; i += 4) {
            const u32 word = static_cast<u32>((base + i) * 2654435761u);
            std::memcpy(Host::BackingPointer(base + i), &word, 4);
        }
        return base;
    }
    static std::vector<u8> GuestBytes(u64 addr, u64 size) {
        const u8* pointer = Host::BackingPointer(addr);
        return {pointer, pointer + size};
    }
    // What the GPU sees in a buffer (host arenas and the stream ring are mapped).
    static std::vector<u8> BufferBytes(const VideoCore::Buffer* buffer, u64 offset, u64 size) {
        const u8* pointer = buffer->MappedData() + offset;
        return {pointer, pointer + size};
    }
    // Copies a range of a buffer into host memory on the GPU.
    std::vector<u8> ReadBack(const VideoCore::Buffer* buffer, u64 offset, u64 size) {
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime->CopyBuffer(buffer, &host, {&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, size);
        return {host.MappedData(), host.MappedData() + size};
    }

    static inline Vulkan::Instance* instance = nullptr;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    CacheFaults faults;
    VideoCore::NoImages no_images;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<VideoCore::BufferCache> cache;
};

} // namespace BufferCacheTest
