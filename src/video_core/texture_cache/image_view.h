#pragma once

#include "common/types.h"
#include "video_core/amdgpu/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct ColorBuffer;
struct DepthBuffer;
struct DepthView;
struct DepthControl;
struct Image;
} // namespace AmdGpu

namespace Shader {
struct ImageResource;
}

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// A range of mips and layers of an image.
struct SubresourceRange {
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 levels = 1;
    u32 layers = 1;

    bool operator==(const SubresourceRange&) const = default;
};

// The description of a view of a cached image, in guest terms; two equal
// descriptions share one view.
struct ImageViewInfo {
    ImageViewInfo() = default;
    // A texture binding.
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    // A colour attachment.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    // A depth attachment.
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control);

    bool operator==(const ImageViewInfo&) const = default;

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; // 1/256 of a level
    bool is_storage = false;
};

struct Image;

// A Vulkan view of an image's current backing, made from a description.
struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&&) noexcept;
    ImageView& operator=(ImageView&&) noexcept;

    ImageViewInfo info;
    // What the view was made with: the description's format, or the storage
    // twin or substitute the device takes in its place.
    vk::Format format = vk::Format::eUndefined;
    vk::UniqueImageView image_view;
};

// The smallest level a view exposes, in levels: its MIN_LOD, within its mips.
float ViewMinLod(const ImageViewInfo& info);

// The Vulkan view type of a view type; an arrayed multisampled view is a 2D
// array. Other values are programming errors.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);

// Whether an image of `image_type` can take a view of `view_type`.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

// The view type a view is made with: its own, or, with a warning, the image's
// type when the image cannot take it.
AmdGpu::ImageType ViewTypeForImage(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

} // namespace VideoCore
