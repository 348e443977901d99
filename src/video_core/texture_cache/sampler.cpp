/*
 * Translates a guest sampler descriptor into a Vulkan sampler. The constructor gathers device
 * limits, environment switches and the compare override into SamplerConditions, reads a border
 * colour from guest memory if the descriptor calls for one, and passes all of it to
 * BuildSamplerSetup, which fills the create info without touching the device. The constructor then
 * reports what fell back, links the custom border structure and creates the handle. Samplers share
 * the override, the switches and the history of what was already reported.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

// Applies to compare samplers only: 1 and 2 force the comparison to never or always, 3 and 4 clamp
// to an opaque black or white border, 5 clamps to edge, and other values change nothing.
std::atomic<s32> sampler_compare_override{0};

namespace {

namespace LiverpoolToVK = Vulkan::LiverpoolToVK;

// The base counts 256-byte units; 40 bits of it shifted left by 8 make a 48-bit address.
constexpr u64 kBorderTableBaseMask = (u64{1} << 40) - 1;
constexpr u32 kMaxUnreadableTableReports = 4;

// Filter field bits: bit 0 linear, bit 1 anisotropic.
constexpr u64 kFilterLinear = 1;
constexpr u64 kFilterAnisotropic = 2;

u64 FilterBits(AmdGpu::Filter filter) {
    return static_cast<u64>(filter);
}

// Codes 1 to 4 give 2 to the power of the code; other codes give 1, which adds no anisotropy.
float DescriptorAnisotropy(u64 ratio) {
    switch (ratio) {
    case 1:
        return 2.0f;
    case 2:
        return 4.0f;
    case 3:
        return 8.0f;
    case 4:
        return 16.0f;
    default:
        return 1.0f;
    }
}

// Forcing is limited to samplers that already filter linearly when minifying and use mips, so
// point-sampled, unmipped and compare samplers keep their look.
bool ForcedAnisotropyApplies(const AmdGpu::Sampler& sampler, const SamplerConditions& conditions,
                             bool is_compare) {
    return !is_compare && conditions.forced_anisotropy > 0.0f &&
           (FilterBits(sampler.xy_min_filter) & kFilterLinear) != 0 &&
           sampler.mip_filter != AmdGpu::MipFilter::None && sampler.max_lod != 0;
}

void SetAnisotropy(SamplerSetup& setup, const AmdGpu::Sampler& sampler,
                   const SamplerConditions& conditions, bool is_compare) {
    const bool forced = ForcedAnisotropyApplies(sampler, conditions, is_compare);
    const bool anisotropic_filter =
        ((FilterBits(sampler.xy_mag_filter) | FilterBits(sampler.xy_min_filter)) &
         kFilterAnisotropic) != 0;
    if (!conditions.anisotropy_supported || (!forced && !anisotropic_filter)) {
        setup.info.anisotropyEnable = VK_FALSE;
        setup.info.maxAnisotropy = 1.0f;
        return;
    }
    const float table = DescriptorAnisotropy(sampler.max_aniso_ratio);
    // Forcing can only raise the descriptor's ratio: forced 8 with ratio code 4 gives 16, which a
    // device limit of 8 then brings down to 8. The later maximum keeps the lower bound of 1 that
    // Vulkan sets when anisotropy is enabled.
    float value = forced ? std::max(conditions.forced_anisotropy, table) : table;
    value = std::min(value, conditions.max_anisotropy);
    setup.info.anisotropyEnable = VK_TRUE;
    setup.info.maxAnisotropy = std::max(value, 1.0f);
}

void SetBorderColor(SamplerSetup& setup, const AmdGpu::Sampler& sampler,
                    const SamplerConditions& conditions,
                    const std::optional<std::array<float, 4>>& table_colour) {
    setup.info.borderColor = LiverpoolToVK::BorderColor(sampler.border_color_type);
    if (setup.info.borderColor != vk::BorderColor::eFloatCustomEXT) {
        return;
    }
    // Both fallbacks replace eFloatCustomEXT, which is valid only with the extension and a chained
    // colour: opaque black without support, transparent black without a readable entry.
    // setup.border tells the constructor which one to report.
    if (!conditions.custom_border_colors) {
        setup.border = SamplerBorder::Unsupported;
        setup.info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        return;
    }
    if (!table_colour) {
        setup.border = SamplerBorder::Unreadable;
        setup.info.borderColor = vk::BorderColor::eFloatTransparentBlack;
        return;
    }
    setup.border = SamplerBorder::Table;
    setup.custom_border.customBorderColor.float32 = *table_colour;
    setup.custom_border.format = vk::Format::eR32G32B32A32Sfloat;
}

vk::SamplerAddressMode AddressMode(AmdGpu::ClampMode mode, bool is_compare, s32 compare_override) {
    if (is_compare && (compare_override == 3 || compare_override == 4)) {
        return vk::SamplerAddressMode::eClampToBorder;
    }
    if (is_compare && compare_override == 5) {
        return vk::SamplerAddressMode::eClampToEdge;
    }
    return LiverpoolToVK::ClampMode(mode);
}

vk::CompareOp CompareOp(const AmdGpu::Sampler& sampler, s32 compare_override) {
    switch (compare_override) {
    case 1:
        return vk::CompareOp::eNever;
    case 2:
        return vk::CompareOp::eAlways;
    default:
        return LiverpoolToVK::DepthCompare(sampler.depth_compare_func);
    }
}

// The switches, read once in the process.
const SamplerConditions& SamplerSwitches() {
    static const SamplerConditions switches{
        .forced_anisotropy = ParseForcedAnisotropy(std::getenv("QUARN_ANISOTROPY")),
        .guard_lod = ParseGuardLod(std::getenv("QUARN_TSHARP_GUARD")),
    };
    return switches;
}

SamplerConditions ConditionsOf(const Vulkan::Instance& instance, bool is_compare) {
    SamplerConditions conditions = SamplerSwitches();
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    conditions.anisotropy_supported = instance.GetCoreFeatures().samplerAnisotropy != VK_FALSE;
    conditions.max_anisotropy = limits.maxSamplerAnisotropy;
    conditions.max_lod_bias = limits.maxSamplerLodBias;
    conditions.custom_border_colors = instance.IsCustomBorderColorSupported();
    // Loaded anew for each sampler, so a change reaches samplers made afterwards but not existing
    // ones.
    conditions.compare_override =
        is_compare ? sampler_compare_override.load(std::memory_order_relaxed) : 0;
    return conditions;
}

void ReportUnreadableTable(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer base) {
    static std::atomic<u32> logged{0};
    // The counter hands each caller its own number, so even concurrent callers print no more than
    // the limit.
    if (logged.fetch_add(1, std::memory_order_relaxed) >= kMaxUnreadableTableReports) {
        return;
    }
    std::printf("GPU: custom border color %u without a readable table (base %#llx): "
                "transparent black\n",
                static_cast<u32>(sampler.border_color_ptr),
                static_cast<unsigned long long>((base & kBorderTableBaseMask) << 8));
    std::fflush(stdout);
}

// Each distinct compare sampler is described once in the process.
void ReportCompareSampler(const AmdGpu::Sampler& sampler) {
    static std::mutex mutex;
    static std::vector<u64> seen;
    // Fields are packed into one integer so that a repeat is found by a plain comparison. The
    // filters are printed but not part of the key, so of samplers differing only in filters the
    // first alone is printed.
    const u64 key = static_cast<u64>(sampler.depth_compare_func) |
                    static_cast<u64>(sampler.clamp_x) << 4 |
                    static_cast<u64>(sampler.clamp_y) << 8 |
                    static_cast<u64>(sampler.clamp_z) << 12 |
                    static_cast<u64>(sampler.border_color_type) << 16 |
                    static_cast<u64>(sampler.border_color_ptr) << 20;
    std::scoped_lock lock{mutex};
    if (std::ranges::find(seen, key) != seen.end()) {
        return;
    }
    seen.push_back(key);
    std::printf("GPU: compare sampler: depth compare %u, clamp %u/%u/%u, border type %u ptr %u, "
                "filter %u/%u mip %u\n",
                static_cast<u32>(sampler.depth_compare_func), static_cast<u32>(sampler.clamp_x),
                static_cast<u32>(sampler.clamp_y), static_cast<u32>(sampler.clamp_z),
                static_cast<u32>(sampler.border_color_type),
                static_cast<u32>(sampler.border_color_ptr),
                static_cast<u32>(sampler.xy_mag_filter), static_cast<u32>(sampler.xy_min_filter),
                static_cast<u32>(sampler.mip_filter));
    std::fflush(stdout);
}

} // namespace

float ParseForcedAnisotropy(const char* value) {
    if (value == nullptr) {
        return 0.0f;
    }
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    // An end equal to value means no number was found, and the negated test also rejects NaN. Text
    // after the number is ignored: "8x" gives 8, "1.5" gives 0 (off), and "32" is cut to 16.
    if (end == value || !(parsed >= 2.0)) {
        return 0.0f;
    }
    return static_cast<float>(std::min(parsed, 16.0));
}

bool ParseGuardLod(const char* value) {
    // The guard is on by default; only a leading '0' turns it off.
    return value == nullptr || value[0] != '0';
}

std::optional<std::array<float, 4>> ReadBorderColor(AmdGpu::BorderColorBuffer base, u32 entry) {
    if (base == 0) {
        return std::nullopt;
    }
    // Each entry is four floats, 16 bytes: base 0x1000 and entry 3 give 0x100000 + 0x30 =
    // 0x100030.
    const VAddr address = ((base & kBorderTableBaseMask) << 8) + u64{entry} * 16;
    std::array<float, 4> colour{};
    if (!Core::Memory()->TryReadBacking(address, colour.data(), sizeof(colour))) {
        return std::nullopt;
    }
    return colour;
}

SamplerSetup BuildSamplerSetup(const AmdGpu::Sampler& sampler, const SamplerConditions& conditions,
                               bool is_compare, float lod_bias,
                               const std::optional<std::array<float, 4>>& table_colour) {
    SamplerSetup setup{};
    SetAnisotropy(setup, sampler, conditions, is_compare);
    SetBorderColor(setup, sampler, conditions, table_colour);

    const s32 compare_override = is_compare ? conditions.compare_override : 0;
    // This has to follow SetBorderColor, since overrides 3 and 4 replace the border colour it
    // chose.
    if (compare_override == 3) {
        setup.info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
    } else if (compare_override == 4) {
        setup.info.borderColor = vk::BorderColor::eFloatOpaqueWhite;
    }

    setup.info.magFilter = LiverpoolToVK::Filter(sampler.xy_mag_filter);
    setup.info.minFilter = LiverpoolToVK::Filter(sampler.xy_min_filter);
    setup.info.mipmapMode = LiverpoolToVK::MipFilter(sampler.mip_filter);
    setup.info.addressModeU = AddressMode(sampler.clamp_x, is_compare, compare_override);
    setup.info.addressModeV = AddressMode(sampler.clamp_y, is_compare, compare_override);
    setup.info.addressModeW = AddressMode(sampler.clamp_z, is_compare, compare_override);

    const float bias = lod_bias + sampler.LodBias();
    // Vulkan forbids a bias beyond the device limit in either direction, so the sum is clamped,
    // not each part.
    setup.info.mipLodBias = std::clamp(bias, -conditions.max_lod_bias, conditions.max_lod_bias);

    setup.info.compareEnable = is_compare ? VK_TRUE : VK_FALSE;
    setup.info.compareOp = CompareOp(sampler, compare_override);

    setup.info.minLod = sampler.MinLod();
    setup.info.maxLod = sampler.MaxLod();
    // Vulkan requires maxLod not to be below minLod. A descriptor with minimum 4 and maximum 2
    // becomes 4 and 4, pinning sampling to level 4; with the guard off the values pass unchanged.
    if (conditions.guard_lod && setup.info.maxLod <= setup.info.minLod) {
        setup.info.maxLod = setup.info.minLod;
    }
    setup.info.unnormalizedCoordinates = VK_FALSE;
    // The custom structure is wanted only if the border is still custom, as an override may have
    // replaced it. The pointer itself is not set here, because setup is returned by value and its
    // address could change.
    setup.chain_custom_border = setup.border == SamplerBorder::Table &&
                                setup.info.borderColor == vk::BorderColor::eFloatCustomEXT;
    return setup;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 AmdGpu::BorderColorBuffer border_color_base, bool is_compare, float lod_bias) {
    const SamplerConditions conditions = ConditionsOf(instance, is_compare);
    std::optional<std::array<float, 4>> table_colour;
    // The same conditions as in SetBorderColor, tested early so that guest memory is left alone
    // when no table colour can be needed.
    if (conditions.custom_border_colors &&
        LiverpoolToVK::BorderColor(sampler.border_color_type) == vk::BorderColor::eFloatCustomEXT) {
        table_colour = ReadBorderColor(border_color_base, sampler.border_color_ptr);
    }
    SamplerSetup setup = BuildSamplerSetup(sampler, conditions, is_compare, lod_bias, table_colour);

    if (setup.border == SamplerBorder::Unsupported) {
        LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to black");
    } else if (setup.border == SamplerBorder::Unreadable) {
        ReportUnreadableTable(sampler, border_color_base);
    }
    if (is_compare) {
        ReportCompareSampler(sampler);
    }

    // Here setup has reached its final place, so the address of its member stays good through the
    // create call.
    if (setup.chain_custom_border) {
        setup.info.pNext = &setup.custom_border;
    }
    auto [result, created] = instance.GetDevice().createSamplerUnique(setup.info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(created);
}

Sampler::~Sampler() = default;

} // namespace VideoCore
