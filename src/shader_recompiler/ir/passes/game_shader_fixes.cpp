/*
 * Rewrites a shader's IR in place, choosing the rewrite by program hash. EffectLoopClampPass finds
 * values loaded from buffers that feed comparisons and puts a minimum between the load and the
 * comparison, leaving other uses of the value alone. SafeClothExitPass walks the structured syntax
 * list instead and replaces Break conditions computed from shared memory. Environment switches
 * steer both through accessors that cache the value on first use. SafeClothCacheTag spells the
 * cloth switches as a string, so a new switch that alters the cloth code has to appear there too.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

// Fixes for a few of the game's shaders, known by their program hash: loop
// counts read from memory are capped, and the cloth solver's LDS-decided
// loop exits become one decision for the whole workgroup. Every other
// shader is left as it is.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

constexpr u64 kClothA = 0x809864d3;
constexpr u64 kClothB = 0x1c957b01;
constexpr u64 kShadowFilter = 0x689d1af9;
constexpr u64 kEffects[] = {0x0c936dd6, 0x7d7e7206, 0x8f067540};
// Both caps are upper limits, not replacements: a count of 40 stays 40, while 300 taps become 256.
constexpr u32 kShadowTapCap = 256;
// The status line in ClampEffectBounds spells this number out as text, so a change here has to be
// made there as well.
constexpr u32 kEffectBoundCap = 4096;

// Lines printed so far; compile threads share them.
std::atomic<u32> g_cloth_count_lines{0};
std::atomic<u32> g_shadow_lines{0};
std::atomic<u32> g_effect_lines{0};
std::atomic<u32> g_cloth_exit_lines{0};

bool IsCloth(u64 hash) {
    return hash == kClothA || hash == kClothB;
}

bool IsEffect(u64 hash) {
    return std::find(std::begin(kEffects), std::end(kEffects), hash) != std::end(kEffects);
}

bool SafeClothOn() {
    // The static is set once, on the first call, even with several compile threads, so a later
    // change to the variable goes unseen until restart. The accessors below work the same way.
    static const bool enabled = OnUnlessZero(std::getenv("QUARN_SAFE_CLOTH"));
    return enabled;
}

// Zero means no override; any other value takes the place of every cap in ClothBoundCap.
u32 ForcedClothCap() {
    static const u32 cap = EnvU32("QUARN_SAFE_CLOTH_CAP");
    return cap;
}

// Zero means off. Any other value is a floor under the cloth loop counts, and it applies even when
// capping is switched off.
u32 TestClothBound() {
    static const u32 bound = EnvU32("QUARN_TEST_CLOTH_BOUND");
    return bound;
}

bool TestClothDiverge() {
    static const bool enabled = EnvU32("QUARN_TEST_CLOTH_DIVERGE") != 0;
    return enabled;
}

bool SafeClothExit() {
    static const bool enabled = EnvU32("QUARN_SAFE_CLOTH_EXIT") != 0;
    return enabled;
}

bool EffectClampOn() {
    static const bool enabled = OnUnlessZero(std::getenv("QUARN_EFFECT_LOOP_CLAMP"));
    return enabled;
}

// fetch_add returns the count before the addition, so a limit of 8 lets the calls numbered 0 to 7
// print. Relaxed order is enough because no other data depends on the counter. Each call uses up
// one line, so call it only when ready to print.
bool Below(std::atomic<u32>& lines, u32 limit) {
    return lines.fetch_add(1, std::memory_order_relaxed) < limit;
}

// Picks the cap by where the count was read: buffer loads get 128, constant buffer reads go
// through the binding and dword cases below, and unlisted places get 1024.
u32 ClothBoundCap(const Inst& source) {
    if (ForcedClothCap() != 0) {
        return ForcedClothCap();
    }
    if (source.GetOpcode() != Opcode::ReadConstBuffer) {
        return 128;
    }
    // A binding or dword that is not an immediate cannot be matched against the cases below, so it
    // gets the general cap.
    if (!source.Arg(0).IsImmediate() || !source.Arg(1).IsImmediate()) {
        return 1024;
    }
    const u32 binding = source.Arg(0).U32();
    const u32 dword = source.Arg(1).U32();
    if (binding == 2) {
        return dword == 3 ? 4096 : dword == 22 ? 128 : 1024;
    }
    // The range test keeps the table index within 0 to 5. Dword 163, for example, gives index 3
    // and a cap of 32.
    if (binding == 1 && dword >= 160 && dword <= 165) {
        constexpr u32 kCaps[] = {32, 1024, 1024, 32, 512, 64};
        return kCaps[dword - 160];
    }
    return 1024;
}

bool IsComparison32(Opcode op) {
    switch (op) {
    case Opcode::SLessThan32:
    case Opcode::ULessThan32:
    case Opcode::IEqual32:
    case Opcode::SLessThanEqual32:
    case Opcode::ULessThanEqual32:
    case Opcode::SGreaterThan32:
    case Opcode::UGreaterThan32:
    case Opcode::INotEqual32:
    case Opcode::SGreaterThanEqual32:
    case Opcode::UGreaterThanEqual32:
        return true;
    default:
        return false;
    }
}

// Decides whether a comparison gets a signed or unsigned minimum. Equality tests have no sign of
// their own and fall on the unsigned side.
bool IsSignedComparison(Opcode op) {
    return op == Opcode::SLessThan32 || op == Opcode::SLessThanEqual32 ||
           op == Opcode::SGreaterThan32 || op == Opcode::SGreaterThanEqual32;
}

// Accepts a phi plus a value that is not an instruction, in either order. That is what a counter
// looks like when the loop tests it after the step, as in i + 1 < count. A sum of two instructions
// is refused even if one is a phi.
bool IsSteppedCounter(const Value& value) {
    const Inst* const inst = value.TryInst();
    if (inst == nullptr || inst->GetOpcode() != Opcode::IAdd32) {
        return false;
    }
    for (size_t i = 0; i < 2; ++i) {
        if (inst->Arg(i).IsPhi() && inst->Arg(1 - i).TryInst() == nullptr) {
            return true;
        }
    }
    return false;
}

// The uses of source as an operand of a 32-bit comparison whose other
// operand the predicate accepts.
template <typename Predicate>
std::vector<IR::Use> ComparisonUses(const Inst& source, Predicate&& counter) {
    // Callers redirect these operands with SetArg, which changes the use list, so the matches are
    // copied out first. The copy also predates the new minimum, whose own use of source must stay
    // as it is.
    std::vector<IR::Use> uses;
    for (const IR::Use& use : source.Uses()) {
        // The operand test has to come first, because 1 - operand is a valid index only for
        // operands 0 and 1.
        if (IsComparison32(use.user->GetOpcode()) && use.operand < 2 &&
            counter(use.user->Arg(1 - use.operand))) {
            uses.push_back(use);
        }
    }
    return uses;
}

// New code goes before the instruction that follows inst, so it can use inst's result and is ready
// for later uses in the same block.
IR::IREmitter After(Inst& inst) {
    return IR::IREmitter{*inst.GetParent(),
                         std::next(IR::Block::InstructionList::s_iterator_to(inst))};
}

template <typename Visit>
void ForEachInst(IR::Program& program, Visit&& visit) {
    for (IR::Block* const block : program.blocks) {
        // Visitors may insert code right after the visited instruction, and the walk then reaches
        // it too. That is harmless as long as the visitor's opcode filter does not match what it
        // inserts, as with minimum and maximum here.
        for (Inst& inst : block->Instructions()) {
            visit(inst);
        }
    }
}

void CapClothCounts(IR::Program& program, u64 hash) {
    if (!SafeClothOn() && TestClothBound() == 0) {
        return;
    }
    u32 count = 0;
    ForEachInst(program, [&](Inst& source) {
        const Opcode op = source.GetOpcode();
        // A count may also be one component of a two-dword load, in which case the extract, not
        // the load, is the value to cap.
        const Inst* const vector = op == Opcode::CompositeExtractU32x2 ? source.Arg(0).TryInst()
                                                                       : nullptr;
        if (op != Opcode::ReadConstBuffer && op != Opcode::LoadBufferU32 &&
            (vector == nullptr || vector->GetOpcode() != Opcode::LoadBufferU32x2)) {
            return;
        }
        const std::vector<IR::Use> uses = ComparisonUses(
            source, [](const Value& other) { return other.IsPhi() || IsSteppedCounter(other); });
        if (uses.empty()) {
            return;
        }
        // Slot 0 holds the unsigned replacement and slot 1 the signed one. Each is built at most
        // once per source and shared by the comparisons of that kind.
        std::array<Value, 2> replacements{};
        for (const IR::Use& use : uses) {
            // The sign matters for counts with the top bit set. With a cap of 128, 0xFFFFFFFF
            // becomes 128 in an unsigned comparison, but stays -1 in a signed one, where a test
            // such as i < -1 fails at once for i = 0.
            const bool is_signed = IsSignedComparison(use.user->GetOpcode());
            Value& replacement = replacements[is_signed ? 1 : 0];
            if (replacement.IsEmpty()) {
                IR::IREmitter ir = After(source);
                IR::U32 value{Value{&source}};
                // The floor comes before the cap so that the cap has the last word: a test count
                // of 5000 with a cap of 1024 ends as 1024.
                if (TestClothBound() != 0) {
                    value = ir.IMax(value, ir.Imm32(TestClothBound()), is_signed);
                }
                if (SafeClothOn()) {
                    value = ir.IMin(value, ir.Imm32(ClothBoundCap(source)), is_signed);
                }
                replacement = value;
            }
            use.user->SetArg(use.operand, replacement);
        }
        ++count;
    });
    if (Below(g_cloth_count_lines, 8)) {
        std::printf("GPU: cloth solver %#llx: %u loop count(s) %s%s (QUARN_SAFE_CLOTH)\n",
                    static_cast<unsigned long long>(hash), count,
                    SafeClothOn() ? "capped" : "NOT capped",
                    TestClothBound() != 0 ? " [test count forced]" : "");
        std::fflush(stdout);
    }
}

void ClampShadowTaps(IR::Program& program) {
    u32 count = 0;
    ForEachInst(program, [&](Inst& source) {
        if (source.GetOpcode() != Opcode::LoadBufferU32 &&
            source.GetOpcode() != Opcode::ReadConstBuffer) {
            return;
        }
        // Stricter than the cloth match: the other operand has to be a phi itself, and a stepped
        // counter does not qualify.
        const std::vector<IR::Use> uses =
            ComparisonUses(source, [](const Value& other) { return other.IsPhi(); });
        if (uses.empty()) {
            return;
        }
        IR::IREmitter ir = After(source);
        // One unsigned minimum serves all the comparisons, whatever their sign, so 0xFFFFFFFF
        // becomes 256 even for a signed test.
        const IR::U32 clamped = ir.IMin(IR::U32{Value{&source}}, ir.Imm32(kShadowTapCap), false);
        for (const IR::Use& use : uses) {
            use.user->SetArg(use.operand, clamped);
        }
        ++count;
    });
    if (Below(g_shadow_lines, 4)) {
        std::printf("GPU: shadow filter %#llx: tap loop clamped to %u in %u place(s) "
                    "(QUARN_EFFECT_LOOP_CLAMP)\n",
                    static_cast<unsigned long long>(kShadowFilter), kShadowTapCap, count);
        std::fflush(stdout);
    }
}

void ClampEffectBounds(IR::Program& program, u64 hash) {
    u32 count = 0;
    std::vector<Inst*> extracts;
    ForEachInst(program, [&](Inst& source) {
        // Narrows the match to two-dword loads whose first argument is immediate 0, and below to
        // component 0 of their result.
        if (source.GetOpcode() != Opcode::LoadBufferU32x2 || !source.Arg(0).IsImmediate() ||
            source.Arg(0).U32() != 0) {
            return;
        }
        for (const IR::Use& use : source.Uses()) {
            const Inst* const user = use.user;
            if (user->GetOpcode() == Opcode::CompositeExtractU32x2 && user->Arg(1).IsImmediate() &&
                user->Arg(1).U32() == 0) {
                extracts.push_back(use.user);
            }
        }
    });
    for (Inst* const extract : extracts) {
        std::vector<IR::Use> uses;
        for (const IR::Use& use : extract->Uses()) {
            // Only the right-hand side of an unsigned less-than counts as a bound, as in i <
            // bound. The left operand is not checked for being a counter.
            if (use.user->GetOpcode() == Opcode::ULessThan32 && use.operand == 1) {
                uses.push_back(use);
            }
        }
        if (uses.empty()) {
            continue;
        }
        IR::IREmitter ir = After(*extract);
        IR::U32 value{Value{extract}};
        // As with the cloth counts, the test floor is applied first, so a test count of 10000
        // still ends as 4096 when the clamp is on.
        if (TestEffectLoopCount() != 0) {
            value = ir.IMax(value, ir.Imm32(TestEffectLoopCount()), false);
        }
        if (EffectClampOn()) {
            value = ir.IMin(value, ir.Imm32(kEffectBoundCap), false);
        }
        for (const IR::Use& use : uses) {
            use.user->SetArg(use.operand, value);
        }
        ++count;
    }
    if (Below(g_effect_lines, 8)) {
        std::printf("GPU: effect shader %#llx: loop bound %s in %u place(s)%s "
                    "(QUARN_EFFECT_LOOP_CLAMP)\n",
                    static_cast<unsigned long long>(hash),
                    EffectClampOn() ? "clamped to 4096" : "NOT clamped", count,
                    TestEffectLoopCount() != 0 ? " [test count forced]" : "");
        std::fflush(stdout);
    }
}

using NodeType = IR::AbstractSyntaxNode::Type;

// Returns the merge blocks of loops that hold a barrier, directly or in a nested loop. Merge
// blocks serve as keys because Break nodes carry them too. If nodes are ignored, so a barrier
// inside a branch also marks its loop.
std::unordered_set<const IR::Block*> BarrierLoops(const IR::AbstractSyntaxList& list) {
    struct Open {
        const IR::Block* merge;
        bool barrier;
    };
    std::vector<Open> stack;
    std::unordered_set<const IR::Block*> loops;
    for (const IR::AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::Loop:
            stack.push_back({node.data.loop.merge, false});
            break;
        case NodeType::Block:
            if (!stack.empty() && !stack.back().barrier) {
                const IR::Block& block = *node.data.block;
                stack.back().barrier = std::any_of(block.begin(), block.end(), [](const Inst& i) {
                    return i.GetOpcode() == Opcode::Barrier;
                });
            }
            break;
        case NodeType::Repeat:
            if (stack.empty()) {
                break;
            }
            if (stack.back().barrier) {
                loops.insert(node.data.repeat.merge);
                // A barrier in an inner loop lies in the outer one as well. The mark moves up one
                // level at each Repeat and so reaches the outermost loop.
                if (stack.size() > 1) {
                    stack[stack.size() - 2].barrier = true;
                }
            }
            stack.pop_back();
            break;
        default:
            break;
        }
    }
    return loops;
}

} // Anonymous namespace

u32 EnvU32(const char* name) {
    const char* const value = std::getenv(name);
    // Base 0 lets the text choose the notation: 128 and 0x80 give the same value, and 010 gives 8.
    // Unset variables and text without a leading number both give 0, which callers treat as off.
    return value == nullptr ? 0u : static_cast<u32>(std::strtoul(value, nullptr, 0));
}

u32 TestEffectLoopCount() {
    static const u32 count = EnvU32("QUARN_TEST_EFFECT_LOOP_COUNT");
    return count;
}

bool SafeCloth(u64 hash) {
    return SafeClothOn() && IsCloth(hash);
}

// Parts are added in a fixed order, so equal settings give equal tags: capping with a forced cap
// of 256 and no other switch gives _sc3_cap256. Shaders other than the cloth ones get an empty
// tag.
std::string SafeClothCacheTag(u64 hash) {
    if (!IsCloth(hash)) {
        return {};
    }
    std::string tag;
    if (SafeClothOn()) {
        tag += "_sc3";
        // The forced cap is named only while capping is on, since it has no effect on the code
        // otherwise.
        if (const u32 cap = EnvU32("QUARN_SAFE_CLOTH_CAP"); cap != 0) {
            tag += "_cap" + std::to_string(cap);
        }
    }
    if (TestClothBound() != 0) {
        tag += "_tb" + std::to_string(TestClothBound());
    }
    if (TestClothDiverge()) {
        tag += "_td";
    }
    if (SafeClothExit()) {
        tag += "_ue";
    }
    return tag;
}

// The test count matters for the effect shaders alone, because ClampShadowTaps does not apply it.
// Cloth hashes give false here, as they have switches of their own.
bool EffectLoopClamp(u64 hash) {
    if (IsEffect(hash)) {
        return EffectClampOn() || TestEffectLoopCount() != 0;
    }
    return hash == kShadowFilter && EffectClampOn();
}

// Searches backwards through the arguments for a shared memory load. It follows data only: a value
// picked by a branch that depends on shared memory does not count unless a load is among its
// inputs.
bool ReadsShared(const Value& value) {
    Inst* const start = value.TryInst();
    if (start == nullptr) {
        return false;
    }
    // Phis can make the argument graph cyclic, and the visited set is what ends the search in that
    // case.
    std::unordered_set<const Inst*> visited{start};
    std::vector<Inst*> queue{start};
    // The queue grows during the walk, so it is read by index; a push could invalidate iterators.
    for (size_t head = 0; head < queue.size(); ++head) {
        const Inst* const inst = queue[head];
        const Opcode op = inst->GetOpcode();
        if (op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
            op == Opcode::LoadSharedU64) {
            return true;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return false;
}

void EffectLoopClampPass(IR::Program& program) {
    const u64 hash = program.info.program_hash;
    // No switch is tested here because CapClothCounts checks its own and returns early when
    // neither asks for a change.
    if (IsCloth(hash)) {
        CapClothCounts(program, hash);
    } else if (hash == kShadowFilter && EffectLoopClamp(hash)) {
        ClampShadowTaps(program);
    } else if (IsEffect(hash) && EffectLoopClamp(hash)) {
        ClampEffectBounds(program, hash);
    }
}

void SafeClothExitPass(IR::Program& program, const RuntimeInfo& runtime_info,
                       const Profile& profile) {
    Info& info = program.info;
    const u64 hash = info.program_hash;
    if (!IsCloth(hash) || info.sw_stage != SwStage::Compute) {
        return;
    }
    // With subgroups of 64 lanes or more the exits stay per invocation. The diverge test does not
    // depend on this and can run alone.
    const bool exit = SafeClothOn() && profile.subgroup_size < 64 && SafeClothExit();
    const bool diverge = TestClothDiverge();
    if (!exit && !diverge) {
        return;
    }
    IR::AbstractSyntaxList& list = program.syntax_list;
    // Gathered before any rewrite, so the barriers this pass adds cannot make further loops
    // qualify.
    const std::unordered_set<const IR::Block*> barrier_loops = BarrierLoops(list);
    const u32 scratch = SharedScratchBase(info, runtime_info, 4);
    struct Open {
        const IR::Block* merge;
        u32 if_depth;
    };
    std::vector<Open> stack;
    u32 rewritten = 0;
    for (size_t index = 0; index < list.size(); ++index) {
        IR::AbstractSyntaxNode& node = list[index];
        switch (node.type) {
        case NodeType::If:
            // The depth counts branches opened inside the innermost loop. An inner loop starts
            // again from 0, and its Repeat brings back the outer loop's depth.
            if (!stack.empty()) {
                ++stack.back().if_depth;
            }
            break;
        case NodeType::EndIf:
            if (!stack.empty() && stack.back().if_depth > 0) {
                --stack.back().if_depth;
            }
            break;
        case NodeType::Loop:
            stack.push_back({node.data.loop.merge, 0});
            break;
        case NodeType::Repeat:
            if (!stack.empty()) {
                stack.pop_back();
            }
            break;
        case NodeType::Break: {
            IR::U1 cond = node.data.break_node.cond;
            const IR::Block* const merge = node.data.break_node.merge;
            // A barrier has to be reached by the whole workgroup, so a Break inside a branch is
            // left alone, as is one that leaves a loop other than the innermost. The loop must
            // already contain a barrier, and the node before must be a block, since the new code
            // is appended to it.
            if (stack.empty() || stack.back().merge != merge || stack.back().if_depth != 0 ||
                !barrier_loops.contains(merge) || index == 0 ||
                list[index - 1].type != NodeType::Block || !ReadsShared(cond)) {
                break;
            }
            IR::IREmitter ir{*list[index - 1].data.block};
            // Invocations 512 and up are made to leave whatever their own condition says, while
            // 511 keeps its own. Doing this before the group decision puts the forced disagreement
            // through that step too.
            if (diverge) {
                cond = ir.LogicalOr(
                    cond, ir.IGreaterThanEqual(ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex),
                                               ir.Imm32(512u), false));
            }
            if (exit) {
                const IR::U32 address = ir.Imm32(scratch);
                // All invocations store their 0 or 1 at the same address. After the barrier they
                // read that one word back, so they leave together or stay together.
                ir.WriteShared(32, ir.Select(cond, ir.Imm32(1u), ir.Imm32(0u)), address);
                ir.Barrier();
                const IR::U32 decided{ir.LoadShared(32, false, address)};
                // Without this second barrier, a fast invocation could reach the next rewritten
                // exit and overwrite the word before a slower one has read it.
                ir.Barrier();
                cond = ir.INotEqual(decided, ir.Imm32(0u));
            }
            node.data.break_node.cond = ir.ConditionRef(cond);
            ++rewritten;
            break;
        }
        default:
            break;
        }
    }
    // The four scratch bytes are reserved only if some exit really uses them. The diverge test
    // alone also raises the rewrite count but stores nothing, hence the check on exit.
    if (exit && rewritten != 0) {
        ReserveSharedScratch(info, runtime_info, scratch + 4);
    }
    if (Below(g_cloth_exit_lines, 8)) {
        std::printf("GPU: cloth solver %#llx: %u LDS-decided loop exit(s) %s%s (QUARN_SAFE_CLOTH, "
                    "%u-lane subgroups)\n",
                    static_cast<unsigned long long>(hash), rewritten,
                    exit ? "taken as one group decision" : "left per invocation",
                    diverge ? " [test: invocations 512+ leave at once]" : "",
                    profile.subgroup_size);
        std::fflush(stdout);
    }
}

} // namespace Shader::Optimization
