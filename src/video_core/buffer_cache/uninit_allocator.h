#pragma once

#include <memory>
#include <new>
#include <utility>

namespace VideoCore {

// An allocator whose value-less construction leaves elements uninitialised,
// so that resizing a byte vector that is about to be overwritten costs no fill.
template <typename T>
class UninitAllocator : public std::allocator<T> {
public:
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };

    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* pointer) noexcept {
        ::new (static_cast<void*>(pointer)) U;
    }
    template <typename U, typename... Args>
    void construct(U* pointer, Args&&... args) {
        ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
    }
};

} // namespace VideoCore
