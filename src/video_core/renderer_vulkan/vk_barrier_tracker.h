#pragma once

#include <vector>

#include "common/types.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

// A byte range of one buffer, both ends inclusive. Only the buffer's address
// is used, as its identity.
struct AddressRange {
    const VideoCore::Buffer* buffer;
    u64 first;
    u64 last;
};

enum class Access : u32 {
    Read = 1,
    Write = 2,
};

// One slot of the tracker's node array. `links` packs the colour (bit 0, 1 is
// red), the left child (bits 1-21), the right child (bits 22-42) and the
// parent (bits 43-63); slot 0 in a link means that there is none.
struct BarrierTreeNode {
    u64 links;
    const VideoCore::Buffer* buffer;
    u64 first;
    u64 last;
};
static_assert(sizeof(BarrierTreeNode) == 32);

// Remembers which ranges of which buffers recorded GPU work has read or
// written since the last barrier flush. Ranges live in 64 buckets (reads in
// 0-31, writes in 32-63, by a hash of the buffer address), each an ordered
// search tree in one node array; bucket b's root is always slot b + 1.
// Within a bucket the ranges of one buffer never overlap. Used by one thread.
class BarrierTracker {
public:
    // Links are 21 bits wide: slots 0 to 2,097,151.
    static constexpr u32 kMaxSlots = 1u << 21;
    static constexpr u32 kBuckets = 64;

    // The tracker merges a range into its left neighbour when fewer than
    // `merge_gap` bytes lie between them; 0 turns that off.
    explicit BarrierTracker(u32 merge_gap = DefaultMergeGap());
    ~BarrierTracker();

    BarrierTracker(const BarrierTracker&) = delete;
    BarrierTracker& operator=(const BarrierTracker&) = delete;

    // QUARN_TRACKER_MERGE_GAP (bytes, default 64), read once.
    static u32 DefaultMergeGap();
    // Unsigned decimal; unset gives 64, text that does not parse gives 0.
    static u32 ParseMergeGap(const char* text);

    // Whether a pending range of the same buffer and access kind overlaps.
    [[nodiscard]] bool FindRange(const AddressRange& range, Access access) const;

    // Records the range. Returns false and records nothing when the node
    // array is full (see IsFull): the caller flushes its barriers, clears the
    // tracker and records the range again.
    [[nodiscard]] bool InsertRange(const AddressRange& range, Access access);

    // True when one more range might need a slot that the 21-bit links
    // cannot address. Checked by InsertRange; a caller may flush earlier.
    [[nodiscard]] bool IsFull() const;

    // Empties every bucket, in one step per bucket that grew below its root.
    void Clear();

    // Ranges held now, over every bucket.
    u64 LiveRanges() const {
        return live_ranges;
    }

    u32 MergeGap() const {
        return merge_gap;
    }
    u64 RootMask() const {
        return root_mask;
    }
    const std::vector<BarrierTreeNode>& Nodes() const {
        return nodes;
    }

    static u32 BucketOf(const VideoCore::Buffer* buffer, Access access);

private:
    u32 FindNode(const AddressRange& range, u32 root) const;
    u32 InsertNode(const AddressRange& range, u32 root);
    void RemoveNode(u32 slot, u32 root);
    u32 AllocateNode();
    void FreeNode(u32 slot);
    void Rotate(u32 slot, u32 root, u32 rising);
    void RotateLeft(u32 slot, u32 root);
    void RotateRight(u32 slot, u32 root);
    void RebalancePostInsert(u32 slot, u32 root);
    bool IsBucketUsed(u32 root) const;

    u64 root_mask = 0;
    u64 subtree_mask = 0;
    std::vector<BarrierTreeNode> nodes;
    std::vector<u32> free_nodes;
    u32 merge_gap;
    u64 live_ranges = 0;
};

} // namespace Vulkan
