/*
 * Keeps sets of u64 ranges in two forms. RangeSet wraps a Boost interval set that draws its nodes
 * from a shared pool, and answers queries by ordered lookups in which overlapping intervals
 * compare as equivalent. IntervalList is a flat vector whose elements may carry fields besides
 * begin and end: Add cuts away what the new interval covers, puts it in, then lets MergeAround
 * join touching neighbours. Neither type locks its contents.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/icl/interval_set.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

template <typename T>
using RangeSetsAllocator =
    boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete,
                               boost::details::pool::default_mutex, 1024, 2048>;

// An interval set of right-open guest address ranges: adding joins
// overlapping and touching ranges, subtracting splits them.
class RangeSet {
public:
    using IntervalSet = boost::icl::interval_set<u64, std::less,
                                                 boost::icl::discrete_interval<u64, std::less>,
                                                 RangeSetsAllocator>;
    using Interval = IntervalSet::interval_type;

    void Add(u64 begin, u64 end) {
        if (begin < end) {
            set.add(Interval::right_open(begin, end));
        }
    }
    void Subtract(u64 begin, u64 end) {
        if (begin < end) {
            set.subtract(Interval::right_open(begin, end));
        }
    }
    void Clear() {
        set.clear();
    }
    bool Empty() const {
        return set.empty();
    }
    std::size_t Count() const {
        return boost::icl::interval_count(set);
    }
    // Whether [begin, end) lies wholly inside one range.
    bool Contains(u64 begin, u64 end) const {
        return begin < end && boost::icl::contains(set, Interval::right_open(begin, end));
    }
    // Whether [addr, addr + size) overlaps a range; false for an empty or
    // wrapping range.
    bool Overlaps(u64 addr, u64 size) const {
        if (size == 0 || addr + size < addr) {
            return false;
        }
        // lower_bound skips the ranges wholly below addr, so one probe is enough. With [0x1000,
        // 0x2000) held, addr 0x1800 and size 0x100 find that range, and 0x1000 <= 0x18ff means
        // overlap.
        const auto it = set.lower_bound(Interval::right_open(addr, addr + 1));
        return it != set.end() && boost::icl::first(*it) <= addr + size - 1;
    }
    // Calls func(begin, end) for each range overlapping [addr, end), whole,
    // in address order.
    template <typename Func>
    void ForEachInRange(u64 addr, u64 end, Func&& func) const {
        if (addr >= end) {
            return;
        }
        auto [first, last] = set.equal_range(Interval::right_open(addr, end));
        for (; first != last; ++first) {
            // last() is inclusive, so one is added to get the half-open end. func must not change
            // this set while iterators into it are in use.
            func(boost::icl::first(*first), boost::icl::last(*first) + 1);
        }
    }
    template <typename Func>
    void ForEach(Func&& func) const {
        for (const Interval& interval : set) {
            func(boost::icl::first(interval), boost::icl::last(interval) + 1);
        }
    }

private:
    IntervalSet set;
};

// A plain [begin, end) interval.
struct Interval {
    u64 begin;
    u64 end;
    bool operator==(const Interval&) const = default;
};

// A small sorted list of disjoint intervals, no two touching.
template <typename T>
class IntervalList {
public:
    void Add(const T& interval) {
        if (interval.begin >= interval.end) {
            return;
        }
        // p is the first item ending after the new begin, q the first starting after the new end.
        // An item touching on the right is therefore in [p, q), while one touching on the left is
        // left to MergeAround.
        auto p = std::partition_point(items.begin(), items.end(),
                                      [&](const T& item) { return item.end <= interval.begin; });
        auto q = std::partition_point(p, items.end(),
                                      [&](const T& item) { return item.begin <= interval.end; });
        std::size_t at = static_cast<std::size_t>(p - items.begin());
        if (p == q) {
            items.insert(p, interval);
        } else {
            // Room for a left remainder, the interval and a right remainder. With [0, 10) and [20,
            // 30) held, adding [5, 20) gives [0, 5), [5, 20) and [20, 30), which MergeAround joins
            // to [0, 30).
            T pieces[3];
            std::size_t count = 0;
            if (p->begin < interval.begin) {
                pieces[count] = *p;
                pieces[count++].end = interval.begin;
            }
            pieces[count++] = interval;
            const T last = *(q - 1);
            if (interval.end < last.end) {
                pieces[count] = last;
                pieces[count++].begin = interval.end;
            }
            const auto erased = items.erase(p, q);
            items.insert(erased, pieces, pieces + count);
        }
        MergeAround(at == 0 ? 0 : at - 1, at + 3);
    }

    std::vector<T> items;

private:
    void MergeAround(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i + 1 < items.size() && i < to;) {
            if (items[i].end == items[i + 1].begin) {
                // The left item survives, so its other fields win. i stays put, as the grown item
                // may touch the next one too.
                items[i].end = items[i + 1].end;
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                continue;
            }
            ++i;
        }
    }
};

} // namespace VideoCore
