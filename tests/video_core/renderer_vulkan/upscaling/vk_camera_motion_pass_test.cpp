// The motion pass on lavapipe in each of its modes, against the motion
// computed here for every pixel.

#include <algorithm>
#include <bit>
#include <cmath>

#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/upscaling/camera_motion_fixture.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"

namespace CameraMotionTest {
// Named, not anonymous: the folder's sources are built as one unit.
namespace MotionPass {

// Records the motion pass on small images and checks the read-back against a CPU calculation of
// the same motion. Scene builds depth and object texels, and a test fills in matrices and
// projection to match the constants it gives the camera. Run uploads the inputs, lets a callback
// record RecordMotion or RecordVelocity between the needed barriers and returns the decoded
// motion; ExpectReference then compares it with Reference. Inputs and camera are set up
// separately, so they must describe the same frame pair and mode, or the comparison means nothing.
constexpr u32 kWidth = 40;
constexpr u32 kHeight = 20;
constexpr u32 kSkyColumns = 8;

using Texel = std::array<float, 4>;
using Motion = std::array<float, 2>;

// Decodes a 16-bit float by scaling its mantissa with a power of two. 0x4780 has exponent 17 and
// mantissa 896, so (896 + 1024) * 2^(17 - 25) = 7.5.
float HalfToFloat(u16 half) {
    const u32 sign = (half >> 15) & 1;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    float value;
    if (exponent == 0) {
        // Subnormals have no hidden leading bit and share one fixed scale, and zero falls out of
        // the same formula.
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa == 0 ? INFINITY : NAN;
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    // The sign is applied last, so negative zero and negative infinity survive as well.
    return sign ? -value : value;
}

bool Finite(float x, float y) {
    return std::isfinite(x) && std::isfinite(y);
}

// What the pass is given, as the test sets it up.
struct Inputs {
    // Carries a view position of this frame into the view of the previous one.
    Rows reproject;
    Vec4 proj;
    // In modes 2 and 4 the first two entries hold the two depth terms of the velocity block
    // instead of a projection.
    Vec4 prev_proj;
    Motion jitter;
    // 0 is camera motion alone and 1 adds object motion to it; 2 is the velocity reprojection and
    // 4 adds object motion to that; 3 is no motion at all.
    u32 mode;
    std::vector<float> depth;
    // Motion in pixels in the first two channels, then coverage, then the depth at which the
    // object was drawn.
    std::vector<Texel> object;
};

// The motion of pixel (x, y) worked out on the CPU.
Motion Reference(const Inputs& in, u32 x, u32 y) {
    const float size[2] = {static_cast<float>(kWidth), static_cast<float>(kHeight)};
    const float depth = in.depth[y * kWidth + x];
    const CameraPixel pixel =
        CameraPath(in.reproject, in.proj, in.prev_proj, in.jitter, kWidth, kHeight, x, y, depth);
    const float su = pixel.scene_u;
    const float sv = pixel.scene_v;
    const bool sky = pixel.sky;
    // Mode 0 ends with this value, and mode 1 keeps it wherever the object texel is turned down.
    Motion result = pixel.motion;
    const Texel& o = in.object[y * kWidth + x];
    if (in.mode == 2 || in.mode == 4) {
        // With depth terms 1 and -1, a depth of 0.75 gives view depth 4. The sky's 1.0 divides by
        // zero, and the infinity runs through the lines below until the finite check turns it into
        // zero motion.
        const float view_z = in.prev_proj[1] / (depth - in.prev_proj[0]);
        // The ray terms turn a position from 0 to 1 into a slope: with 2 and -1 the left edge
        // gives -1 and the right edge 1. Times the view depth, that is the view position.
        const std::array<float, 4> pos{view_z * (in.proj[0] * su + in.proj[2]),
                                       view_z * (in.proj[1] * sv + in.proj[3]), view_z, 1.0f};
        const float cx = Dot(in.reproject[0], pos);
        const float cy = Dot(in.reproject[1], pos);
        const float cz = Dot(in.reproject[2], pos);
        // Back from -1..1 to 0..1, with v flipped because it grows downwards, then the difference
        // from the current position in pixels.
        result = {(0.5f * cx / cz + 0.5f - su) * size[0], (0.5f - 0.5f * cy / cz - sv) * size[1]};
        if (!Finite(result[0], result[1])) {
            result = {0, 0};
        }
        const float object_z = in.prev_proj[1] / (o[3] - in.prev_proj[0]);
        // The object wins if it covers the pixel and lies within one percent of the scene's view
        // depth, plus a small constant for very near surfaces. Otherwise it is hidden, or in front
        // of what the depth image holds.
        if (in.mode == 4 && !sky && o[2] > 0.99f && Finite(o[0], o[1]) &&
            std::abs(object_z - view_z) <= 0.01f * std::abs(view_z) + 0.001f) {
            result = {o[0], o[1]};
        }
    } else if (in.mode == 3) {
        result = {0, 0};
    } else if (in.mode == 1) {
        // One percent of the distance to the far value is about one percent of view depth, as view
        // depth is proportional to 1 / (proj[2] - depth). At depth 0.716 the limit is 0.00284; the
        // lower bound keeps it above zero at the sky.
        const float threshold = std::max(2e-7f, (in.proj[2] - depth) * 0.01f);
        if (o[2] > 0.99f && std::abs(o[3] - depth) < threshold && Finite(o[0], o[1])) {
            result = {o[0], o[1]};
        }
    }
    return result;
}

// An image of the pass with its view, in the general layout once recorded.
struct PassImage {
    // One set of usages covers the three roles: inputs are copied into and sampled, and the output
    // is written as a storage image and copied from.
    PassImage(const Vulkan::Instance& instance, vk::Format format)
        : image{instance.GetDevice(), instance.GetAllocator()} {
        image.Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {kWidth, kHeight, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                     vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc,
        });
        view = instance.GetDevice()
                   .createImageViewUnique(vk::ImageViewCreateInfo{
                       .image = image.Handle(),
                       .viewType = vk::ImageViewType::e2D,
                       .format = format,
                       .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                   })
                   .value;
    }
    VideoCore::UniqueImage image;
    // Declared after the image so that it is destroyed first; a view must not outlive its image.
    vk::UniqueImageView view;
};

// Object motion as the camera motion sees it: on, with an image it answers
// for at any size.
class ObjectImage final : public Vulkan::ObjectMotion {
public:
    // Stands in for the real object motion: the image is handed out even when it is stale, and the
    // flag alone tells the pass not to use it. The count lets a test see whether it was asked for
    // at all.
    vk::ImageView PrepareRead(vk::CommandBuffer, u32, u32, bool& valid) override {
        ++reads;
        valid = this_frame;
        return view;
    }
    // Points into an image local to Run, so it is good for the length of one Run.
    vk::ImageView view;
    bool this_frame = true;
    u32 reads = 0;
};

class MotionPassTest : public CameraMotionTest::CameraMotionFixture {
protected:
    // Depth: sky in the first columns, then nearer to farther; the object
    // image: a moving object over the middle rows, its depth matching the
    // scene's for the left half of it only.
    static Inputs Scene(u32 mode) {
        Inputs in{};
        in.mode = mode;
        in.depth.resize(kWidth * kHeight);
        in.object.resize(kWidth * kHeight);
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                // Scene depth runs from 0.58 to 0.928, so it stays clear of the 1.0 that marks the
                // sky.
                const float depth = x < kSkyColumns ? 1.0f : 0.5f + 0.01f * x + 0.002f * y;
                in.depth[y * kWidth + x] = depth;
                const bool object = y >= 6 && y < 14 && x >= 12;
                // The motion is written outside the object too, with coverage 0, so a pass that
                // ignores coverage fails. From column 26 on, the object's depth is 0.2 off, and
                // the camera's motion has to win there.
                in.object[y * kWidth + x] = {7.5f, -3.25f, object ? 1.0f : 0.0f,
                                             x < 26 ? depth : depth - 0.2f};
            }
        }
        return in;
    }

