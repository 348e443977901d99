/*
 * Turns decoded FFmpeg frames into memory and records that the game can use. FrameConverter
 * produces NV12 pictures or interleaved 16-bit samples, the formats that the Prepare functions
 * assert. Those copy the data into a GuestBuffer, which comes from the game's allocator, and
 * return it with its record as a Frame. The buffer is passed by value and moved on success, so a
 * refused frame gives its memory back on return. Buffers point to their allocator instead of
 * copying it, so it has to outlive them.
 */
#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_frames.h"
#include "core/memory.h"

namespace Libraries::AvPlayer {

namespace {

// Carries over the timestamps only; the caller sets format and dimensions and frees the frame with
// av_frame_free.
AVFrame* AllocateLike(const AVFrame& frame) {
    AVFrame* converted = av_frame_alloc();
    if (converted == nullptr) {
        return nullptr;
    }
    converted->pts = frame.pts;
    converted->best_effort_timestamp = frame.best_effort_timestamp;
    // AV_NOPTS_VALUE is the smallest 64-bit integer, so a missing value becomes 0 here as well.
    converted->pkt_dts = frame.pkt_dts < 1 ? 0 : frame.pkt_dts;
    return converted;
}

} // namespace

GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& allocator_, u32 alignment, u32 size_,
                         bool is_texture_)
    : allocator{&allocator_}, size{size_}, is_texture{is_texture_} {
    const AllocateFunction allocate =
        is_texture ? allocator->allocate_texture : allocator->allocate;
    memory = static_cast<u8*>(allocate(allocator->object_ptr, alignment, size_));
    ASSERT_MSG(memory != nullptr, "Could not allocate frame buffer.");
}

GuestBuffer::~GuestBuffer() {
    Free();
}

GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : allocator{other.allocator}, memory{std::exchange(other.memory, nullptr)},
      size{other.size}, is_texture{other.is_texture} {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // Has to come before the fields are overwritten, because the old allocator and the old
        // texture flag select the function that releases the old block.
        Free();
        allocator = other.allocator;
        memory = std::exchange(other.memory, nullptr);
        size = other.size;
        is_texture = other.is_texture;
    }
    return *this;
}

void GuestBuffer::Free() {
    if (memory == nullptr) {
        return;
    }
    // Textures and plain memory have separate function pairs, so a block must go back through the
    // pair it came from.
    const DeallocateFunction deallocate =
        is_texture ? allocator->deallocate_texture : allocator->deallocate;
    deallocate(allocator->object_ptr, memory);
    memory = nullptr;
}

// Takes the first timestamp that is set, in the order best effort, pts, packet dts, and converts
// it to milliseconds: 180000 in a 1/90000 time base gives 2000. With no usable timestamp or time
// base the result is 0.
u64 FrameTimestampMs(const AVFrame& frame, const AVRational& time_base) {
    s64 timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pkt_dts;
    }
    if (timestamp == AV_NOPTS_VALUE || timestamp < 0 || time_base.den < 1) {
        return 0;
    }
    const s64 ms = av_rescale_q(timestamp, time_base, AVRational{1, 1000});
    return ms < 1 ? 0 : static_cast<u64>(ms);
}

u32 Nv12ImageSize(u32 width, u32 height) {
    // One full plane plus half as much for the interleaved chroma. 1920x1080 is padded to
    // 1920x1088 and needs 3133440 bytes.
    return AlignUp(width, 64) * AlignUp(height, 16) * 3 / 2;
}

