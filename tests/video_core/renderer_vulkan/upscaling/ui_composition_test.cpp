// The temporal upscaler's UI at output size on lavapipe, over real
// texture-cache images: which draws start the UI, which depth targets follow
// the output size, the colour, depth and sampled redirects onto the UI layer
// and onto host display images, the display override and compute writes to a
// display buffer.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "host/scoped_env.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace UiCompositionTests {

using Test::ScopedEnv;
using Vulkan::TemporalUpscalerImpl;
using Target = Vulkan::TemporalUpscaler::Target;
using SlotId = Common::SlotId;

// The size of the images made by hand below and the one the redirects are checked against. It has
// to agree with the "2560x1440" that Make hands to the upscaler, and with the host buffer messages
// that some tests count.
constexpr u32 kOutputWidth = 2560;
constexpr u32 kOutputHeight = 1440;

// Lines of the captured output that begin with the prefix.
u32 CountLines(const std::string& text, const std::string& prefix) {
    // Steps from line start to line start, so a prefix in the middle of a line does not count.
    // With "ab\nab" and the prefix "ab": a match at 0, the newline at 2, a match at 3, then no
    // newline, so `at` becomes 5 and the loop ends with 2. Empty text gives 0.
    u32 count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // compare clips at the end of the text, so a last line shorter than the prefix compares
        // unequal rather than reading past it.
        if (text.compare(at, prefix.size(), prefix) == 0) {
            ++count;
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return count;
}

// Holds one camera and one scene-target object per test, and an upscaler that exists only once
// Make or MakeComposing has run. The accessors further down dereference that upscaler, so they
// need one of those calls first. Tests use them to put the upscaler into a given state, call one
// hook and look at what the hook changed.
class UiCompositionTest : public TextureCacheTest::TextureCacheFixture {
protected:
    // The output captured since CaptureStdout; shown again when a check
    // failed meanwhile, as the failure went into it.
    std::string Captured() {
        // GoogleTest allows one stdout capture at a time, so each CaptureStdout in these tests is
        // closed by a call of this before the next one opens.
        std::string out = ::Test::CapturedStdout();
        if (HasFailure()) {
            std::fputs(out.c_str(), stdout);
        }
        return out;
    }

    void SetUp() override {
        TextureCacheFixture::SetUp();
        // Built from the instance, scheduler, runtime and cache of the base fixture, so the base
        // SetUp has to come first.
        scene = std::make_unique<Vulkan::SceneTargetsImpl>(*instance, *scheduler, *runtime,
                                                           Cache());
        QuarnSettings::Values& v = QuarnSettings::Get();
        // The settings are shared by the whole process. The old values are kept here and put back
        // in TearDown, so that tests of other suites do not inherit these.
        saved_upscaler = v.upscaler.load();
        saved_output = v.output_res.load();
        v.upscaler = QuarnSettings::Fsr3;
        v.output_res = 2;
    }
    void TearDown() override {
        // Waits for the recorded work before the images it uses are destroyed. The upscaler then
        // goes before the scene targets, as it was built with a reference to them.
        scheduler->Finish();
        upscaler.reset();
        scene.reset();
        QuarnSettings::Get().upscaler = saved_upscaler;
        QuarnSettings::Get().output_res = saved_output;
        TextureCacheFixture::TearDown();
    }

    // The upscaler with the switches set now; `fixed` draws at 1280x720 for
    // an output of 2560x1440, otherwise the output follows the settings.
    TemporalUpscalerImpl& Make(bool fixed) {
        // Destroys the earlier upscaler with its UI layer and display images, which leaves a
        // reference from an earlier Make dangling. A test that has recorded work with the old one
        // therefore finishes the scheduler first.
        upscaler.reset();
        // Both variables stay in scope for the construction and the first OnFrameStart.
        const ScopedEnv render{"QUARN_RENDER_RES", fixed ? "1280x720" : nullptr};
        const ScopedEnv output{"QUARN_OUTPUT_RES", "2560x1440"};
        upscaler = std::make_unique<TemporalUpscalerImpl>(*instance, *scheduler, Cache(),
                                                          *runtime, camera, *scene);
        // Puts the new upscaler inside a frame that has no run behind it, so the redirects are off
        // at first. A test turns them on by setting RedirectsLive, or by setting Ran and starting
        // another frame.
        upscaler->OnFrameStart();
        return *upscaler;
    }
    // UI composition at output size: a composite pixel shader, velocity-mode
    // camera motion and a fixed render size below the output.
    static constexpr u64 kCompositeShader = 0xc0de;
    // These two hashes are written again as hex text, without the 0x, in MakeComposing; the number
    // and its text have to change together.
    static constexpr u64 kTonemapShader = 0x70e0;
    TemporalUpscalerImpl& MakeComposing() {
        const ScopedEnv composite{"QUARN_UI_COMPOSITE_PS", "c0de"};
        const ScopedEnv tonemap{"QUARN_UI_TONEMAP_PS", "70e0"};
        // The camera belongs to the fixture, not to the upscaler, so this flag outlives the next
        // Make. A later Make(false) that must not compose clears it itself. The flag alone does
        // not select composition: a plain Make(true) after this call leaves
        // composites_at_pixel_shader false, as the two shader variables are gone.
        camera.follows_velocity_pass = true;
        return Make(true);
    }

    // A guest colour or depth target, optionally a registered display buffer.
    SlotId GuestTarget(u32 width, u32 height, vk::Format format, bool display = false,
                       u32 mips = 1) {
        // Decides both the flags of the image and the binding it is looked up with. A depth format
        // outside these four would be treated as a colour target, so a new one has to be added
        // here, and to the stencil test below if it has stencil.
        const bool depth = format == vk::Format::eD16Unorm || format == vk::Format::eD32Sfloat ||
                           format == vk::Format::eD32SfloatS8Uint ||
                           format == vk::Format::eD24UnormS8Uint;
        // Targets are never read from guest memory: each gets addresses of its
        // own, as registered display buffers stay registered.
        static u64 next_address = 0xA0'0000'0000ULL;
        const u64 address = next_address;
        // 64 MiB for each target, so that no two overlap: 1920x1441 at 4 bytes a texel, among the
        // largest used here, takes about 11 MB. The counter is static and runs on through all
        // tests of the process.
        next_address += 0x400'0000ULL;
        VideoCore::ImageInfo info = TextureCacheTest::Linear(address, width, height, mips, format);
        info.props.is_depth = depth ? 1 : 0;
        info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint ||
                                         format == vk::Format::eD24UnormS8Uint
                                     ? 1
                                     : 0;
        info.UpdateSize();
        if (display) {
            // Display buffers are known by address, not by slot, so this can be done before Find
            // has produced the image.
            Vulkan::FrameCapture::AddDisplayBuffer(address);
        }
        return Find(info, depth ? TextureCacheTest::BindingType::DepthTarget
                                : TextureCacheTest::BindingType::RenderTarget);
    }

    // The state a UI run leaves: the UI layer and its depth at the output
    // size, both in the general layout, the target redirected to it.
    void LayUiLayer(SlotId ui_target, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        TemporalUpscalerImpl& up = *upscaler;
        using Usage = vk::ImageUsageFlagBits;
        // The old view and the mirrors look into the colour image that is replaced below, so they
        // go first. Replacing an image frees it at once; a second call on the same upscaler needs
        // a finished scheduler, as in CompositeDrawBecomesACopyOfTheUiLayer.
        up.ui_color.view.reset();
        up.ui_mirrors.clear();
        // The mutable format lets the tests take sRGB and UNORM views of the same image. Extended
        // usage allows usage flags, such as storage, that not every one of those view formats
        // supports.
        up.ui_color.image = MakeImage(
            vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
            format,
            Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage |
                Usage::eColorAttachment);
        up.ui_depth_view.reset();
        // This one depth image, with stencil, stands in for guest depth targets of other formats
        // too: the adoption test expects D16, D32 and D32S8 targets all to be redirected to its
        // view.
        up.ui_depth_image = MakeImage({}, vk::Format::eD32SfloatS8Uint,
                                      Usage::eTransferDst | Usage::eDepthStencilAttachment);
        // Names both aspects because the view and the barrier below share it: a layout change of a
        // combined depth and stencil image has to cover both, unless the device separates their
        // layouts.
        const vk::ImageSubresourceRange depth_range{
            vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil, 0, 1, 0, 1};
        up.ui_depth_view = instance->GetDevice()
                               .createImageViewUnique({.image = up.ui_depth_image->image,
                                                       .viewType = vk::ImageViewType::e2D,
                                                       .format = vk::Format::eD32SfloatS8Uint,
                                                       .subresourceRange = depth_range})
                               .value;
        // The hooks go by these fields rather than by the images, so they have to describe what
        // was made above. RedirectDepth, for one, turns down a depth target that is wider or
        // taller than the UI layer.
        up.ui_size = {kOutputWidth, kOutputHeight};
        up.ui_color_format = format;
        up.ui_depth_format = vk::Format::eD32SfloatS8Uint;
        up.ui_target = ui_target;
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // A new image is in the undefined layout and has no earlier access to wait for, hence the
        // empty source access. The clear that follows needs the general layout.
        Vulkan::RecordImageBarrier(cmdbuf, up.ui_color.Handle(),
                                   vk::PipelineStageFlagBits2::eAllCommands, {},
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryRead |
                                       vk::AccessFlagBits2::eMemoryWrite,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eGeneral,
                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        // A colour that can be recognised after a copy: as 8-bit UNORM it is 255, 128, 0, 255,
        // since 0.5 x 255 = 127.5 is stored as 128.
        const vk::ClearColorValue orange{std::array<float, 4>{1.0f, 0.5f, 0.0f, 1.0f}};
        cmdbuf.clearColorImage(up.ui_color.Handle(), vk::ImageLayout::eGeneral, orange,
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                         1});
        // The layout stays the same; the barrier makes the clear's writes visible to whatever
        // reads the layer next.
        Vulkan::RecordImageBarrier(cmdbuf, up.ui_color.Handle(),
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryWrite,
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryRead, vk::ImageLayout::eGeneral,
                                   vk::ImageLayout::eGeneral,
                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        // The depth image is moved to the general layout but not cleared. Its contents are
        // undefined, so a test may compare its view and size but not its values.
        Vulkan::RecordImageBarrier(cmdbuf, up.ui_depth_image->image,
                                   vk::PipelineStageFlagBits2::eAllCommands, {},
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryRead |
                                       vk::AccessFlagBits2::eMemoryWrite,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eGeneral, depth_range);
        // Submits and waits, so a test begins with both images settled and can replace them later
        // without work of this function still pending.
        scheduler->Finish();
    }
    std::unique_ptr<VideoCore::UniqueImage> MakeImage(vk::ImageCreateFlags flags,
                                                      vk::Format format,
                                                      vk::ImageUsageFlags usage) {
        // The caller owns the image. It comes in the undefined layout and always has the output
        // size, so it needs a barrier before its first use.
        auto image = std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                              instance->GetAllocator());
        image->Create({.flags = flags,
                       .imageType = vk::ImageType::e2D,
                       .format = format,
                       .extent = {kOutputWidth, kOutputHeight, 1},
                       .mipLevels = 1,
                       .arrayLayers = 1,
                       .samples = vk::SampleCountFlagBits::e1,
                       .tiling = vk::ImageTiling::eOptimal,
                       .usage = usage,
                       .initialLayout = vk::ImageLayout::eUndefined});
        return image;
    }

    // The bytes of the first texel of a 32-bit host image in the general
    // layout, which it is left in.
    std::array<u8, 4> FirstTexel(vk::Image image) {
        // Room for one texel of four bytes. The memory is host cached, so what the GPU wrote must
        // be invalidated before the CPU reads it.
        VideoCore::Buffer host{*instance, 0, 4, VideoCore::MemoryType::HostCached};
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // Names the general layout as the old one, so the image must really be in it; with another
        // layout the contents would not be reliable. All earlier writes are waited for.
        Vulkan::RecordImageBarrier(cmdbuf, image, vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryWrite,
                                   vk::PipelineStageFlagBits2::eAllTransfer,
                                   vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral,
                                   vk::ImageLayout::eTransferSrcOptimal, range);
        // One texel at the origin of the first level, to the start of the buffer. The zero row
        // length and height mean tightly packed.
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.Handle(),
                                 vk::BufferImageCopy{0, 0, 0,
                                                     {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                     {0, 0, 0}, {1, 1, 1}});
        // Returns the image to the layout the upscaler expects, so that a test can read a texel,
        // call more hooks and read again.
        Vulkan::RecordImageBarrier(cmdbuf, image, vk::PipelineStageFlagBits2::eAllTransfer,
                                   vk::AccessFlagBits2::eTransferRead,
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eMemoryRead |
                                       vk::AccessFlagBits2::eMemoryWrite,
                                   vk::ImageLayout::eTransferSrcOptimal,
                                   vk::ImageLayout::eGeneral, range);
        // The order matters: the copy has to be complete before the invalidate, and the invalidate
        // has to come before the mapped bytes are read.
        scheduler->Finish();
        host.Invalidate(0, 4);
        std::array<u8, 4> texel{};
        std::memcpy(texel.data(), host.MappedData(), 4);
        return texel;
    }

    // The view description a pass or a texture binding asks for.
    static VideoCore::ImageViewInfo View(vk::Format format, vk::ComponentMapping mapping = {}) {
        // Only the format and the channel mapping differ between the views these tests ask for,
        // and each different pair gets a view of its own in the mirrors. The default mapping is
        // the identity.
        VideoCore::ImageViewInfo view{};
        view.format = format;
        view.mapping = mapping;
        return view;
    }

    // Fields the hooks decide.
    bool& Ran() {
        // Returned by reference so that a test can pretend the upscaler ran. Setting it and then
        // calling OnFrameStart is the usual way here to make the redirects live, as a run in one
        // frame opens them for the next.
        return upscaler->output_written;
    }
    bool& RedirectsLive() {
        return upscaler->output_written_last_frame;
    }
    bool& Composited() {
        return upscaler->composite_done;
    }
    bool UpscalePending() const {
        // True between the tonemap draw and the draw after it, which carries out the upscale.
        return upscaler->composite_pending;
    }
    SlotId TonemapSlot() const {
        return upscaler->composite_slot;
    }
    bool SampledBarrierDone() const {
        return upscaler->sampled_barrier_done;
    }
    bool DepthAdopted() const {
        // Tells an adoption made before this frame's run. A depth target taken up after the run
        // becomes the UI depth too, but leaves this false.
        return upscaler->ui_depth_adopted;
    }
    SlotId& UpscaleInput() {
        // Compared with a slot, or tested for being empty: a default SlotId converts to false.
        return upscaler->scaled_input_candidate;
    }
    SlotId UiTarget() const {
        return upscaler->ui_target;
    }
    SlotId& UiDepth() {
        return upscaler->ui_depth;
    }
    void SetUiSize(u32 width, u32 height) {
        // Changes the recorded size alone; the UI layer made earlier keeps its own. That is enough
        // to see display images being remade at a new size.
        upscaler->ui_size = {width, height};
    }
    bool UiLayerMade() const {
        return upscaler->ui_color.image != nullptr;
    }
    vk::ImageView UiDepthView() const {
        return upscaler->ui_depth_view.get();
    }
    std::size_t UiMirrorCount() const {
        return upscaler->ui_mirrors.size();
    }
    bool Qualifies(u64 vertex_hash, SlotId color, bool full_viewport) const {
        // Asks only for the decision, so the table of cases can be checked without a UI pass being
        // recorded.
        return upscaler->UiDrawQualifies(vertex_hash, ImageOf(color), full_viewport);
    }
    TemporalUpscalerImpl::DisplayImage& DisplayOf(SlotId slot) {
        // Throws std::out_of_range if the display buffer has no host image yet, so a redirect or a
        // composite must have succeeded before. It takes no lock: a test must not call it while
        // another thread may change the map.
        return upscaler->display_overrides.at(ImageOf(slot).info.guest_address);
    }
    std::mutex& DisplayMutex() {
        return upscaler->display_override_mutex;
    }
    VideoCore::Image& ImageOf(SlotId slot) const {
        return caches->textures.GetImage(slot);
    }

    // Declared before the scene targets and the upscaler because Make passes it to the upscaler by
    // reference; members are destroyed in reverse order.
    Vulkan::CameraMotion camera;
    std::unique_ptr<Vulkan::SceneTargetsImpl> scene;
    std::unique_ptr<TemporalUpscalerImpl> upscaler;
    s32 saved_upscaler = 0;
    s32 saved_output = 0;
};

TEST_F(UiCompositionTest, TonemappedTargetIsNotedAsTheUpscaleInput) {
    // `composing` selects what the target's size is measured against: the fixed render size of
    // 1280x720 when true, the camera's scene depth target when false.
    struct Case {
        const char* name;
        bool composing;
        u32 width, height;
        vk::Format format;
        bool display, scene_depth, ran, noted;
    };
    constexpr vk::Format kUnorm = vk::Format::eR8G8B8A8Unorm;
    // In composing mode up to seven extra texels each way are allowed, so 1287x727 is noted and
    // 1288x720 is not; sRGB targets and display buffers are refused. Otherwise the size has to
    // equal that of the 1920x1080 scene depth, there has to be such a depth, and the upscaler must
    // not have run yet this frame.
    const std::array cases{
        Case{"render size", true, 1280, 720, kUnorm, false, false, false, true},
        Case{"seven more", true, 1287, 727, kUnorm, false, false, false, true},
        Case{"eight more", true, 1288, 720, kUnorm, false, false, false, false},
        Case{"srgb", true, 1280, 720, vk::Format::eR8G8B8A8Srgb, false, false, false, false},
        Case{"display buffer", true, 1280, 720, kUnorm, true, false, false, false},
        Case{"depth sized", false, 1920, 1080, kUnorm, false, true, false, true},
        Case{"not depth sized", false, 1280, 720, kUnorm, false, true, false, false},
        Case{"no scene depth", false, 1920, 1080, kUnorm, false, false, false, false},
        Case{"after the run", false, 1920, 1080, kUnorm, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        if (c.composing) {
            MakeComposing();
        } else {
            // A composing case before this one has left the flag set on the shared camera.
            camera.follows_velocity_pass = false;
            Make(false);
        }
        Captured();
        camera.scene_depth = c.scene_depth ? GuestTarget(1920, 1080, vk::Format::eD32Sfloat)
                                           : SlotId{};
        const SlotId color = GuestTarget(c.width, c.height, c.format, c.display);
        Ran() = c.ran;
        upscaler->OnColorTarget(color);
        // Each case has a fresh upscaler and a target of its own, so equality can only come from
        // the OnColorTarget call above.
        EXPECT_EQ(UpscaleInput() == color, c.noted);
    }
    camera.scene_depth = {};
}

TEST_F(UiCompositionTest, CompositeDrawBecomesACopyOfTheUiLayer) {
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = MakeComposing();
    const SlotId tonemapped = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId display = GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true);
    const u64 address = ImageOf(display).info.guest_address;
    LayUiLayer(tonemapped);

    // Without an upscaled frame or an input to upscale, the game composites.
    EXPECT_FALSE(up.OnComposite(kCompositeShader, display));
    EXPECT_FALSE(Composited());
    // The tonemap draw runs; the upscale waits for the next draw, which
    // enlarges the tonemapped frame into the UI layer.
    EXPECT_FALSE(up.OnComposite(kTonemapShader, tonemapped));
    EXPECT_TRUE(UpscalePending());
    EXPECT_EQ(TonemapSlot(), tonemapped);
    // The shader is neither of the two configured ones: any next draw carries out the pending
    // upscale. The result is still false, so the game's own draw goes ahead after it.
    EXPECT_FALSE(up.OnComposite(0x1234, tonemapped));
    EXPECT_FALSE(UpscalePending());
    EXPECT_TRUE(Ran());
    EXPECT_EQ(UiTarget(), tonemapped);
    scheduler->Finish();

    // With this frame's UI layer (painted here, so that its copy shows) the
    // composite draw is replaced by its copy.
    LayUiLayer(tonemapped);
    // Neither half is enough alone: here the composite shader draws into a target that is no
    // display buffer, next another shader draws into the display buffer. Only the two together
    // replace the draw.
    EXPECT_FALSE(up.OnComposite(kCompositeShader, tonemapped));
    EXPECT_FALSE(up.OnComposite(0x1234, display));
    ASSERT_TRUE(up.OnComposite(kCompositeShader, display));
    EXPECT_TRUE(Composited());
    Vulkan::TemporalUpscaler::Display shown{};
    ASSERT_TRUE(up.DisplayOverride(address, shown));
    EXPECT_EQ(shown.width, kOutputWidth);
    EXPECT_EQ(shown.format, vk::Format::eB8G8R8A8Unorm);
    // The orange of LayUiLayer, byte for byte. The display image is BGRA and the layer RGBA, yet
    // 255 stays in the first byte: the copy moves bytes and does not reorder channels.
    EXPECT_EQ(FirstTexel(shown.image), (std::array<u8, 4>{255, 128, 0, 255}));

    // The next frame's HUD draws onto the composited picture.
    up.OnFrameStart();
    EXPECT_TRUE(RedirectsLive());
    Target target{};
    ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
    // Binding from the general layout keeps the contents; binding from the undefined layout would
    // let them be discarded, and the HUD would lose the picture beneath it. The texel read next
    // confirms that it is still there.
    EXPECT_EQ(DisplayOf(display).bound_from, vk::ImageLayout::eGeneral);
    EXPECT_EQ(FirstTexel(shown.image), (std::array<u8, 4>{255, 128, 0, 255}));
    const std::string out = Captured();
    // One message although the image was first filled by the composite and then bound by a
    // redirect: both use the same host image.
    EXPECT_EQ(CountLines(out, "Display: host buffer 2560x1440 (live)"), 1u) << out;
}

TEST_F(UiCompositionTest, UiDrawsStartTheUiOnTheUiTargetOnly) {
    struct Case {
        const char* name;
        bool fixed;
        u64 vertex_hash;
        u32 width, height;
        vk::Format format;
        bool full_viewport, display, starts;
    };
    constexpr vk::Format kUnorm = vk::Format::eR8G8B8A8Unorm;
    constexpr vk::Format kSrgb = vk::Format::eR8G8B8A8Srgb;
    constexpr u64 kTrigger = 0x5eed0001;
    constexpr u64 kOther = 0x12345678;
    // With the fixed size, a known UI vertex shader or the configured trigger starts the UI on a
    // target of 1280x720 with at most seven texels more each way: 1287x727 passes, while 1288, 728
    // and 1279 fail. A full-viewport draw of any shader does so as well. Without the fixed size
    // the target has to be 1920x1080, and a full viewport alone is not enough. HDR targets and
    // display buffers are refused.
    const std::array cases{
        Case{"ui shader 1", true, 0x09957251, 1287, 727, kUnorm, false, false, true},
        Case{"ui shader 2", true, 0x24042a9b, 1287, 727, kUnorm, false, false, true},
        Case{"ui shader 3", true, 0x34e8a281, 1287, 727, kUnorm, false, false, true},
        Case{"ui shader 4", true, 0x81d336ce, 1287, 727, kUnorm, false, false, true},
        Case{"ui shader 5", true, 0xa400228b, 1287, 727, kUnorm, false, false, true},
        Case{"trigger", true, kTrigger, 1280, 720, kSrgb, false, false, true},
        Case{"eight wider", true, 0x24042a9b, 1288, 720, kUnorm, false, false, false},
        Case{"eight taller", true, 0x24042a9b, 1280, 728, kUnorm, false, false, false},
        Case{"narrower", true, 0x24042a9b, 1279, 720, kUnorm, false, false, false},
        Case{"full screen, fixed", true, kOther, 1280, 720, kUnorm, true, false, true},
        Case{"other shader", true, kOther, 1280, 720, kUnorm, false, false, false},
        Case{"hdr target", true, 0x24042a9b, 1280, 720, vk::Format::eR16G16B16A16Sfloat, false,
             false, false},
        Case{"display buffer", true, 0x24042a9b, 1280, 720, kUnorm, false, true, false},
        Case{"native srgb", false, 0x24042a9b, 1920, 1080, kSrgb, false, false, true},
        Case{"native 720p", false, 0x24042a9b, 1280, 720, kSrgb, false, false, false},
        Case{"native full screen", false, kOther, 1920, 1080, kUnorm, true, false, false},
    };
    // Outside the loop, as each case builds a new upscaler that has to find the variable set.
    const ScopedEnv trigger{"QUARN_UI_TRIGGER_VS", "5eed0001"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.fixed);
        const SlotId color = GuestTarget(c.width, c.height, c.format, c.display);
        EXPECT_EQ(Qualifies(c.vertex_hash, color, c.full_viewport), c.starts);
    }
}

