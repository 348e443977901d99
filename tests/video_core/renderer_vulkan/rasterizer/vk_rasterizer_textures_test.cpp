// Texture binding: the T# checks, the image descriptor memo, the refusal of a
// stage whose textures exceed the per-call lists, and texture sets binding
// what the full path binds.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/host_imports.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_textures_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Builds image descriptors (T#s) from a valid one, changes chosen fields and checks how they are
// judged, memoised and bound. The first tests call the validators, the hash and the descriptor
// memo directly. The fixture tests compile a pipeline, bind its pixel stage and compare the
// resulting image infos, descriptor writes, counters and log text, often against a second binding
// made by another path. The host switches in runtime_disabled_optimizations and the values set
// through State() outlast a single binding, so a test that changes one puts it back right after
// the call it is meant for.
Shader::ImageResource SampledResource() {
    return Shader::ImageResource{};
}

TEST(ImageDescriptorChecks, EachBrokenFieldGivesItsRejection) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // edits the T# it is handed in place.
        void (*breaks)(AmdGpu::Image&);
        SharpCheck expected;
    } cases[] = {
        {"valid", [](AmdGpu::Image&) {}, SharpCheck::Valid},
        {"address 0", [](AmdGpu::Image& s) { s.base_address = 0; }, SharpCheck::Null},
        {"data format 0", [](AmdGpu::Image& s) { s.data_format = 0; }, SharpCheck::Null},
        {"address at 2^40", [](AmdGpu::Image& s) { s.base_address = 1ULL << 32; },
         SharpCheck::BaseNotMapped},
        {"data format 15", [](AmdGpu::Image& s) { s.data_format = 15; },
         SharpCheck::UnknownFormat},
        {"data format 42", [](AmdGpu::Image& s) { s.data_format = 42; },
         SharpCheck::UnknownFormat},
        {"number format 8", [](AmdGpu::Image& s) { s.num_format = 8; },
         SharpCheck::UnknownFormat},
        {"base level 3, last level 2",
         [](AmdGpu::Image& s) {
             // Both levels are set so that the range is inverted whatever the valid T# holds: a
             // view from level 3 to level 2 would have no level at all.
             s.base_level = 3;
             s.last_level = 2;
         },
         SharpCheck::ImpossibleFields},
        {"buffer type", [](AmdGpu::Image& s) { s.type = 7; }, SharpCheck::ImpossibleFields},
        {"tiling index 27", [](AmdGpu::Image& s) { s.tiling_index = 27; },
         SharpCheck::ImpossibleFields},
        {"16 samples",
         [](AmdGpu::Image& s) {
             // For the multisampled type the last level field holds the base-2 logarithm of the
             // sample count, so 4 asks for 2^4 = 16 samples. The same value with an ordinary 2D
             // type would only mean five mip levels, which is why the type is changed as well.
             s.type = 14;
             s.last_level = 4;
         },
         SharpCheck::ImpossibleFields},
        {"swizzle 3 in x", [](AmdGpu::Image& s) { s.dst_sel_x = 3; },
         SharpCheck::ImpossibleFields},
        {"swizzle 2 in w", [](AmdGpu::Image& s) { s.dst_sel_w = 2; },
         SharpCheck::ImpossibleFields},
    };
    for (const auto& c : cases) {
        // A new valid T# for each row keeps one row's damage out of the next. The address row
        // shows the unit of the field: base_address counts 256-byte blocks, so 2^32 blocks is byte
        // address 2^40.
        AmdGpu::Image sharp = ValidSharp();
        c.breaks(sharp);
        EXPECT_EQ(ValidateSharp(sharp), c.expected) << c.name;
    }
    // Data format 42 fails the structural check too, before the table.
    AmdGpu::Image wide = ValidSharp();
    // ValidateSharp answers UnknownFormat for this same value in the table above, so an unknown
    // format takes precedence over the structural complaint. Format 44, bound in a later test, is
    // known to the tables and is therefore reported as impossible fields instead.
    wide.data_format = 42;
    EXPECT_FALSE(PlausibleTSharp(wide));
    // The control case: without it the refusal above could come from some other field of the valid
    // T#.
    EXPECT_TRUE(PlausibleTSharp(ValidSharp()));
}

