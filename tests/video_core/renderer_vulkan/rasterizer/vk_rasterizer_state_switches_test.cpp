// The rasterizer's switches that change only which commands its dispatches
// record. They are read once per process: each case is a process of its own
// that sets its switches before its rasterizer is made. The Vulkan commands
// are counted on their way into the driver: the default dispatcher's entry
// points are wrapped by counters that pass every call on.

#include <array>
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "three_buffer_dispatch.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace StateSwitches {

using LiverpoolTest::Stream;
using PipelineCacheTest::PlaceShader;
using ThreeBufferDispatch::Dispatch;
using ThreeBufferDispatch::kAddTwoSources;

std::atomic<u32> g_full_barriers{0};
std::atomic<u32> g_compute_binds{0};
PFN_vkCmdPipelineBarrier2 g_next_barrier = nullptr;
PFN_vkCmdBindPipeline g_next_bind = nullptr;

constexpr VkAccessFlags2 kAnyMemoryAccess =
    VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// A barrier over all memory and all commands, and nothing else.
bool IsFullBarrier(const VkDependencyInfo& info) {
    if (info.dependencyFlags != 0 || info.memoryBarrierCount != 1 ||
        info.bufferMemoryBarrierCount != 0 || info.imageMemoryBarrierCount != 0) {
        return false;
    }
    const VkMemoryBarrier2& barrier = info.pMemoryBarriers[0];
    return barrier.srcStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
           barrier.dstStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
           barrier.srcAccessMask == kAnyMemoryAccess && barrier.dstAccessMask == kAnyMemoryAccess;
}

VKAPI_ATTR void VKAPI_CALL CountingBarrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    if (IsFullBarrier(*info)) {
        g_full_barriers.fetch_add(1, std::memory_order_relaxed);
    }
    g_next_barrier(cmdbuf, info);
}

VKAPI_ATTR void VKAPI_CALL CountingBind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                        VkPipeline pipeline) {
    if (point == VK_PIPELINE_BIND_POINT_COMPUTE) {
        g_compute_binds.fetch_add(1, std::memory_order_relaxed);
    }
    g_next_bind(cmdbuf, point, pipeline);
}

class RasterizerStateSwitchesTest : public RasterizerTest {
protected:
    void SetUp() override {}
    // Makes the rasterizer with the switches set so far and puts the
    // counters in front of the driver's entry points.
    void Start() {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_next_barrier = dispatcher.vkCmdPipelineBarrier2;
        g_next_bind = dispatcher.vkCmdBindPipeline;
        dispatcher.vkCmdPipelineBarrier2 = CountingBarrier;
        dispatcher.vkCmdBindPipeline = CountingBind;
    }
    void TearDown() override {
        RasterizerTest::TearDown();
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        dispatcher.vkCmdPipelineBarrier2 = g_next_barrier;
        dispatcher.vkCmdBindPipeline = g_next_bind;
    }

    // Dispatches of one program, one after the other in a submission, on
    // buffers of their own (no hazard between them).
    struct Dispatches {
        u32 compute_binds = 0;
        u32 full_barriers = 0;
        std::array<u32, ThreeBufferDispatch::kThreads> last_sums{};
    };
    Dispatches DispatchOnOwnBuffers(u32 count) {
        constexpr u32 kBytes = ThreeBufferDispatch::kThreads * 4;
        const u64 adder = PlaceShader(kAddTwoSources, 0x5A7E);
        Stream stream;
        u64 last = 0;
        for (u32 k = 0; k < count; ++k) {
            last = Host::AllocateGuest(0x1000, 0x10000);
            for (u32 i = 0; i < ThreeBufferDispatch::kThreads; ++i) {
                reinterpret_cast<u32*>(last + kBytes)[i] = i;
                reinterpret_cast<u32*>(last + 2 * kBytes)[i] = 1000 * k;
            }
            stream.Append(Dispatch(adder, {BufferSharp(last, kBytes),
                                           BufferSharp(last + kBytes, kBytes),
                                           BufferSharp(last + 2 * kBytes, kBytes)}));
        }
        // The first submission uploads the buffers; the second finds them
        // resident, so that nothing is recorded between its dispatches.
        SubmitAndReadOnFence(stream, [] {});
        const u32 binds_before = g_compute_binds.load();
        const u32 barriers_before = g_full_barriers.load();
        Dispatches result;
        SubmitAndReadOnFence(std::move(stream), [&] {
            FetchAsGameRead(last, kBytes);
            std::memcpy(result.last_sums.data(), reinterpret_cast<const void*>(last), kBytes);
        });
        result.compute_binds = g_compute_binds.load() - binds_before;
        result.full_barriers = g_full_barriers.load() - barriers_before;
        return result;
    }
};

// Every dispatch is surrounded by two full memory barriers, and a dispatch
// binds its pipeline even when the previous dispatch left it bound. Both
// dispatches still compute their sums.
TEST_F(RasterizerStateSwitchesTest, DispatchesRecordFullBarriersAndBindTheirPipelineEachTime) {
    setenv("QUARN_FULL_BARRIERS", "1", 1);
    setenv("QUARN_SKIP_COMPUTE_REBIND", "0", 1);
    // Where the rebind is skipped at all: dispatches recorded directly, on
    // a scheduler without a recorder thread and without the draw pipe.
    setenv("QUARN_DRAW_PIPE", "0", 1);
    setenv("QUARN_VK_RECORD_THREAD", "0", 1);
    Start();

    const Dispatches three = DispatchOnOwnBuffers(3);
    EXPECT_EQ(three.last_sums[7], 2007u);
    EXPECT_EQ(three.full_barriers, 6u);
    EXPECT_EQ(three.compute_binds, 3u);
}

} // namespace StateSwitches
} // namespace Vulkan
