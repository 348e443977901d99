// The CPU a replayed frame of many small draws costs the runtime per draw,
// against a plain Vulkan program on the same device that records per draw
// what the runtime must (the whole push-constant block, a push descriptor,
// a pipeline bind when the pipeline changes, the draw). The draws change
// state as games do: a vertex buffer and constants each draw, the pixel
// program and blending every few draws.
//
// Process CPU (user and system, every thread, the driver's included) of the
// frames alone: the host replays first frames of the draws and then either
// more frames of the draws or as many frames without draws; the difference,
// over the draws, is the runtime's cost per draw. The first frames make the
// programs and pipelines and take the runtime's rings, pools and buffers and
// the driver's once round, which a process does once and a game's frame never
// again. The plain program is measured alike, in this process, after as many
// first frames of its own. Runs are interleaved and their medians compared.
// Prints the ratio; asserts no time. A host that fails or a validation message
// fails the run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"
#include "common/benchmark_short.h"
#include "common/temp_folder.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "host/child_process.h"
#include "host/plain_vulkan_draws.h"
#include "host/scene_writer.h"

namespace {

namespace fs = std::filesystem;
namespace DrawFrames = PlainVulkan::DrawFrames;
using AmdGpu::PM4ItOpcode;
using namespace SceneTest;

bool g_failed = false;
// Interleaved rounds each size is measured in; one for a smoke run.
int g_rounds = 5;
// CPU per draw in microseconds of each repetition, by draws per frame.
struct PerDraw {
    std::vector<double> runtime;
    std::vector<double> plain;
};
std::map<u32, PerDraw> g_per_draw;

// Frames measured after the first ones, by draws per frame: enough draws
// that the host's start-up varies less than they cost (a fiftieth of them in
// CTest's short run).
u32 MeasuredFrames(u32 draws) {
    if (BenchmarkShort::IsShort()) {
        return std::max<u32>(1, 2000 / draws);
    }
    return std::max<u32>(10, 100000 / draws);
}

// Frames of the draws both runs replay first: one makes the programs and
// pipelines; the draw pipe's ring, the constant ring and the stream buffers
// have gone round once after the third (one in CTest's short run).
u32 FirstFrames() {
    return BenchmarkShort::Pick<u32>(3, 1);
}

bool ValidationOn() {
    const char* value = std::getenv("QUARN_VK_VALIDATION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void Fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The colour in user data s[0:3], as it is and with red and blue swapped.
constexpr const char* kColourPixelShader = R"(
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
constexpr const char* kSwizzledPixelShader = R"(
v_mov_b32 v0, s2
v_mov_b32 v1, s1
v_mov_b32 v2, s0
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
// Source alpha and one minus source alpha, added; and no blending.
constexpr u32 kAlphaBlend = (1u << 30) | (5u << 8) | 4u;
constexpr u32 kNoBlend = 0;

struct Programs {
    u64 fetch, vs;
    std::array<u64, 2> ps;
};

void SetPixelProgram(Commands& dcb, u64 ps) {
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 4u << 1, 0, 9, 0, 0, 0, 0, 0, 0xF};
    dcb.Built(40, [&](u32* b, u32 n) { return Libraries::GnmDriver::sceGnmSetPsShader(b, n, ps_regs); });
}

// A frame's commands for `target`: `draws` draws over the rectangles' vertex
// buffers (V# tables at `tables`) through the indices at `indices`.
Commands FrameOfDraws(u64 target, const Programs& programs, const std::vector<u64>& tables,
                      u64 indices, u32 draws) {
    Commands dcb = FrameStart(target, DrawFrames::kSize, DrawFrames::kSize);
    const u32 vs_regs[7] = {static_cast<u32>(programs.vs >> 8), 0, 2, 7u << 1, 0, 0, 0};
    dcb.Built(29, [&](u32* b, u32 n) {
        return Libraries::GnmDriver::sceGnmSetVsShader(b, n, vs_regs, 0);
    });
    for (u32 draw = 0; draw < draws; ++draw) {
        if (draw % DrawFrames::kDrawsPerPipeline == 0) {
            const u32 which = (draw / DrawFrames::kDrawsPerPipeline) % 2;
            SetPixelProgram(dcb, programs.ps[which]);
            dcb.Packet(PM4ItOpcode::SetContextReg, {0x1E0, which == 0 ? kNoBlend : kAlphaBlend});
        }
        const u64 table = tables[draw % DrawFrames::kRects];
        dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table),
                                           Low(programs.fetch), High(programs.fetch), F(0.0f)});
        const auto colour = DrawFrames::Colour(draw);
        SetPixelUserData(dcb, {F(colour[0]), F(colour[1]), F(colour[2]), F(colour[3])});
        dcb.Packet(PM4ItOpcode::IndexType, {0});
        dcb.Built(10, [&](u32* b, u32 n) {
            return Libraries::GnmDriver::sceGnmDrawIndex(b, n, 6, indices, 0, 0);
        });
    }
    return dcb;
}

