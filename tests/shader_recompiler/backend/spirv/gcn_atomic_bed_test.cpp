#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spirv/unified1/spirv.hpp>

#include "gcn_compute_bed.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

// Local data share, barriers and wrapping atomics as GCN programs through the
// recompiler on lavapipe, against the IR evaluator.
namespace SpirvTest {
namespace {

using GcnAtomic = GcnComputeTest;

// Each lane writes its word, and after a barrier reads another lane's, in
// other subgroups as well; a second round reads the words the first wrote.
TEST_F(GcnAtomic, LocalDataShareAcrossSubgroupsWithBarriers) {
    const u64 out = Allocate(4 * kLanes * 2);
    SetSharp(0, BufferSharp(out, 4 * kLanes * 2));
    user_data[4] = 0x01010101u;
    user_data[5] = 0x1000u;
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_mul_lo_u32 v2, v0, s4
        v_add_i32 v2, vcc, s5, v2
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_add_i32 v3, vcc, 13, v0
        v_and_b32 v3, 63, v3
        v_lshlrev_b32 v3, 2, v3
        ds_read_b32 v4, v3
        s_waitcnt lgkmcnt(0)
        ds_write_b32 v1, v4 offset:256
        s_waitcnt lgkmcnt(0)
        s_barrier
        ds_read_b32 v5, v3 offset:256
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v4, v1, s[0:3], 0 offen
        buffer_store_dword v5, v1, s[0:3], 0 offen offset:256
        s_endpgm
    )",
                    ComputeOptions{.lds_bytes = 512}));
    const auto value = [](u32 lane) { return lane * 0x01010101u + 0x1000u; };
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(out + 4 * lane), value((lane + 13) % kLanes)) << lane;
        EXPECT_EQ(GpuWord(out + 256 + 4 * lane), value((lane + 26) % kLanes)) << lane;
    }
}

// Old values and wraps around each other: below, at and above the wrap,
// zero and the extremes; the rest small random values.
void FillWrapCases(std::span<u32> old, std::span<u32> wrap) {
    static constexpr std::pair<u32, u32> kEdges[]{
        {4, 5}, {5, 5}, {6, 5}, {0, 5}, {0, 0}, {3, 0}, {0xFFFFFFFF, 0xFFFFFFFF},
        {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFE}, {0, 0xFFFFFFFF}, {1, 1}, {2, 1}};
    std::mt19937 rng{0x1AC};
    for (u32 lane = 0; lane < kLanes; ++lane) {
        if (lane < std::size(kEdges)) {
            old[lane] = kEdges[lane].first;
            wrap[lane] = kEdges[lane].second;
        } else {
            old[lane] = rng() % 8;
            wrap[lane] = rng() % 8;
        }
    }
}

// ds_inc and ds_dec wrap at their operand: inc gives old >= wrap ? 0 : old + 1,
// dec gives old == 0 || old > wrap ? wrap : old - 1.
TEST_F(GcnAtomic, SharedIncrementAndDecrementWrap) {
    const u64 io = Allocate(4 * kLanes * 6);
    SetSharp(0, BufferSharp(io, 4 * kLanes * 6));
    FillWrapCases(Guest<u32>(io, kLanes), Guest<u32>(io + 256, kLanes));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        buffer_load_dword v2, v1, s[0:3], 0 offen
        buffer_load_dword v3, v1, s[0:3], 0 offen offset:256
        s_waitcnt vmcnt(0)
        ds_write_b32 v1, v2
        ds_write_b32 v1, v2 offset:256
        ds_inc_u32 v1, v3
        ds_dec_u32 v1, v3 offset:256
        ds_read_b32 v6, v1
        ds_read_b32 v7, v1 offset:256
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v6, v1, s[0:3], 0 offen offset:1024
        buffer_store_dword v7, v1, s[0:3], 0 offen offset:1280
        s_endpgm
    )",
                    ComputeOptions{.lds_bytes = 512}));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        const u32 old = GpuWord(io + 4 * lane);
        const u32 wrap = GpuWord(io + 256 + 4 * lane);
        EXPECT_EQ(GpuWord(io + 1024 + 4 * lane), old >= wrap ? 0 : old + 1) << lane;
        EXPECT_EQ(GpuWord(io + 1280 + 4 * lane), old == 0 || old > wrap ? wrap : old - 1)
            << lane;
    }
}

