/*
 * Turns typed calls into intermediate representation instructions: a method picks an opcode, from
 * its operands' types or from sign, width and count arguments where there is a choice, and hands
 * it to Emit, or to EmitFlags when a flag word travels along. Immediates are wrapped in a Value
 * without emitting anything. Much of the choice is arithmetic on the opcode table, where 64-bit,
 * unsigned, unordered and multi-dword forms sit at fixed distances from a base entry, so
 * reordering that table breaks the helpers here. Operand types rejected by a check end in
 * UNREACHABLE_MSG. Methods built from other methods emit in call order.
 */
#include "shader_recompiler/ir/ir_emitter.h"

#include <array>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {
namespace {

// Most callers derive the opcode from the first operand alone, so a second operand of another type
// would be read at the wrong width or kind without this check.
void CheckSameType(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

// Comparing b and c with a is enough: if both equal a, they also equal each other.
void CheckSameType(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

// Used by the four-element CompositeConstruct, whose opcode is chosen from the first element only.
void CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}

// The 32-bit opcode of an F32 operand, the next one (its 64-bit twin) of an F64.
Opcode ByFloatWidth(Opcode op32, const Value& value,
                    std::source_location location = std::source_location::current()) {
    // The step of one entry is not verified here, unlike in ByIntWidth, so an opcode may be passed
    // in only if its F64 form directly follows its F32 form in the table. The location default is
    // evaluated at the call site, so an error names the emitter method and not this helper.
    switch (value.Type()) {
    case Type::F32:
        return op32;
    case Type::F64:
        return static_cast<Opcode>(static_cast<u32>(op32) + 1);
    default:
        ThrowInvalidType(value.Type(), location);
    }
}

// The same for U32 and U64 operands.
Opcode ByIntWidth(Opcode op32, const Value& value,
                  std::source_location location = std::source_location::current()) {
    // The type must be exactly U32 or U64; U1, U8, U16 and the float types end in
    // ThrowInvalidType. Callers that also choose between signed and unsigned do so first and pass
    // the chosen 32-bit opcode, since only the width step is made here.
    switch (value.Type()) {
    case Type::U32:
        return op32;
    case Type::U64: {
        // Not every 32-bit operation has a 64-bit neighbour in the table.
        const Opcode op64 = static_cast<Opcode>(static_cast<u32>(op32) + 1);
        // The neighbour is checked by the end of its name. If a 32-bit entry is followed by an
        // unrelated one, a U64 operand stops here instead of silently emitting that other
        // operation.
        ASSERT_MSG(NameOf(op64).ends_with("64"), "{} has no 64-bit form", op32);
        return op64;
    }
    default:
        ThrowInvalidType(value.Type(), location);
    }
}

// Comparison families lie as (32, 64) pairs: the ordered/signed pair first,
// then the unordered/unsigned one.
Opcode ComparisonOpcode(Opcode first, bool second_pair, bool wide) {
    // The four entries of a family are therefore base, base + 1 for 64 bits, base + 2 for the
    // second pair and base + 3 for both. An unsigned U64 less-than, for example, starts at
    // SLessThan32 and lands 2 + 1 = 3 entries further on.
    return static_cast<Opcode>(static_cast<u32>(first) + (second_pair ? 2 : 0) + (wide ? 1 : 0));
}

} // namespace

// Callers rely on control not coming back: CompositeExtract, for instance, reads the optional
// shape right after this call would have been made for an empty one. The type is printed as its
// number, next to the function and line held in location.
void ThrowInvalidType(Type type, std::source_location location) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", static_cast<u32>(type),
                    location.function_name(), location.line());
}

// The immediate makers only wrap a constant, so they are const and add no instruction. The type of
// the C++ argument decides the type of the Value, which is why each overload takes an exact type.
U1 IREmitter::Imm1(bool value) const {
    return U1{Value{value}};
}

U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}

U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}

U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}

// Integer values carry no sign in their type; signedness lies in the opcode that reads them. The
// bits are kept as they are, so -1 becomes the U32 0xFFFFFFFF and a signed opcode can read it back
// as -1.
U32 IREmitter::Imm32(s32 value) const {
    return U32{Value{static_cast<u32>(value)}};
}

// Yields an F32 value and not its bit pattern: Imm32(1.0f) and Imm32(0x3F800000u) have the same
// bits but different types, and CheckSameType treats them as a mismatch.
F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}

// Keeps the two's complement bits as the 32-bit overload does, so -1 becomes sixteen F digits in
// hexadecimal.
U64 IREmitter::Imm64(s64 value) const {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// Control, barriers and debugging

U1 IREmitter::ConditionRef(const U1& value) {
    return Emit<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Emit(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Emit(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Emit(Opcode::Discard);
}

// The condition becomes an operand of a separate opcode, so the unconditional overload needs no
// constant true operand.
void IREmitter::Discard(const U1& cond) {
    Emit(Opcode::DiscardCond, cond);
}

// The argument goes into the flag word as 1 or 0 and not into an operand, so it has to be known
// when the instruction is built; a computed U1 cannot be passed.
void IREmitter::Barrier(bool value) {
    EmitFlags(Opcode::Barrier, value ? 1u : 0u);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Emit(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Emit(Opcode::DeviceMemoryBarrier);
}

void IREmitter::EmitVertex() {
    Emit(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Emit(Opcode::EmitPrimitive);
}

// The instruction has a fixed number of operands, the format and four slots, so shorter argument
// lists are padded and the real count is stored in the flags. More than four arguments fail the
// assertion, although the vector's inline capacity is five.
void IREmitter::DebugPrint(const char* format,
                           boost::container::small_vector<Value, 5> format_args) {
    constexpr size_t kMaxArgs = 4;
    ASSERT_MSG(format_args.size() <= kMaxArgs, "DebugPrint only supports up to {} format args",
               kMaxArgs);
    std::array<Value, kMaxArgs> slots;
    for (size_t i = 0; i < kMaxArgs; ++i) {
        // Each unused slot gets a Void instruction of its own, emitted before the DebugPrint that
        // refers to it. With two arguments, slots 0 and 1 hold them, slots 2 and 3 hold Voids, and
        // the flag word is 2, which tells a reader where the real arguments end.
        slots[i] = i < format_args.size() ? format_args[i] : Emit(Opcode::Void);
    }
    EmitFlags(Opcode::DebugPrint, static_cast<u32>(format_args.size()), Value{format}, slots[0],
              slots[1], slots[2], slots[3]);
}

// Guest registers and variables

U32 IREmitter::GetUserData(ScalarReg reg) {
    // User data is addressed by scalar register, so it shares the bound of the scalar register
    // file; an index equal to NumScalarRegs is already out of range.
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Emit<U32>(Opcode::GetUserData, Value{reg});
}

// Registers are read as raw U32 here, and the F32 form is layered on top, so a single opcode
// covers register reads whatever type the caller wants.
template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Emit<U32>(Opcode::GetScalarRegister, Value{reg});
}

// Goes through the U32 read, which also does the range check, and reinterprets the bits. This is a
// bit cast and not a numeric conversion: 0x3F800000 comes back as 1.0.
template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg) {
    return BitCast<F32, U32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    return Emit<U32>(Opcode::GetVectorRegister, Value{reg});
}

// Mirrors the scalar version: the U32 read checks the index, and the bit cast adds a second
// instruction that leaves the bits unchanged.
template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg) {
    return BitCast<F32, U32>(GetVectorReg<U32>(reg));
}

// Normalises to U32 before writing, which keeps register contents untyped: a value written as F32
// can be read as U32 and the other way round without loss. An F32 costs an extra bit cast, emitted
// ahead of the write.
void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Emit(Opcode::SetScalarRegister, Value{reg}, bits);
}

// Follows the same U32-only rule as SetScalarReg but checks against the size of the vector
// register file, which is a separate index space.
void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Emit(Opcode::SetVectorRegister, Value{reg}, bits);
}

