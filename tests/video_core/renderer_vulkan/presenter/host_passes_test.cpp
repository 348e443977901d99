// The FSR 1 pass against a CPU EASU/RCAS reference written from the published
// algorithm, and the post-processing pass's transfer functions, on lavapipe.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

namespace {

using Fsr1Reference::Easu;
using Fsr1Reference::EasuPixel;
using Fsr1Reference::HalfToFloat;
using Fsr1Reference::Luma2;
using Fsr1Reference::Picture;
using Fsr1Reference::Rcas;
using Fsr1Reference::RcpLow;
using Fsr1Reference::Rgb;
using Fsr1Reference::RsqLow;
using Fsr1Reference::Saturate;
using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;

// Squares the colour channels and leaves alpha alone, as the HDR comparison expects. It works on
// its own copy of the picture.
Picture Squared(Picture picture) {
    for (std::size_t i = 0; i < picture.texels.size(); ++i) {
        if (i % 4 != 3) {
            picture.texels[i] *= picture.texels[i];
        }
    }
    return picture;
}

// ---- Pictures with edges and gradients ----

Picture EdgesAndGradients(u32 width, u32 height) {
    // Each channel exercises something else, and all values stay within 0 to 1. Width and height
    // must be at least 2, because the gradients divide by width - 1 and height - 1.
    Picture picture{width, height, std::vector<float>(std::size_t{width} * height * 4)};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            float* t = &picture.texels[(std::size_t{y} * width + x) * 4];
            const float u = static_cast<float>(x) / static_cast<float>(width - 1);
            const float v = static_cast<float>(y) / static_cast<float>(height - 1);
            // A slanted edge in whole numbers: in a 64 x 36 picture, row 0 is bright from x = 1
            // and row 18 from x = 22.
            const bool diagonal = x * height > y * width * 2 / 3 + width / 4;
            // Bars seven pixels wide, repeating every 21 pixels in the lower half: columns 0 to 6,
            // 21 to 27 and so on.
            const bool bar = (x / 7) % 3 == 0 && y > height / 2;
            t[0] = diagonal ? 0.9f : 0.1f + 0.3f * u;
            t[1] = bar ? 1.0f : v;
            // Two gradients with a checkerboard of 4 x 4 squares on top, at most 0.95 in total.
            t[2] = 0.5f * u + 0.25f * v + (((x ^ y) & 4) != 0 ? 0.2f : 0.0f);
            t[3] = 1.0f;
        }
    }
    return picture;
}


// ---- Device side ----

class HostPassTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
    }
    // Completes the recorded work before the scheduler and the instance are destroyed.
    void TearDown() override {
        scheduler->Finish();
    }

    // The view is declared after the image, so it is destroyed before the image it refers to.
    struct Texture {
        std::unique_ptr<VideoCore::UniqueImage> image;
        vk::UniqueImageView view;
    };

    // Creates one mip level and one layer in an undefined layout, so the caller has to transition
    // the image before its first use.
    Texture MakeTexture(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage) {
        Texture texture{std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                                 instance->GetAllocator()),
                        {}};
        texture.image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = usage,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        texture.view = instance->GetDevice()
                           .createImageViewUnique(vk::ImageViewCreateInfo{
                               .image = texture.image->image,
                               .viewType = vk::ImageViewType::e2D,
                               .format = format,
                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                           })
                           .value;
        return texture;
    }

    static void Barrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::PipelineStageFlags2 src,
                        vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst,
                        vk::AccessFlags2 dst_access, vk::ImageLayout from, vk::ImageLayout to) {
        // Covers the single mip level and layer that MakeTexture creates. Passing eUndefined as
        // the old layout lets the driver discard the contents, which is fine only before a full
        // overwrite.
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = src,
            .srcAccessMask = src_access,
            .dstStageMask = dst,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    // A sampled RGBA32F picture, left in SHADER_READ_ONLY_OPTIMAL.
    Texture Upload(const Picture& picture) {
        Texture texture = MakeTexture(vk::Format::eR32G32B32A32Sfloat, picture.width,
                                      picture.height,
                                      vk::ImageUsageFlagBits::eSampled |
                                          vk::ImageUsageFlagBits::eTransferDst);
        // Four bytes per float: a 4 x 4 picture has 64 floats and takes 256 bytes.
        auto staging = std::make_shared<VulkanTest::HostBuffer>(*instance,
                                                                picture.texels.size() * 4);
        std::memcpy(staging->Mapped(), picture.texels.data(), picture.texels.size() * 4);
        // Makes the written bytes visible to the device even when the memory isn't host coherent.
        staging->Flush(0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        Barrier(cmdbuf, texture.image->image, vk::PipelineStageFlagBits2::eNone, {},
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(
            staging->Handle(), texture.image->image, vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {picture.width, picture.height, 1}});
        // The destination covers all commands, so that both a compute and a fragment pass can
        // sample the picture without a barrier of their own.
        Barrier(cmdbuf, texture.image->image, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal);
        // The staging buffer is released on return, so the copy has to be done by then.
        scheduler->Finish();
        return texture;
    }

    // Reads an image in the layout given, after work of the given stage and access.
    std::vector<float> Read(vk::Image image, vk::Format format, u32 width, u32 height,
                            vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                            vk::AccessFlags2 access) {
        // Handles just two formats: four halves in 8 bytes, and otherwise four floats in 16 bytes
        // per texel.
        const bool half = format == vk::Format::eR16G16B16A16Sfloat;
        const std::size_t texel_bytes = half ? 8 : 16;
        VulkanTest::HostBuffer buffer(*instance, std::size_t{width} * height * texel_bytes);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // Stage and access name the last writer or reader, which the copy must wait for. The image
        // stays in TRANSFER_SRC_OPTIMAL afterwards; it is not moved back.
        Barrier(cmdbuf, image, stage, access, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead, layout, vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(
            image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {width, height, 1}});
        // The buffer holds the texels only once the copy has run, so this has to come before the
        // loop reads it.
        scheduler->Finish();
        std::vector<float> texels(std::size_t{width} * height * 4);
        for (std::size_t i = 0; i < texels.size(); ++i) {
            if (half) {
                // Decodes halves with the reference's own helper, so all comparisons take place in
                // floats.
                texels[i] = HalfToFloat(buffer.As<u16>()[i]);
            } else {
                texels[i] = buffer.As<float>()[i];
            }
        }
        return texels;
    }

    // Runs the pass and reads what it returned.
    std::vector<float> RunFsr(FsrPass& pass, const Picture& input, vk::Extent2D output,
                              FsrPass::Settings settings, bool hdr) {
        // Has to live until Read has finished the scheduler, because the commands recorded by
        // Render sample it.
        const Texture source = Upload(input);
        const vk::ImageView result = pass.Render(scheduler->CommandBuffer(), *source.view,
                                                 {input.width, input.height}, output, settings,
                                                 hdr, {});
        // Getting the source view back would mean that the pass declined to run, and the image
        // read next would not be the result of this input.
        EXPECT_NE(result, *source.view);
        return Read(pass.GetLastOutputImage(), vk::Format::eR16G16B16A16Sfloat, output.width,
                    output.height, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead);
    }

    // Declared before the scheduler so that it is destroyed after it.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

// The worst value catches single wrong pixels; the mean catches small errors spread over the
// picture.
struct Deviation {
    float worst = 0.0f;
    double mean = 0.0;
};

// Compares all four channels, so a wrong alpha counts too. The GPU data must not be empty, as the
// mean divides by its size, and the reference must be at least as long.
Deviation Compare(const std::vector<float>& gpu, const Picture& reference) {
    Deviation deviation;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        const float difference = std::abs(gpu[i] - reference.texels[i]);
        deviation.worst = std::max(deviation.worst, difference);
        deviation.mean += difference;
    }
    deviation.mean /= static_cast<double>(gpu.size());
    return deviation;
}

// The GPU computes in half precision: at strong edges the normalised
// Lanczos weights (negative lobes included) and the sharpening lobe magnify
// the rounding of single texels to a few hundredths, while the mean stays at
// the half-precision step near 1.0. A wrong tap, constant or remap moves the
// mean by far more.
constexpr float kWorstTolerance = 1.0f / 16.0f;
// About 0.002, which is four steps of a half just below 1.0.
constexpr double kMeanTolerance = 1.0 / 512.0;

TEST_F(HostPassTest, EasuMatchesTheReferenceOnEdgesAndGradients) {
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 2);
    const Picture input = EdgesAndGradients(64, 36);
    // Enlarges by 1.5 on both axes. The settings are upscaling, sharpening and attenuation; with
    // sharpening off, the reference has no use for the 0.25.
    const std::vector<float> gpu = RunFsr(pass, input, {96, 54}, {true, false, 0.25f}, false);
    const Deviation deviation = Compare(gpu, Easu(input, 96, 54));
    EXPECT_LT(deviation.worst, kWorstTolerance);
    EXPECT_LT(deviation.mean, kMeanTolerance);
    // A pass that ran leaves 1 here; the run rules below check both values.
    EXPECT_EQ(DebugStateInstance[0], 1);
}

