// CPU cost per draw of the rendering pass set-up and the dynamic state, for
// repeated draws into the same target: with the pass memo against the memo
// switched off by the host (bit 44), in one run; the ratio is the figure.
// Beside it, the recording cost of frames of 1,000 labelled timestamps of the
// GPU profiler against the same frames with profiling off.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "common/benchmark_short.h"
#include "guest_memory.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/placed_code.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

extern "C" std::uint64_t runtime_disabled_optimizations;

namespace Vulkan {

// The rasterizer without a command processor, one RGBA32F target and a
// pipeline of GCN stages placed in guest memory.
class RasterizerPassBenchmark {
public:
    RasterizerPassBenchmark() {
        Host::MapGuestMemory();
        InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Instance>(-1, false);
        scheduler = std::make_unique<Scheduler>(*instance, true);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, nullptr);
        regs.SetDefaults();
        Rasterizer::stage_regs = &regs;
        Rasterizer::pipe_target_hints = hints.data();
        rasterizer->GetPipelineCache().Selection().regs = &regs;
        constexpr u32 kSize = 64;
        ::PipelineCacheTest::SetTarget(regs, kSize, kSize);
        const u64 target = Host::AllocateGuest(kSize * kSize * 16, 0x10000);
        regs.reg_array[AmdGpu::Reg::CbColor0Base] = static_cast<u32>(target >> 8);
        regs.reg_array[AmdGpu::Reg::CbColorControl] = (1u << 4) | (0xCCu << 16);
        ::PipelineCacheTest::SetProgram(regs, 1, PlaceProgram("pipeline_bench_vertex", 0xBE01));
        ::PipelineCacheTest::SetProgram(regs, 0, PlaceProgram("pipeline_bench_pixel", 0xBE02));
        pipeline = rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        // The target image is made by the first draw, outside the measured time.
        if (pipeline != nullptr) {
            Draw();
            Submit();
        }
    }
    ~RasterizerPassBenchmark() {
        scheduler->EndRendering();
        runtime->FlushBarriers();
        rasterizer.reset();
        scheduler->Finish();
        Rasterizer::stage_regs = nullptr;
        Rasterizer::pipe_target_hints = nullptr;
    }

    static u64 PlaceProgram(const char* name, u64 hash) {
        return ::PipelineCacheTest::PlaceCode(
            ::PipelineCacheTest::LoadCode(std::string{GCN_CODE_DIR} + "/" + name + ".bin"), hash);
    }

    // One draw's pass set-up and dynamic state, as the draw recording runs them.
    void Draw() {
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
        const RenderState state = rasterizer->BeginRendering(rasterizer->GuestRegs(), pipeline);
        if (rasterizer->draw->barrier_needed) {
            runtime->FlushBarriers();
            rasterizer->draw->barrier_needed = false;
        }
        rasterizer->UpdateDynamicState(rasterizer->GuestRegs(), pipeline, false);
        scheduler->BeginRendering(state);
        rasterizer->ResetBindings(false);
    }
    // Submits what the draws recorded, outside the measured time.
    void Submit() {
        scheduler->Flush();
    }
    bool Ready() const {
        return pipeline != nullptr;
    }

private:
    AmdGpu::Regs regs{};
    // No size hints: the targets are sized from the registers.
    std::array<AmdGpu::CbDbExtent, AmdGpu::Regs::kNumColorBuffers + 1> hints{};
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    const GraphicsPipeline* pipeline = nullptr;
};

} // namespace Vulkan

