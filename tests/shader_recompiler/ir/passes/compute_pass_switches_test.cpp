#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/barrier_bounds_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory_fixture.h"

// The compute passes' switches away from their defaults. Each is read once
// per process, so they are all set together before anything reads them, in
// the one process of this case, and each one's effect is checked on a
// program of its own.
namespace PassTest {
namespace {

using namespace Shader::Optimization;

// Listed for multi-wave barriers by the switch; the default list's last
// entry is not.
constexpr u64 kMultiWave = 0x5EED0001;
// Listed for multi-wave barriers, and its ifs around a guest barrier count
// as uniform.
constexpr u64 kRegions = 0x5EED0002;
// In the default region list only: listed for multi-wave barriers here, but
// its ifs around a guest barrier are divergent again.
constexpr u64 kDefaultRegions = 0x1C957B01;
constexpr u64 kDefaultMultiWave = 0xAEC539F0;
constexpr u64 kBounded = 0x5EED0003;

constexpr std::pair<const char*, const char*> kSwitches[] = {
    {"QUARN_LDS_BARRIERS_MULTIWAVE", "5eed0001,5eed0002,1c957b01"},
    {"QUARN_LDS_BARRIER_REGIONS", "5eed0002"},
    // Site 0 of each shader is skipped.
    {"QUARN_LDS_BARRIER_SITES", "1-3"},
    {"QUARN_LOG_LDS", "1"},
    {"QUARN_WAVE_BUFFER_BARRIERS", "1"},
    {"QUARN_WAVE64_ALL_BALLOTS", "1"},
    {"QUARN_LDS_BOUNDS", "5eed0003"},
    {"QUARN_DIVERGENT_BARRIERS", "all"},
    {"QUARN_DIRECT_MEMORY_ACCESS", "1"},
};

// The multi-wave program of the barrier pass's own cases: a block that
// writes and reads LDS, then an if on the local id whose body writes and
// reads LDS and may hold a guest barrier.
struct MultiWaveCase {
    const char* name;
    u64 hash;
    bool body_barrier;
    // Barriers the pass adds to the first block, the if's body and its merge.
    std::array<long, 3> added;
    std::string log;
};

std::string ShaderLine(u64 hash, u32 barriers, const char* pass) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "LDS shader %016llx: group 128x1x1 (128 threads), 256 bytes shared, 4 LDS ops, "
                  "%u barriers in the shader, subgroup 8, pass %s\n",
                  static_cast<unsigned long long>(hash), barriers, pass);
    return line;
}

void CheckMultiWave(const MultiWaveCase& test) {
    SCOPED_TRACE(test.name);
    SharedMemoryCompute c{128, 256, 8};
    c.t.info.program_hash = test.hash;
    std::vector<Block*> b = c.t.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[2]);
    IREmitter entry{*b[0]};
    const U1 cond = ConditionOn(entry, Source::LocalId);
    WriteThenRead(entry);
    IREmitter body{*b[1]};
    if (test.body_barrier) {
        body.Barrier();
    }
    WriteThenRead(body);
    IREmitter merge{*b[2]};
    merge.SetAttribute(Attribute::Param0, merge.Imm32(1.0f), 0);
    c.AddBlock(b[0]);
    c.AddIf(cond, b[1], b[2]);
    c.AddBlock(b[1]);
    c.AddEndIf(b[2]);
    c.AddBlock(b[2]);
    c.Finish();
    const std::array<long, 3> before{BarriersIn(*b[0]), BarriersIn(*b[1]), BarriersIn(*b[2])};
    testing::internal::CaptureStdout();
    SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), test.log);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(BarriersIn(*b[i]) - before[i], test.added[i]) << "block " << i;
    }
}

// A group of one wave on narrower subgroups: a buffer store followed by a
// load of the same binding is ordered by a buffer barrier.
void CheckWaveBufferBarrier() {
    SharedMemoryCompute c{64, 0, 8};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    ir.StoreBufferU32(1, ir.Imm32(1u), ir.Imm32(0u), ir.Imm32(5u), {});
    const U32 loaded{ir.LoadBufferU32(1, ir.Imm32(1u), ir.Imm32(4u), {})};
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(loaded), 0);
    c.AddBlock(b);
    c.Finish();
    testing::internal::CaptureStdout();
    SharedMemoryBarrierPass(c.t.program, c.runtime, c.profile);
    // No LDS: nothing is logged.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(OpcodesOf(*b),
              (std::vector<Opcode>{Opcode::StoreBufferU32, Opcode::Barrier, Opcode::LoadBufferU32,
                                   Opcode::BitCastF32U32, Opcode::SetAttribute}));
    EXPECT_EQ(std::next(b->begin())->Flags<u32>(), 1u);
}

// A ballot that no unpack reads is lowered to the whole guest wave as well.
void CheckAllBallots() {
    SharedMemoryCompute c{128, 0, 32};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    const U32 lowest = ir.BallotFindLsb(ir.Ballot(ir.GetAttributeU1(Attribute::IsFrontFace)));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(lowest), 0);
    c.AddBlock(b);
    c.Finish();
    LowerWave64BallotPass(c.t.program, c.runtime, c.profile);
    EXPECT_EQ(c.t.Count(Opcode::Barrier), 2u);
    // One scratch dword for each of the group's four host subgroups.
    EXPECT_EQ(c.t.info.extra_shared_bytes, 16u);
    const Inst* const find = lowest.Inst();
    ASSERT_EQ(find->GetOpcode(), Opcode::BallotFindLsb);
    EXPECT_EQ(find->Arg(0).Inst()->GetOpcode(), Opcode::PackUint2x32);
}

