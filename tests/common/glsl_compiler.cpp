/*
 * Compiles one GLSL shader stage to SPIR-V words by parsing, linking and then generating code,
 * throwing glslang's log at the first step that fails.
 */
#include "common/glsl_compiler.h"

#include <stdexcept>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/SPIRV/GlslangToSpv.h>

namespace Test {

std::vector<std::uint32_t> CompileGlsl(EShLanguage stage, const char* source) {
    glslang::TShader shader{stage};
    shader.setStrings(&source, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
        throw std::runtime_error(shader.getInfoLog());
    }
    // Declared after the shader so that it is destroyed first: the program keeps a pointer to the
    // shader added to it.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(EShMsgDefault)) {
        throw std::runtime_error(program.getInfoLog());
    }
    std::vector<std::uint32_t> words;
    glslang::GlslangToSpv(*program.getIntermediate(stage), words);
    return words;
}

} // namespace Test
