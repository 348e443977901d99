#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

struct Info;
struct Pools;
struct Profile;
struct RuntimeInfo;

namespace Gcn {
class CFG;
}

// Translates one guest GCN stage into an IR program ready for the back end:
// decodes the code, builds its control-flow graph, translates every block,
// then runs the passes in their fixed order (TranslationSteps). The program
// lives in pools, which this call rewinds first. code must not be empty.
IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile);

// Creates and translates one IR block per guest block, links them and
// computes the program's post order.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          RuntimeInfo& runtime_info, const Profile& profile);

// The block of every Block node of a syntax list, in list order.
IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

// Everything one step of the pass order may touch.
struct TranslationContext {
    std::span<const u32> code;
    Pools& pools;
    IR::Program& program;
    Gcn::CFG& cfg;
    RuntimeInfo& runtime_info;
    const Profile& profile;
};

// One step of the pass order: its name, what it runs (null for a step whose
// pass is not built yet: it is named and skipped) and, for a step the driver
// runs only for some code, stages or devices, that condition.
struct TranslationStep {
    std::string_view name;
    void (*run)(TranslationContext& context);
    bool (*applies)(const TranslationContext& context);
};

// The fixed pass order, first phase then second.
std::span<const TranslationStep> TranslationSteps();

// While set on a thread, TranslateProgram appends the name of every step
// whose condition holds there, in order (a test's view of the pass order).
void SetPassTrace(std::vector<std::string_view>* trace);

// Recognition of movie shaders, whose constants are rescaled to the movie's
// display size. The movie subsystem installs its answers; until then no
// shader is a movie shader.
struct MovieShaderHooks {
    bool (*is_movie_shader)(const u32* code, size_t count);
    bool (*movie_constant)(u32 bits, float& out);
};
void SetMovieShaderHooks(const MovieShaderHooks& hooks);
const MovieShaderHooks& GetMovieShaderHooks();

} // namespace Shader
