// Resource binding of a pipeline with the texture-binding thread, and the
// descriptor fault injection that texture binding calls.

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/host_imports.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "host/scoped_env.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_bind_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_descriptor_faults.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;
namespace GuestReg = ::PipelineCacheTest::Reg;
namespace Reg = AmdGpu::Reg;

namespace {

using PipelineCacheTest::kCoveringVertexShader;

// The fake clock values passed to the fault functions below are in nanoseconds, so 5 * kSecond / 2
// is 2.5 s.
constexpr s64 kSecond = 1'000'000'000;

// Runs `body` and returns what it printed on stdout.
template <typename Body> std::string Printed(Body&& body) {
    // Only one stdout capture can be open at a time, so calls must not nest. An ASSERT inside the
    // body leaves only the body, and the text printed up to then is still returned. Many callers
    // drop the result and use this just to keep the test log quiet.
    testing::internal::CaptureStdout();
    body();
    return ::Test::CapturedStdout();
}

// Counts matches that do not overlap, since the search resumes behind the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, because the search would then never advance.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// ---- QUARN_TEST_GARBAGE_SLOT and QUARN_TEST_GARBAGE_TSHARP ----

struct ExpectedEntry {
    u64 shader;
    u32 slot;
    // 1 for an entry written with 's', 0 for an image slot. Image slot 3 and sampler slot 3 of one
    // shader are therefore different targets.
    u8 sampler;
    s32 mode;
    f64 delay;
    // How many bindings the entry fires for. An omitted field gives the largest 64-bit value, in
    // practice no limit.
    u64 bindings;
    // Upper bound on the different random patterns the entry produces, 64 when the field is
    // omitted.
    u32 pool;
};

// Feeds switch texts to the parser and compares both the entries it keeps and the number of lines
// it prints. The two differ for dropped entries: the text with the unknown mode "bogus" prints
// three lines but keeps two entries. The nine-entry text prints only eight lines, so parsing ends
// once eight entries are kept and the ninth is not even reported.
TEST(DescriptorFaults, SlotListsParseIntoKeptEntries) {
    constexpr u64 kAll = ~0ULL;
    const struct {
        const char* text;
        std::vector<ExpectedEntry> kept;
        u32 lines;
    } cases[] = {
        {"1234abcd", {}, 1},
        {"abc:t3:unmapped:2.5", {{0xabc, 3, 0, GarbageMode::kUnmapped, 2.5, kAll, 64}}, 1},
        {"abc:s1:garbage:0:5:0", {{0xabc, 1, 1, GarbageMode::kGarbage, 0.0, 5, 1}}, 1},
        // A word may continue past the mode's name; no 't' is an image slot.
        {"abc:2:randomly:1.5:7:9", {{0xabc, 2, 0, GarbageMode::kRandom, 1.5, 7, 9}}, 1},
        // Sampler slots know only "random" and "garbage".
        {"abc:s1:float", {}, 1},
        // A field after a ':' that is no number ends the entry's fields.
        {"abc:t1:cube:x:5", {{0xabc, 1, 0, GarbageMode::kCube, 0.0, kAll, 64}}, 1},
        // A number after the next ',' belongs to the next entry.
        {"abc:t1:msaa,def:t2:type3d:1",
         {{0xabc, 1, 0, GarbageMode::kMsaa, 0.0, kAll, 64},
          {0xdef, 2, 0, GarbageMode::kType3d, 1.0, kAll, 64}},
         2},
        // A dropped entry's place goes to the next one.
        {"a:t0:int,b:t0:bogus,c:s0:random",
         {{0xa, 0, 0, GarbageMode::kInt, 0.0, kAll, 64},
          {0xc, 0, 1, GarbageMode::kRandom, 0.0, kAll, 64}},
         3},
        {"1:t0:shift,2:t0:shift,3:t0:shift,4:t0:shift,5:t0:shift,6:t0:shift,7:t0:shift,"
         "8:t0:float,9:t0:float",
         {{1, 0, 0, 2, 0, kAll, 64},
          {2, 0, 0, 2, 0, kAll, 64},
          {3, 0, 0, 2, 0, kAll, 64},
          {4, 0, 0, 2, 0, kAll, 64},
          {5, 0, 0, 2, 0, kAll, 64},
          {6, 0, 0, 2, 0, kAll, 64},
          {7, 0, 0, 2, 0, kAll, 64},
          {8, 0, 0, 1, 0, kAll, 64}},
         8},
    };
    // Each text gets a fresh parameter block, so the kept count starts from zero.
    for (const auto& c : cases) {
        GarbageSlotParams params;
        const std::string printed = Printed([&] { ParseGarbageSlots(c.text, params); });
        EXPECT_EQ(Count(printed, "GPU test: QUARN_TEST_GARBAGE_SLOT shader "), c.lines)
            << c.text << "\n"
            << printed;
        // This has to stop the test on a mismatch, because the loop below indexes the parsed
        // entries by the expected count.
        ASSERT_EQ(params.count, c.kept.size()) << c.text;
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            const GarbageSlotEntry& got = params.tests[i];
            const ExpectedEntry& want = c.kept[i];
            EXPECT_EQ(got.shader, want.shader) << c.text << " entry " << i;
            EXPECT_EQ(got.slot, want.slot) << c.text << " entry " << i;
            EXPECT_EQ(got.sampler, want.sampler) << c.text << " entry " << i;
            EXPECT_EQ(got.mode, want.mode) << c.text << " entry " << i;
            EXPECT_DOUBLE_EQ(got.delay, want.delay) << c.text << " entry " << i;
            EXPECT_EQ(got.bindings, want.bindings) << c.text << " entry " << i;
            EXPECT_EQ(got.pool, want.pool) << c.text << " entry " << i;
        }
    }
    // The line of an entry without a mode says so.
    GarbageSlotParams params;
    // 18446744073709551615 is 2^64 - 1, the default binding limit. A text without a mode reports
    // mode -1 and is not kept, as the first case above checks through its empty list.
    EXPECT_NE(Printed([&] { ParseGarbageSlots("1234abcd", params); })
                  .find("shader 1234abcd image 0 mode -1 after 0.0 s, 18446744073709551615 "
                        "bindings, pool 64\n"),
              std::string::npos);
}

