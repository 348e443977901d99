/*
 * Turns the guest's ways of naming a surface (display buffer attributes, colour and depth target
 * registers, texture descriptors) into one common description, and compares two such descriptions
 * to find how they share memory. The display and texture constructors fill the fields first and
 * then call UpdateSize, which derives the mip records and total size from them. The target
 * constructors instead take their sizes from the slice registers and write a single mip record.
 * MipOf and SliceOf read those records to place a small image inside a larger one, and SliceOf
 * takes the mip that MipOf returns.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videoout/video_out_records.h"
#include "shader_recompiler/resource.h"
#include "shim/kernel_time.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/movie_remap.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using Libraries::VideoOut::PixelFormat;

// Upper bound on the sample count taken from a texture descriptor; larger counts are clamped to it
// with a warning.
constexpr u32 kMaxSamples = 8;

struct DisplayFormat {
    vk::Format format;
    u32 bits;
};

// Several guest formats collapse onto one host format, so neither the channel order nor the
// transfer function can be recovered from the result. The bit count becomes the description's
// num_bits.
DisplayFormat ConvertPixelFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
        return {vk::Format::eR8G8B8A8Srgb, 32};
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return {vk::Format::eA2B10G10R10UnormPack32, 32};
    case PixelFormat::A16R16G16B16Float:
        return {vk::Format::eR16G16B16A16Sfloat, 64};
    }
    UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
}

bool IsTiledMode(TileMode mode) {
    return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
}

// Log2 of the block edge in texels. Shifting by it turns texels into blocks (256 >> 2 = 64), so a
// compressed image can be compared with an uncompressed one whose texels each stand for a block.
u32 BlockShift(const ImageInfo& info) {
    return info.props.is_block ? 2 : 0;
}

// Asks in both directions, so the order of the two descriptions does not matter even if the host
// check is one-sided.
bool FormatsCompatible(const ImageInfo& a, const ImageInfo& b) {
    return IsVulkanFormatCompatible(a.pixel_format, b.pixel_format) ||
           IsVulkanFormatCompatible(b.pixel_format, a.pixel_format);
}

} // namespace

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address) {
    const auto& attrib = group.attrib;
    props.is_tiled = attrib.tiling_mode == 0;
    tile_mode = props.is_tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    const DisplayFormat format = ConvertPixelFormat(attrib.pixel_format);
    pixel_format = format.format;
    type = ImageType::Color2D;
    width = attrib.width;
    height = attrib.height;
    // Linear buffers have rows exactly as wide as the picture; otherwise the pitch is rounded up
    // to 128 texels, so a width of 1366 gives 1408 while 1920 stays as it is.
    pitch = attrib.tiling_mode == 1 ? width : (width + 127) / 128 * 128;
    num_bits = format.bits;
    guest_address = cpu_address;
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent) {
    const bool linear_general = buffer.info.linear_general != 0;
    // The linear_general bit overrides the tile mode index, which is then not looked at.
    tile_mode = linear_general ? TileMode::DisplayLinearGeneral
                               : static_cast<TileMode>(buffer.attrib.tile_mode_index);
    props.is_tiled = !linear_general && IsTiledMode(tile_mode);
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    const DataFormat data_format = AmdGpu::RemapDataFormat(buffer.GetDataFmt());
    const NumberFormat number_format = AmdGpu::RemapNumberFormat(buffer.GetNumberFmt(), data_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    num_samples = buffer.NumSamples();
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    type = ImageType::Color2D;

    const u32 register_pitch = buffer.Pitch();
    // The register holds the number of 64-texel tiles in a slice, less one. With a pitch of 1920
    // and tile_max of 32639 this is 2088960 texels, or 1088 padded rows.
    const u32 slice_elements = (buffer.slice.tile_max + 1u) * 64u;
    pitch = register_pitch;
    // Without a valid extent the padded size stands in for the real one, so width and height may
    // be larger than the area the guest draws to.
    if (!extent.Valid()) {
        width = register_pitch;
        height = slice_elements / register_pitch;
    } else {
        width = extent.width;
        height = extent.height;
    }
    depth = 1;
    layers = buffer.NumSlices();
    // The register counts in units of 256 bytes. A zero address also means that the metadata is
    // not in use, both here and for the fmask below.
    cmask_address = buffer.info.fast_clear ? VAddr{buffer.cmask_base} << 8 : 0;
    fmask_address = buffer.info.compression ? VAddr{buffer.fmask_base} << 8 : 0;
    guest_address = buffer.Address();
    if (linear_general) {
        // In this mode the low byte of slice_start is merged into the low eight bits of the
        // address, so a target can begin off a 256-byte boundary.
        guest_address |= buffer.view.slice_start & 0xFF;
    }

    if (!props.is_tiled) {
        // Linear targets are sized from the height chosen above, so a valid extent shortens the
        // range to the rows it covers instead of the whole register slice.
        const MipLayoutSize mip =
            ImageSizeLinearAligned(register_pitch, height, num_bits, num_samples);
        guest_size = static_cast<u32>(mip.size * layers);
        mips_layout[0] = {guest_size, register_pitch, height, 0};
    } else {
        // Bytes per element times the elements of a slice, for each sample and layer. The
        // 1920x1088 slice above at 32 bits, one sample and one layer takes 4 * 64 * 32640 =
        // 8355840 bytes.
        guest_size = (num_bits / 8) * 64 * (buffer.slice.tile_max + 1u) * num_samples * layers;
        mips_layout[0] = {guest_size, register_pitch, slice_elements / register_pitch, 0};
    }
    // The alternate tiling bit counts only while the process runs in Neo mode.
    alt_tile = buffer.info.alt_tile_mode && Libraries::Kernel::sceKernelIsNeoMode() != 0;
}

// Depth and stencil lie at separate guest addresses, and `write_buffer` selects the write or the
// read pair. When there is no depth memory, the description moves to the stencil address.
ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address_,
                     AmdGpu::CbDbExtent extent, bool write_buffer) {
    tile_mode = static_cast<TileMode>(buffer.z_info.tile_mode_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format =
        Vulkan::LiverpoolToVK::DepthFormat(buffer.z_info.format, buffer.stencil_info.format);
    type = ImageType::Color2D;
    props.is_depth = 1;
    props.is_tiled = 1;
    props.has_stencil =
        buffer.stencil_info.format != AmdGpu::DepthBuffer::StencilFormat::Invalid;
    num_samples = buffer.NumSamples();
    // Covers the depth value alone; stencil has its own address and size and adds no bits here.
    num_bits = buffer.z_info.format == AmdGpu::DepthBuffer::ZFormat::Z32Float ? 32 : 16;

    const u32 register_pitch = buffer.Pitch();
    const u32 register_height = buffer.Height();
    width = extent.Valid() ? extent.width : register_pitch;
    height = extent.Valid() ? extent.height : register_height;
    depth = 1;
    pitch = register_pitch;
    layers = num_slices;
    htile_address = buffer.z_info.tile_surface_enable ? htile_address_ : 0;
    guest_address = write_buffer ? buffer.ZWriteAddress() : buffer.ZReadAddress();
    stencil_address = write_buffer ? buffer.StencilWriteAddress() : buffer.StencilReadAddress();
    // One byte for each texel of a padded row, over the rows of the extent when one is given.
    stencil_size = register_pitch * height;
    if (buffer.z_info.format == AmdGpu::DepthBuffer::ZFormat::Invalid || guest_address == 0) {
        // Stencil only: the image takes the stencil memory's place, one byte
        // per sample, and no separate stencil image is kept beside it.
        props.stencil_only = 1;
        guest_address = stencil_address;
        // The register's sample field is used as a log2 here, and the shift applies after the
        // multiplication: slice_tile_max of 99 and a field of 2 give 6400 << 2 = 25600 bytes per
        // layer.
        guest_size = ((buffer.depth_slice.slice_tile_max + 1u) * 64u << buffer.z_info.num_samples) *
                     layers;
        stencil_address = 0;
        mips_layout[0] = {guest_size, register_pitch, register_height, 0};
        return;
    }
    guest_size = buffer.GetDepthSliceSize() * layers;
    mips_layout[0] = {guest_size, register_pitch, register_height, 0};
    if (!AmdGpu::IsMacroTiled(array_mode)) {
        return;
    }
    // Macro tiles spread a slice over every pipe and bank: a slice smaller
    // than one macro tile is addressed as the whole padded tile, the layout
    // its texture description gives it, and its slice size would cut off
    // the texels that land beyond it.
    const MipLayoutSize padded = ImageSizeMacroTiled(register_pitch, register_height, 1, num_bits,
                                                     num_samples, tile_mode, 0, false);
    const u64 padded_size = padded.size * layers;
    // The range only ever grows, and the register size is kept when the padded one would not fit
    // the 32-bit guest_size. The mip record takes the padded pitch, while the `pitch` field keeps
    // the register's.
    if (padded_size > guest_size && padded_size <= std::numeric_limits<u32>::max()) {
        guest_size = static_cast<u32>(padded_size);
        mips_layout[0] = {guest_size, padded.pitch, padded.height, 0};
    }
}

ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    tile_mode = static_cast<TileMode>(image.tiling_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    const DataFormat data_format = AmdGpu::RemapDataFormat(image.GetDataFmt());
    const NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<NumberFormat>(image.num_format), data_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);

    // A depth read of a colour format cannot be sized: it is left at zero bytes.
    bool unsized_depth = false;
    if (desc.depth != 0) {
        props.is_depth = 1;
        // Only these formats are promoted to a depth format. Others keep their colour format
        // although is_depth is already set.
        switch (pixel_format) {
        case vk::Format::eR16Unorm:
        case vk::Format::eR32Uint:
        case vk::Format::eR32Sfloat:
            pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
            break;
        default:
            unsized_depth = true;
            break;
        }
    }

    const ImageType descriptor_type = image.GetType();
    // Arrays and cubes are reduced to their base type; the layer count set further down carries
    // what is lost here.
    switch (descriptor_type) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    case ImageType::Color3D:
        type = ImageType::Color3D;
        break;
    default:
        type = ImageType::Color2D;
        break;
    }
    props.is_volume = type == ImageType::Color3D;
    props.is_tiled = IsTiledMode(tile_mode);
    props.is_block = AmdGpu::IsBlockCompressed(data_format);
    props.is_pow2 = image.pow2pad;

    // Descriptor extents are stored less one, so a stored width of 1919 means 1920 texels. The
    // same holds for height, pitch, depth and, without multisampling, the last level.
    width = static_cast<u32>(image.width) + 1;
    height = static_cast<u32>(image.height) + 1;
    pitch = static_cast<u32>(image.pitch) + 1;
    depth = descriptor_type == ImageType::Color3D ? static_cast<u32>(image.depth) + 1 : 1;
    // A multisampled texture has no mips, and its last_level field holds the log2 of the sample
    // count instead: 2 means 4 samples, and 4 would mean 16 and is clamped to 8.
    if (image.IsMultisampled()) {
        mips = 1;
        num_samples = 1u << image.last_level;
        if (num_samples > kMaxSamples) {
            LOG_WARNING("Render.Vulkan", "Texture of {} samples described with {}", num_samples,
                        kMaxSamples);
            num_samples = kMaxSamples;
        }
    } else {
        mips = static_cast<u32>(image.last_level) + 1;
    }
    if (descriptor_type == ImageType::Color3D) {
        layers = 1;
    } else if (descriptor_type == ImageType::Cube) {
        // The depth field counts whole cubes, less one: a stored 1 is two cubes, or 12 layers.
        layers = 6 * (static_cast<u32>(image.depth) + 1);
    } else {
        layers = static_cast<u32>(image.depth) + 1;
    }
    // Power-of-two padding applies to the layers as well, so the six faces of one cube take the
    // room of eight.
    if (image.pow2pad && layers >= 2) {
        layers = std::bit_ceil(layers);
    }
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    bank_swizzle = image.GetBankSwizzle();
    guest_address = image.BaseAddress();

    // Considered only for a linear 2D texture with one mip and one layer, and placed before
    // UpdateSize, which reads the height, pitch and bit count passed here.
    if (type == ImageType::Color2D && mips == 1 && layers == 1 && !props.is_tiled) {
        QuarnMovie::Remap(guest_address, width, height, pitch, num_bits);
    }
    alt_tile = image.alt_tile_mode && Libraries::Kernel::sceKernelIsNeoMode() != 0;
    UpdateSize();
    // Has to follow UpdateSize, which would otherwise store a size again. The mip records it
    // computed are left in place.
    if (unsized_depth) {
        guest_size = 0;
    }
}

// Lays the mips out one after another, each with all its layers and slices. Extents, format bits,
// sample count, tiling fields and alt_tile must be final before the call; a later change to them
// needs another call.
void ImageInfo::UpdateSize() {
    guest_size = 0;
    if (props.is_block && AmdGpu::IsMacroTiled(array_mode)) {
        return;
    }
    const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
    u64 total = 0;
    for (u32 mip = 0; mip < std::min(mips, kMaxMips); ++mip) {
        // Starts from the pitch and not the width, because the padding at the end of a row takes
        // up memory too.
        u32 w = pitch >> mip;
        u32 h = height >> mip;
        u32 d = depth >> mip;
        // From here on sizes are in blocks, rounded up: 10 texels need 3 blocks. Small mips that
        // shift down to zero still occupy one element, hence the clamp below.
        if (props.is_block) {
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        w = std::max(w, 1u);
        h = std::max(h, 1u);
        d = std::max(d, 1u);
        // Padding comes after the conversion to blocks, so it is the block count that is rounded:
        // 48 texels are 12 blocks, padded to 16.
        if (props.is_pow2) {
            w = std::bit_ceil(w);
            h = std::bit_ceil(h);
            d = std::bit_ceil(d);
        }
        MipLayoutSize layout{};
        switch (array_mode) {
        case ArrayMode::ArrayLinearAligned:
            layout = ImageSizeLinearAligned(w, h, num_bits, num_samples);
            break;
        case ArrayMode::ArrayLinearGeneral:
            // Rows follow one another without padding.
            layout = {w, h, (u64{num_samples} * h * w * num_bits + 7) / 8};
            break;
        default:
            if (AmdGpu::IsMacroTiled(array_mode)) {
                layout = ImageSizeMacroTiled(w, h, thickness, num_bits, num_samples, tile_mode,
                                             mip, alt_tile);
            } else {
                layout = ImageSizeMicroTiled(w, h, thickness, num_bits, num_samples);
            }
            // Thick tiles hold several slices each, so the depth is rounded up to full tiles: with
            // a thickness of 4, a depth of 5 takes the room of 8.
            d = (d + thickness - 1) / thickness * thickness;
            break;
        }
        // The records are kept in texels, with at least 32 for pitch and height. The byte size was
        // computed from blocks and is not affected.
        if (props.is_block) {
            layout.pitch = std::max(layout.pitch * 4, 32u);
            layout.height = std::max(layout.height * 4, 32u);
        }
        // Since all layers of a mip lie together, the next mip starts after the last of them: six
        // layers of 65536 bytes put mip 1 at offset 393216.
        const u64 size = layout.size * layers * d;
        mips_layout[mip] = {static_cast<u32>(size), layout.pitch, layout.height,
                            static_cast<u32>(total)};
        total += size;
    }
    guest_size = static_cast<u32>(total);
}

// Packs the flags by hand, so the bit positions do not depend on how the bit-field is laid out. A
// tiled, block-compressed image gives 2 + 8 = 10.
u8 ImageInfo::FlagBits() const {
    return static_cast<u8>(props.is_volume | props.is_tiled << 1 | props.is_pow2 << 2 |
                           props.is_block << 3 | props.is_depth << 4 | props.has_stencil << 5 |
                           props.stencil_only << 6);
}

bool ImageInfo::MipTargetsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_MIP_TARGETS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Compares formats, samples and bits only; addresses, extents and tiling are left to the caller.
bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    return FormatsCompatible(*this, other) && num_samples == other.num_samples &&
           num_bits == other.num_bits;
}

// Finds the mip whose bytes contain this image's address, then demands that the extents and type
// fit that mip. The address may be that of any slice in the mip, and SliceOf then tells which.
s32 ImageInfo::MipOf(const ImageInfo& info) const {
    if (!FormatsCompatible(*this, info) || num_samples != info.num_samples ||
        num_bits != info.num_bits || array_mode != info.array_mode || mips != 1 ||
        info.mips == 0) {
        return -1;
    }
    const u32 own_pitch = pitch >> BlockShift(*this);
    for (u32 i = 0; i < std::min(info.mips, kMaxMips); ++i) {
        const MipInfo& mip = info.mips_layout[i];
        const u64 mip_address = info.guest_address + mip.offset;
        const u32 mip_pitch = mip.pitch >> BlockShift(info);
        // Rows must be equally long, or texels would fall at different addresses. The switch
        // relaxes this for a single layer at the exact start of the mip, whose own pitch may then
        // be the larger.
        const bool pitches_agree =
            own_pitch == mip_pitch || (MipTargetsEnabled() && layers == 1 &&
                                       guest_address == mip_address && mip_pitch < own_pitch);
        const bool inside = guest_address >= mip_address && guest_address < mip_address + mip.size;
        // The image must begin on a slice boundary. A mip of 0x60000 bytes with 6 layers has
        // slices of 0x10000, so offset 0x20000 passes and 0x8000 does not.
        const u64 slice_size = mip.size / std::max(info.layers, 1u);
        if (!inside || !pitches_agree || slice_size == 0 ||
            (guest_address - mip_address) % slice_size != 0) {
            continue;
        }
        const u32 shift = i + BlockShift(info);
        // The address has settled on this mip, so a mismatch from here on ends the search instead
        // of trying the next one. Extents are compared in blocks: a compressed width of 256 at mip
        // 1 equals an uncompressed width of 32.
        if (std::max(info.width >> shift, 1u) != std::max(width >> BlockShift(*this), 1u) ||
            std::max(info.height >> shift, 1u) != std::max(height >> BlockShift(*this), 1u)) {
            return -1;
        }
        // A 2D array may stand for the slices of a volume when it covers all of them: at mip 1 of
        // a volume 16 deep it needs 8 layers.
        if (type == ImageType::Color2D && info.type == ImageType::Color3D) {
            if (layers != std::max(info.depth >> i, 1u)) {
                return -1;
            }
        } else if (type != info.type) {
            return -1;
        }
        return static_cast<s32>(i);
    }
    return -1;
}

// A negative mip is answered with -1, so the result of MipOf can be passed on unchecked. The types
// must be equal here, which leaves out the 2D view of a volume that MipOf accepts.
s32 ImageInfo::SliceOf(const ImageInfo& info, s32 mip) const {
    if (!FormatsCompatible(*this, info) || num_samples != info.num_samples ||
        num_bits != info.num_bits || type != info.type || mip < 0 ||
        static_cast<u32>(mip) >= kMaxMips) {
        return -1;
    }
    const u32 shift = static_cast<u32>(mip) + BlockShift(info);
    if (std::max(info.width >> shift, 1u) != std::max(width >> BlockShift(*this), 1u) ||
        std::max(info.height >> shift, 1u) != std::max(height >> BlockShift(*this), 1u)) {
        return -1;
    }
    const MipInfo& record = info.mips_layout[mip];
    const u64 mip_address = info.guest_address + record.offset;
    const u32 mip_pitch = std::max(record.pitch >> BlockShift(info), 1u);
    const u32 own_pitch = pitch >> BlockShift(*this);
    // A single layer at the start of the mip is slice 0 by its address alone, so the size checks
    // below are skipped and only a pitch shorter than the mip's is refused.
    const bool at_mip = MipTargetsEnabled() && layers == 1 && guest_address == mip_address;
    if (at_mip) {
        return own_pitch < mip_pitch ? -1 : 0;
    }
    if (std::max(own_pitch, 1u) != mip_pitch) {
        return -1;
    }
    const u64 slice_size = record.size / std::max(info.layers, 1u);
    if (slice_size == 0 || guest_size == 0 || guest_size % slice_size != 0) {
        return -1;
    }
    const u64 offset = guest_address - mip_address;
    // With slices of 0x10000 bytes and an image of the same size, an offset of 0x30000 is slice 3;
    // an offset between two slices gives -1.
    return offset % guest_size == 0 ? static_cast<s32>(offset / guest_size) : -1;
}

std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& a, const ImageInfo& b) {
    // Both images must place a given texel at the same guest address, so anything that affects the
    // layout has to be equal. Depth images are refused outright.
    if (a.guest_address != b.guest_address || a.num_bits != b.num_bits ||
        a.num_samples != b.num_samples || a.type != b.type || a.pitch != b.pitch ||
        a.tile_mode != b.tile_mode || a.array_mode != b.array_mode ||
        a.bank_swizzle != b.bank_swizzle || a.alt_tile != b.alt_tile || a.props.is_depth ||
        b.props.is_depth || a.props.is_pow2 != b.props.is_pow2 ||
        a.props.is_block != b.props.is_block) {
        return std::nullopt;
    }
    // First case: `a` covers `b` completely in the same format, so the whole of `b` can be copied.
    // The test is one-sided, and swapping the arguments can change the answer.
    if (a.layers >= b.layers && a.mips == 1 && b.mips == 1 && a.pixel_format == b.pixel_format &&
        a.width >= b.width && a.height >= b.height && a.depth >= b.depth) {
        return vk::Extent3D{b.width, b.height, b.depth};
    }
    // Second case: formats that are only compatible and heights that differ. Equal widths and
    // pitches keep the rows in step, so the common rows are copied: heights of 1080 and 1088 give
    // 1080.
    if (a.layers == 1 && b.layers == 1 && a.mips == 1 && b.mips == 1 && a.depth == 1 &&
        b.depth == 1 && !a.props.is_block && a.width == b.width &&
        IsVulkanFormatCompatible(a.pixel_format, b.pixel_format)) {
        return vk::Extent3D{b.width, std::min(a.height, b.height), 1};
    }
    return std::nullopt;
}

} // namespace VideoCore
