/*
 * Translates guest colour state from a graphics pipeline key into Vulkan blend attachments and
 * formats, and decides when a stage can require full subgroups. TranslateBlend unpacks the blend
 * register, rewrites MIN/MAX parts that use factors, and returns a main state plus a squaring
 * state. Vulkan ignores blend factors for MIN and MAX, which is why that rewrite exists. The
 * functions keep no state between calls, and cases without an equivalent are logged while
 * translation goes on.
 */
#include "common/log.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

using Factor = AmdGpu::BlendControl::BlendFactor;
using Func = AmdGpu::BlendControl::BlendFunc;

// One half of a blend equation, colour or alpha; RewriteMinMax edits it in place.
struct BlendPart {
    Factor src;
    Func func;
    Factor dst;
};

// Rewrites a MIN/MAX part; returns true when it stays scaled (no equivalent).
bool RewriteMinMax(BlendPart& part, bool unorm, bool& square, bool squarable) {
    if (part.func != Func::Min && part.func != Func::Max) {
        return false;
    }
    // Factors of one change nothing, so plain Vulkan MIN/MAX already gives the right result.
    if (part.src == Factor::One && part.dst == Factor::One) {
        return false;
    }
    // The rewrites below rely on values never being negative, which the other number formats do
    // not promise.
    if (!unorm) {
        return true;
    }
    // With each side multiplied by itself, the squares can be taken after the comparison, as order
    // is kept for non-negative values. For source 0.5 and destination 0.25, max(0.25, 0.0625) is
    // 0.25, the same as max(0.5, 0.25) squared.
    if (squarable) {
        square = true;
        return false;
    }
    if (part.src != Factor::Zero && part.dst != Factor::Zero) {
        return true;
    }
    // One side is zero here. The minimum of zero and a non-negative value is zero, so both factors
    // become zero; the maximum is the other side, which ADD yields with the factors as they are.
    if (part.func == Func::Min) {
        part.src = Factor::Zero;
        part.dst = Factor::Zero;
    }
    part.func = Func::Add;
    return false;
}

} // namespace

