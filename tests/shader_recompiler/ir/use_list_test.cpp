/*
 * Checks the bookkeeping that links an instruction to the arguments reading it. A randomised test
 * applies the same edits to real instructions and to a plain map of argument lists, then derives
 * the expected use lists from the map and compares them after each step. The fixture tests pin
 * down the details by hand: record order, phi operands, opcode changes, flags, side effects and
 * refused calls. Throughout, a use is a pair of user and operand index, so an instruction that
 * reads a value twice counts twice.
 */
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using testing::HasSubstr;

// Returns a sorted copy, since the list order depends on the history of edits, which the model
// doesn't track. The model's lists are sorted by the same key before they are compared.
std::vector<Use> SortedUses(const Inst& inst) {
    std::vector<Use> uses{inst.Uses().begin(), inst.Uses().end()};
    std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
        return std::tie(a.user, a.operand) < std::tie(b.user, b.operand);
    });
    return uses;
}

// Random argument rewrites against a model of who reads what: after every
// step each instruction's use list must hold exactly the (user, operand)
// pairs whose argument is that instruction, and its count must match.
TEST(UseLists, RandomRewritesMatchAModel) {
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    std::vector<Inst*> insts;
    for (int i = 0; i < 12; ++i) {
        // Four arguments per instruction leave room for several reads of one value by the same
        // user. They start as immediates, so the use lists begin empty.
        block->AppendNewInst(Opcode::CompositeConstructU32x4,
                             {Value{u32{0}}, Value{u32{1}}, Value{u32{2}}, Value{u32{3}}});
        insts.push_back(&block->back());
    }
    // Phis start without arguments and take their type from the flags. They go to the front of the
    // block, ahead of the ordinary instructions.
    for (int i = 0; i < 3; ++i) {
        insts.push_back(&*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                static_cast<u32>(Type::U32)));
    }
    // Maps an instruction to the arguments it should have. Entries are kept after an instruction
    // has been replaced, so its final state goes on being checked.
    std::map<Inst*, std::vector<Value>> model;
    for (Inst* inst : insts) {
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            model[inst].push_back(inst->Arg(i));
        }
    }

    // The fixed seed makes a failing step repeatable with the same standard library; the
    // distribution's exact output may differ between libraries.
    std::mt19937 random{1234};
    // n must not be zero, because n - 1 would wrap around to the largest size.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>{0, n - 1}(random);
    };
    // Gives an immediate about one time in four and otherwise a live instruction. That may be the
    // very instruction being edited, so self-references and cycles occur too.
    const auto any_value = [&]() -> Value {
        if (pick(4) == 0) {
            return Value{static_cast<u32>(pick(100))};
        }
        return Value{insts[pick(insts.size())]};
    };

    for (int step = 0; step < 800; ++step) {
        Inst* const inst = insts[pick(insts.size())];
        std::vector<Value>& args = model[inst];
        // Out of ten draws, one replaces an instruction, one clears its arguments and two add a
        // phi operand. The rest rewrite a single argument.
        switch (pick(10)) {
        case 0: { // ReplaceUsesWith, sometimes with itself
            const Value replacement = any_value();
            // The scan includes the instruction's own arguments, but those are emptied below
            // because a replaced instruction turns into Void. If the replacement is the
            // instruction itself, other users keep reading it and its use list must stay filled.
            for (auto& [user, user_args] : model) {
                for (Value& arg : user_args) {
                    if (arg == Value{inst}) {
                        arg = replacement;
                    }
                }
            }
            // The second argument alternates between steps, and the use lists and arguments must
            // come out the same for both values.
            inst->ReplaceUsesWith(replacement, step % 2 == 0);
            args.clear();
            EXPECT_EQ(inst->GetOpcode(), Opcode::Void);
            // A voided instruction can't be picked again, neither for an edit nor as a new
            // argument, but it stays in the model.
            std::erase(insts, inst);
            // Keep the population up with a fresh reader.
            block->AppendNewInst(Opcode::IAdd32, {any_value(), Value{u32{1}}});
            insts.push_back(&block->back());
            // The arguments are read back from the new instruction, since calling any_value again
            // would draw different ones.
            model[insts.back()] = {block->back().Arg(0), block->back().Arg(1)};
            break;
        }
        case 1:
            inst->ClearArgs();
            // Clearing removes a phi's operands altogether, while another opcode keeps its fixed
            // argument count and has the slots reset to empty values.
            if (inst->IsPhi()) {
                args.clear();
            } else {
                std::fill(args.begin(), args.end(), Value{});
            }
            break;
        case 2:
        case 3:
            if (inst->IsPhi()) {
                const Value value = any_value();
                // The same predecessor block is passed each time, so repeated blocks must not
                // merge operands.
                inst->AddPhiOperand(block, value);
                args.push_back(value);
                break;
            }
            // Other opcodes have a fixed number of arguments and can't grow, so they get an
            // ordinary rewrite instead.
            [[fallthrough]];
        default:
            // A phi may have no operands at this point, and pick(0) would wrap.
            if (!args.empty()) {
                const std::size_t index = pick(args.size());
                const Value value = any_value();
                inst->SetArg(index, value);
                args[index] = value;
            }
            break;
        }
        ASSERT_FALSE(insts.empty());

        // Turns the model around, from what a user reads to who reads an instruction. Immediates
        // are left out because TryInst gives null for them.
        std::map<Inst*, std::vector<Use>> expected;
        for (const auto& [user, user_args] : model) {
            for (std::size_t i = 0; i < user_args.size(); ++i) {
                if (Inst* used = user_args[i].TryInst()) {
                    expected[used].push_back(Use{user, static_cast<u32>(i)});
                }
            }
        }
        for (const auto& [candidate, candidate_args] : model) {
            // Indexing creates an empty list for an instruction without readers, so leftover
            // records on it are caught as well.
            std::vector<Use>& want = expected[candidate];
            std::sort(want.begin(), want.end(), [](const Use& a, const Use& b) {
                return std::tie(a.user, a.operand) < std::tie(b.user, b.operand);
            });
            ASSERT_EQ(SortedUses(*candidate), want) << "step " << step;
            ASSERT_EQ(candidate->UseCount(), want.size());
            ASSERT_EQ(candidate->NumArgs(), candidate_args.size());
            // Matching use lists alone would not reveal a wrong immediate, so the arguments are
            // compared too.
            for (std::size_t i = 0; i < candidate_args.size(); ++i) {
                ASSERT_TRUE(candidate->Arg(i) == candidate_args[i]) << "step " << step;
            }
        }
    }
}

