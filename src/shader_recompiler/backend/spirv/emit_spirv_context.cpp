// Reads and writes of what lies outside the program: user data, constants of
// the flattened resource table, stage inputs and outputs, tessellation patch
// constants and generic attributes, and the storage buffers.

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Attribute;

// Push-data members: the user-data vectors start at 4, the scene size is 12.
constexpr u32 kPushUserDataMember = 4;
// One u32 packs both dimensions: FragCoordComponent takes the width from the low 16 bits and the
// height from the high 16.
constexpr u32 kPushSceneSizeMember = 12;

// The scene size the fragment coordinate is expressed in.
constexpr u32 kNominalWidth = 1920;
constexpr u32 kNominalHeight = 1080;

// The 120 generic components must be numbered without gaps, because a patch number is turned into
// a vec4 and a component by plain division. They fill 30 vec4s, indices 0 to 29.
constexpr u32 kFirstGenericPatch = static_cast<u32>(IR::Patch::Component0);
constexpr u32 kLastGenericPatch = kFirstGenericPatch + 119;

Id U32(EmitContext& ctx, u32 value) {
    return ctx.Constant(ctx.u32_id[0], value);
}

// The subtraction is unsigned, so an attribute below Param0 would wrap to a huge index. Both users
// test IR::IsParam before they get here.
u32 ParamIndex(Attribute attribute) {
    return static_cast<u32>(attribute) - static_cast<u32>(Attribute::Param0);
}

// Element `component` of a built-in input array or vector.
Id LoadInputElement(EmitContext& ctx, Id type, Id variable, u32 component) {
    // The pointer type is fixed to the Input storage class, which SPIR-V requires to match that of
    // the variable. Outputs and push data therefore build their own pointers elsewhere.
    const Id pointer = ctx.OpTypePointer(spv::StorageClassInput, type);
    return ctx.OpLoad(type, ctx.OpAccessChain(pointer, variable, {U32(ctx, component)}));
}

Id LoadInput(EmitContext& ctx, Id type, Id variable) {
    return ctx.OpLoad(type, variable);
}

// The barycentric component that GCN's component `comp` corresponds to: the
// KHR input leads with the weight of the provoking vertex, which GCN drops.
u32 BarycentricComponent(EmitContext& ctx, u32 comp) {
    if (ctx.profile.support_explicit_vertex_parameter) {
        return comp;
    }
    // With the KHR input, components 0 and 1 become 1 and 2. With neither extension the number
    // stays as it is.
    return comp + (ctx.profile.support_fragment_barycentric ? 1u : 0u);
}

// Returns x and y rescaled from the actual scene size to the nominal one, and z and w untouched.
// With a pushed size of 0x05A00A00 the scene is 2560 by 1440, so x is multiplied by 1920 / 2560 =
// 0.75 and a host x of 1280 reads as 960.
Id FragCoordComponent(EmitContext& ctx, u32 comp) {
    const Id coord = LoadInputElement(ctx, ctx.f32_id[0], ctx.frag_coord, comp);
    if (comp > 1) {
        return coord;
    }
    const Id u32_type = ctx.u32_id[0];
    const Id pointer = ctx.OpTypePointer(spv::StorageClassPushConstant, u32_type);
    const Id size = ctx.OpLoad(
        u32_type, ctx.OpAccessChain(pointer, ctx.push_data, {U32(ctx, kPushSceneSizeMember)}));
    const u32 nominal_value = comp == 0 ? kNominalWidth : kNominalHeight;
    const Id actual = comp == 0
                          ? ctx.OpBitwiseAnd(u32_type, size, U32(ctx, 0xFFFF))
                          : ctx.OpShiftRightLogical(u32_type, size, U32(ctx, 16));
    const Id nominal = U32(ctx, nominal_value);
    const Id is_zero = ctx.OpIEqual(ctx.bool_id[0], actual, ctx.u32_zero_value);
    // A half that was pushed as zero falls back to the nominal value, which makes the factor 1 and
    // keeps the division below from dividing by zero. Width and height are tested independently,
    // since only the half for this component is looked at.
    const Id scene = ctx.OpSelect(u32_type, is_zero, nominal, actual);
    const Id factor = ctx.OpFDiv(ctx.f32_id[0], ctx.OpConvertUToF(ctx.f32_id[0], nominal),
                                 ctx.OpConvertUToF(ctx.f32_id[0], scene));
    return ctx.OpFMul(ctx.f32_id[0], coord, factor);
}

