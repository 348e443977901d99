#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "compute_runner.h"
#include "gcn_compute_bed.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_images.h"

// Image loads, samples, gathers, stores and queries on lavapipe: GCN
// assembled by llvm-mc, translated, emitted and run as a compute dispatch
// over images made from the T# and S# the shader reads.
namespace Shader::Backend::SPIRV {
namespace {

using SpirvTest::kColor2D;
using SpirvTest::kColor2DArray;
using SpirvTest::StageImages;

// Data and number formats of the T#s below.
constexpr u32 kFormat32 = 4;
constexpr u32 kFormat8888 = 10;
constexpr u32 kFormat32x4 = 14;
constexpr u32 kUnorm = 0;
constexpr u32 kUint = 4;
constexpr u32 kFloat = 7;

// The fields of a T# a test chooses; the rest are a linear image with
// selects X, Y, Z, W.
struct TSharp {
    u32 type = kColor2D;
    u32 data_format = kFormat32x4;
    u32 number_format = kUint;
    u32 width = 8;
    u32 height = 8;
    u32 layers = 1;
    u32 levels = 1;
    u32 address = 0x10000;

    std::array<u32, 8> Words() const {
        const u32 selects = 4u | (5u << 3) | (6u << 6) | (7u << 9);
        return {address >> 8,
                (data_format << 20) | (number_format << 26),
                (width - 1) | ((height - 1) << 14),
                selects | ((levels - 1) << 16) | (8u << 20) | (type << 28),
                (layers - 1) | ((width - 1) << 13),
                (layers - 1) << 13,
                0,
                0};
    }
};

// An S# with point filters, the clamp mode in all three directions and the
// whole level range.
std::array<u32, 4> PointSampler(u32 clamp) {
    return {clamp | (clamp << 3) | (clamp << 6), 0xF00u << 12, 1u << 26, 0};
}
constexpr u32 kWrap = 0;
constexpr u32 kClampLastTexel = 2;

// s_mov_b32 lines that put a descriptor into s[first:...].
std::string MoveWords(u32 first, std::span<const u32> words) {
    std::string text;
    for (u32 i = 0; i < words.size(); ++i) {
        text += fmt::format("s_mov_b32 s{}, {:#x}\n", first + i, words[i]);
    }
    return text;
}

// One compute stage on the whole road, with its images.
class EmitImageComputeTest : public SpirvTest::LavapipeSuite {
protected:
    struct Stage {
        Pools pools;
        std::array<u32, 16> user_data{};
        std::vector<u32> code;
        Info info;
        RuntimeInfo runtime_info{};
        std::vector<u32> words;

        Stage(const std::string& source, std::span<const u32> ud)
            : code{RecompilerTest::AssembleGcn("s_mov_b32 vcc_hi, 0x1234\n" + source)},
              info{HwStage::Compute, SwStage::Compute,
                   ShaderParams{user_data.data(), code, 0x1234}} {
            std::ranges::copy(ud, user_data.begin());
            info.RefreshFlatBuf();
        }
    };

    // Translates and emits the stage, checks the module and makes its images.
    std::unique_ptr<StageImages> Compile(Stage& stage, std::array<u32, 3> group) {
        stage.runtime_info.sw_stage = SwStage::Compute;
        stage.runtime_info.hw_stage = HwStage::Compute;
        stage.runtime_info.user_sgpr_count = 16;
        stage.runtime_info.hw_info.compute.workgroup_size = group;
        IR::Program program =
            TranslateProgram(stage.code, stage.pools, stage.info, stage.runtime_info, profile);
        Bindings bindings{};
        stage.words = EmitSPIRV(profile, stage.runtime_info, program, bindings);
        const std::string errors = SpirvTest::Validate(stage.words);
        EXPECT_TRUE(errors.empty()) << errors;
        return std::make_unique<StageImages>(*instance, stage.info);
    }

    void Run(const Stage& stage, const StageImages& images) {
        SpirvTest::ComputeDispatch dispatch{.words = stage.words};
        images.AppendBindings(dispatch.descriptors);
        PushData push{};
        Bindings bindings{};
        stage.info.PushUd(bindings, push);
        std::memcpy(dispatch.push.data(), &push, sizeof(push));
        SpirvTest::RunCompute(*instance, dispatch);
    }

