// Structuring checked by running: a graph and its syntax list, fed the same
// branch decisions, must visit the same guest blocks in the same order. The
// syntax list is run as the back end reads it (nested ifs and loops) and its
// IR blocks by their successor edges.

#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_code.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn {
namespace {

using NodeType = IR::AbstractSyntaxNode::Type;

// A graph of guest code with each block "translated": a conditional block
// reads its decision (GetScc) and records the condition as the translator
// would.
struct Structured {
    // BuildASL runs last because it needs the IR block and recorded condition of each guest block.
    // One GetScc goes into each conditional block and none elsewhere, so running the IR uses up
    // decisions at the same blocks where RunGraph does.
    explicit Structured(const std::vector<u32>& words)
        : program{GcnTestData::DecodeGcnProgram(words)}, cfg{cfg_pool, program} {
        for (Block& block : cfg.blocks) {
            IR::Block* const ir_block = pools.NewBlock();
            block.ir_block = ir_block;
            ir_block->origin = &block;
            // This map is how Machine recognises guest blocks. IR blocks that structuring adds
            // have no entry, so they run without showing up in the trace.
            guest_blocks.emplace(ir_block, &block);
            if (block.end_kind == EndKind::Branch && block.condition != IR::Condition::True) {
                IR::IREmitter ir{*ir_block};
                const IR::U1 decision = ir.GetScc();
                ir_block->branch_condition = ir.ConditionRef(decision).Inst();
            }
        }
        syntax_list = BuildASL(pools, cfg, info);
    }

    // The order of these members matters: cfg is built from cfg_pool and program, so both have to
    // be declared, and thus constructed, before it.
    Pools pools;
    std::vector<GcnInst> program;
    Common::ObjectPool<Block> cfg_pool{16};
    CFG cfg;
    Info info;
    std::map<const IR::Block*, const Block*> guest_blocks;
    IR::AbstractSyntaxList syntax_list;
};

// What one run did: the guest blocks in the order visited, and whether it reached the end of the
// program. A run cut off at the trace limit has exited false, and equality compares both fields.
struct Visits {
    std::vector<const Block*> trace;
    bool exited = false;
    bool operator==(const Visits&) const = default;
};

// GoogleTest finds this by its name and prints a failed comparison as block offsets, closing with
// "exit" or, for a run that was cut off, "...".
void PrintTo(const Visits& visits, std::ostream* out) {
    for (const Block* block : visits.trace) {
        *out << fmt::format("{:#x} ", block->start_offset);
    }
    *out << (visits.exited ? "exit" : "...");
}

// The program and syntax-list dumps, for a failure message.
std::string DumpOf(const IR::AbstractSyntaxList& list) {
    // The dump takes the blocks as a list of their own, so they are gathered from the Block nodes
    // in syntax order.
    IR::BlockList blocks;
    for (const IR::AbstractSyntaxNode& node : list) {
        if (node.type == NodeType::Block) {
            blocks.push_back(node.data.block);
        }
    }
    const IR::ProgramDump dump = IR::DumpProgramText(blocks, list);
    return dump.program + dump.syntax_list;
}

// The reference run that both structured forms are compared with. Each visit uses at most one
// decision, so a stream of `limit` decisions cannot run out.
Visits RunGraph(const CFG& cfg, const std::vector<bool>& decisions, size_t limit) {
    Visits run;
    const Block* block = &*cfg.blocks.begin();
    size_t next = 0;
    while (run.trace.size() < limit) {
        run.trace.push_back(block);
        // Tested after the block is recorded, so a program that ends exactly on the last allowed
        // visit still counts as exited.
        if (block->end_kind == EndKind::Exit) {
            run.exited = true;
            break;
        }
        // The || binds tighter than the ?:, and it short-circuits: an unconditional block goes to
        // `taken` without using up a decision.
        block = block->condition == IR::Condition::True || decisions.at(next++) ? block->taken
                                                                                : block->not_taken;
    }
    return run;
}

// Runs IR blocks on the decisions, keeping U1 results and goto variables.
// A guest condition read on a path that did not compute it is unknown, as
// the SSA repair would leave it; an or with a true side does not need it,
// and a branch on an unknown value is a failure.
class Machine {
public:
    using Bit = std::optional<bool>;

    // Keeps references to both arguments, which must outlive the machine. Each run needs a new
    // machine, since the position in the decisions, the values and the trace all carry on from
    // block to block.
    Machine(const Structured& structured_, const std::vector<bool>& decisions_, size_t limit_)
        : structured{structured_}, decisions{decisions_}, limit{limit_} {}

