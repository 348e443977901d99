// Images the CPU reads back: copies of GPU-written images into guest memory,
// landed at once or deferred until the GPU passes their tick, and single-row
// images copied into the buffer cache's buffers.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Brings GPU-written images back to guest memory: a copy is recorded into host-readable staging
// memory, and its bytes are landed once the GPU has finished it. ProcessDownloadImages either
// finishes the scheduler and lands the whole batch, or queues each copy under its tick with its
// pages watched, for RetireReadbacks to land in order. Accesses to a watched range go through
// ResolveReadbacks, which waits for the newest overlapping tick, while CancelReadbacks drops
// results that must not land. The queue and its byte total are guarded by readback_mutex.
// Single-row images skip staging and are copied straight into buffer cache buffers.
constexpr u64 kMaxPendingEntries = 64;
constexpr u64 kMaxPendingBytes = 64ULL << 20;
constexpr u64 kPage = 0x1000;
// Bounds the list of ranges that TakeTinyReadbacks hands out; copies past the bound are still made
// and counted.
constexpr u32 kTinyListLimit = 64;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Whether [a, a + a_size) rounded out to whole pages overlaps [b, b + b_size).
bool PagesOverlap(u64 a, u64 a_size, u64 b, u64 b_size) {
    // An empty range overlaps nothing. Without this test an empty range in the middle of a page
    // would be rounded out to that whole page.
    if (a_size == 0 || b_size == 0) {
        return false;
    }
    // Only the first range is rounded. For a = 0x1800 and a_size = 0x1000 it becomes [0x1000,
    // 0x3000), so a range starting at 0x2900 overlaps although the bytes end at 0x2800.
    const u64 begin = a & ~(kPage - 1);
    const u64 end = (a + a_size + kPage - 1) & ~(kPage - 1);
    return begin < b + b_size && b < end;
}

} // namespace

// Adds one readback to the counters of its source without a lock. The counters are independent
// statistics that order no other memory, so relaxed atomics are enough.
void ReadbackSourceStats::Note(ReadbackSource source, u64 bytes, bool waited, u64 wait_ns) {
    // A source beyond the table is counted in the last record instead of indexing past the end.
    Record& record = records[std::min<std::size_t>(static_cast<std::size_t>(source), kSources - 1)];
    record.hits.fetch_add(1, std::memory_order_relaxed);
    record.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!waited) {
        return;
    }
    record.waits.fetch_add(1, std::memory_order_relaxed);
    record.wait_ns.fetch_add(wait_ns, std::memory_order_relaxed);
    // Raises the maximum without losing a larger value from another thread: a failed exchange
    // reloads longest, and the loop ends once the stored value is at least wait_ns.
    u64 longest = record.max_wait_ns.load(std::memory_order_relaxed);
    while (longest < wait_ns &&
           !record.max_wait_ns.compare_exchange_weak(longest, wait_ns, std::memory_order_relaxed)) {
    }
}

