/*
 * Turns one component of a position export into an attribute write for the hardware vertex or
 * geometry stage. Position 0 passes straight through, while a component of positions 1 to 3 is
 * first looked up in the runtime info's output map, and the entry found there picks the attribute.
 * Unmapped components, and outputs dropped under primitive emulation, end in a warning with
 * nothing written.
 */
#include "shader_recompiler/ir/position.h"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

namespace {

std::string NameOf(Output output) {
    // Indexed by the numeric value of Output, so the order matters: CullDist0 at 7 and ClipDist0
    // at 15 agree with the offsets subtracted in ExportPosition. A value past the table is printed
    // as its number.
    static constexpr std::array<std::string_view, 24> kNames{
        "None",          "PointSize", "EdgeFlag",  "KillFlag",  "GsCutFlag", "RenderTargetIndex",
        "ViewportIndex", "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4",
        "CullDist5",     "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2",
        "ClipDist3",     "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7", "Undefined"};
    const u32 index = static_cast<u32>(output);
    return index < kNames.size() ? std::string{kNames[index]} : std::to_string(index);
}

} // namespace

template <typename HwRuntimeInfo>
void ExportPosition(IREmitter& ir, const HwRuntimeInfo& runtime_info, bool emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        return ir.SetAttribute(Attribute::Position0, value, comp);
    }
    ASSERT(attribute >= Attribute::Position1 && attribute <= Attribute::Position3 && comp < 4);
    // Position1 is row 0 of the output map, so component 1 of Position3 reads outputs[2][1].
    const u32 slot = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = runtime_info.outputs[slot][comp];
    // Compiled into the vertex instantiation only. It has to run before the switch, which would
    // otherwise write these three outputs.
    if constexpr (std::is_same_v<HwRuntimeInfo, HwVertexRuntimeInfo>) {
        if (emulated_primitive &&
            (output == Output::PointSize || output == Output::RenderTargetIndex ||
             output == Output::ViewportIndex)) {
            LOG_WARNING("Render",
                        "{} is exported in vertex shader but tessellation-based primitive "
                        "emulation is active. Not implemented yet.",
                        NameOf(output));
            return;
        }
    }
    const u32 code = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], NameOf(attribute));
        return;
    case Output::PointSize:
        return ir.SetAttribute(Attribute::PointSize, value, 0);
    case Output::RenderTargetIndex:
        return ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
    case Output::ViewportIndex:
        return ir.SetAttribute(Attribute::ViewportIndex, value, 0);
    default:
        break;
    }
    // The distance outputs are consecutive, so subtracting the first one's value gives the
    // component: CullDist3 is 10 and writes component 3, and below ClipDist5 is 20 and writes
    // component 5.
    if (output >= Output::CullDist0 && output <= Output::CullDist7) {
        return ir.SetAttribute(Attribute::CullDistance, value, code - 7);
    }
    if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
        return ir.SetAttribute(Attribute::ClipDistance, value, code - 15);
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", NameOf(output), NameOf(attribute));
}

// The template body is in this source file, so a runtime info type needs an explicit instantiation
// here before other sources can link against it.
template void ExportPosition<HwVertexRuntimeInfo>(IREmitter&, const HwVertexRuntimeInfo&, bool,
                                                  Attribute, u32, const F32&);
template void ExportPosition<HwGeometryRuntimeInfo>(IREmitter&, const HwGeometryRuntimeInfo&, bool,
                                                    Attribute, u32, const F32&);

} // namespace Shader::IR
