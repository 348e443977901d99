/*
 * Checks how a movie picture decoded at its own size is presented at a larger display size: the
 * size switch, the plane layout, the shader constants that follow it, and the rerouting of texture
 * reads. The frame tests follow one path: RecordFrame registers a buffer's address and picture,
 * ScratchFrame may attach a display-size buffer to it, and RemapFrameRead then points a
 * display-size read at whichever of the two exists. Recorded frames, scratch frames and shader
 * keys are remembered between calls, so the order of calls within a test matters.
 */
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "shim/quarn_movie.h"

// These run with QUARN_MOVIE_SIZE=3840x2160 (see CMakeLists.txt).
namespace {

// Bit patterns of the floats 1/1920 and 1/1088: one texel of a decoded frame, whose 1080 picture
// rows are padded to 1088.
constexpr u32 kTexelX = 0x3a088889;
constexpr u32 kTexelY = 0x3a70f0f1;

// Width must lie in 64 to 7680 and height in 64 to 4320, ends included. A value outside gives 0x0,
// not a clamped size: 63x100 fails on width alone, 3840x4321 on height alone. A missing half fails
// too, while text after the height is ignored.
TEST(QuarnMovie, DisplaySizeSwitchValues) {
    struct Case {
        const char* value;
        u32 width;
        u32 height;
    };
    const Case cases[] = {
        {nullptr, 0, 0},          {"63x100", 0, 0},         {"7681x2160", 0, 0},
        {"3840x4321", 0, 0},      {"3840", 0, 0},           {"x2160", 0, 0},
        {"3840x63", 0, 0},        {"3840x2160", 3840, 2160}, {"64x64", 64, 64},
        {"7680x4320", 7680, 4320}, {"2560x1440 please", 2560, 1440},
    };
    for (const Case& c : cases) {
        const QuarnMovie::DisplaySizeValue size = QuarnMovie::ParseDisplaySize(c.value);
        EXPECT_EQ(size.width, c.width) << (c.value ? c.value : "unset");
        EXPECT_EQ(size.height, c.height) << (c.value ? c.value : "unset");
    }
    u32 width = 0;
    u32 height = 0;
    EXPECT_TRUE(QuarnMovie::DisplaySize(width, height));
    EXPECT_EQ(width, 3840u);
    EXPECT_EQ(height, 2160u);
}

// Rows are padded to a multiple of 64, and the half-height chroma plane follows the luma plane.
// For 2160 rows that gives 2176, so a frame takes 3840 * 2176 + 3840 * 1088 = 12,533,760 bytes.
TEST(QuarnMovie, ScaledLayouts) {
    struct Case {
        u32 width;
        u32 height;
        QuarnMovie::ScaledLayout expected;
    };
    const Case cases[] = {
        {3840, 2160, {3840, 2176, 3840, 12'533'760}},
        {2560, 1440, {2560, 1472, 2560, 5'652'480}},
        {1000, 64, {1024, 64, 1024, 1024 * 64 + 1024 * 32}},
    };
    for (const Case& c : cases) {
        const QuarnMovie::ScaledLayout layout = QuarnMovie::ScaledLayoutFor(c.width, c.height);
        EXPECT_EQ(layout.pitch, c.expected.pitch) << c.width;
        EXPECT_EQ(layout.rows, c.expected.rows) << c.width;
        EXPECT_EQ(layout.chroma_pitch, c.expected.chroma_pitch) << c.width;
        EXPECT_EQ(layout.frame_bytes, c.expected.frame_bytes) << c.width;
    }
    EXPECT_EQ(QuarnMovie::ScaledPitch(), 3840u);
    EXPECT_EQ(QuarnMovie::ScaledRows(), 2176u);
    EXPECT_EQ(QuarnMovie::ScaledChromaPitch(), 3840u);
    EXPECT_EQ(QuarnMovie::ScaledFrameBytes(), 12'533'760u);
}

// The decoder fills each chroma line with a full display width of bytes: the
// chroma pitch holds it for every width, odd ones of the form 128k + 1 too.
TEST(QuarnMovie, ChromaPitchHoldsAFullWidthForOddWidths) {
    // Width 129 shows the trap: halved with truncation it is 64, which needs no padding to a
    // multiple of 64, and doubled again it is 128, one byte short of the line.
    for (u32 width = 65; width <= 7680; width += 2) {
        const QuarnMovie::ScaledLayout layout = QuarnMovie::ScaledLayoutFor(width, 64);
        ASSERT_GE(layout.chroma_pitch, width) << width;
        ASSERT_GE(layout.frame_bytes,
                  u64{layout.pitch} * layout.rows + u64{layout.chroma_pitch} * layout.rows / 2)
            << width;
    }
}

// Doubling the display size halves each constant, which lowers the float's exponent by one and
// leaves its mantissa alone: 0x3a088889 - 0x00800000 = 0x39888889.
TEST(QuarnMovie, MovieShaderConstantsFollowTheDisplaySize) {
    struct Case {
        u32 bits;
        u32 replaced;
    };
    const Case cases[] = {
        {0x3a088889, 0x39888889}, // 1/1920 -> 1/3840
        {0x3a70f0f1, 0x39f0f0f1}, // 1/1088 -> 1/2176
        {0x39888889, 0x39088889}, // 0.5/1920 -> 0.5/3840
        {0x39f0f0f1, 0x3970f0f1}, // 0.5/1088 -> 0.5/2176
    };
    for (const Case& c : cases) {
        float value = 0.0f;
        EXPECT_TRUE(QuarnMovie::MovieShaderConstant(c.bits, value));
        EXPECT_EQ(std::bit_cast<u32>(value), c.replaced) << std::hex << c.bits;
    }
    float untouched = 2.0f;
    // A constant that does not match must leave the output as it was; the starting 2.0 would
    // expose a stray write.
    EXPECT_FALSE(QuarnMovie::MovieShaderConstant(std::bit_cast<u32>(1.0f), untouched));
    EXPECT_EQ(untouched, 2.0f);
}

// Both constants must occur, in either order and with other words between them; the same one twice
// is not enough. The case with count 4 has its second constant just past the count, so it also
// checks that the scan stops there.
TEST(QuarnMovie, MovieShaderHoldsBothTexelConstants) {
    struct Case {
        std::vector<u32> words;
        u64 count;
        bool movie;
    };
    const Case cases[] = {
        {{kTexelX}, 1, false},
        {{kTexelX, 7, kTexelX}, 3, false},
        {{kTexelX, kTexelY}, 2, true},
        {{kTexelY, 1, 2, 3, kTexelX}, 5, true},
        {{kTexelY, 1, 2, 3, kTexelX}, 4, false},
        {{}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuarnMovie::IsMovieShader(c.words.data(), c.count), c.movie)
            << c.words.size() << " words, count " << c.count;
    }
}

// A movie shader gets a key different from its hash, while other code, or none at all, keeps the
// hash as its key.
TEST(QuarnMovie, ShaderKeysMarkTheMovieShaderOnly) {
    const u32 movie[] = {0xbf800000, kTexelY, 0, kTexelX};
    const u32 other[] = {0xbf800000, kTexelX, 0};
    EXPECT_EQ(QuarnMovie::MovieShaderKey(0x1234, movie, 4), 0x515848220476e304ULL);
    EXPECT_EQ(QuarnMovie::MovieShaderKey(0x5678, other, 3), 0x5678u);
    EXPECT_EQ(QuarnMovie::MovieShaderKey(0x9abc, nullptr, 0), 0x9abcu);
    // The first key computed for a hash stays, on this thread.
    EXPECT_EQ(QuarnMovie::MovieShaderKey(0x1234, other, 3), 0x515848220476e304ULL);
    // Another thread has a memo of its own.
    u64 other_thread = 0;
    // The same hash and words that returned the movie key above return the plain hash here, so the
    // earlier answer came from the memo and not from the code. The join comes before other_thread
    // is read.
    std::thread{[&] { other_thread = QuarnMovie::MovieShaderKey(0x1234, other, 3); }}.join();
    EXPECT_EQ(other_thread, 0x1234u);
}

class QuarnMovieFrames : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test allocates guest memory
        // that was not mapped.
        ASSERT_TRUE(Host::MapGuestMemory());
    }

    // A decoder frame buffer of a 1920x1080 picture, recorded as the decoder does.
    static u64 RecordedFrame() {
        const u64 address = Host::AllocateGuest(1920 * 1088 * 3 / 2 + 120, 256);
        QuarnMovie::RecordFrame(address, 1920, 1080, 1920, 1088);
        return address;
    }
};

