#pragma once

#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// Translations of GPU register values, descriptor fields and surface formats
// to Vulkan. Every function is stateless and safe on any thread.
namespace Vulkan::LiverpoolToVK {

using FormatFeatures = vk::Flags<vk::FormatFeatureFlagBits2>;

struct SurfaceFormatEntry {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    FormatFeatures features;
};

struct DepthFormatEntry {
    AmdGpu::DepthBuffer::ZFormat z_format;
    AmdGpu::DepthBuffer::StencilFormat stencil_format;
    vk::Format vk_format;
    FormatFeatures features;
};

// The guest surface formats the renderer serves, in table order.
std::span<const SurfaceFormatEntry> SurfaceFormats();
std::span<const DepthFormatEntry> DepthFormats();

// The Vulkan format of the pair, Undefined when the table has none; never logs.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format);

// The Vulkan format of the pair, or a fallback with a warning (at most 16 per process).
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format);

// The depth format of the pair; a pair without a row stops.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);
// Whether the pair has a row: what a caller holding the game's registers asks
// before DepthFormat.
bool IsDepthFormatListed(AmdGpu::DepthBuffer::ZFormat z_format,
                         AmdGpu::DepthBuffer::StencilFormat stencil_format);

// The depth format a colour format of a depth texture stands for.
inline vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp logic_op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

// The clear colour of a render target from its format and clear-word registers.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

// The Vulkan clear colour that leaves `stored` in an image or view of `format`.
// Guest clear values are what the target's memory holds, and an sRGB target's
// memory holds the encoded bytes; Vulkan encodes the red, green and blue of a
// clear of an sRGB format itself, so those are decoded to linear here. Other
// formats, and alpha, take the value as it is.
vk::ClearColorValue StoredClearColor(const vk::ClearColorValue& stored, vk::Format format);

vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The largest supported count not above the requested one; 1 when none is.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags);

} // namespace Vulkan::LiverpoolToVK
