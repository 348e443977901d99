// The buffer cache behind the command processor on its real command thread:
// end-of-pipe fences deferred behind the readbacks of the event's results.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer_cache_fixture.h"
#include "gpu_gate.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace BufferCacheTest {
namespace {

using LiverpoolTest::High;
using LiverpoolTest::Low;
using LiverpoolTest::PM4ItOpcode;

constexpr u64 kResults = 0x10000;

// A renderer whose readbacks are the buffer cache; at end-of-pipe events it
// reads back the result ranges the test registered.
class ReadbackRasterizer final : public AmdGpu::NullRasterizer {
public:
    ReadbackRasterizer(VideoCore::BufferCache& cache_, Vulkan::Scheduler& scheduler_)
        : cache{cache_}, scheduler{scheduler_} {}

    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {
        draws.fetch_add(1);
    }
    bool ReadBackEopResults() override {
        if (eop_results.empty()) {
            return false;
        }
        const u32 before = cache.ReadbacksInFlight();
        cache.DownloadRangesAsync(eop_results, false, true, false);
        eop_results.clear();
        return cache.ReadbacksInFlight() != before;
    }
    u64 Flush() override {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        return tick;
    }
    void Finish() override {
        scheduler.Finish();
    }
    AmdGpu::ReadbackCache& Readbacks() override {
        return cache;
    }

    // Set on the command thread.
    std::vector<std::pair<u64, u64>> eop_results;
    std::atomic<u32> draws{0};

private:
    VideoCore::BufferCache& cache;
    Vulkan::Scheduler& scheduler;
};

class ReadbackCommandFixture : public BufferCacheFixture {
protected:
    void SetUp() override {
        BufferCacheFixture::SetUp();
        rasterizer = std::make_unique<ReadbackRasterizer>(*cache, *scheduler);
        liverpool = std::make_unique<LiverpoolTest::TestLiverpool>();
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = rasterizer.get(); });
    }
    void TearDown() override {
        liverpool.reset();
        rasterizer.reset();
        BufferCacheFixture::TearDown();
    }
    template <typename F>
    void OnCommandThread(F&& function) {
        liverpool->SendCommand<true>(std::forward<F>(function));
    }
    void Submit(const LiverpoolTest::Stream& dcb) {
        liverpool->SubmitGfx(dcb.ToGuest(), {});
    }

    std::unique_ptr<ReadbackRasterizer> rasterizer;
    std::unique_ptr<LiverpoolTest::TestLiverpool> liverpool;
};

// The end-of-pipe value reaches guest memory only after the readback of the
// event's results has landed; meanwhile a wait on the label's upper half
// passes on the pending value.
TEST_F(ReadbackCommandFixture, EndOfPipeFenceLandsAfterTheReadbackOfItsResults) {
    const u64 results = FreshGuest(kResults);
    const u64 fence = Host::AllocateGuest(8);
    std::memset(Host::BackingPointer(fence), 0, 8);
    constexpr u32 kGpu = 0xDA7ADA7A;
    constexpr u64 kFenceValue = 0x1234567800000009ull;
    Gate gate{*instance};
    OnCommandThread([&] {
        const auto [arena, offset] = cache->ObtainBuffer(results, kResults, true, false);
        runtime->FillBuffer(arena, offset, kResults, kGpu);
        gate.Hold(*scheduler);
        rasterizer->eop_results = {{results, kResults}};
    });

    LiverpoolTest::Stream dcb;
    dcb.Packet(PM4ItOpcode::EventWriteEop,
               {LiverpoolTest::kEopHeaderControl, Low(fence),
                LiverpoolTest::EopSelects(fence, 0, 2), Low(kFenceValue), High(kFenceValue)})
        .Packet(PM4ItOpcode::WaitRegMem,
                {0x13, Low(fence + 4), High(fence + 4), 0x12345678, 0xFFFFFFFF, 10})
        .Packet(PM4ItOpcode::DrawIndexAuto, {3, 2});
    Submit(dcb);
    ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return rasterizer->draws.load() == 1; }));
    EXPECT_EQ(LiverpoolTest::LoadU64(fence), 0u);
    EXPECT_EQ(cache->ReadbacksInFlight(), 1u);
    EXPECT_EQ(cache->DeferredFenceCount(), 1u);
    const std::vector<u8> before = GuestBytes(results, kResults);

    gate.Open();
    ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU64(fence) == kFenceValue; }));
    // The guest's fence store orders nothing for this thread: meet the command thread first.
    OnCommandThread([] {});
    std::vector<u8> expected(kResults);
    for (u64 i = 0; i < kResults; i += 4) {
        std::memcpy(expected.data() + i, &kGpu, 4);
    }
    EXPECT_NE(before, expected);
    EXPECT_EQ(GuestBytes(results, kResults), expected);
    EXPECT_EQ(cache->DeferredFenceCount(), 0u);
}

} // namespace
} // namespace BufferCacheTest
