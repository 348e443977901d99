/*
 * Checks the passes that turn the shared memory accesses and factor stores of hull and domain
 * programs into attribute and patch instructions. Each test builds a small IR program in a
 * TessStage, whose user data leads to a page of real memory holding the constants, runs one or
 * more passes over it, and then inspects the opcodes and arguments left in the blocks.
 * Instructions have to be emitted before the program is finished. Only one TessStage can live at a
 * time, because its page sits at a fixed address. Shapes the passes refuse are run as death tests
 * and matched by their message.
 */
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;
using Shader::SwStage;

// The tessellation constants on a page below 2^40, where guest addresses
// live; their address goes in user data 4 and 5.
class ConstantsPage {
public:
    ConstantsPage() {
        constexpr uintptr_t kHint = 0x6100'0000;
        // MAP_FIXED_NOREPLACE makes the call fail when the range is already mapped, where plain
        // MAP_FIXED would silently replace what is there. A second page created while the first
        // still lives therefore ends up with null data. Anonymous memory starts out zeroed.
        void* const place = mmap(reinterpret_cast<void*>(kHint), kSize, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        data = place == MAP_FAILED ? nullptr : static_cast<u32*>(place);
    }
    ~ConstantsPage() {
        if (data != nullptr) {
            munmap(data, kSize);
        }
    }
    // The destructor unmaps the page, so a copy would unmap the same address a second time.
    ConstantsPage(const ConstantsPage&) = delete;
    ConstantsPage& operator=(const ConstantsPage&) = delete;

    static constexpr size_t kSize = 4096;
    // Null when the mapping failed; the destructor then has nothing to unmap.
    u32* data;
};

// The two strides differ so that a mix-up shows in the results: byte 36 is attribute 2 under a
// stride of 48, but 36 % 32 = 4 would make it attribute 0.
constexpr u32 kInputStride = 32;
constexpr u32 kOutputStride = 48;

// A hull or domain program in one block (or more), its V# of the constants
// in user data 4 to 7.
struct TessStage {
    // Has to be declared before blocks, whose initializer calls t.NewBlocks; members are
    // initialized in the order of their declaration.
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    std::array<u32, 16> user_data{};
    ConstantsPage page;
    std::vector<Block*> blocks;
    Block* b;

    explicit TessStage(SwStage stage, size_t num_blocks = 1) : blocks{t.NewBlocks(num_blocks)} {
        b = blocks.front();
        t.info.sw_stage = stage;
        t.info.hw_stage =
            stage == SwStage::TessellationControl ? Shader::HwStage::Hull : Shader::HwStage::Vertex;
        // Assigned before the array is filled. The constructor below and some tests write
        // user_data later and rely on the passes seeing those values.
        t.info.ud_words = user_data;
        runtime.sw_stage = stage;
        runtime.hw_stage = t.info.hw_stage;
        // Three output control points keep the default hull from looking like a pass-through one,
        // which the tests below set up with a count of 1 and equal strides.
        runtime.sw_info.tess_control.output_cp_count = 3;
        runtime.sw_info.tess_control.domain = 1;
        EXPECT_NE(page.data, nullptr);
        const auto address = reinterpret_cast<uintptr_t>(page.data);
        // The 64-bit address is split over two registers, low half first. User data 6 and 7 stay 0
        // and complete the four words of the V#.
        user_data[4] = static_cast<u32>(address);
        user_data[5] = static_cast<u32>(address >> 32);
        // Dwords 0 and 1 are the input and output strides, dword 3 the base of the output control
        // points (256) and dword 5 the base of the patch constants (1024). There are nine dwords,
        // so 8 is the last valid index. Tests that need other values overwrite the page before
        // running a pass.
        const u32 words[9] = {kInputStride, kOutputStride, 4, 256, 0, 1024, 0, 0, 0};
        std::copy(std::begin(words), std::end(words), page.data);
    }

    // Dword `dword` of the constant buffer whose V# starts at user data `reg`.
    U32 Const(IREmitter& ir, u32 dword, u32 reg = 4) const {
        // The handle is composed of four consecutive user data registers, a form the preprocessing
        // recognises. Passing another reg gives a different V#, which one of the refusal cases
        // uses.
        const auto sgpr = [&](u32 n) { return ir.GetUserData(static_cast<ScalarReg>(n)); };
        const Value handle = ir.CompositeConstruct(sgpr(reg), sgpr(reg + 1), sgpr(reg + 2),
                                                   sgpr(reg + 3));
        return ir.ReadConstBuffer(handle, ir.Imm32(dword), BufferInstInfo{});
    }

    // Call once, after everything is emitted. Preprocessing comes first because it reads the
    // strides and bases through the V# into the runtime info. The transform of the stage then
    // rewrites the accesses, and constant propagation folds the index arithmetic so that the tests
    // can compare attribute and component as immediates.
    void Run() {
        t.Finish();
        TessellationPreprocess(t.program, runtime);
        if (t.info.sw_stage == SwStage::TessellationControl) {
            HullShaderTransform(t.program, runtime);
        } else {
            DomainShaderTransform(t.program, runtime);
        }
        ConstantPropagationPass(t.program.post_order_blocks);
    }