// buffer_atomic_inc and _dec with glc return the old value and wrap the same
// way in memory.
TEST_F(GcnAtomic, BufferIncrementAndDecrementWrap) {
    const u64 io = Allocate(4 * kLanes * 5);
    SetSharp(0, BufferSharp(io, 4 * kLanes * 5));
    FillWrapCases(Guest<u32>(io, kLanes), Guest<u32>(io + 512, kLanes));
    std::vector<u32> old(kLanes);
    std::vector<u32> wrap(kLanes);
    for (u32 lane = 0; lane < kLanes; ++lane) {
        old[lane] = Guest<u32>(io, kLanes)[lane];
        wrap[lane] = Guest<u32>(io + 512, kLanes)[lane];
        Guest<u32>(io + 256, kLanes)[lane] = old[lane];
    }
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v1, 2, v0
        buffer_load_dword v3, v1, s[0:3], 0 offen offset:512
        s_waitcnt vmcnt(0)
        v_mov_b32 v4, v3
        buffer_atomic_inc v3, v1, s[0:3], 0 offen glc
        buffer_atomic_dec v4, v1, s[0:3], 0 offen offset:256 glc
        s_waitcnt vmcnt(0)
        buffer_store_dword v3, v1, s[0:3], 0 offen offset:768
        buffer_store_dword v4, v1, s[0:3], 0 offen offset:1024
        s_endpgm
    )"));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(io + 768 + 4 * lane), old[lane]) << lane;
        EXPECT_EQ(GpuWord(io + 1024 + 4 * lane), old[lane]) << lane;
        EXPECT_EQ(GpuWord(io + 4 * lane), old[lane] >= wrap[lane] ? 0 : old[lane] + 1) << lane;
        EXPECT_EQ(GpuWord(io + 256 + 4 * lane),
                  old[lane] == 0 || old[lane] > wrap[lane] ? wrap[lane] : old[lane] - 1)
            << lane;
    }
}

// One wrapping increment or decrement of an element, as the hardware's.
u32 WrapTurn(bool increment, u32 element, u32 wrap) {
    if (increment) {
        return element >= wrap ? 0 : element + 1;
    }
    return element == 0 || element > wrap ? wrap : element - 1;
}

// The old values `lanes` wrapping increments (or decrements) of one element
// return, counted by value: whatever order the lanes take turns in, each
// sees the element as the turns before it left it.
std::map<u32, u32> TurnsByOldValue(bool increment, u32 start, u32 wrap, u32 lanes) {
    std::map<u32, u32> counts;
    u32 element = start;
    for (u32 turn = 0; turn < lanes; ++turn) {
        ++counts[element];
        element = WrapTurn(increment, element, wrap);
    }
    return counts;
}

// Every lane of the group increments or decrements one element at once and
// counts the old value it got back in a histogram (buffer s[4:7]); the
// element itself ends in s[0:3]'s first dword. Each lane must get its own
// old value, so the histogram is the one of 64 turns one after another.
struct ContendedCase {
    const char* name;
    // Where the element is: "ds" (LDS) or "buffer".
    std::string_view memory;
    bool increment;
    u32 start;
    u32 wrap;
};

constexpr ContendedCase kContendedCases[]{
    {"lds increment", "ds", true, 100, 1000},
    {"lds increment wrapping", "ds", true, 3, 15},
    {"lds decrement wrapping", "ds", false, 5, 15},
    {"lds increment without wrap", "ds", true, 100, 0xFFFFFFFF},
    {"lds decrement without wrap", "ds", false, 200, 0xFFFFFFFF},
    {"buffer increment", "buffer", true, 100, 1000},
    {"buffer increment wrapping", "buffer", true, 3, 15},
    {"buffer decrement wrapping", "buffer", false, 5, 15},
    {"buffer increment without wrap", "buffer", true, 100, 0xFFFFFFFF},
    {"buffer decrement without wrap", "buffer", false, 200, 0xFFFFFFFF},
};