// Fetches one component of an interpolated or per-vertex parameter as an f32. The vertex number
// matters only for per-vertex parameters; for the others it is ignored.
Id ParamComponent(EmitContext& ctx, Attribute attribute, u32 comp, u32 vertex) {
    const EmitContext::AttributeInfo& param = ctx.input_params[ParamIndex(attribute)];
    Id value;
    if (param.is_per_vertex) {
        // The chains below always index by vertex and then by component, which would not be valid
        // on an array of scalars.
        ASSERT(param.num_components > 1);
        // A loaded parameter keeps one composite value per vertex in its id array, so a component
        // is extracted from it. Otherwise id[0] is the input variable itself, an array indexed by
        // vertex, and has to be read through a pointer.
        if (param.is_loaded) {
            value = ctx.OpCompositeExtract(param.component_type, param.id[vertex], {comp});
        } else {
            value = ctx.OpLoad(param.component_type,
                               ctx.OpAccessChain(param.pointer_type, param.id[0],
                                                 {U32(ctx, vertex), U32(ctx, comp)}));
        }
    } else {
        ASSERT(!param.is_loaded);
        // A scalar variable has no components to index, so it is loaded directly and the requested
        // component is ignored.
        if (param.num_components == 1) {
            value = ctx.OpLoad(param.component_type, param.id[0]);
        } else {
            value = ctx.OpLoad(param.component_type,
                               ctx.OpAccessChain(param.pointer_type, param.id[0], {U32(ctx, comp)}));
        }
    }
    // Callers expect an f32, so integer inputs keep their bits and only change type. A numeric
    // conversion here would alter the raw value the guest shader reads.
    return param.is_integer ? ctx.OpBitcast(ctx.f32_id[0], value) : value;
}

// Rebuilds a guest invocation id within a guest workgroup split into several
// host workgroups along x.
Id SplitGuestInvocation(EmitContext& ctx, Id value) {
    const Id u32_type = ctx.u32_id[0];
    const Id group_x = LoadInputElement(ctx, u32_type, ctx.workgroup_id, 0);
    // The remainder tells which slice of the guest workgroup this host workgroup is. With a guest
    // size of 128 and a split of 2, host group 5 is slice 1, so local x 10 becomes 10 + 1 * 64 =
    // 74. The matching quotient, 5 / 2 = 2, is what the WorkgroupId attribute returns.
    const Id part = ctx.OpUMod(u32_type, group_x, U32(ctx, ctx.workgroup_split));
    // The guest size along x has to be a multiple of the split, as this integer division would
    // otherwise lose the remainder.
    const u32 host_size = ctx.runtime_info.hw_info.compute.workgroup_size[0] / ctx.workgroup_split;
    return ctx.OpIAdd(u32_type, value, ctx.OpIMul(u32_type, part, U32(ctx, host_size)));
}

// The result refers into ctx.buffers, so it is usable only while the elements of that container
// stay in place.
const EmitContext::BufferDefinition& Binding(EmitContext& ctx, u32 handle) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer binding {} of {}", handle, ctx.buffers.size());
    return ctx.buffers[handle];
}

// Selects both the element type of an access and the unit its index counts in. U32 and F32 share
// the dword offset but go through differently typed views.
enum class ViewKind { U8, U16, U32, F32, U64 };

