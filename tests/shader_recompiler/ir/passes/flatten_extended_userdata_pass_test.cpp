// Resource-table flattening: walkers generated for seeded random table
// chains in the stand-in host's guest memory fill the flattened buffer as a
// direct evaluation of the same IR does.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_folder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/srt_walk_plan.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/passes/walker_test_support.h"

namespace {

using namespace PassTest;
using Shader::Optimization::FlattenExtendedUserdataPass;
using Shader::Optimization::GetFlatbufOffset;
using PassTest::Evaluator;

// A power of two, so that masking with kTableDwords - 1 keeps an index within 0 to 63.
constexpr u32 kTableDwords = 64;

// Builds random offset expressions over the given leaves, using every
// operation a walker can compute, with counts of 32 among them.
class ExpressionMaker {
public:
    // The emitter and generator are held by reference and must outlive the maker. Sharing the
    // generator makes the expressions part of the seed's one random sequence. The leaves must not
    // be empty, since Make picks from them.
    ExpressionMaker(IREmitter& ir, std::mt19937& rng, std::vector<U32> leaves)
        : ir{ir}, rng{rng}, leaves{std::move(leaves)} {}

    // A dword index inside a table.
    U32 Offset() {
        // The expression can take any 32-bit value; the mask brings it into the table, so a read
        // never leaves the guest allocation.
        return ir.BitwiseAnd(Make(3), ir.Imm32(kTableDwords - 1));
    }

    // Builds a tree by recursion that is at most `depth` operations deep along the operands it
    // draws. A quarter of the calls stop early at a leaf, so shapes vary and the same leaf can
    // appear several times.
    U32 Make(int depth) {
        if (depth == 0 || Pick(4) == 0) {
            return leaves[Pick(static_cast<u32>(leaves.size()))];
        }
        const auto operand = [&] { return Make(depth - 1); };
        // Immediates are tried on both sides because order matters for some operations: a
        // subtraction needs the cases x - 5 and 5 - x.
        const auto either = [&](auto&& op) {
            // One side may be an immediate, never both.
            switch (Pick(3)) {
            case 0:
                return op(operand(), Imm());
            case 1:
                return op(Imm(), operand());
            default:
                return op(operand(), operand());
            }
        };
        // Values 9 and 10 select a shift and 11 and 12 a field extract, so these two get twice the
        // share of the other operations.
        switch (Pick(13)) {
        case 0:
            return either([&](U32 a, U32 b) { return U32{ir.IAdd(a, b)}; });
        case 1:
            return either([&](U32 a, U32 b) { return U32{ir.ISub(a, b)}; });
        case 2:
            return either([&](U32 a, U32 b) { return U32{ir.IMul(a, b)}; });
        case 3:
            return either([&](U32 a, U32 b) { return U32{ir.BitwiseAnd(a, b)}; });
        case 4:
            return either([&](U32 a, U32 b) { return U32{ir.BitwiseOr(a, b)}; });
        case 5:
            return either([&](U32 a, U32 b) { return U32{ir.BitwiseXor(a, b)}; });
        case 6:
            return either([&](U32 a, U32 b) { return ir.UMin(a, b); });
        case 7:
            return either([&](U32 a, U32 b) { return ir.UMax(a, b); });
        case 8:
            return U32{ir.BitwiseNot(operand())};
        case 9:
        case 10: {
            const bool left = Pick(2) == 0;
            const auto shift = [&](U32 base, U32 count) {
                return U32{left ? ir.ShiftLeftLogical(base, count)
                                : ir.ShiftRightLogical(base, count)};
            };
            // Three forms: a computed base with a constant count, a constant base with a computed
            // count, and both computed. The count is within 0 to 31 in all of them.
            switch (Pick(3)) {
            case 0:
                return shift(operand(), ir.Imm32(Pick(32)));
            case 1:
                return shift(Imm(), Count(operand()));
            default:
                return shift(operand(), Count(operand()));
            }
        }
        default: {
            const U32 base = Pick(4) == 0 ? Imm() : operand();
            const U32 offset = Pick(2) == 0 ? ir.Imm32(Pick(8)) : Count(operand());
            // The count is never 0. A constant one is 32 a third of the time and otherwise 1 to
            // 31; a computed one is 0 to 31 plus 1, so 32 is reached that way too.
            const U32 count = Pick(2) == 0 ? ir.Imm32(Pick(3) == 0 ? 32 : 1 + Pick(31))
                                           : U32{ir.IAdd(Count(operand()), ir.Imm32(1u))};
            return ir.BitFieldExtract(base, offset, count, false);
        }
        }
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, as 0 would wrap the upper bound to the
    // largest u32.
    u32 Pick(u32 n) {
        return std::uniform_int_distribution<u32>{0, n - 1}(rng);
    }
    U32 Imm() {
        return ir.Imm32(static_cast<u32>(rng()));
    }
    // Limits a computed count or bit offset to 0 to 31.
    U32 Count(U32 value) {
        return ir.BitwiseAnd(value, ir.Imm32(31u));
    }

    IREmitter& ir;
    std::mt19937& rng;
    std::vector<U32> leaves;
};

class FlattenTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test allocates tables
        // without guest memory.
        ASSERT_TRUE(UseGuestMemory());
    }

