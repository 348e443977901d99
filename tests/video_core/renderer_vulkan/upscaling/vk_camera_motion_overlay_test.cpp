// The camera-motion debug overlay over texture-cache images: the pictures of
// its views against ones computed here, and the frames it leaves alone.

#include <cmath>

#include "video_core/renderer_vulkan/upscaling/camera_motion_fixture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace CameraMotionTest {
// Named, not anonymous: the folder's sources are built as one unit.
namespace Overlay {

using TextureCacheTest::ImageInfo;
using TextureCacheTest::Linear;
using TextureCacheTest::SlotId;

// Runs the debug overlay through whole frames and compares the displayed image, texel by texel,
// with a picture worked out on the CPU. A test makes the overlay and its two images, then calls
// Frame, which uploads a known picture, passes depth and camera in frame order and reads the
// result back. Path supplies the motion expected for the same scene. Motion needs the camera of
// the frame before, so a first frame is run before an overlay is expected. The view is chosen by
// bits of a global, which TearDown clears again.
constexpr u32 kWidth = 48;
constexpr u32 kHeight = 24;
constexpr u32 kSkyColumns = 8;
// With kProj the view depth is -1 / (depth - 1), so 0.75 gives 4, while the 1.0 of the sky columns
// divides by zero and has no finite distance.
constexpr float kSceneDepth = 0.75f;
constexpr Vec4 kProj{1.5f, 2.0f, 1.0f, -1.0f};
// Each frame's camera stands this far left of the previous one's: the scene
// (view depth 4) moves 2.25 pixels, the sky stays.
constexpr float kStep = 0.25f;

constexpr u64 kDebugViewBits = 0xFull << 20;

ImageInfo Depth(u64 address, u32 width, u32 height) {
    ImageInfo info = Linear(address, width, height, 1, vk::Format::eD32Sfloat);
    info.props.is_depth = 1;
    info.UpdateSize();
    return info;
}

// Rounds to the nearest step after clamping: 0.75 * 255 = 191.25 becomes 191.
u8 Unorm8(float value) {
    return static_cast<u8>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}
// Red goes into the lowest byte, as R8G8B8A8 texels read as little-endian words: {0, 0.75, 0} with
// alpha 255 gives 0xFF00BF00.
u32 Pack(std::array<float, 3> rgb, u8 alpha) {
    return u32{Unorm8(rgb[0])} | u32{Unorm8(rgb[1])} << 8 | u32{Unorm8(rgb[2])} << 16 |
           u32{alpha} << 24;
}
float Channel(u32 texel, u32 c) {
    return static_cast<float>((texel >> (8 * c)) & 0xFF) / 255.0f;
}

// A picture of its own for each frame.
std::vector<u32> Picture(u32 frame, u32 width = kWidth, u32 height = kHeight) {
    std::vector<u32> texels(width * height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // The channels wrap at 256, and alpha carries the frame number, so a texel taken from
            // the wrong frame shows. Frame 2 at (10, 3) has red 130, green 41, blue 36 and alpha
            // 0x82.
            texels[y * width + x] =
                (x * 5 + frame * 40) % 256 | ((y * 9 + frame * 7) % 256) << 8 |
                ((x * y + frame * 3) % 256) << 16 | (0x80u + frame) << 24;
        }
    }
    return texels;
}

class OverlayTest : public CameraMotionFixture {
protected:
    void TearDown() override {
        // The view bits live in a global shared by the tests, so a view left on here would change
        // the pictures of the next test.
        runtime_disabled_optimizations &= ~kDebugViewBits;
        CameraMotionFixture::TearDown();
    }

    std::unique_ptr<CameraMotionImpl> MakeOverlay() {
        // With the upscaler off, the debug switch alone keeps camera motion active, so nothing but
        // the overlay touches the frame.
        return Make({.debug_motion = "1", .upscaler = "none"});
    }

