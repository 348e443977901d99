/*
 * Checks that RingAccessElimination turns the memory traffic between geometry pipeline stages into
 * attribute reads and writes. Stage owns a one-block program and its runtime info, and
 * GeometryStage adds the copy shader and output layout that a geometry program needs. A test emits
 * its accesses, calls Finish, runs the pass, and then inspects the attribute writes or follows the
 * operands of the last instruction.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;

// Setting slc and glc together makes an access count as a ring access here; a store with default
// flags is left in place.
BufferInstInfo RingFlags(u32 offset, bool idxen = false) {
    BufferInstInfo flags{};
    flags.offset = offset;
    flags.slc = 1;
    flags.glc = 1;
    flags.idxen = idxen ? 1 : 0;
    return flags;
}

struct Stage {
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    // The initialiser calls into t, so t has to stay declared before b.
    Block* b = t.NewBlock();
    explicit Stage(Shader::HwStage stage) {
        t.info.hw_stage = stage;
    }
    // Collects attribute and component of the writes in the stage's first block, in program order.
    // The written values are not compared.
    std::vector<std::pair<Attribute, u32>> Writes() const {
        std::vector<std::pair<Attribute, u32>> writes;
        for (const Inst& inst : *b) {
            if (inst.GetOpcode() == Opcode::SetAttribute) {
                writes.emplace_back(inst.Arg(0).Attribute(), inst.Arg(2).U32());
            }
        }
        return writes;
    }
};

TEST(RingAccessElimination, ExportRingStoresBecomeOutputWrites) {
    Stage es{Shader::HwStage::Export};
    es.runtime.hw_info.export_stage.value = 8;
    IREmitter ir{*es.b};
    const U32 value = ir.GetAttributeU32(Attribute::Param0, 0);
    // Sixteen bytes make one slot of four components. Byte 20 is dword 5, slot 1 component 1,
    // which is Param0; byte 4 is component 1 of slot 0, the position.
    for (const u32 offset : {20u, 4u}) {
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), value, RingFlags(offset));
    }
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), value, BufferInstInfo{});
    es.t.Finish();
    RingAccessElimination(es.t.program, es.runtime);
    EXPECT_EQ(es.Writes(), (std::vector<std::pair<Attribute, u32>>{{Attribute::Param0, 1},
                                                                   {Attribute::Position0, 1}}));
    // A store that is no ring access stays.
    EXPECT_EQ(es.t.Count(Opcode::StoreBufferU32), 1u);
}

TEST(RingAccessElimination, LocalStageLdsWritesBecomeParameters) {
    Stage ls{Shader::HwStage::Local};
    IREmitter ir{*ls.b};
    // Byte 28 is dword 7, component 3 of Param1. The upper half goes to byte 32, so this one write
    // crosses into component 0 of Param2.
    ir.WriteShared(64, ir.Imm64(u64{0x3F8000003F800000}), ir.Imm32(28u));
    ls.t.Finish();
    RingAccessElimination(ls.t.program, ls.runtime);
    EXPECT_EQ(ls.Writes(), (std::vector<std::pair<Attribute, u32>>{{Attribute::Param1, 3},
                                                                   {Attribute::Param2, 0}}));
    EXPECT_EQ(ls.t.Count(Opcode::WriteSharedU64), 0u);
}

// s_mov_b32 vcc_hi, 0x400 then s_endpgm: a copy shader that copies nothing.
const std::vector<u32> kEmptyCopyShader{0xBEEB03FF, 0x400, 0xBF810000};

struct GeometryStage : Stage {
    GeometryStage() : Stage{Shader::HwStage::Geometry} {
        Stage& gs = *this;
        // The pass receives a bare address, so the words live in a namespace-scope vector that
        // outlasts every stage object. The length is given in dwords.
        gs.runtime.hw_info.geometry.vs_copy = reinterpret_cast<VAddr>(kEmptyCopyShader.data());
    gs.runtime.hw_info.geometry.vs_copy_dwords = kEmptyCopyShader.size();
    gs.runtime.hw_info.geometry.output_vertices = 4;
        gs.runtime.hw_info.geometry.out_vertex_data_size = 4;
    }
};

TEST(RingAccessElimination, GeometryRingReadsBecomeInputReads) {
    GeometryStage gs;
    IREmitter ir{*gs.b};
    // The scalar offset 1280 is 5 × 256, which selects dword 5: slot 1 component 1, or Param0. The
    // offset 8 is 2 × 4 and selects input vertex 2.
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u), ir.Imm32(1280u));
    const Value loaded = ir.LoadBufferU32(1, ir.Imm32(0u), address, RingFlags(0));
    ir.SetAttribute(Attribute::Param5, ir.BitCast<F32, U32>(U32{loaded}), 0);
    gs.t.Finish();
    RingAccessElimination(gs.t.program, gs.runtime);
    // Walks from the attribute write, which must be the block's last instruction, through the
    // test's own cast to the value that replaced the load.
    const Inst* const cast = gs.b->back().Arg(1).Inst()->Arg(0).Inst();
    ASSERT_EQ(cast->GetOpcode(), Opcode::BitCastU32F32);
    const Inst* const read = cast->Arg(0).Inst();
    ASSERT_EQ(read->GetOpcode(), Opcode::GetAttribute);
    EXPECT_EQ(read->Arg(0).Attribute(), Attribute::Param0);
    EXPECT_EQ(read->Arg(1), Value{1u});
    EXPECT_EQ(read->Arg(2), Value{2u});
}

using RingAccessEliminationDeathTest = ::testing::Test;

// With fewer than two copied slots the spacing is 0: a ring store cannot be
// placed, and the translation stops instead of dividing by zero.
TEST(RingAccessEliminationDeathTest, AGeometryStoreWithoutAVertexLayoutIsRefused) {
    GeometryStage gs;
    IREmitter ir{*gs.b};
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(1u), RingFlags(64));
    gs.t.Finish();
    // The pass runs in a child process, which has to die with this text in its error output.
    // AssertsThrow is not used here, so the failure ends the process instead of throwing.
    EXPECT_DEATH(RingAccessElimination(gs.t.program, gs.runtime), "without a vertex layout");
}

} // namespace
} // namespace PassTest
