// Cached images, their views and their layout state on lavapipe.

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

using AmdGpu::ImageType;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Usage = vk::ImageUsageFlagBits;

// Named fields let a case state just what differs from a flat, single-plane colour image, as in
// {.depth = true, .stencil = true}.
struct Props {
    bool volume = false;
    bool depth = false;
    bool stencil = false;
    bool block = false;
};

// The parameters after the size run mips, layers, samples, properties and depth, so "1, 4, 4"
// means one mip, four layers and four samples. Depth comes last because only volumes need it.
ImageInfo Describe(vk::Format format, u32 width, u32 height, u32 mips = 1, u32 layers = 1,
                   u32 samples = 1, Props props = {}, u32 depth = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = props.volume ? ImageType::Color3D : ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.mips = mips;
    info.layers = layers;
    info.num_samples = samples;
    info.props.is_volume = props.volume;
    info.props.is_depth = props.depth;
    info.props.has_stencil = props.stencil;
    info.props.is_block = props.block;
    // Every image made here gets the same guest address, so images of one test overlap in guest
    // memory.
    info.guest_address = 0x10'0000;
    // Counts four bytes per texel whatever the format, and leaves out mips and samples: 64 x 64
    // with one layer gives 16384. It is a plausible size for the tests, not the exact guest
    // layout.
    info.guest_size = width * height * depth * layers * 4;
    return info;
}

constexpr vk::AccessFlags2 kWriteAccess = vk::AccessFlagBits2::eTransferWrite;

// The device, scheduler and runtime are built once and shared by all tests of the suite, because
// creating a device is slow. State in them carries over, so tests compare counters with a value
// read beforehand.
class ImageTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Vulkan::InstallStagingMemory(&BufferStagingMemory());
        // Ownership moves to plain static pointers, so TearDownTestSuite decides the order of
        // destruction and nothing is left to the exit of the process.
        instance = VulkanTest::MakeInstance().release();
        scheduler = new Vulkan::Scheduler{*instance};
        runtime = new Vulkan::Runtime{*instance, *scheduler};
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the runtime was built on the scheduler, and both on the
        // instance.
        delete runtime;
        delete scheduler;
        delete instance;
    }
    void TearDown() override {
        // Runs after the locals of the test body are gone but before the fixture's views are
        // destroyed, and leaves no recorded work behind for the next test.
        scheduler->Finish();
    }

    // The image registers its views in the fixture's slot vector. Tests hold the image in a local,
    // so it is destroyed before that vector.
    std::unique_ptr<Image> Make(const ImageInfo& info) {
        return std::make_unique<Image>(*instance, *runtime, views, info);
    }

    static inline Vulkan::Instance* instance = nullptr;
    static inline Vulkan::Scheduler* scheduler = nullptr;
    static inline Vulkan::Runtime* runtime = nullptr;
    // Not static: GoogleTest builds a new fixture object for each test, so every test starts with
    // an empty set of views.
    Common::SlotVector<ImageView> views;
};

// The device's sample counts for images made like `ci`.
vk::SampleCountFlags SampleCounts(const Vulkan::Instance& instance, const vk::ImageCreateInfo& ci) {
    // Asks with the format, type, usage and flags of the create info, since the allowed sample
    // counts depend on all of them. A refused combination yields empty flags, which callers can
    // read as "not supported".
    const auto [result, properties] =
        instance.GetPhysicalDevice().getImageFormatProperties2(vk::PhysicalDeviceImageFormatInfo2{
            .format = ci.format,
            .type = ci.imageType,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = ci.usage,
            .flags = ci.flags});
    return result == vk::Result::eSuccess ? properties.imageFormatProperties.sampleCounts
                                          : vk::SampleCountFlags{};
}

