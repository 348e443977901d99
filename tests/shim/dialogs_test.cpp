/*
 * Calls the C functions for text entry, lists, thumbnails and the match loading screen, with a
 * recording overlay installed where the real one would be. Requests pass through the library to
 * the overlay, whose fields the tests read; answers go back by setting its result before a poll.
 * Text entry and lists also need g_window, so tests of those open a real SDL window first. The
 * installed overlay and g_window are process-wide, and the fixture clears both after each test.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/overlay_interface.h"
#include "shim/quarn_thumbnail.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"

namespace {

namespace fs = std::filesystem;

// The thumbnail clock is a plain function without state of its own, so the time it reports is kept
// here and moved by hand.
QuarnThumbnail::Clock::time_point g_thumbnail_now{};
QuarnThumbnail::Clock::time_point ThumbnailNow() {
    return g_thumbnail_now;
}

// Records what the dialogs hand to the overlay.
class RecordingOverlay : public QuarnOverlay::Interface {
public:
    bool CapturesInput() override {
        return captures;
    }
    void UpdateTextInput(SDL_Window*) override {}
    bool HandleEvent(const SDL_Event&) override {
        return false;
    }
    void SetTextEntry(bool, std::string_view, std::string_view) override {}
    void BeginChoice(std::string title, std::vector<std::string> labels,
                     std::vector<QuarnPng::Image> pictures, int initial,
                     int first_deletable) override {
        ++choices;
        choice_title = std::move(title);
        choice_labels = std::move(labels);
        choice_pictures = std::move(pictures);
        choice_initial = initial;
        choice_deletable = first_deletable;
        // A new list starts unanswered, so the answer to an earlier one cannot be read for it.
        result = -1;
    }
    int PollChoice() override {
        return result;
    }
    void SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                         QuarnPng::Image picture) override {
        match_show = show;
        // Kept in the order title, map, rules, which the expectations rely on.
        match_texts = {std::move(title), std::move(map), std::move(rules)};
        match_picture = std::move(picture);
    }
    void ShowTrophy(QuarnPng::Image, std::string, std::string) override {}

    bool captures = false;
    int choices = 0;
    std::string choice_title;
    std::vector<std::string> choice_labels;
    std::vector<QuarnPng::Image> choice_pictures;
    int choice_initial = 0, choice_deletable = 0;
    int result = -1;
    bool match_show = true;
    std::vector<std::string> match_texts;
    QuarnPng::Image match_picture;
};

class Dialogs : public testing::Test {
protected:
    void SetUp() override {
        // Opening a window needs an X11 or Wayland display. After a skip TearDown still runs, with
        // dir empty, so remove_all has nothing to delete.
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        // The process id keeps test processes running side by side out of each other's directory.
        dir = fs::temp_directory_path() / ("quarn-dialogs-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("QUARN_HEADLESS", "1", 1);
        setenv("QUARN_CONFIG", (dir / "config.ini").c_str(), 1);
        QuarnOverlay::Install(&overlay);
    }
    void TearDown() override {
        // Cleared before the window is destroyed, so the global never points at a dead window.
        g_window = nullptr;
        window.reset();
        // The overlay is a member of the fixture and dies with it, so it must not stay installed.
        QuarnOverlay::Install(nullptr);
        fs::remove_all(dir);
    }
    void OpenWindow() {
        // Whatever is printed while the window is created is captured and dropped, which keeps it
        // out of the test log.
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(320, 180, "Dialog window");
        testing::internal::GetCapturedStdout();
        // Only borrowed: the fixture's unique_ptr stays the owner.
        g_window = window.get();
    }
    // Writes a one-frame picture, 4 wide and 2 high, the sizes checked later. It needs ffmpeg on
    // the path; if that fails the test is marked failed but goes on.
    fs::path Png(const char* name) {
        const fs::path file = dir / name;
        const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x445566:s=4x2,format=rgb24 "
                                    "-frames:v 1 '" + file.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return file;
    }

    fs::path dir;
    RecordingOverlay overlay;
    std::unique_ptr<Frontend::WindowSDL> window;
};

TEST_F(Dialogs, NothingWithoutAWindow) {
    const char* labels[] = {"a"};
    EXPECT_EQ(quarngpu_text_input_begin("x", "Name"), 0);
    char buffer[4] = "zz";
    // With no entry open the poll gives 2 and leaves the buffer alone.
    EXPECT_EQ(quarngpu_text_input_poll(buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "zz");
    EXPECT_EQ(quarngpu_choice_begin("List", labels, nullptr, 1, 0, -1), 0);
    EXPECT_EQ(overlay.choices, 0);
    // Input capture is answered by the overlay alone and needs no window.
    overlay.captures = true;
    EXPECT_EQ(quarngpu_overlay_captures_input(), 1);
}

TEST_F(Dialogs, TextEntryBufferSizes) {
    OpenWindow();
    EXPECT_EQ(quarngpu_text_input_begin("Tobin", nullptr), 1);
    char buffer[8] = "xxxxxxx";
    // Polls give 0 while the entry is open, and the size counts the terminator: 0 writes nothing,
    // 1 writes only the terminator, and 4 leaves room for "Tob".
    EXPECT_EQ(quarngpu_text_input_poll(buffer, 0), 0);
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_EQ(quarngpu_text_input_poll(buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(quarngpu_text_input_poll(buffer, 4), 0);
    EXPECT_STREQ(buffer, "Tob");
    EXPECT_EQ(quarngpu_text_input_poll(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "Tobin");
    // A null buffer is accepted when its size is 0.
    EXPECT_EQ(quarngpu_text_input_poll(nullptr, 0), 0);
}

TEST_F(Dialogs, SaveListWithAMissingPicture) {
    OpenWindow();
    const fs::path one = Png("one.png");
    const fs::path two = Png("two.png");
    // A picture that cannot be read becomes an empty image in its own place, so the third picture
    // still belongs to the third label and the list opens anyway.
    const std::string missing = (dir / "missing.png").string();
    const char* labels[] = {"Slot 1", "Slot 2", "Slot 3"};
    const char* pictures[] = {one.c_str(), missing.c_str(), two.c_str()};
    EXPECT_EQ(quarngpu_choice_begin("Save game", labels, pictures, 3, 7, 3), 1);
    ASSERT_EQ(overlay.choices, 1);
    EXPECT_EQ(overlay.choice_title, "Save game");
    EXPECT_EQ(overlay.choice_labels, (std::vector<std::string>{"Slot 1", "Slot 2", "Slot 3"}));
    ASSERT_EQ(overlay.choice_pictures.size(), 3u);
    EXPECT_EQ(overlay.choice_pictures[0].width, 4);
    EXPECT_TRUE(overlay.choice_pictures[1].pixels.empty());
    EXPECT_EQ(overlay.choice_pictures[2].height, 2);
    // Clamping is the overlay's: the values go through as given.
    EXPECT_EQ(overlay.choice_initial, 7);
    EXPECT_EQ(overlay.choice_deletable, 3);
    // -1 means that no entry has been chosen yet.
    EXPECT_EQ(quarngpu_choice_poll(), -1);
    overlay.result = 2;
    EXPECT_EQ(quarngpu_choice_poll(), 2);

    // The save list being open lets a pause-menu save use the paused picture at once.
    QuarnThumbnail::Reset();
    QuarnThumbnail::SetClock(ThumbnailNow);
    // Both saves below happen at 110 s, ten seconds after the pause. The first gives 2 and the
    // second 1, so the difference comes from the list opened between them and not from time
    // passing.
    g_thumbnail_now = QuarnThumbnail::Clock::time_point{} + std::chrono::seconds{100};
    std::vector<u8> rgba(QuarnThumbnail::kWidth * QuarnThumbnail::kHeight * 4, 0x40);
    QuarnThumbnail::Store(rgba.data());
    quarngpu_thumbnail_pause();
    g_thumbnail_now += std::chrono::seconds{10};
    EXPECT_EQ(quarngpu_thumbnail_save((dir / "paused.png").c_str()), 2);
    // Passing null for the pictures opens a list without them.
    EXPECT_EQ(quarngpu_choice_begin("Save game", labels, nullptr, 3, 0, -1), 1);
    EXPECT_EQ(quarngpu_thumbnail_save((dir / "paused.png").c_str()), 1);
    // Later tests in the process must not be left with the frozen clock.
    QuarnThumbnail::SetClock(nullptr);
    QuarnThumbnail::Reset();
}

TEST_F(Dialogs, CountBelowOneOpensNothing) {
    OpenWindow();
    const char* labels[] = {"a"};
    EXPECT_EQ(quarngpu_choice_begin("List", labels, nullptr, 0, 0, -1), 0);
    // As a signed 32-bit number this count is negative, so it is refused like 0 instead of being
    // used to walk the one-entry label array.
    EXPECT_EQ(quarngpu_choice_begin("List", labels, nullptr, 0x80000000u, 0, -1), 0);
    EXPECT_EQ(overlay.choices, 0);
}

TEST_F(Dialogs, TestSwitchAnswersWithTheLastEntry) {
    // 5 is past the end of a list of three, so the last entry, index 2, is chosen.
    setenv("QUARN_TEST_CHOICE", "5", 1);
    OpenWindow();
    const char* labels[] = {"a", "b", "c"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(quarngpu_choice_begin("Pick", labels, nullptr, 3, 0, -1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Test: list dialog \"Pick\": entry 2 (c) chosen (QUARN_TEST_CHOICE)\n");
    // The switch answers by itself, so the overlay is not asked to show a list.
    EXPECT_EQ(overlay.choices, 0);
    EXPECT_EQ(quarngpu_choice_poll(), 2);
    // The answer is handed out once; the next poll reads as unanswered.
    EXPECT_EQ(quarngpu_choice_poll(), -1);
    unsetenv("QUARN_TEST_CHOICE");
}

TEST_F(Dialogs, MatchLoading) {
    const fs::path picture = Png("map.png");
    // No window is opened here, as this call works without one. The null map text arrives as an
    // empty string, so the three texts keep their places.
    quarngpu_match_loading(1, "Match", nullptr, "Rules", picture.c_str());
    EXPECT_TRUE(overlay.match_show);
    EXPECT_EQ(overlay.match_texts, (std::vector<std::string>{"Match", "", "Rules"}));
    EXPECT_EQ(overlay.match_picture.width, 4);
    // Hiding drops the picture even though its file exists.
    quarngpu_match_loading(0, "Match", "Map", "Rules", picture.c_str());
    EXPECT_FALSE(overlay.match_show);
    EXPECT_TRUE(overlay.match_picture.pixels.empty());
    // A missing file only costs the picture; the screen is still shown.
    quarngpu_match_loading(1, nullptr, nullptr, nullptr, (dir / "absent.png").c_str());
    EXPECT_TRUE(overlay.match_show);
    EXPECT_TRUE(overlay.match_picture.pixels.empty());
}

TEST(DialogsNoOverlay, ListReadsAsCancelled) {
    QuarnOverlay::Install(nullptr);
    // -2 differs from the -1 of an open list, so a caller polling for an answer can stop waiting.
    EXPECT_EQ(QuarnOverlay::PollChoice(), -2);
    EXPECT_EQ(quarngpu_overlay_captures_input(), 0);
}

} // namespace
