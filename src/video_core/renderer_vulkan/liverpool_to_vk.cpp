/*
 * Translates register values of the guest GPU into their Vulkan counterparts: formats, pipeline
 * state, sampler state, clear colours and sample counts. Surface formats come from a row list that
 * is flattened into a lookup table when the library loads; the lookups then index that table, with
 * a fallback search behind it. The state translators are independent of one another and work from
 * the numeric value of the guest enum, by switch, by array or by direct cast where the two
 * numberings agree. Clear colours take a longer path: the two clear words are decoded into four
 * raw 32-bit channels, then reordered by the buffer's swizzle. The state shared between calls is
 * that table and a counter limiting fallback warnings.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/number_utils.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using DF = AmdGpu::DataFormat;
using NF = AmdGpu::NumberFormat;
using Feature = vk::FormatFeatureFlagBits2;

// The feature sets the tables ask of a format.
constexpr FormatFeatures kA = Feature::eSampledImage | Feature::eStorageImage |
                              Feature::eVertexBuffer | Feature::eColorAttachment |
                              Feature::eTransferSrc | Feature::eTransferDst |
                              Feature::eStorageReadWithoutFormat |
                              Feature::eStorageWriteWithoutFormat;
// Asked of the 16-bit packed colour formats such as 5_6_5 and 4_4_4_4, which may be images,
// storage and attachments but are not requested as vertex data.
constexpr FormatFeatures kB = kA & ~FormatFeatures{Feature::eVertexBuffer};
// Asked of the uncompressed sRGB rows. Storage use is left out, so a caller that needs a storage
// image cannot take it for granted from these rows.
constexpr FormatFeatures kC = Feature::eSampledImage | Feature::eColorAttachment |
                              Feature::eTransferSrc | Feature::eTransferDst;
// Asked of formats wanted for sampling and vertex fetch but not for rendering, such as the
// three-channel 32-bit ones.
constexpr FormatFeatures kD = Feature::eSampledImage | Feature::eVertexBuffer |
                              Feature::eTransferSrc | Feature::eTransferDst;
// Asked of the block-compressed and shared-exponent formats, which are sampled and copied but not
// rendered to.
constexpr FormatFeatures kE = Feature::eSampledImage | Feature::eTransferSrc |
                              Feature::eTransferDst;
// The depth rows ask for attachment use alone; sampling and copying are not part of this
// requirement.
constexpr FormatFeatures kZ = Feature::eDepthStencilAttachment;

// These two sizes bound the lookup table, and Cell checks against them. The loop that fills the
// table has no check of its own, so a new row in SurfaceFormats must keep its data format below 64
// and its number format below 16.
constexpr std::size_t kDataFormats = 64;
constexpr std::size_t kNumberFormats = 16;
constexpr u32 kLoggedFallbacks = 16;

using SurfaceFormatTable = std::array<std::array<vk::Format, kNumberFormats>, kDataFormats>;

// Filled once while the library loads, read without locks afterwards.
const SurfaceFormatTable surface_format_table = [] {
    // Value initialisation sets each cell to zero, which is eUndefined in Vulkan. A pair without a
    // row therefore reads as undefined, and SurfaceFormat relies on that to notice it.
    SurfaceFormatTable table{};
    for (const SurfaceFormatEntry& entry : SurfaceFormats()) {
        // Were a pair listed twice, the later row would win here without notice, while code
        // walking SurfaceFormats would still see both rows.
        table[static_cast<u32>(entry.data_format)][static_cast<u32>(entry.number_format)] =
            entry.vk_format;
    }
    return table;
}();

// Takes plain integers because the enums are cast from guest state and can hold values with no
// enumerator. Anything outside the table gives eUndefined, the same answer as a pair that has no
// row, so callers handle both cases alike.
vk::Format Cell(u32 data_format, u32 number_format) {
    if (data_format >= kDataFormats || number_format >= kNumberFormats) {
        return vk::Format::eUndefined;
    }
    return surface_format_table[data_format][number_format];
}

} // namespace

// Rows of guest data format, guest number format, Vulkan format and the features asked of it. A
// new format is added here and reaches the lookups through the table built from these rows. The
// number format can change the kind of Vulkan format: BC6 becomes the unsigned float variant under
// Unorm and the signed one under Snorm.
std::span<const SurfaceFormatEntry> SurfaceFormats() {
    static constexpr SurfaceFormatEntry formats[] = {
        {DF::FormatInvalid, NF::Unorm, vk::Format::eUndefined, kA},
        {DF::FormatInvalid, NF::Snorm, vk::Format::eUndefined, kA},
        {DF::FormatInvalid, NF::Uscaled, vk::Format::eUndefined, kD},
        {DF::FormatInvalid, NF::Sscaled, vk::Format::eUndefined, kD},
        {DF::FormatInvalid, NF::Uint, vk::Format::eUndefined, kA},
        {DF::FormatInvalid, NF::Sint, vk::Format::eUndefined, kA},
        {DF::FormatInvalid, NF::SnormNz, vk::Format::eUndefined, kD},
        {DF::FormatInvalid, NF::Float, vk::Format::eUndefined, kA},
        {DF::FormatInvalid, NF::Srgb, vk::Format::eUndefined, kC},
        {DF::FormatInvalid, NF::Ubnorm, vk::Format::eUndefined, kE},
        {DF::FormatInvalid, NF::UbnormNz, vk::Format::eUndefined, kE},
        {DF::FormatInvalid, NF::Ubint, vk::Format::eUndefined, kE},
        {DF::FormatInvalid, NF::Unscaled, vk::Format::eUndefined, kE},
        {DF::Format8, NF::Unorm, vk::Format::eR8Unorm, kA},
        {DF::Format8, NF::Snorm, vk::Format::eR8Snorm, kA},
        {DF::Format8, NF::Uint, vk::Format::eR8Uint, kA},
        {DF::Format8, NF::Sint, vk::Format::eR8Sint, kA},
        {DF::Format8, NF::Srgb, vk::Format::eR8Srgb, kC},
        {DF::Format16, NF::Unorm, vk::Format::eR16Unorm, kA},
        {DF::Format16, NF::Snorm, vk::Format::eR16Snorm, kA},
        {DF::Format16, NF::Uint, vk::Format::eR16Uint, kA},
        {DF::Format16, NF::Sint, vk::Format::eR16Sint, kA},
        {DF::Format16, NF::Float, vk::Format::eR16Sfloat, kA},
        {DF::Format8_8, NF::Unorm, vk::Format::eR8G8Unorm, kA},
        {DF::Format8_8, NF::Snorm, vk::Format::eR8G8Snorm, kA},
        {DF::Format8_8, NF::Uint, vk::Format::eR8G8Uint, kA},
        {DF::Format8_8, NF::Sint, vk::Format::eR8G8Sint, kA},
        {DF::Format8_8, NF::Srgb, vk::Format::eR8G8Srgb, kC},
        {DF::Format32, NF::Uint, vk::Format::eR32Uint, kA},
        {DF::Format32, NF::Sint, vk::Format::eR32Sint, kA},
        {DF::Format32, NF::Float, vk::Format::eR32Sfloat, kA},
        {DF::Format16_16, NF::Unorm, vk::Format::eR16G16Unorm, kA},
        {DF::Format16_16, NF::Snorm, vk::Format::eR16G16Snorm, kA},
        {DF::Format16_16, NF::Uint, vk::Format::eR16G16Uint, kA},
        {DF::Format16_16, NF::Sint, vk::Format::eR16G16Sint, kA},
        {DF::Format16_16, NF::Float, vk::Format::eR16G16Sfloat, kA},
        {DF::Format10_11_11, NF::Float, vk::Format::eB10G11R11UfloatPack32, kA},
        {DF::Format2_10_10_10, NF::Unorm, vk::Format::eA2B10G10R10UnormPack32, kA},
        {DF::Format2_10_10_10, NF::Snorm, vk::Format::eA2B10G10R10SnormPack32, kA},
        {DF::Format2_10_10_10, NF::Uint, vk::Format::eA2B10G10R10UintPack32, kA},
        {DF::Format2_10_10_10, NF::Sint, vk::Format::eA2B10G10R10SintPack32, kA},
        {DF::Format8_8_8_8, NF::Unorm, vk::Format::eR8G8B8A8Unorm, kA},
        {DF::Format8_8_8_8, NF::Snorm, vk::Format::eR8G8B8A8Snorm, kA},
        {DF::Format8_8_8_8, NF::Uint, vk::Format::eR8G8B8A8Uint, kA},
        {DF::Format8_8_8_8, NF::Sint, vk::Format::eR8G8B8A8Sint, kA},
        {DF::Format8_8_8_8, NF::Srgb, vk::Format::eR8G8B8A8Srgb, kC},
        {DF::Format32_32, NF::Uint, vk::Format::eR32G32Uint, kA},
        {DF::Format32_32, NF::Sint, vk::Format::eR32G32Sint, kA},
        {DF::Format32_32, NF::Float, vk::Format::eR32G32Sfloat, kA},
        {DF::Format16_16_16_16, NF::Unorm, vk::Format::eR16G16B16A16Unorm, kA},
        {DF::Format16_16_16_16, NF::Snorm, vk::Format::eR16G16B16A16Snorm, kA},
        {DF::Format16_16_16_16, NF::Uint, vk::Format::eR16G16B16A16Uint, kA},
        {DF::Format16_16_16_16, NF::Sint, vk::Format::eR16G16B16A16Sint, kA},
        {DF::Format16_16_16_16, NF::SnormNz, vk::Format::eR16G16B16A16Snorm, kD},
        {DF::Format16_16_16_16, NF::Float, vk::Format::eR16G16B16A16Sfloat, kA},
        {DF::Format32_32_32, NF::Uint, vk::Format::eR32G32B32Uint, kD},
        {DF::Format32_32_32, NF::Sint, vk::Format::eR32G32B32Sint, kD},
        {DF::Format32_32_32, NF::Float, vk::Format::eR32G32B32Sfloat, kD},
        {DF::Format32_32_32_32, NF::Uint, vk::Format::eR32G32B32A32Uint, kA},
        {DF::Format32_32_32_32, NF::Sint, vk::Format::eR32G32B32A32Sint, kA},
        {DF::Format32_32_32_32, NF::Float, vk::Format::eR32G32B32A32Sfloat, kA},
        {DF::Format5_6_5, NF::Unorm, vk::Format::eR5G6B5UnormPack16, kB},
        {DF::Format1_5_5_5, NF::Unorm, vk::Format::eA1R5G5B5UnormPack16, kB},
        {DF::Format5_5_5_1, NF::Unorm, vk::Format::eR5G5B5A1UnormPack16, kB},
        {DF::Format4_4_4_4, NF::Unorm, vk::Format::eB4G4R4A4UnormPack16, kB},
        {DF::Format5_9_9_9, NF::Float, vk::Format::eE5B9G9R9UfloatPack32, kE},
        {DF::FormatBc1, NF::Unorm, vk::Format::eBc1RgbaUnormBlock, kE},
        {DF::FormatBc1, NF::Srgb, vk::Format::eBc1RgbaSrgbBlock, kE},
        {DF::FormatBc2, NF::Unorm, vk::Format::eBc2UnormBlock, kE},
        {DF::FormatBc2, NF::Srgb, vk::Format::eBc2SrgbBlock, kE},
        {DF::FormatBc3, NF::Unorm, vk::Format::eBc3UnormBlock, kE},
        {DF::FormatBc3, NF::Srgb, vk::Format::eBc3SrgbBlock, kE},
        {DF::FormatBc4, NF::Unorm, vk::Format::eBc4UnormBlock, kE},
        {DF::FormatBc4, NF::Snorm, vk::Format::eBc4SnormBlock, kE},
        {DF::FormatBc5, NF::Unorm, vk::Format::eBc5UnormBlock, kE},
        {DF::FormatBc5, NF::Snorm, vk::Format::eBc5SnormBlock, kE},
        {DF::FormatBc6, NF::Unorm, vk::Format::eBc6HUfloatBlock, kE},
        {DF::FormatBc6, NF::Snorm, vk::Format::eBc6HSfloatBlock, kE},
        {DF::FormatBc7, NF::Unorm, vk::Format::eBc7UnormBlock, kE},
        {DF::FormatBc7, NF::Srgb, vk::Format::eBc7SrgbBlock, kE},
    };
    // The array has static storage, so the returned span stays valid for the life of the program.
    // Being constexpr, it is also ready when the table initialiser calls this during loading.
    return formats;
}

// Pairs of depth and stencil format with their Vulkan format. Stencil without depth maps to a
// combined D32/S8 format, so an image made for it has a depth part that the guest did not ask for.
std::span<const DepthFormatEntry> DepthFormats() {
    using Z = AmdGpu::DepthBuffer::ZFormat;
    using S = AmdGpu::DepthBuffer::StencilFormat;
    static constexpr DepthFormatEntry formats[] = {
        {Z::Invalid, S::Invalid, vk::Format::eUndefined, kZ},
        {Z::Invalid, S::Stencil8, vk::Format::eD32SfloatS8Uint, kZ},
        {Z::Z16, S::Invalid, vk::Format::eD16Unorm, kZ},
        {Z::Z16, S::Stencil8, vk::Format::eD16UnormS8Uint, kZ},
        {Z::Z32Float, S::Invalid, vk::Format::eD32Sfloat, kZ},
        {Z::Z32Float, S::Stencil8, vk::Format::eD32SfloatS8Uint, kZ},
    };
    return formats;
}

// Reports an unlisted pair as eUndefined, without a warning or a substitute. SurfaceFormat builds
// on this and adds both.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format) {
    return Cell(static_cast<u32>(data_format), static_cast<u32>(number_format));
}

// Looks the pair up and, if it is missing, substitutes another number format of the same data
// format. Format32 with Unorm has no row, so the search passes over Unorm and returns R32Uint. The
// substitute can change how shaders see the data, from normalised to integer in this example.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format) {
    const vk::Format format = TrySurfaceFormat(data_format, number_format);
    // An invalid data format means that no surface is described, so its eUndefined goes back as it
    // is, with no warning and no fallback. A caller must still be ready for eUndefined.
    if (data_format == DF::FormatInvalid || format != vk::Format::eUndefined) {
        return format;
    }
    // The counter is shared by all pairs and threads: the first 16 misses are logged, whichever
    // pairs they concern, and the following ones stay silent. Relaxed order is enough because
    // nothing else is published through the counter.
    static std::atomic<u32> warnings{0};
    if (warnings.fetch_add(1, std::memory_order_relaxed) < kLoggedFallbacks) {
        LOG_WARNING("Render.Vulkan", "Unknown data_format={} and num_format={}: using a fallback format",
                    static_cast<u32>(data_format), static_cast<u32>(number_format));
    }
    const u32 data = static_cast<u32>(data_format);
    // The order sets the preference. Format5_9_9_9 has only a Float row, so a request for it as
    // Uint fails on the first two and is settled by the third.
    for (const NF fallback : {NF::Unorm, NF::Uint, NF::Float}) {
        const vk::Format candidate = Cell(data, static_cast<u32>(fallback));
        if (candidate != vk::Format::eUndefined) {
            return candidate;
        }
    }
    // Reached when the data format has no Unorm, Uint or Float row at all. The texel size of this
    // last choice need not match that of the guest format.
    return vk::Format::eR8G8B8A8Unorm;
}

// Lets a caller test a pair before DepthFormat, which asserts on one that has no row. Both scan
// the same list, so their answers agree.
bool IsDepthFormatListed(AmdGpu::DepthBuffer::ZFormat z_format,
                         AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    return std::ranges::any_of(DepthFormats(), [&](const DepthFormatEntry& entry) {
        return entry.z_format == z_format && entry.stencil_format == stencil_format;
    });
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const DepthFormatEntry& entry : DepthFormats()) {
        if (entry.z_format == z_format && entry.stencil_format == stencil_format) {
            return entry.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
               static_cast<u32>(stencil_format));
    return vk::Format::eUndefined;
}

// Guest codes 3 and 4 both become Replace, so the difference between them is lost in the result.
// Code 2 has no Vulkan match and is approximated by Replace. Codes 10 to 15 are bitwise operations
// that Vulkan lacks; they leave the stencil value as it is.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    const u32 value = static_cast<u32>(op);
    switch (value) {
    case 0:
        return vk::StencilOp::eKeep;
    case 1:
        return vk::StencilOp::eZero;
    case 2:
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.", value);
        return vk::StencilOp::eReplace;
    case 3:
    case 4:
        return vk::StencilOp::eReplace;
    case 5:
        return vk::StencilOp::eIncrementAndClamp;
    case 6:
        return vk::StencilOp::eDecrementAndClamp;
    case 7:
        return vk::StencilOp::eInvert;
    case 8:
        return vk::StencilOp::eIncrementAndWrap;
    case 9:
        return vk::StencilOp::eDecrementAndWrap;
    default:
        if (value <= 15) {
            LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.", value);
            return vk::StencilOp::eKeep;
        }
        UNREACHABLE();
    }
}

vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    const u32 value = static_cast<u32>(func);
    if (value > 7) {
        UNREACHABLE();
    }
    // The cast works because guest codes 0 to 7 follow the order of VkCompareOp, from Never to
    // Always: 3, for instance, is LessOrEqual in both. The range check above keeps other values
    // from becoming an invalid enum.
    return static_cast<vk::CompareOp>(value);
}

// True for the types that face culling applies to, which are those that form polygons; points and
// lines give false. Codes 0 and 18 get an answer here although PrimitiveType has no topology for
// them, so a result from this function does not show that the type can be drawn.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    switch (static_cast<u32>(type)) {
    case 4: case 5: case 6: case 9: case 12: case 13: case 19: case 20: case 21:
        return true;
    case 0: case 1: case 2: case 3: case 10: case 11: case 17: case 18:
        return false;
    default:
        UNREACHABLE();
    }
}

vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    using T = vk::PrimitiveTopology;
    const u32 value = static_cast<u32>(type);
    switch (value) {
    case 1:
        return T::ePointList;
    case 2:
        return T::eLineList;
    case 3:
        return T::eLineStrip;
    case 4:
        return T::eTriangleList;
    case 5:
        return T::eTriangleFan;
    case 6:
        return T::eTriangleStrip;
    case 9:
    case 17:
    case 19:
        // Three guest types share this topology. A Vulkan patch list does not carry its number of
        // control points, which is separate pipeline state, so it must be worked out from the
        // guest type and not from this result.
        return T::ePatchList;
    case 10:
        return T::eLineListWithAdjacency;
    case 11:
        return T::eLineStripWithAdjacency;
    case 12:
        return T::eTriangleListWithAdjacency;
    case 13:
        return T::eTriangleStripWithAdjacency;
    case 20:
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
        return T::eTriangleStrip;
    case 21:
        return T::eTriangleFan;
    default:
        UNREACHABLE_MSG("Unimplemented primitive type: {}", value);
    }
}

// The guest numbering runs opposite to Vulkan's, where fill is 0 and point is 2, so a cast would
// swap the two.
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    switch (static_cast<u32>(mode)) {
    case 0:
        return vk::PolygonMode::ePoint;
    case 1:
        return vk::PolygonMode::eLine;
    case 2:
        return vk::PolygonMode::eFill;
    default:
        UNREACHABLE();
    }
}

vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value > 3) {
        UNREACHABLE();
    }
    // Here the numbering does agree: bit 0 culls front faces and bit 1 back faces, so 3 culls both
    // and 0 none.
    return static_cast<vk::CullModeFlagBits>(value);
}

vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    switch (static_cast<u32>(face)) {
    case 0:
        return vk::FrontFace::eCounterClockwise;
    case 1:
        return vk::FrontFace::eClockwise;
    default:
        UNREACHABLE();
    }
}

vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using F = vk::BlendFactor;
    // Indexed by the guest code, so the position of each entry matters. Slots 11 and 12 are
    // placeholders that keep the later entries in place; the check below rejects those codes
    // before the array is read.
    static constexpr F kFactors[] = {
        F::eZero,          F::eOne,           F::eSrcColor,          F::eOneMinusSrcColor,
        F::eSrcAlpha,      F::eOneMinusSrcAlpha, F::eDstAlpha,       F::eOneMinusDstAlpha,
        F::eDstColor,      F::eOneMinusDstColor, F::eSrcAlphaSaturate, F::eZero,
        F::eZero,          F::eConstantColor, F::eOneMinusConstantColor, F::eSrc1Color,
        F::eOneMinusSrc1Color, F::eSrc1Alpha, F::eOneMinusSrc1Alpha, F::eConstantAlpha,
        F::eOneMinusConstantAlpha,
    };
    const u32 value = static_cast<u32>(factor);
    if (value == 11 || value == 12 || value > 20) {
        UNREACHABLE_MSG("Unknown blend factor: {}", value);
    }
    return kFactors[value];
}

// Codes 15 to 18 are the Src1 entries of kFactors. The two must be kept in step, since Vulkan
// allows these factors only with the dualSrcBlend feature enabled and limits how many attachments
// may be used with them.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const u32 value = static_cast<u32>(factor);
    return value >= 15 && value <= 18;
}

// Codes 2 to 4 do not follow VkBlendOp, where 2 is ReverseSubtract, so this cannot be replaced by
// a cast.
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    switch (static_cast<u32>(func)) {
    case 0:
        return vk::BlendOp::eAdd;
    case 1:
        return vk::BlendOp::eSubtract;
    case 2:
        return vk::BlendOp::eMin;
    case 3:
        return vk::BlendOp::eMax;
    case 4:
        return vk::BlendOp::eReverseSubtract;
    default:
        UNREACHABLE_MSG("Unknown blend op: {}", static_cast<u32>(func));
    }
}

// The codes are truth tables in which 0xCC stands for the source and 0xAA for the destination, as
// the Copy and NoOp cases show. 0x88 is 0xCC & 0xAA, hence And; 0x22 is ~0xCC & 0xAA, hence
// AndInverted. A function of these two operands repeats its hex digit, which 0x5A does not, so
// that one is only approximated.
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp logic_op) {
    using L = vk::LogicOp;
    const u32 value = static_cast<u32>(logic_op);
    switch (value) {
    case 0x00: return L::eClear;
    case 0x11: return L::eNor;
    case 0x22: return L::eAndInverted;
    case 0x33: return L::eCopyInverted;
    case 0x44: return L::eAndReverse;
    case 0x55: return L::eInvert;
    case 0x5A:
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent",
                    value);
        return L::eXor;
    case 0x66: return L::eXor;
    case 0x77: return L::eNand;
    case 0x88: return L::eAnd;
    case 0x99: return L::eEquivalent;
    case 0xAA: return L::eNoOp;
    case 0xBB: return L::eOrInverted;
    case 0xCC: return L::eCopy;
    case 0xDD: return L::eOrReverse;
    case 0xEE: return L::eOr;
    case 0xFF: return L::eSet;
    default:
        UNREACHABLE_MSG("Unknown logic op {}", value);
    }
}

// Codes 4, 5 and 7 have no exact Vulkan mode and are replaced by a near one with a warning on each
// call. Code 0 and any value above 7 give Repeat silently.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using A = vk::SamplerAddressMode;
    const u64 value = static_cast<u64>(mode);
    switch (value) {
    case 1:
        return A::eMirroredRepeat;
    case 2:
        return A::eClampToEdge;
    case 3:
        return A::eMirrorClampToEdge;
    case 4:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.", value);
        return A::eClampToBorder;
    case 5:
    case 7:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.", value);
        return A::eMirrorClampToEdge;
    case 6:
        return A::eClampToBorder;
    default:
        return A::eRepeat;
    }
}

// Uses the same numbering as CompareOp, but an out-of-range value yields Never instead of being
// treated as unreachable.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    const u64 value = static_cast<u64>(comp);
    return value <= 7 ? static_cast<vk::CompareOp>(value) : vk::CompareOp::eNever;
}

vk::Filter Filter(AmdGpu::Filter filter) {
    const u64 value = static_cast<u64>(filter);
    // Codes 1 and 3 both mean linear here, so whatever else separates 3 from 1 does not survive
    // the translation.
    return value == 1 || value == 3 ? vk::Filter::eLinear : vk::Filter::eNearest;
}

vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode) {
    switch (static_cast<u64>(mode)) {
    case 1:
        return vk::SamplerReductionMode::eMin;
    case 2:
        return vk::SamplerReductionMode::eMax;
    default:
        return vk::SamplerReductionMode::eWeightedAverage;
    }
}

vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    return static_cast<u64>(filter) == 2 ? vk::SamplerMipmapMode::eLinear
                                         : vk::SamplerMipmapMode::eNearest;
}

vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (static_cast<u64>(color)) {
    case 1:
        return vk::BorderColor::eFloatOpaqueBlack;
    case 2:
        return vk::BorderColor::eFloatOpaqueWhite;
    case 3:
        // Vulkan accepts this value only with the custom border colour extension, and the sampler
        // must then be given the actual colour in a chained structure. This function returns just
        // the kind.
        return vk::BorderColor::eFloatCustomEXT;
    default:
        return vk::BorderColor::eFloatTransparentBlack;
    }
}

// Codes 4 to 7 select R, G, B and A. Any unlisted code reads as zero, as does code 0. The clear
// colour selection further down uses the same numbering.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (static_cast<u8>(comp_swizzle)) {
    case 1:
        return vk::ComponentSwizzle::eOne;
    case 4:
        return vk::ComponentSwizzle::eR;
    case 5:
        return vk::ComponentSwizzle::eG;
    case 6:
        return vk::ComponentSwizzle::eB;
    case 7:
        return vk::ComponentSwizzle::eA;
    default:
        return vk::ComponentSwizzle::eZero;
    }
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {
        .r = ComponentSwizzle(comp_mapping.r),
        .g = ComponentSwizzle(comp_mapping.g),
        .b = ComponentSwizzle(comp_mapping.b),
        .a = ComponentSwizzle(comp_mapping.a),
    };
}

namespace {

// The four channels of a clear colour as raw 32-bit words: float bits for
// float and normalised formats, integers for integer formats.
using ClearChannels = std::array<u32, 4>;

constexpr u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

constexpr u32 Field(u32 word, u32 first, u32 width) {
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. The offset is
    // ignored in that case, so it has to be 0.
    return width == 32 ? word : (word >> first) & ((1u << width) - 1);
}

// A field read as a two's-complement number of its width.
constexpr s32 SignedField(u32 word, u32 first, u32 width) {
    const u32 value = Field(word, first, width);
    const u32 sign = 1u << (width - 1);
    // Flipping the sign bit and subtracting it extends the sign without a branch. For width 10,
    // 0x3FF becomes 0x1FF, and minus 0x200 that is -1; 0x1FF becomes 0x3FF, and minus 0x200 that
    // is 511.
    return static_cast<s32>((value ^ sign) - sign);
}

// Selects the conversion of a raw field. Uint and Sint share Integer, since both pass the raw bits
// on.
enum class ClearKind { Unorm, Snorm, Integer, Float };

// How the number format reads for a data format, when it is one of the
// formats that the clear decoding lists for it.
std::optional<ClearKind> ClearKindOf(DF data_format, NF number_format) {
    // For these formats an sRGB clear value is only normalised, so the decoded channel is still in
    // its encoded form and not linear.
    const bool srgb_as_unorm = data_format == DF::Format8 || data_format == DF::Format8_8 ||
                               data_format == DF::Format8_8_8_8;
    const bool normalised = data_format != DF::Format32 && data_format != DF::Format32_32 &&
                            data_format != DF::Format32_32_32_32;
    const bool has_float = data_format == DF::Format16 || data_format == DF::Format16_16 ||
                           data_format == DF::Format16_16_16_16 || !normalised;
    switch (number_format) {
    case NF::Unorm:
        return normalised ? std::optional{ClearKind::Unorm} : std::nullopt;
    case NF::Srgb:
        return srgb_as_unorm ? std::optional{ClearKind::Unorm} : std::nullopt;
    case NF::Snorm:
        return normalised ? std::optional{ClearKind::Snorm} : std::nullopt;
    case NF::Uint:
    case NF::Sint:
        // Accepted for any data format. One that has no clear decoding is turned away later by the
        // switch in DecodeByNumberFormat.
        return ClearKind::Integer;
    case NF::Float:
        return has_float ? std::optional{ClearKind::Float} : std::nullopt;
    default:
        return std::nullopt;
    }
}

// A field of 8 bits or fewer (10 and 16 too) converted as the kind asks.
u32 Convert(ClearKind kind, u32 word, u32 first, u32 width) {
    const u32 raw = Field(word, first, width);
    switch (kind) {
    case ClearKind::Integer:
        return raw;
    case ClearKind::Float:
        // Float fields that arrive here are 16 bits wide: ClearKindOf grants Float to the 16-bit
        // and 32-bit families alone, and the 32-bit ones are copied without conversion.
        return FloatBits(NumberUtils::Uf16ToF32(static_cast<u16>(raw)));
    case ClearKind::Unorm:
        switch (width) {
        case 2:
            return FloatBits(NumberUtils::U2ToUnorm(static_cast<u8>(raw)));
        case 8:
            return FloatBits(NumberUtils::U8ToUnorm(static_cast<u8>(raw)));
        case 10:
            return FloatBits(NumberUtils::U10ToUnorm(static_cast<u16>(raw)));
        default:
            // The callers pass widths of 2, 8, 10 and 16, so the default branch means 16. Another
            // width would need its own case, or it would be scaled as 16 bits.
            return FloatBits(NumberUtils::U16ToUnorm(static_cast<u16>(raw)));
        }
    case ClearKind::Snorm: {
        const s32 value = SignedField(word, first, width);
        switch (width) {
        case 2:
            return FloatBits(NumberUtils::S2ToSnorm(static_cast<s8>(value)));
        case 8:
            return FloatBits(NumberUtils::S8ToSnorm(static_cast<s8>(value)));
        case 10:
            return FloatBits(NumberUtils::S10ToSnorm(static_cast<s16>(value)));
        default:
            return FloatBits(NumberUtils::S16ToSnorm(static_cast<s16>(value)));
        }
    }
    }
    return 0;
}

// Channels of equal width packed from bit 0 of the two words upwards.
void DecodeFields(ClearChannels& c, ClearKind kind, u32 w0, u32 w1, u32 width, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        // Four channels of 16 bits start at bits 0, 16, 32 and 48: the first two come from w0 and
        // the last two from bits 0 and 16 of w1. Widths of 8 and 16 divide 32, so no field
        // straddles the words. Channels from count upwards keep their defaults.
        const u32 bit = i * width;
        c[i] = Convert(kind, bit < 32 ? w0 : w1, bit % 32, width);
    }
}

// Decodes the clear words of the packed formats, which read the same under
// every number format. False for a format that is not one of them.
bool DecodePacked(ClearChannels& c, DF format, u32 w0) {
    using namespace NumberUtils;
    // These helpers take the bit offset of a field in w0 and return the converted channel as float
    // bits.
    const auto u5 = [w0](u32 first) { return FloatBits(U5ToUnorm(static_cast<u8>(Field(w0, first, 5)))); };
    const auto u4 = [w0](u32 first) { return FloatBits(U4ToUnorm(static_cast<u8>(Field(w0, first, 4)))); };
    const auto uf11 = [w0](u32 first) { return FloatBits(Uf11ToF32(static_cast<u16>(Field(w0, first, 11)))); };
    const auto uf10 = [w0](u32 first) { return FloatBits(Uf10ToF32(static_cast<u16>(Field(w0, first, 10)))); };
    switch (format) {
    case DF::Format10_11_11:
        // The format name lists widths from the top bit down, so the first channel is the 11-bit
        // field at bit 0 and the 10-bit one starts at bit 22. Passing c[3] back in keeps the
        // caller's default alpha.
        c = {uf11(0), uf11(11), uf10(22), c[3]};
        return true;
    case DF::Format11_11_10:
        c = {uf10(0), uf11(10), uf11(21), c[3]};
        return true;
    case DF::Format5_6_5:
        // Every field is cut to its width, so stray bits above the 16 of the
        // format cannot push a channel past 1.0.
        c = {u5(0), FloatBits(U6ToUnorm(static_cast<u8>(Field(w0, 5, 6)))), u5(11), c[3]};
        return true;
    case DF::Format1_5_5_5:
        c = {u5(0), u5(5), u5(10), FloatBits(w0 >= 0x8000 ? 1.0f : 0.0f)};
        return true;
    case DF::Format5_5_5_1:
        // The single bit is the lowest one and therefore becomes channel 0. A word of 0x0001 gives
        // 1.0 there and 0 in the other three; the buffer's swizzle later decides which output
        // receives it.
        c = {FloatBits((w0 & 1) != 0 ? 1.0f : 0.0f), u5(1), u5(6), u5(11)};
        return true;
    case DF::Format4_4_4_4:
        c = {u4(0), u4(4), u4(8), u4(12)};
        return true;
    default:
        return false;
    }
}

// Decodes the clear words of the formats whose reading depends on the number
// format. False when the pair is not one the decoding knows.
bool DecodeByNumberFormat(ClearChannels& c, DF format, NF number_format, u32 w0, u32 w1) {
    const std::optional<ClearKind> kind = ClearKindOf(format, number_format);
    // Each false return comes before any write to c, so the caller's default colour survives a
    // pair that is not decoded.
    if (!kind) {
        return false;
    }
    const bool integer = *kind == ClearKind::Integer;
    switch (format) {
    case DF::Format8:
        c[0] = integer ? w0 : Convert(*kind, w0, 0, 8);
        return true;
    case DF::Format16:
        c[0] = integer ? w0 : Convert(*kind, w0, 0, 16);
        return true;
    case DF::Format8_8:
        DecodeFields(c, *kind, w0, w1, 8, 2);
        return true;
    case DF::Format16_16:
        DecodeFields(c, *kind, w0, w1, 16, 2);
        return true;
    case DF::Format8_8_8_8:
        DecodeFields(c, *kind, w0, w1, 8, 4);
        return true;
    case DF::Format16_16_16_16:
        DecodeFields(c, *kind, w0, w1, 16, 4);
        return true;
    case DF::Format10_10_10_2:
        // The 2-bit field sits at bit 0 here and at bit 30 in Format2_10_10_10 below, so the
        // channel order differs as well as the offsets.
        c = {Convert(*kind, w0, 0, 2), Convert(*kind, w0, 2, 10), Convert(*kind, w0, 12, 10),
             Convert(*kind, w0, 22, 10)};
        return true;
    case DF::Format2_10_10_10:
        c = {Convert(*kind, w0, 0, 10), Convert(*kind, w0, 10, 10), Convert(*kind, w0, 20, 10),
             Convert(*kind, w0, 30, 2)};
        return true;
    case DF::Format32:
        // No conversion is needed at 32 bits: ClearKindOf lets only Integer and Float through for
        // this width, and for both the raw word already is the channel's bit pattern.
        c[0] = w0;
        return true;
    case DF::Format32_32:
        c[0] = w0;
        c[1] = w1;
        return true;
    case DF::Format32_32_32_32:
        // The two clear words hold no more than this.
        c = {w0, w0, w0, w1};
        return true;
    default:
        return false;
    }
}

// Must list exactly the formats handled by DecodePacked and DecodeByNumberFormat. One left out is
// reported as unsupported and never decoded, even if a decoder has a case for it.
bool IsClearDecodedFormat(DF format) {
    switch (format) {
    case DF::Format8: case DF::Format16: case DF::Format8_8: case DF::Format32:
    case DF::Format16_16: case DF::Format10_11_11: case DF::Format11_11_10:
    case DF::Format10_10_10_2: case DF::Format2_10_10_10: case DF::Format8_8_8_8:
    case DF::Format32_32: case DF::Format16_16_16_16: case DF::Format32_32_32_32:
    case DF::Format5_6_5: case DF::Format1_5_5_5: case DF::Format5_5_5_1:
    case DF::Format4_4_4_4:
        return true;
    default:
        return false;
    }
}

} // namespace

// Starts from opaque black, lets a decoder overwrite the channels the format has, then applies the
// swizzle. A format or number type that cannot be decoded is logged, and the clear goes on with
// the default colour.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const DF format = color_buffer.GetDataFmt();
    const NF number_format = color_buffer.GetNumberFmt();
    const u32 w0 = color_buffer.clear_word0;
    const u32 w1 = color_buffer.clear_word1;
    const bool integer = number_format == NF::Uint || number_format == NF::Sint;
    ClearChannels channels{0, 0, 0, integer ? 1u : FloatBits(1.0f)};

    // The list is checked first so that an unknown format and an unknown number type get different
    // messages. DecodePacked leaves the channels alone when it returns false, so the second
    // decoder starts from the same defaults.
    if (!IsClearDecodedFormat(format)) {
        LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", format);
    } else if (!DecodePacked(channels, format, w0) &&
               !DecodeByNumberFormat(channels, format, number_format, w0, w1)) {
        LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}", number_format,
                  format);
    }

    const AmdGpu::CompMapping mapping = color_buffer.Swizzle();
    const auto select = [&channels](AmdGpu::CompSwizzle swizzle) -> u32 {
        const u32 value = static_cast<u32>(swizzle);
        if (value == 1) {
            return FloatBits(1.0f);
        }
        // Selectors 4 to 7 pick channels 0 to 3, so a mapping of 6, 5, 4, 7 swaps the first and
        // third channels.
        return value >= 4 && value <= 7 ? channels[value - 4] : 0u;
    };
    // The colour is written through the integer member to keep the bits unchanged. Vulkan reads
    // the union according to the image format, so float bits stored here are seen as floats.
    return vk::ClearColorValue{.uint32 = std::array<u32, 4>{select(mapping.r), select(mapping.g),
                                                            select(mapping.b), select(mapping.a)}};
}

// Vulkan encodes a clear colour to sRGB when it writes to an sRGB image. A colour that is already
// in stored form is decoded here first, so that it is not encoded twice. Other formats pass
// through unchanged.
vk::ClearColorValue StoredClearColor(const vk::ClearColorValue& stored, vk::Format format) {
    // The trait returns a character pointer, so it is wrapped in a string_view to compare the text
    // and not the address.
    if (std::string_view{vk::componentNumericFormat(format, 0)} != "SRGB") {
        return stored;
    }
    vk::ClearColorValue linear = stored;
    // Alpha is skipped because sRGB formats store it linearly. A stored 0.5 in a colour channel
    // becomes about 0.214, while 0.04 lies on the straight part of the curve and is divided by
    // 12.92. Negative values take that part too, so pow never receives a negative base.
    for (u32 c = 0; c < 3; ++c) {
        const double encoded = stored.float32[c];
        // The exact inverse of the encoding, so that its rounding gives the
        // stored byte back; values outside [0, 1] stay outside and clamp alike.
        linear.float32[c] = static_cast<float>(
            encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4));
    }
    return linear;
}

vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        // The Vulkan flag for each of these counts has the count itself as its value, 8 samples
        // being bit 0x8, so a cast is enough.
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE();
    }
}

// Lowers the requested count to the nearest supported one and never raises it. With 1 and 4
// supported, a request for 8 is halved once and gives 4, and a request for 2 gives 1. The image
// may thus have fewer samples than the guest asked for.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags) {
    vk::SampleCountFlagBits count = RawNumSamples(num_samples);
    // One sample ends the loop without being looked up in the mask. This guarantees that it
    // terminates, even with an empty mask, and that the shift never produces 0.
    while (count != vk::SampleCountFlagBits::e1 && !(supported_flags & count)) {
        count = static_cast<vk::SampleCountFlagBits>(static_cast<u32>(count) >> 1);
    }
    return count;
}

} // namespace Vulkan::LiverpoolToVK
