/*
 * Declares everything a SPIR-V module needs ahead of its translated code: types, shared constants,
 * the push data block, stage inputs and outputs, shared memory, buffers, images, samplers and
 * small helper functions. The constructor runs these steps in a fixed order, because later ones
 * use ids stored by earlier ones. Variables made along the way are appended to `interfaces`, and
 * descriptor numbers come from the caller's `Bindings`, which keeps counting from one context to
 * the next. Methods such as `DefineBufferProperties`, `DefineAmdPerVertexAttribs`,
 * `DefineWorkgroupIndex` and `GetBufferSize` emit loads and arithmetic instead, so they need an
 * open function body and the constructor does not run them.
 */
#include "shader_recompiler/backend/spirv/emit_context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Stops at the first match, so an opcode near the start is found cheaply, while an absent one
// costs a walk over the whole program.
bool ProgramUses(const IR::Program& program, IR::Opcode opcode) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == opcode) {
                return true;
            }
        }
    }
    return false;
}

// Rounds a byte count up to 16-byte vectors: 0 gives 0, 16 gives 1 and 36 gives (36 + 15) / 16 =
// 3. Callers take 0 to mean that no array is declared, since SPIR-V has no zero-length arrays.
u32 AlignedVec4Count(u32 bytes) {
    return (bytes + 15) / 16;
}

} // Anonymous namespace

// The order of the steps matters. The motion addresses come first because both the memory model
// and the physical pointer type depend on them. The types precede whatever builds variables from
// them, and the buffers precede the helper functions, which index into their views.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_,
                         const IR::Program& program, Bindings& bindings_)
    : Module(profile_.supported_spirv), profile{profile_}, runtime_info{runtime_info_},
      info{program.info}, hw_stage{program.info.hw_stage}, sw_stage{program.info.sw_stage},
      bindings{bindings_} {
    // One reading for the whole module, so that its addresses agree.
    if (hw_stage == HwStage::Vertex && sw_stage == SwStage::Vertex &&
        VertexExportsMotion(runtime_info)) {
        // A zero positions address doubles as the sign that no motion history is written, see
        // WritesMotionHistory.
        motion_positions_address = MotionVectors::positions_address.load();
        motion_params_address = MotionVectors::params_address.load();
    }
    // Pointers made from integers are legal only under the physical storage buffer model, and a
    // module has a single addressing model, so this has to cover both guest memory access and
    // motion history.
    SetMemoryModel(UsesDeviceAddresses() ? spv::AddressingModelPhysicalStorageBuffer64
                                         : spv::AddressingModelLogical,
                   spv::MemoryModelGLSL450);
    OpString(fmt::format("{:#x}", info.program_hash));
    AddCapability(spv::CapabilityShader);
    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    // Buffers draw their binding numbers before images, and images before samplers. The descriptor
    // set layout has to count in the same order.
    DefineBuffers();
    DefineImagesAndSamplers();
    // Comes last because the address helpers look up the page table, fault and flat buffers that
    // DefineBuffers records.
    DefineFunctions(program);
}

EmitContext::~EmitContext() = default;

// Needs DefineArithmeticTypes to have run, as the variables are built from its type ids. Each call
// appends new variables to `interfaces`.
void EmitContext::DefineInterfaces() {
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
}

// Either use needs the physical addressing model and `physical_u32_pointer_type`. The constructor
// and DefineArithmeticTypes both ask here, so the two cannot disagree.
bool EmitContext::UsesDeviceAddresses() const {
    return info.direct_memory != 0 || WritesMotionHistory();
}

bool EmitContext::WritesMotionHistory() const {
    return motion_positions_address != 0;
}