BlendAttachments TranslateBlend(const GraphicsPipelineKey& key, u32 index,
                                bool dynamic_write_mask) {
    const u32 raw = key.blend_controls[index];
    // Extracts a bit range: for raw 0x560, field(5, 3) is 3 and field(8, 5) is 5.
    const auto field = [raw](u32 shift, u32 bits) { return (raw >> shift) & ((1u << bits) - 1); };
    const bool enable = field(30, 1) != 0;
    const bool separate_alpha = field(29, 1) != 0;
    BlendPart color{Factor(field(0, 5)), Func(field(5, 3)), Factor(field(8, 5))};
    // Without separate alpha the colour half is copied here, before RewriteMinMax can change it,
    // so that alpha is rewritten from the original factors.
    BlendPart alpha = separate_alpha
                          ? BlendPart{Factor(field(16, 5)), Func(field(21, 3)), Factor(field(24, 5))}
                          : color;

    const u32 num_format = key.color_targets[index].NumFormat();
    const bool unorm = num_format == static_cast<u32>(AmdGpu::NumberFormat::Unorm) ||
                       num_format == static_cast<u32>(AmdGpu::NumberFormat::Srgb);
    const u32 write_mask = key.write_masks[index];
    const bool writes_rgb = (write_mask & 0x7) != 0;
    const bool writes_alpha = (write_mask & 0x8) != 0;

    BlendAttachments out;
    const bool color_scaled =
        RewriteMinMax(color, unorm, out.color_square,
                      color.src == Factor::SrcColor && color.dst == Factor::DstColor);
    // In the alpha equation a colour factor stands for the alpha component, so SrcColor and
    // SrcAlpha are equivalent here, as are DstColor and DstAlpha.
    const bool alpha_scaled = RewriteMinMax(
        alpha, unorm, out.alpha_square,
        (alpha.src == Factor::SrcColor || alpha.src == Factor::SrcAlpha) &&
            (alpha.dst == Factor::DstAlpha || alpha.dst == Factor::DstColor));

    // Warns only when the unsupported part can affect the image: blending is on and the channels
    // concerned are written.
    if (enable && ((color_scaled && writes_rgb) || (alpha_scaled && writes_alpha))) {
        LOG_WARNING("Render.Vulkan",
                    "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format {}, "
                    "color {}/{}/{}, alpha {}/{}/{})",
                    index, num_format, static_cast<u32>(color.src), static_cast<u32>(color.func),
                    static_cast<u32>(color.dst), static_cast<u32>(alpha.src),
                    static_cast<u32>(alpha.func), static_cast<u32>(alpha.dst));
    }
    // RewriteMinMax sets these flags from the factors alone, so they are cleared here when
    // blending is off or the channels are masked out. This uses the key's mask even when the write
    // mask is dynamic.
    out.color_square = out.color_square && enable && writes_rgb;
    out.alpha_square = out.alpha_square && enable && writes_alpha;

    // With a dynamic mask the static state leaves all four channels open, so the key's mask does
    // not narrow it here.
    const vk::ColorComponentFlags mask =
        dynamic_write_mask ? vk::ColorComponentFlags(0xF) : vk::ColorComponentFlags(write_mask & 0xF);

    vk::BlendFactor color_src = LiverpoolToVK::BlendFactor(color.src);
    vk::BlendFactor color_dst = LiverpoolToVK::BlendFactor(color.dst);
    // The shader mask has four bits per target, alpha being the highest: for index 2 this tests
    // bit 11.
    const bool exports_alpha = (key.cb_shader_mask >> (4 * index + 3)) & 1;
    if (!exports_alpha) {
        // A missing alpha export is treated as alpha 1, so source alpha becomes one and its
        // complement zero. Only the colour factors are adjusted.
        const auto no_alpha = [](vk::BlendFactor factor) {
            switch (factor) {
            case vk::BlendFactor::eSrcAlpha:
                return vk::BlendFactor::eOne;
            case vk::BlendFactor::eOneMinusSrcAlpha:
                return vk::BlendFactor::eZero;
            default:
                return factor;
            }
        };
        color_src = no_alpha(color_src);
        color_dst = no_alpha(color_dst);
    }
    out.main = vk::PipelineColorBlendAttachmentState{
        .blendEnable = enable,
        .srcColorBlendFactor = color_src,
        .dstColorBlendFactor = color_dst,
        .colorBlendOp = LiverpoolToVK::BlendOp(color.func),
        .srcAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha.src),
        .dstAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha.dst),
        .alphaBlendOp = LiverpoolToVK::BlendOp(alpha.func),
        .colorWriteMask = mask,
    };
    // The source adds nothing here: a squared part becomes destination times destination, 0.5
    // turning into 0.25, and any other part is multiplied by one and stays as it was.
    out.square = vk::PipelineColorBlendAttachmentState{
        .blendEnable = true,
        .srcColorBlendFactor = vk::BlendFactor::eZero,
        .dstColorBlendFactor = out.color_square ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eZero,
        .dstAlphaBlendFactor = out.alpha_square ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = mask,
    };
    return out;
}

vk::Format ColorAttachmentFormat(const Instance& instance, const GraphicsPipelineKey& key,
                                 u32 index) {
    const auto& target = key.color_targets[index];
    constexpr auto feature = vk::FormatFeatureFlagBits2::eColorAttachment;
    const vk::Format format = instance.GetSupportedFormat(
        LiverpoolToVK::SurfaceFormat(AmdGpu::DataFormat(target.DataFormat()),
                                     AmdGpu::NumberFormat(target.NumFormat())),
        feature);
    // Tests the format GetSupportedFormat returned, not the guest's own. Callers must be ready for
    // eUndefined.
    if (!instance.IsFormatSupported(format, feature)) {
        // No pipeline may name a format the device cannot render to; the
        // slot stays in place with its writes dropped.
        LOG_WARNING("Render.Vulkan", "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                    vk::to_string(format));
        return vk::Format::eUndefined;
    }
    return format;
}

bool RequiresFullSubgroups(const vk::PhysicalDeviceVulkan13Features& features,
                           const vk::PhysicalDeviceVulkan13Properties& props,
                           vk::ShaderStageFlagBits stage) {
    // All three conditions must hold: a maximum size of 32 fails even with size control, and so
    // does a stage absent from requiredSubgroupSizeStages.
    return features.subgroupSizeControl && props.maxSubgroupSize >= 64 &&
           (props.requiredSubgroupSizeStages & stage);
}

} // namespace Vulkan