// Unlike the scalar and vector registers, a virtual register is not forced to U32. The result is
// an untyped Value, so the caller has to know which type was stored.
Value IREmitter::GetVirtualReg(VirtualReg reg) {
    return Emit(Opcode::GetVirtualRegister, Value{reg});
}

// Stores the value with whatever type it has and adds no bit cast; a reader expecting another type
// must convert for itself.
void IREmitter::SetVirtualReg(VirtualReg reg, const Value& value) {
    Emit(Opcode::SetVirtualRegister, Value{reg}, value);
}

// The id travels as a U32 immediate operand, so a get and a set refer to the same variable exactly
// when their ids are equal.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Emit<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Emit(Opcode::SetGotoVariable, Imm32(id), value);
}

// Hardware state

U1 IREmitter::GetScc() {
    return Emit<U1>(Opcode::GetScc);
}

// The execution mask is handled as a single U1 and not as a 64-bit mask, which is why Condition
// can negate it directly and DataAppend can pass it as a predicate.
U1 IREmitter::GetExec() {
    return Emit<U1>(Opcode::GetExec);
}

// VCC is kept as two U32 halves with separate opcodes; code that needs the full 64 bits has to
// join them, as Condition does for Vccnz.
U32 IREmitter::GetVccLo() {
    return Emit<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Emit<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return Emit<U32>(Opcode::GetM0);
}

void IREmitter::SetScc(const U1& value) {
    Emit(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    Emit(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    Emit(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Emit(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    Emit(Opcode::SetM0, value);
}

// Inside the class the plain name Condition means this method, hence the IR:: qualifier on the
// enum. False and True give immediates and emit nothing, while the other cases emit reads of the
// hardware state at the current position, so later writes to SCC, VCC or EXEC do not change a
// result already obtained.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        // Built by recursion from the opposite case, so the two VCC conditions cannot drift apart;
        // it costs one extra LogicalNot.
        return LogicalNot(Condition(IR::Condition::Vccnz));
    case IR::Condition::Vccnz: {
        // The halves are read into named locals because C++ leaves the order of evaluating
        // function arguments open; this fixes the order of the two emitted reads.
        const U32 low = GetVccLo();
        const U32 high = GetVccHi();
        // The low half goes in first, the two words become one U64, and InverseBallot turns that
        // mask into a U1 for the current invocation. The result is thus a per-lane bit and not a
        // test of the whole mask against zero.
        return InverseBallot(PackUint2x32(CompositeConstruct(low, high)));
    }
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    // The switch has no default label, so a compiler can warn when an enumerator is added without
    // a case; a value outside the enum ends here.
    UNREACHABLE();
}

// Attributes, tessellation and patch constants

F32 IREmitter::GetAttribute(Attribute attribute, u32 comp, u32 index) {
    return Emit<F32>(Opcode::GetAttribute, Value{attribute}, Imm32(comp), Imm32(index));
}

// Takes no component, unlike the F32 and U32 reads, so its second operand is the index and not the
// component. Code reading operands by position must tell the opcodes apart.
U1 IREmitter::GetAttributeU1(Attribute attribute, u32 index) {
    return Emit<U1>(Opcode::GetAttributeU1, Value{attribute}, Imm32(index));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, u32 comp) {
    return Emit<U32>(Opcode::GetAttributeU32, Value{attribute}, Imm32(comp));
}

// The operand order is attribute, value, component: the value sits where GetAttribute has its
// component, so the two instructions cannot be decoded by the same operand positions.
void IREmitter::SetAttribute(Attribute attribute, const F32& value, u32 comp) {
    Emit(Opcode::SetAttribute, Value{attribute}, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& a, const U32& b, const U32& c) {
    return Emit<F32>(Opcode::GetTessGenericAttribute, a, b, c);
}

// The value comes first and the two U32 operands after it; the matching read takes three U32
// operands and no value.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& a, const U32& b) {
    Emit(Opcode::SetTcsGenericAttribute, value, a, b);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& a, const U32& b, const U32& c) {
    return Emit<F32>(Opcode::ReadTcsGenericOuputAttribute, a, b, c);
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Emit<U32>(Opcode::GetPcLo, value);
}

F32 IREmitter::GetPatch(Patch patch) {
    return Emit<F32>(Opcode::GetPatch, Value{patch});
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Emit(Opcode::SetPatch, Value{patch}, value);
}

// Shared memory

Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        return EmitFlags(Opcode::LoadSharedU16, is_gds, offset);
    case 32:
        return EmitFlags(Opcode::LoadSharedU32, is_gds, offset);
    case 64:
        return EmitFlags(Opcode::LoadSharedU64, is_gds, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The emitted operands are offset and then value, the reverse of the parameters, so that the
// offset is the first operand in loads and stores alike. The opcode follows bit_size alone, so the
// caller must pass a value of that width.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        EmitFlags(Opcode::WriteSharedU16, is_gds, offset, value);
        break;
    case 32:
        EmitFlags(Opcode::WriteSharedU32, is_gds, offset, value);
        break;
    case 64:
        EmitFlags(Opcode::WriteSharedU64, is_gds, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The type of data decides between the 32-bit and the 64-bit opcode, while the address stays U32
// in both. The result has the union type U32U64 because its width is known only from data.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicIAdd32, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicISub32, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // Two independent choices are made in order: the sign picks the base opcode, then ByIntWidth
    // steps to the 64-bit form. For unsigned U64 data that is SharedAtomicUMin32 and then the
    // entry after it.
    const Opcode op = is_signed ? Opcode::SharedAtomicSMin32 : Opcode::SharedAtomicUMin32;
    return EmitFlags<U32U64>(ByIntWidth(op, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op = is_signed ? Opcode::SharedAtomicSMax32 : Opcode::SharedAtomicUMax32;
    return EmitFlags<U32U64>(ByIntWidth(op, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicAnd32, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicOr32, data), is_gds, address, data);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicXor32, data), is_gds, address, data);
}

// The width is taken from value, and compare is passed on after it. Keep this order of new value
// before comparand: both have the same type, so swapping them would not be caught by any check.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                      const U32U64& compare, bool is_gds) {
    return EmitFlags<U32U64>(ByIntWidth(Opcode::SharedAtomicCmpSwap32, value), is_gds, address,
                             value, compare);
}

// Increment and decrement are templates with one specialisation per width, so the opcode is named
// directly and the result type is fixed at compile time without ByIntWidth.
template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, const U32& wrap, bool is_gds) {
    return EmitFlags<U32>(Opcode::SharedAtomicInc32, is_gds, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, const U64& wrap, bool is_gds) {
    return EmitFlags<U64>(Opcode::SharedAtomicInc64, is_gds, address, wrap);
}

template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, const U32& wrap, bool is_gds) {
    return EmitFlags<U32>(Opcode::SharedAtomicDec32, is_gds, address, wrap);
}

template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, const U64& wrap, bool is_gds) {
    return EmitFlags<U64>(Opcode::SharedAtomicDec64, is_gds, address, wrap);
}

// Constant and buffer memory

namespace {

// Relies on the forms for one to four dwords lying next to each other. A count of 3 gives op1 + 2;
// a count of 0 would step back to the entry before the family, and 5 would run into the one after
// it, so both are refused first.
Opcode ByDwordCount(Opcode op1, int num_dwords) {
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    return static_cast<Opcode>(static_cast<u32>(op1) + static_cast<u32>(num_dwords - 1));
}

} // namespace

// Takes no instruction info and therefore emits no flag word, unlike the buffer reads below.
U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Emit<U32>(Opcode::ReadConst, base, offset);
}

