#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/buffer_cache/texture_cache_access.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/multi_level_page_table.h"
#include "video_core/texture_cache/sampler.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
class Instance;
class Scheduler;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

// Set while UnmapMemory frees the images of memory that is going away.
extern thread_local bool unmapping_images;

// Deferred copies of GPU data waiting for their tick before they land in
// guest memory.
template <typename Staging>
struct ReadbackQueue {
    struct Entry {
        u64 address = 0;
        u64 size = 0;
        u64 tick = 0;
        Staging staging{};
        bool valid = true;    // false once cancelled: only the staging is freed
        bool watching = true; // still holds a page watch over its range
    };
};

// Per-source counts of readback resolves, printed by the readback profile.
struct ReadbackSourceStats {
    struct Record {
        std::atomic<u64> hits{0};
        std::atomic<u64> waits{0};
        std::atomic<u64> wait_ns{0};
        std::atomic<u64> max_wait_ns{0};
        std::atomic<u64> bytes{0};
    };
    static constexpr std::size_t kSources = 11;
    std::array<Record, kSources> records{};

    void Note(ReadbackSource source, u64 bytes, bool waited, u64 wait_ns);
    // Prints the sources with hits, then clears every record.
    void Report(std::FILE* file);
};

// QUARN_MIP_TRACE, read once: one line per distinct mip and chain decision.
bool MipTraceEnabled();
// Prints one mip-trace line for (message, image, chain), once per distinct
// key and at most 400 lines per process. Callers check MipTraceEnabled().
void TraceMip(const char* message, const ImageInfo& image, const ImageInfo& chain, s32 mip,
              s32 slice);

// The guest image cache: owns every image and view, maps guest addresses to
// images through a page table of 1 MiB pages, and answers lookups through a
// small memo before walking that table.
class TextureCache final : public TextureCacheAccess {
public:
    // The role of an image in one use.
    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    // One lookup request; FindImage writes the view's base mip and layer when
    // the request is a mip or slice of a larger image.
    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    // The caller's memo of the last view found for one binding.
    struct ViewMemo {
        Common::SlotId image{};
        const Image::BackingImage* backing = nullptr;
        Common::SlotId view{};
    };

    // A metadata surface a render target or depth target registered.
    struct MetaDataInfo {
        u32 type = 0; // MetaType
        u32 clear_mask = 0;
    };

    // The HTILE of a freed depth image, kept as its clear.
    struct RetiredHtile {
        u64 depth_address = 0;
        bool cleared = false;
    };

    // Images aliasing one guest address and the one that wrote last.
    struct AliasState {
        u64 writer_uid = 0;
        Common::SlotId writer{};
        u32 members = 0;
        // A newer writer not yet merged into the writer.
        u64 pending_uid = 0;
        Common::SlotId pending{};
    };

    struct Traits {
        using Entry = boost::container::small_vector<Common::SlotId, 16>;
        static constexpr u64 kAddressSpaceBits = 40;
        static constexpr u64 kFirstLevelBits = 10;
        static constexpr u64 kPageBits = 20;
        static constexpr u64 kBlockTables = 1024;
    };
    using PageTable = MultiLevelPageTable<Traits>;

    // Image memory usage levels of the collector.
    struct CollectionLevels {
        u64 trigger;
        u64 low;
        u64 critical;
    };
    // The levels for a device with (or without) the memory-budget extension
    // and the given usable video memory.
    static CollectionLevels ComputeCollectionLevels(bool has_budget, u64 usable_memory);

