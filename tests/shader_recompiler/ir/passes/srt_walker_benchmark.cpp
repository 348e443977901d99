// Refreshing the flattened buffer with a generated walker against evaluating
// the same table chains in C++, over a realistic chain: a root table of
// constants and descriptor pointers, two descriptor tables and a constant
// buffer read at computed offsets. The ratio of the two is the figure.

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_fixture.h"
#include "shader_recompiler/ir/passes/walker_test_support.h"

namespace {

using namespace PassTest;

struct Chain {
    TestProgram t;
    std::array<u32, 16> ud{};
    std::vector<Value> loads;

    // Lays out the tables, emits the loads that address them, then runs the flattening pass. The
    // pass comes last because it works on the finished program.
    Chain() {
        UseGuestMemory();
        const u64 root = Host::AllocateGuest(0x1000);
        std::array<u64, 3> tables{};
        for (u64& table : tables) {
            table = Host::AllocateGuest(0x1000);
        }
        // Contents are written through the backing pointer, while the addresses stored in the root
        // and in user data stay guest addresses.
        auto* words = reinterpret_cast<u32*>(Host::BackingPointer(root));
        for (u32 i = 0; i < 1024; ++i) {
            words[i] = i * 3;
        }
        // Overwrites root dwords 16 to 21 with the three table addresses, low half first, so it
        // must follow the fill above.
        for (u32 i = 0; i < tables.size(); ++i) {
            words[16 + i * 2] = static_cast<u32>(tables[i]);
            words[17 + i * 2] = static_cast<u32>(tables[i] >> 32);
            auto* table = reinterpret_cast<u32*>(Host::BackingPointer(tables[i]));
            for (u32 j = 0; j < 1024; ++j) {
                table[j] = j * 7 + i;
            }
        }
        ud[0] = static_cast<u32>(root);
        ud[1] = static_cast<u32>(root >> 32);
        ud[4] = 5;
        IREmitter ir{*t.NewBlock()};
        const Value base = ir.CompositeConstruct(ir.GetUserData(static_cast<ScalarReg>(0)),
                                                 ir.GetUserData(static_cast<ScalarReg>(1)));
        // These go in first, so loads[0] to loads[2] are root dwords 0 to 2, which the index
        // computation below relies on.
        for (u32 i = 0; i < 8; ++i) {
            loads.push_back(ir.ReadConst(base, ir.Imm32(i)));
        }
        for (u32 i = 0; i < tables.size(); ++i) {
            const Value table =
                ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(16 + i * 2)),
                                      ir.ReadConst(base, ir.Imm32(17 + i * 2)));
            // A descriptor: eight dwords at a fixed place.
            for (u32 j = 0; j < 8; ++j) {
                // Table i is read at dwords i * 8 to i * 8 + 7, so table 1 gives dwords 8 to 15.
                loads.push_back(ir.ReadConst(table, ir.Imm32(i * 8 + j)));
            }
            // Constants indexed by user data and by a constant of the root.
            const U32 index = ir.IAdd(ir.IMul(ir.GetUserData(static_cast<ScalarReg>(4)),
                                              ir.Imm32(4u)),
                                      ir.BitwiseAnd(U32{loads[i]}, ir.Imm32(15u)));
            for (u32 j = 0; j < 4; ++j) {
                // With user data 4 at 5 and root dword i at i * 3, the index is 20 + i * 3; for
                // table 1 that is 23, and the loads hit dwords 87 to 90.
                loads.push_back(ir.ReadConst(table, ir.IAdd(index, ir.Imm32(64 + j))));
            }
        }
        t.Finish();
        t.info.ud_words = ud;
        Shader::Optimization::FlattenExtendedUserdataPass(t.program);
    }
};

Chain& TheChain() {
    // Built on first use and shared by both benchmarks, so they measure the same chain and its
    // setup stays outside the timed loops.
    static Chain chain;
    return chain;
}

void RefreshFlatBuf(benchmark::State& state) {
    Chain& chain = TheChain();
    for (auto _ : state) {
        chain.t.info.RefreshFlatBuf();
        benchmark::DoNotOptimize(chain.t.info.flat_buf.data());
    }
}
BENCHMARK(RefreshFlatBuf);

void CppEvaluation(benchmark::State& state) {
    Chain& chain = TheChain();
    std::vector<u32> flat(chain.t.info.flat_buf.size());
    for (auto _ : state) {
        // Constructed inside the loop, so no state of the evaluator carries over from one
        // iteration to the next.
        Evaluator eval{chain.ud};
        for (size_t i = 0; i < chain.loads.size(); ++i) {
            flat[i] = eval.Eval(chain.loads[i]);
        }
        benchmark::DoNotOptimize(flat.data());
    }
}
BENCHMARK(CppEvaluation);

// Keeps each benchmark's time per iteration, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class still prints the usual table; this override only adds the recording.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Runs with the same name overwrite each other, so the last one reported counts.
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    // The keys must match the benchmark function names. A benchmark that did not run, for instance
    // because a filter left it out, reads as 0 here, and the check below then skips the ratio
    // instead of dividing by zero.
    const double walker = reporter.times["RefreshFlatBuf"];
    const double cpp = reporter.times["CppEvaluation"];
    if (walker > 0 && cpp > 0) {
        // Times of 50 and 200, for example, print as 0.250 and 4.0x.
        std::printf("RefreshFlatBuf takes %.3f of the C++ evaluation's time (%.1fx faster)\n",
                    walker / cpp, cpp / walker);
    }
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