// info.raw moves all the bit-fields of BufferInstInfo as one u32, and a reader gets them back
// through the same union. With fields allocated from the low bit up, offen set and an offset of 16
// give 2 + 16 * 4 = 66, or 0x42.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return EmitFlags<U32>(Opcode::ReadConstBuffer, info.raw, handle, index);
}

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U8>(Opcode::LoadBufferU8, info.raw, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U16>(Opcode::LoadBufferU16, info.raw, handle, address);
}

// The result is a scalar for one dword and a vector otherwise, so it is returned as an untyped
// Value. A count outside 1 to 4 is stopped in ByDwordCount before anything is emitted.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    return EmitFlags(ByDwordCount(Opcode::LoadBufferU32, num_dwords), info.raw, handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U64>(Opcode::LoadBufferU64, info.raw, handle, address);
}

Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    return EmitFlags(ByDwordCount(Opcode::LoadBufferF32, num_dwords), info.raw, handle, address);
}

// There is one opcode whatever the format, so no dword count is taken; the dfmt and nfmt fields
// travel inside info.raw with the other flags.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::LoadBufferFormatF32, info.raw, handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    EmitFlags(Opcode::StoreBufferU8, info.raw, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    EmitFlags(Opcode::StoreBufferU16, info.raw, handle, address, data);
}

// The opcode depends on num_dwords and not on the type of data, so the caller has to keep the two
// in step: a count of 2 goes with a two-element vector. Data is the last operand, after the handle
// and address that loads also have.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    EmitFlags(ByDwordCount(Opcode::StoreBufferU32, num_dwords), info.raw, handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    EmitFlags(Opcode::StoreBufferU64, info.raw, handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    EmitFlags(ByDwordCount(Opcode::StoreBufferF32, num_dwords), info.raw, handle, address, data);
}

// As with the formatted load, the flag word carries the format fields and no count is passed.
void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    EmitFlags(Opcode::StoreBufferFormatF32, info.raw, handle, address, data);
}

// Buffer atomics

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(ByIntWidth(Opcode::BufferAtomicIAdd32, value), info.raw, handle, address,
                     value);
}

Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicISub32, info.raw, handle, address, value);
}

// The sign selects the base opcode and the type of value then selects the width. The sign matters
// because 0xFFFFFFFF is the smallest of the pair 0xFFFFFFFF and 1 when signed, and the largest
// when unsigned.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = is_signed ? Opcode::BufferAtomicSMin32 : Opcode::BufferAtomicUMin32;
    return EmitFlags(ByIntWidth(op, value), info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = is_signed ? Opcode::BufferAtomicSMax32 : Opcode::BufferAtomicUMax32;
    return EmitFlags(ByIntWidth(op, value), info.raw, handle, address, value);
}

// Float minimum and maximum have opcodes of their own, as the untyped parameters cannot tell a
// float operation from an integer one.
Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFMin32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFMax32, info.raw, handle, address, value);
}

// The last operand is a wrap limit and not an amount to add, and it is typed U32 to match the
// 32-bit opcode.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const U32& wrap,
                                 BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicInc32, info.raw, handle, address, wrap);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const U32& wrap,
                                 BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicDec32, info.raw, handle, address, wrap);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicAnd32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicOr32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicXor32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicSwap32, info.raw, handle, address, value);
}

// The new value precedes the comparand, the same order as in SharedAtomicCmpSwap and
// ImageAtomicCmpSwap, so one convention serves all three kinds of memory.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                     const Value& value, const Value& compare,
                                     BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicCmpSwap32, info.raw, handle, address, value, compare);
}

// Has the same operands in the same order as the integer form; only the opcode says that they are
// to be compared as floats.
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                      const Value& value, const Value& compare,
                                      BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFCmpSwap32, info.raw, handle, address, value, compare);
}

// Append and consume counters, lanes and ballots

U32 IREmitter::DataAppend(const U32& counter) {
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataAppend, counter, exec);
}

// Pairs with DataAppend and takes EXEC in the same way; the two differ only in the opcode.
U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataConsume, counter, exec);
}

