/*
 * Names IR types and compares them, treating a type as a set of bits.
 */
#include "shader_recompiler/ir/type.h"

#include <array>
#include <string_view>

namespace Shader::IR {
namespace {

// Entry n names bit n of Type, so a new type must be added at the same position in both.
constexpr std::array<std::string_view, 27> kTypeNames{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch", "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",   "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4", "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};

} // namespace

std::string NameOf(Type type) {
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    // Goes from the lowest bit up, so F32 | U32 prints as "U32|F32" whichever way it was written.
    for (std::size_t bit = 0; bit < kTypeNames.size(); ++bit) {
        if ((bits & (1u << bit)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        result += kTypeNames[bit];
    }
    return result;
}

// Sharing a bit isn't enough: U32 doesn't match the union U32 | F32.
bool AreTypesCompatible(Type lhs, Type rhs) {
    return lhs == rhs || lhs == Type::Opaque || rhs == Type::Opaque;
}

} // namespace Shader::IR
