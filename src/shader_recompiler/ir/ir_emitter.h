/*
 * Builds shader intermediate code one instruction at a time: methods take typed values, write
 * instructions into a block and hand back typed references that later calls can use as operands.
 * Emit passes zero flags on to EmitFlags, which wraps the operands as Values, puts the instruction
 * before the insertion point and wraps a pointer to it in the requested type. The block and the
 * insertion point are the only state, shared by the methods, so the order of calls is the order of
 * the code. The specialisations after the class name the types for which the register, counter and
 * bit-cast templates are provided.
 */
#pragma once

#include <cstddef>
#include <source_location>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace AmdGpu {
// Naming the underlying type lets the enum be passed by value here without its enumerators; the
// full definition must use the same type.
enum class NumberFormat : u32;
}

namespace Shader::IR {

// Ends on the unreachable path naming the type's bits and the calling method.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location location = std::source_location::current());

// Writes typed instructions into one block, each just before the insertion
// point, so consecutive calls leave their instructions in call order. Every
// check of a method comes before it inserts anything.
class IREmitter {
public:
    // Appends: end() stays the end while instructions are added before it. The emitter keeps only
    // a pointer, so the block must outlive it.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_, because EmitFlags hands it to that block. Passing
    // begin() puts the new code ahead of what the block already holds, still in call order.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    // Inserts before inst, in inst's block.
    explicit IREmitter(Inst& inst)
        : block{inst.GetParent()}, insertion_point{Block::InstructionList::s_iterator_to(inst)} {}

    // Not owned. Both fields are public, so an emitter can be moved, but going to another block
    // means changing the two together.
    Block* block;
    // Stays on the same element as code goes in: with A, B in the list and the point at B,
    // emitting X then Y gives A, X, Y, B. Erasing B would leave the emitter without a valid
    // position.
    Block::iterator insertion_point;

    // Immediates: nothing is inserted.
    [[nodiscard]] U1 Imm1(bool value) const;
    // The parameter is eight bits wide, so a wider argument is cut before the call: 0x1FF arrives
    // as 0xFF.
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    // The C++ type of the argument picks the overload: 1u the unsigned form, -1 the signed one,
    // 1.0f the float one. A double such as 1.0 fits the three equally well and does not compile.
    [[nodiscard]] U32 Imm32(u32 value) const;
    // Signed input still comes back as U32. Sign is not part of the value's type; the operation
    // that reads it decides, as with the is_signed flag of ILessThan.
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    // A plain int such as 0 is ambiguous between the three Imm64 overloads, so it needs a cast to
    // the wanted 64-bit type.
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    // Also taken for an f32 argument, since widening float to double is a promotion and wins over
    // a conversion to an integer.
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Control, barriers and debugging.
    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    // The condition is tested when the shader runs, for each invocation. A C++ if around the plain
    // form decides something else: whether the instruction is in the program at all.
    void Discard(const U1& cond);
    void Barrier(bool value = false);
    // A memory barrier orders memory accesses but does not make invocations wait for each other;
    // the control barrier is a separate instruction.
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    // Emits a vertex from the output attributes as they stand, so the SetAttribute calls for a
    // vertex must come before it.
    void EmitVertex();
    // Ends the current strip; vertices emitted afterwards start a new one.
    void EmitPrimitive();
    // The format text is not copied: it must live as long as the program.
    void DebugPrint(const char* format, boost::container::small_vector<Value, 5> format_args);