    // Runs the pass through the given recording and reads the motion back.
    template <typename Record>
    std::vector<Motion> Run(const Inputs& in, Record&& record) {
        PassImage depth{*instance, vk::Format::eR32Sfloat};
        PassImage object_image{*instance, vk::Format::eR32G32B32A32Sfloat};
        PassImage motion{*instance, vk::Format::eR16G16Sfloat};
        // Set before recording, since the pass asks for this view while it is being recorded.
        object.view = *object_image.view;
        const u64 depth_bytes = in.depth.size() * 4;
        const u64 object_bytes = in.object.size() * 16;
        // One buffer holds both inputs, depth first. The object texels start at byte 3200, a
        // multiple of their 16 bytes, as a buffer-to-image copy requires.
        VulkanTest::HostBuffer upload{*instance, depth_bytes + object_bytes};
        VulkanTest::HostBuffer readback{*instance, kWidth * kHeight * 4};
        std::memcpy(upload.Mapped(), in.depth.data(), depth_bytes);
        std::memcpy(upload.Mapped() + depth_bytes, in.object.data(), object_bytes);
        upload.Flush(0, depth_bytes + object_bytes);

        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        using Stage = vk::PipelineStageFlagBits2;
        using Access = vk::AccessFlagBits2;
        using Layout = vk::ImageLayout;
        // A barrier that changes the layout and also makes the writes of one stage visible to the
        // next.
        const auto transition = [&](vk::Image image, Layout from, Layout to,
                                    vk::PipelineStageFlags2 src, vk::AccessFlags2 src_access,
                                    vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access) {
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
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        };
        const auto region = [](u64 offset) {
            return vk::BufferImageCopy{offset, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {kWidth, kHeight, 1}};
        };
        const std::array<std::pair<vk::Image, u64>, 2> inputs{
            std::pair{depth.image.Handle(), u64{0}},
            std::pair{object_image.image.Handle(), depth_bytes},
        };
        for (const auto& [image, offset] : inputs) {
            // Starting from the undefined layout discards old contents, which is fine because the
            // copy fills the whole image.
            transition(image, Layout::eUndefined, Layout::eTransferDstOptimal, Stage::eNone, {},
                       Stage::eCopy, Access::eTransferWrite);
            cmd.copyBufferToImage(upload.Handle(), image, Layout::eTransferDstOptimal,
                                  region(offset));
            // Without this the compute shader could sample before the copy has landed.
            transition(image, Layout::eTransferDstOptimal, Layout::eGeneral, Stage::eCopy,
                       Access::eTransferWrite, Stage::eComputeShader, Access::eShaderSampledRead);
        }
        transition(motion.image.Handle(), Layout::eUndefined, Layout::eGeneral, Stage::eNone, {},
                   Stage::eComputeShader, Access::eShaderStorageWrite);
        // The callback only records. Depth is readable and motion writable at this point, and the
        // barrier after it waits for the compute writes.
        record(cmd, *depth.view, *motion.view);
        transition(motion.image.Handle(), Layout::eGeneral, Layout::eTransferSrcOptimal,
                   Stage::eComputeShader, Access::eShaderStorageWrite, Stage::eCopy,
                   Access::eTransferRead);
        cmd.copyImageToBuffer(motion.image.Handle(), Layout::eTransferSrcOptimal,
                              readback.Handle(), region(0));
        // Waits for the GPU: the read-back holds nothing useful before this, and the images and
        // buffers are destroyed when Run returns.
        scheduler->Finish();

        std::vector<Motion> out(kWidth * kHeight);
        const std::span<const u16> halves = readback.As<const u16>();
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Two 16-bit floats a pixel, x then y, in rows without padding.
            out[i] = {HalfToFloat(halves[2 * i]), HalfToFloat(halves[2 * i + 1])};
        }
        return out;
    }

    // Every pixel as computed here, within what 16-bit floats keep.
    static void ExpectReference(const Inputs& in, const std::vector<Motion>& out,
                                const char* name) {
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                const Motion expected = Reference(in, x, y);
                const Motion& got = out[y * kWidth + x];
                for (u32 c = 0; c < 2; ++c) {
                    // A 16-bit float keeps 11 significant bits, an error of about 0.0005 of the
                    // value, so the relative part leaves some room for shader arithmetic. At 7.5
                    // the tolerance is 0.035. A NaN in the output fails the comparison.
                    ASSERT_NEAR(got[c], expected[c], 0.02f + 0.002f * std::abs(expected[c]))
                        << name << " at " << x << "," << y << " component " << c;
                }
            }
        }
    }

    ObjectImage object;
};

