#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Vulkan {
class Instance;
}

namespace SpirvTest {

using Texel = std::array<f32, 4>;

// One guest stage of a draw on the road GCN source -> llvm-mc ->
// TranslateProgram -> EmitSPIRV -> in-process validation. Its user data are
// the sixteen registers the program finds in s0 to s15; V# tables and the
// fetch shader are found through them at host addresses, as guest memory is
// mapped at guest addresses.
struct GcnStage {
    GcnStage(Shader::SwStage sw, Shader::HwStage hw);

    // Puts a pointer into user-data registers reg and reg + 1.
    void SetPointer(u32 reg, const void* pointer);

    // Assembles and translates `source`, then emits the module with the
    // bindings carried from the previous stage; false (with a test failure)
    // when the module is not valid.
    bool Build(std::string_view source, const Shader::Profile& profile,
               Shader::Backend::Bindings& bindings);

    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    std::optional<Shader::IR::Program> program;
    std::vector<u32> words;
};

// A fetch shader's code copied into the stand-in host's guest memory, the
// only memory the recompiler reads fetch shaders from; it stays there for
// the process.
const u32* PlaceFetchShader(std::span<const u32> code);
// The same for a V# table a fetch shader loads from.
AmdGpu::Buffer* PlaceVertexTable(std::span<const AmdGpu::Buffer> sharps);

// A vertex + pixel draw into RGBA32F colour targets on lavapipe: the vertex
// inputs come from the fetch shader's V#s, set 0 and the push data as the
// recompiler lays them out, a clear to `clear` first.
struct DrawSetup {
    u32 width = 16;
    u32 height = 16;
    u32 vertex_count = 6;
    u32 instance_count = 1;
    u32 first_vertex = 0;
    // Colour targets by location; an absent one gets no attachment.
    std::array<bool, 8> targets{true};
    Texel clear{-1.0f, -1.0f, -1.0f, -1.0f};
    Shader::PushData push{};
    // Tessellation stages between vertex and pixel when both are given; the
    // draw is then a list of patches of `patch_control_points` vertices.
    std::vector<u32> tess_control;
    std::vector<u32> tess_eval;
    u32 patch_control_points = 0;
    // A D32 target cleared to 1.0 that every passing fragment writes.
    bool depth = false;
};

// Per target, `width` x `height` texels in rows; empty for absent targets.
using DrawResult = std::array<std::vector<Texel>, 8>;

// The pixel stage's words are drawn as they are: a test may put a module
// there that was not built from GCN. With `depth` set in the setup, its
// texels go to `depth_out` when given.
DrawResult Draw(const Vulkan::Instance& instance, GcnStage& vertex, GcnStage& pixel,
                const DrawSetup& setup, std::vector<f32>* depth_out = nullptr);

// The expectation of the same draw from the IR evaluator: the vertex program
// runs per vertex on the fetched inputs, triangles are rasterised on the CPU
// (pixel centres, barycentrics corrected for perspective), and the pixel
// program runs per covered pixel on the interpolated parameters. Pixels that
// are not covered or are discarded keep the clear colour.
struct ExpectedDraw {
    // Exported clip positions and parameter 0 of each vertex.
    std::vector<Texel> positions;
    std::vector<Texel> params;
    DrawResult colours;
    std::vector<bool> covered;
};
ExpectedDraw Evaluate(GcnStage& vertex, GcnStage& pixel, const DrawSetup& setup);

} // namespace SpirvTest
