#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

// On a host whose subgroups are narrower than the guest's 64-lane wave, the
// ballots, lane reads, first-lane reads and lower-lane masks of compute
// groups above 32 invocations that every invocation reaches afterwards see
// the whole guest wave: each host subgroup publishes its part in one LDS
// scratch dword and the wave's parts are gathered back. Invocations are taken
// to fill host subgroups in local-index order, as compute dispatches do.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

bool AllBallots() {
    static const bool enabled = OnWhenOne(std::getenv("QUARN_WAVE64_ALL_BALLOTS"));
    return enabled;
}

bool FeedsUnpack(const Inst& ballot) {
    for (const IR::Use& use : ballot.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

struct ScratchLayout {
    u32 base;
    u32 subgroup_size;
    u32 subgroups_per_wave;
};

// The address of this invocation's host-subgroup slot and of the first slot
// of its guest wave.
struct Slots {
    IR::U32 own;
    IR::U32 wave_first;
};

Slots SlotsOf(IR::IREmitter& ir, const ScratchLayout& layout) {
    const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
    const u32 subgroup_shift = static_cast<u32>(std::countr_zero(layout.subgroup_size));
    const IR::U32 subgroup = ir.ShiftRightLogical(index, ir.Imm32(subgroup_shift));
    const IR::U32 wave = ir.ShiftRightLogical(index, ir.Imm32(6u));
    const IR::U32 base = ir.Imm32(layout.base);
    return {ir.IAdd(base, ir.ShiftLeftLogical(subgroup, ir.Imm32(2u))),
            ir.IAdd(base, ir.IMul(wave, ir.Imm32(layout.subgroups_per_wave * 4)))};
}

void LowerBallot(Inst& inst, const ScratchLayout& layout) {
    IR::IREmitter ir{inst};
    const Slots slots = SlotsOf(ir, layout);
    const IR::U64 host = ir.Ballot(IR::U1{inst.Arg(0)});
    // A host subgroup of at most 32 lanes sets only low bits.
    const IR::U32 part{ir.CompositeExtract(ir.UnpackUint2x32(host), 0)};
    ir.WriteShared(32, part, slots.own);
    ir.Barrier();
    std::array<IR::U32, 2> halves{ir.Imm32(0u), ir.Imm32(0u)};
    for (u32 k = 0; k < layout.subgroups_per_wave; ++k) {
        const IR::U32 slot{ir.LoadShared(32, false, ir.IAdd(slots.wave_first, ir.Imm32(4 * k)))};
        const u32 bit = k * layout.subgroup_size;
        IR::U32& half = halves[bit / 32];
        const IR::U32 placed =
            bit % 32 == 0 ? slot : IR::U32{ir.ShiftLeftLogical(slot, ir.Imm32(bit % 32))};
        half = bit % 32 == 0 ? placed : IR::U32{ir.BitwiseOr(half, placed)};
    }
    const IR::U64 mask = ir.PackUint2x32(ir.CompositeConstruct(halves[0], halves[1]));
    ir.Barrier();
    inst.ReplaceUsesWith(mask);
}

void LowerReadLane(Inst& inst, const ScratchLayout& layout) {
    IR::IREmitter ir{inst};
    const Slots slots = SlotsOf(ir, layout);
    const u32 lane = inst.Arg(1).U32() & 63;
    const IR::U32 host_lane = ir.Imm32(lane & (layout.subgroup_size - 1));
    ir.WriteShared(32, ir.ReadLane(IR::U32{inst.Arg(0)}, host_lane), slots.own);
    ir.Barrier();
    const u32 offset = 4 * (lane / layout.subgroup_size);
    const Value result = ir.LoadShared(32, false, ir.IAdd(slots.wave_first, ir.Imm32(offset)));
    ir.Barrier();
    inst.ReplaceUsesWith(result);
}

// The value of the guest wave's lowest lane whose predicate holds, or of
// its lane 0 when none does. Each host subgroup first publishes which of its
// lanes hold the predicate, so that every invocation finds the wave's first
// subgroup with such a lane (subgroup 0 when there is none); then each
// publishes its own first lane's value (its lane 0's when it has none), and
// the invocation takes the value of the subgroup it found.
void LowerReadFirstLane(Inst& inst, const ScratchLayout& layout) {
    IR::IREmitter ir{inst};
    const Slots slots = SlotsOf(ir, layout);
    const IR::U1 predicate{inst.Arg(1)};
    const IR::U64 host = ir.Ballot(predicate);
    ir.WriteShared(32, IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(host), 0)}, slots.own);
    ir.Barrier();
    // From the last subgroup to the first, so that the earliest with a lane
    // is the one chosen.
    IR::U32 first_slot = slots.wave_first;
    for (u32 k = layout.subgroups_per_wave; k-- > 0;) {
        const IR::U32 slot = ir.IAdd(slots.wave_first, ir.Imm32(4 * k));
        const IR::U32 part{ir.LoadShared(32, false, slot)};
        const IR::U1 has_lane = ir.INotEqual(part, ir.Imm32(0u));
        first_slot = IR::U32{ir.Select(has_lane, slot, first_slot)};
    }
    ir.Barrier();
    ir.WriteShared(32, ir.ReadFirstLane(IR::U32{inst.Arg(0)}, predicate), slots.own);
    ir.Barrier();
    const Value result = ir.LoadShared(32, false, first_slot);
    ir.Barrier();
    inst.ReplaceUsesWith(result);
}