// The view of a binding that a buffer access of `kind` goes through, and its
// element index with the binding's offset in that view's units added.
std::pair<const EmitContext::BufferView*, Id> ViewAndIndex(EmitContext& ctx, u32 handle,
                                                           Id index, ViewKind kind) {
    // This has to stay a reference: the returned view pointer points into the binding and would
    // dangle if the binding were a local copy.
    const EmitContext::BufferDefinition& binding = Binding(ctx, handle);
    const EmitContext::BufferView* view = nullptr;
    Id offset;
    switch (kind) {
    case ViewKind::U8:
        view = &binding.u8_view, offset = binding.offset;
        break;
    case ViewKind::U16:
        view = &binding.u16_view, offset = binding.offset_words;
        break;
    case ViewKind::U32:
        view = &binding.u32_view, offset = binding.offset_dwords;
        break;
    case ViewKind::F32:
        view = &binding.f32_view, offset = binding.offset_dwords;
        break;
    case ViewKind::U64:
        view = &binding.u64_view, offset = binding.offset_qwords;
        break;
    }
    // A binding need not have a view of each width. Stopping here keeps an access chain from being
    // built on an invalid id.
    ASSERT_MSG(view->id.IsValid(), "Buffer binding {} has no view of this width", handle);
    // An invalid offset id means that nothing is to be added, and the index passes through
    // unchanged. Otherwise both are in the same unit: dword index 3 with a dword offset of 4
    // addresses dword 7.
    if (offset.IsValid()) {
        index = ctx.OpIAdd(ctx.u32_id[0], index, offset);
    }
    return {view, index};
}

// The leading zero selects the first member of the buffer block, the element array, and the index
// then selects within it. The index must already include the binding offset.
Id ElementPointer(EmitContext& ctx, const EmitContext::BufferView& view, Id index) {
    return ctx.OpAccessChain(view.pointer_type, view.id, {ctx.u32_zero_value, index});
}

// Reads up to four consecutive elements; the index counts elements of the chosen view, not bytes.
// A count of 1 yields a bare scalar, as SPIR-V has no one-component vectors, and larger counts
// yield a vector.
Id LoadBuffer(EmitContext& ctx, u32 handle, Id index, ViewKind kind, Id element_type,
              u32 count = 1) {
    const auto [view, first] = ViewAndIndex(ctx, handle, index, kind);
    if (count == 1) {
        return ctx.OpLoad(element_type, ElementPointer(ctx, *view, first));
    }
    std::array<Id, 4> elements;
    // Elements are read one by one: an index of 5 with a count of 3 loads 5, 6 and 7. The offset
    // was added once in ViewAndIndex, so only k is added here.
    for (u32 k = 0; k < count; ++k) {
        const Id at = k == 0 ? first : ctx.OpIAdd(ctx.u32_id[0], first, U32(ctx, k));
        elements[k] = ctx.OpLoad(element_type, ElementPointer(ctx, *view, at));
    }
    // Anything but F32 gets a u32 vector, so counts above 1 are usable only with the U32 and F32
    // kinds.
    const Id vector_type = kind == ViewKind::F32 ? ctx.f32_id[count - 1] : ctx.u32_id[count - 1];
    return ctx.OpCompositeConstruct(vector_type, std::span<const Id>{elements.data(), count});
}

// Mirror of LoadBuffer with the same index units. For a count above 1 the value must be a vector
// of at least that many components, and the element type must be its component type, because the
// vector is taken apart before storing.
void StoreBuffer(EmitContext& ctx, u32 handle, Id index, Id value, ViewKind kind,
                 Id element_type, u32 count = 1) {
    const auto [view, first] = ViewAndIndex(ctx, handle, index, kind);
    if (count == 1) {
        ctx.OpStore(ElementPointer(ctx, *view, first), value);
        return;
    }
    for (u32 k = 0; k < count; ++k) {
        const Id at = k == 0 ? first : ctx.OpIAdd(ctx.u32_id[0], first, U32(ctx, k));
        ctx.OpStore(ElementPointer(ctx, *view, at), ctx.OpCompositeExtract(element_type, value, {k}));
    }
}

} // namespace

