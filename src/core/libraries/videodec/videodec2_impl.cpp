/*
 * Decodes H.264 and HEVC with FFmpeg and lays the pictures out as NV12 in the game's frame
 * buffers. Decode sends one access unit and Flush sends the end of the stream; both then go
 * through ReceivePicture, which takes at most one picture, converts it if needed and passes it to
 * Deliver. Deliver writes the pixels, the output record and the picture info block, and may have a
 * copy scaled to the display. Attached data waits in a container keyed by pts until its picture
 * comes out. No lock guards a decoder's state, so calls on one decoder must not overlap.
 */
#include "core/libraries/videodec/videodec2_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "common/stop_cleanup.h"
#include "core/host_imports.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/memory.h"
#include "shim/quarn_movie.h"

namespace Libraries::Videodec2 {

namespace {

// Applies to each notice counter separately, so a flood of one kind does not silence the others.
constexpr u32 kNoticeLimit = 4;
// Access units whose pictures never came out (dropped by the decoder) leave
// their attached data behind; the oldest go once this many are held.
constexpr size_t kAttachedDataLimit = 64;

// Plain counters: a notice may show once more or less under races.
u32 g_frame_notices = 0;
u32 g_decode_too_small_notices = 0;
u32 g_flush_too_small_notices = 0;

// Ends the process after the stop cleanup. The constructor uses it because it has no result code
// to return.
[[noreturn]] void StopInvariant() {
    std::fputs("STOP: video decoder invariant failed\n", stderr);
    Common::RunStopCleanup();
    std::abort();
}

constexpr u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The environment is read once, on the first call, so later changes have no effect. Only the first
// character counts: "1" and "10" both turn stretching on.
bool MovieStretch() {
    static const bool stretch = [] {
        const char* value = std::getenv("QUARN_MOVIE_STRETCH");
        return value != nullptr && value[0] == '1';
    }();
    return stretch;
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const {
        av_frame_free(&frame);
    }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Freeing the packet leaves the access unit's bytes alone, because Decode points the packet at the
// game's memory without giving it a buffer reference.
struct PacketDeleter {
    void operator()(AVPacket* packet) const {
        av_packet_free(&packet);
    }
};

// Copies bytes because the block sits at an arbitrary place in a byte buffer, where a typed store
// would need suitable alignment.
void WriteU32(u8* block, u32 offset, u32 value) {
    std::memcpy(block + offset, &value, sizeof(value));
}

void WriteU64(u8* block, u32 offset, u64 value) {
    std::memcpy(block + offset, &value, sizeof(value));
}

} // namespace

VdecDecoder::VdecDecoder(const OrbisVideodec2DecoderConfigInfo& config) {
    // Relies on sceVideodec2CreateDecoder having refused all codec types but these two.
    const AVCodecID id =
        config.codec_type == kCodecTypeAvc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
        StopInvariant();
    }
    codec_context = avcodec_alloc_context3(codec);
    if (codec_context == nullptr) {
        StopInvariant();
    }
    // Starting values only: Deliver takes its sizes from each decoded picture, not from the
    // configuration.
    codec_context->width = config.max_frame_width;
    codec_context->height = config.max_frame_height;
    // A failed open shows at the first packet sent.
    avcodec_open2(codec_context, codec, nullptr);
}

// The scalers and the movie picture are made on first use and may still be null here, which
// FFmpeg's free functions accept.
VdecDecoder::~VdecDecoder() {
    avcodec_free_context(&codec_context);
    sws_freeContext(convert_scaler);
    sws_freeContext(movie_scaler);
    av_frame_free(&movie_picture);
}

// Success does not imply a picture: a decoder that needs more input first, for example to reorder
// frames, gives ORBIS_OK with picture_count 0.
s32 VdecDecoder::Decode(const OrbisVideodec2InputData& input,
                        OrbisVideodec2FrameBuffer& frame_buffer,
                        OrbisVideodec2OutputInfo& output) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Stamped ahead of the checks, so even a refused access unit counts as movie activity for
    // LastMovieFrameNs.
    std::atomic_ref<u64>{last_movie_frame_ns}.store(
        static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
        std::memory_order_relaxed);
    // Cleared before anything can fail, so an error return never leaves the previous call's
    // picture marked as valid.
    frame_buffer.is_accepted = 0;
    output.is_valid = 0;
    output.picture_count = 0;
    if (input.au_data == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER;
    }
    const u32 au_size = static_cast<u32>(input.au_size);
    if (au_size == 0) {
        return ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE;
    }
    // FFmpeg's packet sizes are signed ints.
    if (au_size > static_cast<u32>(INT32_MAX)) {
        return ORBIS_VIDEODEC2_ERROR_API_FAIL;
    }
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    if (packet == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_API_FAIL;
    }
    // Not reference counted: sending copies the bytes into a padded buffer.
    packet->data = static_cast<u8*>(input.au_data);
    packet->size = static_cast<int>(au_size);
    // The pts does double duty: FFmpeg carries it over to the picture, where it serves as the key
    // for finding the attached data even though pictures may leave in another order than the units
    // arrived.
    packet->pts = static_cast<s64>(input.pts);
    packet->dts = static_cast<s64>(input.dts);

