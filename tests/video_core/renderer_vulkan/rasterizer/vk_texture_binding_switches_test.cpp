// Texture binding's switches, the device's feedback-loop switch, the draw
// record's object-motion switch and the samplers' anisotropy switch away from
// their defaults. They are read once per process (the feedback-loop switch
// when the device is made): one process sets all but the last before its
// device is made and checks each one's effect; a draw in a process of its own
// samples with forced anisotropy.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_textures_fixture.h"
#include "textured_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

constexpr std::pair<const char*, const char*> kSwitches[] = {
    {"QUARN_TSHARP_GUARD", "0"},
    {"QUARN_TSHARP_FORMAT_CHECK", "0"},
    {"QUARN_WARN_META_TEXTURE", "1"},
    {"QUARN_FEEDBACK_LOOP_LAYOUT", "0"},
    {"QUARN_OBJECT_MOTION_ALL", "1"},
    // The device's requests are logged at the info level.
    {"QUARN_GPU_LOG", "info"},
};

// Counts the rasterizer's questions; every draw it prepares gets one word.
class CountingObjectMotion : public ObjectMotion {
public:
    static constexpr u32 kWord = 0x5A;

    bool Moving(const Motion::History::GateKey&, u64) override {
        ++gate_queries;
        return false;
    }
    u32 PrepareDraw(const Motion::Draw& draw) override {
        prepared.push_back(draw);
        return kWord;
    }

    u32 gate_queries = 0;
    std::vector<Motion::Draw> prepared;
};

class TextureBindingSwitchesTest : public RasterizerTexturesTest {
protected:
    void SetUp() override {
        for (const auto& [name, value] : kSwitches) {
            ASSERT_EQ(setenv(name, value, 1), 0);
        }
        testing::internal::CaptureStderr();
        RasterizerTexturesTest::SetUp();
        device_log = testing::internal::GetCapturedStderr();
    }

    // A stage of the pixel program that binds one image of the given T#.
    std::unique_ptr<Shader::Info> StageWith(const AmdGpu::Image& sharp, bool storage, u32 mip_mode,
                                            u64 hash) {
        GraphicsPipeline* pipeline = Pipeline();
        EXPECT_NE(pipeline, nullptr);
        auto info = std::make_unique<Shader::Info>(*pipeline->stages[0]);
        info->program_hash = hash;
        info->images = {};
        info->samplers = {};
        Shader::ImageResource resource{};
        std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
        resource.written = storage ? 1 : 0;
        resource.bind_mode = static_cast<u16>(mip_mode);
        info->AddImage(resource);
        return info;
    }

    std::string device_log;
};

TEST_F(TextureBindingSwitchesTest, EachSwitchChangesTextureBinding) {
    // The device offers the feedback-loop layout; with the switch off it is
    // not even asked for, while the other requests are logged.
    const auto& offered = instance->GetAvailableExtensions();
    EXPECT_NE(std::find(offered.begin(), offered.end(), "VK_EXT_attachment_feedback_loop_layout"),
              offered.end());
    EXPECT_NE(device_log.find("Enabling extension: VK_EXT_robustness2"), std::string::npos)
        << device_log;
    EXPECT_EQ(device_log.find("Enabling extension: VK_EXT_attachment_feedback_loop_layout"),
              std::string::npos)
        << device_log;
    EXPECT_FALSE(instance->IsAttachmentFeedbackLoopSupported());

    // Without the format check a sixteen-sample T# and a data format past the
    // structural limit are plausible; the format table still refuses 42.
    AmdGpu::Image sixteen_samples = ValidSharp(texture);
    sixteen_samples.type = 14;
    sixteen_samples.last_level = 4;
    EXPECT_TRUE(PlausibleTSharp(sixteen_samples));
    EXPECT_EQ(ValidateSharp(sixteen_samples), SharpCheck::Valid);
    AmdGpu::Image wide = ValidSharp(texture);
    wide.data_format = 42;
    EXPECT_TRUE(PlausibleTSharp(wide));
    EXPECT_EQ(ValidateSharp(wide), SharpCheck::UnknownFormat);

    // Without the guard a storage slot of five mip levels whose T# is
    // rejected gets one sampled null descriptor, said once.
    AmdGpu::Image rejected = ValidSharp(texture);
    rejected.last_level = 4;
    rejected.data_format = 15;
    const auto levels = StageWith(rejected, true, Shader::kBindMipLevels, 0xA11CE10);
    testing::internal::CaptureStderr();
    const Bound null_bound = BindStage(*levels, nullptr);
    const std::string null_log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(null_bound.writes.size(), 1u);
    EXPECT_EQ(null_bound.writes[0].descriptorType, vk::DescriptorType::eSampledImage);
    EXPECT_EQ(null_bound.writes[0].descriptorCount, 1u);
    EXPECT_NE(null_log.find("GPU: null image descriptors keep the sampled type "
                            "(QUARN_TSHARP_GUARD=0)\n"),
              std::string::npos)
        << null_log;
    EXPECT_NE(null_log.find("(storage, 1 descriptor, "), std::string::npos) << null_log;
    EXPECT_NE(null_log.find("): rejected, unknown format"), std::string::npos) << null_log;
    testing::internal::CaptureStderr();
    BindStage(*levels, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("keep the sampled type"),
              std::string::npos);
    Forget();

    // A texture read of an address a render target registered as its
    // colour metadata is warned about; another texture's is not.
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const u64 other = Host::AllocateGuest(0x10000, 0x10000);
    const auto bind_texture_at = [&](u64 address, u64 hash) {
        const auto sampled = StageWith(ValidSharp(address), false, 0, hash);
        testing::internal::CaptureStderr();
        BindStage(*sampled, nullptr);
        Forget();
        return testing::internal::GetCapturedStderr();
    };
    const std::string kWarning = "Unexpected metadata read by a shader (texture)";
    EXPECT_EQ(bind_texture_at(texture, 0xA11CE11).find(kWarning), std::string::npos);
    const u64 target_address = Host::AllocateGuest(0x10000, 0x10000);
    const AmdGpu::Image target_sharp = ValidSharp(target_address);
    const Shader::ImageResource plain{};
    VideoCore::TextureCache::ImageDesc target{VideoCore::ImageInfo{target_sharp, plain},
                                              VideoCore::ImageViewInfo{target_sharp, plain},
                                              VideoCore::TextureCache::BindingType::RenderTarget};
    target.info.cmask_address = texture;
    (void)cache.FindRenderTarget(cache.FindImage(target), target);
    ASSERT_TRUE(cache.FindMetaRecord(texture));
    const std::string meta_log = bind_texture_at(texture, 0xA11CE12);
    EXPECT_NE(meta_log.find(kWarning), std::string::npos) << meta_log;
    EXPECT_EQ(bind_texture_at(other, 0xA11CE13).find(kWarning), std::string::npos);

    // Every draw of an object-motion pipeline counts as moving: the history
    // is not asked, and the draw is prepared for motion.
    auto counting = std::make_unique<CountingObjectMotion>();
    CountingObjectMotion& motion = *counting;
    InstallObjectMotion(std::move(counting));
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    State().motion_variant = true;
    State().motion_object = 0x77;
    EXPECT_EQ(ObjectMotionWord(*pipeline), CountingObjectMotion::kWord);
    EXPECT_EQ(motion.gate_queries, 0u);
    ASSERT_EQ(motion.prepared.size(), 1u);
    EXPECT_EQ(motion.prepared[0].program, 0x7E200u);
    EXPECT_EQ(motion.prepared[0].vertex_source, 0x77u);
    State().motion_variant = false;
    State().motion_object = 0;
}