namespace {

constexpr std::uint64_t kNoPassMemoBit = 1ULL << 44;

// Made at the first run, taken down in main while the copy pools still run.
std::unique_ptr<Vulkan::RasterizerPassBenchmark> bed;

Vulkan::RasterizerPassBenchmark& Bed() {
    if (!bed) {
        bed = std::make_unique<Vulkan::RasterizerPassBenchmark>();
    }
    return *bed;
}

void RepeatedDraws(benchmark::State& state, bool memo) {
    Vulkan::RasterizerPassBenchmark& bed = Bed();
    if (!bed.Ready()) {
        state.SkipWithError("no pipeline");
        return;
    }
    runtime_disabled_optimizations = memo ? 0 : kNoPassMemoBit;
    u64 draws = 0;
    for (auto _ : state) {
        bed.Draw();
        if (++draws % 1024 == 0) {
            state.PauseTiming();
            bed.Submit();
            state.ResumeTiming();
        }
    }
    runtime_disabled_optimizations = 0;
    state.SetItemsProcessed(static_cast<int64_t>(draws));
}

void PassWithMemo(benchmark::State& state) {
    RepeatedDraws(state, true);
}
void PassWithoutMemo(benchmark::State& state) {
    RepeatedDraws(state, false);
}
// Draws a run measures, a fixed count: the submissions between them, which
// lavapipe renders outside the measured time, take far longer than the draws
// themselves, and a run timed to the clock would make thousands of them.
const benchmark::IterationCount kDrawsPerRun =
    BenchmarkShort::Pick<benchmark::IterationCount>(1 << 16, 1 << 10);
BENCHMARK(PassWithMemo)->Iterations(kDrawsPerRun);
BENCHMARK(PassWithoutMemo)->Iterations(kDrawsPerRun);

// A draw scheduler of its own and, when asked, a GPU profiler on it, made at
// the first run and taken down in main.
struct ProfiledFrames {
    ProfiledFrames()
        : instance{std::make_unique<Vulkan::Instance>(-1, false)},
          scheduler{std::make_unique<Vulkan::Scheduler>(*instance, true)},
          profiler{std::make_unique<Vulkan::GpuProfiler>(*instance, *scheduler,
                                                         [] { return u64{0}; })} {}
    ~ProfiledFrames() {
        profiler.reset();
        scheduler->Finish();
    }
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::GpuProfiler> profiler;
};
std::unique_ptr<ProfiledFrames> frames_bed;

// A command of the size of a typical draw's.
struct DrawLikeCommand {
    std::array<u64, 6> words;
    void operator()(vk::CommandBuffer) const {
        benchmark::DoNotOptimize(words[0]);
    }
};

// Frames of 1,000 commands each behind a labelled timestamp, as the
// renderer's call sites write them: a pointer test, a label name added once,
// the timestamp; and the frame start, which reads the frame four back.
// Submission and the GPU's work are outside the measured time: lavapipe
// serialises timestamps, and its time for them is not the recording's.
void FramesOfLabelledTimestamps(benchmark::State& state, bool profiling) {
    constexpr u64 kLabels = 1000;
    if (!frames_bed) {
        frames_bed = std::make_unique<ProfiledFrames>();
    }
    Vulkan::Scheduler& scheduler = *frames_bed->scheduler;
    Vulkan::GpuProfiler* const profiler = profiling ? frames_bed->profiler.get() : nullptr;
    for (auto _ : state) {
        for (u64 label = 0; label < kLabels; ++label) {
            if (profiler != nullptr) {
                if (!profiler->HasLabel(label)) {
                    profiler->AddLabel(label, "benchmark label");
                }
                profiler->WriteTimestamp(label);
            }
            scheduler.Record(DrawLikeCommand{{label, 1, 2, 3, 4, 5}});
        }
        if (profiler != nullptr) {
            profiler->BeginFrame();
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLabels));
}

void FramesProfiled(benchmark::State& state) {
    FramesOfLabelledTimestamps(state, true);
}
void FramesUnprofiled(benchmark::State& state) {
    FramesOfLabelledTimestamps(state, false);
}
// Frames a run measures, a fixed count: each frame's submission and wait lie
// outside the measured time, as the draws' do above, and lavapipe takes tens
// of milliseconds for a frame of 1,000 timestamps.
const benchmark::IterationCount kFramesPerRun = BenchmarkShort::Pick<benchmark::IterationCount>(64, 4);
BENCHMARK(FramesProfiled)->Iterations(kFramesPerRun);
BENCHMARK(FramesUnprofiled)->Iterations(kFramesPerRun);

} // namespace

int main(int argc, char** argv) {
    // A run of a fixed count is named with it.
    const std::string draws = "/iterations:" + std::to_string(kDrawsPerRun);
    const std::string frames = "/iterations:" + std::to_string(kFramesPerRun);
    BenchmarkRatio::RatioReporter reporter{"Pass set-up per draw, memo against host bit 44",
                                           "PassWithMemo" + draws, "PassWithoutMemo" + draws};
    // How many times a frame's recording costs with its 1,000 timestamps.
    reporter.Compare("Frames of 1,000 commands, profiling off against 1,000 labelled timestamps",
                     "FramesUnprofiled" + frames, "FramesProfiled" + frames);
    // The pipeline and the target are made before anything is measured.
    Bed();
    const int result = BenchmarkRatio::RunWithRatio(argc, argv, reporter);
    bed.reset();
    frames_bed.reset();
    return result;
}
