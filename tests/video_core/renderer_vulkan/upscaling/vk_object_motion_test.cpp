/*
 * Feeds hand-made draws to an ObjectMotionImpl on a test device and checks the records, the
 * addresses published for vertex stages and the image handed to readers. OnFrameStart moves on to
 * another record slot and history half, PrepareDraw returns a record index or 0 for a draw without
 * motion, and Record reads that entry back. Attach and PrepareRead cover the image side of the
 * same frame. The host mask, the stencil gate and the settings are process-wide, so whoever
 * changes them puts them back. The last test builds its own objects, since the upscaler setting
 * has to be off before construction.
 */
#include <memory>

#include <gtest/gtest.h>

#include "shader_recompiler/motion_vectors.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "common/captured_output.h"

namespace {

using Vulkan::ObjectMotionImpl;
using Vulkan::Motion::Draw;
using Vulkan::Motion::History;

constexpr u64 kHostNoObjectMotion = 1ULL << 29;

// The vertex source is the same for all draws made here, so tests tell objects apart by the
// program and the counts.
Draw ObjectDraw(u64 program, u32 vertex_count, u32 instance_count = 1) {
    return Draw{.program = program,
                .vertex_source = 0x77,
                .count = vertex_count,
                .instance_count = instance_count,
                .vertex_count = vertex_count};
}

class ObjectMotionTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
        motion = std::make_unique<ObjectMotionImpl>(*instance, *scheduler);
        ASSERT_TRUE(motion->enabled);
    }
    void TearDown() override {
        // The motion object was built on the scheduler and the instance, so it goes first.
        motion.reset();
        scheduler.reset();
        runtime_disabled_optimizations = 0;
        Shader::MotionVectors::stencil_gate = false;
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<ObjectMotionImpl> motion;
};

TEST_F(ObjectMotionTest, PublishesItsBuffersWhileItLives) {
    EXPECT_NE(Shader::MotionVectors::params_address.load(), 0u);
    EXPECT_NE(Shader::MotionVectors::positions_address.load(), 0u);
    // Index 0 is what a draw without motion gets, so its record must ask for neither a write nor a
    // read.
    EXPECT_EQ(motion->Record(0).flags, 0u);
    motion.reset();
    // Vertex stages compiled later must not write into freed memory.
    EXPECT_EQ(Shader::MotionVectors::params_address.load(), 0u);
    EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
}

TEST_F(ObjectMotionTest, RecordsTellTheVertexStageWhereToWriteAndRead) {
    Draw draw = ObjectDraw(1, 24, 2);
    draw.first_vertex = 5;
    draw.first_instance = 1;
    motion->OnFrameStart(); // frame 1: slot 1, odd half
    const u32 first = motion->PrepareDraw(draw);
    // Index 0 is taken, so the first record of slot s is s * kRecordsPerSlot + 1.
    EXPECT_EQ(first, ObjectMotionImpl::kRecordsPerSlot + 1);
    Shader::MotionParams record = motion->Record(first);
    EXPECT_EQ(record.current_slot, History::kCapacity + 1);
    // No earlier frame drew this object: slot 0 stands for no previous positions, and kRead stays
    // out of the flags.
    EXPECT_EQ(record.previous_slot, 0u);
    EXPECT_EQ(record.flags, Shader::MotionParams::kWrite);
    EXPECT_EQ(record.vertices_per_instance, 24u);
    EXPECT_EQ(record.first_vertex, 5u);
    EXPECT_EQ(record.first_instance, 1u);
    EXPECT_EQ(record.instance_count, 2u);

    motion->OnFrameStart(); // frame 2: slot 2, even half
    const u32 second = motion->PrepareDraw(draw);
    EXPECT_EQ(second, 2 * ObjectMotionImpl::kRecordsPerSlot + 1);
    record = motion->Record(second);
    EXPECT_EQ(record.current_slot, 1u);
    // The previous slot is the current slot of the frame before, which is how the vertex stage
    // finds the old positions.
    EXPECT_EQ(record.previous_slot, History::kCapacity + 1);
    EXPECT_EQ(record.flags, Shader::MotionParams::kWrite | Shader::MotionParams::kRead);
    scheduler->Finish();
}

TEST_F(ObjectMotionTest, DrawsWithoutMotion) {
    EXPECT_EQ(motion->PrepareDraw(ObjectDraw(2, 3, 0)), 0u) << "no instances";
    // 65,537 * 65,536 is 4,295,032,832; cut to 32 bits it would be a mere 65,536, so the size
    // check needs the wide product.
    EXPECT_EQ(motion->PrepareDraw(ObjectDraw(2, 65'537, 65'536)), 0u) << "beyond the capacity";
    runtime_disabled_optimizations = kHostNoObjectMotion;
    EXPECT_EQ(motion->PrepareDraw(ObjectDraw(2, 3)), 0u) << "host mask bit 29";
    runtime_disabled_optimizations = 0;
    // Index 1 is the first of slot 0, so the refused draws above used up no record.
    EXPECT_EQ(motion->PrepareDraw(ObjectDraw(2, 3)), 1u);
}

