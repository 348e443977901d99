#pragma once

#include <array>

#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"
#include "video_core/texture_cache/image.h"

VK_DEFINE_HANDLE(VmaAllocation)

namespace Vulkan {

class Instance;
class Scheduler;

// Object motion on the device: moving draws write their vertex positions
// into one half of the position buffer each frame and read the other half;
// one 32-byte parameter record per draw tells the vertex stage where. The
// fragment stages write the resulting vectors into the motion image.
class ObjectMotionImpl final : public ObjectMotion {
public:
    static constexpr u32 kRecordsPerSlot = 8192;
    static constexpr u32 kSlots = 4;
    static constexpr u64 kRecordBytes = 32;
    static constexpr u64 kParameterBytes = (kSlots * kRecordsPerSlot + 1) * kRecordBytes;
    static constexpr u64 kPositionBytes = (2ULL * Motion::History::kCapacity + 1) * 16;
    static constexpr u32 kMotionAttachment = 7;

    ObjectMotionImpl(const Instance& instance, Scheduler& scheduler);
    ~ObjectMotionImpl() override;

    ObjectMotionImpl(const ObjectMotionImpl&) = delete;
    ObjectMotionImpl& operator=(const ObjectMotionImpl&) = delete;

    bool Moving(const Motion::History::GateKey& key, u64 digest) override;
    Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key& key,
                                               const IndexReader& read) override;
    u32 PrepareDraw(const Motion::Draw& draw) override;
    void NextHistoryFrame() override;
    void OnFrameStart() override;
    void Attach(RenderState& state, u32 width, u32 height) override;
    vk::ImageView PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height,
                              bool& valid) override;

    // (Re)creates the motion image and its view at that size.
    void EnsureImage(u32 width, u32 height);

    const Motion::History& GetHistory() const {
        return history;
    }
    const Motion::IndexRangeCache& GetIndexRanges() const {
        return index_ranges;
    }
    u64 FrameCounter() const {
        return frame_counter;
    }
    // The parameter record at that index, as the vertex stages read it.
    Shader::MotionParams Record(u32 index) const;

private:
    struct DeviceBuffer {
        vk::Buffer buffer{};
        VmaAllocation allocation = nullptr;
        void* mapped = nullptr;
        u64 address = 0;
    };

    bool CreateBuffers();
    bool CreateBuffer(DeviceBuffer& target, u64 size, bool host_written);
    void DestroyBuffer(DeviceBuffer& target);
    void PrintStatistics() const;
    void DestroyImage();

    const Instance& instance;
    Scheduler& scheduler;
    Motion::History history;
    Motion::IndexRangeCache index_ranges;
    std::array<u64, kSlots> slot_ticks{};
    DeviceBuffer parameters;
    DeviceBuffer positions;
    u64 frame_counter = 0;
    u32 draws_this_frame = 0;
    VideoCore::UniqueImage image;
    vk::ImageLayout image_layout = vk::ImageLayout::eUndefined;
};

} // namespace Vulkan