Id EmitContext::EmitFlatbufferLoad(Id dword_index) {
    // The bounds test comes first so that the type test never indexes past the end of the buffers.
    ASSERT(flatbuf_index < buffers.size() && buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    // Unlike the accesses through ViewAndIndex, no binding offset is added: the index is used as
    // the dword position in the flattened table.
    const BufferView& view = buffers[flatbuf_index].u32_view;
    const Id pointer = OpAccessChain(view.pointer_type, view.id, {u32_zero_value, dword_index});
    return OpLoad(u32_id[0], pointer);
}

// --- User data and constants.

Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = static_cast<u32>(reg);
    // Only registers in use take up push data, so a register's place is the number of used
    // registers below it. If registers 1, 2 and 4 are used, register 4 has two below it and gets
    // the third place. A register missing from the mask would silently share the place of the next
    // used one. From 32 on the whole mask is taken, as shifting a u32 that far is undefined.
    const u32 below = index >= 32 ? ctx.info.user_data_used
                                  : ctx.info.user_data_used & ((u32{1} << index) - 1);
    const u32 slot = ctx.bindings.user_data + static_cast<u32>(std::popcount(below));
    const Id pointer = ctx.OpTypePointer(spv::StorageClassPushConstant, ctx.u32_id[0]);
    // Four dwords share a vector: slot 7 is component 3 of member 5. Slots have to stay below 32,
    // since slot 32 would land on member 12, the scene size.
    const Id chain = ctx.OpAccessChain(
        pointer, ctx.push_data, {U32(ctx, kPushUserDataMember + slot / 4), U32(ctx, slot % 4)});
    const Id value = ctx.OpLoad(ctx.u32_id[0], chain);
    ctx.Name(value, fmt::format("ud_{}", index));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    // Zero stands for no slot, so dword 0 of the flattened table can not be reached from here.
    // With a slot, base and offset are not used at all.
    const u32 slot = Optimization::GetFlatbufOffset(inst);
    if (slot != 0) {
        return ctx.EmitFlatbufferLoad(U32(ctx, slot));
    }
    // Without a slot the constant can only be read from guest memory. Without
    // direct memory access there is nothing to read it from: reading any
    // other dword would give the shader a wrong constant.
    ASSERT_MSG(ctx.read_const_dynamic.IsValid(),
               "Shader {:#x} reads a constant that has no flattened slot while direct memory "
               "access is off",
               ctx.info.program_hash);
    return ctx.OpFunctionCall(ctx.u32_id[0], ctx.read_const_dynamic, {base, offset});
}

// The index counts dwords and takes the same path as a U32 storage buffer load, so the binding
// offset is added here too.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    const auto [view, at] = ViewAndIndex(ctx, handle, index, ViewKind::U32);
    return ctx.OpLoad(ctx.u32_id[0], ElementPointer(ctx, *view, at));
}

// --- Registers and goto variables: the passes before emission replace them.

