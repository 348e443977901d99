// FSR 4 tables that need no device: presets, tiers, the asset set, the
// dispatch schedules, the jitter queries, half conversion and the pass
// layout check.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsr4_test_shaders/fsr4_model_pass5_comp.h"
#include "fsr4_test_shaders/fsr4_pre_comp.h"
#include "fsr4_test_shaders/layout_binding_44_comp.h"
#include "fsr4_test_shaders/layout_binding_twice_comp.h"
#include "fsr4_test_shaders/layout_sampled_buffer_comp.h"
#include "fsr4_test_shaders/layout_set_one_comp.h"
#include "fsr4_test_shaders/layout_storage_image_32_comp.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_model.h"

namespace Fsr4TablesTest {

using namespace Fsr4TestShaders;

// The tests feed fixed inputs to the FSR 4 entry points and helpers and compare the results with
// literal values, mostly in tables of rows whose inputs or names are printed on failure. No state
// is shared, so they can run in any order. PhaseCount wraps a single query, while Layout hands
// SPIR-V words to the layout validator for both shader tests. The last test damages copies of a
// valid module, using FindInstruction to find the place to patch, and expects each to be refused.
TEST(Fsr4Tables, AssetSetNamesEveryFileOfAPresetAndTier) {
    Fsr4::AssetSet set{};
    // Preset 2 is balanced, and a width of 2560 is past the 1920 limit of the 1080 tier, so the
    // 2160 files are chosen.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(2, 2560, 1440, &set));
    EXPECT_EQ(set.preset, 2u);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.names[0], "fsr4_model_v07_i8_balanced_2160_pre.spv");
    EXPECT_STREQ(set.names[7], "fsr4_model_v07_i8_balanced_2160_pass7.spv");
    EXPECT_STREQ(set.names[13], "fsr4_model_v07_i8_balanced_2160_post.spv");
    // Pass files carry preset and tier, the two weight files only the preset, and the two shared
    // shaders neither.
    EXPECT_STREQ(set.names[14], "fsr4_model_v07_i8_balanced_initializers.bin");
    EXPECT_STREQ(set.names[15], "fsr4_model_v07_i8_balanced_pre_weights.bin");
    EXPECT_STREQ(set.names[16], "rcas.spv");
    EXPECT_STREQ(set.names[17], "spd_auto_exposure.spv");
    // The names must begin 12 bytes into the struct. A field added or widened ahead of them fails
    // here.
    const auto* bytes = reinterpret_cast<const char*>(&set);
    EXPECT_STREQ(bytes + 12, set.names[0]);

    // One bad argument at a time: a preset past the last one, a width above 7680, a zero height
    // and a null result.
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 2560, 1440, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(2, 7681, 1440, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(2, 2560, 0, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(2, 2560, 1440, nullptr));
}

TEST(Fsr4Tables, TiersPresetsAndScratchSizes) {
    struct Tier {
        std::uint32_t width, height;
        const char* tier;
    };
    // Limits are inclusive and apply to each axis: 3840x2160 stays in its tier, while one more row
    // moves it to 4320. A zero side, or one beyond 7680x4320, gives null.
    for (const Tier& row : {Tier{1920, 1080, "1080"}, Tier{1921, 1080, "2160"},
                            Tier{3840, 2160, "2160"}, Tier{3840, 2161, "4320"},
                            Tier{7680, 4320, "4320"}, Tier{0, 100, nullptr},
                            Tier{7681, 100, nullptr}, Tier{100, 4321, nullptr}}) {
        const char* tier = ffxFsr4V07SelectAssetTier(row.width, row.height);
        // Whether a tier exists is compared first, so that the string comparison below runs only
        // when both sides have one.
        EXPECT_EQ(tier == nullptr, row.tier == nullptr) << row.width << "x" << row.height;
        if (tier != nullptr && row.tier != nullptr) {
            EXPECT_STREQ(tier, row.tier) << row.width << "x" << row.height;
        }
    }
    struct Preset {
        std::uint32_t render, output, force, preset;
    };
    // The preset follows output divided by render width: 3840/1280 = 3 gives 4, 2 gives 3, about
    // 1.7 gives 2, 1.5 gives 1 and 1 gives 0. A render width of zero also gives 0, and the force
    // argument yields 5 whatever the ratio.
    for (const Preset& row : {Preset{1280, 3840, 0, 4}, Preset{1920, 3840, 0, 3},
                              Preset{2259, 3840, 0, 2}, Preset{2560, 3840, 0, 1},
                              Preset{3840, 3840, 0, 0}, Preset{0, 3840, 0, 0},
                              Preset{3840, 3840, 1, 5}, Preset{1280, 3840, 1, 5}}) {
        EXPECT_EQ(ffxFsr4SelectModelPreset(row.render, row.output, row.force), row.preset)
            << row.render << " to " << row.output;
    }
    const char* const names[] = {"native",    "quality", "balanced", "performance",
                                 "ultraperf", "drs",     "unknown"};
    // The array index is the preset number. Index 6 lies past the last preset and checks the
    // fallback name.
    for (std::uint32_t preset = 0; preset < std::size(names); ++preset) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(preset), names[preset]);
    }
    // One extra column takes the size from 20,880,256 to 83,232,256, so it steps with the tier and
    // not with the pixel count. Sizes outside the tiers give 0.
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1080), 20'880'256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1921, 1080), 83'232'256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7680, 4320), 332'352'256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(0, 1080), 0u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 4321), 0u);
}