    // False once the trace is full.
    bool Execute(const IR::Block& block) {
        if (const auto it = structured.guest_blocks.find(&block);
            it != structured.guest_blocks.end()) {
            // The limit is tested when a further guest block comes up, not when the last one is
            // recorded. With a limit of 48, a 48th block that ends the program can still reach its
            // return and set exited, as in RunGraph.
            if (run.trace.size() == limit) {
                return false;
            }
            run.trace.push_back(it->second);
        }
        for (const IR::Inst& inst : block) {
            ExecuteInst(inst);
        }
        return true;
    }

    // The value a branch takes; false and a failure when it is unknown.
    bool Decide(const IR::Value& value) {
        // An unknown value counts as false here so that the caller gets a usable answer; `failed`
        // then ends the caller's loop at its next test.
        const Bit bit = ValueOf(value);
        if (!bit) {
            ADD_FAILURE() << "a branch on an unknown value";
            failed = true;
        }
        return bit.value_or(false);
    }

    Visits run;
    bool failed = false;

private:
    // Immediates are read directly. An instruction that has not run yet has no entry and is
    // unknown, the same as one that ran on an unknown operand.
    Bit ValueOf(const IR::Value& value) const {
        if (value.IsImmediate()) {
            return value.U1();
        }
        const auto it = values.find(value.Inst());
        return it == values.end() ? std::nullopt : it->second;
    }

    // Covers the opcodes these small graphs are expected to hold. Any other one is a failure
    // rather than skipped, because its result would be missing from later branches.
    void ExecuteInst(const IR::Inst& inst) {
        switch (inst.GetOpcode()) {
        case IR::Opcode::Void:
        case IR::Opcode::Epilogue:
            break;
        case IR::Opcode::GetScc:
            // Decisions are handed out in the order the GetScc instructions run. A block run twice
            // in a loop therefore reads two decisions, and its newer value replaces the older one.
            values[&inst] = decisions.at(next_decision++);
            break;
        case IR::Opcode::ConditionRef:
            values[&inst] = ValueOf(inst.Arg(0));
            break;
        case IR::Opcode::LogicalNot: {
            const Bit operand = ValueOf(inst.Arg(0));
            values[&inst] = operand ? Bit{!*operand} : std::nullopt;
            break;
        }
        case IR::Opcode::LogicalOr: {
            const Bit first = ValueOf(inst.Arg(0));
            const Bit second = ValueOf(inst.Arg(1));
            // An empty optional never equals true, so this asks for a side that is known and true;
            // the other side may be unknown.
            if (first == true || second == true) {
                values[&inst] = true;
            } else {
                // Here `first && second` asks whether both are known, not whether both are true.
                // Two known sides must both be false at this point, giving false; false with
                // unknown stays unknown.
                values[&inst] = first && second ? Bit{false} : std::nullopt;
            }
            break;
        }
        case IR::Opcode::GetGotoVariable: {
            const auto it = variables.find(inst.Arg(0).U32());
            // A variable read before any store is unknown, so a missing initial store shows up as
            // a failure as soon as a branch depends on it.
            values[&inst] = it == variables.end() ? std::nullopt : it->second;
            break;
        }
        case IR::Opcode::SetGotoVariable:
            variables[inst.Arg(0).U32()] = ValueOf(inst.Arg(1));
            break;
        default:
            ADD_FAILURE() << "unexpected " << fmt::format("{}", inst.GetOpcode());
            failed = true;
        }
    }

