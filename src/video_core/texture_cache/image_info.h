#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/amdgpu/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct ColorBuffer;
struct DepthBuffer;
struct Image;
struct CbDbExtent;
} // namespace AmdGpu

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

// Guest layout of one mip: bytes over all layers and slices, row pitch and
// padded height in texels, byte offset from the image's guest address.
struct MipInfo {
    u32 size;
    u32 pitch;
    u32 height;
    u32 offset;
};

inline constexpr u32 kMaxMips = 16;

// The description of one guest image: where it lies in guest memory, how its
// mips are laid out there, and what host image stands for it.
struct ImageInfo {
    ImageInfo() = default;
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address,
              AmdGpu::CbDbExtent extent, bool write_buffer);
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);

    // Recomputes `mips_layout` and `guest_size` from the other fields.
    void UpdateSize();

    bool IsCompatible(const ImageInfo& other) const;
    // The mip of `info` that this single-mip description is, or -1.
    s32 MipOf(const ImageInfo& info) const;
    // The array slice of `info`'s mip that this description is, or -1.
    s32 SliceOf(const ImageInfo& info, s32 mip) const;

    // QUARN_MIP_TARGETS, read once: single-layer targets may alias mips of a
    // larger pitch.
    static bool MipTargetsEnabled();

    // Flag values as one byte, where flags are compared or printed.
    u8 FlagBits() const;

    u64 cmask_address = 0;
    u64 fmask_address = 0;
    u64 htile_address = 0;
    u32 htile_clear_mask = 0xFFFFFFFF;
    struct {
        u8 is_volume : 1;
        u8 is_tiled : 1;
        u8 is_pow2 : 1;
        u8 is_block : 1;
        u8 is_depth : 1;
        u8 has_stencil : 1;
        // A depth target with a stencil surface and no depth memory: the
        // image stands at the stencil memory, is never filled from it and
        // never written back to it.
        u8 stencil_only : 1;
    } props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    u32 mips = 1;
    u32 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    // Only the first `mips` records are meaningful; the rest stay zero.
    std::array<MipInfo, kMaxMips> mips_layout{};
    u64 guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    u64 stencil_address = 0;
    u32 stencil_size = 0;
};

// The extent of `b` that can be copied between two images aliasing the same
// memory, or none.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& a, const ImageInfo& b);

} // namespace VideoCore
