/*
 * Runs discovery and patching over hand-built programs and checks three things: the rewritten
 * instructions, the records left in t.info, and the values the patched program computes. User data
 * must be set before DiscoverAndPatch where a test relies on descriptor contents. Tests that
 * execute the result then prepare a Wave and the shared Memory, mapping a binding number to a base
 * address, and call RunProgram. Memory is shared between tests, so those that depend on its
 * contents clear it first. Buffer addresses are compared with an independent formula, while image
 * and sampler tests look mostly at how records are shared or kept apart.
 */
#include <algorithm>
#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/ir/passes/resource_patching_fixture.h"
#include "shader_recompiler/profile.h"

namespace {

using namespace PassTest;
using namespace Shader::Optimization;
using GcnTestEval::Lanes;
using GcnTestEval::Memory;
using GcnTestEval::Wave;
using GcnTestEval::kLanes;

// Pairs a load opcode with the shift from a byte address to the unit its patched address operand
// counts in. With shift 3, byte 0x40 becomes element 8; the two-dword load still counts single
// dwords, hence shift 2.
struct AddressCase {
    Opcode op;
    int shift; // -1: byte address
};

// Plain C++ of what a buffer access addresses, in bytes.
u32 ReferenceAddress(u32 index, u32 lane, bool idxen, bool tid, u32 inst_offset, u32 soffset,
                     bool offen, u32 voffset, u32 stride, bool swizzle, u32 element_code,
                     u32 index_code) {
    // Index and lane number add up when both are enabled. With neither, i is 0 and the stride has
    // no effect.
    u32 i = (idxen ? index : 0) + (tid ? lane : 0);
    const u32 offset = inst_offset + soffset + (offen ? voffset : 0);
    if (!swizzle) {
        return i * stride + offset;
    }
    // The two-bit codes give index strides of 8, 16, 32 or 64 records and element sizes of 2, 4, 8
    // or 16 bytes.
    const u32 index_stride = 8u << index_code;
    const u32 element_size = 2u << element_code;
    const u32 record = i / index_stride;
    const u32 within = i % index_stride;
    // For index 17, offset 6, stride 32 and both codes 1, the index stride is 16 and the element
    // size 4. Record and within are both 1, so the result is (1 × 32 + 4) × 16 + 1 × 4 + 2 = 582.
    return (record * stride + (offset / element_size) * element_size) * index_stride +
           within * element_size + offset % element_size;
}

TEST(ResourcePatching, BufferAddressesMatchTheReferenceFormula) {
    const AddressCase ops[] = {{Opcode::LoadBufferU8, -1},
                               {Opcode::LoadBufferU16, 1},
                               {Opcode::LoadBufferU32, 2},
                               {Opcode::LoadBufferU32x2, 2},
                               {Opcode::LoadBufferU64, 3}};
    // The fixed seed makes the rounds repeatable, so the round number in a failure trace is enough
    // to find the case again. Adding or reordering rng calls changes the cases that follow.
    std::mt19937 rng{27};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const AddressCase c = ops[rng() % std::size(ops)];
        const bool swizzle = rng() % 2 == 0;
        const bool tid = rng() % 4 == 0;
        const bool compute = rng() % 2 == 0;
        const u32 element_code = rng() % 4;
        const u32 index_code = rng() % 4;
        // Multiples of the element now and then, to reach the direct form.
        const u32 stride = rng() % 3 == 0 ? (rng() % 512) * 8 : rng() % 0x4000;
        BufferInstInfo flags{};
        flags.idxen = rng() % 4 != 0;
        flags.offen = rng() % 2;
        flags.offset = rng() % 3 == 0 ? (rng() % 64) * 8 : rng() % 4096;
        const u32 soffset = rng() % 3 == 0 ? (rng() % 64) * 8 : rng() % 100000;

        TestProgram t;
        // The descriptor may ask for thread-id addressing in either stage, but the reference below
        // adds the lane only for compute.
        t.info.hw_stage = compute ? Shader::HwStage::Compute : Shader::HwStage::Vertex;
        // The stride occupies dword 1 from bit 16 and stays below 0x4000, so it cannot reach the
        // swizzle flag in bit 31.
        SetUserData(t, {0x1000, stride << 16 | (swizzle ? 1u << 31 : 0u), 0,
                        BufferDword3(4, 4, element_code, index_code, tid)});
        IREmitter ir{*t.NewBlock()};
        const U32 index = ir.GetVectorReg(VectorReg{0});
        const U32 voffset = ir.GetVectorReg(VectorReg{1});
        const Value address = ir.CompositeConstruct(index, voffset, ir.Imm32(soffset));
        // Inserted by opcode rather than through an emitter method, since the opcode comes from
        // the table; giving end() as the position appends it.
        Inst* const load = &*t.program.blocks[0]->PrependNewInst(
            t.program.blocks[0]->end(), c.op, {Sharp4(ir, 0), address}, flags.raw);
        DiscoverAndPatch(t);
        // Patching replaces the descriptor with an immediate binding number, which the memory
        // set-up below uses as its key.
        ASSERT_TRUE(load->Arg(0).IsImmediate());

        Wave wave;
        for (int l = 0; l < kLanes; ++l) {
            // Registers below 0x10000 and strides below 0x4000 keep the byte address under 2^32.
            // The reference therefore never wraps, and shifting it right gives the true element.
            wave.vgpr[0][l] = rng() % 0x10000;
            wave.vgpr[1][l] = rng() % 0x10000;
        }
        Memory().Clear();
        Memory().binding_bases[load->Arg(0).U32()] = 0x1000;
        GcnTestEval::RunProgram(wave, t.program);
        // Argument 1 held the index, offset and scalar offset before the pass. Now it is one
        // computed element number per lane.
        const Lanes element = wave.ValueOf(load->Arg(1));
        for (int l = 0; l < kLanes; ++l) {
            const u32 bytes = ReferenceAddress(
                static_cast<u32>(wave.vgpr[0][l]), l, flags.idxen, tid && compute, flags.offset,
                soffset, flags.offen, static_cast<u32>(wave.vgpr[1][l]), stride, swizzle,
                element_code, index_code);
            const u32 expected = c.shift < 0 ? bytes : bytes >> c.shift;
            ASSERT_EQ(static_cast<u32>(element[l]), expected) << "lane " << l;
        }
    }
}