TEST_F(UiCompositionTest, NativeOutputOnlyMarksTheFrameHandled) {
    // Makes the output 1920x1080, the same as the game's own target, so there is nothing to
    // enlarge and no UI layer is needed.
    QuarnSettings::Get().output_res = 1;
    TemporalUpscalerImpl& up = Make(false);
    ASSERT_EQ(up.OutputSize(), std::make_pair(1920u, 1080u));
    const SlotId color = GuestTarget(1920, 1080, vk::Format::eR8G8B8A8Unorm);
    UpscaleInput() = color;
    // This hash starts the UI on a 1920x1080 target when the output is larger, as the table above
    // shows. At native output it does nothing; only kUiTriggerHash marks the frame.
    up.OnDraw(0x24042a9b, color, {}, false);
    EXPECT_FALSE(up.RanThisFrame());
    up.OnDraw(TemporalUpscalerImpl::kUiTriggerHash, color, {}, false);
    EXPECT_TRUE(up.RanThisFrame());
    // RanThisFrame and output_written are separate facts: the frame counts as handled, so later
    // draws need not start it again, but no output image was written and no redirect target
    // exists.
    EXPECT_FALSE(Ran());
    EXPECT_FALSE(UiTarget());
    EXPECT_FALSE(UiLayerMade());
}

