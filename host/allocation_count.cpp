#include "allocation_count.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocation hooks (their interface header is not
// installed here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
#define QUARN_ALLOCATION_HOOKS 1
#endif

namespace Host {
namespace {

// The executable's own thread-local variables live in the static block that
// every thread has from its start: reading them allocates nothing.
thread_local bool t_counting = false;
thread_local std::uint32_t t_allocations = 0;

#ifdef QUARN_ALLOCATION_HOOKS
void CountAllocation(const volatile void*, std::size_t) {
    if (t_counting) {
        ++t_allocations;
    }
}
void IgnoreFree(const volatile void*) {}
#endif

} // namespace

bool CanCountAllocations() {
#ifdef QUARN_ALLOCATION_HOOKS
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
    return installed;
#else
    return false;
#endif
}

void BeginCountingAllocations() {
    t_allocations = 0;
    t_counting = true;
}

std::uint32_t EndCountingAllocations() {
    t_counting = false;
    return t_allocations;
}

} // namespace Host
