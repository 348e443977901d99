/*
 * Declares the class that turns decoded GCN instructions into shader IR, and the small enums its
 * handlers take as arguments. An instruction goes to the emitter of its family, which picks a
 * handler by opcode; the handler reads operands through the GetSrc helpers, builds IR through the
 * emitter, and stores the result through the SetDst helpers. The emitter, the scratch register
 * map, the interpolation slots and the current program counter are members, so they carry over
 * from one handler call to the next.
 */
#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/stage.h"

namespace Shader {
// Forward declarations are enough here because Translator holds these types by reference; a source
// file that reads their members needs the full definitions.
struct Info;
struct RuntimeInfo;
struct Profile;
} // namespace Shader

namespace Shader::Gcn {

// Tells a scalar logic handler where to invert, so that AND, ANDN2 and NAND can share one body.
// For the low four bits of 1100 and 1010, None gives 1000, Src1 gives 0100 and Result gives 0111.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

// Shared by the buffer, image and data-share atomics. Signed and unsigned minimum and maximum are
// separate entries because the order differs: 0xFFFFFFFF is -1 when signed but the largest value
// when unsigned.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// The relation alone, shared by scalar and vector compares; signedness and NaN handling travel as
// separate arguments. LG means less or greater, so it doubles as "not equal" for integers. U is
// true when a float operand is NaN.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

// The user-data SGPR that a shader-register offset names in the given
// hardware stage, or -1 for offset 0.
s8 UdRegFromShOffset(u16 offset, HwStage stage);

// Turns the decoded instructions of one program into IR, one block at a time.
class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // The span does not own the instructions, so the caller's storage has to stay alive for the
    // whole call.
    void Translate(IR::Block* block, u32 pc, IR::Condition cond, std::span<const GcnInst> insts);
    void TranslateInstruction(const GcnInst& inst);
    void EmitPrologue(IR::Block* first_block);
    // Expands the S_SWAPPC_B64 that calls the fetch shader into the loads of
    // the vertex attributes it would have made (fetch.cpp).
    void EmitFetch(const GcnInst& inst);

    // Instruction families.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);

    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

    // Fallback for an opcode without a case. EmitVectorAlu calls it from its default label and
    // writes no destination there.
    void LogMissingOpcode(const GcnInst& inst);

    // Cross-lane moves, reached from the vector ALU family.
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    // Changes the register in a single lane; the values the other lanes hold must survive.
    void V_WRITELANE_B32(const GcnInst& inst);

    // Operands.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    // Accepts either an integer or a float value, so handlers of both kinds can store a 32-bit
    // result without converting it themselves.
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);

    // 16-bit halves, packed pairs and mixed precision. U32 halves are zero- or
    // sign-extended by `is_signed`; F32 halves are widened from half precision.
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    // Both halves come back with the same type and extension. A half of 0xFFFF reads as 65535 by
    // default and as -1 with is_signed.
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    // A mixed-precision source may be full or half width independently of the others; returning
    // F32 in both cases lets the arithmetic ignore the difference.
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    // Hands out a temporary vector register per key, backed by scratch_vgprs and
    // next_scratch_vgpr. Using the same key again must yield the same register, or a value stored
    // under it could not be read back.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 key);

    // Returns a reference to the member, not a copy, so it shows later changes and must not
    // outlive the translator.
    const std::array<IR::Attribute, 16>& InterpSlots() const {
        return interp_slots;
    }

