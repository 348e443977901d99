// Presented frames per second of a replayed scene drawn at half the output
// size, upscaled by FSR 3.1 at the start of its UI, against the same scene
// with the upscaler off (the frame only enlarged into the UI layer), in one
// run. Both rates come from the flips of the host's frame log after a
// warm-up, with the headless presenter showing every flip. Prints both and
// their ratio; asserts no time. A host that fails, too few flips, a
// validation message or a scaled run that never upscaled fails the run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/benchmark_main.h"
#include "common/benchmark_short.h"
#include "common/temp_folder.h"
#include "host/child_process.h"
#include "host/frame_pacing.h"
#include "host/replay_scaled_scene.h"

namespace {

namespace fs = std::filesystem;

// Frames of the scene; the first kWarmUp (pipeline creation, the first
// frames without a camera before them, context creation) are not counted.
// CTest's short run counts four.
constexpr u32 kWarmUp = 8;
u32 Frames() {
    return BenchmarkShort::Pick<u32>(48, kWarmUp + 4);
}

bool g_failed = false;
double g_fsr3_fps = 0.0;
double g_enlarged_fps = 0.0;

void Fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replays the scene with `upscaler` and stores the presented frame rate in
// `fps`; the host must print `required` (when not empty).
void PresentedFrames(benchmark::State& state, const char* upscaler, const std::string& required,
                     double& fps) {
    const ::Test::TempFolder folder{"scaled_upscale"};
    ScaledScene::SceneWriter writer;
    ScaledScene::WriteUiScene(writer, Frames());
    writer.Write(folder.Path() / "scene");
    const fs::path log = folder.Path() / "frames.log";
    std::vector<std::string> env{"QUARN_FRAME_LOG=" + log.string(),
                                 "QUARN_VBLANK_HZ=0",
                                 "QUARN_FPS_LIMIT=0",
                                 "QUARN_RCAS=0",
                                 "QUARN_PIPELINE_CACHE=0",
                                 "QUARN_CONFIG=/nonexistent/quarn.ini",
                                 fmt::format("QUARN_UPSCALER={}", upscaler),
                                 ::Test::kChildSanitizerOptions};
    const std::vector<std::string> scaled = ScaledScene::ScaledEnvironment();
    env.insert(env.end(), scaled.begin(), scaled.end());
    for (auto _ : state) {
        const auto result = ::Test::RunChild(
            {QUARN_HOST_PATH, "--program", "replay", (folder.Path() / "scene").string(),
             "--presented-out", (folder.Path() / "presented").string(), "--size",
             fmt::format("{0}x{0}", ScaledScene::kOutput)},
            env, 600);
        if (!result.exited || result.status != 0) {
            Fail(state, fmt::format("{}: quarn-host ended with {} {}\n{}{}", upscaler,
                                    result.exited ? "status" : "signal", result.status, result.out,
                                    result.err));
            break;
        }
        if (result.err.find("DebugUtilsCallback") != std::string::npos) {
            Fail(state, fmt::format("{}: validation messages\n{}", upscaler, result.err));
            break;
        }
        if (!required.empty() && result.out.find(required) == std::string::npos) {
            Fail(state, fmt::format("{}: no \"{}\"\n{}", upscaler, required, result.out));
            break;
        }
        if (result.out.find("scaled dispatch") != std::string::npos) {
            Fail(state, fmt::format("{}: a scaled dispatch failed\n{}", upscaler, result.out));
            break;
        }
        std::string problem;
        const auto times = FramePacing::ParseFrameLog(ReadFile(log), problem);
        const auto rate = times ? FramePacing::FlipsPerSecond(times->flips, kWarmUp) : std::nullopt;
        if (!rate) {
            Fail(state, fmt::format("{}: too few flips logged {}", upscaler, problem));
            break;
        }
        fps = *rate;
        state.counters["presented_fps"] = fps;
    }
}

void ScaledFsr3(benchmark::State& state) {
    PresentedFrames(state, "fsr3",
                    fmt::format("Upscaler: FSR 3 context {0}x{0} -> {1}x{1}", ScaledScene::kSize,
                                ScaledScene::kOutput),
                    g_fsr3_fps);
}
BENCHMARK(ScaledFsr3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void EnlargedOnly(benchmark::State& state) {
    PresentedFrames(state, "off", "", g_enlarged_fps);
}
BENCHMARK(EnlargedOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool clean = BenchmarkMain::RunSpecified();
    if (g_fsr3_fps > 0.0 && g_enlarged_fps > 0.0) {
        std::printf("Presented frames per second at %ux%u from %ux%u: FSR 3.1 %.1f, enlargement "
                    "only %.1f; ratio %.2f\n",
                    ScaledScene::kOutput, ScaledScene::kOutput, ScaledScene::kSize,
                    ScaledScene::kSize, g_fsr3_fps, g_enlarged_fps, g_fsr3_fps / g_enlarged_fps);
    }
    benchmark::Shutdown();
    return clean && !g_failed ? 0 : 1;
}
