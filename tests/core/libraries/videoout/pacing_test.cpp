// Vertical blanks and flips as the present thread paces them. Rates are
// measured loosely: the machines that run this are shared and noisy.

#include <atomic>
#include <chrono>
#include <thread>

#include "shim/quarn_settings.h"
#include "video_out_fixture.h"

namespace VideoOutTest {
namespace {

u64 VblankCount(s32 handle) {
    SceVideoOutVblankStatus status{};
    EXPECT_EQ(sceVideoOutGetVblankStatus(handle, &status), ORBIS_OK);
    return status.count;
}

TEST_F(VideoOutFixture, VblanksRunAtSixtyHertzWhileAFrameLimitOfThirtyHoldsFlipsBack) {
    QuarnSettings::Values& settings = QuarnSettings::Get();
    const s32 saved_limit = settings.fps_limit.load();
    settings.fps_limit = 30;
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);

    // A game that flips as fast as the queue takes them.
    std::atomic<bool> running{true};
    std::jthread game{[&] {
        for (s32 frame = 0; running.load(); ++frame) {
            if (sceVideoOutSubmitFlip(handle, frame % 2, 1, frame) != ORBIS_OK) {
                sceVideoOutWaitVblank(handle);
            }
        }
    }};
    // Let the new limit take effect before measuring.
    sceVideoOutWaitVblank(handle);
    sceVideoOutWaitVblank(handle);
    const u64 vblanks_before = VblankCount(handle);
    const u64 flips_before = Status().count;
    std::this_thread::sleep_for(std::chrono::seconds{2});
    const u64 vblanks = VblankCount(handle) - vblanks_before;
    const u64 flips = Status().count - flips_before;
    running = false;
    game.join();
    settings.fps_limit = saved_limit;

    EXPECT_GE(vblanks, 80u);
    EXPECT_LE(vblanks, 160u);
    EXPECT_GE(flips, 20u);
    EXPECT_LE(flips, 64u);
}

} // namespace
} // namespace VideoOutTest