// Whether a module has an instruction of the opcode.
bool HasInstruction(const std::vector<u32>& words, spv::Op op) {
    for (std::size_t i = 5; i < words.size(); i += std::max<u32>(1, words[i] >> 16)) {
        if ((words[i] & 0xFFFF) == static_cast<u32>(op)) {
            return true;
        }
    }
    return false;
}

std::string ContendedProgram(const ContendedCase& c) {
    const std::string op = c.increment ? "inc" : "dec";
    // A wrap at the maximum is written as the constant it is, so that the
    // recompiler sees no wrap is needed.
    const std::string wrap = c.wrap == 0xFFFFFFFF ? "-1" : "s8";
    std::string body;
    if (c.memory == "ds") {
        body = R"(
        s_mov_b32 m0, -1
        v_mov_b32 v1, 0
        v_mov_b32 v2, s9
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_mov_b32 v3, )" + wrap + R"(
        ds_)" + op + R"(_rtn_u32 v3, v1, v3
        s_waitcnt lgkmcnt(0)
        s_barrier
        ds_read_b32 v7, v1
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v7, v1, s[0:3], 0 offen
        )";
    } else {
        body = R"(
        v_mov_b32 v1, 0
        v_mov_b32 v3, )" + wrap + R"(
        buffer_atomic_)" + op + R"( v3, v1, s[0:3], 0 offen glc
        s_waitcnt vmcnt(0)
        )";
    }
    return body + R"(
        v_lshlrev_b32 v5, 2, v3
        v_mov_b32 v6, 1
        buffer_atomic_add v6, v5, s[4:7], 0 offen
        s_endpgm
    )";
}

TEST_F(GcnAtomic, ContendedIncrementsAndDecrementsReturnEachLaneItsOwnOldValue) {
    constexpr u32 kValues = 256;
    for (const ContendedCase& c : kContendedCases) {
        SCOPED_TRACE(c.name);
        arena->Reset();
        const u64 element = Allocate(256);
        const u64 histogram = Allocate(4 * kValues);
        SetSharp(0, BufferSharp(element, 256));
        SetSharp(4, BufferSharp(histogram, 4 * kValues));
        user_data[8] = c.wrap;
        user_data[9] = c.start;
        Guest<u32>(element, 1)[0] = c.start;
        EXPECT_TRUE(Run(ContendedProgram(c), ComputeOptions{.lds_bytes = 256}));
        std::map<u32, u32> returned;
        for (u32 value = 0; value < kValues; ++value) {
            if (const u32 count = GpuWord(histogram + 4 * value); count != 0) {
                returned[value] = count;
            }
        }
        EXPECT_EQ(returned, TurnsByOldValue(c.increment, c.start, c.wrap, kLanes));
        const spv::Op plain = c.increment ? spv::OpAtomicIIncrement : spv::OpAtomicIDecrement;
        EXPECT_EQ(HasInstruction(Spirv(), plain), c.wrap == 0xFFFFFFFF);
        EXPECT_EQ(HasInstruction(Spirv(), spv::OpAtomicCompareExchange), c.wrap != 0xFFFFFFFF);
        u32 last = c.start;
        for (u32 turn = 0; turn < kLanes; ++turn) {
            last = WrapTurn(c.increment, last, c.wrap);
        }
        EXPECT_EQ(GpuWord(element), last);
    }
}

// Restores the suite's profile when a test changed a flag of it.
class ProfileFlag {
public:
    ProfileFlag(u8& flag_, u8 value) : flag{flag_}, saved{flag_} {
        flag = value;
    }
    ~ProfileFlag() {
        flag = saved;
    }

private:
    u8& flag;
    u8 saved;
};

