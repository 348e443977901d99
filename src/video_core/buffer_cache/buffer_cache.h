#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/renderer_interface.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/buffer_cache/uninit_allocator.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core {
class MemoryManager;
}
namespace QuarnCopy {
struct Item;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
struct TrackingSizes;
class MemoryTracker;
class PageManager;
class TextureCacheAccess;
class HostArenaSpace;

// The first memory type (ascending) allowed by type_bits whose flags hold
// every wanted flag.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits);

// On integrated GPUs, the arena memory type QUARN_IGPU_ARENAS asks for in
// place of `current`: "local" keeps it; "system" and "uncached" take the
// largest system-memory heap (preferring CPU-cached types, or uncached ones);
// anything else takes a CPU-mappable type on a larger heap than the current
// one, preferring CPU-cached types. Empty when the type stays.
std::optional<u32> PickIntegratedArenaType(const vk::PhysicalDeviceMemoryProperties& properties,
                                           u32 type_bits, std::string_view setting, u32 current);

// Thread-local: the last ObtainBuffer returned a static arena binding.
extern thread_local bool g_obtained_static;

// Why small ranges were not (or no longer) bound statically, counted in
// buffer statistics mode 2: small, slot, demoted, warming, kept, backing,
// gpuwin, cpuwrite.
struct StaticReasonCount {
    std::atomic<u64> count{0};
    std::atomic<u64> bytes{0};
};
extern std::array<StaticReasonCount, 8> g_static_reasons;
void NoteStaticReason(u32 reason, u32 bytes);
// QUARN_BUFFER_STATS: '1' mode 1, '2' mode 2, else 0.
s32 BufferStatsMode();
// QUARN_READBACK_STATS ('1'): the readback diagnostics.
bool ReadbackStatsEnabled();
// Write faults per 1 MiB for the 12 GiB from guest 0x10_0000_0000.
constexpr u64 kRegionFaultWindows = 12 * 1024;
extern std::array<std::atomic<u32>, kRegionFaultWindows> g_region_faults;
// Set by the rasterizer while it synchronises DMA memory.
extern std::atomic<bool> g_dma_sync_obtain;
// Set by the rasterizer for the binding it resolves (QUARN_STREAM_STATS): its
// key and the bytes it really reads (0 = all).
extern thread_local u64 g_stream_stats_key;
extern thread_local u64 g_stream_stats_used;

// QUARN_READBACK_GUARD (on unless '0'): GPU data landing in guest memory
// keeps what the CPU wrote meanwhile.
bool ReadbackGuardEnabled();
// QUARN_LAZY_WRITES ('1') with readbacks mode 1.
bool LazyWritesEnabled();

// Counters of lazy writes and the readback guard.
extern std::atomic<u32> g_lazy_writes;
extern std::atomic<u32> g_lazy_cpu_wins;
extern std::atomic<u32> g_guard_lazy_lines;
extern std::atomic<u64> g_guard_bytes;
extern std::atomic<u32> g_guard_logged;
extern std::atomic<u32> g_labels_in_readbacks;

// Counters of the pending readbacks and of the work deferred behind them.
extern std::atomic<u32> g_async_readbacks;
extern std::atomic<u64> g_readback_bytes;
extern std::atomic<u32> g_pieces_recurring;
extern std::atomic<u32> g_pieces_protected;
extern std::atomic<u32> g_guard_lines;
extern std::atomic<u32> g_swept_pages;
extern std::atomic<u32> g_swept_windows;
extern std::atomic<u32> g_deferred_fences;
extern std::atomic<u64> g_deferred_us;
extern std::atomic<u64> g_deferred_max_us;
// QUARN_READBACK_POOL (on unless '0'): snapshot buffers and the guard's
// scratch are reused and grown without zero fill.
bool ReadbackPoolEnabled();
// QUARN_ASYNC_READBACK ('1'): ordinary asynchronous readbacks are read-protected too.
bool SafeReadbacks();
// QUARN_FETCH_BATCH_KB as the window, in bytes, whose finished GPU pages a write
// fault fetches in one copy: 0 below 8 KiB, else at most 1 MiB rounded up to a
// power of two (256 KiB when unset). Read at each call; the fetch paths keep
// their first reading.
u64 FetchBatchWindowBytes();

// Mirrors the 40-bit guest address space in arena buffers that shaders reach
// through a device-address page table, with a stream ring for small
// read-only data. Arena memory is bound per block where the GPU uses guest
// memory: sparse binding where the device has it, else host memory of the
// cache's own, imported whole per arena (VK_EXT_external_memory_host), where
// binding is bookkeeping and releasing gives pages back to the system.
//
// Everything but the GPU-written set and the residency pool runs on the
// thread that records GPU work, and takes no lock.
class BufferCache final : public AmdGpu::ReadbackCache {
public:
    // One resident run of blocks [begin, end).
    struct Backing {
        u64 begin;
        u64 end;
        vk::DeviceMemory memory;
        u64 offset; // of block `begin` in the memory, bytes
        u8* mapped; // of the memory's base, null when not mapped
    };
    // Memory a released backing gave back, reusable.
    struct FreeRun {
        vk::DeviceMemory memory;
        u64 offset;
        u8* mapped;
        u64 blocks;
    };
    // The sparse binds of one buffer waiting for the next submission; a bind
    // without memory is an unbind.
    struct ArenaBinds {
        const Buffer* buffer;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };
    // The sorted, non-overlapping list of backings.
    struct BackingList {
        // Inserts x, cutting what it overlaps, and merges neighbours made of
        // contiguous memory.
        void Add(const Backing& x, u32 block_shift);
        std::vector<Backing> items;
    };
    // Byte range of a 4 KiB page written by recorded GPU work.
    struct PageWrite {
        u16 begin;
        u16 end;
        u64 tick;
    };
    struct LazyPage {
        std::array<u8, 4096> bytes{};
        std::array<u64, 64> recorded{};
        bool shared = false;
        bool Recorded(u32 i) const {
            return (recorded[i / 64] >> (i % 64)) & 1;
        }
        void SetRecorded(u32 i, bool on) {
            recorded[i / 64] = on ? recorded[i / 64] | (1ULL << (i % 64))
                                  : recorded[i / 64] & ~(1ULL << (i % 64));
        }
        bool Empty() const {
            for (const u64 word : recorded) {
                if (word != 0) {
                    return false;
                }
            }
            return true;
        }
    };
    // An asynchronous download in flight: its copies are recorded into the
    // command buffer of `tick`, and it lands in guest memory once the GPU has
    // passed that tick. Move-only.
    struct PendingReadback {
        PendingReadback() = default;
        PendingReadback(PendingReadback&&) noexcept = default;
        PendingReadback& operator=(PendingReadback&&) noexcept = default;
        PendingReadback(const PendingReadback&) = delete;
        PendingReadback& operator=(const PendingReadback&) = delete;