    int result = avcodec_send_packet(codec_context, packet.get());
    // Once it has been sent the end of the stream, FFmpeg answers every packet with AVERROR_EOF
    // until its buffers are flushed. The same packet is then sent again, so this access unit is
    // not lost.
    if (result == AVERROR_EOF) {
        // The game drained the decoder with Flush and goes on decoding.
        avcodec_flush_buffers(codec_context);
        result = avcodec_send_packet(codec_context, packet.get());
    }
    if (result < 0) {
        return ORBIS_VIDEODEC2_ERROR_API_FAIL;
    }
    // Recorded only after the packet was accepted, so a refused unit leaves no entry. A second
    // unit with the same pts replaces the first one's value.
    attached_data[packet->pts] = input.attached_data;
    if (attached_data.size() > kAttachedDataLimit) {
        attached_data.erase(attached_data.begin());
    }
    return ReceivePicture(frame_buffer, output, Caller::Decode);
}

// Starts or continues a drain. Decode can follow at any time, since it flushes the decoder when it
// finds it drained.
s32 VdecDecoder::Flush(OrbisVideodec2FrameBuffer& frame_buffer,
                       OrbisVideodec2OutputInfo& output) {
    frame_buffer.is_accepted = 0;
    output.is_valid = 0;
    output.picture_count = 0;
    // A null packet means the end of the stream. The result is ignored on purpose: repeated Flush
    // calls get AVERROR_EOF here while delayed pictures are still waiting to be received.
    avcodec_send_packet(codec_context, nullptr);
    return ReceivePicture(frame_buffer, output, Caller::Flush);
}

// The pictures still inside the decoder are dropped, so the attached data waiting for them has to
// go too.
s32 VdecDecoder::Reset() {
    avcodec_flush_buffers(codec_context);
    attached_data.clear();
    return ORBIS_OK;
}

// Removes the entry as it hands the value out, so each value is delivered once. A pts without an
// entry gives 0.
u64 VdecDecoder::TakeAttachedData(s64 pts) {
    const auto found = attached_data.find(pts);
    if (found == attached_data.end()) {
        return 0;
    }
    const u64 value = found->second;
    attached_data.erase(found);
    return value;
}

s32 VdecDecoder::ReceivePicture(OrbisVideodec2FrameBuffer& frame_buffer,
                                OrbisVideodec2OutputInfo& output, Caller caller) {
    FramePtr picture{av_frame_alloc()};
    if (picture == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_API_FAIL;
    }
    const int result = avcodec_receive_frame(codec_context, picture.get());
    // Needing more input and being fully drained are both normal. The caller has already set
    // picture_count to 0, which tells the game that nothing came out.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return ORBIS_OK;
    }
    if (result < 0) {
        return ORBIS_VIDEODEC2_ERROR_API_FAIL;
    }
    // Taken before the conversion and delivery, so a failure in either does not leave the entry
    // behind.
    const u64 attached = TakeAttachedData(picture->pts);
    if (picture->format != AV_PIX_FMT_NV12) {
        // The conversion finishes before reset frees the old frame, so the source stays alive for
        // as long as it is read.
        picture.reset(ConvertToNV12(*picture));
        if (picture == nullptr) {
            return ORBIS_VIDEODEC2_ERROR_API_FAIL;
        }
    }
    return Deliver(*picture, attached, frame_buffer, output, caller);
}