void EmitGetScalarRegister(EmitContext&) {
    // Stops emission rather than letting a leftover register access pass without any code; the
    // stubs below do the same.
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitSetScalarRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitGetVectorRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitSetVectorRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitGetVirtualRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitSetVirtualRegister(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitGetGotoVariable(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}
void EmitSetGotoVariable(EmitContext&) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// --- Stage inputs and outputs.

Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attribute, u32 comp, u32 index) {
    const Id f32_type = ctx.f32_id[0];
    // Parameters form a numbered range, so they are handled before the switch. For them, and for
    // Position0, the index is the vertex; the other attributes ignore it.
    if (IR::IsParam(attribute)) {
        return ParamComponent(ctx, attribute, comp, index);
    }
    const bool amd = ctx.profile.support_explicit_vertex_parameter;
    switch (attribute) {
    case Attribute::Position0: {
        // Per-vertex positions come from the input block array, indexed by vertex, then member 0,
        // then component. Only geometry shaders take this path.
        ASSERT(ctx.sw_stage == SwStage::Geometry);
        const Id pointer = ctx.OpTypePointer(spv::StorageClassInput, f32_type);
        return ctx.OpLoad(f32_type, ctx.OpAccessChain(pointer, ctx.gl_in,
                                                      {U32(ctx, index), ctx.u32_zero_value,
                                                       U32(ctx, comp)}));
    }
    case Attribute::FragCoord:
        return FragCoordComponent(ctx, comp);
    case Attribute::BaryCoordNoPersp:
        return LoadInputElement(ctx, f32_type, ctx.bary_coord_nopersp,
                                BarycentricComponent(ctx, comp));
    case Attribute::BaryCoordNoPerspSample:
        return LoadInputElement(ctx, f32_type, ctx.bary_coord_nopersp_sample,
                                BarycentricComponent(ctx, comp));
    case Attribute::BaryCoordSmooth:
        // With explicit vertex parameters there is a separate input for each interpolation mode,
        // already in GCN's order. Otherwise the smooth modes are all derived from the single
        // three-component barycentric input.
        if (amd) {
            return LoadInputElement(ctx, f32_type, ctx.bary_coord_smooth, comp);
        }
        return ctx.OpCompositeExtract(f32_type, ctx.OpLoad(ctx.f32_id[2], ctx.bary_coord),
                                      {BarycentricComponent(ctx, comp)});
    case Attribute::BaryCoordSmoothCentroid:
        if (amd) {
            return LoadInputElement(ctx, f32_type, ctx.bary_coord_smooth_centroid, comp);
        }
        // The interpolation instructions take the input variable itself, not a loaded value, so
        // the variable must not be loaded first as in the plain smooth case.
        return ctx.OpCompositeExtract(f32_type,
                                      ctx.OpInterpolateAtCentroid(ctx.f32_id[2], ctx.bary_coord),
                                      {BarycentricComponent(ctx, comp)});
    case Attribute::BaryCoordSmoothSample:
        if (amd) {
            return LoadInputElement(ctx, f32_type, ctx.bary_coord_smooth_sample, comp);
        }
        return ctx.OpCompositeExtract(
            f32_type,
            ctx.OpInterpolateAtSample(ctx.f32_id[2], ctx.bary_coord,
                                      LoadInput(ctx, ctx.u32_id[0], ctx.sample_index)),
            {BarycentricComponent(ctx, comp)});
    // Components 0 and 1 are the barycentrics multiplied by the w of the fragment coordinate,
    // which is 1 / w of the clip position, and component 2 is that factor alone. With barycentrics
    // (0.2, 0.3, 0.5) and a w of 0.5 the results are 0.15, 0.25 and 0.5.
    case Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp < 3, "Invalid BaryCoordPullModel component {}", comp);
        if (amd) {
            return LoadInputElement(ctx, f32_type, ctx.bary_coord_pull_model, comp);
        }
        const Id w = LoadInputElement(ctx, f32_type, ctx.frag_coord, 3);
        if (comp == 2) {
            return w;
        }
        const Id bary = ctx.OpLoad(ctx.f32_id[2], ctx.bary_coord);
        // Adding 1 skips the provoking vertex's weight, the same shift BarycentricComponent makes
        // for the KHR input.
        return ctx.OpFMul(f32_type, ctx.OpCompositeExtract(f32_type, bary, {comp + 1}), w);
    }
    case Attribute::TessellationEvaluationPointU:
        return LoadInputElement(ctx, f32_type, ctx.tess_coord, 0);
    case Attribute::TessellationEvaluationPointV:
        return LoadInputElement(ctx, f32_type, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
}

Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attribute, u32 index) {
    // Both attributes are single booleans, so there is no element or vertex to choose.
    ASSERT(index == 0);
    switch (attribute) {
    case Attribute::IsHelperInvocation:
        return LoadInput(ctx, ctx.bool_id[0], ctx.helper_invocation);
    case Attribute::IsFrontFace:
        return LoadInput(ctx, ctx.bool_id[0], ctx.front_facing);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
    }
}

