/*
 * Describes a graphics pipeline as a fixed 0x160-byte record that can be hashed, compared and
 * stored without a separate encoding. Small settings are packed into integer words and read back
 * by shifting and masking, while explicit pad bytes fill the gaps the compiler would otherwise
 * leave undefined. The assertions at the end pin each offset, so a field that moves fails the
 * build instead of misreading stored records. The hash functor lets the record serve as a key in
 * unordered containers.
 */
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/types.h"

namespace Vulkan {

// One render target's entry of a graphics pipeline key: a 24-bit field
// (data format, number format, conversion, export format), then the four
// component selectors, then a zero byte.
struct ColorTargetKey {
    // Bytes rather than a u32 keep the alignment at 1, so the record packs into 8 bytes without
    // hidden padding.
    std::array<u8, 3> bits;
    std::array<u8, 4> swizzle;
    u8 zero;

    u32 Field() const {
        return u32{bits[0]} | (u32{bits[1]} << 8) | (u32{bits[2]} << 16);
    }
    void SetField(u32 value) {
        bits = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                static_cast<u8>((value >> 16) & 0xFF)};
    }
    u32 DataFormat() const {
        return Field() & 0x3F;
    }
    u32 NumFormat() const {
        return (Field() >> 6) & 0xF;
    }
    u32 NumConversion() const {
        return (Field() >> 10) & 0x7;
    }
    u32 ExportFormat() const {
        return (Field() >> 13) & 0xF;
    }
    void Set(u32 data_format, u32 num_format, u32 num_conversion, u32 export_format) {
        // Each value is cut to its width, and the fields fill bits 0 to 16; swizzle is left alone.
        // For example, data format 10 with export format 8 gives 0x1000A, stored as 0A 00 01, so
        // the third byte is needed for the top export bit.
        SetField((data_format & 0x3F) | ((num_format & 0xF) << 6) |
                 ((num_conversion & 0x7) << 10) | ((export_format & 0xF) << 13));
    }
};
static_assert(sizeof(ColorTargetKey) == 8);

// Everything a graphics pipeline is built from, as a plain record: hashed
// and compared bytewise, stored unchanged on disk. Bytes not set are zero.
struct GraphicsPipelineKey {
    static constexpr std::size_t kNumStages = 6;
    static constexpr std::size_t kMaxAttributes = 32;
    static constexpr std::size_t kMaxTargets = 8;

    std::array<u64, kNumStages> stage_keys;
    std::array<u32, kMaxAttributes> vertex_formats;
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<ColorTargetKey, kMaxTargets> color_targets;
    std::array<u32, kMaxTargets> blend_controls;
    std::array<u32, kMaxTargets> write_masks;
    u32 cb_shader_mask;
    u32 rop3;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, kMaxTargets> color_samples;
    // Brings color_output_mask from 0x14a to its 4-byte boundary at 0x14c.
    std::array<u8, 2> pad0;
    u32 color_output_mask;
    u32 motion_target;
    u32 depth_flags;
    u32 raster_flags;
    // Rounds the size from 0x15c up to 0x160, a multiple of the 8-byte alignment that the u64
    // stage keys impose.
    std::array<u8, 4> pad1;

    // depth_flags
    u32 DepthFormat() const {
        // A depth_flags of 0xD reads as depth format 1, stencil format 1 and depth clamp on.
        return depth_flags & 0x3;
    }
    u32 StencilFormat() const {
        return (depth_flags >> 2) & 0x1;
    }
    bool DepthClamp() const {
        return (depth_flags >> 3) & 0x1;
    }
    // raster_flags
    u32 PrimitiveType() const {
        // A raster_flags of 0x2A4 reads as primitive type 4, polygon mode 1, zero-to-one clip on,
        // provoking vertex last off and depth clip on.
        return raster_flags & 0x1F;
    }
    u32 PolygonMode() const {
        return (raster_flags >> 5) & 0x3;
    }
    bool ZeroToOneClip() const {
        return (raster_flags >> 7) & 0x1;
    }
    bool ProvokingVertexLast() const {
        return (raster_flags >> 8) & 0x1;
    }
    bool DepthClipEnable() const {
        return (raster_flags >> 9) & 0x1;
    }

    // XXH3-64 of the whole record.
    u64 Hash() const;

    bool operator==(const GraphicsPipelineKey& other) const;
};

static_assert(sizeof(GraphicsPipelineKey) == 0x160);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 0x030);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 0x0b0);
static_assert(offsetof(GraphicsPipelineKey, num_color_attachments) == 0x0b4);
static_assert(offsetof(GraphicsPipelineKey, color_targets) == 0x0b8);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 0x0f8);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 0x118);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 0x138);
static_assert(offsetof(GraphicsPipelineKey, rop3) == 0x13c);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 0x140);
static_assert(offsetof(GraphicsPipelineKey, depth_samples) == 0x141);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 0x142);
static_assert(offsetof(GraphicsPipelineKey, color_output_mask) == 0x14c);
static_assert(offsetof(GraphicsPipelineKey, motion_target) == 0x150);
static_assert(offsetof(GraphicsPipelineKey, depth_flags) == 0x154);
static_assert(offsetof(GraphicsPipelineKey, raster_flags) == 0x158);
// Hashing and comparing the object's bytes relies on this.
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const {
        return static_cast<std::size_t>(key.Hash());
    }
};

} // namespace Vulkan