TEST_F(MotionPassTest, CameraBlocksGiveTheCameraMotionOfEveryPixel) {
    const Vec4 proj{1.5f, 2.0f, 1.0f, -1.0f};
    // A pure step leaves the sky in place, because a point without finite distance shows no
    // parallax; a turn moves sky and scene alike.
    const struct {
        const char* name;
        Rows previous_view;
        Motion jitter;
        bool sky_moves;
        bool scene_moves;
    } cases[] = {
        {"still camera", kIdentity, {0, 0}, false, false},
        {"yaw", Turned(2.0f), {0, 0}, true, true},
        {"sideways step", Turned(0.0f, {0.05f, 0.0f, 0.0f}), {0, 0}, false, true},
        {"step and yaw with jitter", Turned(-1.0f, {0.0f, 0.02f, 0.1f}), {0.25f, -0.375f}, true,
         true},
    };
    for (const auto& c : cases) {
        const auto camera = Make();
        // The first block supplies the previous view and the second one the current view, here the
        // identity, so their combination is just previous_view. The display pass between them
        // makes the first the previous frame.
        camera->OnConstants(Block(c.previous_view, kIdentity, proj));
        camera->OnDisplayPass({});
        camera->OnConstants(Block(kIdentity, kIdentity, proj));
        // Written straight into the camera, with the same value for both frames, and repeated in
        // the inputs below so that Reference applies it too.
        camera->jitter = PackJitter(c.jitter[0], c.jitter[1]);
        camera->previous_jitter = PackJitter(c.jitter[0], c.jitter[1]);
        ASSERT_TRUE(camera->camera_valid && camera->previous_valid) << c.name;

        Inputs in = Scene(0);
        in.reproject = c.previous_view;
        in.proj = proj;
        in.prev_proj = proj;
        in.jitter = c.jitter;
        const std::vector<Motion> out = Run(in, [&](vk::CommandBuffer cmd, vk::ImageView depth,
                                                    vk::ImageView motion) {
            camera->RecordMotion(cmd, depth, motion, kWidth, kHeight);
        });
        ExpectReference(in, out, c.name);
        const auto moves = [&](u32 x) {
            // Row 10, at column 2 in the sky and column 30 in the scene. The sideways step moves
            // the latter by 0.5 * 1.5 * 0.05 * 0.18 * 40 = 0.27 pixels, well above the limit.
            const Motion& m = out[10 * kWidth + x];
            return std::abs(m[0]) > 0.05f || std::abs(m[1]) > 0.05f;
        };
        EXPECT_EQ(moves(2), c.sky_moves) << c.name;
        EXPECT_EQ(moves(30), c.scene_moves) << c.name;
    }
}

