/*
 * Answers whether an image of one Vulkan format may be viewed through another. A constant table
 * gives each listed format a bit mask, Lookup searches it, and HasFormatClass and FormatClass turn
 * the result into presence and mask. IsVulkanFormatCompatible joins the two: it first settles
 * equal and unlisted formats, then tests whether the view's mask is contained in the base's.
 * Nothing here is mutable, so calls need no order and no locking.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <algorithm>
#include <array>
#include <utility>

namespace VideoCore {

namespace {

using F = vk::Format;

// An empty mask is contained in every other mask, so it cannot stand for "incompatible" on its
// own; HasFormatClass tells an unlisted format from one listed with no bits.
constexpr CompatibilityClass kNone = 0;
// Plain colour classes own one bit each, so formats of different texel size share nothing and fail
// the containment test in both directions.
constexpr CompatibilityClass k128 = 0x1;
constexpr CompatibilityClass k16 = 0x2;
constexpr CompatibilityClass k192 = 0x4;
constexpr CompatibilityClass k24 = 0x8;
constexpr CompatibilityClass k256 = 0x10;
constexpr CompatibilityClass k32 = 0x20;
constexpr CompatibilityClass k48 = 0x40;
constexpr CompatibilityClass k64 = 0x80;
constexpr CompatibilityClass k8 = 0x100;
constexpr CompatibilityClass k96 = 0x200;
// A block-compressed class is its own bit plus the plain bit of its block size: 0x400 | 0x80 gives
// 0x480 for 64-bit blocks. The own bit keeps the compressed families apart, the shared bit admits
// plain views.
constexpr CompatibilityClass kBc1Rgb = 0x400 | k64;
constexpr CompatibilityClass kBc1Rgba = 0x800 | k64;
constexpr CompatibilityClass kBc2 = 0x1000 | k128;
constexpr CompatibilityClass kBc3 = 0x2000 | k128;
constexpr CompatibilityClass kBc4 = 0x4000 | k64;
constexpr CompatibilityClass kBc5 = 0x8000 | k128;
constexpr CompatibilityClass kBc6h = 0x10000 | k128;
constexpr CompatibilityClass kBc7 = 0x20000 | k128;
// Depth and stencil classes carry no size bit, so a 32-bit colour view (0x20) of a D32 image
// (0x400000) is refused. Combined formats have a bit of their own rather than the union of their
// parts, so D16 and D16S8 do not match either.
constexpr CompatibilityClass kD16 = 0x40000;
constexpr CompatibilityClass kD16S8 = 0x80000;
constexpr CompatibilityClass kD24 = 0x100000;
constexpr CompatibilityClass kD24S8 = 0x200000;
constexpr CompatibilityClass kD32 = 0x400000;
constexpr CompatibilityClass kD32S8 = 0x800000;
constexpr CompatibilityClass kS8 = 0x1000000;

// The search stops at the first match, so a second row for the same format would have no effect.
constexpr std::pair<F, CompatibilityClass> kFormatTable[] = {
    {F::eUndefined, kNone},
    // 128-bit
    {F::eR32G32B32A32Uint, k128}, {F::eR32G32B32A32Sint, k128}, {F::eR32G32B32A32Sfloat, k128},
    {F::eR64G64Uint, k128}, {F::eR64G64Sint, k128}, {F::eR64G64Sfloat, k128},
    // 16-bit
    {F::eR4G4B4A4UnormPack16, k16}, {F::eB4G4R4A4UnormPack16, k16},
    {F::eR5G6B5UnormPack16, k16}, {F::eB5G6R5UnormPack16, k16},
    {F::eR5G5B5A1UnormPack16, k16}, {F::eB5G5R5A1UnormPack16, k16},
    {F::eA1R5G5B5UnormPack16, k16},
    {F::eR8G8Unorm, k16}, {F::eR8G8Snorm, k16}, {F::eR8G8Uscaled, k16}, {F::eR8G8Sscaled, k16},
    {F::eR8G8Uint, k16}, {F::eR8G8Sint, k16}, {F::eR8G8Srgb, k16},
    {F::eR16Unorm, k16}, {F::eR16Snorm, k16}, {F::eR16Uscaled, k16}, {F::eR16Sscaled, k16},
    {F::eR16Uint, k16}, {F::eR16Sint, k16}, {F::eR16Sfloat, k16},
    {F::eR10X6UnormPack16, k16}, {F::eR12X4UnormPack16, k16},
    {F::eA4R4G4B4UnormPack16, k16}, {F::eA4B4G4R4UnormPack16, k16},
    // 192-bit
    {F::eR64G64B64Uint, k192}, {F::eR64G64B64Sint, k192}, {F::eR64G64B64Sfloat, k192},
    // 24-bit
    {F::eR8G8B8Unorm, k24}, {F::eR8G8B8Snorm, k24}, {F::eR8G8B8Uscaled, k24},
    {F::eR8G8B8Sscaled, k24}, {F::eR8G8B8Uint, k24}, {F::eR8G8B8Sint, k24},
    {F::eR8G8B8Srgb, k24},
    {F::eB8G8R8Unorm, k24}, {F::eB8G8R8Snorm, k24}, {F::eB8G8R8Uscaled, k24},
    {F::eB8G8R8Sscaled, k24}, {F::eB8G8R8Uint, k24}, {F::eB8G8R8Sint, k24},
    {F::eB8G8R8Srgb, k24},
    // 256-bit
    {F::eR64G64B64A64Uint, k256}, {F::eR64G64B64A64Sint, k256}, {F::eR64G64B64A64Sfloat, k256},
    // 32-bit
    {F::eR8G8B8A8Unorm, k32}, {F::eR8G8B8A8Snorm, k32}, {F::eR8G8B8A8Uscaled, k32},
    {F::eR8G8B8A8Sscaled, k32}, {F::eR8G8B8A8Uint, k32}, {F::eR8G8B8A8Sint, k32},
    {F::eR8G8B8A8Srgb, k32},
    {F::eB8G8R8A8Unorm, k32}, {F::eB8G8R8A8Snorm, k32}, {F::eB8G8R8A8Uscaled, k32},
    {F::eB8G8R8A8Sscaled, k32}, {F::eB8G8R8A8Uint, k32}, {F::eB8G8R8A8Sint, k32},
    {F::eB8G8R8A8Srgb, k32},
    {F::eA8B8G8R8UnormPack32, k32}, {F::eA8B8G8R8SnormPack32, k32},
    {F::eA8B8G8R8UscaledPack32, k32}, {F::eA8B8G8R8SscaledPack32, k32},
    {F::eA8B8G8R8UintPack32, k32}, {F::eA8B8G8R8SintPack32, k32},
    {F::eA8B8G8R8SrgbPack32, k32},
    {F::eA2R10G10B10UnormPack32, k32}, {F::eA2R10G10B10SnormPack32, k32},
    {F::eA2R10G10B10UscaledPack32, k32}, {F::eA2R10G10B10SscaledPack32, k32},
    {F::eA2R10G10B10UintPack32, k32}, {F::eA2R10G10B10SintPack32, k32},
    {F::eA2B10G10R10UnormPack32, k32}, {F::eA2B10G10R10SnormPack32, k32},
    {F::eA2B10G10R10UscaledPack32, k32}, {F::eA2B10G10R10SscaledPack32, k32},
    {F::eA2B10G10R10UintPack32, k32}, {F::eA2B10G10R10SintPack32, k32},
    {F::eR16G16Unorm, k32}, {F::eR16G16Snorm, k32}, {F::eR16G16Uscaled, k32},
    {F::eR16G16Sscaled, k32}, {F::eR16G16Uint, k32}, {F::eR16G16Sint, k32},
    {F::eR16G16Sfloat, k32},
    {F::eR32Uint, k32}, {F::eR32Sint, k32}, {F::eR32Sfloat, k32},
    {F::eB10G11R11UfloatPack32, k32}, {F::eE5B9G9R9UfloatPack32, k32},
    {F::eR10X6G10X6Unorm2Pack16, k32}, {F::eR12X4G12X4Unorm2Pack16, k32},
    // 48-bit
    {F::eR16G16B16Unorm, k48}, {F::eR16G16B16Snorm, k48}, {F::eR16G16B16Uscaled, k48},
    {F::eR16G16B16Sscaled, k48}, {F::eR16G16B16Uint, k48}, {F::eR16G16B16Sint, k48},
    {F::eR16G16B16Sfloat, k48},
    // 64-bit
    {F::eR16G16B16A16Unorm, k64}, {F::eR16G16B16A16Snorm, k64}, {F::eR16G16B16A16Uscaled, k64},
    {F::eR16G16B16A16Sscaled, k64}, {F::eR16G16B16A16Uint, k64}, {F::eR16G16B16A16Sint, k64},
    {F::eR16G16B16A16Sfloat, k64},
    {F::eR32G32Uint, k64}, {F::eR32G32Sint, k64}, {F::eR32G32Sfloat, k64},
    {F::eR64Uint, k64}, {F::eR64Sint, k64}, {F::eR64Sfloat, k64},
    // 8-bit
    {F::eR4G4UnormPack8, k8},
    {F::eR8Unorm, k8}, {F::eR8Snorm, k8}, {F::eR8Uscaled, k8}, {F::eR8Sscaled, k8},
    {F::eR8Uint, k8}, {F::eR8Sint, k8}, {F::eR8Srgb, k8},
    // 96-bit
    {F::eR32G32B32Uint, k96}, {F::eR32G32B32Sint, k96}, {F::eR32G32B32Sfloat, k96},
    // Block-compressed
    {F::eBc1RgbUnormBlock, kBc1Rgb}, {F::eBc1RgbSrgbBlock, kBc1Rgb},
    {F::eBc1RgbaUnormBlock, kBc1Rgba}, {F::eBc1RgbaSrgbBlock, kBc1Rgba},
    {F::eBc2UnormBlock, kBc2}, {F::eBc2SrgbBlock, kBc2},
    {F::eBc3UnormBlock, kBc3}, {F::eBc3SrgbBlock, kBc3},
    {F::eBc4UnormBlock, kBc4}, {F::eBc4SnormBlock, kBc4},
    {F::eBc5UnormBlock, kBc5}, {F::eBc5SnormBlock, kBc5},
    {F::eBc6HUfloatBlock, kBc6h}, {F::eBc6HSfloatBlock, kBc6h},
    {F::eBc7UnormBlock, kBc7}, {F::eBc7SrgbBlock, kBc7},
    // Depth and stencil
    {F::eD16Unorm, kD16}, {F::eD16UnormS8Uint, kD16S8}, {F::eX8D24UnormPack32, kD24},
    {F::eD24UnormS8Uint, kD24S8}, {F::eD32Sfloat, kD32}, {F::eD32SfloatS8Uint, kD32S8},
    {F::eS8Uint, kS8},
};
// A changed row count stops the build until this number is changed with it, so a row is not lost
// or added unnoticed.
static_assert(std::size(kFormatTable) == 153);

// Linear search. The pointer refers to the static table and stays valid for the whole run; null
// means the format is not listed.
const std::pair<F, CompatibilityClass>* Lookup(vk::Format format) {
    const auto it = std::find_if(std::begin(kFormatTable), std::end(kFormatTable),
                                 [format](const auto& entry) { return entry.first == format; });
    return it == std::end(kFormatTable) ? nullptr : it;
}

} // namespace

// True for eUndefined as well, which is listed with an empty mask.
bool HasFormatClass(vk::Format format) {
    return Lookup(format) != nullptr;
}

CompatibilityClass FormatClass(vk::Format format) {
    const auto* entry = Lookup(format);
    return entry == nullptr ? kNone : entry->second;
}

// The order of the arguments matters: swapping them can change the answer for block-compressed
// formats.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    // Comes before the table is consulted, so that an unlisted format still matches itself.
    if (base == view) {
        return true;
    }
    // Without this test an unlisted view format would have mask 0 and pass as a view of anything.
    if (!HasFormatClass(base) || !HasFormatClass(view)) {
        return false;
    }
    // For a BC1 RGB image (0x480) viewed as R32G32Uint (0x80), 0x80 & ~0x480 is 0 and the view is
    // allowed. Swapped, 0x480 & ~0x80 leaves 0x400 and it is refused.
    return (FormatClass(view) & ~FormatClass(base)) == 0;
}

} // namespace VideoCore
