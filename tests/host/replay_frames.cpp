/*
 * Runs the host as a child process on a scene folder, then checks what it leaves behind: its log,
 * the frame files and the pixels in them. A replay's result feeds the log check, while its output
 * folder is listed, decoded and compared with reference pictures. Apart from these, a scene
 * builder's output is compared with the copy kept on disk. Mismatches are recorded as GoogleTest
 * failures instead of being thrown, so the helpers belong inside a running test.
 */
#include "host/replay_frames.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// The decoder's SSE2 paths need optimisation to compile; the pictures are small.
#define STBI_NO_SIMD
#include <stb/stb_image.h>

namespace SceneTest {

namespace fs = std::filesystem;

Test::ChildResult Replay(const fs::path& dir, const fs::path& out,
                         const std::vector<std::string>& extra_env, int timeout_seconds,
                         const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{QUARN_HOST_PATH, "--program", "replay", dir.string(),
                                  "--frames-out", out.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env{"QUARN_HEADLESS=1", "QUARN_VK_VALIDATION=1",
                                 "QUARN_GPU_LOG=info", "QUARN_CONFIG=/nonexistent/quarn.ini",
                                 ::Test::kChildSanitizerOptions};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return Test::RunChild(args, env, timeout_seconds);
}

void ExpectCleanLog(const Test::ChildResult& result) {
    constexpr std::string_view kLayerWithoutSettings =
        "Settings for layer VK_LAYER_KHRONOS_validation not available.";
    constexpr std::string_view kNoHeader = "First instruction is not s_mov_b32 vcc_hi";
    // Both streams are searched line by line, so the excused layer message clears only the line it
    // stands on. The missing-header text fails at whatever level it is logged.
    for (const std::string* text : {&result.out, &result.err}) {
        std::istringstream lines{*text};
        for (std::string line; std::getline(lines, line);) {
            const bool error = line.find("<Error>") != std::string::npos &&
                               line.find(kLayerWithoutSettings) == std::string::npos;
            EXPECT_FALSE(error || line.find(kNoHeader) != std::string::npos) << line;
        }
    }
}

std::vector<fs::path> FramesIn(const fs::path& out) {
    std::vector<fs::path> frames;
    // A replay that never created the folder gives an empty list here, where the iterator would
    // throw.
    if (fs::is_directory(out)) {
        for (const auto& entry : fs::directory_iterator{out}) {
            frames.push_back(entry.path());
        }
    }
    // Directory iteration has no set order. The sort compares names as text, so "10" would come
    // before "2" unless numbers are padded.
    std::ranges::sort(frames);
    return frames;
}

namespace {

// A file that cannot be opened reads as an empty string, which ExpectShipped reports as missing.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

} // namespace

void ExpectShipped(SceneWriter& writer, const fs::path& shipped, const fs::path& scratch) {
    const char* rewrite = std::getenv("QUARN_TEST_WRITE_SHIPPED_SCENES");
    if (rewrite != nullptr && rewrite[0] == '1') {
        writer.Write(shipped);
    }
    // Leftovers of an earlier run must not enter the comparison; whatever `scratch` held is lost.
    fs::remove_all(scratch);
    writer.Write(scratch);
    for (const char* file : {"scene.json", "memory.bin"}) {
        const std::string bytes = ReadBytes(shipped / file);
        EXPECT_FALSE(bytes.empty()) << (shipped / file) << " is missing";
        // Comparing inside EXPECT_TRUE keeps the files' whole contents out of the failure message.
        EXPECT_TRUE(bytes == ReadBytes(scratch / file))
            << (shipped / file)
            << " differs from what the test writes; QUARN_TEST_WRITE_SHIPPED_SCENES=1 writes "
               "it again";
    }
}

Picture ReadPng(const fs::path& path, u32 expected_width, u32 expected_height) {
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 3 has stb convert to RGB whatever the file holds; `channels` receives the file's
    // own count.
    u8* data = stbi_load(path.c_str(), &width, &height, &channels, 3);
    if (data == nullptr || width != static_cast<int>(expected_width) ||
        height != static_cast<int>(expected_height)) {
        ADD_FAILURE() << path << " is no " << expected_width << "x" << expected_height
                      << " picture";
        stbi_image_free(data);
        return {};
    }
    Picture picture(std::size_t{expected_width} * expected_height);
    // Needs Rgb to be three bytes without padding: a 2x2 picture copies 12 bytes into 4 elements.
    std::memcpy(picture.data(), data, picture.size() * 3);
    stbi_image_free(data);
    return picture;
}

void ExpectPicture(const Picture& actual, const Picture& expected, u32 width) {
    ASSERT_EQ(actual.size(), expected.size());
    int misses = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        bool close = true;
        for (int c = 0; c < 3; ++c) {
            close = close && std::abs(int{actual[i][c]} - int{expected[i][c]}) <= 1;
        }
        // Misses are counted past the fifth but no longer printed. With width 64, index 130 is
        // named as pixel 2,2.
        if (!close && ++misses <= 5) {
            ADD_FAILURE() << fmt::format("pixel {},{}: {} where {} was expected", i % width,
                                         i / width, fmt::join(actual[i], ","),
                                         fmt::join(expected[i], ","));
        }
    }
    EXPECT_EQ(misses, 0);
}

} // namespace SceneTest