// Only the listed shader has its LDS accesses checked.
void CheckListedBounds() {
    EXPECT_EQ(SharedMemoryBoundsTag(kBounded, true), "_lb1");
    EXPECT_EQ(SharedMemoryBoundsTag(0x1234, true), "");
    EXPECT_EQ(SharedMemoryBoundsTag(kDefaultRegions, true), "");
    for (const auto& [hash, guarded] : {std::pair{kBounded, true}, std::pair{u64{0x1234}, false}}) {
        SCOPED_TRACE(hash);
        BoundsCompute c{64, 128, hash};
        Block* const b = c.t.NewBlock();
        IREmitter ir{*b};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
        const U32 address{ir.IMul(index, ir.Imm32(4u))};
        ir.WriteShared(32, ir.Imm32(1u), address);
        c.AddBlock(b);
        c.t.Finish();
        testing::internal::CaptureStdout();
        SharedMemoryBoundsPass(c.t.program, c.runtime, c.profile);
        const std::string out = testing::internal::GetCapturedStdout();
        const Inst& write = *std::prev(b->end());
        ASSERT_EQ(write.GetOpcode(), Opcode::WriteSharedU32);
        if (guarded) {
            ASSERT_FALSE(write.Arg(0).IsImmediate());
            EXPECT_EQ(write.Arg(0).Inst()->GetOpcode(), Opcode::SelectU32);
            EXPECT_NE(out.find("reach past it"), std::string::npos) << out;
        } else {
            EXPECT_EQ(write.Arg(0), Value{address});
            EXPECT_EQ(out, "");
        }
    }
}

// Every compute shader's ifs around a group barrier run for every
// invocation, not only the one shader of the Intel default.
void CheckDivergentBarriersEverywhere() {
    EXPECT_EQ(UniformBarrierModeFor(false), 2u);
    EXPECT_EQ(UniformBarrierTag(0x1234, true), "_uba");
    EXPECT_EQ(UniformBarrierTag(0x1234, false), "");
    BarrierIf s;
    s.c.t.info.program_hash = 0x1234;
    const std::string out = s.Run();
    EXPECT_EQ(s.If().data.if_node.cond, Value{true});
    EXPECT_EQ(out, "GPU: cs 0x1234: 1 if(s) with a group barrier run by every invocation (writes "
                   "of the others go aside), 0 left as they are (QUARN_DIVERGENT_BARRIERS)\n");
}

// Constant reads without a recorded offset read guest memory directly.
void CheckDirectMemoryAccess() {
    TestProgram t;
    t.info.program_hash = 0x5EED0004;
    Block* const b = t.NewBlock();
    IREmitter ir{*b};
    b->PrependNewInst(b->end(), Opcode::ReadConst,
                      {ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)), ir.Imm32(0u)}, 0);
    t.Finish();
    testing::internal::CaptureStderr();
    CollectShaderInfoPass(t.program, Shader::Profile{});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Enabling DMA for shader 0x5eed0004"), std::string::npos) << log;
    EXPECT_EQ(t.info.direct_memory, 1u);
    EXPECT_EQ(t.info.readconst_variants, 3u);
    ASSERT_EQ(t.info.buffers.size(), 3u);
    EXPECT_EQ(t.info.buffers[0].binding_kind, Shader::BufferType::Flatbuf);
    EXPECT_EQ(t.info.buffers[1].binding_kind, Shader::BufferType::BdaPagetable);
    EXPECT_EQ(t.info.buffers[2].binding_kind, Shader::BufferType::FaultBuffer);
}

TEST(ComputePassSwitches, EachSwitchChangesItsPass) {
    for (const auto& [name, value] : kSwitches) {
        ASSERT_EQ(setenv(name, value, 1), 0);
    }
    EXPECT_TRUE(MultiwaveLdsBarriers(kMultiWave));
    EXPECT_FALSE(MultiwaveLdsBarriers(kDefaultMultiWave));

    const std::string skip0 = "LDS barrier site 0: block $0 skipped\n";
    const MultiWaveCase cases[] = {
        {"listed", kMultiWave, false, {0, 0, 1},
         ShaderLine(kMultiWave, 0, "inserts multi-wave barriers") + skip0 +
             "LDS barrier site 1: block $2 inserted\n"},
        {"listed with regions", kRegions, true, {0, 2, 0},
         ShaderLine(kRegions, 1, "inserts multi-wave barriers") + skip0 +
             "LDS barrier site 1: block $1 inserted\n"},
        {"no longer with regions", kDefaultRegions, true, {0, 0, 1},
         ShaderLine(kDefaultRegions, 1, "inserts multi-wave barriers") + skip0 +
             "LDS barrier site 1: block $2 inserted\n"},
        {"no longer listed", kDefaultMultiWave, false, {0, 0, 0},
         ShaderLine(kDefaultMultiWave, 0, "skipped")},
    };
    for (const MultiWaveCase& test : cases) {
        CheckMultiWave(test);
    }
    CheckWaveBufferBarrier();
    CheckAllBallots();
    CheckListedBounds();
    CheckDivergentBarriersEverywhere();
    CheckDirectMemoryAccess();
}

} // namespace
} // namespace PassTest
