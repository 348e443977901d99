#pragma once

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

// Vulkan driver identifiers the pipeline cache tells apart.
inline constexpr vk::DriverId kDriverNvidia = vk::DriverId::eNvidiaProprietary;
inline constexpr vk::DriverId kDriverKosmicKrisp = static_cast<vk::DriverId>(28);

// QUARN_WORKGROUP_SPLIT (null when unset): set and non-empty, on exactly when
// it begins with '1'; otherwise on for the NVIDIA proprietary driver.
bool WorkgroupSplitRule(const char* value, vk::DriverId driver);

// QUARN_INTERP_INT_FIX (null when unset): set, even empty, on exactly when it
// begins with '1'; unset, on for the NVIDIA proprietary driver without
// VK_KHR_fragment_shader_barycentric.
bool InterpIntFixRule(const char* value, vk::DriverId driver, bool fragment_barycentric);

// Whether the GPU wants uniform barriers: the Intel drivers.
bool UniformBarrierRule(vk::DriverId driver);

// The driver-dependent flags of the profile; support_fragment_barycentric
// must already be filled.
void FillDriverFlags(Shader::Profile& profile, vk::DriverId driver,
                     const char* interp_int_fix_value);

// The device profile every shader translation targets.
Shader::Profile MakeProfile(const Instance& instance, u32 buffer_page_bits);

} // namespace Vulkan
