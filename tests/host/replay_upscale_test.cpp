// The temporal upscaler end to end: a 1920x1080 scene with a G-buffer pass,
// the game's camera block, an HDR scene colour and the compute shader that
// consumes it, replayed by the host with each upscaler, and the flipped
// frames compared with the CPU references of the passes chained as the run
// chains them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "host/replay_frames.h"
#include "host/scene_writer.h"
#include "host/upscale_scene.h"
#include "video_core/renderer_vulkan/upscaling/upscaler_references.h"

namespace {

using namespace SceneTest;
namespace fs = std::filesystem;
namespace Ref = UpscalerReferences;
using namespace UpscaleScene;

// The first frame starts the upscaler at its display pass, after its
// dispatch; the start reports a new configuration, which leaves no usable
// camera, so the first two frames show the scene as drawn. The third runs
// with a reset history and the jitter of phase 2, the fourth with the history
// of the third and the next phase.
constexpr u32 kFrames = 4;
constexpr u32 kFirstRun = 2;

// ---- The chain on the CPU ----

Ref::Texels SceneTexels(u32 width, u32 height) {
    Ref::Texels texels(width, height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const auto colour = SceneAt(x, y);
            std::copy(colour.begin(), colour.end(), texels.At(static_cast<s32>(x), static_cast<s32>(y)));
        }
    }
    return texels;
}

// What a half-float target keeps of each value.
Ref::Texels AsHalves(Ref::Texels texels) {
    for (float& value : texels.data) {
        value = Ref::RoundToHalf(value);
    }
    return texels;
}

// The written-back scene colour as the display pass stores it.
Picture Shown(const Ref::Texels& scene) {
    Picture picture(std::size_t{scene.width} * scene.height);
    for (std::size_t i = 0; i < picture.size(); ++i) {
        for (u32 c = 0; c < 3; ++c) {
            const float value = std::clamp(scene.data[i * 4 + c], 0.0f, 1.0f);
            picture[i][c] = static_cast<u8>(value * 255.0f + 0.5f);
        }
    }
    return picture;
}

// The scene drawn at the render size into its proxy and copied back into
// the scene colour by a nearest-texel blit, as a frame shows it that has no
// upscale.
Picture ProxyShown() {
    Ref::Texels texels(kWidth, kHeight);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const u32 sx = static_cast<u32>((x + 0.5f) * kRenderWidth / kWidth);
            const u32 sy = static_cast<u32>((y + 0.5f) * kRenderHeight / kHeight);
            const auto colour = SceneAt(std::min(sx, kRenderWidth - 1), std::min(sy, kRenderHeight - 1));
            std::copy(colour.begin(), colour.end(), texels.At(static_cast<s32>(x), static_cast<s32>(y)));
        }
    }
    return Shown(texels);
}

// The merge's write-back into the scene colour (mode 0: the upscaled colour).
Ref::Texels MergedScene(const Ref::Texels& upscaled, const Ref::Texels& scene) {
    const Ref::Texels none(1, 1);
    return AsHalves(Ref::MergeReference(upscaled, scene, none, none, none,
                                        Ref::MergeMode::Upscaled, {kWidth, kHeight}));
}

