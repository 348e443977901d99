/*
 * Keeps the layout of shared memory: the guest's LDS first, then a scratch area that passes grow
 * by asking for a base and then reserving up to their end.
 */
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

u32 GuestSharedBytes(const Info& info, const RuntimeInfo& runtime_info) {
    return info.lds_in_storage != 0 ? 0u : runtime_info.hw_info.compute.lds_bytes;
}

// Reserves nothing itself. An end of 100 with alignment 8 gives (100 + 7) / 8 * 8 = 104.
u32 SharedScratchBase(const Info& info, const RuntimeInfo& runtime_info, u32 alignment) {
    const u64 end = u64{GuestSharedBytes(info, runtime_info)} + info.extra_shared_bytes;
    const u64 aligned = (end + alignment - 1) / alignment * alignment;
    ASSERT(aligned <= 0xFFFFFFFFu);
    return static_cast<u32>(aligned);
}

void ReserveSharedScratch(Info& info, const RuntimeInfo& runtime_info, u32 end) {
    const u32 guest = GuestSharedBytes(info, runtime_info);
    ASSERT(end >= guest);
    // The maximum keeps a smaller request from shrinking an earlier one.
    info.extra_shared_bytes = std::max(info.extra_shared_bytes, end - guest);
}

} // namespace Shader::Optimization
