/*
 * Supplies the inputs and expected values for camera motion tests. Block and Turned build the
 * camera data, CameraPath computes one pixel's expected motion on the CPU, and the fixture builds
 * the object under test with chosen environment switches. Printed and Count then check what it
 * wrote to standard output.
 */
#pragma once

// Camera motion on lavapipe beside a real texture cache, runtime and
// scheduler; the switches it reads at construction are set per test.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "host/scoped_env.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace CameraMotionTest {

using Vulkan::CameraBlock;
using Vulkan::CameraMotionImpl;
using Vulkan::CameraMath::Rows;
using Vulkan::CameraMath::Vec4;

inline constexpr Rows kIdentity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// A camera block the game would upload: markers, a 1280x720 scene, the view
// and its inverse, and the projection terms.
inline CameraBlock Block(const Rows& view = kIdentity, const Rows& inverse_view = kIdentity,
                         const Vec4& proj = {1.5f, 2.0f, 1.0f, -1.0f}) {
    CameraBlock c{};
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = 1280.0f;
    c[5] = 720.0f;
    std::memcpy(&c[8], view.data(), sizeof(view));
    std::memcpy(&c[180], inverse_view.data(), sizeof(inverse_view));
    // The four terms sit where elements (0,0), (1,1), (2,2) and (2,3) of a row-major 4x4 matrix
    // starting at c[52] would be; the other elements stay zero.
    c[52] = proj[0];
    c[57] = proj[1];
    c[62] = proj[2];
    c[63] = proj[3];
    return c;
}

// A view turned about the vertical axis by `degrees` and moved by `move`.
inline Rows Turned(float degrees, std::array<float, 3> move = {}) {
    // The divisor is degrees per radian. At 90 degrees the rows are about (0,0,1), (0,1,0) and
    // (-1,0,0), so a point on +z moves to +x.
    const float a = degrees / 57.29578f;
    return Rows{{{std::cos(a), 0, std::sin(a), move[0]},
                 {0, 1, 0, move[1]},
                 {-std::sin(a), 0, std::cos(a), move[2]}}};
}

// The raw bits of x fill the low half and those of y the high half: (0.5, -0.5) gives
// 0xBF0000003F000000.
inline u64 PackJitter(float x, float y) {
    u32 halves[2];
    std::memcpy(&halves[0], &x, 4);
    std::memcpy(&halves[1], &y, 4);
    return u64{halves[0]} | u64{halves[1]} << 32;
}

// One pixel's motion through the camera alone, worked out on the CPU.
struct CameraPixel {
    float scene_u = 0;
    float scene_v = 0;
    bool sky = false;
    float z = 0;
    std::array<float, 2> motion{};
};

inline float Dot(const Vec4& a, const std::array<float, 4>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

inline CameraPixel CameraPath(const Rows& reproject, const Vec4& proj, const Vec4& prev_proj,
                              std::array<float, 2> jitter, u32 width, u32 height, u32 x, u32 y,
                              float depth) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    CameraPixel pixel;
    // Jitter is in pixels and is taken off the pixel centre: x = 0 at width 4 with jitter 0.25
    // gives 0.125 - 0.0625 = 0.0625.
    pixel.scene_u = (x + 0.5f) / w - jitter[0] / w;
    pixel.scene_v = (y + 0.5f) / h - jitter[1] / h;
    pixel.sky = depth >= 1.0f;
    // Inverts the depth projection: with terms 1 and -1, depth 0.5 gives -1 / -0.5 = 2. The clamp
    // keeps the divisor below zero. Sky gets z = 1 here and w = 0 below, so translation does not
    // move it.
    pixel.z = pixel.sky ? 1.0f : proj[3] / std::min(depth - proj[2], -1e-8f);
    const std::array<float, 4> view{(2 * pixel.scene_u - 1) * pixel.z / proj[0],
                                    (1 - 2 * pixel.scene_v) * pixel.z / proj[1], pixel.z,
                                    pixel.sky ? 0.0f : 1.0f};
    const float px = Dot(reproject[0], view);
    const float py = Dot(reproject[1], view);
    const float pz = std::max(Dot(reproject[2], view), 1e-4f);
    // Previous position minus current, in pixels. An identity reprojection with equal projections
    // gives zero; a shift of 1 in x at z = 2, with term 1.5 and width 1280, gives 0.5 * 1.5 / 2 *
    // 1280 = 480.
    pixel.motion = {((0.5f * px * prev_proj[0] / pz + 0.5f) - pixel.scene_u) * w,
                    ((0.5f - 0.5f * py * prev_proj[1] / pz) - pixel.scene_v) * h};
    return pixel;
}

// The switches camera motion reads when it is built.
struct Switches {
    const char* debug_motion = nullptr;
    const char* upscaler = nullptr;
    const char* velocity_ps = nullptr;
    const char* scene_size = nullptr;
    const char* character_motion = nullptr;
};

class CameraMotionFixture : public TextureCacheTest::TextureCacheFixture {
protected:
    std::unique_ptr<CameraMotionImpl> Make(const Switches& switches = {}) {
        // The guards are named locals so that they are still in place while the return statement
        // runs the constructor, which is when the switches are read.
        const ::Test::ScopedEnv debug{"QUARN_DEBUG_MOTION", switches.debug_motion};
        const ::Test::ScopedEnv upscaler{"QUARN_UPSCALER", switches.upscaler};
        const ::Test::ScopedEnv velocity{"QUARN_VELOCITY_PS", switches.velocity_ps};
        const ::Test::ScopedEnv scene{"QUARN_SCENE_SIZE", switches.scene_size};
        const ::Test::ScopedEnv character{"QUARN_CHARACTER_MOTION", switches.character_motion};
        return std::make_unique<CameraMotionImpl>(*instance, *scheduler, caches->textures,
                                                  *runtime);
    }
    // What `run` prints on standard output.
    template <typename Run>
    static std::string Printed(Run&& run) {
        // Flushing first keeps text buffered earlier out of the capture; flushing after the run
        // pushes its buffered text in before the capture is read.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        run();
        std::fflush(stdout);
        return ::Test::CapturedStdout();
    }
};

inline std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    // Matches do not overlap, since the search resumes after the whole match: "aa" occurs once in
    // "aaa". `line` must not be empty, or the search would not advance.
    for (std::size_t at = text.find(line); at != std::string::npos;
         at = text.find(line, at + line.size())) {
        ++count;
    }
    return count;
}

} // namespace CameraMotionTest
