// Players driven through their entry points as a game drives them, on movies
// the ffmpeg tool makes, compared with the tool's own decode.

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avplayer_fixture.h"
#include "common/movie_media.h"
#include "core/libraries/avplayer/avplayer.h"

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;
using ::Test::EventLog;
using ::Test::GameAllocator;
using ::Test::GameFile;

// Runs the player through whole sessions the way a game does: create it, add a source, wait for
// StateReady, enable streams, start, take frames, close. MakePlayer puts the allocator, event log
// and file functions of a test into the init record. Drain then polls both frame getters until the
// player turns inactive, and ExpectImagesMatch compares the copied pictures with the reference
// decode. The tests without an event callback skip the enable and start calls, because such a
// player starts by itself. Each test closes its players before it checks that the game's allocator
// has nothing outstanding.
constexpr s32 kFailed = static_cast<s32>(kErrorOperationFailed);
// Cast once to the signed type the entry points return, so that the checks compare like with like.
constexpr s32 kInvalid = static_cast<s32>(kErrorInvalidParams);

// Tests fill this by position, as in {&events, &file}, so the order of the fields matters.
struct Options {
    EventLog* events = nullptr;
    GameFile* file = nullptr;
    bool auto_start = false;
    s32 buffers = 4;
};

// Pointers left null in the options leave their replacement record zeroed, so the player sees no
// callbacks of that kind. The result is handed on unchecked, null included.
AvPlayer* MakePlayer(GameAllocator& game, const Options& options) {
    AvPlayerInitData init{};
    init.memory_replacement = game.Record();
    if (options.file != nullptr) {
        init.file_replacement = options.file->Record();
    }
    if (options.events != nullptr) {
        init.event_replacement = options.events->Record();
    }
    init.num_output_video_framebuffers = options.buffers;
    init.auto_start = options.auto_start ? 1 : 0;
    return sceAvPlayerInit(&init);
}

// Everything a game collects from one playback.
struct Collected {
    // Runs parallel to video: images[i] holds the pixels that video[i] describes. Compare these
    // copies and not the data pointers kept in video, which refer to memory this struct does not
    // own.
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<AvPlayerFrameInfoEx> video;
    // The samples of all audio frames joined end to end, so that frame boundaries play no part in
    // the comparison.
    std::vector<std::int16_t> samples;
    std::vector<AvPlayerFrameInfo> audio;
};

// Takes frames until the player turns inactive (or the deadline passes).
Collected Drain(AvPlayer* player, std::chrono::seconds limit = 60s) {
    Collected collected;
    // The limit keeps a stuck player from hanging the test run. Reaching it is no failure here:
    // the caller gets what was collected so far, and its own checks on counts or contents have to
    // notice the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sceAvPlayerIsActive(player) && std::chrono::steady_clock::now() < deadline) {
        bool took = false;
        AvPlayerFrameInfoEx video{};
        if (sceAvPlayerGetVideoDataEx(player, &video)) {
            // NV12 takes one full plane of luma and half as much chroma, both with rows of pitch
            // bytes. For a pitch of 896 and a height of 480 that is 896 * 480 * 3 / 2 = 645120
            // bytes.
            const std::size_t size = std::size_t{video.pitch} * video.height * 3 / 2;
            collected.images.emplace_back(video.data, video.data + size);
            collected.video.push_back(video);
            took = true;
        }
        AvPlayerFrameInfo audio{};
        if (sceAvPlayerGetAudioData(player, &audio)) {
            const auto* samples = reinterpret_cast<const std::int16_t*>(audio.data);
            // The size is in bytes and a sample takes two of them, so half the size is the number
            // of samples over all channels.
            collected.samples.insert(collected.samples.end(), samples,
                                     samples + audio.details.audio.size / 2);
            collected.audio.push_back(audio);
            took = true;
        }
        // Gives up the time slice only when neither getter had a frame. While frames keep coming
        // the loop goes straight on.
        if (!took) {
            std::this_thread::yield();
        }
    }
    return collected;
}