// FSR 3.1 at preset 2: the stand-in's upscale of the render-size scene with
// the frame's jitter times `sign`, still motion, then the extra sharpening
// of `strength` when it is above 0.
std::vector<Picture> Fsr3Frames(u32 first_run, u32 frames, float sign, float strength) {
    const Ref::Texels native = SceneTexels(kWidth, kHeight);
    Ref::Picture colour(kRenderWidth, kRenderHeight);
    for (u32 y = 0; y < kRenderHeight; ++y) {
        for (u32 x = 0; x < kRenderWidth; ++x) {
            const auto texel = SceneAt(x, y);
            std::copy(texel.begin(), texel.end(), colour.At(static_cast<s32>(x), static_cast<s32>(y)));
        }
    }
    Ref::ReferenceUpscaler upscaler(kRenderWidth, kRenderHeight, kWidth, kHeight);
    std::vector<Picture> shown;
    for (u32 frame = first_run; frame < frames; ++frame) {
        const auto [jx, jy] = Ref::Jitter(frame);
        Ref::Picture motion(kRenderWidth, kRenderHeight, 2);
        for (u32 y = 0; y < kRenderHeight; ++y) {
            for (u32 x = 0; x < kRenderWidth; ++x) {
                const auto m = Ref::SkyMotion(x, y, kRenderWidth, kRenderHeight, {jx, jy});
                std::copy(m.begin(), m.end(), motion.At(static_cast<s32>(x), static_cast<s32>(y)));
            }
        }
        const Ref::Picture out = upscaler.Run(
            {&colour, &motion, nullptr, {jx * sign, jy * sign}, {1.0f, 1.0f}, frame == first_run});
        Ref::Texels upscaled(kWidth, kHeight);
        upscaled.data = out.texels;
        upscaled = AsHalves(upscaled);
        if (strength > 0.0f) {
            upscaled = AsHalves(Ref::SharpenReference(upscaled, strength));
        }
        shown.push_back(Shown(MergedScene(upscaled, native)));
    }
    return shown;
}

// The TAA at native size over the sky with a still camera, then its own
// sharpening of `strength`.
std::vector<Picture> TaaFrames(u32 first_run, u32 frames, float strength) {
    const Ref::Texels colour = SceneTexels(kWidth, kHeight);
    const Ref::Texels depth(kWidth, kHeight, 1.0f);
    Ref::Texels history(kWidth, kHeight);
    std::vector<Picture> shown;
    for (u32 frame = first_run; frame < frames; ++frame) {
        Ref::Texels motion(kWidth, kHeight);
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                const auto m = Ref::SkyMotion(x, y, kWidth, kHeight, Ref::Jitter(frame));
                std::copy(m.begin(), m.end(), motion.At(static_cast<s32>(x), static_cast<s32>(y)));
            }
        }
        const Vulkan::TaaConstants constants{
            .jitter = Ref::Jitter(frame),
            .reset_history = frame == first_run ? 1u : 0u,
            .mode = 0,
            .proj = {1.0f, 1.0f, 1.0f, -1.0f},
            .prev_proj = {1.0f, 1.0f, 1.0f, -1.0f},
            .previous_z = {0.0f, 0.0f, 1.0f, 0.0f},
        };
        Ref::TaaOutputs out{Ref::Texels(kWidth, kHeight), Ref::Texels(kWidth, kHeight),
                            Ref::Texels(kWidth, kHeight)};
        const Ref::TaaReference reference({colour, depth, motion, history}, constants);
        for (s32 y = 0; y < static_cast<s32>(kHeight); ++y) {
            for (s32 x = 0; x < static_cast<s32>(kWidth); ++x) {
                reference.Pixel(x, y, out);
            }
        }
        history = out.next_history;
        const Ref::Texels upscaled = AsHalves(Ref::SharpenReference(history, strength));
        shown.push_back(Shown(MergedScene(upscaled, colour)));
    }
    return shown;
}

class ReplayUpscale : public testing::Test {
protected:
    // Replays the scene with the settings file and host mask given.
    ::Test::ChildResult Run(const std::string& settings, u64 host_mask) {
        SceneWriter writer;
        WriteUpscaleScene(writer, kFrames);
        if (host_mask != 0) {
            writer.scene["host_mask"] = host_mask;
        }
        writer.Write(folder.Path() / "scene");
        const fs::path config = folder.Path() / "quarn.ini";
        std::ofstream{config} << settings;
        return RunFolder(folder.Path() / "scene", config, {"QUARN_ASYNC_SHADERS=0"});
    }

    // Replays the scene in `dir` with the settings file `config`.
    ::Test::ChildResult RunFolder(const fs::path& dir, const fs::path& config,
                                  std::vector<std::string> env = {}) {
        fs::remove_all(folder.Path() / "out");
        env.push_back("QUARN_CONFIG=" + config.string());
        env.push_back(fmt::format("QUARN_UPSCALE_BEFORE_CS={:x}", kConsumerHash));
        return Replay(dir, folder.Path() / "out", env, 600);
    }

