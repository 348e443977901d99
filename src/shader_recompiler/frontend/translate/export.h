#pragma once

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Gcn {

// The number format in which a compressed (two halves a dword) export packs
// its components.
AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format);

// The components of an uncompressed export that a target format stores.
u8 MaskFromExportFormat(u8 enable_mask, AmdGpu::ShaderExportFormat format);

} // namespace Shader::Gcn