// Each image in the game's layout equals the tool's tightly packed frame.
void ExpectImagesMatch(const Collected& collected, const std::vector<std::uint8_t>& reference,
                       int width, int height) {
    // The ASSERT checks below leave only this helper when they fail; the calling test carries on
    // with its next statement.
    const std::size_t frame_size = ::Test::NV12FrameSize(width, height);
    // Has to come before the loop, which uses the same index for the images and the reference.
    // Extra images would otherwise read past the end of the reference.
    ASSERT_EQ(collected.images.size(), reference.size() / frame_size);
    // The game's layout pads the height to a multiple of 16: 1080 becomes 1088, while 480 stays
    // 480.
    const int rows = (height + 15) / 16 * 16;
    for (std::size_t index = 0; index < collected.images.size(); ++index) {
        const AvPlayerFrameInfoEx& info = collected.video[index];
        const std::uint8_t* image = collected.images[index].data();
        const std::uint8_t* luma = reference.data() + index * frame_size;
        // The reference has no padding, so its chroma starts right after width * height bytes of
        // luma.
        const std::uint8_t* chroma = luma + std::size_t(width) * height;
        for (int row = 0; row < rows; ++row) {
            // The padding rows must repeat the last real row. At a height of 1080, rows 1080 to
            // 1087 are all compared with row 1079.
            const int source = std::min(row, height - 1);
            // Both sides step by their own row length, pitch for the image and width for the
            // reference. Only width bytes are compared, so what lies between width and pitch is
            // left unchecked.
            ASSERT_EQ(std::memcmp(image + std::size_t(row) * info.pitch,
                                  luma + std::size_t(source) * width, width),
                      0)
                << "frame " << index << " luma row " << row;
        }
        // The image's chroma starts after the padded luma and not after the visible height: 1920 *
        // 1088 bytes in for a 1080-row movie.
        const std::uint8_t* image_chroma = image + std::size_t(info.pitch) * rows;
        for (int row = 0; row < rows / 2; ++row) {
            // Chroma has half the rows, so 1080 gives 540 real ones in 544, and rows 540 to 543
            // must repeat row 539. U and V are interleaved, which is why a chroma row is again
            // width bytes long.
            const int source = std::min(row, height / 2 - 1);
            ASSERT_EQ(std::memcmp(image_chroma + std::size_t(row) * info.pitch,
                                  chroma + std::size_t(source) * width, width),
                      0)
                << "frame " << index << " chroma row " << row;
        }
    }
}

