// Recording cost per closure and submissions per second on lavapipe.

#include <memory>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

// Built on first use and shared by all benchmarks here, so creating the instance is not repeated
// for each run.
Vulkan::Instance& SharedInstance() {
    static const auto instance = std::make_unique<Vulkan::Instance>(-1, false);
    return *instance;
}

// A closure of the size of a typical draw: a few handles and offsets.
struct DrawLikeClosure {
    u64 words[6];
    void operator()(vk::CommandBuffer) const {
        benchmark::DoNotOptimize(words[0]);
    }
};

void RecordClosure(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), true};
    u64 count = 0;
    for (auto _ : state) {
        scheduler.Record(DrawLikeClosure{{count, 1, 2, 3, 4, 5}});
        // Kicks after every 64th closure, so the measured cost per closure includes its share of a
        // kick.
        if (++count % 64 == 0) {
            scheduler.KickRecording();
        }
    }
    // Placed after the loop, where the timer has stopped, so the final sync is not part of the
    // measured time.
    scheduler.SyncRecording();
    state.SetItemsProcessed(static_cast<s64>(count));
}
BENCHMARK(RecordClosure);

void SubmitEmpty(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), false};
    for (auto _ : state) {
        scheduler.Flush();
    }
    scheduler.WaitSubmitted();
    state.SetItemsProcessed(state.iterations());
}
// Uses wall time for the rate, since time spent waiting would not show up as CPU time of this
// thread.
BENCHMARK(SubmitEmpty)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain::Main(argc, argv);
}
