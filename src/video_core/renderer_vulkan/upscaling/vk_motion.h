#pragma once

#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"

// What draws reveal to camera and object motion. No motion pass runs yet:
// these keep what they are told and answer as a frame without motion would.
// Their fields are public so that a test can stand in for a running one.
namespace Vulkan {

struct RenderState;

namespace Motion {

struct History {
    // The draw of one object, as the motion history gates it.
    struct GateKey {
        u64 vertex_hash = 0;
        u64 object = 0;
        u64 index_address = 0;
        u32 index_count = 0;
        u32 instance_count = 1;
        u32 instance_base = 0;
    };
};

struct IndexRangeCache {
    struct Key {
        u64 index_address = 0;
        u32 index_count = 0;
        u32 index_size = 0;
        u32 base_vertex = 0;
        bool primitive_restart = false;
    };
};

// The vertex range an index range covers.
struct IndexRange {
    u32 first_vertex = 0;
    u32 vertex_count = 0;
    u64 extra = 0;
};

struct Draw {
    u64 vertex_hash = 0;
    u64 object = 0;
    u64 index_address = 0;
    u64 index_extra = 0;
    u32 index_count = 0;
    u32 instance_count = 0;
    u32 instance_base = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

} // namespace Motion

// Per-object motion vectors.
class ObjectMotion {
public:
    bool Moving(const Motion::History::GateKey&, u64) {
        return false;
    }
    template <typename Range>
    Motion::IndexRange IndexRange(const Motion::IndexRangeCache::Key&, Range&&) {
        return {};
    }
    // The push-data motion word of the draw; 0 for none.
    u32 PrepareDraw(const Motion::Draw&) {
        return 0;
    }
    void StartFrame() {}
    // Adds the motion-vector attachment of that size to a pass that writes
    // motion; no motion pass runs yet, so there is none to add.
    void Attach(RenderState& /*state*/, u32 /*width*/, u32 /*height*/) {}
};

// The camera's motion, from the game's depth and velocity passes.
class CameraMotion {
public:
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

    void OnGBufferPass(Common::SlotId depth) {
        gbuffer_depth = depth;
    }
    bool IsVelocityShader(u64 hash) const {
        return velocity_shader != 0 && hash == velocity_shader;
    }
    // Fewer than 60 floats are no velocity constants.
    void OnVelocityConstants(const float* constants, u32 count) {
        if (count < 60) {
            return;
        }
        velocity_constants.assign(constants, constants + count);
    }
    // A constant buffer that may hold the game's camera block (216 floats).
    void OnConstants(const float* block) {
        camera_block = block;
    }
    void OnDisplayPass(Common::SlotId target) {
        display_target = target;
    }
};

} // namespace Vulkan