TEST(DescriptorFaults, SlotEntriesFireAfterTheirDelayForTheirBindings) {
    GarbageSlotParams params;
    // Both entries name slot 3 of the same shader and differ in kind, so the checks below also
    // show that the sampler flag selects between them.
    Printed([&] { ParseGarbageSlots("abc:t3:unmapped:2.5,abc:s3:garbage:0:1", params); });
    ASSERT_EQ(params.count, 2u);
    const s64 t0 = 100 * kSecond;

    // Another slot, kind or shader never matches.
    EXPECT_EQ(GarbageSlotFireAt(params, 0xabc, 2, false, t0), nullptr);
    EXPECT_EQ(GarbageSlotFireAt(params, 0xabd, 3, false, t0), nullptr);
    // Image slot 3: first seen at t0, silent until 2.5 s later.
    const struct {
        s64 at;
        // The delay is inclusive: at t0 + 2.5 s exactly the entry already fires, and it goes on
        // firing later because no binding limit was given.
        bool fires;
    } image_steps[] = {{t0, false}, {t0 + 2 * kSecond, false}, {t0 + 5 * kSecond / 2, true},
                       {t0 + 9 * kSecond, true}};
    for (const auto& step : image_steps) {
        EXPECT_EQ(GarbageSlotFireAt(params, 0xabc, 3, false, step.at) != nullptr, step.fires)
            << (step.at - t0) << " ns after the first binding";
    }
    // Sampler slot 3 fires for one binding only.
    EXPECT_EQ(GarbageSlotFireAt(params, 0xabc, 3, true, t0), &params.tests[1]);
    // The single binding allowed by the last field was used up by the call above, so the same
    // query at the same time now gives null.
    EXPECT_EQ(GarbageSlotFireAt(params, 0xabc, 3, true, t0), nullptr);

    // The "broken" line prints for fires 1, 2, 4 and 8 of the image slot.
    GarbageSlotParams many;
    // The shader field is read as hexadecimal, so "77" is matched by 0x77 below and printed as
    // 00000077.
    Printed([&] { ParseGarbageSlots("77:t0:float", many); });
    const std::string printed = Printed([&] {
        // Nine fires go one past the eighth, so a line for each fire, or an extra one for the
        // ninth, would break the count of four.
        for (u32 i = 0; i < 9; ++i) {
            ASSERT_NE(GarbageSlotFireAt(many, 0x77, 0, false, t0), nullptr);
        }
    });
    EXPECT_EQ(Count(printed, "GPU test: broken T# 0 of shader 00000077, binding "), 4u) << printed;
    for (const char* n : {"binding 1\n", "binding 2\n", "binding 4\n", "binding 8\n"}) {
        EXPECT_NE(printed.find(n), std::string::npos) << printed;
    }
}

// The level and layer ranges deliberately start above zero. A mode that resets them, such as cube
// turning layers 2 to 7 into 0 to 5, then leaves a visible difference.
AmdGpu::Image SampleSharp() {
    AmdGpu::Image sharp = MakeTexture(0x12345600, 0);
    sharp.base_level = 1;
    sharp.last_level = 3;
    sharp.base_array = 2;
    sharp.last_array = 7;
    return sharp;
}

// Comparing raw dwords covers all 256 bits of the descriptor, so a stray change to a field the
// test does not name is caught as well.
std::array<u32, 8> DwordsOf(const AmdGpu::Image& sharp) {
    return std::bit_cast<std::array<u32, 8>>(sharp);
}

// Applies each image mode to a copy of one descriptor and compares it bit for bit with a second
// copy that has only the expected fields changed. The entry is handed straight to BreakImageSlot,
// so delay and binding limit play no part here.
TEST(DescriptorFaults, ImageModesChangeTheirFieldsOnly) {
    const AmdGpu::Image original = SampleSharp();
    const struct {
        const char* text;
        void (*expect)(const AmdGpu::Image& before, AmdGpu::Image& want);
    } cases[] = {
        {"1:t0:unmapped", [](const AmdGpu::Image&, AmdGpu::Image& w) { w.base_address = 0x3D000029A6; }},
        {"1:t0:float",
         [](const AmdGpu::Image&, AmdGpu::Image& w) {
             // Only the first four dwords are replaced. Dwords 4 to 7 must keep the original
             // values, which the full comparison checks.
             std::array<u32, 8> d = DwordsOf(w);
             d[0] = 0x00003307;
             d[1] = 0x387FB810;
             d[2] = 0x3C003939;
             d[3] = 0xAC8BABE0;
             w = std::bit_cast<AmdGpu::Image>(d);
         }},
        {"1:t0:shift",
         [](const AmdGpu::Image& b, AmdGpu::Image& w) { w.base_address = b.base_address + 0x40000; }},
        {"1:t0:type3d",
         [](const AmdGpu::Image&, AmdGpu::Image& w) {
             w.type = 10;
             w.depth = 3;
         }},
        {"1:t0:cube",
         [](const AmdGpu::Image&, AmdGpu::Image& w) {
             w.type = 11;
             // Layers 0 to 5 give the cube its six faces, whatever range the descriptor had
             // before.
             w.base_array = 0;
             w.last_array = 5;
         }},
        {"1:t0:msaa",
         [](const AmdGpu::Image&, AmdGpu::Image& w) {
             w.type = 14;
             w.base_level = 0;
             // For multisampled images last_level holds the base-2 logarithm of the sample count,
             // so 2 means 4 samples.
             w.last_level = 2;
         }},
        {"1:t0:int", [](const AmdGpu::Image&, AmdGpu::Image& w) { w.num_format = 4; }},
    };
    Shader::Info info;
    // The hash is what the description line prints as shader 00000001.
    info.program_hash = 1;
    const Shader::ImageResource resource{};
    for (const auto& c : cases) {
        GarbageSlotParams params;
        Printed([&] { ParseGarbageSlots(c.text, params); });
        ASSERT_EQ(params.count, 1u) << c.text;
        AmdGpu::Image sharp = original;
        AmdGpu::Image want = original;
        c.expect(original, want);
        const std::string printed =
            Printed([&] { BreakImageSlot(params.tests[0], info, 0, resource, sharp); });
        EXPECT_EQ(DwordsOf(sharp), DwordsOf(want)) << c.text;
        // The expected line is the same for each mode: address 0x12345600 and format 10/0 even
        // where the mode replaces them. The description must therefore be taken before the
        // descriptor is changed.
        EXPECT_NE(printed.find("GPU test: shader 00000001 image 0 is a sampled image (flat dword "
                               "0, written 0, mip mode 0), T# 0x12345600 format 10/0 16x16\n"),
                  std::string::npos)
            << c.text << "\n"
            << printed;
        // The description line prints once per entry.
        EXPECT_TRUE(Printed([&] {
                        // The entry remembers that it has been described, so a second break
                        // through the same entry prints nothing. The descriptor is already broken
                        // at this point and its contents are not compared again.
                        BreakImageSlot(params.tests[0], info, 0, resource, sharp);
                    }).empty())
            << c.text;
    }
    // The shift wraps within the 38-bit address field.
    GarbageSlotParams params;
    Printed([&] { ParseGarbageSlots("1:t0:shift", params); });
    AmdGpu::Image high = original;
    high.base_address = (1ULL << 38) - 0x100;
    Printed([&] { BreakImageSlot(params.tests[0], info, 0, resource, high); });
    // 2^38 - 0x100 + 0x40000 is 2^38 + 0x3FF00. The carry falls out of the 38-bit field and leaves
    // 0x3FF00, without spilling into the neighbouring bits.
    EXPECT_EQ(high.base_address, 0x40000u - 0x100);
}