private:
    // Vector ALU: floating point and conversions (vector_alu.cpp).
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    // Subtracts the first source from the second: sources 2 and 5 give 3, where V_SUB_F32 gives
    // -3.
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    // The destination is also the addend, so its old value has to be read before the result is
    // written.
    void V_MAC_F32(const GcnInst& inst);
    void V_MAD_F32(const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    // Zero times anything is zero here, even when the other factor is infinity or NaN, unlike
    // V_MUL_F32.
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MIN3_F32(const GcnInst& inst);
    void V_MAX3_F32(const GcnInst& inst);
    // Yields the middle value, so 7, 2 and 5 give 5. Shaders use it to clamp, with the two limits
    // as sources.
    void V_MED3_F32(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_FRACT_F32(const GcnInst& inst);
    void V_TRUNC_F32(const GcnInst& inst);
    void V_CEIL_F32(const GcnInst& inst);
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    void V_RNDNE_F32(const GcnInst& inst);
    void V_FLOOR_F32(const GcnInst& inst);
    void V_EXP_F32(const GcnInst& inst);
    void V_LOG_F32(const GcnInst& inst);
    void V_RCP_F32(const GcnInst& inst);
    void V_RSQ_F32(const GcnInst& inst);
    void V_SQRT_F32(const GcnInst& inst);
    // The input counts full turns rather than radians, so 0.25 gives 1.
    void V_SIN_F32(const GcnInst& inst);
    void V_COS_F32(const GcnInst& inst);
    // Pairs with V_FREXP_MANT_F32: 8.0 splits into mantissa 0.5 and exponent 4, since 0.5 * 2^4 =
    // 8.
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_FREXP_MANT_F32(const GcnInst& inst);
    void V_LOG_CLAMP_F32(const GcnInst& inst);
    void V_RCP_CLAMP_F32(const GcnInst& inst);
    void V_RSQ_CLAMP_F32(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_RSQ_LEGACY_F32(const GcnInst& inst);
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    // Picks one of three candidate results by the major axis of the direction. The cube operations
    // must agree on that axis, including on ties, or a face index would be combined with
    // coordinates of another face.
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                           const IR::F32& x_result, const IR::F32& y_result,
                                           const IR::F32& z_result);
    void V_ADD_F64(const GcnInst& inst);
    void V_MUL_F64(const GcnInst& inst);
    void V_MAX_F64(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_FLOOR_F64(const GcnInst& inst);
    void V_FRACT_F64(const GcnInst& inst);
    void V_RCP_F64(const GcnInst& inst);
    void V_FREXP_MANT_F64(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    void V_PK_ADD_F16(const GcnInst& inst);
    void V_PK_MUL_F16(const GcnInst& inst);
    void V_PK_MIN_F16(const GcnInst& inst);
    void V_PK_MAX_F16(const GcnInst& inst);
    void V_PK_FMA_F16(const GcnInst& inst);
    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIXLO_F16(const GcnInst& inst);
    void V_MAD_MIXHI_F16(const GcnInst& inst);
    void V_CVT_I32_F32(const GcnInst& inst);
    void V_CVT_U32_F32(const GcnInst& inst);
    void V_CVT_F32_I32(const GcnInst& inst);
    void V_CVT_F32_U32(const GcnInst& inst);
    void V_CVT_I32_F64(const GcnInst& inst);
    void V_CVT_F64_I32(const GcnInst& inst);
    void V_CVT_F64_U32(const GcnInst& inst);
    void V_CVT_F32_F64(const GcnInst& inst);
    void V_CVT_F64_F32(const GcnInst& inst);
    // Rounds down before converting, so -1.5 gives -2, while V_CVT_I32_F32 truncates it to -1.
    void V_CVT_FLR_I32_F32(const GcnInst& inst);
    // Rounds to nearest with ties upward, as floor(x + 0.5): 2.5 gives 3 and -1.5 gives -1.
    void V_CVT_RPI_I32_F32(const GcnInst& inst);
    // `byte` runs from 0 at the low end to 3. Byte 2 of 0x00FF0000 gives 255.0; the value is not
    // normalized.
    void V_CVT_F32_UBYTE(const GcnInst& inst, u32 byte);
    void V_CVT_PKNORM_U16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_I16_F32(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_CVT_PK_U16_U32(const GcnInst& inst);
    void V_CVT_PK_I16_I32(const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    // Shared shapes of the rows above. GetSrcs reads the first sources in
    // order, before the caller builds any arithmetic on them.
    template <typename T, size_t count>
    [[nodiscard]] std::array<T, count> GetSrcs(const GcnInst& inst);
    [[nodiscard]] IR::F32 ClampToFinite(const IR::F32& value);
    // The operation is a plain function pointer, so a lambda passed here cannot capture anything;
    // it gets the emitter as its first argument instead.
    void PackedHalfOp(const GcnInst& inst, IR::F32 (*op)(IR::IREmitter&, const IR::F32&,
                                                          const IR::F32&));
    [[nodiscard]] IR::F32 LegacyMinMax(const IR::F32& a, const IR::F32& b,
                                       const IR::F32& result);
    [[nodiscard]] IR::F32 MixedMultiplyAdd(const GcnInst& inst);
    void MadMixHalf(const GcnInst& inst, u32 offset);
    void PackTwo16(const GcnInst& inst, AmdGpu::NumberFormat format, bool from_bits);

    // Vector ALU: integer, bit-field, compare and lane operations
    // (vector_alu_int.cpp).
    enum class ShiftOp { LeftLogical, RightLogical, RightArithmetic };
    enum class PackedIntOp { Add, Sub, MulLo, Max, Min, ShiftLeft, ShiftRight };
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    // Returned as a U32 rather than a U1 so that it can enter an addition or subtraction directly.
    [[nodiscard]] IR::U32 GetCarryIn(const GcnInst& inst);
    [[nodiscard]] IR::U64 GetVcc();
    // The count stays 32 bits wide even when the base is 64 bits, which lets the 32-bit and 64-bit
    // shift handlers share this.
    [[nodiscard]] IR::U32U64 Shift(ShiftOp op, const IR::U32U64& base, const IR::U32& count);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(bool reversed, const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(bool reversed, const GcnInst& inst);
    // Uses the low 24 bits of each source. With is_signed they are sign-extended, so 0xFFFFFF is
    // -1 instead of 16777215.
    void V_MUL_I32_I24(bool is_signed, const GcnInst& inst);
    void V_MAD_I32_I24(bool is_signed, const GcnInst& inst);
    void V_MUL_LO_U32(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_MIN_U32(bool is_signed, const GcnInst& inst);
    void V_MAX_U32(bool is_signed, const GcnInst& inst);
    void V_MIN3_U32(bool is_signed, const GcnInst& inst);
    void V_MAX3_U32(bool is_signed, const GcnInst& inst);
    void V_MED3_U32(bool is_signed, const GcnInst& inst);
    // Adds the unsigned distance of the first two sources to the third: 3, 10 and 5 give 7 + 5 =
    // 12.
    void V_SAD_U32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_PK_INT16(PackedIntOp op, bool is_signed, const GcnInst& inst);
    void V_PK_MAD_U16(const GcnInst& inst);
    void V_AND_B32(const GcnInst& inst);
    void V_OR_B32(bool is_xor, const GcnInst& inst);
    void V_NOT_B32(const GcnInst& inst);
    void V_SHIFT_B32(ShiftOp op, bool reversed, const GcnInst& inst);
    void V_SHIFT_B64(ShiftOp op, const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    // Takes source, offset and width. From 0xABCD, offset 4 and width 8 give 0xBC, or 0xFFFFFFBC
    // when is_signed extends the field's top bit.
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    // The first source is a mask choosing between the other two bit by bit: mask 0x0F with 0xA5
    // and 0x3C gives 0x35.
    void V_BFI_B32(const GcnInst& inst);
    void V_BFREV_B32(const GcnInst& inst);
    void V_FFBL_B32(const GcnInst& inst);
    // Counts from the top bit, so an input of 1 gives 31; an input of zero has no set bit and
    // gives -1.
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_ALIGNBIT_B32(bool bytes, const GcnInst& inst);
    void V_CMP_F32(ConditionOp op, bool ordered, bool cmpx, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, bool ordered, bool cmpx, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool cmpx, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool cmpx, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);
    // Common last step of the vector compares: stores the per-lane result as a mask, and with cmpx
    // also updates EXEC, which changes the lanes active for later instructions.
    void WriteCompareMask(const GcnInst& inst, const IR::U1& result, bool cmpx);
    [[nodiscard]] IR::U1 CompareIntegers(ConditionOp op, bool is_signed, const IR::U32U64& a,
                                         const IR::U32U64& b);
    void V_MOV(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool high_half, const GcnInst& inst);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);
    // The target is `base` plus an index known only at run time, so the register cannot be named
    // while translating.
    void VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& index);
    [[nodiscard]] IR::U32 VMovRelSHelper(u32 base, const IR::U32& index);

    // Vector memory: buffers and images (vector_memory.cpp).
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    // Has no is_signed parameter, unlike the load: narrowing a value drops its upper bits, so its
    // sign makes no difference.
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                      u32 scalar_width = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    [[nodiscard]] IR::Value BufferAddress(const GcnInst& inst);
    [[nodiscard]] IR::Value BufferHandle(const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);

    // Parameter interpolation (vector_interpolation.cpp).
    void V_INTERP_P1_F32(const GcnInst& inst);
    // Second half of a two-step interpolation: it builds on the result V_INTERP_P1_F32 left
    // behind, so the two must stay in program order.
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Scalar ALU.
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    // Consumes SCC as carry-in and replaces it with the carry-out, so the old SCC must be read
    // before it is overwritten.
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    // The old EXEC is both an input and the value saved to the destination, so it has to be
    // captured before EXEC is replaced.
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);

    // Compares and 16-bit immediates.
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst);
    void S_CMOVK(const GcnInst& inst);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);

    // Flow control and scalar memory.
    void S_GETPC_B64(const GcnInst& inst);
    void S_SENDMSG(const GcnInst& inst);
    void S_LOAD_DWORD(int count, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int count, const GcnInst& inst);

    // Data share.
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn, bool is_64bit = false);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    [[nodiscard]] IR::VectorReg FragmentSharedVgpr(int bit_size, bool is_pair, const GcnInst& inst);
    [[nodiscard]] IR::U32 GdsCounterIndex(const GcnInst& inst);

    // Sets SCC to whether the result is nonzero, the rule scalar logic operations follow; carry
    // and overflow operations need their own SCC.
    void SetScalarResultScc(const IR::U32& result);
    void SetScalarResultScc64(const IR::U64& result);
    [[nodiscard]] IR::U32 SmrdOffset(const GcnInst& inst);

    void EmitFragmentPrologue(IR::ScalarReg next_sgpr);
    void EmitVertexPrologue();
    void EmitGeometryPrologue();

    // Optional because an emitter needs a block to write into, and none exists when the translator
    // is constructed.
    std::optional<IR::IREmitter> emitter;
    // Null until an emitter is in place; handlers must not run before that.
    IR::IREmitter* ir = nullptr;
    // Held by non-const reference, so translation can record findings in it, while the other two
    // are read-only. The referenced objects must outlive the translator.
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_scratch_vgpr;
    // Maps a caller's key to the register number it was given, which keeps assignments stable
    // across instructions.
    std::unordered_map<u32, u32> scratch_vgprs;
    std::array<IR::Attribute, 16> interp_slots{};
    std::optional<FetchShaderData> fetch_shader;
    u32 current_pc = 0;
};

} // namespace Shader::Gcn