TEST_F(UiCompositionTest, QualifyingDrawRunsTheUiOnlyPassWithoutACamera) {
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId depth = GuestTarget(1280, 720, vk::Format::eD32Sfloat);
    // No input to upscale and no scene depth are set, and LayUiLayer is not called: the draw
    // itself has to create the layer and take its colour and depth targets as the UI's.
    up.OnDraw(0x24042a9b, color, depth, false);
    scheduler->Finish();
    EXPECT_TRUE(UiLayerMade());
    EXPECT_TRUE(Ran());
    EXPECT_TRUE(up.RanThisFrame());
    EXPECT_EQ(UiTarget(), color);
    EXPECT_EQ(UiDepth(), depth);
    // ui_state repeats the slot for other readers and has to agree with the upscaler's own field.
    EXPECT_EQ(up.ui_state.ui_color, color);
}

TEST_F(UiCompositionTest, LaterUiPassWithItsOwnDepthTargetBecomesTheUiDepth) {
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId first = GuestTarget(1280, 720, vk::Format::eD32SfloatS8Uint);
    const SlotId second = GuestTarget(1280, 720, vk::Format::eD32SfloatS8Uint);
    const SlotId other = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    LayUiLayer(color);
    // Together with the layer and the first depth target this is the state after the UI has
    // started, so the draws below are later UI passes, not the first.
    Ran() = true;
    UiDepth() = first;
    // Three draws, one condition at a time: another colour target leaves the UI depth alone, the
    // UI target without a depth target leaves it too, and only the UI target with a different
    // depth target replaces it.
    up.OnDraw(0x24042a9b, other, second, false);
    EXPECT_EQ(UiDepth(), first);
    up.OnDraw(0x24042a9b, color, {}, false);
    EXPECT_EQ(UiDepth(), first);
    up.OnDraw(0x24042a9b, color, second, false);
    EXPECT_EQ(UiDepth(), second);
    EXPECT_EQ(up.ui_state.ui_depth, second);
    scheduler->Finish();
}

