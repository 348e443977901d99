/*
 * Keeps the mapped addresses as a set of half-open intervals and answers whether a range lies
 * inside one of them. A query tries the calling thread's remembered ranges first and searches the
 * set under a shared lock when none fits. Map and Unmap change the set under the exclusive lock,
 * and the generation ties the remembered ranges to its state.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_mapped_ranges.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "common/recursive_lock.h"

namespace Vulkan {

namespace {

// A range this thread found mapped, valid while its set's generation stands.
struct RememberedRange {
    u64 identity = 0;
    u64 generation = 0;
    u64 begin = 0;
    u64 end = 0;
};

// Shared by all sets the thread asks, which is why entries carry an identity. Identities start at
// 1, so an empty entry with 0 matches none.
thread_local std::array<RememberedRange, 4> t_remembered{};
thread_local u32 t_next_slot = 0;

std::atomic<u64> g_next_identity{1};

} // namespace

struct MappedRanges::Set {
    using Intervals = boost::icl::interval_set<u64>;
    using Interval = Intervals::interval_type;
    Intervals intervals;
};

MappedRanges::MappedRanges()
    : set{std::make_unique<Set>()}, identity{g_next_identity.fetch_add(1)} {}

MappedRanges::~MappedRanges() = default;

bool MappedRanges::Contains(u64 address, u64 size) const {
    const u64 end = address + size;
    // A wrapped sum is smaller than its start: address 2^64 - 16 with size 32 ends at 16.
    if (size == 0 || end < address) {
        return false;
    }
    const u64 current = generation.load(std::memory_order_acquire);
    for (const RememberedRange& range : t_remembered) {
        if (range.identity == identity && range.generation == current && range.begin <= address &&
            end <= range.end) {
            return true;
        }
    }
    std::pair<u64, u64> found;
    u64 seen = 0;
    {
        Common::RecursiveSharedLock lock{mutex};
        // Read under the hold: an unmap advances it under its own.
        seen = generation.load(std::memory_order_acquire);
        if (!Find(address, end, found)) {
            return false;
        }
    }
    // Replaces the four slots in turn and stores the generation seen under the lock, so any later
    // unmap makes the entry useless.
    t_remembered[t_next_slot % t_remembered.size()] = {identity, seen, found.first, found.second};
    ++t_next_slot;
    return true;
}

bool MappedRanges::Find(u64 begin, u64 end, std::pair<u64, u64>& range) const {
    // The interval with the smallest upper bound above the address.
    const auto it = set->intervals.find(begin);
    if (it == set->intervals.end()) {
        return false;
    }
    const u64 lower = boost::icl::first(*it);
    const u64 upper = boost::icl::last_next(*it);
    // Touching intervals are joined, so one lookup is enough: with [0x1000, 0x3000) mapped,
    // [0x2000, 0x4000) fails.
    if (begin < lower || end > upper) {
        return false;
    }
    range = {lower, upper};
    return true;
}

void MappedRanges::Map(u64 address, u64 size) {
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock{mutex};
    // The generation stays as it is because adding a range cannot make a remembered one wrong.
    set->intervals.add(Set::Interval::right_open(address, address + size));
}

void MappedRanges::Unmap(u64 address, u64 size) {
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock{mutex};
    generation.fetch_add(1, std::memory_order_acq_rel);
    set->intervals.subtract(Set::Interval::right_open(address, address + size));
}

std::vector<std::pair<u64, u64>> MappedRanges::MappedPieces(u64 address, u64 size) const {
    std::vector<std::pair<u64, u64>> pieces;
    const u64 end = address + size;
    if (size == 0 || end < address) {
        return pieces;
    }
    Common::RecursiveSharedLock lock{mutex};
    const auto query = Set::Interval::right_open(address, end);
    const auto [first, last] = set->intervals.equal_range(query);
    for (auto it = first; it != last; ++it) {
        // Clips to the query: with [0x1000, 0x3000) and [0x5000, 0x6000) mapped, asking for
        // [0x2000, 0x5800) gives (0x2000, 0x1000) and (0x5000, 0x800), each a start and a size.
        const u64 lower = std::max(address, boost::icl::first(*it));
        const u64 upper = std::min(end, boost::icl::last_next(*it));
        if (lower < upper) {
            pieces.emplace_back(lower, upper - lower);
        }
    }
    return pieces;
}

} // namespace Vulkan
