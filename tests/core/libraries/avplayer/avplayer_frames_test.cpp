// The frame layout the game reads, the converters and the file streamer, on
// frames and files made here.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "avplayer_fixture.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_frames.h"

namespace {

using namespace Libraries::AvPlayer;
using ::Test::GameAllocator;

struct FrameDeleter {
    // av_frame_free takes the address of the pointer and nulls it; here that is the local copy,
    // which is enough as the unique_ptr is letting go of it.
    void operator()(AVFrame* frame) const {
        av_frame_free(&frame);
    }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A picture whose every byte tells its plane, row and column.
FramePtr PatternFrame(int format, int width, int height, int align = 0) {
    FramePtr frame{av_frame_alloc()};
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // An alignment of 0 lets FFmpeg choose one for the CPU, so the line size may exceed the width.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), align), 0);
    // NV12 has two planes and stops at the null third pointer; the planar YUV formats fill all
    // three.
    for (int plane = 0; plane < 3 && frame->data[plane] != nullptr; ++plane) {
        // Chroma has half the rows, rounded up for odd heights, except in 4:4:4 where each plane
        // has the full height.
        const int rows = plane == 0 || format == AV_PIX_FMT_YUV444P ? height : (height + 1) / 2;
        for (int row = 0; row < rows; ++row) {
            // The bytes past the width are filled too, so a copy that takes line padding for
            // picture shows up in the comparisons. Values wrap at 256; plane 1, row 10, column 5
            // holds 40 + 10 + 5 = 55.
            for (int column = 0; column < frame->linesize[plane]; ++column) {
                frame->data[plane][row * frame->linesize[plane] + column] =
                    static_cast<std::uint8_t>(plane * 40 + row + column);
            }
        }
    }
    return frame;
}

// The table fixes three rules: letter case is ignored, an extension counts even inside a folder
// name, and whatever follows a '?' or '#' is left out. So movie.mp4?list=.m3u8 is an MP4 file, and
// live#.m3u8 has no known type.
TEST(AvPlayerSourceType, FromThePath) {
    const struct {
        const char* path;
        AvPlayerSourceType type;
    } cases[] = {
        {"", AvPlayerSourceType::Unknown},
        {"/app0/movie.MP4", AvPlayerSourceType::FileMp4},
        {"/app0/clip.m3u8", AvPlayerSourceType::Hls},
        {"/app0/movie", AvPlayerSourceType::Unknown},
        {"/app0/folder.mov/clip", AvPlayerSourceType::FileMp4},
        {"/app0/a.m4v", AvPlayerSourceType::FileMp4},
        {"/app0/a.M4A", AvPlayerSourceType::FileMp4},
        {"/app0/a.m3d", AvPlayerSourceType::FileMp4},
        {"/app0/a.avi", AvPlayerSourceType::Unknown},
        {"http://host/movie.mp4?list=.m3u8", AvPlayerSourceType::FileMp4},
        {"http://host/live.m3u8?x=1", AvPlayerSourceType::Hls},
        {"http://host/live#.m3u8", AvPlayerSourceType::Unknown},
        {"?://", AvPlayerSourceType::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSourceType(c.path), c.type) << c.path;
    }
}

// The game's layout: rows of the 64-byte pitch, rows padded to 16 by repeating
// the last row of each plane, nothing written past the width.
void ExpectGameLayout(const std::vector<std::uint8_t>& image, const AVFrame& frame) {
    // Both roundings go up: a width of 854 gives a pitch of 896, and a height of 1080 gives 1088
    // rows.
    const int pitch = (frame.width + 63) / 64 * 64;
    const int rows = (frame.height + 15) / 16 * 16;
    // Chroma starts after the padded luma rows, not after the visible height.
    const std::uint8_t* chroma = image.data() + pitch * rows;
    for (int row = 0; row < rows; ++row) {
        // Rows below the picture are compared with its last row: for 1080 lines, rows 1080 to 1087
        // must equal row 1079.
        const int source_row = std::min(row, frame.height - 1);
        ASSERT_EQ(std::memcmp(image.data() + row * pitch,
                              frame.data[0] + source_row * frame.linesize[0], frame.width),
                  0)
            << "luma row " << row;
        // The caller fills the image with 0xEE beforehand, so any other value here means the copy
        // wrote past the width.
        for (int column = frame.width; column < pitch; ++column) {
            ASSERT_EQ(image[row * pitch + column], 0xEE) << "luma row " << row;
        }
    }
    // A chroma row holds interleaved U and V pairs, so it is as many bytes wide as a luma row but
    // there are half as many rows. With 1080 lines there are 544 rows, and the last four repeat
    // row 539.
    for (int row = 0; row < rows / 2; ++row) {
        const int source_row = std::min(row, frame.height / 2 - 1);
        ASSERT_EQ(std::memcmp(chroma + row * pitch, frame.data[1] + source_row * frame.linesize[1],
                              frame.width),
                  0)
            << "chroma row " << row;
    }
}

TEST(AvPlayerFrames, CopiesNV12InTheGameLayout) {
    const struct {
        int width;
        int height;
        int align;
    } cases[] = {
        {854, 480, 0},   // pitch 896: rows copied one by one
        {1920, 1080, 0}, // 8 padding rows repeat row 1079, 4 chroma rows repeat row 539
        {64, 32, 128},   // width equal to the pitch, planes padded past the width
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const FramePtr frame = PatternFrame(AV_PIX_FMT_NV12, c.width, c.height, c.align);
        if (c.align != 0) {
            // The third case only tests something if the source lines really are longer than the
            // picture is wide, so that is checked first.
            ASSERT_GT(frame->linesize[0], c.width);
        }
        const std::uint32_t size = Nv12ImageSize(c.width, c.height);
        std::vector<std::uint8_t> image(size, 0xEE);
        Libraries::Videodec::CopyNV12Data(image.data(), image.size(), *frame);
        ExpectGameLayout(image, *frame);
    }
}

TEST(AvPlayerFrames, BufferSizesAndFrameInfo) {
    // The size is pitch times padded rows, plus half of that for chroma: 1920 * 1088 * 3 / 2 =
    // 3133440, and below 896 * 480 * 3 / 2 = 645120.
    EXPECT_EQ(Nv12ImageSize(1920, 1080), 3133440u);
    EXPECT_EQ(Nv12ImageSize(854, 480), 645120u);

    GameAllocator game;
    const AvPlayerMemAllocator allocator = game.Record();
    const FramePtr frame = PatternFrame(AV_PIX_FMT_NV12, 854, 480);
    frame->sample_aspect_ratio = AVRational{4, 3};
    // The buffer has exactly the size computed for 854x480 above, so this is also the tightest fit
    // that must be accepted.
    auto prepared = PrepareVideoFrame(GuestBuffer{allocator, 256, 645120, true}, *frame, 33);
    ASSERT_TRUE(prepared);
    const AvPlayerFrameInfoEx& info = prepared->info;
    EXPECT_EQ(info.data, prepared->buffer.Data());
    EXPECT_EQ(info.timestamp, 33u);
    // The reported width is 854 rounded up to a multiple of 16, while the pitch is rounded to 64.
    // The right crop is counted from the pitch, 896 - 854 = 42, and not from the reported width,
    // which would give 10.
    EXPECT_EQ(info.width, 864u);
    EXPECT_EQ(info.height, 480u);
    EXPECT_FLOAT_EQ(info.aspect_ratio, 4.0f / 3.0f);
    EXPECT_EQ(info.pitch, 896u);
    EXPECT_EQ(info.crop_right, 42u);
    EXPECT_EQ(info.crop_bottom, 0u);
    EXPECT_EQ(info.luma_bit_depth, 8);
    EXPECT_EQ(info.chroma_bit_depth, 8);
    // Dropping the frame gives its buffer back to the allocator, so this must come before the
    // count of outstanding blocks.
    prepared.reset();
    EXPECT_EQ(game.Outstanding(), 0u);
}

// A stream may grow after its buffers were made: the frame is refused, not copied.
TEST(AvPlayerFrames, RefusesAVideoFrameLargerThanItsBuffer) {
    // The 1280x720 picture needs 1280 * 720 * 3 / 2 = 1382400 bytes and the buffer has 645120. The
    // buffer is passed in as a temporary, so a refusal must also free it, which the outstanding
    // count checks.
    GameAllocator game;
    const AvPlayerMemAllocator allocator = game.Record();
    const FramePtr frame = PatternFrame(AV_PIX_FMT_NV12, 1280, 720);
    const auto prepared =
        PrepareVideoFrame(GuestBuffer{allocator, 256, Nv12ImageSize(854, 480), true}, *frame, 0);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(game.Outstanding(), 0u);
}

FramePtr S16Frame(int channels, int samples) {
    FramePtr frame{av_frame_alloc()};
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = samples;
    frame->sample_rate = 48000;
    av_channel_layout_default(&frame->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // S16 is an interleaved format: the samples of all channels lie in the first plane, which is
    // why one loop over channels * samples fills the frame. Large products wrap in the cast, which
    // does no harm to a byte comparison.
    auto* data = reinterpret_cast<std::int16_t*>(frame->data[0]);
    for (int i = 0; i < channels * samples; ++i) {
        data[i] = static_cast<std::int16_t>(i * 13);
    }
    return frame;
}

// Frames longer than 1024 samples are taken while they fit the 32 KiB buffer.
TEST(AvPlayerFrames, AudioFramesFitTheirBuffer) {
    // Each sample takes two bytes. Stereo with 8192 samples needs 2 * 8192 * 2 = 32768 bytes,
    // exactly the 0x8000 of the buffer, and still fits; eight channels with 4096 samples need
    // 65536 and are refused.
    const struct {
        int channels;
        int samples;
        bool fits;
    } cases[] = {
        {2, 1024, true},
        {2, 2048, true},
        {2, 8192, true},
        {8, 4096, false},
    };
    GameAllocator game;
    const AvPlayerMemAllocator allocator = game.Record();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const FramePtr frame = S16Frame(c.channels, c.samples);
        const auto prepared = PrepareAudioFrame(GuestBuffer{allocator, 16, 0x8000, false},
                                                *frame, 5);
        ASSERT_EQ(prepared.has_value(), c.fits);
        if (!c.fits) {
            continue;
        }
        const std::uint32_t size = c.channels * c.samples * 2;
        AvPlayerFrameDetailsAudio details{};
        // The audio details occupy the bytes of the record that begin at the video width, so they
        // are copied out from there instead of being read through a field.
        std::memcpy(&details, &prepared->info.width, sizeof(details));
        EXPECT_EQ(details.channel_count, c.channels);
        EXPECT_EQ(details.sample_rate, 48000u);
        EXPECT_EQ(details.size, size);
        EXPECT_EQ(std::memcmp(prepared->buffer.Data(), frame->data[0], size), 0);
    }
    // Each prepared frame ends with its loop round, so by now the accepted buffers and the refused
    // one must all be back.
    EXPECT_EQ(game.Outstanding(), 0u);
}

// Later frames of another size or format get a converter of their own.
TEST(AvPlayerFrames, VideoConverterFollowsSizeAndFormat) {
    const struct {
        int format;
        int width;
        int height;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, 128, 96},
        {AV_PIX_FMT_YUV420P, 64, 48},
        {AV_PIX_FMT_YUV420P, 256, 144},
        {AV_PIX_FMT_YUV444P, 64, 48},
    };
    // One converter serves all the cases, so each change of size or format meets the state left by
    // the case before; a new one per case would test nothing of the switch.
    FrameConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format);
        const FramePtr frame = PatternFrame(c.format, c.width, c.height);
        // The converter returns a raw frame that the caller owns, hence the FramePtr around it.
        const FramePtr nv12{converter.ConvertVideo(*frame)};
        ASSERT_TRUE(nv12);
        EXPECT_EQ(nv12->format, AV_PIX_FMT_NV12);
        EXPECT_EQ(nv12->width, c.width);
        EXPECT_EQ(nv12->height, c.height);
        // Same size: the luma plane passes unchanged, up to the rounding of
        // the generic path that also halves the chroma.
        const int tolerance = c.format == AV_PIX_FMT_YUV420P ? 0 : 2;
        for (int row = 0; row < c.height; ++row) {
            for (int column = 0; column < c.width; ++column) {
                ASSERT_NEAR(nv12->data[0][row * nv12->linesize[0] + column],
                            frame->data[0][row * frame->linesize[0] + column], tolerance)
                    << "row " << row << " column " << column;
            }
        }
        // From 4:2:0 the chroma is only rearranged, so it must match exactly: U and V of column 5
        // land in bytes 10 and 11 of the NV12 row. From 4:4:4 it is scaled down, and there is no
        // single source byte to compare with.
        if (c.format == AV_PIX_FMT_YUV420P) {
            for (int row = 0; row < c.height / 2; ++row) {
                for (int column = 0; column < c.width / 2; ++column) {
                    ASSERT_EQ(nv12->data[1][row * nv12->linesize[1] + column * 2],
                              frame->data[1][row * frame->linesize[1] + column]);
                    ASSERT_EQ(nv12->data[1][row * nv12->linesize[1] + column * 2 + 1],
                              frame->data[2][row * frame->linesize[2] + column]);
                }
            }
        }
    }
}

