// The HUD switches the rasterizer reads when it is made, seen in the dynamic
// state of its draws.

#include <memory>

#include <gtest/gtest.h>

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

} // namespace
} // namespace Vulkan