TEST(Fsr4Tables, Dot4ScheduleDividesTheRoundedOutput) {
    Fsr4::Dot4Schedule schedule{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &schedule));
    EXPECT_EQ(schedule.width8, 1920u);
    EXPECT_EQ(schedule.height8, 1080u);
    struct Entry {
        std::uint32_t entry, x, y;
    };
    // Group counts round up. Entry 0 divides by 16 on both axes: 1920/16 = 120 and 1080/16 = 67.5,
    // so 68. Entry 3 fits divisors of 256 and 4: 7.5 becomes 8, and 270 is exact.
    for (const Entry& row : {Entry{0, 120, 68}, Entry{1, 15, 540}, Entry{2, 15, 540},
                             Entry{3, 8, 270}, Entry{6, 4, 135}, Entry{9, 30, 17},
                             Entry{10, 8, 270}, Entry{12, 15, 540}, Entry{13, 120, 68},
                             Entry{14, 120, 68}}) {
        EXPECT_EQ(schedule.groups[row.entry][0], row.x) << "entry " << row.entry;
        EXPECT_EQ(schedule.groups[row.entry][1], row.y) << "entry " << row.entry;
        EXPECT_EQ(schedule.groups[row.entry][2], 1u) << "entry " << row.entry;
    }
    // The smallest output is rounded up to 8 pixels, and even the entry with the coarsest division
    // keeps one group.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1, 1, &schedule));
    EXPECT_EQ(schedule.width8, 8u);
    EXPECT_EQ(schedule.groups[9][0], 1u);
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 1080, &schedule));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 0, &schedule));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1920, 1080, nullptr));

    Fsr4::SpdSchedule spd{};
    // Groups cover 64x64 pixels: 1920/64 = 30 and 1080/64 rounds up to 17, in total 30 * 17 = 510.
    // The mip count is the whole part of log2 of the longer side, here 10.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1920, 1080, &spd));
    EXPECT_EQ(spd.groups[0], 30u);
    EXPECT_EQ(spd.groups[1], 17u);
    EXPECT_EQ(spd.groups[2], 1u);
    EXPECT_EQ(spd.total, 510u);
    EXPECT_EQ(spd.mips, 10u);
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1, 1, &spd));
    EXPECT_EQ(spd.mips, 0u);
    // log2 of 65536 is 16, but the count stops at 12.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(65536, 2, &spd));
    EXPECT_EQ(spd.mips, 12u);
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 1080, &spd));
    // This size would need about 2^26 groups on each axis, a product that doesn't fit in 32 bits,
    // so it is refused.
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0xffffffff, 0xffffffff, &spd));
}

std::int32_t PhaseCount(std::uint32_t first, std::uint32_t second) {
    // No valid count is negative, so -1 shows that the query left the result unwritten.
    std::int32_t result = -1;
    const Fsr4::PhaseCountQuery query{{Fsr4::kPhaseCountQueryType, nullptr}, first, second,
                                      &result};
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &query.header), 0u);
    return result;
}

