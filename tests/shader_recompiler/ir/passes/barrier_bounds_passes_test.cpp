/*
 * Checks two passes over compute shared memory by running them on small programs and reading back
 * the changed instructions, the extra LDS bytes and the printed lines. The bounds pass puts a
 * select in front of an address, so an access out of range goes to spare bytes behind the LDS. The
 * barrier pass makes an if around a barrier run for the whole group and uses the same kind of
 * redirect, plus a select on the phi operand, to keep the results of invocations that would have
 * skipped the body. Stdout is captured around each pass, since refusals and warnings can be seen
 * only there.
 */
#include <thread>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/barrier_bounds_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using namespace Shader::Optimization;
using AstNode = AbstractSyntaxNode;

// Counts occurrences, not lines: two on one line count twice. The search resumes one character
// after each hit, so overlapping matches count too.
size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// One row of the bounds table; lds, size and address are in bytes.
struct BoundsCase {
    const char* name;
    u32 lds;
    u32 size;
    // The address: an immediate, or the invocation index times 4 when 0xFFFFFFFF.
    u32 address;
    // Whether the load's address is expected to come from a select.
    bool guarded;
    // Whether the pass should also print how far the address can reach.
    bool beyond;
};

class Bounds : public ::testing::TestWithParam<BoundsCase> {};

// Emits a load at the tested address and stores its value at address 0, so the test can follow
// both the load's address and what its user receives.
TEST_P(Bounds, AccessesThatMayReachPastTheLdsGoToTheSpareDword) {
    const BoundsCase& test = GetParam();
    BoundsCompute c{64, test.lds};
    Block* const b = c.t.NewBlock();
    IREmitter ir{*b};
    const U32 address = test.address == 0xFFFFFFFF
                            ? U32{ir.IMul(ir.GetAttributeU32(Attribute::LocalInvocationIndex),
                                          ir.Imm32(4u))}
                            : ir.Imm32(test.address);
    const Value loaded = ir.LoadShared(static_cast<int>(test.size * 8), false, address);
    if (test.size == 2) {
        ir.WriteShared(16, loaded, ir.Imm32(0u));
    } else {
        ir.WriteShared(static_cast<int>(test.size * 8), loaded, ir.Imm32(0u));
    }
    c.AddBlock(b);
    c.t.Finish();
    testing::internal::CaptureStdout();
    SharedMemoryBoundsPass(c.t.program, c.runtime, c.profile);
    const std::string out = testing::internal::GetCapturedStdout();
    const Inst* load = nullptr;
    const Inst* write = nullptr;
    for (const Inst& inst : *b) {
        const Opcode op = inst.GetOpcode();
        // Relies on the shared load opcodes being numbered together from U16 to U64, as the shared
        // writes are. The program has one of each, so keeping the last match is enough.
        load = op >= Opcode::LoadSharedU16 && op <= Opcode::LoadSharedU64 ? &inst : load;
        write = op >= Opcode::WriteSharedU16 && op <= Opcode::WriteSharedU64 ? &inst : write;
    }
    ASSERT_NE(load, nullptr);
    ASSERT_NE(write, nullptr);
    if (!test.guarded) {
        // The dword at 252 ends at 252 + 4 = 256, exactly the LDS size, so its address must be
        // untouched and no bytes added.
        EXPECT_EQ(load->Arg(0), Value{address});
        EXPECT_EQ(c.t.info.extra_shared_bytes, 0u);
        return;
    }
    const Inst* const select = load->Arg(0).Inst();
    ASSERT_EQ(select->GetOpcode(), Opcode::SelectU32);
    // The redirect target is the LDS size rounded up to 8 bytes, so a qword there is aligned. For
    // 256 this is 263 / 8 * 8 = 256, the first byte past the LDS.
    EXPECT_EQ(select->Arg(2), Value{(test.lds + 7) / 8 * 8});
    const Inst* const in_range = select->Arg(0).Inst();
    EXPECT_EQ(in_range->GetOpcode(), Opcode::ULessThanEqual32);
    // Comparing with the size subtracted from the limit avoids an addition to the address that
    // could wrap. For a qword in 4096 bytes the highest good address is 4088, so 4092 is
    // redirected.
    EXPECT_EQ(in_range->Arg(1), Value{test.lds - test.size});
    // The load's users read 0 out of range, in the load's own width.
    const Inst* const stored = write->Arg(1).Inst();
    if (test.size == 2) {
        // The 16-bit value is selected as 32 bits and converted back.
        ASSERT_EQ(stored->GetOpcode(), Opcode::ConvertU16U32);
        EXPECT_EQ(stored->Arg(0).Inst()->GetOpcode(), Opcode::SelectU32);
    } else {
        EXPECT_EQ(stored->GetOpcode(), test.size == 8 ? Opcode::SelectU64 : Opcode::SelectU32);
    }
    // Padding up to the 8-byte boundary plus 8 spare bytes, enough for the widest access tested;
    // with the sizes used here that is 8.
    EXPECT_EQ(c.t.info.extra_shared_bytes, (test.lds + 7) / 8 * 8 + 8 - test.lds);
    if (test.beyond) {
        // The highest index is 63, so the last dword starts at 252 and ends at byte 256, past an
        // LDS of 128.
        EXPECT_NE(out.find("reach past it, up to byte " + std::to_string(256)),
                  std::string::npos)
            << out;
    }
}