// Samples a 16 x 16 texture at its centre with gradients of 16 texels
// across a pixel in x and one in y, trilinearly: the footprint is sixteen
// times longer than wide.
constexpr const char* kStretchedSamplePixelShader = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0
v_mov_b32 v2, 0
v_mov_b32 v3, 0x3d800000
v_mov_b32 v4, 0.5
v_mov_b32 v5, 0.5
image_sample_d v[8:11], v[0:3], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v8, v9, v10, v11 done vm
s_endpgm
)";

class ForcedAnisotropyTest : public RasterizerTexturedDrawTest {};

// Level 0 of the texture is white and its smaller levels black. Without
// anisotropy the level follows the longer side of the footprint, the
// 1 x 1 level; anisotropy forced to 16 on a sampler whose descriptor asks
// for none takes it from the shorter side, level 0.
TEST_F(ForcedAnisotropyTest, AStretchedFootprintSamplesTheSharpLevel) {
    ASSERT_EQ(setenv("QUARN_ANISOTROPY", "16", 1), 0);
    constexpr u32 kSize = DrawTest::kTarget;
    constexpr u32 kLevel0Bytes = kSize * kSize * 4;
    const u64 texture = Host::AllocateGuest(0x10000, 0x10000);
    std::memset(reinterpret_cast<void*>(texture), 0xFF, kLevel0Bytes);
    std::memset(reinterpret_cast<void*>(texture + kLevel0Bytes), 0, 0x10000 - kLevel0Bytes);
    AmdGpu::Image image = ValidSharp(texture);
    image.last_level = 4;
    AmdGpu::Sampler sampler{};
    sampler.xy_mag_filter = AmdGpu::Filter::Bilinear;
    sampler.xy_min_filter = AmdGpu::Filter::Bilinear;
    sampler.mip_filter = AmdGpu::MipFilter::Linear;
    sampler.max_lod = 4u << 8;
    std::array<u32, 12> user_data{};
    std::memcpy(user_data.data(), &image, sizeof(image));
    std::memcpy(user_data.data() + 8, &sampler, sizeof(sampler));

    const u64 target = Host::AllocateGuest(kSize * kSize * sizeof(DrawTest::Texel), 0x10000);
    const u64 vs = PlaceShader(::PipelineCacheTest::kCoveringVertexShader, 0x7E300);
    const u64 ps = PlaceShader(kStretchedSamplePixelShader, 0x7E301);
    const std::vector<Rgba32f> pixels = SubmitAndReadTarget(
        DrawTest::TexturedDrawStream(target, kSize, vs, ps, user_data), target, kSize * kSize);
    for (u32 i = 0; i < pixels.size(); ++i) {
        ASSERT_GT(pixels[i][0], 0.9f) << "pixel " << i;
    }
}

} // namespace
} // namespace Vulkan