// A scene of `first` frames of `draws` draws and `measured` frames of them,
// or, with `without_draws`, of no draws, flipping two display buffers in turn.
void WriteScene(const fs::path& dir, u32 draws, u32 first, u32 measured, bool without_draws) {
    SceneWriter writer;
    const std::array<u64, 2> targets{writer.AddDisplayBuffer({0x10, 0x20, 0x30}),
                                     writer.AddDisplayBuffer({0x10, 0x20, 0x30})};
    const Programs programs{writer.PlaceFetchShader(kFetchShader, 0xD4A0001),
                            writer.PlaceShader(kDepthVertexShader, 0xD4A0002),
                            {writer.PlaceShader(kColourPixelShader, 0xD4A0003),
                             writer.PlaceShader(kSwizzledPixelShader, 0xD4A0004)}};
    std::vector<u64> tables;
    for (u32 i = 0; i < DrawFrames::kRects; ++i) {
        const auto [x0, y0, x1, y1] = DrawFrames::Rect(i);
        const u64 positions = writer.Place(std::vector<float>{x0, y0, x1, y0, x0, y1, x1, y1});
        const AmdGpu::Buffer sharp = PositionBuffer(positions, 4);
        tables.push_back(writer.Place(&sharp, sizeof(sharp)));
    }
    const u64 indices = writer.Place(std::vector<u16>{0, 1, 2, 2, 1, 3});
    // Each frame's commands are placed once per display buffer and submitted again.
    const auto place = [&](const Commands& dcb) {
        return Json{{"address", writer.Place(dcb.dwords)}, {"dwords", dcb.dwords.size()}};
    };
    std::array<Json, 2> with_draws;
    std::array<Json, 2> measured_dcbs;
    for (u32 i = 0; i < 2; ++i) {
        with_draws[i] = place(FrameOfDraws(targets[i], programs, tables, indices, draws));
        measured_dcbs[i] = without_draws
                               ? place(FrameOfDraws(targets[i], programs, tables, indices, 0))
                               : with_draws[i];
    }
    Json frames = Json::array();
    for (u32 frame = 0; frame < first + measured; ++frame) {
        const Json& dcb = frame < first ? with_draws[frame % 2] : measured_dcbs[frame % 2];
        frames.push_back({{"submissions", Json::array({{{"dcb", dcb}}})}, {"flip", frame % 2}});
    }
    writer.scene["frames"] = frames;
    writer.Write(dir);
}

// The host's CPU for replaying the scene in `dir` with the user folder
// `home`; throws when the run fails.
double HostRun(const fs::path& dir, const fs::path& home, u32 frames) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    const auto result = ::Test::RunChild(
        {QUARN_HOST_PATH, "--headless", "--program", "replay", dir.string()},
        // Programs and pipelines are made while the first frame is drawn,
        // not in the background while its draws are skipped, and every run
        // makes them alike: none finds a pipeline cache of an earlier one.
        {"QUARN_ASYNC_SHADERS=0", "XDG_DATA_HOME=" + home.string(), "QUARN_VBLANK_HZ=0",
         "QUARN_FPS_LIMIT=0", "QUARN_RCAS=0", "QUARN_CONFIG=/nonexistent/quarn.ini",
         ::Test::kChildSanitizerOptions},
        600);
    const double spent = CpuSeconds(RUSAGE_CHILDREN) - before;
    if (!result.exited || result.status != 0) {
        throw std::runtime_error(fmt::format("quarn-host ended with {} {}\n{}{}",
                                             result.exited ? "status" : "signal", result.status,
                                             result.out, result.err));
    }
    if (result.err.find("DebugUtilsCallback") != std::string::npos) {
        throw std::runtime_error("validation messages\n" + result.err);
    }
    if (result.out.find(fmt::format("Replay: {} frames flipped", frames)) == std::string::npos) {
        throw std::runtime_error("the replay did not flip every frame\n" + result.out);
    }
    return spent;
}

