#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

// Writes the presenter's frame from a finished picture with one full-screen
// triangle, encoding it for the display (sRGB with adjustable gamma) or, for
// HDR10, copying it unchanged.
class PostProcessingPass {
public:
    // Pushed unchanged as the fragment shader's 12-byte block.
    struct Settings {
        float gamma = 1.0f;
        u32 hdr = 0;
        u32 srgb_input = 0;
    };
    static_assert(sizeof(Settings) == 12);

    PostProcessingPass() = default;
    ~PostProcessingPass();

    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    void Create(vk::Device device, vk::Format surface_format);

    // Reads the view (SHADER_READ_ONLY_OPTIMAL) and writes the frame's image
    // (COLOR_ATTACHMENT_OPTIMAL, left in GENERAL). The frame's own size decides
    // the render area; the extent is not used.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                Frame& frame, Settings settings);

private:
    vk::Device device{};
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout desc_set_layout{};
    vk::Sampler sampler{};
};

} // namespace Vulkan::HostPasses
