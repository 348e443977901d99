#pragma once

#include <memory>

#include "common/bit_array.h"
#include "common/types.h"
#include "video_core/page_state.h"

namespace VideoCore {

class FaultEntryPoints;

// Downloads of GPU data made by this thread; the fault handler compares it
// around a write fault to tell whether the write had to fetch GPU data first.
extern thread_local u64 quarn_downloads;

// Counts, per 4 KiB page of the 40-bit guest space, the parties watching it
// for CPU writes and for any CPU access, and keeps the page's host protection
// at what the counts demand. Owns the guest fault handler (fault dispatch key
// 0), which sends faults on watched pages to the rasterizer.
class PageManager {
public:
    static constexpr u64 kPageBits = 12;
    static constexpr u64 kPageSize = 1ULL << kPageBits;
    static constexpr u64 kAddressSpaceBits = 40;
    static constexpr u64 kBlockPages = 1024;

    explicit PageManager(FaultEntryPoints* rasterizer);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    void OnGpuMap(u64 addr, u64 size);
    void OnGpuUnmap(u64 addr, u64 size);

    // Lock-free: the page of the address has a read watch.
    bool IsReadWatched(u64 addr) const;
    // The watches of the page of the address (a lock-free snapshot).
    PageState GetPageState(u64 addr) const;

    // Adds (track) or removes one write or read watch on every page touching
    // the range. Protection changes are merged into as few calls as possible.
    template <bool track, bool is_read>
    void UpdatePageWatchers(u64 addr, u64 size);

    // The same for the pages of a 4 MiB region set in the mask.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const Common::BitArray<kBlockPages>& pages);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