// Each counter is swapped with zero as it is read, so a report covers only what came in since the
// one before it.
void ReadbackSourceStats::Report(std::FILE* file) {
    for (std::size_t i = 0; i < kSources; ++i) {
        Record& record = records[i];
        const u64 hits = record.hits.exchange(0);
        const u64 waits = record.waits.exchange(0);
        const u64 wait_ns = record.wait_ns.exchange(0);
        const u64 max_ns = record.max_wait_ns.exchange(0);
        const u64 bytes = record.bytes.exchange(0);
        if (hits == 0) {
            continue;
        }
        const std::string_view name = ReadbackSourceName(static_cast<ReadbackSource>(i));
        // The name is a string_view and need not end in a zero byte, so its length is passed as
        // the precision.
        std::fprintf(file,
                     "Readback source %.*s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, "
                     "%.2f MiB\n",
                     static_cast<int>(name.size()), name.data(),
                     static_cast<unsigned long long>(hits), static_cast<unsigned long long>(waits),
                     static_cast<double>(wait_ns) / 1e6, static_cast<double>(max_ns) / 1e6,
                     static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
}

// Gives the bytes of guest memory a readback covers, which is mip 0 only. Zero means the image is
// not read back, and callers must test for it before they request staging memory.
u64 TextureCache::DownloadSize(const Image& image) const {
    const ImageInfo& info = image.info;
    if (info.props.stencil_only) {
        // Its depth would land over the stencil memory it stands at.
        return 0;
    }
    if (info.props.is_tiled) {
        // Mip 0 in its tiled layout: the tiler addresses every element of
        // its padded rows and slices.
        return info.mips_layout[0].size;
    }
    // The first factor is widened so that the whole product is computed in 64 bits. A single-layer
    // 2D image with pitch 256, height 128 and 32 bits gives 256 * 128 * 4 = 131072 bytes.
    return u64{info.pitch} * info.height * info.depth * info.layers * (info.num_bits / 8);
}

// Sizes the staging buffer, not the guest write, so the result is never below DownloadSize and may
// be larger than what LandReadback is given.
u64 TextureCache::DownloadStagingSize(const Image& image) const {
    // The tiler writes the whole guest layout, whatever part of it lands.
    return image.info.props.is_tiled ? std::max<u64>(image.info.guest_size, DownloadSize(image))
                                     : DownloadSize(image);
}

// Only records the copy. The staging bytes are valid once the GPU has passed the tick the commands
// belong to, so callers finish, wait or defer before LandReadback.
void TextureCache::RecordDownloadCopy(Image& image, const Vulkan::StagingBufferRef& staging) {
    const ImageInfo& info = image.info;
    const vk::ImageAspectFlags aspect =
        info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    if (info.props.is_tiled) {
        // The tiler reads linear texels in the rows and slices of the tiled
        // layout, which are padded beyond the image's own pitch and height.
        const MipInfo& level = info.mips_layout[0];
        // The buffer offset is 0 here because TileImage receives the staging offset as its own
        // argument; the linear copy below carries it inside the region instead.
        std::array copies{vk::BufferImageCopy{
            0, level.pitch, level.height, {aspect, 0, 0, info.layers}, {0, 0, 0},
            {info.width, info.height, info.depth}}};
        Tiles().TileImage(image, copies, AsBuffer(staging.buffer), staging.offset);
        return;
    }
    const vk::BufferImageCopy linear{
        staging.offset, info.pitch, info.height, {aspect, 0, 0, info.layers}, {0, 0, 0},
        {info.width, info.height, info.depth}};
    runtime.DownloadImage(&image, AsBuffer(staging.buffer), {&linear, 1});
}

// A copy larger than the guest memory of the image writes back only the
// image's own bytes: the rest would land over whatever follows it.
static u64 ClampToGuest(const Image& image, u64 size) {
    // With a size of 0x12000 and a guest size of 0x10000 the result is 0x10000, and the last
    // 0x2000 bytes stay in staging memory.
    if (size > image.info.guest_size) {
        LOG_WARNING("Render.Vulkan",
                    "Image download at {:#x} of {} bytes exceeds its guest size {}; writing back "
                    "{} bytes",
                    image.info.guest_address, size, image.info.guest_size, image.info.guest_size);
        return image.info.guest_size;
    }
    return size;
}

// Returns nothing, and records nothing, for an image the GPU has not modified or one without a
// download size. The caller holds the cache mutex and becomes responsible for giving the staging
// memory back with FreeDeferred.
std::optional<TextureCache::PendingDownload> TextureCache::RecordImageDownload(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & GpuModified) == 0) {
        return std::nullopt;
    }
    const u64 size = DownloadSize(image);
    if (size == 0) {
        return std::nullopt;
    }
    // The final argument asks for staging memory that outlives this call, which is why each user
    // of the record ends with FreeDeferred.
    Vulkan::StagingBufferRef staging =
        runtime.Staging().Request(DownloadStagingSize(image), MemoryType::HostCached, 16, true);
    RecordDownloadCopy(image, staging);
    return PendingDownload{
        .address = image.info.guest_address,
        .size = static_cast<u32>(ClampToGuest(image, size)),
        .staging = staging,
    };
}