TEST(ResourcePatching, AddressFixtures) {
    struct Case {
        const char* name;
        u32 dword1;
        u32 dword3;
        u32 index;
        u32 soffset;
        // Counts dwords, the unit of a dword load's address, not bytes.
        u32 expected;
    };
    // Stride 16 plain: index 5, scalar offset 8 → 5 × 4 + 2. Swizzled with
    // index stride 16, element size 4, stride 32: index 17, offset 6 → byte
    // 582, element 145.
    const Case cases[] = {
        {"plain", 16u << 16, BufferDword3(4, 4, 0, 0, false), 5, 8, 22},
        {"swizzled", (32u << 16) | (1u << 31), BufferDword3(4, 4, 1, 1, false), 17, 6, 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram t;
        SetUserData(t, {0x2000, c.dword1, 0, c.dword3});
        IREmitter ir{*t.NewBlock()};
        BufferInstInfo flags{};
        flags.idxen = 1;
        const Value load = ir.LoadBufferU32(
            1, Sharp4(ir, 0),
            ir.CompositeConstruct(ir.GetVectorReg(VectorReg{0}), ir.Imm32(0u), ir.Imm32(c.soffset)),
            flags);
        DiscoverAndPatch(t);
        Wave wave;
        wave.vgpr[0] = Wave::Splat(c.index);
        Memory().Clear();
        Memory().binding_bases[0] = 0x2000;
        // The marker sits only at the expected dword, for the plain case at byte 0x2000 + 22 × 4.
        // Memory was cleared just before, so a load from another place would not return it.
        Memory().Write32(0x2000 + c.expected * 4, 0xC0FFEE);
        GcnTestEval::RunProgram(wave, t.program);
        // The index is the same in all lanes, so lane 7 stands for the rest.
        EXPECT_EQ(wave.ValueOf(load.Inst()->Arg(1))[7], c.expected);
        EXPECT_EQ(wave.ValueOf(load)[7], 0xC0FFEEu);
    }
}

TEST(ResourcePatching, LoadsOfOneBufferShareABinding) {
    TestProgram t;
    SetUserData(t, {0x2000, 4u << 16, 0, BufferDword3(4, 4, 0, 0, false)});
    IREmitter ir{*t.NewBlock()};
    const Value vsharp = Sharp4(ir, 0);
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value load = ir.LoadBufferU16(vsharp, address, BufferInstInfo{});
    ir.StoreBufferU32(1, vsharp, address, ir.Imm32(5u), BufferInstInfo{});
    // Registers 4 to 7 lie past the four words given above and are zero from the resize in
    // SetUserData. They form a second descriptor, which gets the next binding.
    const Value other = ir.LoadBufferU32(1, Sharp4(ir, 4), address, BufferInstInfo{});
    DiscoverAndPatch(t);
    ASSERT_EQ(t.info.buffers.size(), 2u);
    EXPECT_EQ(load.Inst()->Arg(0), Value{0u});
    EXPECT_EQ(other.Inst()->Arg(0), Value{1u});
    // The mask joins the kinds of both accesses: the 16-bit load and the 32-bit store went into
    // one record.
    EXPECT_EQ(t.info.buffers[0].access_types, 0x100u | 0x200u);
    // The store marks the shared record as written, although the load was met first. The second
    // buffer is only read and stays unmarked.
    EXPECT_EQ(t.info.buffers[0].written, 1);
    EXPECT_EQ(t.info.buffers[1].written, 0);
    // Both accesses start at byte 0. The load ends at byte 2 and the store at byte 4, so the
    // larger end is kept.
    EXPECT_EQ(t.info.buffers[0].extra, 4u); // statically known: the widest end
}

// Ballot(exec) low-half count whose running value is the high-half count of
// `running` (the guest's per-lane offset of an append or consume).
U32 LaneCount(IREmitter& ir, const U1& exec, const U32& running) {
    // Counts the active lanes below the current one on top of `running`. A lane under 32 gains
    // nothing from the high half and counts low bits beneath it; lane 40 counts the whole low half
    // and bits 0 to 7 of the high half.
    const Value halves = ir.UnpackUint2x32(ir.Ballot(exec));
    const U32 high = ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 1)}, running, true);
    return ir.MaskedBitCount(U32{ir.CompositeExtract(halves, 0)}, high, false);
}

