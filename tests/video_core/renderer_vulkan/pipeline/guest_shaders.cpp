/*
 * Supplies the GCN programs and register contents that the pipeline tests feed to the cache.
 * Source text is assembled and placed in guest memory first, because the resulting address is what
 * MakeCompute and SetProgram pack into registers; SetTarget then describes colour target 0. The
 * helpers fill registers and sharps and run nothing themselves.
 */
#include "guest_shaders.h"

#include "placed_code.h"

#include <cstring>
#include <vector>

#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"

namespace PipelineCacheTest {

// Bit 0 of the index becomes x and the remaining bits y: indices 0, 1, 2 give (0,0), (1,0), (0,1),
// and 3, 4, 5 give (1,1), (0,2), (1,2).
const char* const kVertexShader = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

const char* const kPixelShader = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0.25
exp mrt0 v0, v1, v0, v0 done vm
s_endpgm
)";

const char* const kTexturePixelShader = R"(
v_mov_b32 v0, 0
v_mov_b32 v1, 0
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

const char* const kComputeShader = R"(
v_mov_b32 v1, 1
buffer_store_dword v1, off, s[0:3], 0
s_endpgm
)";

u64 PlaceShader(const std::string& source, u64 hash) {
    return PlaceCode(RecompilerTest::AssembleGcn(source), hash);
}

AmdGpu::Image MakeTexture(u64 address, u32 num_format) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.data_format = 10; // 8_8_8_8
    sharp.num_format = num_format;
    sharp.width = 15;
    sharp.height = 15;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = 8;
    return sharp;
}

AmdGpu::ComputeProgram MakeCompute(u64 address) {
    AmdGpu::ComputeProgram cs{};
    // Bits 8 to 39 go in the low word and the bits above in the high one, so the program must
    // start on a 256-byte boundary or its low address bits are lost.
    cs.address_lo = static_cast<u32>(address >> 8);
    cs.address_hi = static_cast<u32>(address >> 40);
    cs.rsrc1 = 1;
    // Four user SGPRs, counted from bit 1, to match the four dwords of the V# copied below.
    cs.rsrc2 = 4u << 1;
    cs.num_thread_x = 1;
    cs.num_thread_y = 1;
    cs.num_thread_z = 1;
    AmdGpu::Buffer buffer{};
    buffer.base_address = Host::AllocateGuest(256);
    buffer.num_records = 64;
    buffer.data_format = 4;
    buffer.num_format = 4;
    std::memcpy(cs.user_data.data(), &buffer, sizeof(buffer));
    return cs;
}

void SetProgram(AmdGpu::Regs& regs, u32 stage, u64 address, u32 user_sgprs) {
    regs.reg_array[Reg::kPgmLo + Reg::kStride * stage] = static_cast<u32>(address >> 8);
    regs.reg_array[Reg::kPgmLo + Reg::kStride * stage + 1] = static_cast<u32>(address >> 40);
    regs.reg_array[Reg::kRsrc1 + Reg::kStride * stage] = 2;
    regs.reg_array[Reg::kRsrc1 + Reg::kStride * stage + 1] = user_sgprs << 1;
}

void SetTarget(AmdGpu::Regs& regs, u32 width, u32 height) {
    regs.reg_array[Reg::kColorBase] = 0x1000;
    // Both sizes are stored minus one: 16 x 16 gives 1 here and 3 below. The arithmetic is
    // unsigned, so a width under 8 would wrap around.
    regs.reg_array[Reg::kColorBase + 1] = width / 8 - 1;
    regs.reg_array[Reg::kColorBase + 2] = width * height / 64 - 1;
    // Format 32_32_32_32, float.
    regs.reg_array[Reg::kColorBase + 4] = (14u << 2) | (7u << 8);
    regs.reg_array[Reg::kTargetMask] = 0xF;
    regs.reg_array[Reg::kShaderMask] = 0xF;
    regs.reg_array[Reg::kColFormat] = 9;
    regs.reg_array[Reg::kPsInputEna] = 0;
    regs.reg_array[Reg::kPsInputAddr] = 0;
    regs.reg_array[Reg::kPsInControl] = 0;
    regs.reg_array[Reg::kPrimitiveType] = 4;
}

} // namespace PipelineCacheTest
