#pragma once

#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Scheduler;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class StreamBuffer;
class Image;

// Converts between a guest image's tiled layout and linear texels with
// compute shaders, one dispatch per image over all its mips and slices.
// Callers serialise use (the texture cache mutex).
class TileManager {
public:
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    // Selects the shader and specialisation of an image; created on first use.
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    // Records one dispatch of `groups` work groups, split with dispatch base
    // where the count exceeds the device's (or QUARN_TEST_MAX_GROUPS_X's)
    // limit.
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params, u32 groups);

    // The buffer and offset that hold the image's linear texels: the input
    // for an image that is not tiled, else a staging allocation filled by a
    // recorded dispatch.
    std::pair<const Buffer*, u64> DetileImage(const Buffer* buffer, u64 offset,
                                              const ImageInfo& info);

    // Writes the image into the buffer at the offset in its guest layout;
    // the copies' buffer offsets are rewritten in place.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* buffer,
                   u64 offset);

    // The parameter block of one dispatch, as the shaders read it.
    struct TilingInfo {
        u32 bank_swizzle;
        u32 num_slices;
        u32 num_mips;
        std::array<MipInfo, kMaxMips> mips;
    };
    static_assert(sizeof(TilingInfo) == 268);
    static TilingInfo MakeTilingInfo(const ImageInfo& info);

    // Work groups of one dispatch for the image: 64 invocations of eight
    // elements each, enough for every whole 64 elements of the image.
    static u32 GroupCount(const ImageInfo& info);

    std::size_t PipelineCount() const {
        return pipelines.size();
    }

private:
    struct TilingKey {
        u32 tile_mode;
        u32 bits_per_element;
        u32 samples;
        bool is_tiler;

        bool operator==(const TilingKey&) const = default;
    };
    struct TilingKeyHash {
        std::size_t operator()(const TilingKey& key) const;
    };

    // Whether the image has guest bytes to convert; warns once per format
    // when it has none.
    static bool HasGuestBytes(const ImageInfo& info);
    // Whether the copies write every linear element the tiler reads.
    static bool CopiesFillLayout(const ImageInfo& info,
                                 std::span<const vk::BufferImageCopy> copies);
    u64 CopyParams(const ImageInfo& info);
    u32 GroupLimit() const;

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, TilingKeyHash> pipelines;
};

} // namespace VideoCore
