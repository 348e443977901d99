/*
 * Runs small GCN programs on the GPU path and the evaluator, and checks chosen results against
 * values worked out in C++. Each test allocates guest blocks first, since the V#s and table
 * pointers it puts into user data need their addresses, then hands assembly to Run, which compares
 * the memory the two sides leave. GpuWord reads what the last run stored, so the checks come after
 * Run. Both sides execute one translated program, so a translation error they share would agree in
 * Run; the values computed here are independent of it.
 */
#include <bit>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_compute_bed.h"

// Whole GCN compute programs through the recompiler on lavapipe, against the
// IR evaluator.
namespace SpirvTest {
namespace {

using GcnCompute = GcnComputeTest;

TEST_F(GcnCompute, ScalarAndVectorAlu) {
    // Six blocks of 256 bytes, one dword per lane, matching the store offsets 0 to 1280. With
    // stride 0 the V#'s record count is in bytes.
    const u64 out = Allocate(4 * kLanes * 6);
    SetSharp(0, BufferSharp(out, 4 * kLanes * 6));
    user_data[4] = 37;
    // Close to 2^32 so that the vector add wraps: lane 0 stores 0xFFFFFFF0, while lane 1 gives 37
    // - 16 = 21.
    user_data[5] = 0xFFFF'FFF0u;
    user_data[6] = 0x5A5A'5A5Au;
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v1, 2, v0
        v_mul_lo_u32 v2, v0, s4
        v_add_i32 v2, vcc, s5, v2
        v_cvt_f32_u32 v3, v0
        v_mad_f32 v3, v3, 0.5, 1.0
        v_bfe_u32 v4, v2, 3, 5
        v_xor_b32 v4, s6, v4
        s_mul_i32 s8, s4, s5
        s_add_u32 s8, s8, 7
        s_lshl_b32 s9, s8, 3
        v_add_i32 v5, vcc, s9, v0
        v_cmp_gt_u32 vcc, 20, v0
        v_cndmask_b32 v6, v5, v4, vcc
        v_mul_f32 v7, v3, v3
        v_sub_f32 v7, v7, s6
        v_min_i32 v8, v2, v5
        v_ashrrev_i32 v8, 3, v8
        buffer_store_dword v2, v1, s[0:3], 0 offen
        buffer_store_dword v3, v1, s[0:3], 0 offen offset:256
        buffer_store_dword v4, v1, s[0:3], 0 offen offset:512
        buffer_store_dword v6, v1, s[0:3], 0 offen offset:768
        buffer_store_dword v7, v1, s[0:3], 0 offen offset:1024
        buffer_store_dword v8, v1, s[0:3], 0 offen offset:1280
        s_endpgm
    )"));
    // Only the first two blocks are worked out here; the other four rest on Run's comparison. Lane
    // 3 should hold 3 * 37 - 16 = 95 and 3 * 0.5 + 1 = 2.5, which f32 represents exactly, so the
    // bits can be compared.
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(out + 4 * lane), lane * 37 + 0xFFFF'FFF0u) << lane;
        EXPECT_EQ(GpuWord(out + 256 + 4 * lane), std::bit_cast<u32>(lane * 0.5f + 1.0f)) << lane;
    }
}

