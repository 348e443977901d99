/*
 * Checks when a game save gets its picture, which pixels land in the PNG, and how the PNG loader
 * treats size limits and broken files. Time is a global that the save tests move by hand, so
 * seconds of play cost no real waiting. A typical test plays for a while, hands over pixels with
 * Store, then requests a save and reads its code: 1 for written, 2 for queued, 0 for failed.
 * Written pictures are decoded by ffmpeg and compared byte for byte.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/quarn_mouse.h"
#include "shim/quarn_thumbnail.h"
#include "shim/quarngpu.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QuarnThumbnail::Clock::time_point g_now{};
QuarnThumbnail::Clock::time_point TestThumbnailNow() {
    return g_now;
}

// Collects a command's raw output until end of file, keeping zero bytes because the length is
// passed along. The exit status is dropped, and a pipe that can't be opened gives an empty result.
std::string Shell(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return out;
}

// The 4-byte pixels the presenter hands over and the 3-byte picture they make.
struct Picture {
    std::vector<u8> rgba;
    std::string rgb;
};
// Fills both forms in the same row order, so decoded bytes compare directly. Channels wrap at 256
// and the seed shifts only red: with seed 5, the pixel at x 2, y 1 is 7, 3, 3. The alpha of 0x7F
// goes into rgba alone, so it must not affect the written colours.
Picture MakePicture(u8 seed) {
    Picture picture;
    for (s32 y = 0; y < QuarnThumbnail::kHeight; ++y) {
        for (s32 x = 0; x < QuarnThumbnail::kWidth; ++x) {
            const u8 r = static_cast<u8>(x + seed), g = static_cast<u8>(y * 3), b = static_cast<u8>(x ^ y);
            picture.rgba.insert(picture.rgba.end(), {r, g, b, 0x7F});
            picture.rgb.append({static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)});
        }
    }
    return picture;
}

class SavePicture : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarn-thumb-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Starts well past the clock's epoch, so a default time point lies long ago.
        g_now = QuarnThumbnail::Clock::time_point{} + 10000s;
        QuarnThumbnail::Reset();
        QuarnThumbnail::SetClock(TestThumbnailNow);
    }
    void TearDown() override {
        // The clock and the picture state outlive the fixture, so both are put back here.
        QuarnThumbnail::SetClock(nullptr);
        QuarnThumbnail::Reset();
        fs::remove_all(dir);
    }
    // The game polls mouse look, and the presenter asks for a picture.
    static bool PlayAndAsk() {
        float x = 0, y = 0;
        quarngpu_mouse_take_look(&x, &y);
        return QuarnThumbnail::Wanted();
    }
    // Play that starts now and goes on for the given time, asking each second.
    static void Play(std::chrono::seconds length) {
        // The first ask after a reset must be granted. A length of 2s then adds two more asks, at
        // one and two seconds.
        EXPECT_TRUE(PlayAndAsk());
        for (auto played = 0s; played < length; played += 1s) {
            g_now += 1s;
            PlayAndAsk();
        }
    }
    static std::string Decoded(const fs::path& file) {
        return Shell("ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    }
    // Waits in real time, at most 500 times 10 ms or about 5 seconds, because a queued save may
    // still be in progress when Store returns.
    static bool WaitFor(const fs::path& file) {
        for (int i = 0; i < 500 && !fs::exists(file); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return fs::exists(file);
    }

    fs::path dir;
};

TEST_F(SavePicture, WrittenPictureHasExactlyTheGivenPixels) {
    Play(2s);
    const Picture picture = MakePicture(5);
    QuarnThumbnail::Store(picture.rgba.data());
    const fs::path file = dir / "save.png";
    EXPECT_EQ(quarngpu_thumbnail_save(file.c_str()), 1);
    EXPECT_EQ(Decoded(file), picture.rgb);
    EXPECT_EQ(quarngpu_thumbnail_save(nullptr), 0);
    EXPECT_EQ(quarngpu_thumbnail_save(""), 0);
}

TEST_F(SavePicture, SaveEarlyInPlayWaitsForAFreshPicture) {
    Play(1s);
    QuarnThumbnail::Store(MakePicture(1).rgba.data());
    const fs::path file = dir / "early.png";
    EXPECT_EQ(quarngpu_thumbnail_save(file.c_str()), 2);
    EXPECT_EQ(quarngpu_thumbnail_save(file.c_str()), 2);
    EXPECT_FALSE(fs::exists(file));
    // Brings play to 2 seconds, the length at which a save in the first test went straight
    // through.
    g_now += 1s;
    PlayAndAsk();
    const Picture fresh = MakePicture(9);
    // Capture starts before Store, because the new picture sets off the queued write and its
    // message.
    testing::internal::CaptureStdout();
    QuarnThumbnail::Store(fresh.rgba.data());
    ASSERT_TRUE(WaitFor(file));
    // The file can appear before the message is printed, so the printing gets a little time.
    std::this_thread::sleep_for(50ms);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Decoded(file), fresh.rgb);
    // One message: the same path queued twice is one pending save.
    const std::string line = "GPU: save picture written once play went on (" + file.string() + ")\n";
    EXPECT_EQ(printed, line);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}), 1);
}

TEST_F(SavePicture, StalePictureIsNotUsed) {
    Play(3s);
    QuarnThumbnail::Store(MakePicture(2).rgba.data());
    // No new picture arrives in these 4 seconds, so the stored one is too old and the save is
    // queued.
    g_now += 4s;
    EXPECT_EQ(quarngpu_thumbnail_save((dir / "late.png").c_str()), 2);
    EXPECT_FALSE(fs::exists(dir / "late.png"));
}

TEST_F(SavePicture, PauseMenuSaveUsesThePausedPicture) {
    Play(2s);
    const Picture paused = MakePicture(3);
    QuarnThumbnail::Store(paused.rgba.data());
    quarngpu_thumbnail_pause();
    QuarnThumbnail::NoteSaveList();
    // Far longer than the 4 seconds that make a picture stale in the test above; after the pause
    // and the save list it must still be usable.
    g_now += 30s;
    const fs::path file = dir / "paused.png";
    EXPECT_EQ(quarngpu_thumbnail_save(file.c_str()), 1);
    EXPECT_EQ(Decoded(file), paused.rgb);
}

TEST_F(SavePicture, FailedWriteLeavesWhatWasThere) {
    Play(2s);
    QuarnThumbnail::Store(MakePicture(4).rgba.data());
    // A directory in the way of the file: the write fails and the directory,
    // which the runtime never made, stays.
    const fs::path in_the_way = dir / "in_the_way.png";
    fs::create_directory(in_the_way);
    EXPECT_EQ(quarngpu_thumbnail_save(in_the_way.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(in_the_way));
    EXPECT_EQ(quarngpu_thumbnail_save((dir / "missing" / "x.png").c_str()), 0);
    // The single entry is the directory made above: no partial file stays behind, and the missing
    // parent was not created.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir}, fs::directory_iterator{}), 1);
}

TEST(Png, SizeLimitsAndBadFiles) {
    const fs::path dir = fs::temp_directory_path() / ("quarn-png-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The longest side accepted is 4096, tried on width and height apart. A refused picture must
    // report 0 by 0 with no pixels, while 3x1 must give 3 * 1 * 4 = 12 bytes.
    const struct {
        const char* size;
        bool decodes;
        s32 width, height;
    } cases[] = {{"4097x10", false, 0, 0}, {"10x4097", false, 0, 0}, {"4096x10", true, 4096, 10},
                 {"10x4096", true, 10, 4096}, {"3x1", true, 3, 1}};
    for (const auto& c : cases) {
        const fs::path file = dir / (std::string{c.size} + ".png");
        Shell("ffmpeg -v error -y -f lavfi -i color=c=0x102030:s=" + std::string{c.size} +
            ",format=rgb24 -frames:v 1 '" + file.string() + "'");
        // Loading an absent file fails too, so without this stop a refused case would pass even if
        // ffmpeg had made nothing.
        ASSERT_TRUE(fs::exists(file)) << c.size;
        QuarnPng::Image image;
        EXPECT_EQ(QuarnPng::LoadRgba(file.c_str(), image), c.decodes) << c.size;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(c.width) * c.height * 4);
        if (c.decodes) {
            EXPECT_EQ(image.pixels[0], 0x10);
            EXPECT_EQ(image.pixels[1], 0x20);
            EXPECT_EQ(image.pixels[2], 0x30);
            EXPECT_EQ(image.pixels[3], 0xFF);
        }
    }
    const fs::path empty = dir / "empty.png";
    std::ofstream{empty}.close();
    const fs::path junk = dir / "junk.png";
    std::ofstream{junk} << "not a picture at all";
    QuarnPng::Image image;
    EXPECT_FALSE(QuarnPng::LoadRgba(empty.c_str(), image));
    EXPECT_FALSE(QuarnPng::LoadRgba(junk.c_str(), image));
    EXPECT_FALSE(QuarnPng::LoadRgba((dir / "absent.png").c_str(), image));
    EXPECT_FALSE(QuarnPng::LoadRgba(nullptr, image));
    EXPECT_TRUE(image.pixels.empty());
    fs::remove_all(dir);
}

} // namespace