// Fires one entry a thousand times and collects the distinct descriptors it writes. The pool size
// bounds that set from above, and a pool larger than one must yield at least two patterns.
TEST(DescriptorFaults, RandomPatternsComeFromAPoolPerEntry) {
    const struct {
        const char* text;
        std::size_t most_patterns;
    } cases[] = {{"5:t1:random:0:1000:1", 1}, {"5:t1:random:0:1000:4", 4}, {"5:t1:random", 64}};
    Shader::Info info;
    info.program_hash = 5;
    const Shader::ImageResource resource{};
    for (const auto& c : cases) {
        GarbageSlotParams params;
        Printed([&] { ParseGarbageSlots(c.text, params); });
        ASSERT_EQ(params.count, 1u);
        std::set<std::array<u32, 8>> patterns;
        Printed([&] {
            // The loop runs exactly as often as the explicit limit of 1000 bindings allows, so
            // each iteration must still get an entry. One more would return null for the first two
            // texts.
            for (u32 i = 0; i < 1000; ++i) {
                GarbageSlotEntry* entry = GarbageSlotFireAt(params, 5, 1, false, kSecond);
                ASSERT_NE(entry, nullptr);
                AmdGpu::Image sharp = SampleSharp();
                BreakImageSlot(*entry, info, 1, resource, sharp);
                // The whole descriptor is replaced, with nothing of the sample left. Asking for
                // the pattern after the break returns the one just written, so the break itself
                // must not move the entry on to the next pattern.
                EXPECT_EQ(DwordsOf(sharp), GarbageRandomDwords(*entry));
                patterns.insert(DwordsOf(sharp));
            }
        });
        EXPECT_LE(patterns.size(), c.most_patterns) << c.text;
        // The lower bound is min(1, 2) = 1 for a pool of one and 2 for the pools of 4 and 64. It
        // rules out a generator stuck on one pattern without demanding that the full pool shows
        // up.
        EXPECT_GE(patterns.size(), std::min<std::size_t>(c.most_patterns, 2)) << c.text;
    }
}

// Breaks the same sampler sixteen times through one entry and checks, dword by dword, which bits
// are overwritten and which survive. Some of the overwritten bits vary from call to call, so those
// are checked by range.
TEST(DescriptorFaults, GarbageSamplersChangeTheirFieldsOnly) {
    GarbageSlotParams params;
    Printed([&] { ParseGarbageSlots("9:s0:garbage:0:100:8", params); });
    ASSERT_EQ(params.count, 1u);
    // In dwords 0, 2 and 3 the bits that must survive are ones and the bits to be overwritten are
    // zeros. Clearing a kept bit or missing a written one therefore shows up.
    const std::array<u32, 4> original{0xFFFFF000u, 0x12345678u, 0xFFFFC000u, 0x3FFFF000u};
    std::set<u32> clamps;
    for (u32 i = 0; i < 16; ++i) {
        // Each round starts again from the original, so changes cannot pile up and hide one
        // another.
        AmdGpu::Sampler sharp = std::bit_cast<AmdGpu::Sampler>(original);
        BreakSamplerSlot(params.tests[0], 0, sharp);
        const auto d = std::bit_cast<std::array<u32, 4>>(sharp);
        EXPECT_EQ(d[0] & ~0xFFFu, original[0] & ~0xFFFu);
        EXPECT_EQ(d[0] & 0x1FF, 0x13Du);
        // Bits 9 to 11 vary between 0 and 4. With the value 4 the low twelve bits are 0x13D +
        // 0x800 = 0x93D, and dword 0 becomes 0xFFFFF93D.
        EXPECT_LT((d[0] >> 9) & 7, 5u);
        clamps.insert((d[0] >> 9) & 7);
        EXPECT_EQ(d[1], original[1]);
        EXPECT_EQ(d[2] & ~0x3FFFu, original[2] & ~0x3FFFu);
        EXPECT_LT(d[2] & 0x3FFF, 8u);
        EXPECT_EQ(d[3] & 0xFFF, 0xFFEu);
        // Dword 3 is written at both ends, the low 12 bits and the top 2, while the 18 bits
        // between them are kept.
        EXPECT_EQ(d[3] >> 30, 3u);
        EXPECT_EQ(d[3] & 0x3FFFF000u, original[3] & 0x3FFFF000u);
    }
    // The salt walks through the clamp values.
    EXPECT_GT(clamps.size(), 1u);
}

// Parses "delay,count,option" texts. A null pointer, as for an unset variable, and an empty text
// both give delay -1 and count 600. An option must match as a whole: "msaa16x" sets nothing, yet
// the delay and count before it still apply.
TEST(DescriptorFaults, TimedTSharpSwitchParses) {
    const struct {
        const char* text;
        f64 delay;
        u32 count;
        // -1 means that no format is forced.
        s32 forced_format;
        bool msaa16;
    } cases[] = {
        {nullptr, -1.0, 600, -1, false}, {"", -1.0, 600, -1, false},
        {"1.5", 1.5, 600, -1, false},    {"0,3", 0.0, 3, -1, false},
        {"0,5,fmt12", 0.0, 5, 12, false}, {"0,5,msaa16", 0.0, 5, -1, true},
        {"0,5,msaa16x", 0.0, 5, -1, false},
    };
    for (const auto& c : cases) {
        const GarbageTSharpParams params = ParseGarbageTSharp(c.text);
        const char* name = c.text != nullptr ? c.text : "(unset)";
        EXPECT_DOUBLE_EQ(params.delay, c.delay) << name;
        EXPECT_EQ(params.count, c.count) << name;
        EXPECT_EQ(params.forced_format, c.forced_format) << name;
        EXPECT_EQ(params.msaa16, c.msaa16) << name;
    }
}

// Runs five descriptors through a switch that allows three corruptions. The null one at index 1 is
// passed over without using up the count, so indices 0, 2 and 3 change and index 4 finds the count
// spent.
TEST(DescriptorFaults, TimedTSharpCorruptsTheFirstNonNullSharps) {
    GarbageTSharpState state;
    state.params = ParseGarbageTSharp("0,3");
    std::vector<AmdGpu::Image> sharps(5, SampleSharp());
    sharps[1].base_address = 0;
    std::string printed = Printed([&] {
        for (AmdGpu::Image& sharp : sharps) {
            TestGarbageTSharpAt(state, sharp, kSecond);
        }
    });
    const std::array<bool, 5> corrupted{true, false, true, true, false};
    u32 macro_tiled = 0;
    // Finds the lowest tile mode index whose array mode is macro tiled, instead of fixing the
    // number here. The corrupted descriptors must carry exactly this index, so the code under test
    // has to pick the lowest one too.
    while (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(static_cast<AmdGpu::TileMode>(macro_tiled)))) {
        ++macro_tiled;
    }
    for (std::size_t i = 0; i < sharps.size(); ++i) {
        AmdGpu::Image want = SampleSharp();
        if (i == 1) {
            want.base_address = 0;
        }
        if (corrupted[i]) {
            want.data_format = 36;
            want.num_format = 13;
            want.tiling_index = macro_tiled;
        }
        EXPECT_EQ(DwordsOf(sharps[i]), DwordsOf(want)) << "T# " << i;
    }
    // Three corruptions print two lines, for the first and the last of them.
    EXPECT_EQ(Count(printed, "GPU test: garbage T# "), 2u) << printed;
    EXPECT_NE(printed.find("GPU test: garbage T# 1 of 3 (data format 36, number format 13"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("GPU test: garbage T# 3 of 3"), std::string::npos) << printed;

    // Before the delay from the first check nothing changes; forced formats
    // and multisampled garbage change their own fields.
    const struct {
        const char* text;
        // Nanoseconds between the first check, which sees a null descriptor, and the second, whose
        // result is compared.
        s64 second_check;
        bool retiled;
        void (*expect)(AmdGpu::Image& want);
    } cases[] = {
        {"1,5", kSecond / 2, false, [](AmdGpu::Image&) {}},
        {"1,5,fmt12", kSecond, false,
         [](AmdGpu::Image& w) {
             w.data_format = 12;
             w.num_format = 7;
         }},
        {"0,5,msaa16", 0, true,
         [](AmdGpu::Image& w) {
             w.data_format = 10;
             w.num_format = 0;
             w.type = 14;
             w.base_level = 0;
             // The sample count is stored as its logarithm: 2^4 = 16 samples.
             w.last_level = 4;
         }},
    };
    for (const auto& c : cases) {
        GarbageTSharpState timed;
        timed.params = ParseGarbageTSharp(c.text);
        AmdGpu::Image first = SampleSharp();
        // The null descriptor is not corrupted but must still start the delay. For "1,5,fmt12" the
        // checks come at 10 s and 11 s. If the first did not count, the second would start the
        // delay and leave the format alone.
        first.base_address = 0;
        AmdGpu::Image sharp = SampleSharp();
        AmdGpu::Image want = SampleSharp();
        c.expect(want);
        if (c.retiled) {
            // Plain and multisampled garbage also change the tiling, whereas a forced format keeps
            // the tiling of the original.
            want.tiling_index = macro_tiled;
        }
        Printed([&] {
            TestGarbageTSharpAt(timed, first, 10 * kSecond);
            TestGarbageTSharpAt(timed, sharp, 10 * kSecond + c.second_check);
        });
        EXPECT_EQ(DwordsOf(sharp), DwordsOf(want)) << c.text;
    }
}

} // namespace

// ---- Binding with the texture-binding thread ----