// Per-lane loops of different lengths, a branch the lanes take apart and a
// scalar loop: the lanes rejoin where the paths meet.
TEST_F(GcnCompute, BranchesAndLoops) {
    // Three blocks of one dword per lane: the per-lane loop's sum, the result of the split branch
    // and the scalar sum.
    const u64 out = Allocate(4 * kLanes * 3);
    SetSharp(0, BufferSharp(out, 4 * kLanes * 3));
    // The first loop restores exec from s[20:21] before branching back, so lanes that have
    // finished are tested again and masked out by their zero counter. It leaves through execz once
    // no lane has passes left. The branch then squares the id in lanes 41 to 63, and s_andn2 turns
    // exec into the saved lanes that did not take it, which get 99.
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v1, 2, v0
        v_and_b32 v2, 7, v0
        v_mov_b32 v3, 0
        v_mov_b32 v4, 1
    loop:
        v_cmp_ne_u32 vcc, 0, v2
        s_and_saveexec_b64 s[20:21], vcc
        s_cbranch_execz done
        v_add_i32 v3, vcc, v3, v4
        v_lshlrev_b32 v4, 1, v4
        v_subrev_i32 v2, vcc, 1, v2
        s_or_b64 exec, exec, s[20:21]
        s_branch loop
    done:
        s_or_b64 exec, exec, s[20:21]
        v_cmp_lt_u32 vcc, 40, v0
        s_and_saveexec_b64 s[22:23], vcc
        v_mul_lo_u32 v5, v0, v0
        s_andn2_b64 exec, s[22:23], exec
        v_mov_b32 v5, 99
        s_or_b64 exec, exec, s[22:23]
        s_mov_b32 s8, 0
        s_mov_b32 s9, 0
    scalar:
        s_add_u32 s9, s9, s8
        s_add_u32 s8, s8, 1
        s_cmp_lt_u32 s8, 10
        s_cbranch_scc1 scalar
        v_add_i32 v6, vcc, s9, v0
        buffer_store_dword v3, v1, s[0:3], 0 offen
        buffer_store_dword v5, v1, s[0:3], 0 offen offset:256
        buffer_store_dword v6, v1, s[0:3], 0 offen offset:512
        s_endpgm
    )"));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        // A lane adds 1, 2, 4 and so on for lane & 7 passes, which sums to 2^n - 1: lane 5 makes
        // five passes and gets 31, lane 8 makes none and gets 0.
        EXPECT_EQ(GpuWord(out + 4 * lane), (1u << (lane & 7)) - 1) << lane;
        // The scalar loop adds 0 to 9 whatever the lanes do, giving 45 in s9.
        EXPECT_EQ(GpuWord(out + 512 + 4 * lane), 45 + lane) << lane;
    }
}

// Loads and stores of every width through raw buffer instructions, at lane
// strided offsets that overlap between the load and store bindings.
TEST_F(GcnCompute, RawBufferWidths) {
    const u64 in = Allocate(16 * kLanes);
    // Eight blocks of 0x400 bytes, 16 bytes per lane in each. The program moves v1 on by 0x400
    // between groups of stores and so writes into the first five.
    const u64 out = Allocate(16 * kLanes * 8);
    // A fixed seed gives the same input bytes on every run, so a failure can be repeated.
    std::mt19937 random{28};
    for (u32& word : Guest<u32>(in, 4 * kLanes)) {
        word = random();
    }
    SetSharp(0, BufferSharp(in, 16 * kLanes));
    SetSharp(4, BufferSharp(out, 16 * kLanes * 8));
    // The x3 and x4 loads share v12, and the later x4 load wins. The x3 store therefore writes the
    // lane's first input dword as its third, so the order of these two loads is part of the
    // expected result.
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v1, 4, v0
        buffer_load_ubyte v2, v1, s[0:3], 0 offen offset:1
        buffer_load_sbyte v3, v1, s[0:3], 0 offen offset:2
        buffer_load_ushort v4, v1, s[0:3], 0 offen offset:2
        buffer_load_sshort v5, v1, s[0:3], 0 offen offset:6
        buffer_load_dword v6, v1, s[0:3], 0 offen offset:4
        buffer_load_dwordx2 v[8:9], v1, s[0:3], 0 offen offset:8
        buffer_load_dwordx3 v[10:12], v1, s[0:3], 0 offen offset:4
        buffer_load_dwordx4 v[12:15], v1, s[0:3], 0 offen
        s_waitcnt vmcnt(0)
        buffer_store_dword v2, v1, s[4:7], 0 offen
        buffer_store_dword v3, v1, s[4:7], 0 offen offset:4
        buffer_store_dword v4, v1, s[4:7], 0 offen offset:8
        buffer_store_dword v5, v1, s[4:7], 0 offen offset:12
        v_add_i32 v1, vcc, 0x400, v1
        buffer_store_byte v6, v1, s[4:7], 0 offen offset:1
        buffer_store_short v6, v1, s[4:7], 0 offen offset:6
        buffer_store_dword v6, v1, s[4:7], 0 offen offset:8
        v_add_i32 v1, vcc, 0x400, v1
        buffer_store_dwordx2 v[8:9], v1, s[4:7], 0 offen offset:4
        v_add_i32 v1, vcc, 0x400, v1
        buffer_store_dwordx3 v[10:12], v1, s[4:7], 0 offen
        v_add_i32 v1, vcc, 0x400, v1
        buffer_store_dwordx4 v[12:15], v1, s[4:7], 0 offen
        s_endpgm
    )"));
    const std::span<const u8> bytes = Guest<const u8>(in, 16 * kLanes);
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(out + 16 * lane), bytes[16 * lane + 1]) << lane;
        // The cast through s8 and s32 repeats the sign extension of the sbyte load: a byte 0x80
        // becomes 0xFFFFFF80.
        EXPECT_EQ(GpuWord(out + 16 * lane + 4),
                  static_cast<u32>(static_cast<s32>(static_cast<s8>(bytes[16 * lane + 2]))))
            << lane;
        // 0x1000 is four steps of 0x400, the block of the dwordx4 store, whose first dword is v12
        // and so the lane's first input dword.
        EXPECT_EQ(GpuWord(out + 0x1000 + 16 * lane), Guest<const u32>(in + 16 * lane, 4)[0])
            << lane;
    }
}

