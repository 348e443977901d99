#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class BlitHelper;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class TimestampProfiler;

// Told of every guest-image transition before its barrier is queued, with the
// access that follows. The scene targets register one so that newer contents
// of their render-resolution proxies reach the guest image before it is used,
// and a writing use makes the proxies stale.
class NativeAccessListener {
public:
    virtual void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) = 0;

protected:
    ~NativeAccessListener() = default;
};

// The buffer bytes a region spans from its offset: up to the end of its last
// block row, which is not padded to the row length.
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

// The hash of the shader whose work this thread records (0 = none); the
// barrier statistics count under it.
extern thread_local u64 g_barrier_stats_shader;

// QUARN_BARRIER_STATS, read once.
bool BarrierStatsEnabled();
// Kind 0 counts a barrier flush, any other kind a copy of `bytes`. Prints the
// ten busiest shaders every 5 s.
void NoteBarrierStat(int kind, u64 bytes);

// The one place where the caches record transfers and synchronisation into
// the draw scheduler. Buffer accesses are noted in the barrier tracker and
// image layout changes queued; nothing is issued until a transfer would
// conflict with pending work or a caller flushes, and then one pipeline
// barrier carries a global memory barrier and every queued image barrier.
// No lock: one recording thread at a time.
class Runtime {
public:
    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void TickFrame();

    // Regions of several thousands become several complete copy commands.
    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                    std::span<const vk::BufferCopy> regions);
    void FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value);
    void InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value);

    // Notes that recorded work touches offset..offset + size - 1.
    void AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    // Whether a pending write (or, with include_reads, any pending access)
    // overlaps the range.
    bool IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                          bool include_reads) const;

    // Queues the barriers that bring the range (the whole image when absent)
    // of the image's current backing into the layout for the stage and
    // access; records nothing. True when it queued any. QUARN_TRACE_IMAGE
    // (a guest address in hex) prints up to 300 transitions of one image.
    bool Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access,
                 std::optional<VideoCore::SubresourceRange> range = std::nullopt);

    // Copies buffer regions into the image's own-sample-count backing, and
    // back out of it; flushes only when the buffer ranges conflict with
    // pending work. Long region lists become several commands.
    void UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                     std::span<const vk::BufferImageCopy> regions);
    void DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                       std::span<const vk::BufferImageCopy> regions);

    // Every common mip and the layers both share; 2D arrays and 3D images map
    // onto each other. Formats of different texel block sizes are not copied.
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    // All of a single-level src into mip `mip` of dst from layer `slice`.
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice);
    // Mip 0 of two images aliasing one guest range, over the extent.
    void CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent);
    // Mip 0 through the buffer (which must hold it from offset on), for
    // pairs an image copy cannot take.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer* buffer, u64 offset);
    // Between a colour and a depth image over the same memory; a
    // single-sample colour image fills a multisampled depth image's samples
    // from its channels. False when this pair of sample counts cannot be
    // copied (warned): the destination is then unchanged.
    bool CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    // A layer range of the common aspects of two depth images.
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& range);

    // Resolves the source's current backing (copies it when it holds one
    // sample) into the destination's single-sample backing; of the ranges
    // only the base layers count.
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    // Clears a mip and layer range of the current backing to a colour, given
    // as the image's memory holds it (the encoded bytes of an sRGB image).
    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value);

    // Makes the image's current backing the one of num_samples samples,
    // created on first use; with copy, carries the contents of every mip and
    // layer over (a multisampled backing gives only as many samples as it
    // has: into one of more samples nothing is carried, with a warning).
    void SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy);

    // Attributes the GPU time of one image transfer to a label of its name,
    // format and size while the profiler profiles this runtime's scheduler,
    // and hands it back to the previous label on leaving.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, const char* name, const VideoCore::Image& image);
        ~TransferMark();
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

    private:
        TimestampProfiler* profiler = nullptr;
        u64 resume_key = 0;
    };

    // Issues everything queued, as one pipeline barrier unless the image
    // barriers are too many for one record chunk.
    void FlushBarriers();

    const VideoCore::BlitHelper& Blits() const {
        return *blit_helper;
    }
    StagingBufferPool& Staging() {
        return staging;
    }
    const BarrierTracker& Tracker() const {
        return barrier_tracker;
    }
    u32 Generation() const {
        return generation;
    }
    // Pipeline barrier commands recorded so far.
    u64 BarrierCommandCount() const {
        return barrier_commands;
    }
    const vk::MemoryBarrier2& PendingMemoryBarrier() const {
        return memory_barrier;
    }

    // At most this many of each go into one recorded command: an array plus
    // 8 bytes plus the scheduler's 1024 bytes of slack fill one record chunk.
    static const std::size_t kMaxCopyRegionsPerCommand;
    static const std::size_t kMaxImageBarriersPerCommand;
    static const std::size_t kMaxBufferImageRegionsPerCommand;

    // The scene targets while they exist (they register themselves).
    NativeAccessListener* scene_targets = nullptr;
    // Run first by every FlushBarriers (the rasterizer waits here for its
    // texture-binding helper).
    void (*pre_flush_hook)(void*) = nullptr;
    void* pre_flush_hook_arg = nullptr;
    // Image barriers queued since the last flush (by image transitions).
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32> image_barriers;

private:
    struct AccessMemoEntry {
        const VideoCore::Buffer* buffer;
        u64 first;
        u64 last;
        u32 generation;
        u32 kind;
    };

    void NoteRange(const AddressRange& range, Access kind);
    bool HasPendingWriteOrRead(const AddressRange& range) const;
    void RecordCopies(vk::Buffer src, vk::Buffer dst, std::span<const vk::BufferCopy> regions);
    void CopyTransitions(VideoCore::Image* src, VideoCore::Image* dst, bool flush_anyway);
    void RecordImageCopy(VideoCore::Image* src, VideoCore::Image* dst,
                         const vk::ImageCopy& region);
    void CarryBackingContents(VideoCore::Image* image, VideoCore::Image::BackingImage& target);
    bool FindBufferHazard(const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions, vk::Format format,
                          bool include_reads) const;
    void RecordBarrier(bool with_memory_barrier, std::span<const vk::ImageMemoryBarrier2> images);

    const Instance& instance;
    Scheduler& scheduler;
    // Destroyed after the staging pool.
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging;
    BarrierTracker barrier_tracker;
    vk::MemoryBarrier2 memory_barrier;
    std::array<AccessMemoEntry, 512> access_memo{};
    u32 generation = 1;
    u64 barrier_commands = 0;
};

} // namespace Vulkan
