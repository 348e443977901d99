/*
 * Builds small IR programs by hand and checks what ResourceDiscoverPass reports about the
 * descriptors they use. Discover runs the pass with a default profile and returns entries in
 * program order, with the descriptor dwords traced to the values they come from and a patch kind
 * where the program edits a dword in a known way. VSharp and LoadU32 supply the usual buffer
 * handle and access. The table-driven tests build a fresh TestProgram per row, and the last one
 * expects descriptor shapes outside the known patterns to raise an assertion, which AssertsThrow
 * turns into an exception.
 */
#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace {

using namespace PassTest;
using namespace Shader::Optimization;

// Makes assertions throw for the life of the object.
struct AssertsThrow {
    // The flag is global and would outlast the test, so the destructor resets it on every way out
    // of the scope. It writes false rather than the earlier value, so two of these objects must
    // not overlap.
    AssertsThrow() {
        quarn_assert_throws = true;
    }
    ~AssertsThrow() {
        quarn_assert_throws = false;
    }
};

// A V# of four user-data registers from `first`, with dword 1 replaced.
Value VSharp(IREmitter& ir, u32 first, const Value& dword1 = {}) {
    // An empty dword1 falls back to the register after `first`, so VSharp(ir, 4) reads registers 4
    // to 7.
    return ir.CompositeConstruct(Ud(ir, first), dword1.IsEmpty() ? Ud(ir, first + 1) : dword1,
                                 Ud(ir, first + 2), Ud(ir, first + 3));
}

Value LoadU32(IREmitter& ir, const Value& handle) {
    return ir.LoadBufferU32(1, handle, ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)),
                            BufferInstInfo{});
}

ResourceDiscoveryList Discover(TestProgram& t) {
    return ResourceDiscoverPass(t.program, Shader::Profile{});
}

TEST(ResourceDiscovery, ProgramOrderEntriesWithTheirSources) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    // A block without instructions gives an empty list. The same program is searched again below,
    // after the accesses have been added.
    EXPECT_TRUE(Discover(t).empty());
    const Value vsharp = VSharp(ir, 0);
    (void)LoadU32(ir, vsharp);
    (void)LoadU32(ir, vsharp);
    (void)ir.DataAppend(ir.Imm32(4u));
    const ResourceDiscoveryList list = Discover(t);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].inst->GetOpcode(), Opcode::LoadBufferU32);
    EXPECT_EQ(list[0].sharp.num_dwords, 4u);
    EXPECT_EQ(list[0].sharp.dwords[2].Inst()->GetOpcode(), Opcode::GetUserData);
    // Both loads use one handle value, yet each gets its own entry: the list is per instruction,
    // and sharing is left to the patching pass.
    EXPECT_NE(list[0].inst, list[1].inst);
    EXPECT_EQ(list[2].inst->GetOpcode(), Opcode::DataAppend);
    // An append names no descriptor of its own, so its entry carries zero dwords.
    EXPECT_EQ(list[2].sharp.num_dwords, 0u);
}

TEST(ResourceDiscovery, BufferPatchesAndReadFirstLane) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    const U32 pc_lo = ir.GetPcLo(ir.Imm32(0x100u));
    (void)LoadU32(ir, ir.CompositeConstruct(ir.IAdd(pc_lo, ir.Imm32(0x40u)),
                                            ir.BitwiseOr(Ud(ir, 1), ir.Imm32(0x00100000u)),
                                            ir.Imm32(0u), ir.Imm32(0u)));
    // Kept in a variable because the expectation below compares dword 1 with this very value, not
    // just with a read of the same register.
    const U32 ud1 = Ud(ir, 1);
    (void)LoadU32(ir, VSharp(ir, 0, ir.BitwiseOr(ud1, ir.Imm32(0x00100000u))));
    const U32 ud2 = Ud(ir, 2);
    (void)LoadU32(ir, VSharp(ir, 0, ir.ReadFirstLane(ud2, ir.Imm1(true))));
    const ResourceDiscoveryList list = Discover(t);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].sharp.patch, SharpPatch::InlineCbuf);
    // The PC-relative sum is folded to a constant: 0x100 + 0x40 = 0x140. Dword 1 is expected as
    // plain zero, without the register and the OR it was built from.
    EXPECT_EQ(list[0].sharp.dwords[0], Value{0x140u});
    EXPECT_EQ(list[0].sharp.dwords[1], Value{0u});
    EXPECT_EQ(list[1].sharp.patch, SharpPatch::StridePatch);
    EXPECT_EQ(list[1].sharp.dwords[1], Value{ud1});
    EXPECT_EQ(list[1].sharp.patch_arg, Value{0x00100000u});
    EXPECT_EQ(list[2].sharp.patch, SharpPatch::None);
    // The lane read is looked through, so dword 1 is the user-data value itself and no patch is
    // recorded.
    EXPECT_EQ(list[2].sharp.dwords[1], Value{ud2});
}