    // A depth image of the sky columns and the scene, and a displayed image.
    void MakeImages(vk::Format display_format = vk::Format::eR8G8B8A8Unorm, u32 width = kWidth,
                    u32 height = kHeight) {
        // Set before the upload below, because Upload takes the extent from these members.
        width_ = width;
        height_ = height;
        depth = Find(Depth(FreshGuest(u64{width} * height * 4), width, height),
                     TextureCacheTest::BindingType::DepthTarget);
        display = Find(Linear(FreshGuest(u64{width} * height * 4), width, height, 1,
                              display_format),
                       TextureCacheTest::BindingType::RenderTarget);
        std::vector<float> depths(width * height);
        for (u32 i = 0; i < depths.size(); ++i) {
            // The index modulo the width is the column, so the sky is a vertical strip on the left
            // of every row.
            depths[i] = i % width < kSkyColumns ? 1.0f : kSceneDepth;
        }
        Upload(depth, depths.data(), vk::ImageAspectFlagBits::eDepth);
    }

    // Fills a whole image of the current extent. The size assumes 4 bytes a texel, which holds for
    // the 32-bit depth format as well as the 8-bit colour formats used here.
    void Upload(SlotId id, const void* texels, vk::ImageAspectFlagBits aspect) {
        const u64 size = u64{width_} * height_ * 4;
        VideoCore::Buffer source{*instance, 0, size, VideoCore::MemoryType::HostCached};
        std::memcpy(source.MappedData(), texels, size);
        source.Flush(0, size);
        const vk::BufferImageCopy copy{0, 0, 0, {aspect, 0, 0, 1}, {0, 0, 0}, {width_, height_, 1}};
        runtime->UploadImage(&ImageOf(id), &source, {&copy, 1});
        // The staging buffer is local to this call, so the copy has to be finished before it goes
        // out of scope.
        scheduler->Finish();
    }

    // One frame as the rasterizer drives it: the frame is drawn, the
    // G-buffer pass offers the camera, the frame ends at the display pass.
    std::vector<u32> Frame(CameraMotionImpl& camera, u32 frame) {
        const std::vector<u32> picture = Picture(frame, width_, height_);
        Upload(display, picture.data(), vk::ImageAspectFlagBits::eColor);
        // The order matters: depth and camera must be known before the display pass, which is
        // where the overlay is drawn and the frame is closed.
        camera.OnGBufferPass(depth);
        const float at = -kStep * static_cast<float>(frame);
        // The first matrix leads into this frame's view and the second out of it. The next frame
        // combines its second with this first one: -0.25 * (n - 1) + 0.25 * n = 0.25, the same
        // step whatever the frame number.
        camera.OnConstants(Block(Turned(0.0f, {at, 0, 0}), Turned(0.0f, {-at, 0, 0}), kProj));
        camera.OnDisplayPass(display);
        scheduler->Finish();
        return Texels(display, 0);
    }

    // The camera path of a pixel of this scene.
    CameraPixel Path(u32 x, u32 y) const {
        // Repeats the depth layout of MakeImages, and the two must stay in step.
        const float depth = x < kSkyColumns ? 1.0f : kSceneDepth;
        return CameraPath(Turned(0.0f, {kStep, 0, 0}), kProj, kProj, {0, 0}, width_, height_, x,
                          y, depth);
    }

    // Allows one 8-bit step of difference for rounding on the GPU. The coordinates in the message
    // are derived from kWidth, so it suits pictures of the default size.
    static void ExpectPicture(const std::vector<u32>& got, const std::vector<u32>& expected,
                              const char* name) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            for (u32 c = 0; c < 4; ++c) {
                ASSERT_NEAR(Channel(got[i], c) * 255.0f, Channel(expected[i], c) * 255.0f, 1.0f)
                    << name << " at " << i % kWidth << "," << i / kWidth << " channel " << c;
            }
        }
    }

    SlotId depth{};
    SlotId display{};
    // The extent of the images made last, which differs from the constants once a test asks for
    // another size.
    u32 width_ = kWidth;
    u32 height_ = kHeight;
};

