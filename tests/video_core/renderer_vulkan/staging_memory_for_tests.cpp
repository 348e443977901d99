/*
 * Supplies plain VMA-backed staging buffers and a ring-style staging stream to tests, handed out
 * through a table of creation callbacks. Both kinds rest on the same buffer wrapper, whose memory
 * type decides placement and host access. The stream hands out ranges front to back, wraps to the
 * start, and uses scheduler ticks to tell when an old range may be overwritten.
 */
#include "staging_memory_for_tests.h"
#include "vk_test_device.h"

#include <deque>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VulkanTest {

namespace {

using VideoCore::MemoryType;
using VulkanTest::HostBuffer;

// Device-local memory requests no host mapping. Host-cached memory is mapped for random access, so
// reads by the CPU are fine; other types are mapped for sequential writes and should not be read
// back through the pointer.
VmaAllocationCreateFlags PlacementFlags(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return 0;
    case MemoryType::HostCached:
        return VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    default:
        return VMA_ALLOCATION_CREATE_MAPPED_BIT |
               VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    }
}

class TestBuffer : public Vulkan::StagingBuffer {
public:
    TestBuffer(const Vulkan::Instance& instance, MemoryType type, u64 size)
        : buffer{instance, size,
                 type == MemoryType::DeviceLocal ? VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE
                                                 : VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                 PlacementFlags(type)} {}

    vk::Buffer Handle() const override {
        return buffer.Handle();
    }
    u64 SizeBytes() const override {
        return buffer.Size();
    }
    u8* MappedData() const override {
        return buffer.Mapped();
    }
    void Flush(u64 offset, u64 flush_size) const override {
        buffer.Flush(offset, flush_size);
    }

private:
    HostBuffer buffer;
};

class TestStream final : public Vulkan::StagingStream {
public:
    TestStream(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_, MemoryType type,
               u64 size)
        : buffer{instance, type, size}, scheduler{scheduler_} {}

    vk::Buffer Handle() const override {
        return buffer.Handle();
    }
    u64 SizeBytes() const override {
        return buffer.SizeBytes();
    }
    u8* MappedData() const override {
        return buffer.MappedData();
    }
    void Flush(u64 offset, u64 size) const override {
        buffer.Flush(offset, size);
    }

    // An empty result means either that the request exceeds the whole buffer or, without
    // allow_wait, that its range is still in use; neither case changes the stream's state. The
    // range is tied to the tick current at this call, so work using it must belong to that tick.
    std::optional<u64> Reserve(u64 size, u64 alignment, bool allow_wait) override {
        if (size > SizeBytes()) {
            return std::nullopt;
        }
        // Division rounds up for any non-zero alignment, not just powers of two: offset 100 with
        // alignment 64 gives 163 / 64 * 64 = 128.
        u64 start = alignment != 0 ? (offset + alignment - 1) / alignment * alignment : offset;
        // A range never straddles the end; the tail is skipped and zero meets every alignment.
        if (start + size > SizeBytes()) {
            start = 0;
        }
        for (const Watch& watch : watches) {
            // Ranges are half-open, so one ending at 256 does not conflict with one starting
            // there.
            const bool overlaps = watch.begin < start + size && start < watch.end;
            if (!overlaps || scheduler.IsFree(watch.tick)) {
                continue;
            }
            if (!allow_wait) {
                return std::nullopt;
            }
            scheduler.Wait(watch.tick);
        }
        // Dropping finished ticks keeps the list from growing with every reservation.
        std::erase_if(watches, [this](const Watch& watch) { return scheduler.IsFree(watch.tick); });
        last_use_tick = scheduler.CurrentTick();
        watches.push_back({last_use_tick, start, start + size});
        offset = start + size;
        return start;
    }
    u64 LastUseTick() const override {
        return last_use_tick;
    }

private:
    struct Watch {
        u64 tick;
        u64 begin;
        u64 end;
    };

    TestBuffer buffer;
    // Held by reference, so the scheduler must outlive the stream.
    Vulkan::Scheduler& scheduler;
    std::deque<Watch> watches;
    u64 offset = 0;
    u64 last_use_tick = 0;
};

const Vulkan::StagingMemoryServices kServices{
    .create_stream = [](const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                        MemoryType type, u64 size) -> std::unique_ptr<Vulkan::StagingStream> {
        return std::make_unique<TestStream>(instance, scheduler, type, size);
    },
    .create_buffer = [](const Vulkan::Instance& instance, MemoryType type, u64 size,
                        std::string_view) -> std::unique_ptr<Vulkan::StagingBuffer> {
        return std::make_unique<TestBuffer>(instance, type, size);
    },
};

} // namespace

// The table has static storage, so the reference stays valid after the call.
const Vulkan::StagingMemoryServices& TestStagingMemory() {
    return kServices;
}

} // namespace VulkanTest