// Bits of a float format's input kept so that no field is an infinity or
// a NaN, whose payloads conversions need not keep.
u32 FiniteMask(u32 data_format, u32 number_format) {
    if (number_format != 7) {
        return ~0u;
    }
    switch (data_format) {
    case 2: case 5: case 12:
        // Clears bits 14 and 30, the top exponent bit of each 16-bit float in the dword, so no
        // exponent can be all ones: an infinity 0x7C00 turns into 0x3C00, which is 1.0.
        return 0xBFFF'BFFFu;
    case 6: case 7:
        return ~((1u << 10) | (1u << 21) | (1u << 31));
    default:
        // Clears the top exponent bit of a 32-bit float: 0x7F800000, an infinity, becomes
        // 0x3F800000, which is 1.0.
        return 0xBFFF'FFFFu;
    }
}

// The number formats each data format is read and written with (the
// others the recompiler refuses and reads as zeros).
struct TypedFormat {
    u32 data_format;
    // The position in this list is the index k of the test below, which picks the table row and
    // the block of loaded values.
    std::vector<u32> number_formats;
};
const std::vector<TypedFormat>& TypedFormats() {
    static const std::vector<TypedFormat> formats{
        {1, {0, 1, 2, 3, 4, 5, 7}}, {2, {0, 1, 2, 3, 4, 5, 7}}, {3, {0, 1, 2, 3, 4, 5}},
        {4, {0, 2, 3, 4, 5, 7}},    {5, {0, 1, 2, 3, 4, 5, 7}}, {6, {7}},
        {7, {7}},                   {8, {0, 1, 2, 3, 4, 5}},    {9, {0, 1, 2, 3, 4, 5}},
        {10, {0, 1, 2, 3, 4, 5}},   {11, {0, 2, 3, 4, 5, 7}},   {12, {0, 1, 2, 3, 4, 5, 7}},
        {13, {0, 2, 3, 4, 5, 7}},   {14, {0, 2, 3, 4, 5, 7}},
    };
    return formats;
}