// The rasterizer with its texture-binding thread, a register file of this
// thread's own, and a draw of a vertex stage and a pixel stage that samples a
// texture and reads a buffer.
class RasterizerBindThreadTest : public RasterizerTest {
protected:
    // Width and height of the colour target, also used for the scissors and the readback size. The
    // viewport values of 8.0 in SetUp are half of it and have to change along with it.
    static constexpr u32 kTargetSize = 16;

    void SetUp() override {
        {
            // The variable has to be set before the base class sets up the rasterizer, since the
            // switch decides whether the binding thread exists. The inner block limits it to that
            // call.
            const ::Test::ScopedEnv helper{"QUARN_TEXTURE_HELPER", "1"};
            RasterizerTest::SetUp();
        }
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        // Rasterizer and pipeline cache get plain pointers to the same register file. Giving them
        // different ones would let pipeline selection and texture binding see different state.
        Rasterizer::stage_regs = regs.get();
        rasterizer->GetPipelineCache().Selection().regs = regs.get();

        target = Host::AllocateGuest(0x10000, 0x10000);
        ::PipelineCacheTest::SetTarget(*regs, kTargetSize, kTargetSize);
        // The register holds the address in units of 256 bytes, hence the shift by 8.
        regs->reg_array[GuestReg::kColorBase] = static_cast<u32>(target >> 8);
        regs->reg_array[GuestReg::kColorBase + 5] = 8;
        regs->reg_array[Reg::CbColorControl] = (1u << 4) | (0xCCu << 16);

        for (u32 t = 0; t < textures.size(); ++t) {
            textures[t] = Host::AllocateGuest(0x10000, 0x10000);
            // The two textures differ only in red, 0x40 against 0x80, so the drawn pixels tell
            // which of them was sampled.
            const std::array<u8, 4> texel{static_cast<u8>(0x40 * (t + 1)), 0x80, 0x20, 0xFF};
            // The same texel fills 64 x 16 positions, more than the 16 x 16 image, so padding at
            // the end of a row cannot change what is sampled.
            for (u32 i = 0; i < 64 * 16; ++i) {
                std::memcpy(Host::BackingPointer(textures[t]) + i * 4, texel.data(), 4);
            }
            Core::Memory()->InvalidateMemory(textures[t], 64 * 16 * 4);
        }
        buffer = Host::AllocateGuest(0x10000, 0x10000);
        // The pixel shader loads this first float of the buffer and exports it as blue, which
        // makes the buffer binding visible in the pixels.
        const f32 blue = 0.75f;
        std::memcpy(Host::BackingPointer(buffer), &blue, sizeof(blue));
        // 0x2000 records of 4 bytes are 0x8000 bytes, the range that the V# in SetPixelUserData
        // describes.
        Core::Memory()->InvalidateMemory(buffer, 0x8000);
        // 16 x 16 pixels of four 32-bit floats take 4096 bytes.
        Core::Memory()->InvalidateMemory(target, kTargetSize * kTargetSize * 16);

        ::PipelineCacheTest::SetProgram(*regs, 1, PlaceShader(kCoveringVertexShader, 0xB7D0));
        ::PipelineCacheTest::SetProgram(*regs, 0, PlaceShader(kSamplingPixelShader, 0xB7D1), 16);
        SetPixelUserData(regs->reg_array.data() + GuestReg::kUserData, textures[0]);
        regs->reg_array[Reg::PaClVteCntl] = 0;
        regs->reg_array[Reg::PaClClipCntl] = 0;
        // Right edge in the low half, bottom edge in the high half. All three scissors are opened
        // to the full target, because the smallest one would cut the draw.
        const u32 full = kTargetSize | (kTargetSize << 16);
        for (const u32 reg : {Reg::PaScScreenScissorBr, Reg::PaScWindowScissorBr,
                              Reg::PaScGenericScissorBr}) {
            regs->reg_array[reg] = full;
        }
        regs->reg_array[Reg::PaScWindowOffset] = 0;
        regs->reg_array[Reg::PaScModeCntl0] = 0;
        // Scale and offset alternate for x, y and z. Clip positions -1 and 1 map to 8 * -1 + 8 = 0
        // and 8 * 1 + 8 = 16, and depth -1 to 1 maps to 0 to 1.
        regs->reg_array[Reg::PaClVportXScale] = std::bit_cast<u32>(8.0f);
        regs->reg_array[Reg::PaClVportXScale + 1] = std::bit_cast<u32>(8.0f);
        regs->reg_array[Reg::PaClVportXScale + 2] = std::bit_cast<u32>(8.0f);
        regs->reg_array[Reg::PaClVportXScale + 3] = std::bit_cast<u32>(8.0f);
        regs->reg_array[Reg::PaClVportXScale + 4] = std::bit_cast<u32>(0.5f);
        regs->reg_array[Reg::PaClVportXScale + 5] = std::bit_cast<u32>(0.5f);
    }

