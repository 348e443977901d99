// Releasing arena blocks, the periodic reclaim and the residency pool.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/quarn_stats.h"
#include "common/thread.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/host_arena.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {
namespace {

// Gives back arena memory that has gone unused, and keeps a small reserve of device memory ready.
// ReclaimArenaMemory runs in epochs of 2 s, ranks 1 MiB windows by age once residency exceeds the
// limit, and passes those holding no needed GPU data to ReleaseArenaBlocks. That call cuts the
// blocks out of the backing list, returns or unbinds their memory and clears their page table
// entries. Separately, ResidencyPool fills chunks on its own thread, and Take cuts ranges from
// them under a shared mutex.
constexpr u64 kReclaimMiB = 1ULL << 20;
constexpr s64 kEpochNs = 2'000'000'000;

bool ReclaimOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_ARENA_RECLAIM");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// QUARN_ARENA_RECLAIM_AGE_S in epochs of 2 s.
u32 ReclaimAgeEpochs() {
    static const u32 epochs = [] {
        const char* value = std::getenv("QUARN_ARENA_RECLAIM_AGE_S");
        if (value == nullptr || value[0] == '\0') {
            return 30u;
        }
        const long seconds = std::clamp<long>(std::strtol(value, nullptr, 10), 6, 120);
        return static_cast<u32>(seconds / 2);
    }();
    return epochs;
}

// Epoch 0 marks a window without a stamp and counts as the oldest possible. Otherwise the 16-bit
// subtraction stays right across the counter's wrap: epoch 5 against window epoch 65533 gives 8.
u16 WindowAge(u16 epoch, u16 window_epoch) {
    return window_epoch == 0 ? 65535 : static_cast<u16>(epoch - window_epoch);
}

} // namespace

// Releases the resident blocks in [begin_block, end_block) and returns how many there were; 0
// means nothing was resident. The caller must have made sure that the GPU has finished with them
// and that they hold no GPU data still needed.
u64 BufferCache::ReleaseArenaBlocks(u64 begin_block, u64 end_block) {
    std::vector<Backing> released;
    for (const Backing& backing : backings.items) {
        const u64 lo = std::max(backing.begin, begin_block);
        const u64 hi = std::min(backing.end, end_block);
        if (lo < hi) {
            // Keeps the memory offset in step with the clipped start: a backing that begins at
            // block 10 and is released from block 12 has its offset moved by two blocks.
            released.push_back({lo, hi, backing.memory,
                                backing.offset + ((lo - backing.begin) << block_shift),
                                backing.mapped});
        }
    }
    if (released.empty()) {
        return 0;
    }
    // Rebuilds the list without the released part. A backing that spans the whole range leaves a
    // head and a tail, which is why one extra slot is reserved.
    std::vector<Backing> kept;
    kept.reserve(backings.items.size() + 1);
    for (const Backing& backing : backings.items) {
        if (backing.end <= begin_block || backing.begin >= end_block) {
            kept.push_back(backing);
            continue;
        }
        if (backing.begin < begin_block) {
            kept.push_back({backing.begin, begin_block, backing.memory, backing.offset,
                            backing.mapped});
        }
        if (backing.end > end_block) {
            kept.push_back({end_block, backing.end, backing.memory,
                            backing.offset + ((end_block - backing.begin) << block_shift),
                            backing.mapped});
        }
    }
    backings.items = std::move(kept);

    u64 n = 0;
    for (const Backing& part : released) {
        n += part.end - part.begin;
    }
    // One zeroed 8-byte entry per released block, copied over the page table below.
    const Vulkan::StagingBufferRef staging = staging_pool.Request(8 * n, MemoryType::HostUncached);
    std::memset(staging.mapped, 0, 8 * n);
    std::vector<vk::BufferCopy> copies;
    u64 staged = 0;
    for (const Backing& part : released) {
        const u64 s = part.begin;
        const u64 e = part.end;
        Buffer* const arena = arena_by_page[(s << block_shift) >> arena_shift];
        ASSERT_MSG(arena != nullptr && (s << block_shift) >= arena->cpu_addr &&
                       (e << block_shift) <= arena->cpu_addr + arena->size_bytes,
                   "Released arena range outside its arena");
        if (host_space != nullptr) {
            // The GPU is done with what reclaim releases (its windows' ticks
            // completed), so the pages go back at once.
            host_space->Release(s << block_shift, (e - s) << block_shift);
            QuarnStats::arena_memory_bytes.fetch_sub((e - s) << block_shift,
                                                     std::memory_order_relaxed);
        } else {
            // Without a host space the range is queued as a bind with no memory, and its memory is
            // remembered in released_runs. unbinds_pending tells later code that there is work to
            // submit.
            BindsOf(arena).binds.push_back({.resourceOffset = (s << block_shift) - arena->cpu_addr,
                                            .size = (e - s) << block_shift});
            released_runs.push_back({part.memory, part.offset, part.mapped, e - s});
            unbinds_pending = true;
        }
        // The arena's copy of these bytes is gone, so the guest's copy is marked as the newer one
        // and is uploaded again on the next use.
        memory_tracker->MarkRegionAsCpuModified(s << block_shift, (e - s) << block_shift);
        BindPageTablePages(s, e);
        // Source offsets run on without gaps, while destinations follow the block number; the
        // released parts need not be adjacent.
        copies.push_back({staging.offset + staged, 8 * s, 8 * (e - s)});
        staged += 8 * (e - s);
    }
    staging.Flush();
    runtime.CopyBuffer(AsBuffer(staging.buffer), page_table.get(), copies);
    resident_blocks -= n;
    QuarnStats::arena_in_use_bytes.store(resident_blocks << block_shift, std::memory_order_relaxed);
    QuarnStats::arena_released_bytes.fetch_add(n << block_shift, std::memory_order_relaxed);
    return n;
}