TEST(AvPlayerEntryPoints, RefuseMissingArguments) {
    GameAllocator game;
    AvPlayerInitData init{};
    init.memory_replacement = game.Record();
    // One missing allocator function is enough for both init calls to refuse the whole record.
    init.memory_replacement.deallocate_texture = nullptr;
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    EXPECT_EQ(sceAvPlayerInit(&init), nullptr);

    AvPlayerInitDataEx init_ex{};
    init_ex.memory_replacement = init.memory_replacement;
    // A marker that is never dereferenced. It shows that a refused init leaves the caller's handle
    // as it was instead of clearing it.
    AvPlayer* untouched = reinterpret_cast<AvPlayer*>(0x1234);
    EXPECT_EQ(sceAvPlayerInitEx(&init_ex, &untouched), kInvalid);
    EXPECT_EQ(untouched, reinterpret_cast<AvPlayer*>(0x1234));
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &untouched), kInvalid);

    // The calls run while this table is being filled; the loop after it only compares the stored
    // results and names the entry point that differs.
    const struct {
        const char* name;
        s32 result;
    } null_handle[] = {
        {"AddSource", sceAvPlayerAddSource(nullptr, "/app0/a.mp4")},
        {"AddSourceEx", sceAvPlayerAddSourceEx(nullptr, 0, nullptr)},
        {"Close", sceAvPlayerClose(nullptr)},
        {"EnableStream", sceAvPlayerEnableStream(nullptr, 0)},
        {"DisableStream", sceAvPlayerDisableStream(nullptr, 0)},
        {"GetStreamInfo", sceAvPlayerGetStreamInfo(nullptr, 0, nullptr)},
        {"Pause", sceAvPlayerPause(nullptr)},
        {"Resume", sceAvPlayerResume(nullptr)},
        {"Start", sceAvPlayerStart(nullptr)},
        {"Stop", sceAvPlayerStop(nullptr)},
        {"StreamCount", sceAvPlayerStreamCount(nullptr)},
        {"SetLooping", sceAvPlayerSetLooping(nullptr, true)},
        {"SetAvSyncMode", sceAvPlayerSetAvSyncMode(nullptr, AvPlayerAvSyncMode::None)},
        {"JumpToTime", sceAvPlayerJumpToTime(nullptr, 0)},
        {"SetTrickSpeed", sceAvPlayerSetTrickSpeed(nullptr, 1)},
        {"PostInit", sceAvPlayerPostInit(nullptr, nullptr)},
    };
    for (const auto& c : null_handle) {
        EXPECT_EQ(c.result, kInvalid) << c.name;
    }
    // The clock returns 64 bits, so its error is the 32-bit code 0x806a0001 with the sign extended
    // through the upper half. IsActive has no room for an error and answers false.
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), 0xffffffff806a0001ULL);
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));

    AvPlayer* player = MakePlayer(game, {});
    ASSERT_NE(player, nullptr);
    // A null name is refused like any other missing argument.
    EXPECT_EQ(sceAvPlayerAddSource(player, nullptr), kInvalid);
    AvPlayerSourceDetails details{};
    details.uri = "/app0/live.m3u8";
    details.uri_length = static_cast<u32>(std::strlen(details.uri));
    // The same details go in twice. A second argument of 1 is refused as invalid, while 0 lets the
    // call get as far as the kind of source, where the playlist is not supported.
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 1, &details), kInvalid);
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), static_cast<s32>(kErrorNotSupported));
    details.uri = "/app0/movie.mp4";
    details.uri_length = static_cast<u32>(std::strlen(details.uri));
    // The stated type is enough for a refusal, even though the name now ends in .mp4.
    details.source_type = AvPlayerSourceType::Hls;
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), static_cast<s32>(kErrorNotSupported));
    EXPECT_EQ(sceAvPlayerStreamCount(player), kFailed);
    EXPECT_EQ(sceAvPlayerSetLooping(player, true), kFailed);
    // There is no source here either, yet the answer is kInvalid and not kFailed: the null output
    // pointer decides.
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 0, nullptr), kInvalid);
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, nullptr));
    EXPECT_FALSE(sceAvPlayerGetAudioData(player, nullptr));
    EXPECT_EQ(sceAvPlayerPause(player), kFailed);
    EXPECT_EQ(sceAvPlayerResume(player), kFailed);
    // Without a source there is nothing to start or stop.
    EXPECT_EQ(sceAvPlayerStart(player), kFailed);
    EXPECT_EQ(sceAvPlayerStop(player), kFailed);
    // A live player without a source reads zero, unlike the null handle above, which reads an
    // error value.
    EXPECT_EQ(sceAvPlayerCurrentTime(player), 0u);
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    // A source that cannot be opened fails in the call itself, and the player can still be closed
    // afterwards.
    EXPECT_EQ(sceAvPlayerAddSource(player, "/nonexistent/movie.mp4"), kFailed);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// Played through the game's file functions: stream list, every frame as the