TEST_F(HostPassTest, EasuThenRcasMatchesTheReference) {
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 2);
    const Picture input = EdgesAndGradients(60, 34);
    // The two axes scale by slightly different factors, 128/60 and 72/34, so mixing them up would
    // shift the result. An attenuation of 0.5 means a sharpness of about 0.707.
    const std::vector<float> gpu = RunFsr(pass, input, {128, 72}, {true, true, 0.5f}, false);
    const Deviation deviation = Compare(gpu, Rcas(Easu(input, 128, 72), 0.5f));
    EXPECT_LT(deviation.worst, kWorstTolerance);
    EXPECT_LT(deviation.mean, kMeanTolerance);
}

// Equal sizes with sharpening on: EASU at scale one, then RCAS.
TEST_F(HostPassTest, SharpeningAtEqualSizes) {
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 1);
    const Picture input = EdgesAndGradients(48, 32);
    // Upscaling is switched off, yet the reference still goes through Easu: at scale one each
    // output pixel falls exactly on an input texel, but near edges its neighbours can still get
    // weight. Attenuation 0 asks for full sharpness.
    const std::vector<float> gpu = RunFsr(pass, input, {48, 32}, {false, true, 0.0f}, false);
    const Deviation deviation = Compare(gpu, Rcas(Easu(input, 48, 32), 0.0f));
    EXPECT_LT(deviation.worst, kWorstTolerance);
    EXPECT_LT(deviation.mean, kMeanTolerance);
}

// The HDR flag squares the last stage's result: EASU's when it writes the
// output, RCAS's when sharpening follows.
TEST_F(HostPassTest, HdrSquaresTheLastStage) {
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 2);
    const Picture input = EdgesAndGradients(40, 24);
    // The same pass object serves both runs, so the second also checks that changed settings take
    // effect at unchanged sizes.
    Deviation deviation =
        Compare(RunFsr(pass, input, {80, 48}, {true, false, 0.25f}, true), Squared(Easu(input, 80, 48)));
    EXPECT_LT(deviation.worst, kWorstTolerance);
    // Sharpening isn't linear, so squaring before it would give another picture; the reference
    // squares last.
    deviation = Compare(RunFsr(pass, input, {80, 48}, {true, true, 0.25f}, true),
                        Squared(Rcas(Easu(input, 80, 48), 0.25f)));
    EXPECT_LT(deviation.worst, kWorstTolerance);
    EXPECT_LT(deviation.mean, kMeanTolerance);
}

// 1921x1081 takes 121 x 68 workgroups; the partial last tile writes only
// the pixels inside the image, and they are right.
TEST_F(HostPassTest, OddOutputSizeCoversTheLastRowAndColumn) {
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 1);
    const Picture input = EdgesAndGradients(1280, 720);
    const std::vector<float> gpu = RunFsr(pass, input, {1921, 1081}, {true, false, 0.25f}, false);
    float worst = 0.0f;
    // Checks sample points, since the output has over two million pixels. Row 1072 is 67 * 16,
    // where the last row of tiles starts, and column 1920 is 120 * 16, the single column inside
    // the last tile.
    for (const u32 y : {0u, 1u, 539u, 1072u, 1079u, 1080u}) {
        for (const u32 x : {0u, 1u, 960u, 1919u, 1920u}) {
            const Rgb c = EasuPixel(input, x, y, 1921, 1081);
            // Widened before the multiplication, as for every texel index here.
            const float* t = &gpu[(std::size_t{y} * 1921 + x) * 4];
            worst = std::max({worst, std::abs(t[0] - c.r), std::abs(t[1] - c.g),
                              std::abs(t[2] - c.b), std::abs(t[3] - 1.0f)});
        }
    }
    EXPECT_LT(worst, kWorstTolerance);
}

