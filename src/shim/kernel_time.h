#pragma once

#include "common/types.h"

// The console kernel's time and environment queries that the guest libraries
// of this runtime call. Time comes from the game host, so that the runtime
// and the game read the same clock.
namespace Libraries::Kernel {

inline constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
// Microseconds the process has run.
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
// Always the base console, never the enhanced model.
s32 sceKernelIsNeoMode();
// The SDK version the start-up record gave; ORBIS_KERNEL_ERROR_EINVAL for a
// null out.
s32 sceKernelGetCompiledSdkVersion(s32* out);
s32 sceKernelUsleep(u32 microseconds);
// The calling guest thread's errno, as the host keeps it.
int* __Error();

} // namespace Libraries::Kernel
