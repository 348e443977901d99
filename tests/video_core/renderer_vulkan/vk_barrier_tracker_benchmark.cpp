// The barrier tracker against the plain interval model on a frame-like
// stream of buffer accesses: the runtime's pattern of a hazard lookup before
// every access, the access's insert, and a flush on a hazard.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"

#include "barrier_model.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace {

using Vulkan::Access;
using Vulkan::AddressRange;
using Vulkan::Testing::FakeBuffer;

struct Op {
    AddressRange range;
    Access access;
};

// A frame: a stream ring written in order, a few hot vertex and constant
// buffers read many times, and a tail of buffers touched once or twice.
std::vector<Op> FrameStream() {
    std::mt19937_64 random{2024};
    std::vector<Op> ops;
    u64 ring = 0;
    for (int draw = 0; draw < 3000; ++draw) {
        const u64 size = 64 + (random() % 16) * 64;
        ops.push_back({{FakeBuffer(0), ring, ring + size - 1}, Access::Write});
        ops.push_back({{FakeBuffer(0), ring, ring + size - 1}, Access::Read});
        ring += size;
        const u64 hot = 1 + random() % 12;
        const u64 offset = (random() % 256) * 256;
        ops.push_back({{FakeBuffer(hot), offset, offset + 255}, Access::Read});
        if (draw % 8 == 0) {
            const u64 cold = 13 + random() % 400;
            const u64 at = (random() % 64) * 4096;
            ops.push_back({{FakeBuffer(cold), at, at + 4095},
                           random() % 3 == 0 ? Access::Write : Access::Read});
        }
    }
    return ops;
}

// Runs the stream the way the runtime does: a write waits for earlier reads
// and writes, a read for earlier writes; a hazard flushes everything.
template <typename Model, typename Find, typename Insert>
u64 RunFrame(Model& model, const std::vector<Op>& ops, Find find, Insert insert) {
    u64 flushes = 0;
    for (const Op& op : ops) {
        const bool hazard = find(model, op.range, Access::Write) ||
                            (op.access == Access::Write && find(model, op.range, Access::Read));
        if (hazard) {
            model.Clear();
            ++flushes;
        }
        insert(model, op.range, op.access);
    }
    model.Clear();
    return flushes;
}

void TrackerFrame(benchmark::State& state) {
    const auto ops = FrameStream();
    Vulkan::BarrierTracker tracker{64};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunFrame(
            tracker, ops,
            [](const auto& t, const AddressRange& r, Access a) { return t.FindRange(r, a); },
            [](auto& t, const AddressRange& r, Access a) { (void)t.InsertRange(r, a); }));
    }
    state.SetItemsProcessed(state.iterations() * ops.size());
}
BENCHMARK(TrackerFrame);

void NaiveModelFrame(benchmark::State& state) {
    const auto ops = FrameStream();
    Vulkan::Testing::NaiveBarrierModel model;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunFrame(
            model, ops,
            [](const auto& m, const AddressRange& r, Access a) { return m.Find(r, a); },
            [](auto& m, const AddressRange& r, Access a) { m.Insert(r, a); }));
    }
    state.SetItemsProcessed(state.iterations() * ops.size());
}
BENCHMARK(NaiveModelFrame);

} // namespace

int main(int argc, char** argv) {
    BenchmarkRatio::RatioReporter reporter{"Barrier tracker vs interval model",
                                           "TrackerFrame", "NaiveModelFrame"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
