// The temporal upscaler's scaled run and its output-size UI layer on
// lavapipe, over real texture-cache images: the layer is read back and
// compared with CPU references of the blits and of FSR 1.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/host_mask.h"
#include "host/scoped_env.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace ScaledRunTests {

using Test::ScopedEnv;
using Vulkan::TemporalUpscalerImpl;

// Each target of a test at an address of its own: the texture cache would
// otherwise hand an earlier image of another format back.
u64 FreshAddress() {
    // Static, so addresses do not repeat between the tests of one process. The first call returns
    // 0x91'0000'0000 and each later one lies 4 GiB higher, far more than the largest target here
    // needs (3840x2160 at 4 bytes is about 32 MiB).
    static u64 next = 0x90'0000'0000ULL;
    next += 0x1'0000'0000ULL;
    return next;
}

// Scene targets with a raster size; with a proxy image set, every image is
// eligible and Read hands that image out in the general layout.
class ProxySceneTargets : public Vulkan::SceneTargets {
public:
    // Empty because these tests keep no separate native copy that would have to be brought up to
    // date.
    void NativeAccess(VideoCore::Image&, vk::AccessFlags2) override {}
    Extent RasterSize() const override {
        return size;
    }
    // Reports whether the size really changed, so setting the same extent twice returns false the
    // second time.
    bool SetSize(Extent extent) override {
        const bool changed = extent.width != size.width || extent.height != size.height;
        size = extent;
        return changed;
    }
    // Setting or clearing `proxy` switches every image between eligible and not, whichever image
    // is asked about.
    bool EligibleScene(const VideoCore::Image&) const override {
        return bool(proxy);
    }
    ProxyView Read(Common::SlotId, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                   vk::AccessFlags2) override {
        // The count lets a test tell a blit from the proxy from a blit of the guest image. No view
        // is handed out, just the image, so this serves transfers and not sampling.
        ++reads;
        return {proxy, {}, vk::ImageLayout::eGeneral, {}};
    }
    Extent size{1920, 1080};
    vk::Image proxy{};
    int reads = 0;
};

// Sets host bits for one scope and puts the earlier value back at its end. The bits live in a
// global, so without the restore they would leak into later cases and tests.
class HostBits {
public:
    explicit HostBits(u64 bits) : saved{runtime_disabled_optimizations} {
        // OR keeps the bits that were already set; passing 0 changes nothing, which the cases
        // without a host bit use.
        runtime_disabled_optimizations |= bits;
    }
    ~HostBits() {
        runtime_disabled_optimizations = saved;
    }

private:
    u64 saved;
};

// The texel pattern of the game's frame: no two neighbours alike, so that
// LINEAR, NEAREST and FSR 1 give clearly different pictures.
std::array<u8, 4> PatternTexel(u32 x, u32 y) {
    // The casts wrap modulo 256: red is 255 at x = 51 and 4 at x = 52. These sharp falls are where
    // the filters differ most. Alpha is constant.
    return {static_cast<u8>(x * 5), static_cast<u8>(y * 9), static_cast<u8>((x ^ y) * 3), 255};
}

// The same pattern for the CPU references: row-major RGBA floats in 0..1, holding the stored byte
// values with no sRGB decoding.
Fsr1Reference::Picture PatternPicture(u32 width, u32 height) {
    Fsr1Reference::Picture picture{width, height,
                                   std::vector<float>(std::size_t{width} * height * 4)};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const std::array<u8, 4> texel = PatternTexel(x, y);
            for (u32 c = 0; c < 4; ++c) {
                picture.texels[(std::size_t{y} * width + x) * 4 + c] = texel[c] / 255.0f;
            }
        }
    }
    return picture;
}

// A LINEAR blit of the whole picture onto an image of the output size.
Fsr1Reference::Rgb BilinearPixel(const Fsr1Reference::Picture& in, u32 x, u32 y, u32 out_w,
                                 u32 out_h) {
    // Maps the output pixel's centre back to the input. At twice the size, x = 1 gives 1.5 / 2 -
    // 0.5 = 0.25, so the result is three quarters of texel 0 and one quarter of texel 1.
    const float sx = (x + 0.5f) * in.width / out_w - 0.5f;
    const float sy = (y + 0.5f) * in.height / out_h - 0.5f;
    // floor, not a plain cast, which rounds towards zero: x = 0 at twice the size gives -0.25,
    // hence x0 = -1 and fx = 0.75. At the borders At is therefore asked for coordinates one texel
    // outside the picture.
    const s32 x0 = static_cast<s32>(std::floor(sx));
    const s32 y0 = static_cast<s32>(std::floor(sy));
    const float fx = sx - x0;
    const float fy = sy - y0;
    const auto mix = [](const Fsr1Reference::Rgb& a, const Fsr1Reference::Rgb& b, float t) {
        return Fsr1Reference::Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t,
                                  a.b + (b.b - a.b) * t};
    };
    return mix(mix(in.At(x0, y0), in.At(x0 + 1, y0), fx),
               mix(in.At(x0, y0 + 1), in.At(x0 + 1, y0 + 1), fx), fy);
}