TEST(Fsr4Tables, QueriesGivePhaseCountsAndHaltonOffsets) {
    // The count is 8 times the squared ratio of the two sizes: 2 to 1 gives 32. A ratio of 8 would
    // give 512 and is held at 256, a zero divisor gives 8, and a zero first size gives the minimum
    // of 1.
    EXPECT_EQ(PhaseCount(1, 1), 8);
    EXPECT_EQ(PhaseCount(2, 1), 32);
    EXPECT_EQ(PhaseCount(8, 1), 256);
    EXPECT_EQ(PhaseCount(1, 0), 8);
    EXPECT_EQ(PhaseCount(0, 1), 1);

    struct Offset {
        std::int32_t index, phases;
        float x, y;
    };
    // Offsets are Halton values in bases 2 and 3 at position index % phases + 1, minus 0.5. Index
    // 0 takes position 1: 1/2 - 0.5 = 0 and 1/3 - 0.5 = -0.1667. Index 9 wraps to the result of
    // index 1, and index -1 lands on position 0, which gives -0.5 twice.
    for (const Offset& row : {Offset{0, 8, 0.0f, -0.1666667f}, Offset{1, 8, -0.25f, 0.1666667f},
                              Offset{9, 8, -0.25f, 0.1666667f}, Offset{-1, 8, -0.5f, -0.5f}}) {
        // 7 lies far outside the range of offsets, so a value that was never written fails the
        // comparison.
        float x = 7.0f;
        float y = 7.0f;
        const Fsr4::JitterOffsetQuery query{
            {Fsr4::kJitterOffsetQueryType, nullptr}, row.index, row.phases, &x, &y};
        EXPECT_EQ(ffxFsr4V07Query(nullptr, &query.header), 0u);
        EXPECT_NEAR(x, row.x, 1e-6) << "index " << row.index;
        EXPECT_NEAR(y, row.y, 1e-6) << "index " << row.index;
    }
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), 6u);
}

// A phase count below 1 has no sequence: such a record is skipped (it used to
// take a remainder by zero), and the records after it are still answered.
TEST(Fsr4Tables, JitterQuerySkipsRecordsWithoutPhases) {
    for (const std::int32_t phases : {0, -3}) {
        float x = 7.0f;
        float y = 7.0f;
        std::int32_t count = -1;
        // The phase count record hangs behind the jitter record. Its count changing from -1 to 8
        // proves that the chain was followed past the skipped one.
        const Fsr4::PhaseCountQuery next{{Fsr4::kPhaseCountQueryType, nullptr}, 1, 1, &count};
        const Fsr4::JitterOffsetQuery query{
            {Fsr4::kJitterOffsetQueryType, &next.header}, 5, phases, &x, &y};
        EXPECT_EQ(ffxFsr4V07Query(nullptr, &query.header), 0u);
        EXPECT_EQ(x, 7.0f) << phases;
        EXPECT_EQ(y, 7.0f) << phases;
        EXPECT_EQ(count, 8) << phases;
    }
}

