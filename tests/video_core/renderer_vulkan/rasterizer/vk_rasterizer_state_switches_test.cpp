// The rasterizer's switches that change which commands its dispatches and
// draws record and which buffer ranges it tracks for barriers. They are read
// once per process: each case is a process of its own that sets its switches
// before its rasterizer is made. The Vulkan commands are counted on their way
// into the driver: the default dispatcher's entry points are wrapped by
// counters that pass every call on.

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "three_buffer_dispatch.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace StateSwitches {

using LiverpoolTest::Stream;
using PipelineCacheTest::PlaceShader;
using ThreeBufferDispatch::Dispatch;
using ThreeBufferDispatch::kAddTwoSources;

// Thread i stores dword 0 of record i (V# in s[4:7], strided) into dword i of
// dst (V# in s[0:3]): it reaches 4 bytes of each record.
const char* const kFirstDwordOfRecords = R"(
buffer_load_dword v1, v0, s[4:7], 0 idxen
v_lshlrev_b32 v2, 2, v0
s_waitcnt vmcnt(0)
buffer_store_dword v1, v2, s[0:3], 0 offen
s_endpgm
)";
constexpr u32 kRecordStride = 48;
// Bit of the host's optimisation mask: the runtime tracks reads as bound, not
// widened to whole pages.
constexpr u64 kNoReadWidening = 1ULL << 11;

std::atomic<u32> g_full_barriers{0};
std::atomic<u32> g_compute_binds{0};
std::atomic<u32> g_graphics_binds{0};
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
    } else if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        g_graphics_binds.fetch_add(1, std::memory_order_relaxed);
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

    // The lengths of the byte runs of the buffer from `begin` to `end` that
    // the runtime tracks as accessed since its last barrier flush.
    std::vector<u64> TrackedLengths(const VideoCore::Buffer* buffer, u64 begin, u64 end) const {
        std::vector<u64> lengths;
        u64 run = 0;
        for (u64 byte = begin; byte <= end; ++byte) {
            if (byte < end && runtime->IsBufferAccessed(buffer, byte, 1, true)) {
                ++run;
            } else if (run != 0) {
                lengths.push_back(run);
                run = 0;
            }
        }
        return lengths;
    }
};

// Every dispatch is surrounded by two full memory barriers, and a dispatch
// binds its pipeline even when the previous dispatch left it bound; the
// dispatches still compute their sums. A strided read is tracked in full;
// static data in granules of the chosen size. A draw with a squaring pipeline
// is not repeated on it.
TEST_F(RasterizerStateSwitchesTest, DispatchesAndDrawsRecordAndTrackAsTheirSwitchesSay) {
    setenv("QUARN_FULL_BARRIERS", "1", 1);
    setenv("QUARN_SKIP_COMPUTE_REBIND", "0", 1);
    setenv("QUARN_EXACT_STRIDED_RANGES", "0", 1);
    setenv("QUARN_STATIC_TRACK_KB", "8", 1);
    setenv("QUARN_SQUARE_PASS", "0", 1);
    // Where the rebind is skipped at all: dispatches recorded directly, on
    // a scheduler without a recorder thread and without the draw pipe.
    setenv("QUARN_DRAW_PIPE", "0", 1);
    setenv("QUARN_VK_RECORD_THREAD", "0", 1);
    Start();

    const Dispatches three = DispatchOnOwnBuffers(3);
    EXPECT_EQ(three.last_sums[7], 2007u);
    EXPECT_EQ(three.full_barriers, 6u);
    EXPECT_EQ(three.compute_binds, 3u);

    // A strided read is tracked over all its records, the bytes its shader
    // cannot reach included (reads tracked as bound, the page widening off).
    runtime_disabled_optimizations = kNoReadWidening;
    constexpr u32 kRecords = ThreeBufferDispatch::kThreads;
    const u64 memory = Host::AllocateGuest(0x1000, 0x10000);
    const u64 records = memory + 0x1000;
    // Its output lies in a 64 KiB window of its own: data next to GPU writes
    // is not static.
    const u64 dst = Host::AllocateGuest(0x1000, 0x10000);
    const Stream reader = Dispatch(PlaceShader(kFirstDwordOfRecords, 0x5A7F),
                                   {BufferSharp(dst, kRecords * 4),
                                    BufferSharp(records, kRecords, kRecordStride),
                                    BufferSharp(dst, kRecords * 4)});
    SubmitAndReadOnFence(reader, [] {});
    // The stream buffer the dispatch copied the records into.
    const VideoCore::Buffer* buffer =
        rasterizer->GetBufferCache()
            .ObtainBuffer(records, kRecords * kRecordStride, false, false)
            .first;
    // The dispatch's copy is the one tracked range in the buffer's first
    // 64 KiB: all 64 records, where the shader reaches 63 records and 4 bytes.
    const std::vector<u64> lengths = TrackedLengths(buffer, 0, 0x10000);
    EXPECT_EQ(lengths, std::vector<u64>{kRecords * kRecordStride});

    // Read in a third submission, the records are static data: bound from
    // the buffer cache's arena and tracked in whole granules of 8 KiB.
    for (u32 submission = 2; submission <= 3; ++submission) {
        scheduler->Flush();
        SubmitAndReadOnFence(reader, [] {});
    }
    const auto [arena, offset] = rasterizer->GetBufferCache().ObtainBuffer(
        records, kRecords * kRecordStride, false, false);
    ASSERT_NE(arena, buffer);
    constexpr u64 kGranule = 8 * 1024;
    const u64 granule_start = offset / kGranule * kGranule;
    EXPECT_EQ(TrackedLengths(arena, granule_start - 0x100, granule_start + kGranule + 0x100),
              std::vector<u64>{kGranule});
    runtime_disabled_optimizations = 0;

    // A draw that blends with a scaled MIN (source times source colour,
    // destination times destination colour) into an 8-bit unorm target has a
    // squaring pipeline; with the squaring pass off only the draw's own
    // pipeline is bound.
    Stream draw = PipelineCacheTest::DrawStream(
        PlaceShader(PipelineCacheTest::kCoveringVertexShader, 0x5A70),
        PlaceShader(PipelineCacheTest::kPixelShader, 0x5A71), AmdGpu::Image{});
    // Its closing automatic draw follows the target and the blend.
    draw.dwords.resize(draw.dwords.size() - 7);
    draw.Packet(AmdGpu::PM4ItOpcode::SetContextReg, {0x31C, 10u << 2});
    constexpr u32 kScaledMin = 2u | (2u << 5) | (8u << 8) | (1u << 30);
    draw.Packet(AmdGpu::PM4ItOpcode::SetContextReg, {0x1E0, kScaledMin});
    PipelineCacheTest::AppendBuilt(draw, 7, [](u32* b, u32 n) {
        return Libraries::GnmDriver::sceGnmDrawIndexAuto(b, n, 6, 0);
    });
    const u32 graphics_binds = g_graphics_binds.load();
    SubmitAndReadOnFence(std::move(draw), [] {});
    EXPECT_EQ(g_graphics_binds.load() - graphics_binds, 1u);
}

} // namespace StateSwitches
} // namespace Vulkan
