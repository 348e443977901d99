#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion_flat_map.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What draws reveal to object motion. The base class is the inert form the
// rasterizer keeps while no motion library is installed: it answers as a
// frame without motion would.
namespace Vulkan {

struct RenderState;

namespace Motion {

// One draw as object motion recognises it across frames.
struct Draw {
    u64 program = 0;       // identity of the vertex program
    u64 vertex_source = 0; // identity of the vertex buffers
    u64 index_address = 0; // guest address of the index buffer; 0 when not indexed
    u64 index_hash = 0;    // hash of the index data; 0 when not indexed
    u32 count = 0;         // index or vertex count of the draw command
    u32 instance_count = 0;
    u32 first_instance = 0;
    u32 first_vertex = 0; // smallest vertex index the draw touches
    u32 vertex_count = 0; // vertex indices spanned

    bool operator==(const Draw&) const = default;
};

// Recognises the same draw across two frames and hands out the blocks of
// the position buffer its vertices write.
class History {
public:
    static constexpr u32 kCapacity = 4'194'304;

    // The n-th draw of a frame with the same fields as another is occurrence n.
    struct Key {
        Draw draw;
        u32 occurrence = 0;

        bool operator==(const Key&) const = default;
    };
    struct Hash {
        u64 operator()(const Key& key) const;
    };

    // The draw of one object, as the motion gate compares it.
    struct GateKey {
        u64 program = 0;
        u64 vertex_source = 0;
        u64 index_address = 0;
        u32 count = 0;
        u32 instance_count = 1;
        u32 first_instance = 0;
        u32 occurrence = 0;

        bool operator==(const GateKey&) const = default;
    };
    struct GateHash {
        u64 operator()(const GateKey& key) const;
    };

    // A draw's blocks; offsets are position-buffer entries, 0 for none.
    struct Blocks {
        u32 current_offset = 0;
        u32 previous_offset = 0;
        u32 vertex_count = 0;
        u32 instance_count = 0;
        u32 first_vertex = 0;
        u32 first_instance = 0;
    };

    struct Counters {
        u64 draws = 0;
        u64 stored = 0;
        u64 with_history = 0;
        u64 unmatched = 0;
        u64 capacity_skips = 0;
        u64 invalid = 0;
        u64 still = 0;
    };

    explicit History(u32 capacity = kCapacity) : capacity{capacity} {}

    // Matches the draw with the previous frame and allocates its block.
    Blocks Prepare(const Draw& draw);
    // Whether the draw's constant digest changed since the previous frame.
    bool Moving(const GateKey& key, u64 digest);
    // Turns the frame over; two turnovers in a row leave no history.
    void NextFrame();

    Counters counters;
    const u32 capacity;
    u32 vertices_used = 0;
    u64 frame = 0;

private:
    using DrawMap = FlatMap<Key, u32, Hash>;
    using GateMap = FlatMap<GateKey, u64, GateHash>;
    using GateCountMap = FlatMap<GateKey, u32, GateHash>;

    DrawMap previous_draws;
    DrawMap current_draws;
    DrawMap occurrences;
    GateMap previous_gates;
    GateMap current_gates;
    GateCountMap gate_occurrences;
};

// The vertex range of index buffers, rescanned at most every 32 frames.
class IndexRangeCache {
public:
    struct Key {
        u64 index_address = 0;
        u32 index_count = 0;
        u32 index_size = 0; // bytes: 2 or 4
        s32 vertex_offset = 0;
        bool primitive_restart = false;

        bool operator==(const Key&) const = default;
    };
    struct Result {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 index_hash = 0;
    };
    struct Entry {
        Result result;
        u64 last_scan = 0;
        u64 last_use = 0;
        bool valid = false;
    };
    // Copies the draw's index bytes out of guest memory.
    using Reader = std::function<void(std::vector<u8>&)>;

    Result Lookup(const Key& key, u64 frame, const Reader& read);
    // Drops the entries unused for 601 frames or more.
    void Evict(u64 frame);
    std::size_t Size() const {
        return entries.size();
    }

    u64 reused = 0;
    u64 scanned = 0;
    u64 found_changed = 0;

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::vector<u8> bytes;
};

} // namespace Motion

// Per-object motion vectors.
class ObjectMotion {
public:
    virtual ~ObjectMotion() = default;

    virtual bool Moving(const Motion::History::GateKey&, u64) {
        return false;
    }
    using IndexReader = Motion::IndexRangeCache::Reader;
    virtual Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key&,
                                                       const IndexReader&) {
        return {};
    }
    // The push-data motion word of the draw; 0 for none.
    virtual u32 PrepareDraw(const Motion::Draw&) {
        return 0;
    }
    // Turns the draw history over once; the rasterizer calls it twice before
    // OnFrameStart when the render configuration changed.
    virtual void NextHistoryFrame() {}
    virtual void OnFrameStart() {}
    // Adds the motion-vector attachment of that size to a pass that writes
    // motion.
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
