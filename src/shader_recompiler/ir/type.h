#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// A bit set: every concrete type is one bit, so parameters and checks can name
// unions of types. Opaque marks an instruction result whose type is the
// instruction's own.
enum class Type : u32 {
    Void = 0,
    Opaque = 1 << 0,
    ScalarReg = 1 << 1,
    VectorReg = 1 << 2,
    VirtualReg = 1 << 3,
    Attribute = 1 << 4,
    Patch = 1 << 5,
    U1 = 1 << 6,
    U8 = 1 << 7,
    U16 = 1 << 8,
    U32 = 1 << 9,
    U64 = 1 << 10,
    F16 = 1 << 11,
    F32 = 1 << 12,
    F64 = 1 << 13,
    U32x2 = 1 << 14,
    U32x3 = 1 << 15,
    U32x4 = 1 << 16,
    F16x2 = 1 << 17,
    F16x3 = 1 << 18,
    F16x4 = 1 << 19,
    F32x2 = 1 << 20,
    F32x3 = 1 << 21,
    F32x4 = 1 << 22,
    F64x2 = 1 << 23,
    F64x3 = 1 << 24,
    F64x4 = 1 << 25,
    StringLiteral = 1 << 26,
};

constexpr Type operator|(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) | static_cast<u32>(b));
}

constexpr Type operator&(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) & static_cast<u32>(b));
}

constexpr Type& operator|=(Type& a, Type b) {
    return a = a | b;
}

// "Void" for no bits, otherwise the names of the set bits joined by '|'.
std::string NameOf(Type type);

// Equal, or either side is Opaque (which stands for any type).
bool AreTypesCompatible(Type lhs, Type rhs);

} // namespace Shader::IR

namespace Shader::IR {

// Formats a value of the IR's enumerations by its NameOf.
template <typename T>
struct NameFormatter : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(value), ctx);
    }
};

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : Shader::IR::NameFormatter<Shader::IR::Type> {};
