#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Creates a shader module from SPIR-V words; the caller owns it. With
// QUARN_INVARIANT_POSITION=1 the vertex position output is made invariant.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

// The module with an Invariant decoration after each BuiltIn Position
// decoration of an output variable that lacks one; nothing when no word would
// change or the words are not a well-formed instruction stream.
std::optional<std::vector<u32>> DecoratePositionInvariant(std::span<const u32> code);

} // namespace Vulkan
