// The upscaler's compute passes on lavapipe against CPU references of the
// same arithmetic, on small images whose sizes are not multiples of the 8x8
// groups.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upscaler_references.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_passes.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace UpscalerPassesTests {

using Vulkan::MergeMode;
using Vulkan::UpscalerPasses;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using namespace UpscalerReferences;

// A repeatable pattern: hashed noise in [lo, hi] with a bright diagonal edge.
Texels Pattern(u32 width, u32 height, float lo, float hi, u32 seed) {
    // The draws run row by row and channel by channel from one seed, so the same arguments give
    // the same image on each run. Images used together get different seeds, so a pass that reads
    // the wrong input gives a different result.
    Texels image(width, height);
    // The seed is spread over all 32 bits before the first draw. The unsigned arithmetic here and
    // in the lambda wraps modulo 2^32, which the generator relies on.
    u32 state = seed * 747796405u + 2891336453u;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the quotient is at least 0 and stays below 1
        // without rounding.
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    };
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            float* t = image.At(static_cast<s32>(x), static_cast<s32>(y));
            // The edge is slanted: in row 0 it starts at x = 3, in row 2 at x = 6.
            const bool edge = x * 2 > y * 3 + 4;
            for (u32 c = 0; c < 4; ++c) {
                // Past the edge, green lies in the top tenth of the range, for example 1.8 to 2
                // when lo is 0 and hi is 2. Both branches draw exactly one number, so the edge
                // does not shift the noise of later channels.
                t[c] = lo + (hi - lo) * (edge && c == 1 ? 0.9f + 0.1f * next() : next());
            }
        }
    }
    return image;
}

// ---- Device side ----

struct Format {
    vk::Format format;
    // The two sizes and the unorm flag describe the tightly packed host copy and must agree with
    // the Vulkan format, since Upload and Read choose the encoding from them: unorm means bytes,
    // two bytes mean half floats, and the rest is handled as 32-bit floats. A new format has to
    // fit one of these three.
    u32 channels;
    u32 channel_bytes;
    bool unorm;
};
constexpr Format kRgba16f{vk::Format::eR16G16B16A16Sfloat, 4, 2, false};
constexpr Format kRgba32f{vk::Format::eR32G32B32A32Sfloat, 4, 4, false};
constexpr Format kRgba8{vk::Format::eR8G8B8A8Unorm, 4, 1, true};
constexpr Format kR8{vk::Format::eR8Unorm, 1, 1, true};
constexpr Format kRg16f{vk::Format::eR16G16Sfloat, 2, 2, false};
constexpr Format kR32f{vk::Format::eR32Sfloat, 1, 4, false};

// Members are destroyed in reverse order, so the view goes before the image it was made from. The
// struct does not wait for the GPU: a texture has to outlive the work recorded on it, which the
// tests ensure by calling Read after each pass.
struct Texture {
    Format format;
    u32 width;
    u32 height;
    std::unique_ptr<VideoCore::UniqueImage> image;
    vk::UniqueImageView view;
};