U32 IREmitter::LaneId() {
    return Emit<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return Emit<U32>(Opcode::WarpId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return Emit<U32>(Opcode::QuadBroadcast, value, index);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Emit<U32>(Opcode::Shuffle, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Emit<U32>(Opcode::ShuffleXor, value, mask);
}

// The predicate is an explicit U1 given by the caller; unlike DataAppend, this method does not
// fetch EXEC by itself.
U32 IREmitter::ReadFirstLane(const U32& value, const U1& predicate) {
    return Emit<U32>(Opcode::ReadFirstLane, value, predicate);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Emit<U32>(Opcode::ReadLane, value, lane);
}

// Does not change value in place: the result is a new U32, and the caller must use or store that
// result for the write to have an effect. The operand order is old value, value written, lane.
U32 IREmitter::WriteLane(const U32& value, const U32& written, const U32& lane) {
    return Emit<U32>(Opcode::WriteLane, value, written, lane);
}

// Collects one bit per invocation into a 64-bit mask; InverseBallot goes the other way, from a
// mask to the bit of the current invocation.
U64 IREmitter::Ballot(const U1& bit) {
    return Emit<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Emit<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::InverseBallot(const U64& mask) {
    return Emit<U1>(Opcode::InverseBallot, mask);
}

U1 IREmitter::GroupAny(const U1& bit) {
    return Emit<U1>(Opcode::GroupAny, bit);
}

// Selection and bit casts

Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSameType(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return Emit(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Emit(Opcode::SelectU32, condition, true_value, false_value);
    case Type::U64:
        return Emit(Opcode::SelectU64, condition, true_value, false_value);
    case Type::F32:
        return Emit(Opcode::SelectF32, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// Reinterprets without converting: 1.0 becomes 0x3F800000 and not 1. Use ConvertFToU or
// ConvertFToS for the numeric value.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return Emit<U32>(Opcode::BitCastU32F32, value);
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Emit<F32>(Opcode::BitCastF32U32, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Emit<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Emit<F16>(Opcode::BitCastF16U16, value);
}

// Widens a boolean by selection, giving 1 for true and 0 for false. Both constants must be U32 for
// Select to accept them, and its untyped result is wrapped back into a U32.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}

// Composites

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    CheckSameType(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Emit(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Emit(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Only U32 and F32 scalars are accepted; a vector and a scalar cannot be combined this way because
// all three types must agree.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSameType(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    CheckSameType(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Lets callers build from a list whose length is known only at run time. Two to four values go to
// the overloads above, which check the types; other lengths are logged and then given a usable
// result instead of stopping.
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        break;
    }
    LOG_WARNING("Render.Recompiler", "Composite construct with {} elements: clamped",
                values.size());
    // With no element there is no type to follow, so the fallback is a U32 zero, even if the
    // caller was collecting floats.
    if (values.empty()) {
        return Imm32(0u);
    }
    // A single value is returned as the scalar it is. No one-element vector type exists here, so a
    // later CompositeExtract on this result would be rejected.
    if (values.size() == 1) {
        return values[0];
    }
    // Only lists of five or more reach this line, so indices 0 to 3 exist. The first four are kept
    // and the rest dropped.
    return CompositeConstruct(values[0], values[1], values[2], values[3]);
}

namespace {

// Keeps the three opcodes and the element count of a vector type together, so that extract, insert
// and shuffle agree on the types and bounds they support. A new vector type needs one new case in
// ShapeOf.
struct VectorShape {
    Opcode extract;
    Opcode insert;
    Opcode shuffle;
    // Serves as the exclusive upper bound of an element index and, in ShuffleOpcode, as the
    // required number of shuffle indices.
    size_t elements;
};

// Extract, insert and shuffle opcodes of a vector type; empty for other types.
std::optional<VectorShape> ShapeOf(Type type) {
    switch (type) {
    case Type::U32x2:
        return VectorShape{Opcode::CompositeExtractU32x2, Opcode::CompositeInsertU32x2,
                           Opcode::CompositeShuffleU32x2, 2};
    case Type::U32x3:
        return VectorShape{Opcode::CompositeExtractU32x3, Opcode::CompositeInsertU32x3,
                           Opcode::CompositeShuffleU32x3, 3};
    case Type::U32x4:
        return VectorShape{Opcode::CompositeExtractU32x4, Opcode::CompositeInsertU32x4,
                           Opcode::CompositeShuffleU32x4, 4};
    case Type::F32x2:
        return VectorShape{Opcode::CompositeExtractF32x2, Opcode::CompositeInsertF32x2,
                           Opcode::CompositeShuffleF32x2, 2};
    case Type::F32x3:
        return VectorShape{Opcode::CompositeExtractF32x3, Opcode::CompositeInsertF32x3,
                           Opcode::CompositeShuffleF32x3, 3};
    case Type::F32x4:
        return VectorShape{Opcode::CompositeExtractF32x4, Opcode::CompositeInsertF32x4,
                           Opcode::CompositeShuffleF32x4, 4};
    default:
        return std::nullopt;
    }
}

} // namespace

// Checks the type before the index, because the bound depends on the type: element 2 is valid for
// a three-element vector and out of bounds for a two-element one.
Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto shape = ShapeOf(vector.Type());
    if (!shape) {
        ThrowInvalidType(vector.Type());
    }
    if (element >= shape->elements) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    // The cast is needed: a size_t could convert equally well to the u32, s32 and f32 overloads of
    // Imm32, and the call would be ambiguous.
    return Emit(shape->extract, vector, Imm32(static_cast<u32>(element)));
}

// Yields a new vector with one element replaced and leaves the original value as it was. The
// operands are vector, object and index; the caller must supply an object of the vector's element
// type.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const auto shape = ShapeOf(vector.Type());
    if (!shape) {
        ThrowInvalidType(vector.Type());
    }
    if (element >= shape->elements) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return Emit(shape->insert, vector, object, Imm32(static_cast<u32>(element)));
}

namespace {

// The shuffle opcode for vectors of the given type with `count` indices.
Opcode ShuffleOpcode(Type type, size_t count,
                     std::source_location location = std::source_location::current()) {
    // The number of indices has to equal the element count of the inputs, so the result always has
    // the same type as each input. Two indices on a three-element vector are refused, and the
    // error is reported at the calling method.
    const auto shape = ShapeOf(type);
    if (!shape || shape->elements != count) {
        ThrowInvalidType(type, location);
    }
    return shape->shuffle;
}

} // namespace

// Indices run over both inputs laid end to end, hence the bound of 4 for two vectors of two.
// Elements 0 and 1 are from vector1, 2 and 3 from vector2: a = 1 and b = 2 give the last element
// of vector1 and the first of vector2.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a,
                                  size_t b) {
    CheckSameType(vector1, vector2);
    if (a >= 4 || b >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", a, b);
    }
    const Opcode op = ShuffleOpcode(vector1.Type(), 2);
    return Emit(op, vector1, vector2, Imm32(static_cast<u32>(a)), Imm32(static_cast<u32>(b)));
}

// Two vectors of three give six positions, and index 3 is the first element of vector2. The
// indices are checked before the type, so a wrong index is reported first when both are wrong.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c) {
    CheckSameType(vector1, vector2);
    if (a >= 6 || b >= 6 || c >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", a, b, c);
    }
    const Opcode op = ShuffleOpcode(vector1.Type(), 3);
    return Emit(op, vector1, vector2, Imm32(static_cast<u32>(a)), Imm32(static_cast<u32>(b)),
                Imm32(static_cast<u32>(c)));
}

// Here the positions run from 0 to 7, with 4 as the first element of vector2; the indices 0, 1, 4,
// 5 join the first halves of the two inputs.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c, size_t d) {
    CheckSameType(vector1, vector2);
    if (a >= 8 || b >= 8 || c >= 8 || d >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", a, b, c, d);
    }
    const Opcode op = ShuffleOpcode(vector1.Type(), 4);
    return Emit(op, vector1, vector2, Imm32(static_cast<u32>(a)), Imm32(static_cast<u32>(b)),
                Imm32(static_cast<u32>(c)), Imm32(static_cast<u32>(d)));
}

// Packing with a fixed layout

U64 IREmitter::PackUint2x32(const Value& vector) {
    return Emit<U64>(Opcode::PackUint2x32, vector);
}

Value IREmitter::UnpackUint2x32(const U64& value) {
    return Emit(Opcode::UnpackUint2x32, value);
}

// Joins two words into an F64 by their bits; the words are halves of the encoding and not two
// numbers to be converted.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Emit<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Emit(Opcode::UnpackDouble2x32, value);
}

// Packing by number format

namespace {

using AmdGpu::NumberFormat;

// One packing family: its opcode per number format, and the default taken,
// with a warning, for a format the family has no opcode of.
struct PackFamily {
    // Used only in the warning of SelectPackOpcode. A pack family and its unpack twin share the
    // name, so the message does not tell which of them was asked for.
    std::string_view name;
    Opcode unorm;
    Opcode snorm;
    Opcode uint;
    Opcode sint;
    Opcode floating;
    // Covers the unorm, snorm, uint and sint opcodes together: a family has all four or none. When
    // this is false, those fields hold Void as a filler and must not be returned.
    bool has_integer_forms;
    // At least one of the two flags has to be true, since the default in SelectPackOpcode falls
    // back on the float opcode when the integer forms are absent.
    bool has_float_form;
};

// A matching case that finds its form missing breaks out to the same fallback as an unknown
// format, so Void fillers are never chosen for the families defined below.
Opcode SelectPackOpcode(const PackFamily& family, NumberFormat format) {
    switch (format) {
    case NumberFormat::Unorm:
        if (family.has_integer_forms) {
            return family.unorm;
        }
        break;
    case NumberFormat::Snorm:
        if (family.has_integer_forms) {
            return family.snorm;
        }
        break;
    case NumberFormat::Uint:
        if (family.has_integer_forms) {
            return family.uint;
        }
        break;
    case NumberFormat::Sint:
        if (family.has_integer_forms) {
            return family.sint;
        }
        break;
    case NumberFormat::Float:
        if (family.has_float_form) {
            return family.floating;
        }
        break;
    default:
        break;
    }
    LOG_WARNING("Render.Recompiler", "Unsupported {} number format {}: used the default",
                family.name, AmdGpu::NameOf(format));
    // The default is unorm where it exists and float otherwise. Asking the 4x8 family for Float
    // thus gives the unorm opcode, and asking 10_11_11 for Uint gives the ufloat one, each with a
    // warning.
    return family.has_integer_forms ? family.unorm : family.floating;
}

// The initialisers are positional and four neighbouring fields have the same type, so the order
// unorm, snorm, uint, sint, float must be kept; a swap would still compile. This family and its
// unpack twin are the ones with both kinds of forms.
constexpr PackFamily kPack2x16{"2x16",
                               Opcode::PackUnorm2x16,
                               Opcode::PackSnorm2x16,
                               Opcode::PackUint2x16,
                               Opcode::PackSint2x16,
                               Opcode::PackHalf2x16,
                               true,
                               true};
constexpr PackFamily kUnpack2x16{"2x16",
                                 Opcode::UnpackUnorm2x16,
                                 Opcode::UnpackSnorm2x16,
                                 Opcode::UnpackUint2x16,
                                 Opcode::UnpackSint2x16,
                                 Opcode::UnpackHalf2x16,
                                 true,
                                 true};
// Has no float form: the floating slot is Void and the last flag is false, which sends a Float
// request to unorm.
constexpr PackFamily kPack4x8{"4x8",
                              Opcode::PackUnorm4x8,
                              Opcode::PackSnorm4x8,
                              Opcode::PackUint4x8,
                              Opcode::PackSint4x8,
                              Opcode::Void,
                              true,
                              false};
constexpr PackFamily kUnpack4x8{"4x8",
                                Opcode::UnpackUnorm4x8,
                                Opcode::UnpackSnorm4x8,
                                Opcode::UnpackUint4x8,
                                Opcode::UnpackSint4x8,
                                Opcode::Void,
                                true,
                                false};
constexpr PackFamily kPack2_10_10_10{"2_10_10_10",
                                     Opcode::PackUnorm2_10_10_10,
                                     Opcode::PackSnorm2_10_10_10,
                                     Opcode::PackUint2_10_10_10,
                                     Opcode::PackSint2_10_10_10,
                                     Opcode::Void,
                                     true,
                                     false};
constexpr PackFamily kUnpack2_10_10_10{"2_10_10_10",
                                       Opcode::UnpackUnorm2_10_10_10,
                                       Opcode::UnpackSnorm2_10_10_10,
                                       Opcode::UnpackUint2_10_10_10,
                                       Opcode::UnpackSint2_10_10_10,
                                       Opcode::Void,
                                       true,
                                       false};
// Only a float form exists, so any other number format is logged and then packed as ufloat.
constexpr PackFamily kPack10_11_11{"10_11_11",   Opcode::Void, Opcode::Void, Opcode::Void,
                                   Opcode::Void, Opcode::PackUfloat10_11_11, false, true};
constexpr PackFamily kUnpack10_11_11{"10_11_11",   Opcode::Void, Opcode::Void, Opcode::Void,
                                     Opcode::Void, Opcode::UnpackUfloat10_11_11, false, true};

} // namespace

// The pack methods turn a vector into one U32 and the unpack methods do the reverse with an
// untyped vector result. The format is resolved while the shader is built, so no format operand
// reaches the instruction.
U32 IREmitter::Pack2x16(NumberFormat number_format, const Value& vector) {
    return Emit<U32>(SelectPackOpcode(kPack2x16, number_format), vector);
}

Value IREmitter::Unpack2x16(NumberFormat number_format, const U32& value) {
    return Emit(SelectPackOpcode(kUnpack2x16, number_format), value);
}

U32 IREmitter::Pack4x8(NumberFormat number_format, const Value& vector) {
    return Emit<U32>(SelectPackOpcode(kPack4x8, number_format), vector);
}

Value IREmitter::Unpack4x8(NumberFormat number_format, const U32& value) {
    return Emit(SelectPackOpcode(kUnpack4x8, number_format), value);
}

U32 IREmitter::Pack10_11_11(NumberFormat number_format, const Value& vector) {
    return Emit<U32>(SelectPackOpcode(kPack10_11_11, number_format), vector);
}

Value IREmitter::Unpack10_11_11(NumberFormat number_format, const U32& value) {
    return Emit(SelectPackOpcode(kUnpack10_11_11, number_format), value);
}

// Follows the integer-only family, so a Float format here produces unorm packing after a warning.
U32 IREmitter::Pack2_10_10_10(NumberFormat number_format, const Value& vector) {
    return Emit<U32>(SelectPackOpcode(kPack2_10_10_10, number_format), vector);
}

Value IREmitter::Unpack2_10_10_10(NumberFormat number_format, const U32& value) {
    return Emit(SelectPackOpcode(kUnpack2_10_10_10, number_format), value);
}

// Floating point

F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPAdd32, a), a, b);
}

