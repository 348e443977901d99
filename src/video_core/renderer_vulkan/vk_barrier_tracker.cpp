/*
 * Keeps the byte ranges that pending GPU work touches in 64 small red-black trees, so that overlap
 * queries stay cheap and clearing is nearly free. A buffer and an access kind select a bucket,
 * whose tree is ordered by buffer address and then by first byte. InsertRange widens or merges
 * ranges so that those of one buffer stay disjoint, which is what lets Search follow a single path
 * down. All trees share one node array and refer to each other by slot index, with slot 0 meaning
 * none. Freed slots go to a free list that AllocateNode drains before it grows the array.
 */
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "common/assert.h"

namespace Vulkan {

namespace {

// Three 21-bit links and one colour bit fill the 64-bit word exactly: bit 0, then fields at bits
// 1, 22 and 43, the last ending at bit 63.
constexpr u64 kLinkMask = (1ull << 21) - 1;
constexpr u32 kLeftShift = 1;
constexpr u32 kRightShift = 22;
constexpr u32 kParentShift = 43;
constexpr u32 kDefaultMergeGap = 64;

u32 Field(u64 links, u32 shift) {
    return static_cast<u32>((links >> shift) & kLinkMask);
}

// The slot must fit in 21 bits, as a larger one would spill into the next field. The kMaxSlots
// limit in AllocateNode guarantees that.
void SetField(u64& links, u32 shift, u32 slot) {
    links = (links & ~(kLinkMask << shift)) | (static_cast<u64>(slot) << shift);
}

u32 Left(const BarrierTreeNode& node) {
    return Field(node.links, kLeftShift);
}
u32 Right(const BarrierTreeNode& node) {
    return Field(node.links, kRightShift);
}
u32 Parent(const BarrierTreeNode& node) {
    return Field(node.links, kParentShift);
}
bool IsRed(const BarrierTreeNode& node) {
    return (node.links & 1) != 0;
}
void SetRed(BarrierTreeNode& node, bool red) {
    node.links = (node.links & ~1ull) | (red ? 1 : 0);
}

uintptr_t Address(const VideoCore::Buffer* buffer) {
    return reinterpret_cast<uintptr_t>(buffer);
}

// Leaves the links alone, so a range can move to another slot without changing the shape or
// colours of the tree.
void CopyPayload(BarrierTreeNode& to, const BarrierTreeNode& from) {
    to.buffer = from.buffer;
    to.first = from.first;
    to.last = from.last;
}

void SwapPayload(BarrierTreeNode& a, BarrierTreeNode& b) {
    std::swap(a.buffer, b.buffer);
    std::swap(a.first, b.first);
    std::swap(a.last, b.last);
}

struct SearchResult {
    u32 hit;    // overlapping slot, or 0
    u32 parent; // last slot visited when there is no hit
    bool right; // the missing child is the right one of `parent`
};

// Walks the tree ordered by buffer address, then by first byte, to the first
// node of the range's buffer that overlaps it.
SearchResult Search(const std::vector<BarrierTreeNode>& nodes, const AddressRange& range,
                    u32 root) {
    SearchResult result{0, 0, false};
    for (u32 slot = root; slot != 0;) {
        const BarrierTreeNode& node = nodes[slot];
        // Different buffers can hash to the same bucket, so the address decides the direction
        // before any byte is compared.
        if (node.buffer != range.buffer) {
            result.right = Address(node.buffer) < Address(range.buffer);
        } else if (node.last >= range.first && node.first <= range.last) {
            result.hit = slot;
            return result;
        } else {
            // Both ends are inclusive, so adjacent ranges do not overlap: against a node [100,
            // 199], the range [200, 299] misses and goes right because 100 < 200.
            result.right = node.first < range.first;
        }
        result.parent = slot;
        slot = result.right ? Right(node) : Left(node);
    }
    return result;
}

} // namespace

BarrierTracker::BarrierTracker(u32 merge_gap_) : merge_gap{merge_gap_} {
    nodes.reserve(kBuckets + 1);
    // Slot 0 is a dummy that no link may refer to. The loop then takes slots 1 to 64, which become
    // the fixed roots of buckets 0 to 63.
    nodes.push_back(BarrierTreeNode{});
    for (u32 bucket = 0; bucket < kBuckets; ++bucket) {
        AllocateNode();
    }
}

BarrierTracker::~BarrierTracker() = default;

u32 BarrierTracker::ParseMergeGap(const char* text) {
    if (text == nullptr) {
        return kDefaultMergeGap;
    }
    return static_cast<u32>(std::strtoul(text, nullptr, 10));
}

u32 BarrierTracker::DefaultMergeGap() {
    static const u32 merge_gap = ParseMergeGap(std::getenv("QUARN_TRACKER_MERGE_GAP"));
    return merge_gap;
}

// The low five bits of the hash choose among 32 buckets and the access kind chooses the half. For
// a buffer at 0x1000 the product is 384561152, its upper half is 5867, and the hash is 11: reads
// go to bucket 11 (root slot 12), writes to bucket 43 (root slot 44).
u32 BarrierTracker::BucketOf(const VideoCore::Buffer* buffer, Access access) {
    const u32 x = static_cast<u32>(Address(buffer)) * 93887u;
    const u32 hash = (x ^ (x >> 16)) & 31;
    return (access == Access::Write ? 32u : 0u) | hash;
}

bool BarrierTracker::IsBucketUsed(u32 root) const {
    return ((root_mask >> ((root - 1) & 63)) & 1) != 0;
}

// One insertion takes at most one new slot, because a merge removes its old nodes before it adds
// the combined one. A single free slot is therefore enough.
bool BarrierTracker::IsFull() const {
    return free_nodes.empty() && nodes.size() >= kMaxSlots;
}

// Looks at one access kind only, so a caller that cares about both reads and writes has to ask
// twice.
bool BarrierTracker::FindRange(const AddressRange& range, Access access) const {
    const u32 root = BucketOf(range.buffer, access) + 1;
    if (!IsBucketUsed(root)) {
        return false;
    }
    return Search(nodes, range, root).hit != 0;
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
    // Root 0 must be rejected first: root - 1 would wrap around and test the bit of bucket 63.
    if (root == 0 || !IsBucketUsed(root)) {
        return 0;
    }
    return Search(nodes, range, root).hit;
}

bool BarrierTracker::InsertRange(const AddressRange& range, Access access) {
    if (IsFull()) {
        return false;
    }
    const u32 root = BucketOf(range.buffer, access) + 1;

    // A range that starts just after a left neighbour joins it, gap and all,
    // unless something else of the buffer lies in the way.
    if (merge_gap != 0 && range.first != 0 && IsBucketUsed(root)) {
        // With a gap of 64 and [0, 99] held, a range starting at 163 searches from 99 and finds
        // it, with 63 bytes between them. One starting at 164 searches from 100 and does not.
        const u64 low = range.first < merge_gap ? 0 : range.first - merge_gap;
        const u32 left = FindNode({range.buffer, low, range.first - 1}, root);
        if (left != 0 && nodes[left].last < range.first) {
            if (nodes[left].last >= range.last) {
                return true;
            }
            // The search returns the first match on its path, which need not be the nearest
            // neighbour, so everything from its end to the new end must be free. Only the last
            // byte then changes, and since the tree is ordered by first byte, the node can stay
            // where it is.
            if (FindNode({range.buffer, nodes[left].last + 1, range.last}, root) == 0) {
                nodes[left].last = range.last;
                return true;
            }
        }
    }

    // A result of 0 means that the range was stored. Otherwise nothing was stored and the result
    // is the slot of an overlapping range.
    const u32 hit = InsertNode(range, root);
    if (hit == 0) {
        return true;
    }
    const u64 hit_first = nodes[hit].first;
    const u64 hit_last = nodes[hit].last;
    if (hit_first <= range.first && hit_last >= range.last) {
        return true;
    }
    // Only the parts that stick out of the hit can touch another range. With [100, 199] held,
    // inserting [150, 249] probes [200, 249]; if that is free, the node simply becomes [100, 249].
    u32 second = 0;
    if (range.first < hit_first) {
        second = FindNode({range.buffer, range.first, hit_first - 1}, root);
    }
    if (second == 0 && range.last > hit_last) {
        second = FindNode({range.buffer, hit_last + 1, range.last}, root);
    }
    if (second == 0) {
        // Nothing else of the buffer lies in the widened part: order holds.
        nodes[hit].first = std::min(hit_first, range.first);
        nodes[hit].last = std::max(hit_last, range.last);
        return true;
    }
    AddressRange merged = range;
    // Searching with the original range is enough, since the held ranges were disjoint and the
    // outer parts of a removed one cannot touch another. Adding [150, 249] to [100, 199] and [240,
    // 299] removes both and stores [100, 299].
    while (const u32 slot = FindNode(range, root)) {
        merged.first = std::min(merged.first, nodes[slot].first);
        merged.last = std::max(merged.last, nodes[slot].last);
        RemoveNode(slot, root);
    }
    InsertNode(merged, root);
    return true;
}

u32 BarrierTracker::InsertNode(const AddressRange& range, u32 root) {
    const u64 bucket_bit = 1ull << ((root - 1) & 63);
    if ((root_mask & bucket_bit) == 0) {
        root_mask |= bucket_bit;
        // Zero links make the root a black node with no children and no parent, whatever the slot
        // held before.
        nodes[root] = BarrierTreeNode{0, range.buffer, range.first, range.last};
        ++live_ranges;
        return 0;
    }
    const SearchResult found = Search(nodes, range, root);
    if (found.hit != 0) {
        return found.hit;
    }
    // This may grow the vector and move every node, so references into it are taken only
    // afterwards.
    const u32 slot = AllocateNode();
    SetField(nodes[found.parent].links, found.right ? kRightShift : kLeftShift, slot);
    BarrierTreeNode& node = nodes[slot];
    node.links = 1;
    SetField(node.links, kParentShift, found.parent);
    node.buffer = range.buffer;
    node.first = range.first;
    node.last = range.last;
    // A red node under the black root breaks no rule. A red root marks a bucket that has lost a
    // black node, where the rebalancing assumptions no longer hold.
    if (found.parent != root && !IsRed(nodes[root])) {
        RebalancePostInsert(slot, root);
    }
    subtree_mask |= bucket_bit;
    ++live_ranges;
    return 0;
}

void BarrierTracker::RemoveNode(u32 slot, u32 root) {
    --live_ranges;
    // With two children, the next range in order moves into this slot and its old slot is removed
    // instead. That slot has no left child, so the loop runs at most once.
    while (Left(nodes[slot]) != 0 && Right(nodes[slot]) != 0) {
        u32 successor = Right(nodes[slot]);
        while (Left(nodes[successor]) != 0) {
            successor = Left(nodes[successor]);
        }
        CopyPayload(nodes[slot], nodes[successor]);
        slot = successor;
    }
    BarrierTreeNode& node = nodes[slot];
    if (slot != root && !IsRed(node)) {
        // Removal does no fix-up: this bucket stops rebalancing until Clear.
        SetRed(nodes[root], true);
    }
    const u32 child = Left(node) != 0 ? Left(node) : Right(node);
    // The child's range and links move up into this slot, not the other way round, so a bucket
    // root keeps its slot number.
    if (child != 0) {
        BarrierTreeNode& moved = nodes[child];
        CopyPayload(node, moved);
        SetField(node.links, kLeftShift, Left(moved));
        SetField(node.links, kRightShift, Right(moved));
        for (const u32 grandchild : {Left(moved), Right(moved)}) {
            if (grandchild != 0) {
                SetField(nodes[grandchild].links, kParentShift, slot);
            }
        }
        if (slot != root) {
            SetRed(node, IsRed(moved));
        }
        // AllocateNode releases whatever a reused slot still links to. Without this reset,
        // grandchildren that are still in use would land on the free list.
        moved.links = 0;
        FreeNode(child);
        return;
    }
    // The last range of the bucket is gone. The root slot stays reserved, so only the mask bits
    // change.
    if (slot == root) {
        const u64 bucket_bit = 1ull << ((root - 1) & 63);
        root_mask &= ~bucket_bit;
        subtree_mask &= ~bucket_bit;
        return;
    }
    BarrierTreeNode& parent = nodes[Parent(node)];
    SetField(parent.links, Left(parent) == slot ? kLeftShift : kRightShift, 0);
    node.links = 0;
    FreeNode(slot);
}

void BarrierTracker::Clear() {
    root_mask = 0;
    live_ranges = 0;
    // Visits only set bits, lowest first. A bucket that holds just a root needs no work beyond the
    // cleared mask.
    for (u64 grown = subtree_mask; grown != 0; grown &= grown - 1) {
        BarrierTreeNode& root = nodes[std::countr_zero(grown) + 1];
        if (root.links == 0) {
            continue;
        }
        // Only the two top children are listed; their descendants stay linked below them until
        // AllocateNode reuses those slots.
        FreeNode(Left(root));
        FreeNode(Right(root));
        root.links = 0;
    }
    subtree_mask = 0;
}

u32 BarrierTracker::AllocateNode() {
    if (free_nodes.empty()) {
        ASSERT_MSG(nodes.size() < kMaxSlots, "Barrier tracker out of node slots");
        nodes.push_back(BarrierTreeNode{});
        return static_cast<u32>(nodes.size() - 1);
    }
    // A freed slot releases its subtree one level at a time, as it is reused.
    const u32 slot = free_nodes.back();
    // The slot has to be popped before its children are pushed, or the pop would drop a child
    // instead.
    free_nodes.pop_back();
    FreeNode(Left(nodes[slot]));
    FreeNode(Right(nodes[slot]));
    nodes[slot].links = 0;
    return slot;
}

void BarrierTracker::FreeNode(u32 slot) {
    // Ignoring slot 0 lets callers pass child links without checking them.
    if (slot != 0) {
        free_nodes.push_back(slot);
    }
}

// Rotations keep the top slot in place and move payloads instead, so that a
// parent's child link and the bucket root never change. `rising` is the side
// of the child that moves up (left for a right rotation).
void BarrierTracker::Rotate(u32 slot, u32 root, u32 rising) {
    const u32 falling = rising == kLeftShift ? kRightShift : kLeftShift;
    BarrierTreeNode& top = nodes[slot];
    const u32 child = Field(top.links, rising);
    BarrierTreeNode& down = nodes[child];
    const u32 child_outer = Field(down.links, rising);
    const u32 child_inner = Field(down.links, falling);
    const u32 top_other = Field(top.links, falling);
    const bool top_red = IsRed(top);
    SwapPayload(top, down);
    SetField(top.links, rising, child_outer);
    SetField(top.links, falling, child);
    SetField(down.links, rising, child_inner);
    SetField(down.links, falling, top_other);
    // Only these two subtrees change parents. The inner one stays under the child slot and merely
    // switches sides, so its parent link is already right.
    if (child_outer != 0) {
        SetField(nodes[child_outer].links, kParentShift, slot);
    }
    if (top_other != 0) {
        SetField(nodes[top_other].links, kParentShift, child);
    }
    // Colours follow the swapped ranges, except that the bucket root always ends up black.
    SetRed(top, slot != root && IsRed(down));
    SetRed(down, top_red);
}

void BarrierTracker::RotateRight(u32 slot, u32 root) {
    Rotate(slot, root, kLeftShift);
}

void BarrierTracker::RotateLeft(u32 slot, u32 root) {
    Rotate(slot, root, kRightShift);
}

void BarrierTracker::RebalancePostInsert(u32 slot, u32 root) {
    // The root is black here, so a red parent is never the root and a grandparent always exists.
    while (slot != root && IsRed(nodes[Parent(nodes[slot])])) {
        const u32 parent = Parent(nodes[slot]);
        const u32 grand = Parent(nodes[parent]);
        const bool parent_is_left = Left(nodes[grand]) == parent;
        const u32 uncle = parent_is_left ? Right(nodes[grand]) : Left(nodes[grand]);
        // Recolouring settles this level but may leave the grandparent red under a red parent, so
        // the check continues from there.
        if (uncle != 0 && IsRed(nodes[uncle])) {
            SetRed(nodes[parent], false);
            SetRed(nodes[uncle], false);
            SetRed(nodes[grand], true);
            slot = grand;
            continue;
        }
        // Payloads move, slots stay: after the inner rotation the new node's
        // slot is still the bottom one and `parent` is still its parent.
        if (parent_is_left) {
            if (Right(nodes[parent]) == slot) {
                RotateLeft(parent, root);
                slot = Left(nodes[parent]);
            }
            SetRed(nodes[parent], false);
            SetRed(nodes[grand], true);
            RotateRight(grand, root);
        } else {
            if (Left(nodes[parent]) == slot) {
                RotateRight(parent, root);
                slot = Right(nodes[parent]);
            }
            // The rotation carries these colours along, leaving the top slot black over two red
            // children. With merging off, adding [0, 9], [20, 29] and [40, 49] to an empty bucket
            // leaves [20, 29] in the root slot.
            SetRed(nodes[parent], false);
            SetRed(nodes[grand], true);
            RotateLeft(grand, root);
        }
        break; // the subtree's top is black again
    }
    // Recolouring can turn the root red, which would otherwise read as the mark that stops
    // rebalancing.
    SetRed(nodes[root], false);
}

} // namespace Vulkan
