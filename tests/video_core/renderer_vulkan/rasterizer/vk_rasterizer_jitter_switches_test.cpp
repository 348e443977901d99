// The switches of the camera jitter and of the scene-debug trigger, read once
// per process: one process sets them all before its rasterizer is made, runs
// draws through the real command processor with the upscaler's stand-in
// enabled and camera motion active, and checks each switch's effect. The
// jitter shows in the viewports the draws record, read on their way into the
// driver: the default dispatcher's entry point is wrapped by a recorder that
// passes every call on.

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "three_buffer_dispatch.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace JitterSwitches {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using DrawTest::F;
using DrawTest::kTarget;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using ThreeBufferDispatch::LinesStartingWith;

constexpr u64 kVertexHash = 0x5A60;
// Listed by the jitter switch: with bits above the low 32, and second.
constexpr u64 kListedPs = 0x5A71;
constexpr u64 kSecondListedPs = 0x5A72;
// Named after text that is no number, where the list ends.
constexpr u64 kAfterTextPs = 0x5A73;
constexpr u64 kUnlistedPs = 0x5A74;
// Writes five colour targets: a G-buffer pass.
constexpr u64 kGBufferPs = 0x5A75;
constexpr u32 kGBufferTargets = 5;
// Loads a texel of its texture: it needs the image at its native size.
constexpr u64 kTexelLoadPs = 0x5A76;
// The test's texture: 16x16, the only 8-bit image (the targets are RGBA32F).
constexpr u32 kTextureSize = 16;
constexpr vk::Format kTextureFormat = vk::Format::eR8G8B8A8Unorm;

// The upscaler's sub-pixel jitter: x in the low half.
constexpr f32 kJitterX = 0.25f;
constexpr f32 kJitterY = 0.5f;

// DB_DEPTH_CONTROL: depth test on, LESS, depth write.
constexpr u32 kDepthLessWrite = (1u << 1) | (1u << 2) | (1u << 4);

const char* const kGBufferPixelShader = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0.25
exp mrt0 v0, v1, v0, v0
exp mrt1 v0, v1, v0, v0
exp mrt2 v0, v1, v0, v0
exp mrt3 v0, v1, v0, v0
exp mrt4 v0, v1, v0, v0 done vm
s_endpgm
)";

struct Viewport {
    f32 x;
    f32 y;
};
std::mutex g_viewports_mutex;
std::vector<Viewport> g_viewports;
PFN_vkCmdSetViewportWithCount g_next_set_viewports = nullptr;

VKAPI_ATTR void VKAPI_CALL RecordingSetViewports(VkCommandBuffer cmdbuf, uint32_t count,
                                                 const VkViewport* viewports) {
    {
        std::scoped_lock lock{g_viewports_mutex};
        for (uint32_t i = 0; i < count; ++i) {
            g_viewports.push_back({viewports[i].x, viewports[i].y});
        }
    }
    g_next_set_viewports(cmdbuf, count, viewports);
}

// Scene targets that take every depth target for a full-size scene target
// and say the texture has a proxy, which they never hand out.
class EverySceneTargets : public SceneTargets {
public:
    bool EligibleScene(const VideoCore::Image& /*image*/) const override {
        return true;
    }
    bool Proxied(const VideoCore::Image& image) const override {
        return image.info.pixel_format == kTextureFormat;
    }
    void NativeAccess(VideoCore::Image& /*image*/, vk::AccessFlags2 /*access*/) override {}
};

// One draw: which viewport it has, what it draws into and with what.
struct DrawSpec {
    u32 number; // its viewport starts at x = number
    u64 ps;
    u32 vertices = 3;
    u64 color0 = 0; // colour target 0 (the G-buffer's others follow it)
    u64 depth = 0;  // a 32-bit float depth target, 0 for none
    u32 depth_control = 0;
    const AmdGpu::Image* texture = nullptr; // the pixel shader's T#, in its user data
};

class RasterizerJitterSwitchesTest : public RasterizerTest {
protected:
    void SetUp() override {}
    void Start() {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_next_set_viewports = dispatcher.vkCmdSetViewportWithCount;
        dispatcher.vkCmdSetViewportWithCount = RecordingSetViewports;
    }
    void TearDown() override {
        RasterizerTest::TearDown();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetViewportWithCount = g_next_set_viewports;
    }

    static u64 NewTarget() {
        return Host::AllocateGuest(kTarget * kTarget * sizeof(DrawTest::Texel), 0x10000);
    }