// Integer built-ins keep their u32 type here, unlike EmitGetAttribute, which returns f32. The
// component is used only for the subgroup mask, the workgroup id and the local invocation id.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attribute, u32 comp) {
    const Id u32_type = ctx.u32_id[0];
    const SwStage stage = ctx.sw_stage;
    switch (attribute) {
    case Attribute::RenderTargetIndex:
        return LoadInput(ctx, u32_type, ctx.layer);
    case Attribute::VertexId:
        return LoadInput(ctx, u32_type, ctx.vertex_index);
    case Attribute::PrimitiveId:
        return LoadInput(ctx, u32_type, ctx.primitive_id);
    case Attribute::InstanceId:
        return LoadInput(ctx, u32_type, ctx.instance_index);
    case Attribute::SampleIndex:
        return LoadInput(ctx, u32_type, ctx.sample_index);
    case Attribute::BaseVertex:
        return LoadInput(ctx, u32_type, ctx.base_vertex);
    case Attribute::BaseInstance:
        return LoadInput(ctx, u32_type, ctx.base_instance);
    case Attribute::InvocationId:
        // SPIR-V offers the invocation id only in these two stages.
        ASSERT(stage == SwStage::Geometry || stage == SwStage::TessellationControl);
        return LoadInput(ctx, u32_type, ctx.invocation_id);
    case Attribute::PatchVertices:
        ASSERT(stage == SwStage::TessellationControl);
        return LoadInput(ctx, u32_type, ctx.patch_vertices);
    case Attribute::PackedHullInvocationInfo: {
        ASSERT(stage == SwStage::TessellationControl);
        if (TessControl(ctx.runtime_info).IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        // The invocation id goes in from bit 8 upward and the lower bits stay zero: invocation 3
        // gives 0x300. A passthrough hull shader gets plain zero instead.
        return ctx.OpShiftLeftLogical(u32_type, LoadInput(ctx, u32_type, ctx.invocation_id),
                                      U32(ctx, 8));
    }
    case Attribute::SampleMask:
        // The sample mask is an array of 32-bit words in SPIR-V; only the first word, covering
        // samples 0 to 31, is read.
        return LoadInputElement(ctx, u32_type, ctx.input_sample_mask, 0);
    case Attribute::SubgroupLtMask:
        return LoadInputElement(ctx, u32_type, ctx.subgroup_mask_lt, comp);
    case Attribute::WorkgroupId: {
        const Id id = LoadInputElement(ctx, u32_type, ctx.workgroup_id, comp);
        // Only x is split, so y and z need no correction. Dividing maps the host groups of one
        // guest group back to the same id: with a split of 2, host groups 4 and 5 are both guest
        // group 2.
        if (comp == 0 && ctx.workgroup_split >= 2) {
            return ctx.OpUDiv(u32_type, id, U32(ctx, ctx.workgroup_split));
        }
        return id;
    }
    case Attribute::WorkgroupIndex:
        // This id is already a computed value rather than an input variable, so it is returned
        // without a load.
        return ctx.workgroup_index;
    case Attribute::LocalInvocationId: {
        const Id id = LoadInputElement(ctx, u32_type, ctx.local_invocation_id, comp);
        // Here too only x changes: the host id covers one slice and has to be moved to that
        // slice's place in the guest group.
        if (comp == 0 && ctx.workgroup_split >= 2) {
            return SplitGuestInvocation(ctx, id);
        }
        return id;
    }
    case Attribute::LocalInvocationIndex: {
        const Id index = LoadInput(ctx, u32_type, ctx.local_invocation_index);
        return ctx.workgroup_split >= 2 ? SplitGuestInvocation(ctx, index) : index;
    }
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attribute);
    }
}

