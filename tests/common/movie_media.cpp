/*
 * Makes a set of H.264, HEVC and AAC movies with the ffmpeg tool and has the same tool decode them
 * into the raw frames and samples that tests compare with. The first call of Movies() builds the
 * set in a folder named after the process; a movie comes from the cache when its arguments were
 * seen before, and from a run of the tool otherwise. The reference functions leave their decode
 * beside the movie, so a repeated request reads that file. Order matters within the set: the last
 * stream is copied out of the 1080p movie, which has to exist by then.
 */
#include "movie_media.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <optional>
#include <system_error>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/program_cache.h"

extern char** environ;

namespace Test {
namespace {

namespace fs = std::filesystem;

// Runs the ffmpeg tool with the given arguments (no shell in between) and
// returns whether it exited with 0.
bool RunFfmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel",
                                         "error", "-y"});
    // These pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // A signal handler can interrupt the wait while the tool still runs; giving up then would
    // leave its output half written.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<std::uint8_t> ReadWholeFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Runs the tool with `arguments`, whose last names the movie it makes in the
// process's movie folder (other files they name are there too); or, when an
// earlier process of the build's tests ran the tool with the same arguments,
// copies what it made. A cache entry holds the arguments (the folder's path in
// them made neutral) and the made file, and is renamed into place whole; it
// counts only when the arguments are these.
bool MakeMovie(std::vector<std::string> arguments) {
    static const fs::path cache = Test::CacheBesideProgram("movie_cache");
    const fs::path output = arguments.back();
    const std::string folder = output.parent_path().string();
    std::string key;
    for (std::string argument : arguments) {
        // The folder's name holds the process id, so a key that kept it would match in no other
        // process: /tmp/quarn_movies_12/stream.h264 becomes <movies>/stream.h264. The output must
        // lie in a named folder, since an empty string would be found again without end.
        for (std::size_t at = argument.find(folder); at != std::string::npos;
             at = argument.find(folder, at)) {
            argument.replace(at, folder.size(), "<movies>");
        }
        key += argument;
        key += '\n';
    }
    // No argument holds a zero byte, so ending the key with one keeps it from being the beginning
    // of a longer key.
    key += '\0';
    // The hash merely names the entry. Argument lists with equal hashes share a file, and the key
    // stored in it tells them apart.
    const fs::path entry =
        cache.empty() ? fs::path{} : cache / std::to_string(std::hash<std::string>{}(key));
    if (!entry.empty()) {
        if (const std::optional<std::string> made = Test::ReadCached(entry, key)) {
            std::ofstream file{output, std::ios::binary | std::ios::trunc};
            file << *made;
            // Closing writes out what is still buffered, so a full disk shows in the check after
            // it.
            file.close();
            return !file.fail();
        }
    }
    if (!RunFfmpeg(std::move(arguments))) {
        return false;
    }
    if (!entry.empty()) {
        const std::vector<std::uint8_t> made = ReadWholeFile(output);
        if (!made.empty()) {
            Test::StoreCached(entry, key, std::string{made.begin(), made.end()});
        }
    }
    return true;
}

// The duration is in seconds: 12 frames at 30 a second give 0.400000. Without the cast the integer
// division would give 0.
std::string TestPattern(int width, int height, int frames) {
    return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
           ":rate=" + std::to_string(kMovieFrameRate) + ":duration=" +
           std::to_string(static_cast<double>(frames) / kMovieFrameRate);
}

std::string StereoTone() {
    return "sine=frequency=440:sample_rate=" + std::to_string(kAudioSampleRate) +
           ":duration=" + std::to_string(kAudioMilliseconds / 1000.0);
}