    // Draw `number` has an 8-pixel viewport scale and its offset at 8 +
    // number: it records a viewport of its own at x = number, y = 0, moved by
    // the jitter when it gets it.
    void AppendDraw(Stream& stream, const DrawSpec& spec) const {
        const u32 whole = kTarget | kTarget << 16;
        const u32 targets = spec.ps == gbuffer_ps ? kGBufferTargets : 1;
        const u32 mask = (1u << (4 * targets)) - 1;
        stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, 0, whole, 0xFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x90, 0, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x10F, F(8.0f), F(8.0f + static_cast<f32>(spec.number)), F(8.0f), F(8.0f),
                     F(0.5f), F(0.5f)})
            .Packet(PM4ItOpcode::SetContextReg, {0x204, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, mask, mask})
            .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
            .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
        for (u32 i = 0; i < 8; ++i) {
            const u64 address = i < targets ? spec.color0 + i * 0x10000 : 0;
            const u32 info = i < targets ? (14u << 2) | (7u << 8) : 0;
            stream.Packet(PM4ItOpcode::SetContextReg,
                          {0x318 + 0xF * i, static_cast<u32>(address >> 8), kTarget / 8 - 1,
                           kTarget * kTarget / 64 - 1, 0, info, 8})
                .Packet(PM4ItOpcode::SetContextReg, {0x1E0 + i, 0});
        }
        const u32 depth_base = static_cast<u32>(spec.depth >> 8);
        stream.Packet(PM4ItOpcode::SetContextReg, {0x00, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x10, spec.depth != 0 ? 3u : 0u, 0})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x12, depth_base, 0, depth_base, 0,
                     (kTarget / 8 - 1) | (kTarget / 8 - 1) << 11, kTarget * kTarget / 64 - 1})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, spec.depth_control});
        u32 user_sgprs = 0;
        if (spec.texture != nullptr) {
            std::array<u32, 8> words{};
            std::memcpy(words.data(), spec.texture, sizeof(words));
            stream.Packet(PM4ItOpcode::SetShReg, {0x0C, words[0], words[1], words[2], words[3],
                                                  words[4], words[5], words[6], words[7]});
            user_sgprs = 8;
        }
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
        // Colour exports 32_ABGR; no interpolated inputs.
        const u32 exports = 0x99999999u & mask;
        const u32 ps_regs[12] = {static_cast<u32>(spec.ps >> 8), 0, 2, user_sgprs << 1, 0, exports,
                                 0, 0, 0, 0, 0, mask};
        AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        AppendBuilt(stream, 7,
                    [&](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, spec.vertices, 0); });
    }

    // Runs the draws as one submission; returns what they printed.
    std::string RunDraws(const std::vector<DrawSpec>& specs) {
        Stream stream;
        for (const DrawSpec& spec : specs) {
            AppendDraw(stream, spec);
        }
        testing::internal::CaptureStdout();
        SubmitAndReadOnFence(std::move(stream), [] {});
        return ::Test::CapturedStdout();
    }

    // Whether draw `number` recorded its viewport moved by the jitter (true)
    // or unmoved (false); fails when it recorded neither or both.
    static bool Jittered(u32 number) {
        std::scoped_lock lock{g_viewports_mutex};
        const f32 x = static_cast<f32>(number);
        bool moved = false;
        bool unmoved = false;
        for (const Viewport& viewport : g_viewports) {
            moved |= viewport.x == x + kJitterX && viewport.y == kJitterY;
            unmoved |= viewport.x == x && viewport.y == 0.0f;
        }
        EXPECT_NE(moved, unmoved) << "draw " << number;
        return moved;
    }

    u64 vs = 0;
    u64 gbuffer_ps = 0;
};