    // Returns matches in block creation order and, within a block, in instruction order. The
    // pointers refer to the live program, so look things up after the last pass has run.
    std::vector<const Inst*> Find(Opcode op) const {
        std::vector<const Inst*> found;
        for (const Block* block : blocks) {
            for (const Inst& inst : *block) {
                if (inst.GetOpcode() == op) {
                    found.push_back(&inst);
                }
            }
        }
        return found;
    }
};

// Gives nullopt for a computed value, so that a caller can compare or substitute a default without
// first checking the kind of the value.
std::optional<u32> Immediate(const Value& value) {
    if (!value.IsImmediate()) {
        return std::nullopt;
    }
    return value.U32();
}

// ---------------------------------------------------------------------------
// Factor stores

struct FactorCase {
    u32 domain;
    u32 dwords;
    u32 vector_offset;
    u32 inst_offset;
    std::vector<Patch> slots;
};

TEST(HullShaderTransform, FactorStoresSetTheDomainsTessellationLevels) {
    using P = Patch;
    // The same index means different levels in different domains. Domain 1 has three edges, so
    // factor 3 is InteriorU; domain 2 has four edges, so factor 3 is Bottom and the interior
    // levels are 4 and 5. The second case starts at 8 / 4 = 2 and covers factors 2 to 5. Domain 0
    // has just factors 0 and 1.
    const FactorCase cases[] = {
        {1, 4, 0, 0, {P::TessellationLodLeft, P::TessellationLodTop, P::TessellationLodRight,
                      P::TessellationLodInteriorU}},
        {2, 4, 8, 0, {P::TessellationLodRight, P::TessellationLodBottom,
                      P::TessellationLodInteriorU, P::TessellationLodInteriorV}},
        {2, 2, 0, 16, {P::TessellationLodInteriorU, P::TessellationLodInteriorV}},
        {2, 3, 4, 0, {P::TessellationLodTop, P::TessellationLodRight, P::TessellationLodBottom}},
        {1, 1, 8, 4, {P::TessellationLodInteriorU}},
        {0, 2, 0, 0, {P::TessellationLodLeft, P::TessellationLodTop}},
    };
    for (const FactorCase& c : cases) {
        TessStage hull{SwStage::TessellationControl};
        hull.runtime.sw_info.tess_control.domain = c.domain;
        IREmitter ir{*hull.b};
        // The first factor comes from a float, the others from integers.
        const F32 level = ir.GetAttribute(Attribute::Param0, 0);
        // The pass is expected to look through this cast and store the original float, whereas the
        // integer dwords after it need a new cast to float.
        std::vector<Value> dwords{ir.BitCast<U32, F32>(level)};
        for (u32 i = 1; i < c.dwords; ++i) {
            dwords.push_back(ir.GetAttributeU32(Attribute::Param1, i));
        }
        // A store of a single dword takes the plain value; wider ones take a composite.
        const Value data = c.dwords == 1 ? dwords[0] : ir.CompositeConstruct(dwords);
        // The TessFactorsBufferBase attribute in the third component is what marks the store as
        // one of factors. The other store below has an immediate 0 there and must survive.
        const Value address = ir.CompositeConstruct(
            ir.Imm32(0u), ir.Imm32(c.vector_offset),
            ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        BufferInstInfo flags{};
        flags.offset = c.inst_offset;
        ir.StoreBufferU32(static_cast<int>(c.dwords), ir.Imm32(0u), address, data, flags);
        // A store elsewhere stays.
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u),
                                                                 ir.Imm32(0u)),
                          ir.Imm32(7u), BufferInstInfo{});
        // The transform is called directly here, without preprocessing: the program has no shared
        // memory access, so there is no constant buffer to be found.
        hull.t.Finish();
        HullShaderTransform(hull.t.program, hull.runtime);
        const auto sets = hull.Find(Opcode::SetPatch);
        ASSERT_EQ(sets.size(), c.slots.size()) << c.domain << " " << c.dwords;
        for (size_t i = 0; i < sets.size(); ++i) {
            EXPECT_EQ(sets[i]->Arg(0).Patch(), c.slots[i]) << c.domain << " " << i;
            const Inst* const value = sets[i]->Arg(1).Inst();
            if (i == 0) {
                // Identity of the instruction is compared, not just the opcode: the float must be
                // reused without a cast to integer and back.
                EXPECT_EQ(value, level.Inst());
            } else {
                ASSERT_EQ(value->GetOpcode(), Opcode::BitCastF32U32);
                EXPECT_EQ(value->Arg(0), dwords[i]);
            }
        }
        // Counting all four store widths shows both that the factor store is gone and that the
        // unrelated one is left.
        EXPECT_EQ(hull.t.Count(Opcode::StoreBufferU32) + hull.t.Count(Opcode::StoreBufferU32x2) +
                      hull.t.Count(Opcode::StoreBufferU32x3) +
                      hull.t.Count(Opcode::StoreBufferU32x4),
                  1u);
    }
}

