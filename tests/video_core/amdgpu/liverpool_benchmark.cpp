// Command-buffer throughput of the GPU command thread: typical draw-heavy
// streams (register writes and a draw, over and over) submitted to the real
// command processor with a rasterizer that does nothing, in MB/s.

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/null_renderer.h"

namespace {

using namespace AmdGpu;
using namespace LiverpoolTest;

// One draw's worth of state changes and the draw, as a game's frame repeats them.
Stream DrawHeavyStream(u32 draws) {
    Stream stream;
    for (u32 i = 0; i < draws; ++i) {
        stream.Packet(PM4ItOpcode::SetShReg, {0x0C, i, i + 1, i + 2, i + 3})
            .Packet(PM4ItOpcode::SetShReg, {0x4C, i, i})
            .Packet(PM4ItOpcode::SetContextReg, {0x318, i, 0, 0, 0, 0, 0, 0, 0, 0, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0x20010001})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, 0x70, 0, 0x8CC})
            .Packet(PM4ItOpcode::IndexType, {1})
            .Packet(PM4ItOpcode::NumInstances, {1})
            .Packet(PM4ItOpcode::DrawIndex2, {0x1000, 0x10000, 0, 36 + i % 64, 0});
    }
    return stream;
}

void ProcessDrawHeavyStream(benchmark::State& state) {
    static const bool mapped = Host::MapGuestMemory();
    if (!mapped) {
        state.SkipWithError("guest memory is not available");
        return;
    }
    const auto draws = static_cast<u32>(state.range(0));
    const Stream stream = DrawHeavyStream(draws);
    const auto buffer = stream.ToGuest();
    NullRasterizer rasterizer;
    Liverpool liverpool;
    liverpool.SendCommand<true>([&] { liverpool.attached_rasterizer = &rasterizer; });
    for (auto _ : state) {
        liverpool.SubmitGfx(buffer, {});
        const u64 accepted = liverpool.graphics_submissions_accepted.load();
        while (liverpool.graphics_submissions_finished.load() < accepted) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffer.size_bytes()));
    state.counters["draws/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * draws, benchmark::Counter::kIsRate);
}
BENCHMARK(ProcessDrawHeavyStream)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain::Main(argc, argv);
}
