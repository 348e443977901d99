/*
 * Implements checked arithmetic on guest register numbers and the printed names of registers. Both
 * additions reject a result outside their register file instead of letting it wrap into another
 * valid-looking number.
 */
#include "shader_recompiler/ir/reg.h"

#include "common/assert.h"

namespace Shader::IR {

VectorReg operator+(VectorReg reg, int offset) {
    // Widened to signed 64 bits so that neither direction wraps before the checks: register 255
    // plus 1 is seen as 256, and register 0 minus 1 as -1.
    const s64 result = static_cast<s64>(reg) + offset;
    if (result >= static_cast<s64>(NumVectorRegs)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<VectorReg>(result);
}

ScalarReg operator+(ScalarReg reg, int offset) {
    const s64 result = static_cast<s64>(reg) + offset;
    if (result >= static_cast<s64>(NumScalarRegs)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<ScalarReg>(result);
}

// Opaque is refused because a virtual register must have a definite type to hold.
VirtualReg::VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
    ASSERT(type != Type::Opaque);
}

std::string NameOf(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Sgpr:
        return fmt::format("SGPR{}", tag.index);
    case RegTag::Vgpr:
        return fmt::format("VGPR{}", tag.index);
    case RegTag::Scc:
        return "SCC";
    case RegTag::Exec:
        return "EXEC";
    case RegTag::VccLo:
        return "VCC_LO";
    case RegTag::VccHi:
        return "VCC_HI";
    case RegTag::M0:
        return "M0";
    case RegTag::Goto:
        return fmt::format("GOTO{}", tag.index);
    case RegTag::Virtual:
        // Goes through the VirtualReg constructor, so an Opaque tag fails its assertion here;
        // index 5 with type F32 prints as "REG5_F32".
        return fmt::format("{}", VirtualReg{tag.index, tag.type});
    case RegTag::None:
        return {};
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::IR