    void TearDown() override {
        // The serial bit, the snapshot count and stage_regs are globals that outlive the fixture.
        // A test that stops at a failed ASSERT may leave them set, so they are reset here rather
        // than at the end of each test.
        SetSerial(false);
        Shader::Info::num_ud_snapshots = 0;
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    // T# of `texture` in s[0:7], the buffer's V# in s[8:11], a zero S# in s[12:15].
    void SetPixelUserData(u32* user_data, u64 texture) const {
        // The destination needs room for 16 dwords: 8 for the T#, 4 for the V# and 4 for the S#.
        // It may be the register file or, as in the replay test, a separate array.
        const AmdGpu::Image image = MakeTexture(texture, 0);
        std::memcpy(user_data, &image, sizeof(image));
        AmdGpu::Buffer sharp{};
        sharp.base_address = buffer;
        sharp.stride = 4;
        // Larger than a stream copy, so that every bind gets the same range.
        sharp.num_records = 0x2000;
        sharp.data_format = 4;
        sharp.num_format = 4;
        std::memcpy(user_data + 8, &sharp, sizeof(sharp));
        std::memset(user_data + 12, 0, 16);
    }

    // Host mask bit 34 keeps every draw on serial binding.
    static void SetSerial(bool serial) {
        constexpr u64 kSerialBit = 1ULL << 34;
        // The mask is an ordinary global, so it is changed atomically and only in this one bit.
        // Other bits keep their values.
        std::atomic_ref<u64> mask{runtime_disabled_optimizations};
        if (serial) {
            mask.fetch_or(kSerialBit);
        } else {
            mask.fetch_and(~kSerialBit);
        }
    }

    GraphicsPipeline* Pipeline() {
        // The lookup works from the current registers, so it has to be repeated after they change.
        // It can return null, and since ASSERT cannot be used in a function that returns a value,
        // the tests check the pointer themselves.
        GraphicsPipeline* pipeline =
            rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        EXPECT_NE(pipeline, nullptr);
        return pipeline;
    }

    Rasterizer::DrawState& State() {
        return *rasterizer->draw;
    }
    BindHelper& Helper() {
        return *rasterizer->bind_helper;
    }
    bool Eligible(const GraphicsPipeline* pipeline) {
        return rasterizer->HelperEligible(pipeline);
    }

    // Ends a bind that is not drawn. In these tests each Bind is followed by this or by
    // DrawAndRead, which resets as well, before the next one starts.
    void Reset() {
        rasterizer->ResetBindings(false);
    }
    // Goes through the steps of a draw up to the descriptors: the render state is prepared and the
    // pipeline stored in the draw context before resources are bound. The result says whether the
    // bind succeeded.
    bool Bind(GraphicsPipeline* pipeline) {
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
        State().draw_context.pipeline = pipeline;
        return rasterizer->BindResources(rasterizer->GuestRegs(), pipeline);
    }

    // A bind on this thread, which leaves the descriptor memo remembering
    // the images the stages sample.
    void RememberImages(GraphicsPipeline* pipeline) {
        SetSerial(true);
        EXPECT_TRUE(Bind(pipeline));
        Reset();
        // Serial binding is switched off whatever it was before, so the next Bind may use the
        // thread.
        SetSerial(false);
    }

    // What a bind wrote: every descriptor write with the infos it points to.
    struct Written {
        u32 binding;
        u32 count;
        vk::DescriptorType type;
        std::vector<vk::DescriptorImageInfo> images;
        std::vector<vk::DescriptorBufferInfo> buffers;
    };
    std::vector<Written> Writes() {
        std::vector<Written> out;
        for (const vk::WriteDescriptorSet& write : State().set_writes) {
            Written written{write.dstBinding, write.descriptorCount, write.descriptorType, {}, {}};
            // A write carries either image infos or buffer infos and leaves the other pointer
            // null, so only the list that is present is copied.
            if (write.pImageInfo != nullptr) {
                written.images.assign(write.pImageInfo, write.pImageInfo + write.descriptorCount);
            }
            if (write.pBufferInfo != nullptr) {
                written.buffers.assign(write.pBufferInfo, write.pBufferInfo + write.descriptorCount);
            }
            out.push_back(std::move(written));
        }
        return out;
    }
    // The check for an empty list keeps memcmp from being called with the null pointers that empty
    // vectors may return.
    template <typename T> static bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
    }
    // A failed ASSERT leaves only this function and the calling test runs on. Callers add a
    // SCOPED_TRACE to tell which comparison failed.
    static void ExpectSameWrites(const std::vector<Written>& a, const std::vector<Written>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].binding, b[i].binding) << "write " << i;
            EXPECT_EQ(a[i].count, b[i].count) << "write " << i;
            EXPECT_EQ(a[i].type, b[i].type) << "write " << i;
            ASSERT_EQ(a[i].images.size(), b[i].images.size()) << "write " << i;
            ASSERT_EQ(a[i].buffers.size(), b[i].buffers.size()) << "write " << i;
            EXPECT_TRUE(SameBytes(a[i].images, b[i].images)) << "write " << i;
            EXPECT_TRUE(SameBytes(a[i].buffers, b[i].buffers))
                << "write " << i;
        }
    }

    // Records the bound draw of three vertices and returns colour target 0's
    // RGBA32F pixels.
    std::vector<f32> DrawAndRead(GraphicsPipeline* pipeline) {
        const RenderState render_state =
            rasterizer->BeginRendering(rasterizer->GuestRegs(), pipeline);
        rasterizer->ResolveVertexBuffers(rasterizer->GuestRegs(), pipeline, nullptr);
        rasterizer->EmitVertexBuffers();
        // Barriers queued while binding are flushed before the scheduler begins rendering, because
        // image layout changes for the sampled textures cannot be recorded inside it.
        if (State().barrier_needed) {
            runtime->FlushBarriers();
            State().barrier_needed = false;
        }
        pipeline->BindResources(State().set_writes, State().push_data);
        rasterizer->UpdateDynamicState(rasterizer->GuestRegs(), pipeline, false);
        rasterizer->MarkPass(pipeline, render_state);
        scheduler->BeginRendering(render_state);
        const vk::Pipeline handle = *pipeline->pipeline;
        scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmdbuf.draw(3, 1, 0, 0);
        });
        // Ends the bind, so callers must copy the writes and counters they want before drawing.
        rasterizer->ResetBindings(false);

        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::Image& image = cache.GetImage(State().color_targets[0].first);
        // Rendering has to end before the target can change to a transfer source. Transit only
        // queues the change, and the flush below puts it ahead of the copy.
        scheduler->EndRendering();
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        VulkanTest::HostBuffer readback{*instance, kTargetSize * kTargetSize * 16};
        const vk::Buffer destination = readback.Handle();
        const vk::Image source = image.backing->image.image;
        scheduler->Record([source, destination](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(
                source, vk::ImageLayout::eTransferSrcOptimal, destination,
                vk::BufferImageCopy{
                    .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                    .imageExtent = {kTargetSize, kTargetSize, 1},
                });
            // Makes the copied bytes visible to the host. Finish then waits for the GPU, and both
            // are needed before the mapped memory is read.
            cmdbuf.pipelineBarrier(
                vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                  .dstAccessMask = vk::AccessFlagBits::eHostRead},
                {}, {});
        });
        scheduler->Finish();
        const std::span<const f32> pixels = readback.As<const f32>();
        // The pixels are copied out, 16 * 16 * 4 = 1024 floats, because the readback buffer is
        // destroyed on return.
        return {pixels.begin(), pixels.end()};
    }

    // Binds serially and then with the thread; both must write the same
    // descriptors and draw the same pixels. Returns the thread's finished count.
    u32 ExpectSerialEqualsThreaded(GraphicsPipeline* pipeline, const char* what) {
        SetSerial(true);
        // The counter proves that the reference bind really ran serially. Otherwise two threaded
        // binds might be compared with each other.
        const u64 serial_before = State().binds_serial;
        EXPECT_TRUE(Bind(pipeline)) << what;
        EXPECT_EQ(State().binds_serial, serial_before + 1) << what;
        const std::vector<Written> serial = Writes();
        const std::vector<f32> serial_pixels = DrawAndRead(pipeline);
        SetSerial(false);

        // The thread handles only images the memo remembers, so they are remembered again right
        // before the threaded bind, after the serial draw.
        RememberImages(pipeline);
        EXPECT_TRUE(Eligible(pipeline)) << what;
        EXPECT_TRUE(Bind(pipeline)) << what;
        // By the time BindResources returns, the thread's task must be joined, or the writes read
        // below could still be changing.
        EXPECT_FALSE(Helper().InFlight()) << what;
        // Read before DrawAndRead, which resets the bind.
        const u32 finished = State().tasks_finished;
        const std::vector<Written> threaded = Writes();
        {
            SCOPED_TRACE(what);
            ExpectSameWrites(serial, threaded);
        }
        // The floats are compared exactly, as the same draw with the same descriptors leaves no
        // room for rounding differences.
        EXPECT_EQ(DrawAndRead(pipeline), serial_pixels) << what;
        return finished;
    }

    // Red and green of the texture (T# s[0:7], S# s[12:15]), blue from the
    // buffer (V# s[8:11]).
    static constexpr const char* kSamplingPixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
