#pragma once

#include <array>
#include <string>

#include <spirv/unified1/spirv.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/builder/spirv_module.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/types.h"

namespace AmdGpu {
struct Image;
}

namespace Shader {
struct HwComputeRuntimeInfo;
struct Info;
struct RuntimeInfo;
} // namespace Shader

// What the back end reads of the stage's runtime info and Info, each read in
// one place: the records carry some of these values under their own names.
namespace Shader::Backend::SPIRV {

class EmitContext;

// Whether the program loads or stores any component of an attribute, and
// whether it loads its first component.
bool ReadsAttribute(const Info& info, IR::Attribute attribute);
bool ReadsFirstComponent(const Info& info, IR::Attribute attribute);
bool WritesAttribute(const Info& info, IR::Attribute attribute);
bool WritesFirstComponent(const Info& info, IR::Attribute attribute);

// Tessellation control: the strides and output base come from the first,
// second and fourth dwords of the tessellation constant buffer.
struct TessControlState {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 hs_output_base;
    u32 num_input_cp;
    u32 num_output_cp;

    bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_cp_stride && num_output_cp == 1;
    }
    // The control points the stage outputs.
    u32 OutputControlPoints() const {
        return IsPassthrough() ? num_input_cp : num_output_cp;
    }
};
TessControlState TessControl(const RuntimeInfo& runtime_info);

struct TessEvalState {
    u32 tess_type;    // isoline 0, triangle 1, quad 2
    u32 topology;     // 3: counter-clockwise triangles
    u32 partitioning; // integer 0, pow2 1, fractional odd 2, fractional even 3
    u32 hs_cp_stride;
};
TessEvalState TessEval(const RuntimeInfo& runtime_info);

struct FragmentInput {
    u32 param_index;
    bool is_default;
    bool is_flat;
    u32 default_index;
};
FragmentInput FragmentInputOf(const RuntimeInfo& runtime_info, u32 index);
// The clip-distance inputs the fragment stage receives (0 or 1).
u32 FragmentClipDistanceInputs(const RuntimeInfo& runtime_info);

// The vertex stage's epilogue: depth from [-1, 1] to [0, 1] (the device
// lacks depth-clip control), positions given in screen space (clipping
// disabled, rectangle lists) back to clip space, and object motion.
bool ConvertsDepthMode(const RuntimeInfo& runtime_info);
bool ConvertsToClipSpace(const RuntimeInfo& runtime_info);
bool VertexExportsMotion(const RuntimeInfo& runtime_info);
// The fragment stage writes the motion vector of object motion.
bool FragmentWritesMotion(const RuntimeInfo& runtime_info);

// Vertices of one geometry input primitive; an unknown primitive is
// unreachable.
u32 GeometryInputVertices(u32 primitive);
// The attributes of a geometry input vertex of `vertex_dwords` dwords: one
// vec4 each after the position. A vertex without a position, or with more
// attributes than the tables hold, stops through the assertion path.
u32 GeometryInputAttributes(u32 vertex_dwords);

struct WorkgroupSplit {
    u32 factor;
    // Listed for splitting although its invocations share data: kept whole.
    bool shares_data_by_mistake;
};
WorkgroupSplit DecideWorkgroupSplit(const Info& info, const HwComputeRuntimeInfo& compute);

// The widths with which shared memory is accessed.
inline constexpr u32 kSharedU16 = 1;
inline constexpr u32 kSharedU32 = 2;
inline constexpr u32 kSharedU64 = 4;
u32 SharedMemoryTypes(const Info& info);

std::string BufferName(BufferType type, u32 buffer_counter);

enum class ComponentKind { Float, Uint, Sint };
ComponentKind ImageComponentKind(const AmdGpu::Image& image);
bool IsStorageImage(const ImageResource& resource);
std::array<u8, 2> PerLevelFlags(const ImageResource& resource);
bool IsPerLevel(const ImageResource& resource);
AmdGpu::ImageType ViewType(const ImageResource& resource, const AmdGpu::Image& image);
SpirvBuilder::Id DeclareImageType(EmitContext& ctx, const ImageResource& resource,
                                  const AmdGpu::Image& image, SpirvBuilder::Id sampled_type);

} // namespace Shader::Backend::SPIRV
