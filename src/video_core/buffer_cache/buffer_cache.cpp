/*
 * Backs a 40-bit guest address space with large Vulkan buffers ("arenas") and keeps a GPU-readable
 * page table holding one device address per guest block. A request goes through GetArena, which
 * finds, makes or merges the buffer for a block range, and then EnsureResident, which gives the
 * missing blocks memory and writes their page table entries. On the sparse path neither step binds
 * memory itself: binds gather in pending_binds until SubmitPendingArenaBinds hands them to the
 * sparse queue and makes the coming submission wait for them. On the host path the arenas import
 * one reserved host mapping, so the bytes are in place and no arena binds are queued. The
 * constructor settles the geometry first, then the memory type, then the page table, as each step
 * uses the results of the one before.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "shim/quarn_copy.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/host_arena.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_access.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {
namespace {

// Arena, block and page table sizes derive from this width: 40 bits are 1 TiB of guest space.
constexpr u64 kGuestBits = 40;
constexpr u64 kGuestSpace = 1ULL << kGuestBits;
// Host arenas have no device block size: 64 KiB keeps the page table at
// 128 MiB.
constexpr u32 kHostArenaBlockSize = 64 << 10;
constexpr u64 kMiB = 1ULL << 20;

// The constructor asks for memory requirements with these flags. The block size and memory type
// taken from the answer hold for buffers created with the same usage, so a flag changed here has
// to agree with what the arenas are really created with.
constexpr vk::BufferUsageFlags kArenaUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

// The device-lost hook is a plain function pointer and cannot carry a cache with it, so the cache
// to ask is kept here. The constructor sets it and the destructor clears it.
BufferCache* g_describing_cache = nullptr;

// Only the first character counts: "0" and "0ff" both switch off, while an unset or empty variable
// leaves the feature on.
bool SwitchOff(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '0';
}

// Size of the stream ring in bytes: 512 MiB when the variable is unset, otherwise its number of
// MiB held to 64..2048. Text that is no number parses as 0 and so gives 64 MiB; "100" gives 100
// MiB and "4096" gives 2048 MiB.
u64 StreamBufferSize() {
    const char* value = std::getenv("QUARN_STREAM_MB");
    if (value == nullptr) {
        return 512 * kMiB;
    }
    const long mib = std::strtol(value, nullptr, 10);
    return static_cast<u64>(std::clamp<long>(mib < 65 ? 64 : mib, 64, 2048)) * kMiB;
}

// The default for steady_now, which EnsureResident reads at its start and end to time itself. The
// clock has no fixed starting point, so just the difference of two readings means something.
s64 SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Prints where a faulting device address lies among the cache's buffers.
void DescribeGpuAddress(u64 address) {
    if (g_describing_cache != nullptr) {
        g_describing_cache->DescribeAddress(address);
    }
}

} // namespace

// Returns the lowest index that type_bits allows and whose flags contain all of the wanted ones;
// extra flags do not rule a type out. With type_bits 0b0110, type 0 is passed over even if its
// flags fit. The result is empty when nothing fits, and callers must handle that.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if (((type_bits >> i) & 1) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCacheAccess& texture_cache_, PageManager& page_manager_)
    : steady_now{SteadyNowNs}, instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging_pool{runtime_.Staging()}, liverpool{liverpool_}, memory{Core::Memory()},
      texture_cache{texture_cache_}, page_manager{page_manager_},
      memory_tracker{std::make_unique<MemoryTracker>(page_manager_)},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, StreamBufferSize()},
      static_slots(65536), gds_buffer{instance_, 0, 64 << 10, MemoryType::Stream, "GDS Buffer"},
      gpu_written_granules{std::make_unique<std::atomic<u64>[]>((1ULL << 24) / 64)},
      bind_semaphore{instance_} {
    // Guest copies into staging and stream memory go to the copy pool
    // whenever they are not recorded as host copies (direct mode, host bits
    // 4 and 19, uploads of 1 MiB or more). The scheduler waits for the pool
    // before it submits only when the pool is installed: without it, the
    // GPU would read those bytes before they land.
    QuarnCopy::InstallSchedulerCopyPool();
    texel_image_memo.fill({0, 0, ~0ULL});
    // One epoch stamp for each 1 MiB window of guest space: 2^20 windows of 2^20 bytes cover the
    // 40 bits. GetArena writes them.
    window_epochs = std::make_unique<u16[]>(1ULL << 20);
    // Sparse submissions go through this callable, so SubmitPendingArenaBinds does not name the
    // queue. It passes no fence: completion is tracked by the timeline semaphore in the bind info.
    queue_bind_sparse = [this](const vk::BindSparseInfo& info) {
        return instance.GetSparseQueue().bindSparse(1, &info, vk::Fence{});
    };

    // Arena geometry: the largest power of two up to 4 GiB of which two fit
    // one buffer.
    const u64 max_buffer = instance.GetVk13Properties().maxBufferSize;
    u64 n = 32;
    // Arenas must leave room for a double-size buffer, because GetArena makes one when a request
    // crosses an arena boundary. With a 4 GiB buffer limit, n = 32 would need 8 GiB and is
    // rejected, while n = 31 needs exactly 4 GiB and stays: 2 GiB arenas, 512 of them. The search
    // stops at 30 (1 GiB) without testing that size against the limit.
    while (n > 30 && (2ULL << n) > max_buffer) {
        --n;
    }
    arena_shift = n;
    arena_size = 1ULL << n;
    arena_count = 1ULL << (kGuestBits - n);
    if (n < 32) {
        LOG_INFO("Render.Vulkan", "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 arena_size / kMiB, max_buffer / kMiB);
    }

    const bool sparse = instance.IsSparseBufferSupported();
    ASSERT_MSG(sparse || instance.IsExternalMemoryHostSupported(),
               "Buffer arenas need sparse binding or VK_EXT_external_memory_host");
    const vk::ExternalMemoryBufferCreateInfo external_info{
        .handleTypes = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    const vk::BufferCreateInfo arena_info{
        .pNext = sparse ? nullptr : &external_info,
        .flags = sparse ? vk::BufferCreateFlagBits::eSparseBinding |
                              vk::BufferCreateFlagBits::eSparseResidency
                        : vk::BufferCreateFlags{},
        .size = arena_size,
        .usage = kArenaUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    // The requirements come from the create info alone, so no trial buffer has to be made. They
    // supply the sparse alignment and the allowed memory types used below.
    const vk::MemoryRequirements requirements =
        instance.GetDevice()
            .getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{.pCreateInfo = &arena_info})
            .memoryRequirements;
    if (sparse) {
        const u64 a = requirements.alignment;
        // Rounds up to a multiple of the sparse alignment that is at least 16 KiB: an alignment of
        // 4 KiB gives 16 KiB and one of 64 KiB gives 64 KiB. The result must be a power of two,
        // since block numbers are found by shifting addresses.
        const u64 c = (std::max<u64>(a, 16384) + a - 1) / a * a;
        block_size = static_cast<u32>(c);
        ASSERT_MSG(std::has_single_bit(c), "Sparse block size {} is not a power of 2", c);
    } else {
        block_size = kHostArenaBlockSize;
        // Reserves host address space for the whole guest range, so each arena can import its part
        // at a fixed place. A non-null host_space is also how the rest of the class tells host
        // arenas from sparse ones.
        host_space = std::make_unique<HostArenaSpace>(kGuestSpace);
    }
    // From here on, block numbers are guest addresses shifted right by block_shift, and arena
    // slots are block numbers shifted right by arena_block_shift. With 4 GiB arenas and 64 KiB
    // blocks the shifts are 16 and 16, and an arena has 65536 blocks.
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    blocks_per_arena = static_cast<u32>(arena_size / block_size);
    arena_block_shift = static_cast<u32>(arena_shift - block_shift);

    // Has to run before the residency pool and the page table are made: both take
    // arena_memory_type, and the pool takes arenas_host_visible too. The host path needs the check
    // that follows because its arenas are host memory and have to be mappable.
    ChooseArenaMemoryType(requirements);
    if (host_space != nullptr) {
        const auto& type = instance.GetMemoryProperties().memoryTypes[arena_memory_type];
        ASSERT_MSG(static_cast<bool>(type.propertyFlags & vk::MemoryPropertyFlagBits::eHostVisible),
                   "Host buffer arenas need a host-visible memory type");
        arenas_host_visible = true;
    }
    if (arenas_host_visible) {
        scheduler.SetHostReadBarrier(true);
    }
    // The residency pool carves sparse binds; host arenas have their memory
    // in place.
    if (sparse && !SwitchOff("QUARN_RESIDENCY_CHUNKS")) {
        residency_pool = std::make_unique<ResidencyPool>(instance.GetDevice(), arena_memory_type,
                                                         arenas_host_visible,
                                                         instance.IsLowVideoMemory());
    }
    CreatePageTable();
    // The fault manager is given one slot per guest block, the same numbering as the page table:
    // 2^40 bytes in 64 KiB blocks make 2^24 blocks.
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, block_shift,
                                                   kGuestSpace >> block_shift);
    g_describing_cache = this;
    Vulkan::g_describe_gpu_address = DescribeGpuAddress;
}

BufferCache::~BufferCache() {
    // Pending result handling of the fault passes reaches into the cache.
    fault_manager->WaitIdle();
    residency_pool.reset();
    // Clears the hook only if it still points at this cache; a cache constructed later has taken
    // it over and keeps it.
    if (g_describing_cache == this) {
        g_describing_cache = nullptr;
        Vulkan::g_describe_gpu_address = nullptr;
    }
    const vk::Device device = instance.GetDevice();
    // This list holds the allocations EnsureResident made itself. Memory taken from the residency
    // pool belongs to the pool, which was reset above. Freeing a mapped allocation also unmaps it,
    // so no separate unmap is needed.
    for (const vk::DeviceMemory allocation : arena_allocations) {
        device.freeMemory(allocation);
    }
    for (const vk::DeviceMemory chunk : page_table_chunks) {
        device.freeMemory(chunk);
    }
}

void BufferCache::ProcessFaultBuffer() {
    fault_manager->ProcessFaultBuffer();
}

// Settles arena_memory_type and arenas_host_visible in three steps, each able to override the
// last: the first device-local type, then a CPU-mappable type in the same heap, then on integrated
// GPUs the choice of PickIntegratedArenaType. It throws if no device-local type is allowed, even
// where a later step might have chosen another.
void BufferCache::ChooseArenaMemoryType(const vk::MemoryRequirements& requirements) {
    const auto& properties = instance.GetMemoryProperties();
    const std::optional<u32> local = FindMemoryType(
        properties, vk::MemoryPropertyFlagBits::eDeviceLocal, requirements.memoryTypeBits);
    if (!local) {
        throw std::runtime_error("No device-local memory type for the buffer arenas");
    }
    arena_memory_type = *local;
    const u32 heap = properties.memoryTypes[*local].heapIndex;
    if (!SwitchOff("QUARN_HOST_ARENAS")) {
        using Bits = vk::MemoryPropertyFlagBits;
        // The mask names the flags that matter and want the values they must have, so a type with
        // either AMD coherence flag is refused. The host-cached flag is outside the mask and may
        // be set or not.
        const vk::MemoryPropertyFlags mask = Bits::eDeviceLocal | Bits::eHostVisible |
                                             Bits::eHostCoherent | Bits::eDeviceCoherentAMD |
                                             Bits::eDeviceUncachedAMD;
        const vk::MemoryPropertyFlags want = Bits::eDeviceLocal | Bits::eHostVisible |
                                             Bits::eHostCoherent;
        for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
            const auto& type = properties.memoryTypes[i];
            // The type must share the heap of the first device-local choice. A small separate
            // CPU-visible heap is therefore passed over and the arenas keep the capacity of the
            // main one.
            if (((requirements.memoryTypeBits >> i) & 1) != 0 &&
                (type.propertyFlags & mask) == want && type.heapIndex == heap) {
                arena_memory_type = i;
                arenas_host_visible = true;
                break;
            }
        }
    }
    // This step does not look at QUARN_HOST_ARENAS: an integrated GPU can still end up with
    // mappable arenas when that switch is off. An unset variable is passed as an empty setting,
    // which means the automatic choice.
    if (instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu) {
        const char* value = std::getenv("QUARN_IGPU_ARENAS");
        if (const std::optional<u32> pick = PickIntegratedArenaType(
                properties, requirements.memoryTypeBits, value != nullptr ? value : "",
                arena_memory_type)) {
            arena_memory_type = *pick;
            arenas_host_visible = true;
            const auto& type = properties.memoryTypes[*pick];
            std::printf("GPU: integrated GPU: buffer arenas in system memory (type %d, %llu MiB "
                        "heap%s; QUARN_IGPU_ARENAS=local: the video memory heap)\n",
                        static_cast<int>(*pick),
                        static_cast<unsigned long long>(
                            properties.memoryHeaps[type.heapIndex].size / kMiB),
                        (type.propertyFlags & vk::MemoryPropertyFlagBits::eHostCached)
                            ? ", CPU-cached"
                            : "");
        }
    }
    const auto& chosen = properties.memoryTypes[arena_memory_type];
    std::printf("GPU: buffer arenas in memory type %u (heap %u, %s)\n", arena_memory_type,
                chosen.heapIndex,
                arenas_host_visible ? "CPU-mappable: finished GPU data is read directly"
                                    : "device-local only");
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if (((requirements.memoryTypeBits >> i) & 1) == 0) {
            continue;
        }
        const auto& type = properties.memoryTypes[i];
        const auto& type_heap = properties.memoryHeaps[type.heapIndex];
        std::printf("GPU: arena memory type %u allowed: heap %u (%llu MiB, %s), flags %s\n", i,
                    type.heapIndex, static_cast<unsigned long long>(type_heap.size / kMiB),
                    (type_heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) ? "video memory"
                                                                             : "system memory",
                    vk::to_string(type.propertyFlags).c_str());
    }
    std::fflush(stdout);
}

// Picks the mappable, coherent type with the largest heap, or nothing when the current type should
// stay. "local" keeps the current type; "system" and "uncached" admit just heaps that are not
// device-local; other values, the empty one included, choose automatically. Caching is preferred
// unless the setting is "uncached", and matters only between heaps of equal size.
std::optional<u32> PickIntegratedArenaType(const vk::PhysicalDeviceMemoryProperties& properties,
                                           u32 type_bits, std::string_view setting, u32 current) {
    if (setting == "local") {
        return std::nullopt;
    }
    const bool system_only = setting == "system" || setting == "uncached";
    const bool prefer_cached = setting != "uncached";
    using Bits = vk::MemoryPropertyFlagBits;
    std::optional<u32> pick;
    u64 pick_heap = 0;
    bool pick_preferred = false;
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        const auto& type = properties.memoryTypes[i];
        const auto& heap = properties.memoryHeaps[type.heapIndex];
        const bool usable = (type.propertyFlags & Bits::eHostVisible) &&
                            (type.propertyFlags & Bits::eHostCoherent) &&
                            !(type.propertyFlags & Bits::eDeviceCoherentAMD) &&
                            !(type.propertyFlags & Bits::eDeviceUncachedAMD);
        if (((type_bits >> i) & 1) == 0 || !usable ||
            (system_only && (heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal))) {
            continue;
        }
        const bool cached = static_cast<bool>(type.propertyFlags & Bits::eHostCached);
        const bool preferred = cached == prefer_cached;
        // Heap size decides first. On a tie, a type with the preferred caching replaces one
        // without it, and otherwise the earlier index stays. For a 16 GiB heap with an uncached
        // type 1 and a cached type 3, the automatic choice moves from 1 to 3.
        if (!pick || heap.size > pick_heap || (heap.size == pick_heap && preferred && !pick_preferred)) {
            pick = i;
            pick_heap = heap.size;
            pick_preferred = preferred;
        }
    }
    if (!pick) {
        return std::nullopt;
    }
    const u64 current_heap = properties.memoryHeaps[properties.memoryTypes[current].heapIndex].size;
    // The automatic choice moves only to a strictly larger heap: 16 GiB replaces 512 MiB, while an
    // equal heap keeps the current type. An explicit "system" or "uncached" skips this comparison
    // and may move to a smaller heap.
    if (!system_only && pick_heap <= current_heap) {
        return std::nullopt;
    }
    return pick;
}

// Makes the table of 8-byte device addresses indexed by guest block: 2^24 blocks of 64 KiB need
// 128 MiB. It comes in three forms: sparse with pages bound on first use, imported host memory, or
// an ordinary device-local buffer. Whatever the form, an entry not yet written has to read as
// zero, and each branch gets there in its own way.
void BufferCache::CreatePageTable() {
    const u64 total_blocks = kGuestSpace >> block_shift;
    const u64 table_size = 8 * total_blocks;
    const char* value = std::getenv("QUARN_SPARSE_PAGE_TABLE");
    // An explicit value wins, and of those only one starting with 1 turns the sparse table on.
    // Unset or empty follows the low video memory setting.
    bool wanted = value != nullptr && value[0] != '\0' ? value[0] == '1'
                                                       : instance.IsLowVideoMemory();
    // Host arenas leave the device without sparse binding.
    wanted = wanted && host_space == nullptr;
    // Pages of a sparse table stay unbound until a block in them becomes resident, yet shaders may
    // look them up before that. Without this device property such reads would return undefined
    // values instead of zero.
    if (wanted && !instance.GetProperties().sparseProperties.residencyNonResidentStrict) {
        std::printf("GPU: page table stays in full (the driver does not read unbound sparse memory "
                    "as zeros)\n");
        wanted = false;
    }
    if (wanted) {
        page_table = std::make_unique<Buffer>(instance, 0, table_size, MemoryType::Sparse,
                                              "BDA Page Table Buffer");
        const vk::Device device = instance.GetDevice();
        const vk::MemoryRequirements requirements =
            device.getBufferMemoryRequirements(page_table->Handle());
        ASSERT_MSG(std::has_single_bit(requirements.alignment),
                   "Sparse page size {} is not a power of 2", requirements.alignment);
        // For a sparse buffer the reported alignment is also the granularity of binding, so it
        // serves as the page size of the table.
        page_table_page_shift = static_cast<u64>(std::countr_zero(requirements.alignment));
        const std::optional<u32> type =
            FindMemoryType(instance.GetMemoryProperties(), vk::MemoryPropertyFlagBits::eDeviceLocal,
                           requirements.memoryTypeBits);
        vk::DeviceMemory chunk;
        if (type) {
            const auto allocated = device.allocateMemory(
                {.allocationSize = page_table_chunk_size, .memoryTypeIndex = *type});
            if (allocated.result == vk::Result::eSuccess) {
                chunk = allocated.value;
                // New device memory has undefined contents. Binding a page makes all its entries
                // readable while just a few are written, so the chunk is cleared before any page
                // of it is bound.
                if (!ZeroPageTableChunk(chunk, page_table_chunk_size)) {
                    device.freeMemory(chunk);
                    chunk = vk::DeviceMemory{};
                }
            }
        }
        // The sparse form is taken only once its first chunk exists and is cleared. On failure
        // control falls through, and the sparse buffer made above is replaced by a full table.
        if (chunk) {
            page_table_sparse = true;
            page_table_chunks.push_back(chunk);
            page_table_chunk_used = 0;
            page_table_memory_type = *type;
            const u64 page = 1ULL << page_table_page_shift;
            // One flag per table page, rounded up: a 128 MiB table with 64 KiB pages has 2048
            // flags. BindPageTablePages sets them.
            page_table_bound.assign((table_size + page - 1) / page, false);
            std::printf("GPU: page table sparse (%llu KiB pages bound on first use, not %llu MiB "
                        "at once; QUARN_SPARSE_PAGE_TABLE=0: off)\n",
                        static_cast<unsigned long long>(page >> 10),
                        static_cast<unsigned long long>(table_size / kMiB));
            std::fflush(stdout);
            return;
        }
        std::printf("GPU: page table stays in full (its first memory could not be made)\n");
    }
    page_table_sparse = false;
    if (host_space != nullptr) {
        // A fresh anonymous mapping reads as zeros and commits a page only
        // where an entry is written: the table needs no fill.
        page_table_space = std::make_unique<HostArenaSpace>(table_size);
        page_table = std::make_unique<Buffer>(
            instance, 0, table_size, HostImport{page_table_space->Base(), arena_memory_type},
            "BDA Page Table Buffer");
        return;
    }
    page_table = std::make_unique<Buffer>(instance, 0, table_size, MemoryType::DeviceLocal,
                                          "BDA Page Table Buffer");
    // Device-local memory starts with undefined contents, so the whole table is cleared on the GPU
    // before entries are copied in.
    runtime.FillBuffer(page_table.get(), 0, table_size, 0);
}

// Clears a chunk through a temporary buffer bound over it, as Vulkan fills buffers and not raw
// memory. It returns false if that buffer cannot be made or bound; the chunk stays the caller's to
// free in either case.
bool BufferCache::ZeroPageTableChunk(vk::DeviceMemory chunk, u64 size) {
    const vk::Device device = instance.GetDevice();
    const auto created = device.createBuffer(
        {.size = size, .usage = vk::BufferUsageFlagBits::eTransferDst});
    if (created.result != vk::Result::eSuccess) {
        return false;
    }
    if (device.bindBufferMemory(created.value, chunk, 0) != vk::Result::eSuccess) {
        device.destroyBuffer(created.value);
        return false;
    }
    // A buffer fill is not allowed inside a render pass, so rendering ends first. The temporary
    // buffer must outlive its use by the GPU, which is why the work is finished before it is
    // destroyed.
    scheduler.EndRendering();
    scheduler.Record([buffer = created.value, size](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, size, 0);
    });
    scheduler.Finish();
    device.destroyBuffer(created.value);
    return true;
}

// Appends a buffer for the guest range. The returned pointer is kept in arena_by_page and in
// pending binds, so elements of arena_buffers have to stay where they are when more are added.
Buffer* BufferCache::CreateArena(u64 guest_address, u64 size) {
    if (host_space != nullptr) {
        return &arena_buffers.emplace_back(instance, guest_address, size,
                                           HostImport{host_space->At(guest_address),
                                                      arena_memory_type});
    }
    return &arena_buffers.emplace_back(instance, guest_address, size, MemoryType::Sparse);
}

// Finds the bind list of a buffer or starts an empty one. Keeping one entry per buffer matters to
// TrimPendingUnbinds, which looks for a single list per arena.
BufferCache::ArenaBinds& BufferCache::BindsOf(const Buffer* buffer) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.buffer == buffer) {
            return entry;
        }
    }
    return pending_binds.emplace_back(ArenaBinds{buffer, {}});
}

// Returns one buffer that covers both blocks, the last one included, and marks the 1 MiB windows
// of the range with the current epoch. A range may touch at most two neighbouring arena slots. It
// does not make the blocks resident; EnsureResident does that.
Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 first_window = (first_block << block_shift) >> 20;
    const u64 last_window = std::min<u64>((last_block << block_shift) >> 20, 0xFFFFF);
    for (u64 w = first_window; w <= last_window; ++w) {
        if (window_epochs[w] != epoch) {
            window_epochs[w] = epoch;
        }
    }
    const u64 p0 = first_block >> arena_block_shift;
    const u64 p1 = last_block >> arena_block_shift;
    ASSERT_MSG(p1 - p0 <= 1, "Buffer request cannot span more than two VA arena pages");
    Buffer* const a = arena_by_page[p0];
    Buffer* const b = arena_by_page[p1];
    // Either the request lies in one slot that has an arena, or both slots already share a merged
    // one.
    if (a == b && a != nullptr) {
        return a;
    }
    // Neither slot has an arena, so one buffer covers one or two slots. With 4 GiB arenas, a
    // request across the 4 GiB mark has p0 = 0 and p1 = 1 and gets an 8 GiB buffer at guest
    // address 0, entered in both slots.
    if (a == nullptr && b == nullptr) {
        const u64 address = (first_block & ~(u64{blocks_per_arena} - 1)) << block_shift;
        Buffer* const arena = CreateArena(address, (p1 - p0 + 1) << arena_shift);
        arena_by_page[p0] = arena;
        arena_by_page[p1] = arena;
        return arena;
    }
    LOG_WARNING("Render", "Migrating arena");
    // Reaching this point means p1 = p0 + 1 with different arenas, at least one of them present.
    // An arena covers neighbouring slots without gaps, so a ends where b begins and the two sizes
    // simply add up; a missing side counts as one plain arena. The old buffers stay in
    // arena_buffers, and page table entries that point into them are not rewritten here.
    const u64 start_address = a != nullptr ? a->cpu_addr : p0 << arena_shift;
    const u64 size = (a != nullptr ? a->size_bytes : arena_size) +
                     (b != nullptr ? b->size_bytes : arena_size);
    Buffer* const arena = CreateArena(start_address, size);
    if (host_space == nullptr) {
        // The new buffer gets every backing of its span bound again; host
        // arenas share the bytes in place.
        const u64 start = start_address >> block_shift;
        const u64 stop = (start_address + size) >> block_shift;
        ArenaBinds& binds = BindsOf(arena);
        for (const Backing& backing : backings.items) {
            // Clips the backing to the new buffer and moves the memory offset by the blocks cut
            // off in front. A backing of blocks 10..20 at offset 0, in a buffer starting at block
            // 16, gives lo = 16 and a memory offset of 6 blocks, 384 KiB with 64 KiB blocks.
            const u64 lo = std::max(backing.begin, start);
            const u64 hi = std::min(backing.end, stop);
            if (lo >= hi) {
                continue;
            }
            binds.binds.push_back({.resourceOffset = (lo - start) << block_shift,
                                   .size = (hi - lo) << block_shift,
                                   .memory = backing.memory,
                                   .memoryOffset = backing.offset +
                                                   ((lo - backing.begin) << block_shift)});
        }
    }
    // Either side may itself be the result of an earlier merge, so all slots it covers are pointed
    // at the new buffer, not just the one requested.
    if (a != nullptr) {
        const u64 pages = a->size_bytes >> arena_shift;
        const u64 first_page = a->cpu_addr >> arena_shift;
        for (u64 i = 0; i < pages; ++i) {
            arena_by_page[first_page + i] = arena;
        }
    } else {
        arena_by_page[p0] = arena;
    }
    if (b != nullptr) {
        const u64 pages = b->size_bytes >> arena_shift;
        for (u64 i = 0; i < pages; ++i) {
            arena_by_page[p1 + i] = arena;
        }
    } else {
        arena_by_page[p1] = arena;
    }
    return arena;
}

void BufferCache::BackingList::Add(const Backing& x, u32 block_shift) {
    auto q = std::partition_point(items.begin(), items.end(),
                                  [&](const Backing& item) { return item.end <= x.begin; });
    // The range q..p also takes in an entry that merely starts at x.end. It is written back
    // unchanged as the tail piece, since its offset moves by zero blocks.
    auto p = std::partition_point(q, items.end(),
                                  [&](const Backing& item) { return item.begin <= x.end; });
    std::size_t at = static_cast<std::size_t>(q - items.begin());
    if (q == p) {
        items.insert(q, x);
    } else {
        Backing pieces[3];
        std::size_t count = 0;
        if (q->begin < x.begin) {
            pieces[count] = *q;
            pieces[count++].end = x.begin;
        }
        pieces[count++] = x;
        // Copied, not referenced, because the erase below destroys the original. At most three
        // pieces result: the head of the first entry, x itself and the tail of the last.
        const Backing last = *(p - 1);
        if (x.end < last.end) {
            pieces[count++] = {x.end, last.end, last.memory,
                               last.offset + ((x.end - last.begin) << block_shift), last.mapped};
        }
        const auto erased = items.erase(q, p);
        items.insert(erased, pieces, pieces + count);
    }
    // Merge neighbours around the insertion made of contiguous memory.
    const std::size_t from = at == 0 ? 0 : at - 1;
    // Starts one entry before the insertion, as a left neighbour ending at x.begin was not part of
    // q..p. After a merge the index stays put, so the grown entry is tried against its next
    // neighbour too. Matching blocks are not enough: the memory must be the same object and the
    // offsets must run on.
    for (std::size_t i = from; i + 1 < items.size() && i <= at + 3;) {
        Backing& first = items[i];
        const Backing& second = items[i + 1];
        if (first.end == second.begin && first.memory == second.memory &&
            first.offset + ((first.end - first.begin) << block_shift) == second.offset) {
            first.end = second.end;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            continue;
        }
        ++i;
    }
}

// Gives memory to the blocks of first_block..last_block that have none and writes their page table
// entries; blocks already backed are left alone. The range must lie inside the given arena,
// because resource offsets are counted from the arena's start. On the sparse path the binds are
// just queued here and take effect through SubmitPendingArenaBinds.
void BufferCache::EnsureResident(Buffer* arena, u64 first_block, u64 last_block) {
    const u64 end = last_block + 1;
    IntervalList<Interval> missing;
    u64 missing_blocks = 0;
    {
        // Walks the sorted backings and collects the gaps. With 4..8 backed, a request for blocks
        // 2 to 9 has end = 10 and finds the gaps 2..4 and 8..10, four blocks in total.
        u64 cursor = first_block;
        auto it = std::partition_point(backings.items.begin(), backings.items.end(),
                                       [&](const Backing& item) { return item.end <= first_block; });
        for (; it != backings.items.end() && it->begin < end && cursor < end; ++it) {
            if (it->begin > cursor) {
                missing.Add({cursor, it->begin});
                missing_blocks += it->begin - cursor;
            }
            cursor = std::max(cursor, it->end);
        }
        if (cursor < end) {
            missing.Add({cursor, end});
            missing_blocks += end - cursor;
        }
    }
    if (missing_blocks == 0) {
        return;
    }
    const s64 started = QuarnStats::enabled ? steady_now() : 0;

    std::vector<Backing> pieces;
    if (host_space != nullptr) {
        // Host arenas: every block has its bytes in place.
        for (const Interval& run : missing.items) {
            // An unbind queued for these blocks and not yet submitted would go out in the same
            // batch as the new bind, so the overlapping part is taken out first.
            if (unbinds_pending) {
                TrimPendingUnbinds(arena, run.begin, run.end);
            }
            // The mapping base with the guest address as offset locates the bytes, the same
            // base-plus-offset form the sparse pieces use. The memory handle stays null, and
            // neighbouring runs can merge because their offsets follow the guest addresses.
            pieces.push_back({run.begin, run.end, vk::DeviceMemory{}, run.begin << block_shift,
                              host_space->Base()});
        }
        QuarnStats::arena_memory_bytes.fetch_add(missing_blocks << block_shift,
                                                 std::memory_order_relaxed);
    } else {
        std::vector<Interval> uncovered;
        for (const Interval& run : missing.items) {
            if (unbinds_pending) {
                TrimPendingUnbinds(arena, run.begin, run.end);
            }
            u64 s = run.begin;
            // Reuses released memory first, from the back of the list. If 10 blocks are needed and
            // the last run has 4, it becomes a piece of 4 and is popped, and the next run supplies
            // the other 6 or as many as it has.
            while (s < run.end && !free_runs.empty()) {
                FreeRun& free = free_runs.back();
                const u64 m = std::min(run.end - s, free.blocks);
                pieces.push_back({s, s + m, free.memory, free.offset, free.mapped});
                free.offset += m << block_shift;
                free.blocks -= m;
                if (free.blocks == 0) {
                    free_runs.pop_back();
                }
                s += m;
            }
            if (s < run.end) {
                uncovered.push_back({s, run.end});
            }
        }
        u64 uncovered_blocks = 0;
        for (const Interval& run : uncovered) {
            uncovered_blocks += run.end - run.begin;
        }
        // What the free runs could not cover is served by one piece of memory for all gaps
        // together, which keeps the number of allocations low.
        if (uncovered_blocks != 0) {
            const u64 size = uncovered_blocks << block_shift;
            vk::DeviceMemory memory_handle;
            u8* mapped = nullptr;
            u64 offset = 0;
            // The pool is tried first. Without a pool, or when it cannot serve the size, a
            // separate allocation is made and recorded for the destructor to free.
            if (residency_pool == nullptr ||
                !residency_pool->Take(size, memory_handle, mapped, offset)) {
                memory_handle = Vulkan::Check<"allocate arena memory">(
                    instance.GetDevice().allocateMemory(
                        {.allocationSize = size, .memoryTypeIndex = arena_memory_type}));
                arena_allocations.push_back(memory_handle);
                QuarnStats::arena_memory_bytes.fetch_add(size, std::memory_order_relaxed);
                offset = 0;
                mapped = nullptr;
                if (arenas_host_visible) {
                    const auto mapping = instance.GetDevice().mapMemory(memory_handle, 0, size);
                    // A failed mapping is tolerated: the memory still works for the GPU, and a
                    // null pointer records that the CPU cannot reach it.
                    mapped = mapping.result == vk::Result::eSuccess
                                 ? static_cast<u8*>(mapping.value)
                                 : nullptr;
                }
            }
            for (const Interval& run : uncovered) {
                pieces.push_back({run.begin, run.end, memory_handle, offset, mapped});
                offset += (run.end - run.begin) << block_shift;
            }
            // Pieces from free runs come before those of the new memory whatever their block
            // numbers, so they are put back in guest order. Without new memory they are in order
            // already.
            std::sort(pieces.begin(), pieces.end(),
                      [](const Backing& x, const Backing& y) { return x.begin < y.begin; });
        }
    }
    resident_blocks += missing_blocks;
    QuarnStats::arena_in_use_bytes.store(resident_blocks << block_shift, std::memory_order_relaxed);
    // The table pages that will hold the new entries need memory before the copy below runs, so
    // their binds are queued first.
    for (const Backing& piece : pieces) {
        BindPageTablePages(piece.begin, piece.end);
    }

    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(8 * missing_blocks, MemoryType::HostUncached);
    std::vector<vk::BufferCopy> copies;
    u64 staged = 0;
    const u64 arena_address = arena->BufferDeviceAddress();
    for (const Backing& piece : pieces) {
        backings.Add(piece, block_shift);
        LOG_INFO("Render", "Making range start={}, end={} resident", piece.begin, piece.end);
        // Table entry and sparse bind both use this offset from the arena's start, so the address
        // the GPU looks up is the place the memory is bound to.
        const u64 resource_offset = (piece.begin << block_shift) - arena->cpu_addr;
        if (host_space == nullptr) {
            BindsOf(arena).binds.push_back({.resourceOffset = resource_offset,
                                            .size = (piece.end - piece.begin) << block_shift,
                                            .memory = piece.memory,
                                            .memoryOffset = piece.offset});
        }
        const u64 count = piece.end - piece.begin;
        for (u64 k = 0; k < count; ++k) {
            const u64 entry = arena_address + resource_offset + k * block_size;
            // Entries are indexed by guest block across all arenas. In an arena at guest address 0
            // with 64 KiB blocks, block 3 gets the arena's device address plus 196608, stored at
            // byte 24 of the table.
            std::memcpy(staging.mapped + staged + 8 * k, &entry, 8);
        }
        copies.push_back({staging.offset + staged, 8 * piece.begin, 8 * count});
        staged += 8 * count;
    }
    // All entries must be visible to the device before the copy reads them, including when the
    // staging memory is not coherent.
    staging.Flush();
    runtime.CopyBuffer(AsBuffer(staging.buffer), page_table.get(), copies);
    if (QuarnStats::enabled) {
        QuarnStats::t_resident.fetch_add(static_cast<u64>(steady_now() - started),
                                         std::memory_order_relaxed);
    }
}

// Queues memory for the table pages that hold the entries of blocks begin_block up to, not
// including, end_block. With 64 KiB pages a page holds 8192 entries, so blocks 8190 to 8194 touch
// pages 0 and 1. It does nothing for a full table or an empty range.
void BufferCache::BindPageTablePages(u64 begin_block, u64 end_block) {
    if (!page_table_sparse || begin_block >= end_block) {
        return;
    }
    const u64 first = (8 * begin_block) >> page_table_page_shift;
    const u64 last = (8 * end_block - 1) >> page_table_page_shift;
    const u64 page = 1ULL << page_table_page_shift;
    for (u64 i = first; i <= last && i < page_table_bound.size(); ++i) {
        if (page_table_bound[i]) {
            continue;
        }
        // Pages are cut from the chunk one after another. When the rest is too small for a page,
        // the remaining pages stay unbound and unflagged, and the message is printed once per
        // process.
        if (page_table_chunks.empty() || page_table_chunk_size - page_table_chunk_used < page) {
            static bool warned = false;
            if (!warned) {
                warned = true;
                std::printf("GPU: page table reserve used up (%llu KiB): further guest memory is "
                            "not visible to the GPU; turn off Save video memory "
                            "(QUARN_LOW_VRAM=0)\n",
                            static_cast<unsigned long long>(page_table_chunk_size >> 10));
                std::fflush(stdout);
            }
            return;
        }
        // Tells the next SubmitPendingArenaBinds that the table itself changes, which makes that
        // bind wait for earlier GPU work.
        page_table_binds_pending = true;
        BindsOf(page_table.get())
            .binds.push_back({.resourceOffset = i << page_table_page_shift,
                              .size = page,
                              .memory = page_table_chunks.back(),
                              .memoryOffset = page_table_chunk_used});
        page_table_chunk_used += page;
        page_table_bound[i] = true;
    }
}

void BufferCache::TrimPendingUnbinds(const Buffer* arena, u64 begin_block, u64 end_block) {
    ArenaBinds* entry = nullptr;
    for (ArenaBinds& binds : pending_binds) {
        if (binds.buffer == arena) {
            entry = &binds;
        }
    }
    if (entry == nullptr) {
        return;
    }
    const u64 lo = (begin_block << block_shift) - arena->cpu_addr;
    const u64 hi = (end_block << block_shift) - arena->cpu_addr;
    decltype(entry->binds) kept;
    for (const vk::SparseMemoryBind& bind : entry->binds) {
        const u64 bind_end = bind.resourceOffset + bind.size;
        if (bind.memory || bind_end <= lo || bind.resourceOffset >= hi) {
            kept.push_back(bind);
            continue;
        }
        if (bind.resourceOffset < lo) {
            // The memory field is left at null, so the remainder is still an unbind.
            kept.push_back({.resourceOffset = bind.resourceOffset, .size = lo - bind.resourceOffset});
        }
        if (bind_end > hi) {
            kept.push_back({.resourceOffset = hi, .size = bind_end - hi});
        }
    }
    entry->binds = std::move(kept);
}

// Sends the queued binds as one sparse submission that signals bind_semaphore, and adds the
// matching wait to the submission being prepared, so its commands find the memory bound.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    std::vector<vk::SparseBufferMemoryBindInfo> buffer_binds;
    buffer_binds.reserve(pending_binds.size());
    for (const ArenaBinds& entry : pending_binds) {
        // These infos point straight into the bind lists of pending_binds, which must therefore
        // stay unchanged until the queue call has returned.
        buffer_binds.push_back({.buffer = entry.buffer->Handle(),
                                .bindCount = static_cast<u32>(entry.binds.size()),
                                .pBinds = entry.binds.data()});
    }
    const u64 value = bind_semaphore.ClaimTick();
    const u64 tick = scheduler.CurrentTick();
    // With page table pages among the binds, the batch waits on the scheduler's timeline for tick
    // - 2: at tick 10 it waits for 8. At tick 2 or lower there is no wait; the unsigned
    // subtraction may wrap then, but the value is not used.
    const bool wait = page_table_binds_pending && tick > 2;
    page_table_binds_pending = false;
    const u64 wait_value = tick - 2;
    const vk::Semaphore draw_timeline = scheduler.GetMasterSemaphore()->Handle();
    const vk::Semaphore signal = bind_semaphore.Handle();
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .waitSemaphoreValueCount = wait ? 1u : 0u,
        .pWaitSemaphoreValues = wait ? &wait_value : nullptr,
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &value,
    };
    const vk::BindSparseInfo bind_info{
        .pNext = &timeline,
        .waitSemaphoreCount = wait ? 1u : 0u,
        .pWaitSemaphores = wait ? &draw_timeline : nullptr,
        .bufferBindCount = static_cast<u32>(buffer_binds.size()),
        .pBufferBinds = buffer_binds.data(),
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &signal,
    };
    info.AddWait(signal, value);
    const vk::Result result = queue_bind_sparse(bind_info);
    if (result == vk::Result::eErrorDeviceLost) {
        Vulkan::DumpGpuCheckpoints(instance);
        Vulkan::DumpDeviceFault(instance);
        ASSERT_MSG(false, "Device lost during submit");
    }
    // Any other failure leaves the binds undone and the signal never coming:
    // the submission that waits for it would hang.
    Vulkan::Check<"submit sparse arena binds">(result);
    pending_binds.clear();
    // Released memory becomes available to EnsureResident only now that its unbinds have been
    // handed to the queue; reusing it earlier could tie it to new blocks while the old bind still
    // stood.
    if (unbinds_pending) {
        unbinds_pending = false;
        free_runs.insert(free_runs.end(), released_runs.begin(), released_runs.end());
        released_runs.clear();
    }
}

// Prints to stderr what a device address refers to, for use after a GPU fault. After a merge
// several buffers can cover the same guest range under different device addresses, so all arenas
// are checked.
void BufferCache::DescribeAddress(u64 address) {
    for (const Buffer& arena : arena_buffers) {
        const u64 base = arena.DeviceAddress();
        if (address < base || address >= base + arena.size_bytes) {
            continue;
        }
        const u64 guest = arena.cpu_addr + (address - base);
        const u64 block = guest >> block_shift;
        // Finds the first backing that ends after the block; the block is resident exactly if that
        // backing also starts at or before it. With backings 4..8 and 12..16, block 9 finds 12..16
        // and counts as not resident.
        auto it = std::partition_point(backings.items.begin(), backings.items.end(),
                                       [&](const Backing& item) { return item.end <= block; });
        const bool resident = it != backings.items.end() && it->begin <= block;
        std::fprintf(stderr,
                     "GPU fault address is arena %#llx+%#llx: guest %#llx, block %llu %s (block "
                     "size %#llx)\n",
                     static_cast<unsigned long long>(arena.cpu_addr),
                     static_cast<unsigned long long>(arena.size_bytes),
                     static_cast<unsigned long long>(guest), static_cast<unsigned long long>(block),
                     resident ? "resident" : "NOT resident",
                     static_cast<unsigned long long>(block_size));
    }
    const std::pair<const char*, const Buffer*> named[] = {
        {"stream buffer", &stream_buffer}, {"GDS buffer", &gds_buffer}, {"BDA page table", page_table.get()}};
    for (const auto& [name, buffer] : named) {
        const u64 base = buffer->DeviceAddress();
        // DeviceAddress returns the stored field without asserting, so a buffer that has no
        // address gives 0 and is skipped.
        if (base != 0 && address >= base && address < base + buffer->size_bytes) {
            std::fprintf(stderr, "GPU fault address is in %s at %#llx\n", name,
                         static_cast<unsigned long long>(address - base));
        }
    }
}

} // namespace VideoCore