// Builds an upscaler on the texture cache fixture's device, makes cache images to feed it and
// reads its UI layer back. A test usually sets the settings, calls MakeFixed or Make, creates
// colour and depth targets, sets camera.scene_depth, runs the upscaler inside a stdout capture and
// then compares the layer through CountOff.
class ScaledRunTest : public TextureCacheTest::TextureCacheFixture {
protected:
    void SetUp() override {
        TextureCacheFixture::SetUp();
        QuarnSettings::Values& v = QuarnSettings::Get();
        // The settings are shared by the whole process, so TearDown must put them back. The values
        // follow the member order of Saved.
        saved = {v.upscaler.load(), v.preset.load(), v.output_res.load(), v.jitter.load(),
                 v.fsr1.load(),     v.sharpen.load(), v.reactive.load()};
        // A plain TAA baseline with the options off; a test then switches on just what it is
        // about, before it makes the upscaler.
        v.upscaler = QuarnSettings::Taa;
        v.preset = 0;
        v.output_res = 1;
        v.jitter = false;
        v.fsr1 = false;
        v.sharpen = false;
        v.reactive = false;
    }
    void TearDown() override {
        // The upscaler was built from the fixture's instance, scheduler and runtime, and the proxy
        // from its device, so both must be gone before the base class tears those down.
        upscaler.reset();
        if (proxy) {
            proxy.reset();
        }
        QuarnSettings::Values& v = QuarnSettings::Get();
        v.upscaler = saved.upscaler;
        v.preset = saved.preset;
        v.output_res = saved.output_res;
        v.jitter = saved.jitter;
        v.fsr1 = saved.fsr1;
        v.sharpen = saved.sharpen;
        v.reactive = saved.reactive;
        TextureCacheFixture::TearDown();
    }

    // An upscaler for a game that draws at a fixed render size.
    TemporalUpscalerImpl& MakeFixed(u32 render_w, u32 render_h, u32 output_w, u32 output_h) {
        // Builds strings such as "640x360" for the environment. The variables last until this
        // function returns, so they hold during construction and OnFrameStart but not during the
        // test's own calls.
        const std::string render = std::to_string(render_w) + "x" + std::to_string(render_h);
        const std::string output = std::to_string(output_w) + "x" + std::to_string(output_h);
        ScopedEnv render_env{"QUARN_RENDER_RES", render.c_str()};
        ScopedEnv output_env{"QUARN_OUTPUT_RES", output.c_str()};
        return Make();
    }
    TemporalUpscalerImpl& Make() {
        // Destroys the previous upscaler before building the next, so two of them do not exist at
        // once.
        upscaler.reset();
        // Swallows the start-up lines so that a test's own capture holds just what its run prints.
        // gtest allows one stdout capture at a time, so this must not be called while a test is
        // capturing.
        testing::internal::CaptureStdout();
        // The tests set camera.scene_depth after this call and expect the upscaler to see it, so
        // the camera and scene here are the live objects.
        upscaler = std::make_unique<TemporalUpscalerImpl>(*instance, *scheduler, Cache(), *runtime,
                                                          camera, scene);
        upscaler->OnFrameStart();
        ::Test::CapturedStdout();
        return *upscaler;
    }

