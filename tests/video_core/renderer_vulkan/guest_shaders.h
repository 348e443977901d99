#pragma once

#include <string>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace PipelineCacheTest {

// Assembles GCN source and copies the code into guest memory with its binary
// information (the given hash) behind it; returns the code's address.
u64 PlaceShader(const std::string& source, u64 hash);

// A 15x15 linear-general 8_8_8_8 2D T# over `address` with the given number format.
AmdGpu::Image MakeTexture(u64 address, u32 num_format);

} // namespace PipelineCacheTest
