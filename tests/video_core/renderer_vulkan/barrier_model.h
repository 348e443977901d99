/*
 * Keeps buffer access ranges in ordinary maps, simple enough to follow by eye. Insert is what
 * keeps each set disjoint, and Find relies on that to settle an overlap with a single lookup. Both
 * ends of a range are inclusive throughout.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace Vulkan::Testing {

// A buffer identity for the tracker, which never looks behind the pointer.
inline const VideoCore::Buffer* FakeBuffer(uintptr_t id) {
    // Id 0 gives 0x10000, which is not null, and each next id lies 0x340 further. No object exists
    // there, so the result must not be dereferenced.
    return reinterpret_cast<const VideoCore::Buffer*>(0x10000 + id * 0x340);
}

// The plain answer: per buffer and access kind, a sorted map of disjoint
// ranges (first -> last) where overlapping ranges merge.
class NaiveBarrierModel {
public:
    void Insert(const AddressRange& range, Access access) {
        auto& ranges = sets[{range.buffer, access}];
        u64 first = range.first;
        u64 last = range.last;
        auto it = ranges.upper_bound(first);
        // The range before may start earlier and still reach `first`. With 0-9 held, inserting
        // 5-12 steps back to it and ends as 0-12, while 10-12 stays a range of its own because
        // touching is not overlapping.
        if (it != ranges.begin() && std::prev(it)->second >= first) {
            --it;
        }
        while (it != ranges.end() && it->first <= last) {
            first = std::min(first, it->first);
            last = std::max(last, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace(first, last);
    }

    bool Find(const AddressRange& range, Access access) const {
        const auto set = sets.find({range.buffer, access});
        if (set == sets.end()) {
            return false;
        }
        // Looks at the last range that starts at or before range.last; being disjoint, the earlier
        // ones end sooner still.
        auto it = set->second.upper_bound(range.last);
        if (it == set->second.begin()) {
            return false;
        }
        return std::prev(it)->second >= range.first;
    }

    void Clear() {
        sets.clear();
    }

    std::vector<std::pair<u64, u64>> Ranges(const VideoCore::Buffer* buffer, Access access) const {
        const auto set = sets.find({buffer, access});
        if (set == sets.end()) {
            return {};
        }
        return {set->second.begin(), set->second.end()};
    }

private:
    std::map<std::pair<const VideoCore::Buffer*, Access>, std::map<u64, u64>> sets;
};

} // namespace Vulkan::Testing