// All adoptions of the process happen here: the message counts them.
TEST_F(UiCompositionTest, DepthTargetsFollowTheOutputSizeWhenTheyFit) {
    // `ran` and `is_ui_depth` describe the state before the call, `color_redirected` is the
    // argument passed to it, and `switch_off` disables adoption through the environment. `adopted`
    // is the expected result.
    struct Case {
        const char* name;
        vk::Format format;
        u32 width, height, mips;
        bool ran, is_ui_depth, color_redirected, switch_off;
        bool adopted;
    };
    constexpr vk::Format kD32 = vk::Format::eD32Sfloat;
    // The limits are those of a 1280x720 render size and a 2560x1440 layer: 640x360, half the
    // render size, is adopted but 639 wide is not; 2561 wide or 1441 high exceeds the layer. A
    // second mip level and D24S8 are refused as well.
    const std::array cases{
        Case{"d16", vk::Format::eD16Unorm, 1920, 1080, 1, false, false, true, false, true},
        Case{"d32", kD32, 1920, 1080, 1, false, false, true, false, true},
        Case{"d32s8", vk::Format::eD32SfloatS8Uint, 1920, 1080, 1, false, false, true, false,
             true},
        Case{"d24s8", vk::Format::eD24UnormS8Uint, 1920, 1080, 1, false, false, true, false,
             false},
        Case{"half the render size", kD32, 640, 360, 1, false, false, true, false, true},
        Case{"too small", kD32, 639, 720, 1, false, false, true, false, false},
        Case{"wider than the ui", kD32, 2561, 1080, 1, false, false, true, false, false},
        Case{"taller than the ui", kD32, 1920, 1441, 1, false, false, true, false, false},
        Case{"two levels", kD32, 1920, 1080, 2, false, false, true, false, false},
        Case{"colour kept", kD32, 1920, 1080, 1, false, false, false, false, false},
        Case{"switch off", kD32, 1920, 1080, 1, false, false, true, true, false},
        Case{"after a run", kD32, 1920, 1080, 1, true, false, true, false, true},
        Case{"the run's own depth", kD32, 1920, 1080, 1, true, true, true, false, false},
    };
    testing::internal::CaptureStdout();
    u32 adoptions = 0;
    std::string first_message;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv adopt{"QUARN_UI_DEPTH_ADOPT", c.switch_off ? "0" : nullptr};
        TemporalUpscalerImpl& up = Make(true);
        const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
        const SlotId depth = GuestTarget(c.width, c.height, c.format, false, c.mips);
        LayUiLayer(color);
        Ran() = c.ran;
        RedirectsLive() = true;
        UiDepth() = c.is_ui_depth ? depth : SlotId{};
        Target target{};
        const bool redirected = up.RedirectDepth(depth, target, c.color_redirected);
        // True either because the call adopted the target or because the test had set it
        // beforehand.
        EXPECT_EQ(UiDepth() == depth, c.adopted || c.is_ui_depth);
        EXPECT_EQ(DepthAdopted(), c.adopted && !c.ran);
        // A target that is already the UI depth is redirected after a run without being adopted;
        // that is the last case of the table.
        EXPECT_EQ(redirected, c.adopted || (c.is_ui_depth && c.ran));
        if (redirected) {
            EXPECT_EQ(target.view, UiDepthView());
            EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
            EXPECT_EQ(target.width, kOutputWidth);
            EXPECT_EQ(target.height, kOutputHeight);
            // A value of 1 goes with a game viewport that is scaled up to the output; display
            // buffers get 0.
            EXPECT_EQ(target.output_size, 1u);
        }
        // Counts the adoption and, for the first one, keeps the message it should have produced.
        // The left operand guards the increment, so refused cases are not counted.
        if (c.adopted && adoptions++ == 0) {
            first_message = fmt::format(
                "Upscaler: UI depth {:#x} {}x{} follows the output size (2560x1440)\n",
                ImageOf(depth).info.guest_address, c.width, c.height);
        }
        scheduler->Finish();
    }
    // An adopted depth target is redirected for the rest of the frame, not
    // adopted again; the next frame adopts it anew.
    TemporalUpscalerImpl& up = *upscaler;
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId depth = GuestTarget(1920, 1080, kD32);
    LayUiLayer(color);
    Ran() = false;
    RedirectsLive() = true;
    Target target{};
    EXPECT_TRUE(up.RedirectDepth(depth, target, true));
    EXPECT_TRUE(up.RedirectDepth(depth, target, true));
    // Even an adopted depth target is refused when the colour target of the pass is not
    // redirected: the two attachments have to agree in size.
    EXPECT_FALSE(up.RedirectDepth(depth, target, false));
    // A pretended run, so that the redirects stay live into the frame started next.
    Ran() = true;
    up.OnFrameStart();
    EXPECT_FALSE(DepthAdopted());
    EXPECT_TRUE(up.RedirectDepth(depth, target, true));
    EXPECT_TRUE(DepthAdopted());
    // The pair of calls in the first frame counts as one adoption, the call in the next frame as
    // another.
    adoptions += 2;
    scheduler->Finish();

    const std::string out = Captured();
    // Five cases plus two make seven adoptions. More than four are needed, or the count of four
    // below would not show that the message stops.
    ASSERT_GT(adoptions, 4u);
    EXPECT_EQ(CountLines(out, "Upscaler: UI depth "), 4u) << out;
    // The first line with the short prefix has to sit where the full expected text sits, so the
    // first message is right in address and size. Both searches failing would compare equal too,
    // which the count above excludes.
    EXPECT_EQ(out.find("Upscaler: UI depth "), out.find(first_message)) << out;
}