TEST(Fsr4Tables, HalfConversionTruncates) {
    struct Half {
        float value;
        std::uint16_t half;
    };
    // Signs survive on zero and NaN. Overflow isn't truncated: 65504 is the largest finite half,
    // and 65505 already becomes infinity. Below 2^-14 the results are subnormal, down to 2^-24 as
    // 0x0001; 1.5 * 2^-24 truncates to the same word and 2^-25 to zero.
    for (const Half& row : {Half{0.0f, 0x0000}, Half{-0.0f, 0x8000}, Half{1.0f, 0x3c00},
                            Half{0.25f, 0x3400}, Half{-2.0f, 0xc000}, Half{65504.0f, 0x7bff},
                            Half{65505.0f, 0x7c00}, Half{-1e9f, 0xfc00},
                            Half{INFINITY, 0x7c00}, Half{NAN, 0x7e00}, Half{-NAN, 0xfe00},
                            // 1 + 2^-11 is not a half; truncation drops it.
                            Half{1.00048828125f, 0x3c00}, Half{0x1p-14f, 0x0400},
                            Half{0x1p-15f, 0x0200}, Half{0x1p-24f, 0x0001},
                            Half{0x1.8p-24f, 0x0001}, Half{0x1p-25f, 0x0000}}) {
        // Comparing bit patterns tells -0 from 0 and lets NaN rows match, which a float comparison
        // could not do.
        EXPECT_EQ(Fsr4::FloatToHalf(row.value), row.half) << row.value;
    }
    struct Rcas {
        float sharpness, a;
        std::uint32_t word;
    };
    // The constant fits 2^(2 * sharpness - 2), with sharpness held to at most 1: 0.5 gives 2^-1 =
    // 0.5. The word holds that value as a half twice, so 0.25 becomes 0x3400 in both the upper and
    // lower 16 bits.
    for (const Rcas& row : {Rcas{1.0f, 1.0f, 0x3c003c00}, Rcas{0.0f, 0.25f, 0x34003400},
                            Rcas{2.0f, 1.0f, 0x3c003c00}, Rcas{0.5f, 0.5f, 0x38003800}}) {
        const Fsr4::RcasConstants constants = Fsr4::MakeRcasConstants(row.sharpness, 3.0f);
        EXPECT_FLOAT_EQ(constants.a, row.a) << row.sharpness;
        EXPECT_EQ(constants.a_half2, row.word) << row.sharpness;
        EXPECT_EQ(constants.pre_exposure, 3.0f);
    }
}

VkResult Layout(std::span<const std::uint32_t> words, std::uint32_t pass) {
    // A copy of exactly the words given, so that a read past them is caught.
    const std::vector<std::uint32_t> copy(words.begin(), words.end());
    // The size is in bytes. Empty input is passed as an explicit null pointer, because data() of
    // an empty vector need not be null.
    const Fsr4::ShaderCode shader{copy.empty() ? nullptr : copy.data(), copy.size() * 4, nullptr};
    return ffxFsr4VkValidateShaderLayout(&shader, pass);
}

TEST(Fsr4Tables, PassLayoutsFollowTheBindingRules) {
    struct Row {
        const char* name;
        std::span<const std::uint32_t> words;
        std::uint32_t pass;
        VkResult result;
    };
    // The pass number selects the rules, so one module can be valid in one pass and refused in
    // another: the storage image at binding 32 is accepted for pass 14 but not for 0 or 13. Pass
    // 16 is refused even with a valid module.
    const Row rows[] = {
        {"pre as pre", kFsr4PreComp, 0, VK_SUCCESS},
        {"pre as model", kFsr4PreComp, 1, VK_ERROR_INVALID_SHADER_NV},
        {"model as model", kFsr4ModelPass5Comp, 5, VK_SUCCESS},
        {"model as pre", kFsr4ModelPass5Comp, 0, VK_ERROR_INVALID_SHADER_NV},
        {"sampled image in a model pass", kLayoutSampledBufferComp, 1, VK_ERROR_INVALID_SHADER_NV},
        {"storage image at 32, pre", kLayoutStorageImage32Comp, 0, VK_ERROR_INVALID_SHADER_NV},
        {"storage image at 32, post", kLayoutStorageImage32Comp, 13, VK_ERROR_INVALID_SHADER_NV},
        {"storage image at 32, sharpening", kLayoutStorageImage32Comp, 14, VK_SUCCESS},
        {"descriptor set 1", kLayoutSetOneComp, 1, VK_ERROR_INVALID_SHADER_NV},
        {"binding 7 twice", kLayoutBindingTwiceComp, 0, VK_ERROR_INVALID_SHADER_NV},
        {"binding 44", kLayoutBinding44Comp, 0, VK_ERROR_INVALID_SHADER_NV},
        {"pass 16", kFsr4PreComp, 16, VK_ERROR_INVALID_SHADER_NV},
        {"four words", std::span{kFsr4PreComp}.first(4), 0, VK_ERROR_INVALID_SHADER_NV},
        {"empty", {}, 0, VK_ERROR_INVALID_SHADER_NV},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Layout(row.words, row.pass), row.result) << row.name;
    }
    // Six bytes is not a whole number of words. Layout() can't express that, so the validator is
    // called directly.
    const Fsr4::ShaderCode six_bytes{kFsr4PreComp, 6, nullptr};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&six_bytes, 0), VK_ERROR_INVALID_SHADER_NV);
}

