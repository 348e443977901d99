/*
 * Declares the free functions that turn single IR instructions into SPIR-V, all working on one
 * shared EmitContext passed first. The parameter types show the form in which an operand reaches
 * an emitter: Id is a SPIR-V value that already exists, u32, bool or an enum is known while
 * emitting, and IR::Value or IR::Inst* is IR that the emitter still has to look into. An emitter
 * that returns Id hands back the value later instructions can use as an operand; one that returns
 * void yields none. A macro-driven list at the end adds further emitters that share one signature.
 */
#pragma once

#include "shader_recompiler/backend/spirv/builder/spirv_module.h"

namespace Shader::IR {
// Inst and Value are only used by pointer and reference here, so a forward declaration is enough.
class Inst;
class Value;
// These enums are passed by value, which an opaque declaration allows because it fixes the
// underlying type. That type must match the one at the full definition, or files that see both
// will not compile.
enum class Attribute : u64;
enum class Patch : u64;
enum class ScalarReg : u32;
} // namespace Shader::IR

// One emitter per IR opcode, named Emit and the opcode's name.
namespace Shader::Backend::SPIRV {

using SpirvBuilder::Id;
// Taken by reference throughout, so this header does not need emit_context.h; a source file that
// uses members of the context does.
class EmitContext;

// Takes the instruction instead of operand Ids because a phi can name a value from a block that is
// emitted later, as the back edge of a loop does.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
void EmitVoid(EmitContext& ctx);
// The operand arrives as an IR value, not as an Id, so turning it into SPIR-V is left to the
// emitter.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);
// The register emitters from here to EmitSetM0 take no operand and return no Id, so a later
// instruction cannot get a value from them.
void EmitGetScc(EmitContext& ctx);
void EmitGetExec(EmitContext& ctx);
void EmitGetVcc(EmitContext& ctx);
void EmitGetVccLo(EmitContext& ctx);
void EmitGetVccHi(EmitContext& ctx);
void EmitGetM0(EmitContext& ctx);
void EmitSetScc(EmitContext& ctx);
void EmitSetExec(EmitContext& ctx);
void EmitSetVcc(EmitContext& ctx);
void EmitSetVccLo(EmitContext& ctx);
void EmitSetVccHi(EmitContext& ctx);
void EmitSetM0(EmitContext& ctx);

// User data, constants, stage inputs and outputs, tessellation data and
// storage buffers.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg);
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset);
// The handle is a number fixed while emitting, whereas the index is an Id and may be computed by
// the running shader.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index);
void EmitGetScalarRegister(EmitContext& ctx);
void EmitSetScalarRegister(EmitContext& ctx);
void EmitGetVectorRegister(EmitContext& ctx);
void EmitSetVectorRegister(EmitContext& ctx);
void EmitGetVirtualRegister(EmitContext& ctx);
void EmitSetVirtualRegister(EmitContext& ctx);
void EmitGetGotoVariable(EmitContext& ctx);
void EmitSetGotoVariable(EmitContext& ctx);
// Attribute, component and index are all plain values, so which input is read is settled while
// emitting. The generic tessellation emitters below take Ids for the same purpose and so allow
// run-time selection.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attribute, u32 comp, u32 index);
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attribute, u32 index);
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attribute, u32 comp);
// The value stands before the element number, so the component selector is last here, not directly
// after the attribute as in EmitGetAttributeU32.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attribute, Id value, u32 element);
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attribute, Id comp);
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attribute, Id comp);
// Has no vertex operand, unlike the read above: a tessellation control invocation may read the
// outputs of other control points but may write per-vertex outputs only for its own.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attribute, Id comp);
// Patch data belongs to the patch as a whole, so neither this nor the setter takes a vertex.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch);
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value);
// In the typed loads the handle selects the buffer while emitting and the index selects the place
// in it at run time. The x2, x3 and x4 forms still take one index and return one Id for the whole
// vector.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
// Float loads are separate from the U32 ones because SPIR-V values are typed: the same 32 bits
// read as uint cannot feed a float instruction without a bit cast.
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
void EmitLoadBufferFormatF32(EmitContext& ctx);
// Stores mirror the loads, with the value to write as the last operand and no result.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferFormatF32(EmitContext& ctx);

