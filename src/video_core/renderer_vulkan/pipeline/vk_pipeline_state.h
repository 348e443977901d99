#pragma once

#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

// A colour target's blend attachments: the main draw's, and the squaring
// pass's that multiplies the destination by itself where a scaled MIN/MAX
// of a channel with itself cannot be expressed in one draw.
struct BlendAttachments {
    vk::PipelineColorBlendAttachmentState main{};
    vk::PipelineColorBlendAttachmentState square{};
    bool color_square = false;
    bool alpha_square = false;

    bool NeedsSquaring() const {
        return color_square || alpha_square;
    }
};

// Translates target `index` of the key; `dynamic_write_mask` is true when the
// colour write mask is set per draw. Warns about blends with no equivalent.
BlendAttachments TranslateBlend(const GraphicsPipelineKey& key, u32 index,
                                bool dynamic_write_mask);

// The attachment format of colour target `index`, Undefined (with a warning)
// when the device cannot render to it: the target's writes are then dropped.
vk::Format ColorAttachmentFormat(const Instance& instance, const GraphicsPipelineKey& key,
                                 u32 index);

// Whether a shader stage asks for 64-lane subgroups: only where the device
// allows a required size for that stage.
bool RequiresFullSubgroups(const vk::PhysicalDeviceVulkan13Features& features,
                           const vk::PhysicalDeviceVulkan13Properties& props,
                           vk::ShaderStageFlagBits stage);

} // namespace Vulkan
