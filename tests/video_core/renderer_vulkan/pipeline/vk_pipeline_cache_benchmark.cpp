// Graphics pipeline lookups that hit, on lavapipe, against bare probes of
// the same keys in a map of the cache's kind; the ratio of the two is the
// figure: what the register walk, the stage lookups and the key cost. The
// cache holds a game's worth of pipelines (one per pixel program, two
// assembled programs placed under many hashes), and both benchmarks go
// through all of them in turn, as a frame's draws do.

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "common/benchmark_main.h"
#include "placed_code.h"
#include "common/benchmark_ratio.h"

#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

// Programs assembled at build time.
u64 PlaceShader(const char* name, u64 hash) {
    return PipelineCacheTest::PlaceCode(
        PipelineCacheTest::LoadCode(std::string{GCN_CODE_DIR} + "/" + name + ".bin"), hash);
}

constexpr u32 kPixelPrograms = 256;
constexpr std::array<const char*, 2> kPixelCode{"pipeline_bench_pixel",
                                                "pipeline_bench_pixel_shade"};

void SetProgram(AmdGpu::Regs& regs, u32 stage, u64 address) {
    regs.reg_array[0x2C08 + 0x40 * stage] = static_cast<u32>(address >> 8);
    regs.reg_array[0x2C0A + 0x40 * stage] = 2;
}

// One cache with a pipeline built for every pixel program, shared by both
// benchmarks.
struct Setup {
    Setup() {
        Host::MapGuestMemory();
        regs->SetDefaults();
        SetProgram(*regs, 1, PlaceShader("pipeline_bench_vertex", 0xBE02));
        regs->reg_array[0xA318] = 0x1000;
        regs->reg_array[0xA319] = 1;
        regs->reg_array[0xA31A] = 3;
        regs->reg_array[0xA31C] = (14u << 2) | (7u << 8);
        regs->reg_array[0xA08E] = 0xF;
        regs->reg_array[0xA08F] = 0xF;
        regs->reg_array[0xA1C5] = 9;
        regs->reg_array[0xC242] = 4;
        cache.Selection().regs = regs.get();
        for (u32 i = 0; i < kPixelPrograms; ++i) {
            pixel_programs[i] = PlaceShader(kPixelCode[i % kPixelCode.size()], 0xBE100 + i);
            SetProgram(*regs, 0, pixel_programs[i]);
            built += cache.GetGraphicsPipeline({}, nullptr) != nullptr ? 1 : 0;
            keys[i] = cache.Selection().key;
        }
    }

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 16};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    std::array<u64, kPixelPrograms> pixel_programs{};
    std::array<Vulkan::GraphicsPipelineKey, kPixelPrograms> keys{};
    u32 built = 0;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void GetGraphicsPipelineHit(benchmark::State& state) {
    Setup& setup = Shared();
    u32 i = 0;
    u32 found = 0;
    for (auto _ : state) {
        SetProgram(*setup.regs, 0, setup.pixel_programs[i]);
        const Vulkan::GraphicsPipeline* const pipeline =
            setup.cache.GetGraphicsPipeline({}, nullptr);
        benchmark::DoNotOptimize(pipeline);
        found += pipeline != nullptr ? 1 : 0;
        i = (i + 1) % kPixelPrograms;
    }
    state.counters["pipelines"] = setup.built;
    state.counters["hits"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
}
BENCHMARK(GetGraphicsPipelineHit);

void BareMapProbe(benchmark::State& state) {
    Setup& setup = Shared();
    tsl::robin_map<Vulkan::GraphicsPipelineKey, int, Vulkan::GraphicsPipelineKeyHash,
                   std::equal_to<Vulkan::GraphicsPipelineKey>,
                   std::allocator<std::pair<Vulkan::GraphicsPipelineKey, int>>, true>
        map;
    for (const Vulkan::GraphicsPipelineKey& key : setup.keys) {
        map.emplace(key, 1);
    }
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(setup.keys[i]));
        i = (i + 1) % kPixelPrograms;
    }
}
BENCHMARK(BareMapProbe);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The ratio is the lookup's time in bare probes of its key.
    BenchmarkRatio::RatioReporter reporter{"GetGraphicsPipeline hit, in bare probes of its key",
                                           "BareMapProbe", "GetGraphicsPipelineHit"};
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
