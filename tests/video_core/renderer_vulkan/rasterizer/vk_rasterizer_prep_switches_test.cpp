// The rasterizer's switches around draw preparation, constant copies,
// readbacks and its five-second reports. They are read once per process: a
// case is a process of its own that sets its switches before the rasterizer
// first reads them.

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "guest_memory.h"
#include "late_constant_copy.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "three_buffer_dispatch.h"
#include "vertex_draw_stream.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_worker.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace PrepSwitches {

using PipelineCacheTest::PlaceShader;
using namespace ThreeBufferDispatch;
using LateConstantCopy::LateCopy;
using LateConstantCopy::MakeCopy;

constexpr u64 kProgramHash = 0x5EED0001;
constexpr u32 kInputWords = 256;

// Dispatches go through the draw pipe, whose packing copies small read-only
// buffers into the constant ring.
class RasterizerPrepSwitchesTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_DRAW_PIPE", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

// The write-fault times, the ring copy statistics and the bind-range trace
// (of buffer bindings and of vertex buffers) each start their window at
// their first event and report it at the first event five seconds later: one
// window serves all three.
TEST_F(RasterizerPrepSwitchesTest, FiveSecondReportsCountTheWindowBeforeThem) {
    // dst, a and a draw's vertices lie in the traced range, b outside it.
    const u64 block = Host::AllocateGuest(0x20000, 0x10000);
    const u64 dst = block;
    const u64 a = block + 0x10000;
    const u64 vertices = a + 0x800;
    const u64 b = Host::AllocateGuest(0x1000, 0x10000);
    ASSERT_TRUE(b >= a + 0x1000 || b + 0x1000 <= dst);
    setenv("QUARN_TRACE_BIND_RANGE", fmt::format("{:x}:{:x}", dst, a + 0x1000).c_str(), 1);
    setenv("QUARN_RING_STATS", "1", 1);
    setenv("QUARN_FAULT_TIMES", "1", 1);

    for (u32 i = 0; i < kInputWords; ++i) {
        Store(a, i, i);
        Store(b, i, 1000 + i);
    }
    const std::array<AmdGpu::Buffer, 3> sharps{BufferSharp(dst, kThreads * 4),
                                               BufferSharp(a, kInputWords * 4),
                                               BufferSharp(b, kInputWords * 4)};
    const u64 cs = PlaceShader(kAddTwoSources, kProgramHash);
    const u64 target = Host::AllocateGuest(
        DrawTest::kTarget * DrawTest::kTarget * sizeof(DrawTest::Texel), 0x10000);
    const LiverpoolTest::Stream draw = VertexDrawStream::IndexedDrawStream(vertices, target);

    // Each round: one draw, one dispatch and one write fault on b's page.
    const auto round = [&] {
        testing::internal::CaptureStdout();
        std::vector<u32> written(kThreads);
        LiverpoolTest::Stream work = draw;
        work.Append(Dispatch(cs, sharps));
        SubmitAndReadOnFence(std::move(work), [&] {
            FetchAsGameRead(dst, kThreads * 4);
            std::memcpy(written.data(), reinterpret_cast<const void*>(dst), kThreads * 4);
        });
        EXPECT_TRUE(rasterizer->OnWriteFault(b, false));
        EXPECT_EQ(written[5], 5u + 1005u) << "the dispatch ran";
        return ::Test::CapturedStdout();
    };

    const std::string first = round();
    EXPECT_TRUE(LinesStartingWith(first, "Write fault times").empty()) << first;
    EXPECT_TRUE(LinesStartingWith(first, "Ring copies").empty()) << first;
    EXPECT_TRUE(LinesStartingWith(first, "Bind trace").empty()) << first;
    EXPECT_TRUE(LinesStartingWith(first, "Vertex trace").empty()) << first;

    // The fault times keep whole seconds: five seconds later is always a
    // later report second.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds{5100});
    const std::string second = round();

    // Both faults were counted (the report follows the second's count).
    const std::vector<std::string> times = LinesStartingWith(second, "Write fault times (5 s):");
    ASSERT_EQ(times.size(), 1u) << second;
    std::smatch counts;
    const std::regex format{
        "Write fault times \\(5 s\\): 2 faults \\(0 GPU-side\\), [0-9.]+ ms; "
        "<20us (\\d+) [0-9.]+ ms, <100us (\\d+) [0-9.]+ ms, <1ms (\\d+) [0-9.]+ ms, "
        "<10ms (\\d+) [0-9.]+ ms, >=10ms (\\d+) [0-9.]+ ms; steps: image readbacks [0-9.]+ ms, "
        "buffers [0-9.]+ ms, images [0-9.]+ ms, extend [0-9.]+ ms, land [0-9.]+ ms"};
    ASSERT_TRUE(std::regex_match(times[0], counts, format)) << times[0];
    u64 bucketed = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
        bucketed += std::stoull(counts[i].str());
    }
    EXPECT_EQ(bucketed, 2u) << times[0];

    // The ring report comes before the second round's copies: the first
    // round's a and b, 1 KiB each, neither repeated in its flush.
    const std::vector<std::string> ring = LinesStartingWith(second, "Ring copies (5 s):");
    ASSERT_EQ(ring.size(), 1u) << second;
    EXPECT_EQ(ring[0], "Ring copies (5 s): 2 copies, 0.0 MB; repeated within a flush: 0, 0.0 MB; "
                       "sizes <=256 0, <=1K 2, <=4K 0, <=16K 0");

    // The written dst (the stage's buffer 2) was bound from guest memory in
    // both rounds; a and b, in the range and out of it, were bound from their
    // copies in the constant ring, which the trace does not count.
    const std::vector<std::string> bound = LinesStartingWith(second, "Bind trace (5 s):");
    ASSERT_EQ(bound.size(), 1u) << second;
    EXPECT_EQ(bound[0], "Bind trace (5 s): 5eed0001/slot2(write)x2");

    // The draw's vertex and pixel programs, once a round; its first vertex
    // buffer (the xs) as the example.
    const std::vector<std::string> drawn = LinesStartingWith(second, "Vertex trace (5 s):");
    ASSERT_EQ(drawn.size(), 1u) << second;
    EXPECT_EQ(drawn[0], fmt::format("Vertex trace (5 s): vs 005c0002 ps 005c0003 x2 (e.g. {:#x} "
                                    "size 32 stride 4)",
                                    vertices));
}

