#pragma once

// The demo title's scene drawn by a plain Vulkan program: a 1280x720 sRGB
// target cleared to the background, the textured quad from a 64x64 texture
// and the flat panel behind it, hidden by the depth test. Each frame is
// recorded, submitted and waited for, one frame in flight as the demo keeps.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace PlainVulkan {

class SceneRenderer {
public:
    // With `validation`, the Khronos layer checks every call and each of its
    // messages is counted. Failures throw std::runtime_error.
    explicit SceneRenderer(bool validation);
    ~SceneRenderer();
    SceneRenderer(const SceneRenderer&) = delete;
    SceneRenderer& operator=(const SceneRenderer&) = delete;

    // Draws frame `frame` (counted from 1) and waits until it is done.
    void DrawFrame(std::uint32_t frame);

    // The target's pixels at `points` (x, y) of the last frame as stored:
    // sRGB red, green, blue, alpha.
    using Point = std::array<std::uint32_t, 2>;
    std::vector<std::array<std::uint8_t, 4>> ReadPixels(const std::vector<Point>& points);

    // Messages of the validation layer so far.
    std::uint32_t ValidationMessages() const;

private:
    struct Objects;
    std::unique_ptr<Objects> objects;
};

} // namespace PlainVulkan
