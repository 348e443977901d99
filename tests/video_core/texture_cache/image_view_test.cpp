/*
 * Checks how a view description is derived from a guest image, colour target or depth target: its
 * format, type, component mapping and range of levels and layers. The table of cases drives one
 * parameterised test, which builds a descriptor, overwrites its base level and layer bounds, and
 * compares the resulting type and range. The remaining tests build single descriptors for formats,
 * attachments and LOD, or call the two type conversion functions directly. Nothing here creates a
 * Vulkan object, so the tests need no device.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "texture_descriptors.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using Testing::Binding;
using Testing::TextureDescriptor;

// One row of the table: the descriptor and bounds going in, and the type and range coming out. The
// range reads base level, base layer, level count, layer count, while last_array is an inclusive
// index, so layers 0 to 5 are written as a count of 6.
struct ViewCase {
    const char* name;
    TextureDescriptor descriptor;
    u32 base_level;
    u32 base_array;
    u32 last_array;
    bool arrayed;
    ImageType type;
    SubresourceRange range;
};

// googletest finds this by argument-dependent lookup and prints the name in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.name;
}

class TextureViewTest : public testing::TestWithParam<ViewCase> {};

TEST_P(TextureViewTest, TypeAndRange) {
    const ViewCase& c = GetParam();
    AmdGpu::Image image = c.descriptor.Build();
    // Descriptor() sets just the type, depth and last level, so these three fields have to be
    // written into the built image before the view is made from it.
    image.base_level = c.base_level;
    image.base_array = c.base_array;
    image.last_array = c.last_array;
    const ImageViewInfo view{image, Binding(false, c.arrayed)};
    EXPECT_EQ(view.type, c.type);
    EXPECT_EQ(view.range, c.range);
}

TextureDescriptor Descriptor(ImageType type, u32 depth, u32 last_level) {
    TextureDescriptor d;
    d.type = type;
    d.depth = depth;
    d.last_level = last_level;
    return d;
}

// The ranges show the limits applied. Base layer 9 with last layer 3 is pulled back to 3, and a
// binding that is not arrayed gets one layer. Levels 1 to 4 give a count of 4, base level 3 past
// last level 1 still gives one level, and multisampled images give one level although last_level
// is 2. Case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextureViewTest,
    testing::Values(
        ViewCase{"CubeIsSixLayerArray", Descriptor(ImageType::Cube, 1, 0), 0, 0, 5, false,
                 ImageType::Color2DArray, {0, 0, 1, 6}},
        ViewCase{"ArrayBoundFlatIsOneLayer", Descriptor(ImageType::Color2DArray, 4, 0), 0, 9, 3,
                 false, ImageType::Color2D, {0, 3, 1, 1}},
        ViewCase{"ArrayBoundAsArray", Descriptor(ImageType::Color2DArray, 4, 0), 0, 1, 3, true,
                 ImageType::Color2DArray, {0, 1, 1, 3}},
        ViewCase{"BaseLevelPastLastLevel", Descriptor(ImageType::Color2D, 1, 1), 3, 0, 0, false,
                 ImageType::Color2D, {3, 0, 1, 1}},
        ViewCase{"MipRange", Descriptor(ImageType::Color2D, 1, 4), 1, 0, 0, false,
                 ImageType::Color2D, {1, 0, 4, 1}},
        ViewCase{"MsaaOneLevel", Descriptor(ImageType::Color2DMsaa, 1, 2), 0, 0, 0, false,
                 ImageType::Color2DMsaa, {0, 0, 1, 1}},
        ViewCase{"MsaaArrayBoundAsArray", Descriptor(ImageType::Color2DMsaaArray, 4, 2), 0, 0, 3,
                 true, ImageType::Color2DMsaaArray, {0, 0, 1, 4}}),
    [](const testing::TestParamInfo<ViewCase>& info) { return std::string{info.param.name}; });

TEST(ImageViewInfoTest, StorageViewOfSrgbIsUnormWithIdentityMapping) {
    TextureDescriptor d;
    d.number_format = AmdGpu::NumberFormat::Srgb;
    const AmdGpu::Image image = d.Build();
    const ImageViewInfo sampled{image, Binding()};
    EXPECT_EQ(sampled.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(sampled.mapping.r, vk::ComponentSwizzle::eR);
    // The third Binding argument asks for storage. sRGB formats generally cannot be used for
    // storage images, so the Unorm twin is expected, and the mapping must be the default one,
    // whose components are all identity, where the sampled view names eR outright.
    const ImageViewInfo storage{image, Binding(false, false, true)};
    EXPECT_TRUE(storage.is_storage);
    EXPECT_EQ(storage.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(storage.mapping, vk::ComponentMapping{});
}

TEST(ImageViewInfoTest, DepthBindingPromotesTheFormat) {
    TextureDescriptor d;
    d.data_format = DataFormat::Format32;
    d.number_format = AmdGpu::NumberFormat::Float;
    // The descriptor is the same on both lines and only the first Binding argument differs. The
    // outer parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((ImageViewInfo{d.Build(), Binding(true)}.format), vk::Format::eD32Sfloat);
    EXPECT_EQ((ImageViewInfo{d.Build(), Binding(false)}.format), vk::Format::eR32Sfloat);
}

TEST(ImageViewInfoTest, MinLodIsTheDescriptors) {
    AmdGpu::Image image = TextureDescriptor{}.Build();
    image.min_lod = 384;
    // The field comes through as the raw integer, with no scaling to a floating point level.
    EXPECT_EQ((ImageViewInfo{image, Binding()}.min_lod), 384u);
}

TEST(ImageViewInfoTest, ColourAttachmentLayers) {
    AmdGpu::ColorBuffer buffer{};
    buffer.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    // Both slice bounds are inclusive: slices 2 to 5 make 4 layers starting at layer 2.
    buffer.view.slice_start = 2;
    buffer.view.slice_max = 5;
    const ImageViewInfo layered{buffer};
    EXPECT_EQ(layered.type, ImageType::Color2DArray);
    EXPECT_EQ(layered.range, (SubresourceRange{0, 2, 1, 4}));
    EXPECT_EQ(layered.format, vk::Format::eR8G8B8A8Unorm);
    // Linear general targets keep address bits in the slice start.
    buffer.info.linear_general = 1;
    // slice_start is still 2 from above, so a base layer of 0 shows that it is ignored for a
    // linear general target.
    buffer.view.slice_max = 0;
    const ImageViewInfo linear{buffer};
    EXPECT_EQ(linear.range.base_layer, 0u);
    EXPECT_EQ(linear.type, ImageType::Color2D);
}

TEST(ImageViewInfoTest, DepthAttachment) {
    AmdGpu::DepthBuffer buffer{};
    buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    AmdGpu::DepthView view{};
    view.slice_start = 1;
    view.slice_max = 2;
    AmdGpu::DepthControl control{};
    // The write enable is what is_storage is expected to report for a depth target.
    control.depth_write_enable = 1;
    const ImageViewInfo info{buffer, view, control};
    EXPECT_EQ(info.format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(info.is_storage);
    EXPECT_EQ(info.type, ImageType::Color2DArray);
    EXPECT_EQ(info.range, (SubresourceRange{0, 1, 1, 2}));
}

// An arrayed multisampled binding is a 2D array view.
TEST(ImageViewInfoTest, VulkanViewTypes) {
    EXPECT_EQ(ConvertImageViewType(ImageType::Color2DMsaaArray), vk::ImageViewType::e2DArray);
    EXPECT_EQ(ConvertImageViewType(ImageType::Color2DMsaa), vk::ImageViewType::e2D);
    EXPECT_EQ(ConvertImageViewType(ImageType::Color1DArray), vk::ImageViewType::e1DArray);
    EXPECT_EQ(ConvertImageViewType(ImageType::Color3D), vk::ImageViewType::e3D);
}

// A view type the image cannot take falls back to the image's own type.
TEST(ImageViewInfoTest, IncompatibleViewTypeFallsBack) {
    // The requested view type, the type of the image beneath it, and the type the view ends up
    // with.
    struct Case {
        ImageType view;
        ImageType image;
        ImageType made;
    };
    // The first two rows keep the requested type: Vulkan can view slices of a 3D image as a 2D
    // array, and the multisampled array type also maps to a 2D array view. The last three ask for
    // a dimension the image does not have and get the image's type.
    const Case cases[]{
        {ImageType::Color2DArray, ImageType::Color3D, ImageType::Color2DArray},
        {ImageType::Color2DMsaaArray, ImageType::Color2D, ImageType::Color2DMsaaArray},
        {ImageType::Color3D, ImageType::Color2D, ImageType::Color2D},
        {ImageType::Color1DArray, ImageType::Color2D, ImageType::Color2D},
        {ImageType::Color2D, ImageType::Color1D, ImageType::Color1D},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ViewTypeForImage(c.view, c.image), c.made)
            << AmdGpu::NameOf(c.view) << " on " << AmdGpu::NameOf(c.image);
    }
}

} // namespace
} // namespace VideoCore