TEST(ResourcePatching, AppendAndConsumeOverALaneMask) {
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "consume");
        TestProgram t;
        IREmitter ir{*t.NewBlock()};
        const U32 result = append ? ir.DataAppend(ir.Imm32(16u)) : ir.DataConsume(ir.Imm32(16u));
        // The mask is taken from the instruction itself, so the guest-style count covers the same
        // lanes as the append or consume.
        const U1 exec = U1{result.Inst()->Arg(1)};
        Value per_lane;
        if (append) {
            // The guest counts the lanes below each one on top of the result.
            const U32 high = ir.MaskedBitCount(
                U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), 1)}, result, true);
            per_lane = ir.MaskedBitCount(
                U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), 0)}, high, false);
        } else {
            // A consume moves the counter down, so the lane count starts from zero and is
            // subtracted from the result instead of being chained onto it.
            per_lane = ir.ISub(result, LaneCount(ir, exec, ir.Imm32(0u)));
        }
        ir.SetVectorReg(VectorReg{2}, U32{per_lane});
        DiscoverAndPatch(t);
        ASSERT_EQ(t.info.buffers.size(), 1u);
        EXPECT_EQ(t.info.buffers[0].binding_kind, Shader::BufferType::GdsBuffer);

        // The set bits fall in both halves, with gaps, and lane 0 is off. A count that ignored the
        // high half or took the lane number for the rank would show up.
        const u64 mask = 0xF0F0'1234'8001'FFFEull;
        Wave wave;
        wave.SetExecMask(mask);
        Memory().Clear();
        Memory().binding_bases[0] = 0x100;
        Memory().Write32(0x100 + 16 * 4, 1000); // the counter operand counts dwords
        GcnTestEval::RunProgram(wave, t.program);
        // Number of active lanes passed so far, which is the offset expected in the next one.
        // Inactive lanes are skipped, as their register is not written.
        u32 rank = 0;
        for (int l = 0; l < kLanes; ++l) {
            if (((mask >> l) & 1) == 0) {
                continue;
            }
            EXPECT_EQ(wave.vgpr[2][l], append ? 1000 + rank : 1000 - rank) << "lane " << l;
            ++rank;
        }
        // The mask has 8 + 5 + 2 + 15 = 30 bits set, so the counter ends at 1030 after the append
        // and at 970 after the consume.
        const u32 count = std::popcount(mask);
        // The counter operand 16 counts dwords, so the word lies at 0x100 + 16 × 4 = 0x140.
        EXPECT_EQ(Memory().Read32(0x140), append ? 1000 + count : 1000 - count);
    }
}

