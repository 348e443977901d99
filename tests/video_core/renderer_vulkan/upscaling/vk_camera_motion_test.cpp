// Camera motion's recognition of the game's camera and velocity blocks, its
// switches, the camera queries and the yaw it offers the game host.

#include <atomic>
#include <cmath>
#include <thread>

#include "shader_recompiler/motion_vectors.h"
#include "shim/quarngpu.h"
#include "video_core/renderer_vulkan/upscaling/camera_motion_fixture.h"

namespace CameraMotionTest {
// Named, not anonymous: the folder's sources are built as one unit.
namespace Recognition {

using Vulkan::CameraMath::ParseShaderHashes;

// Feeds hand-made constant blocks to camera motion and checks what it accepts, keeps and prints,
// without looking at a drawn picture. Camera blocks go in through OnConstants and velocity blocks
// through OnVelocityConstants; OnDisplayPass ends the frame and decides what carries over to the
// next. Tests then read the validity flags, the field of view, near distance and depth terms, or
// the yaw through the host's C call. Other cases check the switches read at construction. The
// character gate and the offered yaw belong to the process and outlive a single camera object.
class CameraBlockTest : public CameraMotionFixture {};

TEST_F(CameraBlockTest, BlocksAreTakenOnlyWithBothMarkersAndARenderSizeOfAtLeast64) {
    const struct {
        const char* name;
        int index;
        float value;
        bool taken;
    } cases[] = {
        {"as uploaded", 0, 3000.0f, true},
        {"first marker off by a little", 0, 3000.001f, false},
        {"second marker 1/2999", 1, 1.0f / 2999.0f, true},
        {"second marker 1/2990", 1, 1.0f / 2990.0f, false},
        {"width 63.9", 4, 63.9f, false},
        {"width 64", 4, 64.0f, true},
        {"height 63.9", 5, 63.9f, false},
        {"height NaN", 5, NAN, false},
    };
    for (const auto& c : cases) {
        // A new camera for each case, since one that has taken a block ignores further blocks
        // until the frame ends.
        const auto camera = Make();
        CameraBlock block = Block({}, {}, {0.5f, 0.25f, 1.0f, -1.0f});
        // Spoils one float of an otherwise good block, so a refusal can be put down to that float.
        block[c.index] = c.value;
        camera->OnConstants(block);
        // A taken block's projection answers the field-of-view query.
        EXPECT_EQ(camera->camera_valid, c.taken) << c.name;
        // The angle is 2 * atan(1 / proj[1]), here 2 * atan(1 / 0.25), or about 2.65 radians.
        // Without a camera the answer is the fallback of 1 radian.
        EXPECT_FLOAT_EQ(camera->VerticalFov(), c.taken ? 2.0f * std::atan(4.0f) : 1.0f) << c.name;
    }
}

TEST_F(CameraBlockTest, ACameraIsUsableFromTheSecondConsecutiveFrameWithABlock) {
    const auto camera = Make();
    const Common::SlotId display{3};
    struct Frame {
        bool block;
        bool camera_valid;
        bool previous_valid;
    };
    // The fourth frame has no block and clears both flags, so the fifth starts over like the first
    // and the sixth is usable again.
    const Frame frames[] = {
        {true, true, false}, {true, true, true}, {true, true, true},
        {false, false, false}, {true, true, false}, {true, true, true},
    };
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        if (frames[i].block) {
            camera->OnConstants(Block());
            // A second matching block in the frame is not taken.
            camera->OnConstants(Block(Turned(30.0f)));
        }
        camera->OnDisplayPass(display);
        // Read after the display pass, so the flags still describe the frame that has just ended.
        EXPECT_EQ(camera->camera_valid, frames[i].camera_valid) << "frame " << i;
        EXPECT_EQ(camera->previous_valid, frames[i].previous_valid) << "frame " << i;
    }
}

TEST_F(CameraBlockTest, AZeroProjectionScaleIsTakenButLeavesTheCameraUnusable) {
    const auto camera = Make();
    // The horizontal scale is a divisor when a pixel is turned into a view ray, so a zero cannot
    // give a usable camera. The render size in the same block is kept all the same.
    camera->OnConstants(Block({}, {}, {0.0f, 2.0f, 1.0f, -1.0f}));
    EXPECT_FALSE(camera->camera_valid);
    EXPECT_EQ(camera->render_width, 1280u);
}

TEST_F(CameraBlockTest, TheRenderSizeIsPrintedAtTheFirstBlockAndWhenItChanges) {
    const auto camera = Make();
    const std::string printed = Printed([&] {
        // 960.5 is cut to 960, so the last width is no change and prints nothing. The display pass
        // ends each frame, without which the later blocks would be ignored.
        for (const float width : {1280.0f, 1280.0f, 960.5f, 960.0f}) {
            CameraBlock block = Block();
            block[4] = width;
            camera->OnConstants(block);
            camera->OnDisplayPass({});
        }
    });
    EXPECT_EQ(printed, "Camera motion: scene render size 1280x720\n"
                       "Camera motion: scene render size 960x720\n");
    EXPECT_EQ(camera->render_width, 960u);
    EXPECT_EQ(camera->render_height, 720u);
}

TEST_F(CameraBlockTest, DepthParametersCarryTheViewOfThisFrameIntoThePreviousOne) {
    const auto camera = Make();
    // The two blocks have different depth terms, so a mix-up of current and previous shows in the
    // checks below.
    camera->OnConstants(Block(Turned(0.0f, {0.0f, 0.0f, 2.0f}), kIdentity, {1, 1, 0.5f, -0.25f}));
    camera->OnDisplayPass({});
    // This frame's view-to-world moves back by 1; the previous world-to-view
    // moved forward by 2: the depth row gains 1.
    camera->OnConstants(Block(kIdentity, Turned(0.0f, {0.0f, 0.0f, -1.0f}), {1, 1, 0.75f, -0.5f}));
    const Vulkan::TaaDepthTerms terms = camera->TaaDepthParameters();
    EXPECT_EQ(terms.current, (Vec4{1, 1, 0.75f, -0.5f}));
    EXPECT_EQ(terms.previous, (Vec4{1, 1, 0.5f, -0.25f}));
    // The row that gives the previous view depth: the current one plus 2 - 1 = 1.
    EXPECT_EQ(terms.depth_row, (Vec4{0, 0, 1, 1}));
    // The view depth at which the stored depth is 0, -proj[3] / proj[2], taken from the current
    // block; the previous one would give 0.5.
    EXPECT_FLOAT_EQ(camera->Near(), 0.5f / 0.75f);
    EXPECT_FLOAT_EQ(camera->VerticalFov(), 2.0f * std::atan(1.0f));
}

TEST(CameraShaderHashes, ListsAreHexadecimalJoinedByCommasAndCutTo32Bits) {
    // Digits are hexadecimal with or without the prefix, and leading spaces are skipped. Parsing
    // stops at the first thing that is no number or comma and keeps what came before, so "10,,20"
    // yields just 0x10. Longer values lose their upper digits.
    const struct {
        const char* text;
        std::vector<u64> hashes;
    } cases[] = {
        {"", {}},
        {"9f801363", {0x9f801363}},
        {"0x10,0x20", {0x10, 0x20}},
        {"  0xAB, 0xcd", {0xab, 0xcd}},
        {"10;20", {0x10}},
        {"10,,20", {0x10}},
        {"123456789a", {0x3456789a}},
        {"zz", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseShaderHashes(c.text), c.hashes) << '"' << c.text << '"';
    }
}

class CameraSwitchesTest : public CameraMotionFixture {};

TEST_F(CameraSwitchesTest, SwitchesChooseTheModeTheSceneSizeAndTheCharacterGate) {
    // Switching the upscaler off also turns off following the velocity pass, while the overlay
    // keeps camera motion active. A scene size that is incomplete or has a zero side falls back to
    // 1920x1080.
    const struct {
        const char* name;
        Switches switches;
        bool active;
        bool velocity;
        u32 width;
        u32 height;
        const char* printed;
        bool gate;
    } cases[] = {
        {"defaults", {}, true, false, 1920, 1080, "", false},
        {"upscaler none", {.upscaler = "none"}, false, false, 1920, 1080, "", false},
        {"upscaler none, overlay",
         {.debug_motion = "1", .upscaler = "none"}, true, false, 1920, 1080,
         "GPU: camera motion debug overlay on\n", false},
        {"velocity shaders, upscaler none",
         {.upscaler = "none", .velocity_ps = "12,34"}, false, false, 1920, 1080, "", false},
        {"velocity shaders",
         {.velocity_ps = "12,34", .scene_size = "1280x720"}, true, true, 1280, 720,
         "Camera motion: from the game's velocity pass (2 shaders), scene 1280x720\n"
         "Camera motion: character motion vectors on\n",
         true},
        {"velocity shaders, no character motion",
         {.velocity_ps = "12", .character_motion = "0"}, true, true, 1920, 1080,
         "Camera motion: from the game's velocity pass (1 shaders), scene 1920x1080\n"
         "Camera motion: character motion vectors off (QUARN_CHARACTER_MOTION=0)\n",
         false},
        {"scene size with a zero", {.scene_size = "0x720"}, true, false, 1920, 1080, "", false},
        {"scene size of one number", {.scene_size = "1280"}, true, false, 1920, 1080, "", false},
    };
    for (const auto& c : cases) {
        // Construction can open this process-wide gate, so it is closed first and the check below
        // sees what this case did.
        Shader::MotionVectors::stencil_gate = false;
        std::unique_ptr<CameraMotionImpl> camera;
        // The switches take effect during construction, so the messages are captured around Make.
        const std::string printed = Printed([&] { camera = Make(c.switches); });
        EXPECT_EQ(camera->active, c.active) << c.name;
        EXPECT_EQ(camera->follows_velocity_pass, c.velocity) << c.name;
        EXPECT_EQ(camera->scene_width, c.width) << c.name;
        EXPECT_EQ(camera->scene_height, c.height) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(Shader::MotionVectors::stencil_gate.load(), c.gate) << c.name;
        scheduler->Finish();
    }
    // Leaves the gate closed for tests that run later in the process.
    Shader::MotionVectors::stencil_gate = false;
}

TEST_F(CameraSwitchesTest, OnlyTheLow32BitsOfAShaderHashCount) {
    // The mask applies to the list and to the hash asked about: the upper half of the first entry
    // is dropped, and a query with other upper bits still matches.
    const auto camera = Make({.velocity_ps = "0x1234abcd9f801363,77"});
    EXPECT_EQ(camera->VelocityShaders(), (std::vector<u64>{0x9f801363, 0x77}));
    EXPECT_TRUE(camera->IsVelocityShader(0x9f801363));
    EXPECT_TRUE(camera->IsVelocityShader(0xffffffff9f801363));
    EXPECT_TRUE(camera->IsVelocityShader(0x77));
    EXPECT_FALSE(camera->IsVelocityShader(0x1234abcd));
}

// A velocity block: the view-ray terms, the depth terms, an affine transform
// whose third column holds the view direction (yaw from its y and x), and a
// projection.
std::vector<float> VelocityBlock(float yaw_degrees, u32 count = 60) {
    // The count must be at least 55, because the floats up to index 54 are written without a
    // check. Counts other than 60 serve the size cases.
    std::vector<float> p(count, 0.0f);
    p[0] = 2.0f;
    p[1] = -2.0f;
    p[2] = -1.0f;
    p[3] = 1.0f;
    p[8] = 1.0f;
    p[9] = -1.0f;
    // Degrees to radians. The sine lands in float 14 and the cosine in float 22, the two that the
    // yaw is worked out from.
    const float a = yaw_degrees / 57.29578f;
    // Rows of M: the third column is (sin, 0, cos) read as (y, z, x).
    const float m[12] = {1, 0, std::sin(a), 0.5f, 0, 1, 0, 0, 0, 0, std::cos(a), 0.25f};
    std::copy(std::begin(m), std::end(m), p.begin() + 12);
    p[40] = 1.5f;
    p[45] = 2.0f;
    p[54] = 1.0f;
    return p;
}

class VelocityBlockTest : public CameraMotionFixture {};

TEST_F(VelocityBlockTest, BlocksOfAtLeast60FloatsWithADepthTermAndFiniteRowsAreUsable) {
    // Index 0 with 2.0 leaves the block as built, so the first two cases test the count alone.
    // Index 9 is a depth term, and at zero every view depth would be zero; index 15 is the first
    // row's offset.
    const struct {
        const char* name;
        u32 count;
        int index;
        float value;
        bool valid;
    } cases[] = {
        {"60 floats", 60, 0, 2.0f, true},
        {"59 floats", 59, 0, 2.0f, false},
        {"no depth term", 64, 9, 0.0f, false},
        {"infinite transform", 60, 15, INFINITY, false},
        {"NaN in the unused projection row", 60, 48, NAN, true},
    };
    for (const auto& c : cases) {
        const auto camera = Make({.velocity_ps = "1"});
        std::vector<float> block = VelocityBlock(0.0f, c.count);
        block[c.index] = c.value;
        camera->OnVelocityConstants(block.data(), c.count);
        EXPECT_EQ(camera->velocity_valid, c.valid) << c.name;
        // Velocity constants last for one frame: ending it drops them even where the block was
        // good.
        camera->OnDisplayPass({});
        EXPECT_FALSE(camera->velocity_valid) << c.name;
    }
}

TEST_F(VelocityBlockTest, QueriesUseTheVelocityTermsWhileTheyAreUsable) {
    const auto camera = Make({.velocity_ps = "1"});
    const std::vector<float> block = VelocityBlock(0.0f);
    camera->OnVelocityConstants(block.data(), 60);
    // The vertical ray term is -2 and its offset 1, so the slope runs from 1 to -1 over the
    // picture. That is a half angle of atan(1).
    EXPECT_FLOAT_EQ(camera->VerticalFov(), 2.0f * std::atan(1.0f));
    EXPECT_FLOAT_EQ(camera->Near(), 1.0f);
    const Vulkan::TaaDepthTerms terms = camera->TaaDepthParameters();
    // The scales are 2 / 2 = 1 from the ray terms, not the 1.5 and 2 of the block's projection,
    // followed by the two depth terms.
    EXPECT_EQ(terms.current, (Vec4{1.0f, 1.0f, 1.0f, -1.0f}));
    EXPECT_EQ(terms.previous, terms.current);
    // Row 3 of P after M: M's third row plus P's last term.
    EXPECT_EQ(terms.depth_row, (Vec4{0.0f, 0.0f, 1.0f, 0.25f}));
    camera->OnDisplayPass({});
    // With the constants gone and no camera block taken, the queries return their defaults: 1
    // radian, 0.1 and a row of zeros.
    EXPECT_FLOAT_EQ(camera->VerticalFov(), 1.0f);
    EXPECT_FLOAT_EQ(camera->Near(), 0.1f);
    EXPECT_EQ(camera->TaaDepthParameters().depth_row, (Vec4{}));
}

TEST_F(VelocityBlockTest, TheStencilOffsetIsReportedOnceAProcess) {
    const auto camera = Make({.velocity_ps = "1"});
    std::vector<float> block = VelocityBlock(0.0f);
    // A zero offset prints nothing and does not use up the single report. VelocityBlock leaves
    // these floats at zero, so the other tests here do not use it up either.
    const std::string quiet = Printed([&] { camera->OnVelocityConstants(block.data(), 60); });
    block[57] = 0.5f;
    const std::string printed = Printed([&] {
        camera->OnVelocityConstants(block.data(), 60);
        camera->OnVelocityConstants(block.data(), 60);
    });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(printed, "Camera motion: the velocity pass moves stencil-marked pixels by (0, 0.5, "
                       "0); not reproduced\n");
}

// The yaw is read on host threads while the recording thread writes it.
TEST_F(VelocityBlockTest, TheYawIsOfferedToHostThreadsWhileItIsWritten) {
    const auto camera = Make({.velocity_ps = "1"});
    const std::vector<float> turned = VelocityBlock(30.0f);
    camera->OnVelocityConstants(turned.data(), 60);
    float yaw = 0.0f;
    // Starts negative, so the check for at least zero also proves that the call wrote it.
    double age = -1.0;
    ASSERT_EQ(quarngpu_camera_yaw(&yaw, &age), 1);
    EXPECT_NEAR(yaw, 30.0f, 1e-3f);
    EXPECT_GE(age, 0.0);

    // A view straight up has no yaw: the old one stays.
    std::vector<float> up = VelocityBlock(0.0f);
    // With the x and y of the view direction both zero there is no angle to take. The block is
    // still usable; just the yaw is not updated.
    up[14] = 0.0f;
    up[22] = 0.0f;
    camera->OnVelocityConstants(up.data(), 60);
    ASSERT_EQ(quarngpu_camera_yaw(&yaw, &age), 1);
    EXPECT_NEAR(yaw, 30.0f, 1e-3f);

    // Tells the reader to stop; atomic because both threads touch it without a lock.
    std::atomic<bool> writing{true};
    std::jthread reader{[&] {
        while (writing.load()) {
            float seen = 0.0f;
            double seen_age = 0.0;
            if (quarngpu_camera_yaw(&seen, &seen_age) == 1) {
                // One of the two written angles must come back whole, as a half-written value
                // would match neither.
                EXPECT_TRUE(std::abs(seen - 30.0f) < 1e-3f || std::abs(seen + 45.0f) < 1e-3f)
                    << seen;
            }
        }
    }};
    const std::vector<float> back = VelocityBlock(-45.0f);
    for (int i = 0; i < 2000; ++i) {
        camera->OnVelocityConstants((i % 2 == 0 ? back : turned).data(), 60);
    }
    // The loop ends on an odd count, which wrote 30 degrees, so one more write makes -45 the last
    // value for the check at the end.
    camera->OnVelocityConstants(back.data(), 60);
    // Cleared before the join, as otherwise the reader would loop on and the join would never
    // return.
    writing = false;
    reader.join();
    ASSERT_EQ(quarngpu_camera_yaw(&yaw, &age), 1);
    EXPECT_NEAR(yaw, -45.0f, 1e-3f);
}

} // namespace Recognition
} // namespace CameraMotionTest
