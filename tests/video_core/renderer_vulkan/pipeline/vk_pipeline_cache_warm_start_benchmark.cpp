// A start of the pipeline cache that restores its pipelines from the full
// on-disk cache, against a cold start over an empty cache folder that
// translates and builds the same pipelines, both on lavapipe in one run. The
// set is a game's worth: a few hundred pipelines, each with a pixel program of
// its own (two assembled programs, a flat colour and a small shading routine,
// placed under many hashes). The ratio is the cold start's time over the warm
// start's; the warm start's shader translations are its "recompiles" counter
// (0 when every pipeline came back). "driver" is each start's time in
// milliseconds spent in the driver's pipeline creation, which both starts pay
// for every pipeline.

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "common/benchmark_main.h"
#include "placed_code.h"
#include "common/benchmark_ratio.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSerial = "CUSA07702";
// Pixel programs under hashes of their own: one translation and one
// pipeline each on a cold start.
constexpr u32 kPixelPrograms = 256;
constexpr std::array<const char*, 2> kPixelCode{"pipeline_bench_pixel",
                                                "pipeline_bench_pixel_shade"};

// Programs assembled at build time.
u64 PlaceShader(const char* name, u64 hash) {
    return PipelineCacheTest::PlaceCode(
        PipelineCacheTest::LoadCode(std::string{GCN_CODE_DIR} + "/" + name + ".bin"), hash);
}

void SetProgram(AmdGpu::Regs& regs, u32 stage, u64 address) {
    regs.reg_array[0x2C08 + 0x40 * stage] = static_cast<u32>(address >> 8);
    regs.reg_array[0x2C0A + 0x40 * stage] = 2;
}

// The device, the registers of one draw and the programs, over a user
// folder of this process's own, shared by both benchmarks.
struct Setup {
    Setup() : user{fs::temp_directory_path() / ("warm_start_bench_" + std::to_string(getpid()))} {
        Host::MapGuestMemory();
        fs::remove_all(user);
        Common::FS::InitUserPaths(user);
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(kSerial, "Warm start", 0, 0);
        regs->SetDefaults();
        SetProgram(*regs, 1, PlaceShader("pipeline_bench_vertex", 0xBE20));
        for (u32 i = 0; i < kPixelPrograms; ++i) {
            pixel_programs[i] = PlaceShader(kPixelCode[i % kPixelCode.size()], 0xBE30 + i);
        }
        regs->reg_array[0xA318] = 0x1000;
        regs->reg_array[0xA319] = 1;
        regs->reg_array[0xA31A] = 3;
        regs->reg_array[0xA31C] = (14u << 2) | (7u << 8);
        regs->reg_array[0xA08E] = 0xF;
        regs->reg_array[0xA08F] = 0xF;
        regs->reg_array[0xA1C5] = 9;
        regs->reg_array[0xC242] = 4;
        // The warm start's cache.
        StartCold();
    }
    ~Setup() {
        Common::Singleton<Storage::DataBase>::Instance()->Close();
        std::error_code ignored;
        fs::remove_all(user, ignored);
    }

    void MakeCache() {
        cache.emplace(instance, scheduler, nullptr, 16);
        cache->Selection().regs = regs.get();
    }
    // Looks up the pipeline of a draw with each pixel program.
    u32 DrawAll() {
        u32 found = 0;
        for (const u64 address : pixel_programs) {
            SetProgram(*regs, 0, address);
            found += cache->GetGraphicsPipeline({}, nullptr) != nullptr ? 1 : 0;
        }
        return found;
    }
    // A start over an empty cache folder that stores what it builds.
    u32 StartCold() {
        Common::Singleton<Storage::DataBase>::Instance()->Close();
        fs::remove_all(user / "cache" / kSerial);
        MakeCache();
        cache->StartOnDemand();
        const u32 found = DrawAll();
        FinishStart();
        return found;
    }
    // Ends a start with its records on disk.
    void FinishStart() {
        scheduler.Finish();
        cache->Sync();
        cache.reset();
    }

    fs::path user;
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    std::array<u64, kPixelPrograms> pixel_programs{};
    std::optional<Vulkan::PipelineCache> cache;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

// The driver's pipeline-creation time so far, in nanoseconds.
double DriverNs() {
    return static_cast<double>(Vulkan::g_quarn_pipeline_driver_ns.load());
}

void ColdStart(benchmark::State& state) {
    Setup& setup = Shared();
    u32 found = 0;
    const double driver_before = DriverNs();
    for (auto _ : state) {
        state.PauseTiming();
        Common::Singleton<Storage::DataBase>::Instance()->Close();
        fs::remove_all(setup.user / "cache" / kSerial);
        state.ResumeTiming();
        setup.MakeCache();
        setup.cache->StartOnDemand();
        found = setup.DrawAll();
        setup.scheduler.Finish();
        state.PauseTiming();
        setup.FinishStart();
        state.ResumeTiming();
    }
    state.counters["pipelines"] = found;
    state.counters["driver"] = benchmark::Counter(
        (DriverNs() - driver_before) * 1e-6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(ColdStart)->Unit(benchmark::kMillisecond);

void WarmStart(benchmark::State& state) {
    Setup& setup = Shared();
    u32 found = 0;
    u32 recompiles = 0;
    std::size_t restored = 0;
    const double driver_before = DriverNs();
    for (auto _ : state) {
        setup.MakeCache();
        setup.cache->WarmUp({});
        restored = setup.cache->GraphicsPipelineCount();
        found = setup.DrawAll();
        setup.scheduler.Finish();
        state.PauseTiming();
        recompiles = setup.cache->GetBuildCounts().translations;
        setup.FinishStart();
        state.ResumeTiming();
    }
    state.counters["pipelines"] = found;
    state.counters["restored"] = static_cast<double>(restored);
    state.counters["recompiles"] = recompiles;
    state.counters["driver"] = benchmark::Counter(
        (DriverNs() - driver_before) * 1e-6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchmarkRatio::RatioReporter reporter{
        "Warm start from the full cache, times faster than a cold start building the same pipelines",
        "WarmStart",
        "ColdStart"};
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