void EmitSetAttribute(EmitContext& ctx, IR::Attribute attribute, Id value, u32 element) {
    const auto output_element = [&](Id variable, Id type, u32 index) {
        return ctx.OpAccessChain(ctx.OpTypePointer(spv::StorageClassOutput, type), variable,
                                 {U32(ctx, index)});
    };
    // Writes one component to a render target or parameter. A one-component output is a bare
    // scalar and is stored to directly, since it can not be indexed. Integer outputs receive the
    // bits of the f32 value, not a converted number.
    const auto store_record = [&](const EmitContext::AttributeInfo& record) {
        ASSERT(record.num_components > 0);
        const Id pointer = record.num_components == 1
                               ? record.id[0]
                               : ctx.OpAccessChain(record.pointer_type, record.id[0],
                                                   {U32(ctx, element)});
        ctx.OpStore(pointer, record.is_integer ? ctx.OpBitcast(record.component_type, value)
                                               : value);
    };
    const Id f32_type = ctx.f32_id[0];
    if (attribute >= Attribute::RenderTarget0 && attribute <= Attribute::RenderTarget7) {
        // No base is subtracted here, in contrast to ParamIndex, so this relies on the render
        // targets being numbered from 0.
        return store_record(ctx.frag_outputs[static_cast<u32>(attribute)]);
    }
    if (IR::IsParam(attribute)) {
        // The local stage writes its parameters to one shared array, indexed by parameter and then
        // by component, as plain floats. Per-parameter records are not consulted.
        if (ctx.hw_stage == HwStage::Local) {
            const Id pointer = ctx.OpAccessChain(
                ctx.output_f32, ctx.out_attrs, {U32(ctx, ParamIndex(attribute)), U32(ctx, element)});
            ctx.OpStore(pointer, value);
            return;
        }
        return store_record(ctx.output_params[ParamIndex(attribute)]);
    }
    switch (attribute) {
    case Attribute::Depth:
        ctx.OpStore(ctx.frag_depth, value);
        return;
    case Attribute::Position0:
        ctx.OpStore(output_element(ctx.output_position, f32_type, element), value);
        return;
    case Attribute::ClipDistance:
        // The attribute carries the first four distances, all the fragment
        // stage checks.
        if (ctx.ClipDistancesAsAttribute() && element >= 4) {
            return;
        }
        ctx.OpStore(output_element(ctx.clip_distances, f32_type, element), value);
        return;
    case Attribute::CullDistance:
        ctx.OpStore(output_element(ctx.cull_distances, f32_type, element), value);
        return;
    case Attribute::PointSize:
        ctx.OpStore(ctx.point_size, value);
        return;
    case Attribute::RenderTargetIndex:
        // The value arrives typed as f32 but carries integer bits, so it is reinterpreted. The
        // viewport index, stencil reference and sample mask below are handled the same way.
        ctx.OpStore(ctx.output_layer, ctx.OpBitcast(ctx.u32_id[0], value));
        return;
    case Attribute::ViewportIndex:
        ctx.OpStore(ctx.viewport_index, ctx.OpBitcast(ctx.u32_id[0], value));
        return;
    case Attribute::StencilRef:
        // Without stencil export support the write is dropped and the shader is still emitted.
        if (ctx.profile.support_stencil_export) {
            ctx.OpStore(ctx.frag_stencil_ref, ctx.OpBitcast(ctx.i32_id[0], value));
        }
        return;
    case Attribute::SampleMask:
        ctx.OpStore(output_element(ctx.output_sample_mask, ctx.u32_id[0], 0),
                    ctx.OpBitcast(ctx.u32_id[0], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attribute);
    }
}

// --- Tessellation.

Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attribute, Id comp) {
    // Vertex, attribute and component are ids, not host integers, so the shader may compute them
    // at run time.
    return ctx.OpLoad(ctx.f32_id[0],
                      ctx.OpAccessChain(ctx.input_f32, ctx.in_attrs, {vertex, attribute, comp}));
}

// Reads back from the output array, so a control shader can see values written for any vertex, not
// just its own.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attribute, Id comp) {
    return ctx.OpLoad(ctx.f32_id[0],
                      ctx.OpAccessChain(ctx.output_f32, ctx.out_attrs, {vertex, attribute, comp}));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attribute, Id comp) {
    // A control shader may write per-vertex outputs only for its own invocation, so the vertex
    // index is always the invocation id and callers have no vertex to pass.
    const Id invocation = ctx.OpLoad(ctx.u32_id[0], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.out_attrs, {invocation, attribute, comp}),
                value);
}

namespace {

bool IsGenericPatch(IR::Patch patch) {
    const u32 number = static_cast<u32>(patch);
    return number >= kFirstGenericPatch && number <= kLastGenericPatch;
}

// Generic components are packed four to a vector: Component0 + 6 is component 2 of vector 1. The
// patch must have passed IsGenericPatch, or the unsigned subtraction could wrap, and the storage
// class must match the one the vectors were declared with.
Id GenericPatchPointer(EmitContext& ctx, IR::Patch patch, spv::StorageClass storage_class) {
    const u32 generic = static_cast<u32>(patch) - kFirstGenericPatch;
    const Id pointer = ctx.OpTypePointer(storage_class, ctx.f32_id[0]);
    return ctx.OpAccessChain(pointer, ctx.patches.at(generic / 4), {U32(ctx, generic % 4)});
}

} // namespace

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    // Only the generic components are read back; any other patch number
    // would leave the instruction without a value.
    ASSERT_MSG(IsGenericPatch(patch), "Patch {}", patch);
    // The control stage owns the patch constants as outputs and reads back its own writes; other
    // stages receive them as inputs.
    const spv::StorageClass storage_class = ctx.sw_stage == SwStage::TessellationControl
                                                ? spv::StorageClassOutput
                                                : spv::StorageClassInput;
    return ctx.OpLoad(ctx.f32_id[0], GenericPatchPointer(ctx, patch, storage_class));
}