// Only the F32 form is emitted, so an F64 pair is rejected. A 64-bit difference can be made with
// FPAdd and FPNeg, which both have F64 forms.
F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Emit<F32F64>(Opcode::FPSub32, a, b);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPMul32, a), a, b);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPDiv32, a), a, b);
}

F32F64 IREmitter::FPMax(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPMax32, a), a, b);
}

F32F64 IREmitter::FPMin(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPMin32, a), a, b);
}

// All three operands must share one width, because a single opcode covers the product and the sum;
// mixed precision has to be converted with FPConvert first.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPFma32, a), a, b, c);
}

// The order is value, lower bound, upper bound. The three have the same type, so exchanged bounds
// would pass the type check.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value,
                          const F32F64& max_value) {
    CheckSameType(value, min_value, max_value);
    return Emit<F32F64>(ByFloatWidth(Opcode::FPClamp32, value), value, min_value, max_value);
}

F32F64 IREmitter::FPAbs(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPAbs32, value), value);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPNeg32, value), value);
}

// Applies source modifiers with the absolute value first, so both flags together give -|x|: 3
// becomes 3 and then -3. In the opposite order the absolute value would undo the negation. With
// neither flag the input is returned and nothing is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result = value;
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPRecip32, value), value);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPRecipSqrt32, value), value);
}