// A compiled shader fixes the image kind and the number class it reads, while the T# bound at draw
// time can differ. The rows show which differences are tolerated, such as a cube read as a 2D
// array or snorm in place of unorm, and which are not, such as another dimension, multisampling or
// an integer format read as float.
TEST(ImageDescriptorChecks, ABoundSharpFitsOnlyTheKindTheShaderDeclared) {
    using Type = AmdGpu::ImageType;
    const struct {
        const char* name;
        Type declared_type;
        Type bound_type;
        bool arrayed;
        // Since 0 is the marker for no change, a row cannot ask for number format 0 explicitly; it
        // gets that only by keeping the declared one.
        u32 bound_num_format; // 0 keeps the declared one
        bool fits;
    } cases[] = {
        {"same 2D", Type::Color2D, Type::Color2D, false, 0, true},
        {"2D array read as one layer", Type::Color2D, Type::Color2DArray, false, 0, true},
        {"2D array where an array is read", Type::Color2D, Type::Color2DArray, true, 0, false},
        {"3D for 2D", Type::Color2D, Type::Color3D, false, 0, false},
        {"cube for 2D", Type::Color2D, Type::Cube, false, 0, false},
        {"cube for a 2D array", Type::Color2DArray, Type::Cube, true, 0, true},
        {"multisampled for 2D", Type::Color2D, Type::Color2DMsaa, false, 0, false},
        {"1D for 2D", Type::Color2D, Type::Color1D, false, 0, false},
        {"unsigned for float", Type::Color2D, Type::Color2D, false, 4, false},
        {"signed for float", Type::Color2D, Type::Color2D, false, 5, false},
        {"snorm for unorm", Type::Color2D, Type::Color2D, false, 1, true},
    };
    for (const auto& c : cases) {
        Shader::ImageResource resource = SampledResource();
        resource.arrayed = c.arrayed ? 1 : 0;
        AmdGpu::Image declared = ValidSharp();
        declared.type = static_cast<u64>(c.declared_type);
        // Copying the declared T# first means the two can differ only in type and number format,
        // so a refusal must come from one of these.
        AmdGpu::Image bound = declared;
        bound.type = static_cast<u64>(c.bound_type);
        if (c.bound_num_format != 0) {
            bound.num_format = c.bound_num_format;
        }
        EXPECT_EQ(FitsDeclaredImage(resource, declared, bound), c.fits) << c.name;
    }
}

TEST(ImageDescriptorChecks, FormatsAreRemappedBeforeTheTables) {
    // 7 (11_11_10) stands for 6; number format 10 (ubnorm) for unorm.
    EXPECT_TRUE(IsKnownFormat(7, 10));
    EXPECT_TRUE(IsKnownFormat(10, 0));
    // The known formats are not one unbroken range: 15 and 43 are missing although 44 is in the
    // tables. A simple upper limit could not replace the lookup. Number format 8 fails with data
    // format 10, which is accepted with number format 0, so both halves of the pair are checked.
    EXPECT_FALSE(IsKnownFormat(15, 0));
    EXPECT_FALSE(IsKnownFormat(10, 8));
    EXPECT_FALSE(IsKnownFormat(43, 0));
}

TEST(ImageDescriptorChecks, DescriptorHashMixesUsageAndEveryWord) {
    const AmdGpu::Image sharp = ValidSharp();
    Shader::ImageResource storage{};
    storage.written = 1;
    EXPECT_NE(ImageDescriptorHash(SampledResource(), sharp), ImageDescriptorHash(storage, sharp));
    AmdGpu::Image last_word = sharp;
    // Only the last array layer differs here. A hash that left this field out would give the same
    // value for two T#s that view different layer ranges.
    last_word.last_array = 1;
    EXPECT_NE(ImageDescriptorHash(SampledResource(), sharp),
              ImageDescriptorHash(SampledResource(), last_word));
    // With nothing but the written flag set the key is exactly 1, so that flag occupies the lowest
    // bit and the other usage fields contribute nothing when they are zero.
    EXPECT_EQ(ImageUsageKey(storage), 1u);
}

