/*
 * Releases image memory, records GPU allocations for fault reports, and holds spare device memory
 * ready for new images. DestroyImage marks the record as freed and then destroys the image at once
 * or queues it for a reaper thread. A second thread, woken by notes of the memory types in use,
 * allocates a spare range for a type that has run low. Environment variables, each read once,
 * switch the three parts. ReleaseImageMemory waits for both threads' work and gives the spares
 * back, so it has to run before the allocator is destroyed.
 */
#include "video_core/texture_cache/image_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {

using Ull = unsigned long long;

bool BeginsWith(const char* value, char first) {
    return value != nullptr && value[0] == first;
}

// The records and their lock. Never destroyed: buffers and images held by
// static objects are released while the process exits.
struct GpuAllocations {
    std::mutex mutex;
    // Freed records stay in the list with `live` cleared, so that a fault in released memory can
    // still be matched to what used to lie there.
    std::vector<GpuAllocationRecord> records;

    static GpuAllocations& Get() {
        static auto* const allocations = new GpuAllocations;
        return *allocations;
    }

    // The newest live record of the handle, or null.
    GpuAllocationRecord* NewestLive(u64 handle) {
        // Searches from the back because a driver may reuse a handle value once its object is
        // gone. The pointer goes into the vector, so the caller must hold the lock for as long as
        // it uses it.
        const auto it =
            std::find_if(records.rbegin(), records.rend(), [handle](const auto& record) {
                return record.live && record.handle == handle;
            });
        return it == records.rend() ? nullptr : &*it;
    }
};

// Destroys released images on a thread of its own, in batches.
class ImageReaper {
public:
    // What VMA needs to destroy an image. After the push the reaper alone may use the handle and
    // the allocation.
    struct Item {
        VmaAllocator allocator;
        vk::Image image;
        VmaAllocation allocation;
    };

    static bool Enabled() {
        static const bool enabled = BeginsWith(std::getenv("QUARN_IMAGE_REAPER"), '1');
        return enabled;
    }

    static ImageReaper& Get() {
        static auto* const reaper = new ImageReaper;
        return *reaper;
    }

    void Push(const Item& item) {
        {
            std::scoped_lock lock{mutex};
            queue.push_back(item);
        }
        work.notify_one();
    }

    // An empty queue is not enough: the batch being destroyed has already left it, and `busy`
    // stands for that batch. Items pushed by other threads meanwhile prolong the wait.
    void Flush() {
        std::unique_lock lock{mutex};
        idle.wait(lock, [this] { return queue.empty() && !busy; });
    }

private:
    // The thread starts running inside the constructor, so it must stay the last member: the
    // mutex, conditions and queue it uses are then already constructed.
    ImageReaper() : thread{[this] { Run(); }} {}

    void Run() {
        Common::SetCurrentThreadName("quarn:ImageReaper");
        std::vector<Item> taken;
        for (;;) {
            {
                std::unique_lock lock{mutex};
                busy = false;
                idle.notify_all();
                work.wait(lock, [this] { return !queue.empty(); });
                // Takes the whole queue in one step and leaves the emptied vector in its place, so
                // images are destroyed without the lock and Push is not held up by them.
                queue.swap(taken);
                busy = true;
            }
            for (const Item& item : taken) {
                vmaDestroyImage(item.allocator, static_cast<VkImage>(item.image), item.allocation);
            }
            // Must happen before the next swap, which would otherwise put destroyed images back
            // into the queue.
            taken.clear();
        }
    }

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::vector<Item> queue;
    bool busy = false;
    // Runs until the process ends; the reaper is never destroyed.
    std::jthread thread;
};

constexpr VkDeviceSize kSpareSize = 64ULL << 20;
constexpr VkDeviceSize kSpareAlignment = 64ULL << 10;
constexpr auto kSettleTime = std::chrono::milliseconds{150};
constexpr auto kCyclePause = std::chrono::milliseconds{20};
constexpr u32 kMaxSpareReports = 16;
// One bit for each memory type in a 32-bit mask; Vulkan allows no more than 32 types.
constexpr u32 kMemoryTypes = 32;

// Holds one spare allocation for each noted memory type. Any new memory block that VMA needs for a
// spare is thus allocated on this thread and not on the one creating images.
class Keeper {
public:
    explicit Keeper(VmaAllocator allocator_) : allocator{allocator_}, thread{[this] { Run(); }} {}

    void Note(VmaAllocator from, u32 memory_type) {
        {
            std::scoped_lock lock{mutex};
            // After Release the allocator is null, and the next note supplies a new one, so the
            // keeper can outlive an allocator.
            if (allocator == nullptr) {
                allocator = from;
            }
            if (allocator != from) {
                // The types of another allocator's memory are not ours to keep.
                return;
            }
            noted_types |= 1u << (memory_type % kMemoryTypes);
            pending = true;
        }
        wake.notify_one();
    }