TEST(ResourceDiscovery, ConstantBufferSourcesAreMarked) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    const Value table = VSharp(ir, 4);
    const U32 dword0 = ir.ReadConstBuffer(table, ir.Imm32(0u), BufferInstInfo{});
    (void)LoadU32(ir, ir.CompositeConstruct(dword0, Ud(ir, 1), Ud(ir, 2), Ud(ir, 3)));
    const ResourceDiscoveryList list = Discover(t);
    ASSERT_EQ(list.size(), 2u); // the constant read is a buffer access itself
    // Dword 0 of the load's descriptor comes from this constant read, and the pass marks that by
    // setting a bit in the flags of the read instruction.
    EXPECT_NE(dword0.Inst()->Flags<u64>() & kSharpSourceFlag, 0u);
}

TEST(ResourceDiscovery, ImageAndSamplerPatterns) {
    struct Case {
        const char* name;
        // Builds sampler dword 0 from x, the register to be edited, and w, a second register that
        // only the probing pattern uses.
        Value (*dword0)(IREmitter& ir, const U32& x, const U32& w);
        SharpPatch patch;
    };
    const Case cases[] = {
        {"aniso lod0",
         [](IREmitter& ir, const U32& x, const U32& w) {
             // The probe tests bits 12 to 19 of w. When they are zero, the mask 0xFFFFF1FF clears
             // bits 9 to 11 of x; otherwise x passes unchanged.
             const U1 zero = ir.IEqual(ir.BitFieldExtract(w, ir.Imm32(12u), ir.Imm32(8u)),
                                       ir.Imm32(0u));
             return ir.Select(zero, ir.BitwiseAnd(x, ir.Imm32(0xFFFFF1FFu)), x);
         },
         SharpPatch::DisableAnisoLod0},
        {"last texel",
         [](IREmitter& ir, const U32& x, const U32&) {
             // The mask clears the low nine bits and 18 fits within them, so the OR replaces that
             // field. Both immediates stand first.
             return Value{ir.BitwiseOr(ir.Imm32(18u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x))};
         },
         SharpPatch::ForceClampToLastTexel},
        {"wrap",
         [](IREmitter& ir, const U32& x, const U32&) {
             // The same mask as in the row above but with no OR around it, which is what tells the
             // two patterns apart.
             return Value{ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x)};
         },
         SharpPatch::ForceClampToWrap},
        {"aniso and threshold",
         [](IREmitter& ir, const U32& x, const U32&) {
             // Clears bits 9 to 11 and 16 to 18. Here the register comes first and the mask
             // second, the reverse of the wrap row.
             return Value{ir.BitwiseAnd(x, ir.Imm32(0xFFF8F1FFu))};
         },
         SharpPatch::ClearAnisoRatioAndThreshold},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram t;
        IREmitter ir{*t.NewBlock()};
        const U32 x = Ud(ir, 8);
        const U32 w = Ud(ir, 9);
        // Dword 3 keeps its low 28 bits and gets 0xD in the top four; dword 4 below has its low 13
        // bits cleared and register 10 merged in. Together they form the cube pattern expected of
        // the handle.
        const Value low = ir.CompositeConstruct(
            Ud(ir, 0), Ud(ir, 1), Ud(ir, 2),
            ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(Ud(ir, 3), ir.Imm32(0x0FFFFFFFu))));
        const Value high = ir.CompositeConstruct(
            ir.BitwiseOr(Ud(ir, 10), ir.BitwiseAnd(Ud(ir, 4), ir.Imm32(0xFFFFE000u))), Ud(ir, 5),
            Ud(ir, 6), Ud(ir, 7));
        const Value handle = ir.ImageHandle(low, high);
        const Value sampler = ir.CompositeConstruct(c.dword0(ir, x, w), Ud(ir, 11), Ud(ir, 12),
                                                    Ud(ir, 13));
        const Value zero = ir.Imm32(0.0f);
        (void)ir.ImageSampleRaw(handle, sampler, zero, zero, zero, zero, TextureInstInfo{});
        (void)ir.ImageRead(handle, zero, ir.Imm32(0u), ir.Imm32(0u), TextureInstInfo{});
        const ResourceDiscoveryList list = Discover(t);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].sharp.num_dwords, 8u);
        EXPECT_EQ(list[0].sharp.patch, SharpPatch::CubeTo2DArray);
        // The reported dwords are the plain register reads from beneath the masks, registers 3 and
        // 4, with the edit expressed by the patch kind alone.
        EXPECT_EQ(list[0].sharp.dwords[3].Inst()->Arg(0).ScalarReg(), static_cast<ScalarReg>(3));
        EXPECT_EQ(list[0].sharp.dwords[4].Inst()->Arg(0).ScalarReg(), static_cast<ScalarReg>(4));
        EXPECT_EQ(list[0].sampler.patch, c.patch);
        EXPECT_EQ(list[0].sampler.dwords[0], Value{x});
        if (c.patch == SharpPatch::DisableAnisoLod0) {
            EXPECT_EQ(list[0].sampler.patch_arg, Value{w});
        }
        // An image read takes no sampler, so that half of the entry stays empty.
        EXPECT_EQ(list[1].sampler.num_dwords, 0u);
    }
}