using TessellationTransformsDeathTest = ::testing::Test;

TEST(TessellationTransformsDeathTest, FactorStoresOfUnknownShape) {
    // Called inside EXPECT_DEATH, so the stage and its fixed page are made in the child process
    // and nothing is left mapped in the parent.
    const auto store = [](u32 domain, const std::function<Value(IREmitter&)>& vector_offset,
                          u32 dwords) {
        TessStage hull{SwStage::TessellationControl};
        hull.runtime.sw_info.tess_control.domain = domain;
        IREmitter ir{*hull.b};
        const Value address = ir.CompositeConstruct(
            ir.Imm32(0u), vector_offset(ir), ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        const U32 one = ir.Imm32(0x3F800000u);
        const Value data = dwords == 1 ? Value{one} : ir.CompositeConstruct(one, one, one, one);
        ir.StoreBufferU32(static_cast<int>(dwords), ir.Imm32(0u), address, data, BufferInstInfo{});
        hull.t.Finish();
        HullShaderTransform(hull.t.program, hull.runtime);
    };
    // Wraps an immediate offset in a function, so that the cases with a constant offset and the
    // one with a computed offset share the same builder.
    const auto at = [](u32 offset) { return [offset](IREmitter& ir) { return ir.Imm32(offset); }; };
    // A vector offset taken from an attribute is unknown when the pass runs, so no factor index
    // can be derived from it.
    EXPECT_DEATH(store(1, [](IREmitter& ir) { return ir.GetAttributeU32(Attribute::Param0); }, 1),
                 "unhandled pattern in tess factor store");
    // Factor 4 does not exist in the triangle domain, 2 not for isolines.
    EXPECT_DEATH(store(1, at(4), 4), "Triangle tessellation factor 4");
    // Byte 8 is factor 2, one past the two that isolines have. The triangle case before it starts
    // at byte 4 and stores four dwords, factors 1 to 4, so its last one is refused.
    EXPECT_DEATH(store(0, at(8), 1), "Isoline tessellation factor 2");
    EXPECT_DEATH(store(3, at(0), 1), "Tessellation domain 3");
}

// ---------------------------------------------------------------------------
// Control-point and patch-constant reads and writes

struct Access {
    Opcode op;
    u32 attribute; // or the patch slot
    u32 component;
};

struct ReadCase {
    const char* name;
    SwStage stage;
    // Emits the loads of the case.
    std::function<void(TessStage&, IREmitter&)> emit;
    std::vector<Access> reads;
};

// The attribute and patch reads of a stage, with their immediate indices.
std::vector<Access> ReadsOf(const TessStage& stage) {
    std::vector<Access> reads;
    for (const Block* block : stage.blocks) {
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::GetPatch) {
                reads.push_back({op, static_cast<u32>(inst.Arg(0).Patch()), 0});
            } else if (op == Opcode::ReadTcsGenericOuputAttribute ||
                       op == Opcode::GetTessGenericAttribute) {
                // An index that was not folded to an immediate is recorded as ~0u, which matches
                // no expected entry, so the case fails instead of reading a value that is not
                // there.
                reads.push_back({op, Immediate(inst.Arg(1)).value_or(~0u),
                                 Immediate(inst.Arg(2)).value_or(~0u)});
            }
        }
    }
    return reads;
}