    const Structured& structured;
    const std::vector<bool>& decisions;
    size_t limit;
    size_t next_decision = 0;
    std::map<const IR::Inst*, Bit> values;
    std::map<u32, Bit> variables;
};

// Bounds the nodes or blocks stepped through. The trace limit alone cannot stop a faulty cycle
// that passes through no guest block.
constexpr size_t kStepLimit = 100000;

// The syntax list as the back end nests it: an if skips to its EndIf, a
// repeat goes back to its loop, a break leaves past its loop's repeat.
Visits RunSyntaxList(const Structured& structured, const std::vector<bool>& decisions,
                  size_t limit) {
    const IR::AbstractSyntaxList& list = structured.syntax_list;
    // Maps a node's index to that of its counterpart: an If to its EndIf, a Repeat or Break to its
    // Loop, and a Loop to its Repeat. A list that cannot be paired is reported as a failure with
    // an empty run.
    std::map<size_t, size_t> partner;
    try {
        partner = GcnTestEval::PairSyntaxNodes(list);
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
        return {};
    }

    Machine machine{structured, decisions, limit};
    size_t pc = 0;
    for (size_t steps = 0; steps < kStepLimit && pc < list.size() && !machine.failed; ++steps) {
        const IR::AbstractSyntaxNode& node = list[pc];
        switch (node.type) {
        case NodeType::Block:
            // False means that the trace is full, which is a normal end: the run is returned with
            // exited still false.
            if (!machine.Execute(*node.data.block)) {
                return machine.run;
            }
            ++pc;
            break;
        case NodeType::If:
            // A false condition resumes after the EndIf. With the If at 1 and its EndIf at 3, the
            // next node is 4.
            pc = machine.Decide(node.data.if_node.cond) ? pc + 1 : partner.at(pc) + 1;
            break;
        case NodeType::Repeat:
            // Back to the loop header's Block node, just before the Loop node.
            pc = machine.Decide(node.data.repeat.cond) ? partner.at(pc) - 1 : pc + 1;
            break;
        case NodeType::Break:
            // The inner lookup finds the loop, the outer one its repeat. With the Loop at 2 and
            // the Repeat at 5, a break between them goes on at 6.
            pc = machine.Decide(node.data.break_node.cond) ? partner.at(partner.at(pc)) + 1
                                                           : pc + 1;
            break;
        // These two are markers: the jumps are made by the If, Repeat and Break nodes.
        case NodeType::EndIf:
        case NodeType::Loop:
            ++pc;
            break;
        case NodeType::Return:
            machine.run.exited = true;
            return machine.run;
        case NodeType::Unreachable:
            ADD_FAILURE() << "reached an unreachable node at " << pc;
            return machine.run;
        }
    }
    // Reached when the steps run out, when the list ends without a Return, or after the machine
    // has failed; in the last case this adds to the failure already reported.
    ADD_FAILURE() << "the syntax list ran off at node " << pc;
    return machine.run;
}

// The IR blocks by their edges: two successors take the first when the
// block's last ConditionRef holds.
Visits RunBlockEdges(const Structured& structured, const std::vector<bool>& decisions,
                  size_t limit) {
    // A fresh machine starts again at the first decision, so this run can be compared with the
    // others on the same stream.
    Machine machine{structured, decisions, limit};
    const IR::Block* block = structured.syntax_list.front().data.block;
    for (size_t steps = 0; steps < kStepLimit && !machine.failed; ++steps) {
        if (!machine.Execute(*block)) {
            return machine.run;
        }
        const auto& successors = block->ImmSuccessors();
        if (successors.empty()) {
            // The syntax list's Return node plays no part here, so a proper end is recognised by
            // the Epilogue that closes the block.
            machine.run.exited = !block->empty() && block->back().GetOpcode() == IR::Opcode::Epilogue;
            EXPECT_TRUE(machine.run.exited) << "a block without successors does not return";
            return machine.run;
        }
        if (successors.size() == 1) {
            block = successors.front();
            continue;
        }
        // The condition is looked up among the instructions because structuring takes over the
        // block's recorded branch_condition. Scanning to the end leaves the last ConditionRef,
        // whichever others come before it.
        const IR::Inst* condition = nullptr;
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == IR::Opcode::ConditionRef) {
                condition = &inst;
            }
        }
        if (condition == nullptr || successors.size() != 2) {
            ADD_FAILURE() << "a branching block without its condition";
            return machine.run;
        }
        // The cast only serves to wrap the pointer in an IR::Value; the machine reads the
        // instruction and does not change it.
        block = machine.Decide(IR::Value{const_cast<IR::Inst*>(condition)}) ? successors[0]
                                                                              : successors[1];
    }
    ADD_FAILURE() << "the blocks ran without end";
    return machine.run;
}

// SOPP words: s_nop, s_endpgm, s_branch and the conditional branches.
constexpr u32 Sopp(u32 op, s32 simm = 0) {
    // The opcode sits from bit 16 up, the signed offset in the low 16 bits. The mask keeps the
    // sign bits of a negative offset out of the opcode: Sopp(2, -3) is 0xBF82FFFD.
    return 0xBF800000 | (op << 16) | (static_cast<u32>(simm) & 0xFFFF);
}
constexpr u32 kNop = 0, kEndPgm = 1, kBranch = 2;