struct UseListFixture : testing::Test {
    IrTest::Pools pools;
    Block* block = pools.NewBlock();

    // Returns the new instruction so that a test can refer to it by name.
    Inst* Append(Opcode op, std::initializer_list<Value> args) {
        block->AppendNewInst(op, args);
        return &block->back();
    }
};

TEST_F(UseListFixture, OneRecordPerReadingArgument) {
    Inst* x = Append(Opcode::UndefU32, {});
    Inst* other = Append(Opcode::UndefU32, {});
    Inst* add = Append(Opcode::IAdd32, {Value{x}, Value{x}});
    EXPECT_EQ(x->UseCount(), 2u);
    // The newest record comes first: operand 1 was linked after operand 0. ElementsAre checks this
    // order as well as the contents.
    EXPECT_THAT(x->Uses(), testing::ElementsAre(Use{add, 1}, Use{add, 0}));
    add->SetArg(1, Value{other});
    EXPECT_THAT(x->Uses(), testing::ElementsAre(Use{add, 0}));
    EXPECT_THAT(other->Uses(), testing::ElementsAre(Use{add, 1}));

    // A copy reads the same arguments and is counted as their user.
    Inst* copy = &*block->PrependNewInst(block->end(), *add);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(copy->GetParent(), block);
    // x is read by operand 0 of both the original and the copy, and other by operand 1 of both,
    // which makes two each.
    EXPECT_EQ(x->UseCount(), 2u);
    EXPECT_EQ(other->UseCount(), 2u);
    EXPECT_EQ(block->size(), 4u);

    // Nothing reads add, so this shows the other half of a replacement: add gives up its own
    // arguments, and x is left with the copy as its single reader.
    add->ReplaceUsesWith(Value{u32{9}}, true);
    EXPECT_EQ(add->GetOpcode(), Opcode::Void);
    EXPECT_EQ(add->NumArgs(), 0u);
    EXPECT_EQ(x->UseCount(), 1u);
}