    // Guest registers and structured-control-flow variables.
    [[nodiscard]] U32 GetUserData(ScalarReg reg);
    // T cannot be deduced from the register, so a bare call gives U32 and a float reader must
    // write GetScalarReg<F32>(reg). The choice changes how the 32 bits are typed, not the bits.
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(ScalarReg reg);
    // A vector register holds a separate value for each lane, while a scalar register is shared by
    // the whole wave.
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(VectorReg reg);
    // Takes either 32-bit type, so a float needs no BitCast before it is stored.
    void SetScalarReg(ScalarReg reg, const U32F32& value);
    void SetVectorReg(VectorReg reg, const U32F32& value);
    // Untyped because the register itself carries the type: Inst::Type reads it from the first
    // argument of GetVirtualRegister.
    [[nodiscard]] Value GetVirtualReg(VirtualReg reg);
    // The value should have the register's own type, since a later read reports that type and not
    // the type of what was written.
    void SetVirtualReg(VirtualReg reg, const Value& value);
    // The id is a plain number chosen by the caller; a get and a set refer to the same variable
    // only if they pass the same id.
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    // Hardware state.
    [[nodiscard]] U1 GetScc();
    // A single bit for the lane at hand, where the hardware register is a mask over the whole
    // wave.
    [[nodiscard]] U1 GetExec();
    // VCC is 64 bits wide on the hardware and is handled in halves: bits 0 to 31 here, bits 32 to
    // 63 through GetVccHi.
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    // The parameter type needs its IR:: prefix because the method's own name hides the enum inside
    // the class.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // Attributes, tessellation and patch constants.
    [[nodiscard]] F32 GetAttribute(Attribute attribute, u32 comp = 0, u32 index = 0);
    // The second argument is the index here but the component in GetAttribute: GetAttribute(a, 1)
    // asks for component 1, GetAttributeU1(a, 1) for index 1.
    [[nodiscard]] U1 GetAttributeU1(Attribute attribute, u32 index = 0);
    [[nodiscard]] U32 GetAttributeU32(Attribute attribute, u32 comp = 0);
    // The component comes after the value and counts from 0, so writing x, y and z takes three
    // calls with comp 0, 1 and 2.
    void SetAttribute(Attribute attribute, const F32& value, u32 comp = 0);
    // These operands are IR values, so the shader may compute them at run time, whereas
    // GetAttribute takes numbers fixed during translation.
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& a, const U32& b, const U32& c);
    void SetTcsGenericAttribute(const F32& value, const U32& a, const U32& b);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 GetPcLo(const U32& value);
    // A patch constant belongs to the whole patch and not to one control point, so there is no
    // vertex index to pass.
    [[nodiscard]] F32 GetPatch(Patch patch);
    void SetPatch(Patch patch, const F32& value);