TEST_F(ImageTest, UndefinedFormatHasNoUidAndNoBacking) {
    // The uid counter is shared by all images of the process, so the test works with differences
    // and not with fixed numbers.
    const u64 before = Image::global_image_uid.load();
    const auto image = Make(Describe(vk::Format::eUndefined, 16, 16));
    EXPECT_EQ(image->uid, 0u);
    EXPECT_EQ(image->backing, nullptr);
    EXPECT_TRUE(image->backings.empty());
    // An image without a format must not use up a uid: the next real image still gets before + 1.
    EXPECT_EQ(Image::global_image_uid.load(), before);

    const auto defined = Make(Describe(vk::Format::eR8G8B8A8Unorm, 16, 16, 3));
    EXPECT_EQ(defined->uid, before + 1);
    // One hash for each of the three mips requested.
    EXPECT_EQ(defined->mip_hashes.size(), 3u);
    EXPECT_EQ(defined->flags, kImageDirtyFlags);
    // The end address is exclusive, the start plus the guest size. A new image also begins with
    // its dirty flags set.
    EXPECT_EQ(defined->cpu_addr_end, defined->cpu_addr + defined->info.guest_size);
}

struct CreationCase {
    const char* name;
    ImageInfo info;
    // The usage expected on any device. Feedback loop and storage usage depend on the device and
    // are added by the test itself.
    vk::ImageUsageFlags usage;
    vk::ImageCreateFlags flags;
    vk::ImageAspectFlags aspect;
    // The count the Vulkan image is really created with, which can be lower than the one asked for
    // in info.
    vk::SampleCountFlagBits created_samples;
    // Storage only where the device takes it for this format and these flags.
    bool storage_if_supported = false;
};