// The caller owns the returned frame, and null stands for any failure. The size stays the same;
// only the pixel format changes.
AVFrame* VdecDecoder::ConvertToNV12(const AVFrame& source) {
    // A stream may change size or format midway: the cached context is
    // rebuilt whenever the source differs from the one it was made for.
    convert_scaler = sws_getCachedContext(
        convert_scaler, source.width, source.height, static_cast<AVPixelFormat>(source.format),
        source.width, source.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr,
        nullptr);
    if (convert_scaler == nullptr) {
        return nullptr;
    }
    FramePtr converted{av_frame_alloc()};
    if (converted == nullptr) {
        return nullptr;
    }
    // Scaling moves pixels only, so the properties are carried over by hand. Deliver depends on
    // pts and pkt_dts.
    converted->pts = source.pts;
    // A missing dts is AV_NOPTS_VALUE, a large negative number, and becomes 0 here.
    converted->pkt_dts = std::max<s64>(source.pkt_dts, 0);
    converted->format = AV_PIX_FMT_NV12;
    converted->width = source.width;
    converted->height = source.height;
    converted->sample_aspect_ratio = source.sample_aspect_ratio;
    converted->crop_top = source.crop_top;
    converted->crop_bottom = source.crop_bottom;
    converted->crop_left = source.crop_left;
    converted->crop_right = source.crop_right;
    converted->opaque = source.opaque;
    // FFmpeg sizes the planes from the format, width and height, so these have to be set before
    // this call.
    if (av_frame_get_buffer(converted.get(), 0) < 0) {
        return nullptr;
    }
    const int rows = sws_scale(convert_scaler, source.data, source.linesize, 0, source.height,
                               converted->data, converted->linesize);
    if (rows != source.height) {
        return nullptr;
    }
    return converted.release();
}

// The buffer holds pitch * rows bytes of luma, half as much interleaved chroma, then the info
// block. The size is checked before the first write, so a buffer that is too small stays
// untouched.
s32 VdecDecoder::Deliver(const AVFrame& picture, u64 attached,
                         OrbisVideodec2FrameBuffer& frame_buffer,
                         OrbisVideodec2OutputInfo& output, Caller caller) {
    const u32 width = static_cast<u32>(picture.width);
    const u32 height = static_cast<u32>(picture.height);
    const u32 pitch = AlignUp(width, 64);
    const u32 rows = AlignUp(height, 16);
    // Widened to 64 bits before multiplying. A 1920x1080 picture has pitch 1920 and 1088 rows,
    // which makes 3133440 bytes.
    const u64 frame_data_size = u64{pitch} * rows * 3 / 2;
    const bool hevc = codec_context->codec_id == AV_CODEC_ID_HEVC;
    const PictureInfoLayout& layout = hevc ? kHevcPictureInfo : kAvcPictureInfo;
    const u64 needed = frame_data_size + layout.size;

    if (frame_buffer.frame_buffer == nullptr || frame_buffer.frame_buffer_size < needed) {
        u32& notices =
            caller == Caller::Decode ? g_decode_too_small_notices : g_flush_too_small_notices;
        if (notices < kNoticeLimit) {
            ++notices;
            std::printf(
                "Runtime: Videodec2 frame buffer too small: %llu bytes for a %dx%d frame (%llu)\n",
                static_cast<unsigned long long>(frame_buffer.frame_buffer_size), picture.width,
                picture.height, static_cast<unsigned long long>(needed));
            std::fflush(stdout);
        }
        return ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_SIZE;
    }

    u8* buffer = static_cast<u8*>(frame_buffer.frame_buffer);
    CopyNV12Data(picture, buffer, frame_buffer.frame_buffer_size, layout.size);
    u32 shown_width = width;
    u32 shown_height = height;
    // The scaled copy goes to a scratch frame while the game's buffer keeps the picture at its
    // decoded size. Only the reported dimensions and crops switch to the display size.
    if (WriteMovieCopy(picture, reinterpret_cast<u64>(buffer))) {
        QuarnMovie::DisplaySize(shown_width, shown_height);
    }

    frame_buffer.is_accepted = 1;
    output.is_valid = 1;
    output.is_error_frame = 0;
    output.picture_count = 1;
    output.codec_type = hevc ? kCodecTypeHevc : kCodecTypeAvc;
    output.frame_width = AlignUp(shown_width, 16);
    output.frame_pitch = AlignUp(shown_width, 64);
    output.frame_height = AlignUp(shown_height, 16);
    output.frame_buffer = buffer;
    // Stays the decoded size even when a scaled copy was made, because the picture info getters
    // add it to frame_buffer to find the block.
    output.frame_buffer_size = frame_data_size;
    if (output.this_size == kOutputInfoSizeV2) {
        output.frame_format = 0;
        // Luma takes one byte per pixel, so the pitch in bytes equals the pitch in pixels.
        output.frame_pitch_in_bytes = output.frame_pitch;
    }

    u8* block = buffer + frame_data_size;
    // The buffer may hold leftovers from an earlier picture, so fields not written below must read
    // as 0.
    std::memset(block, 0, layout.size);
    block[kPictureInfoValid] = 1;
    WriteU64(block, kPictureInfoPts, static_cast<u64>(picture.pts));
    WriteU64(block, kPictureInfoDts, static_cast<u64>(picture.pkt_dts));
    WriteU64(block, kPictureInfoAttachedData, attached);
    WriteU32(block, layout.crop_left, 0);
    // The crops cover the padding, counted from the 64-aligned pitch and the 16-aligned height. A
    // 1366-pixel width gives 1408 - 1366 = 42 on the right, and 1080 lines give 1088 - 1080 = 8 at
    // the bottom.
    WriteU32(block, layout.crop_right, AlignUp(shown_width, 64) - shown_width);
    WriteU32(block, layout.crop_top, 0);
    WriteU32(block, layout.crop_bottom, AlignUp(shown_height, 16) - shown_height);
    return ORBIS_OK;
}

