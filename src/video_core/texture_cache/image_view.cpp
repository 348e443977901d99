/*
 * Turns guest texture, colour and depth descriptors into view descriptions, and a description plus
 * a cached image into a Vulkan image view. The descriptor constructors work from the registers
 * alone, choosing a format and view type and keeping every range non-empty. The view constructor
 * then reconciles the description with the image: it picks the aspect, swaps formats that cannot
 * serve, and passes the view type through ViewTypeForImage before ConvertImageViewType maps it. No
 * state is kept between calls.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

bool IsArrayType(ImageType type) {
    return type == ImageType::Color1DArray || type == ImageType::Color2DArray ||
           type == ImageType::Color2DMsaaArray;
}

ImageType UnarrayedType(ImageType type) {
    switch (type) {
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    case ImageType::Color2DArray:
        return ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// Only these three formats go to the depth promotion; a depth binding with another format keeps
// it, so the caller needs no check first.
vk::Format PromoteDepthView(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    default:
        return format;
    }
}

// Every usage bit but the storage-image one (and bits never set on images).
constexpr u32 kViewUsageWithoutStorage = 0x0EFCFFF7;

// sRGB formats rarely support storage use on Vulkan devices, so a storage view takes the UNORM
// format with the same channel layout and the shader sees the encoded values.
vk::Format StorageTwin(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

bool IsDepthViewFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
    case vk::Format::eD16Unorm:
    case vk::Format::eD32Sfloat:
        return true;
    default:
        return false;
    }
}

bool IsStencilViewFormat(vk::Format format) {
    return format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
           format == vk::Format::eS8Uint;
}

const char* AspectName(vk::ImageAspectFlags aspect) {
    if (aspect & vk::ImageAspectFlagBits::eDepth) {
        return "Depth";
    }
    return aspect & vk::ImageAspectFlagBits::eStencil ? "Stencil" : "Color";
}

} // namespace

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    vk::ImageUsageFlags usage = image.usage_flags;
    // A view's format must support every usage the view carries. Dropping the storage bit lets a
    // sampled view use a format without storage support, such as sRGB, even when the image was
    // created for storage.
    if (!info.is_storage) {
        usage = vk::ImageUsageFlags{static_cast<u32>(usage) & kViewUsageWithoutStorage};
    }
    // Both structures are chained by pointer, create_info to usage_ci to min_lod, so they have to
    // stay in scope until the view is created.
    vk::ImageViewMinLodCreateInfoEXT min_lod{};
    vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        min_lod.minLod = ViewMinLod(info);
        usage_ci.pNext = &min_lod;
    }

    vk::Format asked = info.format;
    vk::ImageAspectFlags aspect = image.aspect_mask;
    // Vulkan treats no colour format as compatible with a depth or stencil one, so a matching
    // request takes the image's own format and a single aspect. On a depth-stencil image,
    // eR32Sfloat selects depth and eR8Uint selects stencil; other formats keep the whole aspect
    // mask.
    if ((aspect & vk::ImageAspectFlagBits::eDepth) && IsDepthViewFormat(asked)) {
        asked = image.info.pixel_format;
        aspect = vk::ImageAspectFlagBits::eDepth;
    } else if ((aspect & vk::ImageAspectFlagBits::eStencil) && IsStencilViewFormat(asked)) {
        asked = image.info.pixel_format;
        aspect = vk::ImageAspectFlagBits::eStencil;
    }
    if (info.is_storage) {
        asked = StorageTwin(asked);
    }

    const vk::ImageViewCreateInfo create_info{
        .pNext = &usage_ci,
        .image = image.backing->image.Handle(),
        .viewType = ConvertImageViewType(ViewTypeForImage(info.type, image.info.type)),
        .format = instance.GetSupportedFormat(asked, image.format_features),
        .components = info.mapping,
        .subresourceRange = {aspect, info.range.base_level, info.range.levels,
                             info.range.base_layer, info.range.layers},
    };
    // The member info keeps the requested format, so it still compares equal to the description
    // the view was made from.
    format = create_info.format;
    auto [result, view] = instance.GetDevice().createImageViewUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = std::move(view);
    Vulkan::SetObjectName(instance.GetDevice(), *image_view,
                          "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.width,
                          image.info.height, image.info.depth, image.info.guest_address,
                          image.info.guest_size, info.range.base_level,
                          info.range.base_level + info.range.levels - 1, info.range.base_layer,
                          info.range.base_layer + info.range.layers - 1, AspectName(aspect));
}

ImageView::~ImageView() = default;
ImageView::ImageView(ImageView&&) noexcept = default;
ImageView& ImageView::operator=(ImageView&&) noexcept = default;

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    is_storage = desc.written != 0;
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(image.GetDataFmt());
    NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<NumberFormat>(image.num_format), data_format);
    if (is_storage && number_format == NumberFormat::Srgb) {
        number_format = NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    if (desc.depth != 0) {
        format = PromoteDepthView(format);
    }

    const ImageType descriptor_type = image.GetType();
    const u32 base_level = static_cast<u32>(image.base_level);
    const u32 level_end = static_cast<u32>(image.last_level) + 1;
    range.base_level = base_level;
    // Levels run from base_level to last_level inclusive: 2 and 5 give 4 levels. A multisampled
    // image, or a base past the last level, gets one level, which also keeps the unsigned
    // subtraction from wrapping.
    range.levels = image.IsMultisampled() || base_level >= level_end ? 1 : level_end - base_level;

    // The depth field holds the count minus one. A 3D image has a single layer, and a cube counts
    // six faces per element; with pow2pad one cube's 6 layers become 8.
    u32 image_layers = static_cast<u32>(image.depth) + 1;
    if (descriptor_type == ImageType::Color3D) {
        image_layers = 1;
    } else if (descriptor_type == ImageType::Cube) {
        image_layers *= 6;
    }
    if (image.pow2pad) {
        image_layers = std::bit_ceil(image_layers);
    }
    const u32 base_array = static_cast<u32>(image.base_array);
    range.base_layer = std::min(base_array, image_layers - 1);

    const bool arrayed = desc.arrayed != 0;
    if (descriptor_type == ImageType::Cube || (IsArrayType(descriptor_type) && arrayed)) {
        // The end is exclusive and capped at the image's layers. If base_array lies below it, the
        // range stays inside the image; otherwise one layer is left, at the clamped base. For
        // base_array 2, last_array 9 and 6 layers, the end is 6 and 4 layers remain.
        const u32 last = std::min(static_cast<u32>(image.last_array) + 1, image_layers);
        range.layers = base_array < last ? last - base_array : 1;
    } else {
        range.layers = 1;
    }

    // Cubes are tested first, so that they become 2D arrays with faces as layers whether or not
    // the shader declares an array; ConvertImageViewType has no case for them.
    if (descriptor_type == ImageType::Cube) {
        type = ImageType::Color2DArray;
    } else if (!arrayed) {
        type = UnarrayedType(descriptor_type);
    } else {
        type = descriptor_type;
    }
    min_lod = static_cast<u32>(image.min_lod);
    // Vulkan demands the identity swizzle on storage views, which the default mapping gives.
    if (!is_storage) {
        mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    // With linear_general set the slice start is ignored and layers count from 0: start 2 and
    // maximum 4 give layers 0 to 4 instead of 2 to 4. A maximum below the start yields one layer.
    range.base_layer = buffer.info.linear_general ? 0 : buffer.view.slice_start;
    const u32 layer_end = buffer.view.slice_max + 1u;
    range.layers = layer_end > range.base_layer ? layer_end - range.base_layer : 1;
    type = range.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(buffer.GetDataFmt());
    format = Vulkan::LiverpoolToVK::SurfaceFormat(
        data_format, AmdGpu::RemapNumberFormat(buffer.GetNumberFmt(), data_format));
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl control) {
    format = Vulkan::LiverpoolToVK::DepthFormat(buffer.z_info.format, buffer.stencil_info.format);
    // For a depth target this flag carries whether depth writes are enabled, so descriptions with
    // and without writes compare unequal.
    is_storage = control.depth_write_enable != 0;
    range.base_layer = view.slice_start;
    const u32 layer_end = view.slice_max + 1u;
    range.layers = layer_end > range.base_layer ? layer_end - range.base_layer : 1;
    type = range.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

float ViewMinLod(const ImageViewInfo& info) {
    // Levels are counted from the image's level 0, not the view's base, and range.levels must be
    // at least 1. A min_lod of 384 is 1.5, but with base 0 and 2 levels it is held to 1.0.
    const u32 last_level = info.range.base_level + info.range.levels - 1;
    return std::min(static_cast<float>(last_level), static_cast<float>(info.min_lod) / 256.0f);
}

vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("Image view type {}", static_cast<u64>(type));
    }
}

// A 3D image also accepts 2D views, whereas a 2D image takes neither 1D nor 3D ones. Cube has no
// case here, so callers must have turned it into a 2D array.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("Image view type {}", static_cast<u64>(view_type));
    }
}

ImageType ViewTypeForImage(ImageType view_type, ImageType image_type) {
    // A mismatch does not stop the view from being made: a 1D view of a 2D image becomes Color2D.
    if (IsViewTypeCompatible(view_type, image_type)) {
        return view_type;
    }
    LOG_WARNING("Render.Vulkan", "image view type {} is incompatible with image type {}",
                AmdGpu::NameOf(view_type), AmdGpu::NameOf(image_type));
    return image_type;
}

} // namespace VideoCore
