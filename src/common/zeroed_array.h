#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "common/assert.h"

namespace Common {

struct FreeDeleter {
    void operator()(void* bytes) const {
        std::free(bytes);
    }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// `count` objects in memory the allocator hands out zeroed: fresh memory is
// not written until it is used. The objects are what all zero bits make them.
template <typename T>
ZeroedArray<T> MakeZeroedArray(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    auto* const objects = static_cast<T*>(std::calloc(count, sizeof(T)));
    ASSERT_MSG(objects != nullptr, "No memory for {} objects of {} bytes", count, sizeof(T));
    return ZeroedArray<T>{objects};
}

} // namespace Common