TEST_F(UseListFixture, ReplacedUsersReadTheReplacement) {
    Inst* x = Append(Opcode::UndefU32, {});
    Inst* y = Append(Opcode::UndefU32, {});
    Inst* a = Append(Opcode::INeg32, {Value{x}});
    Inst* b = Append(Opcode::ISub32, {Value{x}, Value{x}});
    x->ReplaceUsesWith(Value{y});
    EXPECT_EQ(x->UseCount(), 0u);
    // One read comes from a and two from b. The records move over one by one, so the double read
    // is not collapsed.
    EXPECT_EQ(y->UseCount(), 3u);
    EXPECT_TRUE(a->Arg(0) == Value{y});
    EXPECT_TRUE(b->Arg(0) == Value{y} && b->Arg(1) == Value{y});
    EXPECT_EQ(x->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(x->MayHaveSideEffects());
}

TEST_F(UseListFixture, PhiPairs) {
    Block* pred = pools.NewBlock();
    Inst* x = Append(Opcode::UndefU32, {});
    Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    EXPECT_EQ(phi->Type(), Type::U32);
    EXPECT_TRUE(Value{phi}.IsPhi());
    phi->AddPhiOperand(pred, Value{u32{1}});
    // Operand 0 is an immediate, which has no use list, so x still has no readers.
    EXPECT_EQ(x->UseCount(), 0u);
    phi->AddPhiOperand(pred, Value{x});
    phi->AddPhiOperand(block, Value{x});
    // Phi operands are numbered in the order they were added. Here x sits at 1 and 2, under
    // different predecessors, and the later record comes first.
    EXPECT_THAT(x->Uses(), testing::ElementsAre(Use{phi, 2}, Use{phi, 1}));
    EXPECT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->PhiBlock(2), block);
    EXPECT_THAT(IrTest::FailureText([&] { (void)phi->PhiBlock(3); }),
                HasSubstr("Out of bounds argument index 3 in phi instruction"));
    EXPECT_THAT(IrTest::FailureText([&] { (void)x->PhiBlock(0); }),
                HasSubstr("UndefU32 is not a Phi instruction"));
    EXPECT_THAT(IrTest::FailureText([&] { (void)phi->AreAllArgsImmediates(); }),
                HasSubstr("Testing for all arguments are immediates on phi instruction"));
    // The copying overload of PrependNewInst accepts ordinary instructions but must refuse a phi.
    EXPECT_THAT(IrTest::FailureText([&] { (void)block->PrependNewInst(block->end(), *phi); }),
                HasSubstr("Assertion Failed!\nCopying phi node"));

    phi->ClearArgs();
    EXPECT_EQ(phi->NumArgs(), 0u);
    EXPECT_EQ(x->UseCount(), 0u);
    // Clearing empties the operand list without changing the opcode, so the phi can be filled
    // again.
    EXPECT_TRUE(phi->IsPhi());
}

// A phi that becomes another operation must not leave records behind in the
// instructions it read: they would later rewrite an argument it no longer has.
TEST_F(UseListFixture, PhiTurnedIntoAnotherOpcodeLetsGoOfItsOperands) {
    Block* pred = pools.NewBlock();
    Inst* x = Append(Opcode::UndefU32, {});
    Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    // The new opcode takes no arguments, so all four records have to go rather than being carried
    // over.
    for (int i = 0; i < 4; ++i) {
        phi->AddPhiOperand(pred, Value{x});
    }
    phi->ReplaceOpcode(Opcode::UndefU32);
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(phi->NumArgs(), 0u);
    // Walks the use list of x. A record left behind would make it write to an operand that is
    // gone.
    x->ReplaceUsesWith(Value{u32{0}});
    // The change works in one direction only: once the instruction is no longer a phi, it can't
    // become one again.
    EXPECT_THAT(IrTest::FailureText([&] { phi->ReplaceOpcode(Opcode::Phi); }),
                HasSubstr("Cannot transition into Phi"));
}

