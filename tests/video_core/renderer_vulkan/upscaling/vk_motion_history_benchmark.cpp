// The motion history's per-draw work (the gate, then the draw's match and
// block with its parameter record) over 5,000 draws a frame, on the flat maps
// against the same history kept in std::unordered_map.

#include <cstring>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"

namespace {

using Vulkan::Motion::Draw;
using Vulkan::Motion::History;

// 5,000 draws over 1,500 objects is three full rounds plus 500 draws, so every object is drawn at
// least three times and 500 of them four times.
constexpr u32 kDrawsPerFrame = 5000;

// A frame of a scene: 1,500 distinct objects, most drawn three times or more
// (shadow, G-buffer and forward passes), with a few repeated copies.
std::vector<Draw> FrameDraws() {
    std::vector<Draw> draws;
    draws.reserve(kDrawsPerFrame);
    for (u32 i = 0; i < kDrawsPerFrame; ++i) {
        // 7919 shares no factor with 1500, so any 1,500 consecutive draws visit each object
        // exactly once, in scattered order. Copies of one object are therefore 1,500 draws apart.
        const u32 object = (i * 7919) % 1500;
        draws.push_back(Draw{.program = 0x1000 + object % 40,
                             .vertex_source = 0xABC000 + object,
                             .index_address = 0x40000000ULL + object * 0x1000ULL,
                             .index_hash = object * 0x9E3779B97F4A7C15ULL,
                             .count = 300 + object % 90,
                             .instance_count = 1 + object % 3,
                             .first_vertex = 0,
                             .vertex_count = 100 + object % 50});
    }
    return draws;
}

// The key leaves out the index hash and the vertex range. Moving fills in the occurrence, so a
// caller doesn't number repeated draws itself.
History::GateKey GateOf(const Draw& draw) {
    return {.program = draw.program,
            .vertex_source = draw.vertex_source,
            .index_address = draw.index_address,
            .count = draw.count,
            .instance_count = draw.instance_count,
            .first_instance = draw.first_instance};
}

// An offset of 0 means "no block", which is why the flags can be derived from the offsets: bit 0
// for a current block, bit 1 for a previous one. A matched draw that found no room gets flags 2.
// The vector must already hold more than n records.
void WriteRecord(std::vector<Shader::MotionParams>& records, u32 n, const History::Blocks& b) {
    records[n] = Shader::MotionParams{
        .current_slot = b.current_offset,
        .previous_slot = b.previous_offset,
        .vertices_per_instance = b.vertex_count,
        .flags = (b.current_offset != 0 ? 1u : 0u) | (b.previous_offset != 0 ? 2u : 0u),
        .first_vertex = b.first_vertex,
        .first_instance = b.first_instance,
        .instance_count = b.instance_count,
        .reserved = 0,
    };
}

// The same history with the standard library's map, cleared each frame.
class MapHistory {
public:
    History::Blocks Prepare(const Draw& draw) {
        History::Key key{.draw = draw};
        // The counter is looked up before the occurrence is assigned, so all copies of a draw
        // share one counter and receive 0, 1, 2 and so on. Each copy then has its own key in the
        // maps below.
        key.occurrence = occurrences[key]++;
        History::Blocks blocks{.vertex_count = draw.vertex_count,
                               .instance_count = draw.instance_count,
                               .first_vertex = draw.first_vertex,
                               .first_instance = draw.first_instance};
        if (const auto found = previous.find(key); found != previous.end()) {
            blocks.previous_offset = found->second;
        }
        // Widened before multiplying, so a huge instanced draw can't wrap to a small number and
        // pass the capacity test.
        const u64 need = u64{draw.instance_count} * draw.vertex_count;
        if (u64{History::kCapacity} - used < need) {
            return blocks;
        }
        // The 1 added keeps offset 0 free to mean "none". Even frames fill the first half and odd
        // frames the second, so last frame's blocks aren't handed out again while they are being
        // matched. With 100 used in an odd frame, the result is kCapacity + 101.
        blocks.current_offset = used + 1 + (frame % 2 == 0 ? 0 : History::kCapacity);
        used += static_cast<u32>(need);
        current.emplace(key, blocks.current_offset);
        return blocks;
    }
    bool Moving(const History::GateKey& gate, u64 digest) {
        History::GateKey key = gate;
        key.occurrence = gate_occurrences[key]++;
        const auto found = previous_gates.find(key);
        // A gate without a counterpart in the last frame counts as not moving, whatever its
        // digest.
        const bool moving = found != previous_gates.end() && found->second != digest;
        current_gates.emplace(key, digest);
        return moving;
    }
    // Call this once after all draws of a frame. Swapping before clearing turns this frame's
    // entries into the ones to match against and drops those of the frame before. The occurrence
    // counters must restart too, or the first copy of a draw would no longer meet last frame's
    // first copy.
    void NextFrame() {
        std::swap(previous, current);
        current.clear();
        occurrences.clear();
        std::swap(previous_gates, current_gates);
        current_gates.clear();
        gate_occurrences.clear();
        ++frame;
        used = 0;
    }

private:
    struct KeyHash {
        std::size_t operator()(const History::Key& key) const {
            return History::Hash{}(key);
        }
    };
    struct GateKeyHash {
        std::size_t operator()(const History::GateKey& key) const {
            return History::GateHash{}(key);
        }
    };
    std::unordered_map<History::Key, u32, KeyHash> previous, current, occurrences;
    std::unordered_map<History::GateKey, u64, GateKeyHash> previous_gates, current_gates;
    std::unordered_map<History::GateKey, u32, GateKeyHash> gate_occurrences;
    u64 frame = 0;
    // Vertices handed out in this frame's half. It never exceeds kCapacity, so the subtraction in
    // Prepare can't wrap.
    u32 used = 0;
};

template <typename HistoryType>
void RunFrames(benchmark::State& state, HistoryType& history) {
    const std::vector<Draw> draws = FrameDraws();
    // Record 0 stays unused, because draw n writes record n + 1.
    std::vector<Shader::MotionParams> records(kDrawsPerFrame + 1);
    u64 frame = 0;
    // The history lives across iterations, so only the first one runs without anything to match.
    // From the second frame on, the digest of every fourth draw differs from last frame's, which
    // makes 1,250 draws count as moving.
    for (auto _ : state) {
        u32 moving = 0;
        for (u32 n = 0; n < draws.size(); ++n) {
            const Draw& draw = draws[n];
            // One object in four moves every frame.
            const u64 digest = draw.vertex_source % 4 == 0 ? frame : 0;
            moving += history.Moving(GateOf(draw), digest) ? 1 : 0;
            WriteRecord(records, n + 1, history.Prepare(draw));
        }
        history.NextFrame();
        ++frame;
        benchmark::DoNotOptimize(moving);
        benchmark::DoNotOptimize(records.data());
    }
    // Counts draws rather than frames, so the reported rate is draws per second.
    state.SetItemsProcessed(state.iterations() * draws.size());
}

void FlatMapHistory(benchmark::State& state) {
    History history;
    RunFrames(state, history);
}
BENCHMARK(FlatMapHistory);

void UnorderedMapHistory(benchmark::State& state) {
    MapHistory history;
    RunFrames(state, history);
}
BENCHMARK(UnorderedMapHistory);

} // namespace

int main(int argc, char** argv) {
    // The two strings equal the names BENCHMARK registers for the functions above, so a rename has
    // to be made in both places.
    BenchmarkRatio::RatioReporter reporter{"Motion history on flat maps vs unordered_map",
                                           "FlatMapHistory", "UnorderedMapHistory"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