TEST_F(MotionPassTest, ObjectMotionOverridesTheCameraWhereItsDepthMatches) {
    const Vec4 proj{1.5f, 2.0f, 1.0f, -1.0f};
    const Rows step = Turned(0.0f, {0.05f, 0.0f, 0.0f});
    for (const bool this_frame : {true, false}) {
        const auto camera = Make();
        object.enabled = true;
        object.this_frame = this_frame;
        camera->object_motion = &object;
        camera->OnConstants(Block(step, kIdentity, proj));
        camera->OnDisplayPass({});
        camera->OnConstants(Block(kIdentity, kIdentity, proj));

        // A stale object image has to give the plain camera motion, which is what mode 0 computes.
        Inputs in = Scene(this_frame ? 1 : 0);
        in.reproject = step;
        in.proj = proj;
        in.prev_proj = proj;
        const std::vector<Motion> out = Run(in, [&](vk::CommandBuffer cmd, vk::ImageView depth,
                                                    vk::ImageView motion) {
            camera->RecordMotion(cmd, depth, motion, kWidth, kHeight);
        });
        ExpectReference(in, out, this_frame ? "object motion" : "stale object motion");
        // Inside the object where its depth matches: its own motion.
        EXPECT_EQ(out[8 * kWidth + 20] == (Motion{7.5f, -3.25f}), this_frame);
        // Column 30 is covered by the object, but its depth of 0.616 does not match the scene's
        // 0.816.
        EXPECT_NE(out[8 * kWidth + 30], (Motion{7.5f, -3.25f}));
        // The image is asked for once per recording, also when it turns out to be stale. The
        // object is shared by both rounds, hence the reset.
        EXPECT_EQ(object.reads, 1u);
        object.reads = 0;
    }
}

