// The present thread: vertical blanks at a steady rate, and flips at them or,
// with a frame limit, between them as soon as each is due.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/emulator_settings.h"
#include "common/thread.h"
#include "core/libraries/videoout/driver.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The variable is read once, at the first call. Only its first character is tested for '0', and
// text other than "drain" gives 2, the same as leaving it unset.
constexpr s64 kNsPerSecond = 1'000'000'000;
constexpr s64 kMovieVblankNs = 16'666'666;
// Below this period (or frame time) vertical blanks are slowed for movies.
constexpr s64 kMoviePacingBelowNs = 16'166'666;
// A movie counts as playing until this long has passed without a new frame, so a short hitch in
// decoding does not end movie pacing.
constexpr auto kMovieFrameRecent = std::chrono::milliseconds{300};
constexpr u32 kFastVblankHz = 480;
constexpr u32 kMaxReliefMessages = 20;

// Display-queue relief: 0 off, 1 "drain", 2 skip a slot and pace flips early.
u32 DisplayQueueRelief() {
    static const u32 mode = [] {
        const char* value = std::getenv("QUARN_DISPLAY_QUEUE");
        if (value == nullptr) {
            return 2u;
        }
        if (value[0] == '0') {
            return 0u;
        }
        return std::strcmp(value, "drain") == 0 ? 1u : 2u;
    }();
    return mode;
}

// Without the environment variable, a setting of 0 or less, or of 120 or more, becomes 120, so
// only the environment path can give 0, which means no limit. A setting of 60 stays 60.
u32 CurrentFrameLimit() {
    static const bool from_environment = std::getenv("QUARN_FPS_LIMIT") != nullptr;
    if (from_environment) {
        return EmulatorSettingsImpl::GetFrameLimit(Frontend::QuarnDisplayRefreshHz);
    }
    const s32 setting = QuarnSettings::Get().fps_limit.load();
    return setting <= 0 || setting >= 120 ? 120u : static_cast<u32>(setting);
}

// Gives nanoseconds per frame, 16,666,666 for a limit of 60. 0 stays 0 to mean no limit, which
// also avoids a division by zero.
s64 FrameTimeFor(u32 limit) {
    return limit == 0 ? 0 : kNsPerSecond / limit;
}

} // namespace

// The pacing state of one present thread.
class PresentPacer {
public:
    // base_period is computed from vblank_hz, so vblank_hz must stay declared before it and must
    // not be 0. At 480 Hz the period is 2,083,333 ns.
    PresentPacer(VideoOutDriver& driver_, std::stop_token stop_)
        : driver{driver_}, stop{stop_},
          clock{driver_.services.pacing_clock != nullptr ? *driver_.services.pacing_clock
                                                          : Common::SteadyPacingClock()},
          vblank_hz{EmulatorSettingsImpl::GetVblankFrequency()},
          base_period{kNsPerSecond / vblank_hz} {}

    // The limit and period are set before the loop so that the first Pass announces and re-arms
    // only when something differs from these starting values.
    void Run() {
        Common::SetCurrentThreadName("Ferrule:PresentThread");
        Common::SetCurrentThreadRealtime(nanoseconds{base_period});
        timer = std::make_unique<Common::AccurateTimer>(nanoseconds{base_period}, clock);
        limit = CurrentFrameLimit();
        frame_time = FrameTimeFor(limit);
        const Clock::time_point now = Now();
        next_flip = now;
        std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", vblank_hz, limit);
        std::fflush(stdout);
        waited_at_window_start = WaitedFlips();
        window_start = hold_off = movie_clock = now;
        period = base_period;
        while (!stop.stop_requested()) {
            Pass();
        }
    }

private:
    Clock::time_point Now() const {
        return Clock::time_point{clock.Now()};
    }
    void SleepUntil(Clock::time_point when) const {
        const nanoseconds left = when - Now();
        if (left.count() > 0) {
            clock.SleepFor(left);
        }
    }
    bool LimitOn() const {
        return limit != 0;
    }
    // True only in relief mode 2 while the vertical blanks follow the display instead of the base
    // rate.
    bool ReliefPacesEarly() const {
        return DisplayQueueRelief() == 2 && period != base_period;
    }
    // A running total, so users keep an earlier reading and subtract it to get the count for a
    // window.
    u32 WaitedFlips() const {
        return static_cast<u32>(driver.presenter.SlowFrameWaits() +
                                driver.presenter.SlowAcquireWaits());
    }

    void Pass();
    bool UpdateLimit();
    s64 WantedPeriod() const;
    void Rearm(s64 wanted);
    bool MovieSkipsPass(Clock::time_point t, bool& movie_vblank);
    void LeaveMovieMode();
    void RelieveDisplayQueue(Clock::time_point t, bool movie_vblank);
    void FlipAtVblank(Clock::time_point t, bool movie_vblank);
    void FlipsBetweenVblanks(Clock::time_point deadline);
    Clock::time_point NextFlipAfter(Clock::time_point now) const;