TEST(TessellationTransforms, ControlPointAndPatchReads) {
    constexpr Opcode kOut = Opcode::ReadTcsGenericOuputAttribute;
    constexpr Opcode kIn = Opcode::GetTessGenericAttribute;
    constexpr Opcode kPatch = Opcode::GetPatch;
    const auto primitive = [](IREmitter& ir) { return ir.GetAttributeU32(Attribute::PrimitiveId); };
    // A byte offset within a control point maps to attribute offset / 16 and component (offset %
    // 16) / 4, and a 64-bit access yields two consecutive components. Output control points are
    // read with kOut in a hull but with kIn in a domain stage, where they are the input.
    const ReadCase cases[] = {
        // output base + p * stride + 36: the modulo is taken of 36 alone.
        {"stride-48 output read", SwStage::TessellationControl,
         [&](TessStage& s, IREmitter& ir) {
             // 36 / 16 is attribute 2, and the remaining 4 bytes are component 1. The base has to
             // be dropped first: 256 % 48 is 16, and (36 + 16) % 48 = 4 would give attribute 0
             // instead.
             const U32 base = ir.IAdd(s.Const(ir, 3), ir.IMul(primitive(ir), s.Const(ir, 1)));
             (void)ir.LoadShared(32, false, ir.IAdd(base, ir.Imm32(36u)));
         },
         {{kOut, 2, 1}}},
        {"input read of dword 5 of a control point", SwStage::TessellationControl,
         [&](TessStage& s, IREmitter& ir) {
             // No base constant appears in the address, just the input stride, which makes this an
             // input control point. Byte 20 is attribute 1, component 1, and the immediate stands
             // on the left here to cover the other operand order.
             const U32 base = ir.IMul(primitive(ir), s.Const(ir, 0));
             (void)ir.LoadShared(32, false, ir.IAdd(ir.Imm32(20u), base));
         },
         {{kIn, 1, 1}}},
        {"64-bit input read at byte 16", SwStage::TessellationControl,
         [&](TessStage& s, IREmitter& ir) {
             (void)ir.LoadShared(64, false, ir.Imm32(16u));
             // The constants are found through another access.
             (void)ir.LoadShared(32, false, s.Const(ir, 3));
         },
         {{kIn, 1, 0}, {kIn, 1, 1}, {kOut, 0, 0}}},
        {"an output address built on dwords 2 and 3", SwStage::TessellationControl,
         [&](TessStage& s, IREmitter& ir) {
             (void)ir.LoadShared(32, false, ir.IAdd(s.Const(ir, 2), ir.IAdd(s.Const(ir, 3),
                                                                             ir.Imm32(4u))));
         },
         {{kOut, 0, 1}}},
        {"domain control point and patch constants", SwStage::TessellationEval,
         [&](TessStage& s, IREmitter& ir) {
             // Byte 24 is attribute 1, components 2 and 3. The second load goes through dword 5,
             // the patch constant base: bytes 8 and 12 are dwords 2 and 3 and are expected in
             // slots 8 and 9, six above the dword index.
             const U32 base = ir.IAdd(s.Const(ir, 3), ir.IMul(primitive(ir), s.Const(ir, 1)));
             (void)ir.LoadShared(64, false, ir.IAdd(base, ir.Imm32(24u)));
             (void)ir.LoadShared(64, false, ir.IAdd(s.Const(ir, 5), ir.Imm32(8u)));
         },
         {{kIn, 1, 2}, {kIn, 1, 3}, {kPatch, 8, 0}, {kPatch, 9, 0}}},
    };
    for (const ReadCase& c : cases) {
        // Made anew in each iteration and destroyed at its end, which frees the fixed address for
        // the page of the next case.
        TessStage stage{c.stage};
        IREmitter ir{*stage.b};
        c.emit(stage, ir);
        stage.Run();
        const std::vector<Access> reads = ReadsOf(stage);
        ASSERT_EQ(reads.size(), c.reads.size()) << c.name;
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(std::tie(reads[i].op, reads[i].attribute, reads[i].component),
                      std::tie(c.reads[i].op, c.reads[i].attribute, c.reads[i].component))
                << c.name << " " << i;
        }
        // No shared load may remain: a leftover would mean that an access was matched but not
        // replaced, or was missed altogether.
        EXPECT_EQ(stage.t.Count(Opcode::LoadSharedU32) + stage.t.Count(Opcode::LoadSharedU64), 0u)
            << c.name;
    }
}

TEST(TessellationTransforms, TheControlPointIsTheWholeAddressOverTheStride) {
    TessStage hull{SwStage::TessellationControl};
    IREmitter ir{*hull.b};
    const U32 p = ir.GetAttributeU32(Attribute::PrimitiveId);
    // The constant part is nested in its own addition on the right, so the base and the 36 meet
    // each other before they meet the product.
    const U32 address =
        ir.IAdd(ir.IMul(p, hull.Const(ir, 1)), ir.IAdd(hull.Const(ir, 3), ir.Imm32(36u)));
    (void)ir.LoadShared(32, false, address);
    hull.Run();
    // These three come from the page through preprocessing; the constructor of TessStage does not
    // set them in the runtime info.
    EXPECT_EQ(hull.runtime.sw_info.tess_control.output_cp_stride, kOutputStride);
    EXPECT_EQ(hull.runtime.sw_info.tess_control.input_cp_stride, kInputStride);
    EXPECT_EQ(hull.runtime.sw_info.tess_control.output_base, 256u);
    const auto reads = hull.Find(Opcode::ReadTcsGenericOuputAttribute);
    ASSERT_EQ(reads.size(), 1u);
    const Inst* const control_point = reads[0]->Arg(0).Inst();
    // The index of the control point is the full offset divided by the stride: (p * 48 + 36) / 48
    // = p. The 36 may stay in the dividend because it is smaller than the stride.
    ASSERT_EQ(control_point->GetOpcode(), Opcode::UDiv32);
    EXPECT_EQ(control_point->Arg(1), Value{kOutputStride});
    // p * 48 + 36, the output base being 0 now.
    const Inst* const sum = control_point->Arg(0).Inst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    // With the base replaced by 0, the inner addition 0 + 36 folds to one immediate, leaving a
    // single addition above the division.
    EXPECT_EQ(sum->Arg(1), Value{36u});
}

struct WriteCase {
    const char* name;
    std::function<void(TessStage&, IREmitter&, const U32&)> emit;
    std::vector<Access> writes;
};

