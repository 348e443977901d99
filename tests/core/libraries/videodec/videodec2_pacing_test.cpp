// Video out paces its vertical blanks to a movie while the second video
// decoder is decoding, and stops once decoding has stopped.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/movie_media.h"
#include "shim/quarn_settings.h"
#include "video_out_fixture.h"
#include "videodec2_test_support.h"

namespace {

class MoviePacing : public VideoOutTest::VideoOutFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(Host::MapGuestMemory());
        // As start-up wires it.
        Libraries::VideoOut::Services& services = Libraries::VideoOut::GetServices();
        services = {};
        services.liverpool = liverpool.get();
        services.presenter = &presenter;
        services.last_movie_frame_ns = Libraries::Videodec2::LastMovieFrameNs;
        Core::Loader::SymbolsResolver resolver;
        Libraries::VideoOut::RegisterLib(&resolver);
        handle = Libraries::VideoOut::sceVideoOutOpen(0, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
    }
};

TEST_F(MoviePacing, DecodingStartsMoviePacingAndItsEndEndsIt) {
    QuarnSettings::Values& settings = QuarnSettings::Get();
    const s32 saved_limit = settings.fps_limit.load();
    // Movies pace the vertical blanks only where frames would come faster.
    settings.fps_limit = 120;
    const auto units = VideodecTest::SplitAccessUnits(::Test::Movies().h264_annexb, false);
    VideodecTest::GuestDecoder decoder{Libraries::Videodec2::kCodecTypeAvc, 0, 0};

    // A movie an earlier test of this process decoded counts as playing for a
    // moment after its last frame: let video out see it end first, so that
    // the start it reports is this movie's.
    const auto earlier_movie_recent = [] {
        const s64 last = Libraries::Videodec2::LastMovieFrameNs();
        const s64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        return last != 0 && now - last < s64{1'000'000'000};
    };
    while (earlier_movie_recent()) {
        Libraries::VideoOut::sceVideoOutWaitVblank(handle);
    }

    testing::internal::CaptureStdout();
    Libraries::VideoOut::sceVideoOutWaitVblank(handle);
    std::vector<VideodecTest::Picture> pictures;
    for (u64 i = 0; i < units.size(); ++i) {
        decoder.Decode(units[i], i, pictures);
        Libraries::VideoOut::sceVideoOutWaitVblank(handle);
    }
    // Well past the time after which a movie counts as ended.
    for (int i = 0; i < 40; ++i) {
        Libraries::VideoOut::sceVideoOutWaitVblank(handle);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    settings.fps_limit = saved_limit;

    const std::size_t playing = printed.find("VideoOut: movie playing, 60 Hz vblank\n");
    ASSERT_NE(playing, std::string::npos) << printed;
    const std::size_t ended = printed.find("VideoOut: movie ended\n", playing);
    EXPECT_NE(ended, std::string::npos) << printed;
}

} // namespace
