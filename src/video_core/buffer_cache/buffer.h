#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// How the allocator places a buffer of each memory type. Stream memory goes
// where QUARN_STREAM_MEMORY says: "device", "host", or cached host memory
// (anything else, and the default).
VmaMemoryUsage MemoryUsageVma(MemoryType type);
VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type);
VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type);

// A Vulkan buffer with its device memory; sparse buffers own no memory.
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();

    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;

    // Sparse buffers get the sparse flags added to the create info.
    void Create(vk::BufferCreateInfo& create_info, MemoryType type, VmaAllocationInfo* out_info);
    void Destroy();

    vk::Buffer operator*() const {
        return buffer;
    }

    vk::Device device;
    vk::Buffer buffer;
    u64 device_address = 0;
    VmaAllocator allocator;
    VmaAllocation allocation = nullptr;
    // Memory imported from host memory, owned with the buffer.
    vk::DeviceMemory imported_memory;
};

// Host memory that a buffer uses in place (VK_EXT_external_memory_host):
// the pointer and size must be multiples of the device's import alignment.
struct HostImport {
    u8* pointer;
    u32 memory_type;
};

// A buffer standing for a guest range or an internal store. It serves the
// staging pool as a staging buffer too.
class Buffer : public virtual Vulkan::StagingBuffer {
public:
    // An empty name gives "Buffer <cpu_addr>:<size>".
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view name = {});
    ~Buffer() override = default;

    // A buffer over host memory imported whole; its memory type is Sparse,
    // as it stands for a sparse arena, and it is mapped at the pointer.
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size_bytes, const HostImport& import,
           std::string_view name = {});

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The device address; a buffer made without one fails an assertion.
    u64 BufferDeviceAddress() const;

    // Host writes of the span become visible to the device (non-coherent
    // mapped memory only).
    void Flush(u64 offset, u64 size) const override;
    // Device writes of the span become visible to the host (non-coherent
    // mapped memory only).
    void Invalidate(u64 offset, u64 size) const;

    vk::Buffer Handle() const override {
        return buffer.buffer;
    }
    u64 SizeBytes() const override {
        return size_bytes;
    }
    u8* MappedData() const override {
        return mapped_data.data();
    }
    u64 DeviceAddress() const {
        return buffer.device_address;
    }
    bool IsHostMapped() const {
        return !mapped_data.empty();
    }
    bool HostCached() const override {
        return is_host_cached;
    }

    u64 cpu_addr;
    u64 size_bytes;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    bool is_host_cached = false;
    MemoryType memory_type;
    UniqueBuffer buffer;
};

// A ring of short-lived data. Space is handed out front to back and wraps;
// after a wrap, space of the previous lap is handed out again only once the
// scheduler's GPU has passed the tick it was committed at. One user at a time.
class StreamBuffer final : public Buffer, public Vulkan::StagingStream {
public:
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size_bytes);
    ~StreamBuffer() override = default;

    // (host pointer, ring offset) of a span to fill and Commit; (null, 0) on
    // failure and (null, offset) when the ring is not host-mapped.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    void Commit();

    // A span committed at once without a flush; a host writer flushes it.
    std::optional<u64> Reserve(u64 size, u64 alignment, bool allow_wait) override;
    u64 LastUseTick() const override;

    template <typename T>
    u64 Copy(const T* data, u64 size, u64 alignment = 0) {
        const auto [pointer, ring_offset] = Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
        std::memcpy(pointer, data, size);
        Commit();
        return ring_offset;
    }

    u64 Offset() const {
        return offset;
    }
    u64 WrapCount() const {
        return wrap_count;
    }
    u64 AtomSize() const {
        return atom_size;
    }

    struct Watch {
        u64 tick;
        u64 upper_bound;
    };

    // The watches of the current lap.
    std::span<const Watch> CurrentWatches() const {
        return {current_watches.data(), current_watch_cursor};
    }

private:
    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 requested_upper_bound, bool allow_wait);
    void AdvanceAndWatch();

    Vulkan::Scheduler& scheduler;
    u64 atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 wrap_count = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_cursor = 0;
    u64 previous_count = 0;
    bool has_previous = false;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

// The buffer behind staging memory of the pool (always one of these).
inline Buffer* AsBuffer(Vulkan::StagingBuffer* staging) {
    return dynamic_cast<Buffer*>(staging);
}

// The staging pool's memory made of these buffers; installed at library load.
const Vulkan::StagingMemoryServices& BufferStagingMemory();

} // namespace VideoCore
