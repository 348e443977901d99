#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"

namespace Vulkan {

void TemporalUpscalerImpl::RunScaled() {}

void TemporalUpscalerImpl::RunUiOnly(Common::SlotId, Common::SlotId) {}

void TemporalUpscalerImpl::UpscaleToUi(Common::SlotId) {}

void TemporalUpscalerImpl::EnsureUiResources(u32, u32, vk::Format, vk::Format) {}

void TemporalUpscalerImpl::PrepareUiDepth(Common::SlotId) {}

} // namespace Vulkan