// One 64-lane wave exchanges words through LDS with no barrier, as a wave in
// lockstep may: each lane reads its mirror lane's word, written by another
// host subgroup. With the profile's barrier flag the recompiler puts in the
// barriers the exchange needs, and the result is the 64-lane one.
TEST_F(GcnAtomic, LockstepLdsExchangeIsRightWithTheBarrierFlag) {
    const ProfileFlag barriers{profile.nvidia_or_kosmickrisp, 1};
    const u64 out = Allocate(4 * kLanes * 2);
    SetSharp(0, BufferSharp(out, 4 * kLanes * 2));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_add_i32 v2, vcc, 100, v0
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        v_xor_b32 v3, 63, v0
        v_lshlrev_b32 v3, 2, v3
        ds_read_b32 v4, v3
        s_waitcnt lgkmcnt(0)
        v_add_i32 v4, vcc, v4, v0
        ds_write_b32 v3, v4 offset:256
        s_waitcnt lgkmcnt(0)
        ds_read_b32 v5, v1 offset:256
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v4, v1, s[0:3], 0 offen
        buffer_store_dword v5, v1, s[0:3], 0 offen offset:256
        s_endpgm
    )",
                    ComputeOptions{.lds_bytes = 512}));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        const u32 mirror = kLanes - 1 - lane;
        EXPECT_EQ(GpuWord(out + 4 * lane), 100 + mirror + lane) << lane;
        // Lane l's second word was written by its mirror m: 100 + l + m.
        EXPECT_EQ(GpuWord(out + 256 + 4 * lane), 100 + lane + mirror) << lane;
    }
}

// A group of two 64-lane waves on lavapipe's 8-wide subgroups: ballots and
// lane reads from other host subgroups give what a 64-lane wave gives, for
// each wave of the group.
TEST_F(GcnAtomic, BallotsAndLaneReadsOfTwoWavesOnNarrowSubgroups) {
    constexpr u32 kThreads = 128;
    const u64 out = Allocate(16 * kThreads);
    SetSharp(0, BufferSharp(out, 16 * kThreads));
    ASSERT_TRUE(Run(R"(
        v_mul_u32_u24 v1, 7, v0
        v_and_b32 v1, 0x13, v1
        v_cmp_ne_u32_e64 s[6:7], 0, v1
        v_mad_u32_u24 v4, v0, 3, 1
        v_readlane_b32 s8, v4, 37
        v_readlane_b32 s9, v4, 62
        v_mov_b32 v5, s6
        v_mov_b32 v6, s7
        v_mov_b32 v7, s8
        v_mov_b32 v8, s9
        v_lshlrev_b32 v9, 4, v0
        buffer_store_dwordx4 v[5:8], v9, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.workgroup_size = {kThreads, 1, 1}}));
    for (u32 thread = 0; thread < kThreads; ++thread) {
        const u32 wave = thread / 64;
        u64 ballot = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            ballot |= u64{(((64 * wave + lane) * 7) & 0x13) != 0} << lane;
        }
        EXPECT_EQ(GpuWord(out + 16 * thread), static_cast<u32>(ballot)) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 4), static_cast<u32>(ballot >> 32)) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 8), (64 * wave + 37) * 3 + 1) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 12), (64 * wave + 62) * 3 + 1) << thread;
    }
}