// GoogleTest finds this by argument lookup and prints the case name in failures in place of the
// raw bytes of the struct.
void PrintTo(const CreationCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageCreation : public ImageTest, public testing::WithParamInterface<CreationCase> {};

constexpr vk::ImageUsageFlags kTransferSampled =
    Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
// Extended usage allows a usage that the image's own format does not support, as long as a
// compatible view format does. This is how an sRGB image can have storage usage.
constexpr vk::ImageCreateFlags kMutable =
    vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;

TEST_P(ImageCreation, UsageFlagsAspectAndSamples) {
    const CreationCase& c = GetParam();
    const auto image = Make(c.info);
    // Starts from the usage of the case and is widened by what this device offers, so the equality
    // checks below hold with or without the optional features.
    vk::ImageUsageFlags usage = c.usage;
    if ((usage & Usage::eColorAttachment) && instance->IsAttachmentFeedbackLoopSupported()) {
        usage |= Usage::eAttachmentFeedbackLoopEXT;
    }
    const vk::ImageCreateInfo& ci = image->backing->image.image_ci;
    if (c.storage_if_supported) {
        // Works on a copy with storage usage added and asks the device about it. Empty sample
        // counts mean that the combination is refused, and the image must then have been made
        // without storage.
        vk::ImageCreateInfo with_storage = ci;
        with_storage.usage |= Usage::eStorage;
        if (SampleCounts(*instance, with_storage)) {
            usage |= Usage::eStorage;
        }
    }
    // The usage is stored twice, in the cached image and in the create info of its backing. Both
    // must agree, or later decisions would rest on a usage the Vulkan image lacks.
    EXPECT_EQ(image->usage_flags, usage);
    EXPECT_EQ(ci.usage, usage);
    // Just the flags named by the case are required; further flags are allowed.
    EXPECT_EQ(ci.flags & c.flags, c.flags);
    EXPECT_EQ(image->aspect_mask, c.aspect);
    EXPECT_EQ(ci.samples, c.created_samples);
    // The backing remembers the guest's sample count even if the device image has fewer: the
    // integer volume asks for 4, is created with 1 and still says 4 here.
    EXPECT_EQ(image->backing->num_samples, c.info.num_samples);
    EXPECT_NE(image->backing->image.allocation_size, 0u);
    // The sample counts are those of the usage the image was made with.
    EXPECT_EQ(image->supported_samples, SampleCounts(*instance, ci));
}

INSTANTIATE_TEST_SUITE_P(
    Lavapipe, ImageCreation,
    testing::Values(
        // sRGB is no storage format: the image has storage usage only where
        // the device allows it through extended usage, and keeps its samples.
        CreationCase{"SrgbStorageOnlyWhereTaken",
                     Describe(vk::Format::eR8G8B8A8Srgb, 64, 64, 1, 1, 4),
                     kTransferSampled | Usage::eColorAttachment, kMutable,
                     vk::ImageAspectFlagBits::eColor, vk::SampleCountFlagBits::e4, true},
        CreationCase{"DepthStencilHasBothAspects",
                     Describe(vk::Format::eD32SfloatS8Uint, 64, 64, 1, 1, 1,
                              {.depth = true, .stencil = true}),
                     kTransferSampled | Usage::eDepthStencilAttachment, kMutable,
                     vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil,
                     vk::SampleCountFlagBits::e1},
        CreationCase{"VolumeIs2DArrayCompatible",
                     Describe(vk::Format::eR8G8B8A8Unorm, 32, 32, 1, 1, 1, {.volume = true}, 8),
                     kTransferSampled | Usage::eStorage | Usage::eColorAttachment,
                     kMutable | vk::ImageCreateFlagBits::e2DArrayCompatible,
                     vk::ImageAspectFlagBits::eColor, vk::SampleCountFlagBits::e1},
        // Volumes are single-sampled: the request halves down to 1, while
        // the backing keeps the guest's count.
        CreationCase{"IntegerVolumeAskingFourGetsOne",
                     Describe(vk::Format::eR32Uint, 16, 16, 1, 1, 4, {.volume = true}, 4),
                     kTransferSampled | Usage::eStorage | Usage::eColorAttachment,
                     kMutable | vk::ImageCreateFlagBits::e2DArrayCompatible,
                     vk::ImageAspectFlagBits::eColor, vk::SampleCountFlagBits::e1}));

// A test shader-free check of a view: bound as a sampled image, which the
// validation layer checks for a single aspect of a depth/stencil image.
void BindAsSampled(vk::Device device, vk::ImageView view) {
    // Uses the compute stage and no sampler. The layout exists just so that a descriptor set can
    // be written, and no shader is involved.
    const vk::DescriptorSetLayoutBinding binding{.binding = 0,
                                                 .descriptorType = vk::DescriptorType::eSampledImage,
                                                 .descriptorCount = 1,
                                                 .stageFlags = vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout layout =
        device.createDescriptorSetLayout({.bindingCount = 1, .pBindings = &binding}).value;
    const vk::DescriptorPoolSize size{vk::DescriptorType::eSampledImage, 1};
    const vk::DescriptorPool pool =
        device.createDescriptorPool({.maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &size}).value;
    vk::DescriptorSet set;
    const vk::DescriptorSetAllocateInfo set_info{
        .descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &layout};
    ASSERT_EQ(device.allocateDescriptorSets(&set_info, &set), vk::Result::eSuccess);
    const vk::DescriptorImageInfo image_info{.imageView = view,
                                             .imageLayout = Layout::eShaderReadOnlyOptimal};
    // This write is the actual check. Vulkan forbids a sampled image descriptor on a view with
    // both depth and stencil aspects, and the validation layer looks at the view at this point.
    device.updateDescriptorSets(vk::WriteDescriptorSet{.dstSet = set,
                                                       .descriptorCount = 1,
                                                       .descriptorType =
                                                           vk::DescriptorType::eSampledImage,
                                                       .pImageInfo = &image_info},
                                {});
    // No command buffer uses the set, so it can go at once without waiting. Destroying the pool
    // also frees the set allocated from it.
    device.destroyDescriptorPool(pool);
    device.destroyDescriptorSetLayout(layout);
}

TEST_F(ImageTest, DepthStencilImageGivesDepthAndStencilViews) {
    const auto image = Make(Describe(vk::Format::eD32SfloatS8Uint, 64, 64, 1, 1, 1,
                                     {.depth = true, .stencil = true}));
    // R32 and R8 are not formats of this image: they choose its planes.
    for (const vk::Format format : {vk::Format::eR32Sfloat, vk::Format::eR8Uint}) {
        // R32Sfloat has to lead to a view of the depth plane and R8Uint to one of the stencil
        // plane. A view that kept both aspects would be reported when it is bound.
        ImageViewInfo view_info;
        view_info.format = format;
        const ImageView& view = image->FindView(view_info, false);
        BindAsSampled(instance->GetDevice(), *view.image_view);
    }
}

TEST_F(ImageTest, FindViewMakesEachDescriptionOnce) {
    const auto image = Make(Describe(vk::Format::eR8G8B8A8Unorm, 64, 64, 4));
    ImageViewInfo first;
    ImageViewInfo second;
    // The order is base mip, base layer, mip count, layer count: mips 1 to 3 of the four, and
    // layer 0.
    second.range = {1, 0, 3, 1};
    // The addresses are compared but not read through later, because adding a view may move the
    // slots that hold the earlier ones.
    ImageView* const a = &image->FindView(first, true);
    ImageView* const b = &image->FindView(second, true);
    EXPECT_NE(a, b);
    EXPECT_EQ(&image->FindView(second, true), b);
    // Found by the search, not the last lookup.
    EXPECT_EQ(image->FindView(first, true).info, first);
    // The lookup of the first view has moved the remembered index back from 1 to 0, so the
    // shortcut follows the last view found and not the last one made.
    EXPECT_EQ(image->backing->last_view_index, 0u);
    // Four lookups with two different descriptions leave two entries. The two lists run in
    // parallel: position 1 in both belongs to the second view.
    EXPECT_EQ(image->backing->view_infos.size(), 2u);
    ASSERT_EQ(image->backing->view_ids.size(), 2u);
    EXPECT_EQ(&views[image->backing->view_ids[1]], b);
}

TEST(ViewMinLod, IsTheDescriptorsLodWithinTheViewsMips) {
    ImageViewInfo view;
    // The value is in steps of 1/256: 384 / 256 = 1.5. A view of two mips ends at mip 1, so the
    // result is limited to 1.0; with four mips the limit is 3 and 1.5 stays.
    view.min_lod = 384;
    view.range.levels = 2;
    EXPECT_EQ(ViewMinLod(view), 1.0f);
    view.range.levels = 4;
    EXPECT_EQ(ViewMinLod(view), 1.5f);
}

TEST_F(ImageTest, ImagesMoveWithTheirBackingsWhenTheSlotsGrow) {
    Common::SlotVector<Image> images;
    const Common::SlotId first =
        images.insert(*instance, *runtime, views, Describe(vk::Format::eR8G8B8A8Unorm, 16, 16));
    // The handle is copied out before the second insert, which may move the first image to other
    // storage and leave a reference to it dangling.
    const vk::Image handle = images[first].backing->image.Handle();
    images.insert(*instance, *runtime, views, Describe(vk::Format::eR8G8B8A8Unorm, 16, 16));
    Image& moved = images[first];
    ASSERT_EQ(moved.backings.size(), 1u);
    // The backing pointer refers to an element of the image's own list. After a move it has to
    // point into the list of the moved image, not to where the old one was.
    EXPECT_EQ(moved.backing, &moved.backings.front());
    EXPECT_EQ(moved.backing->image.Handle(), handle);
    EXPECT_EQ(moved.mip_hashes.size(), 1u);
    Image::Barriers barriers;
    // Works through the moved backing pointer: a stale one would give a wrong handle or crash. The
    // untouched image has one state for all its parts, so one barrier is enough.
    moved.GetBarriers(barriers, Layout::eGeneral, kWriteAccess, Stage::eCopy, std::nullopt);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].image, handle);
}