// The plain program's CPU for `frames` frames of `draws` draws.
double PlainRun(PlainVulkan::DrawRenderer& renderer, u32 frames, u32 draws) {
    const double before = CpuSeconds(RUSAGE_SELF);
    for (u32 frame = 0; frame < frames; ++frame) {
        renderer.DrawFrame(draws);
    }
    return CpuSeconds(RUSAGE_SELF) - before;
}

void ReplayedDraws(benchmark::State& state) {
    const u32 draws = static_cast<u32>(state.range(0));
    const u32 measured = MeasuredFrames(draws);
    const u32 first = FirstFrames();
    const ::Test::TempFolder folder{"replay_draw_cost"};
    const fs::path with = folder.Path() / "draws";
    const fs::path without = folder.Path() / "no-draws";
    WriteScene(with, draws, first, measured, false);
    WriteScene(without, draws, first, measured, true);
    const double total = static_cast<double>(draws) * measured;
    for (auto _ : state) {
        try {
            PlainVulkan::DrawRenderer plain{ValidationOn()};
            for (u32 frame = 0; frame < first; ++frame) {
                plain.DrawFrame(draws);
            }
            std::vector<double> runtime_us;
            std::vector<double> plain_us;
            for (int round = 0; round < g_rounds; ++round) {
                const fs::path homes = folder.Path() / fmt::format("home-{}", round);
                const double host_draws = HostRun(with, homes / "draws", first + measured);
                const double host_empty = HostRun(without, homes / "no-draws", first + measured);
                const double plain_draws = PlainRun(plain, measured, draws);
                const double plain_empty = PlainRun(plain, measured, 0);
                runtime_us.push_back((host_draws - host_empty) * 1e6 / total);
                plain_us.push_back((plain_draws - plain_empty) * 1e6 / total);
            }
            if (plain.ValidationMessages() != 0) {
                Fail(state, fmt::format("plain Vulkan: {} validation messages",
                                        plain.ValidationMessages()));
                break;
            }
            const double runtime = *BenchmarkRatio::Median(runtime_us);
            const double baseline = *BenchmarkRatio::Median(plain_us);
            g_per_draw[draws].runtime.push_back(runtime);
            g_per_draw[draws].plain.push_back(baseline);
            state.counters["runtime_us_per_draw"] = runtime;
            state.counters["plain_us_per_draw"] = baseline;
        } catch (const std::runtime_error& error) {
            Fail(state, error.what());
            break;
        }
    }
}
BENCHMARK(ReplayedDraws)
    ->ArgName("draws")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A smoke run (a minimum time below a tenth of a second) measures one round.
void ReadRounds(int argc, char** argv) {
    const std::string flag = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0 && std::strtod(arg.c_str() + flag.size(), nullptr) < 0.1) {
            g_rounds = 1;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    ReadRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::puts("No display: the host needs a window; nothing measured");
        return 0;
    }
    const bool clean = BenchmarkMain::RunSpecified();
    // Medians over the repetitions; the ratio pairs each repetition's two
    // figures, which were measured side by side.
    for (const auto& [draws, figures] : g_per_draw) {
        std::printf("%u-draw frames: the runtime %.2f us of CPU per draw, the plain program %.2f us\n",
                    draws, *BenchmarkRatio::Median(figures.runtime),
                    *BenchmarkRatio::Median(figures.plain));
    }
    for (const auto& [draws, figures] : g_per_draw) {
        if (const auto ratio = BenchmarkRatio::MedianRatio(figures.runtime, figures.plain)) {
            std::printf("CPU per draw, %u draws: %.2fx the plain program\n", draws, *ratio);
        }
    }
    benchmark::Shutdown();
    return clean && !g_failed ? 0 : 1;
}
