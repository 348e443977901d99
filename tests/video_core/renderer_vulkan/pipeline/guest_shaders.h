#pragma once

#include <string>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
} // namespace AmdGpu

namespace PipelineCacheTest {

// Registers the cache tests set.
namespace Reg {
inline constexpr u32 kPgmLo = 0x2C08;
inline constexpr u32 kRsrc1 = 0x2C0A;
inline constexpr u32 kUserData = 0x2C0C;
inline constexpr u32 kStride = 0x40;
inline constexpr u32 kColorBase = 0xA318;
inline constexpr u32 kTargetMask = 0xA08E;
inline constexpr u32 kShaderMask = 0xA08F;
inline constexpr u32 kColFormat = 0xA1C5;
inline constexpr u32 kPsInputEna = 0xA1B3;
inline constexpr u32 kPsInputAddr = 0xA1B4;
inline constexpr u32 kPsInControl = 0xA1B6;
inline constexpr u32 kPrimitiveType = 0xC242;
} // namespace Reg

// One triangle over the whole clip space, from the vertex index alone.
inline constexpr const char* kCoveringVertexShader = R"(
v_and_b32 v1, 1, v0
v_lshlrev_b32 v1, 2, v1
v_cvt_f32_u32 v1, v1
v_subrev_f32 v1, 1.0, v1
v_lshrrev_b32 v2, 1, v0
v_lshlrev_b32 v2, 2, v2
v_cvt_f32_u32 v2, v2
v_subrev_f32 v2, 1.0, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// The texel at the pixel's integer position, from the T# in s[0:7].
inline constexpr const char* kTexelUnderPixel = R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// A pixel program with an instruction the recompiler does not translate.
inline constexpr const char* kRefusedPixelShader = R"(
v_trig_preop_f64 v[0:1], v[0:1], v2
exp mrt0 v0, v1, v0, v0 done vm
s_endpgm
)";

// Two triangles over the target, from the vertex index alone.
extern const char* const kVertexShader;
// A constant colour (1, 0.25, 1, 1) into target 0.
extern const char* const kPixelShader;
// Reads texel (0, 0) of the image whose T# is in s[0:7].
extern const char* const kTexturePixelShader;
// Writes 1 to the first dword of the buffer whose V# is in s[0:3].
extern const char* const kComputeShader;

// Assembles GCN source and copies the code into guest memory with its binary
// information (the given hash) behind it; returns the code's address.
u64 PlaceShader(const std::string& source, u64 hash);

// A 15x15 linear-general 8_8_8_8 2D T# over `address` with the given number format.
AmdGpu::Image MakeTexture(u64 address, u32 num_format);

// One group of one thread of the program at `address`, with the V# of a
// fresh 64-dword guest buffer in user data 0-3.
AmdGpu::ComputeProgram MakeCompute(u64 address);

// Names the program of hardware stage `stage` in the registers.
void SetProgram(AmdGpu::Regs& regs, u32 stage, u64 address, u32 user_sgprs = 0);

// One RGBA32F target of width x height pixels written by the pixel stage,
// no pixel inputs, a triangle list.
void SetTarget(AmdGpu::Regs& regs, u32 width, u32 height);

} // namespace PipelineCacheTest