    void ExpectFrames(const ::Test::ChildResult& result, const std::vector<Picture>& expected) {
        ASSERT_TRUE(result.exited) << result.err;
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
        const std::vector<fs::path> frames = FramesIn(folder.Path() / "out");
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(frames[i].string());
            ExpectPicture(ReadPng(frames[i], kWidth, kHeight), expected[i], kWidth);
        }
    }

    const ::Test::TempFolder folder{"replay_upscale"};
};

// TAA and FSR 3.1 at preset 2 (the TAA draws at native size whatever the
// preset). Before the first run the scene is shown as drawn: at the native
// size, and from frame 1 on at FSR 3.1's render size once its proxies are
// made. Host bit 26
// negates the jitter of FSR 3.1 only; a sharpness above 1 sharpens FSR 3.1's
// output by what it exceeds 1 with. One replay of the scene a case, each a
// test of its own: a case takes about a minute in the sanitized build, and
// the cases spread over the shards.
struct UpscalerChainCase {
    const char* name;
    const char* settings;
    u64 host_mask;
    bool fsr3;
    float jitter_sign;
    float sharpness;
};

constexpr u64 kNegateFsr3Jitter = 1ull << 26;

void PrintTo(const UpscalerChainCase& c, std::ostream* out) {
    *out << c.name;
}

class ReplayUpscaleChain : public ReplayUpscale,
                           public testing::WithParamInterface<UpscalerChainCase> {};

TEST_P(ReplayUpscaleChain, TheFlippedFramesAreTheChainOfTheUpscalersPasses) {
    const UpscalerChainCase& c = GetParam();
    const std::string context_line =
        c.fsr3 ? fmt::format("Upscaler: FSR 3 context {}x{} -> {}x{} (HDR scene color), ",
                             kRenderWidth, kRenderHeight, kWidth, kHeight)
               : "TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n";
    const ::Test::ChildResult result = Run(c.settings, c.host_mask);
    const Picture native = Shown(SceneTexels(kWidth, kHeight));
    std::vector<Picture> expected{native};
    const Picture before_first_run = c.fsr3 ? ProxyShown() : native;
    for (u32 frame = 1; frame < kFirstRun; ++frame) {
        expected.push_back(before_first_run);
    }
    for (Picture& picture : c.fsr3 ? Fsr3Frames(kFirstRun, kFrames, c.jitter_sign, c.sharpness)
                                   : TaaFrames(kFirstRun, kFrames, 0.3f)) {
        expected.push_back(std::move(picture));
    }
    ExpectFrames(result, expected);
    EXPECT_EQ(::Test::CountOf(result.out, context_line), 1u) << result.out;
    // The G-buffer pass of each upscaled frame samples with the scene's
    // LOD bias (none under TAA), the other passes without: the bias is
    // printed once, when it first changes.
    const std::vector<std::string> bias_lines =
        c.fsr3 ? std::vector<std::string>{fmt::format(
                     "Upscaler: scene texture LOD bias {:.2f}\n",
                     std::log2(static_cast<float>(kRenderWidth) / kWidth))}
               : std::vector<std::string>{};
    EXPECT_EQ(::Test::CountOf(result.out, "Upscaler: scene texture LOD bias "), bias_lines.size())
        << result.out;
    for (const std::string& line : bias_lines) {
        EXPECT_EQ(::Test::CountOf(result.out, line), 1u) << result.out;
    }
}

// Under TAA the frames are the same with and without host bit 26.
INSTANTIATE_TEST_SUITE_P(
    Upscalers, ReplayUpscaleChain,
    testing::Values(
        UpscalerChainCase{"Taa", "upscaler=taa\npreset=2\n", 0, false, 1.0f, 0.0f},
        UpscalerChainCase{"TaaHostBit26", "upscaler=taa\npreset=2\n", kNegateFsr3Jitter, false,
                          1.0f, 0.0f},
        UpscalerChainCase{"Fsr31", "upscaler=fsr3\npreset=2\n", 0, true, 1.0f, 0.0f},
        UpscalerChainCase{"Fsr31HostBit26", "upscaler=fsr3\npreset=2\n", kNegateFsr3Jitter, true,
                          -1.0f, 0.0f},
        UpscalerChainCase{"Fsr31Sharpness1_5", "upscaler=fsr3\npreset=2\nsharpness=1.5\n", 0,
                          true, 1.0f, 0.5f}),
    [](const testing::TestParamInfo<UpscalerChainCase>& info) { return std::string{info.param.name}; });