// v_readfirstlane_b32 in a group of two 64-lane waves on 8-wide subgroups:
// each wave's first active lane lies in another host subgroup than most of
// its lanes, lane 21 with lanes below 21 switched off, and lane 0 of the
// wave when no lane is on.
TEST_F(GcnAtomic, ReadFirstLaneOfTwoWavesOnNarrowSubgroups) {
    constexpr u32 kThreads = 128;
    const u64 out = Allocate(8 * kThreads);
    SetSharp(0, BufferSharp(out, 8 * kThreads));
    ASSERT_TRUE(Run(R"(
        v_mad_u32_u24 v4, v0, 5, 7
        v_and_b32 v1, 63, v0
        s_mov_b64 s[12:13], exec
        v_cmp_le_u32 vcc, 21, v1
        s_and_b64 exec, exec, vcc
        v_readfirstlane_b32 s8, v4
        s_mov_b64 exec, 0
        v_readfirstlane_b32 s9, v4
        s_mov_b64 exec, s[12:13]
        v_mov_b32 v5, s8
        v_mov_b32 v6, s9
        v_lshlrev_b32 v9, 3, v0
        buffer_store_dwordx2 v[5:6], v9, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.workgroup_size = {kThreads, 1, 1}}));
    for (u32 thread = 0; thread < kThreads; ++thread) {
        const u32 wave_first = thread / 64 * 64;
        EXPECT_EQ(GpuWord(out + 8 * thread), (wave_first + 21) * 5 + 7) << thread;
        EXPECT_EQ(GpuWord(out + 8 * thread + 4), wave_first * 5 + 7) << thread;
    }
}

// Neighbouring lanes write the two halves of one LDS dword with 16-bit
// stores at once; the dword keeps both.
TEST_F(GcnAtomic, SixteenBitWritesOfNeighbouringHalvesKeepBoth) {
    const u64 out = Allocate(4 * kLanes);
    SetSharp(0, BufferSharp(out, 4 * kLanes));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 1, v0
        s_movk_i32 s10, 0x101
        v_mov_b32 v7, 0x8000
        v_mad_u32_u24 v2, v0, s10, v7
        ds_write_b16 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_lshlrev_b32 v3, 2, v0
        v_and_b32 v4, 0x7c, v3
        ds_read_b32 v5, v4
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v5, v3, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.lds_bytes = 256}));
    const auto half = [](u32 lane) { return (lane * 0x101u + 0x8000u) & 0xFFFF; };
    for (u32 lane = 0; lane < kLanes; ++lane) {
        const u32 first = (lane % 32) * 2;
        EXPECT_EQ(GpuWord(out + 4 * lane), half(first) | half(first + 1) << 16) << lane;
    }
}

// Accesses past the group's 256 bytes of LDS: the writes go to the spare
// dword and leave the group's words as they were, the reads give 0.
TEST_F(GcnAtomic, OutOfRangeLdsWritesGoAsideAndReadsGiveZero) {
    const u64 out = Allocate(4 * kLanes * 2);
    SetSharp(0, BufferSharp(out, 4 * kLanes * 2));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_add_i32 v2, vcc, 500, v0
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_add_i32 v3, vcc, 0x100, v1
        v_add_i32 v4, vcc, 900, v0
        ds_write_b32 v3, v4
        s_waitcnt lgkmcnt(0)
        s_barrier
        ds_read_b32 v5, v1
        ds_read_b32 v6, v3
        s_waitcnt lgkmcnt(0)
        buffer_store_dword v5, v1, s[0:3], 0 offen
        buffer_store_dword v6, v1, s[0:3], 0 offen offset:256
        s_endpgm
    )",
                    ComputeOptions{.lds_bytes = 256}));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(out + 4 * lane), 500 + lane) << lane;
        EXPECT_EQ(GpuWord(out + 256 + 4 * lane), 0u) << lane;
    }
}