class UpscalerPassesTest : public testing::Test {
protected:
    // The scheduler and the passes are both built on the instance's device, so the instance has to
    // exist first.
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
        passes = std::make_unique<UpscalerPasses>(instance->GetDevice());
    }
    // Work that is still recorded must end while the passes, the scheduler and the device exist;
    // the members are destroyed only after this call.
    void TearDown() override {
        scheduler->Finish();
    }

    // Covers mip 0 and layer 0 of the colour aspect, which is the whole of an image made by
    // Upload. The queue families keep their equal defaults, so no ownership transfer takes place.
    // The caller has to name the layout the image is really in, because Texture does not keep
    // track of it.
    void ImageBarrier(const Texture& texture, vk::PipelineStageFlags2 src,
                      vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst,
                      vk::AccessFlags2 dst_access, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = src,
            .srcAccessMask = src_access,
            .dstStageMask = dst,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .image = texture.image->image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        scheduler->CommandBuffer().pipelineBarrier2(
            {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    // An image in the general layout holding the texels' first channels.
    Texture Upload(Format format, const Texels& texels) {
        Texture texture{format, texels.width, texels.height,
                        std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                                 instance->GetAllocator()),
                        {}};
        // One set of usage flags serves each role a test may need: sampled or storage binding in a
        // pass, copy target in Upload and copy source in Read.
        texture.image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format.format,
            .extent = {texels.width, texels.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled |
                     vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        texture.view = instance->GetDevice()
                           .createImageViewUnique(vk::ImageViewCreateInfo{
                               .image = texture.image->image,
                               .viewType = vk::ImageViewType::e2D,
                               .format = format.format,
                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                           })
                           .value;
        const std::size_t count = std::size_t{texels.width} * texels.height;
        // Sized by the format's own channels, not by the four that Texels holds: a 21x11 kRg16f
        // image needs 21 * 11 * 2 * 2 = 924 bytes.
        auto staging = std::make_unique<VulkanTest::HostBuffer>(
            *instance, count * format.channels * format.channel_bytes);
        for (std::size_t i = 0; i < count; ++i) {
            for (u32 c = 0; c < format.channels; ++c) {
                // Texels has a stride of four floats, while the staging data is packed. For texel
                // 2 of a two-channel format, floats 8 and 9 go to elements 4 and 5.
                const float value = texels.data[i * 4 + c];
                const std::size_t at = i * format.channels + c;
                if (format.unorm) {
                    // Clamping comes before the conversion, since a value outside 0 to 255 does
                    // not fit the byte. Rounding is to the nearest step, so 0.5 becomes 127.5 and
                    // is stored as 128.
                    staging->As<u8>()[at] =
                        static_cast<u8>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
                } else if (format.channel_bytes == 2) {
                    staging->As<u16>()[at] = Fsr1Reference::ToHalf(value);
                } else {
                    staging->As<float>()[at] = value;
                }
            }
        }
        // The host writes have to be flushed before the copy is submitted, or the device might not
        // see them in memory that is not coherent.
        staging->Flush(0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // The image is new, so there is no earlier access to wait for, and the undefined old
        // layout lets its contents be dropped.
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        // The buffer row length is left at zero, which Vulkan takes as tightly packed rows; this
        // matches the way the loop above filled the buffer.
        cmdbuf.copyBufferToImage(
            staging->Handle(), texture.image->image, vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {texels.width, texels.height, 1}});
        // Makes the copied texels visible to compute shaders for both reading and writing, because
        // the same texture may be bound as an input or an output.
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        // The staging buffer is freed on return, so the copy has to be complete by then.
        scheduler->Finish();
        return texture;
    }

    // Waits for the recorded passes and reads the texture back (missing
    // channels read as 0).
    Texels Read(const Texture& texture) {
        // Expects the general layout that Upload leaves behind, and makes the compute shader's
        // writes available to the copy.
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eTransferSrcOptimal);
        const Format format = texture.format;
        const std::size_t count = std::size_t{texture.width} * texture.height;
        VulkanTest::HostBuffer buffer(*instance, count * format.channels * format.channel_bytes);
        scheduler->CommandBuffer().copyImageToBuffer(
            texture.image->image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {texture.width, texture.height, 1}});
        // Going back to the general layout lets a test read a texture and then still bind it, as
        // the merge test does with the scene. The copy only read the image, so there are no writes
        // to make available and the source access is empty.
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eCopy, {},
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
        // The buffer holds the texels only after the copy has run, so the loop below must not
        // start before this.
        scheduler->Finish();
        Texels texels(texture.width, texture.height);
        for (std::size_t i = 0; i < count; ++i) {
            for (u32 c = 0; c < format.channels; ++c) {
                const std::size_t at = i * format.channels + c;
                float& value = texels.data[i * 4 + c];
                if (format.unorm) {
                    // Gives the value that the stored byte stands for, not the one uploaded: 0.5
                    // went in as 128 and comes back as about 0.502. The references are fed such
                    // values, so rounding of the inputs does not count as an error of the pass.
                    value = static_cast<float>(buffer.As<u8>()[at]) / 255.0f;
                } else if (format.channel_bytes == 2) {
                    value = Fsr1Reference::HalfToFloat(buffer.As<u16>()[at]);
                } else {
                    value = buffer.As<float>()[at];
                }
            }
        }
        return texels;
    }

    // Asks the scheduler each time instead of keeping a handle, because Upload and Read call
    // Finish between the passes.
    vk::CommandBuffer Cmd() {
        return scheduler->CommandBuffer();
    }

    // Declared in order of dependence: destruction runs backwards, so the passes and the scheduler
    // go before the instance they were built from.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<UpscalerPasses> passes;
};