    // The image whose T# has this base address.
    static SpirvTest::TestImage& ImageAt(const Stage& stage, const StageImages& images,
                                         u32 address) {
        for (u32 i = 0; i < stage.info.images.size(); ++i) {
            if (stage.info.images[i].GetSharp(stage.info).BaseAddress() == address) {
                return *images.images[i];
            }
        }
        ADD_FAILURE() << "no image at " << address;
        return *images.images.front();
    }

    template <typename T>
    static std::vector<T> As(const std::vector<u8>& bytes) {
        std::vector<T> values(bytes.size() / sizeof(T));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        return values;
    }
    template <typename T>
    static std::span<const u8> Bytes(const std::vector<T>& values) {
        return {reinterpret_cast<const u8*>(values.data()), values.size() * sizeof(T)};
    }
};

constexpr TSharp kInputU32{.address = 0x10000};
constexpr TSharp kOutputU32{.address = 0x20000};
constexpr TSharp kOutputF32{.number_format = kFloat, .address = 0x20000};

// (x + 0.5) / size into v2 and v3 from the invocation ids v0 and v1.
std::string NormalisedCoords(u32 width, u32 height) {
    return fmt::format("v_cvt_f32_u32 v2, v0\n"
                       "v_cvt_f32_u32 v3, v1\n"
                       "v_add_f32 v2, 0.5, v2\n"
                       "v_add_f32 v3, 0.5, v3\n"
                       "v_mul_f32 v2, {:#x}, v2\n"
                       "v_mul_f32 v3, {:#x}, v3\n",
                       std::bit_cast<u32>(1.0f / static_cast<f32>(width)),
                       std::bit_cast<u32>(1.0f / static_cast<f32>(height)));
}

// The read-only input is a sampled image: its load is a fetch, which takes no
// Sample operand though the passes give the read one. The store names level
// 0, which needs no level operand on a device without lod access.
TEST_F(EmitImageComputeTest, LoadsAndStoresCarryTexelBitsUnchanged) {
    const auto input = kInputU32.Words();
    const std::string source = MoveWords(8, kOutputU32.Words()) +
                               "image_load v[4:7], v[0:1], s[0:7] dmask:0xf unorm\n"
                               "image_store v[4:7], v[0:1], s[8:15] dmask:0xf unorm\n"
                               "s_endpgm\n";
    Stage stage{source, input};
    const auto images = Compile(stage, {8, 8, 1});
    ASSERT_EQ(stage.info.images.size(), 2u);
    std::mt19937 random{28};
    std::vector<u32> texels(8 * 8 * 4);
    // Float infinities, NaNs and denormals among them must pass untouched.
    std::ranges::generate(texels, [&] { return static_cast<u32>(random()); });
    texels[0] = 0x7F800001u;
    texels[1] = 0x00000001u;
    texels[2] = 0xFFFFFFFFu;
    ImageAt(stage, *images, kInputU32.address).Write(0, 0, Bytes(texels));
    Run(stage, *images);
    EXPECT_EQ(As<u32>(ImageAt(stage, *images, kOutputU32.address).Read(0, 0)), texels);
}

// The unorm texels of an 8x8 image, level 0 then level 1 (4x4).
std::vector<u8> UnormTexels(u32 count, u32 seed) {
    std::mt19937 random{seed};
    std::vector<u8> texels(count * 4);
    std::ranges::generate(texels, [&] { return static_cast<u8>(random()); });
    return texels;
}

// Samples without an offset: the passes give them a zero offset, which must
// not become a one-component ConstOffset of a 2D image.
TEST_F(EmitImageComputeTest, PointSamplesReadTheTexelOfTheirLevel) {
    struct Case {
        const char* name;
        const char* sample;
        u32 level;
    };
    const std::array<Case, 2> cases{{
        {"level zero", "image_sample_lz v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf\n", 0},
        {"explicit level one",
         "v_mov_b32 v4, 1.0\n"
         "image_sample_l v[4:7], v[2:4], s[0:7], s[8:11] dmask:0xf\n",
         1},
    }};
    constexpr TSharp kInput{.data_format = kFormat8888, .number_format = kUnorm, .levels = 2,
                            .address = 0x10000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> ud(16);
        std::ranges::copy(kInput.Words(), ud.begin());
        std::ranges::copy(PointSampler(kWrap), ud.begin() + 8);
        // Level 1 is 4x4: coordinates over 4 texels, which wrap for ids 4 to 7.
        const u32 span = 8 >> c.level;
        const std::string source = NormalisedCoords(span, span) + MoveWords(16, kOutputF32.Words()) +
                                   c.sample +
                                   "image_store v[4:7], v[0:1], s[16:23] dmask:0xf unorm\n"
                                   "s_endpgm\n";
        Stage stage{source, ud};
        const auto images = Compile(stage, {8, 8, 1});
        ASSERT_EQ(stage.info.samplers.size(), 1u);
        SpirvTest::TestImage& input = ImageAt(stage, *images, kInput.address);
        const std::vector<u8> level0 = UnormTexels(64, 1);
        const std::vector<u8> level1 = UnormTexels(16, 2);
        input.Write(0, 0, level0);
        input.Write(1, 0, level1);
        Run(stage, *images);
        const std::vector<f32> out = As<f32>(ImageAt(stage, *images, kOutputF32.address).Read(0, 0));
        const std::vector<u8>& level = c.level == 0 ? level0 : level1;
        for (u32 y = 0; y < 8; ++y) {
            for (u32 x = 0; x < 8; ++x) {
                const u32 source_texel = (y % span) * span + x % span;
                for (u32 k = 0; k < 4; ++k) {
                    // Unorm conversion may round the last bit either way.
                    const f32 value = out[(y * 8 + x) * 4 + k];
                    const u8 texel = level[source_texel * 4 + k];
                    EXPECT_NEAR(value, static_cast<f32>(texel) / 255.0f, 1e-6f)
                        << "texel " << x << "," << y << " component " << k;
                    EXPECT_EQ(std::lround(value * 255.0f), texel);
                }
            }
        }
    }
}

// A gather at the corner shared by texels (x, y) and (x + 1, y + 1) returns
// the four texels' red values in the order (x, y+1), (x+1, y+1), (x+1, y),
// (x, y); the last column and row clamp to the edge.
TEST_F(EmitImageComputeTest, GathersReturnTheFourTexelsAroundACorner) {
    constexpr TSharp kInput{.data_format = kFormat32, .number_format = kFloat,
                            .address = 0x10000};
    std::vector<u32> ud(16);
    std::ranges::copy(kInput.Words(), ud.begin());
    std::ranges::copy(PointSampler(kClampLastTexel), ud.begin() + 8);
    const std::string source = fmt::format("v_cvt_f32_u32 v2, v0\n"
                                           "v_cvt_f32_u32 v3, v1\n"
                                           "v_add_f32 v2, 1.0, v2\n"
                                           "v_add_f32 v3, 1.0, v3\n"
                                           "v_mul_f32 v2, 0.125, v2\n"
                                           "v_mul_f32 v3, 0.125, v3\n") +
                               MoveWords(16, kOutputF32.Words()) +
                               "image_gather4_lz v[4:7], v[2:3], s[0:7], s[8:11] dmask:0x1\n"
                               "image_store v[4:7], v[0:1], s[16:23] dmask:0xf unorm\n"
                               "s_endpgm\n";
    Stage stage{source, ud};
    const auto images = Compile(stage, {8, 8, 1});
    std::vector<f32> texels(64);
    for (u32 i = 0; i < 64; ++i) {
        texels[i] = static_cast<f32>(i) + 0.25f;
    }
    ImageAt(stage, *images, kInput.address).Write(0, 0, Bytes(texels));
    Run(stage, *images);
    const std::vector<f32> out = As<f32>(ImageAt(stage, *images, kOutputF32.address).Read(0, 0));
    const auto at = [&](u32 x, u32 y) { return texels[std::min(y, 7u) * 8 + std::min(x, 7u)]; };
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            const std::array<f32, 4> expected{at(x, y + 1), at(x + 1, y + 1), at(x + 1, y),
                                              at(x, y)};
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_EQ(out[(y * 8 + x) * 4 + k], expected[k])
                    << "texel " << x << "," << y << " component " << k;
            }
        }
    }
}

