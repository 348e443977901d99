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
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "host/child_process.h"
#include "host/replay_frames.h"
#include "host/replay_scaled_scene.h"
#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"

namespace ReplayScaled {

using namespace ScaledScene;
namespace fs = std::filesystem;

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

// What a linear blit of the game's frame onto the output shows: each output
// pixel centre mapped back into the frame, its four neighbours weighted,
// the edges clamped.
Picture LinearEnlargement(u32 frame) {
    Picture picture{kOutput, kOutput};
    const float scale = static_cast<float>(kSize) / kOutput;
    const auto texel = [frame](int x, int y, int c) {
        const u32 cx = static_cast<u32>(std::clamp(x, 0, static_cast<int>(kSize) - 1));
        const u32 cy = static_cast<u32>(std::clamp(y, 0, static_cast<int>(kSize) - 1));
        return static_cast<float>(FrameTexel(frame, cx, cy)[c]);
    };
    for (u32 y = 0; y < kOutput; ++y) {
        for (u32 x = 0; x < kOutput; ++x) {
            const float sx = (x + 0.5f) * scale - 0.5f;
            const float sy = (y + 0.5f) * scale - 0.5f;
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

// The HUD rectangle painted at the output size over `picture`.
void PaintHud(Picture& picture) {
    const float scale = static_cast<float>(picture.width) / kSize;
    const Rect at_output{kHud.x0 * scale, kHud.y0 * scale, kHud.x1 * scale, kHud.y1 * scale};
    const Rgb colour{Unorm8(kHudColour[0]), Unorm8(kHudColour[1]), Unorm8(kHudColour[2])};
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            if (at_output.Covers(x + 0.5f, y + 0.5f)) {
                picture.At(x, y) = colour;
            }
        }
    }
}

// ---- Replay ----

struct Presented {
    ::Test::ChildResult result;
    std::vector<fs::path> pictures;
};

class ReplayScaledScene : public testing::Test {
protected:
    Presented Present(SceneWriter& writer, const std::vector<std::string>& extra_env) {
        const fs::path dir = folder.Path() / "scene";
        writer.Write(dir);
        const fs::path presented = folder.Path() / "presented";
        std::vector<std::string> args{QUARN_HOST_PATH,   "--program", "replay",
                                      dir.string(),      "--frames-out",
                                      (folder.Path() / "out").string(),
                                      "--presented-out", presented.string(),
                                      "--size",          fmt::format("{}x{}", kOutput, kOutput)};
        std::vector<std::string> env{"QUARN_HEADLESS=1",
                                     "QUARN_VK_VALIDATION=1",
                                     "QUARN_GPU_LOG=info",
                                     "QUARN_CONFIG=/nonexistent/quarn.ini",
                                     "QUARN_RCAS=0",
                                     "QUARN_PIPELINE_CACHE=0",
                                     "ASAN_OPTIONS=detect_leaks=0:handle_segv=0"};
        const std::vector<std::string> scaled = ScaledEnvironment();
        env.insert(env.end(), scaled.begin(), scaled.end());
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
// host image the presenter shows.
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

// With TAA and FSR 1: frame 1 is enlarged linearly (no camera before it);
// at frame 2 the camera is known, TAA starts its history with the frame as
// it is, FSR 1 enlarges that, and the result reaches the UI layer 1:1.
// Without jitter: TAA would otherwise resample the frame by its offset.
TEST_F(ReplayScaledScene, TaaWithFsr1EnlargesTheFrameThroughFsr1) {
    SceneWriter writer;
    WriteUiScene(writer, 3);
    const Presented presented =
        Present(writer, {"QUARN_UPSCALER=taa", "QUARN_FSR1=1", "QUARN_JITTER=0"});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), 3u) << presented.result.out;
    {
        Picture expected = LinearEnlargement(1);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[1].string());
        ExpectPicture(ReadPng(presented.pictures[1], kOutput, kOutput), expected, 2);
    }
    // TAA's arithmetic and FSR 1's approximations leave a few units at the
    // frame's sharpest edges.
    Picture expected = Fsr1Enlargement(2);
    PaintHud(expected);
    SCOPED_TRACE(presented.pictures[2].string());
    ExpectPicture(ReadPng(presented.pictures[2], kOutput, kOutput), expected, 4);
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
TEST_F(ReplayScaledScene, CompositionAtTheOutputSizeKeepsTheCompositeUnderTheHud) {
    constexpr u32 kFrames = 3;
    SceneWriter writer;
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    for (u32 frame = 1; frame < kFrames; ++frame) {
        const u64 frame_texture = PlaceFrameTexture(writer, frame);
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target);
        scene.GBufferPass(dcb);
        scene.CopyPass(dcb, frame_target, frame_texture, scene.tonemap_ps);
        scene.CopyPass(dcb, displays[flip], frame_target, scene.composite_ps);
        scene.HudDraw(dcb);
        writer.AddFrame(dcb, flip);
    }

    const Presented presented =
        Present(writer, {fmt::format("QUARN_UI_TONEMAP_PS={:x}", kTonemapPsHash),
                         fmt::format("QUARN_UI_COMPOSITE_PS={:x}", kCompositePsHash),
                         fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityPsHash)});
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

} // namespace ReplayScaled