// 48 KiB of LDS accessed with two widths and a ballot, in a group of two
// waves on 8-wide subgroups: without an explicit layout for two views the
// LDS moves to a storage buffer, and the ballot's own shared memory, now the
// only shared memory of the module, still gives each wave its 64-lane mask.
TEST_F(GcnAtomic, A48KiBLdsMovedToStorageWithBallots) {
    if (profile.support_workgroup_explicit_layout_16bit != 0) {
        GTEST_SKIP() << "the device lays out shared memory of two widths itself";
    }
    constexpr u32 kThreads = 128;
    const u64 out = Allocate(16 * kThreads);
    SetSharp(0, BufferSharp(out, 16 * kThreads));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_add_i32 v1, vcc, 0xb000, v1
        v_mad_u32_u24 v2, v0, 3, 1
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_and_b32 v3, -2, v0
        v_lshlrev_b32 v3, 2, v3
        v_add_i32 v3, vcc, 0xb000, v3
        ds_read_b64 v[4:5], v3
        s_waitcnt lgkmcnt(0)
        v_and_b32 v6, 4, v2
        v_cmp_ne_u32_e64 s[6:7], 0, v6
        v_mov_b32 v6, s6
        v_mov_b32 v7, s7
        v_lshlrev_b32 v9, 4, v0
        buffer_store_dwordx4 v[4:7], v9, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.workgroup_size = {kThreads, 1, 1}, .lds_bytes = 48u << 10}));
    EXPECT_NE(ProgramInfo().lds_in_storage, 0u);
    // The module's shared memory is the ballot's alone, not placed after
    // the 48 KiB that moved out.
    EXPECT_GT(ProgramInfo().extra_shared_bytes, 0u);
    EXPECT_LT(ProgramInfo().extra_shared_bytes, 1024u);
    const auto value = [](u32 thread) { return thread * 3 + 1; };
    for (u32 thread = 0; thread < kThreads; ++thread) {
        const u32 wave = thread / 64;
        u64 ballot = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            ballot |= u64{(value(64 * wave + lane) & 4) != 0} << lane;
        }
        const u32 pair = thread & ~1u;
        EXPECT_EQ(GpuWord(out + 16 * thread), value(pair)) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 4), value(pair + 1)) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 8), static_cast<u32>(ballot)) << thread;
        EXPECT_EQ(GpuWord(out + 16 * thread + 12), static_cast<u32>(ballot >> 32)) << thread;
    }
}

// Lanes below 40 write LDS, meet at a barrier and read their neighbour's
// word; lanes 40 to 63 and the whole second wave skip the if. As the shader
// the divergent-barrier fix knows on the GPUs it is on for, the if runs for
// every invocation, the others writing aside, and the results are those of
// the lanes that took it.
TEST_F(GcnAtomic, AConvertedDivergentBarrierShaderFinishesWithTheRightResults) {
    struct IntelBarriers {
        IntelBarriers() {
            Shader::Optimization::SetUniformBarrierGpu(true);
        }
        ~IntelBarriers() {
            Shader::Optimization::SetUniformBarrierGpu(false);
        }
    } intel;
    constexpr u32 kThreads = 128;
    const u64 out = Allocate(4 * kThreads);
    SetSharp(0, BufferSharp(out, 4 * kThreads));
    ASSERT_TRUE(Run(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_mov_b32 v5, 0
        v_cmp_gt_u32 vcc, 40, v0
        s_and_saveexec_b64 s[10:11], vcc
        s_cbranch_execz skip
        v_add_i32 v2, vcc, 100, v0
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_xor_b32 v3, 1, v0
        v_lshlrev_b32 v3, 2, v3
        ds_read_b32 v5, v3
        s_waitcnt lgkmcnt(0)
    skip:
        s_mov_b64 exec, s[10:11]
        buffer_store_dword v5, v1, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.workgroup_size = {kThreads, 1, 1},
                                   .lds_bytes = 512,
                                   .program_hash = 0xF8FA9165}));
    // The if's condition is now constant.
    bool converted = false;
    for (const auto& node : Program().syntax_list) {
        if (node.type == Shader::IR::AbstractSyntaxNode::Type::If) {
            const Shader::IR::U1 cond = node.data.if_node.cond;
            converted |= cond.IsImmediate() && cond.U1();
        }
    }
    EXPECT_TRUE(converted);
    for (u32 thread = 0; thread < kThreads; ++thread) {
        EXPECT_EQ(GpuWord(out + 4 * thread), thread < 40 ? 100 + (thread ^ 1) : 0u) << thread;
    }
}

} // namespace
} // namespace SpirvTest