// image_get_resinfo of a 2D array with three layers and two levels, asked
// for each level. (lavapipe answers a size query with the level of one
// invocation for all: each dispatch asks for one level.)
TEST_F(EmitImageComputeTest, SizeQueriesGiveTheLevelSizeLayersAndLevelCount) {
    constexpr TSharp kInput{.type = kColor2DArray, .width = 16, .height = 8, .layers = 3,
                            .levels = 2, .address = 0x10000};
    const std::array<std::array<u32, 4>, 2> expected{{{16, 8, 3, 2}, {8, 4, 3, 2}}};
    for (u32 level = 0; level < 2; ++level) {
        SCOPED_TRACE(fmt::format("level {}", level));
        const std::string source = MoveWords(8, kOutputU32.Words()) +
                                   fmt::format("v_mov_b32 v8, {}\n", level) +
                                   "image_get_resinfo v[4:7], v8, s[0:7] dmask:0xf da\n"
                                   "image_store v[4:7], v[0:1], s[8:15] dmask:0xf unorm\n"
                                   "s_endpgm\n";
        Stage stage{source, kInput.Words()};
        const auto images = Compile(stage, {1, 1, 1});
        Run(stage, *images);
        const std::vector<u32> out =
            As<u32>(ImageAt(stage, *images, kOutputU32.address).Read(0, 0));
        EXPECT_EQ((std::array<u32, 4>{out[0], out[1], out[2], out[3]}), expected[level]);
    }
}

