/*
 * Declares the packet-writing calls that a game imports, along with the constant register
 * sequences and shader words they share with the submission path. registration.cpp takes the
 * address of the functions it publishes and hands it out as a bare integer, so the signatures here
 * are the binary interface the game calls through. The compiler cannot notice when a parameter
 * changes order or width and no longer matches the caller. Apart from sdk_version, the data
 * declared here is constant, and a builder's output goes into the buffer its caller passes in.
 */
#pragma once

#include <array>
#include <span>

#include "common/types.h"

// Command-buffer builders of the graphics driver: each writes a fixed-length
// run of PM4 packets where the game asked, padded with a NOP to the length the
// game reserved.
namespace Libraries::GnmDriver {

// The game's compiled SDK version; the registration stores it before any call.
extern u32 sdk_version;

// Default GPU state, also queued by the submission path as its init packet.
extern const std::array<u32, 12> ClearStateSequence;
// The length is part of each array's type, so a changed sequence needs the same new count here and
// at its definition. The variants run to 117, 117, 120 and 126 words. InitPacketFor returns a span
// so that its callers need not know which length applies.
extern const std::array<u32, 117> InitSequence;
extern const std::array<u32, 117> InitSequence175;
extern const std::array<u32, 120> InitSequence200;
extern const std::array<u32, 126> InitSequence350;
extern const std::array<u32, 15> CtxInitSequence;
extern const std::array<u32, 98> CtxInitSequence400;
// The state the submission path queues before a frame's first command buffer.
std::span<const u32> InitPacketFor(u32 sdk_version);

// Built-in shaders, at 256-byte aligned addresses in the process.
extern const std::array<u32, 64> ps0_code;
extern const std::array<u32, 64> ps1_code;
extern const std::array<u32, 32> shader_code;

// User-data base of each shader stage, for indirect draws' offset registers.
inline constexpr std::array<u32, 7> indirect_sgpr_offsets{0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

// The value is above the largest s32, so the cast is needed to keep its bits in a signed result:
// 0x8EEE00FF becomes -1897004801. Callers that test for a negative result therefore see a failure.
inline constexpr s32 ORBIS_GNM_ERROR_FAILURE = static_cast<s32>(0x8EEE00FF);

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
// data_offset is 32 bits wide while count_addr takes 64, so the two are not interchangeable: the
// count is given by a full address.
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr,
                                      u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexMultiInstanced(u32* cmdbuf, u32 size);
s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags);

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
// It has the same signature as the call without the suffix and is published under its own name, so
// the symbol a game imports selects the variant, not a version test at the call.
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
// It takes no buffer, so a caller can ask it before reserving any space.
u32 sceGnmDrawInitToDefaultContextStateInternalSize();

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);

} // namespace Libraries::GnmDriver
