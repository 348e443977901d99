// Constant copies of pipelined draws in the constant ring, and the guest
// writes that posted draw-pipe work has still to make.
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::NotePendingGpuWrite(VAddr, u64) {}

bool Rasterizer::PendingWriteOverlaps(u64, u64) {
    return false;
}

bool Rasterizer::PendingCopyWriteOverlaps(u64, u64) {
    return false;
}

u64 Rasterizer::WaitPendingWrites(std::span<const PendingWrite>, u64, u64) const {
    return draw_pipe != nullptr ? draw_pipe->ReadPosition() : 0;
}

void Rasterizer::CollectRingBindings(const Shader::Info&, const PreparedDraw*, RingBindings&) {}

void Rasterizer::StampPendingWrites(u64) {}

// Finds the ring entry for a shader's buffer binding by a linear search, first for the shader's
// table and then within it. Tables are matched by the address of the info object, so an equal copy
// of it finds nothing. The result points into the table itself and must not outlive its contents;
// null means there is no entry.
const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& info,
                                                           u32 binding) const {
    for (u32 i = 0; i < pipe_ring_count; ++i) {
        const RingTable& table = pipe_ring_tables[i];
        if (table.info != &info) {
            continue;
        }
        for (u32 j = 0; j < table.count; ++j) {
            if (table.entries[j].binding == binding) {
                return &table.entries[j];
            }
        }
        // The first table for this shader settles the search; later ones are not tried.
        return nullptr;
    }
    return nullptr;
}

} // namespace Vulkan
