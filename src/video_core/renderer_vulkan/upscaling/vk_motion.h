#pragma once

#include <functional>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What draws reveal to object motion. The base class is the inert form the
// rasterizer keeps while no motion library is installed: it answers as a
// frame without motion would.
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
    virtual ~ObjectMotion() = default;

    virtual bool Moving(const Motion::History::GateKey&, u64) {
        return false;
    }
    // Reads the draw's index bytes when the range is not known yet.
    using IndexReader = std::function<void(std::vector<u8>&)>;
    virtual Motion::IndexRange IndexRange(const Motion::IndexRangeCache::Key&,
                                          const IndexReader&) {
        return {};
    }
    // The push-data motion word of the draw; 0 for none.
    virtual u32 PrepareDraw(const Motion::Draw&) {
        return 0;
    }
    virtual void StartFrame() {}
    // Adds the motion-vector attachment of that size to a pass that writes
    // motion; no motion pass runs yet, so there is none to add.
    virtual void Attach(RenderState& /*state*/, u32 /*width*/, u32 /*height*/) {}

    // What camera motion reads directly: whether object motion is on, and
    // the motion image (handles, size, and whether a pass drew into it since
    // the frame started).
    bool enabled = false;
    vk::Image motion_image{};
    vk::ImageView motion_view{};
    u32 image_width = 0;
    u32 image_height = 0;
    bool attached_this_frame = false;

    // The motion view made ready, in `cmd`, for reading by a compute shader;
    // `valid` tells whether it holds this frame's motion at that size.
    virtual vk::ImageView PrepareRead(vk::CommandBuffer /*cmd*/, u32 /*width*/, u32 /*height*/,
                                      bool& valid) {
        valid = false;
        return {};
    }
};

} // namespace Vulkan
