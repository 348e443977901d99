/*
 * Builds a complete fragment shader module that demotes fragments lying on the negative side of a
 * clip distance. The constructor declares the shared types and collects the output slots mapped to
 * clip distances; EmitDiscardShader then declares the inputs and emits one test per slot, and
 * Assemble yields the words. Emission adds an entry point, so it should run once per emitter,
 * before assembling.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

// Relies on the eight clip distance enumerators being consecutive.
bool IsClipDistance(Output output) {
    return output >= Output::ClipDist0 && output <= Output::ClipDist7;
}

} // namespace

// Types and the zero constant are made here because the emission step uses their Ids. With no clip
// distance mapped, the list stays empty and the shader just returns.
DiscardShaderEmitter::DiscardShaderEmitter(const OutputMap& outputs) {
    void_id = module.OpTypeVoid();
    bool_id = module.OpTypeBool();
    f32_id = module.OpTypeFloat(32);
    f32vec4_id = module.OpTypeVector(f32_id, 4);
    f32_zero = module.Constant(f32_id, 0.0f);
    for (u32 vector = 0; vector < outputs.size(); ++vector) {
        for (u32 component = 0; component < 4; ++component) {
            if (IsClipDistance(outputs[vector][component])) {
                clip_distances.emplace_back(vector, component);
            }
        }
    }
}

void DiscardShaderEmitter::EmitDiscardShader() {
    std::vector<u32> vectors;
    // Distances in the same vector share one input, so (0,0), (0,1) and (1,0) give the vectors 0
    // and 1.
    for (const auto& [vector, component] : clip_distances) {
        if (std::find(vectors.begin(), vectors.end(), vector) == vectors.end()) {
            vectors.push_back(vector);
        }
    }
    ASSERT_MSG(vectors.size() <= 2, "more than 2 clip planes locations");

    module.AddCapability(spv::CapabilityShader);
    module.AddExtension("SPV_EXT_demote_to_helper_invocation");
    module.AddCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    module.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);

    const Id function_type = module.OpTypeFunction(void_id);
    const Id input_pointer = module.OpTypePointer(spv::StorageClassInput, f32vec4_id);
    std::vector<Id> inputs;
    for (u32 k = 0; k < vectors.size(); ++k) {
        const Id input = module.AddGlobalVariable(input_pointer, spv::StorageClassInput);
        // The location is the vector's own index, while k merely counts inputs: if vector 1 alone
        // holds distances, ccdist0_in is at location 1.
        module.Decorate(input, spv::DecorationLocation, {vectors[k]});
        module.Name(input, fmt::format("ccdist{}_in", k));
        inputs.push_back(input);
    }
    const Id main = module.OpFunction(void_id, spv::FunctionControlMaskNone, function_type);
    module.AddEntryPoint(spv::ExecutionModelFragment, main, "main", inputs);
    module.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
    module.AddLabel();

    std::vector<Id> loaded;
    for (u32 k = 0; k < inputs.size(); ++k) {
        // Loading in the entry block makes the values available in all the blocks that follow.
        loaded.push_back(module.OpLoad(f32vec4_id, inputs[k]));
        module.Name(loaded.back(), fmt::format("ccdist{}", k));
    }
    for (const auto& [vector, component] : clip_distances) {
        // The search succeeds because vectors was filled from this same list.
        const auto k = std::find(vectors.begin(), vectors.end(), vector) - vectors.begin();
        const Id plane = module.OpCompositeExtract(f32_id, loaded[k], {component});
        module.Name(plane, fmt::format("plane{}", 4 * vector + component));
        // An ordered comparison is false for NaN, so such a fragment stays, as does one at exactly
        // zero.
        const Id negative = module.OpFOrdLessThan(bool_id, plane, f32_zero);
        const Id demote_label = module.OpLabel();
        const Id merge_label = module.OpLabel();
        // The merge instruction must directly precede the conditional branch.
        module.OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
        module.OpBranchConditional(negative, demote_label, merge_label);
        module.AddLabel(demote_label);
        module.OpDemoteToHelperInvocationEXT();
        // Demotion does not end the block, so the branch is required and the remaining tests still
        // run.
        module.OpBranch(merge_label);
        module.AddLabel(merge_label);
    }
    module.OpReturn();
    module.OpFunctionEnd();
}

std::vector<u32> EmitDiscardFragmentShader(const OutputMap& outputs) {
    DiscardShaderEmitter emitter{outputs};
    emitter.EmitDiscardShader();
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