// Blocks of one or two words ending in a fall-through, a branch, a
// conditional branch or the end of the program, branching anywhere: graphs
// with loops, shared exits and several entries into a loop alike.
std::vector<u32> RandomProgram(std::mt19937& rng) {
    // Sizes and starts are settled before any word is written, so that a branch can aim at a block
    // further on.
    const u32 count = std::uniform_int_distribution<u32>{1, 9}(rng);
    std::vector<u32> sizes(count);
    std::vector<u32> starts(count);
    u32 words = 0;
    for (u32 i = 0; i < count; ++i) {
        sizes[i] = std::uniform_int_distribution<u32>{1, 2}(rng);
        starts[i] = words;
        words += sizes[i];
    }
    std::vector<u32> program;
    std::uniform_int_distribution<u32> pick_block{0, count - 1};
    for (u32 i = 0; i < count; ++i) {
        // A block of two words gets one s_nop before its closing word and a block of one word gets
        // none, which keeps the program in step with `starts`.
        program.insert(program.end(), sizes[i] - 1, Sopp(kNop));
        const u32 pc = static_cast<u32>(program.size());
        // Branch offsets count words from the one after the branch. From word 5 to a block
        // starting at word 2 the offset is 2 - 5 - 1 = -4, and 6 - 4 = 2.
        const s32 offset = static_cast<s32>(starts[pick_block(rng)]) - static_cast<s32>(pc) - 1;
        const bool last = i + 1 == count;
        // The last block may only end the program or branch away, as falling through or not taking
        // a branch would run past the end. Elsewhere 3 and 4 share the default case, so two draws
        // in five give a conditional branch.
        switch (std::uniform_int_distribution<u32>{0, last ? 1u : 4u}(rng)) {
        case 0:
            program.push_back(Sopp(kEndPgm));
            break;
        case 1:
            program.push_back(Sopp(kBranch, offset));
            break;
        case 2:
            program.push_back(Sopp(kNop));
            break;
        default:
            // s_cbranch_scc0 .. s_cbranch_vccnz
            program.push_back(Sopp(std::uniform_int_distribution<u32>{4, 7}(rng), offset));
            break;
        }
    }
    return program;
}

std::vector<bool> RandomDecisions(std::mt19937& rng, size_t count) {
    std::vector<bool> decisions(count);
    for (size_t i = 0; i < count; ++i) {
        decisions[i] = std::bernoulli_distribution{0.5}(rng);
    }
    return decisions;
}