    // A colour target holding raw texels (memory order) from the function.
    template <typename F>
    Common::SlotId Color(u32 width, u32 height, vk::Format format, F&& texel) {
        // The upload below writes 4 bytes per texel, so the format must be a 32-bit one.
        VideoCore::ImageInfo info =
            TextureCacheTest::Linear(FreshAddress(), width, height, 1, format);
        const Common::SlotId id = Find(info, TextureCacheTest::BindingType::RenderTarget);
        const u64 size = u64{width} * height * 4;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const std::array<u8, 4> value = texel(x, y);
                std::memcpy(host.MappedData() + (u64{y} * width + x) * 4, value.data(), 4);
            }
        }
        // Needed in case the host-cached memory is not coherent; otherwise the GPU could read
        // stale bytes.
        host.Flush(0, size);
        const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {width, height, 1}};
        runtime->UploadImage(&ImageOf(id), &host, {&copy, 1});
        // The upload reads from the local staging buffer, so the GPU has to be done before this
        // function returns and frees it.
        scheduler->Finish();
        return id;
    }
    Common::SlotId PatternColor(u32 width, u32 height, vk::Format format) {
        return Color(width, height, format, PatternTexel);
    }
    // A depth target cleared to the value.
    Common::SlotId Depth(u32 width, u32 height, vk::Format format, float value = 0.5f) {
        // The helper makes an ordinary image description; is_depth turns it into a depth one, and
        // the size data must then be recomputed before the cache lookup.
        VideoCore::ImageInfo info =
            TextureCacheTest::Linear(FreshAddress(), width, height, 1, format);
        info.props.is_depth = 1;
        info.UpdateSize();
        const Common::SlotId id = Find(info, TextureCacheTest::BindingType::DepthTarget);
        VideoCore::Image& image = ImageOf(id);
        runtime->Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                         vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
        // Transit may just queue its barrier; flushing puts it into the command buffer ahead of
        // the clear, which is recorded directly.
        runtime->FlushBarriers();
        // Uses the image's full aspect mask, so a D32S8 target has its stencil cleared as well, to
        // 0.
        scheduler->CommandBuffer().clearDepthStencilImage(
            image.backing->image.image, vk::ImageLayout::eTransferDstOptimal,
            vk::ClearDepthStencilValue{value, 0},
            vk::ImageSubresourceRange{image.aspect_mask, 0, 1, 0, 1});
        // The clear went past the cache, so its bookkeeping is set by hand: the image is no longer
        // dirty and its contents come from the GPU. Left dirty, it could be refilled from guest
        // memory and lose the clear value.
        image.flags &= ~VideoCore::kImageDirtyFlags;
        image.flags |= VideoCore::GpuModified;
        scheduler->Finish();
        return id;
    }

    // The bytes of a host image in the general layout, one aspect.
    std::vector<u8> Read(vk::Image image, u32 width, u32 height, u32 bytes_per_texel,
                         vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor,
                         vk::ImageAspectFlags all_aspects = vk::ImageAspectFlagBits::eColor) {
        // `aspect` is the one aspect to copy, `all_aspects` what the image has. They differ for a
        // combined depth-stencil image: its barriers must name both aspects, while a copy region
        // may name just one.
        const u64 size = u64{width} * height * bytes_per_texel;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        // Neither the layout change nor the copy may be recorded inside a rendering scope the
        // upscaler left open.
        scheduler->EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        const vk::ImageSubresourceRange range{all_aspects, 0, 1, 0, 1};
        using Stage = vk::PipelineStageFlagBits2;
        using Access = vk::AccessFlagBits2;
        // The last writer may have been a blit, a clear, a compute pass or a draw, so the barrier
        // waits for all commands and all writes.
        Vulkan::RecordImageBarrier(cmdbuf, image, Stage::eAllCommands, Access::eMemoryWrite,
                                   Stage::eAllTransfer, Access::eTransferRead,
                                   vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                                   range);
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.Handle(),
                                 vk::BufferImageCopy{0, 0, 0, {aspect, 0, 0, 1}, {0, 0, 0},
                                                     {width, height, 1}});
        // Returns the image to the general layout, so it can be read again or used further;
        // UiDepthAt is called several times on one image.
        Vulkan::RecordImageBarrier(cmdbuf, image, Stage::eAllTransfer, Access::eTransferRead,
                                   Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
                                   vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                                   range);
        // The buffer holds the pixels once the GPU has finished; the invalidate then drops stale
        // CPU cache lines before the copy out.
        scheduler->Finish();
        host.Invalidate(0, size);
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), host.MappedData(), size);
        return bytes;
    }
    // Takes 4 bytes per texel and returns them in the layer's memory order, so for a BGRA layer
    // byte 0 is blue.
    std::vector<u8> ReadLayer() {
        const std::array<u32, 2> size = upscaler->UiSize();
        return Read(upscaler->UiColorImage(), size[0], size[1], 4);
    }
    // Copies the whole depth image for each call, so it suits a few spot checks. Copying the depth
    // aspect of D32S8 yields tightly packed 4-byte floats, as D32 does, and one offset formula
    // serves both formats.
    float UiDepthAt(u32 x, u32 y) {
        const std::array<u32, 2> size = upscaler->UiSize();
        const bool stencil = upscaler->UiDepthFormat() == vk::Format::eD32SfloatS8Uint;
        const std::vector<u8> bytes =
            Read(upscaler->UiDepthImage(), size[0], size[1], 4, vk::ImageAspectFlagBits::eDepth,
                 stencil ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
                         : vk::ImageAspectFlagBits::eDepth);
        float value;
        std::memcpy(&value, &bytes[(u64{y} * size[0] + x) * 4], 4);
        return value;
    }

    // Counts the layer's texels (every `step`th in both axes) that are more
    // than `tolerance` (in 1/255) off the reference colour, reporting the first.
    template <typename F>
    std::size_t CountOff(const std::vector<u8>& layer, u32 width, u32 height, u32 step,
                         float tolerance, F&& reference) {
        std::size_t off = 0;
        for (u32 y = 0; y < height; y += step) {
            for (u32 x = 0; x < width; x += step) {
                // The reference is in 0..1 and in the layer's byte order: its r is compared with
                // byte 0, whatever colour that byte holds. Alpha is not compared.
                const Fsr1Reference::Rgb want = reference(x, y);
                const u8* got = &layer[(u64{y} * width + x) * 4];
                const float wanted[3] = {want.r, want.g, want.b};
                for (u32 c = 0; c < 3; ++c) {
                    // `off` rises just when a channel is past the tolerance, so one texel can add
                    // up to three. The first one adds a failure with its position; the rest are
                    // merely counted, which keeps a broken picture from flooding the log.
                    if (std::abs(got[c] - wanted[c] * 255.0f) > tolerance && off++ == 0) {
                        ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": "
                                      << int{got[c]} << ", expected " << wanted[c] * 255.0f;
                    }
                }
            }
        }
        return off;
    }

    // SetUp fills this by position: three integers, then four flags. A new setting has to be added
    // here, in SetUp and in TearDown.
    struct Saved {
        s32 upscaler, preset, output_res;
        bool jitter, fsr1, sharpen, reactive;
    } saved{};
    // The camera and scene are declared before the upscaler, so that by member order they also
    // outlive it.
    Vulkan::CameraMotion camera;
    ProxySceneTargets scene;
    std::unique_ptr<TemporalUpscalerImpl> upscaler;
    // Declared last and so destroyed first by member order; TearDown therefore resets the upscaler
    // and then the proxy explicitly.
    std::unique_ptr<VideoCore::UniqueImage> proxy;
};

