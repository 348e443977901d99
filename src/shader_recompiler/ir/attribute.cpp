/*
 * Does checked arithmetic on attribute numbers and turns attributes and patch constants into names
 * for dumps. Both name lookups work on the raw enumeration value: numbered groups such as
 * parameters subtract the group's first value, while system values and tessellation levels index a
 * table. The tables must therefore keep the order of the enumerations in the header.
 */
#include "shader_recompiler/ir/attribute.h"

#include <array>
#include <string_view>

#include "common/assert.h"

namespace Shader::IR {
namespace {

// Names of the system values, from ClipDistance (64) on.
constexpr std::array<std::string_view, 37> kSystemValueNames{
    "ClipDistance",
    "CullDistance",
    "RenderTargetIndex",
    "ViewportIndex",
    "VertexId",
    "PrimitiveId",
    "InstanceId",
    "IsFrontFace",
    "SampleIndex",
    "GlobalInvocationId",
    "WorkgroupId",
    "WorkgroupIndex",
    "LocalInvocationId",
    "LocalInvocationIndex",
    "FragCoord",
    "BaryCoordNoPersp",
    "BaryCoordNoPerspCentroid",
    "BaryCoordNoPerspSample",
    "BaryCoordSmooth",
    "BaryCoordSmoothCentroid",
    "BaryCoordSmoothSample",
    "BaryCoordPullModel",
    "InvocationId",
    "PatchVertices",
    "TessellationEvaluationPointU",
    "TessellationEvaluationPointV",
    "PackedHullInvocationInfo",
    "OffChipLdsBase",
    "TessFactorsBufferBase",
    "PointSize",
    "StencilRef",
    "SampleMask",
    "PackedAncillary",
    "SubgroupLtMask",
    "BaseVertex",
    "BaseInstance",
    "IsHelperInvocation",
};

// The index is the Patch value itself, and the table's size doubles as the number of the first
// generic component.
constexpr std::array<std::string_view, 6> kPatchNames{
    "TessellationLodLeft",      "TessellationLodTop",       "TessellationLodRight",
    "TessellationLodBottom",    "TessellationLodInteriorU", "TessellationLodInteriorV",
};

// Attributes past the parameters are system values, never offset.
constexpr s64 kOffsetLimit = static_cast<s64>(Attribute::ClipDistance);

} // namespace

Attribute operator+(Attribute attribute, int offset) {
    // Signed 64-bit arithmetic lets a negative offset show up as a negative result instead of
    // wrapping. Param0 + 3 is 32 + 3 = 35, Param3; Param31 + 1 is 64 and stops as overflow;
    // RenderTarget0 - 1 is -1 and stops as underflow.
    const s64 result = static_cast<s64>(attribute) + offset;
    if (result >= kOffsetLimit) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    if (value == 8) {
        return "Depth";
    }
    if (value == 9) {
        return "Null";
    }
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. With 37 names
    // the last value accepted is 100.
    if (value >= 64 && value - 64 < kSystemValueNames.size()) {
        return std::string{kSystemValueNames[value - 64]};
    }
    // Numbers in the gaps (10, 11, 16 to 31) and past the last system value still give text, so a
    // dump can show a bad attribute.
    return fmt::format("<reserved attribute {}>", value);
}

std::string NameOf(Patch patch) {
    const u64 value = static_cast<u64>(patch);
    if (value < kPatchNames.size()) {
        return std::string{kPatchNames[value]};
    }
    // Patch value 8 gives 8 - 6, "Component2".
    return fmt::format("Component{}", value - kPatchNames.size());
}

} // namespace Shader::IR
