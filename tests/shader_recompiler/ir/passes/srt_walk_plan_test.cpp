// Stored walker plans: what decodes generates a walker that keeps to the
// user data, the guest tables and its own flattened slots; anything else is
// refused without generating code.

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/srt_walk_plan.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"

namespace Shader {
namespace {

using Kind = SrtExpr::Kind;
using Bytes = std::vector<u8>;

SrtExpr Imm(u32 value) {
    return {.kind = Kind::Imm, .value = value};
}
SrtExpr Leaf(Kind kind, u32 value) {
    return {.kind = kind, .value = value};
}
SrtExpr Op(Kind kind, std::vector<SrtExpr> args) {
    return {.kind = kind, .args = std::move(args)};
}

// A root table at user data 2 with a dword at 1 (slot 16) and a dword at
// ((slot 16 & 7) << 1) (slot 17) whose qword names a second table; that one
// copies its dword (user data 4 - slot 17) | 1 into slot 18.
SrtWalkPlan ChainPlan() {
    SrtWalkPlan plan;
    SrtRoot& root = plan.roots.emplace_back(SrtRoot{.user_data = 2});
    root.table.loads.push_back(SrtLoad{.offset = Imm(1)});
    SrtLoad& pointer = root.table.loads.emplace_back(SrtLoad{
        .offset = Op(Kind::ShiftLeft, {Op(Kind::And, {Leaf(Kind::Slot, 16), Imm(7)}), Imm(1)})});
    pointer.table = std::make_unique<SrtTable>();
    pointer.table->loads.push_back(SrtLoad{
        .offset = Op(Kind::Or, {Op(Kind::Sub, {Leaf(Kind::UserData, 4), Leaf(Kind::Slot, 17)}),
                                Imm(1)})});
    return plan;
}

TEST(SrtWalkPlan, AStoredPlanWalksAsTheGeneratedOne) {
    // The tables live in this process: dword 1 of the root says 3, so the
    // second table's address is the qword at dwords 6-7.
    std::vector<u32> second(64);
    std::vector<u32> root(16);
    root[1] = 3;
    const auto second_address = reinterpret_cast<u64>(second.data());
    root[6] = static_cast<u32>(second_address);
    root[7] = static_cast<u32>(second_address >> 32);
    // slot 17 holds root[6]; user data 4 minus it, or 1, picks dword 9.
    std::array<u32, 16> user_data{};
    const auto root_address = reinterpret_cast<u64>(root.data());
    user_data[2] = static_cast<u32>(root_address);
    user_data[3] = static_cast<u32>(root_address >> 32);
    user_data[4] = root[6] + 8;
    second[9] = 0xABCD0009;

    const Bytes stored = EncodeSrtWalkPlan(ChainPlan());
    PersistentSrtInfo srt;
    ASSERT_TRUE(GenerateStoredSrtWalker(stored, srt));
    EXPECT_EQ(srt.flat_dwords, 19u);
    EXPECT_TRUE(Optimization::IsWalkerCode(reinterpret_cast<const u8*>(srt.walker_func),
                                           srt.walker_code_size));
    std::vector<u32> flat(srt.flat_dwords);
    std::memcpy(flat.data(), user_data.data(), sizeof(user_data));
    srt.walker_func(user_data.data(), flat.data());
    EXPECT_EQ(flat[16], 3u);
    EXPECT_EQ(flat[17], root[6]);
    EXPECT_EQ(flat[18], 0xABCD0009u);

    PersistentSrtInfo generated;
    GenerateSrtWalker(ChainPlan(), generated);
    EXPECT_EQ(generated.walker_func, srt.walker_func);
}

TEST(SrtWalkPlan, PlansOutsideTheirBoundsAreRefused) {
    const auto encoded = [](auto&& change) {
        SrtWalkPlan plan = ChainPlan();
        change(plan);
        return EncodeSrtWalkPlan(plan);
    };
    const auto nest = [](int depth) {
        SrtExpr e = Leaf(Kind::UserData, 0);
        for (int i = 0; i < depth; ++i) {
            e = Op(Kind::Not, {std::move(e)});
        }
        return e;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"a slot read before it is filled",
         encoded([](SrtWalkPlan& p) { p.roots[0].table.loads[0].offset = Leaf(Kind::Slot, 16); })},
        {"a slot past every filled one",
         encoded([](SrtWalkPlan& p) {
             p.roots[0].table.loads[1].table->loads[0].offset = Leaf(Kind::Slot, 19);
         })},
        {"a user-data dword read as a slot",
         encoded([](SrtWalkPlan& p) { p.roots[0].table.loads[0].offset = Leaf(Kind::Slot, 3); })},
        {"user data past the sixteen dwords",
         encoded([](SrtWalkPlan& p) {
             p.roots[0].table.loads[0].offset = Leaf(Kind::UserData, 16);
         })},
        {"a root pair past the user data", encoded([](SrtWalkPlan& p) { p.roots[0].user_data = 15; })},
        {"a table offset past a displacement",
         encoded([](SrtWalkPlan& p) { p.roots[0].table.loads[0].offset = Imm(0x20000000); })},
        {"an expression nested too deep",
         encoded([&](SrtWalkPlan& p) { p.roots[0].table.loads[0].offset = nest(40); })},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(DecodeSrtWalkPlan(c.bytes).has_value()) << c.name;
    }
    const Bytes good = EncodeSrtWalkPlan(ChainPlan());
    ASSERT_TRUE(DecodeSrtWalkPlan(good).has_value());
    for (std::size_t size = 0; size < good.size(); ++size) {
        EXPECT_FALSE(DecodeSrtWalkPlan({good.data(), size}).has_value()) << "cut at " << size;
    }
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_FALSE(DecodeSrtWalkPlan(trailing).has_value());
    Bytes unknown_kind = good;
    // The first load's offset kind, after the magic, the root count, the
    // root's user data and its load count.
    unknown_kind[4 + 1 + 1 + 2] = 0x7F;
    EXPECT_FALSE(DecodeSrtWalkPlan(unknown_kind).has_value());
}

// Machine code where a plan belongs, as an older cache stored it, is not a
// plan; random bytes neither, nor with the plan's magic in front.
TEST(SrtWalkPlan, MachineCodeAndRandomBytesAreNotPlans) {
    const std::vector<Bytes> code{
        // mov rcx, A; push rcx; pop qword [rsp]; ret
        {0x48, 0xB9, 1, 2, 3, 4, 5, 6, 7, 8, 0x51, 0x8F, 0x04, 0x24, 0xC3},
        // sub rsp, 0x100000; mov [rsp], rcx; ret
        {0x48, 0x81, 0xEC, 0x00, 0x00, 0x10, 0x00, 0x48, 0x89, 0x0C, 0x24, 0xC3},
        // retf
        {0xCB},
    };
    for (const Bytes& bytes : code) {
        EXPECT_FALSE(DecodeSrtWalkPlan(bytes).has_value());
    }
    std::mt19937 random{65};
    std::uniform_int_distribution<int> byte{0, 255};
    const Bytes magic{0x53, 0x52, 0x54, 0x31};
    for (int trial = 0; trial < 2000; ++trial) {
        Bytes bytes(1 + trial % 64);
        for (u8& b : bytes) {
            b = static_cast<u8>(byte(random));
        }
        if (trial % 2 == 0) {
            bytes.insert(bytes.begin(), magic.begin(), magic.end());
        }
        // Whatever decodes keeps to its slots; checked by generating it.
        if (const auto plan = DecodeSrtWalkPlan(bytes)) {
            PersistentSrtInfo srt;
            GenerateSrtWalker(*plan, srt);
            EXPECT_TRUE(Optimization::IsWalkerCode(reinterpret_cast<const u8*>(srt.walker_func),
                                                   srt.walker_code_size));
        }
    }
}

} // namespace
} // namespace Shader
