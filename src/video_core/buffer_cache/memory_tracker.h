#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace VideoCore {

class PageManager;
class RegionManager;

// Which fact about a page an operation changes.
enum class Type : u8 {
    CPU = 0,
    GPU = 1,
};

// Records per 4 KiB guest page whether the CPU may have written it since the
// last upload (CPU-modified) and whether the GPU holds data guest memory
// lacks (GPU-modified), in 4 MiB regions made on first use, each under its own
// spin lock. Every change becomes page watches through the page manager:
// clean pages are write-watched, and in readbacks mode 2 GPU-modified pages
// are read-watched.
//
// Region locks are taken in increasing address order; the page manager's
// block locks only inside them. Nothing holding a region lock touches guest
// memory at its guest addresses (see CopyGuestUnderLock), so the fault
// handler, which takes region locks, can neither fault on its own thread
// while one is held nor spin on a lock its thread holds.
class MemoryTracker {
public:
    static constexpr u64 kRegionBits = 22;
    static constexpr u64 kRegionSize = 1ULL << kRegionBits;
    static constexpr u64 kRegionCount = 1ULL << (40 - kRegionBits);

    explicit MemoryTracker(PageManager& tracker);
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    void MarkRegionAsCpuModified(u64 addr, u64 size);
    void UnmarkRegionAsGpuModified(u64 addr, u64 size);
    // A CPU change of a range inside one region: unless fetch_gpu_data is set
    // and a page of the range is GPU-modified, marks the range CPU-modified
    // under the region lock. True when GPU data was found and nothing changed;
    // a region never made holds none.
    bool InvalidateUnlessGpuModified(u64 addr, u64 size, bool fetch_gpu_data);
    // Opens the clean, write-watched pages of the window (GPU data stays
    // protected).
    void ExtendWriteFault(u64 addr, u64 size);

    // Any page CPU-modified; memory never tracked counts as CPU-modified.
    bool IsRegionCpuModified(u64 addr, u64 size);
    // Any page GPU-modified; memory never tracked holds no GPU data.
    bool IsRegionGpuModified(u64 addr, u64 size);
    // The GPU-modified pages of [addr, addr + size), a range inside one
    // region, read under the region's lock: bit i stands for the region's
    // i-th page. None for a region never made.
    std::bitset<(kRegionSize >> 12)> GpuModifiedPages(u64 addr, u64 size);

    // The upload protocol: hands each run of CPU-modified pages to func,
    // write-watches them, then calls on_upload once. With is_written, the
    // regions stay locked until their pages are marked GPU-modified. func runs
    // under region locks: it reads guest memory only through
    // CopyGuestUnderLock.
    void ForEachUploadRange(u64 addr, u64 size, bool is_written,
                            const std::function<void(u64 addr, u64 size)>& func,
                            const std::function<void()>& on_upload);

    // Region objects made so far (they are made 32 at a time).
    std::size_t RegionsCreated() const;

private:
    template <bool create, typename Func>
    bool IteratePages(u64 addr, u64 size, Func&& func);
    RegionManager* CreateRegion(u64 region_index);

    PageManager& tracker;
    mutable std::mutex create_mutex;
    // Region objects, made 32 at a time and kept until the tracker goes.
    std::vector<std::unique_ptr<RegionManager[]>> manager_pool;
    std::vector<RegionManager*> free_managers;
    std::unique_ptr<std::atomic<RegionManager*>[]> top_tier;
};

// Copies guest bytes through the host's backing view, never touching the
// guest addresses; the copy an upload callback makes under a region lock.
// Stops when the host cannot serve backing reads.
void CopyGuestUnderLock(u64 addr, u8* dst, u64 size);

} // namespace VideoCore