    // One remembered lookup, valid for the registration epoch it was filled in.
    struct LookupMemoEntry {
        u64 address = 0;
        u64 size = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        u32 format = 0;
        u64 type = 0;
        u8 strict = 0;
        u32 binding = 0;
        u32 mips = 0;
        u32 layers = 0;
        u64 epoch = ~0ULL;
        Common::SlotId image{};
        s32 mip = -1;
        s32 slice = -1;
    };
    static constexpr u32 kLookupMemoSize = 1024;
    // Host optimisation-mask bits this cache tests.
    static constexpr u32 kNoLookupMemoBit = 7;
    static constexpr u32 kNoUpToDateShortcutBit = 30;
    static constexpr u32 kNoViewMemoBit = 33;
    // A cached image may be freed by a losing overlap after this many idle ticks.
    static constexpr u64 kSafeToDeleteTicks = 33;

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                 BufferCache& buffer_cache, PageManager& page_manager);
    ~TextureCache() override;

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // The slot of the image serving the request, created when nothing fits.
    [[nodiscard]] Common::SlotId FindImage(ImageDesc& desc, bool strict_format = false);
    // The view a shader binding uses; a storage binding marks the image written.
    [[nodiscard]] ImageView& FindTexture(Common::SlotId id, const ImageDesc& desc,
                                         ViewMemo* memo, bool update);
    // The view a colour attachment uses; records the target's metadata.
    [[nodiscard]] ImageView& FindRenderTarget(Common::SlotId id, const ImageDesc& desc);
    // The view a depth attachment uses; records the HTILE and finds or makes
    // the image at the stencil address.
    [[nodiscard]] ImageView& FindDepthTarget(Common::SlotId id, const ImageDesc& desc);

    // QUARN_HTILE_KEEP_CLEARS, read once.
    static bool KeepHtileClears();
    // Marks the retired HTILE record at the address cleared; false when none.
    bool ClearRetiredMeta(u64 address);

    // Brings the image up to date with guest memory before use.
    void UpdateImage(Common::SlotId id);
    // Whether UpdateImage would return at once (lock-free).
    [[nodiscard]] bool IsUpToDate(Common::SlotId id) const;
    // Marks the image used in the current collection tick.
    void TouchImage(const Image& image);

    [[nodiscard]] std::string DebugSizes();
    [[nodiscard]] std::vector<std::pair<u64, u32>> DebugImagesWhere(u32 min_width, u32 max_width,
                                                                    u32 min_height,
                                                                    u32 max_height,
                                                                    u64 address_begin,
                                                                    u64 address_end);

    Image& GetImage(Common::SlotId id) {
        return slot_images[id];
    }
    bool HasImage(Common::SlotId id) const {
        return slot_images.IsLive(id);
    }
    ImageView& GetImageView(Common::SlotId id) {
        return slot_image_views[id];
    }

    // What the buffer cache asks of images.
    bool ResolveReadbacks(u64 addr, u64 size, bool wait, ReadbackSource source) override;
    u32 FindImageFromRange(u64 addr, u64 size, bool gpu_modified_only) override;
    std::vector<u32> FindGpuModifiedImages(u64 addr, u64 size) override;
    std::optional<MetaType> FindMetadata(u64 addr) override;
    u64 RegistrationEpoch() const override {
        return registration_epoch.load(std::memory_order_acquire);
    }
    void TouchImage(u32 image) override;
    ImageLayout DescribeImage(u32 image) override;
    void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions, const Buffer* target,
                   u64 offset) override;

    // Reports of changed guest memory; each takes the cache mutex. A CPU
    // write, a GPU-side write outside the image path, an unmapping, and a
    // debug request to upload every image again (answers how many).
    void InvalidateMemory(u64 address, u64 size);
    void InvalidateMemoryFromGPU(u64 address, u64 size);
    // Before a GPU write of guest memory outside the image path: an image
    // whose newest bytes the GPU drew and which the write covers only in part
    // writes them back to guest memory first (waiting for the GPU), so that
    // its next upload holds the write over them rather than over the bytes
    // guest memory held before the draws. Every image the write reaches, at
    // any offset, takes every mip from guest memory at its next upload.
    void WriteBackBeforePartialWrite(u64 address, u64 size);
    void UnmapMemory(u64 address, u64 size);
    size_t DebugInvalidateAll();

    // Registration, under the cache mutex.
    void RegisterImage(Common::SlotId id);
    void UnregisterImage(Common::SlotId id);
    void FreeImage(Common::SlotId id);

    // The collector's tick; only grows.
    u64 CollectionTick() const {
        return tick.load(std::memory_order_relaxed);
    }
    // Changes whenever a lookup creates or replaces images and whenever images
    // are invalidated; a caller's memo of lookups holds while it stays equal.
    u64 Generation() const {
        return generation.load(std::memory_order_acquire);
    }
    // FindImage calls so far.
    u64 LookupCount() const {
        return lookups.load(std::memory_order_relaxed);
    }
    u64 ImageMemoryUsage() const {
        return memory_usage;
    }
    CollectionLevels Levels() const {
        return {gc_trigger, gc_low, gc_critical};
    }
    const PageTable& Pages() const {
        return page_table;
    }
    // The alias state of a guest address, when one exists.
    std::optional<AliasState> FindAliasState(u64 address);
    // The image is about to be written by the GPU.
    void PublishAliasWrite(Common::SlotId id);
    // Whether the slot is queued for a download or a tiny readback.
    bool IsQueuedForDownload(Common::SlotId id);
    bool IsQueuedForTinyReadback(Common::SlotId id);
    // Adds a retired HTILE record (what deleting a depth image keeps).
    void RetireHtile(u64 htile_address, u64 depth_address);
    std::optional<RetiredHtile> FindRetiredHtile(u64 htile_address);
    // The metadata record registered at the address.
    std::optional<MetaDataInfo> FindMetaRecord(u64 address);
    // Clears bit (slice mod 32) of the clear mask of the record at the
    // address, when there is one.
    void ClearMetaSlice(u64 address, u32 slice);
    // Marks every slice of the record at the address cleared (a compute
    // clear of the metadata); false when there is no record.
    bool MarkMetaCleared(u64 address);

    // Linear single-row images of at most 4 KiB are read back on their own path.
    bool IsTinyReadbackImage(const Image& image) const;

    // Image downloads and readbacks.
    // One image read back, as the readback profile shows it.
    struct ReadbackImageStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 bits = 0;
        u32 copies = 0;
        u32 cpu_accesses = 0;
        u32 format = 0;
    };
    struct PendingDownload {
        u64 address = 0;
        u32 size = 0;
        Vulkan::StagingBufferRef staging;
    };
    // Copies the images queued for download back to guest memory, at once or
    // as deferred readbacks; runs the tiny readbacks first.
    void ProcessDownloadImages();
    // Records the copy of a GPU-modified image into held staging memory
    // (cache mutex held).
    std::optional<PendingDownload> RecordImageDownload(Common::SlotId id);
    // Lands the readbacks whose tick the GPU has passed (readback mutex held).
    bool RetireReadbacks();
    // Drops pending readbacks over memory that goes away.
    void CancelReadbacks(u64 addr, u64 size);
    // Writes one GPU-modified image back now (wait) or once the GPU passes
    // the current tick (cache mutex held).
    void DownloadImageMemory(Common::SlotId id, bool wait);
    // Readbacks queued and not yet retired.
    std::size_t PendingReadbacks();
    ReadbackSourceStats& SourceStats() {
        return source_stats;
    }

    // Tiny readbacks: one row copied into the buffer cache's buffer.
    void CancelTinyReadbacks(u64 addr, u64 size) {}
    std::vector<std::pair<u64, u64>> TakeTinyReadbacks();
    void ProcessTinyReadbacks();

    // Samplers. The sampler counts from which samplers are collected, from
    // which more at a time, and from which in a second pass.
    struct SamplerLevels {
        u64 start;
        u64 high;
        u64 max;
    };
    // The levels for a device's driver and sampler allocation limit.
    static SamplerLevels ComputeSamplerLevels(vk::DriverId driver, u32 max_allocations);
    // One collection pass: at most budget samplers last used at or before
    // last_use; a pass that does not run visits nothing.
    struct SamplerPass {
        bool run = false;
        u32 budget = 0;
        u64 last_use = 0;
    };
    struct SamplerCollection {
        SamplerPass first{};
        SamplerPass second{};
    };
    static SamplerCollection PlanSamplerCollection(u64 reading, u64 tick,
                                                   const SamplerLevels& levels);

    // The Vulkan sampler for a guest descriptor used with these settings,
    // created on first use.
    [[nodiscard]] vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                                         AmdGpu::BorderColorBuffer border_color_base,
                                         bool is_compare, float lod_bias);
    // Evicts samplers unused for a while when their count nears the device limit.
    void GarbageCollectSamplers();
    // The collector's per-submission run; the collection tick advances after it.
    void RunGarbageCollector();
    SamplerLevels GetSamplerLevels() const {
        return {sampler_gc_start, sampler_gc_high, sampler_gc_max};
    }

    // Eviction. The device memory readings the image collection takes; by
    // default the device's own (budget and usage in bytes, 0 when unknown).
    struct MemoryReadings {
        bool has_budget = false;
        bool integrated = false;
        std::function<u64()> usage;
        std::function<u64()> budget;
    };
    void SetMemoryReadings(MemoryReadings readings);
    // The levels a reading of the current budget gives.
    static CollectionLevels LevelsFromBudget(u64 budget);
    // Frees images unused for a while when device memory runs short.
    void GarbageCollectImages();