// Residency above which reclaim starts, worked out once. Without the variable, a large
// device-local heap gives a quarter of its size, so 8192 MiB yields 2048. Another heap gives an
// eighth, held between 768 and 2048 MiB: 12 GiB yields 1536.
u64 BufferCache::ArenaLimitBytes() const {
    static const u64 limit_mib = [this] {
        const char* value = std::getenv("QUARN_ARENA_LIMIT_MB");
        u64 mib = 0;
        if (value != nullptr && value[0] != '\0') {
            mib = std::strtoull(value, nullptr, 10);
        } else {
            const auto& properties = instance.GetMemoryProperties();
            const auto& heap =
                properties.memoryHeaps[properties.memoryTypes[arena_memory_type].heapIndex];
            const u64 heap_mib = heap.size / kReclaimMiB;
            if (heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
                mib = heap.size < 0xC0400000ULL ? 768 : heap_mib / 4;
            } else {
                mib = std::max<u64>(768, heap.size < (16ULL << 30) ? heap_mib / 8 : 2048);
            }
        }
        std::printf("GPU: buffer arenas give back memory unused for a while above %llu MiB "
                    "(QUARN_ARENA_LIMIT_MB; QUARN_ARENA_RECLAIM=0: off)\n",
                    static_cast<unsigned long long>(mib));
        std::fflush(stdout);
        // At least 64 MiB whatever was asked for, so a setting of 0 or text that is no number does
        // not make reclaim strip nearly everything.
        return std::max<u64>(mib, 64);
    }();
    return limit_mib * kReclaimMiB;
}