TEST(HullShaderTransform, OutputAndPatchConstantWrites) {
    constexpr Opcode kAttr = Opcode::SetTcsGenericAttribute;
    constexpr Opcode kPatch = Opcode::SetPatch;
    const auto primitive = [](IREmitter& ir) { return ir.GetAttributeU32(Attribute::PrimitiveId); };
    const WriteCase cases[] = {
        {"output dword 5", [&](TessStage& s, IREmitter& ir, const U32& value) {
             // Byte 20 is attribute 1, component 1, found by the same arithmetic as for the reads.
             const U32 base = ir.IAdd(s.Const(ir, 3), ir.IMul(primitive(ir), s.Const(ir, 1)));
             ir.WriteShared(32, value, ir.IAdd(base, ir.Imm32(20u)));
         },
         {{kAttr, 1, 1}}},
        {"64-bit output across a slot", [&](TessStage& s, IREmitter& ir, const U32& value) {
             // The two halves fall on both sides of an attribute border: byte 12 is the last
             // component of attribute 0 and byte 16 the first of attribute 1. The pass must
             // therefore work out the attribute for each half on its own.
             const U64 wide = ir.PackUint2x32(ir.CompositeConstruct(value, value));
             ir.WriteShared(64, wide, ir.IAdd(s.Const(ir, 3), ir.Imm32(12u)));
         },
         {{kAttr, 0, 3}, {kAttr, 1, 0}}},
        {"64-bit patch constants", [&](TessStage& s, IREmitter& ir, const U32& value) {
             // Patch constants have one slot per dword, so the halves at bytes 8 and 12 go to two
             // slots and not to two components.
             const U64 wide = ir.PackUint2x32(ir.CompositeConstruct(value, value));
             ir.WriteShared(64, wide, ir.IAdd(s.Const(ir, 5), ir.Imm32(8u)));
         },
         {{kPatch, 8, 0}, {kPatch, 9, 0}}},
    };
    for (const WriteCase& c : cases) {
        TessStage hull{SwStage::TessellationControl};
        IREmitter ir{*hull.b};
        c.emit(hull, ir, ir.GetAttributeU32(Attribute::Param0));
        hull.Run();
        std::vector<Access> writes;
        // Walking the block keeps the order of the writes, so the low half of a 64-bit write has
        // to come before the high half.
        for (const Inst& inst : *hull.b) {
            if (inst.GetOpcode() == kAttr) {
                writes.push_back({kAttr, Immediate(inst.Arg(1)).value_or(~0u),
                                  Immediate(inst.Arg(2)).value_or(~0u)});
            } else if (inst.GetOpcode() == kPatch) {
                writes.push_back({kPatch, static_cast<u32>(inst.Arg(0).Patch()), 0});
            }
        }
        ASSERT_EQ(writes.size(), c.writes.size()) << c.name;
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(std::tie(writes[i].op, writes[i].attribute, writes[i].component),
                      std::tie(c.writes[i].op, c.writes[i].attribute, c.writes[i].component))
                << c.name << " " << i;
        }
        EXPECT_EQ(hull.t.Count(Opcode::WriteSharedU32) + hull.t.Count(Opcode::WriteSharedU64), 0u);
    }
}

// ---------------------------------------------------------------------------
// Pass-through hulls and the packed invocation info

TEST(HullShaderTransform, APassThroughHullCopiesItsInputControlPoints) {
    // The stride in bytes is rounded up to whole attributes of 16 bytes: 20 needs 2, 16 needs
    // exactly 1, and 0 copies nothing.
    const std::pair<u32, u32> cases[] = {{20, 2}, {16, 1}, {0, 0}};
    for (const auto& [stride, attributes] : cases) {
        TessStage hull{SwStage::TessellationControl};
        Shader::SwTessControlRuntimeInfo& fields = hull.runtime.sw_info.tess_control;
        // Equal strides and one output control point make the hull a pass-through one. The fields
        // are set by hand because preprocessing, which would read them from the page, is not run
        // here.
        fields.input_cp_stride = fields.output_cp_stride = stride;
        fields.output_cp_count = 1;
        IREmitter ir{*hull.b};
        ir.Prologue();
        // These two reads serve as markers on either side of the place where the copy is expected.
        const U32 first = ir.GetAttributeU32(Attribute::PrimitiveId);
        const U32 second = ir.GetAttributeU32(Attribute::InvocationId);
        hull.t.Finish();
        HullShaderTransform(hull.t.program, hull.runtime);
        // The copy lies between the first and the second instruction after
        // the prologue.
        std::vector<std::pair<u32, u32>> copied;
        bool after_first = false;
        for (const Inst& inst : *hull.b) {
            // Writes behind the second marker are not collected, but the count after the loop
            // still includes them, so a misplaced copy fails the comparison.
            if (&inst == second.Inst()) {
                break;
            }
            after_first |= &inst == first.Inst();
            if (inst.GetOpcode() != Opcode::SetTcsGenericAttribute) {
                continue;
            }
            EXPECT_TRUE(after_first);
            const Inst* const read = inst.Arg(0).Inst();
            ASSERT_EQ(read->GetOpcode(), Opcode::GetTessGenericAttribute);
            // Each invocation copies the control point with its own number, so the index of the
            // read has to come from InvocationId.
            EXPECT_EQ(read->Arg(0).Inst()->Arg(0).Attribute(), Attribute::InvocationId);
            EXPECT_EQ(read->Arg(1), inst.Arg(1));
            EXPECT_EQ(read->Arg(2), inst.Arg(2));
            copied.emplace_back(inst.Arg(1).U32(), inst.Arg(2).U32());
        }
        // Attributes are copied whole, four components each: a stride of 20 gives 8 writes
        // although it spans just 5 dwords.
        EXPECT_EQ(hull.t.Count(Opcode::SetTcsGenericAttribute), 4 * attributes);
        std::vector<std::pair<u32, u32>> expected;
        for (u32 a = 0; a < attributes; ++a) {
            for (u32 comp = 0; comp < 4; ++comp) {
                expected.emplace_back(a, comp);
            }
        }
        EXPECT_EQ(copied, expected) << stride;
    }
}

