/*
 * Builds the shader profile from the device's limits, features and extension queries, then adds
 * flags that depend on the driver identity. MakeProfile copies the capability values first and
 * ends with FillDriverFlags, which reads one of them back, so that order matters. The rule
 * functions take the environment text and the driver as arguments, so each answer depends on its
 * arguments alone. They share no mutable state.
 */
#include <cstdlib>

#include "video_core/renderer_vulkan/pipeline/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

// Only the first character decides: "1" and "10" give true, "0" and "true" give false, whatever
// the driver. Null and empty text both fall through to the driver default.
bool WorkgroupSplitRule(const char* value, vk::DriverId driver) {
    // The null test has to come first, since value[0] reads through the pointer.
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    return driver == kDriverNvidia;
}

// Unlike WorkgroupSplitRule, empty text counts as an answer here: value[0] is then the terminator,
// so the result is false even on NVIDIA. A leading '1' turns the fix on for any driver, with or
// without barycentric support.
bool InterpIntFixRule(const char* value, vk::DriverId driver, bool fragment_barycentric) {
    if (value != nullptr) {
        return value[0] == '1';
    }
    return driver == kDriverNvidia && !fragment_barycentric;
}

// Both Intel drivers count, the proprietary Windows one and Mesa's; there is no environment
// override here.
bool UniformBarrierRule(vk::DriverId driver) {
    return driver == vk::DriverId::eIntelProprietaryWindows ||
           driver == vk::DriverId::eIntelOpenSourceMESA;
}

void FillDriverFlags(Shader::Profile& profile, vk::DriverId driver,
                     const char* interp_int_fix_value) {
    const bool nvidia = driver == kDriverNvidia;
    const bool kosmickrisp = driver == kDriverKosmicKrisp;
    profile.needs_manual_interpolation = 0;
    // Vulkan's fragment coordinates start at the upper left.
    profile.lower_left_origin = 0;
    // The drivers whose draws discard by user clip distances in the
    // fragment stage (EmulatesUserClip) get them from the vertex stage.
    profile.clip_distance_attribute = nvidia;
    // Reads a field the caller must have set. On a freshly zeroed profile this flag would come out
    // false, and the next one true on NVIDIA even where barycentrics are supported.
    profile.nvidia_barycentric = profile.support_fragment_barycentric && nvidia;
    profile.interp_int_fix =
        InterpIntFixRule(interp_int_fix_value, driver, profile.support_fragment_barycentric);
    // True for either driver, while the two flags below tell them apart.
    profile.nvidia_or_kosmickrisp = nvidia || kosmickrisp;
    profile.kosmickrisp_driver = kosmickrisp;
    profile.nvidia_driver = nvidia;
}

Shader::Profile MakeProfile(const Instance& instance, u32 buffer_page_bits) {
    const auto& limits = instance.GetProperties().limits;
    const auto& features = instance.GetCoreFeatures();
    const auto& v11 = instance.GetVk11Properties();
    const auto& v12 = instance.GetVk12Properties();
    const auto& f12 = instance.GetVk12Features();
    const auto& float2 = instance.GetShaderAtomicFloat2Features();
    // Kept apart from the feature bits so that those count only when the extension is there as
    // well.
    const bool has_float2 = instance.IsShaderAtomicFloat2Supported();

    Shader::Profile profile{};
    profile.max_viewport_width = limits.maxViewportDimensions[0];
    profile.max_viewport_height = limits.maxViewportDimensions[1];
    profile.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    profile.supported_spirv = Shader::kSpirvVersion16;
    profile.subgroup_size = v11.subgroupSize;
    profile.buffer_page_bits = buffer_page_bits;
    profile.support_int8 = f12.shaderInt8;
    profile.support_int16 = features.shaderInt16;
    profile.support_int64 = features.shaderInt64;
    profile.support_float16 = f12.shaderFloat16;
    profile.support_float64 = features.shaderFloat64;
    // Any value but eNone counts, so e32BitOnly also sets the flag. In that case only the 32-bit
    // mode can differ, and the 16-bit and 64-bit modes must still match each other. The rounding
    // flag below follows the same rule.
    profile.support_separate_denorm_behavior =
        v12.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    profile.support_separate_rounding_mode =
        v12.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    profile.support_fp16_denorm_preserve = v12.shaderDenormPreserveFloat16;
    profile.support_fp16_denorm_flush = v12.shaderDenormFlushToZeroFloat16;
    profile.support_fp16_round_to_zero = v12.shaderRoundingModeRTZFloat16;
    profile.support_fp32_denorm_preserve = v12.shaderDenormPreserveFloat32;
    profile.support_fp32_denorm_flush = v12.shaderDenormFlushToZeroFloat32;
    profile.support_fp32_round_to_zero = v12.shaderRoundingModeRTZFloat32;
    profile.support_fp64_denorm_preserve = v12.shaderDenormPreserveFloat64;
    profile.support_fp64_denorm_flush = v12.shaderDenormFlushToZeroFloat64;
    profile.support_fp64_round_to_zero = v12.shaderRoundingModeRTZFloat64;
    profile.support_fp16_signed_zero_inf_nan_preserve = v12.shaderSignedZeroInfNanPreserveFloat16;
    profile.support_fp32_signed_zero_inf_nan_preserve = v12.shaderSignedZeroInfNanPreserveFloat32;
    profile.support_fp64_signed_zero_inf_nan_preserve = v12.shaderSignedZeroInfNanPreserveFloat64;
    profile.support_image_load_store_lod = instance.IsAmdImageLoadStoreLodSupported();
    profile.support_gcn_shader = instance.IsAmdGcnShaderSupported();
    profile.support_trinary_minmax = instance.IsAmdTrinaryMinMaxSupported();
    profile.support_buffer_fp32_atomic_min_max =
        has_float2 && float2.shaderBufferFloat32AtomicMinMax;
    profile.support_image_fp32_atomic_min_max = has_float2 && float2.shaderImageFloat32AtomicMinMax;
    profile.support_buffer_int64_atomics = f12.shaderBufferInt64Atomics;
    profile.support_shared_int64_atomics = f12.shaderSharedInt64Atomics;
    // The extension query comes first and short-circuits, so the feature structure is consulted
    // only when the extension is supported. The subgroup clock flag below uses the same order.
    profile.support_workgroup_explicit_layout_16bit =
        instance.IsWorkgroupMemoryExplicitLayoutSupported() &&
        instance.GetWorkgroupMemoryExplicitLayoutFeatures().workgroupMemoryExplicitLayout16BitAccess;
    profile.support_explicit_vertex_parameter =
        instance.IsAmdShaderExplicitVertexParameterSupported();
    // Must be set before the FillDriverFlags call below, which derives nvidia_barycentric and the
    // interpolation fix from it.
    profile.support_fragment_barycentric = instance.IsFragmentShaderBarycentricSupported();
    profile.support_subgroup_clock =
        instance.IsShaderClockSupported() && instance.GetShaderClockFeatures().shaderSubgroupClock;
    // A minimum alignment of 4 gives false, 16 gives true: storage buffer offsets that are only
    // dword aligned cannot then be bound directly.
    profile.storage_offset_align_over_4 = limits.minStorageBufferOffsetAlignment > 4;
    profile.support_stencil_export = instance.IsShaderStencilExportSupported();
    // getenv returns null for an unset variable, and that null is passed on unchanged because
    // InterpIntFixRule treats unset and empty differently.
    FillDriverFlags(profile, instance.GetDriverId(), std::getenv("QUARN_INTERP_INT_FIX"));
    return profile;
}

} // namespace Vulkan