void LowerLtMask(Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 lane = ir.BitwiseAnd(ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex),
                                       ir.Imm32(63u));
    const IR::U64 one = ir.Imm64(u64{1});
    const IR::U64 mask = ir.ISub(ir.ShiftLeftLogical(one, lane), one);
    const size_t component = inst.Arg(1).U32();
    inst.ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(mask), component));
}

bool IsLtMask(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 &&
           inst.Arg(0).Attribute() == IR::Attribute::SubgroupLtMask;
}

} // Anonymous namespace

std::vector<IR::Block*> FindUniformBlocks(const IR::Program& program) {
    using Type = IR::AbstractSyntaxNode::Type;
    struct ConditionalScope {
        const IR::Block* merge;
        bool divergent;
    };
    std::vector<ConditionalScope> scopes;
    std::vector<const IR::Block*> loops;
    std::vector<IR::Block*> uniform;
    u32 divergence = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case Type::Block:
            if (divergence == 0 && loops.empty()) {
                uniform.push_back(node.data.block);
            }
            break;
        case Type::If: {
            const bool divergent = IsLaneDivergent(node.data.if_node.cond);
            scopes.push_back({node.data.if_node.merge, divergent});
            divergence += divergent ? 1 : 0;
            break;
        }
        case Type::EndIf:
            ASSERT(!scopes.empty() && scopes.back().merge == node.data.end_if.merge);
            divergence -= scopes.back().divergent ? 1 : 0;
            scopes.pop_back();
            break;
        case Type::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case Type::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!scopes.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    Info& info = program.info;
    const auto& size = runtime_info.hw_info.compute.workgroup_size;
    const u32 threads = size[0] * size[1] * size[2];
    const u32 subgroup = profile.subgroup_size;
    if (info.sw_stage != SwStage::Compute || subgroup >= 64 || threads <= 32) {
        return;
    }
    ASSERT_MSG(subgroup != 0 && std::has_single_bit(subgroup), "Subgroup size {}", subgroup);
    const std::vector<IR::Block*> uniform = FindUniformBlocks(program);
    std::vector<Inst*> lowered;
    for (IR::Block* const block : program.blocks) {
        const bool in_uniform = std::find(uniform.begin(), uniform.end(), block) != uniform.end();
        for (Inst& inst : block->Instructions()) {
            bool wanted = false;
            if (IsLtMask(inst)) {
                lowered.push_back(&inst);
                continue;
            }
            if (inst.GetOpcode() == Opcode::Ballot) {
                wanted = AllBallots() || FeedsUnpack(inst);
            } else if (inst.GetOpcode() == Opcode::ReadLane) {
                wanted = inst.Arg(1).IsImmediate();
            } else if (inst.GetOpcode() == Opcode::ReadFirstLane) {
                // An immediate is the same in every lane.
                wanted = !inst.Arg(0).IsImmediate();
            }
            if (!wanted) {
                continue;
            }
            if (in_uniform) {
                lowered.push_back(&inst);
            } else {
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            inst.GetOpcode());
            }
        }
    }
    if (lowered.empty()) {
        return;
    }
    const u32 group = (threads + 63) / 64 * 64;
    const ScratchLayout layout{SharedScratchBase(info, runtime_info, 8), subgroup, 64 / subgroup};
    ReserveSharedScratch(info, runtime_info, layout.base + 4 * (group / subgroup));
    for (Inst* const inst : lowered) {
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64", inst->GetOpcode());
        if (inst->GetOpcode() == Opcode::Ballot) {
            LowerBallot(*inst, layout);
        } else if (inst->GetOpcode() == Opcode::ReadLane) {
            LowerReadLane(*inst, layout);
        } else if (inst->GetOpcode() == Opcode::ReadFirstLane) {
            LowerReadFirstLane(*inst, layout);
        } else {
            LowerLtMask(*inst);
        }
    }
}

} // namespace Shader::Optimization
