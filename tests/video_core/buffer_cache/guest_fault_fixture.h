#pragma once

// The page manager and memory tracker over the stand-in host's guest memory:
// real protection, and real SIGSEGVs forwarded through quarngpu_handle_fault
// to the page manager's handler. The fault entry points are implemented over
// the tracker, as the rasterizer will.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "common/recursive_lock.h"
#include "guest_page.h"
#include "shim/quarngpu.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

namespace BufferCacheTest {

inline constexpr u64 kRegion = VideoCore::MemoryTracker::kRegionSize;

class TrackerFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return gpu_side_thread.load() == ThreadId();
    }
    bool IsMapped(u64 addr, u64 size) override {
        return Host::InGuest(addr, size);
    }
    bool OnWriteFault(u64 addr, bool) override {
        if (!Host::InGuest(addr, 8)) {
            return false;
        }
        const auto hold = HoldCacheLock();
        // The rasterizer's check that the range is mapped holds its set of
        // mapped ranges so.
        const Common::RecursiveSharedLock mapped{mapped_ranges_lock};
        NoteWork(addr);
        write_faults.fetch_add(1);
        write_faults.notify_all();
        tracker->MarkRegionAsCpuModified(addr & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(u64 addr, u64, bool) override {
        if (!Host::InGuest(addr, 8)) {
            return false;
        }
        const auto hold = HoldCacheLock();
        NoteWork(addr);
        read_faults.fetch_add(1);
        // What the buffer cache's fetch does to the tracker: under its lock.
        tracker->UnmarkRegionAsGpuModified(addr & ~(kPage - 1), kPage);
        return true;
    }
    void ReleaseStuckPage(u64 page, bool, bool) override {
        stuck_releases.fetch_add(1);
        pages->UpdatePageWatchers<false, true>(page, kPage);
    }

    static u32 ThreadId() {
        return static_cast<u32>(::syscall(SYS_gettid));
    }

    VideoCore::MemoryTracker* tracker = nullptr;
    VideoCore::PageManager* pages = nullptr;
    std::atomic<u32> write_faults{0};
    std::atomic<u32> read_faults{0};
    std::atomic<u32> stuck_releases{0};
    // The thread the last write or read fault's work ran on.
    std::atomic<u32> work_thread{0};
    // The thread that counts as the runtime's GPU-side thread.
    std::atomic<u32> gpu_side_thread{0};
    // Stands in for the caches' lock, which the rasterizer's fault work takes;
    // a waiter sets lock_waits before it blocks.
    std::recursive_mutex cache_lock;
    std::atomic<u32> lock_waits{0};
    std::shared_mutex mapped_ranges_lock;

private:
    std::unique_lock<std::recursive_mutex> HoldCacheLock() {
        std::unique_lock lock{cache_lock, std::try_to_lock};
        if (!lock.owns_lock()) {
            lock_waits.fetch_add(1);
            lock_waits.notify_all();
            lock.lock();
        }
        return lock;
    }

    // The rasterizer's fault work allocates (reports, download lists): so
    // does this, each time it runs off the faulting thread's signal handler.
    // A GPU-side thread's fault is still worked inside its handler, where the
    // thread sanitizer would report the allocation.
    void NoteWork(u64 addr) {
        work_thread.store(ThreadId());
        if (IsGpuSideThread()) {
            return;
        }
        notes.push_back(std::make_unique<std::string>(
            "fault work at " + std::to_string(addr) + " on thread " + std::to_string(ThreadId())));
    }

    std::vector<std::unique_ptr<std::string>> notes;
};

class GuestFaultTest : public testing::Test {
protected:
    void SetUp() override {
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        Host::InstallFaultHandler(quarngpu_handle_fault);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
        tracker = std::make_unique<VideoCore::MemoryTracker>(*pages);
        faults.pages = pages.get();
        faults.tracker = tracker.get();
        Host::TakeProtectCalls();
        Host::SetRecordProtectCalls(true);
    }

    void TearDown() override {
        Host::SetRecordProtectCalls(false);
        tracker.reset();
        pages.reset();
    }

    // Fresh guest memory of whole 4 MiB regions.
    static u64 FreshRegions(u64 count) {
        const u64 base = Host::AllocateGuest(count * kRegion, kRegion);
        EXPECT_NE(base, 0u);
        return base;
    }

    // Uploads a range as the buffer cache would, returning the runs handed over.
    std::vector<std::pair<u64, u64>> Upload(u64 addr, u64 size, bool is_written = false) {
        std::vector<std::pair<u64, u64>> runs;
        tracker->ForEachUploadRange(
            addr, size, is_written, [&runs](u64 run, u64 length) { runs.emplace_back(run, length); },
            [] {});
        return runs;
    }

    static void Write(u64 addr, u32 value) {
        *reinterpret_cast<volatile u32*>(addr) = value;
    }
    static u32 Read(u64 addr) {
        return *reinterpret_cast<volatile const u32*>(addr);
    }

    // The protection /proc/self/maps shows for the address ("rw", "r-", "--").
    static std::string MapsProtection(u64 addr) {
        std::ifstream maps{"/proc/self/maps"};
        std::string line;
        while (std::getline(maps, line)) {
            unsigned long long start = 0;
            unsigned long long end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3 &&
                addr >= start && addr < end) {
                return std::string{perms, 2};
            }
        }
        return "unmapped";
    }

    TrackerFaults faults;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<VideoCore::MemoryTracker> tracker;
};

} // namespace BufferCacheTest
