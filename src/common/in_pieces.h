#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace Common {

// Sets every byte of `object` to zero, 64 bytes at a time. A clear of a few
// hundred bytes in one go compiles to a string store, whose start-up costs
// more than the stores themselves; pieces of this size compile to vector
// stores.
template <typename T>
void ClearInPieces(T& object) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto* const bytes = reinterpret_cast<unsigned char*>(&object);
    [bytes]<std::size_t... I>(std::index_sequence<I...>) {
        (std::memset(bytes + I * 64, 0, sizeof(T) - I * 64 < 64 ? sizeof(T) - I * 64 : 64), ...);
    }(std::make_index_sequence<(sizeof(T) + 63) / 64>{});
}

// Copies `from` into `to` 64 bytes at a time, for the same reason.
template <typename T>
void CopyInPieces(T& to, const T& from) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (&to == &from) {
        return;
    }
    auto* const target = reinterpret_cast<unsigned char*>(&to);
    const auto* const source = reinterpret_cast<const unsigned char*>(&from);
    [target, source]<std::size_t... I>(std::index_sequence<I...>) {
        (std::memcpy(target + I * 64, source + I * 64,
                     sizeof(T) - I * 64 < 64 ? sizeof(T) - I * 64 : 64),
         ...);
    }(std::make_index_sequence<(sizeof(T) + 63) / 64>{});
}

} // namespace Common