// The game's frame at the render size, enlarged into the UI layer by the
// scaled TAA run or at the composite, and compared with the reference of
// the filter the path must use.
TEST_F(ScaledRunTest, EnlargementsIntoTheUiLayerUseTheirPathsFilter) {
    // Entry picks the call under test, Filter the CPU reference its result must match.
    enum class Entry { ScaledTaa, Composite };
    enum class Filter { Linear, Fsr1, Copy };
    struct Case {
        const char* what;
        Entry entry;
        vk::Format format;
        bool fsr1;
        u32 render_w, render_h, output_w, output_h;
        Filter filter;
    };
    constexpr vk::Format kUnorm = vk::Format::eR8G8B8A8Unorm;
    constexpr vk::Format kSrgb = vk::Format::eR8G8B8A8Srgb;
    // The composite cases show what selects the filter: an sRGB frame gets FSR 1 even with the
    // fsr1 setting off, while a UNORM frame gets LINEAR unless the setting is on. The scaled TAA
    // cases are all UNORM; there the setting decides when the sizes differ, and equal sizes give a
    // plain copy.
    for (const Case& c : {
             Case{"TAA at half size, LINEAR blit", Entry::ScaledTaa, kUnorm, false, 1920, 1080,
                  3840, 2160, Filter::Linear},
             Case{"TAA at half size with fsr1, FSR 1 then 1:1", Entry::ScaledTaa, kUnorm, true,
                  1920, 1080, 3840, 2160, Filter::Fsr1},
             Case{"TAA at output size, 1:1", Entry::ScaledTaa, kUnorm, false, 640, 360, 640, 360,
                  Filter::Copy},
             Case{"sRGB frame at the composite, FSR 1", Entry::Composite, kSrgb, false, 640, 360,
                  1280, 720, Filter::Fsr1},
             Case{"UNORM frame at the composite, LINEAR", Entry::Composite, kUnorm, false, 640,
                  360, 1280, 720, Filter::Linear},
             Case{"UNORM frame with fsr1 at the composite, FSR 1", Entry::Composite, kUnorm, true,
                  640, 360, 1280, 720, Filter::Fsr1},
         }) {
        SCOPED_TRACE(c.what);
        QuarnSettings::Get().fsr1 = c.fsr1;
        TemporalUpscalerImpl& up = MakeFixed(c.render_w, c.render_h, c.output_w, c.output_h);
        const Common::SlotId color = PatternColor(c.render_w, c.render_h, c.format);
        const Common::SlotId depth = Depth(c.render_w, c.render_h, vk::Format::eD32Sfloat);
        camera.scene_depth = depth;

        // Starts after MakeFixed has ended its own capture, and covers just the run being tested.
        testing::internal::CaptureStdout();
        if (c.entry == Entry::ScaledTaa) {
            // RunScaled takes its colour target from SetUpscaleInput and its depth from the
            // camera; UpscaleToUi is handed the colour directly.
            up.SetUpscaleInput(color);
            up.RunScaled();
        } else {
            up.UpscaleToUi(color);
        }
        scheduler->Finish();
        const std::string out = ::Test::CapturedStdout();

        const std::string sizes = std::to_string(c.render_w) + "x" + std::to_string(c.render_h);
        EXPECT_NE(out.find("UI: native composition " + std::to_string(c.output_w) + "x" +
                           std::to_string(c.output_h) + " (scene " + sizes +
                           "), independent of FSR history\n"),
                  std::string::npos)
            << out;
        const bool scaled = c.entry == Entry::ScaledTaa;
        if (scaled) {
            // TAA writes a result of the render size.
            EXPECT_NE(out.find("TAA: context " + sizes + " -> " + sizes), std::string::npos)
                << out;
        }
        EXPECT_TRUE(up.Ran());
        EXPECT_TRUE(up.RanThisFrame());
        EXPECT_FALSE(up.DisabledAfterFailure());
        // The composite path is a purely spatial enlargement, so it reports that temporal history
        // must restart; the TAA run carries it on.
        EXPECT_EQ(up.ResetHistory(), !scaled);
        EXPECT_EQ(up.RedirectColorSlot(), color);
        // The scaled run also passes its depth target on for the UI, whereas the composite path
        // leaves the slot empty.
        EXPECT_EQ(up.UiDepthSlot(), scaled ? depth : Common::SlotId{});
        // Holds for the sRGB frame too: its layer is UNORM and stores the encoded bytes unchanged,
        // which is why the reference works on raw values.
        EXPECT_EQ(up.UiColorFormat(), kUnorm);
        // Fatal, because CountOff indexes the read-back bytes with the case's output size.
        ASSERT_EQ(up.UiSize(), (std::array{c.output_w, c.output_h}));

        const Fsr1Reference::Picture input = PatternPicture(c.render_w, c.render_h);
        const std::vector<u8> layer = ReadLayer();
        const std::size_t off =
            CountOff(layer, c.output_w, c.output_h, 7, 4.0f, [&](u32 x, u32 y) {
                switch (c.filter) {
                case Filter::Linear:
                    return BilinearPixel(input, x, y, c.output_w, c.output_h);
                case Filter::Fsr1:
                    return Fsr1Reference::EasuPixel(input, x, y, c.output_w, c.output_h);
                // Leaves the switch for the plain lookup below: at equal sizes each output texel
                // is the input texel at the same place.
                case Filter::Copy:
                    break;
                }
                return input.At(static_cast<s32>(x), static_cast<s32>(y));
            });
        EXPECT_EQ(off, 0u);
        // The camera outlives this iteration, so the slot is cleared before the next case makes
        // its upscaler.
        camera.scene_depth = {};
    }
}

