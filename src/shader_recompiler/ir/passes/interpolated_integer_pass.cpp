// Fragment inputs that the guest interpolates and then truncates to integers
// land a hair below the integer on some devices; scaling them by 1 + 2^-16
// first gives the integer the guest saw. Only direct truncations of an
// interpolated parameter are changed.

#include <atomic>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;

namespace {

constexpr u32 kNudgeBits = 0x3F800080u; // 1 + 2^-16
constexpr u32 kMaxStatusLines = 32;
std::atomic<u32> g_status_lines{0};

bool IsTruncation(Opcode op) {
    return op == Opcode::FPFloor32 || op == Opcode::FPTrunc32 || op == Opcode::ConvertS32F32 ||
           op == Opcode::ConvertU32F32;
}

bool IsInterpolatedParam(const IR::Value& value) {
    const Inst* const producer = value.TryInst();
    return producer != nullptr && producer->GetOpcode() == Opcode::GetAttribute &&
           IR::IsParam(producer->Arg(0).Attribute());
}

} // namespace

void InterpolatedIntegerPass(IR::Program& program) {
    u32 rewrites = 0;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (!IsTruncation(inst.GetOpcode()) || !IsInterpolatedParam(inst.Arg(0))) {
                continue;
            }
            IR::IREmitter ir{inst};
            inst.SetArg(0, ir.FPMul(IR::F32{inst.Arg(0)}, ir.Imm32(std::bit_cast<f32>(kNudgeBits))));
            ++rewrites;
        }
    }
    if (rewrites == 0 || g_status_lines.fetch_add(1) >= kMaxStatusLines) {
        return;
    }
    std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", rewrites,
                static_cast<unsigned long long>(program.info.program_hash));
    std::fflush(stdout);
}

} // namespace Shader::Optimization
