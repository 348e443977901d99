#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

// The kinds of buffer memory.
enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    Stream = 3,
    Sparse = 4,
};

std::string_view BufferTypeName(MemoryType type);

} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;

// A buffer that staging memory is handed out from. The buffer cache's
// buffers provide it; the staging pool and its users see only this.
class StagingBuffer {
public:
    virtual ~StagingBuffer() = default;
    virtual vk::Buffer Handle() const = 0;
    virtual u64 SizeBytes() const = 0;
    // Host address of the first byte, null when the memory is not mapped.
    virtual u8* MappedData() const = 0;
    // Makes host writes to the range visible to the device where the memory
    // is not host-coherent.
    virtual void Flush(u64 offset, u64 size) const = 0;
    // The mapping is host-cached: reading it costs what reading ordinary
    // memory does.
    virtual bool HostCached() const {
        return false;
    }
};

// A staging buffer used as a ring whose space comes back as the scheduler's
// ticks complete.
class StagingStream : public virtual StagingBuffer {
public:
    // The offset of size bytes at the alignment, or empty when the space is
    // still in use (and allow_wait is false) or size exceeds the buffer.
    virtual std::optional<u64> Reserve(u64 size, u64 alignment, bool allow_wait) = 0;
    // The scheduler tick of the latest reservation.
    virtual u64 LastUseTick() const = 0;
};

// How staging buffers are made; installed by the buffer cache when the
// runtime loads.
struct StagingMemoryServices {
    std::unique_ptr<StagingStream> (*create_stream)(const Instance& instance, Scheduler& scheduler,
                                                    VideoCore::MemoryType type, u64 size);
    std::unique_ptr<StagingBuffer> (*create_buffer)(const Instance& instance,
                                                    VideoCore::MemoryType type, u64 size,
                                                    std::string_view name);
};

// The object must outlive every pool (a constant).
void InstallStagingMemory(const StagingMemoryServices* services);

// One staging allocation.
struct StagingBufferRef {
    StagingBuffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped = nullptr;
    VideoCore::MemoryType type = VideoCore::MemoryType::DeviceLocal;

    // Makes the CPU's writes to the allocation visible to the device.
    void Flush() const {
        buffer->Flush(offset, size);
    }
};

// Short-lived staging memory: uploads, read-backs and scratch space. Small
// requests share rings of 16 MiB blocks; large or held ones take a dedicated
// buffer. Nothing is freed per request: space comes back as the GPU passes
// the ticks it was used at, and memory idle for long is released by
// TickFrame. Not thread-safe: one user at a time.
class StagingBufferPool {
public:
    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool held = false);

    // Gives back a held large buffer; the GPU may use it until the tick
    // being recorded.
    void FreeDeferred(const StagingBufferRef& ref);

    void TickFrame();

    void PublishStats() const {}

    static constexpr u64 kBlockSize = 16ULL << 20;

    std::size_t BlockCount(VideoCore::MemoryType type) const {
        return rings[Index(type)].blocks.size();
    }
    std::size_t LargeBufferCount(VideoCore::MemoryType type) const {
        return large[Index(type)].size();
    }

private:
    struct Block {
        std::unique_ptr<StagingStream> buffer;
        u64 last_frame;
    };
    struct Ring {
        std::vector<Block> blocks;
        u64 next = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<StagingBuffer> buffer;
        u64 tick;
        u64 last_frame;
        bool held;
    };

    static std::size_t Index(VideoCore::MemoryType type);

    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                     VideoCore::MemoryType type);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool held);
    void TrimRing(Ring& ring, u64 keep, u64 idle_frames);
    void TrimLarge(std::vector<LargeBuffer>& list, u64 idle_frames);
    bool PassedByGpu(u64 tick);

    const Instance& instance;
    Scheduler& scheduler;
    const StagingMemoryServices& memory;
    std::array<Ring, 3> rings;
    u64 keep_blocks = 0;
    std::array<std::vector<LargeBuffer>, 3> large;
    u64 frame = 0;
};

} // namespace Vulkan
