#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

// A fixed array of bits searched for runs of set bits, one 64-bit word at a
// time. Bit i is bit (i mod 64) of word i / 64. Users set, clear and test
// single bits and ranges on the words themselves.
template <std::size_t N>
struct BitArray {
    static_assert(N > 0 && N % 64 == 0, "BitArray holds whole 64-bit words");
    static constexpr std::size_t kBits = N;
    static constexpr std::size_t kWords = N / 64;

    // A run of set bits: [begin, end).
    using Range = std::pair<std::size_t, std::size_t>;

    // Walks the runs of set bits in ascending order.
    class RangeIterator {
    public:
        RangeIterator(const BitArray* array_, Range range_) : array{array_}, range{range_} {}

        const Range& operator*() const {
            return range;
        }
        const Range* operator->() const {
            return &range;
        }
        RangeIterator& operator++() {
            range = array->FirstRangeFrom(range.second);
            return *this;
        }
        bool operator==(const RangeIterator& other) const {
            return range == other.range;
        }

    private:
        const BitArray* array;
        Range range;
    };

    // The first run of set bits that begins at or after start; (N, N) when
    // there is none.
    Range FirstRangeFrom(std::size_t start) const {
        const std::size_t begin = FindFrom(start, false);
        if (begin == N) {
            return {N, N};
        }
        return {begin, FindFrom(begin, true)};
    }

    Range FirstRange() const {
        return FirstRangeFrom(0);
    }

    // The last run of set bits; (0, 0) when no bit is set.
    Range LastRange() const {
        std::size_t word = kWords;
        while (word > 0 && words[word - 1] == 0) {
            --word;
        }
        if (word == 0) {
            return {0, 0};
        }
        --word;
        const std::size_t end = word * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[word]));
        // Walk down over the set bits below end, whole words at a time.
        std::size_t bit = end;
        for (;;) {
            const std::size_t index = (bit - 1) / 64;
            const std::size_t offset = (bit - 1) % 64;
            // The bits of this word at and below offset, inverted: a set bit
            // there is a clear bit of the array.
            const u64 below = ~words[index] << (63 - offset);
            if (below != 0) {
                return {bit - static_cast<std::size_t>(std::countl_zero(below)), end};
            }
            bit = index * 64;
            if (bit == 0) {
                return {0, end};
            }
        }
    }

    RangeIterator begin() const {
        return RangeIterator{this, FirstRange()};
    }
    RangeIterator end() const {
        return RangeIterator{this, {N, N}};
    }

    std::array<u64, kWords> words{};

private:
    // The first bit at or after start whose value differs from skip_value
    // (a set bit when skipping clear ones, a clear bit when skipping set
    // ones); N when there is none.
    std::size_t FindFrom(std::size_t start, bool skip_value) const {
        if (start >= N) {
            return N;
        }
        std::size_t index = start / 64;
        u64 word = (skip_value ? ~words[index] : words[index]) >> (start % 64);
        if (word != 0) {
            return start + static_cast<std::size_t>(std::countr_zero(word));
        }
        for (++index; index < kWords; ++index) {
            word = skip_value ? ~words[index] : words[index];
            if (word != 0) {
                return index * 64 + static_cast<std::size_t>(std::countr_zero(word));
            }
        }
        return N;
    }
};

} // namespace Common