// One texture read as the renderer would describe it. Remap overwrites the fields in place when it
// succeeds, so each check needs a fresh Read.
struct Read {
    u64 address;
    u32 width;
    u32 height;
    u32 pitch;
    u32 bits;
};

bool Remap(Read& read) {
    return QuarnMovie::RemapFrameRead(read.address, read.width, read.height, read.pitch,
                                      read.bits);
}

TEST_F(QuarnMovieFrames, ReadsOfAFrameWithScratchGoToTheScratchFrame) {
    const u64 frame = RecordedFrame();
    // Capturing has to begin before the first ScratchFrame call for this buffer, because that call
    // prints the line.
    testing::internal::CaptureStdout();
    const u64 scratch = reinterpret_cast<u64>(QuarnMovie::ScratchFrame(frame));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(scratch, 0u);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "Movie: frame buffer %#llx read as 3840x2160 from %p\n",
                  static_cast<unsigned long long>(frame), reinterpret_cast<void*>(scratch));
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(reinterpret_cast<u64>(QuarnMovie::ScratchFrame(frame)), scratch);

    Read luma{frame, 3840, 2160, 3840, 8};
    ASSERT_TRUE(Remap(luma));
    EXPECT_EQ(luma.address, scratch);
    EXPECT_EQ(luma.pitch, 3840u);
    EXPECT_EQ(luma.width, 3840u);
    EXPECT_EQ(luma.height, 2160u);

    // The chroma plane is read as 16-bit texels, two bytes each, so 1920 of them fill a 3840-byte
    // line. It is looked for where a display-size luma plane would end, 3840 * 2176 bytes in.
    Read chroma{frame + 3840ULL * 2176, 1920, 1080, 1920, 16};
    ASSERT_TRUE(Remap(chroma));
    EXPECT_EQ(chroma.address, scratch + 2176ULL * 3840);
    EXPECT_EQ(chroma.pitch, 1920u);
    EXPECT_EQ(chroma.width, 1920u);

    // The game's own size is not a plane of the display size.
    Read decoded{frame, 1920, 1080, 1920, 8};
    EXPECT_FALSE(Remap(decoded));
    EXPECT_EQ(decoded.address, frame);
    Read other_format{frame, 3840, 2160, 3840, 32};
    EXPECT_FALSE(Remap(other_format));
}

