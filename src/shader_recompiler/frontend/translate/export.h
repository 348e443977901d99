#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Gcn {

// The number format in which a compressed (two halves a dword) export packs
// its components.
AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format);

// The components of an uncompressed export that a target format stores.
u8 MaskFromExportFormat(u8 enable_mask, AmdGpu::ShaderExportFormat format);

} // namespace Shader::Gcn

namespace Shader::IR {

// The conversion a value goes through on its way into a target whose encoding
// the host writes differently; integer results come back as their bits.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               const AmdGpu::NumberConversion& conversion);

// Writes one component of a position export; the extra position slots carry
// the outputs their output map names.
template <typename HwRuntimeInfo>
void ExportPosition(IREmitter& ir, const HwRuntimeInfo& runtime_info, bool emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value);

} // namespace Shader::IR