// Turns an IR operand into an id. An instruction's result is read from the id stored on the
// instruction, so the instruction must have been emitted before its first use. Immediates become
// module constants and need no such order.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.Inst()->Definition()};
    }
    switch (value.Type()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        // SPIR-V booleans are separate constant instructions rather than numbers, so the two
        // shared ones are reused.
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return Constant(u32_id[0], value.U32());
    case IR::Type::U64:
        return Constant(u64_id, value.U64());
    case IR::Type::F32:
        return Constant(f32_id[0], value.F32());
    case IR::Type::F64:
        // The 64-bit float type exists only when `info.f64_ops` is set, so a program with an F64
        // immediate must have that flag.
        return Constant(f64_id[0], value.F64());
    case IR::Type::StringLiteral:
        return OpString(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

// Common path for built-ins, located inputs and outputs, and the push constant block. It records
// the variable in `interfaces`, from which the entry point's list is made. Newer SPIR-V requires
// that list to name every global variable used, which is why buffers, images and shared memory add
// themselves too.
Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage_class, std::optional<Id> initializer) {
    const Id pointer_type = OpTypePointer(storage_class, type);
    const Id variable = AddGlobalVariable(pointer_type, storage_class, initializer);
    if (builtin) {
        Decorate(variable, spv::DecorationBuiltIn, {static_cast<u32>(*builtin)});
    }
    interfaces.push_back(variable);
    return variable;
}

// Location and name are both optional: a block of built-ins such as `gl_in` must not carry a
// location, and an empty name leaves the variable without a debug name.
Id EmitContext::DefineInterfaceVariable(spv::StorageClass storage_class, Id type,
                                        std::optional<u32> location, std::string_view name) {
    const Id variable = DefineVariable(type, std::nullopt, storage_class);
    if (location) {
        Decorate(variable, spv::DecorationLocation, {*location});
    }
    if (!name.empty()) {
        Name(variable, name);
    }
    return variable;
}

Id EmitContext::DefineInput(Id type, std::optional<u32> location, std::string_view name) {
    return DefineInterfaceVariable(spv::StorageClassInput, type, location, name);
}

Id EmitContext::DefineOutput(Id type, std::optional<u32> location, std::string_view name) {
    return DefineInterfaceVariable(spv::StorageClassOutput, type, location, name);
}

// Fills the type tables that the rest of the class indexes by component count minus one:
// `f32_id[0]` is the scalar and `f32_id[3]` the four-component vector. The 16-bit and 64-bit float
// entries stay unset unless the program uses such operations, because declaring those types calls
// for a matching capability.
void EmitContext::DefineArithmeticTypes() {
    const bool f16 = info.f16_ops != 0;
    const bool f64 = info.f64_ops != 0;
    void_id = Name(OpTypeVoid(), "void_id");
    bool_id[0] = Name(OpTypeBool(), "bool_id");
    u8_id = Name(OpTypeInt(8, 0), "u8_id");
    i8_id = Name(OpTypeInt(8, 1), "i8_id");
    u16_id = Name(OpTypeInt(16, 0), "u16_id");
    i16_id = Name(OpTypeInt(16, 1), "i16_id");
    if (f16) {
        f16_id[0] = Name(OpTypeFloat(16), "f16_id");
    }
    if (f64) {
        f64_id[0] = Name(OpTypeFloat(64), "f64_id");
    }
    f32_id[0] = Name(OpTypeFloat(32), "f32_id");
    i32_id[0] = Name(OpTypeInt(32, 1), "i32_id");
    u32_id[0] = Name(OpTypeInt(32, 0), "u32_id");
    u64_id = Name(OpTypeInt(64, 0), "u64_id");
    for (u32 count = 2; count <= 4; ++count) {
        // A vector of 2 goes to slot 1 and a vector of 4 to slot 3. Slot 0 already holds the
        // scalar that the vectors are built from.
        const std::size_t i = count - 1;
        if (f16) {
            f16_id[i] = Name(OpTypeVector(f16_id[0], count), fmt::format("f16vec{}_id", count));
        }
        if (f64) {
            f64_id[i] = Name(OpTypeVector(f64_id[0], count), fmt::format("f64vec{}_id", count));
        }
        f32_id[i] = Name(OpTypeVector(f32_id[0], count), fmt::format("f32vec{}_id", count));
        i32_id[i] = Name(OpTypeVector(i32_id[0], count), fmt::format("i32vec{}_id", count));
        u32_id[i] = Name(OpTypeVector(u32_id[0], count), fmt::format("u32vec{}_id", count));
        bool_id[i] = Name(OpTypeVector(bool_id[0], count), fmt::format("bvec{}_id", count));
    }
    true_value = OpConstantTrue(bool_id[0]);
    false_value = OpConstantFalse(bool_id[0]);
    u8_one_value = Constant(u8_id, 1u);
    u8_zero_value = Constant(u8_id, 0u);
    u16_zero_value = Constant(u16_id, 0u);
    u32_one_value = Constant(u32_id[0], 1u);
    u32_zero_value = Constant(u32_id[0], 0u);
    f32_zero_value = Constant(f32_id[0], 0.0f);
    u64_one_value = Constant(u64_id, u64{1});
    u64_zero_value = Constant(u64_id, u64{0});
    f32_two_pi_value = Constant(f32_id[0], 6.2831855f);

    // These point at a single component, not at a whole vector. Interface variables are mostly
    // vec4, and an access chain to one of their components needs a pointer to the scalar type.
    input_f32 = Name(OpTypePointer(spv::StorageClassInput, f32_id[0]), "input_f32");
    input_u32 = Name(OpTypePointer(spv::StorageClassInput, u32_id[0]), "input_u32");
    input_s32 = Name(OpTypePointer(spv::StorageClassInput, i32_id[0]), "input_s32");
    output_f32 = Name(OpTypePointer(spv::StorageClassOutput, f32_id[0]), "output_f32");
    output_u32 = Name(OpTypePointer(spv::StorageClassOutput, u32_id[0]), "output_u32");
    output_s32 = Name(OpTypePointer(spv::StorageClassOutput, i32_id[0]), "output_s32");

    // Instructions that give two results at once, such as an extended multiply or a frexp, return
    // them in a struct, so each pairing needs a struct type of its own. The exponent of a frexp is
    // a signed integer whatever the float's width.
    full_result_i32x2 = Name(OpTypeStruct({i32_id[0], i32_id[0]}), "full_result_i32x2");
    full_result_u32x2 = Name(OpTypeStruct({u32_id[0], u32_id[0]}), "full_result_u32x2");
    frexp_result_f32 = Name(OpTypeStruct({f32_id[0], i32_id[0]}), "frexp_result_f32");
    if (f64) {
        frexp_result_f64 = Name(OpTypeStruct({f64_id[0], i32_id[0]}), "frexp_result_f64");
    }
    // Guarded by the same test as the addressing model, since this storage class is not allowed
    // under the logical one.
    if (UsesDeviceAddresses()) {
        physical_u32_pointer_type = OpTypePointer(spv::StorageClassPhysicalStorageBuffer, u32_id[0]);
    }
}

// The block's layout is a contract with the code that fills the push constants: member order,
// types and offsets must match on both sides. The last member starts at 124 and is 4 bytes long,
// so the block takes 128 bytes, which is the least push constant space a Vulkan device must offer.
void EmitContext::DefinePushDataBlock() {
    struct Member {
        std::string_view name;
        Id type;
        u32 offset;
    };
    // Offsets are written by hand and follow from the sizes: four floats fill 0 to 15, the six
    // uvec4 run from 16 to 111, the uvec2 takes 112 to 119. DefineBufferProperties addresses
    // `buf_offsets0` by its position, 8, so putting a member before it means changing that
    // constant as well.
    const std::array<Member, 13> members{{
        {"xoffset", f32_id[0], 0},
        {"yoffset", f32_id[0], 4},
        {"xscale", f32_id[0], 8},
        {"yscale", f32_id[0], 12},
        {"ud_regs0", u32_id[3], 16},
        {"ud_regs1", u32_id[3], 32},
        {"ud_regs2", u32_id[3], 48},
        {"ud_regs3", u32_id[3], 64},
        {"buf_offsets0", u32_id[3], 80},
        {"buf_offsets1", u32_id[3], 96},
        {"buf_offsets2", u32_id[1], 112},
        {"motion_param", u32_id[0], 120},
        {"scene_size", u32_id[0], 124},
    }};
    std::array<Id, members.size()> types;
    for (std::size_t i = 0; i < members.size(); ++i) {
        types[i] = members[i].type;
    }
    push_data_block = Name(OpTypeStruct(types), "AuxData");
    Decorate(push_data_block, spv::DecorationBlock);
    for (u32 i = 0; i < members.size(); ++i) {
        MemberName(push_data_block, i, members[i].name);
        MemberDecorate(push_data_block, i, spv::DecorationOffset, {members[i].offset});
    }
    push_data = DefineVariable(push_data_block, std::nullopt, spv::StorageClassPushConstant);
    Name(push_data, "push_data");
}

// Subgroup inputs are declared for any stage that asks for them, then the switch adds the stage's
// own. Apart from a few built-ins that are declared regardless, a variable appears only when the
// program reads it.
void EmitContext::DefineInputs() {
    if (info.lane_id) {
        subgroup_local_invocation_id = DefineVariable(
            u32_id[0], spv::BuiltInSubgroupLocalInvocationId, spv::StorageClassInput);
        // Vulkan demands Flat on integer inputs of a fragment shader, as integers cannot be
        // interpolated.
        Decorate(subgroup_local_invocation_id, spv::DecorationFlat);
    }
    if (ReadsAttribute(info, Attribute::SubgroupLtMask)) {
        subgroup_mask_lt =
            DefineVariable(u32_id[3], spv::BuiltInSubgroupLtMask, spv::StorageClassInput);
        Decorate(subgroup_mask_lt, spv::DecorationFlat);
    }
    switch (sw_stage) {
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::TessellationControl: {
        invocation_id = DefineVariable(u32_id[0], spv::BuiltInInvocationId, spv::StorageClassInput);
        patch_vertices =
            DefineVariable(u32_id[0], spv::BuiltInPatchVertices, spv::StorageClassInput);
        primitive_id = DefineVariable(u32_id[0], spv::BuiltInPrimitiveId, spv::StorageClassInput);
        // The stride is the byte size of one control point as the previous stage wrote it. With a
        // stride of 36, n is 3 and each control point is an array of three vec4 at locations 0 to
        // 2. The outer array has 32 entries whatever the patch size, which the shader can read
        // from `patch_vertices`.
        const u32 n = AlignedVec4Count(TessControl(runtime_info).ls_stride);
        if (n > 0) {
            const Id per_cp = OpTypeArray(f32_id[3], Constant(u32_id[0], n));
            in_attrs = DefineInput(OpTypeArray(per_cp, Constant(u32_id[0], 32u)), 0, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = DefineVariable(f32_id[2], spv::BuiltInTessCoord, spv::StorageClassInput);
        primitive_id = DefineVariable(u32_id[0], spv::BuiltInPrimitiveId, spv::StorageClassInput);
        // Uses the control stage's output stride, so that n equals the value used when those
        // outputs were declared. Both the attribute locations and the patch locations after them
        // depend on it.
        const u32 n = AlignedVec4Count(TessEval(runtime_info).hs_cp_stride);
        if (n > 0) {
            const Id per_cp = OpTypeArray(f32_id[3], Constant(u32_id[0], n));
            in_attrs = DefineInput(OpTypeArray(per_cp, Constant(u32_id[0], 32u)), 0, "in_attrs");
        }
        for (u32 k = 0; k < 30; ++k) {
            if ((info.patch_constants_used >> k) & 1) {
                // Patch constants follow the n per-control-point locations. With n = 2, patch
                // constant 3 sits at location 5, on this side and in DefineOutputs alike. Only the
                // bits set in `patch_constants_used` are declared, so both stages need the same
                // mask for the interface to match.
                patches[k] = DefineInput(f32_id[3], n + k, fmt::format("patch_in{}", k));
                Decorate(patches[k], spv::DecorationPatch);
            }
        }
        break;
    }
    case SwStage::Vertex:
        DefineVertexInputs();
        break;
    case SwStage::Geometry:
        DefineGeometryInputs();
        break;
    case SwStage::Compute:
        DefineComputeInputs();
        break;
    }
}

// Declares the built-ins first, then the barycentrics, then the interpolated parameters. The
// parameters take several passes because guest inputs can share a location, while SPIR-V wants a
// single variable there.
void EmitContext::DefineFragmentInputs() {
    // The KHR barycentrics have no counterpart to the pull model, which also involves 1/w.
    // FragCoord carries that in its w component, so it is declared when the AMD extension is
    // missing.
    if (FragmentWritesMotion(runtime_info) || ReadsAttribute(info, Attribute::FragCoord) ||
        (ReadsAttribute(info, Attribute::BaryCoordPullModel) &&
         !profile.support_explicit_vertex_parameter)) {
        frag_coord = DefineVariable(f32_id[3], spv::BuiltInFragCoord, spv::StorageClassInput);
    }
    if (ReadsAttribute(info, Attribute::IsFrontFace)) {
        front_facing = DefineVariable(bool_id[0], spv::BuiltInFrontFacing, spv::StorageClassInput);
    }
    if (ReadsAttribute(info, Attribute::RenderTargetIndex)) {
        layer = DefineVariable(u32_id[0], spv::BuiltInLayer, spv::StorageClassInput);
        Decorate(layer, spv::DecorationFlat);
    }
    // Two places can ask for the sample index, the attribute itself and the per-sample
    // barycentrics below. The validity check keeps them from declaring the built-in twice.
    const auto define_sample_index = [this] {
        if (!sample_index.IsValid()) {
            sample_index = DefineVariable(u32_id[0], spv::BuiltInSampleId, spv::StorageClassInput);
            Decorate(sample_index, spv::DecorationFlat);
        }
    };
    if (ReadsAttribute(info, Attribute::SampleIndex)) {
        define_sample_index();
    }
    if (ReadsAttribute(info, Attribute::IsHelperInvocation)) {
        helper_invocation =
            DefineVariable(bool_id[0], spv::BuiltInHelperInvocation, spv::StorageClassInput);
    }
    if (ReadsAttribute(info, Attribute::SampleMask)) {
        // SPIR-V defines SampleMask as an array of 32-bit words; one word covers up to 32 samples.
        input_sample_mask = DefineVariable(OpTypeArray(u32_id[0], u32_one_value),
                                           spv::BuiltInSampleMask, spv::StorageClassInput);
    }
    // Barycentrics: the AMD extension gives each kind its own variable; the
    // KHR one shares the perspective kinds.
    struct Kind {
        // One row per guest barycentric attribute, with the member and built-in to use under
        // either extension. The members are held by pointer so that the loop can write straight
        // into the context.
        Attribute attribute;
        Id* amd_member;
        spv::BuiltIn amd_builtin;
        bool amd_vec3;
        bool perspective;
        Id* khr_member;
    };
    // The four perspective rows point at the same `bary_coord`, while the two non-perspective rows
    // have a KHR member each. The AMD built-ins are two-component except for the pull model, which
    // has three.
    const std::array<Kind, 6> kinds{{
        {Attribute::BaryCoordSmooth, &bary_coord_smooth, spv::BuiltInBaryCoordSmoothAMD, false,
         true, &bary_coord},
        {Attribute::BaryCoordPullModel, &bary_coord_pull_model,
         spv::BuiltInBaryCoordPullModelAMD, true, true, &bary_coord},
        {Attribute::BaryCoordSmoothCentroid, &bary_coord_smooth_centroid,
         spv::BuiltInBaryCoordSmoothCentroidAMD, false, true, &bary_coord},
        {Attribute::BaryCoordSmoothSample, &bary_coord_smooth_sample,
         spv::BuiltInBaryCoordSmoothSampleAMD, false, true, &bary_coord},
        {Attribute::BaryCoordNoPersp, &bary_coord_nopersp, spv::BuiltInBaryCoordNoPerspAMD, false,
         false, &bary_coord_nopersp},
        {Attribute::BaryCoordNoPerspSample, &bary_coord_nopersp_sample,
         spv::BuiltInBaryCoordNoPerspSampleAMD, false, false, &bary_coord_nopersp_sample},
    }};
    for (const Kind& kind : kinds) {
        if (!ReadsAttribute(info, kind.attribute)) {
            continue;
        }
        // The AMD extension wins when both are available. With neither, nothing is declared and
        // the members stay invalid.
        if (profile.support_explicit_vertex_parameter) {
            *kind.amd_member = DefineVariable(kind.amd_vec3 ? f32_id[2] : f32_id[1],
                                              kind.amd_builtin, spv::StorageClassInput);
        } else if (profile.support_fragment_barycentric) {
            // Whichever perspective kind is read first creates the shared variable, and the later
            // ones find it valid and keep it.
            if (!kind.khr_member->IsValid()) {
                *kind.khr_member = DefineVariable(
                    f32_id[2],
                    kind.perspective ? spv::BuiltInBaryCoordKHR : spv::BuiltInBaryCoordNoPerspKHR,
                    spv::StorageClassInput);
            }
            // The shared variable does not tell samples apart, so this kind also needs the sample
            // index.
            if (kind.attribute == Attribute::BaryCoordSmoothSample) {
                define_sample_index();
            }
        }
    }

    const auto& fragment = runtime_info.hw_info.fragment;
    // Clip distances passed as an ordinary attribute take location 0 and push the guest parameters
    // up by one. DefineVertexOutputs applies the same shift on its side. Within the guest's input
    // list they occupy the tail, which is why the loops below stop `num_clip` early.
    const u32 num_clip = FragmentClipDistanceInputs(runtime_info);
    const u32 num_inputs = std::min<u32>(fragment.input_count, 32);
    // Several inputs may name the same parameter (the power-on registers list two inputs, both at
    // parameter 0). A location holds one variable: the first input the shader reads declares it,
    // or the first input when none is read, and the others at that location share it.
    constexpr u32 kNoInput = 0xFFFFFFFF;
    // Indexed by host location, not by input number. The 33 entries hold a parameter index up to
    // 31 after a shift of one.
    std::array<u32, 33> location_owner;
    location_owner.fill(kNoInput);
    std::array<u32, 32> input_location{};
    // An input that takes a default value and is not flat has no variable at all, so its entry in
    // `input_params` is left untouched. A flat input is declared even if it is marked as default.
    const auto declared = [&](u32 i) {
        const FragmentInput input = FragmentInputOf(runtime_info, i);
        return !input.is_default || input.is_flat;
    };
    // Relies on the parameter attributes being numbered consecutively from Param0.
    const auto reads = [&](u32 i) {
        return ReadsAttribute(info, Attribute::Param0 + static_cast<int>(i));
    };
    // First pass, choosing an owner for each location. The bound is written as a sum because
    // `num_inputs - num_clip` would wrap around in unsigned arithmetic if the inputs were fewer.
    for (u32 i = 0; i + num_clip < num_inputs; ++i) {
        if (!declared(i)) {
            continue;
        }
        const u32 location = FragmentInputOf(runtime_info, i).param_index + num_clip;
        input_location[i] = location;
        u32& owner = location_owner[location];
        // A read input displaces an unread owner, but not a read one. If inputs 0 and 1 both name
        // parameter 0 and the shader reads only input 1, input 0 takes the slot first and input 1
        // then replaces it. If both are read, input 0 stays.
        if (owner == kNoInput || (!reads(owner) && reads(i))) {
            owner = i;
        }
    }
    // Second pass, declaring one variable per owned location. The owner's interpolation mode
    // decides the decorations, so inputs sharing the location get that mode too.
    for (u32 i = 0; i + num_clip < num_inputs; ++i) {
        if (!declared(i) || location_owner[input_location[i]] != i) {
            continue;
        }
        const FragmentInput input = FragmentInputOf(runtime_info, i);
        const auto& mode = info.interp_modes[i];
        const u8 qualifier = mode[0];
        const u8 sampling = mode[1];
        const bool per_vertex = qualifier == 3;
        const u32 location = input.param_index + num_clip;
        Id variable;
        // With the KHR extension a per-vertex input is an array with one vec4 for each triangle
        // corner. The AMD extension keeps a plain vec4, whose corners DefineAmdPerVertexAttribs
        // fetches one by one.
        if (per_vertex && profile.support_fragment_barycentric) {
            variable = DefineInput(OpTypeArray(f32_id[3], Constant(u32_id[0], 3u)), location,
                                   fmt::format("fs_in_attr{}_p", i));
        } else {
            variable = DefineInput(f32_id[3], location, fmt::format("fs_in_attr{}", i));
        }
        // Qualifier 1 needs no decoration because perspective-correct interpolation is the SPIR-V
        // default. Values without a case of their own end up as NoPerspective, so a new qualifier
        // has to be given its own case here.
        switch (qualifier) {
        case 1:
            break;
        case 3:
            Decorate(variable, profile.support_explicit_vertex_parameter
                                   ? spv::DecorationExplicitInterpAMD
                                   : spv::DecorationPerVertexKHR);
            break;
        case 4:
            Decorate(variable, spv::DecorationFlat);
            break;
        default:
            Decorate(variable, spv::DecorationNoPerspective);
            break;
        }
        // A sampling value of 0 keeps the default, 5 selects the centroid and other values select
        // per-sample interpolation.
        if (sampling != 0) {
            Decorate(variable, sampling == 5 ? spv::DecorationCentroid : spv::DecorationSample);
        }
        // After the id come the pointer type of one component, the component type, the component
        // count, and the integer, loaded and per-vertex flags. Code that reads an attribute picks
        // its access chain by these, so they must agree with the type declared above.
        input_params[i] = {{variable}, input_f32, f32_id[0], 4, false, false, per_vertex};
    }
    // A separate pass, because the owner can have a higher index than the input sharing it: in the
    // example of inputs 0 and 1, input 0 copies from input 1, which had no entry until the loop
    // above finished.
    for (u32 i = 0; i + num_clip < num_inputs; ++i) {
        if (declared(i) && location_owner[input_location[i]] != i) {
            input_params[i] = input_params[location_owner[input_location[i]]];
        }
    }
    // The clip input sits in the last slot, which the loops above skipped. With five inputs they
    // cover 0 to 3 and this one fills 4, reading location 0.
    if (num_clip == 1) {
        const Id variable = DefineInput(f32_id[3], 0u, "cldist_attr0");
        input_params[num_inputs - num_clip] = {{variable}, input_f32, f32_id[0], 4,
                                               false,      false,      false};
    }
}

// The vertex and instance indices are declared unconditionally, the base values on demand.
// Attributes come from the parsed fetch shader; without one, no attribute variables are made and
// `input_params` stays as it was.
void EmitContext::DefineVertexInputs() {
    vertex_index = DefineVariable(u32_id[0], spv::BuiltInVertexIndex, spv::StorageClassInput);
    instance_index = DefineVariable(u32_id[0], spv::BuiltInInstanceIndex, spv::StorageClassInput);
    if (ReadsAttribute(info, Attribute::BaseVertex)) {
        base_vertex = DefineVariable(u32_id[0], spv::BuiltInBaseVertex, spv::StorageClassInput);
    }
    if (ReadsAttribute(info, Attribute::BaseInstance)) {
        base_instance = DefineVariable(u32_id[0], spv::BuiltInBaseInstance, spv::StorageClassInput);
    }
    const std::optional<Gcn::FetchShaderData> fetch = Gcn::ParseFetchShader(info);
    if (!fetch) {
        return;
    }
    for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
        const u32 semantic = attribute.input_index;
        // The semantic serves both as the slot in `input_params` and as the host location, so it
        // has to fit the array.
        ASSERT(semantic < input_params.size());
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        const auto number = static_cast<AmdGpu::NumberFormat>(sharp.num_format);
        const auto data = static_cast<AmdGpu::DataFormat>(sharp.data_format);
        // True when each component is a full 32 bits wide, whatever the number of components.
        const bool format32 = data == AmdGpu::DataFormat::Format32 ||
                              data == AmdGpu::DataFormat::Format32_32 ||
                              data == AmdGpu::DataFormat::Format32_32_32 ||
                              data == AmdGpu::DataFormat::Format32_32_32_32;
        Id type = f32_id[0];
        Id pointer = input_f32;
        bool integer = false;
        // The component type has to be of the same numeric class as the vertex format bound by the
        // pipeline, as Vulkan does not convert between float and integer inputs. The default is
        // float, and the cases below pick out the formats that arrive as integers.
        switch (number) {
        case AmdGpu::NumberFormat::Unorm:
            // Vulkan has no 32-bit normalized formats, so these components are read as unsigned
            // integers. Narrower Unorm formats keep the float type.
            if (format32) {
                type = u32_id[0], pointer = input_u32, integer = true;
            }
            break;
        // Scaled formats are read as integers too, so their values reach the shader not yet
        // converted to float.
        case AmdGpu::NumberFormat::Uscaled:
        case AmdGpu::NumberFormat::Uint:
            type = u32_id[0], pointer = input_u32, integer = true;
            break;
        case AmdGpu::NumberFormat::Sscaled:
        case AmdGpu::NumberFormat::Sint:
        case AmdGpu::NumberFormat::SnormNz:
            type = i32_id[0], pointer = input_s32, integer = true;
            break;
        case AmdGpu::NumberFormat::Float:
            // There is no 8-bit float vertex format to bind, so the value is taken as an unsigned
            // integer.
            if (data == AmdGpu::DataFormat::Format8) {
                type = u32_id[0], pointer = input_u32, integer = true;
            }
            break;
        default:
            break;
        }
        // Index registers 1 to 3 step by instance.
        const bool per_instance = attribute.index_vgpr != 0;
        // Declared with four components even if the buffer holds fewer; Vulkan fills in 0 for
        // missing y and z and 1 for a missing w.
        const Id variable = DefineInput(
            OpTypeVector(type, 4), semantic,
            per_instance ? fmt::format("vs_instance_attr{}", semantic)
                         : fmt::format("vs_in_attr{}", semantic));
        input_params[semantic] = {{variable}, pointer, type, 4, integer, false, false};
    }
}

// Geometry inputs are arrays over the vertices of the input primitive, so the vertex count is
// worked out first and goes into both the built-in block and the attributes.
void EmitContext::DefineGeometryInputs() {
    primitive_id = DefineVariable(u32_id[0], spv::BuiltInPrimitiveId, spv::StorageClassInput);
    const auto& geometry = runtime_info.hw_info.geometry;
    const u32 num_vertices = GeometryInputVertices(geometry.in_primitive);
    // The members match the usual gl_PerVertex block: position, point size and an array of one
    // clip distance. The indices used in the decorations below must follow this order.
    const Id per_vertex_block =
        OpTypeStruct({f32_id[3], f32_id[0], OpTypeArray(f32_id[0], u32_one_value)});
    Name(per_vertex_block, "gl_PerVertex");
    MemberName(per_vertex_block, 0, "gl_Position");
    MemberName(per_vertex_block, 1, "gl_PointSize");
    MemberName(per_vertex_block, 2, "gl_ClipDistance");
    MemberDecorate(per_vertex_block, 0, spv::DecorationBuiltIn, {spv::BuiltInPosition});
    MemberDecorate(per_vertex_block, 1, spv::DecorationBuiltIn, {spv::BuiltInPointSize});
    MemberDecorate(per_vertex_block, 2, spv::DecorationBuiltIn, {spv::BuiltInClipDistance});
    Decorate(per_vertex_block, spv::DecorationBlock);
    // The arrays must have exactly as many elements as the input primitive has vertices, for
    // instance 3 for plain triangles, or the module does not agree with its execution mode.
    const Id vertex_count = Constant(u32_id[0], num_vertices);
    gl_in = DefineInput(OpTypeArray(per_vertex_block, vertex_count), std::nullopt, "gl_in");
    const u32 num_attributes = GeometryInputAttributes(geometry.in_vertex_data_size);
    for (u32 i = 0; i < num_attributes; ++i) {
        const Id variable = DefineInput(OpTypeArray(f32_id[3], vertex_count), i,
                                        fmt::format("gs_in_attr{}", i));
        // Marked per-vertex because the variable is an array: an access has to give the vertex
        // before the component.
        input_params[i] = {{variable}, input_f32, f32_id[0], 4, false, false, true};
    }
}

// Fixes the workgroup split before declaring anything, because the split decides whether the
// workgroup id is needed.
void EmitContext::DefineComputeInputs() {
    const auto& compute = runtime_info.hw_info.compute;
    const WorkgroupSplit split = DecideWorkgroupSplit(info, compute);
    workgroup_split = split.factor;
    // Only a diagnostic: the factor stored above stays in effect as DecideWorkgroupSplit returned
    // it.
    if (split.shares_data_by_mistake) {
        std::fprintf(stderr,
                     "GPU: compute shader %#llx shares data within its workgroup: listed for "
                     "WorkgroupSplit by mistake\n",
                     static_cast<unsigned long long>(info.program_hash));
    }
    const bool uses_local_id = ReadsAttribute(info, Attribute::LocalInvocationId);
    const bool uses_local_index = ReadsAttribute(info, Attribute::LocalInvocationIndex);
    const bool uses_flat_index = ReadsAttribute(info, Attribute::WorkgroupIndex);
    // The flat index is computed from the workgroup id, and with a split of 2 or more the local
    // ids depend on it as well. A split shader that reads just its local id therefore still needs
    // this variable.
    if (ReadsAttribute(info, Attribute::WorkgroupId) || uses_flat_index ||
        (workgroup_split >= 2 && (uses_local_id || uses_local_index))) {
        workgroup_id = DefineVariable(u32_id[2], spv::BuiltInWorkgroupId, spv::StorageClassInput);
    }
    // DefineWorkgroupIndex multiplies by the dispatch size, so this goes together with the
    // workgroup id above.
    if (uses_flat_index) {
        num_workgroups =
            DefineVariable(u32_id[2], spv::BuiltInNumWorkgroups, spv::StorageClassInput);
    }
    if (uses_local_id) {
        local_invocation_id =
            DefineVariable(u32_id[2], spv::BuiltInLocalInvocationId, spv::StorageClassInput);
    }
    if (uses_local_index) {
        local_invocation_index =
            DefineVariable(u32_id[0], spv::BuiltInLocalInvocationIndex, spv::StorageClassInput);
    }
}

// Declares the built-in outputs shared by the vertex, tessellation evaluation and geometry stages.
// Position is made unconditionally, the others only if the program writes them.
void EmitContext::DefineVertexBlock() {
    output_position = DefineVariable(f32_id[3], spv::BuiltInPosition, spv::StorageClassOutput);
    // Built on demand so that shaders without distances carry no array type. The zero initializer
    // covers elements the shader leaves unwritten: a distance of 0 counts as inside, whereas an
    // undefined negative value would cut geometry away.
    const auto distance_array = [this] {
        const Id type = OpTypeArray(f32_id[0], Constant(u32_id[0], 8u));
        const std::array<Id, 8> zeros{f32_zero_value, f32_zero_value, f32_zero_value,
                                      f32_zero_value, f32_zero_value, f32_zero_value,
                                      f32_zero_value, f32_zero_value};
        return std::pair{type, OpConstantComposite(type, zeros)};
    };
    // When the distances travel as an attribute, `clip_distances` is left for DefineVertexOutputs
    // to set, so that later writes land there.
    if (WritesAttribute(info, Attribute::ClipDistance) && !ClipDistancesAsAttribute()) {
        const auto [type, zeros] = distance_array();
        clip_distances =
            DefineVariable(type, spv::BuiltInClipDistance, spv::StorageClassOutput, zeros);
    }
    if (WritesAttribute(info, Attribute::CullDistance)) {
        const auto [type, zeros] = distance_array();
        cull_distances =
            DefineVariable(type, spv::BuiltInCullDistance, spv::StorageClassOutput, zeros);
    }
    if (WritesAttribute(info, Attribute::PointSize)) {
        point_size = DefineVariable(f32_id[0], spv::BuiltInPointSize, spv::StorageClassOutput);
    }
    if (WritesAttribute(info, Attribute::RenderTargetIndex)) {
        output_layer = DefineVariable(u32_id[0], spv::BuiltInLayer, spv::StorageClassOutput);
    }
    if (WritesAttribute(info, Attribute::ViewportIndex)) {
        viewport_index =
            DefineVariable(u32_id[0], spv::BuiltInViewportIndex, spv::StorageClassOutput);
    }
}

// Mirrors DefineInputs for the stage's results. A compute shader has no outputs, and a stage
// without a case is treated as a programming error.
void EmitContext::DefineOutputs() {
    switch (sw_stage) {
    case SwStage::Fragment:
        DefineFragmentOutputs();
        break;
    case SwStage::TessellationControl: {
        // The array sizes of 4 and 2 are fixed by SPIR-V for the two tessellation levels. Patch
        // marks them as one set per patch rather than one per control point.
        if (info.writes_tess_outer) {
            tess_level_outer = DefineVariable(OpTypeArray(f32_id[0], Constant(u32_id[0], 4u)),
                                              spv::BuiltInTessLevelOuter, spv::StorageClassOutput);
            Decorate(tess_level_outer, spv::DecorationPatch);
        }
        if (info.writes_tess_inner) {
            tess_level_inner = DefineVariable(OpTypeArray(f32_id[0], Constant(u32_id[0], 2u)),
                                              spv::BuiltInTessLevelInner, spv::StorageClassOutput);
            Decorate(tess_level_inner, spv::DecorationPatch);
        }
        // Each output control point is an array of n vec4 starting at location 0. The evaluation
        // stage derives n from the same stride, which keeps both declarations alike.
        const TessControlState tcs = TessControl(runtime_info);
        const u32 n = AlignedVec4Count(tcs.hs_cp_stride);
        if (n > 0) {
            const Id per_cp = OpTypeArray(f32_id[3], Constant(u32_id[0], n));
            const u32 count = tcs.OutputControlPoints();
            out_attrs =
                DefineOutput(OpTypeArray(per_cp, Constant(u32_id[0], count)), 0u, "out_attrs");
        }
        // The same members hold the patch inputs in the evaluation stage, which causes no clash
        // because a context is built for a single stage. The locations start after the n used by
        // the control points.
        for (u32 k = 0; k < 30; ++k) {
            if ((info.patch_constants_used >> k) & 1) {
                patches[k] = DefineOutput(f32_id[3], n + k, fmt::format("patch_out{}", k));
                Decorate(patches[k], spv::DecorationPatch);
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        for (u32 k = 0; k < IR::NumParams; ++k) {
            if (WritesAttribute(info, Attribute::Param0 + static_cast<int>(k))) {
                const Id variable = DefineOutput(f32_id[3], k, fmt::format("out_attr{}", k));
                output_params[k] = {{variable}, output_f32, f32_id[0], 4, false, false, false};
            }
        }
        break;
    case SwStage::Vertex:
        DefineVertexOutputs();
        break;
    case SwStage::Geometry: {
        DefineVertexBlock();
        // The count comes from the copy shader, so these outputs are declared whether or not the
        // geometry code writes each one. The clamp keeps the index within the parameter
        // attributes.
        const u32 count = std::min<u32>(info.copy_shader.param_count, IR::NumParams);
        for (u32 k = 0; k < count; ++k) {
            const Id variable = DefineOutput(f32_id[3], k, fmt::format("out_attr{}", k));
            output_params[k] = {{variable}, output_f32, f32_id[0], 4, false, false, false};
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

// A vertex shader plays one of two parts. In the hardware local stage it feeds tessellation and
// writes one array of vec4; otherwise it feeds the rasterizer with separate parameters, and
// possibly motion data and clip distances.
void EmitContext::DefineVertexOutputs() {
    DefineVertexBlock();
    if (hw_stage == HwStage::Local) {
        // The vec4 count is taken from the local stage's byte size. Tessellation control derives
        // its `in_attrs` from its own `ls_stride`, so the two sizes must agree for the locations
        // to line up.
        const u32 n = AlignedVec4Count(runtime_info.hw_info.local.value);
        if (n > 0) {
            out_attrs =
                DefineOutput(OpTypeArray(f32_id[3], Constant(u32_id[0], n)), 0u, "out_attrs");
        }
        return;
    }
    // With clip distances at location 0, parameter 2 moves to location 3; without them it stays at
    // 2. DefineFragmentInputs adds the same amount when it picks locations.
    const u32 clip_locations = ClipDistancesAsAttribute() ? 1 : 0;
    for (u32 k = 0; k < IR::NumParams; ++k) {
        if (WritesAttribute(info, Attribute::Param0 + static_cast<int>(k))) {
            const Id variable =
                DefineOutput(f32_id[3], k + clip_locations, fmt::format("out_attr{}", k));
            output_params[k] = {{variable}, output_f32, f32_id[0], 4, false, false, false};
        }
    }
    // Locations 30 and 31 are also those of the two motion inputs in DefineFragmentOutputs, so a
    // change here needs the same change there.
    if (WritesMotionHistory()) {
        motion_cur = DefineOutput(f32_id[3], 30u, "motion_cur");
        motion_prev = DefineOutput(f32_id[3], 31u, "motion_prev");
    }
    if (clip_locations != 0) {
        // The clip-distance writes go to the attribute.
        clip_distances = DefineOutput(f32_id[3], 0u, "cldist_attr0");
    }
}

// Holds for a vertex shader that runs as the hardware vertex stage. DefineVertexBlock uses it to
// leave out the built-in and DefineVertexOutputs uses it to add the attribute, so one shared test
// ensures that exactly one of them sets `clip_distances`.
bool EmitContext::ClipDistancesAsAttribute() const {
    return sw_stage == SwStage::Vertex && hw_stage == HwStage::Vertex &&
           profile.clip_distance_attribute != 0 &&
           WritesAttribute(info, Attribute::ClipDistance);
}

// Besides depth, sample mask, stencil and colors, this also declares the two motion inputs, since
// they are needed exactly when the motion output is.
void EmitContext::DefineFragmentOutputs() {
    if (WritesAttribute(info, Attribute::Depth)) {
        frag_depth = DefineVariable(f32_id[0], spv::BuiltInFragDepth, spv::StorageClassOutput);
    }
    if (WritesAttribute(info, Attribute::SampleMask)) {
        output_sample_mask = DefineVariable(OpTypeArray(u32_id[0], u32_one_value),
                                            spv::BuiltInSampleMask, spv::StorageClassOutput);
    }
    // Without the extension the variable is not declared and its id stays invalid, so code storing
    // a stencil reference has to check for that.
    if (WritesAttribute(info, Attribute::StencilRef) && profile.support_stencil_export) {
        frag_stencil_ref =
            DefineVariable(i32_id[0], spv::BuiltInFragStencilRefEXT, spv::StorageClassOutput);
    }
    const auto& fragment = runtime_info.hw_info.fragment;
    const bool dual_source = fragment.second_source_blend != 0;
    u32 num_outputs = 0;
    for (u32 k = 0; k < 8; ++k) {
        if (!WritesAttribute(info, Attribute::RenderTarget0 + static_cast<int>(k))) {
            continue;
        }
        // Counts the targets that are written, not the highest index, for the assertion on dual
        // source blending at the end.
        ++num_outputs;
        const auto format = static_cast<AmdGpu::NumberFormat>(fragment.targets[k].num_format);
        Id type = f32_id[0];
        Id pointer = output_f32;
        bool integer = false;
        // An output's component type must match the numeric class of its attachment. Formats other
        // than Sint and Uint, normalized ones included, are written as float.
        if (format == AmdGpu::NumberFormat::Sint) {
            type = i32_id[0], pointer = output_s32, integer = true;
        } else if (format == AmdGpu::NumberFormat::Uint) {
            type = u32_id[0], pointer = output_u32, integer = true;
        }
        const Id vec_type = OpTypeVector(type, 4);
        // For dual source blending both colors go to location 0 and are told apart by Index:
        // target 0 gets index 0 and target 1 gets index 1. Otherwise the location is the target
        // number.
        const Id variable =
            DefineOutput(vec_type, dual_source ? 0u : k, fmt::format("frag_color{}", k));
        if (dual_source) {
            Decorate(variable, spv::DecorationIndex, {k});
        }
        frag_outputs[k] = {{variable}, pointer, type, 4, integer, false, false};
    }
    // A shader that writes target 7 itself keeps it; its draws get no
    // motion vectors.
    if (FragmentWritesMotion(runtime_info) && !WritesAttribute(info, Attribute::RenderTarget7)) {
        motion_vector = DefineOutput(f32_id[3], 7u, "motion_vector");
        motion_cur_input = DefineInput(f32_id[3], 30u, {});
        motion_prev_input = DefineInput(f32_id[3], 31u, {});
    }
    ASSERT_MSG(!dual_source || num_outputs <= 2,
               "Dual source blending enabled, there must be at most two MRT exports");
}

// Fetches the three corner values of each per-vertex input once and keeps them in the attribute
// entry. It emits instructions, so it has to run inside a function body, ahead of the code that
// uses the attributes and after DefineInputs has filled the entries.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.support_explicit_vertex_parameter) {
        return;
    }
    const u32 num_inputs = std::min<u32>(runtime_info.hw_info.fragment.input_count, 32);
    for (u32 i = 0; i < num_inputs; ++i) {
        AttributeInfo& param = input_params[i];
        // Inputs that were not declared have no valid id, and interpolated ones keep being read
        // through their variable.
        if (!param.id[0].IsValid() || !param.is_per_vertex) {
            continue;
        }
        // Kept aside because the loop overwrites `id[0]` with the first corner's value while the
        // other two fetches still need the variable.
        const Id variable = param.id[0];
        for (u32 j = 0; j < 3; ++j) {
            param.id[j] = OpInterpolateAtVertexAMD(f32_id[param.num_components - 1], variable,
                                                   Constant(u32_id[0], j));
        }
        // From here on the ids are vec4 values instead of pointers, and this flag tells readers
        // not to load them again.
        param.is_loaded = true;
    }
}

// Declares one workgroup variable per access width in use. With several widths they must be views
// of the same memory, which calls for the explicit layout decorations below; a single width can do
// with a plain array.
void EmitContext::DefineSharedMemory() {
    const u32 types = SharedMemoryTypes(info);
    if (types == 0) {
        return;
    }
    ASSERT(hw_stage == HwStage::Compute);
    // The guest's own allocation plus whatever extra bytes the recompiler has asked for.
    const u32 size = Optimization::GuestSharedBytes(info, runtime_info) + info.extra_shared_bytes;
    const bool aliased = std::popcount(types) > 1;
    const auto define = [&](SharedMemoryView& view, Id element, u32 element_size,
                            std::string_view name) {
        // Rounds up to whole elements, so a size of 10 bytes gives 3 elements in the 32-bit view
        // and 2 in the 64-bit one.
        const Id array = OpTypeArray(element, Constant(u32_id[0], (size + element_size - 1) /
                                                                      element_size));
        Id type = array;
        // Aliased views must be Block structs with a stated offset and stride, otherwise the
        // memory they share has no defined layout. An access then takes an extra index of 0 for
        // the struct member, which the plain array does not have.
        if (aliased) {
            Decorate(array, spv::DecorationArrayStride, {element_size});
            type = OpTypeStruct({array});
            Decorate(type, spv::DecorationBlock);
            MemberDecorate(type, 0, spv::DecorationOffset, {0u});
        }
        view.pointer_type = OpTypePointer(spv::StorageClassWorkgroup, element);
        view.whole_pointer_type = OpTypePointer(spv::StorageClassWorkgroup, type);
        view.variable = AddGlobalVariable(view.whole_pointer_type, spv::StorageClassWorkgroup);
        if (aliased) {
            Decorate(view.variable, spv::DecorationAliased);
        }
        Name(view.variable, name);
        interfaces.push_back(view.variable);
    };
    if (types & kSharedU16) {
        define(shared_u16, u16_id, 2, "shared_mem_u16");
    }
    if (types & kSharedU32) {
        define(shared_u32, u32_id[0], 4, "shared_mem_u32");
    }
    if (types & kSharedU64) {
        define(shared_u64, u64_id, 8, "shared_mem_u64");
    }
}

// Declares one typed view of a buffer at the current unified binding. It does not advance the
// binding, so several calls in a row give views of different widths over the same descriptor. The
// caller moves on once a buffer is done.
EmitContext::BufferView EmitContext::DefineBuffer(bool is_written, bool is_coherent,
                                                  u32 element_shift, BufferType type,
                                                  Id element_type) {
    const Id array_type = OpTypeRuntimeArray(element_type);
    const Id struct_type = OpTypeStruct({array_type});
    // Repeated requests for the same element type return the same type id, and decorating an id
    // twice is invalid. The list of array types already handled makes the second 32-bit buffer
    // skip this part. The struct needs no list of its own because it follows from the array.
    if (std::ranges::find(strided_arrays, array_type) == strided_arrays.end()) {
        // The shift is the base-2 logarithm of the element size: 3 gives a stride of 8 bytes and 0
        // gives 1.
        Decorate(array_type, spv::DecorationArrayStride, {1u << element_shift});
        Decorate(struct_type, spv::DecorationBlock);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::DecorationOffset, {0u});
        strided_arrays.push_back(array_type);
    }
    const Id struct_pointer = OpTypePointer(spv::StorageClassStorageBuffer, struct_type);
    const Id element_pointer = OpTypePointer(spv::StorageClassStorageBuffer, element_type);
    const Id variable = AddGlobalVariable(struct_pointer, spv::StorageClassStorageBuffer);
    Decorate(variable, spv::DecorationBinding, {bindings.unified});
    Decorate(variable, spv::DecorationDescriptorSet, {0u});
    // Coherent is left off for buffers that this shader does not write, and these are marked
    // read-only instead.
    if (!is_written) {
        Decorate(variable, spv::DecorationNonWritable);
    } else if (is_coherent) {
        Decorate(variable, spv::DecorationCoherent);
    }
    Name(variable, BufferName(type, bindings.buffer));
    interfaces.push_back(variable);
    return {variable, element_pointer};
}

// Walks the resources in order, so `buffers[k]` describes `info.buffers[k]`;
// DefineBufferProperties depends on this pairing. Each resource takes one unified binding, however
// many views it has.
void EmitContext::DefineBuffers() {
    for (const BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        const BufferType type = resource.binding_kind;
        const bool coherent = type == BufferType::SharedMemory || sharp.mtype == 3;
        const u32 index = static_cast<u32>(buffers.size());
        // These positions let GetBufferSize and the address helpers find the special buffers
        // later. They index `buffers` and are unrelated to the binding numbers.
        if (type == BufferType::Flatbuf) {
            flatbuf_index = index;
        } else if (type == BufferType::BdaPagetable) {
            bda_pagetable_index = index;
        } else if (type == BufferType::FaultBuffer) {
            fault_buffer_index = index;
        }
        BufferDefinition& definition = buffers.emplace_back();
        definition.buffer_index = bindings.buffer++;
        definition.buffer_type = type;
        const bool written = resource.written != 0;
        const u32 access = resource.access_types;
        const auto accessed = [access](IR::Type ir_type) {
            return (access & static_cast<u32>(ir_type)) != 0;
        };
        // Each access type gets its own view, with the element shift matching its size. Types the
        // program does not use leave their view empty, so an access through such a view has no
        // valid variable.
        if (accessed(IR::Type::U64)) {
            definition.u64_view = DefineBuffer(written, coherent, 3, type, u64_id);
        }
        if (accessed(IR::Type::U32)) {
            definition.u32_view = DefineBuffer(written, coherent, 2, type, u32_id[0]);
        }
        if (accessed(IR::Type::F32)) {
            definition.f32_view = DefineBuffer(written, coherent, 2, type, f32_id[0]);
        }
        if (accessed(IR::Type::U16)) {
            definition.u16_view = DefineBuffer(written, coherent, 1, type, u16_id);
        }
        if (accessed(IR::Type::U8)) {
            definition.u8_view = DefineBuffer(written, coherent, 0, type, u8_id);
        }
        // Advanced after the last view, so that all of them carry the same binding.
        ++bindings.unified;
    }
}

// Runs inside a function body, since it emits a load and shifts. The resulting offsets are added
// to guest buffer accesses in the unit of the view in use.
void EmitContext::DefineBufferProperties() {
    // Where storage buffers bind only at offsets aligned beyond a dword, the
    // rasterizer binds a guest buffer from the aligned offset below its start
    // and passes the remainder in the push data's 8-bit buffer offsets.
    if (profile.storage_offset_align_over_4 == 0) {
        return;
    }
    // Position of `buf_offsets0` in the push data block, counting members from 0.
    constexpr u32 kBufferOffsetMember = 8;
    const Id pointer_type = OpTypePointer(spv::StorageClassPushConstant, u32_id[0]);
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        BufferDefinition& definition = buffers[k];
        // The other kinds of buffer get no remainder here, so their offsets stay unset.
        if (definition.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 index = definition.buffer_index;
        // Offsets are packed four to a dword and sixteen to a uvec4. Buffer 21 is found in member
        // 8 + 1 = 9, component (21 / 4) % 4 = 1, at bit 8 * (21 % 4) = 8. The three members hold
        // ten dwords, which is room for buffers 0 to 39.
        const Id chain = OpAccessChain(pointer_type, push_data,
                                       {Constant(u32_id[0], kBufferOffsetMember + index / 16),
                                        Constant(u32_id[0], (index / 4) % 4)});
        const Id packed = OpLoad(u32_id[0], chain);
        definition.offset = Name(OpBitFieldUExtract(u32_id[0], packed,
                                                    Constant(u32_id[0], 8 * (index % 4)),
                                                    Constant(u32_id[0], 8u)),
                                 fmt::format("buf{}_off", index));
        const u32 access = info.buffers[k].access_types;
        const auto accessed = [access](IR::Type type) {
            return (access & static_cast<u32>(type)) != 0;
        };
        // Converts the byte offset to the index unit of a view: 16 bytes become 8 words, 4 dwords
        // or 2 qwords. Byte accesses use `definition.offset` directly. A unit is computed only if
        // the program accesses the buffer at that width.
        const auto in_units = [&](u32 shift, std::string_view unit) {
            return Name(OpShiftRightLogical(u32_id[0], definition.offset, Constant(u32_id[0], shift)),
                        fmt::format("buf{}_{}_off", index, unit));
        };
        if (accessed(IR::Type::U16)) {
            definition.offset_words = in_units(1, "word");
        }
        // The f32 view is indexed in dwords like the u32 view, so it takes
        // the dword offset as well.
        if (accessed(IR::Type::U32) || accessed(IR::Type::F32)) {
            definition.offset_dwords = in_units(2, "dword");
        }
        if (accessed(IR::Type::U64)) {
            definition.offset_qwords = in_units(3, "qword");
        }
    }
}

// Emits code that reads a buffer descriptor from the flat buffer at run time and returns the size
// in bytes. The argument is the dword position of the descriptor, and the flat buffer must have a
// 32-bit view.
Id EmitContext::GetBufferSize(u32 sharp_index) {
    ASSERT(flatbuf_index < buffers.size() &&
           buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    const BufferView& view = buffers[flatbuf_index].u32_view;
    const auto load_dword = [&](u32 dword) {
        const Id pointer =
            OpAccessChain(view.pointer_type, view.id, {u32_zero_value, Constant(u32_id[0], dword)});
        return OpLoad(u32_id[0], pointer);
    };
    const Id dword1 = load_dword(sharp_index + 1);
    const Id records = load_dword(sharp_index + 2);
    // The stride takes 14 bits from bit 16 of the second dword, and the third dword is the record
    // count.
    const Id stride = OpBitFieldUExtract(u32_id[0], dword1, Constant(u32_id[0], 16u),
                                         Constant(u32_id[0], 14u));
    const Id stride_is_zero = OpIEqual(bool_id[0], stride, u32_zero_value);
    // A stride of zero means that the records are already bytes. With 100 records, a stride of 16
    // gives 1600 and a stride of 0 gives 100.
    return OpSelect(u32_id[0], stride_is_zero, records, OpIMul(u32_id[0], records, stride));
}

// Images take their bindings first, then samplers, both continuing from where the buffers stopped.
void EmitContext::DefineImagesAndSamplers() {
    for (const ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        const ComponentKind kind = ImageComponentKind(sharp);
        // Binds to one of the context's own arrays, not to a copy. `texture.data_types` keeps its
        // address below, so the arrays have to stay in place as long as the textures are used.
        const std::array<Id, 4>& family =
            kind == ComponentKind::Uint ? u32_id : (kind == ComponentKind::Sint ? i32_id : f32_id);
        const bool is_storage = IsStorageImage(resource);
        const Id image_type = DeclareImageType(*this, resource, sharp, family[0]);
        const bool per_level = IsPerLevel(resource);
        u32 array_size = 1;
        Id variable_type = image_type;
        // A per-level image is an array with one descriptor for each mip level: levels 2 to 5 give
        // four. If the last level is below the base, the size is 1 rather than a negative number
        // turned into a huge unsigned one.
        if (per_level) {
            array_size = sharp.last_level >= sharp.base_level
                             ? static_cast<u32>(sharp.last_level - sharp.base_level + 1)
                             : 1;
            variable_type = OpTypeArray(image_type, Constant(u32_id[0], array_size));
        }
        const Id pointer = OpTypePointer(spv::StorageClassUniformConstant, variable_type);
        const Id variable = AddGlobalVariable(pointer, spv::StorageClassUniformConstant);
        Decorate(variable, spv::DecorationBinding, {bindings.unified});
        Decorate(variable, spv::DecorationDescriptorSet, {0u});
        // Reserves a number for every array element although the array itself is decorated with
        // just the first. The descriptor layout has to leave the same gap.
        bindings.unified += array_size;
        Name(variable, fmt::format("{}_img{}", NameOf(hw_stage), images.size()));
        TextureDefinition& texture = images.emplace_back();
        texture.data_types = &family;
        texture.id = variable;
        // Storage images are read and written without a sampler, so this field holds their scalar
        // component type; sampled images get the combined type that sampling instructions expect.
        texture.sampled_type = is_storage ? family[0] : OpTypeSampledImage(image_type);
        texture.image_type = image_type;
        texture.view_type = ViewType(resource, sharp);
        texture.is_integer = kind != ComponentKind::Float;
        texture.is_storage = is_storage;
        texture.per_level_flags = PerLevelFlags(resource);
        interfaces.push_back(variable);
    }
    // Image atomics work on a pointer to a single texel, which lives in the Image storage class
    // and needs these pointer types.
    if (std::ranges::any_of(info.images, [](const ImageResource& r) { return r.atomic != 0; })) {
        image_u32_pointer_type = OpTypePointer(spv::StorageClassImage, u32_id[0]);
        image_f32_pointer_type = OpTypePointer(spv::StorageClassImage, f32_id[0]);
    }
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = OpTypeSampler();
    sampler_pointer_type = OpTypePointer(spv::StorageClassUniformConstant, sampler_type);
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        const Id variable = AddGlobalVariable(sampler_pointer_type, spv::StorageClassUniformConstant);
        // Each sampler takes a single number, so these follow the images without gaps.
        Decorate(variable, spv::DecorationBinding, {bindings.unified++});
        Decorate(variable, spv::DecorationDescriptorSet, {0u});
        Name(variable, fmt::format("{}_samp{}", NameOf(hw_stage), samplers.size()));
        samplers.push_back(variable);
        interfaces.push_back(variable);
    }
}

void EmitContext::DefineFunctions(const IR::Program& program) {
    // The pack and unpack helpers follow the program's own instructions, so
    // a module never calls a helper it lacks.
    if (ProgramUses(program, IR::Opcode::PackUfloat10_11_11)) {
        // The argument is the number of mantissa bits. With the 5 exponent bits and no sign, 6
        // gives the 11-bit format and 5 the 10-bit one.
        f32_to_uf11 = Float32ToUfloat(6, "f32_to_uf11");
        f32_to_uf10 = Float32ToUfloat(5, "f32_to_uf10");
    }
    if (ProgramUses(program, IR::Opcode::UnpackUfloat10_11_11)) {
        uf11_to_f32 = UfloatToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = UfloatToFloat32(5, "uf10_to_f32");
    }
    // Guest memory through device addresses, not the motion buffers alone.
    if (info.direct_memory != 0) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    // Bit 0 stands for reads with a known flat buffer slot and bit 1 for dynamic ones. Both
    // helpers call `get_bda_pointer` and use the physical pointer type, so they come after it and
    // rely on direct memory being enabled.
    if (info.readconst_variants & 1) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.program_hash);
        read_const = DefineReadConst(false);
    }
    if (info.readconst_variants & 2) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.program_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

// Emits a function that packs a 32-bit float into an unsigned small float with 5 exponent bits and
// m mantissa bits. It computes the denormal and the normal result side by side and picks one with
// selects, without branching. Rounding is to nearest even.
Id EmitContext::Float32ToUfloat(u32 m, std::string_view name) {
    const Id u32_type = u32_id[0];
    const Id s32_type = i32_id[0];
    const Id function_type = OpTypeFunction(u32_type, {f32_id[0]});
    const Id function = OpFunction(u32_type, spv::FunctionControlMaskNone, function_type);
    const Id value = OpFunctionParameter(f32_id[0]);
    AddLabel();
    const auto u32_const = [&](u32 v) { return Constant(u32_type, v); };
    const Id bits = OpBitcast(u32_type, value);
    // Unbiased exponent.
    const Id exponent_field = OpBitFieldUExtract(u32_type, bits, u32_const(23), u32_const(8));
    const Id exponent = OpISub(s32_type, OpBitcast(s32_type, exponent_field),
                               Constant(s32_type, 127));
    // The format has no sign, so anything with the sign bit set becomes 0. This covers negative
    // zero, negative infinity and NaNs with a set sign.
    const Id is_zero_or_negative =
        OpLogicalOr(bool_id[0], OpIEqual(bool_id[0], bits, u32_zero_value),
                    OpINotEqual(bool_id[0], OpShiftRightLogical(u32_type, bits, u32_const(31)),
                                u32_zero_value));
    const Id is_nan = OpIsNan(bool_id[0], value);
    const Id is_inf = OpIsInf(bool_id[0], value);
    // The smallest normal result is 2^-14, so an exponent of -15 or less has to be stored as a
    // denormal.
    const Id is_tiny = OpSLessThanEqual(bool_id[0], exponent, Constant(s32_type, -15));
    // Denormal result: the value in units of the smallest denormal.
    const Id denorm_scaled =
        OpFMul(f32_id[0], value, Constant(f32_id[0], std::ldexp(1.0f, static_cast<int>(m + 14))));
    const Id denorm = OpConvertFToU(u32_type, OpRoundEven(f32_id[0], denorm_scaled));
    // Rounding can reach 2^m, one more than the mantissa holds. The code 1 << m is then exactly
    // the smallest normal number, with exponent field 1 and mantissa 0.
    const Id denorm_overflows = OpINotEqual(
        bool_id[0], OpShiftRightLogical(u32_type, denorm, u32_const(m)), u32_zero_value);
    const Id denorm_result = OpSelect(u32_type, denorm_overflows, u32_const(1u << m), denorm);
    // Normal result: the mantissa rounded to m bits, carrying into the exponent.
    const Id shift = OpISub(s32_type, Constant(s32_type, static_cast<s32>(m)), exponent);
    const Id scaled = OpConvertFToU(u32_type, OpRoundEven(f32_id[0], OpLdexp(f32_id[0], value, shift)));
    // Rounding up can double the leading bit: 1.995 scales to 127.68 and rounds to 128 for m = 6.
    // Halving it and raising the exponent gives 2.0 instead of an overflowing mantissa.
    const Id carries = OpUGreaterThanEqual(bool_id[0], scaled, u32_const(2u << m));
    const Id mantissa_full =
        OpSelect(u32_type, carries, OpShiftRightLogical(u32_type, scaled, u32_one_value), scaled);
    const Id exponent_rounded = OpSelect(s32_type, carries,
                                         OpIAdd(s32_type, exponent, Constant(s32_type, 1)), exponent);
    const Id mantissa = OpBitwiseAnd(u32_type, mantissa_full, u32_const((1u << m) - 1));
    const Id biased = OpBitcast(u32_type, OpIAdd(s32_type, exponent_rounded, Constant(s32_type, 15)));
    // A finite value beyond the largest one saturates to the largest finite
    // code instead of letting its exponent wrap into infinity, NaN or small
    // numbers.
    const Id too_large = OpSGreaterThan(bool_id[0], exponent_rounded, Constant(s32_type, 15));
    const Id normal =
        OpBitFieldInsert(u32_type, mantissa, biased, u32_const(m), u32_const(5));
    const Id largest_finite = u32_const((30u << m) | ((1u << m) - 1));
    const Id normal_result = OpSelect(u32_type, too_large, largest_finite, normal);
    // Later selects override earlier ones, so the order is the priority: the sign test last, then
    // NaN, then infinity, then the choice between denormal and normal.
    Id result = OpSelect(u32_type, is_tiny, denorm_result, normal_result);
    result = OpSelect(u32_type, is_inf, u32_const(31u << m), result);
    // Any nonzero mantissa under exponent 31 means NaN; a zero mantissa would read back as
    // infinity.
    result = OpSelect(u32_type, is_nan, u32_const((31u << m) | 1), result);
    result = OpSelect(u32_type, is_zero_or_negative, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, name);
}

// The inverse of Float32ToUfloat, again evaluating each case and selecting. The code 992 with m =
// 6 has exponent 15 and mantissa 32, so it gives 1 * (1 + 32 / 64) = 1.5.
Id EmitContext::UfloatToFloat32(u32 m, std::string_view name) {
    const Id u32_type = u32_id[0];
    const Id s32_type = i32_id[0];
    const Id f32_type = f32_id[0];
    const Id function_type = OpTypeFunction(f32_type, {u32_type});
    const Id function = OpFunction(f32_type, spv::FunctionControlMaskNone, function_type);
    const Id packed = OpFunctionParameter(u32_type);
    AddLabel();
    const auto u32_const = [&](u32 v) { return Constant(u32_type, v); };
    const Id exponent = OpBitFieldUExtract(u32_type, packed, u32_const(m), u32_const(5));
    const Id mantissa = OpBitFieldUExtract(u32_type, packed, u32_zero_value, u32_const(m));
    const Id mantissa_f = OpConvertUToF(f32_type, mantissa);
    // Denormals have no implicit leading 1: the value is the mantissa times 2^-(m + 14), so the
    // code 16 with m = 6 is 2^-16 again.
    const Id denorm_value = OpSelect(
        f32_type, OpINotEqual(bool_id[0], mantissa, u32_zero_value),
        OpFMul(f32_type, Constant(f32_type, std::ldexp(1.0f, -static_cast<int>(m + 14))), mantissa_f),
        f32_zero_value);
    // Setting all exponent bits of a 32-bit float gives infinity for a zero mantissa and NaN for
    // any other. The mantissa can stay in the low bits, as any set bit is enough.
    const Id special = OpBitcast(f32_type, OpBitwiseOr(u32_type, mantissa, u32_const(0x7F800000)));
    const Id signed_exponent =
        OpISub(s32_type, OpBitcast(s32_type, exponent), Constant(s32_type, 15));
    // The power of two is built by shifting 1, which needs a count of at least 0. Negative
    // exponents therefore take the reciprocal: field 1 means -14 and gives 1 / 16384. Both scales
    // are computed, and the one whose count is out of range is discarded by the select.
    const Id negative = OpSLessThan(bool_id[0], signed_exponent, Constant(s32_type, 0));
    const Id one = Constant(f32_type, 1.0f);
    const Id down_scale = OpFDiv(
        f32_type, one,
        OpConvertUToF(f32_type, OpShiftLeftLogical(u32_type, u32_one_value,
                                                   OpSNegate(s32_type, signed_exponent))));
    const Id up_scale =
        OpConvertUToF(f32_type, OpShiftLeftLogical(u32_type, u32_one_value, signed_exponent));
    const Id scale = OpSelect(f32_type, negative, down_scale, up_scale);
    const Id fraction =
        OpFAdd(f32_type, one, OpFDiv(f32_type, mantissa_f, Constant(f32_type, f32(1u << m))));
    const Id normal = OpFMul(f32_type, scale, fraction);
    // Fields 31 and 0 are the two special cases and exclude each other, so the order of these
    // selects does not matter.
    Id result = OpSelect(f32_type, OpIEqual(bool_id[0], exponent, u32_const(31)), special, normal);
    result = OpSelect(f32_type, OpIEqual(bool_id[0], exponent, u32_zero_value), denorm_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, name);
}

// Emits the translation of a guest address to a device address. The high bits pick a page table
// entry and the low bits are the offset in the page. An unmapped page returns 0 and is recorded in
// the fault buffer, so callers must test the result before using it.
Id EmitContext::DefineGetBdaPointer() {
    const Id u32_type = u32_id[0];
    const Id function_type = OpTypeFunction(u64_id, {u64_id});
    const Id function = OpFunction(u64_id, spv::FunctionControlMaskNone, function_type);
    const Id address = OpFunctionParameter(u64_id);
    AddLabel();
    const u32 page_bits = profile.buffer_page_bits;
    // With 12 page bits, for instance, address 0x12345 is page 0x12 with offset 0x345.
    const Id page64 = OpShiftRightLogical(u64_id, address, Constant(u32_type, page_bits));
    const Id page = OpUConvert(u32_type, page64);
    // Needs the page table buffer with a 64-bit view, and the fault path needs the fault buffer
    // with a 32-bit one. DefineBuffers must have met both among the resources.
    const BufferView& table = buffers.at(bda_pagetable_index).u64_view;
    const Id entry_pointer = OpAccessChain(table.pointer_type, table.id, {u32_zero_value, page});
    const Id entry = OpLoad(u64_id, entry_pointer);
    const Id unmapped = OpIEqual(bool_id[0], entry, u64_zero_value);
    const Id fault_label = OpLabel();
    const Id mapped_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
    OpBranchConditional(unmapped, fault_label, mapped_label);

    // Many invocations can fault on pages of the same word at once: the bit
    // is set with an atomic OR so that none of them is lost.
    AddLabel(fault_label);
    const BufferView& faults = buffers.at(fault_buffer_index).u32_view;
    // One bit per page, 32 pages to a word: page 70 is bit 6 of word 2.
    const Id word_index = OpShiftRightLogical(u32_type, page, Constant(u32_type, 5u));
    const Id bit = OpShiftLeftLogical(u32_type, u32_one_value,
                                      OpBitwiseAnd(u32_type, page, Constant(u32_type, 31u)));
    const Id word_pointer = OpAccessChain(faults.pointer_type, faults.id, {u32_zero_value, word_index});
    OpAtomicOr(u32_type, word_pointer, Constant(u32_type, static_cast<u32>(spv::ScopeDevice)),
               u32_zero_value, bit);
    OpBranch(merge_label);

    AddLabel(mapped_label);
    // The mask is a 32-bit constant widened afterwards. Shifting by 32 or more is undefined in
    // C++, hence the separate value for such page sizes.
    const Id offset_mask = Constant(u32_type, page_bits >= 32 ? ~0u : (1u << page_bits) - 1);
    const Id offset = OpBitwiseAnd(u64_id, address, OpUConvert(u64_id, offset_mask));
    const Id device_address = OpIAdd(u64_id, entry, offset);
    OpBranch(merge_label);

    AddLabel(merge_label);
    // The labels name the blocks that jump here. If one of the two paths gains further blocks, its
    // label has to become that of its last block.
    const Id result = OpPhi(u64_id, {u64_zero_value, fault_label, device_address, mapped_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, "get_bda_pointer");
}

// Emits a function reading one dword of guest memory at a base address plus an offset counted in
// dwords. If the page is not mapped, the immediate form falls back to the flat buffer and the
// dynamic form returns 0. The failed lookup has also recorded the page as faulted.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id u32_type = u32_id[0];
    const Id function_type = dynamic ? OpTypeFunction(u32_type, {u32_id[1], u32_type})
                                     : OpTypeFunction(u32_type, {u32_id[1], u32_type, u32_type});
    const Id function = OpFunction(u32_type, spv::FunctionControlMaskNone, function_type);
    const Id base = OpFunctionParameter(u32_id[1]);
    const Id offset = OpFunctionParameter(u32_type);
    // Parameters have to be emitted in the order of the function type. The dynamic form has no
    // third one, so callers must pass two or three arguments to match.
    const Id flat_index = dynamic ? Id{} : OpFunctionParameter(u32_type);
    AddLabel();
    const Id base_lo = OpUConvert(u64_id, OpCompositeExtract(u32_type, base, {0u}));
    const Id base_hi = OpUConvert(u64_id, OpCompositeExtract(u32_type, base, {1u}));
    // Joins the two halves of the base. A low half of 0x1000, a high half of 2 and an offset of 3
    // give 0x200001000 + 12 = 0x20000100C.
    const Id base_address =
        OpBitwiseOr(u64_id, base_lo, OpShiftLeftLogical(u64_id, base_hi, Constant(u32_type, 32u)));
    const Id byte_offset =
        OpUConvert(u64_id, OpShiftLeftLogical(u32_type, offset, Constant(u32_type, 2u)));
    const Id address = OpIAdd(u64_id, base_address, byte_offset);
    const Id pointer = OpFunctionCall(u64_id, get_bda_pointer, {address});
    const Id is_mapped = OpINotEqual(bool_id[0], pointer, u64_zero_value);
    const Id mapped_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
    OpBranchConditional(is_mapped, mapped_label, fallback_label);

    AddLabel(mapped_label);
    const Id physical = OpConvertUToPtr(physical_u32_pointer_type, pointer);
    // A load through a physical pointer must state its alignment; 4 matches the dword being read.
    const Id loaded = OpLoad(u32_type, physical, spv::MemoryAccessAlignedMask, {4u});
    OpBranch(merge_label);

    AddLabel(fallback_label);
    Id fallback = u32_zero_value;
    // `flat_index` exists only in the immediate form, which is the reason for deciding this while
    // emitting rather than in the shader.
    if (!dynamic) {
        const BufferView& flat = buffers.at(flatbuf_index).u32_view;
        const Id flat_pointer = OpAccessChain(flat.pointer_type, flat.id, {u32_zero_value, flat_index});
        fallback = OpLoad(u32_type, flat_pointer);
    }
    OpBranch(merge_label);

    AddLabel(merge_label);
    // `fallback` may be a constant or a value loaded in the fallback block; a phi accepts either,
    // as both are available at the end of that block.
    const Id result = OpPhi(u32_type, {loaded, mapped_label, fallback, fallback_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return Name(function, dynamic ? "read_const_dynamic" : "read_const");
}

// Flattens the workgroup id to x + y * num_x + z * num_x * num_y. In a 4 by 3 by 2 dispatch, id
// (1, 2, 1) gives 1 + 8 + 12 = 21. It needs an open function body and both input variables, which
// DefineComputeInputs declares together when the WorkgroupIndex attribute is read.
void EmitContext::DefineWorkgroupIndex() {
    const Id u32_type = u32_id[0];
    const Id id = OpLoad(u32_id[2], workgroup_id);
    const Id num = OpLoad(u32_id[2], num_workgroups);
    const Id x = OpCompositeExtract(u32_type, id, {0u});
    const Id y = OpCompositeExtract(u32_type, id, {1u});
    const Id z = OpCompositeExtract(u32_type, id, {2u});
    const Id num_x = OpCompositeExtract(u32_type, num, {0u});
    const Id num_y = OpCompositeExtract(u32_type, num, {1u});
    const Id row = OpIMul(u32_type, y, num_x);
    const Id slice = OpIMul(u32_type, z, OpIMul(u32_type, num_x, num_y));
    workgroup_index = Name(OpIAdd(u32_type, OpIAdd(u32_type, x, row), slice), "workgroup_index");
}

// Builds an attribute entry whose pointer type, component type and integer flag agree with one
// another. Formats other than Uint and Sint count as float. `loaded` says whether the id is a
// value rather than a variable.
EmitContext::AttributeInfo GetAttributeInfo(EmitContext& ctx, AmdGpu::NumberFormat format, Id id,
                                            u32 num_components, bool output, bool loaded,
                                            bool per_vertex) {
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        return {{id}, output ? ctx.output_u32 : ctx.input_u32, ctx.u32_id[0], num_components,
                true, loaded, per_vertex};
    case AmdGpu::NumberFormat::Sint:
        return {{id}, output ? ctx.output_s32 : ctx.input_s32, ctx.i32_id[0], num_components,
                true, loaded, per_vertex};
    default:
        return {{id}, output ? ctx.output_f32 : ctx.input_f32, ctx.f32_id[0], num_components,
                false, loaded, per_vertex};
    }
}

// Returns a reference into the context, indexed by component count minus one, so it is valid as
// long as the context is. The choice of format has to match GetAttributeInfo, or the declared type
// and the entry describing it would differ.
const std::array<Id, 4>& GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat format) {
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        return ctx.u32_id;
    case AmdGpu::NumberFormat::Sint:
        return ctx.i32_id;
    default:
        return ctx.f32_id;
    }
}

} // namespace Shader::Backend::SPIRV
