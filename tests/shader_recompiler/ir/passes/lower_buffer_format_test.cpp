/*
 * Checks the lowering of formatted buffer loads and stores to raw ones by running the lowered
 * program in the test evaluator. FormatProgram builds a V#, an optional load from element 0 and a
 * store to element 1, then discovers, patches and lowers them. Evaluator memory is shared between
 * programs, so the tests clear it before writing their input. One test draws random fields for
 * each valid format pair and expects the same bytes in both elements; the other pins single cases
 * with values worked out by hand.
 */
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace {

using namespace PassTest;
using namespace Shader::Optimization;
using GcnTestEval::Memory;
using GcnTestEval::Wave;

constexpr u64 kBase = 0x1000;
// As large as the widest element, the 16 bytes of data format 14, so element 1 at 0x1010 never
// overlaps element 0.
constexpr u32 kStride = 16;
constexpr u32 kSelectsXYZW = 4u | (5u << 3) | (6u << 6) | (7u << 9);

// A program that loads element 0 of a typed buffer and stores the value to
// element 1, lowered; `own` gives the accesses their own format.
struct FormatProgram {
    TestProgram t;
    Value loaded;

    FormatProgram(u32 dfmt, u32 nfmt, u32 selects, BufferInstInfo own = {}, bool load = true) {
        t.info.flat_buf = {static_cast<u32>(kBase), kStride << 16, 0,
                           selects | (nfmt << 12) | (dfmt << 15)};
        t.info.flat_buf.resize(16);
        IREmitter ir{*t.NewBlock()};
        const Value vsharp = ir.CompositeConstruct(Ud(ir, 0), Ud(ir, 1), Ud(ir, 2), Ud(ir, 3));
        BufferInstInfo flags = own;
        // Index mode makes the first address component an element number, so at(1) lands one
        // stride past the base whatever format is tested.
        flags.idxen = 1;
        const auto at = [&](u32 index) {
            return ir.CompositeConstruct(ir.Imm32(index), ir.Imm32(0u), ir.Imm32(0u));
        };
        Value value = ir.CompositeConstruct(ir.GetVectorReg<F32>(VectorReg{0}),
                                            ir.GetVectorReg<F32>(VectorReg{1}),
                                            ir.GetVectorReg<F32>(VectorReg{2}),
                                            ir.GetVectorReg<F32>(VectorReg{3}));
        // With `load` false the store takes v0 to v3, which the caller must fill before running.
        // Otherwise it takes the loaded value, and v4 to v7 keep its components for the tests to
        // read.
        if (load) {
            loaded = ir.LoadBufferFormat(vsharp, at(0), flags);
            for (u32 k = 0; k < 4; ++k) {
                ir.SetVectorReg(VectorReg{4 + k}, F32{ir.CompositeExtract(loaded, k)});
            }
            value = loaded;
        }
        ir.StoreBufferFormat(vsharp, at(1), value, flags);
        // The order matters: patching consumes the list that discovery returns, and the lowering
        // works on the patched accesses.
        ResourceDiscoveryList list = ResourceDiscoverPass(t.program, Shader::Profile{});
        ResourcePatchingPass(t.program, t.info, list, Shader::Profile{});
        LowerBufferFormatToRaw(t.program);
    }

    // Starts from its own wave, so it suits programs whose input comes from memory alone. The base
    // of binding 0 is set on each call, after any clearing by the caller.
    Wave Run() {
        Wave wave;
        Memory().binding_bases[0] = kBase;
        GcnTestEval::RunProgram(wave, t.program);
        return wave;
    }
};

u32 ElementBytes(u32 dfmt) {
    // Indexed by data format, at most 14. From format 1 on, an entry is the sum of FieldWidths in
    // bytes: 10 + 10 + 10 + 2 bits give 4 for format 8.
    static constexpr u32 kBytes[] = {0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 8, 8, 12, 16};
    return kBytes[dfmt];
}

bool IsValid(u32 dfmt, u32 nfmt) {
    const bool wide = dfmt == 4 || dfmt == 11 || dfmt == 13 || dfmt == 14;
    if (wide) {
        return nfmt != 1; // packed as Uint, Sint or Float
    }
    if (dfmt == 6 || dfmt == 7) {
        return nfmt == 7;
    }
    if (dfmt == 1 || dfmt == 3 || dfmt == 8 || dfmt == 9 || dfmt == 10) {
        return nfmt != 7 || dfmt == 1;
    }
    return dfmt == 2 || dfmt == 5 || dfmt == 12;
}

// Raw field values that survive decoding and encoding exactly: no most
// negative snorm code, no half or small-float infinities and NaNs, 32-bit
// integers that floats hold exactly when converted.
u32 RepresentableField(std::mt19937& rng, u32 width, u32 nfmt, u32 dfmt, bool small_float) {
    u32 bits = width == 32 ? static_cast<u32>(rng()) : static_cast<u32>(rng()) & ((1u << width) - 1);
    // At 8 bits both 0x80 and 0x81 decode to -1, which encodes as 0x81, so 0x80 would not come
    // back.
    if (nfmt == 1 && bits == 1u << (width - 1)) {
        bits = 0;
    }
    if (small_float) {
        // The five exponent bits sit above the mantissa, which has 10 bits at width 16, 6 at width
        // 11 and 5 at width 10. Clearing the top exponent bit turns 0x1F into 0x0F, a finite
        // value.
        const u32 mantissa = width == 16 ? 10 : width - 5;
        if (((bits >> mantissa) & 0x1F) == 0x1F) {
            bits &= ~(1u << (mantissa + 4));
        }
    }
    // These values pass through an F32 as numbers, and its 24 significant bits would round a
    // larger integer.
    if (width == 32 && nfmt != 4 && nfmt != 5 && nfmt != 7) {
        bits &= 0x00FFFFFF;
    }
    if (width == 32 && nfmt == 7 && ((bits >> 23) & 0xFF) == 0xFF) {
        bits &= ~(1u << 30);
    }
    (void)dfmt;
    return bits;
}

// Fields from bit 0 up; 10_11_11 and 10_10_10_2 are read as their reversed
// twins.
std::vector<u32> FieldWidths(u32 dfmt) {
    switch (dfmt) {
    case 1: return {8};
    case 2: return {16};
    case 3: return {8, 8};
    case 4: return {32};
    case 5: return {16, 16};
    case 6: return {11, 11, 10};
    case 7: return {11, 11, 10};
    case 8: return {10, 10, 10, 2};
    case 9: return {10, 10, 10, 2};
    case 10: return {8, 8, 8, 8};
    case 11: return {32, 32};
    case 12: return {16, 16, 16, 16};
    case 13: return {32, 32, 32};
    default: return {32, 32, 32, 32};
    }
}

TEST(LowerBufferFormat, EveryValidFormatPairRoundTripsRawBytes) {
    std::mt19937 rng{209};
    for (u32 dfmt = 1; dfmt <= 14; ++dfmt) {
        for (u32 nfmt = 0; nfmt <= 7; ++nfmt) {
            if (!IsValid(dfmt, nfmt)) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "data format " << dfmt << ", number format " << nfmt);
            FormatProgram p{dfmt, nfmt, kSelectsXYZW};
            // Both counts must be zero, or the runs below would not exercise the raw accesses.
            EXPECT_EQ(p.t.Count(Opcode::LoadBufferFormatF32), 0u);
            EXPECT_EQ(p.t.Count(Opcode::StoreBufferFormatF32), 0u);
            const bool small_float = nfmt == 7 && dfmt != 1;
            for (int round = 0; round < 8; ++round) {
                Memory().Clear();
                u64 raw_bits = 0;
                std::vector<u8> raw;
                u32 shift = 0;
                std::vector<u32> words;
                for (const u32 width : FieldWidths(dfmt)) {
                    const u32 field = RepresentableField(rng, width, nfmt, dfmt, small_float);
                    // A format has either only 32-bit fields or only narrower ones, so just one of
                    // `words` and `raw_bits` is filled. Narrow fields add up to at most 64 bits;
                    // 0x12 and 0x34 in 8_8 give 0x3412, stored as bytes 0x12, 0x34.
                    if (width == 32) {
                        words.push_back(field);
                    } else {
                        raw_bits |= u64{field} << shift;
                        shift += width;
                    }
                }
                if (words.empty()) {
                    for (u32 i = 0; i < ElementBytes(dfmt); ++i) {
                        raw.push_back(static_cast<u8>(raw_bits >> (8 * i)));
                    }
                } else {
                    for (const u32 word : words) {
                        for (u32 i = 0; i < 4; ++i) {
                            raw.push_back(static_cast<u8>(word >> (8 * i)));
                        }
                    }
                }
                for (u32 i = 0; i < raw.size(); ++i) {
                    Memory().bytes[kBase + i] = raw[i];
                }
                (void)p.Run();
                for (u32 i = 0; i < raw.size(); ++i) {
                    ASSERT_EQ(Memory().bytes[kBase + kStride + i], raw[i])
                        << "byte " << i << " round " << round;
                }
            }
        }
    }
}

