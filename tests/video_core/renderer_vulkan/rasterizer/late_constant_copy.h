// Records of constant copies for the late-constants pass: a copy placed in a
// host buffer and the record that names its source.
#pragma once

#include <array>
#include <cstring>

#include <xxhash.h>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"

namespace Vulkan::LateConstantCopy {

// Resource-table walkers the records name: the first copies the dword at
// the guest address in user data 0 and 1 into flattened dword 2.
inline void CopyingWalker(const u32* user_data, u32* flat) {
    const u64 address = u64{user_data[0]} | u64{user_data[1]} << 32;
    flat[2] = *reinterpret_cast<const volatile u32*>(address);
}

struct LateCopy {
    u64 offset;
    LateConstant record;
};

// Copies the source's bytes into the buffer at `offset` and makes the
// record of that copy.
inline LateCopy MakeCopy(VideoCore::Buffer& buffer, u64 offset, u64 ring, u64 address, u64 walk_at,
                         bool readable = true) {
    LateConstant record{.buffer = &buffer, .offset = offset, .ring = ring, .length = 16};
    std::array<u32, 4> bytes{};
    if (address != 0) {
        record.address = address;
        std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), 16);
    } else {
        record.walker = reinterpret_cast<u64>(&CopyingWalker);
        record.num_user_data = 2;
        record.user_data[0] = static_cast<u32>(walk_at);
        record.user_data[1] = static_cast<u32>(walk_at >> 32);
        bytes = {record.user_data[0], record.user_data[1], 0, 0};
        if (readable) {
            std::memcpy(&bytes[2], reinterpret_cast<const void*>(walk_at), 4);
        }
    }
    std::memcpy(buffer.MappedData() + offset, bytes.data(), 16);
    record.hash = XXH3_64bits(bytes.data(), 16);
    return {offset, record};
}

} // namespace Vulkan::LateConstantCopy
