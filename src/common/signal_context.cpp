/*
 * Both functions read one saved register from the x86-64 Linux machine context and change nothing
 * in it.
 */
#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {

u64 GetRip(void* context) {
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    return static_cast<u64>(ucontext->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* context) {
    // Mask 2: an error code of 6 yields true, 5 yields false.
    constexpr u64 kPageFaultWriteBit = 1u << 1;
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    return (static_cast<u64>(ucontext->uc_mcontext.gregs[REG_ERR]) & kPageFaultWriteBit) != 0;
}

} // namespace Common