// Structures the program and runs it on several decision streams.
void ExpectSameVisits(const std::vector<u32>& words, std::mt19937& rng) {
    constexpr size_t kTrace = 48;
    SCOPED_TRACE(testing::Message() << "program " << testing::PrintToString(words));
    // Makes a failed assertion throw, so that a graph the structurer rejects fails this one
    // program with its log instead of ending the process. Both the flag and the capture are undone
    // before ASSERT_TRUE, which may return early.
    quarn_assert_throws = true;
    testing::internal::CaptureStderr();
    std::unique_ptr<Structured> structured;
    try {
        structured = std::make_unique<Structured>(words);
    } catch (const std::runtime_error&) {
        structured.reset();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    quarn_assert_throws = false;
    ASSERT_TRUE(structured) << log;
    for (int stream = 0; stream < 6; ++stream) {
        // The streams are as long as the trace limit, which is enough because a guest block reads
        // at most one decision per visit. All three runs get the same stream.
        const std::vector<bool> decisions = RandomDecisions(rng, kTrace);
        const Visits expected = RunGraph(structured->cfg, decisions, kTrace);
        EXPECT_EQ(RunSyntaxList(*structured, decisions, kTrace), expected)
            << structured->cfg.Dot() << DumpOf(structured->syntax_list);
        EXPECT_EQ(RunBlockEdges(*structured, decisions, kTrace), expected);
    }
}

// The seed is fixed so that a failure can be repeated. Programs and decisions draw from one
// generator, so an added or removed draw changes all the programs after it. In all, 150 programs
// with 6 streams each give 900 comparisons for either form.
TEST(StructuredControlFlow, RandomGraphsRunAsTheirStructuredForm) {
    std::mt19937 rng{12345};
    for (int program = 0; program < 150; ++program) {
        ExpectSameVisits(RandomProgram(rng), rng);
    }
}

// Neither A nor B is the sole way into the loop, so structuring needs more than a plain loop here.
// The first word's offset 1 leads from word 0 to word 2, and the third word's -2 from word 2 back
// to word 1.
TEST(StructuredControlFlow, LoopWithTwoEntriesRunsAsItsStructuredForm) {
    // 0x0 branches into the loop at A (0x4) or at B (0x8); B goes back to A.
    const std::vector<u32> words{Sopp(4, 1), Sopp(kNop), Sopp(5, -2), Sopp(kEndPgm)};
    std::mt19937 rng{7};
    // The program stays the same but the generator runs on, so the eight rounds try 48 different
    // draws of decisions.
    for (int round = 0; round < 8; ++round) {
        ExpectSameVisits(words, rng);
    }
}

std::vector<NodeType> TypesOf(const IR::AbstractSyntaxList& list) {
    std::vector<NodeType> types;
    for (const IR::AbstractSyntaxNode& node : list) {
        types.push_back(node.type);
    }
    return types;
}

// Pointers in the graph's own order, so that tests can index the blocks. They are valid as long as
// the graph is.
std::vector<const Block*> BlocksOf(const CFG& cfg) {
    std::vector<const Block*> blocks;
    for (const Block& block : cfg.blocks) {
        blocks.push_back(&block);
    }
    return blocks;
}

TEST(StructuredControlFlow, SingleExitBlockReturns) {
    const Structured structured{GcnTestData::LoadGcnCode("cfg_straight")};
    const IR::AbstractSyntaxList& list = structured.syntax_list;
    ASSERT_EQ(TypesOf(list),
              (std::vector{NodeType::Block, NodeType::Block, NodeType::Return}));
    EXPECT_EQ(list[0].data.block, structured.cfg.blocks.begin()->ir_block);
    // The second Block node is not a guest block: structuring adds it to hold the Epilogue, which
    // RunBlockEdges relies on to recognise a return.
    const IR::Block& return_block = *list[1].data.block;
    ASSERT_EQ(return_block.size(), 1u);
    EXPECT_EQ(return_block.front().GetOpcode(), IR::Opcode::Epilogue);
    EXPECT_EQ(list[0].data.block->ImmSuccessors(), (IR::BlockList{list[1].data.block}));
}

// The guest branch jumps over the body when taken, while an If enters its body when its condition
// holds. The condition is therefore expected as ConditionRef of LogicalNot of GetScc.
TEST(StructuredControlFlow, ForwardBranchBecomesIfOnTheNegatedCondition) {
    const Structured structured{GcnTestData::LoadGcnCode("cfg_if")};
    const IR::AbstractSyntaxList& list = structured.syntax_list;
    ASSERT_EQ(TypesOf(list), (std::vector{NodeType::Block, NodeType::If, NodeType::Block,
                                          NodeType::EndIf, NodeType::Block, NodeType::Block,
                                          NodeType::Return}));
    const std::vector<const Block*> blocks = BlocksOf(structured.cfg);
    const auto& if_node = list[1].data.if_node;
    EXPECT_EQ(if_node.body, blocks[1]->ir_block);
    EXPECT_EQ(if_node.merge, blocks[2]->ir_block);
    const IR::Inst& ref = *if_node.cond.Inst();
    ASSERT_EQ(ref.GetOpcode(), IR::Opcode::ConditionRef);
    const IR::Inst& negation = *ref.Arg(0).Inst();
    ASSERT_EQ(negation.GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(negation.Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
    // The order of the successors carries meaning: the first is where a true condition leads, here
    // the body, and the second is the merge block.
    EXPECT_EQ(blocks[0]->ir_block->ImmSuccessors(),
              (IR::BlockList{blocks[1]->ir_block, blocks[2]->ir_block}));
    EXPECT_EQ(blocks[1]->ir_block->ImmSuccessors(), (IR::BlockList{blocks[2]->ir_block}));
    // The recorded condition was taken over and its instruction dropped.
    EXPECT_EQ(blocks[0]->ir_block->branch_condition, nullptr);
}

// Taking the backward branch means another round, so the Repeat uses the decision without negating
// it. The loop header at node 1 and the continue block at node 4 are separate from the body's
// guest block.
TEST(StructuredControlFlow, BackwardBranchBecomesLoopRepeatingOnTheCondition) {
    const Structured structured{GcnTestData::LoadGcnCode("cfg_loop")};
    const IR::AbstractSyntaxList& list = structured.syntax_list;
    ASSERT_EQ(TypesOf(list),
              (std::vector{NodeType::Block, NodeType::Block, NodeType::Loop, NodeType::Block,
                           NodeType::Block, NodeType::Repeat, NodeType::Block, NodeType::Block,
                           NodeType::Return}));
    const std::vector<const Block*> blocks = BlocksOf(structured.cfg);
    const auto& loop = list[2].data.loop;
    const auto& repeat = list[5].data.repeat;
    EXPECT_EQ(loop.body, blocks[1]->ir_block);
    EXPECT_EQ(loop.continue_block, list[4].data.block);
    EXPECT_EQ(loop.merge, blocks[2]->ir_block);
    EXPECT_EQ(repeat.loop_header, list[1].data.block);
    EXPECT_EQ(repeat.merge, blocks[2]->ir_block);
    const IR::Inst& ref = *repeat.cond.Inst();
    ASSERT_EQ(ref.GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(ref.Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
    // The header comes first, since a true condition repeats the loop, and the merge block second.
    EXPECT_EQ(loop.continue_block->ImmSuccessors(),
              (IR::BlockList{repeat.loop_header, repeat.merge}));
}

// The nodes are searched for by type, as what matters is that the Break lies between Loop and
// Repeat and leaves to that loop's merge block, not the exact shape of the list.
TEST(StructuredControlFlow, GotoOutOfALoopBecomesABreak) {
    const Structured structured{GcnTestData::LoadGcnCode("cfg_loop_exit")};
    const std::vector<NodeType> types = TypesOf(structured.syntax_list);
    const auto loop = std::find(types.begin(), types.end(), NodeType::Loop);
    const auto brk = std::find(types.begin(), types.end(), NodeType::Break);
    const auto repeat = std::find(types.begin(), types.end(), NodeType::Repeat);
    ASSERT_NE(brk, types.end());
    EXPECT_LT(loop, brk);
    EXPECT_LT(brk, repeat);
    const auto& node = structured.syntax_list[brk - types.begin()].data.break_node;
    EXPECT_EQ(node.merge, structured.syntax_list[loop - types.begin()].data.loop.merge);
}

TEST(StructuredControlFlow, GotoVariablesStartFalseAndResetAtTheirLabels) {
    const Structured structured{GcnTestData::LoadGcnCode("cfg_if")};
    const std::vector<const Block*> blocks = BlocksOf(structured.cfg);
    // Collects the ids of the stores that open a block and stops at the first other instruction,
    // checking on the way that each stores false.
    const auto stores = [](const IR::Block& block) {
        std::vector<u32> ids;
        for (const IR::Inst& inst : block) {
            if (inst.GetOpcode() != IR::Opcode::SetGotoVariable) {
                break;
            }
            EXPECT_EQ(inst.Arg(1), IR::Value{false});
            ids.push_back(inst.Arg(0).U32());
        }
        return ids;
    };
    // Every variable at the start of the function, then the entry's own label.
    EXPECT_EQ(stores(*blocks[0]->ir_block), (std::vector<u32>{2, 1, 0, 0}));
    // Each later block clears just its own label's variable, so a goto that has arrived is not
    // followed again on a later pass.
    EXPECT_EQ(stores(*blocks[1]->ir_block), (std::vector<u32>{1}));
    EXPECT_EQ(stores(*blocks[2]->ir_block), (std::vector<u32>{2}));
}

// The blocks get IR blocks but no branch_condition, unlike in Structured, so structuring has to
// stop at the conditional one. The log is searched for the name of the step that refused it.
TEST(StructuredControlFlow, ConditionalBlockWithoutRecordedConditionStops) {
    Common::ObjectPool<Block> cfg_pool{4};
    const std::vector<GcnInst> program =
        GcnTestData::DecodeGcnProgram(GcnTestData::LoadGcnCode("cfg_if"));
    CFG cfg{cfg_pool, program};
    Pools pools;
    for (Block& block : cfg.blocks) {
        block.ir_block = pools.NewBlock();
    }
    quarn_assert_throws = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW(BuildASL(pools, cfg, Info{}), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    // EXPECT_THROW has caught the exception by now, so the flag is put back before the log is
    // checked and later tests start with it cleared.
    quarn_assert_throws = false;
    EXPECT_NE(log.find("BuildTree"), std::string::npos) << log;
}

} // namespace
} // namespace Shader::Gcn
