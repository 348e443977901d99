#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

thread_local u64 g_barrier_stats_shader = 0;

namespace {

namespace HostBit {
// Every access goes to the tracker, without the memo.
constexpr u64 kNoAccessMemo = 1ULL << 9;
// Read-only ranges are not widened to whole 4 KiB pages.
constexpr u64 kNoReadWidening = 1ULL << 11;
} // namespace HostBit

constexpr u64 kWriteAccessMask = 0x2011540;
constexpr u64 kReadAccessMask = 0x8AAE;
constexpr u64 kWriteMemoKey = 0x4000000000000000ULL;
constexpr u64 kReadMemoKey = 0x2000000000000000ULL;
constexpr u64 kPageMask = 0xFFF;
// What one record chunk can carry besides the stored array's own 8 bytes and
// the scheduler's slack.
constexpr std::size_t kRecordArrayBytes = RecordChunk::kSize - 1024 - 8;

u32 MemoSlot(const AddressRange& range, u64 key) {
    u64 h = reinterpret_cast<u64>(range.buffer) ^ (range.last << 13) ^ key ^
            (range.first * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDULL;
    return static_cast<u32>((h ^ (h >> 29)) & 511);
}

template <typename T> const T* Stored(Scheduler& scheduler, std::span<const T> items) {
    return static_cast<const T*>(scheduler.StoreRecordData(items.data(), items.size_bytes()));
}

} // namespace

const std::size_t Runtime::kMaxCopyRegionsPerCommand = kRecordArrayBytes / sizeof(vk::BufferCopy);
const std::size_t Runtime::kMaxImageBarriersPerCommand =
    kRecordArrayBytes / sizeof(vk::ImageMemoryBarrier2);
const std::size_t Runtime::kMaxBufferImageRegionsPerCommand =
    kRecordArrayBytes / sizeof(vk::BufferImageCopy);

u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    // The format tables of the Vulkan registry: block extent and bytes per
    // block, both aspects counted for depth/stencil formats; 0 bytes for
    // formats without an entry.
    const u32 block_bytes = format == vk::Format::eUndefined ? 0 : vk::blockSize(format);
    if (block_bytes == 0) {
        return 0;
    }
    const auto extent = vk::blockExtent(format);
    const u32 bw = extent[0];
    const u32 bh = extent[1];
    const u32 w = region.imageExtent.width;
    const u32 h = region.imageExtent.height;
    const u32 d = region.imageExtent.depth;
    const u32 layers = region.imageSubresource.layerCount;
    const u32 row = region.bufferRowLength != 0 ? region.bufferRowLength : w;
    const u32 slice = region.bufferImageHeight != 0 ? region.bufferImageHeight : h;
    const u32 blocks_wide = (w + bw - 1) / bw;
    const u32 blocks_high = (h + bh - 1) / bh;
    // Vulkan addresses rows and slices in whole blocks: a row length that is
    // not a multiple of the block width still spans its last partial block.
    const u32 row_blocks = (row + bw - 1) / bw;
    const u32 slice_blocks = (slice + bh - 1) / bh;
    return block_bytes *
           (blocks_wide + row_blocks * (blocks_high + slice_blocks * (layers * d - 1) - 1));
}

bool BarrierStatsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_BARRIER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

void NoteBarrierStat(int kind, u64 bytes) {
    struct Entry {
        u64 barriers = 0;
        u64 copies = 0;
        u64 bytes = 0;
    };
    using Clock = std::chrono::steady_clock;
    static std::unordered_map<u64, Entry> per_shader;
    static Clock::time_point last = Clock::now();

    Entry& entry = per_shader[g_barrier_stats_shader];
    ++(kind == 0 ? entry.barriers : entry.copies);
    entry.bytes += bytes;

    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::seconds{5}) {
        return;
    }
    last = now;
    std::vector<std::pair<u64, u64>> ranked;
    ranked.reserve(per_shader.size());
    for (const auto& [shader, counts] : per_shader) {
        ranked.emplace_back(counts.barriers + counts.copies, shader);
    }
    std::sort(ranked.begin(), ranked.end(), std::greater<>{});
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 10); ++i) {
        const Entry& counts = per_shader[ranked[i].second];
        text += fmt::format(" {:08x}: {} barriers, {} copies ({} KB);", ranked[i].second,
                            counts.barriers, counts.copies, counts.bytes / 1024);
    }
    std::printf("Barrier stats (5 s, by shader being recorded, 0 = none):%s\n", text.c_str());
    std::fflush(stdout);
    per_shader.clear();
}

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging{instance_, scheduler_},
      memory_barrier{.srcStageMask = {},
                     .srcAccessMask = {},
                     .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                     .dstAccessMask =
                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite} {}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging.TickFrame();
}