// IndexTimesFourFits ends at 63 * 4 + 4 = 256, inside its LDS, yet still expects the check; the
// row with no guard has a constant address.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bounds,
    ::testing::Values(BoundsCase{"LastDword", 256, 4, 252, false, false},
                      BoundsCase{"AtTheEnd", 256, 4, 256, true, false},
                      BoundsCase{"IndexTimesFourFits", 256, 4, 0xFFFFFFFF, true, false},
                      BoundsCase{"IndexTimesFourReachesPast", 128, 4, 0xFFFFFFFF, true, true},
                      BoundsCase{"HalfPastTheEnd", 4096, 2, 5000, true, false},
                      BoundsCase{"QwordPastTheEnd", 4096, 8, 4092, true, false}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(BoundsGate, SmallOrDataShareAccessesAreLeftAlone) {
    BoundsCompute small{64, 4};
    Block* const b = small.t.NewBlock();
    IREmitter ir{*b};
    ir.WriteShared(32, ir.Imm32(1u), ir.GetAttributeU32(Attribute::LocalInvocationIndex));
    (void)ir.SharedAtomicIAdd(ir.GetAttributeU32(Attribute::LocalInvocationIndex), ir.Imm32(1u),
                              true);
    small.AddBlock(b);
    small.t.Finish();
    const auto before = OpcodesOf(*b);
    testing::internal::CaptureStdout();
    SharedMemoryBoundsPass(small.t.program, small.runtime, small.profile);
    // Runs again on the same program with a larger LDS. A select added by the first run would
    // still be there and raise the count below.
    small.runtime.hw_info.compute.lds_bytes = 4096;
    SharedMemoryBoundsPass(small.t.program, small.runtime, small.profile);
    (void)testing::internal::GetCapturedStdout();
    // The 4-byte shader is skipped; at 4096 bytes only the plain write is guarded.
    EXPECT_EQ(small.t.Count(Opcode::SelectU32), 1u);
    EXPECT_EQ(small.t.Count(Opcode::SharedAtomicIAdd32), 1u);
    EXPECT_EQ(SharedMemoryBoundsTag(0x1234, true), "_lba");
    EXPECT_EQ(SharedMemoryBoundsTag(0x1234, false), "");
}

TEST(BoundsGate, UpperBoundFollowsTheAddressArithmetic) {
    TestProgram t;
    Shader::RuntimeInfo runtime{};
    // 16 * 4 * 2 = 128 invocations, so the index is at most 127 and the y id at most 3.
    runtime.hw_info.compute.workgroup_size = {16, 4, 2};
    IREmitter ir{*t.NewBlock()};
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
    const U32 y = ir.GetAttributeU32(Attribute::LocalInvocationId, 1);
    const U32 unknown = ir.GetAttributeU32(Attribute::WorkgroupId, 0);
    EXPECT_EQ(UpperBound(index, runtime, 0), 127u);
    // 127 << 2 = 508; the next line gives 3 * 64 + 4 = 196.
    EXPECT_EQ(UpperBound(ir.ShiftLeftLogical(index, ir.Imm32(2u)), runtime, 0), 508u);
    EXPECT_EQ(UpperBound(ir.IAdd(ir.IMul(y, ir.Imm32(64u)), ir.Imm32(4u)), runtime, 0), 196u);
    // The mask bounds the result even though nothing is known about its other operand.
    EXPECT_EQ(UpperBound(ir.BitwiseAnd(unknown, ir.Imm32(255u)), runtime, 0), 255u);
    // The shift count is taken modulo 32, so 33 shifts by 1 and 127 becomes 63.
    EXPECT_EQ(UpperBound(ir.ShiftRightLogical(index, ir.Imm32(33u)), runtime, 0), 63u);
    // The largest 64-bit value stands for no known bound.
    EXPECT_EQ(UpperBound(ir.IAdd(unknown, ir.Imm32(1u)), runtime, 0), ~u64{0});
    U32 deep = index;
    // The sum could reach only 127 + 14 = 141, but a chain this long is not followed to its end
    // and counts as unbounded.
    for (int i = 0; i < 14; ++i) {
        deep = ir.IAdd(deep, ir.Imm32(1u));
    }
    EXPECT_EQ(UpperBound(deep, runtime, 0), ~u64{0});
}

// Eight compiling threads together print the no-room line exactly as often
// as its limit allows.
TEST(BoundsGate, LineLimitHoldsUnderEightThreads) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([] {
            for (int i = 0; i < 16; ++i) {
                // Each run has its own program, so the threads meet only inside the pass. The LDS
                // fills the profile's limit, and the 8 * 16 = 128 runs may print 8 lines between
                // them.
                BoundsCompute c{64, 32768};
                Block* const b = c.t.NewBlock();
                IREmitter ir{*b};
                ir.WriteShared(32, ir.Imm32(1u), ir.GetAttributeU32(Attribute::LocalInvocationIndex));
                c.AddBlock(b);
                c.t.Finish();
                SharedMemoryBoundsPass(c.t.program, c.runtime, c.profile);
            }
        });
    }
    // The threads must be done before the capture is read, or late lines would be missed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "leave no room for the bounds checks"), 8u);
}

