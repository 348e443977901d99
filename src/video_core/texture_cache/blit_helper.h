#pragma once

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// 1, 2, 4, 8 and 16 samples; any other count is unreachable.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

// Copies that no transfer command can do, as one full-screen triangle drawn
// into the destination: colour channels into the samples of a depth image,
// and colour images between sample counts. Both record on the draw
// scheduler and leave barriers and layouts to the caller, which brings the
// source into shader-read-only layout and the destination into attachment
// layout and flushes before calling. Pipelines are made per key on first use
// and kept. One recording thread at a time.
class BlitHelper {
public:
    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Sample i of each destination pixel takes channel i of the source texel
    // at the same relative position. The sample count is the destination
    // Vulkan image's; a count above 4 has no channel to read from and is
    // refused with a warning (false, nothing recorded).
    bool ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format src_color_format,
                                   vk::Format dst_depth_format, vk::Image src_image,
                                   vk::Image dst_image);

    // One mip and layer (width and height are the mip's) of a colour image
    // into the same subresource of an image of another sample count, pixel
    // for pixel: a single-sample source fills every sample, a multisampled
    // one gives destination sample i its own sample i (sample 0 into a
    // single-sample destination). The counts are the Vulkan images'. A
    // multisampled source with fewer samples than the destination has none
    // for the extra ones and is refused with a warning (false, nothing
    // recorded).
    bool CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                             u32 src_samples, vk::Image src_image, vk::Image dst_image,
                             u32 mip = 0, u32 layer = 0);

    // Pipelines made so far, of both kinds.
    std::size_t PipelineCount() const {
        return color_to_ms_depth_pl.size() + ms_image_copy_pl.size();
    }

private:
    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;

        bool operator==(const MsPipelineKey&) const = default;
    };
    using PipelineList = std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>>;

    void CreateShaders();
    void CreatePipelineLayouts();
    vk::Pipeline ColorToMsDepthPipeline(const MsPipelineKey& key);
    vk::Pipeline MsCopyPipeline(const MsPipelineKey& key);
    vk::UniquePipeline CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    vk::UniquePipeline CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::UniquePipeline CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                      bool depth);
    vk::UniqueImageView CreateView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                   vk::ImageUsageFlags usage, u32 mip = 0, u32 layer = 0) const;
    // Draws the triangle in the open pass with the source view bound, then
    // ends the pass; the views go once the GPU is done with them.
    void Draw(vk::Pipeline pipeline, u32 width, u32 height, vk::UniqueImageView src_view,
              vk::UniqueImageView dst_view);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pipeline_layout;
    vk::ShaderModule fs_tri_vert;
    vk::ShaderModule color_to_ms_depth_frag;
    vk::ShaderModule ms_image_blit_msaa_frag;
    vk::ShaderModule ms_image_blit_frag;
    PipelineList color_to_ms_depth_pl;
    PipelineList ms_image_copy_pl;
};

} // namespace VideoCore