bool Runtime::HasPendingWriteOrRead(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write) ||
           barrier_tracker.FindRange(range, Access::Read);
}

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> regions) {
    // A copy of nothing records nothing: Vulkan takes no empty region list.
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    const auto source_of = [src](const vk::BufferCopy& region) {
        return AddressRange{src, region.srcOffset, region.srcOffset + region.size - 1};
    };
    const auto destination_of = [dst](const vk::BufferCopy& region) {
        return AddressRange{dst, region.dstOffset, region.dstOffset + region.size - 1};
    };
    const bool bounded = regions.size() >= 5;
    AddressRange source_bounds = source_of(regions.front());
    AddressRange destination_bounds = destination_of(regions.front());
    bool hazard = false;
    u64 bytes = 0;
    for (const vk::BufferCopy& region : regions) {
        const AddressRange source = source_of(region);
        const AddressRange destination = destination_of(region);
        bytes += region.size;
        if (bounded) {
            source_bounds.first = std::min(source_bounds.first, source.first);
            source_bounds.last = std::max(source_bounds.last, source.last);
            destination_bounds.first = std::min(destination_bounds.first, destination.first);
            destination_bounds.last = std::max(destination_bounds.last, destination.last);
            continue;
        }
        hazard |=
            barrier_tracker.FindRange(source, Access::Write) || HasPendingWriteOrRead(destination);
    }
    if (bounded) {
        hazard = barrier_tracker.FindRange(source_bounds, Access::Write) ||
                 HasPendingWriteOrRead(destination_bounds);
    }
    if (hazard) {
        FlushBarriers();
    }
    if (BarrierStatsEnabled()) {
        NoteBarrierStat(1, bytes);
    }
    RecordCopies(src->Handle(), dst->Handle(), regions);

    constexpr auto stage = vk::PipelineStageFlagBits2::eCopy;
    if (bounded) {
        AccessBuffer(src, source_bounds.first, source_bounds.last - source_bounds.first + 1, stage,
                     vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, destination_bounds.first,
                     destination_bounds.last - destination_bounds.first + 1, stage,
                     vk::AccessFlagBits2::eTransferWrite);
        return;
    }
    for (const vk::BufferCopy& region : regions) {
        AccessBuffer(src, region.srcOffset, region.size, stage, vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, region.dstOffset, region.size, stage,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

void Runtime::RecordCopies(vk::Buffer src, vk::Buffer dst,
                           std::span<const vk::BufferCopy> regions) {
    while (!regions.empty()) {
        const auto part = regions.first(std::min(regions.size(), kMaxCopyRegionsPerCommand));
        regions = regions.subspan(part.size());
        const vk::BufferCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBuffer(src, dst, count, stored);
            });
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    if (HasPendingWriteOrRead({buffer, offset, offset + size - 1})) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    // Fills are clear commands, but some implementations (this platform's
    // synchronisation validation among them) run them at the copy stage: a
    // barrier from the clear stage alone would not cover them there.
    AccessBuffer(buffer, offset, size,
                 vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value) {
    scheduler.EndRendering();
    if (HasPendingWriteOrRead({buffer, offset, offset + 3})) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(handle, offset, sizeof(value), &value);
    });
    AccessBuffer(buffer, offset, sizeof(value), vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    const u64 access_bits = static_cast<u64>(access);
    const vk::AccessFlags2 written{access_bits & kWriteAccessMask};
    // Added before the notes too: a note that finds the tracker full
    // flushes, and that barrier then covers this access, whose command may
    // already be recorded.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= written;

    AddressRange range{buffer, offset, offset + size - 1};
    const bool writes = (access_bits & kWriteAccessMask) != 0;
    if (writes) {
        NoteRange(range, Access::Write);
    } else if (!HostMask::IsSet(HostBit::kNoReadWidening)) {
        range.first &= ~kPageMask;
        range.last |= kPageMask;
    }
    if ((access_bits & kReadAccessMask) != 0) {
        NoteRange(range, Access::Read);
    }
    // And after them, for the generation a flush in between started.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= written;
}

void Runtime::NoteRange(const AddressRange& range, Access kind) {
    const bool use_memo = !HostMask::IsSet(HostBit::kNoAccessMemo);
    const u32 kind_value = static_cast<u32>(kind);
    AccessMemoEntry* entry = nullptr;
    if (use_memo) {
        entry = &access_memo[MemoSlot(range, kind == Access::Write ? kWriteMemoKey : kReadMemoKey)];
        if (entry->generation == generation && entry->buffer == range.buffer &&
            entry->first == range.first && entry->last == range.last && entry->kind == kind_value) {
            return;
        }
    }
    if (!barrier_tracker.InsertRange(range, kind)) {
        // The tracker's links cannot address another node: issue what is
        // pending, which empties it, and note the range afresh.
        FlushBarriers();
        const bool inserted = barrier_tracker.InsertRange(range, kind);
        ASSERT(inserted);
    }
    if (use_memo) {
        *entry = {range.buffer, range.first, range.last, generation, kind_value};
    }
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                               bool include_reads) const {
    const AddressRange range{buffer, offset, offset + size - 1};
    const bool written = barrier_tracker.FindRange(range, Access::Write);
    if (written || !include_reads) {
        return written;
    }
    return barrier_tracker.FindRange(range, Access::Read);
}

static u64 ParseTraceAddress(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    // Stops at the first character that is not a hex digit; nothing parsed
    // is 0, no trace.
    return std::strtoull(text, nullptr, 16);
}

// A mask as its bit names, or "None" when empty.
template <typename Bits> static std::string MaskName(vk::Flags<Bits> mask) {
    return mask ? vk::to_string(mask) : std::string{"None"};
}

[[gnu::noinline]] bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout layout,
                                        vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                                        std::optional<VideoCore::SubresourceRange> range) {
    static const u64 trace_address = ParseTraceAddress(std::getenv("QUARN_TRACE_IMAGE"));
    static std::atomic<s32> lines{0};

    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*image, access);
    }
    const std::size_t before = image_barriers.size();
    const bool traced = trace_address != 0 && trace_address == image->info.guest_address;
    VideoCore::Image::State earlier{};
    if (traced && image->backing != nullptr) {
        earlier = image->backing->last_state;
    }
    image->GetBarriers(image_barriers, layout, access, stage, range);
    const bool appended = image_barriers.size() > before;
    if (traced && lines.fetch_add(1) <= 299) {
        std::printf("Trace image: transit %s/%s/%s -> %s/%s/%s, barrier %d, caller %p\n",
                    vk::to_string(earlier.layout).c_str(), MaskName(earlier.access).c_str(),
                    MaskName(earlier.stage).c_str(), vk::to_string(layout).c_str(),
                    MaskName(access).c_str(), MaskName(stage).c_str(),
                    appended ? 1 : 0, __builtin_return_address(0));
        std::fflush(stdout);
    }
    return appended;
}

