#include "shim/kernel_time.h"

#include <chrono>

#include "common/thread.h"

// The host's time functions. They are resolved against the game host when the
// library is loaded; tests link the stand-in host's definitions.
extern "C" {
u64 runtime_tsc_frequency();
u64 runtime_read_tsc();
u64 runtime_process_time_us();
u64 runtime_process_time_counter();
int* runtime_errno();
}

// Kept by quarngpu_init from the start-up record.
extern u32 g_sdk_version;

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

u64 sceKernelReadTsc() {
    return runtime_read_tsc();
}

u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    // The process-time counter runs at the time-stamp counter's frequency.
    return runtime_tsc_frequency();
}

s32 sceKernelIsNeoMode() {
    return 0;
}

s32 sceKernelGetCompiledSdkVersion(s32* out) {
    if (out == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *out = static_cast<s32>(g_sdk_version);
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds != 0) {
        Common::AccurateSleep(std::chrono::microseconds{microseconds}, nullptr, false);
    }
    return 0;
}

int* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel
