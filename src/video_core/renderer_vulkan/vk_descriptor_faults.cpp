/*
 * Supplies inert definitions: no entry fires, no shader is named and no descriptor is changed, so
 * callers carry on with what they had.
 */
#include "video_core/renderer_vulkan/vk_descriptor_faults.h"

namespace Vulkan {

GarbageSlotEntry* GarbageSlotFire(const Shader::Info&, u32, bool) {
    return nullptr;
}

void BreakImageSlot(GarbageSlotEntry&, const Shader::Info&, u32, const Shader::ImageResource&,
                    AmdGpu::Image&) {}

void BreakSamplerSlot(GarbageSlotEntry&, u32, AmdGpu::Sampler&) {}

void TestGarbageTSharp(AmdGpu::Image&) {}

bool GarbageSlotNamesShader(u64) {
    return false;
}

} // namespace Vulkan
