#pragma once

#include <atomic>

#include "common/types.h"
#include "core/host_imports.h"

namespace Core {

// Whether the game host switched off the mechanism of a bit of its
// optimisation mask; the host may change the mask at any time.
inline bool HostMaskSet(u64 bit) {
    return (std::atomic_ref{runtime_disabled_optimizations}.load(std::memory_order_relaxed) &
            bit) != 0;
}

} // namespace Core
