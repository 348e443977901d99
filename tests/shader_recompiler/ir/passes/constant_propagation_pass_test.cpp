/*
 * Checks that one constant propagation sweep turns small programs into the expected values. A
 * value case builds its IR in a single block, stores the tested value to a register as the last
 * instruction, runs the sweep and reads the store's operand back to see what the value became. The
 * store has to come last, because the result is found through the block's last instruction. Cases
 * that must not fold expect the very instruction they built, and random constant trees are
 * compared with an evaluator that runs before the sweep rewrites the block.
 */
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"

namespace PassTest {
namespace {

using Shader::Optimization::ConstantPropagationPass;

// A one-block program whose last instruction writes `value` to v0; returns
// what v0 is written from after one sweep.
struct Folded {
    TestProgram t;
    Block* b = t.NewBlock();
    IREmitter ir{*b};

    // Call this once per object and after the value is built: it appends the store that keeps the
    // value in use, finishes the program and sweeps it. The result is read from operand 1 of that
    // store.
    Value Run(const Value& value) {
        const Type type = value.Type();
        if (type == Type::U1) {
            // A U1 cannot be written to a register directly, so it picks between 1 and 0 and is
            // recovered from that select afterwards.
            ir.SetVectorReg(VectorReg{0}, U32{ir.Select(U1{value}, ir.Imm32(1u), ir.Imm32(0u))});
        } else {
            ir.SetVectorReg(VectorReg{0}, U32F32{value});
        }
        t.Finish();
        ConstantPropagationPass(t.program.post_order_blocks);
        // Look through the select or bit cast the store needed.
        const Value stored = b->back().Arg(1);
        if (type == Type::U1) {
            // A constant condition folds the select itself to 1 or 0, which reads back as true or
            // false. Otherwise the select is still there and its first operand is the condition as
            // the sweep left it.
            return stored.IsImmediate() ? Value{stored.U32() != 0} : stored.Inst()->Arg(0);
        }
        // An F32 value is stored through a bit cast. Without stepping over it, a value that
        // rightly stayed put would compare unequal to the instruction the case built.
        if (type == Type::F32 && !stored.IsImmediate() &&
            stored.Inst()->GetOpcode() == Opcode::BitCastU32F32) {
            return stored.Inst()->Arg(0);
        }
        return stored;
    }
    // Appends by opcode with raw operands, so a case can hand over operands such as a zero divisor
    // or a field that passes the end of the word.
    Value Op(Opcode op, std::initializer_list<Value> args) {
        return Value{&*b->PrependNewInst(b->end(), op, args)};
    }
    // A register read stands for a value unknown at compile time: it keeps an expression from
    // folding to a constant. Each call appends another read.
    U32 X() {
        return ir.GetVectorReg(VectorReg{1});
    }
};

TEST(ConstantPropagation, FixturesFoldAsExpected) {
    struct Case {
        const char* name;
        // Builds the value, returns it and what it must fold to (an empty
        // expectation: the value itself, unchanged).
        std::function<std::pair<Value, Value>(Folded&)> build;
    };
    const Case cases[] = {
        {"add chains combine",
         [](Folded& f) {
             const U32 x = f.X();
             const Value inner = f.ir.IAdd(x, f.ir.Imm32(3u));
             // (x + 3) + 4 must become x + 7. No finished value can be given for that, so the loop
             // below recognises this case by its name and inspects the add's operands.
             const Value outer = f.ir.IAdd(U32{inner}, f.ir.Imm32(4u));
             return std::pair{outer, outer};
         }},
        {"add of 0", [](Folded& f) { const U32 x = f.X(); return std::pair{Value{f.ir.IAdd(x, f.ir.Imm32(0u))}, Value{x}}; }},
        {"mul by 0 from the left",
         [](Folded& f) { return std::pair{Value{f.ir.IMul(f.ir.Imm32(0u), f.X())}, Value{0u}}; }},
        {"and with true",
         [](Folded& f) {
             const U1 x = f.ir.IEqual(f.X(), f.ir.Imm32(1u));
             return std::pair{Value{f.ir.LogicalAnd(f.ir.Imm1(true), x)}, Value{x}};
         }},
        {"or with true",
         [](Folded& f) {
             const U1 x = f.ir.IEqual(f.X(), f.ir.Imm32(1u));
             return std::pair{Value{f.ir.LogicalOr(x, f.ir.Imm1(true))}, Value{true}};
         }},
        {"shift by 33", [](Folded& f) { return std::pair{Value{f.ir.ShiftLeftLogical(f.ir.Imm32(1u), f.ir.Imm32(33u))}, Value{2u}}; }},
        {"whole-word extract",
         [](Folded& f) {
             // A field of 32 bits at offset 0 is the whole word. It needs its own case because a
             // mask computed as (1 << 32) - 1 in 32 bits is undefined in C++.
             return std::pair{f.Op(Opcode::BitFieldUExtract, {Value{0xDEADBEEFu}, Value{0u}, Value{32u}}),
                              Value{0xDEADBEEFu}};
         }},
        {"insert", [](Folded& f) {
             // The low 4 bits of 0xFF are 0xF, and placed at bit 4 of 0 they give 0xF0.
             return std::pair{f.Op(Opcode::BitFieldInsert32, {Value{0u}, Value{0xFFu}, Value{4u}, Value{4u}}), Value{0xF0u}};
         }},
        {"extract through insert",
         [](Folded& f) {
             const U32 a = f.X();
             const Value built = f.Op(Opcode::CompositeConstructU32x3, {a, Value{2u}, Value{3u}});
             // The insert replaces element 1, while element 2 is extracted, so the search has to
             // pass the insert and find the 3 in the construct behind it.
             const Value inserted = f.Op(Opcode::CompositeInsertU32x3, {built, Value{9u}, Value{1u}});
             return std::pair{f.Op(Opcode::CompositeExtractU32x3, {inserted, Value{2u}}), Value{3u}};
         }},
        {"bit cast of a bit cast",
         [](Folded& f) {
             const U32 x = f.X();
             return std::pair{Value{f.ir.BitCast<U32, F32>(f.ir.BitCast<F32, U32>(x))}, Value{x}};
         }},
        // Only exact round trips fold.
        {"half unpack of pack stays",
         [](Folded& f) {
             const Value pair = f.ir.CompositeConstruct(f.ir.Imm32(1.0f), f.ir.BitCast<F32, U32>(f.X()));
             const Value packed = f.Op(Opcode::PackHalf2x16, {pair});
             const Value unpacked = f.Op(Opcode::UnpackHalf2x16, {packed});
             // Element 1 comes from a register, so nothing is constant here. Packing rounds to 16
             // bits, and replacing the round trip with its source would change the value.
             return std::pair{f.ir.CompositeExtract(unpacked, 1), Value{}};
         }},
        {"F32 to F16 and back stays",
         [](Folded& f) {
             const Value half = f.Op(Opcode::ConvertF16F32, {f.ir.BitCast<F32, U32>(f.X())});
             return std::pair{f.Op(Opcode::ConvertF32F16, {half}), Value{}};
         }},
        {"integer pack of unpack folds",
         [](Folded& f) {
             const U32 x = f.X();
             const Value unpacked = f.Op(Opcode::UnpackUint2x16, {x});
             // Splitting a word into two 16-bit halves and joining them loses no bits, so this
             // direction gives x back.
             return std::pair{f.Op(Opcode::PackUint2x16, {unpacked}), Value{x}};
         }},
        {"unorm unpack of pack stays",
         [](Folded& f) {
             // Packing clamps to the range 0 to 1, so 2.0 comes back as 1.0; folding to the source
             // would wrongly yield 2.0.
             const Value pair = f.ir.CompositeConstruct(f.ir.Imm32(2.0f), f.ir.BitCast<F32, U32>(f.X()));
             const Value unpacked = f.Op(Opcode::UnpackUnorm2x16, {f.Op(Opcode::PackUnorm2x16, {pair})});
             return std::pair{f.ir.CompositeExtract(unpacked, 0), Value{}};
         }},
        // Undefined for these operands: left for the device, no stop.
        {"division by 0", [](Folded& f) { return std::pair{f.Op(Opcode::UDiv32, {Value{7u}, Value{0u}}), Value{}}; }},
        {"remainder by 0", [](Folded& f) { return std::pair{f.Op(Opcode::UMod32, {Value{7u}, Value{0u}}), Value{}}; }},
        {"extract beyond the word", [](Folded& f) {
             // 16 + 17 = 33, one bit past the end of the word.
             return std::pair{f.Op(Opcode::BitFieldUExtract, {Value{5u}, Value{16u}, Value{17u}}), Value{}};
         }},
        {"signed extract of 0 bits", [](Folded& f) {
             return std::pair{f.Op(Opcode::BitFieldSExtract, {Value{5u}, Value{0u}, Value{0u}}), Value{}};
         }},
        {"insert at 32", [](Folded& f) {
             // The one-bit field would start just past bit 31, the last bit of the word.
             return std::pair{f.Op(Opcode::BitFieldInsert32, {Value{0u}, Value{1u}, Value{32u}, Value{1u}}), Value{}};
         }},
    };
    for (const Case& c : cases) {
        Folded f;
        const auto [value, expected] = c.build(f);
        const Value got = f.Run(value);
        if (std::string_view{c.name} == "add chains combine") {
            // 3 + 4 = 7 must sit in the second operand, with the register read directly in the
            // first and no inner add between them.
            const Inst* const add = got.Inst();
            EXPECT_EQ(add->Arg(1), Value{7u}) << c.name;
            EXPECT_EQ(add->Arg(0).Inst()->GetOpcode(), Opcode::GetVectorRegister) << c.name;
        } else if (expected.IsEmpty()) {
            // Must hold before Inst() is used on the result below.
            ASSERT_FALSE(got.IsImmediate()) << c.name;
            EXPECT_EQ(got.Inst(), value.Inst()) << c.name;
            EXPECT_EQ(got.Inst()->GetOpcode(), value.Inst()->GetOpcode()) << c.name;
        } else {
            EXPECT_EQ(got, expected) << c.name;
        }
    }
}

TEST(ConstantPropagation, AConstructOfItsSourcesExtractsInOrderIsTheSource) {
    for (const bool in_order : {true, false}) {
        Folded f;
        const Value source = f.Op(Opcode::UndefU32x2, {});
        // With in_order false the two elements are swapped, so the rebuilt pair differs from the
        // source and must not be replaced by it.
        const Value low = f.ir.CompositeExtract(source, in_order ? 0 : 1);
        const Value high = f.ir.CompositeExtract(source, in_order ? 1 : 0);
        const Value rebuilt = f.ir.CompositeConstruct(low, high);
        const Value element = f.ir.CompositeExtract(rebuilt, 1);
        const Value got = f.Run(element);
        if (in_order) {
            // Rebuilding the source from its own elements in order is the source, so the final
            // extract reads straight from it.
            EXPECT_EQ(got.Inst()->Arg(0), source);
        } else {
            // After the swap, element 1 of the rebuilt pair is the operand given second, which is
            // the source's element 0.
            EXPECT_EQ(got, high);
        }
    }
}

TEST(ConstantPropagation, DiscardConditions) {
    Folded f;
    f.b->PrependNewInst(f.b->end(), Opcode::DiscardCond, {Value{false}});
    // The reference stays usable after the sweep because the instruction is changed in place: a
    // false condition turns it into Void, a true one into an unconditional Discard.
    Inst& always = *f.b->PrependNewInst(f.b->end(), Opcode::DiscardCond, {Value{true}});
    f.t.Finish();
    ConstantPropagationPass(f.t.program.post_order_blocks);
    EXPECT_EQ(f.b->front().GetOpcode(), Opcode::Void);
    EXPECT_EQ(always.GetOpcode(), Opcode::Discard);
}

// Random trees of 32-bit operations over immediates fold to one immediate
// equal to what the evaluator computes for the unfolded tree.
TEST(ConstantPropagation, RandomConstantExpressionsFoldToTheirValue) {
    const Opcode binary[] = {Opcode::IAdd32, Opcode::ISub32, Opcode::IMul32, Opcode::UDiv32,
                             Opcode::UMod32, Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32,
                             Opcode::ShiftRightArithmetic32, Opcode::BitwiseAnd32, Opcode::BitwiseOr32,
                             Opcode::BitwiseXor32, Opcode::UMin32, Opcode::UMax32};
    const Opcode unary[] = {Opcode::BitwiseNot32, Opcode::BitReverse32, Opcode::BitCount32};
    // The fixed seed repeats the same trees on every run, so a failing round can be reproduced
    // from its number.
    std::mt19937 random{1234};
    for (int round = 0; round < 200; ++round) {
        Folded f;
        std::vector<Value> values;
        for (int i = 0; i < 4; ++i) {
            // About a quarter of the leaves are below 40, which makes shift counts on both sides
            // of 32 and small divisors common.
            values.push_back(Value{static_cast<u32>(random() % 4 == 0 ? random() % 40 : random())});
        }
        // Operands are drawn from earlier results as well as leaves, so subtrees are shared and
        // nest. Each of the 12 steps adds one value, so the root is always an instruction.
        for (int i = 0; i < 12; ++i) {
            const Value a = values[random() % values.size()];
            if (random() % 4 == 0) {
                values.push_back(f.Op(unary[random() % std::size(unary)], {a}));
                continue;
            }
            Value b = values[random() % values.size()];
            const Opcode op = binary[random() % std::size(binary)];
            if ((op == Opcode::UDiv32 || op == Opcode::UMod32) && b.IsImmediate() && b.U32() == 0) {
                b = Value{3u};
            }
            if (op == Opcode::UDiv32 || op == Opcode::UMod32) {
                // A divisor may be a whole subtree whose value is not known here. Setting bit 0
                // makes it odd and so never 0, which would be left unfolded.
                b = f.Op(Opcode::BitwiseOr32, {b, Value{1u}});
            }
            values.push_back(f.Op(op, {a, b}));
        }
        const Value root = values.back();
        f.ir.SetVectorReg(VectorReg{0}, U32{root});
        GcnTestEval::Wave reference;
        // Has to run before the sweep, which rewrites this same block.
        reference.Run(*f.b);
        f.t.Finish();
        ConstantPropagationPass(f.t.program.post_order_blocks);
        const Value folded = f.b->back().Arg(1);
        // Every leaf is an immediate, so anything left unfolded is a failure, and U32() below
        // needs an immediate.
        ASSERT_TRUE(folded.IsImmediate()) << "round " << round;
        EXPECT_EQ(folded.U32(), reference.vgpr[0][0]) << "round " << round;
    }
}

} // namespace
} // namespace PassTest
