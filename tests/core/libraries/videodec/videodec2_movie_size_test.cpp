// The second video decoder with a movie display size: these run with
// QUARN_MOVIE_SIZE=3840x1600 (see CMakeLists.txt), wider than 16:9.

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include "common/movie_media.h"
#include "shim/quarn_movie.h"
#include "videodec2_test_support.h"

namespace {

using namespace VideodecTest;

constexpr u32 kDisplayWidth = 3840;
constexpr u32 kDisplayHeight = 1600;
constexpr u32 kScaledWidth = 2844;
constexpr u32 kBorder = 498;

// libswscale's bicubic scaling of one tight NV12 picture to `scaled_width` by
// kDisplayHeight, line by line.
struct ScaledPicture {
    std::vector<u8> luma;   // scaled_width x kDisplayHeight
    std::vector<u8> chroma; // scaled_width x kDisplayHeight / 2
};

ScaledPicture BicubicScale(const u8* nv12, int width, int height, u32 scaled_width) {
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_NV12, scaled_width,
                                        kDisplayHeight, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(scaled_width);
    frame->height = kDisplayHeight;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    const u8* source[4] = {nv12, nv12 + std::size_t(width) * height, nullptr, nullptr};
    const int source_lines[4] = {width, width, 0, 0};
    EXPECT_EQ(sws_scale(scaler, source, source_lines, 0, height, frame->data, frame->linesize),
              static_cast<int>(kDisplayHeight));
    ScaledPicture scaled;
    for (u32 line = 0; line < kDisplayHeight; ++line) {
        const u8* row = frame->data[0] + std::size_t(line) * frame->linesize[0];
        scaled.luma.insert(scaled.luma.end(), row, row + scaled_width);
    }
    for (u32 line = 0; line < kDisplayHeight / 2; ++line) {
        const u8* row = frame->data[1] + std::size_t(line) * frame->linesize[1];
        scaled.chroma.insert(scaled.chroma.end(), row, row + scaled_width);
    }
    av_frame_free(&frame);
    sws_freeContext(scaler);
    return scaled;
}

// The scratch frame holds the 1920x1080 picture scaled to `scaled_width` by
// kDisplayHeight in the middle of the display size, black beside it.
void ExpectScaledIntoTheMiddle(const u8* scratch, const u8* picture, u32 scaled_width) {
    const ScaledPicture expected = BicubicScale(picture, 1920, 1080, scaled_width);
    const u32 pitch = QuarnMovie::ScaledPitch();
    const u32 rows = QuarnMovie::ScaledRows();
    const u32 chroma_pitch = QuarnMovie::ScaledChromaPitch();
    ASSERT_EQ(pitch, kDisplayWidth);
    ASSERT_EQ(rows, kDisplayHeight);
    const u32 border = (kDisplayWidth - scaled_width) / 2;
    for (u32 line = 0; line < kDisplayHeight; ++line) {
        const u8* row = scratch + std::size_t(line) * pitch;
        ASSERT_EQ(std::memcmp(row + border, expected.luma.data() + std::size_t(line) * scaled_width,
                              scaled_width),
                  0)
            << "luma line " << line;
        for (u32 x = 0; x < border; ++x) {
            ASSERT_EQ(row[x], 16) << "luma line " << line;
            ASSERT_EQ(row[kDisplayWidth - 1 - x], 16) << "luma line " << line;
        }
    }
    const u8* chroma = scratch + std::size_t(pitch) * rows;
    for (u32 line = 0; line < kDisplayHeight / 2; ++line) {
        const u8* row = chroma + std::size_t(line) * chroma_pitch;
        ASSERT_EQ(std::memcmp(row + border,
                              expected.chroma.data() + std::size_t(line) * scaled_width,
                              scaled_width),
                  0)
            << "chroma line " << line;
        for (u32 x = 0; x < border; ++x) {
            ASSERT_EQ(row[x], 0x80) << "chroma line " << line;
            ASSERT_EQ(row[kDisplayWidth - 1 - x], 0x80) << "chroma line " << line;
        }
    }
}

// A 1920x1080 movie shown at 3840x1600: 2844x1600 in the middle of a black
// frame, the output describing the display size, and the texture reads of the
// game's planes pointed at the scratch frame.
TEST(Videodec2MovieSize, PicturesAreScaledIntoTheMiddleOfTheScratchFrame) {
    const ::Test::MovieMedia& media = ::Test::Movies();
    const auto units = SplitAccessUnits(media.h264_1080p_annexb, false);
    const std::vector<u8> reference = ::Test::ReferenceNV12(media.h264_1080p_annexb);
    const std::size_t frame_size = ::Test::NV12FrameSize(1920, 1080);
    GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
    const std::vector<Picture> pictures = decoder.DecodeAll(units);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(::Test::kVideo1080pFrames));
    for (const Picture& picture : pictures) {
        EXPECT_EQ(picture.output.frame_width, kDisplayWidth);
        EXPECT_EQ(picture.output.frame_pitch, kDisplayWidth);
        EXPECT_EQ(picture.output.frame_height, kDisplayHeight);
        EXPECT_EQ(picture.output.frame_pitch_in_bytes, kDisplayWidth);
        // The game's buffer still holds the picture as decoded.
        EXPECT_EQ(picture.output.frame_buffer_size, 3'133'440u);
        u32 crop_right = 1;
        u32 crop_bottom = 1;
        std::memcpy(&crop_right, picture.frame.data() + 3'133'440 + kAvcPictureInfo.crop_right, 4);
        std::memcpy(&crop_bottom, picture.frame.data() + 3'133'440 + kAvcPictureInfo.crop_bottom,
                    4);
        EXPECT_EQ(crop_right, 0u);
        EXPECT_EQ(crop_bottom, 0u);
    }