bool Runtime::FindBufferHazard(const VideoCore::Buffer* buffer,
                               std::span<const vk::BufferImageCopy> regions, vk::Format format,
                               bool include_reads) const {
    bool hazard = false;
    for (const vk::BufferImageCopy& region : regions) {
        const u64 size = BufferImageCopySize(region, format);
        if (size == 0) {
            continue;
        }
        const AddressRange range{buffer, region.bufferOffset, region.bufferOffset + size - 1};
        hazard |= include_reads ? HasPendingWriteOrRead(range)
                                : barrier_tracker.FindRange(range, Access::Write);
    }
    return hazard;
}

void Runtime::UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    SetBackingSamples(image, image->info.num_samples, false);
    // Vulkan takes no copy without regions: nothing to record.
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    const TransferMark mark{*this, "image upload", *image};
    bool needs_flush = Transit(image, vk::ImageLayout::eTransferDstOptimal,
                               vk::PipelineStageFlagBits2::eCopy,
                               vk::AccessFlagBits2::eTransferWrite);
    const vk::Format format = image->info.pixel_format;
    needs_flush |= FindBufferHazard(buffer, regions, format, false);
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Buffer src = buffer->Handle();
    const vk::Image dst = image->backing->image.Handle();
    for (auto rest = regions; !rest.empty();) {
        const auto part = rest.first(std::min(rest.size(), kMaxBufferImageRegionsPerCommand));
        rest = rest.subspan(part.size());
        const vk::BufferImageCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBufferToImage(src, dst, vk::ImageLayout::eTransferDstOptimal, count,
                                         stored);
            });
    }
    for (const vk::BufferImageCopy& region : regions) {
        if (const u32 size = BufferImageCopySize(region, format); size != 0) {
            AccessBuffer(buffer, region.bufferOffset, size, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferRead);
        }
    }
    image->flags &= ~VideoCore::kImageDirtyFlags;
}