// Stage prologue and epilogue, discards, geometry emission, debug printing
// and the shader clock.
void EmitPrologue(EmitContext& ctx);
void EmitEpilogue(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
// SPIR-V has no conditional discard instruction, so the condition has to become a branch around
// the discard.
void EmitDiscardCond(EmitContext& ctx, Id condition);
// Has exactly four argument slots and no defaults, so a caller with fewer values to print must
// still pass an Id for each slot.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3);
// The second Emit belongs to the opcode's name. In SPIR-V the output variables are undefined after
// a vertex is emitted, so every output has to be written again before the next one.
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
Id EmitMemtime(EmitContext& ctx);

// Arithmetic, comparisons, logic, selection, conversions, packing and
// composites.
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c, Id d);
// Takes two Ids where the x4 form takes four, so the components must already be paired.
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// The component number is a u32 because OpCompositeExtract takes literal indexes, not Ids. It must
// be below the vector's size, so 0 or 1 here.
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id a, u32 b);
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id a, u32 b);
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id a, u32 b);
// SPIR-V values never change once made, so an insert returns a new Id and the source vector keeps
// its old contents.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id a, Id b, u32 c);
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id a, Id b, u32 c);
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id a, Id b, u32 c);
// The number of u32 selectors equals the number of components in the result. OpVectorShuffle
// counts through both vectors in one run: with two-component inputs, 0 and 1 pick from a, 2 and 3
// from b, so selectors 1 and 2 give the second of a and the first of b.
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, u32 c, u32 d);
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, u32 c, u32 d, u32 e);
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, u32 c, u32 d, u32 e, u32 f);
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c, Id d);
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id a, u32 b);
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id a, u32 b);
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id a, u32 b);
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id a, Id b, u32 c);
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id a, Id b, u32 c);
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id a, Id b, u32 c);
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, u32 c, u32 d);
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, u32 c, u32 d, u32 e);
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, u32 c, u32 d, u32 e, u32 f);
// Both candidates are Ids that already exist, so a select skips no work; it only picks a result.
Id EmitSelectU1(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSelectU32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSelectF32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSelectU64(EmitContext& ctx, Id a, Id b, Id c);
// Bit casts keep the bits and change the type: float 1.0 becomes 0x3F800000. The Convert emitters
// further down keep the numeric value instead, as far as the target type can hold it.
Id EmitBitCastU16F16(EmitContext& ctx, Id a);
Id EmitBitCastU32F32(EmitContext& ctx, Id a);
Id EmitBitCastF16U16(EmitContext& ctx, Id a);
Id EmitBitCastF32U32(EmitContext& ctx, Id a);
Id EmitPackUint2x32(EmitContext& ctx, Id a);
Id EmitUnpackUint2x32(EmitContext& ctx, Id a);
Id EmitPackDouble2x32(EmitContext& ctx, Id a);
Id EmitUnpackDouble2x32(EmitContext& ctx, Id a);
// Unorm maps 0.0 to 1.0 onto the full unsigned range, so 1.0 packs to 65535 in 16 bits and to 255
// in the 4x8 form.
Id EmitPackUnorm2x16(EmitContext& ctx, Id a);
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id a);
// Snorm scales by 32767, not 32768, so that 0.0 is exact. Both -32767 and -32768 therefore unpack
// to -1.0.
Id EmitPackSnorm2x16(EmitContext& ctx, Id a);
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id a);
Id EmitPackUint2x16(EmitContext& ctx, Id a);
Id EmitUnpackUint2x16(EmitContext& ctx, Id a);
// Signed fields have to be sign-extended when unpacked: 0xFFFF is -1 here but 65535 in the Uint
// form.
Id EmitPackSint2x16(EmitContext& ctx, Id a);
Id EmitUnpackSint2x16(EmitContext& ctx, Id a);
// Each half of the word holds a 16-bit float, in which 1.0 is 0x3C00.
Id EmitPackHalf2x16(EmitContext& ctx, Id a);
Id EmitUnpackHalf2x16(EmitContext& ctx, Id a);
Id EmitPackUnorm4x8(EmitContext& ctx, Id a);
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id a);
Id EmitPackSnorm4x8(EmitContext& ctx, Id a);
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id a);
Id EmitPackUint4x8(EmitContext& ctx, Id a);
Id EmitUnpackUint4x8(EmitContext& ctx, Id a);
Id EmitPackSint4x8(EmitContext& ctx, Id a);
Id EmitUnpackSint4x8(EmitContext& ctx, Id a);
// These small floats have no sign bit, so negative values cannot be represented.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id a);
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id a);
// The fields differ in width: 1.0 is 1023 in a 10-bit field but 3 in the 2-bit one, which can hold
// only 0, 1/3, 2/3 and 1.
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id a);
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id a);
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id a);
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id a);
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id a);
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id a);
// The signed ranges are -512 to 511 for the 10-bit fields and -2 to 1 for the 2-bit field.
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id a);
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id a);
Id EmitFPAbs32(EmitContext& ctx, Id a);
Id EmitFPAbs64(EmitContext& ctx, Id a);
// Float add, subtract, multiply, divide and fused multiply-add receive the instruction besides
// their operands, so what is recorded on it can affect the output. Negate, abs, min and max work
// from their operands alone.
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// A fused multiply-add rounds once, while a multiply followed by an add rounds twice, so swapping
// one form for the other can change the last bit.
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitFPMax32(EmitContext& ctx, Id a, Id b);
Id EmitFPMax64(EmitContext& ctx, Id a, Id b);
Id EmitFPMin32(EmitContext& ctx, Id a, Id b);
Id EmitFPMin64(EmitContext& ctx, Id a, Id b);
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
// The median of three can be built as max(min(a, b), min(max(a, b), c)): for 3, 1, 2 that is
// max(1, min(3, 2)), which is 2.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitFPNeg32(EmitContext& ctx, Id a);
Id EmitFPNeg64(EmitContext& ctx, Id a);
Id EmitFPRecip32(EmitContext& ctx, Id a);
Id EmitFPRecip64(EmitContext& ctx, Id a);
Id EmitFPRecipSqrt32(EmitContext& ctx, Id a);
Id EmitFPRecipSqrt64(EmitContext& ctx, Id a);
Id EmitFPSqrt(EmitContext& ctx, Id a);
Id EmitFPSin(EmitContext& ctx, Id a);
Id EmitFPExp2(EmitContext& ctx, Id a);
Id EmitFPPow(EmitContext& ctx, Id a, Id b);
Id EmitFPLdexp(EmitContext& ctx, Id a, Id b);
Id EmitFPCos(EmitContext& ctx, Id a);
Id EmitFPLog2(EmitContext& ctx, Id a);
Id EmitFPSaturate32(EmitContext& ctx, Id a);
Id EmitFPSaturate64(EmitContext& ctx, Id a);
// GLSL-style clamps leave the result undefined when the lower bound is above the upper one.
Id EmitFPClamp32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPClamp64(EmitContext& ctx, Id a, Id b, Id c);
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
Id EmitFPRoundEven32(EmitContext& ctx, Id a);
Id EmitFPRoundEven64(EmitContext& ctx, Id a);
Id EmitFPFloor32(EmitContext& ctx, Id a);
Id EmitFPFloor64(EmitContext& ctx, Id a);
Id EmitFPCeil32(EmitContext& ctx, Id a);
Id EmitFPCeil64(EmitContext& ctx, Id a);
// Truncation goes toward zero, so -1.5 gives -1, where floor gives -2.
Id EmitFPTrunc32(EmitContext& ctx, Id a);
Id EmitFPTrunc64(EmitContext& ctx, Id a);
// The fraction is x - floor(x), so it is not negative for negative input: -0.25 gives 0.75.
Id EmitFPFract32(EmitContext& ctx, Id a);
Id EmitFPFract64(EmitContext& ctx, Id a);
// Significand and exponent are separate opcodes that must agree on one split. In the usual frexp
// form the significand lies in [0.5, 1), so 8.0 is 0.5 with exponent 4.
Id EmitFPFrexpSig32(EmitContext& ctx, Id a);
Id EmitFPFrexpSig64(EmitContext& ctx, Id a);
Id EmitFPFrexpExp32(EmitContext& ctx, Id a);
Id EmitFPFrexpExp64(EmitContext& ctx, Id a);
// Ordered comparisons are false when either operand is NaN and unordered ones are true. Negating a
// comparison therefore also swaps the kind: not (a < b) ordered is a >= b unordered.
Id EmitFPOrdEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdNotEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdNotEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordNotEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordNotEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdLessThan32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdLessThan64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordLessThan32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordLessThan64(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdGreaterThan32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdGreaterThan64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordGreaterThan32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordGreaterThan64(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdLessThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdLessThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordLessThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordLessThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdGreaterThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPOrdGreaterThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordGreaterThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitFPUnordGreaterThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitFPIsNan32(EmitContext& ctx, Id a);
Id EmitFPIsNan64(EmitContext& ctx, Id a);
Id EmitFPIsInf32(EmitContext& ctx, Id a);
Id EmitFPIsInf64(EmitContext& ctx, Id a);
Id EmitFPCmpClass32(EmitContext& ctx);
Id EmitIAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitIAdd64(EmitContext& ctx, Id a, Id b);
// OpIAddCarry returns sum and carry together in a two-member struct, which is how one Id can stand
// for both: 0xFFFFFFFF + 1 gives 0 with carry 1.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b);
Id EmitISub32(EmitContext& ctx, Id a, Id b);
Id EmitISub64(EmitContext& ctx, Id a, Id b);
Id EmitIMul32(EmitContext& ctx, Id a, Id b);
Id EmitIMul64(EmitContext& ctx, Id a, Id b);
// The high half depends on signedness, unlike the low half that IMul32 yields. For 0xFFFFFFFF
// times itself the signed high word is 0, from -1 * -1, and the unsigned one is 0xFFFFFFFE.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b);
Id EmitUMulHi(EmitContext& ctx, Id a, Id b);
// SPIR-V leaves division by zero undefined, and also the signed overflow of the lowest integer
// divided by -1.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b);
Id EmitUDiv32(EmitContext& ctx, Id a, Id b);
// SPIR-V has two signed remainders: OpSMod follows the divisor's sign, so -7 by 3 gives 2, and
// OpSRem the dividend's, giving -1. They are not interchangeable.
Id EmitSMod32(EmitContext& ctx, Id a, Id b);
Id EmitUMod32(EmitContext& ctx, Id a, Id b);
Id EmitINeg32(EmitContext& ctx, Id a);
Id EmitINeg64(EmitContext& ctx, Id a);
Id EmitIAbs32(EmitContext& ctx, Id a);
// SPIR-V leaves a shift undefined when the amount is equal to or above the operand's width.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id a, Id b);
Id EmitShiftLeftLogical64(EmitContext& ctx, Id a, Id b);
Id EmitShiftRightLogical32(EmitContext& ctx, Id a, Id b);
Id EmitShiftRightLogical64(EmitContext& ctx, Id a, Id b);
// Copies the sign bit into the vacated places: 0x80000000 shifted by 4 gives 0xF8000000, where the
// logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id a, Id b);
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst* inst, Id a, Id b);
// In the SPIR-V bit field instructions offset plus count must not exceed the operand's width.
Id EmitBitFieldInsert32(EmitContext& ctx, Id a, Id b, Id c, Id d);
Id EmitBitFieldInsert64(EmitContext& ctx, Id a, Id b, Id c, Id d);
// The signed form repeats the field's top bit: 4 bits at offset 4 of 0xF0 give -1 here and 15 in
// the unsigned form.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitBitReverse32(EmitContext& ctx, Id a);
Id EmitBitCount32(EmitContext& ctx, Id a);
Id EmitBitCount64(EmitContext& ctx, Id a);
Id EmitBitwiseNot32(EmitContext& ctx, Id a);
Id EmitBitwiseNot64(EmitContext& ctx, Id a);
Id EmitMaskedBitCount32(EmitContext& ctx);
// For a negative number the GLSL instruction finds the highest 0 bit, not the highest 1 bit, and
// both 0 and -1 give -1.
Id EmitFindSMsb32(EmitContext& ctx, Id a);
Id EmitFindUMsb32(EmitContext& ctx, Id a);
// The GLSL bit searches work on 32-bit integers only, so the 64-bit forms need another route, such
// as searching the two halves.
Id EmitFindUMsb64(EmitContext& ctx, Id a);
Id EmitFindILsb32(EmitContext& ctx, Id a);
Id EmitFindILsb64(EmitContext& ctx, Id a);
// Signedness decides the order: of 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF and the
// unsigned one is 1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b);
Id EmitUMin32(EmitContext& ctx, Id a, Id b);
Id EmitSMax32(EmitContext& ctx, Id a, Id b);
Id EmitUMax32(EmitContext& ctx, Id a, Id b);
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSClamp32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitUClamp32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c);
Id EmitSLessThan32(EmitContext& ctx, Id a, Id b);
Id EmitSLessThan64(EmitContext& ctx, Id a, Id b);
Id EmitULessThan32(EmitContext& ctx, Id a, Id b);
Id EmitULessThan64(EmitContext& ctx, Id a, Id b);
// Equality compares bits, so one form serves signed and unsigned, while the order comparisons need
// both.
Id EmitIEqual32(EmitContext& ctx, Id a, Id b);
Id EmitIEqual64(EmitContext& ctx, Id a, Id b);
Id EmitSLessThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitSLessThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitULessThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitULessThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitSGreaterThan32(EmitContext& ctx, Id a, Id b);
Id EmitSGreaterThan64(EmitContext& ctx, Id a, Id b);
Id EmitUGreaterThan32(EmitContext& ctx, Id a, Id b);
Id EmitUGreaterThan64(EmitContext& ctx, Id a, Id b);
Id EmitINotEqual32(EmitContext& ctx, Id a, Id b);
Id EmitINotEqual64(EmitContext& ctx, Id a, Id b);
Id EmitSGreaterThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitSGreaterThanEqual64(EmitContext& ctx, Id a, Id b);
Id EmitUGreaterThanEqual32(EmitContext& ctx, Id a, Id b);
Id EmitUGreaterThanEqual64(EmitContext& ctx, Id a, Id b);
// Logical emitters are for SPIR-V booleans, a type apart from integers; the Bitwise emitters are
// for integers.
Id EmitLogicalOr(EmitContext& ctx, Id a, Id b);
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b);
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b);
Id EmitLogicalNot(EmitContext& ctx, Id a);
// Float to integer conversion drops the fraction, so -3.7 gives -3. A value the target cannot hold
// has an undefined result in SPIR-V.
Id EmitConvertS32F32(EmitContext& ctx, Id a);
Id EmitConvertS32F64(EmitContext& ctx, Id a);
Id EmitConvertU32F32(EmitContext& ctx, Id a);
Id EmitConvertF16F32(EmitContext& ctx, Id a);
Id EmitConvertF32F16(EmitContext& ctx, Id a);
Id EmitConvertF32F64(EmitContext& ctx, Id a);
Id EmitConvertF64F32(EmitContext& ctx, Id a);
Id EmitConvertF32S32(EmitContext& ctx, Id a);
Id EmitConvertF32U32(EmitContext& ctx, Id a);
Id EmitConvertF64S32(EmitContext& ctx, Id a);
Id EmitConvertF64U32(EmitContext& ctx, Id a);
Id EmitConvertF32U16(EmitContext& ctx, Id a);
Id EmitConvertU16U32(EmitContext& ctx, Id a);
Id EmitConvertU32U16(EmitContext& ctx, Id a);
Id EmitConvertU64U32(EmitContext& ctx, Id a);
Id EmitConvertU8U32(EmitContext& ctx, Id a);
Id EmitConvertU32U8(EmitContext& ctx, Id a);
// Signed widening repeats the top bit, so the byte 0xFF becomes -1, where unsigned widening gives
// 255.
Id EmitConvertS32S8(EmitContext& ctx, Id a);
Id EmitConvertS32S16(EmitContext& ctx, Id a);