// Requires that the GPU has finished the copy. A refused guest write is reported and not retried,
// and the caller carries on as after a successful one.
void TextureCache::LandReadback(const Vulkan::StagingBufferRef& staging, u64 address, u64 size) {
    // The staging memory is host cached, so the mapped range is invalidated before the CPU reads
    // it; otherwise it could see bytes from before the GPU copy.
    AsBuffer(staging.buffer)->Invalidate(staging.offset, staging.size);
    if (!Core::Memory()->TryWriteBacking(reinterpret_cast<void*>(address), staging.mapped, size)) {
        AmdGpu::GuestAccess::ReportRefused(address, size, "image readback");
    }
}

// Adds or removes the page watch of one queue entry. Both calls must use the same address and size
// and see the same stale_readback value, since that picks the template variant and the two have to
// balance.
void TextureCache::WatchReadback(u64 address, u64 size, bool track) {
    if (stale_readback) {
        track ? page_manager.UpdatePageWatchers<true, false>(address, size)
              : page_manager.UpdatePageWatchers<false, false>(address, size);
    } else {
        track ? page_manager.UpdatePageWatchers<true, true>(address, size)
              : page_manager.UpdatePageWatchers<false, true>(address, size);
    }
}

std::size_t TextureCache::PendingReadbacks() {
    std::scoped_lock lock{readback_mutex};
    return readback_queue.size();
}

// Lands finished entries from the front and returns whether any bytes are still pending. The
// caller holds readback_mutex. Entries are appended with the tick current at that time, so ticks
// do not decrease along the queue and the first unfinished one ends the loop.
bool TextureCache::RetireReadbacks() {
    Vulkan::Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    while (!readback_queue.empty()) {
        auto& oldest = readback_queue.front();
        // The semaphore is refreshed only when the tick does not already count as complete; the
        // second test then decides.
        if (!semaphore.IsComplete(oldest.tick)) {
            semaphore.Refresh();
            if (!semaphore.IsComplete(oldest.tick)) {
                break;
            }
        }
        // A cancelled entry lands nothing, but it keeps its staging memory and its share of the
        // budget until its tick passes, because the GPU may still be writing there.
        if (oldest.valid) {
            LandReadback(oldest.staging, oldest.address, oldest.size);
            // The watch is removed only after the bytes are in guest memory, and only if it was
            // not already dropped by ResolveReadbacks.
            if (oldest.watching) {
                WatchReadback(oldest.address, oldest.size, false);
            }
            ++readbacks_completed;
        }
        runtime.Staging().FreeDeferred(oldest.staging);
        pending_bytes -= oldest.size;
        readback_queue.pop_front();
    }
    // This flag lets ResolveReadbacks leave early without taking the mutex, so it has to follow
    // each change of the byte total.
    has_pending.store(pending_bytes != 0);
    return pending_bytes != 0;
}

