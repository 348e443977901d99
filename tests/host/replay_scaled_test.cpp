// Scenes whose frames the runtime shows larger than the game draws them,
// replayed by the stand-in host as a separate process: the game's frame is
// enlarged into an output-size UI layer, the HUD is drawn onto that layer at
// the output size, and the display pass lands in a host image of the output
// size, which the headless presenter shows. Each presented picture is
// compared with one computed here.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "host/child_process.h"
#include "host/replay_frames.h"
#include "host/replay_scaled_scene.h"
#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"
#include "video_core/renderer_vulkan/upscaling/upscaler_references.h"

namespace ReplayScaled {

using namespace ScaledScene;
namespace fs = std::filesystem;
namespace Ref = UpscalerReferences;

// ---- Pictures ----

struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgb> pixels;

    Picture(u32 w, u32 h, const Rgb& fill = {}) : width{w}, height{h}, pixels(w * h, fill) {}
    Rgb& At(u32 x, u32 y) {
        return pixels[y * width + x];
    }
    const Rgb& At(u32 x, u32 y) const {
        return pixels[y * width + x];
    }
};

Picture ReadPng(const fs::path& path, u32 width, u32 height) {
    Picture picture{width, height};
    const SceneTest::Picture pixels = SceneTest::ReadPng(path, width, height);
    if (!pixels.empty()) {
        picture.pixels = pixels;
    }
    return picture;
}

// Every channel within `tolerance` of the reference; the first few misses are named.
void ExpectPicture(const Picture& actual, const Picture& expected, int tolerance) {
    ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
    int misses = 0;
    for (u32 i = 0; i < actual.pixels.size(); ++i) {
        bool close = true;
        for (int c = 0; c < 3; ++c) {
            close = close && std::abs(int{actual.pixels[i][c]} - int{expected.pixels[i][c]}) <=
                                 tolerance;
        }
        if (!close && ++misses <= 5) {
            ADD_FAILURE() << fmt::format("pixel {},{}: {} where {} was expected",
                                         i % actual.width, i / actual.width,
                                         fmt::join(actual.pixels[i], ","),
                                         fmt::join(expected.pixels[i], ","));
        }
    }
    EXPECT_EQ(misses, 0);
}

// ---- References ----

// What a linear blit of a `width` x `height` frame of `frame_texel` onto an
// `output_width` x `output_height` picture shows: each output pixel centre
// mapped back into the frame, its four neighbours weighted, the edges clamped.
template <typename Texel>
Picture LinearEnlargement(u32 width, u32 height, u32 output_width, u32 output_height,
                          Texel&& frame_texel) {
    Picture picture{output_width, output_height};
    const float scale_x = static_cast<float>(width) / static_cast<float>(output_width);
    const float scale_y = static_cast<float>(height) / static_cast<float>(output_height);
    const auto texel = [&](int x, int y, int c) {
        const u32 cx = static_cast<u32>(std::clamp(x, 0, static_cast<int>(width) - 1));
        const u32 cy = static_cast<u32>(std::clamp(y, 0, static_cast<int>(height) - 1));
        return static_cast<float>(frame_texel(cx, cy)[c]);
    };
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            const float sx = (x + 0.5f) * scale_x - 0.5f;
            const float sy = (y + 0.5f) * scale_y - 0.5f;
            const int x0 = static_cast<int>(std::floor(sx));
            const int y0 = static_cast<int>(std::floor(sy));
            const float fx = sx - x0;
            const float fy = sy - y0;
            for (int c = 0; c < 3; ++c) {
                const float top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
                const float bottom =
                    texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
                picture.At(x, y)[c] = static_cast<u8>(top * (1 - fy) + bottom * fy + 0.5f);
            }
        }
    }
    return picture;
}

// The same for frame `frame` of the fixed-size scenes.
Picture LinearEnlargement(u32 frame) {
    return LinearEnlargement(kSize, kSize, kOutput, kOutput,
                             [frame](u32 x, u32 y) { return FrameTexel(frame, x, y); });
}