// tool decodes it, one StateStop, and every buffer back at close.
TEST(AvPlayerPlayback, ThroughTheGamesFileFunctions) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    GameFile file{movies.movie_480p};
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events, &file});
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerAddSource(player, "/app0/movie.mp4"), 0);
    // The game's open function receives the name exactly as the game gave it, with no translation
    // to a host path.
    EXPECT_EQ(file.OpenedName(), "/app0/movie.mp4");
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));

    // The subtitle track in front is not listed: ids 0 and 1 are the video and the audio.
    ASSERT_EQ(sceAvPlayerStreamCount(player), 2);
    AvPlayerStreamInfo video{};
    ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 0, &video), 0);
    EXPECT_EQ(video.type, AvPlayerStreamType::Video);
    // The listed width is padded to a multiple of 16, so 854 becomes 864. The aspect ratio below
    // still comes from the real 854 by 480.
    EXPECT_EQ(video.details.video.width, 864u);
    EXPECT_EQ(video.details.video.height, 480u);
    EXPECT_FLOAT_EQ(video.details.video.aspect_ratio, 854.0f / 480.0f);
    // Durations are in milliseconds. The margin of 40 allows for a movie that is not exactly one
    // second long.
    EXPECT_NEAR(static_cast<double>(video.duration), 1000.0, 40.0);
    AvPlayerStreamInfo audio{};
    ASSERT_EQ(sceAvPlayerGetStreamInfo(player, 1, &audio), 0);
    EXPECT_EQ(audio.type, AvPlayerStreamType::Audio);
    EXPECT_EQ(audio.details.audio.channel_count, ::Test::kAudioChannels);
    EXPECT_EQ(audio.details.audio.sample_rate, static_cast<u32>(::Test::kAudioSampleRate));
    // With two streams listed, 2 is the first id out of range.
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 2, &audio), kFailed);

    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerEnableStream(player, 1), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const Collected collected = Drain(player);
    ASSERT_FALSE(collected.video.empty());
    // Frames use a wider row than the stream info shows: 896 bytes, which is 14 * 64. Of these,
    // 854 are picture, and crop_right gives the remaining 896 - 854 = 42.
    EXPECT_EQ(collected.video[0].pitch, 896u);
    EXPECT_EQ(collected.video[0].crop_right, 42u);
    EXPECT_EQ(collected.video[0].width, 864u);
    for (const std::uint32_t size : game.TextureSizes()) {
        // One whole NV12 picture: 896 * 480 * 3 / 2.
        EXPECT_EQ(size, 645120u);
    }
    ExpectImagesMatch(collected, ::Test::ReferenceNV12(movies.movie_480p), ::Test::kMovie480pWidth,
                      ::Test::kMovie480pHeight);
    // Compares length and contents together, so a dropped, repeated or altered sample fails.
    EXPECT_EQ(collected.samples, ::Test::ReferenceS16(movies.movie_480p));
    ASSERT_FALSE(collected.audio.empty());
    EXPECT_EQ(collected.audio[0].details.audio.channel_count, ::Test::kAudioChannels);

    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateStop));
    // Nothing runs any more: stopping and starting again are refused.
    EXPECT_EQ(sceAvPlayerStop(player), kFailed);
    EXPECT_EQ(sceAvPlayerStart(player), kFailed);
    // Pause is still accepted in this state, although Stop and Start are not.
    EXPECT_EQ(sceAvPlayerPause(player), 0);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    // Counted after Close, so closing a player that has already ended must not report a second
    // stop.
    EXPECT_EQ(events.Count(AvPlayerEvents::StateStop), 1);
    EXPECT_GE(events.Count(AvPlayerEvents::StatePlay), 1);
    EXPECT_EQ(events.Count(AvPlayerEvents::StateReady), 1);
    for (const ::Test::ReceivedEvent& event : events.Events()) {
        EXPECT_EQ(event.source_id, 0);
    }
    EXPECT_EQ(game.Outstanding(), 0u);
    // The file must be closed exactly once, by the time Close has returned.
    EXPECT_EQ(file.Closes(), 1);
}