TEST_F(UiCompositionTest, UiTargetDrawsIntoTheUiLayerAndDisplayBuffersIntoHostImages) {
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId display = GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true);
    const SlotId scene_target = GuestTarget(1280, 720, vk::Format::eR16G16B16A16Sfloat);
    LayUiLayer(color);
    // In the frame of the run itself the UI target is already redirected; the display buffer is
    // tried after the next OnFrameStart.
    Ran() = true;

    // The UI target: the UI layer in the view's format, at the output size,
    // with the game's viewport scaled.
    Target target{};
    ASSERT_TRUE(up.RedirectColor(color, View(vk::Format::eR8G8B8A8Srgb), target));
    EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(target.width, kOutputWidth);
    EXPECT_EQ(target.height, kOutputHeight);
    EXPECT_EQ(target.output_size, 1u);
    const vk::ImageView srgb = target.view;
    // The same format again has to return the same view, and another format a second one. Without
    // this reuse every bind would add a view.
    ASSERT_TRUE(up.RedirectColor(color, View(vk::Format::eR8G8B8A8Srgb), target));
    EXPECT_EQ(target.view, srgb);
    ASSERT_TRUE(up.RedirectColor(color, View(vk::Format::eR8G8B8A8Unorm), target));
    EXPECT_NE(target.view, srgb);
    EXPECT_EQ(UiMirrorCount(), 2u);

    // Next frame: the display buffer draws into its host image, unscaled.
    up.OnFrameStart();
    EXPECT_TRUE(RedirectsLive());
    ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Srgb), target));
    // The HUD's draws are not to be scaled here, although the image has the output size, unlike
    // those into the UI target above.
    EXPECT_EQ(target.output_size, 0u);
    EXPECT_EQ(target.width, kOutputWidth);
    EXPECT_EQ(target.height, kOutputHeight);
    Vulkan::TemporalUpscaler::Display shown{};
    ASSERT_TRUE(up.DisplayOverride(ImageOf(display).info.guest_address, shown));
    EXPECT_EQ(shown.image, DisplayOf(display).image->image);
    // The image keeps the display buffer's own UNORM format although it was bound through an sRGB
    // view; only the mirror is sRGB.
    EXPECT_EQ(shown.format, vk::Format::eB8G8R8A8Unorm);
    EXPECT_EQ(shown.width, kOutputWidth);
    EXPECT_EQ(shown.height, kOutputHeight);
    EXPECT_EQ(DisplayOf(display).mirrors.size(), 1u);

    // The first draw into another target ends the redirects; the display
    // buffer is then drawn and shown as the game draws it.
    EXPECT_FALSE(up.RedirectColor(scene_target, View(vk::Format::eR16G16B16A16Sfloat), target));
    // The calls for the display buffer that succeeded above now fail within the same frame, so the
    // end of the redirects is lasting, and the presenter falls back to the game's own buffer.
    EXPECT_FALSE(RedirectsLive());
    EXPECT_FALSE(up.ui_state.display_redirect_open);
    EXPECT_FALSE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Srgb), target));
    EXPECT_FALSE(up.DisplayOverride(ImageOf(display).info.guest_address, shown));
    scheduler->Finish();
    const std::string out = Captured();
    EXPECT_EQ(CountLines(out, "Display: host buffer 2560x1440 (live)"), 1u) << out;
}