void TextureCache::ProcessDownloadImages() {
    ProcessTinyReadbacks();
    // Without deferral the copies are recorded as one batch, so a single Finish serves all of
    // them.
    if (!deferred_readback) {
        boost::container::small_vector<PendingDownload, 16> records;
        {
            // The cache mutex first, as every path that reaches the readback
            // and download mutexes takes them: the copies read the images
            // and tile through the tile manager, both under it.
            std::scoped_lock cache_lock{mutex};
            std::scoped_lock download_lock{download_mutex};
            for (const Common::SlotId id : download_images) {
                if (std::optional<PendingDownload> record = RecordImageDownload(id)) {
                    records.push_back(*record);
                }
            }
            download_images.clear();
        }
        if (records.empty()) {
            return;
        }
        // The locks are released by now, so other threads can use the cache during the wait for
        // the GPU.
        scheduler.Finish();
        for (const PendingDownload& record : records) {
            LandReadback(record.staging, record.address, record.size);
            runtime.Staging().FreeDeferred(record.staging);
        }
        return;
    }

    scheduler.WaitHostCopies();
    // Locks in the one order of the cache: the cache mutex, then the
    // readback mutex, then the download mutex.
    std::scoped_lock cache_lock{mutex};
    std::scoped_lock readback_lock{readback_mutex};
    std::scoped_lock download_lock{download_mutex};
    // Landing what is already finished first frees budget, so fewer of the new copies have to
    // stall.
    RetireReadbacks();
    for (const Common::SlotId id : download_images) {
        Image& image = slot_images[id];
        if ((image.flags & GpuModified) == 0) {
            continue;
        }
        const u64 estimate = DownloadSize(image);
        // Makes room before recording. With 60 MiB pending, an 8 MiB image would reach 68 MiB,
        // above the 64 MiB limit, so the scheduler is finished and the queue drained. An image
        // above the limit by itself takes this path even when the queue is empty.
        if (readback_queue.size() >= kMaxPendingEntries || estimate > kMaxPendingBytes ||
            pending_bytes + estimate > kMaxPendingBytes) {
            ++readback_budget_waits;
            scheduler.Finish();
            RetireReadbacks();
        }
        const std::optional<PendingDownload> record = RecordImageDownload(id);
        if (!record) {
            continue;
        }
        // Tests again with the recorded size, which may have been clamped below the estimate. A
        // copy that still does not fit, such as one of 80 MiB, is landed at once; the queue was
        // drained above, so no older copy can land over it afterwards.
        if (record->size <= kMaxPendingBytes && readback_queue.size() < kMaxPendingEntries &&
            pending_bytes + record->size <= kMaxPendingBytes) {
            // The watch and the queue entry are made under the same readback_mutex, so a thread
            // that reacts to the watch finds the entry once it gets the lock.
            WatchReadback(record->address, record->size, true);
            readback_queue.push_back({
                .address = record->address,
                .size = record->size,
                .tick = scheduler.CurrentTick(),
                .staging = record->staging,
                .valid = true,
                .watching = true,
            });
            pending_bytes += record->size;
            has_pending.store(true);
            ++readbacks_queued;
            peak_pending_bytes = std::max(peak_pending_bytes, pending_bytes);
        } else {
            scheduler.Finish();
            LandReadback(record->staging, record->address, record->size);
            runtime.Staging().FreeDeferred(record->staging);
        }
        if (Vulkan::WaitDiagnostics::Enabled()) {
            NoteReadbackImage(image);
        }
    }
    download_images.clear();
    if (Vulkan::WaitDiagnostics::Enabled()) {
        PrintReadbackProfile();
    }
}

// Counts a copy under the guest address of the image. The first free slot is only remembered while
// the search goes on, so an address already listed further back is not entered twice. When all
// slots hold other addresses the image is left out until the next report clears the table.
void TextureCache::NoteReadbackImage(const Image& image) {
    ReadbackImageStat* slot = nullptr;
    for (ReadbackImageStat& stat : readback_images) {
        if (stat.copies != 0 && stat.address == image.info.guest_address) {
            slot = &stat;
            break;
        }
        if (slot == nullptr && stat.copies == 0) {
            slot = &stat;
        }
    }
    if (slot == nullptr) {
        return;
    }
    slot->address = image.info.guest_address;
    slot->width = image.info.width;
    slot->height = image.info.height;
    slot->bits = image.info.num_bits;
    slot->format = static_cast<u32>(image.info.pixel_format);
    ++slot->copies;
}