// Sixteen bytes of guest memory holding `first` in their first dword.
u64 GuestSource(u32 first) {
    const u64 address = Host::AllocateGuest(16, 16);
    std::memset(reinterpret_cast<void*>(address), 0, 16);
    std::memcpy(reinterpret_cast<void*>(address), &first, 4);
    return address;
}

class RasterizerPrepAndLateSwitchesTest : public RasterizerPrepSwitchesTest {
protected:
    void SetUp() override {
        setenv("QUARN_PREP_POOL", "0", 1);
        setenv("QUARN_LATE_CONSTANTS", "1", 1);
        setenv("QUARN_LATE_CONSTANTS_DEFER", "0", 1);
        setenv("QUARN_LATE_CONSTANTS_VERIFY", "1", 1);
        // Small GPU writes are read back at each submission, synchronously,
        // in whole 4 KiB granules.
        setenv("QUARN_SYNC_GPU_CONSTANTS", "1", 1);
        setenv("QUARN_ASYNC_READBACK", "0", 1);
        setenv("QUARN_SMALL_READBACK_ALIGN", "0x1000", 1);
        RasterizerPrepSwitchesTest::SetUp();
    }
};

// Without the pool a submission of the draw preparation is allocated for
// itself and freed when released, not handed back to the pool; its draws are
// prepared all the same. Without the deferral a ring copy is checked at the next submission even
// though the draw-pipe thread has not begun its draw; the verification
// compares every checked copy with its source byte for byte and counts what
// the hash check alone would have judged wrongly. A small GPU write is read
// back in the whole granule around it.
TEST_F(RasterizerPrepAndLateSwitchesTest, UnpooledSubmissionsLateCopiesAndWideSmallReadbacks) {
    auto& preparation = *static_cast<DrawPreparation*>(rasterizer->Preparation());
    ASSERT_GT(preparation.Workers(), 0u);
    // Type-3 DRAW_INDEX_AUTO headers with two body dwords.
    constexpr u32 kDrawIndexAuto = 0xC0012D00;
    const std::array<u32, 6> two_draws{kDrawIndexAuto, 3, 0, kDrawIndexAuto, 3, 0};
    std::shared_ptr<PreparedSubmission> submission = preparation.Build(two_draws);
    ASSERT_TRUE(submission);
    EXPECT_EQ(std::get_deleter<void (*)(PreparedSubmission*)>(submission), nullptr)
        << "a pooled submission goes back to the pool when released";
    const auto regs = std::make_unique<AmdGpu::Regs>();
    preparation.Enqueue(0, std::move(submission));
    preparation.BeginSubmission(0, *regs, 0);
    ASSERT_TRUE(preparation.Current());
    EXPECT_EQ(preparation.Current()->draw_count, 2u);
    preparation.EndSubmission();

    ASSERT_TRUE(LateConstantsOn());

    VideoCore::Buffer& buffer = rasterizer->GetBufferCache().Stream();
    ASSERT_TRUE(buffer.IsHostMapped());
    const u64 base = buffer.SizeBytes() - 256;
    u8* const copies = buffer.MappedData() + base;
    const u64 stale = GuestSource(1);
    const u64 overwritten = GuestSource(2);
    const u64 misnoted = GuestSource(3);
    const u64 of_a_later_draw = GuestSource(4);
    LateCopy now[] = {
        MakeCopy(buffer, base + 0, 0, stale, 0),
        MakeCopy(buffer, base + 16, 0, overwritten, 0),
        MakeCopy(buffer, base + 32, 0, misnoted, 0),
    };
    now[2].record.hash ^= 1;
    g_late_due_end.store(100);
    const LateCopy ring = MakeCopy(buffer, base + 48, 101, of_a_later_draw, 0);
    for (const LateCopy& copy : now) {
        ASSERT_TRUE(g_late_now.Push(copy.record));
    }
    ASSERT_TRUE(g_late_ring.Push(ring.record));

    // The stale copy's source changes, the overwritten copy changes in the
    // buffer behind its unchanged source (the hash check misses it), the
    // misnoted copy equals its source under a record hash that does not
    // (a hash change with equal bytes); the later draw's source changes.
    constexpr u32 kChanged = 0xC0FFEE;
    std::memcpy(reinterpret_cast<void*>(stale), &kChanged, 4);
    std::memcpy(copies + 16, &kChanged, 4);
    std::memcpy(reinterpret_cast<void*>(of_a_later_draw), &kChanged, 4);
    const u64 verified = g_late_verified.load();
    const u64 copy_changed = g_late_copy_changed.load();
    const u64 missed = g_late_missed.load();
    const u64 extra = g_late_extra.load();
    scheduler->Flush();

    EXPECT_EQ(g_late_ring.Pending(), 0u);
    EXPECT_EQ(std::memcmp(copies + 48, reinterpret_cast<const void*>(of_a_later_draw), 16), 0)
        << "the later draw's copy is rewritten";
    EXPECT_EQ(std::memcmp(copies, reinterpret_cast<const void*>(stale), 16), 0);
    EXPECT_EQ(g_late_verified.load() - verified, 4u);
    EXPECT_EQ(g_late_copy_changed.load() - copy_changed, 2u);
    EXPECT_EQ(g_late_missed.load() - missed, 1u);
    EXPECT_EQ(g_late_extra.load() - extra, 1u);

    // Two pages the GPU wrote after they reached its copy: guest memory still
    // holds zeros, the GPU's copy 0xAB. A 16-byte write is noted in the first.
    const u64 pages = Host::AllocateGuest(0x2000, 0x1000);
    std::memset(Host::BackingPointer(pages), 0, 0x2000);
    liverpool->SendCommand<true>([&] {
        VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
        const auto [gpu, offset] = buffers.ObtainBuffer(pages, 0x2000, true, false);
        scheduler->Finish();
        ASSERT_TRUE(gpu->IsHostMapped());
        std::memset(gpu->MappedData() + offset, 0xAB, 0x2000);
        gpu->Flush(offset, 0x2000);
        rasterizer->NoteSmallGpuWrite(pages + 0x100, 16);
        rasterizer->SyncSmallGpuWrites();
    });
    const auto guest_word = [&](u64 at) {
        u32 word = 0;
        std::memcpy(&word, Host::BackingPointer(pages + at), 4);
        return word;
    };
    EXPECT_EQ(guest_word(0x100), 0xABABABABu) << "the noted write";
    EXPECT_EQ(guest_word(0x0), 0xABABABABu) << "the granule's start";
    EXPECT_EQ(guest_word(0xFFC), 0xABABABABu) << "the granule's end";
    EXPECT_EQ(guest_word(0x1000), 0u) << "the next granule";
}

} // namespace PrepSwitches
} // namespace Vulkan