    VideoOutDriver& driver;
    std::stop_token stop;
    const Common::PacingClock& clock;
    const u32 vblank_hz;
    const s64 base_period;
    std::unique_ptr<Common::AccurateTimer> timer;
    u32 limit = 0;
    // 0 without a limit. While the blanks follow the display this holds the display's period, not
    // the limit's frame time.
    s64 frame_time = 0;
    s64 period = 0;
    // The earliest time the next flip may happen when a limit is on.
    Clock::time_point next_flip;
    bool movie_mode = false;
    // When the next movie vertical blank is due.
    Clock::time_point movie_clock;
    Clock::time_point window_start;
    u32 flips_in_window = 0;
    u32 waited_at_window_start = 0;
    Clock::time_point hold_off;
    u32 relief_messages = 0;
};

// Settings are taken up before the timer starts, so one pass runs with a single period. Each way
// out calls the timer's End to match its Start.
void PresentPacer::Pass() {
    const bool rearm = UpdateLimit();
    const s64 wanted = WantedPeriod();
    if (rearm || wanted != period) {
        Rearm(wanted);
    }
    // The threshold lies 0.5 ms under a 60 Hz period. Blanks at 60 Hz with a limit of 60 need no
    // movie pacing, while a limit of 120 (8,333,333 ns) does.
    const bool movie_pacing =
        period < kMoviePacingBelowNs || (LimitOn() && frame_time < kMoviePacingBelowNs);
    // The vertical blanks keep to the timer's schedule: the pass ends at the
    // deadline it gives, so a late wake-up is made up by the next pass
    // instead of pushing every later vertical blank back.
    timer->Start();
    const Clock::time_point t = Now();
    const Clock::time_point deadline{timer->Deadline()};
    bool movie_vblank = false;
    if (movie_pacing) {
        if (MovieSkipsPass(t, movie_vblank)) {
            timer->End();
            return;
        }
    } else {
        LeaveMovieMode();
    }
    RelieveDisplayQueue(t, movie_vblank);
    // The flip comes first, so FlipAtVblank tests the blank count as it stands before
    // VerticalBlank runs.
    FlipAtVblank(t, movie_vblank);
    driver.VerticalBlank();

    // A flip rate other than 0 ties flips to every rate + 1-th blank, so flips between blanks
    // would break that interval.
    if (!LimitOn() || movie_vblank || driver.main_port.flip_rate.load() != 0) {
        timer->End();
        return;
    }
    FlipsBetweenVblanks(deadline);
    // The next pass's Start sleeps out what is left of the period.
    timer->End();
}

// Returning true makes Pass call Rearm even if the period stays the same, and resetting next_flip
// frees the next frame from the old limit's schedule.
bool PresentPacer::UpdateLimit() {
    const u32 current = CurrentFrameLimit();
    if (current == limit) {
        return false;
    }
    limit = current;
    frame_time = FrameTimeFor(limit);
    next_flip = Now();
    std::printf("VideoOut: frame limit %u FPS\n", limit);
    std::fflush(stdout);
    return true;
}

s64 PresentPacer::WantedPeriod() const {
    if (vblank_hz != kFastVblankHz || !QuarnSettings::Get().vsync.load()) {
        return base_period;
    }
    const double rate = Frontend::QuarnDisplayRefreshRate();
    // The half hertz of slack lets a 59.94 Hz display match a limit of 60, giving 16,683,350 ns. A
    // 144 Hz display, or a 120 Hz one under a limit of 60, keeps the base period.
    if (rate > 29.5 && rate < 120.5 && (limit == 0 || rate <= limit + 0.5)) {
        return static_cast<s64>(static_cast<double>(kNsPerSecond) / rate);
    }
    return base_period;
}

// Following the display makes one frame last one blank. Going back to the base period must restore
// frame_time from the limit, or the display's pace would remain.
void PresentPacer::Rearm(s64 wanted) {
    timer = std::make_unique<Common::AccurateTimer>(nanoseconds{wanted}, clock);
    const char* label = "follows the display with VSync";
    if (wanted == base_period) {
        frame_time = FrameTimeFor(limit);
        label = "fast";
    } else {
        frame_time = wanted;
    }
    next_flip = Now();
    period = wanted;
    std::printf("VideoOut: vblank %.2f Hz (%s)\n",
                static_cast<double>(kNsPerSecond) / static_cast<double>(wanted), label);
    std::fflush(stdout);
}