// What FSR 1's edge-adaptive enlargement of the game's frame gives.
Picture Fsr1Enlargement(u32 frame) {
    Fsr1Reference::Picture input{kSize, kSize, std::vector<float>(kSize * kSize * 4)};
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const std::array<u8, 4> texel = FrameTexel(frame, x, y);
            for (u32 c = 0; c < 4; ++c) {
                input.texels[(y * kSize + x) * 4 + c] = texel[c] / 255.0f;
            }
        }
    }
    Picture picture{kOutput, kOutput};
    for (u32 y = 0; y < kOutput; ++y) {
        for (u32 x = 0; x < kOutput; ++x) {
            const Fsr1Reference::Rgb rgb = Fsr1Reference::EasuPixel(input, x, y, kOutput, kOutput);
            picture.At(x, y) = {Unorm8(std::clamp(rgb.r, 0.0f, 1.0f)),
                                Unorm8(std::clamp(rgb.g, 0.0f, 1.0f)),
                                Unorm8(std::clamp(rgb.b, 0.0f, 1.0f))};
        }
    }
    return picture;
}

// The HUD rectangle `hud` of the game's coordinates painted over `picture`,
// the output at twice the game's size.
void PaintHud(Picture& picture, const Rect& hud = kHud) {
    const float scale = 2.0f;
    const Rect at_output{hud.x0 * scale, hud.y0 * scale, hud.x1 * scale, hud.y1 * scale};
    const Rgb colour{Unorm8(kHudColour[0]), Unorm8(kHudColour[1]), Unorm8(kHudColour[2])};
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            if (at_output.Covers(x + 0.5f, y + 0.5f)) {
                picture.At(x, y) = colour;
            }
        }
    }
}

// FSR 3.1's stand-in over the pattern drawn at `width` x `height`, shown at
// `output_width` x `output_height`: one picture for each of frames `first`
// (reset history) to `last`, each with the jitter of its phase and the
// sky's motion under the still camera, as the 8-bit UI layer holds it.
std::vector<Picture> Fsr3Frames(u32 width, u32 height, u32 output_width, u32 output_height,
                                u32 first, u32 last) {
    Ref::Picture colour(width, height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const std::array<u8, 4> texel = PatternTexel(x, y);
            float* out = colour.At(static_cast<s32>(x), static_cast<s32>(y));
            for (u32 c = 0; c < 4; ++c) {
                out[c] = static_cast<float>(texel[c]) / 255.0f;
            }
        }
    }
    Ref::ReferenceUpscaler upscaler(width, height, output_width, output_height);
    std::vector<Picture> shown;
    for (u32 frame = first; frame <= last; ++frame) {
        const std::array<float, 2> jitter = Ref::Jitter(frame);
        Ref::Picture motion(width, height, 2);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const std::array<float, 2> m = Ref::SkyMotion(x, y, width, height, jitter);
                std::copy(m.begin(), m.end(), motion.At(static_cast<s32>(x), static_cast<s32>(y)));
            }
        }
        const Ref::Picture out = upscaler.Run(
            {&colour, &motion, nullptr, {jitter[0], jitter[1]}, {1.0f, 1.0f}, frame == first});
        Picture picture{output_width, output_height};
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
            for (u32 c = 0; c < 3; ++c) {
                picture.pixels[i][c] = Unorm8(std::clamp(out.texels[i * 4 + c], 0.0f, 1.0f));
            }
        }
        shown.push_back(std::move(picture));
    }
    return shown;
}

// ---- Replay ----

struct Presented {
    ::Test::ChildResult result;
    std::vector<fs::path> pictures;
};