private:
    using OverlapList = boost::container::small_vector<Common::SlotId, 16>;
    struct Resolved {
        Common::SlotId image{};
        s32 mip = -1;
        s32 slice = -1;
    };

    // Lookup steps (cache mutex held).
    bool MemoEntryValid(const LookupMemoEntry& entry) const;
    void CollectOverlaps(u64 address, u64 size, OverlapList& overlaps);
    Common::SlotId FindExactCandidate(const ImageDesc& desc, bool strict_format,
                                      const OverlapList& overlaps);
    Resolved MoveMipTarget(const ImageDesc& desc, bool strict_format,
                           const OverlapList& overlaps, Common::SlotId candidate);
    Resolved ResolveOverlaps(const ImageDesc& desc, const OverlapList& overlaps);
    Common::SlotId CreateImage(const ImageInfo& info);
    void TouchImageLocked(const Image& image);
    void UpdateImageLocked(Common::SlotId id);
    // UpdateImage for a caller holding the cache mutex.
    void UpdateImageUnderLock(Common::SlotId id);
    void PublishAliasWriteLocked(Common::SlotId id);
    Common::SlotId FindImageFromRangeLocked(u64 addr, u64 size, bool gpu_modified_only);

    // Overlap resolution (cache mutex held).
    Resolved ResolveOverlap(const ImageInfo& info, BindingType binding, Common::SlotId cached_id,
                            Common::SlotId merged_id);
    Resolved ResolveEqualAddress(const ImageInfo& info, BindingType binding,
                                 Common::SlotId cached_id, Common::SlotId merged_id);
    Common::SlotId ExpandImage(const ImageInfo& info, Common::SlotId cached_id);
    bool IsSafeToDelete(const Image& image) const;
    void LogUnresolvableOverlap(const ImageInfo& info, BindingType binding,
                                Common::SlotId cached_id, Common::SlotId merged_id);

    // Registration helpers (cache mutex held).
    void ScanAliases(Common::SlotId id);

    // Freshness, watching and deletion (cache mutex held).
    void TrackImage(Common::SlotId id);
    void TrackImageHead(Common::SlotId id);
    void TrackImageTail(Common::SlotId id);
    void UntrackImage(Common::SlotId id);
    void UntrackImageHead(Common::SlotId id);
    void UntrackImageTail(Common::SlotId id);
    void MarkAsMaybeDirty(Common::SlotId id, Image& image);
    void SeedProbe(Image& image);
    // The bytes a maybe-dirty refresh hashes: at most 8 x 8 elements (blocks
    // for block-compressed images) from the image's start.
    static u64 ProbeSize(const ImageInfo& info);
    void RefreshImage(Image& image);
    // Uploads a recognised button image from its replacement picture; false
    // when the image has none.
    bool UploadPromptReplacement(Image& image, std::span<vk::BufferImageCopy> copies);
    void SynchronizeAlias(Common::SlotId id);
    Common::SlotId ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                       Common::SlotId cached_id);
    void DeleteImage(Common::SlotId id);

    // Alias groups (cache mutex held).
    bool AliasWriterValid(Common::SlotId slot, u64 uid) const;
    bool CommitAliasWriter(AliasState& state);
    void CopyAlias(Common::SlotId src, Common::SlotId dst, const vk::Extent3D& extent);
    // The image's contents now come from guest memory.
    void InvalidateAlias(Image& image);
    // Depth targets (cache mutex held).
    void RecordHtile(Image& image, u64 htile_address);
    void FindStencilImage(Common::SlotId depth_id, const ImageDesc& desc);

    // Views.
    void RegisterReadback(Common::SlotId id, Image& image, bool need_address);
    void QueueTinyReadback(Common::SlotId id);
    void LandReadback(const Vulkan::StagingBufferRef& staging, u64 address, u64 size);
    void WatchReadback(u64 address, u64 size, bool track);
    u64 HighestPendingTick(u64 address, u64 size);
    void WaitForReadbacks(u64 address, u64 size, ReadbackSource source);
    // The bytes of mip 0 that land in guest memory: in rows of its pitch, or
    // in its tiled layout for a tiled image.
    u64 DownloadSize(const Image& image) const;
    // The staging bytes the copy of mip 0 writes (a tiled image's whole
    // guest layout).
    u64 DownloadStagingSize(const Image& image) const;
    void NoteReadbackImage(const Image& image);
    void PrintReadbackProfile();
    void RecordDownloadCopy(Image& image, const Vulkan::StagingBufferRef& staging);
    void RecordMeta(u64 address, MetaType type);

    // Samplers held, for the size report.
    u64 SamplerCount();
    // The collection tick, read where it may advance beside the reader.
    u64 CurrentTick();

    void ReportVideoFrame(const ImageInfo& asked, const Image& result, s32 mip, s32 slice);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& page_manager;
    // Converts between guest tiled layouts and linear texels (uploads detile
    // through it, the buffer cache's TileImage tiles through it). Built on
    // first use through Tiles(): the buffer cache whose stream buffer it
    // takes may be built after this cache (cache mutex held).
    std::optional<TileManager> tile_manager;
    TileManager& Tiles();
    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;
    tsl::robin_set<Common::SlotId> download_images;
    tsl::robin_set<Common::SlotId> tiny_readback_images;
    bool tiny_image_readback = false;
    u64 memory_usage = 0;
    u64 gc_trigger = 0;
    u64 gc_low = 0;
    u64 gc_critical = 0;
    // The collection tick: advanced by the collector after each run, read by
    // the lock-free freshness test and the sampler lookups beside it.
    std::atomic<u64> tick{0};
    Common::LeastRecentlyUsedCache<Common::SlotId, u64> image_lru;
    bool readback_linear = false;
    bool deferred_readback = false;
    bool stale_readback = false;
    PageTable page_table;
    std::mutex mutex;
    tsl::robin_map<u64, AliasState> alias_states;
    std::atomic<u64> alias_write_counter{0};
    std::array<LookupMemoEntry, kLookupMemoSize> lookup_memo{};
    std::atomic<u64> registration_epoch{0};
    std::atomic<u64> generation{0};
    std::atomic<u64> lookups{0};
    std::mutex download_mutex;

    // Deferred readbacks, under readback_mutex.
    std::mutex readback_mutex;
    std::deque<ReadbackQueue<Vulkan::StagingBufferRef>::Entry> readback_queue;
    u64 pending_bytes = 0;
    std::atomic<bool> has_pending{false};
    u64 readbacks_queued = 0;
    u64 readbacks_completed = 0;
    u64 readback_budget_waits = 0;
    u64 readbacks_cancelled = 0;
    u64 peak_pending_bytes = 0;
    u64 stale_writes_passed = 0;
    std::array<ReadbackImageStat, 16> readback_images{};
    u64 last_profile_ns = 0;
    ReadbackSourceStats source_stats;
    // Guest ranges refreshed by tiny readbacks, under tiny_mutex.
    std::mutex tiny_mutex;
    std::vector<std::pair<u64, u64>> tiny_refreshed;
    u32 tiny_copies = 0;
    u64 tiny_last_address = 0;
    u64 tiny_last_report_ns = 0;
    tsl::robin_map<u64, MetaDataInfo> surface_metas;
    std::shared_mutex surface_metas_mutex;
    tsl::robin_map<u64, RetiredHtile> retired_htiles;
    // Formats of images without guest bytes already reported.
    tsl::robin_set<u32> warned_empty_formats;

    // Samplers by key, with their LRU of collection ticks; sampler_mutex
    // guards both.
    tsl::robin_map<u64, Sampler> samplers;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru;
    std::mutex sampler_mutex;
    u64 sampler_count = 0;
    u64 sampler_gc_start = 0;
    u64 sampler_gc_high = 0;
    u64 sampler_gc_max = 0;

    // Eviction state: the memory readings and when the next may be taken,
    // and the counts since the last pressure report.
    MemoryReadings memory_readings;
    std::chrono::steady_clock::time_point next_reading{};
    bool last_reading_above = false;
    u64 evicted_count = 0;
    u64 written_back_count = 0;
    std::chrono::steady_clock::time_point last_report{};
};

} // namespace VideoCore
