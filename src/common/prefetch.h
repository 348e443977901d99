#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// Asks for the cache lines of `bytes` bytes at `data`, for reading: lines
// another core wrote come over together instead of one miss after another.
// Touches no memory; nothing is asked for when `bytes` is 0.
inline void PrefetchLines(const void* data, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = begin + bytes;
    for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < end; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

} // namespace Common
