// Vertical blanks and flips as the present thread paces them. Rates are
// measured loosely: the machines that run this are shared and noisy.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "core/loader/symbols_resolver.h"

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

// A clock that moves only when the present thread reads or sleeps on it:
// every read costs a little and every sleep wakes late, so each pass runs
// late by a varying amount, the same however loaded the machine is. It keeps
// the time each sleep ended.
class LateWakingClock final : public Common::PacingClock {
public:
    static constexpr std::chrono::nanoseconds kReadCost{7'000};
    static constexpr std::chrono::nanoseconds kOversleep{80'000};

    std::chrono::nanoseconds Now() const override {
        std::scoped_lock lock{mutex};
        now += kReadCost;
        return now;
    }
    void SleepFor(std::chrono::nanoseconds duration) const override {
        {
            std::scoped_lock lock{mutex};
            now += duration + kOversleep;
            wakes.push_back(now);
        }
        woken.notify_all();
    }
    // The first count wake times, or fewer when they take too long to come.
    std::vector<std::chrono::nanoseconds> Wakes(std::size_t count) const {
        std::unique_lock lock{mutex};
        woken.wait_for(lock, std::chrono::seconds{60}, [&] { return wakes.size() >= count; });
        return {wakes.begin(), wakes.begin() + std::min(count, wakes.size())};
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable woken;
    mutable std::chrono::nanoseconds now{std::chrono::seconds{1}};
    mutable std::vector<std::chrono::nanoseconds> wakes;
};

// With a frame limit the present thread waits for flips between vertical
// blanks; the lateness of every wake-up must be made up, not carried on, so
// vertical blank k comes exactly k periods after the first.
TEST_F(VideoOutFixture, VblanksKeepAnExactMeanPeriodWhenEveryPassWakesLate) {
    constexpr std::chrono::nanoseconds kPeriod{16'666'666};
    constexpr std::size_t kVblanks = 300;
    QuarnSettings::Values& settings = QuarnSettings::Get();
    const s32 saved_limit = settings.fps_limit.load();
    // One flip a second: flips queued for later keep the pass from waiting
    // for them in real time.
    settings.fps_limit = 1;
    const LateWakingClock clock;
    // The driver that reads the clock goes first, however the test ends.
    struct Restore {
        s32 limit;
        ~Restore() {
            driver.reset();
            GetServices().pacing_clock = nullptr;
            QuarnSettings::Get().fps_limit = limit;
        }
    } const restore{saved_limit};
    driver.reset();
    Services& services = GetServices();
    services = {};
    services.liverpool = liverpool.get();
    services.presenter = &presenter;
    services.pacing_clock = &clock;
    Core::Loader::SymbolsResolver resolver;
    RegisterLib(&resolver);
    handle = sceVideoOutOpen(0, 0, 0, nullptr);
    ASSERT_EQ(handle, 1);
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    constexpr s32 kQueuedFlips = 16;
    for (s32 flip = 0; flip < kQueuedFlips; ++flip) {
        ASSERT_EQ(sceVideoOutSubmitFlip(handle, flip % 2, 1, flip), ORBIS_OK);
    }

    // Vertical blanks, and the few wake-ups of flips between them.
    const std::vector<std::chrono::nanoseconds> wakes = clock.Wakes(kVblanks + 10);
    ASSERT_GE(wakes.size(), kVblanks + 1);
    // A pass sleeps out the rest of its period and wakes on the grid of
    // periods from the first. A flip that wakes late between vertical blanks
    // may leave the next pass nothing to sleep (its vertical blank is late,
    // and the one after is on time again): with one flip a second that is at
    // most one pass in sixty.
    const std::set<std::chrono::nanoseconds> woken{wakes.begin(), wakes.end()};
    std::size_t on_grid = 0;
    for (std::size_t vblank = 1; vblank <= kVblanks; ++vblank) {
        const std::chrono::nanoseconds due = wakes.front() + static_cast<s64>(vblank) * kPeriod;
        on_grid += woken.contains(due) ? 1 : 0;
    }
    EXPECT_GE(on_grid, kVblanks - kVblanks / 60);
}

} // namespace
} // namespace VideoOutTest
