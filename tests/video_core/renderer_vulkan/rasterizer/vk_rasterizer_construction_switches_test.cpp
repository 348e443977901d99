// Switches the rasterizer reads when it is made, each seen where it acts: the
// HUD's wide aspect in the dynamic state of draws, the pipe's write end in
// the stamps of pending GPU writes.

#include <memory>

#include <gtest/gtest.h>

#include "constant_ring_fixture.h"
#include "host/scoped_env.h"
#include "rasterizer_dynamic_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_hud_layout.h"

namespace Vulkan {
namespace {

using Test::ScopedEnv;

// A left-anchored HUD draw over a 3440x1080 target squeezed to 3/4: with a
// wide aspect the anchor is the left edge of the centred band of that aspect
// (2520 pixels at 21:9, so (3440 - 2520) / 2 = 460), without one the
// target's own left edge.
TEST_F(RasterizerDynamicTest, TheWideHudAspectMovesTheLeftAnchorToItsBand) {
    namespace R = AmdGpu::Reg;
    const auto left_anchored = [&] {
        Set(R::PaScScreenScissorBr, Corner(3440, 1080));
        SetViewport(1720, 1720, 540, 540);
        Draw().hud_mode = static_cast<u8>(HudLayout::Anchor::Left);
        Draw().hud_column_scale = 0.75f;
        Draw().hud_target_width = 3440;
        Draw().hud_target_height = 1080;
        return Derive().viewports[0];
    };
    // The fixture's rasterizer was made without the switch.
    const vk::Viewport whole = left_anchored();
    EXPECT_FLOAT_EQ(whole.x, 0.0f);
    EXPECT_FLOAT_EQ(whole.width, 0.75f * 3440.0f);
    {
        ScopedEnv env{"QUARN_HUD_WIDE_ASPECT", "21:9"};
        rasterizer.reset();
        rasterizer =
            std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
    }
    const vk::Viewport banded = left_anchored();
    EXPECT_FLOAT_EQ(banded.x, 460.0f);
    EXPECT_FLOAT_EQ(banded.width, 0.75f * 3440.0f);
}

class RasterizerWriteEndOffTest : public RasterizerRingTest {
protected:
    void SetUp() override {
        ScopedEnv env{"QUARN_PIPE_WRITE_END", "0"};
        RasterizerRingTest::SetUp();
    }
};

// A write noted while a packet's bindings are collected is done, with the
// write end off, once the pipe has passed the packets before that one (the
// write position when it was noted), not after the packet itself.
TEST_F(RasterizerWriteEndOffTest, AWriteNotedWhilePackingIsDoneAfterThePacketsBefore) {
    positions.write = 0x100;
    positions.read = 0;
    Collecting() = 1;
    rasterizer->NotePendingGpuWrite(0x1000, 16);
    Collecting() = 0;
    positions.write = 0x200;
    rasterizer->StampPendingWrites(0x200);
    ASSERT_EQ(Pending().size(), 1u);
    EXPECT_EQ(Pending()[0].pos, 0x100u);
    positions.read = 0x100;
    EXPECT_FALSE(rasterizer->PendingWriteOverlaps(0x1000, 4));
}

} // namespace
} // namespace Vulkan