void BufferCache::ReclaimArenaMemory() {
    if (!ReclaimOn()) {
        return;
    }
    const s64 now = steady_now();
    if (now < next_reclaim) {
        return;
    }
    next_reclaim = now + kEpochNs;
    // Skips 0 when the counter wraps, because WindowAge reads 0 as a window without a stamp.
    epoch = static_cast<u16>(epoch + 1);
    if (epoch == 0) {
        epoch = 1;
    }
    // A ring of 64 epochs holding the scheduler tick at the start of each. It is filled before the
    // limit check, so the ticks are there when memory first runs over.
    epoch_ticks[epoch & 63] = scheduler.CurrentTick();
    const u64 limit = ArenaLimitBytes();
    const u32 age_setting = ReclaimAgeEpochs();
    if ((resident_blocks << block_shift) <= limit) {
        return;
    }
    struct Candidate {
        u16 age;
        u64 window;
    };
    std::vector<Candidate> candidates;
    u64 last_window = ~0ULL;
    for (const Backing& backing : backings.items) {
        // Starts after the last window already listed, so that a 1 MiB window shared by two
        // neighbouring backings becomes one candidate.
        const u64 first = std::max((backing.begin << block_shift) >> 20,
                                   last_window == ~0ULL ? 0 : last_window + 1);
        const u64 last = std::min<u64>(((backing.end << block_shift) - 1) >> 20, 0xFFFFF);
        for (u64 w = first; w <= last; ++w) {
            const u16 age = WindowAge(epoch, window_epochs[w]);
            if (age >= age_setting) {
                candidates.push_back({age, w});
            }
        }
        last_window = std::max(last_window == ~0ULL ? 0 : last_window, last);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        // Oldest first; among equal ages the higher address goes first, which gives a fixed order.
        return x.age != y.age ? x.age > y.age : x.window > y.window;
    });
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    timeline.Refresh();
    const u64 completed = timeline.KnownTick();
    u32 kept = 0;
    u32 released_windows = 0;
    u64 released_blocks = 0;
    for (const Candidate& candidate : candidates) {
        // Starts above the limit but stops at three quarters of it, so the next small allocation
        // does not set reclaim off again. With a limit of 1024 MiB it releases down to 768.
        if ((resident_blocks << block_shift) <= limit / 4 * 3) {
            break;
        }
        const u64 w = candidate.window;
        const u64 begin = w << 20;
        const u64 end = begin + (1ULL << 20);
        const u16 window_epoch = window_epochs[w];
        // The tick at the start of the epoch after the window's last use must have completed,
        // since work of that use may lie in the command buffer then being recorded. Beyond 61
        // epochs the ring slot may have been reused, so age alone decides.
        bool keep = window_epoch != 0 && candidate.age <= 61 &&
                    completed < epoch_ticks[(window_epoch + 1) & 63];
        if (!keep) {
            std::shared_lock lock{gpu_ranges_mutex};
            keep = gpu_written.Overlaps(begin, end - begin);
        }
        keep = keep || memory_tracker->IsRegionGpuModified(begin, end - begin);
        // A queued readback still has bytes to land in this window, so the window stays until that
        // is done.
        for (const PendingReadback& readback : pending_readbacks) {
            for (const auto& [piece, piece_size] : readback.pieces) {
                keep |= piece < end && begin < piece + piece_size;
            }
        }
        if (!keep) {
            // Looks for the first lazy page at or after the window's start; if it also lies below
            // the end, the window is kept.
            const auto lazy = lazy_pages.lower_bound(begin);
            keep = lazy != lazy_pages.end() && lazy->first < end;
        }
        if (keep) {
            ++kept;
            continue;
        }
        const u64 blocks = ReleaseArenaBlocks(begin >> block_shift, end >> block_shift);
        released_blocks += blocks;
        // A window counts only if blocks were really resident in it.
        released_windows += blocks != 0 ? 1 : 0;
    }
    if (kept != 0 || released_windows != 0) {
        std::printf("GPU: buffer arenas gave back %llu MiB (%u windows unused for %u s or more; "
                    "%u kept: GPU data or in use); %llu MiB in use, limit %llu MiB\n",
                    static_cast<unsigned long long>((released_blocks << block_shift) / kReclaimMiB),
                    released_windows, age_setting * 2, kept,
                    static_cast<unsigned long long>((resident_blocks << block_shift) / kReclaimMiB),
                    static_cast<unsigned long long>(limit / kReclaimMiB));
        std::fflush(stdout);
    }
}

BufferCache::ResidencyPool::ResidencyPool(vk::Device device_, u32 memory_type_, bool map_,
                                          bool low_video_memory)
    : chunk_size{low_video_memory ? 32 * kReclaimMiB : 64 * kReclaimMiB},
      target_count{low_video_memory ? 1u : 2u}, device{device_}, memory_type{memory_type_},
      map{map_} {
    // Started in the constructor's body, when the members that Run uses already exist.
    thread = std::jthread{[this](std::stop_token stop_token) { Run(stop_token); }};
}