        u64 tick = 0;
        Vulkan::StagingBufferRef staging;
        std::vector<std::pair<u64, u64>> pieces; // (address, size), in issue order
        std::vector<u64> offsets;                // in the staging memory and the snapshot
        RangeSet cpu_written;
        u64 window_begin = ~0ULL;
        u64 window_end = 0;
        std::vector<std::pair<u64, u64>> watched; // page-aligned runs to read-protect
        bool watch_applied = false;
        bool at_eop = false;
        bool unprotected = false;
        std::vector<Common::UniqueFunction<void>> deferred;
        s64 issued_at = 0; // steady_now ns
        std::vector<u8, UninitAllocator<u8>> snapshot;
    };
    using SnapshotBytes = std::vector<u8, UninitAllocator<u8>>;
    // The pending write of a label deferred behind a readback.
    struct DeferredValue {
        u64 value;
        u32 size;
        u64 tick;
    };
    struct StreamCopy {
        u64 tick;
        u64 host_copy_waits;
        u64 wrap_count;
        u64 offset;
    };
    struct StaticSlot {
        u64 key = 0;
        u64 tick = 0;
        u32 count = 0;
        bool is_static = false;
        bool demoted = false;
    };

    // Arena memory allocated ahead on the thread "GPU:ArenaMemory".
    class ResidencyPool {
    public:
        struct Chunk {
            vk::DeviceMemory memory;
            u8* mapped;
            u64 size;
            u64 used;
        };

        ResidencyPool(vk::Device device, u32 memory_type, bool map, bool low_video_memory);
        ~ResidencyPool();

        // Carves size bytes from the current chunk; false when size exceeds
        // half a chunk or no chunk is ready.
        bool Take(u64 size, vk::DeviceMemory& memory, u8*& mapped, u64& offset);