// Three of the four file functions are as good as none: the path is opened
// through the host. With no event callback the player starts by itself.
TEST(AvPlayerPlayback, ThroughPathTranslationStartingByItself) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    GameFile file{movies.video_1080p};
    AvPlayerInitData init{};
    init.memory_replacement = game.Record();
    init.file_replacement = file.Record();
    // With this one function missing the other three must not be used either, which the check that
    // Opens stays 0 confirms.
    init.file_replacement.close = nullptr;
    init.num_output_video_framebuffers = 100;
    AvPlayer* player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    // Named by its details: the URI text of the given length.
    const std::string path = movies.video_1080p.string();
    AvPlayerSourceDetails details{};
    details.uri = path.c_str();
    details.uri_length = static_cast<u32>(path.size());
    details.source_type = AvPlayerSourceType::FileMp4;
    ASSERT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), 0);
    EXPECT_EQ(file.Opens(), 0);
    // No stream was enabled and Start was not called. Drain leaves its loop at the first inactive
    // answer, so the player must already count as active when AddSourceEx returns.
    const Collected collected = Drain(player);
    ASSERT_FALSE(collected.video.empty());
    const AvPlayerFrameInfoEx& first = collected.video[0];
    EXPECT_EQ(first.width, 1920u);
    // 1080 rows are padded to 1088, and crop_bottom reports the 8 extra ones. The width of 1920
    // needs no padding, hence a pitch of 1920 and no crop on the right.
    EXPECT_EQ(first.height, 1088u);
    EXPECT_EQ(first.pitch, 1920u);
    EXPECT_EQ(first.crop_bottom, 8u);
    EXPECT_EQ(first.crop_right, 0u);
    // 100 buffers asked: 16 given.
    EXPECT_EQ(game.TextureSizes(), std::vector<std::uint32_t>(16, 3133440u));
    ExpectImagesMatch(collected, ::Test::ReferenceNV12(movies.video_1080p), ::Test::kVideo1080pWidth,
                      ::Test::kVideo1080pHeight);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// A pause taken while buffering resumes into Buffering, in step with the
// source; the movie then plays to its end.
TEST(AvPlayerPlayback, ResumeOfAPauseTakenWhileBufferingReturnsToBuffering) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events});
    ASSERT_EQ(sceAvPlayerAddSource(player, movies.audio_only.c_str()), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // No video packet ever waits: playback counts as dry.
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateBuffering));
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    AvPlayerFrameInfo audio{};
    // Nothing may be handed out while paused. It also means that no sample is taken before Drain,
    // which later expects the complete track.
    EXPECT_FALSE(sceAvPlayerGetAudioData(player, &audio));
    // Both states may have been reported several times by now, so the checks below look at the
    // change from here and not at totals.
    const int plays = events.Count(AvPlayerEvents::StatePlay);
    const int bufferings = events.Count(AvPlayerEvents::StateBuffering);
    ASSERT_EQ(sceAvPlayerResume(player), 0);
    // Read without waiting, so Resume has to deliver its event before it returns.
    EXPECT_EQ(events.Count(AvPlayerEvents::StateBuffering), bufferings + 1);
    EXPECT_EQ(events.Count(AvPlayerEvents::StatePlay), plays);
    // Paused again: the state left Pause, and went back to Buffering.
    EXPECT_EQ(sceAvPlayerPause(player), 0);
    EXPECT_EQ(sceAvPlayerResume(player), 0);
    EXPECT_EQ(events.Count(AvPlayerEvents::StateBuffering), bufferings + 2);
    const Collected collected = Drain(player);
    // Two pauses and resumes must not cost or repeat a single sample.
    EXPECT_EQ(collected.samples, ::Test::ReferenceS16(movies.audio_only));
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateStop));
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(events.Count(AvPlayerEvents::StateStop), 1);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// Follows a looping movie through two wraps, then stops it by hand. A wrap shows only as a warning
// event.
TEST(AvPlayerPlayback, LoopingWarnsAtEveryWrapAndNeverStops) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events});
    ASSERT_EQ(sceAvPlayerAddSource(player, movies.audio_only.c_str()), 0);
    // Set after the source is added, because a player without a source refuses looping.
    ASSERT_EQ(sceAvPlayerSetLooping(player, true), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The frames are thrown away; taking them is what moves the movie on to its end and into the
    // next round. The deadline covers a player that never wraps, which the check after the loop
    // then reports.
    while (events.Count(AvPlayerEvents::WarningId) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        AvPlayerFrameInfo audio{};
        if (!sceAvPlayerGetAudioData(player, &audio)) {
            std::this_thread::yield();
        }
    }
    ASSERT_GE(events.Count(AvPlayerEvents::WarningId), 2);
    for (const ::Test::ReceivedEvent& event : events.Events()) {
        if (event.id == static_cast<s32>(AvPlayerEvents::WarningId)) {
            EXPECT_EQ(event.warning, kWarningLooping);
        }
    }
    EXPECT_TRUE(sceAvPlayerIsActive(player));
    EXPECT_EQ(sceAvPlayerStop(player), 0);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    // One stop in total for the wraps, the Stop call and the Close after it.
    EXPECT_EQ(events.Count(AvPlayerEvents::StateStop), 1);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// While paused nothing is handed out and the clock stands; after Resume it
// goes on without the pause.
TEST(AvPlayerPlayback, PauseHoldsTheClock) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events});
    ASSERT_EQ(sceAvPlayerAddSource(player, movies.video_1080p.c_str()), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // Starts zeroed, so if the deadline passes without a frame the height is 0 and the check after
    // the loop fails.
    AvPlayerFrameInfo video{};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sceAvPlayerGetVideoData(player, &video) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(video.details.video.height, 1088u);
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StatePause));
    // Read only after StatePause has arrived, so the value belongs to a clock that is already
    // standing.
    const u64 paused_at = sceAvPlayerCurrentTime(player);
    // Time has to pass for a standing clock to show.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(sceAvPlayerCurrentTime(player), paused_at);
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, &video));
    // Taken before Resume, while the second reading comes after the player's clock is read. The
    // measured span therefore encloses all the time the clock can have run.
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(sceAvPlayerResume(player), 0);
    std::this_thread::sleep_for(20ms);
    const u64 now = sceAvPlayerCurrentTime(player);
    const auto since_resume =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              resumed)
            .count();
    EXPECT_GE(now, paused_at);
    // The extra 1 covers rounding down to whole milliseconds. If the pause came at 500 and 20.6 ms
    // are measured, the count is 20 and the clock may read up to 521. A clock that counted the 120
    // ms pause would read about 640 and fail.
    EXPECT_LE(now, paused_at + static_cast<u64>(since_resume) + 1);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// A refused pause does not leave the source paused behind the state's back.