TEST_F(UiCompositionTest, SampledReadsOfTheUiTargetReadTheUiLayerAfterOneBarrierAFrame) {
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId other = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    LayUiLayer(color);
    // Differs from the identity mapping in three channels, so it needs a view of its own even for
    // the same format.
    const vk::ComponentMapping bgra{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                    vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eOne};
    vk::ImageView view{};
    vk::ImageLayout layout{};
    // Not while the redirects are off.
    EXPECT_FALSE(up.RedirectSampled(color, View(vk::Format::eR8G8B8A8Unorm), view, layout));
    Ran() = true;
    up.OnFrameStart();
    // Same size and format as the UI target, but another slot: the redirect goes by identity, not
    // by likeness.
    EXPECT_FALSE(up.RedirectSampled(other, View(vk::Format::eR8G8B8A8Unorm), view, layout));
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // Read just before the first redirect, so that the difference counts what the redirects
        // recorded: one barrier for the first read and none for the two after it, even where a new
        // view is made.
        const u64 before = scheduler->RecordSequence();
        ASSERT_TRUE(up.RedirectSampled(color, View(vk::Format::eR8G8B8A8Unorm, bgra), view,
                                       layout));
        EXPECT_EQ(scheduler->RecordSequence(), before + 1);
        EXPECT_TRUE(SampledBarrierDone());
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        const vk::ImageView swizzled = view;
        ASSERT_TRUE(up.RedirectSampled(color, View(vk::Format::eR8G8B8A8Unorm, bgra), view,
                                       layout));
        EXPECT_EQ(view, swizzled);
        ASSERT_TRUE(up.RedirectSampled(color, View(vk::Format::eR8G8B8A8Unorm), view, layout));
        EXPECT_NE(view, swizzled);
        EXPECT_EQ(scheduler->RecordSequence(), before + 1);
        // Still two in the second frame: the views outlive the frame, while the barrier is due
        // again.
        EXPECT_EQ(UiMirrorCount(), 2u);
        // Redirects stay live for the next frame only through a run.
        Ran() = true;
        up.OnFrameStart();
        EXPECT_FALSE(SampledBarrierDone());
    }
    scheduler->Finish();
}

