/*
 * Turns the shader Info, the runtime info and image descriptors into the plain values the SPIR-V
 * back end works with. The functions keep no state between calls and compute their results from
 * their arguments; DeclareImageType also emits a type through the context. Some answers build on
 * others: the workgroup split asks for the shared memory widths and an attribute read, and the
 * image type asks for the storage test and the texel format. ViewType and DeclareImageType settle
 * the same question of dimension and layers from two sides, so a change to one has to be carried
 * over to the other.
 */
#include "shader_recompiler/backend/spirv/stage_state.h"

#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// The read and write tables hold one component mask per attribute, with bit 0 for the first
// component. A mask of 0b0010 therefore makes this function return true and ReadsFirstComponent
// return false.
bool ReadsAttribute(const Info& info, IR::Attribute attribute) {
    return info.attr_reads[static_cast<std::size_t>(attribute)] != 0;
}

bool ReadsFirstComponent(const Info& info, IR::Attribute attribute) {
    return (info.attr_reads[static_cast<std::size_t>(attribute)] & 1) != 0;
}

bool WritesAttribute(const Info& info, IR::Attribute attribute) {
    return info.attr_writes[static_cast<std::size_t>(attribute)] != 0;
}

bool WritesFirstComponent(const Info& info, IR::Attribute attribute) {
    return (info.attr_writes[static_cast<std::size_t>(attribute)] & 1) != 0;
}

// The braces fill TessControlState by position, so the values must stay in the order of its
// fields. All of them are u32, so a swapped pair would still compile and silently exchange, for
// example, the two strides.
TessControlState TessControl(const RuntimeInfo& runtime_info) {
    const SwTessControlRuntimeInfo& tcs = runtime_info.sw_info.tess_control;
    return {tcs.input_cp_stride, tcs.output_cp_stride, tcs.output_base, tcs.num_input_cp,
            tcs.output_cp_count};
}

TessEvalState TessEval(const RuntimeInfo& runtime_info) {
    const SwTessEvalRuntimeInfo& tes = runtime_info.sw_info.tess_eval;
    return {tes.tess_type, tes.topology, tes.partitioning, tes.output_cp_stride};
}

// One input is packed into one word, a byte per field from the lowest up, and any nonzero value in
// the two middle bytes counts as true. The word 0x02010003 gives parameter 3, not default, flat,
// default index 2.
FragmentInput FragmentInputOf(const RuntimeInfo& runtime_info, u32 index) {
    const u32 word = runtime_info.hw_info.fragment.input_semantics.at(index);
    return {word & 0xFF, ((word >> 8) & 0xFF) != 0, ((word >> 16) & 0xFF) != 0,
            (word >> 24) & 0xFF};
}

u32 FragmentClipDistanceInputs(const RuntimeInfo& runtime_info) {
    // The fragment stage that discards by the clip distances itself lists
    // them as its last input, which the vertex stage fills as an attribute.
    return runtime_info.hw_info.fragment.emulate_clip_distances == 1 ? 1 : 0;
}

// The pipeline cache fills the vertex record's flags with the zero-to-one
// depth emulation and the clip-disabled state, its extra flag and the
// fragment record's selection flag with the draw's object-motion choice.
bool ConvertsDepthMode(const RuntimeInfo& runtime_info) {
    return runtime_info.hw_info.vertex.flags[0] != 0;
}

bool ConvertsToClipSpace(const RuntimeInfo& runtime_info) {
    return runtime_info.hw_info.vertex.flags[1] != 0;
}

bool VertexExportsMotion(const RuntimeInfo& runtime_info) {
    return runtime_info.hw_info.vertex.extra_flag != 0;
}

bool FragmentWritesMotion(const RuntimeInfo& runtime_info) {
    return runtime_info.hw_info.fragment.selection_flag != 0;
}

u32 GeometryInputVertices(u32 primitive) {
    switch (primitive) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 6:
    case 17:
        return 3;
    case 10:
        return 4;
    case 12:
        return 6;
    default:
        UNREACHABLE();
    }
}

u32 GeometryInputAttributes(u32 vertex_dwords) {
    // The lower bound also protects the unsigned subtraction: 3 dwords would give 0 - 1 and wrap
    // to a huge count. A vertex of 16 dwords has 16 / 4 - 1 = 3 attributes after its position.
    ASSERT_MSG(vertex_dwords >= 4 && vertex_dwords / 4 - 1 <= IR::NumParams,
               "Geometry input vertex of {} dwords", vertex_dwords);
    return vertex_dwords / 4 - 1;
}