TEST(ResourcePatching, GdsSharedAccessesBecomeBufferAccesses) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    // The last argument selects GDS. Accesses with it set turn into buffer accesses; the one below
    // without it is left alone.
    ir.WriteShared(64, ir.Imm64(u64{0x1122334455667788}), ir.Imm32(24u), true);
    const U32 old = ir.SharedAtomicInc<U32>(ir.GetVectorReg(VectorReg{0}), ir.Imm32(3u), true);
    ir.SetVectorReg(VectorReg{1}, old);
    ir.WriteShared(32, ir.Imm32(7u), ir.Imm32(0u), false); // workgroup memory stays
    DiscoverAndPatch(t);
    EXPECT_EQ(t.Count(Opcode::StoreBufferU64), 1u);
    EXPECT_EQ(t.Count(Opcode::BufferAtomicInc32), 1u);
    EXPECT_EQ(t.Count(Opcode::WriteSharedU32), 1u);
    // The 64-bit store and the 32-bit atomic land in one GDS record, so its mask holds both kinds.
    EXPECT_EQ(t.info.buffers[0].access_types, 0x200u | 0x400u);

    Wave wave;
    for (int l = 0; l < kLanes; ++l) {
        wave.vgpr[0][l] = 4; // every lane increments the word at byte 4
    }
    Memory().Clear();
    Memory().binding_bases[0] = 0x400;
    // Run the patched buffer forms alone by dropping the workgroup write.
    for (Block* block : t.program.blocks) {
        // Erasing returns the iterator to the next instruction, so the loop advances by itself
        // only when nothing was removed.
        for (auto it = block->begin(); it != block->end();) {
            if (it->GetOpcode() == Opcode::WriteSharedU32) {
                it->Invalidate();
                it = block->Instructions().erase(it);
            } else {
                ++it;
            }
        }
    }
    GcnTestEval::RunProgram(wave, t.program);
    EXPECT_EQ(Memory().Read64(0x400 + 24), 0x1122334455667788ull); // element 3 of 8 bytes
    // The wrap operand 3 stays: the word counts 0, 1, 2, 3, 0, … over the lanes.
    for (int l = 0; l < kLanes; ++l) {
        // This relies on the evaluator applying the atomic in ascending lane order and on the word
        // starting at zero after Clear. The store at bytes 24 to 31 does not touch it.
        EXPECT_EQ(wave.vgpr[1][l], static_cast<u64>(l % 4)) << "lane " << l;
    }
}

// A T# of eight user-data words: the given type, data and number formats,
// width and height fields (size − 1), selects X, Y, Z, W unless given.
std::vector<u32> ImageWords(u32 type, u32 dfmt, u32 nfmt, u32 width, u32 height,
                            u32 selects = 4u | (5u << 3) | (6u << 6) | (7u << 9)) {
    return {0x100, (dfmt << 20) | (nfmt << 26), width | (height << 14), selects | (type << 28),
            5, 0, 0, 0};
}

Value Handle(IREmitter& ir) {
    return ir.ImageHandle(Sharp4(ir, 0), Sharp4(ir, 4));
}

TEST(ResourcePatching, ImagesDifferingInDepthOrSizeFlagKeepTheirOwnRecords) {
    TestProgram t;
    SetUserData(t, ImageWords(9, 4, 7, 63, 63));
    IREmitter ir{*t.NewBlock()};
    const Value coords = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    TextureInstInfo depth{};
    depth.compare = 1;
    TextureInstInfo r128{};
    r128.r128 = 1;
    (void)ir.ImageRead(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), TextureInstInfo{});
    (void)ir.ImageRead(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), depth);
    (void)ir.ImageRead(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), r128);
    (void)ir.ImageRead(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), depth);
    DiscoverAndPatch(t);
    // Four reads of the same T# give three records in order of first use: plain, depth and
    // four-dword. The last read repeats the depth flags and finds the second record again.
    ASSERT_EQ(t.info.images.size(), 3u);
    EXPECT_EQ(t.info.images[0].depth, 0);
    EXPECT_EQ(t.info.images[1].depth, 1);
    EXPECT_EQ(t.info.images[2].four_dword, 1);
}