    // A table of random dwords in guest memory.
    u64 NewTable(std::mt19937& rng) {
        const u64 address = Host::AllocateGuest(kTableDwords * 4, 256);
        EXPECT_NE(address, 0u);
        // Guest addresses are not host pointers: the words are written through the host's backing
        // of that memory, while the guest address is what the shader sees.
        auto* words = reinterpret_cast<u32*>(Host::BackingPointer(address));
        for (u32 i = 0; i < kTableDwords; ++i) {
            words[i] = static_cast<u32>(rng());
        }
        return address;
    }
    // Stores a pointer to `target` in two consecutive dwords, low half first. For target
    // 0x1234567800 they are 0x34567800 and 0xABCD0012. `dword` + 1 must still lie inside the
    // table.
    static void Link(u64 table, u32 dword, u64 target) {
        auto* words = reinterpret_cast<u32*>(Host::BackingPointer(table));
        words[dword] = static_cast<u32>(target);
        // High bits above the 48-bit address fall away, as a stride would.
        words[dword + 1] = static_cast<u32>(target >> 32) | 0xABCD0000u;
    }
};

TEST_F(FlattenTest, RandomChainsFillTheFlatBufferAsTheShaderReadsThem) {
    // Each seed determines the user data, the table contents and the IR, so the traced seed is
    // enough to repeat a failure.
    for (u32 seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng{seed};
        TestProgram t;
        std::array<u32, 16> ud{};
        for (u32& word : ud) {
            word = static_cast<u32>(rng());
        }
        const u64 root = NewTable(rng);
        // Set after the random fill, which would otherwise overwrite the root's address.
        ud[2] = static_cast<u32>(root);
        ud[3] = static_cast<u32>(root >> 32);
        const u64 child = NewTable(rng);
        const u64 grandchild = NewTable(rng);
        // The chain is root dwords 10 and 11 to the child, then child dwords 20 and 21 to the
        // grandchild. The loads below that fetch these pairs must use the same numbers.
        Link(root, 10, child);
        Link(child, 20, grandchild);

        IREmitter ir{*t.NewBlock()};
        const auto table = [&](U32 lo, U32 hi) { return ir.CompositeConstruct(lo, hi); };
        const Value root_base = table(ir.GetUserData(static_cast<ScalarReg>(2)), ir.GetUserData(static_cast<ScalarReg>(3)));
        std::vector<Value> loads;
        std::vector<U32> leaves{ir.GetUserData(static_cast<ScalarReg>(4)), ir.GetUserData(static_cast<ScalarReg>(5))};
        // Immediate loads from the root, some read twice.
        for (u32 i = 0; i < 4; ++i) {
            // Four draws from indices 0 to 7 often repeat. They stay below the link at 10, so
            // these leaves are plain random data.
            const U32 load = ir.ReadConst(root_base, ir.Imm32(static_cast<u32>(rng() % 8)));
            loads.push_back(load);
            leaves.push_back(load);
        }
        const Value child_base = table(ir.ReadConst(root_base, ir.Imm32(10u)),
                                       ir.ReadConst(root_base, ir.Imm32(11u)));
        ExpressionMaker maker{ir, rng, leaves};
        for (u32 i = 0; i < 6; ++i) {
            // Even rounds read a constant index from 30 to 59, odd rounds a computed one that
            // depends on user data and on root loads. The walker must therefore finish the root
            // loads before it can address these.
            loads.push_back(ir.ReadConst(child_base, i % 2 == 0 ? ir.Imm32(static_cast<u32>(
                                                                       30 + rng() % 30))
                                                                : maker.Offset()));
        }
        // The grandchild's address is itself loaded from the child, so its reads are three tables
        // deep.
        const Value grand_base = table(ir.ReadConst(child_base, ir.Imm32(20u)),
                                       ir.ReadConst(child_base, ir.Imm32(21u)));
        for (u32 i = 0; i < 4; ++i) {
            loads.push_back(ir.ReadConst(grand_base, maker.Offset()));
        }
        t.Finish();
        // Must be set before the pass, because the flattened buffer is already filled when the
        // pass returns.
        t.info.ud_words = ud;
        FlattenExtendedUserdataPass(t.program);

        ASSERT_NE(t.info.srt_state.walker_func, nullptr);
        // Computes the loads directly from the IR with the same user data, independently of the
        // generated walker.
        Evaluator eval{ud};
        for (const Value& load : loads) {
            const u16 slot = GetFlatbufOffset(load.Inst());
            // Slots 0 to 15 hold the user data words, so the first flattened load gets slot 16. A
            // load that received no slot would report 0 and fail here.
            ASSERT_GE(slot, 16u);
            ASSERT_LT(slot, t.info.flat_buf.size());
            EXPECT_EQ(t.info.flat_buf[slot], eval.Eval(load)) << "slot " << slot;
        }
        EXPECT_TRUE(Shader::Optimization::IsWalkerCode(
            reinterpret_cast<const u8*>(t.info.srt_state.walker_func),
            t.info.srt_state.walker_code_size));
        // The stored plan generates the same walker again.
        Shader::PersistentSrtInfo again;
        ASSERT_TRUE(Shader::GenerateStoredSrtWalker(t.info.srt_walk_plan, again));
        // The same address, not merely equal code, shows that the walker was reused.
        EXPECT_EQ(again.walker_func, t.info.srt_state.walker_func);
        EXPECT_EQ(again.walker_code_size, t.info.srt_state.walker_code_size);
        EXPECT_EQ(again.flat_dwords, t.info.srt_state.flat_dwords);
    }
}