TEST(ImageDescMemoTest, UsagesOfOneSharpTakeDifferentEntries) {
    auto memo = std::make_unique<ImageDescMemo>();
    // Starts an image call and with it a new bind serial, the number by which the memo tells
    // entries in use by the current call from older ones.
    memo->BeginCall();
    const AmdGpu::Image sharp = ValidSharp();
    Shader::ImageResource storage{};
    storage.written = 1;
    // The T# and the third argument are the same in both lookups, so only the usage can separate
    // the entries. Sharing one would hand a sampled descriptor to a storage binding, or the
    // reverse.
    ImageDescCacheEntry* sampled = memo->Lookup(sharp, SampledResource(), 5, false);
    ImageDescCacheEntry* written = memo->Lookup(sharp, storage, 5, false);
    EXPECT_NE(sampled, written);
    EXPECT_EQ(sampled->desc.type, VideoCore::TextureCache::BindingType::Texture);
    EXPECT_EQ(written->desc.type, VideoCore::TextureCache::BindingType::Storage);
    // Looking up the sampled usage again returns the same pointer, so the storage lookup did not
    // displace it. The rebuild count of 2 below covers the two first lookups and shows that this
    // third one was a hit.
    EXPECT_EQ(memo->Lookup(sharp, SampledResource(), 5, false), sampled);
    EXPECT_EQ(memo->Rebuilds(), 2u);
}

// Entries bound by the call in progress are never evicted: a third T# of one
// set goes to the overflow list.
TEST(ImageDescMemoTest, AThirdSharpOfASetInOneCallOverflows) {
    auto memo = std::make_unique<ImageDescMemo>();
    memo->BeginCall();
    std::array<ImageDescCacheEntry*, 3> entries{};
    for (u32 i = 0; i < 3; ++i) {
        // The constant 9 puts the three T#s in one set while their addresses, 0x10000, 0x20000 and
        // 0x30000, make them different images.
        entries[i] = memo->Lookup(ValidSharp(0x10000 * (i + 1)), SampledResource(), 9, false);
        // This stamp is what protects an entry for the rest of the call. The test applies it after
        // the lookup, as a binding would; an unstamped entry could be reused by the next lookup
        // while its pointer is still held.
        entries[i]->bind_serial = memo->BindSerial();
    }
    EXPECT_NE(entries[0], entries[1]);
    EXPECT_NE(entries[2], entries[0]);
    EXPECT_NE(entries[2], entries[1]);
    for (u32 i = 0; i < 3; ++i) {
        // Distinct pointers are not enough: the contents are read after the third lookup to show
        // that it did not overwrite either of the first two descriptions.
        EXPECT_EQ(entries[i]->desc.info.guest_address, 0x10000u * (i + 1)) << i;
    }
    // The next call may evict the least recently used way.
    memo->BeginCall();
    // The new serial makes the earlier stamps stale, and entry 0 was looked up first, so its way
    // is the one reused. The returned pointer equals the old one but now describes 0x40000: entry
    // pointers must not be kept across calls.
    ImageDescCacheEntry* fourth = memo->Lookup(ValidSharp(0x40000), SampledResource(), 9, false);
    EXPECT_EQ(fourth, entries[0]);
}

TEST(ImageDescMemoTest, RebuildingEveryLookupRebuildsTheSameSharpTwice) {
    auto memo = std::make_unique<ImageDescMemo>();
    memo->BeginCall();
    const AmdGpu::Image sharp = ValidSharp();
    memo->Lookup(sharp, SampledResource(), 3, true);
    // The first lookup would rebuild in any case because the memo is empty. This one would be a
    // hit without the flag, so it is the one that raises the count to 2.
    memo->Lookup(sharp, SampledResource(), 3, true);
    EXPECT_EQ(memo->Rebuilds(), 2u);
    // A forced rebuild still leaves a usable entry behind: with the flag off the same T# is found
    // and the count stays at 2.
    memo->Lookup(sharp, SampledResource(), 3, false);
    EXPECT_EQ(memo->Rebuilds(), 2u);
}

// A depth comparison against 0.5 of the texture of s[0:7], with the sampler
// of s[8:11].
constexpr const char* kCompareTexturePixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
v_mov_b32 v2, 0.5
image_sample_c v0, v[0:2], s[0:7], s[8:11] dmask:0x1
s_waitcnt vmcnt(0)
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
)";

} // namespace