TEST_F(MotionPassTest, VelocityConstantsReprojectAndADivisionByZeroGivesNoMotion) {
    const auto camera = Make({.velocity_ps = "1"});
    std::vector<float> p(60, 0.0f);
    const float velocity_proj[4] = {2.0f, -2.0f, -1.0f, 1.0f};
    std::copy(std::begin(velocity_proj), std::end(velocity_proj), p.begin());
    p[8] = 1.0f;  // depth A: the sky divides by zero
    p[9] = -1.0f; // depth B
    // Rows of an affine transform: 0.2 sideways and 0.1 along the view depth, so scene pixels move
    // by an amount that depends on their depth.
    const float m[12] = {1, 0, 0, 0.2f, 0, 1, 0, 0, 0, 0, 1, 0.1f};
    std::copy(std::begin(m), std::end(m), p.begin() + 12);
    // Together with the two entries below this makes a plain projection: x and y are kept, and the
    // divisor is the view depth.
    p[40] = 1.0f;
    p[45] = 1.0f;
    p[54] = 1.0f;

    Inputs in = Scene(2);
    in.reproject = Vulkan::CameraMath::VelocityReprojection(p.data());
    in.proj = {velocity_proj[0], velocity_proj[1], velocity_proj[2], velocity_proj[3]};
    // The depth terms of the block, placed where Reference looks for them in this mode.
    in.prev_proj = {1.0f, -1.0f, 0.0f, 0.0f};
    const auto record = [&](vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion) {
        camera->RecordVelocity(cmd, depth, motion, kWidth, kHeight, true);
    };

    camera->OnVelocityConstants(p.data(), 60);
    std::vector<Motion> out = Run(in, record);
    ExpectReference(in, out, "velocity reprojection");
    EXPECT_EQ(out[10 * kWidth + 2], (Motion{0.0f, 0.0f}));
    EXPECT_GT(std::abs(out[10 * kWidth + 30][0]), 0.05f);

    // Object motion counts only behind the character gate.
    object.enabled = true;
    camera->object_motion = &object;
    // The gate is process-wide, so it is open for this one recording and closed again before the
    // checks, where a failed assertion could leave the test early.
    Shader::MotionVectors::stencil_gate = true;
    in.mode = 4;
    out = Run(in, record);
    Shader::MotionVectors::stencil_gate = false;
    ExpectReference(in, out, "velocity reprojection with object motion");
    EXPECT_EQ(out[8 * kWidth + 20], (Motion{7.5f, -3.25f}));
    // One read from the second recording; the first had no object motion attached.
    EXPECT_EQ(object.reads, 1u);

    // Without this frame's constants: no motion at all.
    camera->OnDisplayPass({});
    // The display pass has dropped the constants, so mode 3 is expected, and the object image is
    // not read again.
    in.mode = 3;
    out = Run(in, record);
    ExpectReference(in, out, "no velocity constants");
    EXPECT_EQ(object.reads, 1u);
}

} // namespace MotionPass
} // namespace CameraMotionTest