    // Shared memory; is_gds travels in the flags.
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds = false);
    // The width is a C++ number, settled when the instruction is written. The value is untyped, so
    // the compiler cannot catch one whose width disagrees with bit_size.
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    // Shared atomics give back what memory held before the operation. The type of data sets the
    // width, 32 or 64 bits.
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    // Sign changes the outcome: with 0xFFFFFFFF in memory and 1 as data, the signed minimum is
    // 0xFFFFFFFF (-1), the unsigned one is 1.
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                          bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // The new value comes first and the expected one second. With value 9 and compare 5, memory
    // holding 5 becomes 9 and 5 is returned; memory holding 6 stays and 6 is returned. The swap
    // took place exactly when the result equals compare.
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                             const U32U64& compare, bool is_gds);
    // The hardware's wrapping forms: increment restarts at 0 once the old
    // value reaches `wrap`; decrement reloads `wrap` at 0 or above it.
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicInc(const U32& address, const T& wrap, bool is_gds);
    // T is deduced from wrap, so its type picks the width. With wrap 3, repeated decrements
    // starting from 2 leave 1, 0, 3, 2.
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicDec(const U32& address, const T& wrap, bool is_gds);

    // Constant and buffer memory; info travels in the flags.
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info);
    // The result keeps its narrow type. Widening is a separate step that settles the sign: 0x80
    // becomes 0x00000080 through UConvert and 0xFFFFFF80 through SConvert.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // The count shapes the result, a scalar for one dword and a vector for more, which is why the
    // return type is the untyped Value.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    // Reinterprets the stored bits without converting them: 0x3F800000 loads as 1.0.
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    // Unlike the F32 form, a formatted load converts the data from the buffer's format.
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    // The data must have num_dwords components; as an untyped Value it gets no help from the
    // compiler on this.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);

    // Returns the old buffer contents, as the shared atomics do. Because of nodiscard, a caller
    // after the memory effect alone has to drop the result on purpose, for example with a cast to
    // void.
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The value is taken away from memory: 10 in memory and 3 as value leave 7.
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The flag supplies the sign that the operand's type lacks: 0x80000000 is the smallest signed
    // number but lies in the upper half of the unsigned range.
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address,
                                         const Value& value, bool is_signed, BufferInstInfo info);
    // An integer minimum on the same bits would order negative floats backwards: -1.0 is
    // 0xBF800000 and -2.0 is 0xC0000000, so a signed comparison would pick -1.0 as the smaller.
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    // The hardware wraps the counter at `wrap`: increment restarts at 0 once the old value
    // reaches it, decrement reloads it from 0 or from any old value above it.
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address,
                                        const U32& wrap, BufferInstInfo info);
    // With wrap 3, increment takes 2 to 3 and 3 to 0; decrement takes 3 to 2, and both 0 and 7 to
    // 3.
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address,
                                        const U32& wrap, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address,
                                       const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address,
                                        const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address,
                                         const Value& value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                            const Value& value, const Value& compare,
                                            BufferInstInfo info);
    // A float comparison is not a comparison of bits: 0.0 and -0.0 are equal although one has the
    // top bit set, and a NaN equals nothing.
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                             const Value& value, const Value& compare,
                                             BufferInstInfo info);

    // Append and consume counters, lanes and ballots.
    [[nodiscard]] U32 DataAppend(const U32& counter);
    // Neither counter method is a plain read: MayHaveSideEffects names both opcodes, so the
    // instruction matters even when its result goes unused.
    [[nodiscard]] U32 DataConsume(const U32& counter);
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    // The index selects one of the four lanes of a quad, so it runs from 0 to 3.
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& index);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    // The source lane is the reader's own id XOR mask: with mask 1, lanes 4 and 5 read from each
    // other. Shuffle takes the source lane directly.
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    // The first lane is the lowest one whose predicate holds: if it is false in lanes 0 and 1 and
    // true in lane 2, lane 2 supplies the value.
    [[nodiscard]] U32 ReadFirstLane(const U32& value, const U1& predicate);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    // Lanes other than the chosen one keep `value`; the chosen one gets `written`. The outcome is
    // a new value and the operands stay as they were.
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& written, const U32& lane);
    // Gathers one bit from each lane: true in lanes 0 and 2 alone gives the mask 0b101.
    [[nodiscard]] U64 Ballot(const U1& bit);
    // For the mask 0b101 the answer is 0, the lowest lane with its bit set.
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    // Goes from a mask back to one bit per lane: with 0b101, lane 2 gets true and lane 1 false.
    [[nodiscard]] U1 InverseBallot(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);

    // Selection and bit casts.
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);
    // Dest stands first because it cannot be deduced, so BitCast<U32>(f) is enough. Bits are kept:
    // 1.0 becomes 0x3F800000, where ConvertFToU gives 1.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    // Composites.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    // Takes the component count from the span, for callers that collect components in an array.
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> values);
    // The element counts from 0 and is a C++ number, so it cannot depend on a value computed by
    // the shader.
    [[nodiscard]] Value CompositeExtract(const Value& vector, size_t element);
    // The input vector keeps its contents; the change is visible only in the returned value.
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    // Indices run over both vectors joined end to end. For two-component inputs, 0 and 1 are
    // vector1 and 2 and 3 are vector2, so a = 1, b = 2 takes vector1's second and vector2's first
    // component.
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b, size_t c);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                         size_t b, size_t c, size_t d);

    // Packing.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    // The low half becomes the first component: 0x0000000200000001 gives (1, 2).
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    // Joins bits without arithmetic, low word first: 0 and 0x3FF00000 make 1.0.
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    // The method fixes the bit layout and number_format the encoding of the components. The format
    // is a C++ argument, so it must be known during translation.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    // Two bits leave the narrow component four levels: 0, 1/3, 2/3 and 1 when read as unsigned
    // normalised.
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating point.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 stands for either width, not a mix: bring both operands to one width with FPConvert
    // first.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMax(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMin(const F32F64& a, const F32F64& b);
    // A fused a * b + c rounds once, so its last bit can differ from FPMul followed by FPAdd.
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value,
                                 const F32F64& max_value);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    // With both flags set the magnitude is taken first and then negated, so 3.0 and -3.0 both give
    // -3.0.
    [[nodiscard]] F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    // Rounds toward zero: -1.5 gives -1, where FPFloor gives -2.
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    // Splits a value into a significand of magnitude 0.5 up to 1 and a power of two: 8.0 is 0.5
    // times 2 to the 4th, so the parts are 0.5 and 4.
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    // The exponent can be negative although the type is U32: 0.25 is 0.5 times 2 to the -1, so the
    // result must be read as signed.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exponent);
    // The op operand is a mask with one bit per class of float, so several classes can be tested
    // at once.
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    [[nodiscard]] F32F64 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    // The middle one of three: 7, 1 and 3 give 3.
    [[nodiscard]] F32F64 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);

    // With a NaN operand an ordered comparison is false and an unordered one true. The negation of
    // an ordered FPLessThan is therefore the unordered FPGreaterThanEqual.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // By default a NaN operand gives false here, unlike != in C++; pass ordered = false for the
    // C++ meaning.
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integers.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    // Yields the sum and the carry together, hence the untyped result: 0xFFFFFFFF plus 1 gives sum
    // 0 and carry 1.
    [[nodiscard]] Value IAddCarry(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    // The low half of a product is the same for either sign, so IMul needs no flag, but the high
    // half differs: 0xFFFFFFFF squared has 0xFFFFFFFE there when unsigned and 0 when signed.
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Fills with the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the logical shift
    // gives 0x08000000.
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    // Overwrites count bits from offset up with the low bits of insert: base 0xFFFF, insert 0x5,
    // offset 4 and count 4 give 0xFF5F.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert,
                                        const U32& offset, const U32& count);
    // Sign extension starts at the field's top bit: 0xF0 with offset 4 and count 4 gives 0xF
    // unsigned and 0xFFFFFFFF signed.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    [[nodiscard]] U32 MaskedBitCount(const U32& mask, const U32& base, bool high_half);
    // For a negative number the signed search finds the highest bit that differs from the sign: -5
    // ends in 1011, so the answer is 2.
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    // Expects min not to exceed max.
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Equality needs no sign flag, since equal bits are equal under either reading.
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    // The flag has no default, so callers must decide: 0xFFFFFFFF is less than 1 when signed and
    // greater when unsigned.
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // There is no short circuit as with || in C++: both operands are already computed values.
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalNot(const U1& value);

    // Conversions.
    [[nodiscard]] U32U64 ConvertFToS(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToU(size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // The source width has to be passed because the value is untyped; it must agree with the
    // value's real width.
    [[nodiscard]] F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                                     const Value& value);
    // Widening fills with zeros and SConvert with the sign: 0xFF from 8 to 32 bits gives
    // 0x000000FF here and 0xFFFFFFFF there.
    [[nodiscard]] U8U16U32U64 UConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] U8U16U32U64 SConvert(size_t result_bitsize, const U8U16U32U64& value);
    [[nodiscard]] F16F32F64 FPConvert(size_t result_bitsize, const F16F32F64& value);

    // Images; info travels in the flags.
    [[nodiscard]] Value ImageHandle(const Value& low, const Value& high);
    [[nodiscard]] Value ImageSampleRaw(const Value& handle, const Value& address1,
                                       const Value& address2, const Value& address3,
                                       const Value& address4, const Value& lod_clamp,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    // The level is given outright, so no screen-space derivatives are needed; the implicit form
    // derives the level from them and adds the bias.
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    // The offset comes before dref here, but after it in the two Dref sampling methods.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords,
                                        const Value& value, bool is_signed, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords,
                                        const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords,
                                      const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords,
                                       const Value& value, TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords,
                                            const Value& value, TextureInstInfo info);
    // Argument order matches the other compare-and-swap methods: new value first, expected value
    // second.
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords,
                                           const Value& value, const Value& compare,
                                           TextureInstInfo info);

    // Other.
    [[nodiscard]] F32 CubeFaceIndex(const Value& cube_coords);
    [[nodiscard]] U64 Memtime();

private:
    // The caller names the result type T, which must suit the opcode; the default, Value, leaves
    // it open.
    template <typename T = Value, typename... Args>
    T Emit(Opcode op, const Args&... args) {
        return EmitFlags<T>(op, 0, args...);
    }
    template <typename T = Value, typename... Args>
    T EmitFlags(Opcode op, u32 flags, const Args&... args) {
        // The braces keep the arguments in call order, so their positions become operand indices.
        // The insertion point itself does not move.
        const auto it = block->PrependNewInst(insertion_point, op, {Value{args}...}, flags);
        // The result points at the instruction and is no copy of it, so it is usable only while
        // that instruction exists.
        return T{Value{&*it}};
    }
};

// A specialisation must be declared before its first use, or the compiler would instantiate the
// general template for that type instead.
template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg);
template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg);
template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, const U64& wrap, bool is_gds);
template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, const U64& wrap, bool is_gds);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);
// Unlike the F32 and F16 pairs, this one has no reverse; INotEqual against zero turns a U32 into a
// U1.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);

} // namespace Shader::IR