// Listed pixel shaders draw with the upscaler's jitter, those the list does
// not reach without it, and the first prints its line; small draws into the
// scene depth get no jitter with the small-draw switch off, while a larger
// one does. The scene-debug trigger file is taken at the first frame start:
// that frame's G-buffer pass prints its scene line; the next frame, with the
// file gone, has no debug flag and its pass prints none.
TEST_F(RasterizerJitterSwitchesTest, JitterAndSceneDebugFollowTheirSwitches) {
    setenv("QUARN_JITTER_PS", "ffffffff00005a71,5a72,x5a73", 1);
    setenv("QUARN_JITTER_SMALL", "0", 1);
    const std::filesystem::path trigger =
        std::filesystem::path{testing::TempDir()} / fmt::format("scene-debug-{}", getpid());
    std::ofstream{trigger}.put('1');
    setenv("QUARN_SCENE_DEBUG", trigger.c_str(), 1);
    Start();
    vs = PlaceShader(PipelineCacheTest::kCoveringVertexShader, kVertexHash);
    gbuffer_ps = PlaceShader(kGBufferPixelShader, kGBufferPs);
    const u64 unlisted = PlaceShader(PipelineCacheTest::kPixelShader, kUnlistedPs);
    const u64 listed = PlaceShader(PipelineCacheTest::kPixelShader, kListedPs);
    const u64 second_listed = PlaceShader(PipelineCacheTest::kPixelShader, kSecondListedPs);
    const u64 after_text = PlaceShader(PipelineCacheTest::kPixelShader, kAfterTextPs);
    const u64 texel_load = PlaceShader(PipelineCacheTest::kTexturePixelShader, kTexelLoadPs);
    const AmdGpu::Image texture =
        PipelineCacheTest::MakeTexture(Host::AllocateGuest(0x1000, 0x1000), 0);

    CameraMotion& camera = rasterizer->GetCameraMotion();
    camera.active = true;
    TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    upscaler.enabled = true;
    upscaler.jitter = u64{F(kJitterY)} << 32 | F(kJitterX);
    rasterizer->ExchangeSceneTargets(std::make_unique<EverySceneTargets>());
    const SceneTargets& scene = *rasterizer->GetSceneTargets();

    const std::array<u64, 2> displays{NewTarget(), NewTarget()};
    for (const u64 display : displays) {
        FrameCapture::AddDisplayBuffer(display);
    }
    const u64 gbuffer = Host::AllocateGuest(kGBufferTargets * 0x10000, 0x10000);
    const u64 depth = Host::AllocateGuest(kTarget * kTarget * 4, 0x10000);

    // A draw into a display buffer starts the frame; a G-buffer pass and a
    // draw that loads texels of the texture follow.
    const std::string first_frame = RunDraws({
        {.number = 0, .ps = unlisted, .color0 = displays[0]},
        {.number = 1, .ps = gbuffer_ps, .color0 = gbuffer, .depth = depth,
         .depth_control = kDepthLessWrite},
        {.number = 9, .ps = texel_load, .color0 = gbuffer, .texture = &texture},
    });
    EXPECT_FALSE(std::filesystem::exists(trigger));
    EXPECT_TRUE(scene.debug_frame);
    EXPECT_EQ(LinesStartingWith(first_frame, "Scene native read:"),
              std::vector<std::string>{fmt::format(
                  "Scene native read: gfx {:016x} R8G8B8A8Unorm {}x{} needs_native 1 written 0 "
                  "bindings 1 mip_fallback 0",
                  kTexelLoadPs, kTextureSize, kTextureSize)})
        << first_frame;
    // The G-buffer pass prints its line; the passes after it in the frame
    // print theirs too (the texel-loading draw's is not checked here).
    const std::vector<std::string> scene_lines = LinesStartingWith(first_frame, "Scene pass:");
    ASSERT_GE(scene_lines.size(), 1u) << first_frame;
    // Each of the five colour targets, then the depth target; no proxy.
    std::string scene_line = fmt::format(
        "Scene pass: reduced 0 pass vs {:08x} ps {:08x} mrt 0x1f samples 1 raster_scaling false:",
        kVertexHash, kGBufferPs);
    for (u32 i = 0; i < kGBufferTargets; ++i) {
        scene_line += " [R32G32B32A32Sfloat 16x16 eligible false bound false rebind false level 0 "
                      "layer 0]";
    }
    scene_line += " depth [D32Sfloat 16x16 eligible false]";
    EXPECT_EQ(scene_lines[0], scene_line);
    ASSERT_TRUE(camera.gbuffer_depth) << "the G-buffer pass was not seen";
    camera.scene_depth = camera.gbuffer_depth;

    const std::string scene_draws = RunDraws({
        {.number = 2, .ps = unlisted, .color0 = gbuffer, .depth = depth,
         .depth_control = kDepthLessWrite},
        {.number = 3, .ps = unlisted, .vertices = 9, .color0 = gbuffer, .depth = depth,
         .depth_control = kDepthLessWrite},
        {.number = 4, .ps = listed, .color0 = gbuffer},
        {.number = 5, .ps = second_listed, .color0 = gbuffer},
        {.number = 6, .ps = after_text, .color0 = gbuffer},
    });
    EXPECT_FALSE(Jittered(2)) << "a small draw into the scene depth";
    EXPECT_TRUE(Jittered(3)) << "a scene draw of nine vertices";
    EXPECT_TRUE(Jittered(4));
    EXPECT_TRUE(Jittered(5));
    EXPECT_FALSE(Jittered(6));
    EXPECT_EQ(LinesStartingWith(scene_draws, "Upscaler: full-screen pass"),
              std::vector<std::string>{"Upscaler: full-screen pass 00005a71 gets the scene jitter"})
        << scene_draws;

    // The next frame finds no trigger file.
    const std::string second_frame = RunDraws({
        {.number = 7, .ps = unlisted, .color0 = displays[1]},
        {.number = 8, .ps = gbuffer_ps, .color0 = gbuffer, .depth = depth,
         .depth_control = kDepthLessWrite},
        {.number = 10, .ps = texel_load, .color0 = gbuffer, .texture = &texture},
    });
    EXPECT_FALSE(scene.debug_frame);
    EXPECT_EQ(LinesStartingWith(second_frame, "Scene pass:"), std::vector<std::string>{})
        << second_frame;
    EXPECT_EQ(LinesStartingWith(second_frame, "Scene native read:"), std::vector<std::string>{})
        << second_frame;
    std::filesystem::remove(trigger);
}

} // namespace JitterSwitches
} // namespace Vulkan
