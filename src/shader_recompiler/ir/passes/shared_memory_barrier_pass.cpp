/*
 * SharedMemoryBarrierPass checks the stage, group size and profile, then hands the shader to a
 * buffer walk, an LDS walk or both. Each walk follows the syntax list and counts the divergent ifs
 * and loops that are open. Barriers go in only where that depth is 0, because a workgroup barrier
 * that some invocations miss can leave the others waiting. Ifs and loops are identified by their
 * merge block. Divergence is found by searching a condition's arguments: for groups of 64 just for
 * the local invocation id, for larger groups for whatever may differ between waves.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

// Afterwards a compute group that relied on its 64 invocations running in
// lockstep orders its LDS traffic with workgroup barriers wherever every
// invocation of the group passes: between a write and a read (and back) of
// LDS in straight-line code, and at the merge of divergent ifs and loops.
// Optionally, groups of 64 order a buffer store before a later load of the
// same binding the same way.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;
using BlockSet = std::unordered_set<const IR::Block*>;

// Stands for every shader in a hash list.
constexpr u64 kWildcard = ~u64{0};
// Bounds the binding numbers, which index the last_load array.
constexpr size_t kMaxBindings = 40;

// A null value keeps the defaults, and any other value replaces them. Exactly "1" matches every
// shader; otherwise the text is hexadecimal hashes separated by commas. Values below 2 are
// dropped, so "0" gives an empty list and turns the feature off.
std::vector<u64> ParseHashList(const char* value, std::vector<u64> defaults) {
    if (value == nullptr) {
        return defaults;
    }
    if (std::string_view{value} == "1") {
        return {kWildcard};
    }
    std::vector<u64> hashes;
    const char* cursor = value;
    while (*cursor != '\0') {
        char* end = nullptr;
        const u64 hash = std::strtoull(cursor, &end, 16);
        if (hash >= 2) {
            hashes.push_back(hash);
        }
        // Parsing stops at the first character that is not a comma and keeps the hashes read so
        // far. A comma at the very end closes the list instead of starting an empty entry.
        if (*end != ',' || end[1] == '\0') {
            break;
        }
        cursor = end + 1;
    }
    return hashes;
}

bool Matches(const std::vector<u64>& hashes, u64 hash) {
    return std::find(hashes.begin(), hashes.end(), hash) != hashes.end() ||
           std::find(hashes.begin(), hashes.end(), kWildcard) != hashes.end();
}

using SiteRanges = std::vector<std::pair<u32, u32>>;

// Ranges are decimal and exclude their end: "3,8-10" gives [3, 4) and [8, 10), which are sites 3,
// 8 and 9. Without a value every site is selected.
SiteRanges ParseSites(const char* value) {
    if (value == nullptr || *value == '\0') {
        return {{0u, 0xFFFFFFFFu}};
    }
    SiteRanges ranges;
    const char* cursor = value;
    while (true) {
        char* end = nullptr;
        const u32 first = static_cast<u32>(std::strtoul(cursor, &end, 10));
        u32 last = first + 1;
        if (*end == '-') {
            last = static_cast<u32>(std::strtoul(end + 1, &end, 10));
        }
        ranges.emplace_back(first, last);
        if (*end != ',' || end[1] == '\0') {
            break;
        }
        cursor = end + 1;
    }
    return ranges;
}

// Parsed on first use and then kept, like the other switches here, so changing the variable later
// has no effect.
const SiteRanges& BarrierSites() {
    static const SiteRanges ranges = ParseSites(std::getenv("QUARN_LDS_BARRIER_SITES"));
    return ranges;
}

bool WaveBufferBarriers() {
    static const bool enabled = OnWhenOne(std::getenv("QUARN_WAVE_BUFFER_BARRIERS"));
    return enabled;
}

bool LogLds() {
    static const bool enabled = OnWhenOne(std::getenv("QUARN_LOG_LDS"));
    return enabled;
}

// In these shaders an if or loop that encloses a barrier of the shader's own is taken to be
// entered by the whole group, whatever its condition looks like.
bool BarrierRegionShader(u64 hash) {
    static const std::vector<u64> hashes =
        ParseHashList(std::getenv("QUARN_LDS_BARRIER_REGIONS"), {0x1C957B01, 0x809864D3});
    return Matches(hashes, hash);
}

bool IsLdsRead(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

// An atomic counts as a write though it also reads, so a load after it gets a barrier and a store
// after it does not. Atomics with bit 0 of their flags set are not counted.
bool IsLdsWrite(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
        op == Opcode::WriteSharedU64) {
        return true;
    }
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags<u32>() & 1) == 0;
}

bool IsLdsOperation(const Inst& inst) {
    return IsLdsRead(inst) || IsLdsWrite(inst);
}

// Whatever is a buffer instruction but not a store or atomic counts as a load. This relies on the
// opcodes from StoreBufferU8 to BufferAtomicFCmpSwap32 being contiguous. Buffer atomics are
// neither loads nor stores to this pass.
bool IsBufferLoad(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return IsBufferInstruction(inst) &&
           !(op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32);
}

bool IsBufferStore(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op >= Opcode::StoreBufferU8 && op <= Opcode::StoreBufferFormatF32;
}

// The handle must already be a constant binding number, so the pass has to run after resources
// have been given their bindings.
u32 BindingOf(const Inst& inst) {
    const IR::Value handle = inst.Arg(0);
    ASSERT(handle.IsImmediate() && handle.U32() < kMaxBindings);
    return handle.U32();
}

bool HoldsLds(const IR::Block& block) {
    return std::any_of(block.begin(), block.end(), IsLdsOperation);
}

// Must be asked before the LDS walk inserts anything, or the walk's own barriers would count as
// the shader's.
bool HoldsBarrier(const IR::Block& block) {
    return std::any_of(block.begin(), block.end(),
                       [](const Inst& inst) { return inst.GetOpcode() == Opcode::Barrier; });
}

// Phis have to stay at the head of their block, so a barrier for a merge goes right behind them.
IR::Block::iterator BarrierFirstNonPhi(IR::Block& block) {
    return std::find_if(block.begin(), block.end(), [](const Inst& inst) { return !inst.IsPhi(); });
}

// The barrier goes in front of position, and position stays valid, so callers can insert while
// they iterate over the block.
void InsertBarrier(IR::Block& block, IR::Block::iterator position, bool buffer) {
    IR::IREmitter ir{block, position};
    ir.Barrier(buffer);
}

// A breadth-first search over the arguments of the condition's instruction
// for an instruction the predicate accepts.
template <typename Predicate>
bool Reaches(const IR::U1& condition, Predicate&& is_source) {
    // A constant condition has no instruction and takes every invocation the same way.
    Inst* const start = condition.TryInst();
    if (start == nullptr) {
        return false;
    }
    // Phis in loops can lead back to an instruction already seen. Queuing each one once makes the
    // search end.
    std::unordered_set<const Inst*> visited{start};
    std::vector<Inst*> queue{start};
    for (size_t head = 0; head < queue.size(); ++head) {
        Inst* const inst = queue[head];
        if (is_source(*inst)) {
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

bool IsAttributeRead(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::GetAttribute || op == Opcode::GetAttributeU1 ||
           op == Opcode::GetAttributeU32;
}

// The one value that differs between the lanes of one wave as far as the
// single-wave barriers go: the invocation's id in the group. The lanes of a
// wave run in lockstep on the console, so everything else they compute
// together (lane numbers and counts, atomic results included) is taken to
// leave them on one path.
bool IsLocalInvocationId(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 &&
           inst.Arg(0).Attribute() == IR::Attribute::LocalInvocationId;
}

// Used when a group spans several waves. Results that all lanes of one wave share, such as
// ReadFirstLane or Ballot, count as varying too, since another wave can get a different one.
// Opcodes not listed, such as ReadConst, vary only through their arguments.
bool IsGroupVarying(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::ReadTcsGenericOuputAttribute:
    case Opcode::GetPcLo:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVcc:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::LaneId:
    case Opcode::QuadBroadcast:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::GroupAny:
    case Opcode::MaskedBitCount32:
        return true;
    default:
        break;
    }
    if (IsAttributeRead(inst)) {
        // The workgroup id is the one attribute that all invocations of a group share.
        return inst.Arg(0).Attribute() != IR::Attribute::WorkgroupId;
    }
    // The prefixes take in whole opcode families: "Load" covers both LoadSharedU32 and
    // LoadBufferU32. Renaming an opcode can therefore change the result.
    const std::string_view name = NameOf(op);
    return name.starts_with("Load") || name.starts_with("SharedAtomic") ||
           name.starts_with("BufferAtomic") || name.starts_with("Image");
}

// The merge blocks of the ifs and loops open at the current point of the walk, outermost first.
struct MergeStack {
    std::vector<const IR::Block*> open;

    void Push(const IR::Block* merge) {
        open.push_back(merge);
    }
    // Closes the innermost entry for this merge and whatever was opened inside it: with A, B, C
    // open, closing B leaves A. A merge that is not open changes nothing.
    void Close(const IR::Block* merge) {
        const auto it = std::find(open.rbegin(), open.rend(), merge);
        // A reverse iterator's base() points one past its element, hence the step back.
        if (it != open.rend()) {
            open.erase(std::prev(it.base()), open.end());
        }
    }
};

// The merges of the ifs and loops that enclose a block the predicate accepts.
template <typename Predicate>
BlockSet EnclosingRegions(const IR::AbstractSyntaxList& list, Predicate&& holds) {
    BlockSet regions;
    MergeStack stack;
    for (const IR::AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::If:
            stack.Push(node.data.if_node.merge);
            break;
        case NodeType::Loop:
            stack.Push(node.data.loop.merge);
            break;
        case NodeType::EndIf:
            stack.Close(node.data.end_if.merge);
            break;
        case NodeType::Repeat:
            stack.Close(node.data.repeat.merge);
            break;
        case NodeType::Block:
            if (holds(*node.data.block)) {
                // All open regions are recorded, not just the innermost, since each of them
                // encloses the block.
                regions.insert(stack.open.begin(), stack.open.end());
            }
            break;
        default:
            break;
        }
    }
    return regions;
}

// Takes two walks. The first numbers the instructions and notes where each binding is last loaded.
// The second visits stores in the same order and marks those whose binding is loaded again later.
// Its counter never includes an inserted barrier, so both walks agree on the positions.
void InsertWaveBufferBarriers(IR::Program& program) {
    const IR::AbstractSyntaxList& list = program.syntax_list;
    std::array<u32, kMaxBindings> last_load{};
    BlockSet tail_merges;
    u32 position = 0;
    for (const IR::AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::Block:
            for (const Inst& inst : *node.data.block) {
                ++position;
                if (IsBufferLoad(inst)) {
                    last_load[BindingOf(inst)] = position;
                }
            }
            break;
        case NodeType::EndIf:
            // What remains after the walk are the ifs followed by nothing but blocks, returns and
            // other ends of ifs. The second walk does not count these as divergent.
            tail_merges.insert(node.data.end_if.merge);
            break;
        case NodeType::Return:
            break;
        default:
            tail_merges.clear();
            break;
        }
    }
    // Collected in advance because a Loop node carries no condition: its breaks and its repeat
    // come later in the list.
    const BlockSet divergent_loops = FindDivergentLoops(list, false, nullptr);
    BlockSet divergent_ifs;
    std::vector<u32> loop_starts;
    u32 depth = 0;
    position = 0;
    for (const IR::AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::If:
            if (!tail_merges.contains(node.data.if_node.merge) &&
                IsDivergent(node.data.if_node.cond)) {
                divergent_ifs.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::EndIf:
            // Only ifs that raised the depth may lower it. The counter is unsigned and would
            // otherwise wrap below 0.
            depth -= divergent_ifs.contains(node.data.end_if.merge) ? 1 : 0;
            break;
        case NodeType::Loop:
            loop_starts.push_back(position);
            depth += divergent_loops.contains(node.data.loop.merge) ? 1 : 0;
            break;
        case NodeType::Repeat:
            if (!loop_starts.empty()) {
                loop_starts.pop_back();
            }
            depth -= divergent_loops.contains(node.data.repeat.merge) ? 1 : 0;
            break;
        case NodeType::Block: {
            IR::Block& block = *node.data.block;
            Inst* pending = nullptr;
            for (auto it = block.begin(); it != block.end(); ++it) {
                ++position;
                // The barrier can wait until the next load in the block, whatever its binding, so
                // several stores in a row share one.
                if (pending != nullptr && IsBufferLoad(*it)) {
                    InsertBarrier(block, it, true);
                    pending = nullptr;
                    continue;
                }
                if (depth != 0 || !IsBufferStore(*it)) {
                    continue;
                }
                // Inside a loop, a load placed before the store runs again after it on the next
                // pass, so the comparison starts at the outermost loop. With that loop starting at
                // 10, a load at 12 and a store at 20, 12 > 10 calls for a barrier; outside a loop,
                // 12 > 20 does not.
                const u32 reference = loop_starts.empty() ? position : loop_starts.front();
                if (last_load[BindingOf(*it)] > reference) {
                    pending = &*it;
                }
            }
            // No load followed in this block, so the barrier goes right after the last such store,
            // to cover loads in later blocks.
            if (pending != nullptr) {
                InsertBarrier(block, std::next(IR::Block::InstructionList::s_iterator_to(*pending)),
                              true);
            }
            break;
        }
        default:
            break;
        }
    }
}

// Runs before the LDS walk, so the barriers that walk adds are not in the count.
void LogShader(const IR::Program& program, const RuntimeInfo& runtime_info,
               const Profile& profile, u32 threads) {
    const auto& size = runtime_info.hw_info.compute.workgroup_size;
    u32 lds_ops = 0;
    u32 barriers = 0;
    for (const IR::Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            lds_ops += IsLdsOperation(inst) ? 1 : 0;
            barriers += inst.GetOpcode() == Opcode::Barrier ? 1 : 0;
        }
    }
    const u64 hash = program.info.program_hash;
    const char* action = "skipped";
    if (profile.nvidia_or_kosmickrisp != 0) {
        action = threads == 64              ? "inserts barriers"
                 : MultiwaveLdsBarriers(hash) ? "inserts multi-wave barriers"
                                              : "skipped";
    }
    std::printf("LDS shader %016llx: group %ux%ux%u (%u threads), %u bytes shared, %u LDS ops, "
                "%u barriers in the shader, subgroup %u, pass %s\n",
                static_cast<unsigned long long>(hash), size[0], size[1], size[2], threads,
                runtime_info.hw_info.compute.lds_bytes, lds_ops, barriers, profile.subgroup_size,
                action);
    std::fflush(stdout);
}

// Places the LDS barriers of one qualifying shader.
class LdsBarrierWalk {
public:
    // With multi set, conditions are judged across waves and each barrier must also be chosen by
    // site. Without it the group is one wave, and every eligible place gets its barrier.
    LdsBarrierWalk(IR::Program& program_, bool multi_) : program{program_}, multi{multi_} {}

    void Run() {
        const IR::AbstractSyntaxList& list = program.syntax_list;
        std::optional<BlockSet> barrier_regions;
        if (multi && BarrierRegionShader(program.info.program_hash)) {
            // Both region sets are built before the first insertion, so they describe the shader
            // as it came in.
            barrier_regions = EnclosingRegions(list, HoldsBarrier);
        }
        const BlockSet divergent_loops =
            FindDivergentLoops(list, multi, barrier_regions ? &*barrier_regions : nullptr);
        if (multi) {
            lds_regions = EnclosingRegions(list, HoldsLds);
        }
        BlockSet divergent_ifs;
        u32 depth = 0;
        for (const IR::AbstractSyntaxNode& node : list) {
            switch (node.type) {
            case NodeType::If: {
                IR::Block* const merge = node.data.if_node.merge;
                // Leaving before divergent_ifs is updated keeps the depth unchanged here and at
                // the matching EndIf. Loops get the same exemption through the exclude set of
                // FindDivergentLoops.
                if (barrier_regions && barrier_regions->contains(merge)) {
                    break;
                }
                const IR::U1& cond = node.data.if_node.cond;
                if (!(multi ? IsGroupNonUniform(cond) : IsDivergent(cond))) {
                    break;
                }
                // Tested before the depth goes up, so only the outermost divergent if gets a
                // barrier, at the merge where all invocations are together again.
                if (depth == 0 && SelectMergeSite(*merge)) {
                    InsertBarrier(*merge, BarrierFirstNonPhi(*merge), false);
                }
                divergent_ifs.insert(merge);
                ++depth;
                break;
            }
            case NodeType::EndIf:
                depth -= divergent_ifs.contains(node.data.end_if.merge) ? 1 : 0;
                break;
            case NodeType::Loop:
                depth += divergent_loops.contains(node.data.loop.merge) ? 1 : 0;
                break;
            case NodeType::Repeat: {
                IR::Block* const merge = node.data.repeat.merge;
                if (!divergent_loops.contains(merge)) {
                    break;
                }
                ASSERT(depth > 0);
                --depth;
                // A loop's merge is handled after its own level is removed. A depth still above 0
                // means an outer divergent region is open, and that region's merge gets the
                // barrier instead.
                if (depth == 0 && SelectMergeSite(*merge)) {
                    InsertBarrier(*merge, BarrierFirstNonPhi(*merge), false);
                }
                break;
            }
            case NodeType::Block:
                // SelectSite uses up a site number, so it must be tested last: blocks that fail
                // the cheaper tests then take no number.
                if (depth == 0 && HoldsLds(*node.data.block) && SelectSite(*node.data.block)) {
                    ApplyInBlock(*node.data.block);
                }
                break;
            default:
                break;
            }
        }
    }

private:
    bool SelectSite(const IR::Block& block) {
        if (!multi) {
            return true;
        }
        // The number advances even for a site that is then skipped. Numbering thus stays the same
        // whichever ranges are chosen, and "2-4" names sites 2 and 3 in every run of a given
        // shader.
        const u32 site = site_counter++;
        const SiteRanges& ranges = BarrierSites();
        const bool selected = std::any_of(ranges.begin(), ranges.end(), [site](const auto& range) {
            return range.first <= site && site < range.second;
        });
        if (LogLds()) {
            const auto& blocks = program.blocks;
            const size_t index = static_cast<size_t>(
                std::find(blocks.begin(), blocks.end(), &block) - blocks.begin());
            std::printf("LDS barrier site %u: block $%zu %s\n", site, index,
                        selected ? "inserted" : "skipped");
            std::fflush(stdout);
        }
        return selected;
    }

    // Across waves, a merge qualifies only if its if or loop encloses LDS traffic. For a single
    // wave every outermost divergent merge qualifies.
    bool SelectMergeSite(const IR::Block& block) {
        if (!multi) {
            return true;
        }
        return lds_regions.contains(&block) && SelectSite(block);
    }

    // Puts a barrier at each change between writing and reading, and none between accesses of the
    // same kind. Write, read, read, write, other becomes write, barrier, read, read, barrier,
    // write, barrier, other.
    static void ApplyInBlock(IR::Block& block) {
        enum class State { None, AfterRead, AfterWrite } state = State::None;
        for (auto it = block.begin(); it != block.end(); ++it) {
            if (IsLdsRead(*it)) {
                if (state == State::AfterWrite) {
                    InsertBarrier(block, it, false);
                }
                state = State::AfterRead;
            } else if (IsLdsWrite(*it)) {
                if (state == State::AfterRead) {
                    InsertBarrier(block, it, false);
                }
                state = State::AfterWrite;
            }
        }
        // The state is not carried from block to block, so a block with LDS traffic also gets a
        // barrier ahead of its last instruction.
        if (state != State::None) {
            InsertBarrier(block, std::prev(block.end()), false);
        }
    }

    IR::Program& program;
    bool multi;
    // Filled only when multi is set.
    BlockSet lds_regions;
    u32 site_counter = 0;
};

} // Anonymous namespace

// The default applies to the listed shaders alone. Setting the variable replaces that list and
// does not add to it.
bool MultiwaveLdsBarriers(u64 hash) {
    static const std::vector<u64> hashes = ParseHashList(
        std::getenv("QUARN_LDS_BARRIERS_MULTIWAVE"), {0x1C957B01, 0x809864D3, 0xAEC539F0});
    return Matches(hashes, hash);
}

// Enough for one wave only; use IsGroupNonUniform where invocations of different waves must agree.
bool IsDivergent(const IR::U1& condition) {
    return Reaches(condition, IsLocalInvocationId);
}

// Stricter than IsDivergent, as a dependence on the lane number counts as well.
bool IsLaneDivergent(const IR::U1& condition) {
    return Reaches(condition, [](const Inst& inst) {
        return inst.GetOpcode() == Opcode::LaneId || IsLocalInvocationId(inst);
    });
}

bool IsGroupNonUniform(const IR::U1& condition) {
    return Reaches(condition, IsGroupVarying);
}

// One divergent break or repeat is enough to make a loop divergent, since invocations may then
// leave it on different passes. Loops are returned by merge block, and those in exclude are left
// out; null excludes none.
BlockSet FindDivergentLoops(const IR::AbstractSyntaxList& list, bool group,
                            const BlockSet* exclude) {
    BlockSet loops;
    const auto divergent = [group](const IR::U1& cond) {
        return group ? IsGroupNonUniform(cond) : IsDivergent(cond);
    };
    for (const IR::AbstractSyntaxNode& node : list) {
        const IR::Block* merge = nullptr;
        if (node.type == NodeType::Break && divergent(node.data.break_node.cond)) {
            merge = node.data.break_node.merge;
        } else if (node.type == NodeType::Repeat && divergent(node.data.repeat.cond)) {
            merge = node.data.repeat.merge;
        }
        if (merge != nullptr && (exclude == nullptr || !exclude->contains(merge))) {
            loops.insert(merge);
        }
    }
    return loops;
}

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (program.info.sw_stage != SwStage::Compute) {
        return;
    }
    const auto& size = runtime_info.hw_info.compute.workgroup_size;
    const u32 threads = size[0] * size[1] * size[2];
    const u32 subgroup = profile.subgroup_size;
    const u32 lds = runtime_info.hw_info.compute.lds_bytes;
    const u64 hash = program.info.program_hash;
    // Independent of the LDS conditions below, so a shader without LDS can still get buffer
    // barriers. With a subgroup of 64 the whole group is one subgroup, and the walk is skipped.
    if (WaveBufferBarriers() && threads == 64 && subgroup != 64) {
        InsertWaveBufferBarriers(program);
    }
    if (LogLds() && lds != 0) {
        LogShader(program, runtime_info, profile, threads);
    }
    const bool single = threads == 64;
    // A group of 8x8x1 is single. One of 16x16x1, 256 invocations or four waves of 64, is multi if
    // its hash is listed and the subgroup is below 64. A group of 100 is neither.
    const bool multi = !single && MultiwaveLdsBarriers(hash) && subgroup < 64 && threads > 64 &&
                       threads % 64 == 0;
    if ((!single && !multi) || lds == 0 || profile.nvidia_or_kosmickrisp == 0) {
        return;
    }
    if (multi) {
        const IR::AbstractSyntaxList& list = program.syntax_list;
        // An invocation that returns early would never reach the barriers after that point, so
        // such a shader is left alone. A Return as the last node is fine. Writing i + 1 < size
        // also keeps an empty list from wrapping.
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            if (list[i].type == NodeType::Return) {
                return;
            }
        }
    }
    LdsBarrierWalk{program, multi}.Run();
}

} // namespace Shader::Optimization
