/*
 * Builds SPIR-V modules for the tessellation control and evaluation stages that let a three-vertex
 * rect or a four-vertex quad be drawn as one quad patch. The constructor declares the shared types
 * and constants; an Emit method then declares its interface through DefineEntry, writes the body
 * of main and closes it, and Assemble returns the words. The interface lists only grow, so one
 * emitter serves one stage. Both control stages must order their four outputs as patch corners
 * (0,0), (1,0), (0,1), (1,1), because the evaluation stage picks control points by that order.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

// Length of the input arrays, not the number of vertices in a patch: the bodies index only 0 to 2
// for a rect and 0 to 3 otherwise.
constexpr u32 kInputPatchVertices = 32;

// Whether fragment input `index` reads what the previous stage exports: an
// input reading a default value is left out unless it is flat.
bool IsForwarded(const HwFragmentRuntimeInfo& fs_info, u32 index) {
    // Byte 0 of the word is the parameter index, a nonzero byte 1 marks a default value and a
    // nonzero byte 2 marks flat. So 0x00000105 is left out, while 0x00010105 is forwarded at
    // location 5.
    const u32 word = fs_info.input_semantics[index];
    const bool is_default = ((word >> 8) & 0xFF) != 0;
    const bool is_flat = ((word >> 16) & 0xFF) != 0;
    return !is_default || is_flat;
}

u32 ParamIndex(const HwFragmentRuntimeInfo& fs_info, u32 index) {
    return fs_info.input_semantics[index] & 0xFF;
}

} // namespace

QuadRectListEmitter::QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
    : fs_info{fs_info_} {
    void_id = module.OpTypeVoid();
    bool_id = module.OpTypeBool();
    f32_id = module.OpTypeFloat(32);
    u32_id = module.OpTypeInt(32, 0);
    i32_id = module.OpTypeInt(32, 1);
    bvec2_id = module.OpTypeVector(bool_id, 2);
    f32vec2_id = module.OpTypeVector(f32_id, 2);
    f32vec3_id = module.OpTypeVector(f32_id, 3);
    f32vec4_id = module.OpTypeVector(f32_id, 4);
    f32_one = module.Constant(f32_id, 1.0f);
    f32_minus_one = module.Constant(f32_id, -1.0f);
    i32_zero = module.Constant(i32_id, s32{0});

    // The block mirrors gl_PerVertex. The bodies read and write only member 0, the position; the
    // other members just complete it.
    const Id distances = module.OpTypeArray(f32_id, module.Constant(u32_id, 1u));
    block_type = module.OpTypeStruct({f32vec4_id, f32_id, distances, distances});
    module.Decorate(block_type, spv::DecorationBlock);
    module.MemberDecorate(block_type, 0, spv::DecorationBuiltIn, {spv::BuiltInPosition});
    module.MemberDecorate(block_type, 1, spv::DecorationBuiltIn, {spv::BuiltInPointSize});
    module.MemberDecorate(block_type, 2, spv::DecorationBuiltIn, {spv::BuiltInClipDistance});
    module.MemberDecorate(block_type, 3, spv::DecorationBuiltIn, {spv::BuiltInCullDistance});
}

// Declares the interface and opens main; the caller adds the body, the return and the function
// end. The order matters: main must exist before execution modes can name it, the interface list
// must be full before AddEntryPoint takes it, and the label comes last because it starts the block
// the body is written into.
void QuadRectListEmitter::DefineEntry(spv::ExecutionModel model) {
    module.AddCapability(spv::CapabilityShader);
    module.AddCapability(spv::CapabilityTessellation);
    main = module.OpFunction(void_id, spv::FunctionControlMaskNone,
                             module.OpTypeFunction(void_id));
    if (model == spv::ExecutionModelTessellationControl) {
        module.AddExecutionMode(main, spv::ExecutionModeOutputVertices, {4u});
    } else {
        // Equal spacing with all levels at one yields only the four domain corners, which
        // EmitPassthroughTES relies on.
        module.AddExecutionMode(main, spv::ExecutionModeQuads);
        module.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
        module.AddExecutionMode(main, spv::ExecutionModeVertexOrderCw);
    }
    DefineInputs(model);
    DefineOutputs(model);
    module.AddEntryPoint(model, main, "main", interfaces);
    module.AddLabel();
}

void QuadRectListEmitter::DefineInputs(spv::ExecutionModel model) {
    if (model == spv::ExecutionModelTessellationControl) {
        invocation_id = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassInput, i32_id), spv::StorageClassInput);
        module.Decorate(invocation_id, spv::DecorationBuiltIn, {spv::BuiltInInvocationId});
        interfaces.push_back(invocation_id);
    } else {
        tess_coord = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassInput, f32vec3_id), spv::StorageClassInput);
        module.Decorate(tess_coord, spv::DecorationBuiltIn, {spv::BuiltInTessCoord});
        interfaces.push_back(tess_coord);
    }
    const Id patch_length = module.Constant(u32_id, kInputPatchVertices);
    const Id in_blocks = module.OpTypeArray(block_type, patch_length);
    gl_in = module.AddGlobalVariable(module.OpTypePointer(spv::StorageClassInput, in_blocks),
                                     spv::StorageClassInput);
    interfaces.push_back(gl_in);

    const Id in_attr_type = module.OpTypeArray(f32vec4_id, patch_length);
    const Id in_attr_pointer = module.OpTypePointer(spv::StorageClassInput, in_attr_type);
    // The count is capped so that a larger input_count cannot index past the semantics array.
    const u32 count = std::min<u32>(fs_info.input_count, fs_info.input_semantics.size());
    for (u32 i = 0; i < count; ++i) {
        if (!IsForwarded(fs_info, i)) {
            continue;
        }
        const Id attr = module.AddGlobalVariable(in_attr_pointer, spv::StorageClassInput);
        module.Decorate(attr, spv::DecorationLocation, {ParamIndex(fs_info, i)});
        // Skipped inputs leave no gap: with inputs 0, 1 and 2 and input 1 skipped, input_attrs[1]
        // belongs to input 2. DefineOutputs applies the same filter in the same order, so equal
        // positions in both lists carry the same parameter.
        input_attrs.push_back(attr);
        interfaces.push_back(attr);
    }
}

// Control outputs are arrays with one element for each of the four vertices. An evaluation
// invocation produces a single vertex, so its block and attributes are not arrays and are stored
// without a vertex index.
void QuadRectListEmitter::DefineOutputs(spv::ExecutionModel model) {
    const bool is_tcs = model == spv::ExecutionModelTessellationControl;
    if (is_tcs) {
        const Id out_blocks = module.OpTypeArray(block_type, module.Constant(u32_id, 4u));
        gl_out = module.AddGlobalVariable(module.OpTypePointer(spv::StorageClassOutput, out_blocks),
                                          spv::StorageClassOutput);
        const Id inner_type = module.OpTypeArray(f32_id, module.Constant(u32_id, 2u));
        tess_level_inner = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassOutput, inner_type), spv::StorageClassOutput);
        module.Decorate(tess_level_inner, spv::DecorationBuiltIn, {spv::BuiltInTessLevelInner});
        module.Decorate(tess_level_inner, spv::DecorationPatch);
        const Id outer_type = module.OpTypeArray(f32_id, module.Constant(u32_id, 4u));
        tess_level_outer = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassOutput, outer_type), spv::StorageClassOutput);
        module.Decorate(tess_level_outer, spv::DecorationBuiltIn, {spv::BuiltInTessLevelOuter});
        module.Decorate(tess_level_outer, spv::DecorationPatch);
        interfaces.insert(interfaces.end(), {gl_out, tess_level_inner, tess_level_outer});
    } else {
        gl_out = module.AddGlobalVariable(module.OpTypePointer(spv::StorageClassOutput, block_type),
                                          spv::StorageClassOutput);
        interfaces.push_back(gl_out);
    }
    const Id out_attr_type =
        is_tcs ? module.OpTypeArray(f32vec4_id, module.Constant(u32_id, 4u)) : f32vec4_id;
    const Id out_attr_pointer = module.OpTypePointer(spv::StorageClassOutput, out_attr_type);
    const u32 count = std::min<u32>(fs_info.input_count, fs_info.input_semantics.size());
    for (u32 i = 0; i < count; ++i) {
        if (!IsForwarded(fs_info, i)) {
            continue;
        }
        const Id attr = module.AddGlobalVariable(out_attr_pointer, spv::StorageClassOutput);
        module.Decorate(attr, spv::DecorationLocation, {ParamIndex(fs_info, i)});
        output_attrs.push_back(attr);
        interfaces.push_back(attr);
    }
}

// With all six levels at one the patch is not subdivided and comes out as its four corners. Every
// invocation stores the same values, so it does not matter which one writes last.
void QuadRectListEmitter::StoreTessLevels() {
    const Id pointer = module.OpTypePointer(spv::StorageClassOutput, f32_id);
    for (s32 i = 0; i < 4; ++i) {
        module.OpStore(module.OpAccessChain(pointer, tess_level_outer,
                                            {module.Constant(i32_id, i)}),
                       f32_one);
    }
    for (s32 i = 0; i < 2; ++i) {
        module.OpStore(module.OpAccessChain(pointer, tess_level_inner,
                                            {module.Constant(i32_id, i)}),
                       f32_one);
    }
}

SpirvBuilder::Id QuadRectListEmitter::LoadInPosition(Id index) {
    const Id pointer = module.OpTypePointer(spv::StorageClassInput, f32vec4_id);
    return module.OpLoad(f32vec4_id, module.OpAccessChain(pointer, gl_in, {index, i32_zero}));
}

// `attr` is a position in input_attrs, which counts forwarded inputs only, and not the fragment
// input's own index.
SpirvBuilder::Id QuadRectListEmitter::LoadInAttribute(size_t attr, Id index) {
    const Id pointer = module.OpTypePointer(spv::StorageClassInput, f32vec4_id);
    return module.OpLoad(f32vec4_id, module.OpAccessChain(pointer, input_attrs[attr], {index}));
}

void QuadRectListEmitter::EmitQuadListTCS() {
    DefineEntry(spv::ExecutionModelTessellationControl);
    const Id order_type = module.OpTypeArray(i32_id, module.Constant(u32_id, 4u));
    // A quad list goes round the outline, while the evaluation stage reads row by row. Invocations
    // 0 to 3 therefore take vertices 1, 2, 0, 3: vertex 0 lands at (0,1), vertex 1 at (0,0),
    // vertex 2 at (1,0) and vertex 3 at (1,1), and neighbours on the outline stay neighbours.
    const Id order_init = module.OpConstantComposite(
        order_type, {module.Constant(i32_id, s32{1}), module.Constant(i32_id, s32{2}),
                     module.Constant(i32_id, s32{0}), module.Constant(i32_id, s32{3})});
    const Id order = module.AddLocalVariable(
        module.OpTypePointer(spv::StorageClassFunction, order_type), spv::StorageClassFunction,
        order_init);
    StoreTessLevels();

    const Id n = module.OpLoad(i32_id, invocation_id);
    const Id source = module.OpLoad(
        i32_id, module.OpAccessChain(module.OpTypePointer(spv::StorageClassFunction, i32_id),
                                     order, {n}));
    const Id out_pointer = module.OpTypePointer(spv::StorageClassOutput, f32vec4_id);
    module.OpStore(module.OpAccessChain(out_pointer, gl_out, {n, i32_zero}),
                   LoadInPosition(source));
    for (size_t i = 0; i < input_attrs.size(); ++i) {
        module.OpStore(module.OpAccessChain(out_pointer, output_attrs[i], {n}),
                       LoadInAttribute(i, source));
    }
    module.OpReturn();
    module.OpFunctionEnd();
}

// Completes the rectangle from three vertices: with right-angle corner C and neighbours A and B,
// the fourth point is A + B - C. For (0,0), (4,0), (0,2) vertex 0 is the corner and the fourth
// point is (4,2). One vertex must share exactly its x with one neighbour and its y with the other.
void QuadRectListEmitter::EmitRectListTCS() {
    DefineEntry(spv::ExecutionModelTessellationControl);
    StoreTessLevels();

    const std::array<Id, 3> vertex_index{module.Constant(i32_id, s32{0}),
                                         module.Constant(i32_id, s32{1}),
                                         module.Constant(i32_id, s32{2})};
    std::array<Id, 3> p;
    std::array<Id, 3> xy;
    for (size_t i = 0; i < 3; ++i) {
        p[i] = LoadInPosition(vertex_index[i]);
        xy[i] = module.OpVectorShuffle(f32vec2_id, p[i], p[i], {0u, 1u});
    }
    const auto equal_xy = [&](size_t a, size_t b) {
        // Element 0 of the result tells whether the x match, element 1 whether the y match.
        const Id equal = module.OpFOrdEqual(bvec2_id, xy[a], xy[b]);
        return std::array<Id, 2>{module.OpCompositeExtract(bool_id, equal, {0u}),
                                 module.OpCompositeExtract(bool_id, equal, {1u})};
    };
    const auto e01 = equal_xy(0, 1);
    const auto e12 = equal_xy(1, 2);
    const auto e20 = equal_xy(2, 0);
    // A vertex is the right-angle corner when its two edges are axis-aligned
    // along different axes.
    const auto is_corner = [&](const std::array<Id, 2>& a, const std::array<Id, 2>& b) {
        return module.OpLogicalOr(bool_id, module.OpLogicalAnd(bool_id, a[0], b[1]),
                                  module.OpLogicalAnd(bool_id, a[1], b[0]));
    };
    const std::array<Id, 3> corner_of{is_corner(e01, e20), is_corner(e12, e01),
                                      is_corner(e20, e12)};
    std::array<Id, 3> weight;
    for (size_t i = 0; i < 3; ++i) {
        // The weights are -1 for the corner and 1 for the other two, a sum of 1, so a w shared by
        // the three vertices is kept by the fourth.
        weight[i] = module.OpSelect(f32_id, corner_of[i], f32_minus_one, f32_one);
    }
    const Id corner =
        module.OpSelect(i32_id, corner_of[1], vertex_index[1],
                        module.OpSelect(i32_id, corner_of[2], vertex_index[2], vertex_index[0]));

    const Id n = module.OpLoad(i32_id, invocation_id);
    const Id last = module.OpIEqual(bool_id, n, module.Constant(i32_id, s32{3}));
    // Invocation 0 outputs the corner, 1 and 2 the vertices after it in cyclic order: with corner
    // 2 they are 2, 0, 1. Invocation 3 wraps back to the corner, which keeps its load in range
    // although the select drops the result.
    const Id source = module.OpSMod(i32_id, module.OpIAdd(i32_id, corner, n), 
                                      module.Constant(i32_id, s32{3}));
    const auto fourth = [&](const std::array<Id, 3>& v) {
        const Id tail =
            module.OpFAdd(f32vec4_id, module.OpVectorTimesScalar(f32vec4_id, v[1], weight[1]),
                          module.OpVectorTimesScalar(f32vec4_id, v[2], weight[2]));
        return module.OpFAdd(f32vec4_id, module.OpVectorTimesScalar(f32vec4_id, v[0], weight[0]),
                             tail);
    };
    const Id out_pointer = module.OpTypePointer(spv::StorageClassOutput, f32vec4_id);
    // Both candidates are computed in every invocation. A scalar condition choosing between whole
    // vectors needs SPIR-V 1.4 or later, which the module's version word meets.
    module.OpStore(module.OpAccessChain(out_pointer, gl_out, {n, i32_zero}),
                   module.OpSelect(f32vec4_id, last, fourth(p), LoadInPosition(source)));
    for (size_t i = 0; i < input_attrs.size(); ++i) {
        std::array<Id, 3> values;
        for (size_t k = 0; k < 3; ++k) {
            values[k] = LoadInAttribute(i, vertex_index[k]);
        }
        module.OpStore(module.OpAccessChain(out_pointer, output_attrs[i], {n}),
                       module.OpSelect(f32vec4_id, last, fourth(values),
                                       LoadInAttribute(i, source)));
    }
    module.OpReturn();
    module.OpFunctionEnd();
}

// Passes on one control point per domain corner without interpolating, which is right only for
// coordinates that are 0 or 1.
void QuadRectListEmitter::EmitPassthroughTES() {
    DefineEntry(spv::ExecutionModelTessellationEvaluation);
    const Id coord = module.OpLoad(f32vec3_id, tess_coord);
    const Id u = module.OpConvertFToS(i32_id, module.OpCompositeExtract(f32_id, coord, {0u}));
    const Id v = module.OpConvertFToS(i32_id, module.OpCompositeExtract(f32_id, coord, {1u}));
    // The index is v * 2 + u: (1,0) gives 1, (0,1) gives 2 and (1,1) gives 3.
    const Id index =
        module.OpIAdd(i32_id, module.OpIMul(i32_id, v, module.Constant(i32_id, s32{2})), u);
    const Id out_pointer = module.OpTypePointer(spv::StorageClassOutput, f32vec4_id);
    module.OpStore(module.OpAccessChain(out_pointer, gl_out, {i32_zero}), LoadInPosition(index));
    for (size_t i = 0; i < input_attrs.size(); ++i) {
        module.OpStore(output_attrs[i], LoadInAttribute(i, index));
    }
    module.OpReturn();
    module.OpFunctionEnd();
}

// Each call builds its own emitter, so nothing carries over between stages. A control and an
// evaluation stage agree on locations when made from the same input semantics.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    default:
        // A module without an entry point would fail only when the pipeline
        // is made, far from the request.
        UNREACHABLE_MSG("Unknown auxiliary shader type {}", static_cast<u32>(type));
    }
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