image_sample v[0:3], v[0:1], s[0:7], s[12:15] dmask:0xf
v_mov_b32 v5, 0
buffer_load_dword v4, v5, s[8:11], 0 offen
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v4, v3 done vm
s_endpgm
)";

    std::unique_ptr<AmdGpu::Regs> regs;
    u64 target = 0;
    std::array<u64, 2> textures{};
    u64 buffer = 0;
};

namespace {

TEST_F(RasterizerBindThreadTest, ThreadedTexturesBindAsSerialBindingDoes) {
    // Without this check a missing thread would go unnoticed until the counters below disagree.
    ASSERT_TRUE(Helper().Enabled());
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Counts the used slots among the first five. Unused ones are null, and with a vertex and a
    // pixel stage the result is 2.
    const u32 stages = static_cast<u32>(
        std::count_if(pipeline->stages.begin(), pipeline->stages.begin() + 5,
                      [](const Shader::Info* info) { return info != nullptr; }));

    // Remembered, current images: the thread binds every stage.
    const u64 parallel_before = State().binds_parallel;
    EXPECT_EQ(ExpectSerialEqualsThreaded(pipeline, "remembered images"), stages);
    // The helper function binds three times, but the reference bind and RememberImages are serial,
    // so the parallel counter grows by one.
    EXPECT_EQ(State().binds_parallel, parallel_before + 1);

    // An image the memo does not remember yet in the first stage: the thread
    // finishes nothing and this thread binds every stage's textures after
    // the buffers, with the same numbers.
    SetPixelUserData(regs->reg_array.data() + GuestReg::kUserData, textures[1]);
    pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    SetSerial(false);
    const u64 serial_before = State().binds_serial;
    ASSERT_TRUE(Bind(pipeline));
    EXPECT_EQ(State().tasks_finished, 0u);
    // A bind whose task finished no stage counts as serial even though the serial bit is clear.
    EXPECT_EQ(State().binds_serial, serial_before + 1);
    const std::vector<Written> unremembered = Writes();
    Reset();
    SetSerial(true);
    ASSERT_TRUE(Bind(pipeline));
    ExpectSameWrites(Writes(), unremembered);
    Reset();
}

// The texture binders read the recording thread's register file and user-data
// snapshots; the thread binds under the same ones.
TEST_F(RasterizerBindThreadTest, TheThreadBindsUnderTheRecordingThreadsUserData) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info& pixel = *pipeline->stages[0];
    // The thread would find the live user data's image remembered too.
    RememberImages(pipeline);
    // The snapshot names the second texture while the registers still name the first. A thread
    // that read the registers would bind the wrong image, and both the descriptor and the red
    // channel would differ.
    std::array<u32, 16> replayed{};
    SetPixelUserData(replayed.data(), textures[1]);
    // The snapshot belongs to the pixel stage through its Info pointer and points into the local
    // array, so the array must live until the snapshot count is back at zero.
    Shader::Info::ud_snapshots[0] = {&pixel,   replayed.data(), 16, replayed.data(), 16,
                                     pixel.CurrentProgramBase()};
    Shader::Info::num_ud_snapshots = 1;
    // Now both textures are remembered. A thread using the wrong user data would thus finish its
    // bind and be exposed by the comparison, instead of hiding behind the serial fallback.
    RememberImages(pipeline);
    // Both stages have to be finished by the thread, so equal results cannot come from a fallback.
    EXPECT_EQ(ExpectSerialEqualsThreaded(pipeline, "replayed user data"), 2u);
    Shader::Info::num_ud_snapshots = 0;
}