        u64 ChunkSize() const {
            return chunk_size;
        }
        u32 Misses() const;
        // Chunks allocated and not yet handed out (for tests).
        std::size_t ReadyChunks() const;
        // Blocks until the thread has filled the reserve or failed.
        void WaitFilled() const;

    private:
        void Run(std::stop_token stop);

        u64 chunk_size;
        u64 target_count;
        vk::Device device;
        u32 memory_type;
        bool map;
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        std::deque<Chunk> ready;
        Chunk current{};
        u32 misses = 0;
        bool failed = false;
        bool stop = false;
        std::vector<vk::DeviceMemory> owned;
        std::jthread thread;
    };

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCacheAccess& texture_cache, PageManager& page_manager);
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // Arenas and residency.
    Buffer* GetArena(u64 first_block, u64 last_block);
    void EnsureResident(Buffer* arena, u64 first_block, u64 last_block);
    void BindPageTablePages(u64 begin_block, u64 end_block);
    void TrimPendingUnbinds(const Buffer* arena, u64 begin_block, u64 end_block);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);
    bool ZeroPageTableChunk(vk::DeviceMemory memory, u64 size);
    u64 ReleaseArenaBlocks(u64 begin_block, u64 end_block);
    void ReclaimArenaMemory();

    // Obtaining buffers and uploads.
    std::pair<Buffer*, u64> ObtainBuffer(u64 address, u32 size, bool is_written,
                                         bool is_texel_buffer);
    u32 UseArenaForStatic(u64 address, u32 size);
    bool SynchronizeMemory(Buffer* buffer, u64 address, u32 size, bool is_written,
                           bool is_texel_buffer);
    const Buffer* UploadCopies(Buffer* buffer, std::span<vk::BufferCopy> copies, u64 total);
    std::pair<Buffer*, u64> ObtainBufferForImage(u64 address, u32 size);
    bool SynchronizeMemoryFromImage(Buffer* buffer, u64 address, u32 size);
    // Writes the GPU-modified image that starts at the address into the
    // buffer, whole, in its guest layout.
    bool TileWholeImage(Buffer* buffer, u64 address, u32 image);
    // Writes the bytes of a GPU-modified image that starts elsewhere, in its
    // guest layout, over the part of [address, address + size) it covers.
    bool CopyImagePart(Buffer* buffer, u64 address, u32 size, u32 image);
    void SynchronizeDmaBuffers();
    static void RunGuestCopy(const QuarnCopy::Item& item);
    void SmallGuestCopy(const QuarnCopy::Item& item);

    // GPU-written ranges and host writes.
    bool IsRangeGpuWrittenShared(u64 addr, u64 size) const;
    void GpuRangesAdd(u64 addr, u64 size);
    void GpuRangesSubtract(u64 addr, u64 size);
    bool WriteThrough(u64 addr, const void* data, u64 size);
    bool TryLazyWrite(u64 addr, u64 size);
    void SnapshotLazyPages(u64 addr, u64 size);
    void EraseLazyPages(u64 addr, u64 size);
    bool PrepareHostWrite(u64 addr, u64 size);
    bool GpuBytesInFlight(u64 page_addr);
    // False when the host refused a backing write; those bytes stay
    // GPU-written, so that the next download lands them.
    bool WriteBackGpuData(u64 addr, const u8* data, u64 size, const RangeSet* cpu_written);
    void DownloadMemory(const Buffer* buffer, u64 addr, u64 size);

    // Prints where a faulting device address lies among the cache's buffers.
    void DescribeAddress(u64 address);

    // Readbacks of GPU-written bytes into guest memory, landing strictly in
    // issue order, and the work deferred behind them. Runs on the thread that
    // records GPU work.
    void DownloadRanges(std::span<const std::pair<u64, u64>> ranges);
    void DownloadRangesAsync(std::span<const std::pair<u64, u64>> ranges, bool protect_all,
                             bool at_eop, bool unprotected);
    void CompleteReadbacks(bool wait, u64 up_to_tick);
    u64 PendingReadbackTick(u64 address, u64 size, bool live_only) const override;
    u32 TakeLabelsInReadbacks();
    // Pages (address, 4096) the CPU read beside GPU bytes still in flight
    // since the last call; the rasterizer copies them back at its next
    // submission. Command thread only.
    std::vector<std::pair<u64, u64>> TakeGatheredPages();
    void SweepTracking();
    std::string DebugSizes() const;

    // The command processor's view (AmdGpu::ReadbackCache).
    u32 ReadbacksInFlight() const override;
    std::optional<u64> OldestReadbackTick() const override;
    void PollReadbacksNow() override;
    bool HasUnsubmittedReadback() const override;
    bool IsRangeGpuWritten(u64 addr, u64 size) const override;
    void NoteCpuWrite(u64 addr, u64 size) override;
    bool DeferUntilLastReadback(Common::UniqueFunction<void>& fn, u64 label, u64 value,
                                u32 size) override;
    u32 DeferredFenceCount() const override;
    bool DeferredFenceTick(u64 address, u64& tick, u32* value) const override;
    void LandReadbacks(u64 tick) override;
    void AfterCopies(Common::UniqueFunction<void> callable) override;

    // Makes the guest pages shaders faulted on resident (once per batch).
    void ProcessFaultBuffer();
    FaultManager& Faults() {
        return *fault_manager;
    }

    // Diagnostic copies of buffer contents around compute dispatches,
    // scanned for exploding floating-point values once their tick is done.
    struct Peek {
        u64 tick;
        Vulkan::StagingBufferRef staging;
        u64 addr;
        u64 size;
        u64 shader_hash;
        u32 slot;
        double time_ms;
        u64 dispatch; // 0 = none
        u32 phase;    // 0 before the dispatch, 1 after it
    };
    void PeekGpuRange(u64 addr, u64 size, u64 shader_hash, u32 slot, u64 dispatch, u32 phase);
    void PeekGpuBuffer(const Buffer* buffer, u64 offset, u64 addr, u64 size, u64 shader_hash,
                       u32 slot, u64 dispatch, u32 phase);
    void PollPeeks();
    std::size_t QueuedPeeks() const {
        return peeks.size();
    }
    // Writes into pages shared with GPU data, read and zeroed by the
    // download statistics.
    std::atomic<u64> shared_page_writes{0};
    // The tracking line of the download statistics (takes the shared-page
    // write count); on the GPU command thread, or inline on a GPU-side
    // thread, where the tracking is touched.
    TrackingSizes DownloadTracking();

    // CPU writes and write faults (buffer_cache_faults.cpp).
    void InvalidateMemory(u64 addr, u64 size, bool gpu_side);
    void ExtendWriteFault(u64 addr);
    bool IsCpuWriteHot(u64 addr, u64 size);
    static s64 HotWindowTtl();
    // Drops the hot windows whose stamp is the TTL old or older; how many.
    u32 CoolHotWindows();
    void ReleaseStuckPage(u64 page, bool is_write, bool gpu_side);

    // CPU accesses of GPU-written memory (buffer_cache_fetch.cpp).
    void ReadMemory(u64 addr, u64 size, bool is_write, bool gpu_side);
    // GPU-written bytes of the 4 KiB page.
    u64 PageGpuBytes(u64 page) const;
    u64 RangeTick() const;
    u64 FetchableWindowTick(u64 page, bool count_refusal);
    void FinishPageFetch(u64 page);
    bool ReadFinishedGpuPage(u64 page);
    bool CopyFinishedGpuPage(u64 page, bool must_be_finished);
    bool FetchOldGpuBytes(u64 page);
    bool SideQueueFetch(std::span<const std::pair<u64, u64>> pieces, u64 wait_tick);
    u64 WatchingTick(u64 page) const;
    void LandReadbacksWatching(u64 page);
    void UnwatchPage(u64 page);

    // Geometry and state, read by tests and diagnostics.
    u32 BlockSize() const {
        return block_size;
    }
    u32 BlockShift() const {
        return block_shift;
    }
    u64 ArenaSize() const {
        return arena_size;
    }
    u64 ArenaCount() const {
        return arena_count;
    }
    bool HostArenas() const {
        return host_space != nullptr;
    }
    bool ArenasHostVisible() const {
        return arenas_host_visible;
    }
    const Buffer& PageTable() const {
        return *page_table;
    }
    // Whether the GPU wrote any page of the range since the CPU last did: a
    // copy of guest memory made now would miss what it wrote.
    bool IsRegionGpuModified(u64 address, u64 size) {
        return AnyPageGpuModified(address, size);
    }

    StreamBuffer& Stream() {
        return stream_buffer;
    }
    const Buffer& Gds() const {
        return gds_buffer;
    }
    MemoryTracker& Tracker() {
        return *memory_tracker;
    }
    const std::vector<Backing>& Backings() const {
        return backings.items;
    }
    u64 ResidentBlocks() const {
        return resident_blocks;
    }
    const std::unordered_map<u64, boost::container::small_vector<PageWrite, 4>>& PageWrites()
        const {
        return page_writes;
    }
    Buffer* ArenaOfPage(u64 page) const {
        return arena_by_page[page];
    }
    u16 Epoch() const {
        return epoch;
    }
    // Snapshot buffers kept for the next readbacks' guards.
    std::size_t PooledSnapshots() const {
        return snapshot_pool.size();
    }
    u64 StreamCopyCount() const {
        return stream_copy_count;
    }

    // Seams for tests: the steady clock of the reclaim (ns), and the sparse
    // queue's bind submission.
    s64 (*steady_now)() = nullptr;
    std::function<vk::Result(const vk::BindSparseInfo&)> queue_bind_sparse;

    // Sparse bind bookkeeping, exposed for the tests of its lists.
    std::vector<ArenaBinds> pending_binds;
    std::vector<FreeRun> free_runs;
    std::vector<FreeRun> released_runs;
    bool unbinds_pending = false;
    bool page_table_binds_pending = false;
    // The sparse page table's pages, bound on first use from its chunks.
    bool page_table_sparse = false;
    u64 page_table_page_shift = 16;
    u32 page_table_memory_type = 0;
    std::vector<bool> page_table_bound;
    std::vector<vk::DeviceMemory> page_table_chunks;
    u64 page_table_chunk_used = 0;
    u64 page_table_chunk_size = 16ULL << 20;
    std::deque<PendingReadback> pending_readbacks;
    // Readback state of the recording thread.
    std::vector<SnapshotBytes> snapshot_pool;
    RangeSet unprotected_ranges;
    // Page number -> deadline (steady_now ns) of its exemption from read watches.
    std::unordered_map<u64, s64> watch_exempt;
    // Pages read beside GPU bytes in flight, until the rasterizer takes them.
    static constexpr std::size_t kMaxGatheredPages = 16384;
    std::vector<std::pair<u64, u64>> gathered_pages;
    struct RecentLanding {
        u64 size;
        s64 at; // steady_now ns
    };
    std::unordered_map<u64, RecentLanding> recent_landings;
    u32 poll_count = 0;
    u64 watch_scan_tick = ~0ULL;
    s64 last_sweep = 0;
    std::unordered_multiset<u64> deferred_labels;
    std::unordered_map<u64, DeferredValue> deferred_values;
    std::unique_ptr<ResidencyPool> residency_pool;
    std::unique_ptr<u16[]> window_epochs;
    std::array<u64, 64> epoch_ticks{};
    std::map<u64, std::unique_ptr<LazyPage>> lazy_pages;