// Decides into how many workgroups of 256 invocations one wide workgroup is divided. A factor of 1
// means that the shader keeps the size it was given.
WorkgroupSplit DecideWorkgroupSplit(const Info& info, const HwComputeRuntimeInfo& compute) {
    const u32 x = compute.workgroup_size[0];
    const bool listed = info.program_hash == 0x8f067540 || info.program_hash == 0x7d7e7206;
    // Only a listed program with a one-dimensional workgroup is a candidate, and only if its width
    // is a multiple of 256 above 256 itself, so that the parts come out equal. A width of 384 is
    // left whole because of the remainder.
    if (!WorkgroupSplitOn() || !listed || compute.workgroup_size[1] != 1 ||
        compute.workgroup_size[2] != 1 || x <= 256 || x % 256 != 0) {
        return {1, false};
    }
    const bool shares_data =
        SharedMemoryTypes(info) != 0 || info.extra_shared_bytes != 0 ||
        ReadsAttribute(info, IR::Attribute::WorkgroupIndex);
    if (shares_data) {
        // Split into several workgroups its invocations could no longer see
        // each other's shared data: the shader keeps its whole workgroup.
        return {1, x >= 512};
    }
    // A width of 1024 gives a factor of 4.
    return {x / 256, false};
}

// Translates the IR type bits into the kShared masks, which can be combined: 16-bit and 32-bit
// accesses together give 1 | 2 = 3. Zero means that none of the three widths is used, which
// DecideWorkgroupSplit takes as one sign that no data is shared.
u32 SharedMemoryTypes(const Info& info) {
    u32 types = 0;
    if (info.workgroup_types & static_cast<u32>(IR::Type::U16)) {
        types |= kSharedU16;
    }
    if (info.workgroup_types & static_cast<u32>(IR::Type::U32)) {
        types |= kSharedU32;
    }
    if (info.workgroup_types & static_cast<u32>(IR::Type::U64)) {
        types |= kSharedU64;
    }
    return types;
}

// Only guest buffers carry the counter in their name, since the other kinds have one fixed name
// each. Calling this twice for the same special kind returns the same string.
std::string BufferName(BufferType type, u32 buffer_counter) {
    switch (type) {
    case BufferType::Guest:
        return fmt::format("ssbo_{}", buffer_counter);
    case BufferType::Flatbuf:
        return "srt_flatbuf";
    case BufferType::BdaPagetable:
        return "bda_pagetable";
    case BufferType::FaultBuffer:
        return "fault_buffer";
    case BufferType::GdsBuffer:
        return "gds_buffer";
    case BufferType::SharedMemory:
        return "ssbo_shmem";
    case BufferType::UserClipPlanes:
        return "clip_planes";
    }
    return "ssbo";
}

