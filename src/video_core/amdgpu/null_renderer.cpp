/*
 * Runs in-order handlers on the calling thread and serves fills, copies and dword reads on the
 * CPU. GDS ranges are cut to the array's end and accessed under gds_mutex, while guest ranges go
 * through GuestAccess.
 */
#include "video_core/amdgpu/null_renderer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "video_core/amdgpu/guest_access.h"

namespace AmdGpu {

namespace {

// The part of a GDS range that lies inside the GDS.
u32 GdsBytes(VAddr offset, u32 bytes) {
    if (offset >= NullRasterizer::kGdsBytes) {
        LOG_ERROR("Render", "GDS offset {:#x} lies outside the GDS", offset);
        return 0;
    }
    // A range crossing the end is shortened: offset 0xFFFE with 4 bytes gives 2. The check above
    // keeps the subtraction from wrapping.
    return static_cast<u32>(std::min<u64>(bytes, NullRasterizer::kGdsBytes - offset));
}

} // namespace

bool NullRasterizer::RunInOrder(InOrderHandler handler, const void* payload, u32, u64) {
    // The handler finishes before the return, so the payload need only live for this call.
    handler(*this, payload);
    return false;
}

u32 NullRasterizer::ReadDataFromGds(u32 gds_offset) {
    // Bytes past the end of the GDS read as zero.
    u32 value = 0;
    std::scoped_lock lock{gds_mutex};
    if (const u32 bytes = GdsBytes(gds_offset, sizeof(value)); bytes != 0) {
        std::memcpy(&value, gds.data() + gds_offset, bytes);
    }
    return value;
}

void NullRasterizer::FillBuffer(VAddr address, u32 bytes, u32 value, bool is_gds) {
    // Rounded up to whole dwords so a partial tail has pattern bytes: 6 bytes take 2 dwords.
    std::vector<u32> pattern((bytes + 3) / 4, value);
    if (!is_gds) {
        GuestAccess::Write(address, pattern.data(), bytes, "DMA fill");
        return;
    }
    std::scoped_lock lock{gds_mutex};
    if (const u32 stored = GdsBytes(address, bytes); stored != 0) {
        std::memcpy(gds.data() + address, pattern.data(), stored);
    }
}

void NullRasterizer::CopyBuffer(VAddr destination, VAddr source, u32 bytes,
                                bool destination_is_gds, bool source_is_gds) {
    std::vector<u8> data(bytes);
    {
        // Held across both halves, so no other locked GDS access falls between the read and write
        // of a GDS-to-GDS copy.
        std::scoped_lock lock{gds_mutex};
        if (source_is_gds) {
            // A source cut short also shortens the write, leaving the rest of the destination
            // untouched.
            data.resize(GdsBytes(source, bytes));
            if (!data.empty()) {
                std::memcpy(data.data(), gds.data() + source, data.size());
            }
        } else if (!GuestAccess::Read(source, data.data(), bytes, "DMA copy source")) {
            return;
        }
        if (destination_is_gds) {
            if (const u32 stored = GdsBytes(destination, static_cast<u32>(data.size()));
                stored != 0) {
                std::memcpy(gds.data() + destination, data.data(), stored);
            }
            return;
        }
    }
    GuestAccess::Write(destination, data.data(), data.size(), "DMA copy");
}

} // namespace AmdGpu