// An FSR 4 setting on a device without FSR 4's features (lavapipe) and
// without its model files falls back to FSR 3.1 before the first frame: the
// fixed fallback line follows the lines that say what is really missing, and
// the frames are FSR 3.1's.
TEST_F(ReplayUpscale, AnFsr4SettingSaysWhatIsMissingAndShowsFsr31sFrames) {
    const struct {
        const char* setting;
        const char* missing;
    } cases[] = {
        {"fsr4", "VK_KHR_compute_shader_derivatives (computeDerivativeGroupLinear)"},
        {"fsr411", "VK_KHR_compute_shader_derivatives (computeDerivativeGroupLinear), "
                   "VK_VALVE_shader_mixed_float_dot_product"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        SceneWriter writer;
        WriteUpscaleScene(writer, kFrames);
        writer.Write(folder.Path() / "scene");
        const fs::path config = folder.Path() / "quarn.ini";
        std::ofstream{config} << "upscaler=" << c.setting << "\npreset=2\n";
        const fs::path no_models = folder.Path() / "no_models";
        fs::create_directories(no_models);
        const ::Test::ChildResult result =
            RunFolder(folder.Path() / "scene", config,
                      {"QUARN_ASYNC_SHADERS=0", "QUARN_FSR4_DIR=" + no_models.string()});
        std::vector<Picture> expected{Shown(SceneTexels(kWidth, kHeight))};
        for (u32 frame = 1; frame < kFirstRun; ++frame) {
            expected.push_back(ProxyShown());
        }
        for (Picture& picture : Fsr3Frames(kFirstRun, kFrames, 1.0f, 0.0f)) {
            expected.push_back(std::move(picture));
        }
        ExpectFrames(result, expected);
        const std::string lines =
            fmt::format("Upscaler: this GPU does not report {}\n"
                        "Upscaler: the FSR 4 model files are not installed (in the folder "
                        "QUARN_FSR4_DIR names, else fsr4_shaders)\n"
                        "Upscaler: {} unsupported on this GPU; falling back to FSR 3.1 before "
                        "the first frame\n",
                        c.missing, c.setting);
        EXPECT_EQ(::Test::CountOf(result.out, lines), 1u) << result.out;
    }
}

// The upscaled scene the project ships for players to replay is this test's
// scene, and with its own settings file (FSR 3.1 at preset 2, shaders built
// before their first draw) it replays to FSR 3.1's frames.
TEST_F(ReplayUpscale, TheShippedSceneReplaysToFsr3sFrames) {
    const fs::path shipped = fs::path{QUARN_SHIPPED_SCENES} / "fsr3-upscale";
    SceneWriter writer;
    WriteUpscaleScene(writer, kFrames);
    ExpectShipped(writer, shipped, folder.Path() / "written");
    // A user folder of its own: no other replay's pipeline cache, changed or
    // dropped meanwhile, spoils what the output must show.
    const fs::path user = folder.Path() / "user";
    fs::create_directories(user);
    const ::Test::ChildResult result =
        RunFolder(shipped, shipped / "quarn.ini", {"QUARN_GPU_USER_DIR=" + user.string()});
    std::vector<Picture> expected{Shown(SceneTexels(kWidth, kHeight))};
    for (u32 frame = 1; frame < kFirstRun; ++frame) {
        expected.push_back(ProxyShown());
    }
    for (Picture& picture : Fsr3Frames(kFirstRun, kFrames, 1.0f, 0.0f)) {
        expected.push_back(std::move(picture));
    }
    ExpectFrames(result, expected);
    ExpectCleanLog(result);
}

} // namespace