TEST_F(FlattenTest, EqualLoadsShareASlotAndShadersShareAWalker) {
    std::mt19937 rng{7};
    const u64 root = NewTable(rng);
    std::array<u32, 16> ud{};
    ud[0] = static_cast<u32>(root);
    ud[1] = static_cast<u32>(root >> 32);
    // Builds a shader with two equal loads and a third whose index comes from the first, then
    // returns all three so that their slots can be looked up.
    const auto build = [&](TestProgram& t, u32 count_imm) {
        IREmitter ir{*t.NewBlock()};
        const Value base = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(0)),
                                                 ir.GetUserData(static_cast<ScalarReg>(1)));
        const U32 a = ir.ReadConst(base, ir.Imm32(5u));
        const U32 b = ir.ReadConst(base, ir.Imm32(5u));
        // A 32-bit field keeps every bit.
        const U32 c = ir.ReadConst(
            base, ir.BitwiseAnd(ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(count_imm), false),
                                ir.Imm32(kTableDwords - 1)));
        t.Finish();
        t.info.ud_words = ud;
        FlattenExtendedUserdataPass(t.program);
        return std::array<Value, 3>{a, b, c};
    };
    TestProgram first;
    // With a count of 32 the extract returns its input, so the third load's index is words[5] &
    // 63. A field mask that came out as 0 would make it read dword 0 instead.
    const auto [a, b, c] = build(first, 32);
    EXPECT_EQ(GetFlatbufOffset(a.Inst()), 16u);
    // Equal base and index mean one slot, although the IR has two separate loads.
    EXPECT_EQ(GetFlatbufOffset(b.Inst()), 16u);
    const auto* words = reinterpret_cast<const u32*>(Host::BackingPointer(root));
    EXPECT_EQ(first.info.flat_buf[16], words[5]);
    EXPECT_EQ(first.info.flat_buf[GetFlatbufOffset(c.Inst())], words[words[5] & 63]);

    // Taken after the first shader, so that an unchanged value shows the second one added no
    // walker code.
    const std::size_t used = Shader::Optimization::SrtCodeUsed();
    TestProgram second;
    build(second, 32);
    EXPECT_EQ(second.info.srt_state.walker_func, first.info.srt_state.walker_func);
    EXPECT_EQ(Shader::Optimization::SrtCodeUsed(), used);
}

