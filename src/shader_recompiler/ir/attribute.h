/*
 * Numbers the interface slots of a shader stage and the tessellation patch constants, and makes
 * both printable. The numeric values matter: slots of one kind are consecutive, so code can reach
 * the n-th one by adding an offset, and the name lookups in attribute.cpp use the same numbers as
 * literals and table indexes. Renumbering here therefore needs matching changes there.
 */
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// Interface slots of a stage: outputs, parameters and system values.
enum class Attribute : u64 {
    RenderTarget0 = 0,
    RenderTarget1 = 1,
    RenderTarget2 = 2,
    RenderTarget3 = 3,
    RenderTarget4 = 4,
    RenderTarget5 = 5,
    RenderTarget6 = 6,
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    // 10 and 11 have no enumerator; NameOf prints them as reserved.
    Position0 = 12,
    Position1 = 13,
    Position2 = 14,
    Position3 = 15,
    // The parameters fill 32 to 63 without a gap, which IsParam and offset arithmetic depend on.
    Param0 = 32,
    Param1 = 33,
    Param2 = 34,
    Param3 = 35,
    Param4 = 36,
    Param5 = 37,
    Param6 = 38,
    Param7 = 39,
    Param8 = 40,
    Param9 = 41,
    Param10 = 42,
    Param11 = 43,
    Param12 = 44,
    Param13 = 45,
    Param14 = 46,
    Param15 = 47,
    Param16 = 48,
    Param17 = 49,
    Param18 = 50,
    Param19 = 51,
    Param20 = 52,
    Param21 = 53,
    Param22 = 54,
    Param23 = 55,
    Param24 = 56,
    Param25 = 57,
    Param26 = 58,
    Param27 = 59,
    Param28 = 60,
    Param29 = 61,
    Param30 = 62,
    Param31 = 63,
    // First value that operator+ refuses as a result, and the base subtracted to index the system
    // value names.
    ClipDistance = 64,
    CullDistance = 65,
    RenderTargetIndex = 66,
    ViewportIndex = 67,
    VertexId = 68,
    PrimitiveId = 69,
    InstanceId = 70,
    IsFrontFace = 71,
    SampleIndex = 72,
    GlobalInvocationId = 73,
    WorkgroupId = 74,
    WorkgroupIndex = 75,
    LocalInvocationId = 76,
    LocalInvocationIndex = 77,
    FragCoord = 78,
    BaryCoordNoPersp = 79,
    BaryCoordNoPerspCentroid = 80,
    BaryCoordNoPerspSample = 81,
    BaryCoordSmooth = 82,
    BaryCoordSmoothCentroid = 83,
    BaryCoordSmoothSample = 84,
    BaryCoordPullModel = 85,
    InvocationId = 86,
    PatchVertices = 87,
    TessellationEvaluationPointU = 88,
    TessellationEvaluationPointV = 89,
    PackedHullInvocationInfo = 90,
    OffChipLdsBase = 91,
    TessFactorsBufferBase = 92,
    PointSize = 93,
    StencilRef = 94,
    SampleMask = 95,
    PackedAncillary = 96,
    SubgroupLtMask = 97,
    BaseVertex = 98,
    BaseInstance = 99,
    // A value added after this one needs a name at the end of the table in attribute.cpp, in the
    // same order, or it prints as reserved.
    IsHelperInvocation = 100,
};

// Must stay equal to Param31 - Param0 + 1, that is 63 - 32 + 1.
constexpr u32 NumParams = 32;

// Tessellation patch constants; from 6 on, generic patch components.
enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    // Later components have no enumerator of their own and are formed by number: component n is 6
    // + n.
    Component0 = 6,
};

// A plain range test, correct as long as nothing but parameters is numbered between the two ends.
constexpr bool IsParam(Attribute attribute) {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}

// The attribute numbered attribute + offset; leaving the enumeration's range
// is a translation bug.
Attribute operator+(Attribute attribute, int offset);

std::string NameOf(Attribute attribute);
std::string NameOf(Patch patch);

} // namespace Shader::IR

// Lets an Attribute be passed straight to fmt::format; it sits in the header because a
// specialization must be declared before its first use.
template <>
struct fmt::formatter<Shader::IR::Attribute> : Shader::IR::NameFormatter<Shader::IR::Attribute> {};

template <>
struct fmt::formatter<Shader::IR::Patch> : Shader::IR::NameFormatter<Shader::IR::Patch> {};