void Runtime::DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    SetBackingSamples(image, image->info.num_samples, true);
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    const TransferMark mark{*this, "image download", *image};
    bool needs_flush = Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                               vk::PipelineStageFlagBits2::eCopy,
                               vk::AccessFlagBits2::eTransferRead);
    const vk::Format format = image->info.pixel_format;
    needs_flush |= FindBufferHazard(buffer, regions, format, true);
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Image src = image->backing->image.Handle();
    const vk::Buffer dst = buffer->Handle();
    for (auto rest = regions; !rest.empty();) {
        const auto part = rest.first(std::min(rest.size(), kMaxBufferImageRegionsPerCommand));
        rest = rest.subspan(part.size());
        const vk::BufferImageCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst, count,
                                         stored);
            });
    }
    for (const vk::BufferImageCopy& region : regions) {
        if (const u32 size = BufferImageCopySize(region, format); size != 0) {
            AccessBuffer(buffer, region.bufferOffset, size, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferWrite);
        }
    }
}

Runtime::TransferMark::TransferMark(Runtime& runtime, const char* name,
                                    const VideoCore::Image& image) {
    TimestampProfiler* const installed = InstalledTimestampProfiler();
    if (installed == nullptr || installed->ProfiledScheduler() != &runtime.scheduler) {
        return;
    }
    profiler = installed;
    resume_key = profiler->LastWrittenKey();
    const VideoCore::ImageInfo& info = image.info;
    const u64 format = static_cast<u32>(info.pixel_format);
    const u64 key = ((reinterpret_cast<u64>(name) << 20) | 0x7A5F) ^ (format << 40) ^
                    (u64{info.width} << 16) ^ u64{info.height};
    if (!profiler->HasLabel(key)) {
        const std::string text = fmt::format("{} {} {}x{}", name, vk::to_string(info.pixel_format),
                                             info.width, info.height);
        profiler->AddLabel(key, text.c_str());
    }
    profiler->WriteTimestamp(key);
}

Runtime::TransferMark::~TransferMark() {
    if (profiler != nullptr && resume_key != 0) {
        profiler->WriteTimestamp(resume_key);
    }
}

void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy) {
    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    VideoCore::Image::BackingImage* target = nullptr;
    for (VideoCore::Image::BackingImage& candidate : image->backings) {
        if (candidate.num_samples == num_samples) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        vk::ImageCreateInfo image_ci = image->backing->image.image_ci;
        image_ci.samples = LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        target = &image->backings.emplace_back(instance.GetDevice(), instance.GetAllocator());
        target->num_samples = num_samples;
        target->image.Create(image_ci);
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), target->image.Handle(),
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width,
                      info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                      vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                      info.layers, info.mips, num_samples);
    }
    if (copy) {
        CarryBackingContents(image, *target);
    }
    image->backing = target;
}

void Runtime::CarryBackingContents(VideoCore::Image* image,
                                   VideoCore::Image::BackingImage& target) {
    UNREACHABLE_MSG("carrying contents between sample counts needs the blit helper");
}

void Runtime::FlushBarriers() {
    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    const bool with_memory_barrier = static_cast<bool>(memory_barrier.srcStageMask);
    if (!with_memory_barrier && image_barriers.empty()) {
        return;
    }
    if (BarrierStatsEnabled()) {
        NoteBarrierStat(0, 0);
    }
    scheduler.EndRendering();
    std::span<const vk::ImageMemoryBarrier2> images{image_barriers.data(), image_barriers.size()};
    do {
        const auto part = images.first(std::min(images.size(), kMaxImageBarriersPerCommand));
        images = images.subspan(part.size());
        // The memory barrier travels with the first command only.
        RecordBarrier(with_memory_barrier && part.data() == image_barriers.data(), part);
    } while (!images.empty());

    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    ++generation;
}

void Runtime::RecordBarrier(bool with_memory_barrier,
                            std::span<const vk::ImageMemoryBarrier2> images) {
    const vk::ImageMemoryBarrier2* const stored = Stored(scheduler, images);
    scheduler.Record([barrier = memory_barrier, with_memory_barrier, stored,
                      count = static_cast<u32>(images.size())](vk::CommandBuffer cmdbuf) {
        const vk::DependencyInfo dependency{
            .memoryBarrierCount = with_memory_barrier ? 1u : 0u,
            .pMemoryBarriers = &barrier,
            .imageMemoryBarrierCount = count,
            .pImageMemoryBarriers = stored,
        };
        cmdbuf.pipelineBarrier2(dependency);
    });
    ++barrier_commands;
}

} // namespace Vulkan