F32F64 IREmitter::FPSaturate(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPSaturate32, value), value);
}

F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPRoundEven32, value), value);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPFloor32, value), value);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPCeil32, value), value);
}

F32F64 IREmitter::FPTrunc(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPTrunc32, value), value);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPFract32, value), value);
}

// Half of a pair with FPFrexpExp: by the usual frexp convention, 8.0 splits into the significand
// 0.5 and the exponent 4. The significand keeps the width of the input.
F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    return Emit<F32F64>(ByFloatWidth(Opcode::FPFrexpSig32, value), value);
}

// The input width selects the opcode, but the exponent is a U32 for F64 inputs too. Negative
// exponents are held as two's complement bits.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Emit<U32>(ByFloatWidth(Opcode::FPFrexpExp32, value), value);
}

// Float classification returns a U1 whatever the input width. FPOrdered and FPUnordered are built
// on it.
U1 IREmitter::FPIsNan(const F32F64& value) {
    return Emit<U1>(ByFloatWidth(Opcode::FPIsNan32, value), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Emit<U1>(ByFloatWidth(Opcode::FPIsInf32, value), value);
}

// From here to FPLdexp the parameters are typed F32, so the C++ signature does the type check and
// the opcodes need no width step.
F32 IREmitter::FPSin(const F32& value) {
    return Emit<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Emit<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Emit<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Emit<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPSqrt(const F32& value) {
    return Emit<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Emit<F32>(Opcode::FPPow, x, y);
}

// The exponent is a U32 that holds the bits of an integer, such as the one returned by FPFrexpExp,
// and not a float.
F32 IREmitter::FPLdexp(const F32& value, const U32& exponent) {
    return Emit<F32>(Opcode::FPLdexp, value, exponent);
}

// op is a mask of the FloatClass bits, and the test is true if value is in one of the chosen
// classes. Both infinities together are bits 2 and 9, so 4 + 512 = 516, or 0x204. As op is a U32
// value it may be computed at run time, where FloatClassTest takes an immediate mask.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Emit<U1>(Opcode::FPCmpClass32, value, op);
}

// Only 32-bit three-operand forms exist: a 64-bit operand would otherwise be
// read as a 32-bit float.
F32F64 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Emit<F32>(Opcode::FPMinTri32, a, b, c);
}

// Equal types are checked first, so testing the first operand for F32 covers all three.
F32F64 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Emit<F32>(Opcode::FPMaxTri32, a, b, c);
}

// Gives the middle one of three values. With a value and two ordered bounds this amounts to a
// clamp, for example 7, 0 and 1 give 1.
F32F64 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Emit<F32>(Opcode::FPMedTri32, a, b, c);
}

namespace {

// Returns the opcode of a floating-point comparison family for two operands.
Opcode FloatComparison(Opcode ordered32, const Value& lhs, const Value& rhs, bool ordered,
                       std::source_location location = std::source_location::current()) {
    // Does the whole operand check for the six comparison methods, which is why they contain none
    // of their own.
    CheckSameType(lhs, rhs);
    const Type type = lhs.Type();
    if (type != Type::F32 && type != Type::F64) {
        ThrowInvalidType(type, location);
    }
    // The base must be the ordered 32-bit entry. For F64 operands with ordered false, the result
    // is base + 2 + 1.
    return ComparisonOpcode(ordered32, !ordered, type == Type::F64);
}

// The integer counterpart of FloatComparison, starting from the signed 32-bit entry. Equality does
// not come through here, as it has no signed and unsigned variants.
Opcode IntComparison(Opcode signed32, const Value& lhs, const Value& rhs, bool is_signed,
                     std::source_location location = std::source_location::current()) {
    CheckSameType(lhs, rhs);
    const Type type = lhs.Type();
    if (type != Type::U32 && type != Type::U64) {
        ThrowInvalidType(type, location);
    }
    return ComparisonOpcode(signed32, !is_signed, type == Type::U64);
}

} // namespace