// Images.
Id EmitImageHandle(EmitContext& ctx, IR::Inst* inst);
Id EmitImageSampleRaw(EmitContext& ctx, IR::Inst* inst);
// The handle packs image and sampler indexes: 0x00020005 means image 5 with sampler 2. The offset
// stays an IR value so that the emitter can still tell a constant from a computed one, which
// SPIR-V encodes as different image operands. Implicit level selection relies on derivatives,
// which ordinarily exist only in fragment shaders.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset);
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod,
                              const IR::Value& offset);
// Depth-comparison sampling gives a single scalar in SPIR-V, not a four-component texel.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                                  Id dref, Id bias, const IR::Value& offset);
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                                  Id dref, Id lod, const IR::Value& offset);
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset);
// The offset comes before dref here, the reverse of the Dref sample emitters.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                       const IR::Value& offset, Id dref);
// The lod may be a run-time value, but has_mips is a plain bool and so is settled while emitting.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst* inst, u32 handle, Id lod, bool has_mips);
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords);
// The caller supplies the derivatives, so this does not depend on implicit ones.
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value& lod_clamp);
// Reads a texel without filtering, so only the image half of the handle matters; ms is the sample
// number for multisampled images.
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms);
void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms,
                    Id texel);
Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst* inst, Id cube_coords);

// Each PENDING_EMITTER(Name) entry in the list becomes a declaration of EmitName with this one
// signature. The macro must be defined before the include and is undefined after it, so the same
// list can be expanded again with another definition. The include stands inside the namespace so
// that the declarations land there too.
#define PENDING_EMITTER(name) Id Emit##name(EmitContext& ctx, IR::Inst* inst);
#include "shader_recompiler/backend/spirv/pending_emitters.inc"
#undef PENDING_EMITTER

} // namespace Shader::Backend::SPIRV