    void Release() {
        std::unique_lock lock{mutex};
        // A running TopUp uses the spares and the allocator without the lock, so they must not be
        // freed until it has finished.
        cycle_done.wait(lock, [this] { return !busy; });
        for (VmaAllocation& allocation : spare) {
            vmaFreeMemory(allocator, allocation);
            allocation = nullptr;
        }
        allocator = nullptr;
        noted_types = 0;
        pending = false;
    }

    u64 Cycles() {
        std::scoped_lock lock{mutex};
        return cycles;
    }

    // The count is a total since the start, not a number of further cycles: to wait for one more,
    // pass Cycles() + 1. Returns false when the time runs out first.
    bool WaitForCycles(u64 count, std::chrono::milliseconds timeout) {
        std::unique_lock lock{mutex};
        return cycle_done.wait_for(lock, timeout, [this, count] { return cycles >= count; });
    }

private:
    void Run() {
        Common::SetCurrentThreadName("GPU:SpareImageBlock");
        for (;;) {
            std::unique_lock lock{mutex};
            wake.wait(lock, [this] { return pending; });
            Settle(lock);
            // Copied under the lock for the unlocked work below. The mask is not cleared, so a
            // type once noted is checked again in later cycles until Release.
            const u32 types = noted_types;
            const VmaAllocator target = allocator;
            // Set before the lock is dropped, so Release cannot slip in between the copy and the
            // work that relies on it.
            busy = true;
            lock.unlock();
            // Release may have come during the settle time and left no allocator. The cycle is
            // still counted, so waiters are not left hanging.
            if (target != nullptr) {
                TopUp(target, types);
            }
            lock.lock();
            busy = false;
            ++cycles;
            lock.unlock();
            // Wakes both Release, which waits for `busy` to clear, and WaitForCycles. A note
            // arriving during the pause that follows stays pending for the next round.
            cycle_done.notify_all();
            std::this_thread::sleep_for(kCyclePause);
        }
    }

    // Returns once no note has come for the settle time.
    void Settle(std::unique_lock<std::mutex>& lock) {
        // Each new note restarts the wait: notes at 0, 100 and 200 ms make it return at about 350
        // ms.
        do {
            pending = false;
        } while (wake.wait_for(lock, kSettleTime, [this] { return pending; }));
    }

    // Runs without the lock; Release waits for it, so the spares are this
    // thread's own meanwhile.
    void TopUp(VmaAllocator target, u32 types) {
        VmaTotalStatistics stats;
        vmaCalculateStatistics(target, &stats);
        for (u32 type = 0; type < kMemoryTypes; ++type) {
            // A type whose largest free range already holds a spare's size needs nothing: 80 MiB
            // free is skipped, 40 MiB leads to an allocation.
            if ((types & (1u << type)) == 0 ||
                stats.memoryType[type].unusedRangeSizeMax >= kSpareSize) {
                continue;
            }
            const VkMemoryRequirements requirements{kSpareSize, kSpareAlignment, 1u << type};
            VmaAllocationCreateInfo create_info{};
            // Makes the allocation fail instead of exceeding the memory budget. A failure leaves
            // the type's earlier spare in place.
            create_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
            create_info.memoryTypeBits = 1u << type;
            const auto start = std::chrono::steady_clock::now();
            VmaAllocation allocation = nullptr;
            if (vmaAllocateMemory(target, &requirements, &create_info, &allocation, nullptr) !=
                VK_SUCCESS) {
                continue;
            }
            const std::chrono::duration<double, std::milli> elapsed =
                std::chrono::steady_clock::now() - start;
            // The old spare is freed only after the new one exists, so the new one cannot simply
            // land in the old one's range. On the first round the slot is null, which VMA accepts.
            vmaFreeMemory(target, spare[type]);
            spare[type] = allocation;
            // Limits the output to the first reports. The counter belongs to this thread alone and
            // needs no lock.
            if (++spares_made <= kMaxSpareReports) {
                std::printf("GPU: spare image memory block ready (type %u, %.0f ms)\n", type,
                            elapsed.count());
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable cycle_done;
    VmaAllocator allocator;
    u32 noted_types = 0;
    bool pending = false;
    bool busy = false;
    u64 cycles = 0;
    std::array<VmaAllocation, kMemoryTypes> spare{};
    u32 spares_made = 0;
    // Runs until the process ends; the keeper is never destroyed.
    std::jthread thread;
};

// The keeper, decided and created at the first note; null when there is none.
Keeper* KeeperFor(VmaAllocator allocator) {
    // Decided by the first call only; the allocator passed to later calls is ignored here and is
    // compared in Note instead.
    static Keeper* const keeper =
        SpareBlockKeeper::Wanted(std::getenv("QUARN_SPARE_IMAGE_BLOCK"), Vulkan::g_low_video_memory)
            ? new Keeper(allocator)
            : nullptr;
    return keeper;
}

// The keeper once a note has created it.
std::atomic<Keeper*> existing_keeper{nullptr};

} // namespace

// Any value that does not start with 0 turns the records on, unlike the reaper, which needs a
// leading 1.
bool GpuAllocationRecords() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_GPU_CHECKPOINTS");
        return value != nullptr && value[0] != '0';
    }();
    return enabled;
}

