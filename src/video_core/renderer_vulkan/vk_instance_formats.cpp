// The per-format feature table of the instance and the questions asked of it.

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

using FormatFeatures = vk::Flags<vk::FormatFeatureFlagBits2>;

// Host formats the presentation and depth substitutes use beside the tables.
constexpr std::array kMiscFormats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

// Linear-tiling features are left out, so a format the device handles only with linear tiling
// counts as lacking them.
FormatFeatures Features(const vk::FormatProperties3& properties) {
    return properties.optimalTilingFeatures | properties.bufferFeatures;
}

// Formats tried, in order, when a format lacks the asked features.
std::span<const vk::Format> Substitutes(vk::Format format) {
    // The arrays are static because the returned span only points at them. Whatever is listed here
    // must also be in the queried table, since GetSupportedFormat looks each entry up through the
    // asserting lookup.
    static constexpr vk::Format kR8[] = {vk::Format::eR8Unorm};
    static constexpr vk::Format kR8G8[] = {vk::Format::eR8G8Unorm};
    // The 24-bit format is tried first and the 32-bit float one only if that fails. Both keep the
    // 8-bit stencil part that the 16-bit format has.
    static constexpr vk::Format kD16S8[] = {vk::Format::eD24UnormS8Uint,
                                            vk::Format::eD32SfloatS8Uint};
    switch (format) {
    case vk::Format::eR8Srgb:
        return kR8;
    case vk::Format::eR8G8Srgb:
        return kR8G8;
    case vk::Format::eD16UnormS8Uint:
        return kD16S8;
    default:
        return {};
    }
}

} // namespace

// Builds the table that the later feature questions read. A format that none of the three loops
// reaches stays unknown, and GetFormatFeatureFlags asserts on it.
Instance::FormatTable Instance::GetFormatProperties(vk::PhysicalDevice physical_device) {
    FormatTable table;
    table.max_load_factor(1.0f);
    const auto query = [&](vk::Format format) {
        // Several surface entries may share one host format, so repeats are dropped before the
        // driver is asked again.
        if (table.contains(format)) {
            return;
        }
        vk::FormatProperties3 properties3;
        vk::FormatProperties2 properties2{.pNext = &properties3};
        // The driver fills properties3 through the pNext chain, because the 64-bit feature flags
        // exist only in that structure.
        physical_device.getFormatProperties2(format, &properties2);
        properties3.pNext = nullptr;
        table.emplace(format, properties3);
    };
    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        query(entry.vk_format);
    }
    for (const auto& entry : LiverpoolToVK::DepthFormats()) {
        query(entry.vk_format);
    }
    for (const vk::Format format : kMiscFormats) {
        query(format);
    }
    return table;
}

// Needs the format table filled beforehand, as both loops go through GetFormatFeatureFlags. Apart
// from the texel view flag it only logs and changes no state.
void Instance::CollectImageFormatInfo() {
    vk::ImageFormatProperties2 image_properties;
    const vk::PhysicalDeviceImageFormatInfo2 image_info{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    // The driver answers an unsupported combination with an error code, so anything but success
    // counts as no support. The returned limits themselves are not used.
    block_texel_view_support =
        physical_device.getImageFormatProperties2(&image_info, &image_properties) ==
        vk::Result::eSuccess;
    LOG_INFO("Render.Vulkan", "Block Texel View support: {}",
             block_texel_view_support ? "Yes" : "No");

    // What the device lacks is a fact of the device, nothing a player can
    // change: it is logged below the default threshold.
    for (const auto& entry : LiverpoolToVK::SurfaceFormats()) {
        // An undefined host format has no features to compare, so it would only add noise to the
        // log.
        if (entry.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // Leaves the bits the entry wants and the device lacks. Wanting sampled and blit source on
        // a device with only sampled leaves blit source.
        const FormatFeatures missing = entry.features & ~GetFormatFeatureFlags(entry.vk_format);
        if (missing) {
            LOG_INFO("Render.Vulkan",
                     "Surface format data_format={}, number_format={} is not fully supported "
                     "(vk_format={}, missing features={})",
                     static_cast<u32>(entry.data_format), static_cast<u32>(entry.number_format),
                     vk::to_string(entry.vk_format), vk::to_string(missing));
        }
    }
    for (const auto& entry : LiverpoolToVK::DepthFormats()) {
        const FormatFeatures missing = entry.features & ~GetFormatFeatureFlags(entry.vk_format);
        if (missing) {
            LOG_INFO("Render.Vulkan",
                     "Depth format z_format={}, stencil_format={} is not fully supported "
                     "(vk_format={}, missing features={})",
                     static_cast<u32>(entry.z_format), static_cast<u32>(entry.stencil_format),
                     vk::to_string(entry.vk_format), vk::to_string(missing));
        }
    }
}

// Asking for a format that was not queried is a programming error and stops at the assertion,
// rather than reading as a format without features.
FormatFeatures Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_feature_table.find(format);
    ASSERT_MSG(it != format_feature_table.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return Features(it->second);
}

// An undefined format passes before the table is consulted, whatever features are asked.
bool Instance::IsFormatSupported(vk::Format format, FormatFeatures flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    // All asked bits must be present, not just one of them. Empty flags therefore pass for any
    // queried format.
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// The original format wins whenever it suffices. Otherwise the first substitute that has all the
// asked features is taken, so the order in Substitutes is the order of preference.
vk::Format Instance::GetSupportedFormat(vk::Format format, FormatFeatures flags) const {
    if (IsFormatSupported(format, flags)) {
        return format;
    }
    for (const vk::Format substitute : Substitutes(format)) {
        if (IsFormatSupported(substitute, flags)) {
            return substitute;
        }
    }
    // With no usable substitute the caller gets its own format back. The result alone does not
    // prove support; IsFormatSupported has to be asked for that.
    return format;
}

} // namespace Vulkan
