// The display driver's flip switch, read once per process, at the first flip
// the command processor prepares.

#include <atomic>
#include <cstdlib>

#include "video_core/amdgpu/null_renderer.h"
#include "video_out_fixture.h"

namespace VideoOutTest {
namespace {

// A renderer with a draw pipe (while the test says so) and readbacks in
// flight, counting what is put behind them; in-order work still runs at once.
class InFlightRasterizer final : public AmdGpu::NullRasterizer {
public:
    class CountingReadbacks final : public AmdGpu::NullReadbacks {
    public:
        u32 ReadbacksInFlight() const override {
            return 1;
        }
        bool DeferUntilLastReadback(Common::UniqueFunction<void>&, VAddr, u64, u32) override {
            deferred.fetch_add(1);
            return false;
        }
        std::atomic<u32> deferred{0};
    };

    bool UseDrawPipe() const override {
        return draw_pipe.load();
    }
    bool RunInOrder(AmdGpu::InOrderHandler handler, const void* payload, u32 bytes,
                    u64 mask) override {
        in_order.fetch_add(1);
        return NullRasterizer::RunInOrder(handler, payload, bytes, mask);
    }
    AmdGpu::ReadbackCache& Readbacks() override {
        return in_flight;
    }

    std::atomic<bool> draw_pipe{true};
    std::atomic<u32> in_order{0};
    CountingReadbacks in_flight;
};

class DeferFlipsOffFixture : public VideoOutFixture {
protected:
    void SetUp() override {
        setenv("QUARN_DEFER_FLIPS", "0", 1);
        VideoOutFixture::SetUp();
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = &rasterizer; });
    }
    void TearDown() override {
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        VideoOutFixture::TearDown();
        unsetenv("QUARN_DEFER_FLIPS");
    }

    InFlightRasterizer rasterizer;
};

// Neither behind the draw pipe nor behind the readbacks in flight: each
// prepared flip is queued for the present thread at once.
TEST_F(DeferFlipsOffFixture, PreparedFlipsAreQueuedAtOnce) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 1), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(1));
    rasterizer.draw_pipe.store(false);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 2), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(2));
    EXPECT_EQ(rasterizer.in_order.load(), 0u);
    EXPECT_EQ(rasterizer.in_flight.deferred.load(), 0u);
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return presenter.presented.load() == 2; }));
}

} // namespace
} // namespace VideoOutTest
