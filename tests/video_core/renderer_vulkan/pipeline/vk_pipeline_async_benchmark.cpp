// The GPU command thread's time for a draw whose pipeline is not built yet:
// built right there, against its inputs copied and handed to a compile
// worker. Both run on lavapipe in the same process; the ratio is the figure.

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "common/benchmark_short.h"

#include "guest_memory.h"
#include "placed_code.h"
#include "shim/quarn_settings.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u32 kBlend0Control = 0xA1E0;
constexpr u32 kTargetMask = 0xA08E;
// 512 x 512 pixels: a draw the asynchronous road takes.
constexpr u32 kTargetSize = 512;

// Programs assembled at build time.
u64 PlaceShader(const char* name, u64 hash) {
    return PipelineCacheTest::PlaceCode(
        PipelineCacheTest::LoadCode(std::string{GCN_CODE_DIR} + "/" + name + ".bin"), hash);
}

// One cache whose two programs are compiled; every draw after the first
// asks for a blend state not seen before, so its pipeline is new.
struct Setup {
    Setup() {
        Host::MapGuestMemory();
        regs->SetDefaults();
        const std::array<std::pair<u32, u64>, 2> programs{
            {{0, PlaceShader("pipeline_bench_pixel", 0xBE11)},
             {1, PlaceShader("pipeline_bench_vertex", 0xBE12)}}};
        for (const auto& [stage, address] : programs) {
            regs->reg_array[0x2C08 + 0x40 * stage] = static_cast<u32>(address >> 8);
            regs->reg_array[0x2C0A + 0x40 * stage] = 2;
        }
        regs->reg_array[0xA318] = 0x1000;
        regs->reg_array[0xA319] = kTargetSize / 8 - 1;
        regs->reg_array[0xA31A] = kTargetSize * kTargetSize / 64 - 1;
        regs->reg_array[0xA31C] = (14u << 2) | (7u << 8);
        regs->reg_array[0xA08E] = 0xF;
        regs->reg_array[0xA08F] = 0xF;
        regs->reg_array[0xA1C5] = 9;
        // Normal colour mode, copy as the raster operation: blending counts.
        regs->reg_array[0xA202] = (0xCCu << 16) | (1u << 4);
        regs->reg_array[0xC242] = 4;
        cache.Selection().regs = regs.get();
        QuarnSettings::Get().async_shaders = false;
        cache.GetGraphicsPipeline({}, nullptr);
    }
    ~Setup() {
        std::printf("%zu pipelines built\n", cache.GraphicsPipelineCount());
    }

    // Blending on, with colour and alpha factors and operations and a colour
    // write mask not used before (ten plain factors; add, subtract and reverse
    // subtract; the fifteen masks that write something). False once every
    // combination was used: a further draw would find its pipeline built.
    bool NextBlendState() {
        static constexpr std::array<u32, 3> kOperations{0, 1, 4};
        static constexpr u32 kVariants = 10 * 10 * 3 * 10 * 10 * 3 * 15;
        if (++variant >= kVariants) {
            return false;
        }
        u32 rest = variant;
        const auto take = [&rest](u32 count) {
            const u32 value = rest % count;
            rest /= count;
            return value;
        };
        const u32 color_src = take(10);
        const u32 color_dst = take(10);
        const u32 color_op = kOperations[take(3)];
        const u32 alpha_src = take(10);
        const u32 alpha_dst = take(10);
        const u32 alpha_op = kOperations[take(3)];
        const u32 write_mask = 1 + take(15);
        regs->reg_array[kBlend0Control] = color_src | (color_op << 5) | (color_dst << 8) |
                                          (alpha_src << 16) | (alpha_op << 21) |
                                          (alpha_dst << 24) | (1u << 29) | (1u << 30);
        regs->reg_array[kTargetMask] = write_mask;
        return true;
    }

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 16};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    u32 variant = 0;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void NewPipelineSynchronous(benchmark::State& state) {
    Setup& setup = Shared();
    QuarnSettings::Get().async_shaders = false;
    for (auto _ : state) {
        state.PauseTiming();
        if (!setup.NextBlendState()) {
            state.SkipWithError("every blend state was used");
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(setup.cache.GetGraphicsPipeline({}, nullptr));
    }
}
// Each draw leaves its new pipeline in the cache (about 175 KiB on lavapipe):
// a run timed to the clock would keep tens of thousands of them. A fixed
// count of draws per run bounds a run with five repetitions of both cases to
// a few hundred megabytes.
const benchmark::IterationCount kDrawsPerRun = BenchmarkShort::Pick<benchmark::IterationCount>(200, 8);

BENCHMARK(NewPipelineSynchronous)->Iterations(kDrawsPerRun);

void NewPipelineAsynchronous(benchmark::State& state) {
    Setup& setup = Shared();
    QuarnSettings::Get().async_shaders = true;
    for (auto _ : state) {
        state.PauseTiming();
        if (!setup.NextBlendState()) {
            state.SkipWithError("every blend state was used");
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(setup.cache.GetGraphicsPipeline({}, nullptr));
        // The build finishes outside the measured time, so that the compile
        // queue never fills and every draw starts a build.
        state.PauseTiming();
        setup.cache.PublishGraphics(true);
        state.ResumeTiming();
    }
    QuarnSettings::Get().async_shaders = false;
}
BENCHMARK(NewPipelineAsynchronous)->Iterations(kDrawsPerRun);

} // namespace

int main(int argc, char** argv) {
    // A run of a fixed count is named with it.
    const std::string draws = "/iterations:" + std::to_string(kDrawsPerRun);
    BenchmarkRatio::RatioReporter reporter{
        "GPU command thread time of a draw needing a new pipeline, synchronous in asynchronous",
        "NewPipelineAsynchronous" + draws, "NewPipelineSynchronous" + draws};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