namespace {

bool IsFormat32(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

} // Anonymous namespace

// Chooses the scalar type from the raw number format of the descriptor, not from the effective one
// that GetNumberFmt returns. The choice has to fit the texel format that GetFormat picks for an
// atomic image.
ComponentKind ImageComponentKind(const AmdGpu::Image& image) {
    const auto number = static_cast<NumberFormat>(image.num_format);
    const auto data = static_cast<DataFormat>(image.data_format);
    switch (number) {
    case NumberFormat::Uscaled:
    case NumberFormat::Uint:
        return ComponentKind::Uint;
    case NumberFormat::Unorm:
        // GetFormat maps the 32-bit Unorm formats with one, two and four components to unsigned
        // integer texels, so their components have to be Uint here as well. Narrower Unorm data is
        // read as floating point.
        return IsFormat32(data) ? ComponentKind::Uint : ComponentKind::Float;
    case NumberFormat::Float:
        return data == DataFormat::Format8 ? ComponentKind::Uint : ComponentKind::Float;
    case NumberFormat::Sscaled:
    case NumberFormat::Sint:
    case NumberFormat::SnormNz:
        return ComponentKind::Sint;
    default:
        return ComponentKind::Float;
    }
}

bool IsStorageImage(const ImageResource& resource) {
    return resource.written != 0 || resource.atomic != 0;
}

// Splits bind_mode into its low byte and the byte above it. For 0x0001 the result is {1, 0}, which
// IsPerLevel accepts; for 0x0101 it is {1, 1}, which it rejects.
std::array<u8, 2> PerLevelFlags(const ImageResource& resource) {
    return {static_cast<u8>(resource.bind_mode & 0xFF), static_cast<u8>(resource.bind_mode >> 8)};
}

bool IsPerLevel(const ImageResource& resource) {
    const auto flags = PerLevelFlags(resource);
    return flags[0] != 0 && flags[1] == 0;
}

// A cube is viewed as a 2D array, matching the arrayed Dim2D type that DeclareImageType emits for
// it. The array types drop to their single-layer form if the shader does not address the resource
// as an array, because the view and the declared type must agree on that.
AmdGpu::ImageType ViewType(const ImageResource& resource, const AmdGpu::Image& image) {
    const ImageType type = image.GetType();
    const bool arrayed = resource.arrayed != 0;
    switch (type) {
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return arrayed ? type : ImageType::Color1D;
    case ImageType::Color2DArray:
        return arrayed ? type : ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return arrayed ? type : ImageType::Color2DMsaa;
    default:
        return type;
    }
}

SpirvBuilder::Id DeclareImageType(EmitContext& ctx, const ImageResource& resource,
                                  const AmdGpu::Image& image, SpirvBuilder::Id sampled_type) {
    // These are the values of the Sampled operand in SPIR-V: 2 for an image accessed without a
    // sampler, as storage images are, and 1 for one used with a sampler.
    const u32 sampled = IsStorageImage(resource) ? 2 : 1;
    // Only atomic images get a concrete texel format, which SPIR-V image atomics depend on in a
    // Vulkan environment. Other images, including written ones, are declared as Unknown.
    const spv::ImageFormat format = resource.atomic ? GetFormat(image) : spv::ImageFormatUnknown;
    const bool arrayed = resource.arrayed != 0;
    const ImageType type = image.GetType();
    const auto declare = [&](spv::Dim dim, bool is_array, bool ms) {
        return ctx.OpTypeImage(sampled_type, dim, 0, is_array ? 1 : 0, ms ? 1 : 0, sampled, format);
    };
    switch (type) {
    case ImageType::Cube:
        return declare(spv::Dim2D, true, false);
    case ImageType::Color1D:
        return declare(spv::Dim1D, false, false);
    case ImageType::Color2D:
        return declare(spv::Dim2D, false, false);
    case ImageType::Color3D:
        return declare(spv::Dim3D, false, false);
    case ImageType::Color1DArray:
        return declare(spv::Dim1D, arrayed, false);
    case ImageType::Color2DArray:
        return declare(spv::Dim2D, arrayed, false);
    case ImageType::Color2DMsaa:
        return declare(spv::Dim2D, false, true);
    case ImageType::Color2DMsaaArray:
        // A multisampled array is declared only as its single-layer form; with arrayed access it
        // leaves the switch and ends in the unreachable path below.
        if (!arrayed) {
            return declare(spv::Dim2D, false, true);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", type);
}

// Looks up the SPIR-V texel format by data format first and number format second. Some cases test
// the raw number format and others the effective one from GetNumberFmt, so the two are not
// interchangeable when a case is added.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    const auto n = static_cast<NumberFormat>(image.num_format);
    const NumberFormat effective = image.GetNumberFmt();
    const auto d = static_cast<DataFormat>(image.data_format);
    // True if the raw number format equals one of those listed.
    const auto is = [n](auto... formats) { return ((n == formats) || ...); };
    using enum NumberFormat;
    switch (d) {
    case DataFormat::Format16:
        if (is(Float)) {
            return spv::ImageFormatR16f;
        }
        if (is(Uscaled, Uint)) {
            return spv::ImageFormatR16ui;
        }
        break;
    case DataFormat::Format8_8:
        if (is(Unorm, Ubnorm)) {
            return spv::ImageFormatRg8;
        }
        break;
    case DataFormat::Format32:
        if (is(Unorm, Uscaled, Uint)) {
            return spv::ImageFormatR32ui;
        }
        if (is(Sscaled, Sint, SnormNz)) {
            return spv::ImageFormatR32i;
        }
        if (is(Float)) {
            return spv::ImageFormatR32f;
        }
        break;
    case DataFormat::Format16_16:
        if (is(Snorm)) {
            return spv::ImageFormatRg16Snorm;
        }
        if (is(Float)) {
            return spv::ImageFormatRg16f;
        }
        break;
    case DataFormat::Format32_32:
        if (is(Float)) {
            return spv::ImageFormatRg32f;
        }
        if (is(Unorm, Uscaled, Uint)) {
            return spv::ImageFormatRg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (is(Float)) {
            return spv::ImageFormatRgba16f;
        }
        if (effective == Unorm) {
            return spv::ImageFormatRgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (is(Unorm, Uscaled, Uint)) {
            return spv::ImageFormatRgba32ui;
        }
        if (effective == Float) {
            return spv::ImageFormatRgba32f;
        }
        break;
    case DataFormat::Format8:
        if (effective == Unorm) {
            return spv::ImageFormatR8;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (effective == Unorm) {
            return spv::ImageFormatRgba8;
        }
        if (effective == Uint) {
            return spv::ImageFormatRgba8ui;
        }
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (effective == Float) {
            return spv::ImageFormatR11fG11fB10f;
        }
        break;
    default:
        break;
    }
    // The substitutions from here on change only the data format printed in the warning; the
    // returned value does not depend on them.
    DataFormat shown = d;
    if (d == DataFormat::Format11_11_10) {
        shown = DataFormat::Format10_11_11;
    } else if (d == DataFormat::Format10_10_10_2) {
        shown = DataFormat::Format2_10_10_10;
    } else if (static_cast<u32>(d) == 18) {
        shown = static_cast<DataFormat>(17);
    }
    LOG_WARNING("Render.Recompiler", "Unknown storage format data_format={}, num_format={}",
                shown, effective);
    // A combination without a match does not stop the compilation: it falls back to a single
    // 32-bit unsigned channel after the warning.
    return spv::ImageFormatR32ui;
}

} // namespace Shader::Backend::SPIRV