// image_store_mip with a level from a register: without lod access to
// storage images (lavapipe) the image is bound one view per level and each
// invocation writes its own level. Rows 0 to 3 write level 0, rows 4 to 7
// level 1 (4x4) at row y - 4.
TEST_F(EmitImageComputeTest, StoresToALevelWriteThatLevelOnly) {
    ASSERT_EQ(profile.support_image_load_store_lod, 0);
    constexpr TSharp kOutput{.levels = 2, .address = 0x20000};
    const std::string source = MoveWords(8, kOutput.Words()) +
                               "v_lshrrev_b32 v14, 2, v1\n"
                               "v_and_b32 v13, 3, v1\n"
                               "v_mov_b32 v12, v0\n"
                               "v_mov_b32 v4, v12\n"
                               "v_mov_b32 v5, v13\n"
                               "v_mov_b32 v6, v14\n"
                               "v_mov_b32 v7, 77\n"
                               "image_store_mip v[4:7], v[12:14], s[8:15] dmask:0xf unorm\n"
                               "s_endpgm\n";
    Stage stage{source, {}};
    const auto images = Compile(stage, {4, 8, 1});
    ASSERT_EQ(stage.info.images.size(), 1u);
    EXPECT_EQ(stage.info.images[0].bind_mode, kBindMipLevels);
    Run(stage, *images);
    SpirvTest::TestImage& output = *images->images[0];
    for (u32 level = 0; level < 2; ++level) {
        SCOPED_TRACE(fmt::format("level {}", level));
        const std::vector<u32> texels = As<u32>(output.Read(level, 0));
        const u32 width = 8 >> level;
        for (u32 y = 0; y < width; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const bool written = x < 4 && y < 4;
                const std::array<u32, 4> expected =
                    written ? std::array<u32, 4>{x, y, level, 77} : std::array<u32, 4>{};
                for (u32 k = 0; k < 4; ++k) {
                    EXPECT_EQ(texels[(y * width + x) * 4 + k], expected[k])
                        << "texel " << x << "," << y << " component " << k;
                }
            }
        }
    }
}

// The compute test bed with images: the images and samplers of the program
// made from its T# and S#, bound after its buffers, filled by the test; the
// evaluator reads the texels the test gives it.
class GcnImageCompute : public SpirvTest::GcnComputeTest {
protected:
    void AddImageDescriptors(const Info& program_info,
                             std::vector<SpirvTest::Descriptor>& out) override {
        images = std::make_unique<StageImages>(*instance, program_info);
        if (fill_images) {
            fill_images(program_info, *images);
        }
        images->AppendBindings(out);
    }
    void SetEvaluatorImages(GcnTestEval::MemoryModel& memory) override {
        memory.texels = texels;
    }

    std::function<void(const Info&, StageImages&)> fill_images;
    std::map<std::array<u32, 3>, std::array<u32, 4>> texels;
    std::unique_ptr<StageImages> images;
};

