/*
 * Gathers the figures for video out's frame statistics from two places. Compile counters and
 * direct recordings come from process-wide atomics, while device memory and the allocator and
 * compiler reports are passed on to the renderer's own sources. Those may be absent, so the
 * forwarding methods check the pointer first. Reading leaves the counters alone, whereas taking
 * starts a new interval, so two takers would split the counts between them.
 */
#include "shim/quarn_diagnostics.h"

#include "shim/quarn_profiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

namespace QuarnDiagnostics {

namespace {

// Reads every counter, or takes it (reads and sets to 0): the per-kind ones
// are always only read, since the stall lines take differences of them.
Libraries::VideoOut::CompileCounters CompileCounters(bool take) {
    // The exchange reads and clears in one step, so an increment from another thread lands in this
    // interval or the next and is not lost. Relaxed order is enough for plain counts, but the
    // counters are read one by one and do not form a snapshot of a single moment.
    const auto get = [take](auto& counter) -> u64 {
        return take ? counter.exchange(0, std::memory_order_relaxed)
                    : counter.load(std::memory_order_relaxed);
    };
    Libraries::VideoOut::CompileCounters counters;
    counters.compiles = get(Vulkan::g_quarn_compiles);
    counters.compile_ns = get(Vulkan::g_quarn_compile_ns);
    counters.capture_ns = get(Vulkan::g_quarn_capture_ns);
    counters.async_ns = get(Vulkan::g_quarn_async_ns);
    counters.compile_wait_ns = get(Vulkan::g_quarn_compile_wait_ns);
    counters.snapshot_ns = get(Vulkan::g_quarn_snapshot_ns);
    counters.guest_wait_ns = get(Vulkan::g_quarn_guest_wait_ns);
    counters.pending_draws = get(Vulkan::g_quarn_pending_draws);
    for (std::size_t kind = 0; kind < Vulkan::kNumCompileKinds; ++kind) {
        counters.kind_count[kind] =
            Vulkan::g_quarn_compile_kind_count[kind].load(std::memory_order_relaxed);
        counters.kind_ns[kind] = Vulkan::g_quarn_compile_kind_ns[kind].load(std::memory_order_relaxed);
    }
    return counters;
}

} // namespace

Libraries::VideoOut::CompileCounters FrameSources::ReadCompileCounters() {
    return CompileCounters(false);
}

Libraries::VideoOut::CompileCounters FrameSources::TakeCompileCounters() {
    return CompileCounters(true);
}

u64 FrameSources::TakeDirectRecordings() {
    return Vulkan::Scheduler::direct_recordings.exchange(0, std::memory_order_relaxed);
}

// Without a renderer both outputs are still set to 0, so a caller that ignores the result does not
// read uninitialized values.
bool FrameSources::DeviceMemory(u64& used_bytes, u64& budget_bytes) {
    if (renderer == nullptr) {
        used_bytes = budget_bytes = 0;
        return false;
    }
    return renderer->DeviceMemory(used_bytes, budget_bytes);
}

void FrameSources::ReportAllocatorMemory() {
    if (renderer != nullptr) {
        renderer->ReportAllocatorMemory();
    }
}

void FrameSources::ReportCompilerStats() {
    if (renderer != nullptr) {
        renderer->ReportCompilerStats();
    }
}

void FrameSources::ReportWaits() {
    Vulkan::WaitDiagnostics::Report();
}

void FrameSources::NoteStall(double milliseconds) {
    QuarnProfiler::NoteStall(milliseconds);
}

// Built at the first call; its renderer stays null until SetRenderer is called.
FrameSources& ProcessFrameSources() {
    static FrameSources sources;
    return sources;
}

} // namespace QuarnDiagnostics
