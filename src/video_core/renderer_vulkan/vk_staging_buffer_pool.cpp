/*
 * Hands out staging memory from two sources: rings of fixed-size blocks for ordinary requests, and
 * separate buffers for requests that are larger than a block or must be held. Request picks the
 * source, and both prefer existing memory over creating more. Large buffers carry a scheduler tick
 * and are reused only once the GPU has passed it. TickFrame, meant to run once per frame, ages
 * everything and frees what has been idle long enough. The memory services have to be installed
 * before a pool is constructed.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/quarn_stats.h"
#include "video_core/renderer_vulkan/vk_elapsed.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

std::string_view BufferTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

} // namespace VideoCore

namespace Vulkan {

using VideoCore::MemoryType;

namespace {

constexpr u64 kStagingMiB = 1ULL << 20;
constexpr u64 kLargestRingRequest = StagingBufferPool::kBlockSize;
constexpr int kInitialBlocks = 8;
constexpr u64 kDefaultKeepBlocks = 32;
constexpr u64 kIdleFrames = 3000;
constexpr u64 kLowMemoryKeepBlocks = 2;
constexpr u64 kLowMemoryIdleFrames = 120;
constexpr u64 kMinGranule = 64 * 1024;
constexpr u64 kReportPeriodNs = 5'000'000'000;
constexpr double kSlowCreationMs = 2.0;
constexpr u32 kMaxSlowCreationLines = 64;

const StagingMemoryServices* g_staging_memory = nullptr;
std::atomic<u32> g_slow_creation_lines{0};

const char* StagingTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
    case MemoryType::HostUncached:
    case MemoryType::HostCached:
        // Passing data() on as a C string works because the names are string literals and so end
        // in a null character.
        return VideoCore::BufferTypeName(type).data();
    default:
        return "other";
    }
}

// Times the creation of one block or large buffer.
class NewAllocationTimer {
public:
    NewAllocationTimer(const char* what_, MemoryType type_, u64 bytes_)
        : what{what_}, type{type_}, bytes{bytes_}, counter{&QuarnStats::t_staging},
          stats_start{QuarnStats::enabled ? NowNs() : 0}, start{NowNs()} {}

    ~NewAllocationTimer() {
        const u64 now = NowNs();
        const double ms = static_cast<double>(now - start) / 1'000'000.0;
        // The line counter rises only for slow creations, because the time is tested first. After
        // 64 lines the rest stay silent.
        if (ms >= kSlowCreationMs &&
            g_slow_creation_lines.fetch_add(1, std::memory_order_relaxed) < kMaxSlowCreationLines) {
            std::printf("Staging: new %s (%s, %llu MiB) took %.1f ms\n", what,
                        StagingTypeName(type), static_cast<unsigned long long>(bytes / kStagingMiB), ms);
        }
        if (QuarnStats::enabled) {
            counter->fetch_add(now - stats_start, std::memory_order_relaxed);
        }
    }
    NewAllocationTimer(const NewAllocationTimer&) = delete;
    NewAllocationTimer& operator=(const NewAllocationTimer&) = delete;

private:
    const char* what;
    MemoryType type;
    u64 bytes;
    std::atomic<u64>* counter;
    u64 stats_start;
    u64 start;
};

u64 KeepBlocksFromEnvironment() {
    const char* value = std::getenv("QUARN_STAGING_KEEP_MB");
    if (value == nullptr) {
        return kDefaultKeepBlocks;
    }
    // Rounds down to whole blocks: with 16 MiB blocks, a value of 100 keeps 6. Text that is not a
    // number gives 0, so the count then protects no block from trimming.
    return std::strtoull(value, nullptr, 10) * kStagingMiB / StagingBufferPool::kBlockSize;
}

// Large buffers come in steps of a quarter of the request's power of two,
// so that similar sizes share buffers.
u64 LargeAllocationSize(u64 size) {
    // For 21 MiB the power of two is 16 MiB and the step 4 MiB, giving 24 MiB. For 100 KiB the
    // minimum step of 64 KiB applies, giving 128 KiB.
    const u64 granule = std::max(std::bit_floor(size) / 4, kMinGranule);
    return (size + granule - 1) / granule * granule;
}

// Fills the mapping with zeros. Where reading it is cheap, only the pages
// that are not zero already are written: fresh memory that the system maps
// zeroed stays untouched until it is used.
void ZeroFill(u8* mapped, u64 size, bool host_cached) {
    if (!host_cached) {
        std::memset(mapped, 0, size);
        return;
    }
    constexpr u64 kPage = 4096;
    static constexpr std::array<u8, kPage> kZeroPage{};
    // Reading a page of fresh memory costs a page fault; advised into huge
    // pages, fresh memory reads as the system's shared huge zero page, one
    // fault for every 2 MiB. Memory that cannot take the advice (a device
    // mapping) is read as it is.
    constexpr std::uintptr_t kHugePage = 2ULL << 20;
    // Rounds inwards to whole huge pages, so memory outside the mapping is never advised. A
    // mapping from 3 to 9 MiB gives 4 to 8 MiB; a small one may contain no whole huge page, hence
    // the comparison.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (first < last) {
        // The result is ignored because the advice affects only speed; the loop below gives the
        // same contents either way.
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    for (u64 offset = 0; offset < size; offset += kPage) {
        // The last piece may be shorter than a page: 10000 bytes are handled as 4096, 4096 and
        // 1808.
        const u64 length = std::min(kPage, size - offset);
        u8* const page = mapped + offset;
        if (std::memcmp(page, kZeroPage.data(), length) != 0) {
            std::memset(page, 0, length);
        }
    }
}

} // namespace

void InstallStagingMemory(const StagingMemoryServices* services) {
    // Only the pointer is kept, and pools hold a reference to the same object, so it must outlive
    // them.
    g_staging_memory = services;
}

// The assertion runs inside the initialiser because the reference member must be bound there,
// before the constructor body. Only the HostUncached ring is filled in advance; the other rings
// start empty and grow on demand.
StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, memory{[]() -> const StagingMemoryServices& {
          ASSERT_MSG(g_staging_memory != nullptr, "No staging memory installed");
          return *g_staging_memory;
      }()},
      keep_blocks{KeepBlocksFromEnvironment()} {
    Ring& ring = rings[Index(MemoryType::HostUncached)];
    for (int i = 0; i < kInitialBlocks; ++i) {
        auto buffer = memory.create_stream(instance, scheduler, MemoryType::HostUncached,
                                           kBlockSize);
        if (u8* const mapped = buffer->MappedData(); mapped != nullptr) {
            ZeroFill(mapped, buffer->SizeBytes(), buffer->HostCached());
        }
        ring.blocks.push_back({std::move(buffer), frame});
    }
}

StagingBufferPool::~StagingBufferPool() {
    for (auto& list : large) {
        list.clear();
    }
    for (auto it = rings.rbegin(); it != rings.rend(); ++it) {
        it->blocks.clear();
    }
}

std::size_t StagingBufferPool::Index(MemoryType type) {
    // The type doubles as the array index, so the three types allowed here must keep the lowest
    // enumerator values.
    ASSERT_MSG(type <= MemoryType::HostCached, "Staging memory of type {} requested",
               static_cast<u32>(type));
    return static_cast<std::size_t>(type);
}

// Never blocks: it tries the cached tick first and asks the device at most once.
bool StagingBufferPool::PassedByGpu(u64 tick) {
    Semaphore& timeline = *scheduler.GetMasterSemaphore();
    if (timeline.IsComplete(tick)) {
        return true;
    }
    timeline.Refresh();
    return timeline.IsComplete(tick);
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment, bool held) {
    ASSERT(size > 0);
    // Ring space cannot be held, so a held request gets its own buffer however small it is, and
    // stays reserved until FreeDeferred. Alignment is not passed on for large buffers because they
    // are handed out from offset 0.
    if (size <= kLargestRingRequest && !held) {
        return RequestFromRing(rings[Index(type)], size, alignment, type);
    }
    return RequestLarge(size, type, held);
}

StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                                    MemoryType type) {
    std::optional<u64> offset;
    u64 index = 0;
    const u64 count = ring.blocks.size();
    // Starts at the block that served last and goes round once: with four blocks and next at 2 the
    // order is 2, 3, 0, 1. An empty ring skips the loop, so there is no division by zero.
    for (u64 i = 0; i < count && !offset; ++i) {
        index = (ring.next + i) % count;
        offset = ring.blocks[index].buffer->Reserve(size, alignment, false);
    }
    if (!offset) {
        const NewAllocationTimer timer{"ring block", type, kBlockSize};
        ring.blocks.push_back({memory.create_stream(instance, scheduler, type, kBlockSize), frame});
        index = ring.blocks.size() - 1;
        offset = ring.blocks[index].buffer->Reserve(size, alignment, false);
        // Request lets only sizes up to one block in here, so a fresh block is expected to have
        // room.
        ASSERT(offset.has_value());
    }
    ring.next = index;
    // Taken only after the possible push_back, which can move the blocks and would leave an
    // earlier reference dangling.
    Block& block = ring.blocks[index];
    block.last_frame = frame;
    u8* const mapped = block.buffer->MappedData();
    // The pointer is null when the block is not mapped, so callers have to check it before
    // writing.
    return {block.buffer.get(), *offset, size, mapped != nullptr ? mapped + *offset : nullptr,
            type};
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool held) {
    const u64 allocation_size = LargeAllocationSize(size);
    // Bounds the waste of reuse at a quarter of the request, but never below the size a new buffer
    // would get. For 100 KiB a quarter more is 125 KiB, yet the new buffer has 128 KiB; without
    // the maximum it could not serve the same request again.
    const u64 largest_fit = std::max(size + size / 4, allocation_size);
    std::vector<LargeBuffer>& list = large[Index(type)];
    LargeBuffer* chosen = nullptr;
    for (LargeBuffer& entry : list) {
        const u64 entry_size = entry.buffer->SizeBytes();
        if (entry.held || entry_size < size || entry_size > largest_fit) {
            continue;
        }
        // Tested after the cheaper conditions because it may query the device.
        if (!PassedByGpu(entry.tick)) {
            continue;
        }
        // Takes the smallest buffer that fits and leaves larger ones for larger requests.
        if (chosen == nullptr || entry_size < chosen->buffer->SizeBytes()) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        const NewAllocationTimer timer{"large buffer", type, allocation_size};
        list.push_back({memory.create_buffer(instance, type, allocation_size,
                                             "StagingBufferPool:Dedicated"),
                        0, frame, false});
        // Set after the push_back, which may move the entries of the list.
        chosen = &list.back();
    }
    // Marks the buffer as used by the current tick, so no other request gets it before the GPU has
    // passed that tick.
    chosen->tick = scheduler.CurrentTick();
    chosen->last_frame = frame;
    chosen->held = held;
    return {chosen->buffer.get(), 0, size, chosen->buffer->MappedData(), type};
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::vector<LargeBuffer>& list = large[Index(ref.type)];
    const auto it = std::find_if(list.begin(), list.end(), [&ref](const LargeBuffer& entry) {
        return entry.buffer.get() == ref.buffer;
    });
    // Also catches a second release of the same buffer, since the first one clears the held flag.
    ASSERT_MSG(it != list.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // Stamped again at release, because commands recorded while it was held may use the buffer. It
    // becomes available once the GPU has passed this tick.
    it->tick = scheduler.CurrentTick();
    it->last_frame = frame;
}

void StagingBufferPool::TickFrame() {
    ++frame;
    // Low video memory tightens only the DeviceLocal limits, to 2 blocks and 120 frames; host
    // memory keeps its normal ones.
    const bool low_memory = g_low_video_memory;
    const u64 device_keep = low_memory ? kLowMemoryKeepBlocks : keep_blocks;
    const u64 device_idle = low_memory ? kLowMemoryIdleFrames : kIdleFrames;
    TrimRing(rings[Index(MemoryType::DeviceLocal)], device_keep, device_idle);
    TrimRing(rings[Index(MemoryType::HostUncached)], keep_blocks, kIdleFrames);
    TrimRing(rings[Index(MemoryType::HostCached)], keep_blocks, kIdleFrames);
    TrimLarge(large[Index(MemoryType::DeviceLocal)], device_idle);
    TrimLarge(large[Index(MemoryType::HostUncached)], kIdleFrames);
    TrimLarge(large[Index(MemoryType::HostCached)], kIdleFrames);

    // Shared by all pools and set on the first call, so the first report comes at least five
    // seconds later.
    static u64 last_report = NowNs();
    const u64 now = NowNs();
    if (now - last_report < kReportPeriodNs) {
        return;
    }
    last_report = now;
    u64 blocks = 0;
    u64 buffers = 0;
    u64 held = 0;
    u64 bytes = 0;
    for (const Ring& ring : rings) {
        blocks += ring.blocks.size();
    }
    for (const auto& list : large) {
        for (const LargeBuffer& entry : list) {
            ++buffers;
            held += entry.held ? 1 : 0;
            // Adds up large buffers only; ring blocks appear in the report just as a count.
            bytes += entry.buffer->SizeBytes();
        }
    }
    std::printf("Staging pool: %llu ring blocks (16 MB), %llu large buffers (%llu held, %llu MB)\n",
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(buffers),
                static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(bytes / kStagingMiB));
}

void StagingBufferPool::TrimRing(Ring& ring, u64 keep, u64 idle_frames) {
    // Runs from the back so that an erase does not shift the blocks still to be visited.
    for (u64 i = ring.blocks.size(); i-- > 0;) {
        const Block& block = ring.blocks[i];
        // The size is read afresh each round, so trimming stops as soon as only keep blocks are
        // left. The GPU test comes last because it may query the device.
        if (ring.blocks.size() <= keep || frame - block.last_frame < idle_frames ||
            !PassedByGpu(block.buffer->LastUseTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps next on the same block: with next at 3, erasing block 1 moves it to 2. If the
        // block at next itself goes, the search restarts at 0.
        if (i < ring.next) {
            --ring.next;
        } else if (i == ring.next) {
            ring.next = 0;
        }
    }
    if (ring.next >= ring.blocks.size()) {
        ring.next = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& list, u64 idle_frames) {
    std::erase_if(list, [this, idle_frames](const LargeBuffer& entry) {
        // Held buffers are never freed, however old, because their holder still uses them. Unlike
        // the rings, these lists have no minimum and can shrink to nothing.
        return !entry.held && frame - entry.last_frame >= idle_frames && PassedByGpu(entry.tick);
    });
}

} // namespace Vulkan