std::optional<Frame> PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame, u64 timestamp) {
    ASSERT(frame.format == AV_PIX_FMT_NV12);
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u32 image_size = Nv12ImageSize(width, height);
    // A stream may change its size after the pool was made for the first one.
    if (frame.width <= 0 || frame.height <= 0 || image_size > buffer.Size()) {
        LOG_ERROR(kLogClass, "Video frame {}x{} does not fit a {} byte buffer", frame.width,
                  frame.height, buffer.Size());
        return std::nullopt;
    }
    Videodec::CopyNV12Data(buffer.Data(), buffer.Size(), frame);
    // Follows the copy and covers the padded image, which may be smaller than the buffer.
    Core::Memory()->InvalidateMemory(reinterpret_cast<VAddr>(buffer.Data()), image_size);

    AvPlayerFrameInfoEx info{};
    info.data = buffer.Data();
    info.timestamp = timestamp;
    // The reported width is rounded to 16 but the row pitch to 64, so the two can differ: a width
    // of 854 is reported as 864 with a pitch of 896.
    info.width = AlignUp(width, 16);
    info.height = AlignUp(height, 16);
    const AVRational aspect = frame.sample_aspect_ratio;
    info.aspect_ratio = aspect.den == 0 ? 0.0f
                                        : static_cast<f32>(static_cast<double>(aspect.num) /
                                                           static_cast<double>(aspect.den));
    const u32 pitch = AlignUp(width, 64);
    info.crop_left = static_cast<u32>(frame.crop_left);
    // Counted from the pitch, not from the reported width: 854 pixels in a pitch of 896 give 42,
    // plus the frame's own crop. Likewise 1080 rows reported as 1088 give a bottom crop of 8.
    info.crop_right = static_cast<u32>(pitch - width + frame.crop_right);
    info.crop_top = static_cast<u32>(frame.crop_top);
    info.crop_bottom = static_cast<u32>(info.height - height + frame.crop_bottom);
    info.pitch = pitch;
    info.luma_bit_depth = 8;
    info.chroma_bit_depth = 8;
    // Moving the buffer hands over the same block, so the address already stored in `info.data`
    // stays valid.
    return Frame{std::move(buffer), info};
}

std::optional<Frame> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame, u64 timestamp) {
    ASSERT(frame.format == AV_SAMPLE_FMT_S16);
    const u64 channels = static_cast<u64>(std::max(frame.ch_layout.nb_channels, 0));
    const u64 samples = static_cast<u64>(std::max(frame.nb_samples, 0));
    // Two bytes per sample: 1024 samples in 2 channels take 4096 bytes.
    const u64 size = channels * samples * 2;
    // Long frames are taken as long as they fit the buffer.
    if (size > buffer.Size()) {
        LOG_ERROR(kLogClass, "Audio frame of {} samples in {} channels does not fit a {} byte "
                             "buffer", samples, channels, buffer.Size());
        return std::nullopt;
    }
    // The format is interleaved, so all channels lie in the first plane.
    std::memcpy(buffer.Data(), frame.data[0], size);

    AvPlayerFrameInfoEx info{};
    info.data = buffer.Data();
    info.timestamp = timestamp;
    AvPlayerFrameDetailsAudio details{};
    details.channel_count = static_cast<u16>(channels);
    details.sample_rate = static_cast<u32>(frame.sample_rate);
    details.size = static_cast<u32>(size);
    // The audio details are laid over the record as raw bytes from `width` on, where a video frame
    // has its dimensions, so they must be read back as AvPlayerFrameDetailsAudio.
    std::memcpy(&info.width, &details, sizeof(details));
    return Frame{std::move(buffer), info};
}

FrameConverter::~FrameConverter() {
    // Both calls accept null, so a converter that never saw a frame can be destroyed too.
    sws_freeContext(scaler);
    swr_free(&resampler);
}

// Returns a new frame that the caller must free, or null on failure; the input is left unchanged.
// Size and crop are kept, because PrepareVideoFrame works out its own crop from them.
AVFrame* FrameConverter::ConvertVideo(const AVFrame& frame) {
    AVFrame* nv12 = AllocateLike(frame);
    if (nv12 == nullptr) {
        return nullptr;
    }
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    // Allocates the planes from the format and dimensions, which therefore have to be set first.
    if (av_frame_get_buffer(nv12, 0) < 0) {
        av_frame_free(&nv12);
        return nullptr;
    }
    // Returns the same context while the frame matches it, else a new one.
    scaler = sws_getCachedContext(scaler, frame.width, frame.height,
                                  static_cast<AVPixelFormat>(frame.format), frame.width,
                                  frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                  nullptr, nullptr);
    // A missing scaler is turned into an error code, so both failures leave through the branch
    // below.
    const int result = scaler == nullptr
                           ? AVERROR(EINVAL)
                           : sws_scale(scaler, frame.data, frame.linesize, 0, frame.height,
                                       nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR(kLogClass, "Could not convert to NV12: {}", ErrorText(result));
        av_frame_free(&nv12);
        return nullptr;
    }
    return nv12;
}

