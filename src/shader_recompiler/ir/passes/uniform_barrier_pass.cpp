/*
 * Makes every invocation of a compute group reach barriers that sit inside a divergent if.
 * UniformBarrierPass scans the syntax list, FindCandidate matches the shape of the if, Check
 * either names an obstacle or gathers the LDS writes and merge phis, and Convert rewrites them
 * before making the condition true. A mode taken from an environment variable, with a
 * GPU-dependent default set through SetUniformBarrierGpu, decides which programs are touched.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards an if around a group barrier whose condition differs within the
// group is run by every invocation: the others write their LDS aside, and
// the values it hands to its merge are chosen by the former condition. An if
// whose body does anything else the others must not do stays, reported.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using NodeType = IR::AbstractSyntaxNode::Type;

// In mode 1 the pass and UniformBarrierTag act on the program with this hash alone.
constexpr u64 kDefaultShader = 0xF8FA9165;

std::atomic<bool> g_intel_barriers{false};
// Process-wide counters that limit each kind of message to 16 lines, however many shaders are
// compiled.
std::atomic<u32> g_left_lines{0};
std::atomic<u32> g_barrier_summary_lines{0};

const char* SwitchValue() {
    // The variable is read once, on first use; later changes to the environment have no effect.
    static const char* const value = std::getenv("QUARN_DIVERGENT_BARRIERS");
    return value;
}

u32 Mode() {
    return UniformBarrierModeFor(g_intel_barriers.load(std::memory_order_relaxed));
}

// Operations tied to which lanes are active or to a particular lane. Their results could change
// once the lanes that used to skip the body run it too.
bool IsLaneDependent(Opcode op) {
    switch (op) {
    case Opcode::GetExec:
    case Opcode::GetVcc:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::SetExec:
    case Opcode::MaskedBitCount32:
    case Opcode::QuadBroadcast:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::GroupAny:
        return true;
    default:
        return false;
    }
}

bool IsSharedWrite(Opcode op) {
    return op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
           op == Opcode::WriteSharedU64;
}

// Positions of the If and EndIf nodes in the syntax list; the nodes between them are all blocks.
struct Candidate {
    size_t if_index;
    size_t end_index;
};

// Whether node j opens an if of block nodes around a group barrier, followed
// by its merge block.
std::optional<Candidate> FindCandidate(const IR::AbstractSyntaxList& list, size_t j) {
    // Looks at node j - 1, so j must be at least 1, which the loop in UniformBarrierPass ensures.
    if (list[j].type != NodeType::If || list[j - 1].type != NodeType::Block || j + 1 >= list.size()) {
        return std::nullopt;
    }
    bool barrier = false;
    size_t k = j + 1;
    // Stops at the first node that is not a block, so an if containing a nested if or loop fails
    // the EndIf test below.
    for (; k < list.size() && list[k].type == NodeType::Block; ++k) {
        const IR::Block& block = *list[k].data.block;
        barrier |= std::any_of(block.begin(), block.end(), [](const Inst& inst) {
            return inst.GetOpcode() == Opcode::Barrier;
        });
    }
    if (k >= list.size() || list[k].type != NodeType::EndIf || !barrier || k == j + 1 ||
        k + 1 >= list.size() || list[k + 1].type != NodeType::Block) {
        return std::nullopt;
    }
    // With a condition that is the same for the whole group, the invocations already agree on
    // whether they reach the barrier.
    if (!IsGroupNonUniform(list[j].data.if_node.cond)) {
        return std::nullopt;
    }
    return Candidate{j, k};
}

// A phi of the merge block with the operand indices for the edge from the end of the body and for
// the edge that skips it.
struct MergePhi {
    Inst* phi;
    size_t last_edge;
    size_t pre_edge;
};

// The reason a candidate cannot run for every invocation, empty when it can.
std::string Check(const IR::AbstractSyntaxList& list, const Candidate& c,
                  std::vector<Inst*>& writes, std::vector<MergePhi>& phis) {
    IR::Block* const pre = list[c.if_index - 1].data.block;
    IR::Block* const last = list[c.end_index - 1].data.block;
    IR::Block* const merge = list[c.end_index + 1].data.block;
    if (list[c.if_index].data.if_node.merge != merge) {
        return "merge block";
    }
    for (size_t k = c.if_index + 1; k < c.end_index; ++k) {
        for (Inst& inst : *list[k].data.block) {
            const Opcode op = inst.GetOpcode();
            if (IsLaneDependent(op)) {
                // An unused result cannot influence anything, so the operation is no obstacle.
                if (inst.HasUses()) {
                    return std::string{IR::NameOf(op)};
                }
                continue;
            }
            if (IsSharedWrite(op)) {
                // Bit 0 marks a GDS access, which cannot be diverted into the LDS scratch area.
                if ((inst.Flags<u32>() & 1) != 0) {
                    return std::string{IR::NameOf(op)};
                }
                writes.push_back(&inst);
                continue;
            }
            if (op == Opcode::Phi || op == Opcode::Barrier) {
                continue;
            }
            if (inst.MayHaveSideEffects()) {
                return std::string{IR::NameOf(op)};
            }
        }
    }
    for (Inst& inst : *merge) {
        if (!inst.IsPhi()) {
            // Phis stand at the head of a block, so the first other instruction ends the search.
            break;
        }
        std::optional<size_t> from_last;
        std::optional<size_t> from_pre;
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            if (inst.PhiBlock(i) == last) {
                from_last = i;
            } else if (inst.PhiBlock(i) == pre) {
                from_pre = i;
            }
        }
        // The choice in Convert is between two values, so exactly one edge from the body and one
        // from the block before the if are required.
        if (inst.NumArgs() != 2 || !from_last || !from_pre) {
            return "phi with " + std::to_string(inst.NumArgs()) + " edges";
        }
        phis.push_back({&inst, *from_last, *from_pre});
    }
    return {};
}

// Expects the writes and phis of a Check that returned no reason. The syntax nodes stay in place;
// operands and the condition change.
void Convert(IR::AbstractSyntaxList& list, const Candidate& c, const std::vector<Inst*>& writes,
             const std::vector<MergePhi>& phis, u32 aside) {
    const IR::U1 cond = list[c.if_index].data.if_node.cond;
    for (Inst* const write : writes) {
        IR::IREmitter ir{*write};
        // Invocations that failed the condition store to the scratch address instead. They may
        // overwrite one another there, as nothing reads those values on their behalf.
        write->SetArg(0, ir.Select(cond, write->Arg(0), ir.Imm32(aside)));
    }
    IR::IREmitter ir{*list[c.end_index - 1].data.block};
    for (const MergePhi& merge : phis) {
        const Value chosen =
            ir.Select(cond, merge.phi->Arg(merge.last_edge), merge.phi->Arg(merge.pre_edge));
        // Everyone now arrives by the body's edge, so that operand must deliver the skip value to
        // those who would have skipped.
        merge.phi->SetArg(merge.last_edge, chosen);
    }
    // Comes after the selects were built from the former condition, which was copied at the top.
    list[c.if_index].data.if_node.cond = IR::U1{Value{true}};
}

} // Anonymous namespace

void SetUniformBarrierGpu(bool intel) {
    g_intel_barriers.store(intel, std::memory_order_relaxed);
}

// Returns 0 for off, 1 for the default program and 2 for all compute programs. A value starting
// with 0 turns the pass off, "all" gives 2, one starting with 1 gives 1; an unset or other value
// follows the GPU default.
u32 UniformBarrierModeFor(bool gpu_default) {
    const u32 fallback = gpu_default ? 1 : 0;
    const char* const value = SwitchValue();
    if (value == nullptr) {
        return fallback;
    }
    if (value[0] == '0') {
        return 0;
    }
    if (std::string_view{value} == "all") {
        return 2;
    }
    return value[0] == '1' ? 1 : fallback;
}

// Mirrors the mode and hash tests of UniformBarrierPass, so that a program the pass may alter gets
// a different tag from one it leaves alone.
std::string UniformBarrierTag(u64 hash, bool compute) {
    if (!compute) {
        return {};
    }
    const u32 mode = Mode();
    if (mode == 2) {
        return "_uba";
    }
    return mode == 1 && hash == kDefaultShader ? "_ub" : "";
}

void UniformBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                        const Profile& profile) {
    Info& info = program.info;
    const u32 mode = Mode();
    if (info.sw_stage != SwStage::Compute || mode == 0 ||
        (mode == 1 && info.program_hash != kDefaultShader) || program.syntax_list.size() < 2) {
        return;
    }
    // Eight bytes are enough for the widest diverted write, a 64-bit one; all converted ifs share
    // them.
    const u32 aside = SharedScratchBase(info, runtime_info, 8);
    u32 converted = 0;
    u32 left = 0;
    IR::AbstractSyntaxList& list = program.syntax_list;
    for (size_t j = 1; j < list.size(); ++j) {
        const std::optional<Candidate> candidate = FindCandidate(list, j);
        if (!candidate) {
            continue;
        }
        // Fresh lists for each candidate, since Check may have filled them partly before it finds
        // an obstacle.
        std::vector<Inst*> writes;
        std::vector<MergePhi> phis;
        const std::string reason = Check(list, *candidate, writes, phis);
        if (reason.empty()) {
            Convert(list, *candidate, writes, phis, aside);
            ++converted;
        } else {
            ++left;
            if (g_left_lines.fetch_add(1) < 16) {
                std::printf("GPU: cs %#llx: an if with a group barrier stays as it is: %s\n",
                            static_cast<unsigned long long>(info.program_hash), reason.c_str());
            }
        }
    }
    // The scratch space is reserved only if some write may now go there.
    if (converted != 0) {
        ReserveSharedScratch(info, runtime_info, aside + 8);
    }
    if ((converted != 0 || left != 0) && g_barrier_summary_lines.fetch_add(1) < 16) {
        std::printf("GPU: cs %#llx: %u if(s) with a group barrier run by every invocation (writes "
                    "of the others go aside), %u left as they are (QUARN_DIVERGENT_BARRIERS)\n",
                    static_cast<unsigned long long>(info.program_hash), converted, left);
        std::fflush(stdout);
    }
}

} // namespace Shader::Optimization
