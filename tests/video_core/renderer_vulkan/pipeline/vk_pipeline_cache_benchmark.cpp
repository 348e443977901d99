// A graphics pipeline lookup that hits, on lavapipe, against a bare probe of
// the same key in a map of the cache's kind; the ratio of the two is the
// figure: what the register walk, the stage lookups and the key cost.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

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

// One cache with one built pipeline, shared by both benchmarks.
struct Setup {
    Setup() {
        Host::MapGuestMemory();
        regs->SetDefaults();
        const std::array<std::pair<u32, u64>, 2> programs{
            {{0, PlaceShader("pipeline_bench_pixel", 0xBE01)}, {1, PlaceShader("pipeline_bench_vertex", 0xBE02)}}};
        for (const auto& [stage, address] : programs) {
            regs->reg_array[0x2C08 + 0x40 * stage] = static_cast<u32>(address >> 8);
            regs->reg_array[0x2C0A + 0x40 * stage] = 2;
        }
        regs->reg_array[0xA318] = 0x1000;
        regs->reg_array[0xA319] = 1;
        regs->reg_array[0xA31A] = 3;
        regs->reg_array[0xA31C] = (14u << 2) | (7u << 8);
        regs->reg_array[0xA08E] = 0xF;
        regs->reg_array[0xA08F] = 0xF;
        regs->reg_array[0xA1C5] = 9;
        regs->reg_array[0xC242] = 4;
        cache.Selection().regs = regs.get();
        cache.GetGraphicsPipeline({}, nullptr);
        key = cache.Selection().key;
    }

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, 16};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    Vulkan::GraphicsPipelineKey key{};
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void GetGraphicsPipelineHit(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.cache.GetGraphicsPipeline({}, nullptr));
    }
}
BENCHMARK(GetGraphicsPipelineHit);

void BareMapProbe(benchmark::State& state) {
    Setup& setup = Shared();
    tsl::robin_map<Vulkan::GraphicsPipelineKey, int, Vulkan::GraphicsPipelineKeyHash,
                   std::equal_to<Vulkan::GraphicsPipelineKey>,
                   std::allocator<std::pair<Vulkan::GraphicsPipelineKey, int>>, true>
        map;
    map.emplace(setup.key, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(setup.key));
    }
}
BENCHMARK(BareMapProbe);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The ratio is the lookup's time in bare probes of its key.
    BenchmarkRatio::RatioReporter reporter{"GetGraphicsPipeline hit, in bare probes of its key",
                                           "BareMapProbe", "GetGraphicsPipelineHit"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