TEST(AvPlayerFrames, AudioConverterFollowsLayoutAndRate) {
    const struct {
        int channels;
        int rate;
        int samples;
    } cases[] = {
        {2, 48000, 1024},
        {1, 44100, 1024},
        {6, 48000, 512},
    };
    // The converter is shared here as well, so it must adapt as the channel count goes from 2 to 1
    // to 6 and the rate changes with it.
    FrameConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        FramePtr frame{av_frame_alloc()};
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = c.samples;
        frame->sample_rate = c.rate;
        av_channel_layout_default(&frame->ch_layout, c.channels);
        ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        for (int channel = 0; channel < c.channels; ++channel) {
            // FLTP is planar, with one plane per channel. The extended_data array is used because
            // it reaches every channel, whereas data has a fixed number of entries.
            auto* samples = reinterpret_cast<float*>(frame->extended_data[channel]);
            for (int i = 0; i < c.samples; ++i) {
                // Each channel holds its own constant, so swapped or mixed channels change the
                // result. Full scale is 32768, so channel 0 at 1/8 becomes 4096 and channel 5 at
                // 6/8 becomes 24576.
                samples[i] = static_cast<float>(channel + 1) / 8.0f;
            }
        }
        const FramePtr s16{converter.ConvertAudio(*frame)};
        ASSERT_TRUE(s16);
        EXPECT_EQ(s16->format, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(s16->ch_layout.nb_channels, c.channels);
        EXPECT_EQ(s16->sample_rate, c.rate);
        // The sample count must match before the loop below, which reads that many samples from
        // the output.
        ASSERT_EQ(s16->nb_samples, c.samples);
        const auto* interleaved = reinterpret_cast<const std::int16_t*>(s16->data[0]);
        for (int i = 0; i < c.samples; ++i) {
            for (int channel = 0; channel < c.channels; ++channel) {
                ASSERT_EQ(interleaved[i * c.channels + channel], (channel + 1) * 4096)
                    << "sample " << i;
            }
        }
    }
}