// The scaled run leaves the frame alone when its inputs do not fit.
TEST_F(ScaledRunTest, UnfitInputsRunNothingAndFailNothing) {
    // The render size is 640x360 in both cases. The first pairs it with a 320x180 depth target,
    // the second asks for an output smaller than the frame.
    struct Case {
        const char* what;
        u32 depth_w, depth_h, output_w, output_h;
    };
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
    for (const Case& c : {Case{"depth of another size", 320, 180, 1280, 720},
                          Case{"output smaller than the render size", 640, 360, 320, 180}}) {
        SCOPED_TRACE(c.what);
        TemporalUpscalerImpl& up = MakeFixed(640, 360, c.output_w, c.output_h);
        const Common::SlotId color = PatternColor(640, 360, vk::Format::eR8G8B8A8Unorm);
        camera.scene_depth = Depth(c.depth_w, c.depth_h, vk::Format::eD32Sfloat);
        testing::internal::CaptureStdout();
        up.SetUpscaleInput(color);
        up.RunScaled();
        const std::string out = ::Test::CapturedStdout();
        // Not a line may be printed: an input that does not fit is skipped quietly and does not
        // count as a failure, so a later frame can still run.
        EXPECT_EQ(out, "");
        EXPECT_FALSE(up.Ran());
        EXPECT_FALSE(up.RanThisFrame());
        EXPECT_FALSE(up.DisabledAfterFailure());
        // The UI images must not have been created either, which shows that the inputs are checked
        // before any resources are made.
        EXPECT_EQ(up.UiColorImage(), vk::Image{});
        camera.scene_depth = {};
    }
}

// FSR 3.1 writes the UI layer through a storage view of the layer's own
// format: a BGRA target gives a BGRA layer whose bytes must stay BGRA.
TEST_F(ScaledRunTest, Fsr3WritesTheUiLayerInTheTargetsChannelOrder) {
    // `bgra` says how the target's bytes are laid out; `layer` is the UI format expected for it,
    // which is UNORM even for the sRGB target.
    struct Case {
        vk::Format target;
        vk::Format layer;
        bool bgra;
    };
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
    for (const Case& c : {Case{vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Unorm, false},
                          Case{vk::Format::eB8G8R8A8Unorm, vk::Format::eB8G8R8A8Unorm, true},
                          Case{vk::Format::eB8G8R8A8Srgb, vk::Format::eB8G8R8A8Unorm, true}}) {
        SCOPED_TRACE(vk::to_string(c.target));
        TemporalUpscalerImpl& up = MakeFixed(160, 90, 320, 180);
        // Red 204, green 102, blue 26 in the target's memory order.
        const std::array<u8, 4> texel =
            c.bgra ? std::array<u8, 4>{26, 102, 204, 255} : std::array<u8, 4>{204, 102, 26, 255};
        // A flat frame: filtering and sharpening cannot change it, so a difference in the layer
        // comes from the channels and not from the scaling.
        const Common::SlotId color = Color(160, 90, c.target, [&](u32, u32) { return texel; });
        camera.scene_depth = Depth(160, 90, vk::Format::eD32Sfloat);
        testing::internal::CaptureStdout();
        up.SetUpscaleInput(color);
        up.RunScaled();
        scheduler->Finish();
        const std::string out = ::Test::CapturedStdout();
        EXPECT_NE(out.find("Upscaler: FSR 3 context 160x90 -> 320x180 (tonemapped frame)"),
                  std::string::npos)
            << out;
        ASSERT_TRUE(up.Ran());
        EXPECT_FALSE(up.ResetHistory());
        EXPECT_EQ(up.UiColorFormat(), c.layer);
        const std::vector<u8> layer = ReadLayer();
        const std::size_t off = CountOff(layer, 320, 180, 3, 2.0f, [&](u32, u32) {
            // texel[0] goes in as r whatever it means, because CountOff compares byte positions.
            // For BGRA the layer's first byte must be the 26 of the blue channel.
            return Fsr1Reference::Rgb{texel[0] / 255.0f, texel[1] / 255.0f, texel[2] / 255.0f};
        });
        EXPECT_EQ(off, 0u);
        camera.scene_depth = {};
    }
}

// At scale 1 a reset FSR 3.1 dispatch shows the frame at the jittered
// position (the first jitter is (0, -1/6)); host bit 26 negates it.
TEST_F(ScaledRunTest, Fsr3JitterFollowsHostBit26) {
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
    QuarnSettings::Get().jitter = true;
    // Red climbs by 16 a row and falls back every 16 rows.
    const auto ramp = [](u32, u32 y) {
        // Rows 15 and 16 hold 240 and 0. Red depends on the row alone, so a vertical shift shows
        // up directly in its value, while green and blue stay constant.
        return std::array<u8, 4>{static_cast<u8>((y % 16) * 16), 128, 64, 255};
    };
    for (const bool bit : {false, true}) {
        SCOPED_TRACE(bit);
        // Set before the upscaler is made and kept until the end of the iteration, so it covers
        // the whole run.
        HostBits host{bit ? TemporalUpscalerImpl::kNegateFsr3JitterBit : 0};
        TemporalUpscalerImpl& up = MakeFixed(128, 64, 128, 64);
        // The reported offset is the same with the bit set; the negation shows in the picture, not
        // here.
        ASSERT_FLOAT_EQ(up.JitterOffset()[1], -1.0f / 6.0f);
        const Common::SlotId color = Color(128, 64, vk::Format::eR8G8B8A8Unorm, ramp);
        camera.scene_depth = Depth(128, 64, vk::Format::eD32Sfloat);
        testing::internal::CaptureStdout();
        up.SetUpscaleInput(color);
        up.RunScaled();
        scheduler->Finish();
        ::Test::CapturedStdout();
        ASSERT_TRUE(up.Ran());
        // The bit turns a shift of -1/6 row into +1/6, which moves the ramp by 16 / 3, about 5.3
        // levels, between the two cases: clearly more than the tolerance of 1.5.
        const float shift = bit ? 1.0f / 6.0f : -1.0f / 6.0f;
        const std::vector<u8> layer = ReadLayer();
        const std::size_t off = CountOff(layer, 128, 64, 1, 1.5f, [&](u32, u32 y) {
            // Blends the two rows around the shifted position. Output row 5 without the bit
            // samples row 4.83: 64 * 1/6 + 80 * 5/6 = 77.3; with the bit it samples 5.17 and gives
            // 82.7. The clamp repeats the edge rows, and `high` stays inside the 64 rows.
            const float row = std::clamp(y + shift, 0.0f, 63.0f);
            const u32 low = static_cast<u32>(std::floor(row));
            const u32 high = std::min(low + 1, 63u);
            const float t = row - low;
            const float red = ((low % 16) * 16 * (1 - t) + (high % 16) * 16 * t) / 255.0f;
            return Fsr1Reference::Rgb{red, 128 / 255.0f, 64 / 255.0f};
        });
        EXPECT_EQ(off, 0u);
        camera.scene_depth = {};
    }
}