class ReplayScaledScene : public testing::Test {
protected:
    // Replays the scene with the fixed render size of ScaledEnvironment, or,
    // given a settings file, with its settings at the output size given.
    Presented Present(SceneWriter& writer, const std::vector<std::string>& extra_env,
                      const fs::path& config = {}, u32 output_width = kOutput,
                      u32 output_height = kOutput) {
        const fs::path dir = folder.Path() / "scene";
        writer.Write(dir);
        const fs::path presented = folder.Path() / "presented";
        std::vector<std::string> args{QUARN_HOST_PATH,
                                      "--program",
                                      "replay",
                                      dir.string(),
                                      "--presented-out",
                                      presented.string(),
                                      "--size",
                                      fmt::format("{}x{}", output_width, output_height)};
        std::vector<std::string> env{"QUARN_HEADLESS=1",
                                     "QUARN_VK_VALIDATION=1",
                                     "QUARN_GPU_LOG=info",
                                     "QUARN_RCAS=0",
                                     "QUARN_PIPELINE_CACHE=0",
                                     ::Test::kChildSanitizerOptions};
        if (config.empty()) {
            env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
            const std::vector<std::string> scaled = ScaledEnvironment();
            env.insert(env.end(), scaled.begin(), scaled.end());
            args.insert(args.end(), {"--frames-out", (folder.Path() / "out").string()});
        } else {
            // Pipelines compiled in the background would drop the first
            // frames' draws, which the pictures compared here need. The
            // guest's display buffers are not written out: at these sizes
            // their pictures cost a third of the replay.
            env.push_back("QUARN_CONFIG=" + config.string());
            env.push_back("QUARN_ASYNC_SHADERS=0");
            env.push_back(fmt::format("QUARN_UI_TRIGGER_VS={:x}", kTriggerVsHash));
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        Presented out{::Test::RunChild(args, env, 300), {}};
        if (fs::is_directory(presented)) {
            for (const auto& entry : fs::directory_iterator{presented}) {
                out.pictures.push_back(entry.path());
            }
        }
        std::ranges::sort(out.pictures);
        return out;
    }

    static void ExpectClean(const ::Test::ChildResult& result) {
        ASSERT_TRUE(result.exited) << result.err;
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
    }

    const ::Test::TempFolder folder{"replay_scaled"};
};

// Frame 1 has no camera the frame before, so no temporal upscale can run:
// the frame is enlarged linearly into the UI layer, the HUD is drawn on it
// at the output size, and the display pass, reading the UI layer, fills the
// host image the presenter shows. The draws are recorded on the command
// thread at preset 3 and on the draw-recording thread (draw pipe) at preset 4.
TEST_F(ReplayScaledScene, TheHudIsDrawnAtTheOutputSizeOverTheEnlargedFrame) {
    SceneWriter writer;
    WriteUiScene(writer, 2);
    const Presented presented = Present(writer, {});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), 2u) << presented.result.out;
    Picture expected = LinearEnlargement(1);
    PaintHud(expected);
    SCOPED_TRACE(presented.pictures[1].string());
    ExpectPicture(ReadPng(presented.pictures[1], kOutput, kOutput), expected, 2);
    EXPECT_NE(presented.result.out.find(fmt::format(
                  "UI: native composition {0}x{0} (scene {1}x{1}), independent of FSR history\n",
                  kOutput, kSize)),
              std::string::npos)
        << presented.result.out;
}

// With TAA and FSR 1: frame 1 is enlarged linearly (no camera before it),
// and so is frame 2: the upscaler's first frame start, at frame 1's display
// pass, reports a new configuration, which drops the cameras seen so far.
// At frame 3 both cameras are known, TAA starts its history with the frame
// as it is, FSR 1 enlarges that, and the result reaches the UI layer 1:1.
// Without jitter: TAA would otherwise resample the frame by its offset.
TEST_F(ReplayScaledScene, TaaWithFsr1EnlargesTheFrameThroughFsr1) {
    SceneWriter writer;
    WriteUiScene(writer, 4);
    const Presented presented =
        Present(writer, {"QUARN_UPSCALER=taa", "QUARN_FSR1=1", "QUARN_JITTER=0"});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), 4u) << presented.result.out;
    for (u32 frame = 1; frame < 3; ++frame) {
        Picture expected = LinearEnlargement(frame);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[frame].string());
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
    // TAA's arithmetic and FSR 1's approximations leave a few units at the
    // frame's sharpest edges.
    Picture expected = Fsr1Enlargement(3);
    PaintHud(expected);
    SCOPED_TRACE(presented.pictures[3].string());
    ExpectPicture(ReadPng(presented.pictures[3], kOutput, kOutput), expected, 4);
    EXPECT_NE(presented.result.out.find(fmt::format("TAA: context {0}x{0} -> {0}x{0}", kSize)),
              std::string::npos)
        << presented.result.out;
}

// UI composition at the output size: the game tonemaps into its frame
// target and composites it into the display buffer, then draws its HUD into
// the display buffer. The composite draw is replaced by the enlarged frame
// (no camera: no temporal upscale), the HUD lands on it at the output size
// and keeps it. Frames alternate between two display buffers, each shown
// with its own frame.
// The composition scene of the next tests: frame 0 draws nothing, each
// later one its G-buffer pass, a tonemap and a composite into the display
// buffer it flips, and its HUD. Frames alternate between two display buffers.
void WriteCompositionScene(SceneWriter& writer, u32 frames) {
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    for (u32 frame = 1; frame < frames; ++frame) {
        const u64 frame_texture = PlaceFrameTexture(writer, frame);
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target);
        scene.GBufferPass(dcb);
        scene.CopyPass(dcb, frame_target, frame_texture, scene.tonemap_ps);
        scene.CopyPass(dcb, displays[flip], frame_target, scene.composite_ps);
        scene.HudDraw(dcb);
        writer.AddFrame(dcb, flip);
    }
}

