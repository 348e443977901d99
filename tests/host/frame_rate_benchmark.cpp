// Frames per second of the demo title, headless and unpaced (vertical blanks
// at their fastest rate, no frame limit), against a plain Vulkan program
// drawing the same scene offscreen on the same device, in one run. The
// demo's rate comes from the flips of its frame log after a warm-up, the
// plain program's from the wall time of its frames. Prints both and their
// ratio; asserts no time. A host that fails, too few flips, a validation
// message or a plain picture that is not the scene fails the run.


#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"
#include "demo_scene.h"
#include "host/child_process.h"
#include "host/frame_pacing.h"
#include "host/plain_vulkan_scene.h"
#include "common/benchmark_short.h"
#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace Scene = Host::DemoScene;

// Frames each side draws; the first kWarmUp (pipeline creation, first
// uploads) are not counted. CTest's short run counts five.
constexpr std::uint32_t kWarmUp = 10;
std::uint32_t Frames() {
    return BenchmarkShort::Pick<std::uint32_t>(60, kWarmUp + 5);
}

bool g_failed = false;
// Frames per second of each repetition.
std::vector<double> g_demo_fps;
std::vector<double> g_plain_fps;

bool ValidationOn() {
    const char* value = std::getenv("QUARN_VK_VALIDATION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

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

void DemoTitleFrames(benchmark::State& state) {
    const ::Test::TempFolder folder{"frame_rate"};
    const fs::path log = folder.Path() / "frames.log";
    for (auto _ : state) {
        const auto result = ::Test::RunChild(
            {QUARN_HOST_PATH, "--headless", "--frames", std::to_string(Frames())},
            {"QUARN_FRAME_LOG=" + log.string(), "QUARN_VBLANK_HZ=0", "QUARN_FPS_LIMIT=0",
             "QUARN_RCAS=0", "QUARN_CONFIG=/nonexistent/quarn.ini",
             ::Test::kChildSanitizerOptions},
            300);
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
        std::string problem;
        const auto times = FramePacing::ParseFrameLog(ReadFile(log), problem);
        const auto fps = times ? FramePacing::FlipsPerSecond(times->flips, kWarmUp) : std::nullopt;
        if (!fps) {
            Fail(state, times ? fmt::format("{} flips logged", times->flips.size())
                              : "frame log: " + problem);
            break;
        }
        g_demo_fps.push_back(*fps);
        state.counters["fps"] = *fps;
    }
}
BENCHMARK(DemoTitleFrames)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sRGB byte of a linear colour channel.
int SrgbByte(float linear) {
    const float encoded =
        linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(encoded * 255.0f));
}

// The picture of the last frame where the background, the quad and the
// panel show, against what the scene says; empty when all match.
std::string CheckPicture(PlainVulkan::SceneRenderer& renderer, std::uint32_t frame) {
    const Scene::Rect quad = Scene::TexturedQuad(frame);
    const std::uint32_t inside_x = quad.x + 37;
    const std::uint32_t inside_y = quad.y + 61;
    const auto texel = Scene::Texel((inside_x - quad.x) / Scene::kTexelBlock,
                                    (inside_y - quad.y) / Scene::kTexelBlock);
    const auto srgb = [](const Scene::Color& c) {
        return std::array<int, 3>{SrgbByte(c[0]), SrgbByte(c[1]), SrgbByte(c[2])};
    };
    struct Probe {
        std::uint32_t x, y;
        std::array<int, 3> expected;
    };
    // The panel's probe lies above the quad, which hides the panel where they overlap.
    const Probe probes[] = {
        {8, 8, srgb(Scene::kBackground)},
        {inside_x, inside_y, {texel[0], texel[1], texel[2]}},
        {Scene::kPanel.x + Scene::kPanel.width - 4, Scene::kPanel.y + 4, srgb(Scene::kPanelColor)},
    };
    std::vector<PlainVulkan::SceneRenderer::Point> points;
    for (const Probe& probe : probes) {
        points.push_back({probe.x, probe.y});
    }
    const auto pixels = renderer.ReadPixels(points);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Probe& probe = probes[i];
        const auto& pixel = pixels[i];
        for (int c = 0; c < 3; ++c) {
            if (std::abs(pixel[c] - probe.expected[c]) > 1) {
                return fmt::format("pixel {},{} is {},{},{} where {},{},{} was expected", probe.x,
                                   probe.y, pixel[0], pixel[1], pixel[2], probe.expected[0],
                                   probe.expected[1], probe.expected[2]);
            }
        }
    }
    return "";
}

void PlainVulkanFrames(benchmark::State& state) {
    for (auto _ : state) {
        try {
            PlainVulkan::SceneRenderer renderer{ValidationOn()};
            std::uint32_t frame = 0;
            while (frame < kWarmUp) {
                renderer.DrawFrame(++frame);
            }
            const auto start = std::chrono::steady_clock::now();
            while (frame < Frames()) {
                renderer.DrawFrame(++frame);
            }
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (const std::string wrong = CheckPicture(renderer, frame); !wrong.empty()) {
                Fail(state, "plain Vulkan: " + wrong);
                break;
            }
            if (renderer.ValidationMessages() != 0) {
                Fail(state, fmt::format("plain Vulkan: {} validation messages",
                                        renderer.ValidationMessages()));
                break;
            }
            const double fps = (Frames() - kWarmUp) / spent.count();
            g_plain_fps.push_back(fps);
            state.counters["fps"] = fps;
        } catch (const std::runtime_error& error) {
            Fail(state, std::string{"plain Vulkan: "} + error.what());
            break;
        }
    }
}
BENCHMARK(PlainVulkanFrames)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::puts("No display: the host needs a window; nothing measured");
        return 0;
    }
    const bool clean = BenchmarkMain::RunSpecified();
    // Medians over the repetitions; the ratio pairs the n-th repetitions.
    const auto demo = BenchmarkRatio::Median(g_demo_fps);
    const auto plain = BenchmarkRatio::Median(g_plain_fps);
    const auto ratio = BenchmarkRatio::MedianRatio(g_demo_fps, g_plain_fps);
    if (demo && plain && ratio) {
        std::printf("Demo title %.1f fps, plain Vulkan %.1f fps: the demo runs at %.2fx the plain "
                    "program's rate\n",
                    *demo, *plain, *ratio);
    }
    benchmark::Shutdown();
    return clean && !g_failed ? 0 : 1;
}