namespace {

// Sixty-four images of three mip levels each, one descriptor per level, need
// 192 descriptions in one call: the draw is refused with one line and nothing
// is written past the per-call lists.
TEST_F(RasterizerTexturesTest, ManyMipLevelImagesInOneStageRefuseTheDraw) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // The stage description is copied so that its image and sampler lists can be replaced without
    // changing the one the pipeline shares with other bindings.
    auto levels = std::make_unique<Shader::Info>(*pipeline->stages[0]);
    levels->images = {};
    levels->samplers = {};
    for (u32 i = 0; i < 64; ++i) {
        // Distinct T#s: equal resources would merge into one.
        AmdGpu::Image sharp = ValidSharp(texture + 0x100 * i);
        // Levels 0 to 2 inclusive make three descriptions per image.
        sharp.last_level = 2;
        Shader::ImageResource resource{};
        // The T# travels inside the resource itself, so the binding does not depend on what the
        // user data registers hold.
        std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
        resource.bind_mode = Shader::kBindMipLevels;
        levels->AddImage(resource);
    }
    // The whole stage array is saved because the pipeline is about to point at a local object. It
    // has to be restored before the pipeline is bound again and before that object is destroyed at
    // the end of the test.
    const std::array<const Shader::Info*, kMaxShaderStages> stages = pipeline->stages;
    pipeline->stages[0] = levels.get();
    testing::internal::CaptureStderr();
    const bool bound = Bind(pipeline);
    const std::string log = testing::internal::GetCapturedStderr();
    pipeline->stages = stages;

    EXPECT_FALSE(bound);
    EXPECT_NE(log.find("Draw refused: its shaders bind"), std::string::npos) << log;
    EXPECT_NE(log.find("image descriptions in one stage, more than 128"), std::string::npos)
        << log;
    // Counting line ends catches a message repeated per image or per level, which the searches
    // above would let through.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_LE(State().num_call_descriptions, kMaxCallDescriptions);
    // A refused draw must leave no half-built state: writes or images left over from it could be
    // picked up along with the next draw.
    EXPECT_TRUE(State().set_writes.empty());
    EXPECT_TRUE(State().bound_images.empty());
    // The pipeline as it is still binds.
    EXPECT_TRUE(Bind(pipeline));
    Reset();
}

// A stage bound again with the same T#s hits its texture set, which binds the
// image infos and writes the full path binds; a new image in the texture
// cache makes the next lookup miss on the generation.
TEST_F(RasterizerTexturesTest, TextureSetHitBindsWhatTheFullPathBinds) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info& pixel = *pipeline->stages[0];
    // The checks below rely on this shape: with one image and one sampler, info 0 is the image and
    // info 1 the sampler.
    ASSERT_EQ(pixel.images.size(), 1u);
    ASSERT_EQ(pixel.samplers.size(), 1u);
    // Its contents do not matter here, but its presence does: a texture set is only considered
    // when a prepared stage is passed.
    const PreparedStage prepared{};
    TextureSetCounters& stats = State().texture_set_stats;

    const Bound recorded = BindStage(pixel, &prepared);
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.miss_other_key, 1u);
    const Bound hit = BindStage(pixel, &prepared);
    EXPECT_EQ(stats.hits, 1u);
    // Switches texture sets off for one binding, to obtain the reference result. The hit count
    // staying at 1 afterwards proves that this binding did not come from the recorded set.
    runtime_disabled_optimizations = TextureMask::kNoTextureSets;
    const Bound full = BindStage(pixel, &prepared);
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(stats.hits, 1u);

    for (const Bound* other : {&recorded, &hit}) {
        ASSERT_EQ(other->infos.size(), full.infos.size());
        for (std::size_t i = 0; i < full.infos.size(); ++i) {
            EXPECT_EQ(other->infos[i], full.infos[i]) << i;
        }
        ASSERT_EQ(other->writes.size(), full.writes.size());
        for (std::size_t i = 0; i < full.writes.size(); ++i) {
            EXPECT_EQ(other->writes[i].dstBinding, full.writes[i].dstBinding) << i;
            EXPECT_EQ(other->writes[i].descriptorCount, full.writes[i].descriptorCount) << i;
            EXPECT_EQ(other->writes[i].descriptorType, full.writes[i].descriptorType) << i;
            // The pointed-to infos are compared, not the pointers: two bindings may keep equal
            // infos at different addresses.
            EXPECT_EQ(*other->writes[i].pImageInfo, *full.writes[i].pImageInfo) << i;
        }
    }
    // Rules out an empty success, since two null bindings would also compare equal above.
    EXPECT_TRUE(full.infos[0].imageView);
    EXPECT_EQ(full.infos[0].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_TRUE(full.infos[1].sampler);

    // Another image registered in the texture cache.
    VideoCore::TextureCache::ImageDesc other{};
    // The image lies 0x8000 bytes further on, so looking it up registers something new without
    // touching the image the stage binds. The set is then stale only by its generation, not by its
    // key.
    other.info = VideoCore::ImageInfo{ValidSharp(texture + 0x8000), Shader::ImageResource{}};
    other.view_info = VideoCore::ImageViewInfo{ValidSharp(texture + 0x8000),
                                               Shader::ImageResource{}};
    (void)rasterizer->GetTextureCache().FindImage(other, false);
    BindStage(pixel, &prepared);
    EXPECT_EQ(stats.miss_generation, 1u);
    // The miss just before recorded the set again under the new generation, so this binding hits
    // and brings the total from 1 to 2.
    BindStage(pixel, &prepared);
    EXPECT_EQ(stats.hits, 2u);
    Forget();
}

