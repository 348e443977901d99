#pragma once

#include "common/types.h"

namespace AmdGpu {
struct Image;
struct Sampler;
} // namespace AmdGpu
namespace Shader {
struct ImageResource;
struct Info;
} // namespace Shader

// Controlled corruption of image and sampler descriptors at binding time
// (QUARN_TEST_GARBAGE_SLOT, QUARN_TEST_GARBAGE_TSHARP), so that the binding
// defences can be exercised on a running game. With neither switch set
// nothing here has any effect. Safe on the recording thread and the
// texture-binding thread at once.
namespace Vulkan {

struct GarbageSlotEntry;

// The entry of QUARN_TEST_GARBAGE_SLOT that fires for this binding of image
// (or sampler) slot `slot` of the stage, or null.
GarbageSlotEntry* GarbageSlotFire(const Shader::Info& info, u32 slot, bool sampler);
// Corrupts a T# as the fired entry's mode says.
void BreakImageSlot(GarbageSlotEntry& entry, const Shader::Info& info, u32 slot,
                    const Shader::ImageResource& resource, AmdGpu::Image& sharp);
// Corrupts an S# as the fired entry's mode says.
void BreakSamplerSlot(GarbageSlotEntry& entry, u32 slot, AmdGpu::Sampler& sharp);
// QUARN_TEST_GARBAGE_TSHARP: corrupts a non-null T# once its delay has passed.
void TestGarbageTSharp(AmdGpu::Image& sharp);
// Whether a kept QUARN_TEST_GARBAGE_SLOT entry names the program; such a
// stage never binds from a texture set.
bool GarbageSlotNamesShader(u64 program_hash);

} // namespace Vulkan