// The fixture serves as the game's file object itself: it poses as a file of 10000 bytes in which
// each byte is its own position modulo 256, so a test can tell from a byte where it was read.
class FileStreamerTest : public testing::Test {
protected:
    static std::int32_t Open(void*, const char*) {
        return 1;
    }
    static std::int32_t Close(void* object) {
        ++static_cast<FileStreamerTest*>(object)->closes;
        return 0;
    }
    static std::int32_t Read(void*, std::uint8_t* buffer, std::uint64_t position,
                             std::uint32_t length) {
        // The whole length is filled and reported even past the end given by Size, so any limit at
        // the end of the file has to come from the streamer.
        for (std::uint32_t i = 0; i < length; ++i) {
            buffer[i] = static_cast<std::uint8_t>(position + i);
        }
        return static_cast<std::int32_t>(length);
    }
    static std::uint64_t Size(void*) {
        return 10000;
    }
    AvPlayerFileReplacement Record() {
        return {this, &Open, &Close, &Read, &Size};
    }

    int closes = 0;
};

TEST_F(FileStreamerTest, ReadsAndSeeksWithinTheFile) {
    {
        // The inner scope destroys the streamer before the closes are counted.
        AvPlayerFileStreamer streamer{Record()};
        ASSERT_TRUE(streamer.Init("/app0/movie.mp4"));
        AVIOContext* io = streamer.GetContext();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(avio_size(io), 10000);
        EXPECT_EQ(avio_seek(io, 9990, SEEK_SET), 9990);
        std::uint8_t bytes[64] = {};
        // Only 10 bytes remain after position 9990, so a request for 64 must come back short. The
        // first of them is 9990 modulo 256, which is 6.
        EXPECT_EQ(avio_read(io, bytes, sizeof(bytes)), 10);
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(9990));
        EXPECT_TRUE(avio_feof(io));
        // Seeking back after the end was reached must make the stream readable again.
        EXPECT_EQ(avio_seek(io, 100, SEEK_SET), 100);
        EXPECT_EQ(avio_read(io, bytes, 4), 4);
        EXPECT_EQ(bytes[0], 100);
    }
    EXPECT_EQ(closes, 1);
}

} // namespace