TEST_F(RasterizerBindThreadTest, DrawsThatChangeImagesWhileBindingBuffersStaySerial) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(Eligible(pipeline));
    const Shader::Info& pixel = *pipeline->stages[0];
    const struct {
        const char* name;
        void (*change)(Shader::Info& info);
    } cases[] = {
        // A typed read of guest memory pulls a cached image's contents into
        // the buffer on the recording thread.
        {"typed buffer read", [](Shader::Info& i) { i.buffers[0].typed = 1; }},
        {"written guest buffer", [](Shader::Info& i) { i.buffers[0].written = 1; }},
        {"one descriptor per mip level",
         [](Shader::Info& i) { i.images[0].bind_mode = Shader::kBindMipLevels; }},
    };
    for (const auto& c : cases) {
        // The change is made on a copy, so the Info the pipeline normally uses stays as it is.
        auto changed = std::make_unique<Shader::Info>(pixel);
        c.change(*changed);
        const std::array<const Shader::Info*, kMaxShaderStages> stages = pipeline->stages;
        pipeline->stages[0] = changed.get();
        EXPECT_FALSE(Eligible(pipeline)) << c.name;
        // The old pointers go back before the copy is destroyed at the end of the iteration, since
        // the pipeline would otherwise keep a dangling one.
        pipeline->stages = stages;
    }
    // Bit 34 is the one SetSerial uses. Bits 10 and 30 must rule out the thread on their own as
    // well.
    for (const u64 bit : {10, 30, 34}) {
        std::atomic_ref<u64>{runtime_disabled_optimizations}.fetch_or(1ULL << bit);
        EXPECT_FALSE(Eligible(pipeline)) << "host bit " << bit;
        std::atomic_ref<u64>{runtime_disabled_optimizations}.fetch_and(~(1ULL << bit));
    }
    // Eligible again after all changes are undone, so each refusal above came from its own case
    // and nothing was left behind.
    EXPECT_TRUE(Eligible(pipeline));
}

// A flush of the batched barriers on the recording thread waits for the task
// the thread may still be queueing transitions in.
TEST_F(RasterizerBindThreadTest, BarrierFlushesWaitForTheTaskInFlight) {
    // The task reports that it has started, then spins until released and sets finished last. That
    // keeps it in flight for as long as the test needs.
    struct Task {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    } task;
    // Publish takes a plain function and a pointer to its argument, so the lambda captures nothing
    // and the task object must stay alive until the task is done.
    Helper().Publish(
        [](void* argument) {
            Task& t = *static_cast<Task*>(argument);
            t.started.store(true);
            while (!t.release.load()) {
                SpinPause();
            }
            t.finished.store(true);
        },
        &task);
    // A separate thread must do the release, because the test thread is meant to be blocked in
    // FlushBarriers by then. Being declared after the task object, it is joined before that object
    // goes away.
    std::jthread releaser{[&task] {
        while (!task.started.load()) {
            SpinPause();
        }
        // Gives the test thread time to enter the flush while the task is still held. Releasing at
        // once could let the task end first, and the test would pass without any waiting.
        for (u32 i = 0; i < 1000; ++i) {
            std::this_thread::yield();
        }
        task.release.store(true);
    }};
    runtime->FlushBarriers();
    // If the flush returned without waiting, this would most likely still be false, as the task is
    // held back through the yields above.
    EXPECT_TRUE(task.finished.load());
    EXPECT_FALSE(Helper().InFlight());
}

// Only the first character counts: "10" turns the thread on, while "yes", "0", an empty value and
// an unset variable leave it off.
TEST_F(RasterizerBindThreadTest, TheSwitchStartsTheThreadOnlyWithALeadingOne) {
    const struct {
        const char* value;
        bool wanted;
    } cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"yes", false}, {"1", true},
                 {"10", true}};
    for (const auto& c : cases) {
        const ::Test::ScopedEnv env{"QUARN_TEXTURE_HELPER", c.value};
        EXPECT_EQ(Rasterizer::BindHelperWanted(), c.wanted) << (c.value ? c.value : "(unset)");
    }
    const BindHelper idle{false};
    EXPECT_FALSE(idle.Enabled());

    // A thread blocked for its next task wakes and joins on destruction.
    auto helper = std::make_unique<BindHelper>(true);
    std::atomic<u32> runs{0};
    helper->Publish([](void* argument) { ++*static_cast<std::atomic<u32>*>(argument); }, &runs);
    // Join waits for the published task and not for the end of the thread, which goes on to wait
    // for more work.
    helper->Join();
    EXPECT_EQ(runs.load(), 1u);
    // Waits until the thread is really blocked. Destroying the helper earlier could meet it before
    // it sleeps and would not test the wake-up.
    while (!helper->Waiting()) {
        std::this_thread::yield();
    }
    // Returns only if the sleeping thread is woken and joined, so a lost wake-up shows as a hang
    // here.
    helper.reset();
    // Waking up to shut down must not run the last task a second time.
    EXPECT_EQ(runs.load(), 1u);
}

// Many draws bound with the thread: run under the thread sanitizer.
TEST_F(RasterizerBindThreadTest, RepeatedThreadedBindsStayConsistent) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    RememberImages(pipeline);
    ASSERT_TRUE(Bind(pipeline));
    const std::vector<Written> first = Writes();
    const std::vector<f32> pixels = DrawAndRead(pipeline);
    for (u32 i = 0; i < 200; ++i) {
        ASSERT_TRUE(Bind(pipeline));
        // Both stages must come from the thread in each of the 200 rounds. A single fallback to
        // serial binding fails the test.
        EXPECT_EQ(State().tasks_finished, 2u);
        // Descriptors are compared in rounds 0, 50, 100 and 150, and pixels in rounds 99 and 199.
        // Drawing resets the bind itself, so the other rounds call Reset.
        if (i % 50 == 0) {
            SCOPED_TRACE(i);
            ExpectSameWrites(Writes(), first);
        }
        if (i % 100 == 99) {
            EXPECT_EQ(DrawAndRead(pipeline), pixels);
        } else {
            Reset();
        }
    }
}

} // namespace

} // namespace Vulkan