// Expects a buffer already checked by Deliver, as it writes the full padded frame without testing
// the size. The buffer size and block size serve only the notice.
void VdecDecoder::CopyNV12Data(const AVFrame& picture, u8* buffer, u64 buffer_size,
                               u64 block_size) {
    const u32 width = static_cast<u32>(picture.width);
    const u32 height = static_cast<u32>(picture.height);
    const u32 pitch = AlignUp(width, 64);
    const u32 rows = AlignUp(height, 16);
    const u64 address = reinterpret_cast<u64>(buffer);
    const u64 frame_data_size = u64{pitch} * rows * 3 / 2;
    std::atomic_ref<u64>{runtime_video_frame_lo}.store(address, std::memory_order_relaxed);
    // The upper bound is the first byte after the chroma plane, so the info block lies outside the
    // published range.
    std::atomic_ref<u64>{runtime_video_frame_hi}.store(address + frame_data_size,
                                                       std::memory_order_relaxed);
    QuarnMovie::RecordFrame(address, width, height, pitch, rows);
    if (g_frame_notices < kNoticeLimit) {
        ++g_frame_notices;
        std::printf("Runtime: Videodec2 frame %dx%d pitch %u rows %u into %p (buffer %llu bytes)\n",
                    picture.width, picture.height, pitch, rows, static_cast<void*>(buffer),
                    static_cast<unsigned long long>(buffer_size - block_size));
        std::fflush(stdout);
    }

    // Line by line: the decoder's planes carry their own line sizes, and lines
    // past the picture repeat its last line.
    for (u32 line = 0; line < rows; ++line) {
        const u8* source = picture.data[0] + static_cast<ptrdiff_t>(std::min(line, height - 1)) *
                                                 picture.linesize[0];
        u8* destination = buffer + u64{line} * pitch;
        std::memcpy(destination, source, width);
        std::memset(destination + width, 0, pitch - width);
    }
    // An odd height has (height + 1) / 2 chroma lines, all of them real.
    const u32 chroma_lines = (height + 1) / 2;
    u8* chroma = buffer + u64{pitch} * rows;
    for (u32 line = 0; line < rows / 2; ++line) {
        const u8* source =
            picture.data[1] +
            static_cast<ptrdiff_t>(std::min(line, chroma_lines - 1)) * picture.linesize[1];
        u8* destination = chroma + u64{line} * pitch;
        std::memcpy(destination, source, width);
        // 0x80 is neutral chroma, so the padding carries no colour.
        std::memset(destination + width, 0x80, pitch - width);
    }
}

