/*
 * Rebuilds the buffer, image and sampler descriptors a shader binding refers to, and swaps
 * implausible buffers and images for null ones. Each GetSharp gathers its dwords through
 * ReadDwords, inline or from the flattened words of Info, then applies the binding's fix-ups, and
 * buffers and images are checked only after that, so the checks judge the patched value. A failed
 * read or check gives a usable descriptor, not an error. IsSameBinding and MergeFrom work as a
 * pair: the first compares where a descriptor comes from, the second combines how it is used.
 */
#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/switches.h"

namespace Shader {

namespace {

// Base address 1 with no records and no stride: the descriptor is not all zeros, yet it covers no
// bytes.
constexpr std::array<u32, 4> kNullBuffer{1, 0, 0, 0};

// Type 2D, selects R, G, B, A, levels 0 to 0, tiling index 13.
constexpr u32 kNullImageDword3 = 0x90D00FAC;
// Format 32, float for depth; 8_8_8_8, unorm otherwise.
constexpr u32 kNullDepthImageDword1 = 0x1C400000;
constexpr u32 kNullColorImageDword1 = 0x00A00000;

// 64 MiB; a larger buffer counts as implausible.
constexpr u32 kLargestBufferSize = 0x4000000;
constexpr u32 kLargestMappedExtent = 0x3FFFFFFF;
// The top two bits of a V#'s last dword hold its type, so a value above this is not a buffer.
constexpr u32 kLargestBufferType = 0x3FFFFFFF;
constexpr u32 kExactExtentRecordLimit = 0xFFFEFFFF;

// Shaders whose implausible descriptors are dropped without asking the
// memory map: their stale descriptors point at mapped but unrelated memory.
constexpr u64 kStrictSharpHashes[] = {0x0C936DD6, 0x8F067540, 0x7D7E7206};

// The source flags play no part here: a missing index fails the binding even if that dword would
// come from the inline copy.
template <std::size_t N>
bool AnyMissing(const std::array<u16, N>& indices, std::size_t count = N) {
    return std::any_of(indices.begin(), indices.begin() + count,
                       [](u16 index) { return index == kMissingDwordIndex; });
}

// Takes dword i from the flattened words when its source bit is set, else the
// inline dword. False when a flattened index lies outside the words.
template <std::size_t N>
bool ReadDwords(const std::array<u32, N>& inline_dwords, const std::array<u16, N>& indices,
                u8 source_flags, std::span<const u32> flat, std::size_t count,
                std::array<u32, N>& out) {
    // Dwords from count on are left as the caller set them, which is how a four-dword image keeps
    // zeros in its upper half.
    for (std::size_t i = 0; i < count; ++i) {
        const u32 from_flat = (source_flags >> i) & 1;
        // The bound applies to flattened dwords alone; the index of an inline dword may be any
        // value.
        if (from_flat != 0 && indices[i] >= flat.size()) {
            return false;
        }
        // Select by mask so that the common path takes no branch per dword.
        const u32 mask = 0u - from_flat;
        const u32 flat_word = from_flat != 0 ? flat[indices[i]] : 0;
        out[i] = (flat_word & mask) | (inline_dwords[i] & ~mask);
    }
    return true;
}

// The bit cast compiles only if T has exactly the size of the dwords.
template <typename T, std::size_t N>
T FromDwords(const std::array<u32, N>& dwords) {
    return std::bit_cast<T>(dwords);
}

// Dword 3 is chosen to pass the checks of ImageResource::GetSharp: type 9 has bit 3 set, tiling
// index 13 is in range, and 0xFAC holds the selects 4, 5, 6 and 7.
AmdGpu::Image NullImage(bool depth) {
    std::array<u32, 8> dwords{};
    dwords[1] = depth ? kNullDepthImageDword1 : kNullColorImageDword1;
    dwords[3] = kNullImageDword3;
    return FromDwords<AmdGpu::Image>(dwords);
}

// count must stay below 32, or the shift is undefined. Field(0x90D00FAC, 20, 5) gives 13.
u32 Field(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// Bits of value that do not fit the field are dropped, so neighbouring fields survive.
// WithField(0xFFFF, 9, 3, 0) gives 0xF1FF.
u32 WithField(u32 word, u32 first, u32 count, u32 value) {
    const u32 mask = ((1u << count) - 1) << first;
    return (word & ~mask) | ((value << first) & mask);
}

bool IsStrictSharpShader(u64 program_hash) {
    return std::find(std::begin(kStrictSharpHashes), std::end(kStrictSharpHashes),
                     program_hash) != std::end(kStrictSharpHashes);
}

// Whether a buffer descriptor survives the plausibility filter.
bool PassesSharpFilter(const std::array<u32, 4>& dwords, u64 program_hash) {
    const u32 num_records = dwords[2];
    const u64 base = (dwords[0] | (u64{dwords[1]} << 32)) & kAddressMask40;
    // A stride of 0 counts as 1, so num_records is then a size in bytes.
    const u32 stride = std::max(Field(dwords[1], 16, 14), 1u);
    const u32 size = num_records * stride;
    if (base == 0 || size == 0) {
        return false;
    }
    // Implausible means a base that is not dword aligned, a stride of 8192 or more, or a size
    // above 64 MiB.
    const bool implausible = (base & 3) != 0 || (stride & 0x2000) != 0 || size > kLargestBufferSize;
    // The two kinds of shader are treated in opposite ways. A strict shader loses implausible
    // descriptors at once and has its plausible ones checked against the map; any other shader
    // keeps plausible ones at once and has only the implausible ones checked.
    if (IsStrictSharpShader(program_hash)) {
        if (implausible) {
            return false;
        }
    } else if (!implausible) {
        return true;
    }
    // With no hook installed there is nothing to check against, so the descriptor is kept.
    if (!gpu_mapped_extent) {
        return true;
    }
    const u64 extent = gpu_mapped_extent(base, size);
    if (extent > kLargestMappedExtent) {
        return false;
    }
    // The extent must match the size exactly: 0x1400000 records of stride 4 need 0x5000000, and
    // 0x4800000 fails. Record counts above 0xFFFEFFFF accept any extent that passed the limit
    // above.
    return extent == size || num_records > kExactExtentRecordLimit;
}

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    const std::span<const u32> flat = info.CurrentFlatWords();
    std::array<u32, 4> dwords{};
    if (AnyMissing(dword_index) ||
        !ReadDwords(inline_dwords, dword_index, source_flags, flat, 4, dwords)) {
        return FromDwords<AmdGpu::Buffer>(kNullBuffer);
    }
    if (address_mode == AddressMode::ProgramRelative) {
        // The base is 40 bits wide, so the sum must carry into the low byte of dword 1: 0xFFFFFF00
        // plus a program base of 0x200 leaves 0x100 in dword 0 and 1 in that byte. The stride
        // above it is kept.
        const u64 base = (dwords[0] | (u64{dwords[1] & 0xFF} << 32)) + info.CurrentProgramBase();
        dwords[0] = static_cast<u32>(base);
        dwords[1] = (dwords[1] & ~0xFFu) | static_cast<u32>((base >> 32) & 0xFF);
    } else if (address_mode == AddressMode::PatchDword1) {
        // The patch can only set bits, never clear them.
        dwords[1] |= address_patch;
    }
    if (dwords[3] > kLargestBufferType) {
        return FromDwords<AmdGpu::Buffer>(kNullBuffer);
    }
    // A buffer with zero records skips the filter and is returned as read, where the filter would
    // have replaced it with the null buffer.
    if (EffectSharpFilterEnabled() && dwords[2] != 0 &&
        !PassesSharpFilter(dwords, info.program_hash)) {
        return FromDwords<AmdGpu::Buffer>(kNullBuffer);
    }
    return FromDwords<AmdGpu::Buffer>(dwords);
}

// The usage fields access_types, written and typed are left out because MergeFrom combines them.
bool BufferResource::IsSameBinding(const BufferResource& other) const {
    return inline_dwords == other.inline_dwords && dword_index == other.dword_index &&
           source_flags == other.source_flags && address_mode == other.address_mode &&
           address_patch == other.address_patch && binding_kind == other.binding_kind;
}

void BufferResource::MergeFrom(const BufferResource& other) {
    access_types |= other.access_types;
    written |= other.written;
    typed |= other.typed;
}

// Returns the dwords as they stand, without GetSharp's fix-ups or checks. It wants all eight
// locations whatever four_dword says, and leaves out untouched on failure.
bool SharpFetch(const ImageResource& binding, std::span<const u32> flat, AmdGpu::Image& out) {
    std::array<u32, 8> dwords{};
    if (AnyMissing(binding.dword_index) ||
        !ReadDwords(binding.inline_dwords, binding.dword_index, binding.source_flags, flat, 8,
                    dwords)) {
        return false;
    }
    out = FromDwords<AmdGpu::Image>(dwords);
    return true;
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    const std::span<const u32> flat = info.CurrentFlatWords();
    std::array<u32, 8> dwords{};
    if (four_dword != 0) {
        // Only the first four locations have to exist; dwords 4 to 7 start as zero.
        if (AnyMissing(dword_index, 4) ||
            !ReadDwords(inline_dwords, dword_index, source_flags, flat, 4, dwords)) {
            return NullImage(depth != 0);
        }
        // The pitch of a four-dword T# is its width.
        dwords[4] = WithField(0, 13, 14, Field(dwords[2], 0, 14));
    } else {
        AmdGpu::Image image;
        if (!SharpFetch(*this, flat, image)) {
            return NullImage(depth != 0);
        }
        dwords = std::bit_cast<std::array<u32, 8>>(image);
    }
    if (view_kind == kViewCubeAsArray) {
        dwords[3] = WithField(dwords[3], 28, 4, static_cast<u32>(AmdGpu::ImageType::Color2DArray));
        // The depth field holds the count minus one, so it goes from cubes to faces as 6d + 5: one
        // cube, 0, becomes 5, and two cubes, 1, become 11.
        dwords[4] = WithField(dwords[4], 0, 13, Field(dwords[4], 0, 13) * 6 + 5);
    }
    const u32 type = Field(dwords[3], 28, 4);
    const u32 tiling_index = Field(dwords[3], 20, 5);
    // The four channel selects are three bits each, and 2 and 3 are not valid selects.
    const bool bad_select = std::ranges::any_of(std::array{0u, 3u, 6u, 9u}, [&](u32 first) {
        const u32 select = Field(dwords[3], first, 3);
        return select == 2 || select == 3;
    });
    const bool bad_levels = Field(dwords[3], 16, 4) < Field(dwords[3], 12, 4);
    // Type values below 8 are not images, and a last level below the base level leaves no level to
    // view.
    if ((type & 8) == 0 || tiling_index > 26 || bad_select || bad_levels) {
        return NullImage(depth != 0);
    }
    const u32 data_format = Field(dwords[1], 20, 6);
    const bool depth_format = data_format == static_cast<u32>(AmdGpu::DataFormat::Format16) ||
                              data_format == static_cast<u32>(AmdGpu::DataFormat::Format32);
    // A depth binding accepts just the two formats above; another one gives the null depth image,
    // whose format is Format32.
    if (depth != 0 && !depth_format) {
        return NullImage(true);
    }
    return FromDwords<AmdGpu::Image>(dwords);
}

// Leaves out atomic, written and usage, which MergeFrom combines.
bool ImageResource::IsSameBinding(const ImageResource& other) const {
    return inline_dwords == other.inline_dwords && dword_index == other.dword_index &&
           source_flags == other.source_flags && arrayed == other.arrayed && key == other.key &&
           bind_mode == other.bind_mode && view_kind == other.view_kind && depth == other.depth &&
           four_dword == other.four_dword;
}

void ImageResource::MergeFrom(const ImageResource& other) {
    atomic |= other.atomic;
    written |= other.written;
    usage |= other.usage;
}

// A failed read gives an all-zero sampler, and the patch below is still applied to it.
AmdGpu::Sampler SamplerResource::GetSharp(const Info& info) const {
    const std::span<const u32> flat = info.CurrentFlatWords();
    std::array<u32, 4> dwords{};
    if (AnyMissing(dword_index) ||
        !ReadDwords(inline_dwords, dword_index, source_flags, flat, 4, dwords)) {
        dwords = {};
    }
    switch (patch_kind) {
    // The three bits from bit 9 are cleared only when bits 12 to 19 of the probe word are all
    // zero.
    case SamplerPatch::ClearAnisoUnlessProbed:
        // A probe word outside the flattened words leaves the sampler as read.
        if (aniso_probe_index < flat.size() && Field(flat[aniso_probe_index], 12, 8) == 0) {
            dwords[0] = WithField(dwords[0], 9, 3, 0);
        }
        break;
    case SamplerPatch::ClampWrap:
        dwords[0] = WithField(dwords[0], 0, 9, 0);
        break;
    case SamplerPatch::ClampMirrorXY:
        // Sets the X and Y modes to 2 and Z to 0, so the low nine bits become 0x12.
        dwords[0] = WithField(dwords[0], 0, 9, 2 | (2 << 3));
        break;
    case SamplerPatch::ClearAniso:
        // Clears bits 16 to 18 as well, which ClearAnisoUnlessProbed leaves alone.
        dwords[0] = WithField(WithField(dwords[0], 9, 3, 0), 16, 3, 0);
        break;
    default:
        break;
    }
    return FromDwords<AmdGpu::Sampler>(dwords);
}

void PushData::AddOffset(u32 binding, u32 offset) {
    // Offsets are stored as single bytes, so 255 is the largest that survives the cast below.
    ASSERT_MSG(binding < kNumBufferOffsets && offset < 256,
               "buffer offset {} of binding {} does not fit the push data", offset, binding);
    buf_offsets[binding] = static_cast<u8>(offset);
}

} // namespace Shader