    // The scratch frame holds the last picture.
    const u64 frame_buffer = reinterpret_cast<u64>(decoder.FrameBuffer());
    const u8* scratch = static_cast<const u8*>(QuarnMovie::ScratchFrame(frame_buffer));
    ASSERT_NE(scratch, nullptr);
    ExpectScaledIntoTheMiddle(scratch, reference.data() + (pictures.size() - 1) * frame_size,
                              kScaledWidth);
    const u32 pitch = QuarnMovie::ScaledPitch();
    const u32 rows = QuarnMovie::ScaledRows();

    // The game samples its planes at the display size; the reads go to the
    // scratch frame.
    u64 address = frame_buffer;
    u32 width = kDisplayWidth;
    u32 height = kDisplayHeight;
    u32 read_pitch = kDisplayWidth;
    ASSERT_TRUE(QuarnMovie::RemapFrameRead(address, width, height, read_pitch, 8));
    EXPECT_EQ(address, reinterpret_cast<u64>(scratch));
    EXPECT_EQ(read_pitch, kDisplayWidth);
    address = frame_buffer + u64{kDisplayWidth} * rows;
    width = kDisplayWidth / 2;
    height = kDisplayHeight / 2;
    read_pitch = kDisplayWidth / 2;
    ASSERT_TRUE(QuarnMovie::RemapFrameRead(address, width, height, read_pitch, 16));
    EXPECT_EQ(address, reinterpret_cast<u64>(scratch) + u64{pitch} * rows);
    EXPECT_EQ(read_pitch, kDisplayWidth / 2);
    EXPECT_EQ(width, kDisplayWidth / 2);
}

// With QUARN_MOVIE_STRETCH=1 (read at the first movie copy) the picture
// fills the whole display size, without a border.
TEST(Videodec2MovieSize, WithStretchThePictureFillsTheDisplaySize) {
    setenv("QUARN_MOVIE_STRETCH", "1", 1);
    const ::Test::MovieMedia& media = ::Test::Movies();
    const auto units = SplitAccessUnits(media.h264_1080p_annexb, false);
    const std::vector<u8> reference = ::Test::ReferenceNV12(media.h264_1080p_annexb);
    GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
    const std::vector<Picture> pictures = decoder.DecodeAll(units);
    ASSERT_FALSE(pictures.empty());
    const u8* scratch = static_cast<const u8*>(
        QuarnMovie::ScratchFrame(reinterpret_cast<u64>(decoder.FrameBuffer())));
    ASSERT_NE(scratch, nullptr);
    ExpectScaledIntoTheMiddle(
        scratch, reference.data() + (pictures.size() - 1) * ::Test::NV12FrameSize(1920, 1080),
        kDisplayWidth);
}

} // namespace