TEST(AvPlayerPlayback, RefusedPauseLeavesPlaybackRunning) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events});
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerAddSource(player, movies.video_1080p.c_str()), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    ASSERT_EQ(sceAvPlayerStop(player), 0);
    // A stopped player refuses to pause. If the source were paused all the same, the restarted
    // player would hand out nothing and Drain would come back short.
    EXPECT_EQ(sceAvPlayerPause(player), kFailed);
    // The stream enabled before the stop stays enabled, so starting again needs no second
    // EnableStream. No frame was taken before, and the full number must come out now.
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const Collected collected = Drain(player);
    EXPECT_EQ(collected.video.size(), static_cast<std::size_t>(::Test::kVideo1080pFrames));
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// The game may call its player from the events it receives.
TEST(AvPlayerPlayback, EventCallbacksMayCallThePlayer) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    GameAllocator game;
    EventLog events;
    AvPlayer* player = MakePlayer(game, {&events});
    // Set once the player exists, since the function captures its pointer, and before the source
    // is added, so that the source's first events already go through it. The results are ignored:
    // what counts is that the calls return.
    events.on_event = [player](s32 id) {
        if (id != static_cast<s32>(AvPlayerEvents::WarningId)) {
            sceAvPlayerIsActive(player);
            sceAvPlayerCurrentTime(player);
        }
    };
    ASSERT_EQ(sceAvPlayerAddSource(player, movies.video_1080p.c_str()), 0);
    ASSERT_TRUE(events.WaitFor(AvPlayerEvents::StateReady));
    ASSERT_EQ(sceAvPlayerEnableStream(player, 0), 0);
    // Runs on a thread of its own so that this one can give up waiting. The chain ends at the
    // first call that does not return 0.
    auto calls = std::async(std::launch::async, [player] {
        return sceAvPlayerStart(player) == 0 && sceAvPlayerPause(player) == 0 &&
               sceAvPlayerResume(player) == 0 && sceAvPlayerStart(player) == 0 &&
               sceAvPlayerStop(player) == 0;
    });
    if (calls.wait_for(20s) != std::future_status::ready) {
        // Deadlocked: the future can never be joined.
        ADD_FAILURE() << "a callback calling the player deadlocked it";
        // Leaves without running destructors. Returning from the test would block in the
        // destructor of the future, which waits for the stuck thread.
        std::_Exit(1);
    }
    EXPECT_TRUE(calls.get());
    // Start while playing stops first.
    EXPECT_EQ(events.Count(AvPlayerEvents::StateStop), 2);
    EXPECT_GE(events.Count(AvPlayerEvents::StatePlay), 3);
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    EXPECT_EQ(game.Outstanding(), 0u);
}