// Every channel of the first `channels` within tolerance x max(1, |expected|);
// the first difference is reported with its place.
void ExpectClose(const Texels& gpu, const Texels& expected, u32 channels, float tolerance,
                 const std::string& what) {
    // A fatal check, as the loop below indexes both arrays with the same i. It leaves only this
    // function, so the calling test goes on.
    ASSERT_EQ(gpu.data.size(), expected.data.size()) << what;
    for (std::size_t i = 0; i < gpu.data.size(); ++i) {
        const u32 c = static_cast<u32>(i % 4);
        if (c >= channels) {
            continue;
        }
        const float want = expected.data[i];
        const float got = gpu.data[i];
        // NaN never compares equal to itself, so a pair of NaNs has to be accepted explicitly.
        const bool equal_nan = std::isnan(want) && std::isnan(got);
        // The comparison is negated instead of written with a greater-than sign so that a NaN on
        // one side only counts as a difference. The tolerance is absolute up to magnitude 1 and
        // relative above it: at 0.001, an expected 0.2 may be off by 0.001 and an expected 3 by
        // 0.003.
        if (!equal_nan && !(std::abs(got - want) <= tolerance * std::max(1.0f, std::abs(want)))) {
            const std::size_t texel = i / 4;
            ADD_FAILURE() << what << ": texel (" << texel % gpu.width << ", "
                          << texel / gpu.width << ") channel " << c << " is " << got
                          << ", expected " << want;
            return;
        }
    }
}

// Half-float storage: 11 significant bits, and the driver may round towards
// zero, so up to one step (with a little room for single-precision noise).
constexpr float kHalfTolerance = 1.25f / 1024.0f;
// 8-bit storage: one step.
constexpr float kUnormTolerance = 1.0f / 255.0f + 1e-6f;

// ---- Merge ----


struct MergeCase {
    const char* name;
    MergeMode mode;
    // The extent handed to the pass, which may be smaller than the scene.
    vk::Extent2D upscaled;
    vk::Extent2D objects;
};

// The scene is both an input and the target of the merge. Its texels are therefore read back
// before the pass is recorded and again afterwards, and each case uploads fresh images so that no
// result carries over into the next one.
TEST_F(UpscalerPassesTest, MergeWritesTheUpscaledColourAndItsDebugViews) {
    constexpr vk::Extent2D kScene{21, 13};
    constexpr vk::Extent2D kSmall{11, 7};
    const std::array cases{
        MergeCase{"upscaled colour", MergeMode::Upscaled, kScene, kSmall},
        MergeCase{"reactive mask", MergeMode::Reactive, kScene, kSmall},
        MergeCase{"motion with objects", MergeMode::Motion, kScene, kSmall},
        MergeCase{"motion, objects of another size", MergeMode::Motion, kScene, {5, 3}},
        // The scene is larger than the upscaled image: pixels past it are
        // the scene's own, even where the 8x8 groups reach them.
        MergeCase{"upscaled smaller than the scene", MergeMode::Upscaled, {13, 9}, kSmall},
    };
    for (const MergeCase& c : cases) {
        // The upscaled colour reaches 2 while the scene stays below 1, so values above 1 have to
        // survive the merge. The mask is kept within 0 to 1 because its 8-bit format cannot hold
        // more.
        const Texels upscaled_in = Pattern(c.upscaled.width, c.upscaled.height, 0.0f, 2.0f, 1);
        const Texels scene_in = Pattern(kScene.width, kScene.height, 0.0f, 1.0f, 2);
        const Texels reactive_in = Pattern(kSmall.width, kSmall.height, 0.0f, 1.0f, 3);
        Texels motion_in = Pattern(kSmall.width, kSmall.height, -12.0f, 12.0f, 4);
        Texels objects_in = Pattern(c.objects.width, c.objects.height, 0.9f, 1.0f, 5);
        const Texture upscaled = Upload(kRgba16f, upscaled_in);
        const Texture scene = Upload(kRgba16f, scene_in);
        const Texture reactive = Upload(kR8, reactive_in);
        const Texture motion = Upload(kRg16f, motion_in);
        const Texture objects = Upload(kRgba16f, objects_in);
        // What the GPU sees after rounding to the storage formats.
        const Texels upscaled_seen = Read(upscaled), scene_seen = Read(scene),
                     reactive_seen = Read(reactive), motion_seen = Read(motion),
                     objects_seen = Read(objects);

        // The views are matched by position: upscaled, scene, reactive, motion, objects. In the
        // last case the extent is 13x9, which takes 2x2 groups of 8x8 and so reaches pixels up to
        // 15 in both directions; the scene has pixels there that must keep their values.
        passes->RecordMerge(Cmd(),
                            {*upscaled.view, *scene.view, *reactive.view, *motion.view,
                             *objects.view},
                            c.mode, c.upscaled);
        ExpectClose(Read(scene),
                    MergeReference(upscaled_seen, scene_seen, reactive_seen, motion_seen,
                                   objects_seen, c.mode, c.upscaled),
                    4, kHalfTolerance, c.name);
    }
}

