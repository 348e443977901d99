#pragma once

// The device the cache benchmarks run on: lavapipe without validation over
// the stand-in host's guest memory, with no fault handling, 64 MiB of stream
// ring.

#include <cstdlib>
#include <memory>

#include "guest_memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace CacheBenchmark {

class NoFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(u64, u64) override {
        return false;
    }
    bool OnWriteFault(u64, bool) override {
        return false;
    }
    bool ReadMemory(u64, u64, bool) override {
        return false;
    }
    void ReleaseStuckPage(u64, bool, bool) override {}
};

// The instance, scheduler, runtime and page manager, made in that order; a
// benchmark's caches are members of a derived setup, so they go first.
struct Device {
    Device() {
        setenv("QUARN_STREAM_MB", "64", 1);
        Host::MapGuestMemory();
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
    }

    NoFaults faults;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::PageManager> pages;
};

} // namespace CacheBenchmark
