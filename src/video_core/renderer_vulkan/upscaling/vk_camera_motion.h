#pragma once

#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"

// What draws reveal to camera motion. The base class is the inert form the
// rasterizer keeps while no motion library is installed: it keeps what it is
// told and records no motion. Its fields are public so that a test can stand
// in for a running one.
namespace Vulkan {

// The camera's motion, from the game's depth and velocity passes.
class CameraMotion {
public:
    virtual ~CameraMotion() = default;

    // Its debug overlay is on or an upscaler is configured.
    bool active = false;
    // It follows the game's own velocity pass.
    bool follows_velocity_pass = false;
    // The scene depth target, once identified.
    Common::SlotId scene_depth{};
    // The size of the scene its passes are made for.
    u32 scene_width = 0;
    u32 scene_height = 0;
    // The velocity pass's pixel shader, 0 when unknown.
    u64 velocity_shader = 0;

    // The sub-pixel jitter of this frame and of the previous one, two
    // floats each; 0 for none.
    u64 jitter = 0;
    u64 previous_jitter = 0;

    // What it was told last.
    Common::SlotId gbuffer_depth{};
    Common::SlotId display_target{};
    std::vector<float> velocity_constants;
    // The last constant block of the camera's size offered during a G-buffer
    // pass, at its guest address; null before the first.
    const float* camera_block = nullptr;

    virtual void OnGBufferPass(Common::SlotId depth) {
        gbuffer_depth = depth;
    }
    virtual bool IsVelocityShader(u64 hash) const {
        return velocity_shader != 0 && hash == velocity_shader;
    }
    // Fewer than 60 floats are no velocity constants.
    virtual void OnVelocityConstants(const float* constants, u32 count) {
        if (count < 60) {
            return;
        }
        velocity_constants.assign(constants, constants + count);
    }
    // A constant buffer that may hold the game's camera block (216 floats).
    virtual void OnConstants(const float* block) {
        camera_block = block;
    }
    virtual void OnDisplayPass(Common::SlotId target) {
        display_target = target;
    }
};

} // namespace Vulkan