// ---- Reactive mask ----

struct ReactivePixel {
    V3 before;
    V3 after;
};

// The largest channel difference is divided by the largest channel of either colour. With
// negatives raised to 0 first, that ratio cannot exceed 1. The floor of 0.001 avoids dividing zero
// by zero and damps changes in near-black pixels: 0 to 0.0005 gives 0.5 instead of 1.
float ReactiveReference(V3 before, V3 after, const Vulkan::ReactiveConstants& k) {
    before = Max(before, {});
    after = Max(after, {});
    const float change = MaxChannel(Abs(after - before)) /
                         std::max(std::max(MaxChannel(after), MaxChannel(before)), 0.001f);
    const float value = change * k.scale;
    // The threshold is tested on the scaled value and before the cap. A ratio of 0.1 falls under a
    // threshold of 0.2 at scale 1 and gives 0, but at scale 2.4 it becomes 0.24 and is kept. A
    // value equal to the threshold is kept too.
    return value < k.threshold ? 0.0f : std::min(value, k.max_value);
}

TEST_F(UpscalerPassesTest, ReactiveMaskMeasuresTheRelativeChange) {
    const std::array pixels{
        ReactivePixel{{0.5f, 0.25f, 1.0f}, {0.5f, 0.25f, 1.0f}}, // unchanged
        ReactivePixel{{1.0f, 1.0f, 1.0f}, {0.5f, 1.0f, 1.0f}},   // ratio 0.5
        ReactivePixel{{2.0f, 0.0f, 0.0f}, {1.8f, 0.0f, 0.0f}},   // ratio 0.1
        ReactivePixel{{-3.0f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.0f}},  // negatives count as 0
        ReactivePixel{{0.0f, 0.0f, 0.0f}, {0.0005f, 0.0f, 0.0f}}, // dark: ratio over 0.001
        ReactivePixel{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    };
    struct Case {
        // In the order used below: scale, upper limit, threshold.
        Vulkan::ReactiveConstants constants;
        std::array<float, pixels.size()> expected;
    };
    const std::array cases{
        Case{{1.0f, 0.9f, 0.2f}, {0.0f, 0.5f, 0.0f, 0.0f, 0.5f, 0.0f}},
        // Ratio 0.5 scaled to 1.2 is capped.
        Case{{2.4f, 0.9f, 0.2f}, {0.0f, 0.9f, 0.24f, 0.0f, 0.9f, 0.0f}},
    };
    // The pixels above, then a patterned area.
    constexpr u32 kWidth = 19, kHeight = 11;
    // The range starts below zero so that the patterned area also exercises the clamping of
    // negative channels.
    Texels opaque_in = Pattern(kWidth, kHeight, -0.5f, 3.0f, 6);
    Texels scene_in = Pattern(kWidth, kHeight, -0.5f, 3.0f, 7);
    // The hand-picked pixels replace the start of row 0, so the width has to stay at least as
    // large as their number.
    for (u32 i = 0; i < pixels.size(); ++i) {
        opaque_in.Set(static_cast<s32>(i), 0, pixels[i].before, 1.0f);
        scene_in.Set(static_cast<s32>(i), 0, pixels[i].after, 1.0f);
    }
    const Texture opaque = Upload(kRgba16f, opaque_in);
    const Texture scene = Upload(kRgba16f, scene_in);
    const Texels opaque_seen = Read(opaque), scene_seen = Read(scene);
    for (const Case& c : cases) {
        // The mask starts at 0.5, not at 0, so a pixel the pass fails to write is noticed even
        // where the expected value is 0.
        const Texture reactive = Upload(kR8, Texels(kWidth, kHeight, 0.5f));
        passes->RecordReactive(Cmd(), {*opaque.view, *scene.view, *reactive.view}, c.constants,
                               {kWidth, kHeight});
        const Texels mask = Read(reactive);
        Texels expected(kWidth, kHeight);
        for (s32 y = 0; y < static_cast<s32>(kHeight); ++y) {
            for (s32 x = 0; x < static_cast<s32>(kWidth); ++x) {
                expected.At(x, y)[0] =
                    ReactiveReference(opaque_seen.Rgb(x, y), scene_seen.Rgb(x, y), c.constants);
            }
        }
        // Checks the reference itself against results worked out by hand; otherwise an error
        // shared by the shader and the reference would go unnoticed. The margin allows for inputs
        // such as 1.8 and 0.0005, which half floats only approximate.
        for (u32 i = 0; i < pixels.size(); ++i) {
            EXPECT_NEAR(expected.At(static_cast<s32>(i), 0)[0], c.expected[i], 1e-3f)
                << "scale " << c.constants.scale << ", pixel " << i;
        }
        ExpectClose(mask, expected, 1, kUnormTolerance,
                    "reactive, scale " + std::to_string(c.constants.scale));
    }
}

// ---- Sharpening ----

// Smooth HDR shading with a soft edge (RCAS leaves noise alone), a few
// negative channels and a flat block.
Texels SharpenInput(float hi) {
    Texels in(23, 14);
    for (s32 y = 0; y < 14; ++y) {
        for (s32 x = 0; x < 23; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            // A logistic step that falls from about 1 on the left to about 0 on the right. Its
            // middle is at x = 5 in row 0 and moves 0.6 pixels to the right with each row, so the
            // edge crosses the pixel grid at a slant.
            const float edge = 1.0f / (1.0f + std::exp(2.0f * (fx - 0.6f * fy - 5.0f)));
            in.Set(x, y,
                   V3{0.3f + 0.25f * std::sin(0.9f * fx + 0.3f * fy),
                      0.35f + 0.2f * std::cos(0.6f * fy - 0.4f * fx),
                      0.25f + 0.2f * std::sin(0.5f * fx) * std::cos(0.7f * fy)} *
                       (hi * (0.3f + 0.7f * edge)),
                   1.0f);
        }
    }
    // Both outliers lie outside the flat block, so they do not disturb the check of its centre.
    in.At(3, 9)[0] = -0.5f;
    in.At(17, 11)[2] = -2.0f;
    // The block covers x 10 to 15 and y 2 to 6. The pixel checked by the test, (12, 4), has its
    // direct neighbours inside it, so sharpening finds no contrast there. The fourth channel is
    // 0.3 instead of 1, which makes a mix-up of that channel visible.
    for (s32 y = 2; y < 7; ++y) {
        for (s32 x = 10; x < 16; ++x) {
            in.Set(x, y, {0.4f, 0.7f, 0.2f}, 0.3f);
        }
    }
    return in;
}

// The strengths include zero, a negative one and several above 1. The pass and the reference both
// get the raw number, so they have to agree on how such values are treated.
TEST_F(UpscalerPassesTest, SharpenMatchesRcasBlendedByStrength) {
    struct Case {
        bool ldr;
        float hi;
        float strength;
    };
    // The reference's noise term takes the 16-bit path's approximate
    // reciprocal where the pass divides exactly; the difference stays well
    // inside the storage rounding.
    const std::array cases{
        Case{false, 4.0f, 0.0f}, Case{false, 4.0f, 0.5f}, Case{false, 4.0f, 1.0f},
        Case{false, 4.0f, 1.5f}, Case{false, 4.0f, 2.0f}, Case{false, 4.0f, 3.0f},
        Case{false, 4.0f, -1.0f}, Case{true, 1.0f, 0.75f}, Case{true, 1.0f, 2.0f},
    };
    for (const Case& c : cases) {
        // The input is stored as 32-bit floats, so only the result is rounded by its format. The
        // 23x14 size of SharpenInput is repeated in the result and in the dispatch below, and all
        // of them must change together.
        const Texture resolved = Upload(kRgba32f, SharpenInput(c.hi));
        const Texels resolved_seen = Read(resolved);
        const Format format = c.ldr ? kRgba8 : kRgba16f;
        const Texture result = Upload(format, Texels(23, 14));
        passes->RecordSharpen(Cmd(), *resolved.view, *result.view, c.ldr, c.strength, {23, 14});
        Texels expected = SharpenReference(resolved_seen, c.strength);
        // An 8-bit result cannot hold more than 1, so the reference is capped the same way before
        // the comparison.
        if (c.ldr) {
            for (float& v : expected.data) {
                v = std::min(v, 1.0f);
            }
        }
        const std::string what = std::string(c.ldr ? "8-bit" : "HDR") + ", strength " +
                                 std::to_string(c.strength);
        const float tolerance = c.ldr ? kUnormTolerance : kHalfTolerance;
        const Texels gpu = Read(result);
        ExpectClose(gpu, expected, 4, tolerance, what);
        // Inside the flat block the centre stays as it was.
        EXPECT_NEAR(gpu.At(12, 4)[0], 0.4f, tolerance) << what;
        EXPECT_NEAR(gpu.At(12, 4)[1], 0.7f, tolerance) << what;
        EXPECT_NEAR(gpu.At(12, 4)[2], 0.2f, tolerance) << what;
    }
}

// ---- TAA ----

// Depth in bands: sky (1), a far and a near surface; history depths agree
// with them except in a band that shows another surface.
Texels BandedDepth(u32 width, u32 height, bool history) {
    Texels depth(width, height);
    for (s32 y = 0; y < static_cast<s32>(height); ++y) {
        for (s32 x = 0; x < static_cast<s32>(width); ++x) {
            // Columns 0 to 5 are sky, 6 to 12 the far surface and the rest the near one.
            float d = x < 6 ? 1.0f : x < 13 ? 0.6f : 0.3f;
            // Rows 4 and 5 of the history get 0.45 across the full width. This equals none of the
            // three depths, so there the history disagrees with the current depth in each band.
            if (history && y >= 4 && y < 6) {
                d = 0.45f;
            }
            depth.At(x, y)[0] = d;
        }
    }
    return depth;
}

struct TaaCase {
    const char* name;
    std::array<float, 2> motion;
    u32 reset;
    // Low bits select the diagnostics output and the bits from 8 up switch variants on. The shift
    // binds tighter than the OR, so 2 | 2u << 8 is 514: diagnostics 2 with the variant that the
    // YCoCg case sets.
    u32 mode;
    std::array<float, 4> previous_z;
    bool shows_current; // the colour of the reset run, no history
};

TEST_F(UpscalerPassesTest, TaaBlendsTheReprojectedHistory) {
    constexpr u32 kWidth = 21, kHeight = 11;
    constexpr std::array<float, 4> kStill{0.0f, 0.0f, 1.0f, 0.0f};
    constexpr std::array<float, 4> kMoved{0.05f, -0.05f, 1.0f, 0.2f};
    // The reset case has to stay first among those that show the current colour, because its
    // result becomes the yardstick for the others. A motion of -30 exceeds the width of 21, so it
    // leads each pixel out of the image whichever way it is applied. The 0x1E cases set four
    // variant bits and leave out the one used by the tonemapped case.
    const std::array cases{
        TaaCase{"reset", {0.5f, -0.25f}, 1, 0, kStill, true},
        TaaCase{"clamped history", {0.5f, -0.25f}, 0, 0, kStill, false},
        TaaCase{"fast motion", {-3.75f, 2.5f}, 0, 0, kStill, false},
        TaaCase{"moved camera", {0.5f, -0.25f}, 0, 0, kMoved, false},
        TaaCase{"moved camera, strict depth", {0.5f, -0.25f}, 0, 16u << 8, kMoved, false},
        TaaCase{"tonemapped blend", {1.25f, 0.75f}, 0, 1u << 8, kStill, false},
        TaaCase{"YCoCg clip", {1.25f, 0.75f}, 0, 2u << 8, kStill, false},
        TaaCase{"variance box, Gaussian current", {-2.5f, 1.5f}, 0, 0x1Eu << 8, kStill, false},
        TaaCase{"every variant", {0.25f, 0.5f}, 0, 0x1Fu << 8, kMoved, false},
        TaaCase{"motion out of the image", {-30.0f, 0.0f}, 0, 0, kStill, true},
        TaaCase{"NaN motion", {kNaN, 0.0f}, 0, 0, kStill, true},
        TaaCase{"diagnostics 1", {0.5f, -0.25f}, 0, 1, kStill, false},
        TaaCase{"diagnostics 2", {0.5f, -0.25f}, 0, 2 | 2u << 8, kStill, true},
        TaaCase{"diagnostics 3", {0.5f, -0.25f}, 0, 3 | 2u << 8, kStill, false},
    };
    Texels color_in = Pattern(kWidth, kHeight, 0.0f, 3.0f, 9);
    // One infinite and one NaN channel check that the pass and the reference treat broken input
    // colours alike.
    color_in.At(9, 3)[1] = kInf;
    color_in.At(16, 8)[0] = kNaN;
    const Texture color = Upload(kRgba16f, color_in);
    const Texture depth = Upload(kR32f, BandedDepth(kWidth, kHeight, false));
    Texels history_in = Pattern(kWidth, kHeight, 0.0f, 3.0f, 10);
    const Texels history_depth = BandedDepth(kWidth, kHeight, true);
    // The history keeps its depth in the fourth channel, so the noise that Pattern put there is
    // replaced.
    for (std::size_t i = 0; i < history_in.data.size(); i += 4) {
        history_in.data[i + 3] = history_depth.data[i];
    }
    const Texture history = Upload(kRgba32f, history_in);
    const Texels color_seen = Read(color), depth_seen = Read(depth), history_seen = Read(history);
    // Filled by the first case that shows the current colour and kept for the rest of the loop.
    std::optional<Texels> reset_result;

    for (const TaaCase& c : cases) {
        Texels motion_in(kWidth, kHeight);
        // The motion is the same for the whole image. The finite values in the table are exact in
        // half floats, so storing them does not change them.
        for (std::size_t i = 0; i < motion_in.data.size(); i += 4) {
            motion_in.data[i] = c.motion[0];
            motion_in.data[i + 1] = c.motion[1];
        }
        const Texture motion = Upload(kRg16f, motion_in);
        const Texture result = Upload(kRgba16f, Texels(kWidth, kHeight));
        const Texture next_history = Upload(kRgba32f, Texels(kWidth, kHeight));
        const Texture diagnostic = Upload(kRgba16f, Texels(kWidth, kHeight));
        const Vulkan::TaaConstants constants{
            .jitter = {0.3f, -0.2f},
            .reset_history = c.reset,
            .mode = c.mode,
            .proj = {1.0f, 1.0f, 1.0f, -1.0f},
            .prev_proj = {1.0f, 1.0f, 1.0f, -1.0f},
            .previous_z = c.previous_z,
        };
        // Four inputs come first, then the three outputs, matched by position. The outputs are new
        // and zeroed for each case, while colour, depth and history are only read and can be
        // shared.
        passes->RecordTaa(Cmd(),
                          {*color.view, *depth.view, *motion.view, *history.view, *result.view,
                           *next_history.view, *diagnostic.view},
                          constants, {kWidth, kHeight});

        const Texels motion_seen = Read(motion);
        TaaOutputs expected{Texels(kWidth, kHeight), Texels(kWidth, kHeight),
                            Texels(kWidth, kHeight)};
        // The reference gets the texels read back from the GPU and the very same constants, so
        // what remains is the difference in arithmetic and in the rounding of the outputs.
        const TaaReference reference({color_seen, depth_seen, motion_seen, history_seen},
                                     constants);
        for (s32 y = 0; y < static_cast<s32>(kHeight); ++y) {
            for (s32 x = 0; x < static_cast<s32>(kWidth); ++x) {
                reference.Pixel(x, y, expected);
            }
        }
        const Texels gpu_result = Read(result);
        ExpectClose(gpu_result, expected.result, 4, kHalfTolerance,
                    std::string(c.name) + ": result");
        // With zero tolerance the colour must equal the reset result exactly: where history is not
        // to be shown, not even a trace of it may be blended in. The fourth channel is left out of
        // this comparison.
        if (c.shows_current) {
            if (!reset_result) {
                reset_result = gpu_result;
            }
            ExpectClose(gpu_result, *reset_result, 3, 0.0f,
                        std::string(c.name) + ": the current colour alone");
        }
        // The next history is stored as 32-bit floats, so it is held to a tighter limit than the
        // half-float outputs. All four channels are compared, which includes the depth handed to
        // the next frame.
        ExpectClose(Read(next_history), expected.next_history, 4, 1e-4f,
                    std::string(c.name) + ": next history");
        ExpectClose(Read(diagnostic), expected.diagnostic, 4, kHalfTolerance,
                    std::string(c.name) + ": diagnostic");
    }
}

} // namespace UpscalerPassesTests
