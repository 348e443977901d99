#pragma once

#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

// Enumerations of GPU register fields and descriptor fields. Values are the
// hardware encodings; names follow the GPU's own register documentation.
namespace AmdGpu {

// One destination select of a descriptor or colour target.
enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

// Four selects for the output r, g, b, a; packed, r is the low byte.
struct CompMapping {
    CompSwizzle r = CompSwizzle::Zero;
    CompSwizzle g = CompSwizzle::Zero;
    CompSwizzle b = CompSwizzle::Zero;
    CompSwizzle a = CompSwizzle::Zero;

    static constexpr CompMapping FromPacked(u32 packed) {
        return std::bit_cast<CompMapping>(packed);
    }
    constexpr u32 Packed() const {
        return std::bit_cast<u32>(*this);
    }
    constexpr bool operator==(const CompMapping&) const = default;
};
static_assert(sizeof(CompMapping) == 4);

// View kind of an image descriptor; values below 8 are not images.
enum class ImageType : u64 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

std::string_view NameOf(ImageType type);

// Conversion a shader applies after reading an image of a given number and
// data format whose encoding the host reads differently.
enum class NumberConversion : u32 {
    None = 0,
    UintAsUscaled = 1,
    SintAsSscaled = 2,
    UnormAsUbnorm = 3,
    Sint8AsSnormNz = 4,
    Sint16AsSnormNz = 5,
    Uint32AsUnorm = 6,
    SrgbAsLinear = 7,
};

// Format in which a pixel shader exports colour or depth to a target.
enum class ShaderExportFormat : u32 {
    Zero = 0,
    R_32 = 1,
    GR_32 = 2,
    AR_32 = 3,
    ABGR_FP16 = 4,
    ABGR_UNORM16 = 5,
    ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7,
    ABGR_SINT16 = 8,
    ABGR_32 = 9,
};

// Shader program float modes (RSRC1).
enum class FpRoundMode : u32 {
    NearestEven = 0,
    PlusInf = 1,
    MinInf = 2,
    ToZero = 3,
};

enum class FpDenormMode : u32 {
    InOutFlush = 0,
    InAllowOutFlush = 1,
    InFlushOutAllow = 2,
    InOutAllow = 3,
};

// Depth and stencil test functions (DB_DEPTH_CONTROL, DB_STENCIL_CONTROL).
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// Stencil operations (DB_STENCIL_CONTROL).
enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

// VGT_PRIMITIVE_TYPE.
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

// PA_SU_SC_MODE_CNTL fields.
enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

// Sampler descriptor fields.
enum class ClampMode : u64 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

enum class DepthCompare : u64 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class Filter : u64 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

enum class FilterMode : u64 {
    Blend = 0,
    Min = 1,
    Max = 2,
};

enum class MipFilter : u64 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u64 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    OpaqueWhite = 2,
    Custom = 3,
};

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::ImageType> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::ImageType value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