TEST_F(ObjectMotionTest, AFrameTakesAtMost8192Records) {
    motion->OnFrameStart();
    const u32 slot = static_cast<u32>(motion->FrameCounter() % ObjectMotionImpl::kSlots);
    u32 last = 0;
    for (u32 i = 0; i < ObjectMotionImpl::kRecordsPerSlot; ++i) {
        // A new program per draw makes each one an object of its own.
        last = motion->PrepareDraw(ObjectDraw(3 + i, 1));
    }
    // Indices start at 1, so a full slot ends at slot * kRecordsPerSlot + kRecordsPerSlot, right
    // before the first index of the next slot.
    EXPECT_EQ(last, slot * ObjectMotionImpl::kRecordsPerSlot + ObjectMotionImpl::kRecordsPerSlot);
    EXPECT_EQ(motion->PrepareDraw(ObjectDraw(1, 1)), 0u);
    motion->OnFrameStart();
    EXPECT_NE(motion->PrepareDraw(ObjectDraw(1, 1)), 0u);
    scheduler->Finish();
}

TEST_F(ObjectMotionTest, ReadIsValidOnlyForThisFramesImageAtTheAskedSize) {
    struct Case {
        u32 image_width;
        u32 image_height;
        bool attach;
        bool stencil_gate;
        bool valid;
    };
    // The reader asks for 1920x1080. A larger image is accepted with the stencil gate on, a
    // smaller one is not even then.
    const Case cases[] = {
        {1920, 1080, true, false, true},  {2560, 1440, true, false, false},
        {2560, 1440, true, true, true},   {1920, 1080, false, false, false},
        {1280, 720, true, true, false},
    };
    for (const Case& c : cases) {
        motion->OnFrameStart();
        Shader::MotionVectors::stencil_gate = c.stencil_gate;
        Vulkan::RenderState state{};
        state.num_color_attachments = 1;
        if (c.attach) {
            motion->Attach(state, c.image_width, c.image_height);
            EXPECT_EQ(state.num_color_attachments, 8);
            EXPECT_EQ(state.color_attachments[7].image_view, motion->motion_view);
            EXPECT_NE(state.color_attachments[7].clear, 0u) << "first attachment clears";
            motion->Attach(state, c.image_width, c.image_height);
            EXPECT_EQ(state.color_attachments[7].clear, 0u) << "later ones load";
        }
        // Starts as the opposite of the expected answer, so a PrepareRead that leaves it untouched
        // fails the test.
        bool valid = !c.valid;
        vk::ImageView view;
        scheduler->Record([&](vk::CommandBuffer cmd) {
            view = motion->PrepareRead(cmd, 1920, 1080, valid);
        });
        EXPECT_EQ(valid, c.valid) << c.image_width << "x" << c.image_height << " attached "
                                  << c.attach << " gate " << c.stencil_gate;
        // The view is returned even when the content is not valid.
        EXPECT_EQ(view, motion->motion_view);
        scheduler->Finish();
    }
}

TEST(ObjectMotionOffTest, SwitchedOffInTheSettingsStaysInert) {
    const auto instance = VulkanTest::MakeInstance();
    Vulkan::Scheduler scheduler{*instance};
    QuarnSettings::Values& settings = QuarnSettings::Get();
    // Must be switched off before the constructor below; the old value is kept for the end of the
    // test.
    const s32 upscaler = settings.upscaler.exchange(0);
    testing::internal::CaptureStdout();
    {
        ObjectMotionImpl motion{*instance, scheduler};
        EXPECT_EQ(::Test::CapturedStdout(),
                  "Object motion: off (enable in menu or QUARN_OBJECT_MOTION=1)\n");
        EXPECT_FALSE(motion.enabled);
        EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
        motion.OnFrameStart();
        EXPECT_EQ(motion.PrepareDraw(ObjectDraw(1, 3)), 0u);
        bool valid = true;
        scheduler.Record([&](vk::CommandBuffer cmd) { motion.PrepareRead(cmd, 4, 4, valid); });
        EXPECT_FALSE(valid);
        EXPECT_EQ(motion.image_width, 1u);
        scheduler.Finish();
    }
    settings.upscaler = upscaler;
}

} // namespace
