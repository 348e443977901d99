// A fiber switch against glibc's swapcontext, both as two contexts handing
// control back and forth on one thread.

#include <ucontext.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "core/libraries/fiber/fiber.h"
#include "guest_memory.h"

namespace {

using namespace Libraries::Fiber;

// Times the round trip between two contexts on one thread, once with fibers and once with
// swapcontext. On the fiber side the benchmark loop itself runs inside the Driver fiber, and
// Partner sends control straight back. Both reach each other through g_calls, g_driver and
// g_partner, so BM_FiberSwitch fills these before it runs the driver.
constexpr u64 kStackSize = 64 * 1024;

struct FiberCalls {
    decltype(&sceFiberInitialize) initialize;
    decltype(&sceFiberRun) run;
    decltype(&sceFiberSwitch) switch_to;
    decltype(&sceFiberReturnToThread) return_to_thread;
};

FiberCalls g_calls;
OrbisFiber* g_driver = nullptr;
OrbisFiber* g_partner = nullptr;

// Each benchmark iteration switches to the partner, which switches back.
void Driver(u64 arg, u64) {
    auto& state = *reinterpret_cast<benchmark::State*>(arg);
    for (auto _ : state) {
        g_calls.switch_to(g_partner, 0, nullptr);
    }
    // Ends the g_calls.run call in BM_FiberSwitch, which then goes on to count the items.
    g_calls.return_to_thread(0, nullptr);
}

void Partner(u64, u64) {
    // Every switch back to this fiber resumes inside the loop, so the entry function never
    // returns.
    for (;;) {
        g_calls.switch_to(g_driver, 0, nullptr);
    }
}

OrbisFiber* NewFiber(const char* name, OrbisFiberEntry entry, u64 arg) {
    auto* fiber = reinterpret_cast<OrbisFiber*>(Host::AllocateGuest(sizeof(OrbisFiber), 16));
    void* stack = reinterpret_cast<void*>(Host::AllocateGuest(kStackSize));
    g_calls.initialize(fiber, name, entry, arg, stack, kStackSize, nullptr, 0);
    return fiber;
}

void BM_FiberSwitch(benchmark::State& state) {
    g_calls.initialize = reinterpret_cast<decltype(&sceFiberInitialize)>(
        runtime_fiber_resolve("hVYD7Ou2pCQ#libSceFiber"));
    g_calls.run = reinterpret_cast<decltype(&sceFiberRun)>(
        runtime_fiber_resolve("a0LLrZWac0M#libSceFiber"));
    g_calls.switch_to = reinterpret_cast<decltype(&sceFiberSwitch)>(
        runtime_fiber_resolve("PFT2S-tJ7Uk#libSceFiber"));
    g_calls.return_to_thread = reinterpret_cast<decltype(&sceFiberReturnToThread)>(
        runtime_fiber_resolve("B0ZX2hx9DMw#libSceFiber"));
    Host::MapGuestMemory();
    g_driver = NewFiber("driver", Driver, reinterpret_cast<u64>(&state));
    g_partner = NewFiber("partner", Partner, 0);
    g_calls.run(g_driver, 0, nullptr);
    // An iteration is two switches, there and back.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FiberSwitch);

ucontext_t g_main_context;
ucontext_t g_partner_context;

void UcontextPartner() {
    for (;;) {
        swapcontext(&g_partner_context, &g_main_context);
    }
}

void BM_Swapcontext(benchmark::State& state) {
    std::vector<char> stack(kStackSize);
    // makecontext only alters a context that getcontext has filled in, so this has to come first.
    getcontext(&g_partner_context);
    g_partner_context.uc_stack.ss_sp = stack.data();
    g_partner_context.uc_stack.ss_size = stack.size();
    // No successor is needed because UcontextPartner never returns.
    g_partner_context.uc_link = nullptr;
    makecontext(&g_partner_context, UcontextPartner, 0);
    for (auto _ : state) {
        // The first call enters UcontextPartner at its top; later ones continue after its own
        // swapcontext.
        swapcontext(&g_main_context, &g_partner_context);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_Swapcontext);

} // namespace

int main(int argc, char** argv) {
    // The names must match the registered benchmarks.
    BenchmarkRatio::RatioReporter reporter{"Fiber switch against swapcontext", "BM_FiberSwitch",
                                           "BM_Swapcontext"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
