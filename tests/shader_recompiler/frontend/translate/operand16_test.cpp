// Reads and writes of 16-bit halves, packed pairs and mixed-precision
// operands, evaluated per lane.

#include <bit>
#include <functional>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"

namespace {

using GcnTestEval::Wave;
using Shader::Gcn::InstOperand;
using Shader::Gcn::OperandKind;
using Shader::Gcn::Translator;
using TranslateTest::Translation;
namespace IR = Shader::IR;

// `raw` is the plain register number. The modifier fields keep their defaults until a case sets
// them.
InstOperand Vgpr(u32 reg) {
    return InstOperand{.kind = OperandKind::VectorReg, .raw = reg};
}

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Translates one no-op so the translator has a block to build into, lets
// `build` emit through the accessors, then runs the block with v0 and v1 set.
Wave RunBuilt(u32 v0, u32 v1, const std::function<void(Translator&, IR::IREmitter&)>& build) {
    Translation t;
    // Filled in by hand instead of assembled; it does no work in the block, so whatever v2 ends up
    // holding comes from `build`.
    Shader::Gcn::GcnInst nop{};
    nop.opcode = Shader::Gcn::Opcode::S_NOP;
    nop.category = Shader::Gcn::InstCategory::FlowControl;
    nop.byte_length = 4;
    Translator translator = t.MakeTranslator();
    // Must precede `build`, since the accessors need the block this call gives the translator.
    translator.Translate(t.block, 0, IR::Condition::True, std::span{&nop, 1});
    // Emits into the same block as the translator, so constants made here can be passed to its
    // setters.
    IR::IREmitter ir{*t.block};
    build(translator, ir);
    Wave wave;
    wave.vgpr[0] = Wave::Splat(v0);
    wave.vgpr[1] = Wave::Splat(v1);
    wave.Run(*t.block);
    return wave;
}

// Lane 0 stands for all lanes, because RunBuilt splats the inputs.
u32 V(const Wave& w, u32 reg) {
    return static_cast<u32>(w.vgpr[reg][0]);
}

struct Operand16Case {
    const char* name;
    u32 v0;
    u32 v1;
    // Has to leave its result in v2, the one register the test compares.
    std::function<void(Translator&, IR::IREmitter&)> build;
    u32 expected_v2;
};

// v0 holds 1.0 (high half) and -2.0 (low half) as halves, or integers.
constexpr u32 kHalves = 0x3C00'C000;
// The high half is negative as a signed 16-bit value and the low half is 2, so sign extension,
// zero extension and a swap of halves all give different results.
constexpr u32 kInts = 0x8001'0002;

const Operand16Case kOperand16Cases[] = {
    {"f16 low half", kHalves, 0,
     [](Translator& t, IR::IREmitter& ir) { t.SetDst(Vgpr(2), t.GetSrc16<IR::F32>(Vgpr(0))); }, Bits(-2.0f)},
    {"f16 high half with abs and neg", kHalves, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // op_sel picks 0x3C00, which is 1.0. The expected -1.0 also fixes the order of modifiers:
         // abs first, then neg; the reverse would give 1.0.
         InstOperand src = Vgpr(0);
         src.op_sel = 1;
         src.abs = 1;
         src.neg = 1;
         t.SetDst(Vgpr(2), t.GetSrc16<IR::F32>(src));
     },
     Bits(-1.0f)},
    {"u16 high half zero-extended", kInts, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // The high half 0x8001 must come back without copies of its top bit, unlike the signed
         // read in the next case.
         InstOperand src = Vgpr(0);
         src.op_sel = 1;
         t.SetDst(Vgpr(2), t.GetSrc16<IR::U32, false>(src));
     },
     0x8001},
    {"i16 high half sign-extended", kInts, 0,
     [](Translator& t, IR::IREmitter& ir) {
         InstOperand src = Vgpr(0);
         src.op_sel = 1;
         t.SetDst(Vgpr(2), t.GetSrc16<IR::U32, true>(src));
     },
     0xFFFF'8001},
    {"16-bit constant keeps all 32 bits", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // Inline integer -1.
         const InstOperand src{.kind = OperandKind::InlineIntNegative, .raw = 193};
         // A constant is not cut to its low half: a truncating read would give 0x0000'FFFF.
         t.SetDst(Vgpr(2), t.GetSrc16<IR::U32, false>(src));
     },
     0xFFFF'FFFF},
    {"sdwa operand reads zero", kInts, 0,
     [](Translator& t, IR::IREmitter& ir) {
         const InstOperand src{.kind = OperandKind::Sdwa, .raw = 0};
         t.SetDst(Vgpr(2), t.GetSrc16<IR::U32, false>(src));
     },
     0},
    {"packed pair swapped by op_sel, high negated", kInts, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // op_sel sends the high half, 0x8001, to the low result. The high result takes the low
         // half, 2, and neg_hi turns it into -2, or 0xFFFE.
         InstOperand src = Vgpr(0);
         src.op_sel = 1;
         src.neg_hi = 1;
         t.SetDstPk<IR::U32, false>(Vgpr(2), t.GetSrcPk<IR::U32, false>(src));
     },
     0xFFFE'8001},
    {"packed constant with op_sel gives a zero low half", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // 128 + 7 encodes the inline integer 7. op_sel takes the constant's upper half, zero, for
         // the low result, while the high result takes 7.
         InstOperand src{.kind = OperandKind::InlineIntPositive, .raw = 128 + 7};
         src.op_sel = 1;
         const auto [lo, hi] = t.GetSrcPk<IR::U32, false>(src);
         t.SetDstPk<IR::U32, false>(Vgpr(2), {lo, hi});
     },
     0x0007'0000},
    {"packed halves written as halves", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // The first element goes to the low half: 1.0 becomes 0x3C00 and -2.0 becomes 0xC000
         // above it.
         t.SetDstPk<IR::F32, false>(Vgpr(2), {ir.Imm32(1.0f), ir.Imm32(-2.0f)});
     },
     0xC000'3C00},
    {"signed packed write clamps each half", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         InstOperand dst = Vgpr(2);
         // 70000 saturates to 32767 (0x7FFF) and -70000 to -32768 (0x8000), each without
         // disturbing the other half.
         dst.clamp = 1;
         t.SetDstPk<IR::U32, true>(dst, {ir.Imm32(70000u), ir.Imm32(static_cast<u32>(-70000))});
     },
     0x8000'7FFF},
    {"mixed source: f16 high half, neg_hi as abs", kHalves | 0x8000'0000, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // The sign bit added to v0 makes its high half -1.0. op_sel_hi selects a 16-bit source,
         // op_sel its high half, and neg_hi acts as abs here, giving 1.0.
         InstOperand src = Vgpr(0);
         src.op_sel_hi = 1;
         src.op_sel = 1;
         src.neg_hi = 1;
         t.SetDst(Vgpr(2), t.GetSrcMix(src));
     },
     Bits(1.0f)},
    {"mixed source without op_sel_hi reads f32", Bits(3.5f), 0,
     [](Translator& t, IR::IREmitter& ir) { t.SetDst(Vgpr(2), t.GetSrcMix(Vgpr(0))); }, Bits(3.5f)},
    {"f16 write into the high half keeps the low half", 0, 0x1234'5678,
     [](Translator& t, IR::IREmitter& ir) {
         // 2.5 is 0x4100 as a half; it replaces 0x1234 and leaves 0x5678.
         InstOperand dst = Vgpr(1);
         dst.op_sel = 1;
         t.SetDst16<false>(dst, ir.Imm32(2.5f));
         // Copies the merged register to v2, because only v2 is compared.
         t.SetDst(Vgpr(2), t.GetSrc<IR::U32>(Vgpr(1)));
     },
     0x4100'5678},
    {"f16 write with clamp saturates", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         InstOperand dst = Vgpr(2);
         dst.clamp = 1;
         t.SetDst16<false>(dst, ir.Imm32(7.0f));
     },
     0x3C00},
    {"signed 16-bit write with clamp", 0, 0xABCD'0000,
     [](Translator& t, IR::IREmitter& ir) {
         // -65536 has a zero low half, so plain truncation would write 0x0000; clamping first
         // gives -32768, or 0x8000. The upper 0xABCD must survive.
         InstOperand dst = Vgpr(1);
         dst.clamp = 1;
         t.SetDst16<true>(dst, ir.Imm32(static_cast<u32>(-65536)));
         t.SetDst(Vgpr(2), t.GetSrc<IR::U32>(Vgpr(1)));
     },
     0xABCD'8000},
    {"unsigned 16-bit write with clamp", 0, 0,
     [](Translator& t, IR::IREmitter& ir) {
         // Clamping gives 0xFFFF, where truncation would give 0x2345.
         InstOperand dst = Vgpr(2);
         dst.clamp = 1;
         t.SetDst16<false>(dst, ir.Imm32(0x12345u));
     },
     0xFFFF},
};

TEST(Operand16Test, ReadsAndWritesHalves) {
    for (const Operand16Case& c : kOperand16Cases) {
        // Attaches the case name to a failure, since one test body walks the whole table.
        SCOPED_TRACE(c.name);
        const Wave wave = RunBuilt(c.v0, c.v1, c.build);
        EXPECT_EQ(V(wave, 2), c.expected_v2);
    }
}

} // namespace