// The memo's remembered slot binds a known image again without a texture
// cache lookup; host bit 10 sends every binding through FindImage.
TEST_F(RasterizerTexturesTest, RememberedSlotsSkipTheImageLookup) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info& pixel = *pipeline->stages[0];
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    // The first binding registers the image, which moves the registration
    // generation on: only the second one remembers its slot.
    BindStage(pixel, nullptr);
    const Bound first = BindStage(pixel, nullptr);
    const struct {
        const char* name;
        u64 mask;
        u64 lookups;
    } cases[] = {
        {"remembered", 0, 0},
        {"host bit 10", TextureMask::kNoRememberedSlots, 1},
        {"host bit 5 rebuilds, then looks up", TextureMask::kNoImageMemo, 1},
    };
    for (const auto& c : cases) {
        runtime_disabled_optimizations = c.mask;
        // The lookup counter keeps running, so only the difference across one binding is
        // meaningful. No prepared stage is passed, which keeps a texture set from hiding the
        // lookups being counted.
        const u64 before = textures.LookupCount();
        const Bound again = BindStage(pixel, nullptr);
        runtime_disabled_optimizations = 0;
        EXPECT_EQ(textures.LookupCount() - before, c.lookups) << c.name;
        ASSERT_EQ(again.infos.size(), first.infos.size()) << c.name;
        EXPECT_EQ(again.infos[0], first.infos[0]) << c.name;
    }
    Forget();
}

// The scene LOD bias goes to samplers of plain sampling only: a sampler
// paired with a depth-compare image is a compare sampler without the bias.
TEST_F(RasterizerTexturesTest, DepthCompareSamplersTakeNoSceneLodBias) {
    constexpr float kSceneBias = 1.5f;
    const struct {
        const char* name;
        const char* shader;
        u64 hash;
        bool compare;
    } cases[] = {
        {"plain sampling", kSampledTexturePixelShader, 0x7E201, false},
        {"depth compare", kCompareTexturePixelShader, 0x7E202, true},
    };
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    // The two registers are the low and high halves of one 64-bit value: 0x2000 in the low one and
    // 1 in the high one give 0x100002000. The expected sampler must be requested with this same
    // value to be comparable with the bound one.
    const AmdGpu::BorderColorBuffer border_colors =
        u64{regs->reg_array[AmdGpu::Reg::TaBcBaseAddr]} |
        (u64{regs->reg_array[AmdGpu::Reg::TaBcBaseAddrHi]} << 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::PipelineCacheTest::SetProgram(*regs, 0, PlaceShader(c.shader, c.hash), 12);
        // Must follow the change of pixel program, because the pipeline is chosen from the
        // registers as they stand at this call.
        GraphicsPipeline* pipeline = Pipeline();
        ASSERT_NE(pipeline, nullptr);
        const Shader::Info& pixel = *pipeline->stages[0];
        ASSERT_EQ(pixel.samplers.size(), 1u);
        EXPECT_EQ(pixel.samplers[0].depth_compare, c.compare ? 1 : 0);

        // The bias is in force for this one binding only. Left at 1.5 it would carry over into
        // later sampler choices.
        State().scene_lod_bias = kSceneBias;
        const Bound bound = BindStage(pixel, nullptr);
        State().scene_lod_bias = 0.0f;
        ASSERT_EQ(bound.infos.size(), 2u);
        const AmdGpu::Sampler sharp = pixel.samplers[0].GetSharp(pixel);
        // Samplers are compared by handle, so the texture cache has to return the same one for the
        // same request. The plain row asks for a bias of 1.5, the compare row for 0 although the
        // scene bias was set during its binding too.
        const vk::Sampler expected =
            textures.GetSampler(sharp, border_colors, c.compare, c.compare ? 0.0f : kSceneBias);
        EXPECT_EQ(bound.infos[1].sampler, expected);
        // The sampler's write comes after the image's, so the last write is the one to inspect.
        EXPECT_EQ(bound.writes.back().descriptorType, vk::DescriptorType::eSampler);
        EXPECT_EQ(bound.writes.back().pImageInfo->sampler, expected);
        Forget();
    }
}

