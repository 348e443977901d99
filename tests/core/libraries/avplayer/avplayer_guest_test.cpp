// The movie player as a guest program of the stand-in host uses it: entry
// points resolved by symbol identifier, records and frame buffers in guest
// memory, the game's allocator, file functions and event callback.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/movie_media.h"
#include "host/child_process.h"

namespace {

// A file that cannot be opened gives an empty vector, so a missing output shows up later as a size
// or count mismatch.
std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Runs the host program in a child process and checks what it leaves behind: the text it prints,
// and the images and samples it writes to files whose names start with the path in out. Play sets
// that path, so it must run before ExpectImages or any read of those files.
class GuestAvPlayer : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            // A skip in SetUp keeps the test body from running at all.
            GTEST_SKIP() << "no display";
        }
    }

    ::Test::ChildResult Play(const std::filesystem::path& movie, const char* mode) {
        // The mode is part of the name, so tests with different modes do not overwrite each
        // other's output.
        out = ::Test::Movies().folder / (std::string{"guest_"} + mode);
        return ::Test::RunChild(
            {QUARN_HOST_PATH, "--headless", "--program", "av-player"},
            {"QUARN_CONFIG=/nonexistent/quarn.ini", ::Test::kChildSanitizerOptions,
             "QUARN_HOST_MOVIE=" + movie.string(), std::string{"QUARN_HOST_MOVIE_MODE="} + mode,
             "QUARN_HOST_MOVIE_OUT=" + out.string()});
    }

    // Every received image, in the game's layout, equals the tool's decode:
    // rows of the 64-byte pitch, the last row repeated down to a multiple of 16.
    void ExpectImages(const std::filesystem::path& movie, int width, int height) {
        const std::vector<std::uint8_t> images = ReadAll(out.string() + ".nv12");
        const std::vector<std::uint8_t> reference = ::Test::ReferenceNV12(movie);
        // The received images and the reference have different strides. For 854x480 an image row
        // takes 896 bytes, while a reference row takes 854 with no padding, so each side is
        // stepped by its own size.
        const std::size_t pitch = (width + 63) / 64 * 64;
        const std::size_t rows = (height + 15) / 16 * 16;
        const std::size_t image_size = pitch * rows * 3 / 2;
        const std::size_t frame_size = ::Test::NV12FrameSize(width, height);
        // Equal frame counts are required first; the loop runs over the images and would otherwise
        // read past a shorter reference.
        ASSERT_EQ(images.size() / image_size, reference.size() / frame_size);
        for (std::size_t index = 0; index < images.size() / image_size; ++index) {
            const std::uint8_t* image = images.data() + index * image_size;
            const std::uint8_t* luma = reference.data() + index * frame_size;
            const std::uint8_t* chroma = luma + std::size_t(width) * height;
            for (std::size_t row = 0; row < rows; ++row) {
                // The clamp yields the repeated rows: with 1080 lines, image rows 1080 to 1087 are
                // compared with reference row 1079. Chroma is clamped in the same way at row 539.
                const std::size_t source = std::min<std::size_t>(row, height - 1);
                ASSERT_EQ(std::memcmp(image + row * pitch, luma + source * width, width), 0)
                    << "frame " << index << " luma row " << row;
            }
            for (std::size_t row = 0; row < rows / 2; ++row) {
                const std::size_t source = std::min<std::size_t>(row, height / 2 - 1);
                ASSERT_EQ(std::memcmp(image + pitch * rows + row * pitch, chroma + source * width,
                                      width),
                          0)
                    << "frame " << index << " chroma row " << row;
            }
        }
    }

    std::filesystem::path out;
};

// The event ids of the program's "events:" line.
std::vector<std::string> EventIds(const std::string& text) {
    const std::size_t start = text.find("events:");
    // The 7 is the length of "events:"; the substring runs from there up to the end of that line,
    // and the stream splits it at blanks.
    std::istringstream line{text.substr(start + 7, text.find('\n', start) - start - 7)};
    return {std::istream_iterator<std::string>{line}, std::istream_iterator<std::string>{}};
}

void ExpectLines(const std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // The newline is part of the search, so the output must end the line where the expected
        // text ends: "stopped: 1" does not match "stopped: 10". The order of the lines is not
        // checked.
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\nin:\n" << text;
    }
}

TEST_F(GuestAvPlayer, PlaysThroughTheGamesFileFunctions) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    const auto result = Play(movies.movie_480p, "files");
    // The status comes first, with the child's output as the message, because the later checks
    // mean little if the program failed.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectLines(result.out, {
                                "av-player: entry points resolved",
                                "add source: 0",
                                "ready: 1",
                                "streams: 2",
                                "stream 0: video 864x480",
                                "stream 1: audio 2 channels 48000 Hz",
                                "start: 0",
                                "video frame: 864x480 pitch 896 crop right 42 crop bottom 0 in guest 1",
                                "pause holds the clock: 1",
                                "stopped: 1",
                                "close: 0",
                                "buffers: 12 allocated, 0 outstanding, bad frees 0",
                                "file: opened /app0/movie.mp4, closed 1",
                            });
    // Without auto start the game sees Ready; a pause and its resume; exactly one StateStop.
    const std::vector<std::string> ids = EventIds(result.out);
    // The size check guards the indexed reads below.
    ASSERT_GE(ids.size(), 5u) << result.out;
    EXPECT_EQ(ids.front(), "2");
    EXPECT_EQ(ids[1], "3");
    EXPECT_EQ(ids.back(), "1");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "1"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "4"), 1);
    ExpectImages(movies.movie_480p, ::Test::kMovie480pWidth, ::Test::kMovie480pHeight);
    const std::vector<std::uint8_t> samples = ReadAll(out.string() + ".s16");
    const std::vector<std::int16_t> reference = ::Test::ReferenceS16(movies.movie_480p);
    // The file is read as bytes and the reference as 16-bit samples, hence the factor of 2. Sizes
    // must agree before memcmp relies on them.
    ASSERT_EQ(samples.size(), reference.size() * 2);
    EXPECT_EQ(std::memcmp(samples.data(), reference.data(), samples.size()), 0);
}

// This movie covers the vertical padding, which the 480-line one lacks: 1080 lines are reported as
// 1088 with a bottom crop of 8. The width of 1920 is already a multiple of 64, so there is no
// right crop.
TEST_F(GuestAvPlayer, PlaysThroughPathTranslation) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    const auto result = Play(movies.video_1080p, "paths");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectLines(result.out, {
                                "streams: 1",
                                "stream 0: video 1920x1088",
                                "video frame: 1920x1088 pitch 1920 crop right 0 crop bottom 8 in guest 1",
                                "frames: 10 video, 0 audio",
                                "stopped: 1",
                                "close: 0",
                                "buffers: 4 allocated, 0 outstanding, bad frees 0",
                            });
    ExpectImages(movies.video_1080p, ::Test::kVideo1080pWidth, ::Test::kVideo1080pHeight);
}

TEST_F(GuestAvPlayer, LoopingWarnsAtTheWrap) {
    const auto result = Play(::Test::Movies().audio_only, "loop");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ExpectLines(result.out, {"looping: 0", "stop: 0", "close: 0",
                             "buffers: 8 allocated, 0 outstanding, bad frees 0"});
    // Entries here carry the warning code in brackets after the event id. The search wants two of
    // them side by side, so the warning must arrive at least twice with no other event in between.
    EXPECT_NE(result.out.find(" 32(0x806a00a1) 32(0x806a00a1)"), std::string::npos) << result.out;
}

} // namespace