// A failed assertion returns from this function alone. Movies() still hands out the whole set
// then, with paths that may name no file.
void MakeMedia(MovieMedia& media) {
    const fs::path subtitles = media.folder / "track.srt";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // tool reads it.
    std::ofstream{subtitles} << "1\n00:00:00,000 --> 00:00:01,000\nskipped\n";

    // The inputs count from 0: pattern, tone, subtitles. The order of the -map options sets the
    // order of the tracks, which puts the subtitles first.
    ASSERT_TRUE(MakeMovie({"-f", "lavfi", "-i",
                           TestPattern(kMovie480pWidth, kMovie480pHeight, kMovie480pFrames),
                           "-f", "lavfi", "-i", StereoTone(), "-i", subtitles.string(),
                           "-map", "2:s", "-map", "0:v", "-map", "1:a", "-c:s", "mov_text",
                           "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-ac",
                           "2", "-f", "mp4", media.movie_480p.string()}));
    // The duration is rounded to six decimals; -frames:v caps the count so that rounding cannot
    // let an extra frame in.
    ASSERT_TRUE(MakeMovie({"-f", "lavfi", "-i",
                           TestPattern(kVideo1080pWidth, kVideo1080pHeight, kVideo1080pFrames),
                           "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                           "-frames:v", std::to_string(kVideo1080pFrames), "-f", "mp4",
                           media.video_1080p.string()}));
    ASSERT_TRUE(MakeMovie({"-f", "lavfi", "-i", StereoTone(), "-c:a", "aac", "-ac", "2", "-f",
                           "mp4", media.audio_only.string()}));
    const std::string small = TestPattern(kAnnexBWidth, kAnnexBHeight, kAnnexBFrames);
    ASSERT_TRUE(MakeMovie({"-f", "lavfi", "-i", small, "-c:v", "libx264", "-preset",
                           "veryfast", "-pix_fmt", "yuv420p", "-frames:v",
                           std::to_string(kAnnexBFrames), "-bsf:v", "h264_mp4toannexb", "-f",
                           "h264", media.h264_annexb.string()}));
    ASSERT_TRUE(MakeMovie({"-f", "lavfi", "-i", small, "-c:v", "libx265", "-x265-params",
                           "log-level=error", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                           "-frames:v", std::to_string(kAnnexBFrames), "-f", "hevc",
                           media.hevc_annexb.string()}));
    ASSERT_TRUE(MakeMovie({"-i", media.video_1080p.string(), "-c:v", "copy", "-bsf:v",
                           "h264_mp4toannexb", "-f", "h264", media.h264_1080p_annexb.string()}));
}

// Owns the folder of the process's movies and removes it at exit.
struct MediaFolder {
    MovieMedia media;
    ~MediaFolder() {
        std::error_code ignored;
        fs::remove_all(media.folder, ignored);
    }
};

} // namespace

const MovieMedia& Movies() {
    static const std::unique_ptr<MediaFolder> made = [] {
        auto owner = std::make_unique<MediaFolder>();
        MovieMedia& media = owner->media;
        media.folder = fs::temp_directory_path() / ("quarn_movies_" + std::to_string(getpid()));
        // An earlier process with the same id may have left its folder, and the reference
        // functions would take an old decode in it for a current one.
        fs::remove_all(media.folder);
        fs::create_directories(media.folder);
        media.movie_480p = media.folder / "movie_480p.mp4";
        media.video_1080p = media.folder / "video_1080p.mp4";
        media.audio_only = media.folder / "audio_only.mp4";
        media.h264_annexb = media.folder / "stream.h264";
        media.hevc_annexb = media.folder / "stream.hevc";
        media.h264_1080p_annexb = media.folder / "stream_1080p.h264";
        MakeMedia(media);
        return owner;
    }();
    return made->media;
}

std::vector<std::uint8_t> ReferenceNV12(const fs::path& movie) {
    // The suffix follows the whole name, as in stream.h264.nv12; replacing the extension would
    // give stream.h264 and stream.hevc the same decode.
    const fs::path raw = fs::path{movie}.concat(".nv12");
    if (!fs::exists(raw)) {
        EXPECT_TRUE(RunFfmpeg({"-i", movie.string(), "-map", "0:v:0", "-f", "rawvideo",
                               "-pix_fmt", "nv12", raw.string()}));
    }
    return ReadWholeFile(raw);
}

std::vector<std::int16_t> ReferenceS16(const fs::path& movie) {
    const fs::path raw = fs::path{movie}.concat(".s16");
    if (!fs::exists(raw)) {
        EXPECT_TRUE(RunFfmpeg({"-i", movie.string(), "-map", "0:a:0", "-f", "s16le", "-c:a",
                               "pcm_s16le", raw.string()}));
    }
    const std::vector<std::uint8_t> bytes = ReadWholeFile(raw);
    // The division drops an odd last byte: 7 bytes give 3 samples.
    std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    return samples;
}

} // namespace Test
