#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// How depth-compare samplers are built, set by the rasterizer's diagnostics:
// 0 as the descriptor says, 1 compare never, 2 compare always, 3 border opaque
// black, 4 border opaque white, 5 clamp to edge. Other samplers ignore it.
extern std::atomic<s32> sampler_compare_override;

// The device limits and process switches a sampler is built under.
struct SamplerConditions {
    bool anisotropy_supported = false;
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_colors = false;
    // 0 when anisotropy is not forced (QUARN_ANISOTROPY).
    float forced_anisotropy = 0.0f;
    // Max LOD is raised to min LOD when not above it (QUARN_TSHARP_GUARD).
    bool guard_lod = true;
    s32 compare_override = 0;
};

// Where a sampler's border colour came from.
enum class SamplerBorder {
    Descriptor,  // one of the fixed colours, or replaced by the compare override
    Unsupported, // custom, but the device has no custom border colours: opaque black
    Table,       // custom, read from the guest's border colour table
    Unreadable,  // custom, without a readable table: transparent black
};

// The Vulkan description a guest sampler descriptor turns into. The custom
// border colour record is chained by whoever creates the sampler, so that the
// description stays copyable.
struct SamplerSetup {
    vk::SamplerCreateInfo info{};
    vk::SamplerCustomBorderColorCreateInfoEXT custom_border{};
    bool chain_custom_border = false;
    SamplerBorder border = SamplerBorder::Descriptor;
};

// Builds the description. table_colour is the descriptor's entry of the
// border colour table when it could be read (asked only for custom border
// colours on a device that has them).
SamplerSetup BuildSamplerSetup(const AmdGpu::Sampler& sampler, const SamplerConditions& conditions,
                               bool is_compare, float lod_bias,
                               const std::optional<std::array<float, 4>>& table_colour);

// The entry of the border colour table at base (address / 256 in its low 40
// bits; 0 for none), or nothing when there is no table or it cannot be read.
std::optional<std::array<float, 4>> ReadBorderColor(AmdGpu::BorderColorBuffer base, u32 entry);

// QUARN_ANISOTROPY: a decimal number from 2 on forces that anisotropy (at most
// 16); anything else (unset, below 2, not a number) forces nothing (0).
float ParseForcedAnisotropy(const char* value);
// QUARN_TSHARP_GUARD: on unless it begins with '0'.
bool ParseGuardLod(const char* value);

// A Vulkan sampler built from a guest sampler descriptor.
class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            AmdGpu::BorderColorBuffer border_color_base, bool is_compare, float lod_bias);
    ~Sampler();

    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    vk::Sampler Handle() const {
        return *handle;
    }

    // The texture cache's LRU item of this sampler.
    u64 lru_id = 0;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