// Tells whether the resampler was built for this kind of frame. The mask is only meaningful in
// native channel order; other layouts count as 0, just as ConvertAudio stores them.
bool FrameConverter::ResamplerMatches(const AVFrame& frame) const {
    return resampler != nullptr && resampler_format == frame.format &&
           resampler_rate == frame.sample_rate &&
           resampler_channels == frame.ch_layout.nb_channels &&
           resampler_layout_mask == (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                                         ? frame.ch_layout.u.mask
                                         : 0);
}

// Changes the sample format while keeping rate and layout, and reuses the resampler until the
// input differs. The caller owns the returned frame; null means failure.
AVFrame* FrameConverter::ConvertAudio(const AVFrame& frame) {
    AVFrame* s16 = AllocateLike(frame);
    if (s16 == nullptr) {
        return nullptr;
    }
    s16->format = AV_SAMPLE_FMT_S16;
    s16->sample_rate = frame.sample_rate;
    int result = av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout);
    if (result >= 0 && !ResamplerMatches(frame)) {
        swr_free(&resampler);
        // FFmpeg 5.1 takes the layouts as mutable; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        result = swr_alloc_set_opts2(&resampler, layout, AV_SAMPLE_FMT_S16,
                                     frame.sample_rate, layout,
                                     static_cast<AVSampleFormat>(frame.format),
                                     frame.sample_rate, 0, nullptr);
        if (result >= 0) {
            result = swr_init(resampler);
        }
        // The key is recorded only once the resampler works. After a failure the pointer is null,
        // so ResamplerMatches says no and the next frame tries again.
        if (result >= 0) {
            resampler_format = frame.format;
            resampler_rate = frame.sample_rate;
            resampler_channels = frame.ch_layout.nb_channels;
            resampler_layout_mask =
                frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame.ch_layout.u.mask : 0;
        } else {
            swr_free(&resampler);
        }
    }
    if (result >= 0) {
        // The output frame has no buffers yet; swr_convert_frame allocates them from the format,
        // rate and layout set above.
        result = swr_convert_frame(resampler, s16, &frame);
    }
    if (result < 0) {
        LOG_ERROR(kLogClass, "{}", ErrorText(result));
        av_frame_free(&s16);
        return nullptr;
    }
    return s16;
}

} // namespace Libraries::AvPlayer

namespace Libraries::Videodec {

// Writes luma and then interleaved chroma, with rows padded to 64 bytes and the luma height padded
// to 16. For 1920x1080 the chroma starts at byte 2088960, after 1088 luma rows.
void CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame) {
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u32 pitch = (width + 63) / 64 * 64;
    const u32 rows = (height + 15) / 16 * 16;
    ASSERT(destination_size >= static_cast<u64>(pitch) * rows * 3 / 2);

    // Row by row: a converted plane may be padded past its width whatever the width is.
    u8* luma = destination;
    u8* chroma = destination + static_cast<u64>(pitch) * rows;
    for (u32 row = 0; row < height; ++row) {
        // The source offset is computed signed because FFmpeg allows a negative line size.
        std::memcpy(luma + static_cast<u64>(row) * pitch,
                    frame.data[0] + static_cast<s64>(row) * frame.linesize[0], width);
    }
    // Chroma has half the rows but the same bytes per row, as each U and V pair serves two pixels.
    for (u32 row = 0; row < height / 2; ++row) {
        std::memcpy(chroma + static_cast<u64>(row) * pitch,
                    frame.data[1] + static_cast<s64>(row) * frame.linesize[1], width);
    }
    // Fills the padding rows with the last picture row: for 1080 lines, rows 1080 to 1087 repeat
    // row 1079. The height test keeps `height - 1` from wrapping around.
    for (u32 row = height; row < rows && height > 0; ++row) {
        std::memcpy(luma + static_cast<u64>(row) * pitch,
                    luma + static_cast<u64>(height - 1) * pitch, width);
    }
    // The same for chroma, where rows 540 to 543 repeat row 539.
    for (u32 row = height / 2; row < rows / 2 && height / 2 > 0; ++row) {
        std::memcpy(chroma + static_cast<u64>(row) * pitch,
                    chroma + static_cast<u64>(height / 2 - 1) * pitch, width);
    }
}

} // namespace Libraries::Videodec