// Only a read of a multisampled view carries a sample index (its coordinate
// 2 for a 2D one): the back end takes one given to any other image for a
// fault and logs an error.
TEST(ResourcePatching, OnlyMultisampledReadsCarryASampleIndex) {
    const struct {
        const char* name;
        u32 type;
        bool sampled;
    } cases[] = {{"2D", 9, false}, {"2D multisampled", 14, true}, {"3D", 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram t;
        SetUserData(t, ImageWords(c.type, 10, 0, 15, 7));
        IREmitter ir{*t.NewBlock()};
        const Value address = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u),
                                                    ir.Imm32(0u));
        // The address holds 1, 2, 3 and 0, and the sample index is left empty. The pass has to
        // decide from the image type whether the 3 is a sample index or something else.
        const Value texel = ir.ImageRead(Handle(ir), address, U32{}, U32{}, {});
        ir.SetVectorReg(VectorReg{0}, U32{ir.BitCast<U32>(F32{ir.CompositeExtract(texel, 0)})});
        DiscoverAndPatch(t);
        const Block& block = *t.program.blocks.front();
        // Looked up afresh in the block, so the check does not depend on the original instruction
        // surviving the pass.
        const auto read = std::ranges::find_if(
            block, [](const Inst& inst) { return inst.GetOpcode() == Opcode::ImageRead; });
        ASSERT_NE(read, block.end());
        const Value sample = read->Arg(3);
        EXPECT_EQ(sample.IsEmpty(), !c.sampled);
        if (c.sampled) {
            // The third address component has moved into the sample argument. For the 3D image the
            // same component is a depth coordinate, so there the argument stays empty.
            EXPECT_EQ(sample.U32(), 3u);
        }
    }
}

TEST(ResourcePatching, FMaskSizeQueryReturnsTheSize) {
    TestProgram t;
    SetUserData(t, ImageWords(14, 44, 0, 127, 63));
    IREmitter ir{*t.NewBlock()};
    const Value size = ir.ImageQueryDimension(Handle(ir), ir.Imm32(0u), ir.Imm1(false), {});
    ir.SetVectorReg(VectorReg{0}, U32{ir.CompositeExtract(size, 0)});
    ir.SetVectorReg(VectorReg{1}, U32{ir.CompositeExtract(size, 1)});
    DiscoverAndPatch(t);
    // This data format sends the descriptor to the fmask list, and no image record is made for it.
    EXPECT_TRUE(t.info.images.empty());
    ASSERT_EQ(t.info.fmasks.size(), 1u);
    EXPECT_EQ(t.info.fmasks[0].dword_index, 0);
    Wave wave;
    GcnTestEval::RunProgram(wave, t.program);
    // The size fields hold one less than the size, so 127 and 63 come back as 128 and 64. The test
    // sets no image size in the evaluator; the answer has to come from the descriptor.
    EXPECT_EQ(wave.vgpr[0][0], 128u);
    EXPECT_EQ(wave.vgpr[1][0], 64u);
}

TEST(ResourcePatching, CubeFacesBecomeLayers) {
    TestProgram t;
    IREmitter ir{*t.NewBlock()};
    AmdGpu::Image cube{};
    cube.type = static_cast<u64>(AmdGpu::ImageType::Cube);
    // Calls the coordinate helper directly, without the passes. The face number comes from a
    // register so that one run covers a different face id in each lane.
    const auto fixed = FixCubeCoords(ir, cube, ir.Imm32(1.5f), ir.Imm32(1.25f),
                                     ir.GetVectorReg<F32>(VectorReg{0}));
    ir.SetVectorReg(VectorReg{1}, F32{fixed[0]});
    ir.SetVectorReg(VectorReg{2}, F32{fixed[2]});
    Wave wave;
    for (int l = 0; l < kLanes; ++l) {
        wave.vgpr[0][l] = std::bit_cast<u32>(static_cast<f32>(l));
    }
    GcnTestEval::RunProgram(wave, t.program);
    EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[2][9]), 7.0f);
    for (int l = 0; l < kLanes; ++l) {
        // Face ids advance by eight per cube but a cube has only six layers, so two are dropped
        // for each whole cube. Id 9 is face 1 of cube 1: 9 − 2 × 1 = 7, the same as 6 + 1.
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[2][l]), static_cast<f32>(l - 2 * (l / 8)));
        // The face coordinate arrives as 1.5 and leaves as 0.5, one lower.
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[1][l]), 0.5f);
    }
}