TEST(LowerBufferFormat, Fixtures) {
    // 8_8_8_8 unorm with selects Z, Y, X, W: (b, g, r, a).
    {
        FormatProgram p{10, 0, 6u | (5u << 3) | (4u << 6) | (7u << 9)};
        Memory().Clear();
        // From the low byte up x is 0x10, y 0x20, z 0x30 and w 0x40. The first select is Z, so v4
        // gets 0x30, and the third is X, so v6 gets 0x10.
        Memory().Write32(kBase, 0x40302010);
        const Wave wave = p.Run();
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[4][0]), 0x30 / 255.0f);
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[6][0]), 0x10 / 255.0f);
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[7][0]), 0x40 / 255.0f);
        EXPECT_EQ(p.t.Count(Opcode::LoadBufferU32), 1u);
    }
    // Format 32, uscaled: (x, 0, 0, x) with the W select read as X.
    {
        FormatProgram p{4, 2, kSelectsXYZW};
        Memory().Clear();
        Memory().Write32(kBase, 1234);
        const Wave wave = p.Run();
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[4][0]), 1234.0f);
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[5][0]), 0.0f);
        EXPECT_EQ(GcnTestEval::F32Of(wave.vgpr[7][0]), 1234.0f);
    }
    // Format 32, unorm: value / 2^32.
    {
        FormatProgram p{4, 0, kSelectsXYZW};
        Memory().Clear();
        Memory().Write32(kBase, 0x80000000);
        EXPECT_EQ(GcnTestEval::F32Of(p.Run().vgpr[4][0]), 0.5f);
    }
    // 11_11_10 unorm is no valid pair: zeros, and the store goes.
    {
        FormatProgram p{6, 0, kSelectsXYZW};
        Memory().Clear();
        // All ones in element 0 would show up in v4 if the load still read memory.
        Memory().Write32(kBase, 0xFFFFFFFF);
        const Wave wave = p.Run();
        EXPECT_EQ(wave.vgpr[4][0], 0u);
        EXPECT_EQ(p.t.Count(Opcode::StoreBufferU32), 0u);
        EXPECT_EQ(Memory().Read32(kBase + kStride), 0u);
    }
    // A store with its own format 10_10_10_2 ignores the V#'s selects and
    // writes w, z, y, x as 2_10_10_10.
    {
        BufferInstInfo own{};
        own.typed = 1;
        own.dfmt = 8;
        own.nfmt = 4;
        FormatProgram p{10, 0, 6u | (5u << 3) | (4u << 6) | (7u << 9), own, false};
        Memory().Clear();
        // The inputs must be in the wave before the start, so this case runs the program itself
        // instead of calling Run, and has to set the binding base too.
        Wave wave;
        Memory().binding_bases[0] = kBase;
        // x ends in the two-bit field at bit 30, so it must stay below 4.
        const u32 in[4] = {1, 2, 3, 1}; // uint fields as bit patterns
        for (u32 k = 0; k < 4; ++k) {
            wave.vgpr[k] = Wave::Splat(in[k]);
        }
        GcnTestEval::RunProgram(wave, p.t.program);
        // Channel x of the packed word takes w, y takes z, z takes y, w takes x.
        EXPECT_EQ(Memory().Read32(kBase + kStride), 1u | (3u << 10) | (2u << 20) | (1u << 30));
    }
}

} // namespace