// Every data format with each of its number formats, loaded and stored
// through the V#'s format: the values as loaded and the bytes stored back.
// One program per data format reads its V#s from a table.
TEST_F(GcnCompute, TypedBufferFormats) {
    std::mt19937 random{11};
    for (const TypedFormat& format : TypedFormats()) {
        SCOPED_TRACE(fmt::format("data format {}", format.data_format));
        SetUp();
        const u32 count = static_cast<u32>(format.number_formats.size());
        // One row of 32 bytes per number format, holding the V# to load through and the V# to
        // store through. The s_load_dwordx8 offset counts dwords, so row k is at 8 * k there and
        // at 32 * k in bytes.
        const u64 table = Allocate(32 * count);
        // The values as loaded, four dwords per lane, in one block of 1024 bytes per number
        // format.
        const u64 raw = Allocate(16 * kLanes * count);
        std::string body = "v_lshlrev_b32 v1, 4, v0\n";
        for (u32 k = 0; k < count; ++k) {
            const u32 number_format = format.number_formats[k];
            const u64 in = Allocate(16 * kLanes);
            const u64 typed = Allocate(16 * kLanes);
            for (u32& word : Guest<u32>(in, 4 * kLanes)) {
                word = random() & FiniteMask(format.data_format, number_format);
            }
            // Records of 16 bytes indexed by lane give each lane its own element, with room for
            // four 32-bit components.
            const std::array<AmdGpu::Buffer, 2> sharps{
                BufferSharp(in, kLanes, 16, format.data_format, number_format),
                BufferSharp(typed, kLanes, 16, format.data_format, number_format)};
            std::memcpy(Guest<u8>(table + 32 * k, 32).data(), sharps.data(), sizeof(sharps));
            body += fmt::format(R"(
                s_load_dwordx8 s[16:23], s[4:5], {:#x}
                s_waitcnt lgkmcnt(0)
                buffer_load_format_xyzw v[4:7], v0, s[16:19], 0 idxen
                s_waitcnt vmcnt(0)
                buffer_store_dwordx4 v[4:7], v1, s[0:3], 0 offen
                buffer_store_format_xyzw v[4:7], v0, s[20:23], 0 idxen
            )",
                                8 * k);
            // v1 moves to the next format's block of loaded values. After the last format no store
            // follows, so the step is left out.
            if (k + 1 < count) {
                body += fmt::format("v_add_i32 v1, vcc, {:#x}, v1\n", 16 * kLanes);
            }
        }
        SetSharp(0, BufferSharp(raw, 16 * kLanes * count));
        SetPointer(4, table);
        // A failed run ends the whole test, so later data formats are not tried.
        if (!Run(body + "s_endpgm\n")) {
            return;
        }
        // Every number format read something.
        for (u32 k = 0; k < count; ++k) {
            // Two sides that both read zeros would agree in Run, so at least one loaded dword of
            // the block must differ from zero.
            u32 nonzero = 0;
            for (u32 i = 0; i < 4 * kLanes; ++i) {
                nonzero += GpuWord(raw + 16 * kLanes * k + 4 * i) != 0;
            }
            EXPECT_GT(nonzero, 0u) << "number format " << format.number_formats[k];
        }
    }
}

