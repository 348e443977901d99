/*
 * Calls the methods of the IR builder and inspects what they leave in a block. Three tests walk
 * tables in which a row pairs a call with the expected opcodes, flags, warning or failure message;
 * each row runs on a fresh block, so results cannot mix. The operands are made before each test in
 * a separate input block. The remaining tests check argument order and result types, how lists of
 * unusual size are clamped with a logged warning, and the wording of a type failure.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using testing::HasSubstr;
using O = Opcode;

// Values of every type the builder dispatches on, made in a block of their
// own so that the block under test holds only what a call inserted.
struct Inputs {
    U1 u1;
    U8 u8;
    U16 u16;
    U32 u32;
    U64 u64;
    F16 f16;
    F32 f32;
    F64 f64;
    // The vectors are plain Value, so their width is not part of the C++ type and a wrong width
    // reaches the builder's own run-time check, as the CompositeShuffle wrong width row needs.
    Value u32x2, u32x3, u32x4, f32x2, f32x3, f32x4, f16x2;
};

struct EmitterFixture : testing::Test {
    // Initialisation follows this order: both blocks come from the pools and the emitter writes
    // into block. The inputs live in input_block, so block is still empty when a test body begins
    // and tests may compare its whole content.
    IrTest::Pools pools;
    Block* input_block = pools.NewBlock();
    Block* block = pools.NewBlock();
    IREmitter ir{*block};
    Inputs in;

    // AppendNewInst puts the instruction last, so back() is the one just made. The returned Value
    // refers to that instruction and is no immediate, which keeps the builder from taking its
    // shortcuts for constants, such as a shift by 0.
    Value Make(Opcode op, std::initializer_list<Value> args = {}) {
        input_block->AppendNewInst(op, args);
        return Value{&input_block->back()};
    }

    void SetUp() override {
        in.u1 = U1{Make(O::UndefU1)};
        in.u8 = U8{Make(O::UndefU8)};
        in.u16 = U16{Make(O::UndefU16)};
        in.u32 = U32{Make(O::UndefU32)};
        in.u64 = U64{Make(O::UndefU64)};
        // f32 has to exist before the lines below, which use it as an operand: the F16, the F64
        // and the F32 vectors are built from it.
        in.f32 = F32{Make(O::UndefF32)};
        in.f16 = F16{Make(O::ConvertF16F32, {in.f32})};
        in.f64 = F64{Make(O::ConvertF64F32, {in.f32})};
        in.u32x2 = Make(O::UndefU32x2);
        in.u32x3 = Make(O::UndefU32x3);
        in.u32x4 = Make(O::UndefU32x4);
        in.f32x2 = Make(O::CompositeConstructF32x2, {in.f32, in.f32});
        in.f32x3 = Make(O::CompositeConstructF32x3, {in.f32, in.f32, in.f32});
        in.f32x4 = Make(O::CompositeConstructF32x4, {in.f32, in.f32, in.f32, in.f32});
        // No opcode makes half-float vectors; a phi carries any type.
        in.f16x2 = Value{&*input_block->PrependNewInst(input_block->end(), O::Phi, {},
                                                       static_cast<u32>(Type::F16x2))};
    }

    std::vector<Value> ArgsOf(const Inst& inst) {
        std::vector<Value> args;
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            args.push_back(inst.Arg(i));
        }
        return args;
    }
};

struct EmitRow {
    const char* name;
    // The rows use generic lambdas, so ir has a dependent type inside them; that is why explicit
    // template arguments are written as ir.template BitCast<U32, U1>.
    std::function<void(IREmitter&, const Inputs&)> call;
    // Opcodes in insertion order, helper instructions included. An empty list means that the call
    // returns an operand or an immediate and inserts nothing.
    std::vector<Opcode> opcodes;
    // Compared with the flags of the last instruction only. The default 0 also checks that a row
    // without flags sets none.
    u64 last_flags = 0;
};

// Operand types and bool arguments pick the opcode. SharedAtomicIMin(u32, u64, false, true) gives
// SharedAtomicUMin64: the U64 data selects 64 bits, the first bool selects unsigned, and the
// second sets flag 1. For LoadShared at 32 bits the signed argument changes nothing, as there is
// nothing to extend; both rows give LoadSharedU32.
TEST_F(EmitterFixture, CallsInsertTheirOpcodes) {
    BufferInstInfo buffer_info{};
    // Non-zero fields are needed here: with raw at 0, an instruction that never received the info
    // would still pass the flags check.
    buffer_info.offen = 1;
    buffer_info.offset = 0x123;
    TextureInstInfo texture_info{};
    texture_info.array = 1;
    texture_info.pc = 0xbeef;
    // Some calls expand. Condition Vccz reads both halves of VCC, packs them into a U64, takes
    // this lane's bit with InverseBallot and negates it. FPOrdered tests both operands for NaN,
    // negates both answers and joins them with And, while FPUnordered needs just two tests and an
    // Or. A U1 turned into a U32 becomes a Select. DebugPrint has four operand slots: with no
    // arguments it inserts four Void instructions to fill them, with four it inserts none, and its
    // flags hold the argument count, 0 or 4.
    const EmitRow rows[] = {
        {"Condition True", [](auto& ir, auto&) { (void)ir.Condition(Condition::True); }, {}},
        {"Condition Scc0", [](auto& ir, auto&) { (void)ir.Condition(Condition::Scc0); },
         {O::GetScc, O::LogicalNot}},
        {"Condition Vccz", [](auto& ir, auto&) { (void)ir.Condition(Condition::Vccz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot,
          O::LogicalNot}},
        {"Condition Execnz", [](auto& ir, auto&) { (void)ir.Condition(Condition::Execnz); },
         {O::GetExec}},
        {"Select U64", [](auto& ir, auto& in) { (void)ir.Select(in.u1, in.u64, in.u64); },
         {O::SelectU64}},
        {"Select F32", [](auto& ir, auto& in) { (void)ir.Select(in.u1, in.f32, in.f32); },
         {O::SelectF32}},
        {"BitCast U32<-U1", [](auto& ir, auto& in) { (void)ir.template BitCast<U32, U1>(in.u1); },
         {O::SelectU32}},
        {"BitCast F16<-U16", [](auto& ir, auto& in) { (void)ir.template BitCast<F16, U16>(in.u16); },
         {O::BitCastF16U16}},
        {"GetScalarReg F32", [](auto& ir, auto&) { (void)ir.template GetScalarReg<F32>(ScalarReg{103}); },
         {O::GetScalarRegister, O::BitCastF32U32}},
        {"SetScalarReg F32", [](auto& ir, auto& in) { ir.SetScalarReg(ScalarReg{5}, in.f32); },
         {O::BitCastU32F32, O::SetScalarRegister}},
        {"SetScalarReg U32", [](auto& ir, auto& in) { ir.SetScalarReg(ScalarReg{5}, in.u32); },
         {O::SetScalarRegister}},
        {"SetVectorReg F32", [](auto& ir, auto& in) { ir.SetVectorReg(VectorReg{255}, in.f32); },
         {O::BitCastU32F32, O::SetVectorRegister}},
        {"Barrier", [](auto& ir, auto&) { ir.Barrier(true); }, {O::Barrier}, 1},
        {"Discard cond", [](auto& ir, auto& in) { ir.Discard(in.u1); }, {O::DiscardCond}},
        {"LoadShared 16", [](auto& ir, auto& in) { (void)ir.LoadShared(16, true, in.u32, true); },
         {O::LoadSharedU16}, 1},
        {"LoadShared 32 signed", [](auto& ir, auto& in) { (void)ir.LoadShared(32, true, in.u32, false); },
         {O::LoadSharedU32}},
        {"LoadShared 32 unsigned", [](auto& ir, auto& in) { (void)ir.LoadShared(32, false, in.u32, false); },
         {O::LoadSharedU32}},
        {"SharedAtomicIAdd 64", [](auto& ir, auto& in) { (void)ir.SharedAtomicIAdd(in.u32, in.u64, false); },
         {O::SharedAtomicIAdd64}},
        {"SharedAtomicIMin u64 gds", [](auto& ir, auto& in) { (void)ir.SharedAtomicIMin(in.u32, in.u64, false, true); },
         {O::SharedAtomicUMin64}, 1},
        {"SharedAtomicIMax s32", [](auto& ir, auto& in) { (void)ir.SharedAtomicIMax(in.u32, in.u32, true, false); },
         {O::SharedAtomicSMax32}},
        {"SharedAtomicCmpSwap 64", [](auto& ir, auto& in) { (void)ir.SharedAtomicCmpSwap(in.u32, in.u64, in.u64, false); },
         {O::SharedAtomicCmpSwap64}},
        {"SharedAtomicDec U64", [](auto& ir, auto& in) { (void)ir.template SharedAtomicDec<U64>(in.u32, in.u64, true); },
         {O::SharedAtomicDec64}, 1},
        {"LoadBufferU32 x4", [&](auto& ir, auto& in) { (void)ir.LoadBufferU32(4, in.u32x4, in.u32x3, buffer_info); },
         {O::LoadBufferU32x4}, buffer_info.raw},
        {"LoadBufferF32 x1", [&](auto& ir, auto& in) { (void)ir.LoadBufferF32(1, in.u32x4, in.u32x3, buffer_info); },
         {O::LoadBufferF32}, buffer_info.raw},
        {"StoreBufferF32 x3", [&](auto& ir, auto& in) { ir.StoreBufferF32(3, in.u32x4, in.u32x3, in.f32x3, buffer_info); },
         {O::StoreBufferF32x3}, buffer_info.raw},
        {"ReadConstBuffer", [&](auto& ir, auto& in) { (void)ir.ReadConstBuffer(in.u32x4, in.u32, buffer_info); },
         {O::ReadConstBuffer}, buffer_info.raw},
        {"BufferAtomicIMax u64", [&](auto& ir, auto& in) { (void)ir.BufferAtomicIMax(in.u32x4, in.u32x3, in.u64, false, buffer_info); },
         {O::BufferAtomicUMax64}, buffer_info.raw},
        {"BufferAtomicIMin s32", [&](auto& ir, auto& in) { (void)ir.BufferAtomicIMin(in.u32x4, in.u32x3, in.u32, true, buffer_info); },
         {O::BufferAtomicSMin32}, buffer_info.raw},
        {"BufferAtomicInc", [&](auto& ir, auto& in) { (void)ir.BufferAtomicInc(in.u32x4, in.u32x3, in.u32, buffer_info); },
         {O::BufferAtomicInc32}, buffer_info.raw},
        {"DataAppend", [](auto& ir, auto& in) { (void)ir.DataAppend(in.u32); }, {O::GetExec, O::DataAppend}},
        {"DataConsume", [](auto& ir, auto& in) { (void)ir.DataConsume(in.u32); }, {O::GetExec, O::DataConsume}},
        {"FPAdd F64", [](auto& ir, auto& in) { (void)ir.FPAdd(in.f64, in.f64); }, {O::FPAdd64}},
        {"FPFma F32", [](auto& ir, auto& in) { (void)ir.FPFma(in.f32, in.f32, in.f32); }, {O::FPFma32}},
        {"FPClamp F64", [](auto& ir, auto& in) { (void)ir.FPClamp(in.f64, in.f64, in.f64); }, {O::FPClamp64}},
        {"FPFrexpExp F64", [](auto& ir, auto& in) { (void)ir.FPFrexpExp(in.f64); }, {O::FPFrexpExp64}},
        {"FPIsInf F32", [](auto& ir, auto& in) { (void)ir.FPIsInf(in.f32); }, {O::FPIsInf32}},
        {"FPAbsNeg none", [](auto& ir, auto& in) { (void)ir.FPAbsNeg(in.f32, false, false); }, {}},
        {"FPAbsNeg both F64", [](auto& ir, auto& in) { (void)ir.FPAbsNeg(in.f64, true, true); },
         {O::FPAbs64, O::FPNeg64}},
        {"FPOrdered", [](auto& ir, auto& in) { (void)ir.FPOrdered(in.f32, in.f32); },
         {O::FPIsNan32, O::LogicalNot, O::FPIsNan32, O::LogicalNot, O::LogicalAnd}},
        {"FPUnordered F64", [](auto& ir, auto& in) { (void)ir.FPUnordered(in.f64, in.f64); },
         {O::FPIsNan64, O::FPIsNan64, O::LogicalOr}},
        {"FPEqual unordered F64", [](auto& ir, auto& in) { (void)ir.FPEqual(in.f64, in.f64, false); },
         {O::FPUnordEqual64}},
        {"FPLessThan ordered F32", [](auto& ir, auto& in) { (void)ir.FPLessThan(in.f32, in.f32, true); },
         {O::FPOrdLessThan32}},
        {"FPGreaterThanEqual unordered F32", [](auto& ir, auto& in) { (void)ir.FPGreaterThanEqual(in.f32, in.f32, false); },
         {O::FPUnordGreaterThanEqual32}},
        {"FPMedTri F32", [](auto& ir, auto& in) { (void)ir.FPMedTri(in.f32, in.f32, in.f32); }, {O::FPMedTri32}},
        {"ILessThan unsigned U32", [](auto& ir, auto& in) { (void)ir.ILessThan(in.u32, in.u32, false); },
         {O::ULessThan32}},
        {"IGreaterThanEqual signed U64", [](auto& ir, auto& in) { (void)ir.IGreaterThanEqual(in.u64, in.u64, true); },
         {O::SGreaterThanEqual64}},
        {"INotEqual U64", [](auto& ir, auto& in) { (void)ir.INotEqual(in.u64, in.u64); }, {O::INotEqual64}},
        {"ShiftLeftLogical by immediate 0", [](auto& ir, auto& in) { (void)ir.ShiftLeftLogical(in.u32, ir.Imm32(0u)); }, {}},
        {"ShiftRightArithmetic by immediate 1", [](auto& ir, auto& in) { (void)ir.ShiftRightArithmetic(in.u64, ir.Imm32(1u)); },
         {O::ShiftRightArithmetic64}},
        {"BitCount U64", [](auto& ir, auto& in) { (void)ir.BitCount(in.u64); }, {O::BitCount64}},
        {"BitFieldInsert U64", [](auto& ir, auto& in) { (void)ir.BitFieldInsert(in.u64, in.u64, in.u32, in.u32); },
         {O::BitFieldInsert64}},
        {"BitFieldExtract signed", [](auto& ir, auto& in) { (void)ir.BitFieldExtract(in.u32, in.u32, in.u32, true); },
         {O::BitFieldSExtract}},
        {"IMulHi unsigned", [](auto& ir, auto& in) { (void)ir.IMulHi(in.u32, in.u32, false); }, {O::UMulHi}},
        {"IMod signed", [](auto& ir, auto& in) { (void)ir.IMod(in.u32, in.u32, true); }, {O::SMod32}},
        {"IMedTri unsigned", [](auto& ir, auto& in) { (void)ir.IMedTri(in.u32, in.u32, in.u32, false); }, {O::UMedTri32}},
        {"IMax signed", [](auto& ir, auto& in) { (void)ir.IMax(in.u32, in.u32, true); }, {O::SMax32}},
        {"IAddCarry", [](auto& ir, auto& in) { (void)ir.IAddCarry(in.u32, in.u32); }, {O::IAddCarry32}},
        {"CompositeConstruct U32x2 pair", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.u32x2, in.u32x2); },
         {O::CompositeConstructU32x2x2}},
        {"CompositeConstruct F32 x4", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.f32, in.f32, in.f32, in.f32); },
         {O::CompositeConstructF32x4}},
        {"CompositeExtract U32x3 2", [](auto& ir, auto& in) { (void)ir.CompositeExtract(in.u32x3, 2); },
         {O::CompositeExtractU32x3}},
        {"CompositeInsert F32x4", [](auto& ir, auto& in) { (void)ir.CompositeInsert(in.f32x4, in.f32, 3); },
         {O::CompositeInsertF32x4}},
        {"CompositeShuffle F32x3", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.f32x3, in.f32x3, 5, 0, 1); },
         {O::CompositeShuffleF32x3}},
        {"UnpackDouble2x32", [](auto& ir, auto& in) { (void)ir.UnpackDouble2x32(in.f64); }, {O::UnpackDouble2x32}},
        {"ConvertFToS F64", [](auto& ir, auto& in) { (void)ir.ConvertFToS(32, in.f64); }, {O::ConvertS32F64}},
        {"ConvertFToI unsigned", [](auto& ir, auto& in) { (void)ir.ConvertFToI(32, false, in.f32); }, {O::ConvertU32F32}},
        {"ConvertIToF signed 64<-32", [](auto& ir, auto& in) { (void)ir.ConvertIToF(64, 32, true, in.u32); }, {O::ConvertF64S32}},
        {"ConvertUToF 32<-16", [](auto& ir, auto& in) { (void)ir.ConvertUToF(32, 16, in.u16); }, {O::ConvertF32U16}},
        {"UConvert 64<-32", [](auto& ir, auto& in) { (void)ir.UConvert(64, in.u32); }, {O::ConvertU64U32}},
        {"UConvert 32<-8", [](auto& ir, auto& in) { (void)ir.UConvert(32, in.u8); }, {O::ConvertU32U8}},
        {"SConvert 32<-16", [](auto& ir, auto& in) { (void)ir.SConvert(32, in.u16); }, {O::ConvertS32S16}},
        {"FPConvert 32<-F16", [](auto& ir, auto& in) { (void)ir.FPConvert(32, in.f16); }, {O::ConvertF32F16}},
        {"FPConvert 16<-F32", [](auto& ir, auto& in) { (void)ir.FPConvert(16, in.f32); }, {O::ConvertF16F32}},
        {"ImageHandle", [](auto& ir, auto& in) { (void)ir.ImageHandle(in.u32x4, in.u32x4); }, {O::ImageHandle}},
        {"ImageAtomicIMax unsigned", [&](auto& ir, auto& in) { (void)ir.ImageAtomicIMax(in.u32x4, in.u32x4, in.u32, false, texture_info); },
         {O::ImageAtomicUMax32}, texture_info.raw},
        {"ImageQueryDimension", [&](auto& ir, auto& in) { (void)ir.ImageQueryDimension(in.u32x4, in.u32, in.u1, texture_info); },
         {O::ImageQueryDimensions}, texture_info.raw},
        {"ImageWrite", [&](auto& ir, auto& in) { ir.ImageWrite(in.u32x4, in.u32x4, in.u32, in.u32, in.f32x4, texture_info); },
         {O::ImageWrite}, texture_info.raw},
        {"DebugPrint no args", [](auto& ir, auto&) { ir.DebugPrint("x", {}); },
         {O::Void, O::Void, O::Void, O::Void, O::DebugPrint}, 0},
        {"DebugPrint four args", [](auto& ir, auto& in) { ir.DebugPrint("{} {} {} {}", {in.u32, in.f32, in.u32, in.u1}); },
         {O::DebugPrint}, 4},
        {"Memtime", [](auto& ir, auto&) { (void)ir.Memtime(); }, {O::Memtime}},
        {"CubeFaceIndex", [](auto& ir, auto& in) { (void)ir.CubeFaceIndex(in.f32x3); }, {O::CubeFaceIndex}},
    };
    for (const EmitRow& row : rows) {
        // A fresh block per row keeps the opcode list free of earlier rows; the operands come from
        // in and live in another block.
        Block* target = pools.NewBlock();
        IREmitter emitter{*target};
        row.call(emitter, in);
        // Order counts here: SetScalarReg with an F32 must give the bit cast first and the write
        // second, since the write takes the cast's result.
        EXPECT_EQ(IrTest::OpcodesOf(*target), row.opcodes) << row.name;
        // Rows such as Condition True insert nothing, and back() on an empty block has no element
        // to return.
        if (!target->empty()) {
            EXPECT_EQ(target->back().Flags<u64>(), row.last_flags) << row.name;
        }
    }
}

TEST_F(EmitterFixture, ArgumentsAndResults) {
    // The select yields 1 for true and 0 for false, in that operand order; swapped constants would
    // invert the result.
    const U32 lsb = ir.BitCast<U32, U1>(in.u1);
    EXPECT_EQ(ArgsOf(*lsb.Inst()), (std::vector<Value>{in.u1, Value{u32{1}}, Value{u32{0}}}));

    // The call takes the value before the address, but the instruction stores the address first:
    // in.u64, in.u32 goes in and in.u32, in.u64 comes out.
    ir.WriteShared(64, in.u64, in.u32, false);
    EXPECT_EQ(block->back().GetOpcode(), O::WriteSharedU64);
    EXPECT_EQ(ArgsOf(block->back()), (std::vector<Value>{in.u32, in.u64}));

    const U32 appended = ir.DataAppend(in.u32);
    // The builder adds the EXEC read itself and passes it as the second operand; the caller
    // supplies only the first.
    EXPECT_EQ(appended.Inst()->Arg(1).Inst()->GetOpcode(), O::GetExec);

    // The immediate 2.0 stands in the middle so that it can be told from the other two operands,
    // which are the same value: any change in its position shows.
    const F32F64 min = ir.FPMinTri(in.f32, F32{Value{2.0f}}, in.f32);
    EXPECT_EQ(min.Type(), Type::F32);
    EXPECT_EQ(ArgsOf(*min.Inst()), (std::vector<Value>{in.f32, Value{2.0f}, in.f32}));

    // The count for a U64 is at most 64, so the result is a U32 and does not follow the operand's
    // type.
    EXPECT_EQ(ir.BitCount(in.u64).Type(), Type::U32);
    // Signedness is in the opcode, here ConvertS32F64, and not in the type: a signed result is
    // still a U32.
    EXPECT_EQ(ir.ConvertFToS(32, in.f64).Type(), Type::U32);

    const U32 counted = ir.MaskedBitCount(in.u32, in.u32, true);
    EXPECT_TRUE(counted.Inst()->Arg(2) == Value{true});

    // Indices count across both inputs, so two U32x2 allow 0 to 3: 3 picks the second element of
    // the second vector and 0 the first element of the first. They are stored as immediates after
    // the vectors.
    const Value shuffled = ir.CompositeShuffle(in.u32x2, in.u32x2, 3, 0);
    EXPECT_EQ(ArgsOf(*shuffled.Inst()), (std::vector<Value>{in.u32x2, in.u32x2, Value{u32{3}}, Value{u32{0}}}));

    const U32 zero = ir.Imm32(0u);
    // An instruction that would compute 0 is not an immediate. The builder does not evaluate it,
    // so the shortcut for a shift by 0 must not apply.
    const U32 computed_zero = U32{ir.ISub(zero, zero)};
    // Taken after computed_zero, whose ISub also adds an instruction. The immediate shift must
    // then return in.u32 itself and leave the size unchanged, while the computed zero adds one
    // shift.
    const std::size_t before = block->size();
    EXPECT_TRUE(ir.ShiftRightLogical(in.u32, zero) == in.u32);
    EXPECT_EQ(block->size(), before);
    (void)ir.ShiftRightLogical(in.u32, computed_zero);
    EXPECT_EQ(block->size(), before + 1);

    const F32F64 abs_neg = ir.FPAbsNeg(in.f32, true, true);
    // The negation is outermost, so the result is -|x|. With the steps swapped the sign would be
    // lost: for x = 3 that gives 3 instead of -3.
    EXPECT_EQ(abs_neg.Inst()->Arg(0).Inst()->GetOpcode(), O::FPAbs32);

    ir.SetVectorReg(VectorReg{3}, in.f32);
    // SetVectorReg returns nothing, so the write is taken from the end of the block; its second
    // operand is the bit cast inserted just before, since the register write takes integer bits.
    const Inst& write = block->back();
    EXPECT_TRUE(write.Arg(0) == Value{VectorReg{3}});
    EXPECT_EQ(write.Arg(1).Inst()->GetOpcode(), O::BitCastU32F32);

    EXPECT_EQ(ir.Memtime().Type(), Type::U64);
    EXPECT_EQ(ir.Memtime().Inst()->NumArgs(), 0u);

    const std::array<Value, 3> three{in.f32, in.f32, in.f32};
    // Three elements lie within the accepted 2 to 4, so the list form must log nothing and insert
    // the plain three-element opcode.
    const std::string quiet = IrTest::LoggedBy([&] { (void)ir.CompositeConstruct(three); });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(block->back().GetOpcode(), O::CompositeConstructF32x3);

    // Inserting before an existing instruction keeps call order before it.
    IREmitter before_write{block->back()};
    (void)before_write.LaneId();
    (void)before_write.WarpId();
    // Walking backwards shows the calls in reverse; in block order they are LaneId, WarpId and
    // then the composite.
    auto it = block->rbegin();
    EXPECT_EQ((it++)->GetOpcode(), O::CompositeConstructF32x3);
    EXPECT_EQ((it++)->GetOpcode(), O::WarpId);
    EXPECT_EQ((it++)->GetOpcode(), O::LaneId);
}

// Lists outside 2 to 4 elements are clamped with a warning, unlike the misuse rows further down,
// which fail and insert nothing.
TEST_F(EmitterFixture, ConstructingFromListsOfOtherSizes) {
    std::string log = IrTest::LoggedBy([&] {
        // With no elements the result is an immediate U32 0, so nothing is inserted.
        const Value none = ir.CompositeConstruct(std::span<const Value>{});
        EXPECT_TRUE(none == Value{u32{0}});
    });
    EXPECT_THAT(log, HasSubstr("Composite construct with 0 elements: clamped"));
    EXPECT_THAT(log, HasSubstr("GPU [Render.Recompiler] <Warning>"));
    EXPECT_TRUE(block->empty());

    // A single element is handed back as it is, without an instruction around it.
    const Value one_value[] = {in.u32};
    log = IrTest::LoggedBy([&] { EXPECT_TRUE(ir.CompositeConstruct(one_value) == in.u32); });
    EXPECT_THAT(log, HasSubstr("with 1 elements"));
    EXPECT_TRUE(block->empty());

    // The distinct constants show which elements survive: the first four, ending in 4, are kept
    // and 5 and 6 are dropped, so operand 3 must be 4.
    const Value six[] = {in.u32, in.u32, in.u32, Value{u32{4}}, Value{u32{5}}, Value{u32{6}}};
    log = IrTest::LoggedBy([&] { (void)ir.CompositeConstruct(six); });
    EXPECT_THAT(log, HasSubstr("with 6 elements"));
    // ASSERT ends the test here on a mismatch, since the next line reads operand 3 of the last
    // instruction.
    ASSERT_EQ(IrTest::OpcodesOf(*block), std::vector<Opcode>{O::CompositeConstructU32x4});
    EXPECT_TRUE(block->back().Arg(3) == Value{u32{4}});
}

TEST_F(EmitterFixture, PackingByNumberFormat) {
    using F = AmdGpu::NumberFormat;
    using Pack = std::function<void(IREmitter&, F, const Inputs&)>;
    // These wrappers give the pack and unpack methods one common signature, with the operand built
    // in: two floats for 2x16, four for 4x8 and 2_10_10_10, three for 10_11_11, and a single U32
    // for the unpack side. That lets a row name just the method and the format.
    const Pack pack2x16 = [](auto& ir, F f, auto& in) { (void)ir.Pack2x16(f, in.f32x2); };
    const Pack unpack2x16 = [](auto& ir, F f, auto& in) { (void)ir.Unpack2x16(f, in.u32); };
    const Pack pack4x8 = [](auto& ir, F f, auto& in) { (void)ir.Pack4x8(f, in.f32x4); };
    const Pack unpack4x8 = [](auto& ir, F f, auto& in) { (void)ir.Unpack4x8(f, in.u32); };
    const Pack pack2_10 = [](auto& ir, F f, auto& in) { (void)ir.Pack2_10_10_10(f, in.f32x4); };
    const Pack unpack2_10 = [](auto& ir, F f, auto& in) { (void)ir.Unpack2_10_10_10(f, in.u32); };
    const Pack pack10_11 = [](auto& ir, F f, auto& in) { (void)ir.Pack10_11_11(f, in.f32x3); };
    const Pack unpack10_11 = [](auto& ir, F f, auto& in) { (void)ir.Unpack10_11_11(f, in.u32); };
    const struct {
        const Pack* call;
        F format;
        Opcode opcode;
        // nullptr means that the format is supported and the log must stay empty. Otherwise the
        // call falls back to a default opcode: Unorm for 2x16, 4x8 and 2_10_10_10, Ufloat for
        // 10_11_11. Support differs by layout: Float maps to Half at 2x16 but falls back at 4x8.
        const char* warning;
    } rows[] = {
        {&pack2x16, F::Unorm, O::PackUnorm2x16, nullptr},
        {&pack2x16, F::Sint, O::PackSint2x16, nullptr},
        {&pack2x16, F::Float, O::PackHalf2x16, nullptr},
        {&pack2x16, F::Srgb, O::PackUnorm2x16, "Unsupported 2x16 number format Srgb: used the default"},
        {&unpack2x16, F::Snorm, O::UnpackSnorm2x16, nullptr},
        {&unpack2x16, F::Float, O::UnpackHalf2x16, nullptr},
        {&unpack2x16, F::Uscaled, O::UnpackUnorm2x16, "Unsupported 2x16 number format Uscaled"},
        {&pack4x8, F::Uint, O::PackUint4x8, nullptr},
        {&pack4x8, F::Float, O::PackUnorm4x8, "Unsupported 4x8 number format Float: used the default"},
        {&unpack4x8, F::Sint, O::UnpackSint4x8, nullptr},
        {&unpack4x8, static_cast<F>(8), O::UnpackUnorm4x8, "Unsupported 4x8 number format Unknown"},
        {&pack2_10, F::Snorm, O::PackSnorm2_10_10_10, nullptr},
        {&pack2_10, F::SnormNz, O::PackUnorm2_10_10_10, "Unsupported 2_10_10_10 number format SnormNz"},
        {&unpack2_10, F::Uint, O::UnpackUint2_10_10_10, nullptr},
        {&unpack2_10, F::Float, O::UnpackUnorm2_10_10_10, "Unsupported 2_10_10_10 number format Float"},
        {&pack10_11, F::Float, O::PackUfloat10_11_11, nullptr},
        {&pack10_11, F::Unorm, O::PackUfloat10_11_11, "Unsupported 10_11_11 number format Unorm: used the default"},
        {&unpack10_11, F::Float, O::UnpackUfloat10_11_11, nullptr},
        {&unpack10_11, F::Sint, O::UnpackUfloat10_11_11, "Unsupported 10_11_11 number format Sint"},
    };
    for (const auto& row : rows) {
        Block* target = pools.NewBlock();
        IREmitter emitter{*target};
        const std::string log = IrTest::LoggedBy([&] { (*row.call)(emitter, row.format, in); });
        // A fallback still inserts exactly one instruction, so the caller gets a value even for an
        // unsupported format.
        EXPECT_EQ(IrTest::OpcodesOf(*target), std::vector<Opcode>{row.opcode}) << NameOf(row.opcode);
        if (row.warning == nullptr) {
            EXPECT_EQ(log, "") << NameOf(row.opcode);
        } else {
            EXPECT_THAT(log, HasSubstr(row.warning));
            // Pins the log class and level as well, so the message must arrive as a warning and
            // not as an error.
            EXPECT_THAT(log, HasSubstr("GPU [Render.Recompiler] <Warning>"));
        }
    }
}

struct MisuseRow {
    const char* name;
    std::function<void(IREmitter&, const Inputs&)> call;
    // A fragment to be found in the failure text, not the full message; rows for an invalid type
    // stop before the function name that follows.
    std::string message;
};

// Together with the opcode table this pins several limits from both sides: scalar register 103 and
// vector register 255 are accepted there, 104 and 256 fail here; four print arguments pass and
// five fail; FPAdd takes F64 but FPSub does not; ConvertUToF converts 16 bits to 32 but
// ConvertSToF does not.
TEST_F(EmitterFixture, MisuseStopsBeforeInsertingAnything) {
    const BufferInstInfo info{};
    const TextureInstInfo tinfo{};
    // Invalid type prints the raw value of Type, a power of two: 256 is U16, 1024 is U64, 4096 is
    // F32, 8192 is F64, 65536 is U32x4 and 131072 is F16x2. The mismatch messages use names
    // instead. In SharedAtomicAnd F32 and FPNeg of U32 the failure comes from building the U32U64
    // or F32F64 wrapper, before the builder method runs. Element bounds depend on the type: index
    // 2 of an F32x2 is out, and a shuffle of two U32x2 ends at 3.
    const MisuseRow rows[] = {
        {"GetScalarReg 104", [](auto& ir, auto&) { (void)ir.template GetScalarReg<U32>(ScalarReg{104}); },
         "Assertion Failed!"},
        {"GetUserData 104", [](auto& ir, auto&) { (void)ir.GetUserData(ScalarReg{104}); }, "Assertion Failed!"},
        {"SetVectorReg 256", [](auto& ir, auto& in) { ir.SetVectorReg(VectorReg{256}, in.f32); }, "Assertion Failed!"},
        {"Select mismatch", [](auto& ir, auto& in) { (void)ir.Select(in.u1, in.u32, in.f32); },
         "Unreachable code!\nMismatching types U32 and F32"},
        {"Select U16", [](auto& ir, auto& in) { (void)ir.Select(in.u1, in.u16, in.u16); },
         "Unreachable code!\nInvalid type U16"},
        {"CompositeConstruct mismatch", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.u32, in.f32); },
         "Mismatching types U32 and F32"},
        {"CompositeConstruct U64", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.u64, in.u64); },
         "Invalid type = 1024, functionName = "},
        {"Condition 8", [](auto& ir, auto&) { (void)ir.Condition(static_cast<Condition>(8)); },
         "Unreachable code!"},
        {"LoadShared 8", [](auto& ir, auto& in) { (void)ir.LoadShared(8, false, in.u32, false); },
         "Unreachable code!\nInvalid bit size 8"},
        {"WriteShared 128", [](auto& ir, auto& in) { ir.WriteShared(128, in.u32, in.u32, false); },
         "Invalid bit size 128"},
        {"SharedAtomicAnd F32", [](auto& ir, auto& in) { (void)ir.SharedAtomicAnd(in.u32, U32U64{in.f32}, false); },
         "Incompatible types U32|U64 and F32"},
        {"BufferAtomicIAdd F32", [&](auto& ir, auto& in) { (void)ir.BufferAtomicIAdd(in.u32x4, in.u32, in.f32, info); },
         "Invalid type = 4096, functionName = "},
        {"BufferAtomicIMax U16", [&](auto& ir, auto& in) { (void)ir.BufferAtomicIMax(in.u32x4, in.u32, in.u16, true, info); },
         "Invalid type = 256"},
        {"LoadBufferU32 0 dwords", [&](auto& ir, auto& in) { (void)ir.LoadBufferU32(0, in.u32x4, in.u32, info); },
         "Unreachable code!\nInvalid number of dwords 0"},
        {"StoreBufferF32 5 dwords", [&](auto& ir, auto& in) { ir.StoreBufferF32(5, in.u32x4, in.u32, in.f32x4, info); },
         "Invalid number of dwords 5"},
        {"FPSub F64", [](auto& ir, auto& in) { (void)ir.FPSub(in.f64, in.f64); }, "Invalid type = 8192"},
        {"FPAdd mismatch", [](auto& ir, auto& in) { (void)ir.FPAdd(in.f32, in.f64); },
         "Unreachable code!\nMismatching types F32 and F64"},
        {"FPFma mismatch", [](auto& ir, auto& in) { (void)ir.FPFma(in.f32, in.f32, in.f64); },
         "Mismatching types F32, F32, and F64"},
        {"FPMinTri F64", [](auto& ir, auto& in) { (void)ir.FPMinTri(in.f64, in.f64, in.f64); },
         "Invalid type = 8192"},
        {"FPMaxTri mixed", [](auto& ir, auto& in) { (void)ir.FPMaxTri(in.f32, in.f64, in.f32); },
         "Mismatching types F32, F64, and F32"},
        {"FPMedTri F64", [](auto& ir, auto& in) { (void)ir.FPMedTri(in.f64, in.f64, in.f64); },
         "Invalid type = 8192"},
        {"FPEqual mismatch", [](auto& ir, auto& in) { (void)ir.FPEqual(in.f64, in.f32); },
         "Mismatching types F64 and F32"},
        {"IAddCarry U64", [](auto& ir, auto& in) { (void)ir.IAddCarry(in.u64, in.u64); }, "Invalid type = 1024"},
        {"IAdd mismatch", [](auto& ir, auto& in) { (void)ir.IAdd(in.u32, in.u64); }, "Mismatching types U32 and U64"},
        {"FPNeg of U32", [](auto& ir, auto& in) { (void)ir.FPNeg(F32F64{in.u32}); }, "Incompatible types F32|F64 and U32"},
        {"CompositeConstruct3 mismatch", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.f32, in.f32, in.u32); },
         "Mismatching types F32, F32, and U32"},
        {"CompositeConstruct4 mismatch", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.u32, in.f32, in.u32, in.u32); },
         "Mismatching types U32, F32, U32, and U32"},
        {"CompositeConstruct3 U64", [](auto& ir, auto& in) { (void)ir.CompositeConstruct(in.u64, in.u64, in.u64); },
         "Invalid type = 1024"},
        {"CompositeExtract out of bounds", [](auto& ir, auto& in) { (void)ir.CompositeExtract(in.u32x3, 3); },
         "Unreachable code!\nOut of bounds element 3"},
        {"CompositeExtract F16x2", [](auto& ir, auto& in) { (void)ir.CompositeExtract(in.f16x2, 0); },
         "Invalid type = 131072"},
        {"CompositeInsert out of bounds", [](auto& ir, auto& in) { (void)ir.CompositeInsert(in.f32x2, in.f32, 2); },
         "Out of bounds element 2"},
        {"CompositeShuffle bound", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.u32x2, in.u32x2, 4, 0); },
         "One or more out of bounds elements 4, 0"},
        {"CompositeShuffle3 bound", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.u32x3, in.u32x3, 0, 6, 1); },
         "One or more out of bounds elements 0, 6, 1"},
        {"CompositeShuffle4 bound", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.f32x4, in.f32x4, 0, 1, 2, 8); },
         "One or more out of bounds elements 0, 1, 2, 8"},
        {"CompositeShuffle wrong width", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.u32x4, in.u32x4, 0, 1); },
         "Invalid type = 65536"},
        {"CompositeShuffle mismatch", [](auto& ir, auto& in) { (void)ir.CompositeShuffle(in.u32x2, in.f32x2, 0, 1); },
         "Mismatching types U32x2 and F32x2"},
        {"ConvertFToS 64", [](auto& ir, auto& in) { (void)ir.ConvertFToS(64, in.f32); },
         "Unreachable code!\nInvalid destination bitsize 64"},
        {"ConvertFToU F64", [](auto& ir, auto& in) { (void)ir.ConvertFToU(32, in.f64); }, "Invalid type = 8192"},
        {"ConvertUToF 64<-16", [](auto& ir, auto& in) { (void)ir.ConvertUToF(64, 16, in.u16); },
         "Invalid bit size combination dst=64 src=16"},
        {"ConvertSToF 32<-16", [](auto& ir, auto& in) { (void)ir.ConvertSToF(32, 16, in.u16); },
         "Invalid bit size combination dst=32 src=16"},
        {"UConvert 32<-U32", [](auto& ir, auto& in) { (void)ir.UConvert(32, in.u32); }, "Conversion from U32 to 32 bits"},
        {"UConvert 8<-U16", [](auto& ir, auto& in) { (void)ir.UConvert(8, in.u16); }, "Conversion from U16 to 8 bits"},
        {"FPConvert 32<-F32", [](auto& ir, auto& in) { (void)ir.FPConvert(32, in.f32); }, "Conversion from F32 to 32 bits"},
        {"SConvert 64<-U32", [](auto& ir, auto& in) { (void)ir.SConvert(64, in.u32); },
         "Signed Conversion from U32 to 64 bits"},
        {"DebugPrint five", [](auto& ir, auto& in) { ir.DebugPrint("x", {in.u32, in.u32, in.u32, in.u32, in.u32}); },
         "Assertion Failed!\nDebugPrint only supports up to 4 format args"},
    };
    for (const MisuseRow& row : rows) {
        Block* target = pools.NewBlock();
        IREmitter emitter{*target};
        // FailureText runs the call and hands back the message, so a row that fails as expected
        // does not end the loop.
        EXPECT_THAT(IrTest::FailureText([&] { row.call(emitter, in); }), HasSubstr(row.message))
            << row.name;
        // Arguments must be checked before the first insertion; otherwise a rejected call would
        // leave half a sequence in the block. A check placed after a helper instruction would fail
        // here even with the right message.
        EXPECT_TRUE(target->empty()) << row.name;
    }
    (void)tinfo;
}

TEST_F(EmitterFixture, InvalidTypeNamesTheCallingMethod) {
    const std::string log = IrTest::FailureText(
        [&] { (void)ir.BufferAtomicIAdd(in.u32x4, in.u32, in.f32, BufferInstInfo{}); });
    // The message is matched in pieces, since the full function signature and the line number
    // change with the builder's source.
    EXPECT_THAT(log, HasSubstr("Invalid type = 4096, functionName = "));
    // The name must be that of the builder method that was called, so the log leads to the
    // operation and not to a shared helper.
    EXPECT_THAT(log, HasSubstr("IREmitter::BufferAtomicIAdd("));
    EXPECT_THAT(log, HasSubstr(", line = "));
}

} // namespace
} // namespace Shader::IR