TEST_F(UseListFixture, SideEffects) {
    // Covers stores, atomics, exports, barriers and the data append and consume operations, which
    // must count as having effects even when nothing reads their result.
    const Opcode with[] = {Opcode::ConditionRef, Opcode::DebugPrint,     Opcode::Barrier,
                           Opcode::EmitPrimitive, Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64,
                           Opcode::SetAttribute,  Opcode::SetPatch,       Opcode::SetTcsGenericAttribute,
                           Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32, Opcode::ImageWrite,
                           Opcode::ImageAtomicCmpSwap32, Opcode::DataAppend, Opcode::DataConsume};
    // Register and goto variable writes are in this group too, so a false answer doesn't mean that
    // the instruction does nothing within the IR.
    const Opcode without[] = {Opcode::Void,          Opcode::ReadConst,         Opcode::LoadSharedU64,
                              Opcode::SetScalarRegister, Opcode::SetVirtualRegister, Opcode::SetGotoVariable,
                              Opcode::SetScc,        Opcode::SetM0,             Opcode::LoadBufferFormatF32,
                              Opcode::ImageRead,     Opcode::CubeFaceIndex,     Opcode::Ballot,
                              Opcode::GroupAny,      Opcode::Memtime,           Opcode::GetPatch};
    for (const Opcode op : with) {
        EXPECT_TRUE(Inst(op, 0).MayHaveSideEffects()) << NameOf(op);
    }
    for (const Opcode op : without) {
        EXPECT_FALSE(Inst(op, 0).MayHaveSideEffects()) << NameOf(op);
    }
}

TEST_F(UseListFixture, CreationAndItsFailures) {
    Inst* end_marker = Append(Opcode::Epilogue, {});
    // The iterator stays on the marker while instructions go in before it, so three inserts at one
    // position end up in call order.
    const auto position = Block::InstructionList::s_iterator_to(*end_marker);
    block->PrependNewInst(position, Opcode::LaneId);
    block->PrependNewInst(position, Opcode::WarpId);
    block->PrependNewInst(position, Opcode::Memtime);
    EXPECT_EQ(IrTest::OpcodesOf(*block), (std::vector<Opcode>{Opcode::LaneId, Opcode::WarpId,
                                                            Opcode::Memtime, Opcode::Epilogue}));
    EXPECT_EQ(block->size(), 4u);

    Inst* lane = &block->front();
    // An instruction without arguments passes trivially.
    EXPECT_TRUE(lane->AreAllArgsImmediates());
    Inst* add = Append(Opcode::IAdd32, {Value{lane}, Value{u32{1}}});
    EXPECT_FALSE(add->AreAllArgsImmediates());
    // A register name is stored in the value itself and is no instruction, so it counts as an
    // immediate.
    add->SetArg(0, Value{ScalarReg{2}});
    EXPECT_TRUE(add->AreAllArgsImmediates());
    add->SetFlags<u32>(0xabcd);
    EXPECT_EQ(add->Flags<u64>(), 0xabcdu);
    // A 32-bit write replaces the low half of the flags and keeps the high half: 0x0012'0000
    // survives above while 0x0100'0000 becomes 7.
    add->SetFlags<u64>(0x0012'0000'0100'0000ULL);
    add->SetFlags<u32>(0x7);
    EXPECT_EQ(add->Flags<u64>(), 0x0012'0000'0000'0007ULL);

    EXPECT_THAT(IrTest::FailureText([&] { block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}}); }),
                HasSubstr("Unreachable code!\nInvalid number of arguments 1 in IAdd32"));
    // Four instructions plus add make five. The refused append must not leave a partly built
    // instruction in the block.
    EXPECT_EQ(block->size(), 5u);
    EXPECT_THAT(IrTest::FailureText([&] { add->SetArg(2, Value{}); }),
                HasSubstr("Out of bounds argument index 2 in opcode IAdd32"));
    EXPECT_THAT(IrTest::FailureText([&] { (void)add->Arg(2); }),
                HasSubstr("Out of bounds argument index 2 in opcode IAdd32"));
    // An instruction built outside a block has no parent to return.
    EXPECT_THAT(IrTest::FailureText([&] { (void)Inst(Opcode::Void, 0).GetParent(); }),
                HasSubstr("Assertion Failed!"));

    Block* other = pools.NewBlock();
    block->AddBranch(other);
    // One call records the edge on both sides, which is why adding the same successor twice is
    // refused.
    EXPECT_EQ(block->ImmSuccessors(), std::vector<Block*>{other});
    EXPECT_EQ(other->ImmPredecessors(), std::vector<Block*>{block});
    EXPECT_THAT(IrTest::FailureText([&] { block->AddBranch(other); }),
                HasSubstr("Successor already inserted"));
}

} // namespace
} // namespace Shader::IR
