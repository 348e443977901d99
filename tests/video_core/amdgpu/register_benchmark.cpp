// Applies a command buffer of register-write packets to the register file,
// marking dirty blocks, and reports packets per second.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"

namespace {

using namespace AmdGpu;

// A draw's worth of state: context, SH and uconfig writes of a few registers each.
std::vector<u32> BuildRegisterPackets(u32 packets) {
    std::vector<u32> stream;
    for (u32 i = 0; i < packets; ++i) {
        // Lengths cycle through 1 to 8 values. The header count equals the number of values
        // because the offset dword is also part of the body.
        const u32 values = 1 + i % 8;
        const bool context = i % 3 != 0;
        const auto opcode = context ? PM4ItOpcode::SetContextReg : PM4ItOpcode::SetShReg;
        stream.push_back(PM4Header::Type3(opcode, values).raw);
        // Offsets are scattered but bounded per register space: packet 20 is a context write at
        // 740, packet 21 an SH write at 777 % 0x200 = 265.
        stream.push_back((i * 37) % (context ? 0x300 : 0x200));
        for (u32 v = 0; v < values; ++v) {
            stream.push_back(i * 8 + v);
        }
    }
    return stream;
}

// Walks the stream header by header, with NumWords() as the step. The stream must consist of whole
// set-register packets: nothing here checks that a packet ends inside the vector.
u32 ApplyPackets(Regs& regs, RegDirty& dirty, const std::vector<u32>& stream) {
    u32 applied = 0;
    for (std::size_t at = 0; at < stream.size();) {
        const auto* packet = reinterpret_cast<const PM4CmdSetData*>(stream.data() + at);
        const u32 base =
            packet->header.Opcode() == PM4ItOpcode::SetContextReg ? kContextRegBase : kShRegBase;
        WriteRegisters(regs, base + packet->reg_offset, {packet->Values(), packet->NumValues()},
                       &dirty);
        at += packet->header.NumWords();
        ++applied;
    }
    return applied;
}

void BM_ApplyRegisterPackets(benchmark::State& state) {
    const auto packets = static_cast<u32>(state.range(0));
    const std::vector<u32> stream = BuildRegisterPackets(packets);
    // Building the stream and setting the defaults stay outside the timed loop.
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    RegDirty dirty;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ApplyPackets(*regs, dirty, stream));
        // Clearing is part of the measured time; it lets each iteration mark its blocks from a
        // clean state.
        dirty.Clear();
    }
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(packets) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyRegisterPackets)->Arg(256)->Arg(4096);

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain::Main(argc, argv);
}