Value RawSample(IREmitter& ir, const Value& handle, const Value& sampler, const Value& a0,
                TextureInstInfo flags = {}) {
    // Only a0 varies between the callers; the remaining address vectors and the last operand are
    // zero.
    const Value zero4 = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                              ir.Imm32(0.0f));
    return ir.ImageSampleRaw(handle, sampler, a0, zero4, zero4, ir.Imm32(0.0f), flags);
}

TEST(ResourcePatching, SamplingAnMsaaImageFetchesSampleZero) {
    TestProgram t;
    std::vector<u32> words = ImageWords(14, 10, 0, 15, 7);
    words.resize(16);
    SetUserData(t, words);
    IREmitter ir{*t.NewBlock()};
    const Value a0 = ir.CompositeConstruct(ir.GetVectorReg<F32>(VectorReg{0}),
                                           ir.GetVectorReg<F32>(VectorReg{1}), ir.Imm32(0.0f),
                                           ir.Imm32(0.0f));
    const Value sample = RawSample(ir, Handle(ir), Sharp4(ir, 8), a0);
    ir.SetVectorReg(VectorReg{2}, U32{ir.BitCast<U32>(F32{ir.CompositeExtract(sample, 0)})});
    DiscoverAndPatch(t);
    EXPECT_EQ(t.Count(Opcode::ImageSampleRaw), 0u);
    EXPECT_EQ(t.Count(Opcode::ImageRead), 1u);
    // The sampler record remains even though the sampling instruction has become a read.
    ASSERT_EQ(t.info.samplers.size(), 1u);

    Memory().Clear();
    // Matches the width and height fields 15 and 7 of the T#, which hold the size less one.
    Memory().image_size = {16, 8, 1, 1};
    for (u32 x = 0; x < 16; ++x) {
        for (u32 y = 0; y < 8; ++y) {
            // With y below 8, x × 100 + y is different for each texel, so the value read back
            // tells which one was fetched.
            Memory().texels[{x, y, 0}] = {x * 100 + y, 0, 0, 0};
        }
    }
    Wave wave;
    for (int l = 0; l < kLanes; ++l) {
        // Aims at texel centres so that truncation after scaling picks the right one. Lane 21 has
        // x = 5 and y = 5, gives 5.5 / 16 and 5.5 / 8, and must read 505.
        wave.vgpr[0][l] = std::bit_cast<u32>((static_cast<f32>(l % 16) + 0.5f) / 16.0f);
        wave.vgpr[1][l] = std::bit_cast<u32>((static_cast<f32>(l % 8) + 0.5f) / 8.0f);
    }
    GcnTestEval::RunProgram(wave, t.program);
    for (int l = 0; l < kLanes; ++l) {
        EXPECT_EQ(wave.vgpr[2][l], static_cast<u64>((l % 16) * 100 + l % 8)) << "lane " << l;
    }
}