std::vector<std::string> CompositionEnvironment() {
    return {fmt::format("QUARN_UI_TONEMAP_PS={:x}", kTonemapPsHash),
            fmt::format("QUARN_UI_COMPOSITE_PS={:x}", kCompositePsHash),
            fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityPsHash)};
}

TEST_F(ReplayScaledScene, CompositionAtTheOutputSizeKeepsTheCompositeUnderTheHud) {
    constexpr u32 kFrames = 3;
    SceneWriter writer;
    WriteCompositionScene(writer, kFrames);

    const Presented presented = Present(writer, CompositionEnvironment());
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kFrames) << presented.result.out;
    for (u32 frame = 1; frame < kFrames; ++frame) {
        Picture expected = LinearEnlargement(frame);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[frame].string());
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
    const std::string& out = presented.result.out;
    EXPECT_NE(out.find(fmt::format("the game draws {0}x{0}, frames are upscaled to {1}x{1}",
                                   kSize, kOutput)),
              std::string::npos)
        << out;
    const std::string host_image = fmt::format("Display: host buffer {0}x{0} (live)\n", kOutput);
    const std::size_t first = out.find(host_image);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(host_image, first + 1), std::string::npos) << out;
}

// A game submits the same command buffers again, frame after frame: the
// composition scene's three frames replayed in turn to twelve, each command
// buffer at its address, draw as they did the first time, with no
// validation message (the UI layer's images are where the commands left
// them, whatever ran before).
TEST_F(ReplayScaledScene, TheCompositionSceneSubmittedAgainDrawsAsBefore) {
    constexpr u32 kFrames = 3;
    constexpr u32 kReplayed = 12;
    SceneWriter writer;
    WriteCompositionScene(writer, kFrames);
    const Json frames = writer.scene["frames"];
    for (u32 frame = kFrames; frame < kReplayed; ++frame) {
        writer.scene["frames"].push_back(frames[frame % kFrames]);
    }

    const Presented presented = Present(writer, CompositionEnvironment());
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kReplayed) << presented.result.out;
    for (u32 frame = 1; frame < kReplayed; ++frame) {
        if (frame % kFrames == 0) {
            continue;
        }
        Picture expected = LinearEnlargement(frame % kFrames);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[frame].string());
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
}