void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const Id pointer = [&] {
        if (IsGenericPatch(patch)) {
            return GenericPatchPointer(ctx, patch, spv::StorageClassOutput);
        }
        switch (patch) {
        case IR::Patch::TessellationLodLeft:
        case IR::Patch::TessellationLodTop:
        case IR::Patch::TessellationLodRight:
        case IR::Patch::TessellationLodBottom:
            // The patch number itself serves as the index into the outer levels, so these four
            // must stay numbered 0 to 3 in the order of that array. The inner levels below use
            // fixed indices and do not depend on numbering.
            return ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_outer,
                                     {U32(ctx, static_cast<u32>(patch))});
        case IR::Patch::TessellationLodInteriorU:
            return ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_inner, {ctx.u32_zero_value});
        case IR::Patch::TessellationLodInteriorV:
            return ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_inner, {ctx.u32_one_value});
        default:
            UNREACHABLE_MSG("Patch {}", patch);
        }
    }();
    ctx.OpStore(pointer, value);
}

// --- Storage buffers.

Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    // The result keeps its 8-bit type, with no widening to u32, and the index counts bytes. The
    // 16-bit load likewise returns a 16-bit value and counts in 16-bit units.
    return LoadBuffer(ctx, handle, index, ViewKind::U8, ctx.u8_id);
}
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::U16, ctx.u16_id);
}
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::U32, ctx.u32_id[0]);
}
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    // The vector forms still index by single dwords, so index 2 reads dwords 2 and 3, not the
    // third pair.
    return LoadBuffer(ctx, handle, index, ViewKind::U32, ctx.u32_id[0], 2);
}
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::U32, ctx.u32_id[0], 3);
}
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::U32, ctx.u32_id[0], 4);
}
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    // The index counts 64-bit elements: index 3 starts 24 bytes past the binding offset.
    return LoadBuffer(ctx, handle, index, ViewKind::U64, ctx.u64_id);
}
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::F32, ctx.f32_id[0]);
}
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::F32, ctx.f32_id[0], 2);
}
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::F32, ctx.f32_id[0], 3);
}
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {
    return LoadBuffer(ctx, handle, index, ViewKind::F32, ctx.f32_id[0], 4);
}
void EmitLoadBufferFormatF32(EmitContext&) {
    // Formatted loads have no emission here, and neither do formatted stores; reaching one stops
    // emission.
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    // The value must already have the 8-bit type of the view, since it is stored without
    // narrowing. The 16-bit store has the same requirement.
    StoreBuffer(ctx, handle, index, value, ViewKind::U8, ctx.u8_id);
}
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::U16, ctx.u16_id);
}
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::U32, ctx.u32_id[0]);
}
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    // The vector is written as separate scalar stores, so it needs no more than dword alignment
    // and is not written as one atomic unit.
    StoreBuffer(ctx, handle, index, value, ViewKind::U32, ctx.u32_id[0], 2);
}
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::U32, ctx.u32_id[0], 3);
}
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::U32, ctx.u32_id[0], 4);
}
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::U64, ctx.u64_id);
}
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    // Float stores go through the f32 view, so the value needs no bitcast to u32 first.
    StoreBuffer(ctx, handle, index, value, ViewKind::F32, ctx.f32_id[0]);
}
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::F32, ctx.f32_id[0], 2);
}
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::F32, ctx.f32_id[0], 3);
}
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    StoreBuffer(ctx, handle, index, value, ViewKind::F32, ctx.f32_id[0], 4);
}
void EmitStoreBufferFormatF32(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
