// The frame time of the replayed 1920x1080 upscaler scene with FSR 3.1 at
// preset 2 (the scene drawn at 1130x636, upscaled and written back) against
// the same scene with the upscaler off (drawn at 1920x1080), in one run:
// each replayed by the stand-in host headless and unpaced (vertical blanks
// at their fastest rate, no frame limit), the frame time taken from the
// flips of its frame log after a warm-up and reported as the run's time.
// Prints both and the median of their ratio over the repetitions; asserts
// no time. A host that fails, a validation message, too few flips
// or an FSR 3.1 replay that never upscaled fails the run.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"
#include "common/benchmark_short.h"
#include "common/temp_folder.h"
#include "host/child_process.h"
#include "host/frame_pacing.h"
#include "host/scene_writer.h"
#include "host/upscale_scene.h"

namespace {

namespace fs = std::filesystem;

// Frames each replay flips; the first WarmUp() (pipeline creation, the
// upscaler's first runs and its context) are not counted. CTest's short run
// times three frames after the first two.
u32 Frames() {
    return BenchmarkShort::Pick<u32>(16, 5);
}
u32 WarmUp() {
    return BenchmarkShort::Pick<u32>(6, 2);
}

bool g_failed = false;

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

// Replays the scene with the settings given; its frame time is the
// iteration's time. `upscaled` says that the FSR 3.1 context must have been
// made.
void ReplayFrames(benchmark::State& state, const std::string& settings, bool upscaled) {
    const ::Test::TempFolder folder{"upscale_frame_time"};
    SceneTest::SceneWriter writer;
    UpscaleScene::WriteUpscaleScene(writer, Frames());
    writer.Write(folder.Path() / "scene");
    const fs::path config = folder.Path() / "quarn.ini";
    std::ofstream{config} << settings;
    const fs::path log = folder.Path() / "frames.log";
    for (auto _ : state) {
        const auto result = ::Test::RunChild(
            {QUARN_HOST_PATH, "--headless", "--program", "replay",
             (folder.Path() / "scene").string()},
            {"QUARN_FRAME_LOG=" + log.string(), "QUARN_VBLANK_HZ=0", "QUARN_FPS_LIMIT=0",
             "QUARN_RCAS=0", "QUARN_ASYNC_SHADERS=0", "QUARN_CONFIG=" + config.string(),
             fmt::format("QUARN_UPSCALE_BEFORE_CS={:x}", UpscaleScene::kConsumerHash),
             ::Test::kChildSanitizerOptions},
            600);
        if (!result.exited || result.status != 0) {
            Fail(state, fmt::format("quarn-host ended with {} {}\n{}{}",
                                    result.exited ? "status" : "signal", result.status, result.out,
                                    result.err));
            break;
        }
        if (result.err.find("DebugUtilsCallback") != std::string::npos) {
            Fail(state, "validation messages\n" + result.err);
            break;
        }
        if (upscaled && result.out.find("Upscaler: FSR 3 context ") == std::string::npos) {
            Fail(state, "the scene was never upscaled\n" + result.out);
            break;
        }
        std::string problem;
        const auto times = FramePacing::ParseFrameLog(ReadFile(log), problem);
        const auto fps = times ? FramePacing::FlipsPerSecond(times->flips, WarmUp()) : std::nullopt;
        if (!fps) {
            Fail(state, times ? fmt::format("{} flips logged", times->flips.size())
                              : "frame log: " + problem);
            break;
        }
        state.SetIterationTime(1.0 / *fps);
        state.counters["frame_ms"] = 1000.0 / *fps;
    }
}

void UpscaledFrames(benchmark::State& state) {
    ReplayFrames(state, "upscaler=fsr3\npreset=2\n", true);
}
BENCHMARK(UpscaledFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void NativeFrames(benchmark::State& state) {
    ReplayFrames(state, "upscaler=off\npreset=2\n", false);
}
BENCHMARK(NativeFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::puts("No display: the host needs a window; nothing measured");
        return 0;
    }
    // How many times the native frame's time the upscaled one takes.
    BenchmarkRatio::RatioReporter reporter{
        "FSR 3.1 at preset 2 against the upscaler off, frame time",
        "NativeFrames/iterations:1/manual_time", "UpscaledFrames/iterations:1/manual_time"};
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    benchmark::Shutdown();
    return clean && !g_failed ? 0 : 1;
}
