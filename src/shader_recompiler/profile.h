#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"

namespace Shader {

// The capabilities of the Vulkan device the recompiler targets. Stored raw as
// "profile.bin" beside the on-disk cache, so the layout is fixed to the byte.
struct Profile {
    u32 max_viewport_width;
    u32 max_viewport_height;
    u32 max_shared_memory_size;
    u32 supported_spirv;
    u32 subgroup_size;
    // log2 of the page size of the device-address page table.
    u32 buffer_page_bits;
    u8 support_int8;
    u8 support_int16;
    u8 support_int64;
    // Native 16-bit float arithmetic in shaders.
    u8 support_float16;
    u8 support_float64;
    u8 support_separate_denorm_behavior;
    u8 support_separate_rounding_mode;
    u8 support_fp16_denorm_preserve;
    u8 support_fp16_denorm_flush;
    u8 support_fp16_round_to_zero;
    u8 support_fp32_denorm_preserve;
    u8 support_fp32_denorm_flush;
    u8 support_fp32_round_to_zero;
    u8 support_fp64_denorm_preserve;
    u8 support_fp64_denorm_flush;
    u8 support_fp64_round_to_zero;
    u8 support_fp16_signed_zero_inf_nan_preserve;
    u8 support_fp32_signed_zero_inf_nan_preserve;
    u8 support_fp64_signed_zero_inf_nan_preserve;
    u8 support_image_load_store_lod;
    // VK_AMD_gcn_shader: the cube-face computation is native.
    u8 support_gcn_shader;
    u8 support_trinary_minmax;
    u8 support_buffer_fp32_atomic_min_max;
    u8 support_image_fp32_atomic_min_max;
    u8 support_buffer_int64_atomics;
    u8 support_shared_int64_atomics;
    u8 support_workgroup_explicit_layout_16bit;
    u8 support_explicit_vertex_parameter;
    u8 support_fragment_barycentric;
    u8 support_subgroup_clock;
    // Fragment inputs are read per vertex and interpolated in the shader.
    // The pipeline cache's device profile leaves it 0.
    u8 needs_manual_interpolation;
    // Byte 55 holds two flags of one bit each.
    // Fragment coordinates have their origin at the lower left.
    u8 lower_left_origin : 1;
    // A hardware vertex stage passes its clip distances to the fragment
    // stage as an attribute at location 0, its parameters one location
    // further on, for the fragment stages that discard by them themselves.
    u8 clip_distance_attribute : 1;
    // Barycentrics through VK_KHR_fragment_shader_barycentric on NVIDIA's driver.
    u8 nvidia_barycentric;
    // Integer fragment inputs get the interpolated-integer fix.
    u8 interp_int_fix;
    u8 nvidia_or_kosmickrisp;
    // minStorageBufferOffsetAlignment is greater than 4.
    u8 storage_offset_align_over_4;
    // The export translation then biases 8-bit colour exports.
    u8 kosmickrisp_driver;
    u8 nvidia_driver;
    u8 support_stencil_export;

    bool operator==(const Profile&) const = default;
};

inline constexpr u32 kSpirvVersion16 = 0x10600;

static_assert(sizeof(Profile) == 64);
static_assert(offsetof(Profile, subgroup_size) == 16);
static_assert(offsetof(Profile, buffer_page_bits) == 20);
static_assert(offsetof(Profile, support_int8) == 24);
static_assert(offsetof(Profile, support_float16) == 27);
static_assert(offsetof(Profile, support_float64) == 28);
static_assert(offsetof(Profile, support_fp16_denorm_preserve) == 31);
static_assert(offsetof(Profile, support_fp32_denorm_preserve) == 34);
static_assert(offsetof(Profile, support_fp64_denorm_preserve) == 37);
static_assert(offsetof(Profile, support_fp16_signed_zero_inf_nan_preserve) == 40);
static_assert(offsetof(Profile, support_image_load_store_lod) == 43);
static_assert(offsetof(Profile, support_gcn_shader) == 44);
static_assert(offsetof(Profile, support_buffer_fp32_atomic_min_max) == 46);
static_assert(offsetof(Profile, support_subgroup_clock) == 53);
static_assert(offsetof(Profile, needs_manual_interpolation) == 54);
static_assert(offsetof(Profile, nvidia_barycentric) == 56);
static_assert(offsetof(Profile, interp_int_fix) == 57);
static_assert(offsetof(Profile, storage_offset_align_over_4) == 59);
static_assert(offsetof(Profile, kosmickrisp_driver) == 60);
static_assert(offsetof(Profile, support_stencil_export) == 62);

} // namespace Shader