TEST_F(OverlayTest, MotionIsTintedOverTheFrameAndThePreviousFrameFollowsTheMotion) {
    const auto camera = MakeOverlay();
    MakeImages();
    // The first frame has no previous camera: nothing is drawn.
    EXPECT_EQ(Frame(*camera, 1), Picture(1));

    std::vector<u32> tinted = Picture(2);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const CameraPixel pixel = Path(x, y);
            // Zero motion is mid grey, and 64 pixels either way reach the ends of the range. The
            // scene's 2.25 pixels to the right give red 0.5 + 2.25 / 128 = 0.518, while the sky
            // gets a fixed dark blue.
            const std::array<float, 3> tint =
                pixel.sky ? std::array{0.0f, 0.0f, 0.3f}
                          : std::array{0.5f + pixel.motion[0] / 128.0f,
                                       0.5f + pixel.motion[1] / 128.0f, 0.5f};
            u32& texel = tinted[y * kWidth + x];
            std::array<float, 3> mixed;
            for (u32 c = 0; c < 3; ++c) {
                // A quarter of the frame and three quarters of the tint: green 41 with no vertical
                // motion gives 41 * 0.25 + 127.5 * 0.75 = 105.9, stored as 106. Alpha is left as
                // it was.
                mixed[c] = Channel(texel, c) * 0.25f + tint[c] * 0.75f;
            }
            texel = Pack(mixed, static_cast<u8>(texel >> 24));
        }
    }
    ExpectPicture(Frame(*camera, 2), tinted, "motion tinted");

    runtime_disabled_optimizations |= 1ull << 22;
    std::vector<u32> fetched = Picture(3);
    // The plain picture of frame 2, not the tinted one that was shown: the overlay has to keep the
    // frame as it was before drawing on it.
    const std::vector<u32> previous = Picture(2);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const CameraPixel pixel = Path(x, y);
            // Floor, not a bare cast, since a cast would turn -0.5 into 0 and count it as inside.
            // Column 10 reads floor(12.75) = 12, and column 46 reads 48, which is outside and
            // therefore black.
            const int px = static_cast<int>(std::floor(x + 0.5f + pixel.motion[0]));
            const int py = static_cast<int>(std::floor(y + 0.5f + pixel.motion[1]));
            u32& texel = fetched[y * kWidth + x];
            const u32 alpha = texel & 0xFF000000u;
            const bool inside = px >= 0 && py >= 0 && px < int(kWidth) && py < int(kHeight);
            texel = (inside ? previous[py * kWidth + px] & 0x00FFFFFFu : 0u) | alpha;
        }
    }
    ExpectPicture(Frame(*camera, 3), fetched, "previous frame through the motion");
}

TEST_F(OverlayTest, TheFirstOverlayOfThePreviousFrameViewFindsABlackFrame) {
    // An overlay that ran before leaves its pictures in memory the next one
    // may be given.
    {
        // Three frames with this overlay leave real pictures in its buffer before it is destroyed
        // at the end of the block.
        const auto earlier = MakeOverlay();
        MakeImages();
        for (u32 frame = 1; frame <= 3; ++frame) {
            Frame(*earlier, frame);
        }
    }
    runtime_disabled_optimizations |= 1ull << 22;
    const auto camera = MakeOverlay();
    Frame(*camera, 1);
    // Frame 1 had no previous camera and drew nothing, so this is the first overlay and has no
    // stored frame to show. Alpha is masked out, because it comes from the current picture.
    const std::vector<u32> shown = Frame(*camera, 2);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        ASSERT_EQ(shown[i] & 0x00FFFFFFu, 0u) << i;
    }
}