// Global data share accesses are no control points or patch constants: in
// either stage they stay as they are, GDS bit set, for the GDS buffer that
// resource patching makes of them.
TEST(TessellationTransforms, GlobalDataShareAccessesAreLeftForTheGdsBuffer) {
    for (const SwStage stage_kind : {SwStage::TessellationControl, SwStage::TessellationEval}) {
        TessStage stage{stage_kind};
        IREmitter ir{*stage.b};
        // An output control-point read, through which the constants are found.
        (void)ir.LoadShared(32, false, ir.IAdd(stage.Const(ir, 3), ir.Imm32(4u)));
        // The last argument selects the global data share. Its value feeds the write below, so the
        // test can also see that the link between the two is kept.
        const U32 gds_value{ir.LoadShared(32, false, ir.Imm32(8u), true)};
        ir.WriteShared(32, gds_value, ir.Imm32(12u), true);
        stage.Run();
        const std::vector<const Inst*> loads = stage.Find(Opcode::LoadSharedU32);
        // Two loads were emitted; the one left must be the global one, as the control-point read
        // has been replaced.
        ASSERT_EQ(loads.size(), 1u) << static_cast<int>(stage_kind);
        EXPECT_EQ(loads[0]->Flags<u32>(), 1u);
        EXPECT_EQ(Immediate(loads[0]->Arg(0)), 8u);
        const std::vector<const Inst*> writes = stage.Find(Opcode::WriteSharedU32);
        ASSERT_EQ(writes.size(), 1u) << static_cast<int>(stage_kind);
        EXPECT_EQ(writes[0]->Flags<u32>(), 1u);
        // The stored value must still be the very load that was left alone, not a copy or a
        // replacement.
        EXPECT_EQ(writes[0]->Arg(1).TryInst(), loads[0]);
    }
}

TEST(TessellationPreprocess, PackedInvocationInfoFields) {
    // A bit field taken from the packed attribute and what it should become. Bits 8 to 12 hold the
    // invocation number; the field at bits 0 to 7 is expected to be 0.
    struct Case {
        u32 offset;
        u32 count;
        bool passthrough;
        std::optional<Attribute> result; // nullopt: the immediate 0
    };
    const Case cases[] = {
        {0, 8, false, std::nullopt},
        {8, 5, false, Attribute::InvocationId},
        {8, 5, true, std::nullopt},
        {0, 8, true, std::nullopt},
    };
    for (const Case& c : cases) {
        TessStage hull{SwStage::TessellationControl};
        if (c.passthrough) {
            // The page is changed after construction but before the pass reads it. Equal strides,
            // an output base of 0 and a single output control point are the setup for a
            // pass-through hull, where the invocation number is expected to become the immediate
            // 0.
            hull.page.data[0] = hull.page.data[1] = kOutputStride;
            hull.page.data[3] = 0;
            hull.runtime.sw_info.tess_control.output_cp_count = 1;
        }
        IREmitter ir{*hull.b};
        const U32 packed = ir.GetAttributeU32(Attribute::PackedHullInvocationInfo);
        const U32 field = ir.BitFieldExtract(packed, ir.Imm32(c.offset), ir.Imm32(c.count));
        // Writing the field to an attribute gives it a use whose operand can be inspected after
        // the pass.
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(field));
        (void)ir.LoadShared(32, false, hull.Const(ir, 5));
        hull.t.Finish();
        // Preprocessing runs alone. The load above exists so that the constants can be found, and
        // the hull transform would refuse it, since it reads patch constants.
        TessellationPreprocess(hull.t.program, hull.runtime);
        const auto sets = hull.Find(Opcode::SetAttribute);
        ASSERT_EQ(sets.size(), 1u);
        const Value written = sets[0]->Arg(1);
        if (!c.result) {
            // The immediate 0, folded through its cast.
            ASSERT_TRUE(written.IsImmediate()) << c.offset << " " << c.passthrough;
            EXPECT_EQ(written.F32(), 0.0f);
            continue;
        }
        ASSERT_FALSE(written.IsImmediate());
        // The argument written is the cast to float; its operand must be a plain read of the
        // attribute, with no bit field extraction left in between.
        const Value source = written.Inst()->Arg(0);
        ASSERT_FALSE(source.IsImmediate());
        EXPECT_EQ(source.Inst()->GetOpcode(), Opcode::GetAttributeU32);
        EXPECT_EQ(source.Inst()->Arg(0).Attribute(), *c.result);
    }
}

