/*
 * Keeps the latest game picture in memory and writes it as a PNG for a save, and separately
 * decodes PNG data to RGBA through libavcodec and libswscale. Wanted() paces the requests and
 * tracks when play began, and Store() takes the pixels. A save writes a kept picture at once if
 * one is suitable; otherwise its path waits in a queue until a later Store() passes it to a writer
 * thread. g_mutex guards the pictures, their times and the queue, and is released before any
 * encoding.
 */
#include "shim/quarn_thumbnail.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "shim/quarngpu.h"

namespace QuarnThumbnail {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxPending = 16;
constexpr auto kPlayBeforePicture = 2s;
constexpr auto kPendingLife = 600s;
// Longer than the one second between requests in Wanted(), so a picture stays usable until the
// next one replaces it during steady play.
constexpr auto kPictureFresh = 3s;
constexpr auto kSaveListWindow = 120s;

struct Pending {
    std::string path;
    Clock::time_point queued_at;
};

Clock::time_point DefaultNow() {
    return Clock::now();
}
// Never null, since SetClock() replaces null with DefaultNow. It is written without g_mutex, so
// swap the clock before other threads call in.
Clock::time_point (*g_now)() = DefaultNow;

std::mutex g_mutex;
std::vector<u8> g_picture;
Clock::time_point g_picture_at{};
// Start of the current unbroken run of requests, not of the session.
Clock::time_point g_playing_since{};
std::deque<Pending> g_pending;
std::vector<u8> g_before_pause;
bool g_save_list_seen = false;
Clock::time_point g_save_list_at{};
// Presenting thread only.
bool g_requested_once = false;
Clock::time_point g_last_request{};
u32 g_last_calls = 0;

bool PicturesOn() {
    // The static reads the environment once, so later changes have no effect. Only a value
    // beginning with '0' turns pictures off; unset or empty leaves them on.
    static const bool on = [] {
        const char* value = std::getenv("QUARN_SAVE_PICTURE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

bool PlayedLongEnough(Clock::time_point now) {
    // The caller holds g_mutex, which guards g_playing_since.
    return now - g_playing_since >= kPlayBeforePicture;
}

// All paths get the same picture. A path that fails is skipped without stopping the rest, and is
// not queued again.
void WriteAll(std::vector<u8> picture, std::vector<std::string> paths) {
    for (const auto& path : paths) {
        if (WritePng(path, picture)) {
            std::printf("GPU: save picture written once play went on (%s)\n", path.c_str());
            std::fflush(stdout);
        }
    }
}

bool WriteFully(int fd, const u8* data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the data: if 4 of 10 bytes go out, the next pass sends the
        // remaining 6. After EINTR nothing was written, so the same range is tried again.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

void SetClock(Clock::time_point (*now)()) {
    g_now = now != nullptr ? now : DefaultNow;
}

void Reset() {
    std::lock_guard lock{g_mutex};
    g_picture.clear();
    // g_last_request and the other request state belong to the presenting thread and are not
    // covered by the lock there, so reset only while that thread is not in Wanted().
    g_picture_at = g_playing_since = g_save_list_at = g_last_request = Clock::time_point{};
    g_pending.clear();
    g_before_pause.clear();
    g_save_list_seen = false;
    g_requested_once = false;
    g_last_calls = 0;
}

bool HasPicture() {
    std::lock_guard lock{g_mutex};
    return !g_picture.empty();
}

bool Wanted() {
    if (!PicturesOn()) {
        return false;
    }
    const Clock::time_point now = g_now();
    // Comes before the counter is looked at, so polls made during the wait still count once the
    // second is over.
    if (g_requested_once && now - g_last_request < 1s) {
        return false;
    }
    // The game polls mouse look only while it is being played.
    const u32 calls = quarngpu_mouse_look_calls();
    if (calls == g_last_calls) {
        return false;
    }
    g_last_calls = calls;
    // A gap of over two seconds starts a new run. Requests at 10, 11 and 12 s keep a start of 10;
    // the next at 15 s moves it to 15, and PlayedLongEnough() then fails until 17.
    if (!g_requested_once || now - g_last_request > 2s) {
        std::lock_guard lock{g_mutex};
        g_playing_since = now;
    }
    g_requested_once = true;
    g_last_request = now;
    return true;
}

void Store(const u8* pixels) {
    std::vector<u8> rgb(kRgbBytes);
    // Drops the fourth byte of each pixel: the third pixel is read from byte 8 and written at byte
    // 6. Doing this before taking the lock keeps the lock short.
    for (std::size_t i = 0, o = 0; o < kRgbBytes; i += 4, o += 3) {
        rgb[o] = pixels[i];
        rgb[o + 1] = pixels[i + 1];
        rgb[o + 2] = pixels[i + 2];
    }
    std::vector<std::string> paths;
    {
        std::lock_guard lock{g_mutex};
        // Copied, not moved, because rgb may still be handed to the writer thread below.
        g_picture = rgb;
        const Clock::time_point now = g_now();
        g_picture_at = now;
        // Paths stay queued until play has lasted long enough. Then the whole queue is emptied,
        // and entries that waited 600 seconds or more are dropped unwritten.
        if (!g_pending.empty() && PlayedLongEnough(now)) {
            for (auto& entry : g_pending) {
                if (now - entry.queued_at < kPendingLife) {
                    paths.push_back(std::move(entry.path));
                }
            }
            g_pending.clear();
        }
    }
    if (!paths.empty()) {
        // Encoding and file output stay off the presenting thread. The thread
        // owns everything it touches, so it is safe to leave running; each
        // file is reported only once it is complete under its final name.
        std::thread{WriteAll, std::move(rgb), std::move(paths)}.detach();
    }
}

void NoteSaveList() {
    std::lock_guard lock{g_mutex};
    g_save_list_seen = true;
    g_save_list_at = g_now();
}

bool WritePng(const std::string& path, const std::vector<u8>& picture) {
    // The encoder reads kWidth * kHeight * 3 bytes without knowing the buffer's size, so a wrong
    // size must stop here.
    if (picture.size() != kRgbBytes || path.empty()) {
        return false;
    }
    // The encoder's level is one global for every thread that writes: set
    // it once, before the first picture is encoded.
    static const bool level_set = [] {
        stbi_write_png_compression_level = 6;
        return true;
    }();
    (void)level_set;
    int length = 0;
    u8* png = stbi_write_png_to_mem(picture.data(), kWidth * 3, kWidth, kHeight, 3, &length);
    if (png == nullptr || length <= 0) {
        STBIW_FREE(png);
        return false;
    }
    static std::atomic<u32> serial{0};
    // Sits beside the target so that the rename stays on one file system and replaces the target
    // in one step. For "a.png", process 42 and serial 0 it is "a.png.42-0.tmp".
    const std::string temp = path + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1)) + ".tmp";
    // O_EXCL: the temporary name is ours alone, so removing it on failure
    // never takes a file the runtime did not create.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        STBIW_FREE(png);
        return false;
    }
    bool ok = WriteFully(fd, png, static_cast<std::size_t>(length));
    STBIW_FREE(png);
    // Flushed before the rename, so the final name does not appear ahead of its data. The calls
    // stand left of && so that both run, and the descriptor is closed, even after a failed write.
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) {
        return true;
    }
    std::remove(temp.c_str());
    return false;
}

// The exported functions, in the namespace so that they see its names only.
extern "C" {

// Returns 1 when the file is written, 0 for an empty path or a failed write, and 2 when no
// suitable picture exists yet.
int quarngpu_thumbnail_save(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    std::vector<u8> picture;
    {
        std::lock_guard lock{g_mutex};
        const Clock::time_point now = g_now();
        // The picture from before the pause wins while the save list was seen under 120 seconds
        // ago, even if g_picture is newer.
        if (g_save_list_seen && now - g_save_list_at < kSaveListWindow && !g_before_pause.empty()) {
            picture = g_before_pause;
        } else if (!g_picture.empty() && now - g_picture_at <= kPictureFresh &&
                   PlayedLongEnough(now)) {
            picture = g_picture;
        } else {
            // Removing an equal path first keeps it in the queue once, with a fresh time, and
            // frees its place before the size check.
            std::erase_if(g_pending, [&](const Pending& entry) { return entry.path == path; });
            if (g_pending.size() < kMaxPending) {
                g_pending.push_back({path, now});
            }
            return 2;
        }
    }
    // Runs after the lock is released, so Store() is not held up, but the caller waits for
    // encoding and fsync.
    return WritePng(path, picture) ? 1 : 0;
}

void quarngpu_thumbnail_pause() {
    std::lock_guard lock{g_mutex};
    // With no picture yet this leaves the copy empty, and a save then falls through to the other
    // cases.
    g_before_pause = g_picture;
}

} // extern "C"

} // namespace QuarnThumbnail

