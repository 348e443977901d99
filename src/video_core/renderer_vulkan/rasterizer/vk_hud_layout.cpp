#include "video_core/renderer_vulkan/rasterizer/vk_hud_layout.h"

#include <algorithm>
#include <cmath>

namespace Vulkan::HudLayout {

const char* AnchorName(Anchor anchor) {
    switch (anchor) {
    case Anchor::Left:
        return "left";
    case Anchor::Right:
        return "right";
    case Anchor::Full:
        return "full";
    case Anchor::Centre:
    default:
        return "centre";
    }
}

f32 Placement::BandWidth() const {
    if (wide_aspect > 0.0f) {
        return std::min(height * wide_aspect, width);
    }
    return width;
}

f32 Placement::Map(f32 x) const {
    switch (anchor) {
    case Anchor::Centre:
        return width / 2.0f + scale * (x - width / 2.0f);
    case Anchor::Left:
        return (width - BandWidth()) / 2.0f + scale * x;
    case Anchor::Right:
        return (width + BandWidth()) / 2.0f - scale * (width - x);
    case Anchor::Full:
    default:
        return x;
    }
}

std::pair<int, int> PassColumns(Anchor anchor, int left, int right, unsigned width,
                                unsigned height, f32 scale, f32 wide_aspect) {
    const Placement placement{.anchor = anchor,
                              .width = static_cast<f32>(width),
                              .height = static_cast<f32>(height),
                              .scale = scale,
                              .wide_aspect = wide_aspect};
    const auto place = [&placement](f32 x) {
        return static_cast<int>(std::lroundf(placement.Map(x)));
    };
    const bool whole_target = left <= 0 && right >= static_cast<int>(width);
    const int l = whole_target ? left : place(static_cast<f32>(left));
    const int r = whole_target ? right : place(static_cast<f32>(right));

    const f32 third = placement.width / 3.0f;
    f32 column_left = third;
    f32 column_right = 2.0f * third;
    if (anchor == Anchor::Left) {
        column_left = 0.0f;
        column_right = third;
    } else if (anchor == Anchor::Right) {
        column_left = 2.0f * third;
        column_right = placement.width;
    }
    const int cl = place(column_left);
    const int cr = place(column_right);
    const int result_left = std::max(l, cl);
    return {result_left, std::max(std::min(r, cr), result_left)};
}

} // namespace Vulkan::HudLayout