void RecordGpuAllocation(u64 handle, const VmaAllocationInfo& info, const char* name) {
    if (!GpuAllocationRecords()) {
        return;
    }
    GpuAllocationRecord record{
        .memory = reinterpret_cast<u64>(info.deviceMemory),
        .offset = info.offset,
        .size = info.size,
        .handle = handle,
        .name = {},
        .live = true,
    };
    // Cuts long names to the record's fixed array and always terminates them, which the strlen in
    // NoteGpuAllocation relies on.
    std::snprintf(record.name, sizeof(record.name), "%s", name != nullptr ? name : "");
    GpuAllocations& allocations = GpuAllocations::Get();
    std::scoped_lock lock{allocations.mutex};
    allocations.records.push_back(record);
}

void NoteGpuAllocation(u64 handle, u64 guest_address, u32 guest_size) {
    if (!GpuAllocationRecords()) {
        return;
    }
    GpuAllocations& allocations = GpuAllocations::Get();
    std::scoped_lock lock{allocations.mutex};
    GpuAllocationRecord* record = allocations.NewestLive(handle);
    if (record == nullptr) {
        return;
    }
    // Appends to the name already stored: "image" becomes "image guest 0x10000+0x400", cut off
    // where the array ends.
    const std::size_t length = std::strlen(record->name);
    std::snprintf(record->name + length, sizeof(record->name) - length, " guest %#llx+%#x",
                  Ull(guest_address), guest_size);
}

void RecordGpuFree(u64 handle) {
    if (!GpuAllocationRecords()) {
        return;
    }
    GpuAllocations& allocations = GpuAllocations::Get();
    std::scoped_lock lock{allocations.mutex};
    if (GpuAllocationRecord* record = allocations.NewestLive(handle)) {
        record->live = false;
    }
}

// Prints the records of one device memory object, newest first and freed ones included, up to the
// line limit. With recording off the list is empty and nothing is printed.
void DescribeGpuMemory(u64 memory, u64 offset) {
    constexpr int kMaxLines = 16;
    GpuAllocations& allocations = GpuAllocations::Get();
    std::scoped_lock lock{allocations.mutex};
    int lines = 0;
    for (auto it = allocations.records.rbegin();
         it != allocations.records.rend() && lines < kMaxLines; ++it) {
        if (it->memory != memory) {
            continue;
        }
        // Subtracting after the first test avoids a sum that could wrap. A record at 0x1000 of
        // size 0x400 holds offset 0x13ff but not 0x1400.
        const bool holds_fault = it->offset <= offset && offset - it->offset < it->size;
        std::fprintf(stderr, "  memory %#llx+%#llx..%#llx %s %#llx: %s%s\n", Ull(memory),
                     Ull(it->offset), Ull(it->offset + it->size), it->live ? "live" : "FREED",
                     Ull(it->handle), it->name, holds_fault ? " <== fault" : "");
        ++lines;
    }
}

void DestroyImage(VmaAllocator allocator, vk::Image image, VmaAllocation allocation) {
    // Comes before the destruction: afterwards the driver could give the same handle to a new
    // image, and the mark would hit that image's record.
    RecordGpuFree(reinterpret_cast<u64>(static_cast<VkImage>(image)));
    if (!ImageReaper::Enabled()) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
        return;
    }
    ImageReaper::Get().Push({allocator, image, allocation});
}

void FlushImageReaper() {
    // The check keeps a flush from creating the reaper and its thread when it is switched off.
    if (ImageReaper::Enabled()) {
        ImageReaper::Get().Flush();
    }
}

void SpareBlockKeeper::Note(VmaAllocator allocator, u32 memory_type) {
    Keeper* const keeper = KeeperFor(allocator);
    if (keeper == nullptr) {
        return;
    }
    // Lets the functions below reach the keeper without creating one; before the first note they
    // find null and do nothing.
    existing_keeper.store(keeper);
    keeper->Note(allocator, memory_type);
}

// An unset variable leaves the choice to the amount of video memory. A set one overrides it, so
// "1" keeps spares even when memory is low.
bool SpareBlockKeeper::Wanted(const char* value, bool low_video_memory) {
    if (value == nullptr) {
        return !low_video_memory;
    }
    return !BeginsWith(value, '0');
}

void SpareBlockKeeper::Release() {
    if (Keeper* const keeper = existing_keeper.load()) {
        keeper->Release();
    }
}

u64 SpareBlockKeeper::Cycles() {
    Keeper* const keeper = existing_keeper.load();
    return keeper != nullptr ? keeper->Cycles() : 0;
}

// Without a keeper it returns false at once and does not wait for the timeout.
bool SpareBlockKeeper::WaitForCycles(u64 count, std::chrono::milliseconds timeout) {
    Keeper* const keeper = existing_keeper.load();
    return keeper != nullptr && keeper->WaitForCycles(count, timeout);
}

void ReleaseImageMemory() {
    FlushImageReaper();
    SpareBlockKeeper::Release();
}

} // namespace VideoCore