// A DLSS runtime that keeps the jitter it was given and answers as told.
class JitterDlss : public Vulkan::Dlss::Runtime {
public:
    // Claiming to be available, with every feature present, makes the upscaler choose DLSS on a
    // device that has none.
    bool Available() const override {
        return true;
    }
    bool HasFeature(const Vulkan::Dlss::FeatureDesc&) const override {
        return true;
    }
    bool Evaluate(vk::CommandBuffer, const Vulkan::Dlss::Frame& frame) override {
        // Records nothing into the command buffer, so the tests check the jitter and the
        // upscaler's state but not the picture.
        jitter_y = frame.jitter[1];
        return evaluate_ok;
    }
    // Empty until Evaluate has run, so a call that did not happen cannot be mistaken for a jitter
    // of 0.
    std::optional<float> jitter_y;
    bool evaluate_ok = true;
};

// DLSS in the scaled run: host bit 26 negates its jitter; a failed
// evaluation leaves the frame as drawn and falls back to FSR 3.1 without
// setting failed. (FSR 4 needs device features lavapipe lacks; its sign is
// checked on RecordFsr4 itself.)
TEST_F(ScaledRunTest, DlssInTheScaledRun) {
    // `sign` is the factor the host bit puts on the jitter: 1 leaves it at -1/6, -1 turns it into
    // 1/6.
    struct Case {
        bool host_bit;
        bool evaluate_ok;
        float sign;
    };
    JitterDlss dlss;
    // Installed for the whole process by address, so it has to be removed again before this local
    // object goes out of scope.
    Vulkan::Dlss::Install(&dlss);
    QuarnSettings::Get().jitter = true;
    for (const Case& c : {Case{false, true, 1.0f}, Case{true, true, -1.0f},
                          Case{false, false, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << "bit " << c.host_bit << " ok " << c.evaluate_ok);
        // Set anew for each case, because a failed evaluation changes this setting.
        QuarnSettings::Get().upscaler = QuarnSettings::Dlss;
        HostBits host{c.host_bit ? TemporalUpscalerImpl::kNegateFsr3JitterBit : 0};
        TemporalUpscalerImpl& up = MakeFixed(64, 32, 128, 64);
        ASSERT_TRUE(up.UseDlss());
        // Drops the value of the case before, so that the check below proves a call in this one.
        dlss.jitter_y.reset();
        dlss.evaluate_ok = c.evaluate_ok;
        const Common::SlotId color = PatternColor(64, 32, vk::Format::eR8G8B8A8Unorm);
        camera.scene_depth = Depth(64, 32, vk::Format::eD32Sfloat);
        testing::internal::CaptureStdout();
        up.SetUpscaleInput(color);
        up.RunScaled();
        scheduler->Finish();
        const std::string out = ::Test::CapturedStdout();
        ASSERT_TRUE(dlss.jitter_y.has_value());
        EXPECT_FLOAT_EQ(*dlss.jitter_y, -c.sign / 6.0f);
        // After a failed evaluation Ran is false, as no upscaled frame was produced, yet
        // RanThisFrame stays true and the colour is not redirected.
        EXPECT_EQ(up.Ran(), c.evaluate_ok);
        EXPECT_TRUE(up.RanThisFrame());
        EXPECT_FALSE(up.DisabledAfterFailure());
        EXPECT_EQ(up.RedirectColorSlot(), c.evaluate_ok ? color : Common::SlotId{});
        // The message must appear exactly when the evaluation failed: both sides are the same
        // truth value.
        EXPECT_EQ(out.find("Upscaler: DLSS failed; falling back to FSR 3.1\n") !=
                      std::string::npos,
                  !c.evaluate_ok)
            << out;
        // The fallback is written into the setting itself, so the next upscaler made would start
        // with FSR 3.1.
        EXPECT_EQ(QuarnSettings::Get().upscaler.load(),
                  c.evaluate_ok ? QuarnSettings::Dlss : QuarnSettings::Fsr3);
        camera.scene_depth = {};
    }
    // The upscaler goes first, while the runtime it was using is still installed and alive.
    upscaler.reset();
    Vulkan::Dlss::Install(nullptr);
}

// Without a temporal upscale the game's frame is blitted LINEAR into the
// layer, which keeps the frame's format (sRGB too): from the guest image, or
// from its render-size proxy when the scene is rasterised at another size.
// No depth target: the UI depth is D32S8 cleared to 1.0.
TEST_F(ScaledRunTest, UiOnlyRunBlitsTheGuestImageOrItsProxy) {
    // `fixed` selects the path: true renders at a fixed size with no proxy, false rasterises at a
    // smaller size and offers a proxy.
    struct Case {
        const char* what;
        bool fixed;
        std::array<u8, 4> expected;
    };
    // The guest and proxy images get clearly different colours, so the layer's colour alone tells
    // which was the source.
    constexpr std::array<u8, 4> kGuest{200, 40, 10, 255};
    constexpr std::array<u8, 4> kProxy{10, 220, 90, 255};
    for (const Case& c : {Case{"guest image", true, kGuest}, Case{"proxy", false, kProxy}}) {
        SCOPED_TRACE(c.what);
        // The scene object is shared by both cases, and the read count is checked for each.
        scene.reads = 0;
        Common::SlotId color;
        if (c.fixed) {
            MakeFixed(480, 270, 960, 540);
            color = Color(480, 270, vk::Format::eR8G8B8A8Srgb, [&](u32, u32) { return kGuest; });
        } else {
            // Preset 3 rasterises the 1920x1080 output at 960x540.
            QuarnSettings::Get().preset = 3;
            QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
            proxy = std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                             instance->GetAllocator());
            // Transfer destination serves the clear below, transfer source the blit into the
            // layer.
            proxy->Create(vk::ImageCreateInfo{
                .imageType = vk::ImageType::e2D,
                .format = vk::Format::eR8G8B8A8Unorm,
                .extent = {960, 540, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .usage = vk::ImageUsageFlagBits::eTransferSrc |
                         vk::ImageUsageFlagBits::eTransferDst});
            const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            // The new image starts undefined. It goes to the general layout because that is the
            // one ProxySceneTargets::Read reports.
            Vulkan::RecordImageBarrier(cmdbuf, proxy->image, vk::PipelineStageFlagBits2::eNone, {},
                                       vk::PipelineStageFlagBits2::eClear,
                                       vk::AccessFlagBits2::eTransferWrite,
                                       vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                                       range);
            vk::ClearColorValue value{};
            for (u32 ch = 0; ch < 4; ++ch) {
                value.float32[ch] = kProxy[ch] / 255.0f;
            }
            cmdbuf.clearColorImage(proxy->image, vk::ImageLayout::eGeneral, value, range);
            // Makes the clear visible to the transfer read of the blit; the layout stays general.
            Vulkan::RecordImageBarrier(cmdbuf, proxy->image, vk::PipelineStageFlagBits2::eClear,
                                       vk::AccessFlagBits2::eTransferWrite,
                                       vk::PipelineStageFlagBits2::eAllTransfer,
                                       vk::AccessFlagBits2::eTransferRead,
                                       vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral, range);
            // From here on the scene calls images eligible and hands this one out.
            scene.proxy = proxy->image;
            TemporalUpscalerImpl& up = Make();
            // Half of 1920x1080 in each direction, and the size the proxy was created with;
            // another size would not fit the image handed out.
            ASSERT_EQ(up.RenderSize(), std::make_pair(960u, 540u));
            // The guest target keeps the full size and the other colour, so a blit from it instead
            // of the proxy fails the comparison.
            color = Color(1920, 1080, vk::Format::eR8G8B8A8Unorm, [&](u32, u32) { return kGuest; });
            camera.scene_depth = Depth(1920, 1080, vk::Format::eD32Sfloat);
        }
        TemporalUpscalerImpl& up = *upscaler;
        testing::internal::CaptureStdout();
        // The second argument is an empty depth slot, although in the proxy case the camera does
        // have a scene depth.
        up.RunUiOnly(color, {});
        scheduler->Finish();
        ::Test::CapturedStdout();
        // The proxy must be fetched once when there is one, and not asked for when the guest image
        // is the source.
        EXPECT_EQ(scene.reads, c.fixed ? 0 : 1);
        EXPECT_TRUE(up.Ran());
        EXPECT_TRUE(up.RanThisFrame());
        EXPECT_TRUE(up.ResetHistory());
        EXPECT_EQ(up.RedirectColorSlot(), color);
        EXPECT_EQ(up.UiDepthSlot(), Common::SlotId{});
        EXPECT_EQ(up.UiDepthFormat(), vk::Format::eD32SfloatS8Uint);
        EXPECT_EQ(up.UiColorFormat(),
                  c.fixed ? vk::Format::eR8G8B8A8Srgb : vk::Format::eR8G8B8A8Unorm);
        const std::array<u32, 2> size = up.UiSize();
        EXPECT_EQ(size, (std::array<u32, 2>{c.fixed ? 960u : 1920u, c.fixed ? 540u : 1080u}));
        const std::vector<u8> layer = ReadLayer();
        // Both sources are flat, so the blit's scaling cannot alter them; the tolerance of 1
        // leaves room for the rounding of an sRGB decode and encode.
        const std::size_t off = CountOff(layer, size[0], size[1], 5, 1.0f, [&](u32, u32) {
            return Fsr1Reference::Rgb{c.expected[0] / 255.0f, c.expected[1] / 255.0f,
                                      c.expected[2] / 255.0f};
        });
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(UiDepthAt(size[0] - 1, size[1] - 1), 1.0f);
        // Order matters: the upscaler first, then the scene's copy of the handle, then the image
        // itself. ReadLayer and UiDepthAt have already waited for the GPU.
        upscaler.reset();
        scene.proxy = vk::Image{};
        proxy.reset();
        camera.scene_depth = {};
    }
}

// The UI images are remade only when their size or format changes; each
// remaking prints one line and waits for the GPU.
TEST_F(ScaledRunTest, UiImagesAreRemadeOnlyOnChange) {
    // `color_kept` and `depth_kept` say whether each image must survive the step from the one
    // before.
    struct Step {
        u32 width, height;
        vk::Format color, depth;
        bool color_kept, depth_kept;
    };
    constexpr vk::Format kRgba = vk::Format::eR8G8B8A8Unorm;
    constexpr vk::Format kBgra = vk::Format::eB8G8R8A8Unorm;
    constexpr vk::Format kD32S8 = vk::Format::eD32SfloatS8Uint;
    constexpr vk::Format kD32 = vk::Format::eD32Sfloat;
    TemporalUpscalerImpl& up = MakeFixed(320, 180, 640, 360);
    vk::Image color_before{};
    vk::Image depth_before{};
    // The steps change one thing at a time: nothing, the depth format, the colour format, nothing,
    // then the size, which replaces both images. The first step creates them.
    for (const Step& s : {Step{640, 360, kRgba, kD32S8, false, false},
                          Step{640, 360, kRgba, kD32S8, true, true},
                          Step{640, 360, kRgba, kD32, true, false},
                          Step{640, 360, kBgra, kD32, false, true},
                          Step{640, 360, kBgra, kD32, true, true},
                          Step{800, 450, kBgra, kD32, false, false}}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " "
                                        << vk::to_string(s.color) << " "
                                        << vk::to_string(s.depth));
        testing::internal::CaptureStdout();
        up.EnsureUiResources(s.width, s.height, s.color, s.depth);
        const std::string out = ::Test::CapturedStdout();
        const bool remade = !s.color_kept || !s.depth_kept;
        // Replacing one image or both prints the same single line; keeping both prints nothing.
        // The scene size in it is the render size given to MakeFixed.
        EXPECT_EQ(out, remade ? "UI: native composition " + std::to_string(s.width) + "x" +
                                    std::to_string(s.height) +
                                    " (scene 320x180), independent of FSR history\n"
                              : std::string{});
        EXPECT_EQ(up.UiSize(), (std::array{s.width, s.height}));
        EXPECT_EQ(up.UiColorFormat(), s.color);
        EXPECT_EQ(up.UiDepthFormat(), s.depth);
        ASSERT_NE(up.UiColorImage(), vk::Image{});
        ASSERT_NE(up.UiDepthImage(), vk::Image{});
        // Just the kept images are compared. A remade one may get the handle value of the image it
        // replaces, so inequality would prove nothing.
        if (s.color_kept) {
            EXPECT_EQ(up.UiColorImage(), color_before);
        }
        if (s.depth_kept) {
            EXPECT_EQ(up.UiDepthImage(), depth_before);
        }
        // Remembered for the next step, which compares against its direct predecessor.
        color_before = up.UiColorImage();
        depth_before = up.UiDepthImage();
    }
}