// Upscaling needs its switch and an output larger on both axes; equal sizes run when sharpening is
// on. A smaller output, or one that grows on a single axis, hands the input view back even with
// sharpening on.
TEST_F(HostPassTest, RunRules) {
    struct Case {
        vk::Extent2D input;
        vk::Extent2D output;
        bool upscale;
        bool sharpen;
        bool runs;
    };
    const std::vector<Case> cases{
        {{1280, 720}, {1920, 1080}, true, false, true},
        {{1280, 720}, {1920, 1080}, true, true, true},
        {{1920, 1080}, {1920, 1080}, false, true, true},
        {{1920, 1080}, {1920, 1080}, true, false, false},
        {{1920, 1080}, {1280, 720}, true, true, false},
        {{1280, 1080}, {1920, 1080}, true, false, false},
        {{1920, 720}, {1920, 1080}, true, true, false},
        {{1280, 720}, {1920, 1080}, false, true, false},
    };
    FsrPass pass;
    pass.Create(instance->GetDevice(), instance->GetAllocator(), 2);
    // One tiny picture serves every case: the sizes come from the arguments, and no resulting
    // pixels are read.
    const Texture input = Upload(EdgesAndGradients(4, 4));
    for (const Case& test : cases) {
        // Starts from the opposite of the expected value, so a case passes only if Render writes
        // the state itself, also when it doesn't run.
        DebugStateInstance[0] = test.runs ? 0 : 1;
        const vk::ImageView result =
            pass.Render(scheduler->CommandBuffer(), *input.view, test.input, test.output,
                        {test.upscale, test.sharpen, 0.25f}, false, {});
        EXPECT_EQ(result == *input.view, !test.runs)
            << test.input.width << "x" << test.input.height << " to " << test.output.width << "x"
            << test.output.height;
        EXPECT_EQ(DebugStateInstance[0], test.runs ? 1 : 0);
        scheduler->Finish();
    }
}

TEST(FsrConstants, EasuAndRcas) {
    const FsrPass::Constants easu =
        FsrPass::EasuConstants({1280, 720}, {1920, 1080}, {}, 1);
    // The constants are floats stored as integer bits, hence the casts. The scale here is 2/3.
    EXPECT_FLOAT_EQ(std::bit_cast<float>(easu.const0[0]), 1280.0f / 1920.0f);
    // The offset is half the scale minus a half, about -0.167, which is EasuPixel's centre mapping
    // with the pixel index factored out.
    EXPECT_FLOAT_EQ(std::bit_cast<float>(easu.const0[2]), 1280.0f * 0.5f / 1920.0f - 0.5f);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(easu.const1[3]), -1.0f / 720.0f);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(easu.const2[0]), -1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(easu.const3[1]), 4.0f / 720.0f);
    EXPECT_EQ(easu.sample[0], 1u);
    // The source size, when given, decides the texel steps.
    const FsrPass::Constants cropped =
        FsrPass::EasuConstants({1280, 720}, {1920, 1080}, {2048, 1024}, 0);
    // The texel step follows the 2048 wide source, while the scale still follows the 1280 wide
    // input.
    EXPECT_FLOAT_EQ(std::bit_cast<float>(cropped.const1[0]), 1.0f / 2048.0f);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(cropped.const0[0]), 1280.0f / 1920.0f);

    const FsrPass::Constants rcas = FsrPass::RcasConstants(0.25f, 0);
    // This is 2^-0.25, the sharpness that Rcas derives from the same attenuation.
    EXPECT_NEAR(std::bit_cast<float>(rcas.const0[0]), 0.8409f, 1e-4f);
    // The same sharpness as a half, 0x3ABA or about 0.8408, packed into both halves of the word.
    // For attenuation 0 it is 0x3C00, which is 1.0.
    EXPECT_EQ(rcas.const0[1], 0x3ABA3ABAu);
    EXPECT_EQ(FsrPass::RcasConstants(0.0f, 1).const0[1], 0x3C003C00u);
    EXPECT_EQ(FsrPass::RcasConstants(0.0f, 1).sample[0], 1u);
}

TEST(FsrConstants, SharpeningAttenuationFromStrength) {
    struct Case {
        s32 strength;
        float attenuation;
    };
    // Within 0 to 100 the attenuation is (100 - strength) / 50, so 75 gives 0.5. Values outside
    // aren't clamped to the nearest end: 150 and -5 both give 0.5, the same as 75.
    for (const Case& test : {Case{0, 2.0f}, Case{75, 0.5f}, Case{100, 0.0f}, Case{150, 0.5f},
                             Case{-5, 0.5f}, Case{50, 1.0f}}) {
        EXPECT_FLOAT_EQ(Vulkan::HostPasses::SharpeningAttenuation(test.strength),
                        test.attenuation)
            << test.strength;
    }
}

// ---- Post-processing ----

float Encode(float c, float gamma) {
    // With gamma 1 this is the sRGB curve with exponent 1/2.4. Gamma divides the linear segment
    // and changes the exponent, so it must be neither 0 nor 3.4.
    return c < 0.0031308f ? c * 12.92f / gamma : 1.055f * std::pow(c, 1.0f / (3.4f - gamma)) - 0.055f;
}