TEST(TessellationPreprocess, AVSharpInATableIsFoundThroughItsPointer) {
    TessStage domain{SwStage::TessellationEval};
    // The V# lies at dwords 6 to 9 of a table whose pointer is in user data 2.
    std::array<u32, 10> table{};
    // The address of the page is moved from user data into the table, so these copies must be made
    // before user data 4 and 5 are cleared below. Afterwards the table is the one way to reach the
    // constants. It has to outlive Run, which follows the pointer.
    table[6] = domain.user_data[4];
    table[7] = domain.user_data[5];
    const auto address = reinterpret_cast<uintptr_t>(table.data());
    domain.user_data[2] = static_cast<u32>(address);
    domain.user_data[3] = static_cast<u32>(address >> 32);
    domain.user_data[4] = domain.user_data[5] = 0;
    IREmitter ir{*domain.b};
    const Value pointer = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(2)),
                                                ir.GetUserData(static_cast<ScalarReg>(3)));
    std::vector<Value> words;
    for (u32 i = 0; i < 4; ++i) {
        // The offset counts dwords, so the four reads cover table entries 6 to 9, the last two of
        // which are 0.
        words.push_back(ir.ReadConst(pointer, ir.Imm32(6 + i)));
    }
    const Value handle = ir.CompositeConstruct(words);
    const U32 stride = ir.ReadConstBuffer(handle, ir.Imm32(1u), BufferInstInfo{});
    const U32 base = ir.ReadConstBuffer(handle, ir.Imm32(3u), BufferInstInfo{});
    (void)ir.LoadShared(32, false, ir.IAdd(base, stride));
    domain.Run();
    // The place of the V# is recorded as the register that holds the table pointer and the dword
    // index within the table.
    EXPECT_EQ(domain.t.info.tess_consts_table, 2u);
    EXPECT_EQ(domain.t.info.tess_consts_index, 6);
    // The value 48 can only have come from the page, which shows that the pointer in the table was
    // followed.
    EXPECT_EQ(domain.runtime.sw_info.tess_eval.output_cp_stride, kOutputStride);
    const std::vector<Access> reads = ReadsOf(domain);
    ASSERT_EQ(reads.size(), 1u);
    // The address is the base plus one stride, that is offset 48, and 48 % 48 = 0 is the first
    // component of attribute 0.
    EXPECT_EQ(reads[0].attribute, 0u);
    EXPECT_EQ(reads[0].component, 0u);
}

// ---------------------------------------------------------------------------
// Refusals

struct RefusalCase {
    const char* name;
    SwStage stage;
    size_t blocks;
    std::function<void(TessStage&)> emit;
    const char* message;
};