// Returns true when this pass should produce no blank at all. The movie frame time must come from
// the same clock as t, and 0 means no movie frame yet.
bool PresentPacer::MovieSkipsPass(Clock::time_point t, bool& movie_vblank) {
    const s64 last_frame_ns =
        driver.services.last_movie_frame_ns != nullptr ? driver.services.last_movie_frame_ns() : 0;
    const auto since_frame = t.time_since_epoch() - nanoseconds{last_frame_ns};
    const bool playing = last_frame_ns != 0 && since_frame < kMovieFrameRecent;
    if (!playing) {
        LeaveMovieMode();
        return false;
    }
    if (!movie_mode) {
        movie_mode = true;
        std::printf("VideoOut: %s\n", "movie playing, 60 Hz vblank");
        std::fflush(stdout);
    }
    // Half a period of tolerance picks the pass nearest the due time. At 480 Hz eight passes last
    // 16,666,664 ns, 2 ns short of a movie blank, and would otherwise be skipped.
    if (t + nanoseconds{period / 2} < movie_clock) {
        return true;
    }
    movie_vblank = true;
    // Stepping from the due time instead of t avoids drift. The lower bound limits the backlog, so
    // a long gap is not answered with a blank for each missed interval.
    movie_clock = std::max(movie_clock + nanoseconds{kMovieVblankNs}, t - nanoseconds{kMovieVblankNs});
    return false;
}

void PresentPacer::LeaveMovieMode() {
    if (movie_mode) {
        movie_mode = false;
        std::printf("VideoOut: %s\n", "movie ended");
        std::fflush(stdout);
    }
}

void PresentPacer::RelieveDisplayQueue(Clock::time_point t, bool movie_vblank) {
    if (t - window_start < std::chrono::seconds{1}) {
        return;
    }
    const u32 waited = WaitedFlips();
    const u32 waited_in_window = waited - waited_at_window_start;
    // Acts when at least one flip in four waited: 60 flips with 15 waits qualify, with 14 they do
    // not. Ten flips are required so that a few slow ones cannot decide it.
    if (DisplayQueueRelief() != 0 && period != base_period && !movie_vblank &&
        flips_in_window >= 10 && QuarnSettings::Get().frames_queued.load() == 1 &&
        !(hold_off > t) && flips_in_window <= 4 * waited_in_window) {
        // Moving next_flip a full period past t holds back limited flips in this pass too, which
        // gives the queue time to empty. The two-second hold-off keeps slots from being skipped in
        // every window.
        next_flip = std::max(next_flip, t) + nanoseconds{period};
        hold_off = t + std::chrono::seconds{2};
        if (relief_messages < kMaxReliefMessages) {
            ++relief_messages;
            std::printf("VideoOut: display queue full (%u of %u flips waited), one flip slot "
                        "skipped to drain it (QUARN_DISPLAY_QUEUE=0: off)\n",
                        waited_in_window, flips_in_window);
            std::fflush(stdout);
        }
    }
    window_start = t;
    flips_in_window = 0;
    waited_at_window_start = waited;
}

Clock::time_point PresentPacer::NextFlipAfter(Clock::time_point now) const {
    const nanoseconds frame{frame_time};
    // Lateness is carried over by one frame at most. With 16 ms frames and next_flip at 100, a
    // flip at 103 gives 116, and one at 150 gives 134, already due. Early pacing gives 162 there,
    // so late flips are not bunched.
    const Clock::time_point candidate = ReliefPacesEarly() ? now + frame - frame / 4 : now - frame;
    return std::max(next_flip + frame, candidate);
}

void PresentPacer::FlipAtVblank(Clock::time_point t, bool movie_vblank) {
    VideoOutPort& port = driver.main_port;
    u64 vblank_count = 0;
    {
        std::scoped_lock lock{port.label_mutex};
        vblank_count = port.vblank_status.count;
    }
    // Rate 0 gives divisor 1, a flip at any blank; rate 1 gives 2, so only even counts pass.
    const u64 divisor = static_cast<u64>(port.flip_rate.load()) + 1;
    if (!(!LimitOn() || movie_vblank || t >= next_flip) || vblank_count % divisor != 0) {
        return;
    }
    if (const auto request = driver.TakeRequest()) {
        if (LimitOn()) {
            ++flips_in_window;
            // Scheduled from t before Flip runs, so the time spent in Flip does not shift the next
            // slot.
            next_flip = NextFlipAfter(t);
        }
        driver.Flip(*request);
        return;
    }
    if (timer->AccumulatedWait().count() < 0 && !port.is_open.load()) {
        driver.DrawBlankFrame();
    }
}

void PresentPacer::FlipsBetweenVblanks(Clock::time_point deadline) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{driver.request_mutex};
            // Ends at a request, a stop or the deadline; without a request the pass is over. The
            // lock is released before any sleep, so submitters are not held up.
            if (!driver.request_cv.wait_for(lock, stop, deadline - Now(),
                                            [this] { return !driver.requests.empty(); })) {
                return;
            }
        }
        if (Now() < next_flip) {
            // The request has not been taken yet, so it stays queued for the next pass.
            if (next_flip >= deadline) {
                return;
            }
            SleepUntil(next_flip);
        }
        // Taken only once it is due. If the queue has emptied meanwhile, the loop waits again.
        const auto request = driver.TakeRequest();
        if (!request) {
            continue;
        }
        next_flip = NextFlipAfter(Now());
        driver.Flip(*request);
        ++flips_in_window;
    }
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    PresentPacer{*this, stop}.Run();
}

} // namespace Libraries::VideoOut