TEST_F(UiCompositionTest, TwoDisplayBuffersAlternateWithImagesOfTheirOwn) {
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const std::array displays{GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true),
                              GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true)};
    LayUiLayer(color);
    std::array<vk::Image, 2> images{};
    // The buffers take turns 0, 1, 0, 1. The first two frames note the images and the last two
    // have to meet them again.
    for (u32 frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        Ran() = true;
        up.OnFrameStart();
        const SlotId display = displays[frame % 2];
        Target target{};
        ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
        const vk::Image image = DisplayOf(display).image->image;
        if (frame < 2) {
            images[frame] = image;
        }
        EXPECT_EQ(image, images[frame % 2]);
        // Both stay live: the presenter shows whichever video out flips to.
        for (u32 other = 0; other <= std::min(frame, 1u); ++other) {
            // In frame 0 the second buffer has no host image yet, so `other` stops at min(0, 1) =
            // 0; from frame 1 on both are asked for.
            Vulkan::TemporalUpscaler::Display record{};
            EXPECT_TRUE(up.DisplayOverride(ImageOf(displays[other]).info.guest_address, record));
        }
    }
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(DisplayOf(displays[0]).mirrors[0].view.get(),
              DisplayOf(displays[1]).mirrors[0].view.get());

    // A new output size makes both anew at that size.
    scheduler->Finish();
    SetUiSize(1920, 1080);
    for (const SlotId display : displays) {
        Ran() = true;
        up.OnFrameStart();
        Target target{};
        ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
        EXPECT_EQ(target.width, 1920u);
        Vulkan::TemporalUpscaler::Display record{};
        ASSERT_TRUE(up.DisplayOverride(ImageOf(display).info.guest_address, record));
        EXPECT_EQ(record.width, 1920u);
        EXPECT_EQ(record.height, 1080u);
    }
    scheduler->Finish();
    const std::string out = Captured();
    // One message for each image made. Two at each size show that frames 2 and 3 reused the images
    // and that the new size remade each once.
    EXPECT_EQ(CountLines(out, "Display: host buffer 2560x1440 (live)"), 2u) << out;
    EXPECT_EQ(CountLines(out, "Display: host buffer 1920x1080 (live)"), 2u) << out;
}