// The ordered flag decides the outcome when an operand is NaN: an ordered comparison is then false
// and an unordered one true. For ordinary numbers both give the same answer.
U1 IREmitter::FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdEqual32, lhs, rhs, ordered), lhs, rhs);
}

// The flag matters most here: NaN compared with NaN is not equal in the unordered form, but false
// in the ordered one. The usual != of C++ corresponds to ordered set to false.
U1 IREmitter::FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdNotEqual32, lhs, rhs, ordered), lhs, rhs);
}

U1 IREmitter::FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdLessThan32, lhs, rhs, ordered), lhs, rhs);
}

U1 IREmitter::FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdGreaterThan32, lhs, rhs, ordered), lhs, rhs);
}

U1 IREmitter::FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdLessThanEqual32, lhs, rhs, ordered), lhs, rhs);
}

U1 IREmitter::FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    return Emit<U1>(FloatComparison(Opcode::FPOrdGreaterThanEqual32, lhs, rhs, ordered), lhs,
                    rhs);
}

// Made of two NaN tests, two negations and a LogicalAnd, five instructions in all. The named
// locals fix the emission order, which nested arguments would leave to the compiler.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_ordered = LogicalNot(FPIsNan(lhs));
    const U1 rhs_ordered = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_ordered, rhs_ordered);
}

// The exact opposite of FPOrdered, but built from the NaN tests directly, which saves the
// negations.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// Integers

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::IAdd32, a), a, b);
}

// Returns an untyped Value where IAdd returns an integer. Only the 32-bit form is emitted, so U64
// operands are refused.
Value IREmitter::IAddCarry(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    if (a.Type() != Type::U32) {
        ThrowInvalidType(a.Type());
    }
    return Emit(Opcode::IAddCarry32, a, b);
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::ISub32, a), a, b);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::IMul32, a), a, b);
}

// Unlike the low half in IMul, the high half of a product depends on the sign: 0x80000000 times 2
// has the high word 1 when unsigned and 0xFFFFFFFF when signed.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// The sign changes the quotient: 0xFFFFFFFE divided by 2 is 0x7FFFFFFF unsigned, but as -2 / 2 it
// is -1, or 0xFFFFFFFF.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Emit<U32U64>(ByIntWidth(Opcode::INeg32, value), value);
}

U32 IREmitter::IAbs(const U32& value) {
    return Emit<U32>(Opcode::IAbs32, value);
}

namespace {

// A shift by the immediate 0 is its base; a computed zero still shifts.
bool IsImmediateZeroShift(const U32& shift) {
    // IsImmediate has to be tested first, since U32() reads a constant that a computed shift does
    // not have; the short-circuit keeps that order.
    return shift.IsImmediate() && shift.U32() == 0;
}

} // namespace

// With an immediate zero the base value itself is returned and no instruction is emitted, so a
// caller must not expect a new instruction. The shift amount is U32 even for a U64 base, which is
// why the two types are not compared.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    return Emit<U32U64>(ByIntWidth(Opcode::ShiftLeftLogical32, base), base, shift);
}

U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    return Emit<U32U64>(ByIntWidth(Opcode::ShiftRightLogical32, base), base, shift);
}

// Keeps the sign, where ShiftRightLogical fills with zeros: 0x80000000 shifted right by 4 gives
// 0xF8000000 here and 0x08000000 there.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    return Emit<U32U64>(ByIntWidth(Opcode::ShiftRightArithmetic32, base), base, shift);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::BitwiseAnd32, a), a, b);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::BitwiseOr32, a), a, b);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Emit<U32U64>(ByIntWidth(Opcode::BitwiseXor32, a), a, b);
}

// The base and the inserted bits share one width, but offset and count are U32 in both forms and
// are therefore left out of the type check. Inserting 0xF at offset 4 with count 4 into 0 gives
// 0xF0.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    CheckSameType(base, insert);
    return Emit<U32U64>(ByIntWidth(Opcode::BitFieldInsert32, base), base, insert, offset, count);
}

// The sign decides how the field is widened to 32 bits: the field 0xF of 0xF0, at offset 4 with
// count 4, becomes 0xF unsigned and 0xFFFFFFFF signed.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base,
                     offset, count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Emit<U32>(Opcode::BitReverse32, value);
}

// The count is a U32 for U64 inputs as well; the input width affects only the opcode.
U32 IREmitter::BitCount(const U32U64& value) {
    return Emit<U32>(ByIntWidth(Opcode::BitCount32, value), value);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Emit<U32U64>(ByIntWidth(Opcode::BitwiseNot32, value), value);
}

// The half is a build-time choice but is passed as a U1 immediate operand and not as a flag word,
// so it appears as the third operand.
U32 IREmitter::MaskedBitCount(const U32& mask, const U32& base, bool high_half) {
    return Emit<U32>(Opcode::MaskedBitCount32, mask, base, Imm1(high_half));
}

// Only a 32-bit signed form is offered, while FindUMsb and FindILsb also take U64.
U32 IREmitter::FindSMsb(const U32& value) {
    return Emit<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Emit<U32>(ByIntWidth(Opcode::FindUMsb32, value), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Emit<U32>(ByIntWidth(Opcode::FindILsb32, value), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMin32, a, b);
}

// Emits nothing itself and only routes to the signed or unsigned method. For 0xFFFFFFFF and 1 the
// signed minimum is 0xFFFFFFFF, read as -1, and the unsigned one is 1.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}

U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMedTri32, a, b, c);
}

// The middle value depends on the sign: of 0xFFFFFFFF, 0 and 5 it is 0 when signed, with the first
// read as -1, and 5 when unsigned.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}

// The bounds follow the value as lower and then upper, the same order as in FPClamp.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Emit<U32>(Opcode::SClamp32, value, min, max);
}

U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Emit<U32>(Opcode::UClamp32, value, min, max);
}

// Needs no sign argument, as equal bits mean equal integers under either reading.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Emit<U1>(ByIntWidth(Opcode::IEqual32, lhs), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Emit<U1>(ByIntWidth(Opcode::INotEqual32, lhs), lhs, rhs);
}

// The type check and the choice among four opcodes happen in IntComparison. The sign decides the
// result for large values: 0xFFFFFFFF is less than 1 only when signed.
U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    return Emit<U1>(IntComparison(Opcode::SLessThan32, lhs, rhs, is_signed), lhs, rhs);
}

U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    return Emit<U1>(IntComparison(Opcode::SLessThanEqual32, lhs, rhs, is_signed), lhs, rhs);
}