// Null bindings keep the binding's type and descriptor count; a storage slot
// without an image is reported once, a sampled one silently.
TEST_F(RasterizerTexturesTest, NullBindingsKeepTheirTypeAndCount) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const struct {
        const char* name;
        bool storage;
        u32 mip_mode;
        void (*sharp)(AmdGpu::Image&);
        vk::DescriptorType type;
        u32 count;
        // A null pointer means that the row expects no message at all, not that the message is
        // left unchecked.
        const char* note;
    } cases[] = {
        {"sampled, null T#", false, 0, [](AmdGpu::Image& s) { s.base_address = 0; },
         vk::DescriptorType::eSampledImage, 1, nullptr},
        {"storage, null T#", true, 0, [](AmdGpu::Image& s) { s.base_address = 0; },
         vk::DescriptorType::eStorageImage, 1, "no image (null T#)"},
        // A data format of the tables beyond the structural check's limit.
        {"storage levels 0-4, data format 44",
         true, Shader::kBindMipLevels,
         [](AmdGpu::Image& s) {
             // Levels 0 to 4 inclusive need five descriptors. The format makes the T# invalid, yet
             // the count must still be 5, because the descriptor layout was built for five.
             s.last_level = 4;
             s.data_format = 44;
         },
         vk::DescriptorType::eStorageImage, 5, "rejected, impossible fields"},
        {"sampled, unmapped", false, 0, [](AmdGpu::Image& s) { s.base_address = 1ULL << 33; },
         vk::DescriptorType::eSampledImage, 1, "rejected, base not mapped"},
    };
    u32 shader = 0;
    for (const auto& c : cases) {
        auto info = std::make_unique<Shader::Info>(*pipeline->stages[0]);
        // Each row poses as a different shader. Notes are given once per shader slot, so with a
        // shared hash the second storage row would stay silent and fail.
        info->program_hash = 0xA11CE00 + shader++;
        info->images = {};
        info->samplers = {};
        AmdGpu::Image sharp = ValidSharp(texture);
        c.sharp(sharp);
        Shader::ImageResource resource{};
        std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
        resource.written = c.storage ? 1 : 0;
        resource.bind_mode = static_cast<u16>(c.mip_mode);
        info->AddImage(resource);
        testing::internal::CaptureStderr();
        const Bound bound = BindStage(*info, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(bound.writes.size(), 1u) << c.name;
        EXPECT_EQ(bound.writes[0].descriptorType, c.type) << c.name;
        EXPECT_EQ(bound.writes[0].descriptorCount, c.count) << c.name;
        // A binding of several descriptors needs one null info for each of them; a single info
        // with a count of 5 would make the driver read past its end.
        ASSERT_EQ(bound.infos.size(), c.count) << c.name;
        for (const vk::DescriptorImageInfo& image_info : bound.infos) {
            EXPECT_FALSE(image_info.imageView) << c.name;
        }
        const bool noted = log.find("GPU: null image for shader") != std::string::npos;
        EXPECT_EQ(noted, c.note != nullptr) << c.name << ": " << log;
        if (c.note != nullptr) {
            EXPECT_NE(log.find(c.note), std::string::npos) << c.name << ": " << log;
        }
        // The same slot of the same shader is noted once per process.
        testing::internal::CaptureStderr();
        BindStage(*info, nullptr);
        const std::string again = testing::internal::GetCapturedStderr();
        EXPECT_EQ(again.find("GPU: null image for"), std::string::npos) << c.name;
    }
    Forget();
}

