/*
 * Turns FFmpeg error codes into text and guesses a source's type from its path alone, without
 * opening it. The guess compares the lowercased extension with a short list and gives Unknown for
 * the rest.
 */
#include <algorithm>
#include <cctype>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

namespace {

std::string Lower(std::string_view text) {
    std::string lower{text};
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    if (path.find("://") != std::string_view::npos) {
        // In a URL the query or fragment may contain dots of its own, so it is cut off before the
        // last dot is searched.
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The extension ends at a slash after the dot: "movie.mp4/track" gives ".mp4".
    const std::size_t slash = path.find('/', dot);
    const std::string extension = Lower(
        path.substr(dot, slash == std::string_view::npos ? std::string_view::npos : slash - dot));
    for (const char* mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (extension == mp4) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (extension == ".m3u8") {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

} // namespace Libraries::AvPlayer
