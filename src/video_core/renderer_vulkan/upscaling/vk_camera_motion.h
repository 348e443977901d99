#pragma once

#include <array>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What draws reveal to camera motion. The base class is the inert form the
// rasterizer keeps while no motion library is installed: it keeps what it is
// told and records no motion. Its fields are public so that a test can stand
// in for a running one.
namespace Vulkan {

// The depth terms the TAA pass reprojects with: this frame's and the previous
// frame's scales and depth terms, and the row that carries depth over.
struct TaaDepthTerms {
    std::array<float, 4> current{};
    std::array<float, 4> previous{};
    std::array<float, 4> depth_row{};
};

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

    // The camera of this frame and of the previous one can be used.
    bool camera_valid = false;
    bool previous_valid = false;
    // This frame's velocity constants can be used.
    bool velocity_valid = false;
    // The scene render size the camera block reported last; 0 before one.
    u32 render_width = 0;
    u32 render_height = 0;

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

    // The camera as the temporal upscaler reads it; fixed values without one.
    virtual float VerticalFov() const {
        return 1.0f;
    }
    virtual float Near() const {
        return 0.1f;
    }
    virtual TaaDepthTerms TaaDepthParameters() const {
        return {};
    }
    // The object-motion image while object motion is on, for the upscaler.
    virtual vk::ImageView ObjectMotionView() const {
        return {};
    }
    // Record the motion pass into `cmd`: scene depth (sampled, general
    // layout) to two-channel motion in pixels (storage, general layout).
    virtual void RecordMotion(vk::CommandBuffer /*cmd*/, vk::ImageView /*depth*/,
                              vk::ImageView /*motion*/, u32 /*width*/, u32 /*height*/) {}
    virtual void RecordVelocity(vk::CommandBuffer /*cmd*/, vk::ImageView /*depth*/,
                                vk::ImageView /*motion*/, u32 /*width*/, u32 /*height*/,
                                bool /*allow_object_motion*/) {}
};

} // namespace Vulkan