TEST_F(ImageTest, StorageViewOfSrgbImageIsUnorm) {
    const auto image = Make(Describe(vk::Format::eR8G8B8A8Srgb, 64, 64));
    ImageViewInfo view_info;
    view_info.format = vk::Format::eR8G8B8A8Srgb;
    view_info.is_storage = true;
    // sRGB storage views are invalid: validation would report one. The view
    // tells what it was made with, as a clear through it must know.
    EXPECT_EQ(image->FindView(view_info, false).format, vk::Format::eR8G8B8A8Unorm);
    // The same description without storage must give a view of its own. If the lookup ignored the
    // storage flag, sampling would get the UNORM view and lose the sRGB conversion.
    view_info.is_storage = false;
    EXPECT_EQ(image->FindView(view_info, false).format, vk::Format::eR8G8B8A8Srgb);
}

TEST_F(ImageTest, ArrayedMultisampleBindingGetsA2DArrayView) {
    const auto image = Make(Describe(vk::Format::eR8G8B8A8Unorm, 64, 64, 1, 4, 4));
    // A precondition: if the device had lowered the sample count to 1, the view below would not
    // test a multisampled image at all.
    ASSERT_EQ(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    ImageViewInfo view_info;
    view_info.type = ImageType::Color2DMsaaArray;
    view_info.range = {0, 0, 1, 4};
    // There is no expectation on the result. A plain 2D view over four layers is invalid in
    // Vulkan, so a wrong view type would show up as a validation message.
    image->FindView(view_info, false);
}

TEST_F(ImageTest, ViewTypeTheImageCannotTakeFallsBackWithAWarning) {
    struct Case {
        ImageType view;
        Props props;
        u32 depth;
        const char* warning;
    };
    // The first two cases ask a flat image for a 3D and a 1D view, the third asks a volume of
    // depth 4 for a 1D array. Each warning must name both types, so a maintainer can see which
    // side is wrong.
    const std::array cases{
        Case{ImageType::Color3D, {}, 1, "image view type Color3D is incompatible with image type Color2D"},
        Case{ImageType::Color1D, {}, 1, "image view type Color1D is incompatible with image type Color2D"},
        Case{ImageType::Color1DArray, {.volume = true}, 4,
             "image view type Color1DArray is incompatible with image type Color3D"},
    };
    for (const Case& c : cases) {
        const auto image =
            Make(Describe(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 1, 1, c.props, c.depth));
        ImageViewInfo view_info;
        view_info.type = c.view;
        // Capturing starts after the image is made, so messages from its creation do not mix with
        // the warning of the view.
        testing::internal::CaptureStderr();
        image->FindView(view_info, false);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
}

// GetBarriers as scripts of transitions on a 4-mip, 3-layer image.
struct Transition {
    Layout layout;
    vk::AccessFlags2 access;
    vk::PipelineStageFlags2 stage;
    // Without a value the transition covers the whole image.
    std::optional<SubresourceRange> range;
    // The number of barriers this step alone must emit: one while the image has a single state,
    // otherwise one for each mip and layer that needs it.
    std::size_t barriers;
    // The source stages every barrier of this step waits for, when checked.
    vk::PipelineStageFlags2 source_stages{};
};

struct BarrierScript {
    const char* name;
    std::vector<Transition> steps;
    // True if the image ends with a single state for all its parts, false if it still tracks mips
    // and layers separately.
    bool uniform_at_end;
};

void PrintTo(const BarrierScript& s, std::ostream* os) {
    *os << s.name;
}

class GetBarriersTest : public ImageTest, public testing::WithParamInterface<BarrierScript> {};

TEST_P(GetBarriersTest, EmitsTheExpectedBarriers) {
    // Four mips with three layers make 12 subresources, the largest count a step of the scripts
    // can expect.
    const auto image = Make(Describe(vk::Format::eR8G8B8A8Unorm, 64, 64, 4, 3));
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Transition& step = GetParam().steps[i];
        // A fresh list for every step, so its size shows what this step added.
        Image::Barriers barriers;
        image->GetBarriers(barriers, step.layout, step.access, step.stage, step.range);
        EXPECT_EQ(barriers.size(), step.barriers) << "step " << i;
        for (const vk::ImageMemoryBarrier2& barrier : barriers) {
            EXPECT_EQ(barrier.newLayout, step.layout);
            EXPECT_EQ(barrier.dstStageMask, step.stage);
            // Empty flags mean that the step makes no statement about source stages, so just the
            // target side is checked.
            if (step.source_stages) {
                EXPECT_EQ(barrier.srcStageMask, step.source_stages) << "step " << i;
            }
        }
        // The last layout follows the request even if the range covers part of the image, or lies
        // fully outside it and yields no barrier. It therefore does not describe the whole image
        // while separate states exist.
        EXPECT_EQ(image->backing->last_state.layout, step.layout) << "step " << i;
    }
    // Separate states must be dropped once a transition covers the whole image, or later whole
    // transitions would go on emitting up to 12 barriers where one would do.
    EXPECT_EQ(image->backing->subresource_states.empty(), GetParam().uniform_at_end);
}

constexpr auto kRead = Access::eShaderRead;
constexpr auto kWrite = Access::eShaderWrite;
constexpr auto kReadOnly = Layout::eShaderReadOnlyOptimal;
constexpr vk::PipelineStageFlags2 kFragment = Stage::eFragmentShader;
constexpr vk::PipelineStageFlags2 kCompute = Stage::eComputeShader;
constexpr vk::PipelineStageFlags2 kCopy = Stage::eCopy;

// The counts follow from the ranges. Mips 0 and 1 with layers 1 and 2 give 4. A range starting at
// mip 3, layer 2 is cut to 1 however large its counts are, and one starting at mip 7 or layer 9
// gives 0. All that remains from mip 1, layer 1 is 3 x 2 = 6. Returning to a read layout after mip
// 2 was written takes 3, because the other 9 subresources are already in that state.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GetBarriersTest,
    testing::Values(
        BarrierScript{"EqualReadsNeedOneBarrier",
                      {{kReadOnly, kRead, kFragment, {}, 1}, {kReadOnly, kRead, kFragment, {}, 0}},
                      true},
        BarrierScript{"EqualWritesNeedOneEach",
                      {{Layout::eGeneral, kWrite, kCompute, {}, 1},
                       {Layout::eGeneral, kWrite, kCompute, {}, 1}},
                      true},
        BarrierScript{"TwoReadersThenAWriterWaitsForBoth",
                      {{kReadOnly, kRead, kFragment, {}, 1},
                       // Ordered after the first barrier too.
                       {kReadOnly, kRead, kCompute, {}, 1, kFragment},
                       {kReadOnly, kRead, kFragment, {}, 0},
                       {Layout::eGeneral, kWrite, kCompute, {}, 1, kFragment | kCompute}},
                      true},
        BarrierScript{"TwoReadersOfAMipThenAWholeWrite",
                      {{kReadOnly, kRead, kFragment, {}, 1},
                       {kReadOnly, kRead, kCompute, SubresourceRange{2, 0, 1, 3}, 3, kFragment},
                       {Layout::eGeneral, kWrite, kCopy, {}, 12}},
                      true},
        BarrierScript{"ReadersMeetingInAWholeTransitionStayWidened",
                      {{kReadOnly, kRead, kFragment, {}, 1},
                       {Layout::eGeneral, kWrite, kCopy, SubresourceRange{1, 0, 1, 3}, 3},
                       {kReadOnly, kRead, kCompute, {}, 12},
                       {Layout::eGeneral, kWrite, kCopy, {}, 1, kFragment | kCompute}},
                      true},
        BarrierScript{"MipTwoThenWhole",
                      {{kReadOnly, kRead, kFragment, {}, 1},
                       {Layout::eTransferDstOptimal, Access::eTransferWrite, kCopy,
                        SubresourceRange{2, 0, 1, 3}, 3},
                       {kReadOnly, kRead, kFragment, {}, 3, kCopy}},
                      true},
        BarrierScript{"PartialLeavesPerSubresourceState",
                      {{kReadOnly, kRead, kFragment, SubresourceRange{0, 1, 2, 2}, 4}},
                      false},
        BarrierScript{"RangesAreClamped",
                      {{kReadOnly, kRead, kFragment, SubresourceRange{3, 2, 5, 5}, 1},
                       {kReadOnly, kRead, kFragment, SubresourceRange{7, 0, 1, 1}, 0},
                       {Layout::eGeneral, kWrite, kCompute, SubresourceRange{0, 9, 1, 1}, 0}},
                      false},
        // The largest counts mean "all remaining": no overflow of base + count.
        BarrierScript{"AllRemainingFromMipOne",
                      {{kReadOnly, kRead, kFragment,
                        SubresourceRange{1, 1, VK_REMAINING_MIP_LEVELS, VK_REMAINING_ARRAY_LAYERS},
                        6}},
                      false}));

