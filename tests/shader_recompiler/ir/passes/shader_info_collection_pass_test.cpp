/*
 * Runs the shader info collection pass over tiny programs and checks which records it leaves in
 * Info. A table pairs a callback that emits instructions with a predicate over the resulting Info,
 * and Collect joins the two: it makes a new program, lets the callback fill one block, finishes
 * the program and then runs the pass. Since no Info is shared between cases, a predicate can
 * compare whole masks for equality. A last test puts an instruction in a block that nothing
 * branches to and expects no record of it.
 */
#include <functional>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/profile.h"

namespace PassTest {
namespace {

using Shader::Info;

// One instruction built in the entry block, then the pass.
Info Collect(const std::function<void(IREmitter&, Block&)>& build) {
    TestProgram t;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    // The callback gets the block as well as the emitter, so that it can also add opcodes directly
    // through Append.
    build(ir, *b);
    t.Finish();
    // The default Profile keeps the host's settings out of the expected records.
    Shader::Optimization::CollectShaderInfoPass(t.program, Shader::Profile{});
    return t.info;
}

// Adds an opcode directly, without an emitter method. Inserting in front of end() puts the
// instruction last in the block, and the returned Value refers to it, so it can serve as an
// argument of a later one.
Value Append(Block& b, Opcode op, std::initializer_list<Value> args = {}, u32 flags = 0) {
    return Value{&*b.PrependNewInst(b.end(), op, args, flags)};
}

TEST(ShaderInfo, EachInstructionSetsItsRecords) {
    struct Case {
        const char* name;
        std::function<void(IREmitter&, Block&)> build;
        std::function<bool(const Info&)> check;
    };
    // Masks are compared as numbers. User register 37 is expected as bit 5, which is 32 below its
    // number; component 3 of an attribute read gives 1 << 3 = 8, and component 1 of a write gives
    // 1 << 1 = 2.
    const Case cases[] = {
        {"user data", [](IREmitter& ir, Block&) { (void)ir.GetUserData(ScalarReg{37}); },
         [](const Info& i) { return i.user_data_used == (1u << 5); }},
        {"attribute read",
         [](IREmitter& ir, Block&) { (void)ir.GetAttribute(Attribute::Param0 + 2, 3); },
         [](const Info& i) { return i.attr_reads[static_cast<size_t>(Attribute::Param0) + 2] == 8; }},
        {"attribute write",
         [](IREmitter& ir, Block&) { ir.SetAttribute(Attribute::Param0, ir.Imm32(1.0f), 1); },
         [](const Info& i) { return i.attr_writes[static_cast<size_t>(Attribute::Param0)] == 2; }},
        {"inner factor",
         [](IREmitter& ir, Block& b) { Append(b, Opcode::SetPatch, {Value{Patch{5}}, ir.Imm32(1.0f)}); },
         [](const Info& i) { return i.writes_tess_inner && !i.writes_tess_outer && i.patch_constants_used == 0; }},
        {"outer factor",
         [](IREmitter& ir, Block& b) { Append(b, Opcode::SetPatch, {Value{Patch{2}}, ir.Imm32(1.0f)}); },
         [](const Info& i) { return i.writes_tess_outer && !i.writes_tess_inner; }},
        {"generic patch 6 and 9",
         [](IREmitter& ir, Block& b) {
             // Generic patch values start at 6 and go four to a bit: (6 - 6) / 4 and (9 - 6) / 4
             // are both 0, so the mask is 1, while patch 10 in the next case gives (10 - 6) / 4 =
             // 1 and the mask 2.
             Append(b, Opcode::SetPatch, {Value{Patch{6}}, ir.Imm32(1.0f)});
             Append(b, Opcode::GetPatch, {Value{Patch{9}}});
         },
         [](const Info& i) { return i.patch_constants_used == 1; }},
        {"generic patch 10", [](IREmitter&, Block& b) { Append(b, Opcode::GetPatch, {Value{Patch{10}}}); },
         [](const Info& i) { return i.patch_constants_used == 2; }},
        {"factor reads mark nothing",
         [](IREmitter&, Block& b) {
             // Patches 0 to 5 are the tessellation factors. Only writing them sets a flag, and
             // they lie below the generic range, so reading all six must leave the mask at 0.
             for (u64 p = 0; p < 6; ++p) {
                 Append(b, Opcode::GetPatch, {Value{Patch{p}}});
             }
         },
         [](const Info& i) {
             return i.patch_constants_used == 0 && !i.writes_tess_outer && !i.writes_tess_inner;
         }},
        {"shared widths and 64-bit atomics",
         [](IREmitter& ir, Block& b) {
             // One access for each width: the load adds U16, the xor U32 and the compare-and-swap
             // U64. The last one is also what sets workgroup_atomics64.
             Append(b, Opcode::LoadSharedU16, {ir.Imm32(0u)});
             Append(b, Opcode::SharedAtomicXor32, {ir.Imm32(0u), ir.Imm32(1u)});
             Append(b, Opcode::SharedAtomicCmpSwap64, {ir.Imm32(0u), ir.Imm64(u64{1}), ir.Imm64(u64{2})});
         },
         [](const Info& i) {
             constexpr u32 kAllWidths = static_cast<u32>(Shader::IR::Type::U16) |
                                        static_cast<u32>(Shader::IR::Type::U32) |
                                        static_cast<u32>(Shader::IR::Type::U64);
             return i.workgroup_types == kAllWidths && i.workgroup_atomics64;
         }},
        {"read first lane",
         [](IREmitter& ir, Block& b) { Append(b, Opcode::ReadFirstLane, {ir.Imm32(1u), ir.Imm1(false)}); },
         [](const Info& i) { return i.group_ballot && i.group_shuffle && !i.lane_id; }},
        {"ballot",
         [](IREmitter& ir, Block&) { (void)ir.Ballot(ir.Imm1(true)); },
         [](const Info& i) { return i.group_ballot && i.lane_id && !i.group_shuffle; }},
        {"xor", [](IREmitter& ir, Block&) { (void)ir.BitwiseXor(ir.Imm32(1u), ir.Imm32(2u)); },
         [](const Info& i) { return i.uses_xor32 == 1; }},
        {"packed doubles",
         [](IREmitter& ir, Block& b) {
             Append(b, Opcode::PackDouble2x32, {ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u))});
         },
         [](const Info& i) { return i.f64_ops == 1; }},
        {"discard", [](IREmitter&, Block& b) { Append(b, Opcode::Discard); },
         [](const Info& i) { return i.discard == 1; }},
        {"constant reads with flags",
         [](IREmitter& ir, Block& b) {
             const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
             // The two reads differ in offset and in their nonzero flags, yet they must share a
             // single Flatbuf binding instead of adding one each.
             Append(b, Opcode::ReadConst, {address, ir.Imm32(0u)}, 5);
             Append(b, Opcode::ReadConst, {address, ir.Imm32(1u)}, 7);
         },
         [](const Info& i) {
             return i.reads_const && i.buffers.size() == 1 &&
                    i.buffers[0].binding_kind == Shader::BufferType::Flatbuf && !i.direct_memory &&
                    i.readconst_variants == 0;
         }},
        {"direct constant reads while the switch is off",
         [](IREmitter& ir, Block& b) {
             Append(b, Opcode::ReadConst, {ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)), ir.Imm32(0u)});
         },
         [](const Info& i) {
             return i.buffers.size() == 1 && !i.direct_memory && i.readconst_variants == 0;
         }},
    };
    for (const Case& c : cases) {
        // EXPECT_TRUE lets the loop go on after a failure, and the streamed name tells which case
        // failed.
        EXPECT_TRUE(c.check(Collect(c.build))) << c.name;
    }
}

TEST(ShaderInfo, UnreachableBlocksContributeNothing) {
    TestProgram t;
    // No branch is added from the first block to the second, so the second one cannot be reached
    // from the entry.
    const auto b = t.NewBlocks(2);
    // An instruction whose result nothing reads: the block's only content.
    static_cast<void>(
        IREmitter{*b[1]}.BitwiseXor(IREmitter{*b[1]}.Imm32(1u), IREmitter{*b[1]}.Imm32(2u)));
    t.Finish();
    Shader::Optimization::CollectShaderInfoPass(t.program, Shader::Profile{});
    // The same xor in a reachable block sets this record to 1, as the "xor" case above shows.
    EXPECT_EQ(t.info.uses_xor32, 0);
}

} // namespace
} // namespace PassTest