// Makes a copy of the picture fitted to the display, with black bars unless stretching is on. Each
// false return comes before the scratch frame is written, and Deliver then reports the decoded
// size. A picture already at display size needs no copy.
bool VdecDecoder::WriteMovieCopy(const AVFrame& picture, u64 frame_buffer_address) {
    u32 display_width = 0;
    u32 display_height = 0;
    if (!QuarnMovie::DisplaySize(display_width, display_height)) {
        return false;
    }
    const u64 w = static_cast<u64>(picture.width);
    const u64 h = static_cast<u64>(picture.height);
    if (w == display_width && h == display_height) {
        return false;
    }
    u8* scratch = static_cast<u8*>(QuarnMovie::ScratchFrame(frame_buffer_address));
    if (scratch == nullptr) {
        return false;
    }
    if (movie_picture == nullptr) {
        movie_picture = av_frame_alloc();
        if (movie_picture == nullptr) {
            return false;
        }
    }

    const u64 W = display_width;
    const u64 H = display_height;
    // Sizes are kept even because NV12 has one chroma sample pair for every two pixels and every
    // two lines.
    u64 w2 = W & ~1ULL;
    u64 h2 = H & ~1ULL;
    if (!MovieStretch()) {
        // Compares the aspect ratios w / h and W / H by cross-multiplying, which avoids rounding.
        // A 1920x800 picture on 1280x720 is wider, so it keeps the width and gets 800 * 1280 /
        // 1920 = 533, rounded down to 532 lines. A 1440x1080 picture keeps the height and becomes
        // 960 wide.
        if (w * H > h * W) {
            h2 = std::min<u64>((h * W / w) & ~1ULL, H);
        } else {
            w2 = std::min<u64>((w * H / h) & ~1ULL, W);
        }
    }
    // An extremely thin picture can round down to nothing, which the scaler cannot produce.
    if (w2 == 0 || h2 == 0) {
        return false;
    }

    // The planes are reused while the fitted size stays the same. After a failed allocation the
    // unref resets the size to 0, so the next picture tries again.
    if (movie_picture->width != static_cast<int>(w2) ||
        movie_picture->height != static_cast<int>(h2)) {
        av_frame_unref(movie_picture);
        movie_picture->format = AV_PIX_FMT_NV12;
        movie_picture->width = static_cast<int>(w2);
        movie_picture->height = static_cast<int>(h2);
        if (av_frame_get_buffer(movie_picture, 0) < 0) {
            av_frame_unref(movie_picture);
            return false;
        }
    }
    // The source format can be fixed because ReceivePicture has already converted everything else
    // to NV12.
    movie_scaler = sws_getCachedContext(movie_scaler, picture.width, picture.height,
                                        AV_PIX_FMT_NV12, static_cast<int>(w2),
                                        static_cast<int>(h2), AV_PIX_FMT_NV12, SWS_BICUBIC,
                                        nullptr, nullptr, nullptr);
    if (movie_scaler == nullptr) {
        return false;
    }
    if (sws_scale(movie_scaler, picture.data, picture.linesize, 0, picture.height,
                  movie_picture->data, movie_picture->linesize) != static_cast<int>(h2)) {
        return false;
    }

    const u64 pitch = QuarnMovie::ScaledPitch();
    const u64 rows = QuarnMovie::ScaledRows();
    const u64 chroma_pitch = QuarnMovie::ScaledChromaPitch();
    const u64 bytes = QuarnMovie::ScaledFrameBytes();
    const u64 luma_bytes = pitch * rows;
    // The whole frame is composed in staging and then written out in one go. As a member, the
    // staging memory is reused from picture to picture.
    movie_staging.resize(bytes);
    u8* staging = movie_staging.data();
    // Black: luma 16 and neutral chroma.
    std::memset(staging, 16, luma_bytes);
    std::memset(staging + luma_bytes, 0x80, bytes - luma_bytes);

    // An even offset keeps the chroma pairs in step: byte x of a chroma line belongs to pixel x of
    // the luma line.
    const u64 x = ((W - w2) / 2) & ~1ULL;
    // The luma offset is exactly twice the chroma offset, otherwise colour would shift against
    // brightness. For 532 lines on 720 that is 94 luma lines and 47 chroma lines.
    const u64 luma_top = 2 * ((H - h2) / 4);
    const u64 chroma_top = (H - h2) / 4;
    for (u64 i = 0; i < h2; ++i) {
        std::memcpy(staging + (luma_top + i) * pitch + x,
                    movie_picture->data[0] + i * movie_picture->linesize[0], w2);
    }
    u8* chroma = staging + luma_bytes;
    // Half as many lines as luma but the same w2 bytes in each, since the two chroma components
    // are interleaved.
    for (u64 i = 0; i < h2 / 2; ++i) {
        std::memcpy(chroma + (chroma_top + i) * chroma_pitch + x,
                    movie_picture->data[1] + i * movie_picture->linesize[1], w2);
    }
    // Rows past the display height repeat its last line, for readers that
    // sample the rounded-up height.
    for (u64 line = H; line < rows; ++line) {
        std::memcpy(staging + line * pitch, staging + (H - 1) * pitch, W);
    }
    // The same repetition for chroma, at half the line count.
    for (u64 line = H / 2; line < rows / 2; ++line) {
        std::memcpy(chroma + line * chroma_pitch, chroma + (H / 2 - 1) * chroma_pitch, W);
    }

    const VAddr scratch_address = reinterpret_cast<VAddr>(scratch);
    Core::Memory()->InvalidateMemory(scratch_address, bytes);
    // When the backing write is refused, the bytes go through the scratch pointer instead, so the
    // copy is made either way. The range is invalidated both before and after the write.
    if (!Core::Memory()->TryWriteBacking(scratch, staging, bytes)) {
        std::memcpy(scratch, staging, bytes);
    }
    Core::Memory()->InvalidateMemory(scratch_address, bytes);
    return true;
}

} // namespace Libraries::Videodec2