namespace QuarnPng {
namespace {

constexpr std::size_t kMaxFile = 64u << 20;
// With 4 bytes per pixel, the largest accepted image takes 4096 * 4096 * 4 bytes, or 64 MiB.
constexpr s32 kMaxSide = 4096;

} // namespace

bool DecodeRgba(const u8* data, std::size_t size, Image& image) {
    // Cleared first and filled only after a full conversion, so on failure the caller gets an
    // empty image.
    image = Image{};
    if (data == nullptr || size == 0 || size > kMaxFile) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return false;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = false;
    // A failed step skips the rest and falls through to the frees below, which accept null
    // pointers.
    if (context != nullptr && packet != nullptr && frame != nullptr &&
        avcodec_open2(context, codec, nullptr) == 0 &&
        av_new_packet(packet, static_cast<int>(size)) == 0) {
        std::memcpy(packet->data, data, size);
        if (avcodec_send_packet(context, packet) == 0) {
            // The null packet marks the end of the stream, so the decoder gives out the frame
            // without waiting for more input.
            avcodec_send_packet(context, nullptr);
            if (avcodec_receive_frame(context, frame) == 0 && frame->width >= 1 &&
                frame->width <= kMaxSide && frame->height >= 1 && frame->height <= kMaxSide) {
                // Source and target sizes match, so only the pixel format changes and SWS_POINT
                // suffices.
                SwsContext* scaler = sws_getContext(
                    frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                    frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr,
                    nullptr);
                if (scaler != nullptr) {
                    std::vector<u8> pixels(static_cast<std::size_t>(frame->width) * frame->height * 4);
                    u8* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
                    const int strides[4] = {frame->width * 4, 0, 0, 0};
                    const int rows = sws_scale(scaler, frame->data, frame->linesize, 0,
                                               frame->height, planes, strides);
                    sws_freeContext(scaler);
                    if (rows == frame->height) {
                        image.width = frame->width;
                        image.height = frame->height;
                        image.pixels = std::move(pixels);
                        ok = true;
                    }
                }
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return ok;
}

bool LoadRgba(const char* path, Image& image) {
    image = Image{};
    if (path == nullptr) {
        return false;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<u8> bytes;
    std::vector<u8> piece(64 * 1024);
    // Stops at most one 64 KiB piece past kMaxFile; DecodeRgba() then rejects the oversized
    // buffer, so a huge file is not read whole.
    while (bytes.size() <= kMaxFile) {
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), file);
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fclose(file);
    return DecodeRgba(bytes.data(), bytes.size(), image);
}

} // namespace QuarnPng
