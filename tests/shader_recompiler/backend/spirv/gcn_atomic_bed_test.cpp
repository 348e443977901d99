#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_compute_bed.h"

// Local data share, barriers and wrapping atomics as GCN programs through the
// recompiler on lavapipe, against the IR evaluator.
namespace SpirvTest {
namespace {

constexpr u32 kLanes = 64;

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

} // namespace
} // namespace SpirvTest
