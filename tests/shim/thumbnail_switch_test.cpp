// The save-picture switch is read once a process: this test has a process of
// its own and turns capture off before the first read.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/quarn_thumbnail.h"
#include "shim/quarngpu.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QuarnThumbnail::Clock::time_point g_now{};
QuarnThumbnail::Clock::time_point TestNow() {
    return g_now;
}

// With capture off the presenter is never asked for a picture, however long
// the game is played, so a save stays queued and no file is written.
TEST(SavePictureSwitch, OffAsksForNoPictureAndWritesNoSave) {
    setenv("QUARN_SAVE_PICTURE", "0", 1);
    const fs::path file =
        fs::temp_directory_path() / ("quarn-thumb-off-" + std::to_string(::getpid()) + ".png");
    g_now = QuarnThumbnail::Clock::time_point{} + 10000s;
    QuarnThumbnail::Reset();
    QuarnThumbnail::SetClock(TestNow);
    for (int second = 0; second < 5; ++second) {
        float x = 0;
        float y = 0;
        quarngpu_mouse_take_look(&x, &y);
        EXPECT_FALSE(QuarnThumbnail::Wanted()) << second;
        g_now += 1s;
    }
    EXPECT_EQ(quarngpu_thumbnail_save(file.c_str()), 2);
    EXPECT_FALSE(fs::exists(file));
    QuarnThumbnail::SetClock(nullptr);
    QuarnThumbnail::Reset();
    unsetenv("QUARN_SAVE_PICTURE");
}

} // namespace
