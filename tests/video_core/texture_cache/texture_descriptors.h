/*
 * Builds packed image descriptors for tests from plain sizes and enums, with defaults that
 * describe a 64x64 linear 8_8_8_8 image. A test changes only the fields it cares about and calls
 * Build, which encodes them without checking them. Binding makes the shader-side description of an
 * image, zeroed apart from its three flags.
 */
#pragma once

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/amdgpu/types.h"

namespace VideoCore::Testing {

// An image descriptor with the fields the descriptions read.
struct TextureDescriptor {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    AmdGpu::DataFormat data_format = AmdGpu::DataFormat::Format8_8_8_8;
    AmdGpu::NumberFormat number_format = AmdGpu::NumberFormat::Unorm;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    u32 width = 64;
    u32 height = 64;
    u32 pitch = 64;
    u32 depth = 1;      // depth, or layer count
    u32 last_level = 0; // mips - 1, or log2 of the samples
    u64 address = 0x100000;
    bool pow2 = false;

    AmdGpu::Image Build() const {
        AmdGpu::Image image{};
        // The descriptor holds the address in 256-byte units, so 0x100000 is stored as 0x1000 and
        // the low 8 bits of an unaligned address are lost.
        image.base_address = address >> 8;
        image.type = static_cast<u64>(type);
        image.data_format = static_cast<u64>(data_format);
        image.num_format = static_cast<u64>(number_format);
        image.tiling_index = static_cast<u64>(tile_mode);
        // Extents are stored minus one, 64 as 63, so none of them may be 0: the unsigned
        // subtraction would wrap.
        image.width = width - 1;
        image.height = height - 1;
        image.pitch = pitch - 1;
        image.depth = depth - 1;
        image.last_level = last_level;
        image.pow2pad = pow2 ? 1 : 0;
        image.dst_sel_x = 4;
        image.dst_sel_y = 5;
        image.dst_sel_z = 6;
        image.dst_sel_w = 7;
        return image;
    }
};

inline Shader::ImageResource Binding(bool depth = false, bool arrayed = false,
                                     bool written = false) {
    Shader::ImageResource desc{};
    desc.depth = depth ? 1 : 0;
    desc.arrayed = arrayed ? 1 : 0;
    desc.written = written ? 1 : 0;
    return desc;
}

} // namespace VideoCore::Testing