// Child side of the dump test: two shaders with identical walkers.
bool SharedWalkersDumpAlike() {
    const ::Test::TempFolder root{"srt_dump"};
    // Sends the dump directory into the temporary folder, and has to happen before the pass writes
    // there.
    Common::FS::InitUserPaths(root.Path());
    // Has to be set before the first pass in this process, since the switch is not read again
    // later.
    setenv("QUARN_DUMP_SHADERS", "1", 1);
    std::array<u32, 16> ud{};
    const auto dump = [&](u64 hash) {
        TestProgram t;
        t.info.program_hash = hash;
        t.info.hw_stage = Shader::HwStage::Compute;
        IREmitter ir{*t.NewBlock()};
        const Value base = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(6)),
                                                 ir.GetUserData(static_cast<ScalarReg>(7)));
        [[maybe_unused]] const U32 load = ir.ReadConst(base, ir.Imm32(3u));
        t.Finish();
        t.info.ud_words = ud;
        FlattenExtendedUserdataPass(t.program);
        // The hash is padded to 18 characters with its prefix, so 0x1111 gives
        // cs_0x0000000000001111.srtprogram.txt. If the file is absent the returned text is empty
        // and the comparison below fails.
        std::ifstream file{Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps" /
                           fmt::format("cs_{:#018x}.srtprogram.txt", hash)};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    const std::string first = dump(0x1111);
    // The first dump is checked for a complete program, from the opening push to the final ret, so
    // two empty or cut-off files cannot pass as equal. The second shader reuses the walker but
    // must still get the full text under its own hash.
    return first.starts_with("push rdi\n") && first.ends_with("ret\n") && first == dump(0x2222);
}

TEST_F(FlattenTest, SharedWalkersDumpTheSameInstructions) {
    // The dump switch is read once: the child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 for success. The empty pattern accepts any error
    // output.
    EXPECT_EXIT(std::exit(SharedWalkersDumpAlike() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(FlattenTest, AShaderWithoutChainsGetsNoWalker) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    // The low half of the base comes from a lane read rather than straight from user data or a
    // table load, so the walker has no chain to follow.
    const U32 lane = ir.ReadFirstLane(ir.GetUserData(static_cast<ScalarReg>(0)), ir.Imm1(true));
    const Value load = ir.ReadConst(ir.CompositeConstruct(lane, ir.GetUserData(static_cast<ScalarReg>(1))),
                                    ir.Imm32(0u));
    t.Finish();
    std::array<u32, 16> ud{};
    // Marks the last user data word, to show that all 16 are copied even when there is no walker.
    ud[15] = 0x55;
    t.info.ud_words = ud;
    FlattenExtendedUserdataPass(t.program);
    EXPECT_EQ(t.info.srt_state.walker_func, nullptr);
    EXPECT_EQ(t.info.srt_state.flat_dwords, 16u);
    // Slot 0 is what a load without a place in the buffer reports.
    EXPECT_EQ(GetFlatbufOffset(load.Inst()), 0u);
    ASSERT_EQ(t.info.flat_buf.size(), 16u);
    EXPECT_EQ(t.info.flat_buf[15], 0x55u);
}

} // namespace
