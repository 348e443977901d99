#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace Test {

// Movies made by the ffmpeg tool when a test first asks for them, in a folder
// below the system's temporary folder that is removed when the process ends.
// The tool runs once for the build's tests: the other test processes copy what
// it made from `movie_cache` beside the test program.
struct MovieMedia {
    std::filesystem::path folder;

    // 854x480 H.264 with stereo AAC in an MP4 whose first track is a text
    // subtitle track the player does not list (video and audio are container
    // streams 1 and 2).
    std::filesystem::path movie_480p;
    // 1920x1080 H.264, no audio, MP4.
    std::filesystem::path video_1080p;
    // Stereo AAC only, MP4.
    std::filesystem::path audio_only;
    // Raw Annex-B elementary streams (start codes, no container), 800x450
    // (neither side a multiple of 64), and the 1080p video as one.
    std::filesystem::path h264_annexb;
    std::filesystem::path hevc_annexb;
    std::filesystem::path h264_1080p_annexb;
};

inline constexpr int kMovie480pWidth = 854;
inline constexpr int kMovie480pHeight = 480;
inline constexpr int kMovie480pFrames = 30;
inline constexpr int kVideo1080pWidth = 1920;
inline constexpr int kVideo1080pHeight = 1080;
inline constexpr int kVideo1080pFrames = 10;
inline constexpr int kAnnexBWidth = 800;
inline constexpr int kAnnexBHeight = 450;
inline constexpr int kAnnexBFrames = 12;
inline constexpr int kMovieFrameRate = 30;
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioMilliseconds = 1000;

// Makes the movies on the first call (asserting that the tool succeeded) and
// returns the same set afterwards.
const MovieMedia& Movies();

// The tool's decode of a file's first video stream: every frame in display
// order as tightly packed NV12 (width x height luma, then interleaved chroma).
std::vector<std::uint8_t> ReferenceNV12(const std::filesystem::path& movie);

// The tool's decode of a file's first audio stream as interleaved signed 16-bit
// samples.
std::vector<std::int16_t> ReferenceS16(const std::filesystem::path& movie);

// Bytes of one tightly packed NV12 frame.
constexpr std::size_t NV12FrameSize(int width, int height) {
    return static_cast<std::size_t>(width) * height +
           static_cast<std::size_t>(width) * ((height + 1) / 2);
}

} // namespace Test
