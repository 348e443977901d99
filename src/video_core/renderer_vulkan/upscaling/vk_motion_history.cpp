/*
 * Matches the draws of a frame with those of the frame before, and finds the vertex range that an
 * indexed draw touches. A draw is keyed by its fields plus an occurrence number, looked up in the
 * previous frame's map and entered in the current one; Prepare does this with position-buffer
 * offsets, Moving with digests. Both rely on NextFrame being called between frames to turn the
 * maps over. The index range cache shares none of that state and takes the frame number from its
 * caller.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <xxhash.h>

#include "video_core/renderer_vulkan/upscaling/vk_motion.h"

namespace Vulkan::Motion {

namespace {

// Position entries a draw's block needs; 64 bits, so that no product of two
// 32-bit counts wraps below the capacity.
u64 BlockEntries(const Draw& draw) {
    return u64{draw.instance_count} * u64{draw.vertex_count};
}

bool ValidRanges(const Draw& draw) {
    // The zero test comes first, so vertex_count is at least 1 below and the - 1 cannot wrap. The
    // last vertex index, for example 100 + 50 - 1 = 149, must fit in 31 bits.
    return BlockEntries(draw) != 0 &&
           u64{draw.vertex_count} + draw.first_vertex - 1 <= 0x7FFFFFFFULL &&
           u64{draw.instance_count} + draw.first_instance <= std::numeric_limits<u32>::max();
}

// Counts the occurrence of a key within the frame: 0 for its first draw.
template <typename Map, typename K>
u32 NextOccurrence(Map& occurrences, const K& key) {
    // The reference holds only until the next Insert, which may grow the map and move its slots.
    u32& seen = *occurrences.Insert(key).first;
    return seen++;
}

} // Anonymous namespace

u64 History::Hash::operator()(const Key& key) const {
    const Draw& d = key.draw;
    u64 seed = 0;
    // The index hash is part of the key, so a draw whose index data changed counts as a different
    // draw and finds no history.
    for (const u64 value : {d.program, d.vertex_source, d.index_address, d.index_hash,
                            u64{d.count}, u64{d.instance_count}, u64{d.first_instance},
                            u64{d.first_vertex}, u64{d.vertex_count}, u64{key.occurrence}}) {
        seed = HashCombine(seed, value);
    }
    return HashFinish(seed);
}

u64 History::GateHash::operator()(const GateKey& key) const {
    u64 seed = 0;
    for (const u64 value : {key.program, key.vertex_source, key.index_address, u64{key.count},
                            u64{key.instance_count}, u64{key.first_instance},
                            u64{key.occurrence}}) {
        seed = HashCombine(seed, value);
    }
    return HashFinish(seed);
}

History::Blocks History::Prepare(const Draw& draw) {
    ++counters.draws;
    Key key{.draw = draw, .occurrence = 0};
    // The counter itself is kept under occurrence 0. Two identical draws become 0 and 1, and each
    // is matched with the draw of the same number in the previous frame.
    key.occurrence = NextOccurrence(occurrences, key);

    if (!ValidRanges(draw)) {
        ++counters.invalid;
        return {};
    }
    Blocks blocks{
        .vertex_count = draw.vertex_count,
        .instance_count = draw.instance_count,
        .first_vertex = draw.first_vertex,
        .first_instance = draw.first_instance,
    };
    if (const u32* previous = previous_draws.Find(key)) {
        blocks.previous_offset = *previous;
        ++counters.with_history;
    } else {
        ++counters.unmatched;
    }

    const u64 need = BlockEntries(draw);
    // vertices_used never exceeds capacity, so the subtraction cannot wrap. A draw that does not
    // fit keeps its previous offset but is not stored, so it has no history in the next frame.
    if (u64{capacity} - vertices_used < need) {
        ++counters.capacity_skips;
        return blocks;
    }
    // Even frames use entries 1 to capacity and odd frames the capacity entries after those, so
    // the previous frame's positions are not overwritten while still needed. The + 1 keeps 0 free
    // to mean no block.
    blocks.current_offset = vertices_used + 1 + (frame % 2 == 0 ? 0 : capacity);
    vertices_used += static_cast<u32>(need);
    const auto [offset, inserted] = current_draws.Insert(key);
    if (inserted) {
        *offset = blocks.current_offset;
    }
    ++counters.stored;
    return blocks;
}

bool History::Moving(const GateKey& gate, u64 digest) {
    GateKey key = gate;
    key.occurrence = 0;
    key.occurrence = NextOccurrence(gate_occurrences, key);

    const u64* previous = previous_gates.Find(key);
    // A key not seen in the previous frame counts as still, not as moving.
    const bool moving = previous != nullptr && *previous != digest;
    const auto [stored, inserted] = current_gates.Insert(key);
    if (inserted) {
        *stored = digest;
    }
    if (!moving) {
        ++counters.still;
    }
    return moving;
}

void History::NextFrame() {
    // The swap must precede the clear: this frame's offsets become the history, and the older map
    // is emptied for reuse.
    std::swap(previous_draws, current_draws);
    current_draws.Clear();
    occurrences.Clear();
    std::swap(previous_gates, current_gates);
    current_gates.Clear();
    gate_occurrences.Clear();
    ++frame;
    vertices_used = 0;
}

std::size_t IndexRangeCache::KeyHash::operator()(const Key& key) const {
    u64 seed = 0;
    for (const u64 value :
         {key.index_address, u64{key.index_count}, u64{key.index_size},
          u64{static_cast<u32>(key.vertex_offset)}, u64{key.primitive_restart}}) {
        seed = HashCombine(seed, value);
    }
    return static_cast<std::size_t>(HashFinish(seed));
}

namespace {

// Smallest and largest index, restart values skipped when restart is on.
template <typename Index>
std::pair<u64, u64> IndexBounds(const std::vector<u8>& bytes, u32 count, bool restart) {
    // These start values are crossed, so low stays above high when no index was counted; ScanRange
    // tests for that.
    u64 low = std::numeric_limits<u64>::max();
    u64 high = 0;
    for (u32 i = 0; i < count; ++i) {
        Index index;
        std::memcpy(&index, bytes.data() + std::size_t{i} * sizeof(Index), sizeof(Index));
        if (restart && index == std::numeric_limits<Index>::max()) {
            continue;
        }
        low = std::min<u64>(low, index);
        high = std::max<u64>(high, index);
    }
    return {low, high};
}

IndexRangeCache::Result ScanRange(const IndexRangeCache::Key& key,
                                  const std::vector<u8>& bytes) {
    const u32 size = key.index_size == 2 ? 2 : 4;
    // The reader may deliver fewer bytes than the key's count asks for; only whole indices that
    // arrived are scanned.
    const u32 count =
        static_cast<u32>(std::min<std::size_t>(key.index_count, bytes.size() / size));
    const auto [low, high] = size == 2 ? IndexBounds<u16>(bytes, count, key.primitive_restart)
                                       : IndexBounds<u32>(bytes, count, key.primitive_restart);
    IndexRangeCache::Result result{.index_hash = XXH3_64bits(bytes.data(), bytes.size())};
    if (low > high) {
        return result;
    }
    const s64 first = static_cast<s64>(low) + key.vertex_offset;
    const s64 last = static_cast<s64>(high) + key.vertex_offset;
    // Indices 10 to 20 with a vertex offset of -4 give first vertex 6 and count 11. A range
    // outside 31 bits leaves the count 0, which Prepare rejects as invalid.
    if (first >= 0 && last < (s64{1} << 31)) {
        result.first_vertex = static_cast<u32>(first);
        result.vertex_count = static_cast<u32>(high - low + 1);
    }
    return result;
}

} // Anonymous namespace

IndexRangeCache::Result IndexRangeCache::Lookup(const Key& key, u64 frame, const Reader& read) {
    Entry& entry = entries[key];
    entry.last_use = frame;
    // A scan made at frame 100 is reused up to frame 131 and repeated at 132, so changed index
    // data can go unnoticed until then.
    if (entry.valid && frame - entry.last_scan <= 31) {
        ++reused;
        return entry.result;
    }
    ++scanned;
    bytes.clear();
    // The buffer is a member, reused between scans. The reader must not call Evict, which could
    // erase the entry still referenced here.
    read(bytes);
    const Result result = ScanRange(key, bytes);
    if (entry.valid && (result.index_hash != entry.result.index_hash ||
                        result.first_vertex != entry.result.first_vertex ||
                        result.vertex_count != entry.result.vertex_count)) {
        ++found_changed;
    }
    entry = Entry{.result = result, .last_scan = frame, .last_use = frame, .valid = true};
    return result;
}

void IndexRangeCache::Evict(u64 frame) {
    // The frame must not be lower than an entry's last use, or the unsigned difference wraps and
    // the entry is dropped.
    std::erase_if(entries,
                  [frame](const auto& item) { return frame - item.second.last_use >= 601; });
}

} // namespace Vulkan::Motion
