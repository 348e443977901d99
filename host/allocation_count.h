#pragma once

#include <atomic>
#include <cstdint>

// Counting the allocations one thread makes, for the checks that a fault
// handler allocates nothing. Counted through the sanitizer runtimes'
// allocation hooks, which run on the allocating thread: a build without a
// sanitizer cannot count.
namespace Host {

// Installs the counter on first use; false when this build cannot count.
bool CanCountAllocations();

void BeginCountingAllocations();
// The calling thread's allocations since BeginCountingAllocations.
std::uint32_t EndCountingAllocations();

// Runs `access` with the calling thread's allocations counted; returns their
// number.
template <typename Access>
std::uint32_t AllocationsDuring(Access&& access) {
    BeginCountingAllocations();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    access();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return EndCountingAllocations();
}

} // namespace Host
