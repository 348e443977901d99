#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/builder/spirv_module.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// The stages that draw the guest's quad and rect lists as quad patches.
enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// Builds the auxiliary tessellation stages; every parameter the fragment
// stage reads from the previous stage is carried through.
class QuadRectListEmitter {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info);

    void EmitRectListTCS();
    void EmitQuadListTCS();
    void EmitPassthroughTES();

    std::vector<u32> Assemble() const {
        return module.Assemble();
    }

private:
    using Id = SpirvBuilder::Id;

    void DefineEntry(spv::ExecutionModel model);
    void DefineInputs(spv::ExecutionModel model);
    void DefineOutputs(spv::ExecutionModel model);
    void StoreTessLevels();
    // The Position of control point `index` (an i32) of the input patch.
    Id LoadInPosition(Id index);
    Id LoadInAttribute(size_t attr, Id index);

    SpirvBuilder::Module module{0x00010500};
    HwFragmentRuntimeInfo fs_info;
    Id main;
    Id void_id;
    Id bool_id;
    Id f32_id;
    Id u32_id;
    Id i32_id;
    Id bvec2_id;
    Id f32vec2_id;
    Id f32vec3_id;
    Id f32vec4_id;
    Id f32_one;
    Id f32_minus_one;
    Id i32_zero;
    Id block_type;
    Id gl_in;
    Id gl_out;
    Id tess_level_inner;
    Id tess_level_outer;
    Id invocation_id;
    Id tess_coord;
    std::vector<Id> input_attrs;
    std::vector<Id> output_attrs;
    std::vector<Id> interfaces;
};

// The words of the requested stage. A type outside AuxShaderType stops: its
// module would have no entry point.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