// The word index of the first instruction with this opcode, or 0.
std::size_t FindInstruction(const std::vector<std::uint32_t>& words, std::uint32_t opcode) {
    // Instructions follow a five-word header, and each starts with a word holding its length in
    // the upper 16 bits and its opcode in the lower. No instruction can start at 0, which frees
    // that value to mean not found.
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xffff) == opcode) {
            return at;
        }
        // A length of zero would keep the loop on the same word forever.
        if ((words[at] >> 16) == 0) {
            break;
        }
    }
    return 0;
}

// Broken modules are refused without reading past the words or the per-id
// tables (the address sanitizer watches both).
TEST(Fsr4Tables, MalformedPassesAreInvalid) {
    const std::vector<std::uint32_t> pre(std::begin(kFsr4PreComp), std::end(kFsr4PreComp));
    // Cut one word into the first, a middle and the last instruction.
    std::vector<std::size_t> starts;
    for (std::size_t at = 5; at < pre.size() && (pre[at] >> 16) != 0; at += pre[at] >> 16) {
        starts.push_back(at);
    }
    ASSERT_GT(starts.size(), 2u);
    for (const std::size_t index : {std::size_t{0}, starts.size() / 2, starts.size() - 1}) {
        const std::size_t at = starts[index];
        // A one-word instruction such as OpFunctionEnd is complete after its first word, so this
        // cut would not damage it.
        if ((pre[at] >> 16) < 2) {
            continue;
        }
        // Only the first word of the chosen instruction is kept, so its stated length runs past
        // the end of the module.
        const std::vector<std::uint32_t> truncated(pre.begin(), pre.begin() + at + 1);
        EXPECT_EQ(Layout(truncated, 0), VK_ERROR_INVALID_SHADER_NV) << at + 1 << " words";
    }

    struct Patch {
        const char* name;
        std::uint32_t opcode;
        // Counted in words from the start of the instruction, whose word 0 holds length and
        // opcode. The result id is thus word 1 of OpTypePointer but word 2 of OpVariable, which
        // has its type first.
        std::uint32_t operand;
        std::uint32_t value; // 0: the header's bound
    };
    constexpr std::uint32_t OpName = 5, OpTypePointer = 32, OpVariable = 59, OpDecorate = 71;
    // Valid ids are smaller than the bound in the header, so an id equal to it is the first one
    // out of range.
    for (const Patch& patch : {Patch{"pointer id at the bound", OpTypePointer, 1, 0},
                               Patch{"pointee far past the bound", OpTypePointer, 3, 0x7fffffff},
                               Patch{"variable id at the bound", OpVariable, 2, 0},
                               Patch{"decorated id at the bound", OpDecorate, 1, 0},
                               Patch{"unterminated name", OpName, 2, 0x41414141}}) {
        std::vector<std::uint32_t> words = pre;
        const std::size_t at = FindInstruction(words, patch.opcode);
        ASSERT_NE(at, 0u) << patch.name;
        if (patch.opcode == OpName) {
            // Every word of the string is overwritten with non-zero bytes, so no terminator is
            // left inside the instruction.
            for (std::uint32_t word = patch.operand; word < (words[at] >> 16); ++word) {
                words[at + word] = patch.value;
            }
        } else {
            // Word 3 of the header is the id bound, read from this very module.
            words[at + patch.operand] = patch.value != 0 ? patch.value : words[3];
        }
        EXPECT_EQ(Layout(words, 0), VK_ERROR_INVALID_SHADER_NV) << patch.name;
    }

    struct Header {
        const char* name;
        std::size_t word;
        std::uint32_t value;
    };
    // The magic is the SPIR-V number with its bytes reversed. The other two rows leave the
    // instructions intact and change only the bound, which must be neither zero nor too large.
    for (const Header& header : {Header{"magic", 0, 0x03022307}, Header{"bound 0", 3, 0},
                                 Header{"bound too large", 3, 0x100001}}) {
        std::vector<std::uint32_t> words = pre;
        words[header.word] = header.value;
        EXPECT_EQ(Layout(words, 0), VK_ERROR_INVALID_SHADER_NV) << header.name;
    }
}

} // namespace Fsr4TablesTest