TEST_F(UiCompositionTest, SecondPassIntoADisplayBufferKeepsTheFirst) {
    struct Case {
        const char* name;
        bool composing;
        // The layouts the binds of two frames move the host image from.
        std::array<vk::ImageLayout, 4> from;
    };
    constexpr vk::ImageLayout kDiscard = vk::ImageLayout::eUndefined;
    constexpr vk::ImageLayout kKeep = vk::ImageLayout::eGeneral;
    // Entries 0 and 1 are the two binds of the first frame, 2 and 3 those of the second. In
    // redirect mode the first bind of a frame discards the old picture and the second keeps what
    // the first drew.
    const std::array cases{
        Case{"redirect", false, {kDiscard, kKeep, kDiscard, kKeep}},
        // The composite put the frame's picture there before the first bind;
        // a fresh image has none.
        Case{"composition", true, {kDiscard, kKeep, kKeep, kKeep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        TemporalUpscalerImpl& up = c.composing ? MakeComposing() : Make(true);
        Captured();
        const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
        const SlotId display = GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true);
        LayUiLayer(color);
        for (u32 bind = 0; bind < 4; ++bind) {
            // Even binds open a new frame, 0 and 2; the odd ones are a second pass in the same
            // frame.
            if (bind % 2 == 0) {
                Ran() = true;
                up.OnFrameStart();
            }
            Target target{};
            testing::internal::CaptureStdout();
            ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
            Captured();
            // bound_from holds the layout of the latest bind, so it has to be read before the next
            // one.
            EXPECT_EQ(DisplayOf(display).bound_from, c.from[bind]) << "bind " << bind;
        }
        scheduler->Finish();
    }
}

TEST_F(UiCompositionTest, ComputeWriteToADisplayBufferShowsItAsWritten) {
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = MakeComposing();
    EXPECT_TRUE(up.composites_at_pixel_shader);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId display = GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true);
    const u64 address = ImageOf(display).info.guest_address;
    LayUiLayer(color);
    struct Case {
        bool ran, composited, live;
    };
    // Counted writes: five of them, the message three times.
    const std::array cases{Case{true, false, false}, Case{false, true, false},
                           Case{false, false, true}, Case{true, true, true},
                           Case{false, false, true}, Case{false, false, false}};
    // Each round first redirects the display buffer again, so that the override is seen to work
    // before the write. The fields are set after that, because the frame start and the redirect
    // depend on them themselves.
    for (const Case& c : cases) {
        Ran() = true;
        up.OnFrameStart();
        Target target{};
        ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
        Vulkan::TemporalUpscaler::Display shown{};
        ASSERT_TRUE(up.DisplayOverride(address, shown));
        Ran() = c.ran;
        Composited() = c.composited;
        RedirectsLive() = c.live;
        UpscaleInput() = color;
        up.OnDisplayStorageWrite(address);
        // Whatever the fields were, the write drops the override and clears the state of the
        // frame, the noted upscale input included, so no later draw goes on with an upscale of it.
        EXPECT_FALSE(up.DisplayOverride(address, shown));
        EXPECT_FALSE(Ran());
        EXPECT_FALSE(Composited());
        EXPECT_FALSE(RedirectsLive());
        EXPECT_FALSE(UpscaleInput());
        EXPECT_FALSE(SampledBarrierDone());
    }
    scheduler->Finish();
    const std::string out = Captured();
    const std::string message =
        fmt::format("Upscaler: display {:#x} written by a compute shader (movie): shown as drawn, "
                    "its UI layer stays in guest memory",
                    address);
    // The last case had nothing live to drop and is not among the counted writes; of the other
    // five, three are reported.
    EXPECT_EQ(CountLines(out, message), 3u) << out;

    // Outside composition mode the hook leaves the display alone.
    TemporalUpscalerImpl& redirecting = Make(true);
    // The camera still follows the velocity pass here, but the composite and tonemap shaders are
    // no longer configured.
    EXPECT_FALSE(redirecting.composites_at_pixel_shader);
    LayUiLayer(color);
    Ran() = true;
    redirecting.OnFrameStart();
    Target target{};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(redirecting.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
    redirecting.OnDisplayStorageWrite(address);
    Captured();
    Vulkan::TemporalUpscaler::Display shown{};
    // The same write that dropped the override above changes nothing here: the host image is still
    // shown and the redirects go on.
    EXPECT_TRUE(redirecting.DisplayOverride(address, shown));
    EXPECT_TRUE(RedirectsLive());
    scheduler->Finish();
}

TEST_F(UiCompositionTest, DisplayOverrideWaitsForTheDisplayMutex) {
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = Make(true);
    const SlotId color = GuestTarget(1280, 720, vk::Format::eR8G8B8A8Unorm);
    const SlotId display = GuestTarget(1920, 1080, vk::Format::eB8G8R8A8Unorm, true);
    LayUiLayer(color);
    Ran() = true;
    up.OnFrameStart();
    Target target{};
    ASSERT_TRUE(up.RedirectColor(display, View(vk::Format::eB8G8R8A8Unorm), target));
    // Ends the capture before the second thread starts.
    Captured();
    const u64 address = ImageOf(display).info.guest_address;

    // Plays the recording thread in the middle of changing the display map.
    std::unique_lock held{DisplayMutex()};
    // The async policy forces a real thread; a deferred task would not start before get, and
    // wait_for would report deferred instead of a timeout. The captured locals outlive the task,
    // as get is called before the test ends.
    auto presented = std::async(std::launch::async, [&] {
        Vulkan::TemporalUpscaler::Display shown{};
        const bool overridden = up.DisplayOverride(address, shown);
        return overridden ? shown.image : vk::Image{};
    });
    // The presenter's thread cannot finish while the recording thread holds
    // the map: a bounded wait for something that must not happen.
    EXPECT_EQ(presented.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Has to come before get, which would otherwise wait for a thread that waits for this mutex.
    // For the same reason no check that returns early may stand between the lock and this line:
    // the future is destroyed before the lock, and its destructor waits for the task.
    held.unlock();
    // A failed override would return a null image, so this shows both that the lookup succeeded
    // after the wait and that it found the right image.
    EXPECT_EQ(presented.get(), DisplayOf(display).image->image);
    scheduler->Finish();
}

} // namespace UiCompositionTests