// Texel loads written to a buffer, per invocation, against the evaluator.
TEST_F(GcnImageCompute, LoadedTexelsReachABufferAsTheEvaluatorSays) {
    std::mt19937 random{112};
    std::vector<u32> words(8 * 8 * 4);
    std::ranges::generate(words, [&] { return static_cast<u32>(random()); });
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            const u32* texel = &words[(y * 8 + x) * 4];
            texels[{x, y, 0}] = {texel[0], texel[1], texel[2], texel[3]};
        }
    }
    fill_images = [&](const Info&, StageImages& made) {
        ASSERT_EQ(made.images.size(), 1u);
        made.images[0]->Write(0, 0, {reinterpret_cast<const u8*>(words.data()), words.size() * 4});
    };
    const u64 out = Allocate(16 * 64);
    const auto sharp = kInputU32.Words();
    std::copy(sharp.begin(), sharp.end(), user_data.begin());
    SetSharp(8, BufferSharp(out, 16 * 64));
    ASSERT_TRUE(Run(R"(
        image_load v[4:7], v[0:1], s[0:7] dmask:0xf unorm
        v_lshlrev_b32 v2, 3, v1
        v_add_i32 v2, vcc, v2, v0
        v_lshlrev_b32 v2, 4, v2
        s_waitcnt vmcnt(0)
        buffer_store_dwordx4 v[4:7], v2, s[8:11], 0 offen
        s_endpgm
    )", {.workgroup_size = {8, 8, 1}}));
    for (u32 i = 0; i < words.size(); ++i) {
        EXPECT_EQ(GpuWord(out + 4 * i), words[i]) << "word " << i;
    }
}