TEST(ResourceDiscovery, UnsupportedDescriptorsStop) {
    struct Case {
        const char* name;
        void (*build)(TestProgram& t, IREmitter& ir);
    };
    const Case cases[] = {
        {"immediate first in the stride OR",
         [](TestProgram&, IREmitter& ir) {
             (void)LoadU32(ir, VSharp(ir, 0, ir.BitwiseOr(ir.Imm32(0x00100000u), Ud(ir, 1))));
         }},
        {"wrap mask second",
         [](TestProgram&, IREmitter& ir) {
             const Value zero = ir.Imm32(0.0f);
             const Value sampler = ir.CompositeConstruct(
                 ir.BitwiseAnd(Ud(ir, 8), ir.Imm32(0xFFFFFE00u)), Ud(ir, 9), Ud(ir, 10), Ud(ir, 11));
             (void)ir.ImageSampleRaw(ir.ImageHandle(VSharp(ir, 0), ir.Imm32(0u)), sampler, zero,
                                     zero, zero, zero, TextureInstInfo{});
         }},
        {"image handle not an ImageHandle",
         [](TestProgram&, IREmitter& ir) {
             (void)ir.ImageRead(VSharp(ir, 0), ir.Imm32(0.0f), ir.Imm32(0u), ir.Imm32(0u),
                                TextureInstInfo{});
         }},
        // A phi merging two descriptors would have its incoming values read as
        // dwords, past the eight a descriptor holds.
        {"phi as descriptor",
         [](TestProgram& t, IREmitter& ir) {
             Block* const merge = t.NewBlock();
             IREmitter at_merge{*merge};
             Inst* const phi = &*merge->PrependNewInst(merge->begin(), Opcode::Phi, {});
             for (u32 i = 0; i < 9; ++i) {
                 phi->AddPhiOperand(t.program.blocks.front(), Ud(ir, i));
             }
             (void)LoadU32(at_merge, Value{phi});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram t;
        IREmitter ir{*t.NewBlock()};
        c.build(t, ir);
        // Created after the build step, so that throwing assertions cover the pass and not the
        // construction of the program.
        AssertsThrow throws;
        EXPECT_THROW(Discover(t), std::runtime_error);
    }
}

} // namespace