U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    return Emit<U1>(IntComparison(Opcode::SGreaterThan32, lhs, rhs, is_signed), lhs, rhs);
}

U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    return Emit<U1>(IntComparison(Opcode::SGreaterThanEqual32, lhs, rhs, is_signed), lhs, rhs);
}

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Emit<U1>(Opcode::LogicalNot, value);
}

// Conversions

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Emit<U32>(Opcode::ConvertS32F32, value);
    case Type::F64:
        return Emit<U32>(Opcode::ConvertS32F64, value);
    default:
        ThrowInvalidType(value.Type());
    }
}

// Narrower than the signed conversion: only an F32 source is supported, so an F64 must go through
// FPConvert to 32 bits first.
U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    if (value.Type() != Type::F32) {
        ThrowInvalidType(value.Type());
    }
    return Emit<U32>(Opcode::ConvertU32F32, value);
}

// The supported sources differ by sign, so an F64 passes with is_signed true and is rejected
// without it.
U32U64 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// The caller states the source width, and it alone is checked; value is untyped and its own type
// is not compared with src_bitsize. Only 32-bit sources are supported.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Emit<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Emit<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Also takes a 16-bit source for an F32 result, which the signed version does not; a signed 16-bit
// value can be widened with SConvert and then converted.
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Emit<F32>(Opcode::ConvertF32U32, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Emit<F32>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Emit<F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Only the listed pairs exist, and each has U32 on one side. Going from U16 to U64 therefore takes
// two calls, first to 32 bits and then to 64. Asking for the width the value already has is
// rejected too and does not return it unchanged.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 8 && type == Type::U32) {
        return Emit<U8>(Opcode::ConvertU8U32, value);
    }
    if (result_bitsize == 16 && type == Type::U32) {
        return Emit<U16>(Opcode::ConvertU16U32, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Emit<U32>(Opcode::ConvertU32U16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Emit<U32>(Opcode::ConvertU32U8, value);
    }
    if (result_bitsize == 64 && type == Type::U32) {
        return Emit<U64>(Opcode::ConvertU64U32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Widens with the sign bit: the U16 value 0x8000 becomes 0xFFFF8000 here and 0x00008000 through
// UConvert. Only widening to 32 bits is offered.
U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U16) {
        return Emit<U32>(Opcode::ConvertS32S16, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Emit<U32>(Opcode::ConvertS32S8, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// F32 is on one side of every supported pair, so F16 to F64 or back has to pass through F32 in two
// calls. A conversion to the same width is refused.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const Type type = value.Type();
    if (result_bitsize == 16 && type == Type::F32) {
        return Emit<F16>(Opcode::ConvertF16F32, value);
    }
    if (result_bitsize == 32 && type == Type::F64) {
        return Emit<F32>(Opcode::ConvertF32F64, value);
    }
    if (result_bitsize == 32 && type == Type::F16) {
        return Emit<F32>(Opcode::ConvertF32F16, value);
    }
    if (result_bitsize == 64 && type == Type::F32) {
        return Emit<F64>(Opcode::ConvertF64F32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Images

Value IREmitter::ImageHandle(const Value& low, const Value& high) {
    return Emit(Opcode::ImageHandle, low, high);
}

// Always emits six operands, whichever of them a given sample uses; the bits of info, such as
// bias, lod or derivatives, travel in the flag word for a reader to interpret them.
Value IREmitter::ImageSampleRaw(const Value& handle, const Value& address1,
                                const Value& address2, const Value& address3,
                                const Value& address4, const Value& lod_clamp,
                                TextureInstInfo info) {
    return EmitFlags(Opcode::ImageSampleRaw, info.raw, handle, address1, address2, address3,
                     address4, lod_clamp);
}

// The third operand is a bias here and a level of detail in ImageSampleExplicitLod. Both are F32,
// so only the opcode tells which one is meant.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageSampleImplicitLod, info.raw, handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageSampleExplicitLod, info.raw, handle, coords, lod, offset);
}

// The depth reference is inserted before the bias, which moves bias and offset one position
// further on than in the version without a reference.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias,
                                            const Value& offset, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageSampleDrefImplicitLod, info.raw, handle, coords, dref, bias,
                     offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod,
                                            const Value& offset, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageSampleDrefExplicitLod, info.raw, handle, coords, dref, lod,
                     offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return EmitFlags(Opcode::ImageGather, info.raw, handle, coords, offset);
}

// Here the reference comes last, after the offset, whereas the sampling methods put it straight
// after the coordinates.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageGatherDref, info.raw, handle, coords, offset, dref);
}

// skip_mips is a U1 operand and not a flag, and lod is a U32, in contrast to the F32 level used
// for sampling.
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return EmitFlags(Opcode::ImageQueryDimensions, info.raw, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageQueryLod, info.raw, handle, coords);
}

// The derivatives are two operands, x before y, and of the same kind, so an exchange would go
// unnoticed when building.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageGradient, info.raw, handle, coords, derivatives_dx,
                     derivatives_dy, offset, lod_clamp);
}

// Reads address a level by a U32 and pass the multisampling operand every time, so the operand
// positions do not vary with the image type.
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageRead, info.raw, handle, coords, lod, multisampling);
}

// Shares the first four operands with ImageRead and adds the colour as the fifth; nothing is
// returned.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    EmitFlags(Opcode::ImageWrite, info.raw, handle, coords, lod, multisampling, color);
}

// The image atomics name 32-bit opcodes directly and do not look at the type of value, so there is
// no width step as in BufferAtomicIAdd.
Value IREmitter::ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicIAdd32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicSMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicSMin32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicUMin32, info.raw, handle, coords, value);
}

// Routes to the signed or unsigned method, which are also available on their own; the buffer and
// shared versions choose the opcode inside one method instead.
Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicSMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicSMax32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicUMax32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}

// A float maximum has its own method and opcode and is not reachable through ImageAtomicIMax,
// whose flag only separates signed from unsigned.
Value IREmitter::ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicFMax32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                                 TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicFMin32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicInc32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicDec32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicAnd32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                               TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicOr32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                                TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicXor32, info.raw, handle, coords, value);
}

Value IREmitter::ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                                     TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicExchange32, info.raw, handle, coords, value);
}

// Again the new value stands before the comparand, matching the buffer and shared versions.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& compare, TextureInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicCmpSwap32, info.raw, handle, coords, value, compare);
}

// Other

F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Emit<F32>(Opcode::CubeFaceIndex, cube_coords);
}

// The result is a U64; code that needs 32-bit register halves can split it with UnpackUint2x32.
U64 IREmitter::Memtime() {
    return Emit<U64>(Opcode::Memtime);
}

} // namespace Shader::IR