class PostProcessingTest : public HostPassTest {
protected:
    // Runs the pass from a picture of one colour into a frame of the size given.
    std::array<float, 4> Run(const std::array<float, 4>& color, PostProcessingPass::Settings settings,
                             u32 frame_width = 8, u32 frame_height = 6) {
        // All sixteen texels are the same, so the expected colour doesn't depend on the frame size
        // or on how the pass samples.
        Picture picture{4, 4, {}};
        for (int i = 0; i < 16; ++i) {
            picture.texels.insert(picture.texels.end(), color.begin(), color.end());
        }
        const Texture source = Upload(picture);
        const Texture target =
            MakeTexture(vk::Format::eR32G32B32A32Sfloat, frame_width, frame_height,
                        vk::ImageUsageFlagBits::eColorAttachment |
                            vk::ImageUsageFlagBits::eTransferSrc);
        // Refers to the target's image and view by handle; the texture above keeps owning them.
        Vulkan::Frame frame{.width = frame_width,
                            .height = frame_height,
                            .image = target.image->image,
                            .image_view = *target.view};
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // The pass gets the frame as a colour attachment. Its old contents are dropped, so a pixel
        // that the pass skipped would not hold the expected colour by design.
        Barrier(cmdbuf, frame.image, vk::PipelineStageFlagBits2::eNone, {},
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmdbuf, *source.view, {4, 4}, frame, settings);
        // The frame is read from the GENERAL layout, so the pass has to leave it there when it is
        // done.
        const std::vector<float> texels =
            Read(frame.image, vk::Format::eR32G32B32A32Sfloat, frame_width, frame_height,
                 vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite);
        // Every pixel of the frame is written alike.
        for (std::size_t i = 4; i < texels.size(); ++i) {
            // Starts at the second pixel and compares each channel with that of the first, exactly
            // and without tolerance.
            EXPECT_EQ(texels[i], texels[i % 4]) << i;
        }
        return {texels[0], texels[1], texels[2], texels[3]};
    }

    // The base set-up has to come first, because it creates the instance whose device the pass
    // needs.
    void SetUp() override {
        HostPassTest::SetUp();
        pass.Create(instance->GetDevice(), vk::Format::eR32G32B32A32Sfloat);
    }

    // As a member of the derived class it is destroyed before the instance in the base class.
    PostProcessingPass pass;
};

TEST_F(PostProcessingTest, SrgbEncoding) {
    // Covers both branches at gamma 1: 0.002 lies below 0.0031308 and is just multiplied by 12.92,
    // while 0.5 takes the power curve. Alpha is passed on unencoded.
    const auto out = Run({0.5f, 0.002f, 1.0f, 0.25f}, {1.0f, 0, 0});
    EXPECT_NEAR(out[0], 0.7354f, 1e-4f);
    EXPECT_NEAR(out[1], 0.02584f, 1e-5f);
    EXPECT_NEAR(out[2], 1.0f, 1e-5f);
    EXPECT_EQ(out[3], 0.25f);
}

TEST_F(PostProcessingTest, GammaChangesExponentAndLinearSegment) {
    // The exponents become 1/1.4 and 1/3.3, and 0.002 on the linear segment becomes 0.01292 and
    // 0.2584.
    for (const float gamma : {2.0f, 0.1f}) {
        const auto out = Run({0.5f, 0.002f, 0.2f, 0.75f}, {gamma, 0, 0});
        EXPECT_NEAR(out[0], Encode(0.5f, gamma), 1e-5f) << gamma;
        EXPECT_NEAR(out[1], 0.002f * 12.92f / gamma, 1e-6f) << gamma;
        EXPECT_NEAR(out[2], 1.055f * std::pow(0.2f, 1.0f / (3.4f - gamma)) - 0.055f, 1e-5f);
        EXPECT_EQ(out[3], 0.75f);
    }
}

TEST_F(PostProcessingTest, SrgbInputRoundTrips) {
    // The last setting makes the pass decode its input as sRGB, and encoding at gamma 1 undoes
    // that. 0.01 stays on the linear segment both ways. The 3 x 9 frame is narrower and taller
    // than the source.
    const auto out = Run({0.5f, 0.01f, 0.9f, 0.5f}, {1.0f, 0, 1}, 3, 9);
    EXPECT_NEAR(out[0], 0.5f, 1e-5f);
    EXPECT_NEAR(out[1], 0.01f, 1e-6f);
    EXPECT_NEAR(out[2], 0.9f, 1e-5f);
    EXPECT_EQ(out[3], 0.5f);
}

TEST_F(PostProcessingTest, HdrCopiesWhateverTheOtherSettingsSay) {
    const std::array<float, 4> color{0.5f, 0.002f, 0.3f, 0.125f};
    // Gamma 2 and sRGB decoding would both change these values, so exact equality shows that HDR
    // bypasses them.
    EXPECT_EQ(Run(color, {2.0f, 1, 1}, 16, 2), color);
}

} // namespace