BufferCache::ResidencyPool::~ResidencyPool() {
    {
        std::scoped_lock lock{mutex};
        // Run waits on the condition variable and ignores its stop token, so this flag is what
        // ends it. It is set under the mutex so the wake-up is not missed.
        stop = true;
    }
    cv.notify_all();
    // Assigning an empty jthread joins the old one. Only then can `owned` be walked without the
    // lock, as the thread might still be adding a chunk.
    thread = {};
    for (const vk::DeviceMemory memory : owned) {
        device.freeMemory(memory);
    }
}

// Cuts `size` bytes from the current chunk, or returns false when the caller must allocate by
// itself. It never waits for a chunk to be filled.
bool BufferCache::ResidencyPool::Take(u64 size, vk::DeviceMemory& memory, u8*& mapped,
                                      u64& offset) {
    // When a range does not fit, the rest of the current chunk is given up. Refusing more than
    // half a chunk keeps that loss below half: at most 32 MiB of 64.
    if (size > chunk_size / 2) {
        return false;
    }
    std::scoped_lock lock{mutex};
    if (current.size - current.used < size) {
        if (ready.empty()) {
            if (++misses <= 8) {
                std::printf("GPU: arena memory reserve empty (a range is allocated now)\n");
                std::fflush(stdout);
            }
            return false;
        }
        current = ready.front();
        ready.pop_front();
        // A ready chunk was taken, so the filling thread has room for another. notify_all is
        // needed because WaitFilled sleeps on the same variable.
        cv.notify_all();
    }
    memory = current.memory;
    mapped = current.mapped;
    offset = current.used;
    current.used += size;
    return true;
}

u32 BufferCache::ResidencyPool::Misses() const {
    std::scoped_lock lock{mutex};
    return misses;
}

std::size_t BufferCache::ResidencyPool::ReadyChunks() const {
    std::scoped_lock lock{mutex};
    return ready.size();
}

// Also returns when an allocation has failed or the pool is stopping, since the target might then
// never be reached. Callers cannot take a return as proof that chunks are ready.
void BufferCache::ResidencyPool::WaitFilled() const {
    std::unique_lock lock{mutex};
    cv.wait(lock, [this] { return ready.size() >= target_count || failed || stop; });
}

void BufferCache::ResidencyPool::Run(std::stop_token) {
    Common::SetCurrentThreadName("GPU:ArenaMemory");
    while (true) {
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return stop || (ready.size() < target_count && !failed); });
            if (stop) {
                return;
            }
        }
        // The mutex is not held during the driver call, so Take can go on serving from existing
        // chunks while a new one is allocated.
        const auto allocated =
            device.allocateMemory({.allocationSize = chunk_size, .memoryTypeIndex = memory_type});
        std::unique_lock lock{mutex};
        if (allocated.result != vk::Result::eSuccess) {
            std::printf("GPU: arena memory chunk not allocated (%s); ranges are allocated one by "
                        "one\n",
                        vk::to_string(allocated.result).c_str());
            std::fflush(stdout);
            // Final for this pool: the wait above then wakes only for `stop`. Chunks already made
            // remain usable until they run out.
            failed = true;
            cv.notify_all();
            continue;
        }
        QuarnStats::arena_memory_bytes.fetch_add(chunk_size, std::memory_order_relaxed);
        u8* mapped = nullptr;
        if (map) {
            const auto mapping = device.mapMemory(allocated.value, 0, chunk_size);
            // A chunk that cannot be mapped is still offered, with a null pointer that Take passes
            // on to its caller.
            mapped = mapping.result == vk::Result::eSuccess ? static_cast<u8*>(mapping.value)
                                                            : nullptr;
        }
        // Kept for the destructor, because entries in `ready` and `current` are dropped once used
        // up and would leave no handle to free.
        owned.push_back(allocated.value);
        ready.push_back({allocated.value, mapped, chunk_size, 0});
        cv.notify_all();
    }
}

} // namespace VideoCore
