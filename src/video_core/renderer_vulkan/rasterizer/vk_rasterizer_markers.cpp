// Debug labels in the draw scheduler's command buffer (QUARN_VK_MARKERS).
#include <array>
#include <string>

#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

bool MarkersOn(bool from_guest) {
    return from_guest ? EmulatorSettingsImpl::IsVkGuestMarkersEnabled()
                      : EmulatorSettingsImpl::IsVkHostMarkersEnabled();
}

// Vulkan reads the label as a C string; a guest label need not end in a zero
// byte, so each is copied.
vk::DebugUtilsLabelEXT Label(const std::string& text, std::array<float, 4> color = {}) {
    return {.pLabelName = text.c_str(), .color = color};
}

} // namespace

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    DrainDrawPipe(261, 8328, "ScopedMarkerInsert");
    if (!MarkersOn(from_guest)) {
        return;
    }
    const std::string text{label};
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(Label(text));
}

void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    DrainDrawPipe(261, 8306, "ScopeMarkerBegin");
    if (!MarkersOn(from_guest)) {
        return;
    }
    const std::string text{label};
    scheduler.CommandBuffer().beginDebugUtilsLabelEXT(Label(text));
    if (from_guest) {
        ++guest_regions;
    }
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(261, 8318, "ScopeMarkerEnd");
    if (!MarkersOn(from_guest)) {
        return;
    }
    // The game may pop more regions than it pushed; closing a region that
    // is not open is invalid.
    if (from_guest) {
        if (guest_regions == 0) {
            return;
        }
        --guest_regions;
    }
    scheduler.CommandBuffer().endDebugUtilsLabelEXT();
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    DrainDrawPipe(261, 8341, "ScopedMarkerInsertColor");
    if (!MarkersOn(from_guest)) {
        return;
    }
    const auto channel = [color](u32 shift) {
        return static_cast<float>((color >> shift) & 0xFFu) / 255.0f;
    };
    const std::string text{label};
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(
        Label(text, {channel(16), channel(8), channel(0), channel(24)}));
}

} // namespace Vulkan
