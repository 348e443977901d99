// Decoding throughput over a realistic pixel shader, in instructions per
// second.

#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "gcn_code.h"
#include "shader_recompiler/frontend/decode.h"

namespace {

void DecodeLitPixelShader(benchmark::State& state) {
    using namespace Shader::Gcn;
    const std::vector<u32> code = GcnTestData::LoadGcnCode("lit_pixel_shader");
    std::vector<GcnInst> program;
    // An instruction takes at least one word, so the word count bounds the instruction count and
    // push_back does not reallocate inside the timed loop.
    program.reserve(code.size());
    s64 instructions = 0;
    for (auto _ : state) {
        program.clear();
        // Decoding advances the slice to its end, so each pass needs a new one.
        GcnCodeSlice slice{code};
        GcnDecodeContext decoder;
        while (!slice.atEnd()) {
            program.push_back(decoder.decodeInstruction(slice));
        }
        benchmark::DoNotOptimize(program.data());
        // The sum runs over all iterations, and kIsRate divides it by the elapsed time.
        instructions += static_cast<s64>(program.size());
    }
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(DecodeLitPixelShader);

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain::Main(argc, argv);
}
