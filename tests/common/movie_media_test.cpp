/*
 * Checks the made movies by the size of their reference decodes: an exact byte count for video,
 * and a range for audio, where the coder pads the tone.
 */
#include <gtest/gtest.h>

#include "common/movie_media.h"

namespace {

// The movies the player and decoder tests compare against hold the frames and
// samples those tests expect.
TEST(MovieMedia, ToolDecodesHoldTheMadeFramesAndSamples) {
    const ::Test::MovieMedia& media = ::Test::Movies();
    struct Case {
        std::filesystem::path movie;
        int width;
        int height;
        int frames;
    };
    const Case cases[] = {
        {media.movie_480p, ::Test::kMovie480pWidth, ::Test::kMovie480pHeight, ::Test::kMovie480pFrames},
        {media.video_1080p, ::Test::kVideo1080pWidth, ::Test::kVideo1080pHeight,
         ::Test::kVideo1080pFrames},
        {media.h264_annexb, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight, ::Test::kAnnexBFrames},
        {media.hevc_annexb, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight, ::Test::kAnnexBFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie.string());
        // For the 480p movie a frame takes 854 x 480 + 854 x 240 = 614880 bytes, so 30 frames take
        // 18446400.
        EXPECT_EQ(::Test::ReferenceNV12(c.movie).size(),
                  ::Test::NV12FrameSize(c.width, c.height) * c.frames);
    }
    for (const auto& movie : {media.movie_480p, media.audio_only}) {
        SCOPED_TRACE(movie.string());
        const std::size_t samples = ::Test::ReferenceS16(movie).size();
        // AAC frames of 1024 samples cover the tone's second.
        const std::size_t tone = ::Test::kAudioSampleRate * ::Test::kAudioChannels;
        EXPECT_GE(samples, tone);
        // Less than two AAC frames of padding may follow the tone: at least 96000 samples over
        // both channels, and fewer than 96000 + 4096 = 100096.
        EXPECT_LT(samples, tone + 2 * 1024 * ::Test::kAudioChannels);
    }
}

} // namespace