TEST_F(OverlayTest, TheLowestViewBitChoosesThePicture) {
    const auto camera = MakeOverlay();
    MakeImages();
    // Bits 20 and 23 are both on, and the picture expected below belongs to bit 20.
    runtime_disabled_optimizations |= 1ull << 20 | 1ull << 23;
    Frame(*camera, 1);
    const std::vector<u32> shown = Frame(*camera, 2);
    // Raw depth: the fraction of four times it, itself, and no sign mark.
    const u32 sky = Pack({0.0f, 1.0f, 0.0f}, 255);
    // Four times 0.75 is 3 and four times 1.0 is 4, both without a fraction, so red is 0 in both
    // areas and green alone tells them apart. Alpha is 255 here, not the picture's own.
    const u32 scene = Pack({0.0f, kSceneDepth, 0.0f}, 255);
    for (u32 i = 0; i < shown.size(); ++i) {
        ASSERT_EQ(shown[i], i % kWidth < kSkyColumns ? sky : scene) << i;
    }
}

TEST_F(OverlayTest, FramesItCannotDrawOverAreLeftAloneWithOneLineEach) {
    const auto camera = MakeOverlay();
    // Upload and read-back move raw words, so the untouched frame compares equal whatever the
    // channel order of the format.
    MakeImages(vk::Format::eB8G8R8A8Unorm);
    std::vector<u32> shown;
    const std::string bgra = Printed([&] {
        for (u32 frame = 1; frame <= 3; ++frame) {
            shown = Frame(*camera, frame);
        }
    });
    EXPECT_EQ(Count(bgra, "overlay skipped"), 1u) << bgra;
    EXPECT_EQ(Count(bgra, "Camera motion: overlay skipped (depth D32Sfloat, frame B8G8R8A8Unorm "
                          "48x24)\n"),
              1u)
        << bgra;
    EXPECT_EQ(shown, Picture(3));

    // The overlay keeps one word per pixel of at most 3840x2160.
    MakeImages(vk::Format::eR8G8B8A8Unorm, 3841, 8);
    // The same overlay has already reported the format, yet the new reason still gets its own
    // line. 3841x8 is far fewer pixels than 3840x2160, so the limit holds for each side and not
    // just for the total.
    const std::string wide = Printed([&] {
        for (u32 frame = 1; frame <= 3; ++frame) {
            shown = Frame(*camera, frame);
        }
    });
    EXPECT_EQ(Count(wide, "overlay skipped"), 1u) << wide;
    EXPECT_EQ(Count(wide, "Camera motion: overlay skipped (frame 3841x8 larger than 3840x2160)\n"),
              1u)
        << wide;
    EXPECT_EQ(shown, Picture(3, 3841, 8));
}

TEST_F(OverlayTest, EveryTwoHundredthOverlayPrintsTheCameraItUsed) {
    const auto camera = MakeOverlay();
    MakeImages();
    std::vector<u32> logged;
    std::string log;
    // 401 frames, 400 overlays: whatever overlays ran before, two of them
    // are multiples of 200.
    for (u32 frame = 0; frame <= 400; ++frame) {
        // Multiples of 0.25 are exact in a float, so even at frame 400, with the camera 100 units
        // away, the difference prints as 0.2500.
        const float at = -kStep * static_cast<float>(frame);
        const std::string printed = Printed([&] {
            camera->OnGBufferPass(depth);
            camera->OnConstants(Block(Turned(0.0f, {at, 0, 0}), Turned(0.0f, {-at, 0, 0}), kProj));
            camera->OnDisplayPass(display);
        });
        if (printed.find("Camera motion: proj") != std::string::npos) {
            logged.push_back(frame);
            log = printed;
        }
        // Submits and waits now and then, so that the work of 401 frames does not pile up
        // unfinished.
        if (frame % 50 == 0) {
            scheduler->Finish();
        }
    }
    scheduler->Finish();
    // Any 400 consecutive counts contain exactly two multiples of 200, which is why the test needs
    // no knowledge of where the count starts.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1] - logged[0], 200u);
    const std::string reproject_row = "   1.0000   0.0000   0.0000    0.2500 | ";
    EXPECT_NE(log.find("Camera motion: proj 1.5 2 1 -1 prev 1.5 2 1 -1\n  view  "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\n  reproj" + reproject_row), std::string::npos) << log;
    EXPECT_NE(log.find("\n  depth D32Sfloat 48x24, frame 48x24\n"), std::string::npos) << log;
}

} // namespace Overlay
} // namespace CameraMotionTest