private:
    struct GpuRangeMemo {
        u64 address;
        u64 size;
        u64 tick;
    };
    struct TexelMemo {
        u64 address;
        u32 size;
        u64 image_epoch;
    };

    void ChooseArenaMemoryType(const vk::MemoryRequirements& requirements);
    void CreatePageTable();
    Buffer* CreateArena(u64 guest_address, u64 size);
    ArenaBinds& BindsOf(const Buffer* buffer);
    u64 NowNs() const;
    void NoteGpuWriteWindows(u64 addr, u64 size, u64 tick);
    void CleanPagesAfterHostWrite(u64 addr, u64 end);
    void ReadGuestPage(u64 page, u8* out) const;
    bool AnyPageGpuModified(u64 address, u64 size);
    bool OverlapsGpuModifiedImage(u64 address, u64 size);
    void RecordPageWrites(u64 address, u32 size);
    void UploadRun(u64 begin, u64 end, std::vector<vk::BufferCopy>& copies, u64& total);
    u64 ArenaLimitBytes() const;
    void PrintStreamLine();
    struct FetchRequest;
    // Counts the access in the download statistics, printing them every 5 s.
    void CountReadMemory(u64 addr, bool is_write, bool inline_fetch);
    void RunFetch(FetchRequest& request);
    void FetchForRead(u64 addr, u64 size);
    void FetchForWrite(FetchRequest& request);
    void SettleReadbacksForWrite(u64 addr, u64 size);
    bool BatchFetch(u64 page, u64 addr, u64 size);
    bool ShareWrite(u64 page, u64 addr, u64 size);
    void FullDownload(u64 addr, u64 size, bool is_write);
    bool PageHasGpuBytes(u64 page) const;
    // The resident backing holding the block, or null.
    const Backing* BackingOf(u64 block) const;
    // The tick of the command buffer that last wrote the page or its window.
    u64 GpuWriteTick(u64 page) const;
    bool WritePiecesToGuest(std::span<const std::pair<u64, u64>> pieces, const u8* bytes);
    bool FetchPages(std::span<const u64> pages, u64 tick);
    void StampHotWindow(u64 addr);
    // Readback steps.
    struct Piece {
        const Buffer* buffer;
        u64 address;
        u64 size;
        u64 offset;
    };
    u64 CollectPieces(std::span<const std::pair<u64, u64>> ranges, bool subtract,
                      std::vector<Piece>& pieces);
    void RecordPieceCopies(std::span<const Piece> pieces, const Vulkan::StagingBufferRef& staging);
    void DecideReadProtection(PendingReadback& readback, bool protect_all);
    void ScanReadWatches();
    void LandOldestReadback();
    void LandGuarded(PendingReadback& readback, std::size_t piece, u64 begin, u64 end,
                     RangeSet& refused);
    void UpdateLaterSnapshots(u64 begin, u64 end, const u8* old_bytes);
    void RecycleSnapshot(SnapshotBytes& bytes);
    void ReadGuest(u64 addr, u8* out, u64 size) const;
    // Pending readbacks and deferred jobs, readable from any thread.
    std::atomic<u32> readbacks_in_flight{0};
    std::atomic<u32> deferred_jobs{0};

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<TexelMemo, 256> texel_image_memo;
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCacheAccess& texture_cache;
    PageManager& page_manager;
    std::unique_ptr<MemoryTracker> memory_tracker;
    StreamBuffer stream_buffer;
    std::unordered_map<u64, StreamCopy> stream_copies;
    u64 stream_copy_count = 0;
    u64 stream_copy_bytes = 0;
    u64 stream_reuse_count = 0;
    u64 stream_reuse_bytes = 0;
    std::vector<StaticSlot> static_slots;
    u64 static_bind_count = 0;
    u64 static_bind_bytes = 0;
    u64 static_promoted = 0;
    u64 static_demoted = 0;
    u64 stream_line_tick = 0;
    s64 stream_line_time = 0;
    Buffer gds_buffer;
    RangeSet gpu_written;
    std::unique_ptr<std::atomic<u64>[]> gpu_written_granules;
    mutable std::shared_mutex gpu_ranges_mutex;
    std::array<GpuRangeMemo, 512> gpu_range_memo{};
    std::unordered_map<u64, u64> gpu_write_window_ticks;
    std::unordered_map<u64, u64> gpu_write_page_ticks;
    // Window (address >> 20) to the steady-clock ns of the latest CPU write
    // into its GPU data; stamped by fetches, read by the recording thread.
    std::mutex hot_windows_mutex;
    std::unordered_map<u64, u64> hot_windows;
    vk::UniqueCommandPool side_command_pool;
    vk::UniqueCommandBuffer side_command_buffer;
    vk::UniqueSemaphore side_semaphore;
    u64 side_value = 0;
    bool arenas_host_visible = false;
    std::unique_ptr<HostArenaSpace> host_space;
    std::unique_ptr<FaultManager> fault_manager;
    std::deque<Peek> peeks;
    // Host memory under the page table when the arenas are host memory too.
    std::unique_ptr<HostArenaSpace> page_table_space;
    std::unique_ptr<Buffer> page_table;
    std::array<Buffer*, 1024> arena_by_page{};
    u64 arena_shift = 32;
    u64 arena_size = 4ULL << 30;
    u64 arena_count = 256;
    std::deque<Buffer> arena_buffers;
    Vulkan::Semaphore bind_semaphore;
    BackingList backings;
    std::unordered_map<u64, boost::container::small_vector<PageWrite, 4>> page_writes;
    u64 readback_issue_tick = 0;
    u32 arena_memory_type = 0;
    u32 block_size = 0;
    u32 block_shift = 0;
    u32 blocks_per_arena = 0;
    u32 arena_block_shift = 0;
    u16 epoch = 1;
    s64 next_reclaim = 0;
    std::vector<vk::DeviceMemory> arena_allocations;
    u64 resident_blocks = 0;
};

} // namespace VideoCore
