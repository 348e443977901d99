/*
 * Builds tagged operand values, checks each typed read and gives values their hash and equality. A
 * constructor stores a tag together with the one payload member that belongs to it, and the
 * accessors check that tag before they read the member back. Hash and operator== switch on the
 * same tag, so both look only at the payload bytes the tag makes meaningful.
 */
#include "shader_recompiler/ir/value.h"

#include <bit>

namespace Shader::IR {
namespace {

// Folds value into seed; the result depends on the order of the two. Mix(0, 1) adds 0x1000 to the
// constant, giving 0x9E3789B9, and the XOR with 1 makes it 0x9E3789B8.
constexpr u64 Mix(u64 seed, u64 value) {
    return value ^ (seed + 0x9E3779B9ULL + (value << 12) + (value >> 4));
}

} // namespace

// The static type of the argument picks the tag, so a u16 of 5 and a u32 of 5 become different
// values. Naming one union member here replaces the default initializer of inst, so a narrow
// payload leaves the remaining bytes unset.
Value::Value(IR::Inst* value) noexcept : type{Type::Opaque}, inst{value} {}
Value::Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, sreg{reg} {}
Value::Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, vreg{reg} {}
Value::Value(IR::VirtualReg reg) noexcept : type{Type::VirtualReg}, vreg_virtual{reg} {}
Value::Value(IR::Attribute value) noexcept : type{Type::Attribute}, attribute{value} {}
Value::Value(IR::Patch value) noexcept : type{Type::Patch}, patch{value} {}
Value::Value(bool value) noexcept : type{Type::U1}, imm_u1{value} {}
Value::Value(u8 value) noexcept : type{Type::U8}, imm_u8{value} {}
Value::Value(u16 value) noexcept : type{Type::U16}, imm_u16{value} {}
Value::Value(u32 value) noexcept : type{Type::U32}, imm_u32{value} {}
Value::Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
Value::Value(f32 value) noexcept : type{Type::F32}, imm_f32{value} {}
Value::Value(f64 value) noexcept : type{Type::F64}, imm_f64{value} {}
Value::Value(const char* value) noexcept : type{Type::StringLiteral}, string_literal{value} {}

// A factory rather than a constructor, because a plain u16 argument already means a U16 integer.
Value Value::F16Bits(u16 bits) noexcept {
    Value value;
    value.type = Type::F16;
    value.imm_f16 = bits;
    return value;
}

// Tests for a null instruction first, so it can be asked of any value.
bool Value::IsPhi() const noexcept {
    return type == Type::Opaque && inst != nullptr && inst->IsPhi();
}

// Resolves an instruction to the type of its result, while the type field would only say Opaque.
// An Opaque value must hold a non-null instruction here.
IR::Type Value::Type() const {
    if (type == Type::Opaque) {
        return inst->Type();
    }
    return type;
}

// Compares the raw tag, not Type(): U32() on an instruction that yields a U32 fails the check,
// since its tag is Opaque.
void Value::ExpectTag(IR::Type expected) const {
    ASSERT_MSG(type == expected, "Expected a {} value, found {}", expected, type);
}

IR::Inst* Value::Inst() const {
    ExpectTag(Type::Opaque);
    return inst;
}

IR::ScalarReg Value::ScalarReg() const {
    ExpectTag(Type::ScalarReg);
    return sreg;
}

IR::VectorReg Value::VectorReg() const {
    ExpectTag(Type::VectorReg);
    return vreg;
}

IR::VirtualReg Value::VirtualReg() const {
    ExpectTag(Type::VirtualReg);
    return vreg_virtual;
}

IR::Attribute Value::Attribute() const {
    ExpectTag(Type::Attribute);
    return attribute;
}

IR::Patch Value::Patch() const {
    ExpectTag(Type::Patch);
    return patch;
}

bool Value::U1() const {
    ExpectTag(Type::U1);
    return imm_u1;
}

u8 Value::U8() const {
    ExpectTag(Type::U8);
    return imm_u8;
}

u16 Value::U16() const {
    ExpectTag(Type::U16);
    return imm_u16;
}

u32 Value::U32() const {
    ExpectTag(Type::U32);
    return imm_u32;
}

u64 Value::U64() const {
    ExpectTag(Type::U64);
    return imm_u64;
}

u16 Value::F16Bits() const {
    ExpectTag(Type::F16);
    return imm_f16;
}

f32 Value::F32() const {
    ExpectTag(Type::F32);
    return imm_f32;
}

f64 Value::F64() const {
    ExpectTag(Type::F64);
    return imm_f64;
}

const char* Value::StringLiteral() const {
    ExpectTag(Type::StringLiteral);
    return string_literal;
}

u64 Value::Hash() const {
    const u64 seed = Mix(0, static_cast<u64>(type));
    switch (type) {
    case Type::Void:
        return seed;
    case Type::Opaque:
        // The address alone identifies an instruction, so the hash can differ from run to run and
        // must not decide any output order.
        return reinterpret_cast<u64>(inst);
    case Type::ScalarReg:
        return Mix(seed, static_cast<u32>(sreg));
    case Type::VectorReg:
        return Mix(seed, static_cast<u32>(vreg));
    case Type::Attribute:
        return Mix(seed, static_cast<u64>(attribute));
    // A bool and a u8 share the first payload byte; reading more would take in bytes the
    // constructor left unset.
    case Type::U1:
    case Type::U8:
        return Mix(seed, imm_u8);
    case Type::U16:
    case Type::F16:
        return Mix(seed, imm_u16);
    case Type::U32:
        return Mix(seed, imm_u32);
    case Type::F32:
        // Hashes the bit pattern, to agree with operator==, which compares floats the same way.
        return Mix(seed, std::bit_cast<u32>(imm_f32));
    case Type::U64:
        return Mix(seed, imm_u64);
    case Type::F64:
        return Mix(seed, std::bit_cast<u64>(imm_f64));
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case Type::Void:
        return true;
    case Type::Opaque:
        return inst == other.inst;
    case Type::ScalarReg:
        return sreg == other.sreg;
    case Type::VectorReg:
        return vreg == other.vreg;
    case Type::Attribute:
        return attribute == other.attribute;
    case Type::U1:
    case Type::U8:
        return imm_u8 == other.imm_u8;
    case Type::U16:
    case Type::F16:
        return imm_u16 == other.imm_u16;
    case Type::U32:
        return imm_u32 == other.imm_u32;
    case Type::F32:
        // Bitwise, so a NaN equals an identical NaN, while 0.0 and -0.0 stay distinct. A
        // floating-point comparison would merge the two zeros and lose the sign.
        return std::bit_cast<u32>(imm_f32) == std::bit_cast<u32>(other.imm_f32);
    case Type::U64:
        return imm_u64 == other.imm_u64;
    case Type::F64:
        return std::bit_cast<u64>(imm_f64) == std::bit_cast<u64>(other.imm_f64);
    case Type::StringLiteral:
        // strcmp needs two real strings, so a null literal is handled first and equals only
        // another null.
        if (string_literal == nullptr || other.string_literal == nullptr) {
            return string_literal == other.string_literal;
        }
        return std::strcmp(string_literal, other.string_literal) == 0;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

} // namespace Shader::IR