void TextureCache::PrintReadbackProfile() {
    const u64 now = NowNs();
    // The first call prints at once because no earlier time is stored; later ones are at least
    // five seconds apart.
    if (last_profile_ns != 0 && now - last_profile_ns < 5'000'000'000ULL) {
        return;
    }
    last_profile_ns = now;
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, "
                "canceled %llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(readbacks_queued),
                static_cast<unsigned long long>(readbacks_completed),
                static_cast<unsigned long long>(readback_budget_waits),
                static_cast<unsigned long long>(readbacks_cancelled),
                static_cast<double>(pending_bytes) / kMiB,
                static_cast<double>(peak_pending_bytes) / kMiB);
    readbacks_queued = readbacks_completed = readback_budget_waits = readbacks_cancelled = 0;
    // The new interval starts with what is still queued, so its peak cannot be below the present
    // load.
    peak_pending_bytes = pending_bytes;
    source_stats.Report(stdout);
    if (stale_readback) {
        std::printf("Readback byte rule: %llu CPU writes went on without waiting\n",
                    static_cast<unsigned long long>(stale_writes_passed));
        stale_writes_passed = 0;
    }
    std::array<ReadbackImageStat, 16> sorted = readback_images;
    // Sorting by descending copies moves unused slots, which have zero, to the end, so the loop
    // below can stop at the first of them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.copies > b.copies; });
    for (std::size_t i = 0; i < 4 && sorted[i].copies != 0; ++i) {
        const ReadbackImageStat& stat = sorted[i];
        const std::string format = vk::to_string(static_cast<vk::Format>(stat.format));
        std::printf("Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while "
                    "pending\n",
                    static_cast<unsigned long long>(stat.address), stat.width, stat.height,
                    stat.bits, format.c_str(), stat.copies, stat.cpu_accesses);
    }
    readback_images = {};
}

// Returns 0 when nothing overlaps. Waiting for the highest tick also covers the lower ones, so a
// single wait serves several overlapping entries. Cancelled and unwatched entries do not count,
// and the caller holds readback_mutex.
u64 TextureCache::HighestPendingTick(u64 address, u64 size) {
    u64 highest = 0;
    for (const auto& entry : readback_queue) {
        if (entry.valid && entry.watching && PagesOverlap(entry.address, entry.size, address, size)) {
            highest = std::max(highest, entry.tick);
        }
    }
    return highest;
}

