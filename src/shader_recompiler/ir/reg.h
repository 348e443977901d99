#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

constexpr u32 NumScalarRegs = 104;
constexpr u32 NumVectorRegs = 256;

// Guest register numbers.
enum class ScalarReg : u32 {};
enum class VectorReg : u32 {};

// Offsets a vector register number; leaving 0 to 255 is a translation bug.
VectorReg operator+(VectorReg reg, int offset);
// Offsets a scalar register number; leaving 0 to 103 is a translation bug.
ScalarReg operator+(ScalarReg reg, int offset);

// A register that a lowered phi becomes: an index and the type it holds.
struct VirtualReg {
    u32 index;
    Type type;

    VirtualReg() = default;
    VirtualReg(u32 index, Type type);

    bool operator==(const VirtualReg&) const = default;
};

// Which guest register an SSA value stands for. For the register kinds up to
// M0, kind + index is the register's slot in a block's register values.
struct RegTag {
    static constexpr u32 Sgpr = 0;
    static constexpr u32 Vgpr = 104;
    static constexpr u32 Scc = 360;
    static constexpr u32 Exec = 361;
    static constexpr u32 VccLo = 362;
    static constexpr u32 VccHi = 363;
    static constexpr u32 M0 = 364;
    static constexpr u32 Goto = 366;
    static constexpr u32 Virtual = 367;
    static constexpr u32 None = 368;

    u32 kind{None};
    u32 index{};
    Type type{};
};

// Slots of a block's register values: scalar, vector, then the five flags.
constexpr std::size_t NumRegisterSlots = 365;

// The tag as the program dump prints it; empty for None.
std::string NameOf(const RegTag& tag);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VirtualReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Shader::IR::VirtualReg& reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "REG{}_{}", reg.index, reg.type);
    }
};
