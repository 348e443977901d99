// The trophy test switch: after its seconds of presented frames (60 a second,
// at least one) the overlay earns the trophy named after the comma, or
// trophy 1.

#include <gtest/gtest.h>

#include "host/scoped_env.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_overlay.h"

namespace QuarnOverlay {
namespace {

TEST(OverlayTrophySwitch, TrophyIsEarnedAfterItsFrames) {
    const ::Test::ScopedEnv quiet{"QUARN_TROPHY_SOUND", "0"};
    constexpr int kNever = 200;
    const struct {
        const char* value;
        int frames;  // until the popup is queued
    } rows[] = {
        {"0.5,3", 30},
        {"0.001", 1},
        {"2", 120},
        // No trophy has that id: it is asked for, and nothing is shown.
        {"0.1,300", kNever},
        {"", kNever},
    };
    for (const auto& row : rows) {
        const ::Test::ScopedEnv trophy{"QUARN_TEST_TROPHY", row.value};
        Overlay overlay{SteadyClock()};
        Install(&overlay);
        overlay.StartWithoutDevice();
        int frames = 0;
        while (overlay.Look().trophies_queued == 0 && frames < kNever) {
            overlay.Frame(1920, 1080);
            ++frames;
        }
        Install(nullptr);
        EXPECT_EQ(frames, row.frames) << row.value;
    }
}

} // namespace
} // namespace QuarnOverlay