TEST_F(QuarnMovieFrames, ReadsOfAFrameWithoutScratchGoToThePictureAsDecoded) {
    const u64 frame = RecordedFrame();
    Read luma{frame, 3840, 2160, 3840, 8};
    ASSERT_TRUE(Remap(luma));
    EXPECT_EQ(luma.address, frame);
    EXPECT_EQ(luma.width, 1920u);
    EXPECT_EQ(luma.height, 1080u);
    EXPECT_EQ(luma.pitch, 1920u);

    // This offset, 8,355,840, lies beyond the decoded buffer of about 3.1 MB. The remap must bring
    // it back to 1920 * 1088 = 2,088,960, where the decoded chroma begins, and halve the picture
    // to 960x540 texels.
    Read chroma{frame + 3840ULL * 2176, 1920, 1080, 1920, 16};
    ASSERT_TRUE(Remap(chroma));
    EXPECT_EQ(chroma.address, frame + 1920ULL * 1088);
    EXPECT_EQ(chroma.width, 960u);
    EXPECT_EQ(chroma.height, 540u);
    EXPECT_EQ(chroma.pitch, 960u);

    // An address inside the recorded buffer that starts neither plane does not match.
    Read unknown{frame + 0x100000, 3840, 2160, 3840, 8};
    EXPECT_FALSE(Remap(unknown));
}

// Thirty-two frame buffers are remembered; the oldest gives way.
TEST_F(QuarnMovieFrames, RecordedFramesAreReplacedInTurn) {
    std::vector<u64> frames;
    // The addresses are made up and never allocated: recording and remapping work on the numbers
    // alone. With 32 entries, the 33rd recording takes the place of frames[0] and leaves frames[1]
    // to frames[32].
    for (int i = 0; i < 33; ++i) {
        frames.push_back(0x7000'0000'0000ULL + static_cast<u64>(i) * 0x1000);
        QuarnMovie::RecordFrame(frames.back(), 1280, 720, 1280, 720);
    }
    Read first{frames[0], 3840, 2160, 3840, 8};
    EXPECT_FALSE(Remap(first));
    for (int i = 1; i < 33; ++i) {
        Read read{frames[i], 3840, 2160, 3840, 8};
        ASSERT_TRUE(Remap(read)) << i;
        EXPECT_EQ(read.width, 1280u);
    }
    // A frame buffer already known keeps its entry and takes the new picture.
    QuarnMovie::RecordFrame(frames[5], 1920, 1080, 1920, 1088);
    Read again{frames[5], 3840, 2160, 3840, 8};
    ASSERT_TRUE(Remap(again));
    EXPECT_EQ(again.width, 1920u);
    // frames[1] is now the oldest entry, so it would be the one lost if recording frames[5] again
    // had taken a new slot.
    Read kept{frames[1], 3840, 2160, 3840, 8};
    EXPECT_TRUE(Remap(kept));
}

// Sixteen frame buffers get scratch frames; the seventeenth silently none.
TEST_F(QuarnMovieFrames, SeventeenthFrameBufferGetsNoScratchFrame) {
    std::vector<u64> scratches;
    for (u64 i = 0; i < 16; ++i) {
        const u64 scratch = reinterpret_cast<u64>(QuarnMovie::ScratchFrame(0x6000'0000 + i * 64));
        ASSERT_NE(scratch, 0u) << i;
        scratches.push_back(scratch);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(QuarnMovie::ScratchFrame(0x6000'0000 + 16 * 64), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A full table still finds the buffers it already holds; only new ones are turned away.
    // Address 0 gets no scratch frame either.
    EXPECT_EQ(reinterpret_cast<u64>(QuarnMovie::ScratchFrame(0x6000'0000)), scratches[0]);
    EXPECT_EQ(QuarnMovie::ScratchFrame(0), nullptr);
}

} // namespace