// Real transfers under synchronisation validation: an image read by a copy
// and then by a blit (two stages, one layout) is overwritten by a copy. The
// write must wait for both readers.
TEST_F(ImageTest, WriteAfterReadersAtTwoStagesWaitsForBoth) {
    const auto image = Make(Describe(vk::Format::eR8G8B8A8Unorm, 16, 16));
    const auto target = Make(Describe(vk::Format::eR8G8B8A8Unorm, 16, 16));
    // 16 x 16 texels of four bytes, 1024 bytes, exactly what one copy region moves.
    const VulkanTest::HostBuffer upload{*instance, 16 * 16 * 4};
    const VulkanTest::HostBuffer download{*instance, 16 * 16 * 4};
    // Plain handles are taken out here so that the recorded lambdas can capture them by value and
    // do not depend on references to these locals.
    const vk::Image source = image->backing->image.Handle();
    const vk::Image destination = target->backing->image.Handle();
    const vk::Buffer staging = upload.Handle();
    const vk::Buffer readback = download.Handle();
    // Row length and image height stay 0, which Vulkan reads as tightly packed rows. The same
    // region serves uploads and the download.
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {16, 16, 1},
    };
    const auto transit = [&](Image& which, Layout layout, vk::AccessFlags2 access,
                             vk::PipelineStageFlags2 stage) {
        // Barriers gather in the runtime's own list and are flushed at once, so they come before
        // the copy or blit recorded next and are counted as a command of their own.
        which.GetBarriers(runtime->image_barriers, layout, access, stage, std::nullopt);
        runtime->FlushBarriers();
    };

    transit(*image, Layout::eTransferDstOptimal, Access::eTransferWrite, kCopy);
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBufferToImage(staging, source, Layout::eTransferDstOptimal, region);
    });
    transit(*image, Layout::eTransferSrcOptimal, Access::eTransferRead, kCopy);
    // The target is prepared here, ahead of the counter reading below, so its barrier is not
    // mistaken for one of the source image.
    transit(*target, Layout::eTransferDstOptimal, Access::eTransferWrite, Stage::eBlit);
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(source, Layout::eTransferSrcOptimal, readback, region);
    });
    // The blit reads what the first upload wrote, after that barrier: its
    // own barrier, in the same layout.
    const u64 commands = runtime->BarrierCommandCount();
    // Layout and access are unchanged, but the earlier barrier made the upload visible to the copy
    // stage alone. Skipping this one would let the blit read before the write is visible to it.
    transit(*image, Layout::eTransferSrcOptimal, Access::eTransferRead, Stage::eBlit);
    EXPECT_EQ(runtime->BarrierCommandCount(), commands + 1);
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        // Source and destination use the same corners, so the blit is 1:1 and serves purely as a
        // second reader at another stage.
        const std::array<vk::Offset3D, 2> extent{vk::Offset3D{0, 0, 0}, vk::Offset3D{16, 16, 1}};
        const vk::ImageBlit blit{.srcSubresource = layers,
                                 .srcOffsets = extent,
                                 .dstSubresource = layers,
                                 .dstOffsets = extent};
        cmdbuf.blitImage(source, Layout::eTransferSrcOptimal, destination,
                         Layout::eTransferDstOptimal, blit, vk::Filter::eNearest);
    });
    // The state must still remember the copy as a reader, although the blit came later. Waiting
    // for the blit alone would leave a write-after-read hazard against the copy, which
    // synchronisation validation reports.
    transit(*image, Layout::eTransferDstOptimal, Access::eTransferWrite, kCopy);
    // One barrier command for the blit and one for this write. Without the second, the overwrite
    // below would have nothing to wait on.
    ASSERT_EQ(runtime->BarrierCommandCount(), commands + 2);
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBufferToImage(staging, source, Layout::eTransferDstOptimal, region);
    });
    // Has to happen here and not just in TearDown: the images and host buffers are locals and are
    // destroyed when the body ends, while the recorded commands still use them.
    scheduler->Finish();
}

} // namespace
} // namespace VideoCore