TEST(UniformBarriers, AnIfAroundABarrierRunsForEveryInvocation) {
    BarrierIf s;
    s.Run();
    EXPECT_EQ(s.If().data.if_node.cond, Value{true});
    // The instruction keeps its address in operand 0, while WriteShared takes the value first.
    // Invocations that fail the old condition now run the store too, so they are sent to offset
    // 4096, just behind the LDS.
    const Inst* const address = s.body_write->Arg(0).Inst();
    ASSERT_EQ(address->GetOpcode(), Opcode::SelectU32);
    EXPECT_EQ(address->Arg(0), Value{s.cond});
    EXPECT_EQ(address->Arg(2), Value{4096u});
    // Those invocations now arrive through the body as well, so its phi operand must give them the
    // 7 they had before. The select has to sit in the body, because the operand belongs to that
    // edge.
    const Inst* const chosen = s.phi->Arg(0).Inst();
    ASSERT_EQ(chosen->GetOpcode(), Opcode::SelectU32);
    EXPECT_EQ(chosen->GetParent(), s.b[1]);
    EXPECT_EQ(chosen->Arg(2), Value{7u});
    EXPECT_EQ(s.c.t.info.extra_shared_bytes, 8u);
    EXPECT_EQ(UniformBarrierTag(0xF8FA9165, true), "_ub");
    EXPECT_EQ(UniformBarrierTag(0xF8FA9165, false), "");
    EXPECT_EQ(UniformBarrierTag(0x1234, true), "");
}

TEST(UniformBarriers, IfsThatCannotRunForEveryoneStayWithTheirReason) {
    struct Case {
        std::function<void(IREmitter&)> extra;
        bool third_edge;
        const char* reason;
    };
    // Running these for more invocations would change results: a buffer store has no spare place
    // here, and a used ballot depends on who takes part. The last case has a phi the pass does not
    // take apart.
    const Case cases[] = {
        {[](IREmitter& ir) { ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(1u), {}); },
         false, "StoreBufferU32"},
        {[](IREmitter& ir) {
             // Storing the low dword gives the ballot a user, unlike the unused one further down.
             ir.WriteShared(32, U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.Imm1(true))), 0)},
                            ir.Imm32(0u));
         },
         false, "Ballot"},
        {{}, true, "phi with 3 edges"},
    };
    for (const Case& test : cases) {
        BarrierIf s{test.extra, false, test.third_edge};
        const std::string out = s.Run();
        EXPECT_NE(s.If().data.if_node.cond, Value{true}) << test.reason;
        EXPECT_NE(out.find(std::string{"stays as it is: "} + test.reason), std::string::npos)
            << out;
        // A refused if must not leave LDS bytes reserved.
        EXPECT_EQ(s.c.t.info.extra_shared_bytes, 0u);
    }
    // An unused ballot is harmless.
    BarrierIf unused{[](IREmitter& ir) { (void)ir.Ballot(ir.Imm1(true)); }};
    unused.Run();
    EXPECT_EQ(unused.If().data.if_node.cond, Value{true});
    // A condition uniform in the group makes no candidate.
    BarrierIf uniform{{}, true};
    // Empty output means that not even a reason for staying is printed.
    EXPECT_EQ(uniform.Run(), "");
    EXPECT_NE(uniform.If().data.if_node.cond, Value{true});
}

} // namespace
} // namespace PassTest
