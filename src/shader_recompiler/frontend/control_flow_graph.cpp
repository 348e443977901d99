/*
 * Cuts a decoded GCN instruction list into basic blocks and links them into a graph. Branch
 * targets and the offsets after branches become sorted labels, neighbouring labels bound a block,
 * and the last instruction of a block decides its edges. A further pass isolates vector code that
 * runs under a narrowed EXEC mask, so that it can be skipped if no lane is active. The passes
 * share the block set, the instruction offsets and the predecessor counts, and each relies on what
 * the previous one left there. Instruction indices in a block are inclusive at both ends, while
 * its end offset is exclusive.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"

namespace Shader::Gcn {

namespace {

// Sits just above the 32 bits of an offset, so that a target resolved to offset 0 can be told from
// the plain 0 that means failure.
constexpr u64 kResolvedTarget = u64{1} << 32;

// Lets the block set be searched by a bare offset, without building a Block for the lookup. It
// must order by start offset just as the set itself does.
struct StartOffsetKey {
    bool operator()(u32 offset, const Block& block) const {
        return offset < block.start_offset;
    }
    bool operator()(const Block& block, u32 offset) const {
        return block.start_offset < offset;
    }
};

// The conditional opcodes and the IR conditions run in parallel, so the distance from the first
// opcode is also the distance from Scc0. An opcode two places after S_CBRANCH_SCC0 yields the
// condition two places after Scc0. Reordering either enumeration breaks this.
IR::Condition BranchCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    if (inst.IsConditionalBranch()) {
        // S_CBRANCH_SCC0 .. S_CBRANCH_EXECNZ follow the order of the conditions.
        const u32 first = static_cast<u32>(Opcode::S_CBRANCH_SCC0);
        return static_cast<IR::Condition>(static_cast<u32>(inst.opcode) - first +
                                          static_cast<u32>(IR::Condition::Scc0));
    }
    return IR::Condition::True;
}

// Instructions that run the same whether lanes are active or not.
bool IsScalar(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return true;
    default:
        return inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32 ||
               inst.opcode == Opcode::V_READFIRSTLANE_B32;
    }
}

// Looks at the first destination alone, where a 64-bit write to EXEC names its low half.
bool WritesExec(const GcnInst& inst) {
    return inst.dests[0].kind == OperandKind::ExecLo;
}

// Tells whether the narrowed EXEC of an open scope ends at this instruction, be it through a new
// mask, the end of the program or a branch that tests EXEC itself.
bool ClosesScope(const GcnInst& inst) {
    // An export with the valid-mask bit discards the lanes outside EXEC, so
    // it must run for them too: guarded by EXEC, the discard could never
    // fire. Past it no lane outside EXEC is left to guard against.
    if (inst.category == InstCategory::Export && inst.control.exp.vm) {
        return true;
    }
    switch (inst.opcode) {
    case Opcode::S_MOV_B64:
    case Opcode::S_ANDN2_B64:
        return WritesExec(inst);
    case Opcode::S_ENDPGM:
    case Opcode::S_CBRANCH_EXECZ:
        return true;
    default:
        return false;
    }
}

// These instructions can leave fewer lanes active than before. S_ANDN2_B64 on EXEC appears here
// and in ClosesScope, as in an else branch: it ends the scope of one set of lanes and begins that
// of the remaining ones.
bool OpensScope(const GcnInst& inst) {
    return inst.opcode == Opcode::S_AND_SAVEEXEC_B64 ||
           (inst.opcode == Opcode::S_ANDN2_B64 && WritesExec(inst)) || inst.IsCmpx();
}

[[noreturn]] void UnresolvedSetPc(u32 pc, u32 index) {
    ASSERT_MSG(false,
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               pc, index);
    UNREACHABLE();
}

std::string BlockName(const Block& block) {
    return fmt::format("\"{:#x}\"", block.start_offset);
}

} // namespace

// Recognizes a jump relative to the program counter: S_GETPC_B64 three places before the jump,
// then an add or subtract of a literal on the same register. Returns 0 if the pattern does not
// match, otherwise the byte offset with kResolvedTarget set. With a 4-byte S_GETPC_B64 at 0x100
// and an added literal of 0x40, the base is 0x104 and the target 0x144.
u64 ResolveSetPcTarget(std::span<const GcnInst> instructions, u32 index,
                       std::span<const u32> index_to_pc) {
    // The first test keeps index - 3 from wrapping. EmitLabels calls this while the offset table
    // is still growing, which works because only the entry three places back is read.
    if (index < 3 || index >= instructions.size() || index - 3 >= index_to_pc.size()) {
        return 0;
    }
    const GcnInst& getpc = instructions[index - 3];
    const GcnInst& add = instructions[index - 2];
    const GcnInst& setpc = instructions[index];
    if (getpc.opcode != Opcode::S_GETPC_B64) {
        return 0;
    }
    if (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) {
        return 0;
    }
    if (add.source_count < 2 || add.sources[1].kind != OperandKind::LiteralConst) {
        return 0;
    }
    const u32 reg = getpc.dests[0].raw;
    if (add.dests[0].raw != reg || setpc.sources[0].raw != reg) {
        return 0;
    }
    // S_GETPC_B64 yields the address of the instruction after it, hence the added length.
    const u32 base = index_to_pc[index - 3] + getpc.byte_length;
    // The literal is signed, so an add can also jump backwards: 0xFFFFFFF0 on a base of 0x200
    // gives 0x1F0.
    const s32 literal = static_cast<s32>(add.sources[1].raw);
    const s32 delta = add.opcode == Opcode::S_SUB_U32 ? -literal : literal;
    const u32 sum = base + static_cast<u32>(delta);
    LOG_DEBUG("Render.Recompiler", "SetPC target: {} + {} = {}", base, delta, sum);
    return kResolvedTarget | (sum & ~3u);
}

// The order of the passes is fixed. Blocks need the sorted labels and the complete offset table,
// linking needs every block in place to find its targets, and splitting moves finished edges to
// new blocks. Removal comes last because it judges by the predecessor counts that linking and
// splitting maintain.
CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> instructions)
    : block_pool{block_pool_}, inst_list{instructions} {
    inst_offsets.reserve(inst_list.size() + 1);
    label_offsets.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

// Finds the first instruction that starts at or after the offset. With instructions at 0, 4 and
// 12, offset 4 gives index 1 and offset 8 gives index 2.
u32 CFG::GetIndex(u32 offset) const {
    const auto it = std::lower_bound(inst_offsets.begin(), inst_offsets.end(), offset);
    return static_cast<u32>(std::distance(inst_offsets.begin(), it));
}

void CFG::AddLabel(u32 offset) {
    if (std::find(label_offsets.begin(), label_offsets.end(), offset) == label_offsets.end()) {
        label_offsets.push_back(offset);
    }
}

// Gives the target as a byte offset for direct branches and S_SETPC_B64 alike. An unresolvable
// S_SETPC_B64 stops here, since no edge could be drawn for it.
u32 CFG::BranchTargetOf(const GcnInst& inst, u32 index, u32 pc) const {
    if (inst.opcode != Opcode::S_SETPC_B64) {
        return inst.BranchTarget(pc);
    }
    const u64 target = ResolveSetPcTarget(inst_list, index, inst_offsets);
    if ((target & kResolvedTarget) == 0) {
        UnresolvedSetPc(pc, index);
    }
    // The narrowing drops the kResolvedTarget bit and leaves the offset.
    return static_cast<u32>(target);
}

// Collects the offsets where blocks begin or end and fills the offset table on the way. The code
// after an unconditional branch or S_ENDPGM gets a label too, so that it does not become part of
// the block before it.
void CFG::EmitLabels() {
    AddLabel(0);
    u32 pc = 0;
    for (u32 index = 0; index < inst_list.size(); ++index) {
        const GcnInst& inst = inst_list[index];
        inst_offsets.push_back(pc);
        const u32 next = pc + inst.byte_length;
        if (inst.IsUnconditionalBranch()) {
            AddLabel(BranchTargetOf(inst, index, pc));
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            // A conditional branch to the next instruction has the same successor either way and
            // needs no cut. If another branch places a label there, LinkBlocks handles the case.
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        }
        pc = next;
    }
    // The extra entry holds the end of the code, so that inst_offsets[last + 1] is valid even for
    // the final instruction.
    inst_offsets.push_back(pc);
    std::sort(label_offsets.begin(), label_offsets.end());
}

void CFG::EmitBlocks() {
    // A branch past the code makes a label there, but no block: linking
    // then finds no block at the target and stops.
    const u32 code_end = inst_offsets.back();
    for (size_t i = 0; i + 1 < label_offsets.size(); ++i) {
        const u32 start = label_offsets[i];
        const u32 end = label_offsets[i + 1];
        if (start >= code_end) {
            break;
        }
        if (blocks.find(start, StartOffsetKey{}) != blocks.end()) {
            continue;
        }
        Block* const block = block_pool.Create();
        block->start_offset = start;
        block->end_offset = end;
        block->first_index = GetIndex(start);
        // The end is exclusive, so the block's last instruction is the one before it. The clamp
        // matters if the next label lies past the code: the index is then taken from the end entry
        // of the table.
        block->last_index = GetIndex(std::min(end, code_end)) - 1;
        block->last_inst = inst_list[block->last_index];
        block->condition = BranchCondition(block->last_inst);
        blocks.insert(*block);
    }
}

Block& CFG::BlockAt(u32 offset) {
    const auto it = blocks.find(offset, StartOffsetKey{});
    ASSERT_MSG(it != blocks.end(), "No block starts at {:#x}", offset);
    return *it;
}

// Sets the successors and counts one predecessor per edge. The counts decide later which blocks
// are dropped, so every edge added here must be counted.
void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& last = block.last_inst;
        block.end_kind = EndKind::Branch;
        if (!last.IsTerminateInstruction()) {
            // A block that merely runs into a label has one way on, whatever
            // its last instruction does to EXEC.
            block.condition = IR::Condition::True;
            block.taken = &BlockAt(block.end_offset);
            ++block.taken->pred_count;
            continue;
        }
        if (last.opcode == Opcode::S_ENDPGM) {
            block.end_kind = EndKind::Exit;
            continue;
        }
        if (last.IsFork()) {
            UNREACHABLE_MSG("Unsupported branch {}", NameOf(last.opcode));
        }
        // Branch offsets are relative to the branch itself, whose position follows from the block
        // end: a 4-byte branch in a block ending at 0x40 sits at 0x3C.
        const u32 pc = block.end_offset - last.byte_length;
        const u32 target = BranchTargetOf(last, block.last_index, pc);
        if (last.IsUnconditionalBranch()) {
            block.taken = &BlockAt(target);
            ++block.taken->pred_count;
            continue;
        }
        Block& fall_through = BlockAt(block.end_offset);
        // Both outcomes lead to the same block, so they become one unconditional edge and are
        // counted once, by the increment below.
        if (target == block.end_offset) {
            block.condition = IR::Condition::True;
            block.taken = &fall_through;
        } else {
            block.taken = &BlockAt(target);
            ++block.taken->pred_count;
            block.not_taken = &fall_through;
        }
        ++fall_through.pred_count;
    }
}

void CFG::SplitDivergenceScopes() {
    // Blocks made by a split hold no scope of their own and are not visited.
    std::vector<Block*> linked;
    linked.reserve(blocks.size());
    for (Block& block : blocks) {
        linked.push_back(&block);
    }
    for (Block* block : linked) {
        WalkDivergenceScopes(*block);
    }
}

// Looks for a stretch between an instruction that narrows EXEC and the one that ends its effect,
// and hands it to SplitScope. A scope still open at the end of the block is closed there, with the
// last instruction included.
void CFG::WalkDivergenceScopes(Block& block) {
    bool scope_open = false;
    u32 scope_start = 0;
    for (u32 i = block.first_index; i <= block.last_index && i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        const bool closes = ClosesScope(inst);
        if (closes && scope_open) {
            scope_open = false;
            // The opener and closer are neighbours, so there is nothing between them to guard.
            if (scope_start + 1 == i) {
                continue;
            }
            // A successful split shortens this block and moves the rest elsewhere, so the walk
            // must not go on with the old range. If the stretch was purely scalar nothing changed,
            // and the walk continues.
            if (SplitScope(block, scope_start, i - 1)) {
                return;
            }
        } else if (i == block.last_index && scope_open) {
            SplitScope(block, scope_start, i);
            return;
        }
        if (OpensScope(inst)) {
            scope_open = true;
            scope_start = i;
        } else if (closes) {
            scope_open = false;
        }
    }
}

// Puts the vector code of a scope into a block of its own, entered only if EXEC is not zero.
// Scalar instructions at either end stay outside, since they must run regardless of active lanes.
// With the opener at 10, a range up to 15 and vector code from 12 to 14, the old block keeps
// everything through 11, the new one holds 12 to 14 and a tail starts at 15. Returns false if the
// range has no vector code.
bool CFG::SplitScope(Block& block, u32 scope_start, u32 range_last) {
    u32 first = range_last + 1;
    for (u32 i = scope_start + 1; i <= range_last; ++i) {
        if (!IsScalar(inst_list[i])) {
            first = i;
            break;
        }
    }
    if (first > range_last) {
        return false;
    }
    u32 last = range_last;
    // This stops at first at the latest, which is known not to be scalar.
    while (IsScalar(inst_list[last])) {
        --last;
    }
    const u32 before = first - 1;

    Block* const vector_part = block_pool.Create();
    vector_part->first_index = first;
    vector_part->last_index = last;
    vector_part->start_offset = inst_offsets[first];
    vector_part->end_offset = inst_offsets[last + 1];
    vector_part->last_inst = inst_list[last];
    vector_part->pred_count = 1;

    if (last == block.last_index) {
        // The last instruction is not scalar here and so cannot be a branch. The block simply ran
        // into the next label, which LinkBlocks recorded as a True condition with one successor.
        ASSERT_MSG(block.condition == IR::Condition::True && block.taken != nullptr,
                   "Divergence scope at {:#x} reaches a conditional block end",
                   block.start_offset);
        vector_part->taken = block.taken;
        // The successor already counts the old block, which still reaches it by skipping the
        // vector part; the vector part adds a second edge.
        ++block.taken->pred_count;
        block.not_taken = block.taken;
    } else {
        // The tail takes over the old block's ending and both its edges, so the counts of those
        // successors stay as they are. Its own two predecessors are the vector part and the old
        // block that skips it.
        Block* const tail = block_pool.Create();
        tail->first_index = last + 1;
        tail->last_index = block.last_index;
        tail->start_offset = inst_offsets[last + 1];
        tail->end_offset = block.end_offset;
        tail->last_inst = block.last_inst;
        tail->condition = block.condition;
        tail->end_kind = block.end_kind;
        tail->taken = block.taken;
        tail->not_taken = block.not_taken;
        tail->pred_count = 2;
        vector_part->taken = tail;
        block.not_taken = tail;
        blocks.insert(*tail);
    }
    // The old block is overwritten only now, because the code above still copies its former end
    // and edges. Its start offset never changes, which keeps its place in the ordered set valid.
    block.last_index = before;
    block.end_offset = inst_offsets[before + 1];
    block.last_inst = inst_list[before];
    block.condition = IR::Condition::Execnz;
    block.end_kind = EndKind::Branch;
    block.taken = vector_part;
    blocks.insert(*vector_part);
    return true;
}

// Starts at the second block, because the first is the program's entry and may rightly have no
// predecessor.
void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (it->pred_count != 0) {
            ++it;
            continue;
        }
        LOG_WARNING("Render.Recompiler", "Removing unreachable block begin={:#x}",
                    it->start_offset);
        it = blocks.erase(it);
    }
}

// Writes the graph as Graphviz text for inspection. Each exiting block gets its own numbered exit
// node, so that the drawing does not pull all exits together.
std::string CFG::Dot() const {
    std::string dot = "digraph shader {\n";
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    u32 exit_number = 0;
    for (const Block& block : blocks) {
        const std::string name = BlockName(block);
        dot += fmt::format("\t\t{};\n", name);
        if (block.end_kind == EndKind::Exit) {
            dot += fmt::format("\t\t{}->N{};\n", name, exit_number);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n",
                               exit_number);
            ++exit_number;
            continue;
        }
        const bool conditional = block.condition != IR::Condition::True &&
                                 block.condition != IR::Condition::False;
        // A True condition draws only the taken edge and a False one only the other; anything else
        // draws both and labels the taken edge.
        if (block.condition != IR::Condition::False && block.taken != nullptr) {
            dot += fmt::format("\t\t{}->{}", name, BlockName(*block.taken));
            if (conditional) {
                dot += fmt::format(" [label=\"{}\"]", block.condition);
            }
            dot += '\n';
        }
        if (block.condition != IR::Condition::True && block.not_taken != nullptr) {
            dot += fmt::format("\t\t{}->{}\n", name, BlockName(*block.not_taken));
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", BlockName(*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n";
    dot += "}\n";
    return dot;
}

} // namespace Shader::Gcn
