#pragma once

// Frames of many small draws by a plain Vulkan program, recording per draw
// what the runtime records for each draw of a replayed frame: the whole
// 128-byte push-constant block, a push descriptor of the draw's vertex
// buffer, a pipeline bind when the pipeline changes, and the indexed draw.
// Each frame is recorded, submitted and waited for.

#include <array>
#include <cstdint>
#include <memory>

namespace PlainVulkan {

// How a frame's draws vary, shared with the replayed scene that draws the same.
namespace DrawFrames {
inline constexpr std::uint32_t kSize = 64;
// Rectangles the draws take in turn, each from a vertex buffer of its own.
inline constexpr std::uint32_t kRects = 16;
// Draws between two changes of pixel program and blending.
inline constexpr std::uint32_t kDrawsPerPipeline = 16;

// Rectangle `index` as (x0, y0, x1, y1) in NDC.
std::array<float, 4> Rect(std::uint32_t index);
// The colour of draw `draw`.
std::array<float, 4> Colour(std::uint32_t draw);
} // namespace DrawFrames

class DrawRenderer {
public:
    // With `validation`, the Khronos layer checks every call and each of its
    // messages is counted. Failures throw std::runtime_error.
    explicit DrawRenderer(bool validation);
    ~DrawRenderer();
    DrawRenderer(const DrawRenderer&) = delete;
    DrawRenderer& operator=(const DrawRenderer&) = delete;

    // Clears the target and records `draws` draws, submits them and waits.
    void DrawFrame(std::uint32_t draws);

    // Messages of the validation layer so far.
    std::uint32_t ValidationMessages() const;

private:
    struct Objects;
    std::unique_ptr<Objects> objects;
};

} // namespace PlainVulkan