void TextureCache::WaitForReadbacks(u64 address, u64 size, ReadbackSource source) {
    // The clock starts before the lock, so time spent waiting for the mutex is part of the
    // reported wait.
    const u64 start = NowNs();
    std::scoped_lock lock{readback_mutex};
    if (Vulkan::WaitDiagnostics::Enabled() &&
        (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        for (ReadbackImageStat& stat : readback_images) {
            // The extent is estimated from the visible width: 1920 * 1080 * 32 / 8 gives 8294400
            // bytes. It serves the statistics only, and row padding is not counted.
            const u64 bytes = u64{stat.width} * stat.height * stat.bits / 8;
            if (stat.copies != 0 && stat.address < address + size && address < stat.address + bytes) {
                ++stat.cpu_accesses;
            }
        }
    }
    // Looked up again because ResolveReadbacks released the lock in between, and another thread
    // may have landed the entries by now. In that case the tick is 0 and nothing is waited for.
    const u64 tick = HighestPendingTick(address, size);
    bool waited = false;
    if (tick != 0) {
        ++readback_budget_waits;
        // Must be read before the wait, after which the tick would count as complete in every
        // case.
        waited = !scheduler.GetMasterSemaphore()->IsComplete(tick);
        scheduler.Wait(tick);
        // Lands each finished entry at the front of the queue, not only those that overlap the
        // range asked for.
        RetireReadbacks();
    }
    const u64 spent = NowNs() - start;
    if (Vulkan::WaitDiagnostics::Enabled()) {
        source_stats.Note(source, size, waited, spent);
    }
    if (QuarnStats::enabled) {
        QuarnStats::t_readback_wait.fetch_add(spent, std::memory_order_relaxed);
    }
}

// Makes the pages of a range current before they are used. True means an overlapping readback was
// pending and has been dealt with; false means there was nothing to wait for.
bool TextureCache::ResolveReadbacks(u64 addr, u64 size, bool wait, ReadbackSource source) {
    if (!deferred_readback || !has_pending.load()) {
        return false;
    }
    {
        // The lock ends with this block because WaitForReadbacks takes the same mutex itself.
        std::scoped_lock lock{readback_mutex};
        if (source == ReadbackSource::CpuWrite && stale_readback) {
            // Small CPU writes beside a pending readback, on its pages but
            // not on its bytes, go on without it.
            for (auto& entry : readback_queue) {
                // For an entry at 0x10000 of 0x800 bytes, a write of 4 bytes at 0x10900 shares the
                // page but none of the bytes, so it goes on. The entry stays valid and later lands
                // on its own bytes only. Entries above 64 KiB are still waited for.
                if (entry.valid && entry.watching && entry.size <= 0x10000 &&
                    PagesOverlap(entry.address, entry.size, addr, size) &&
                    !(entry.address < addr + size && addr < entry.address + entry.size)) {
                    WatchReadback(entry.address, entry.size, false);
                    // Keeps HighestPendingTick from waiting for this entry and RetireReadbacks
                    // from removing the watch a second time.
                    entry.watching = false;
                    ++stale_writes_passed;
                }
            }
        }
        if (HighestPendingTick(addr, size) == 0) {
            return false;
        }
    }
    if (wait || liverpool == nullptr) {
        WaitForReadbacks(addr, size, source);
    } else {
        // The arguments are captured by reference, so the command has to have run before this
        // function returns.
        liverpool->SendCommand<true>([&] { WaitForReadbacks(addr, size, source); });
    }
    return true;
}

// Gives up pending results for the pages of a range without waiting for the GPU. Entries are only
// marked, not removed: their staging memory is still the target of a recorded copy, and
// RetireReadbacks frees it once the tick has passed.
void TextureCache::CancelReadbacks(u64 addr, u64 size) {
    if (!deferred_readback) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (auto& entry : readback_queue) {
        if (!entry.valid || !PagesOverlap(entry.address, entry.size, addr, size)) {
            continue;
        }
        if (entry.watching) {
            WatchReadback(entry.address, entry.size, false);
            entry.watching = false;
        }
        entry.valid = false;
        ++readbacks_cancelled;
    }
}

// Reads one image back outside the download list, either before returning or when the current tick
// completes.
void TextureCache::DownloadImageMemory(Common::SlotId id, bool wait) {
    Image& image = slot_images[id];
    // Lands older queued copies of this memory first; one that landed later would overwrite the
    // newer contents written below.
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageDownload);
    if ((image.flags & GpuModified) == 0) {
        return;
    }
    const u64 full = DownloadSize(image);
    if (full == 0) {
        return;
    }
    const u64 size = ClampToGuest(image, full);
    const u64 address = image.info.guest_address;
    // Staging memory is requested as deferred only when the landing is postponed, which matches
    // the FreeDeferred call in that branch alone.
    Vulkan::StagingBufferRef staging =
        runtime.Staging().Request(DownloadStagingSize(image), MemoryType::HostCached, 16, !wait);
    RecordDownloadCopy(image, staging);
    if (wait) {
        scheduler.Finish();
        LandReadback(staging, address, size);
        return;
    }
    // Everything is captured by value because the operation runs after this call has returned,
    // when the image itself may be gone.
    scheduler.DeferPriorityOperationAt(scheduler.CurrentTick(), [this, staging, address, size] {
        LandReadback(staging, address, size);
        runtime.Staging().FreeDeferred(staging);
    });
}

// Accepts rows of 1 to 4096 bytes: 1024 texels of 4 bytes pass, 1025 do not. A tiled image
// qualifies only with a single texel, where no texel order can differ from linear. Formats below 8
// bits give 0 bytes and are refused, which also keeps the element size nonzero for the division in
// ProcessTinyReadbacks.
bool TextureCache::IsTinyReadbackImage(const Image& image) const {
    const ImageInfo& info = image.info;
    const u64 bytes = u64{info.width} * (info.num_bits / 8);
    return tiny_image_readback && info.guest_address != 0 && !info.props.is_depth &&
           info.height == 1 && info.depth == 1 && info.layers == 1 &&
           (!info.props.is_tiled || info.width == 1) && bytes >= 1 && bytes <= 4096;
}

