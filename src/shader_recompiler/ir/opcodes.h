/*
 * Expands opcodes.inc twice, into the enumerators and into a constexpr metadata table, so an
 * opcode's numeric value is also its row index. The lookup functions cast the opcode to that index
 * and read the table or the argument counts derived from it at compile time. They check no bounds:
 * a value outside the enumeration, or an argument index of six or more, must not reach them.
 */
#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

// Widest argument list a row may have; a row with more types overflows arg_types and does not
// compile.
constexpr std::size_t MAX_ARGS = 6;

struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, MAX_ARGS> arg_types;
};

// The row names of opcodes.inc, visible only while the rows are expanded.
namespace RowTypes {
constexpr Type Void = Type::Void;
constexpr Type Opaque = Type::Opaque;
constexpr Type ScalarReg = Type::ScalarReg;
constexpr Type VectorReg = Type::VectorReg;
constexpr Type VirtualReg = Type::VirtualReg;
constexpr Type Attribute = Type::Attribute;
constexpr Type Patch = Type::Patch;
constexpr Type U1 = Type::U1;
constexpr Type U8 = Type::U8;
constexpr Type U16 = Type::U16;
constexpr Type U32 = Type::U32;
constexpr Type U64 = Type::U64;
constexpr Type F16 = Type::F16;
constexpr Type F32 = Type::F32;
constexpr Type F64 = Type::F64;
constexpr Type U32x2 = Type::U32x2;
constexpr Type U32x3 = Type::U32x3;
constexpr Type U32x4 = Type::U32x4;
constexpr Type F32x2 = Type::F32x2;
constexpr Type F32x3 = Type::F32x3;
constexpr Type F32x4 = Type::F32x4;
constexpr Type StringLiteral = Type::StringLiteral;

constexpr std::array META_TABLE{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

} // namespace RowTypes

inline constexpr const auto& META_TABLE = RowTypes::META_TABLE;

constexpr std::size_t NUM_OPCODES = META_TABLE.size();

// The list ends at the first Void, and the count relies on the unfilled tail of arg_types
// comparing equal to Void. A row with (U32, U32) gives 2, and a row that uses six types stops at
// the bound.
constexpr u8 CountArgs(const OpcodeMeta& meta) {
    u8 count = 0;
    while (count < MAX_ARGS && meta.arg_types[count] != Type::Void) {
        ++count;
    }
    return count;
}

// Evaluated at compile time, which leaves NumArgsOf a plain array read.
constexpr std::array<u8, NUM_OPCODES> NUM_ARGS = [] {
    std::array<u8, NUM_OPCODES> counts{};
    for (std::size_t i = 0; i < NUM_OPCODES; ++i) {
        counts[i] = CountArgs(META_TABLE[i]);
    }
    return counts;
}();

} // namespace Detail

constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].type;
}

constexpr std::size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<std::size_t>(op)];
}

constexpr Type ArgTypeOf(Opcode op, std::size_t arg_index) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].arg_types[arg_index];
}

constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].name;
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : Shader::IR::NameFormatter<Shader::IR::Opcode> {};