// Constants read through a table pointer in user data land in the flattened
// buffer's slots; constants of a V# are read through its binding.
TEST_F(GcnCompute, FlattenedConstants) {
    const u64 table = Allocate(256);
    const u64 constants = Allocate(256);
    const u64 out = Allocate(4 * kLanes * 4);
    const std::span<u32> table_words = Guest<u32>(table, 64);
    for (u32 i = 0; i < 64; ++i) {
        table_words[i] = 0x1000 + i * 3;
    }
    // A V# inside the table, read by the program and used for its stores.
    const AmdGpu::Buffer out_sharp = BufferSharp(out, 4 * kLanes * 4);
    // Replaces words 8 to 11 of the pattern, so it has to come after the loop above. The program
    // loads them into s[16:19] and stores through them, which leaves the output buffer reachable
    // only by way of the table.
    std::memcpy(&table_words[8], &out_sharp, sizeof(out_sharp));
    const std::span<u32> constant_words = Guest<u32>(constants, 64);
    for (u32 i = 0; i < 64; ++i) {
        constant_words[i] = 0xC0DE'0000u + i;
    }
    SetPointer(2, table);
    SetSharp(4, BufferSharp(constants, 256));
    ASSERT_TRUE(Run(R"(
        s_load_dword s10, s[2:3], 0x1
        s_load_dwordx2 s[12:13], s[2:3], 0x4
        s_load_dwordx4 s[16:19], s[2:3], 0x8
        s_buffer_load_dword s11, s[4:7], 0x5
        s_buffer_load_dwordx2 s[14:15], s[4:7], 0x9
        s_waitcnt lgkmcnt(0)
        v_lshlrev_b32 v1, 2, v0
        v_add_i32 v2, vcc, s10, v0
        v_mov_b32 v3, s13
        v_add_i32 v4, vcc, s11, v0
        v_xor_b32 v5, s15, v0
        buffer_store_dword v2, v1, s[16:19], 0 offen
        buffer_store_dword v3, v1, s[16:19], 0 offen offset:256
        buffer_store_dword v4, v1, s[16:19], 0 offen offset:512
        buffer_store_dword v5, v1, s[16:19], 0 offen offset:768
        s_endpgm
    )"));
    for (u32 lane = 0; lane < kLanes; ++lane) {
        // Scalar load offsets count dwords: offset 1 reads word 1, 0x1000 + 3, and the pair at
        // offset 4 puts word 5, 0x100F, into s13.
        EXPECT_EQ(GpuWord(out + 4 * lane), 0x1003 + lane) << lane;
        EXPECT_EQ(GpuWord(out + 256 + 4 * lane), 0x1000 + 5 * 3) << lane;
        EXPECT_EQ(GpuWord(out + 512 + 4 * lane), 0xC0DE'0005u + lane) << lane;
        // The pair at offset 9 puts word 10 into s15, hence 0xC0DE000A before the xor with the
        // lane.
        EXPECT_EQ(GpuWord(out + 768 + 4 * lane), (0xC0DE'000Au) ^ lane) << lane;
    }
}

// First-lane reads on lavapipe's subgroups of eight see the whole 64-lane
// wave, as ballots do (see the atomic bed's two-wave tests).
TEST_F(GcnCompute, SubgroupWidthResults) {
    const u64 out = Allocate(4 * kLanes);
    SetSharp(0, BufferSharp(out, 4 * kLanes));
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v1, 2, v0
        v_readfirstlane_b32 s8, v0
        v_mov_b32 v4, s8
        buffer_store_dword v4, v1, s[0:3], 0 offen
        s_endpgm
    )"));
    // Lane 0 is the first active lane of the whole wave, so every lane stores 0. A read per
    // subgroup of eight would give lane 8 the value 8.
    for (u32 lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(GpuWord(out + 4 * lane), 0u) << lane;
    }
}

// Several workgroups, each finding its id in the SGPR after the user data.
TEST_F(GcnCompute, WorkgroupIds) {
    const u64 out = Allocate(4 * 32 * 4);
    SetSharp(0, BufferSharp(out, 4 * 32 * 4));
    // Four user SGPRs hold the V#, so the x workgroup id arrives in s4. Shifting it by 5
    // multiplies it by the 32 lanes of a group: lane 3 of group 2 writes the value 2 to slot 67.
    ASSERT_TRUE(Run(R"(
        s_lshl_b32 s8, s4, 5
        v_add_i32 v2, vcc, s8, v0
        v_lshlrev_b32 v1, 2, v2
        v_mov_b32 v3, s4
        buffer_store_dword v3, v1, s[0:3], 0 offen
        s_endpgm
    )",
                    ComputeOptions{.workgroup_size = {32, 1, 1},
                                   .groups = {4, 1, 1},
                                   .user_sgprs = 4,
                                   .workgroup_id_sgprs = {1, 0, 0}}));
    for (u32 i = 0; i < 128; ++i) {
        EXPECT_EQ(GpuWord(out + 4 * i), i / 32) << i;
    }
}

} // namespace
} // namespace SpirvTest
