#pragma once

#include "common/types.h"

namespace Common {

// Readers of the signal context the host hands over with an access fault
// (the operating system's ucontext_t of the faulting thread).

// The address of the interrupted instruction.
u64 GetRip(void* context);

// Whether the fault was a write (the write bit of the page-fault error code).
bool IsWriteError(void* context);

} // namespace Common