TEST(TessellationTransformsDeathTest, ShapesThatAreRefused) {
    const auto load = [](TessStage& s, Block* block, const U32& address) {
        IREmitter ir{*block};
        (void)ir.LoadShared(32, false, address);
    };
    const RefusalCase cases[] = {
        {"a second V# through another register", SwStage::TessellationControl, 2,
         [&](TessStage& s) {
             // Both blocks read dword 3, but one through the V# in user data 4 and the other
             // through the one in user data 8. A stage can have just one constant buffer.
             IREmitter first{*s.blocks[0]};
             load(s, s.blocks[0], s.Const(first, 3));
             IREmitter second{*s.blocks[1]};
             load(s, s.blocks[1], s.Const(second, 3, 8));
         },
         "TessConstants V# is ambiguous"},
        {"a handle of no known form", SwStage::TessellationControl, 1,
         [&](TessStage& s) {
             // The words of this handle come from an attribute, neither from user data nor from a
             // table read, so its memory cannot be located when the pass runs.
             IREmitter ir{*s.b};
             const U32 word = ir.GetAttributeU32(Attribute::Param0);
             const Value handle = ir.CompositeConstruct(word, word, word, word);
             load(s, s.b, ir.ReadConstBuffer(handle, ir.Imm32(3u), BufferInstInfo{}));
         },
         "Failed to match tess constant sharp"},
        {"no constants at all", SwStage::TessellationEval, 1,
         [&](TessStage& s) { load(s, s.b, IREmitter{*s.b}.GetAttributeU32(Attribute::Param0)); },
         "No tessellation constant buffer found"},
        {"a dynamic index", SwStage::TessellationControl, 1,
         [&](TessStage& s) {
             // The load makes the V# known first. The handle is then taken from a second read
             // through the same registers, so that the index is the one thing wrong with the last
             // read.
             IREmitter ir{*s.b};
             load(s, s.b, s.Const(ir, 3));
             const Value handle = s.Const(ir, 3).Inst()->Arg(0);
             (void)ir.ReadConstBuffer(handle, ir.GetAttributeU32(Attribute::Param0),
                                      BufferInstInfo{});
         },
         "Tessellation constant read with dynamic index"},
        {"dword 9", SwStage::TessellationControl, 1,
         [&](TessStage& s) {
             // The buffer has dwords 0 to 8, so 9 is the first one outside. As above, a valid load
             // comes first so that the buffer is found.
             IREmitter ir{*s.b};
             load(s, s.b, s.Const(ir, 3));
             (void)s.Const(ir, 9);
         },
         "Read past end of TessConstantsBuffer"},
        {"the input stride in a domain stage", SwStage::TessellationEval, 1,
         [&](TessStage& s) {
             // Dword 0 is the input stride of the hull; a domain stage has no use for it, and
             // reading it trips an assertion.
             IREmitter ir{*s.b};
             load(s, s.b, ir.IAdd(s.Const(ir, 3), s.Const(ir, 0)));
         },
         "Assertion Failed!"},
        {"a hull read of patch constants", SwStage::TessellationControl, 1,
         [&](TessStage& s) {
             IREmitter ir{*s.b};
             load(s, s.b, s.Const(ir, 5));
         },
         "Unhandled read of patchconst attribute in hull shader"},
        {"a patch constant at a computed address", SwStage::TessellationControl, 1,
         [&](TessStage& s) {
             // Patch slots are chosen by an immediate, so an offset that depends on the primitive
             // cannot be turned into one.
             IREmitter ir{*s.b};
             const U32 p = ir.GetAttributeU32(Attribute::PrimitiveId);
             ir.WriteShared(32, p, ir.IAdd(s.Const(ir, 5), p));
         },
         "patch addr non imm"},
        {"a domain read of input control points", SwStage::TessellationEval, 1,
         [&](TessStage& s) {
             // An address without any base constant counts as one of input control points, which a
             // domain stage cannot read. The second load is there so that the constants are found;
             // without it the run would stop earlier with the message about no constant buffer.
             IREmitter ir{*s.b};
             load(s, s.b, ir.GetAttributeU32(Attribute::PrimitiveId));
             load(s, s.b, s.Const(ir, 3));
         },
         "Domain shader read of input control points"},
        {"an address of output control points and patch constants", SwStage::TessellationEval, 1,
         [&](TessStage& s) {
             // Both bases enter one sum, so the address belongs to neither kind alone.
             IREmitter ir{*s.b};
             load(s, s.b, ir.IAdd(s.Const(ir, 3), s.Const(ir, 5)));
         },
         "LDS region 3 of no attribute kind"},
    };
    for (const RefusalCase& c : cases) {
        // The stage is built inside the death statement, so its page is mapped in the child
        // process. Wrapping it in a lambda also keeps the commas in braces away from the macro,
        // which would split its arguments there.
        const auto run = [&c] {
            TessStage stage{c.stage, c.blocks};
            c.emit(stage);
            stage.Run();
        };
        EXPECT_DEATH(run(), c.message) << c.name;
    }
}

// Output control points on one path and patch constants on the other meet
// in a phi: the access after it cannot be placed.
TEST(TessellationTransformsDeathTest, APhiOfTwoRegionsMakesItsAccessesAmbiguous) {
    const auto build = [] {
        TessStage hull{SwStage::TessellationControl, 3};
        Block* const entry = hull.blocks[0];
        Block* const other = hull.blocks[1];
        Block* const merge = hull.blocks[2];
        // The entry reaches the merge block both directly and through the other block, giving the
        // phi two predecessors, one for each region.
        entry->AddBranch(other);
        entry->AddBranch(merge);
        other->AddBranch(merge);
        IREmitter entry_ir{*entry};
        const U32 output{entry_ir.IAdd(hull.Const(entry_ir, 3), entry_ir.Imm32(4u))};
        IREmitter other_ir{*other};
        const U32 patch = hull.Const(other_ir, 5);
        // The phi goes to the front of the block and gets its type and one operand per predecessor
        // before the load uses it.
        Inst* const phi = &*merge->PrependNewInst(merge->begin(), Opcode::Phi);
        phi->SetFlags(Type::U32);
        phi->AddPhiOperand(entry, output);
        phi->AddPhiOperand(other, patch);
        IREmitter merge_ir{*merge};
        (void)merge_ir.LoadShared(32, false, U32{Value{phi}});
        hull.Run();
    };
    EXPECT_DEATH(build(), "accesses ambiguous attribute type");
}

} // namespace
} // namespace PassTest