// Image atomics on an R32 uint image, one texel per lane so no two lanes
// race: row 0 adds, row 1 increments and row 2 decrements with the wrap
// operand, each returning the texel's old value to a buffer (glc). The
// increment and decrement wrap at the operand as the hardware's do, which
// plain SPIR-V increments and decrements would not.
TEST_F(GcnImageCompute, ImageAtomicsReturnTheOldTexelAndWrapAtTheOperand) {
    struct Case {
        u32 texel;
        u32 operand;
        u32 result;
    };
    constexpr u32 kLanes = 4;
    constexpr std::array<std::array<Case, kLanes>, 3> kRows{{
        // image_atomic_add: old + operand, modulo 2^32.
        {{{5, 3, 8}, {0xFFFFFFFFu, 2, 1}, {0, 0, 0}, {0x80000000u, 0x80000000u, 0}}},
        // image_atomic_inc: old >= wrap ? 0 : old + 1.
        {{{4, 7, 5}, {7, 7, 0}, {9, 7, 0}, {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu}}},
        // image_atomic_dec: old == 0 || old > wrap ? wrap : old - 1.
        {{{0, 7, 7}, {5, 7, 4}, {9, 7, 7}, {7, 7, 6}}},
    }};
    std::vector<u32> initial;
    for (u32 y = 0; y < kRows.size(); ++y) {
        for (u32 x = 0; x < kLanes; ++x) {
            initial.push_back(kRows[y][x].texel);
            texels[{x, y, 0}] = {kRows[y][x].texel, 0, 0, 0};
        }
    }
    fill_images = [&](const Info&, StageImages& made) {
        ASSERT_EQ(made.images.size(), 1u);
        made.images[0]->Write(0, 0,
                              {reinterpret_cast<const u8*>(initial.data()), initial.size() * 4});
    };
    const u64 operands = Allocate(4 * initial.size());
    const u64 olds = Allocate(4 * initial.size());
    const auto operand_words = Guest<u32>(operands, initial.size());
    for (u32 y = 0; y < kRows.size(); ++y) {
        for (u32 x = 0; x < kLanes; ++x) {
            operand_words[y * kLanes + x] = kRows[y][x].operand;
        }
    }
    constexpr TSharp kImage{.data_format = kFormat32,
                            .number_format = kUint,
                            .width = kLanes,
                            .height = 3,
                            .address = 0x10000};
    const auto sharp = kImage.Words();
    std::copy(sharp.begin(), sharp.end(), user_data.begin());
    SetSharp(8, BufferSharp(operands, 4 * initial.size()));
    SetSharp(12, BufferSharp(olds, 4 * initial.size()));
    ASSERT_TRUE(Run(R"(
        v_lshlrev_b32 v2, 2, v0
        buffer_load_dword v4, v2, s[8:11], 0 offen
        buffer_load_dword v5, v2, s[8:11], 0 offen offset:16
        buffer_load_dword v6, v2, s[8:11], 0 offen offset:32
        v_mov_b32 v1, 0
        v_mov_b32 v8, v0
        v_mov_b32 v9, 1
        v_mov_b32 v10, v0
        v_mov_b32 v11, 2
        s_waitcnt vmcnt(0)
        image_atomic_add v4, v[0:1], s[0:7] dmask:0x1 unorm glc
        image_atomic_inc v5, v[8:9], s[0:7] dmask:0x1 unorm glc
        image_atomic_dec v6, v[10:11], s[0:7] dmask:0x1 unorm glc
        s_waitcnt vmcnt(0)
        buffer_store_dword v4, v2, s[12:15], 0 offen
        buffer_store_dword v5, v2, s[12:15], 0 offen offset:16
        buffer_store_dword v6, v2, s[12:15], 0 offen offset:32
        s_endpgm
    )", {.workgroup_size = {kLanes, 1, 1}}));
    const std::vector<u8> bytes = images->images[0]->Read(0, 0);
    ASSERT_EQ(bytes.size(), 4 * initial.size());
    std::vector<u32> final_texels(initial.size());
    std::memcpy(final_texels.data(), bytes.data(), bytes.size());
    for (u32 y = 0; y < kRows.size(); ++y) {
        for (u32 x = 0; x < kLanes; ++x) {
            const Case& c = kRows[y][x];
            EXPECT_EQ(GpuWord(olds + 4 * (y * kLanes + x)), c.texel)
                << "row " << y << " lane " << x;
            EXPECT_EQ(final_texels[y * kLanes + x], c.result) << "row " << y << " lane " << x;
        }
    }
}

// Every lane of a group increments, then decrements, one texel at once and
// counts the old value it got back (glc) in a histogram: each lane gets its
// own, so the counts are those of 64 wrapping turns one after another.
TEST_F(GcnImageCompute, ContendedImageIncrementsAndDecrementsReturnEachLaneItsOwnOldValue) {
    constexpr u32 kGroup = 64;
    constexpr u32 kStart = 3;
    constexpr u32 kWrap = 15;
    texels[{0, 0, 0}] = {kStart, 0, 0, 0};
    fill_images = [&](const Info&, StageImages& made) {
        ASSERT_EQ(made.images.size(), 1u);
        const u32 start = kStart;
        made.images[0]->Write(0, 0, {reinterpret_cast<const u8*>(&start), 4});
    };
    const u64 histogram = Allocate(4 * 32);
    constexpr TSharp kImage{.data_format = kFormat32,
                            .number_format = kUint,
                            .width = 1,
                            .height = 1,
                            .address = 0x10000};
    const auto sharp = kImage.Words();
    std::copy(sharp.begin(), sharp.end(), user_data.begin());
    SetSharp(8, BufferSharp(histogram, 4 * 32));
    user_data[12] = kWrap;
    ASSERT_TRUE(Run(R"(
        v_mov_b32 v0, 0
        v_mov_b32 v1, 0
        v_mov_b32 v4, s12
        v_mov_b32 v5, s12
        image_atomic_inc v4, v[0:1], s[0:7] dmask:0x1 unorm glc
        s_waitcnt vmcnt(0)
        v_lshlrev_b32 v6, 2, v4
        v_mov_b32 v7, 1
        buffer_atomic_add v7, v6, s[8:11], 0 offen
        s_waitcnt vmcnt(0)
        s_barrier
        image_atomic_dec v5, v[0:1], s[0:7] dmask:0x1 unorm glc
        s_waitcnt vmcnt(0)
        v_lshlrev_b32 v6, 2, v5
        buffer_atomic_add v7, v6, s[8:11], 0 offen offset:64
        s_endpgm
    )", {.workgroup_size = {kGroup, 1, 1}}));
    // The increments take the texel round the wrap four times from 3 and
    // leave it at 3, from where the decrements go round four times too.
    std::array<u32, 2 * 16> expected{};
    u32 texel = kStart;
    for (u32 turn = 0; turn < kGroup; ++turn) {
        ++expected[texel];
        texel = texel >= kWrap ? 0 : texel + 1;
    }
    for (u32 turn = 0; turn < kGroup; ++turn) {
        ++expected[16 + texel];
        texel = texel == 0 || texel > kWrap ? kWrap : texel - 1;
    }
    for (u32 i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(GpuWord(histogram + 4 * i), expected[i])
            << (i < 16 ? "increment" : "decrement") << " old value " << i % 16;
    }
    const std::vector<u8> bytes = images->images[0]->Read(0, 0);
    ASSERT_EQ(bytes.size(), 4u);
    u32 final_texel = 0;
    std::memcpy(&final_texel, bytes.data(), 4);
    EXPECT_EQ(final_texel, texel);
}

} // namespace
} // namespace Shader::Backend::SPIRV