// Without a prepared stage no set applies and nothing is counted.
// An upscaler that stands its own view in for sampled reads of one guest
// image while its redirect is open.
class SampledRedirect : public TemporalUpscaler {
public:
    // The view is borrowed, not owned, so it must stay alive for as long as this upscaler can be
    // asked for it.
    explicit SampledRedirect(vk::ImageView view_) : view{view_} {
        enabled = true;
    }
    bool RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo&,
                         vk::ImageView& image_view, vk::ImageLayout& layout) override {
        // Recorded before the redirect is tested, so that a binding made while it is closed
        // reveals the slot which the test then names as ui_color.
        last_slot = slot;
        // When refusing, the output arguments are left as they were and the caller continues with
        // the guest's own view.
        if (!ui_state.display_redirect_open || slot != ui_state.ui_color) {
            return false;
        }
        image_view = view;
        // Differs from the read-only layout that an ordinary sampled image gets, so the test can
        // see that the layout is taken over along with the view.
        layout = vk::ImageLayout::eGeneral;
        return true;
    }
    vk::ImageView view;
    Common::SlotId last_slot{};
};

// A redirected sampled read binds the upscaler's view; a texture set recorded
// before the redirect opened does not bypass it, and none is recorded with it.
TEST_F(RasterizerTexturesTest, UpscalerStandsInForASampledImage) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const Shader::Info& pixel = *pipeline->stages[0];
    VideoCore::UniqueImage stand_in{instance->GetDevice(), instance->GetAllocator()};
    stand_in.Create({.imageType = vk::ImageType::e2D,
                     .format = vk::Format::eR8G8B8A8Unorm,
                     .extent = {4, 4, 1},
                     .mipLevels = 1,
                     .arrayLayers = 1,
                     .samples = vk::SampleCountFlagBits::e1,
                     .tiling = vk::ImageTiling::eOptimal,
                     .usage = vk::ImageUsageFlagBits::eSampled});
    const vk::UniqueImageView view =
        instance->GetDevice()
            .createImageViewUnique({.image = stand_in.image,
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = vk::Format::eR8G8B8A8Unorm,
                                    .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1,
                                                         0, 1}})
            .value;
    auto owned = std::make_unique<SampledRedirect>(view.get());
    // The reference is taken before ownership moves away. The object itself stays where it is on
    // the heap, so the test can still steer it after installation.
    SampledRedirect& upscaler = *owned;
    InstallUpscaler(std::move(owned));
    const PreparedStage prepared{};

    // Closed: the guest view, and a texture set remembers it.
    const Bound guest = BindStage(pixel, &prepared);
    // An empty slot here would mean that the binding never consulted the upscaler, and the rest of
    // the test would prove nothing.
    ASSERT_TRUE(upscaler.last_slot);
    EXPECT_NE(guest.infos[0].imageView, view.get());
    // Opened only after the guest view has been bound, so that a set recorded with that view
    // exists and could wrongly be used.
    upscaler.ui_state.display_redirect_open = true;
    upscaler.ui_state.ui_color = upscaler.last_slot;
    const TextureSetCounters& stats = State().texture_set_stats;
    for (int bind = 0; bind < 2; ++bind) {
        SCOPED_TRACE(bind);
        const Bound redirected = BindStage(pixel, &prepared);
        EXPECT_EQ(redirected.infos[0].imageView, view.get());
        EXPECT_EQ(redirected.infos[0].imageLayout, vk::ImageLayout::eGeneral);
        // The first round shows that the older set is not used, the second that the redirected
        // binding did not record one of its own. Either mistake would count as a hit.
        EXPECT_EQ(stats.hits, 0u);
    }
    Forget();
}

TEST_F(RasterizerTexturesTest, NoTextureSetWithoutAPreparedStage) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    BindStage(*pipeline->stages[0], nullptr);
    // The second binding is the telling one: had the first recorded a set in spite of the null
    // stage, this one would find it.
    BindStage(*pipeline->stages[0], nullptr);
    // Hits and misses are added so that even an unsuccessful search for a set fails the test.
    EXPECT_EQ(State().texture_set_stats.hits + State().texture_set_stats.misses, 0u);
    Forget();
}

} // namespace
} // namespace Vulkan