// Starting by itself, the player takes the audio stream in the default
// language, else the first one.
TEST(AvPlayerPlayback, AutoStartPicksTheDefaultLanguage) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    const std::filesystem::path two_languages = movies.folder / "two_languages.mp4";
    // The two tracks differ in channel count, so a decoded frame tells which one was picked: the
    // first is mono and tagged eng, the second is stereo, made by doubling a mono tone, and tagged
    // fra.
    ASSERT_TRUE(::Test::RunTool(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5", "-f", "lavfi",
         "-i", "sine=frequency=880:sample_rate=48000:duration=0.5", "-filter_complex",
         "[1:a]pan=stereo|c0=c0|c1=c0[stereo]", "-map", "0:a", "-map", "[stereo]", "-c:a", "aac",
         "-ac:a:0", "1", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra",
         two_languages.string()}));
    const struct {
        const char* language;
        u16 channels;
    } cases[] = {
        {"fra", 2},
        {"deu", 1},
        {nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "none");
        GameAllocator game;
        AvPlayerInitData init{};
        init.memory_replacement = game.Record();
        init.default_language = c.language;
        AvPlayer* player = sceAvPlayerInit(&init);
        ASSERT_EQ(sceAvPlayerAddSource(player, two_languages.c_str()), 0);
        // Zeroed for each case, so a player that never delivers audio shows as 0 channels, which
        // no case expects.
        AvPlayerFrameInfo audio{};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!sceAvPlayerGetAudioData(player, &audio) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(audio.details.audio.channel_count, c.channels);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        EXPECT_EQ(game.Outstanding(), 0u);
    }
}

// Only MP4-family files of supported codecs play.
TEST(AvPlayerPlayback, AdmitsOnlyMp4FilesOfKnownCodecs) {
    const ::Test::MovieMedia& movies = ::Test::Movies();
    const std::filesystem::path transport = movies.folder / "transport_named.mp4";
    const std::filesystem::path mpeg4 = movies.folder / "mpeg4_video.mp4";
    // Copies the streams unchanged into an MPEG transport stream, so only the container is wrong
    // and the file name still says MP4.
    ASSERT_TRUE(::Test::RunTool({"-i", movies.video_1080p.string(), "-c", "copy", "-f", "mpegts",
                               transport.string()}));
    // The reverse case: a real MP4 container holding a video codec the player does not support.
    ASSERT_TRUE(::Test::RunTool({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=0.3",
                               "-c:v", "mpeg4", mpeg4.string()}));
    // Shared by all three players, so the final count also covers what the refused sources
    // allocated.
    GameAllocator game;
    {
        EventLog events;
        AvPlayer* player = MakePlayer(game, {&events});
        // Another container under an MP4 name is not opened.
        EXPECT_EQ(sceAvPlayerAddSource(player, transport.c_str()), kFailed);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
    {
        // The same transport stream read through the game's functions. The name passed in looks
        // right, so the refusal has to come from the contents.
        GameFile file{transport};
        AvPlayer* player = MakePlayer(game, {nullptr, &file});
        EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/movie.mp4"), kFailed);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
    {
        EventLog events;
        AvPlayer* player = MakePlayer(game, {&events});
        // The container is fine, so adding succeeds. The codec is turned down later and reported
        // through a warning event, not a return value.
        ASSERT_EQ(sceAvPlayerAddSource(player, mpeg4.c_str()), 0);
        ASSERT_TRUE(events.WaitFor(AvPlayerEvents::WarningId));
        // The warning must be the last event received, and it carries the error code as its value.
        EXPECT_EQ(events.Events().back().warning, kErrorNotSupported);
        EXPECT_FALSE(sceAvPlayerIsActive(player));
        EXPECT_EQ(events.Count(AvPlayerEvents::StateReady), 0);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
    }
    EXPECT_EQ(game.Outstanding(), 0u);
}

} // namespace
