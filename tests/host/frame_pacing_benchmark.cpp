// Frame pacing at 60 Hz, headless: the demo title and a replayed scene, each
// run by the stand-in host with its frame log on, with the frame limit at 60
// (flips as soon as each is due, between vertical blanks too) and off (flips
// at vertical blanks only). The figure is how far the
// flips fall from the grid of vertical blanks (p50 and p99 of the distance
// to the nearest tick); the baseline, from the same log, is how far the
// vertical blanks themselves fall from that grid. Prints both and their
// ratio; asserts no time. A host that fails, or a log without flips, fails
// the run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "host/scene_writer.h"

namespace {

namespace fs = std::filesystem;
using AmdGpu::PM4ItOpcode;

// Enough flips for a p99 that is more than the single worst one; CTest's
// short run takes a few, whose p99 is about their worst.
u32 Frames() {
    return BenchmarkShort::Pick<u32>(120, 20);
}

bool g_failed = false;
std::vector<std::string> g_summaries;

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host's line naming its vertical-blank rate and frame limit.
std::string PacingLine(const std::string& out) {
    const std::size_t at = out.find("VideoOut: vblank ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

void Fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// Runs the host once with `args` and reports the pacing its frame log shows.
// The frame limit is the benchmark's argument.
void MeasureHostRun(benchmark::State& state, const std::string& name,
                    const std::vector<std::string>& args) {
    const std::string limit = std::to_string(state.range(0));
    const ::Test::TempFolder folder{"frame_pacing"};
    const fs::path log = folder.Path() / "frames.log";
    std::vector<std::string> argv{QUARN_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto _ : state) {
        const auto result = ::Test::RunChild(argv,
                                             {"QUARN_FRAME_LOG=" + log.string(),
                                              "QUARN_VBLANK_HZ=60", "QUARN_FPS_LIMIT=" + limit,
                                              "QUARN_RCAS=0", "QUARN_CONFIG=/nonexistent/quarn.ini",
                                              ::Test::kChildSanitizerOptions},
                                             300);
        if (!result.exited || result.status != 0) {
            Fail(state, fmt::format("{}: quarn-host ended with {} {}\n{}{}", name,
                                    result.exited ? "status" : "signal", result.status, result.out,
                                    result.err));
            break;
        }
        if (result.err.find("DebugUtilsCallback") != std::string::npos) {
            Fail(state, fmt::format("{}: validation messages\n{}", name, result.err));
            break;
        }
        std::string problem;
        const auto times = FramePacing::ParseFrameLog(ReadFile(log), problem);
        if (!times) {
            Fail(state, fmt::format("{}: frame log: {}", name, problem));
            break;
        }
        const auto pacing = FramePacing::MeasurePacing(*times);
        if (!pacing) {
            Fail(state, fmt::format("{}: {} flips and {} vertical blanks logged", name,
                                    times->flips.size(), times->vblanks.size()));
            break;
        }
        // The log counts whole microseconds.
        const double grid_p50 = std::max(pacing->vblanks.p50, 1.0);
        const double grid_p99 = std::max(pacing->vblanks.p99, 1.0);
        state.counters["flips"] = static_cast<double>(pacing->flips.count);
        state.counters["flip_p50_us"] = pacing->flips.p50;
        state.counters["flip_p99_us"] = pacing->flips.p99;
        state.counters["vblank_p50_us"] = pacing->vblanks.p50;
        state.counters["vblank_p99_us"] = pacing->vblanks.p99;
        state.SetLabel(PacingLine(result.out));
        g_summaries.push_back(fmt::format(
            "{}, frame limit {}: flips off the vblank grid p50 {:.0f} us, p99 {:.0f} us; the "
            "vblanks' own p50 "
            "{:.0f} us, p99 {:.0f} us; ratio p50 {:.1f}x, p99 {:.1f}x ({} flips, period {:.1f} us)",
            name, limit, pacing->flips.p50, pacing->flips.p99, pacing->vblanks.p50,
            pacing->vblanks.p99, pacing->flips.p50 / grid_p50, pacing->flips.p99 / grid_p99,
            pacing->flips.count, pacing->period));
    }
}

// One run with the frame limit at 60, the default, and one with it off.
void OneRunPerFrameLimit(benchmark::internal::Benchmark* run) {
    run->ArgName("fps_limit")
        ->Arg(60)
        ->Arg(0)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void DemoTitlePacing(benchmark::State& state) {
    MeasureHostRun(state, "Demo title", {"--headless", "--frames", std::to_string(Frames())});
}
BENCHMARK(DemoTitlePacing)->Apply(OneRunPerFrameLimit);

// A scene of Frames() frames over two 64x64 display buffers, flipped in
// turn, each frame a fill of the buffer it shows with a colour of its own.
void WriteScene(const fs::path& dir) {
    SceneTest::SceneWriter writer;
    const u64 buffers[] = {writer.AddDisplayBuffer({0x20, 0x40, 0x60}),
                           writer.AddDisplayBuffer({0x60, 0x40, 0x20})};
    constexpr u32 kSourceIsData = 2u << 29;
    constexpr u32 kBytes = SceneTest::kSize * SceneTest::kSize * 4;
    for (u32 frame = 0; frame < Frames(); ++frame) {
        const u64 target = buffers[frame % 2];
        const u32 colour = 0xFF000000u | (frame * 2) << 16 | (255 - frame * 2) << 8 | 0x80;
        SceneTest::Commands dcb;
        dcb.Packet(PM4ItOpcode::DmaData, {kSourceIsData, colour, 0, static_cast<u32>(target),
                                          static_cast<u32>(target >> 32), kBytes});
        writer.AddFrame(dcb, frame % 2);
    }
    writer.Write(dir);
}

void ReplayedScenePacing(benchmark::State& state) {
    const ::Test::TempFolder folder{"frame_pacing_scene"};
    WriteScene(folder.Path() / "scene");
    MeasureHostRun(state, "Replayed scene",
                   {"--headless", "--program", "replay", (folder.Path() / "scene").string()});
}
BENCHMARK(ReplayedScenePacing)->Apply(OneRunPerFrameLimit);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::puts("No display: the host needs a window; nothing measured");
        return 0;
    }
    const bool clean = BenchmarkMain::RunSpecified();
    for (const std::string& summary : g_summaries) {
        std::printf("%s\n", summary.c_str());
    }
    benchmark::Shutdown();
    return clean && !g_failed ? 0 : 1;
}