TEST(ResourcePatching, SamplerPatternsReachTheSamplerRecord) {
    TestProgram t;
    std::vector<u32> words = ImageWords(9, 10, 0, 15, 15);
    words.resize(16);
    SetUserData(t, words);
    IREmitter ir{*t.NewBlock()};
    // Register 12 lies outside the sampler's own words 8 to 11, so the record needs a separate
    // index for it.
    const U32 probe = Ud(ir, 12);
    const U32 s0 = Ud(ir, 8);
    const U1 zero = ir.IEqual(ir.BitFieldExtract(probe, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u));
    const Value aniso = ir.CompositeConstruct(
        U32{ir.Select(zero, ir.BitwiseAnd(s0, ir.Imm32(0xFFFFF1FFu)), s0)}, Ud(ir, 9), Ud(ir, 10),
        Ud(ir, 11));
    const Value wrap = ir.CompositeConstruct(ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), s0), Ud(ir, 9),
                                             Ud(ir, 10), Ud(ir, 11));
    const Value a0 = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.0f),
                                           ir.Imm32(0.0f));
    (void)RawSample(ir, Handle(ir), aniso, a0);
    (void)RawSample(ir, Handle(ir), wrap, a0);
    (void)RawSample(ir, Handle(ir), aniso, a0);
    DiscoverAndPatch(t);
    ASSERT_EQ(t.info.images.size(), 1u);
    // The first and third samples use the same edited sampler and share a record. The second reads
    // the same register for dword 0 but edits it differently, so it needs its own.
    ASSERT_EQ(t.info.samplers.size(), 2u);
    EXPECT_EQ(t.info.samplers[0].patch_kind, Shader::SamplerPatch::ClearAnisoUnlessProbed);
    EXPECT_EQ(t.info.samplers[0].aniso_probe_index, 12);
    // The index is that of the register beneath the select and the mask, not of an edited copy.
    EXPECT_EQ(t.info.samplers[0].dword_index[0], 8);
    EXPECT_EQ(t.info.samplers[1].patch_kind, Shader::SamplerPatch::ClampWrap);
    EXPECT_EQ(t.Count(Opcode::ImageSampleImplicitLod), 3u);
}

// One S# sampled plainly and with a depth compare keeps two sampler
// records, only the second marked for comparison.
TEST(ResourcePatching, DepthCompareSamplingKeepsASamplerRecordOfItsOwn) {
    TestProgram t;
    std::vector<u32> words = ImageWords(9, 10, 0, 15, 15);
    words.resize(16);
    SetUserData(t, words);
    IREmitter ir{*t.NewBlock()};
    const Value a0 = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f),
                                           ir.Imm32(0.0f));
    TextureInstInfo compare{};
    compare.compare = 1;
    (void)RawSample(ir, Handle(ir), Sharp4(ir, 8), a0);
    (void)RawSample(ir, Handle(ir), Sharp4(ir, 8), a0, compare);
    (void)RawSample(ir, Handle(ir), Sharp4(ir, 8), a0, compare);
    DiscoverAndPatch(t);
    // The compare flag is part of what separates sampler records, while the third sample matches
    // the second and adds none.
    ASSERT_EQ(t.info.samplers.size(), 2u);
    EXPECT_EQ(t.info.samplers[0].depth_compare, 0);
    EXPECT_EQ(t.info.samplers[1].depth_compare, 1);
    EXPECT_EQ(t.info.samplers[1].dword_index, t.info.samplers[0].dword_index);
}

TEST(ResourcePatching, ReadsOfAWrittenImageFollowItsSelects) {
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "read only");
        TestProgram t;
        // Selects Z, Y, X, W.
        SetUserData(t, ImageWords(9, 10, 4, 15, 15, 6u | (5u << 3) | (4u << 6) | (7u << 9)));
        IREmitter ir{*t.NewBlock()};
        const Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u));
        const Value texel = ir.ImageRead(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), {});
        ir.SetVectorReg(VectorReg{0}, U32{ir.BitCast<U32>(F32{ir.CompositeExtract(texel, 0)})});
        // The write comes after the read, yet it changes how the read is patched, so the pass must
        // know of it before settling the read.
        if (written) {
            ir.ImageWrite(Handle(ir), coords, ir.Imm32(0u), ir.Imm32(0u), texel, {});
        }
        DiscoverAndPatch(t);
        Memory().Clear();
        Memory().texels[{1, 2, 0}] = {10, 20, 30, 40};
        Wave wave;
        GcnTestEval::RunProgram(wave, t.program);
        // The evaluator returns texels in storage order. For a written image the shader code
        // applies the selects itself, so X takes component Z, 30; for a read-only image the value
        // stays 10 and the selects are not applied in the code.
        EXPECT_EQ(wave.vgpr[0][0], written ? 30u : 10u);
        if (written) {
            // The store reorders inversely: the texel comes back as it was.
            const std::array<u32, 4> expected{10, 20, 30, 40};
            // The shader holds 30, 20, 10, 40 after the read, and the store exchanges the first
            // and third again before writing.
            EXPECT_EQ(Memory().texels[(std::array<u32, 3>{1, 2, 0})], expected);
        }
    }
}

} // namespace