// The UI depth is cleared to 1.0 and takes the guest depth when its format
// matches; another format, or none, leaves the clear.
TEST_F(ScaledRunTest, UiDepthTakesAMatchingGuestDepth) {
    const vk::FormatProperties properties =
        instance->GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint);
    // The guest depth is 320x180 and the layer 640x360, so taking it over needs a scaling blit.
    // The test requires the device to support that for D32S8; without it the matching case could
    // not give 0.25.
    const vk::FormatFeatureFlags blit =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    ASSERT_EQ(properties.optimalTilingFeatures & blit, blit);
    struct Case {
        const char* what;
        std::optional<vk::Format> guest;
        vk::Format layer;
        float expected;
    };
    // The guest depth is cleared to 0.25 and the layer to 1.0, so the value read back says which
    // of them won.
    for (const Case& c : {Case{"none", std::nullopt, vk::Format::eD32SfloatS8Uint, 1.0f},
                          Case{"matching", vk::Format::eD32SfloatS8Uint,
                               vk::Format::eD32SfloatS8Uint, 0.25f},
                          Case{"another format", vk::Format::eD32Sfloat,
                               vk::Format::eD32SfloatS8Uint, 1.0f}}) {
        SCOPED_TRACE(c.what);
        TemporalUpscalerImpl& up = MakeFixed(320, 180, 640, 360);
        const Common::SlotId depth =
            c.guest ? Depth(320, 180, *c.guest, 0.25f) : Common::SlotId{};
        testing::internal::CaptureStdout();
        // Has to come first: it makes the depth image that PrepareUiDepth clears and fills.
        up.EnsureUiResources(640, 360, vk::Format::eR8G8B8A8Unorm, c.layer);
        up.PrepareUiDepth(depth);
        scheduler->Finish();
        ::Test::CapturedStdout();
        // The first and last texels and one in between, so a blit covering just part of the layer
        // is noticed at its corners. Exact comparison works because the depth is uniform and both
        // values are exact floats.
        for (const auto& [x, y] :
             {std::pair{0u, 0u}, std::pair{639u, 359u}, std::pair{320u, 17u}}) {
            EXPECT_EQ(UiDepthAt(x, y), c.expected) << x << ", " << y;
        }
    }
}

} // namespace ScaledRunTests
