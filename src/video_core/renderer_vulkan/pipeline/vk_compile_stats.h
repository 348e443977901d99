#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

// Process-wide compile statistics, only ever added to; the frame statistics
// read them.
namespace Vulkan {

// Kinds of build: compute shaders, compute variants (permutations other than
// 0), graphics shaders, graphics variants, compute and graphics pipelines.
enum class CompileKind : u32 {
    ComputeShader = 0,
    ComputeVariant = 1,
    GraphicsShader = 2,
    GraphicsVariant = 3,
    ComputePipeline = 4,
    GraphicsPipeline = 5,
};
inline constexpr std::size_t kNumCompileKinds = 6;

extern std::atomic<u64> g_quarn_compile_ns;
extern std::atomic<u64> g_quarn_compiles;
extern std::array<std::atomic<u64>, kNumCompileKinds> g_quarn_compile_kind_ns;
extern std::array<std::atomic<u32>, kNumCompileKinds> g_quarn_compile_kind_count;
// Time spent copying the inputs of asynchronous shader and graphics jobs.
extern std::atomic<u64> g_quarn_snapshot_ns;
// Time QueueShader waited for captures, time inside capture jobs, and time
// inside shader compile and graphics build jobs.
extern std::atomic<u64> g_quarn_guest_wait_ns;
extern std::atomic<u64> g_quarn_capture_ns;
extern std::atomic<u64> g_quarn_async_ns;
// Time it waited for shader jobs of the workers.
extern std::atomic<u64> g_quarn_compile_wait_ns;
// Draws skipped while their pipeline or program was not ready.
extern std::atomic<u64> g_quarn_pending_draws;

// Adds one synchronous build of the kind.
void CountCompile(CompileKind kind, u64 nanoseconds);

} // namespace Vulkan
