#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <list>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

// One operand: an instruction's result (Opaque), a register, an interface
// slot or an immediate. Small and passed by value; it never owns anything.
class Value {
public:
    Value() noexcept = default;
    explicit Value(IR::Inst* value) noexcept;
    explicit Value(IR::ScalarReg reg) noexcept;
    explicit Value(IR::VectorReg reg) noexcept;
    explicit Value(IR::VirtualReg reg) noexcept;
    explicit Value(IR::Attribute value) noexcept;
    explicit Value(IR::Patch value) noexcept;
    explicit Value(bool value) noexcept;
    explicit Value(u8 value) noexcept;
    explicit Value(u16 value) noexcept;
    explicit Value(u32 value) noexcept;
    explicit Value(u64 value) noexcept;
    explicit Value(f32 value) noexcept;
    explicit Value(f64 value) noexcept;
    explicit Value(const char* value) noexcept;

    // A half-float immediate, given as its bit pattern.
    static Value F16Bits(u16 bits) noexcept;

    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == Type::Void;
    }
    [[nodiscard]] bool IsImmediate() const noexcept {
        return type != Type::Opaque;
    }
    [[nodiscard]] bool IsPhi() const noexcept;
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] IR::Inst* Inst() const;
    [[nodiscard]] IR::Inst* TryInst() const noexcept {
        return type == Type::Opaque ? inst : nullptr;
    }
    [[nodiscard]] IR::ScalarReg ScalarReg() const;
    [[nodiscard]] IR::VectorReg VectorReg() const;
    [[nodiscard]] IR::VirtualReg VirtualReg() const;
    [[nodiscard]] IR::Attribute Attribute() const;
    [[nodiscard]] IR::Patch Patch() const;
    [[nodiscard]] bool U1() const;
    [[nodiscard]] u8 U8() const;
    [[nodiscard]] u16 U16() const;
    [[nodiscard]] u32 U32() const;
    [[nodiscard]] u64 U64() const;
    [[nodiscard]] u16 F16Bits() const;
    [[nodiscard]] f32 F32() const;
    [[nodiscard]] f64 F64() const;
    [[nodiscard]] const char* StringLiteral() const;

    // The low 32 bits of the payload, whatever the tag: the back end reads
    // literal operands this way.
    [[nodiscard]] u32 RawPayload32() const noexcept {
        u32 word;
        std::memcpy(&word, &imm_u32, sizeof(word));
        return word;
    }

    // For hash maps keyed by values; equal values hash equally.
    [[nodiscard]] u64 Hash() const;

    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !operator==(other);
    }

private:
    void ExpectTag(IR::Type expected) const;

    IR::Type type{};
    union {
        IR::Inst* inst{};
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg vreg_virtual;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        u64 imm_u64;
        u16 imm_f16;
        f32 imm_f32;
        f64 imm_f64;
        const char* string_literal;
    };
};
static_assert(std::is_trivially_copyable_v<Value>);
static_assert(sizeof(Value) <= 16);

// A value that must carry at least one of the bits of type_.
template <IR::Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == IR::Type::Void) [[unlikely]] {
            ASSERT_MSG(false, "Incompatible types {} and {}", type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;

// One read of an instruction's result: the reading instruction and the
// argument index it reads it through.
struct Use {
    Inst* user;
    u32 operand;

    bool operator==(const Use&) const = default;
};

// Instructions sit in exactly one block's list; unlinking is the pass's job,
// destruction the pool's. Normal links: neither the block nor the pool
// touches the other's memory when they are released in either order.
using InstListHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

class Inst : public InstListHook {
public:
    using PhiArgs = boost::container::small_vector<std::pair<Block*, Value>, 2>;

    explicit Inst(IR::Opcode op, u32 flags) noexcept;
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] IR::Opcode GetOpcode() const noexcept {
        return op;
    }
    [[nodiscard]] bool IsPhi() const noexcept {
        return op == Opcode::Phi;
    }
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] size_t NumArgs() const;
    [[nodiscard]] Value Arg(size_t index) const;
    void SetArg(size_t index, Value value);

    // Registers user (operand) at the front of used's use list, or removes
    // every such record. Only the operations of this class call them.
    void Use(Inst* used, u32 operand);
    void UndoUse(Inst* used, u32 operand);

    [[nodiscard]] Block* PhiBlock(size_t index) const;
    void AddPhiOperand(Block* predecessor, const Value& value);

    void ClearArgs();
    void Invalidate();
    void ReplaceOpcode(IR::Opcode opcode);
    // Every user reads replacement afterwards and this becomes a Void.
    void ReplaceUsesWith(Value replacement, bool preserve = false);

    [[nodiscard]] bool MayHaveSideEffects() const noexcept;
    [[nodiscard]] bool AreAllArgsImmediates() const;

    [[nodiscard]] Block* GetParent() const;
    void SetParent(Block* block) noexcept {
        parent = block;
    }

    // A flag type of up to 32 bits lives in the low half of the flag word;
    // a 64-bit type reads and writes the whole word.
    template <typename FlagsType>
    [[nodiscard]] FlagsType Flags() const noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(flags) && std::is_trivially_copyable_v<FlagsType>);
        // Through bytes: the flag unions default their word to zero, which
        // makes them non-trivial to construct, so they are not a memcpy target.
        std::array<std::byte, sizeof(FlagsType)> bytes;
        std::memcpy(bytes.data(), &flags, sizeof(FlagsType));
        return std::bit_cast<FlagsType>(bytes);
    }
    template <typename FlagsType>
    void SetFlags(FlagsType value) noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(flags) && std::is_trivially_copyable_v<FlagsType>);
        std::memcpy(&flags, &value, sizeof(value));
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 id) noexcept {
        definition = id;
    }

    [[nodiscard]] const RegTag& GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(const RegTag& tag) noexcept {
        reg_tag = tag;
    }

    [[nodiscard]] u32 PhiSccIndex() const noexcept {
        return phi_scc_index;
    }
    void SetPhiSccIndex(u32 index) noexcept {
        phi_scc_index = index;
    }

    [[nodiscard]] size_t UseCount() const noexcept {
        return uses.size();
    }
    [[nodiscard]] bool HasUses() const noexcept {
        return !uses.empty();
    }
    // Front first: the most recently added use comes first.
    [[nodiscard]] const std::list<IR::Use>& Uses() const noexcept {
        return uses;
    }

private:
    void CheckArgIndex(size_t index) const;
    void DestroyPhiArgs() noexcept;

    u32 phi_scc_index{};
    IR::Opcode op{};
    u32 definition{};
    u64 flags{};
    Block* parent{};
    RegTag reg_tag{};
    union {
        std::array<Value, Detail::MAX_ARGS> args;
        PhiArgs phi_args;
    };
    std::list<IR::Use> uses;
};

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const {
        return static_cast<std::size_t>(value.Hash());
    }
};
