#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "common/shared_first_mutex.h"
#include "common/types.h"

namespace Vulkan {

// The guest ranges mapped for the GPU, asked from any thread before guest
// memory is read on the GPU's behalf. Ranges that overlap or touch join;
// unmapping a middle piece splits a range.
//
// Each thread remembers the last four whole ranges it found mapped and
// answers from them without locking while the generation stands; only an
// unmap advances it. The generation is advanced under the writer's hold,
// before the range goes, and a reader notes it under its shared hold: a
// remembered range is never newer than the set it was read from, so no
// thread answers "mapped" once an unmap has returned.
class MappedRanges {
public:
    MappedRanges();
    ~MappedRanges();

    MappedRanges(const MappedRanges&) = delete;
    MappedRanges& operator=(const MappedRanges&) = delete;

    // Whether [address, address + size) lies inside one mapped range; false
    // for size 0 and for ranges that wrap around.
    bool Contains(u64 address, u64 size) const;

    void Map(u64 address, u64 size);
    void Unmap(u64 address, u64 size);

    // The mapped parts of [address, address + size), in address order.
    std::vector<std::pair<u64, u64>> MappedPieces(u64 address, u64 size) const;

    // 1 after construction; one more for every unmap.
    u64 Generation() const {
        return generation.load(std::memory_order_acquire);
    }

private:
    struct Set;

    // Whether [begin, end) lies in one range; stores that range in `range`.
    bool Find(u64 begin, u64 end, std::pair<u64, u64>& range) const;

    std::unique_ptr<Set> set;
    mutable Common::SharedFirstMutex mutex;
    std::atomic<u64> generation{1};
    // Tells this set's remembered ranges from those of an earlier set.
    const u64 identity;
};

} // namespace Vulkan