// The set absorbs repeated requests for one image, so it is copied once per pass.
void TextureCache::QueueTinyReadback(Common::SlotId id) {
    if (!IsTinyReadbackImage(slot_images[id])) {
        return;
    }
    std::scoped_lock lock{download_mutex};
    tiny_readback_images.insert(id);
}

std::vector<std::pair<u64, u64>> TextureCache::TakeTinyReadbacks() {
    std::scoped_lock lock{tiny_mutex};
    return std::exchange(tiny_refreshed, {});
}

// Works in steps so that no two of its locks are held together: take the queued ids, read the
// images into plain candidates, then obtain each buffer and record its copy.
void TextureCache::ProcessTinyReadbacks() {
    if (!tiny_image_readback) {
        return;
    }
    tsl::robin_set<Common::SlotId> taken;
    {
        std::scoped_lock lock{download_mutex};
        if (tiny_readback_images.empty()) {
            return;
        }
        taken.swap(tiny_readback_images);
    }
    // The images are read under the cache mutex; the buffers are obtained
    // outside it (obtaining may look images up).
    struct Candidate {
        Common::SlotId id;
        // Identifies the image itself, since a slot id can be reused by another image while the
        // mutex is released.
        u64 uid;
        u64 address;
        u64 bytes;
        u32 element;
    };
    boost::container::small_vector<Candidate, 8> candidates;
    {
        std::scoped_lock lock{mutex};
        for (const Common::SlotId id : taken) {
            if (!slot_images.IsLive(id)) {
                continue;
            }
            const Image& image = slot_images[id];
            // The image may have been unregistered since it was queued, so both flags and its
            // shape are tested again.
            if ((image.flags & (Registered | GpuModified)) != (Registered | GpuModified) ||
                !IsTinyReadbackImage(image)) {
                continue;
            }
            const u32 element = image.info.num_bits / 8;
            candidates.push_back({id, image.uid, image.info.guest_address,
                                  u64{image.info.width} * element, element});
        }
    }
    for (const Candidate& candidate : candidates) {
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(
            candidate.address, static_cast<u32>(candidate.bytes), true, false);
        // Vulkan needs the buffer offset of a color copy to be a multiple of the texel size. With
        // 4-byte texels, offset 258 leaves 2 and the image is skipped.
        if (offset % candidate.element != 0) {
            continue;
        }
        {
            std::scoped_lock lock{mutex};
            // The mutex was free while the buffer was obtained, so the slot may be empty or hold a
            // different image by now.
            if (!slot_images.IsLive(candidate.id) ||
                slot_images[candidate.id].uid != candidate.uid) {
                continue;
            }
            Image& image = slot_images[candidate.id];
            // A row length and image height of 0 mean tightly packed texels, which suits a single
            // row.
            const vk::BufferImageCopy copy{
                offset, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0},
                {image.info.width, 1, 1}};
            runtime.DownloadImage(&image, buffer, {&copy, 1});
        }
        std::scoped_lock lock{tiny_mutex};
        if (tiny_refreshed.size() < kTinyListLimit) {
            tiny_refreshed.emplace_back(candidate.address, candidate.bytes);
        }
        ++tiny_copies;
        tiny_last_address = candidate.address;
    }
    std::scoped_lock lock{tiny_mutex};
    const u64 now = NowNs();
    if (tiny_copies != 0 && now - tiny_last_report_ns >= 5'000'000'000ULL) {
        std::printf("Tiny image readbacks (5 s): %u copied (last %#llx)\n", tiny_copies,
                    static_cast<unsigned long long>(tiny_last_address));
        std::fflush(stdout);
        tiny_copies = 0;
        tiny_last_report_ns = now;
    }
}

} // namespace VideoCore
