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

#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"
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

struct V3 {
    float x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, V3 b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
V3 operator*(V3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
V3 operator/(V3 a, V3 b) {
    return {a.x / b.x, a.y / b.y, a.z / b.z};
}
V3 operator/(V3 a, float s) {
    return {a.x / s, a.y / s, a.z / s};
}
V3 Min(V3 a, V3 b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
V3 Max(V3 a, V3 b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}
V3 Clamp(V3 v, V3 lo, V3 hi) {
    return Min(Max(v, lo), hi);
}
V3 Abs(V3 v) {
    return {std::abs(v.x), std::abs(v.y), std::abs(v.z)};
}
V3 Mix(V3 a, V3 b, float t) {
    return a + (b - a) * t;
}
float Dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
float MaxChannel(V3 v) {
    return std::max({v.x, v.y, v.z});
}
bool Finite(V3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// An RGBA image in 32-bit floats, row by row.
struct Texels {
    u32 width = 0;
    u32 height = 0;
    std::vector<float> data;

    Texels(u32 w, u32 h, float fill = 0.0f)
        : width{w}, height{h}, data(std::size_t{w} * h * 4, fill) {}

    float* At(s32 x, s32 y) {
        return &data[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
    }
    const float* At(s32 x, s32 y) const {
        return &data[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
    }
    // The texel at the coordinates clamped to the image.
    const float* Clamped(s32 x, s32 y) const {
        return At(std::clamp<s32>(x, 0, static_cast<s32>(width) - 1),
                  std::clamp<s32>(y, 0, static_cast<s32>(height) - 1));
    }
    V3 Rgb(s32 x, s32 y) const {
        const float* t = At(x, y);
        return {t[0], t[1], t[2]};
    }
    void Set(s32 x, s32 y, V3 rgb, float a) {
        float* t = At(x, y);
        t[0] = rgb.x, t[1] = rgb.y, t[2] = rgb.z, t[3] = a;
    }
};

// A repeatable pattern: hashed noise in [lo, hi] with a bright diagonal edge.
Texels Pattern(u32 width, u32 height, float lo, float hi, u32 seed) {
    Texels image(width, height);
    u32 state = seed * 747796405u + 2891336453u;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    };
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            float* t = image.At(static_cast<s32>(x), static_cast<s32>(y));
            const bool edge = x * 2 > y * 3 + 4;
            for (u32 c = 0; c < 4; ++c) {
                t[c] = lo + (hi - lo) * (edge && c == 1 ? 0.9f + 0.1f * next() : next());
            }
        }
    }
    return image;
}

// ---- Device side ----

struct Format {
    vk::Format format;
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

struct Texture {
    Format format;
    u32 width;
    u32 height;
    std::unique_ptr<VideoCore::UniqueImage> image;
    vk::UniqueImageView view;
};

class UpscalerPassesTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
        passes = std::make_unique<UpscalerPasses>(instance->GetDevice());
    }
    void TearDown() override {
        scheduler->Finish();
    }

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
        auto staging = std::make_unique<VulkanTest::HostBuffer>(
            *instance, count * format.channels * format.channel_bytes);
        for (std::size_t i = 0; i < count; ++i) {
            for (u32 c = 0; c < format.channels; ++c) {
                const float value = texels.data[i * 4 + c];
                const std::size_t at = i * format.channels + c;
                if (format.unorm) {
                    staging->As<u8>()[at] =
                        static_cast<u8>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
                } else if (format.channel_bytes == 2) {
                    staging->As<u16>()[at] = Fsr1Reference::ToHalf(value);
                } else {
                    staging->As<float>()[at] = value;
                }
            }
        }
        staging->Flush(0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(
            staging->Handle(), texture.image->image, vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {texels.width, texels.height, 1}});
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        scheduler->Finish();
        return texture;
    }

    // Waits for the recorded passes and reads the texture back (missing
    // channels read as 0).
    Texels Read(const Texture& texture) {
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
        ImageBarrier(texture, vk::PipelineStageFlagBits2::eCopy, {},
                     vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
        scheduler->Finish();
        Texels texels(texture.width, texture.height);
        for (std::size_t i = 0; i < count; ++i) {
            for (u32 c = 0; c < format.channels; ++c) {
                const std::size_t at = i * format.channels + c;
                float& value = texels.data[i * 4 + c];
                if (format.unorm) {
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

    vk::CommandBuffer Cmd() {
        return scheduler->CommandBuffer();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<UpscalerPasses> passes;
};

// Every channel of the first `channels` within tolerance x max(1, |expected|);
// the first difference is reported with its place.
void ExpectClose(const Texels& gpu, const Texels& expected, u32 channels, float tolerance,
                 const std::string& what) {
    ASSERT_EQ(gpu.data.size(), expected.data.size()) << what;
    for (std::size_t i = 0; i < gpu.data.size(); ++i) {
        const u32 c = static_cast<u32>(i % 4);
        if (c >= channels) {
            continue;
        }
        const float want = expected.data[i];
        const float got = gpu.data[i];
        const bool equal_nan = std::isnan(want) && std::isnan(got);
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

// The texel of a smaller image that covers scene pixel p (integer arithmetic).
s32 Covering(s32 p, u32 scene, u32 size) {
    return std::min(p * static_cast<s32>(size) / static_cast<s32>(scene),
                    static_cast<s32>(size) - 1);
}

Texels MergeReference(const Texels& upscaled, const Texels& scene, const Texels& reactive,
                      const Texels& motion, const Texels& objects, MergeMode mode,
                      vk::Extent2D extent) {
    Texels out = scene;
    for (s32 y = 0; y < static_cast<s32>(std::min(extent.height, scene.height)); ++y) {
        for (s32 x = 0; x < static_cast<s32>(std::min(extent.width, scene.width)); ++x) {
            if (x >= static_cast<s32>(upscaled.width) || y >= static_cast<s32>(upscaled.height)) {
                continue;
            }
            V3 colour = upscaled.Rgb(x, y);
            if (mode == MergeMode::Reactive) {
                const float mask = reactive.At(Covering(x, scene.width, reactive.width),
                                               Covering(y, scene.height, reactive.height))[0];
                colour = Mix(colour * 0.25f, V3{4.0f, 0.0f, 0.0f}, mask);
            } else if (mode == MergeMode::Motion) {
                const s32 sx = Covering(x, scene.width, motion.width);
                const s32 sy = Covering(y, scene.height, motion.height);
                const float* mv = motion.At(sx, sy);
                const bool object = objects.width == motion.width &&
                                    objects.height == motion.height &&
                                    objects.At(sx, sy)[2] > 0.99f;
                const float luma = Dot(Min(colour, V3{1, 1, 1}), V3{0.3f, 0.6f, 0.1f});
                colour = V3{luma, luma, luma} * 0.3f +
                         V3{std::clamp(std::abs(mv[0]) / 8.0f, 0.0f, 1.0f),
                            std::clamp(std::abs(mv[1]) / 8.0f, 0.0f, 1.0f), object ? 0.6f : 0.0f};
            }
            out.Set(x, y, colour, scene.At(x, y)[3]);
        }
    }
    return out;
}

struct MergeCase {
    const char* name;
    MergeMode mode;
    vk::Extent2D upscaled;
    vk::Extent2D objects;
};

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

float ReactiveReference(V3 before, V3 after, const Vulkan::ReactiveConstants& k) {
    before = Max(before, {});
    after = Max(after, {});
    const float change = MaxChannel(Abs(after - before)) /
                         std::max(std::max(MaxChannel(after), MaxChannel(before)), 0.001f);
    const float value = change * k.scale;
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
    Texels opaque_in = Pattern(kWidth, kHeight, -0.5f, 3.0f, 6);
    Texels scene_in = Pattern(kWidth, kHeight, -0.5f, 3.0f, 7);
    for (u32 i = 0; i < pixels.size(); ++i) {
        opaque_in.Set(static_cast<s32>(i), 0, pixels[i].before, 1.0f);
        scene_in.Set(static_cast<s32>(i), 0, pixels[i].after, 1.0f);
    }
    const Texture opaque = Upload(kRgba16f, opaque_in);
    const Texture scene = Upload(kRgba16f, scene_in);
    const Texels opaque_seen = Read(opaque), scene_seen = Read(scene);
    for (const Case& c : cases) {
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
        for (u32 i = 0; i < pixels.size(); ++i) {
            EXPECT_NEAR(expected.At(static_cast<s32>(i), 0)[0], c.expected[i], 1e-3f)
                << "scale " << c.constants.scale << ", pixel " << i;
        }
        ExpectClose(mask, expected, 1, kUnormTolerance,
                    "reactive, scale " + std::to_string(c.constants.scale));
    }
}

// ---- Sharpening ----

// The sharpened pixel: RCAS of the CPU reference on the cross scaled into
// [0, 1], blended with the centre by the strength.
V3 SharpenReference(const Texels& in, s32 x, s32 y, float strength) {
    const auto load = [&](s32 dx, s32 dy) {
        const float* t = in.Clamped(x + dx, y + dy);
        return Max(V3{t[0], t[1], t[2]}, {});
    };
    const float amount = std::clamp(strength, 0.0f, 2.0f);
    const V3 e = load(0, 0);
    if (amount == 0.0f) {
        return e;
    }
    const std::array<V3, 5> cross{load(0, -1), load(-1, 0), e, load(1, 0), load(0, 1)};
    V3 peak = e, low = e;
    for (const V3& c : cross) {
        peak = Max(peak, c);
        low = Min(low, c);
    }
    const float scale = std::max(1.0f, MaxChannel(peak));
    const V3 spread = peak - low;
    if (MaxChannel(spread) <= 1e-6f * scale) {
        return e;
    }
    // The cross in a 3x3 picture, centre in the middle.
    Fsr1Reference::Picture picture{3, 3, std::vector<float>(36)};
    constexpr std::array<std::array<s32, 2>, 5> kPlaces{{{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}}};
    for (std::size_t i = 0; i < cross.size(); ++i) {
        float* t = &picture.texels[(kPlaces[i][1] * 3 + kPlaces[i][0]) * 4];
        const V3 scaled = cross[i] / scale;
        t[0] = scaled.x, t[1] = scaled.y, t[2] = scaled.z;
    }
    const float sharpness = std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f)));
    const Fsr1Reference::Rgb rcas = Fsr1Reference::RcasPixel(picture, 1, 1, sharpness);
    return Clamp(Mix(e, V3{rcas.r, rcas.g, rcas.b} * scale, amount), {},
                 V3{scale, scale, scale});
}

Texels SharpenReference(const Texels& in, float strength) {
    Texels out(in.width, in.height);
    for (s32 y = 0; y < static_cast<s32>(in.height); ++y) {
        for (s32 x = 0; x < static_cast<s32>(in.width); ++x) {
            out.Set(x, y, SharpenReference(in, x, y, strength), 1.0f);
        }
    }
    return out;
}

// Smooth HDR shading with a soft edge (RCAS leaves noise alone), a few
// negative channels and a flat block.
Texels SharpenInput(float hi) {
    Texels in(23, 14);
    for (s32 y = 0; y < 14; ++y) {
        for (s32 x = 0; x < 23; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            const float edge = 1.0f / (1.0f + std::exp(2.0f * (fx - 0.6f * fy - 5.0f)));
            in.Set(x, y,
                   V3{0.3f + 0.25f * std::sin(0.9f * fx + 0.3f * fy),
                      0.35f + 0.2f * std::cos(0.6f * fy - 0.4f * fx),
                      0.25f + 0.2f * std::sin(0.5f * fx) * std::cos(0.7f * fy)} *
                       (hi * (0.3f + 0.7f * edge)),
                   1.0f);
        }
    }
    in.At(3, 9)[0] = -0.5f;
    in.At(17, 11)[2] = -2.0f;
    for (s32 y = 2; y < 7; ++y) {
        for (s32 x = 10; x < 16; ++x) {
            in.Set(x, y, {0.4f, 0.7f, 0.2f}, 0.3f);
        }
    }
    return in;
}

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
        const Texture resolved = Upload(kRgba32f, SharpenInput(c.hi));
        const Texels resolved_seen = Read(resolved);
        const Format format = c.ldr ? kRgba8 : kRgba16f;
        const Texture result = Upload(format, Texels(23, 14));
        passes->RecordSharpen(Cmd(), *resolved.view, *result.view, c.ldr, c.strength, {23, 14});
        Texels expected = SharpenReference(resolved_seen, c.strength);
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

struct TaaInputs {
    const Texels& color;
    const Texels& depth;
    const Texels& motion;
    const Texels& history;
};

struct TaaOutputs {
    Texels result;
    Texels next_history;
    Texels diagnostic;
};

class TaaReference {
public:
    TaaReference(const TaaInputs& in_, const Vulkan::TaaConstants& k_)
        : in{in_}, k{k_}, w{static_cast<s32>(in_.color.width)},
          h{static_cast<s32>(in_.color.height)} {}

    void Pixel(s32 px, s32 py, TaaOutputs& out) const {
        const u32 diag = k.mode & 255u;
        const u32 variant = k.mode >> 8;
        const float pos_x = static_cast<float>(px) + k.jitter[0];
        const float pos_y = static_cast<float>(py) + k.jitter[1];
        const s32 cx = std::clamp(static_cast<s32>(std::floor(pos_x + 0.5f)), 0, w - 1);
        const s32 cy = std::clamp(static_cast<s32>(std::floor(pos_y + 0.5f)), 0, h - 1);

        V3 rgb_lo{1e30f, 1e30f, 1e30f}, rgb_hi{-1e30f, -1e30f, -1e30f};
        V3 lo = rgb_lo, hi = rgb_hi, sum, sum_sq, gauss;
        float gauss_weight = 0.0f;
        for (s32 y = -1; y <= 1; ++y) {
            for (s32 x = -1; x <= 1; ++x) {
                const V3 c = Colour(cx + x, cy + y);
                rgb_lo = Min(rgb_lo, c);
                rgb_hi = Max(rgb_hi, c);
                const float dx = static_cast<float>(cx + x) - pos_x;
                const float dy = static_cast<float>(cy + y) - pos_y;
                const float weight = std::exp(-2.29f * (dx * dx + dy * dy));
                gauss = gauss + Tonemap(c) * weight;
                gauss_weight += weight;
                const V3 v = ToYCoCg(Tonemap(c));
                lo = Min(lo, v);
                hi = Max(hi, v);
                sum = sum + v;
                sum_sq = sum_sq + v * v;
            }
        }
        const V3 current = (variant & 8u) != 0 ? Untonemap(gauss / gauss_weight)
                                               : Bilinear(pos_x, pos_y);
        rgb_lo = Min(rgb_lo, current);
        rgb_hi = Max(rgb_hi, current);
        lo = Min(lo, ToYCoCg(Tonemap(current)));
        hi = Max(hi, ToYCoCg(Tonemap(current)));

        // The nearest depth, moved to the jittered position along the slope.
        s32 sx = std::clamp(cx - 1, 0, w - 1), sy = std::clamp(cy - 1, 0, h - 1);
        float depth = Depth(sx, sy);
        for (s32 y = -1; y <= 1; ++y) {
            for (s32 x = -1; x <= 1; ++x) {
                const s32 qx = std::clamp(cx + x, 0, w - 1), qy = std::clamp(cy + y, 0, h - 1);
                if (Depth(qx, qy) < depth) {
                    depth = Depth(qx, qy);
                    sx = qx, sy = qy;
                }
            }
        }
        if (depth < 1.0f) {
            const float limit = std::max(2e-7f, std::abs(k.proj[2] - depth) * 0.1f);
            const auto slope = [&](s32 ax, s32 ay) {
                const float back = depth - Depth(sx - ax, sy - ay);
                const float ahead = Depth(sx + ax, sy + ay) - depth;
                const float d = std::abs(back) <= std::abs(ahead) ? back : ahead;
                return std::abs(d) > limit ? 0.0f : d;
            };
            depth = std::clamp(depth + (pos_x - static_cast<float>(sx)) * slope(1, 0) +
                                   (pos_y - static_cast<float>(sy)) * slope(0, 1),
                               0.0f, 0.9999999f);
        }
        const float mx = in.motion.At(sx, sy)[0], my = in.motion.At(sx, sy)[1];
        const float motion_length = std::sqrt(mx * mx + my * my);

        V3 result = current, clipped;
        float weight = 0.0f;
        const float prev_x = static_cast<float>(px) + mx, prev_y = static_cast<float>(py) + my;
        if (k.reset_history == 0 && std::isfinite(mx) && std::isfinite(my) && prev_x >= 0.0f &&
            prev_y >= 0.0f && prev_x <= static_cast<float>(w - 1) &&
            prev_y <= static_cast<float>(h - 1)) {
            const float expected = Expected(px, py, depth);
            const s32 bx = px + static_cast<s32>(std::floor(mx));
            const s32 by = py + static_cast<s32>(std::floor(my));
            const float fx = mx - std::floor(mx), fy = my - std::floor(my);
            const std::array<float, 4> tap_weights{(1 - fx) * (1 - fy), fx * (1 - fy),
                                                   (1 - fx) * fy, fx * fy};
            V3 history;
            float coverage = 0.0f;
            for (s32 i = 0; i < 4; ++i) {
                const float* tap = in.history.Clamped(bx + (i & 1), by + (i >> 1));
                const V3 colour{tap[0], tap[1], tap[2]};
                const float a = tap[3];
                bool same = false;
                if (depth >= 1.0f) {
                    same = a >= 1.0f;
                } else {
                    same = (a < 1.0f && std::abs(a - expected) <=
                                            std::max(2e-7f, std::abs(k.prev_proj[2] - expected) *
                                                                0.02f)) ||
                           ((variant & 16u) == 0 && motion_length < 1.0f && a < expected &&
                            expected < 1.0f);
                }
                if (same && Finite(colour)) {
                    history = history + colour * tap_weights[i];
                    coverage += tap_weights[i];
                }
            }
            if (expected >= 0.0f && coverage > 0.01f) {
                const float moving = std::clamp(motion_length / 8.0f, 0.0f, 1.0f);
                const V3 sample = history / coverage;
                if ((variant & 2u) == 0) {
                    clipped = Clamp(sample, rgb_lo, rgb_hi);
                } else {
                    if ((variant & 4u) != 0) {
                        const V3 mean = sum / 9.0f;
                        const V3 var = Max(sum_sq / 9.0f - mean * mean, {});
                        const V3 sigma{std::sqrt(var.x), std::sqrt(var.y), std::sqrt(var.z)};
                        const float g = 1.25f + (0.9f - 1.25f) * moving;
                        lo = Max(lo, mean - sigma * g);
                        hi = Min(hi, mean + sigma * g);
                    }
                    const V3 centre = (lo + hi) * 0.5f;
                    const V3 extent = Max((hi - lo) * 0.5f, V3{1e-5f, 1e-5f, 1e-5f});
                    V3 offset = ToYCoCg(Tonemap(sample)) - centre;
                    const float largest = MaxChannel(Abs(offset / extent));
                    if (largest > 1.0f) {
                        offset = offset / largest;
                    }
                    clipped = Untonemap(FromYCoCg(centre + offset));
                }
                weight = (0.98f + (0.85f - 0.98f) * moving) * coverage;
                result = (variant & 1u) != 0
                             ? Untonemap(Mix(Tonemap(current), Tonemap(clipped), weight))
                             : Mix(current, clipped, weight);
            }
        }
        const V3 shown = diag == 2 ? current : diag == 3 ? clipped : result;
        out.result.Set(px, py, shown, diag != 0 ? weight : 1.0f);
        out.next_history.Set(px, py, result, depth);
        if (diag == 2) {
            out.diagnostic.Set(px, py, in.history.Rgb(px, py), motion_length);
        } else if (diag != 0) {
            out.diagnostic.Set(px, py, clipped, weight);
        }
    }

private:
    static float Luma(V3 c) {
        return Dot(c, {0.2126f, 0.7152f, 0.0722f});
    }
    static V3 Tonemap(V3 c) {
        c = Max(c, {});
        return c / (1.0f + Luma(c));
    }
    static V3 Untonemap(V3 c) {
        return c / std::max(1.0f - Luma(c), 0.0001f);
    }
    static V3 ToYCoCg(V3 c) {
        return {Dot(c, {0.25f, 0.5f, 0.25f}), Dot(c, {0.5f, 0.0f, -0.5f}),
                Dot(c, {-0.25f, 0.5f, -0.25f})};
    }
    static V3 FromYCoCg(V3 c) {
        return {c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z};
    }
    V3 Colour(s32 x, s32 y) const {
        const float* t = in.color.Clamped(x, y);
        const V3 c{t[0], t[1], t[2]};
        return Finite(c) ? c : V3{};
    }
    float Depth(s32 x, s32 y) const {
        return in.depth.Clamped(x, y)[0];
    }
    V3 Bilinear(float x, float y) const {
        const s32 bx = static_cast<s32>(std::floor(x)), by = static_cast<s32>(std::floor(y));
        const float fx = x - std::floor(x), fy = y - std::floor(y);
        const V3 top = Mix(Colour(bx, by), Colour(bx + 1, by), fx);
        const V3 bottom = Mix(Colour(bx, by + 1), Colour(bx + 1, by + 1), fx);
        return Mix(top, bottom, fy);
    }
    float Expected(s32 px, s32 py, float depth) const {
        if (depth >= 1.0f) {
            return 1.0f;
        }
        const float u = (static_cast<float>(px) + 0.5f) / static_cast<float>(w);
        const float v = (static_cast<float>(py) + 0.5f) / static_cast<float>(h);
        const float sp_x = 2.0f * u - 1.0f, sp_y = 1.0f - 2.0f * v;
        const float z = k.proj[3] / std::min(depth - k.proj[2], -0.0f);
        const float pz = k.previous_z[0] * (sp_x * z / k.proj[0]) +
                         k.previous_z[1] * (sp_y * z / k.proj[1]) + k.previous_z[2] * z +
                         k.previous_z[3];
        return pz <= 0.0f ? -1.0f : k.prev_proj[2] + k.prev_proj[3] / pz;
    }

    TaaInputs in;
    const Vulkan::TaaConstants& k;
    s32 w, h;
};

// Depth in bands: sky (1), a far and a near surface; history depths agree
// with them except in a band that shows another surface.
Texels BandedDepth(u32 width, u32 height, bool history) {
    Texels depth(width, height);
    for (s32 y = 0; y < static_cast<s32>(height); ++y) {
        for (s32 x = 0; x < static_cast<s32>(width); ++x) {
            float d = x < 6 ? 1.0f : x < 13 ? 0.6f : 0.3f;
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
    u32 mode;
    std::array<float, 4> previous_z;
    bool shows_current; // the colour of the reset run, no history
};

TEST_F(UpscalerPassesTest, TaaBlendsTheReprojectedHistory) {
    constexpr u32 kWidth = 21, kHeight = 11;
    constexpr std::array<float, 4> kStill{0.0f, 0.0f, 1.0f, 0.0f};
    constexpr std::array<float, 4> kMoved{0.05f, -0.05f, 1.0f, 0.2f};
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
    color_in.At(9, 3)[1] = kInf;
    color_in.At(16, 8)[0] = kNaN;
    const Texture color = Upload(kRgba16f, color_in);
    const Texture depth = Upload(kR32f, BandedDepth(kWidth, kHeight, false));
    Texels history_in = Pattern(kWidth, kHeight, 0.0f, 3.0f, 10);
    const Texels history_depth = BandedDepth(kWidth, kHeight, true);
    for (std::size_t i = 0; i < history_in.data.size(); i += 4) {
        history_in.data[i + 3] = history_depth.data[i];
    }
    const Texture history = Upload(kRgba32f, history_in);
    const Texels color_seen = Read(color), depth_seen = Read(depth), history_seen = Read(history);
    std::optional<Texels> reset_result;

    for (const TaaCase& c : cases) {
        Texels motion_in(kWidth, kHeight);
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
        passes->RecordTaa(Cmd(),
                          {*color.view, *depth.view, *motion.view, *history.view, *result.view,
                           *next_history.view, *diagnostic.view},
                          constants, {kWidth, kHeight});

        const Texels motion_seen = Read(motion);
        TaaOutputs expected{Texels(kWidth, kHeight), Texels(kWidth, kHeight),
                            Texels(kWidth, kHeight)};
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
        if (c.shows_current) {
            if (!reset_result) {
                reset_result = gpu_result;
            }
            ExpectClose(gpu_result, *reset_result, 3, 0.0f,
                        std::string(c.name) + ": the current colour alone");
        }
        ExpectClose(Read(next_history), expected.next_history, 4, 1e-4f,
                    std::string(c.name) + ": next history");
        ExpectClose(Read(diagnostic), expected.diagnostic, 4, kHalfTolerance,
                    std::string(c.name) + ": diagnostic");
    }
}

} // namespace UpscalerPassesTests