// Composited frames and movie frames in turn: a movie frame's compute
// shader writes the display buffer, which is then shown as written (the
// guest buffer, not the host image of the composite before it), and the
// runtime says so at most three times.
TEST_F(ReplayScaledScene, ADisplayBufferWrittenByAComputeShaderIsShownAsWritten) {
    constexpr u32 kFrames = 9;
    SceneWriter writer;
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    const auto movie_colour = [](u32 frame) {
        return std::array{0.1f * static_cast<float>(frame % 8), 0.6f, 0.3f, 1.0f};
    };
    for (u32 frame = 1; frame < kFrames; ++frame) {
        const u32 flip = (frame / 2) % 2;
        Commands dcb = FrameStart(frame_target);
        if (frame % 2 == 0) {
            scene.MoviePass(dcb, displays[flip], movie_colour(frame));
        } else {
            scene.GBufferPass(dcb);
            scene.CopyPass(dcb, frame_target, PlaceFrameTexture(writer, frame), scene.tonemap_ps);
            scene.CopyPass(dcb, displays[flip], frame_target, scene.composite_ps);
            scene.HudDraw(dcb);
        }
        writer.AddFrame(dcb, flip);
    }

    const Presented presented =
        Present(writer, {fmt::format("QUARN_UI_TONEMAP_PS={:x}", kTonemapPsHash),
                         fmt::format("QUARN_UI_COMPOSITE_PS={:x}", kCompositePsHash),
                         fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityPsHash)});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kFrames) << presented.result.out;
    for (u32 frame = 1; frame < kFrames; ++frame) {
        SCOPED_TRACE(presented.pictures[frame].string());
        Picture expected{kOutput, kOutput};
        if (frame % 2 == 0) {
            const auto colour = movie_colour(frame);
            expected = Picture{kOutput, kOutput,
                               Rgb{Unorm8(colour[0]), Unorm8(colour[1]), Unorm8(colour[2])}};
        } else {
            expected = LinearEnlargement(frame);
            PaintHud(expected);
        }
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
    const std::string& out = presented.result.out;
    std::size_t reports = 0;
    for (std::size_t at = out.find("written by a compute shader (movie)"); at != std::string::npos;
         at = out.find("written by a compute shader (movie)", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 3u) << out;
    EXPECT_NE(out.find(fmt::format("Upscaler: display {:#x} written by a compute shader (movie): "
                                   "shown as drawn, its UI layer stays in guest memory\n",
                                   displays[1])),
              std::string::npos)
        << out;
}

// The game's own 1920x1080 frame at an output of 3840x2160 (no fixed render
// size), at preset 3 (the scene drawn at 1920x1080) and preset 4 (drawn into
// 1280x720 proxies). Frame 1 has no camera the frame before: the frame is
// enlarged linearly into the UI layer at the UI trigger. From frame 2 on,
// FSR 3.1 upscales it there, with a reset history first. The HUD is drawn
// onto the UI layer at 3840x2160 and the display pass fills the 3840x2160
// host image the presenter shows. The draws are recorded on the command
// thread at preset 3 and on the draw-recording thread (draw pipe) at preset 4.
// Its own suite: each case names its draw-pipe way, so that the two replays
// at this size cover both without the suite running twice.
// Each preset is a test of its own: a replay at this size takes a minute or
// two in the sanitized build, and the two spread over the shards.
struct FullHdCase {
    u32 preset;
    u32 render_width, render_height;
    const char* draw_pipe;
};

void PrintTo(const FullHdCase& c, std::ostream* out) {
    *out << "preset " << c.preset;
}

class ReplayFullHdScene : public ReplayScaledScene,
                          public testing::WithParamInterface<FullHdCase> {};

TEST_P(ReplayFullHdScene, IsShownAtUltraHdUnderItsHud) {
    constexpr u32 kOutputWidth = 3840;
    constexpr u32 kOutputHeight = 2160;
    constexpr u32 kFrames = 4;
    const FullHdCase c = GetParam();
    // The pictures are computed while the host replays the scene.
    std::future<std::vector<Picture>> expected = std::async(std::launch::async, [c] {
        std::vector<Picture> pictures{LinearEnlargement(c.render_width, c.render_height,
                                                        kOutputWidth, kOutputHeight, PatternTexel)};
        for (Picture& picture : Fsr3Frames(c.render_width, c.render_height, kOutputWidth,
                                           kOutputHeight, 2, kFrames - 1)) {
            pictures.push_back(std::move(picture));
        }
        for (Picture& picture : pictures) {
            PaintHud(picture, kFullHdHud);
        }
        return pictures;
    });
    SceneWriter writer;
    WriteFullHdUiScene(writer, kFrames);
    const fs::path config = folder.Path() / "quarn.ini";
    std::ofstream{config} << fmt::format("output_res=3840x2160\npreset={}\nupscaler=fsr3\n",
                                         c.preset);
    fs::remove_all(folder.Path() / "presented");
    const Presented presented = Present(writer, {c.draw_pipe}, config, kOutputWidth, kOutputHeight);
    const std::vector<Picture> pictures = expected.get();
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kFrames) << presented.result.out;
    for (u32 frame = 1; frame < kFrames; ++frame) {
        SCOPED_TRACE(presented.pictures[frame].string());
        ExpectPicture(ReadPng(presented.pictures[frame], kOutputWidth, kOutputHeight),
                      pictures[frame - 1], 2);
    }
    const std::string& out = presented.result.out;
    EXPECT_EQ(::Test::CountOf(out, "Output resolution: 3840x2160 (live)\n"), 1u) << out;
    EXPECT_NE(out.find(fmt::format("UI: native composition 3840x2160 (scene {}x{})",
                                   c.render_width, c.render_height)),
              std::string::npos)
        << out;
    EXPECT_EQ(::Test::CountOf(out, fmt::format("Upscaler: FSR 3 context {}x{} -> 3840x2160 "
                                               "(tonemapped frame)",
                                               c.render_width, c.render_height)),
              1u)
        << out;
}

INSTANTIATE_TEST_SUITE_P(UltraHd, ReplayFullHdScene,
                         testing::Values(FullHdCase{3, 1920, 1080, "QUARN_DRAW_PIPE=0"},
                                         FullHdCase{4, 1280, 720, "QUARN_DRAW_PIPE=1"}),
                         [](const testing::TestParamInfo<FullHdCase>& info) {
                             return "Preset" + std::to_string(info.param.preset);
                         });

} // namespace ReplayScaled
