// Button picture rework and BC1 encoding on the CPU: blocks, the mip chain,
// and the face, shoulder and d-pad reworks on synthetic guest pictures.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shim/quarn_prompts_picture.h"
#include "shim/quarn_prompts_state.h"
#include "shim/quarn_prompts_test_pictures.h"

namespace QuarnPrompts {
namespace {

// Takes the largest gap over red, green and blue and leaves alpha out, so a test that cares about
// alpha checks it on its own. The bytes are subtracted as ints, so 20 - 250 gives -230 and counts
// as 230 instead of wrapping.
int Difference(const Texel& a, const Texel& b) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(a[c] - b[c]));
    }
    return worst;
}

// The tests hand these rows straight to MakePicture with no lookup, so the first field need not be
// the hash of a picture drawn here.
constexpr KnownTexture kFace{1, Kind::FaceButton, 3, "face"};
constexpr KnownTexture kShoulder{2, Kind::ShoulderButton, 4, "shoulder"};
constexpr KnownTexture kDpad{3, Kind::DpadUp, 12, "d-pad"};

TEST(Bc1, BlockEdges) {
    // Sixteen transparent texels.
    Block transparent{};
    const Bc1Block empty = EncodeBc1Block(transparent);
    // Both end colours are 0, and with colour0 not above colour1 index 3 means transparent;
    // sixteen two-bit indices of 3 make the four 0xFF bytes.
    EXPECT_EQ(empty, (Bc1Block{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    // One colour and one transparent texel: three-colour mode, index 3.
    Block holed;
    holed.fill({200, 100, 50, 255});
    holed[5] = {0, 0, 0, 0};
    const Bc1Block three = EncodeBc1Block(holed);
    // End colours are stored low byte first.
    const u16 c0 = static_cast<u16>(three[0] | three[1] << 8),
              c1 = static_cast<u16>(three[2] | three[3] << 8);
    EXPECT_LE(c0, c1);
    // The top byte is widened to u32 first, since as an int a value of 0x80 or more shifted by 24
    // would run into the sign bit.
    const u32 indices = three[4] | three[5] << 8 | three[6] << 16 | u32{three[7]} << 24;
    // Each texel takes two bits from the bottom up, so texel 5 sits at bits 10 and 11.
    EXPECT_EQ((indices >> 10) & 3, 3u);
    const auto decoded = DecodeBc1Block(three);
    EXPECT_EQ(decoded[5][3], 0);
    // End colours are 5:6:5, so a five-bit channel moves in steps of about 8.
    EXPECT_LE(Difference(decoded[0], holed[0]), 8);

    // Opaque: colour0 is the larger, four colours.
    Block ramp;
    for (int i = 0; i < 16; ++i) {
        ramp[i] = {static_cast<u8>(i * 16), static_cast<u8>(i * 8), static_cast<u8>(80 + i * 4),
                   255};
    }
    const Bc1Block four = EncodeBc1Block(ramp);
    // Only with colour0 above colour1 does a block have four opaque colours; the other order would
    // turn index 3 into a hole.
    EXPECT_GT(four[0] | four[1] << 8, four[2] | four[3] << 8);
    const auto round = DecodeBc1Block(four);
    for (int i = 0; i < 16; ++i) {
        // Red runs from 0 to 240. Four evenly spaced colours lie about 80 apart, so a texel may be
        // 40 off before the 5:6:5 rounding.
        EXPECT_LE(Difference(round[i], ramp[i]), 48) << i;
        EXPECT_EQ(round[i][3], 255);
    }
}

// Colours that spread only across the grey diagonal (red rising while green
// falls by as much) still get two end colours: the block is not flattened to
// its mean.
TEST(Bc1, SpreadAcrossTheGreyDiagonalKeepsItsEnds) {
    Block across;
    for (int i = 0; i < 16; ++i) {
        // Red goes from 64 to 184 and green from 192 to 72, so the channel sum is 356 in each
        // texel and brightness alone shows no spread.
        across[i] = {static_cast<u8>(64 + i * 8), static_cast<u8>(192 - i * 8), 100, 255};
    }
    const auto round = DecodeBc1Block(EncodeBc1Block(across));
    for (int i = 0; i < 16; ++i) {
        // A block flattened to its mean red of 124 would be 60 off at both ends, well past this
        // limit.
        EXPECT_LE(Difference(round[i], across[i]), 36) << i;
    }
    // Red must rise while green falls, which end colours pairing low red with low green could not
    // give.
    EXPECT_LT(round[0][0], round[15][0]);
    EXPECT_GT(round[0][1], round[15][1]);
}

TEST(Bc1, DecodeEncodeDecodeStaysClose) {
    struct Case {
        const char* name;
        std::function<Texel(int, int)> texel;
        // The most one channel may move between the first decode and the second; the drawn picture
        // itself is not compared.
        int max_error;
    };
    const Case cases[] = {
        {"flat",
         [](int, int) {
             return Texel{90, 160, 220, 255};
         },
         4},
        // The endpoints sit a sixteenth of the range inside the extremes.
        {"two colours per block",
         [](int x, int) {
             return x % 4 < 2 ? Texel{250, 250, 250, 255} : Texel{20, 20, 30, 255};
         },
         20},
        {"gentle gradient",
         [](int x, int y) {
             return Texel{static_cast<u8>(x * 2), static_cast<u8>(y * 2), 128, 255};
         },
         12},
        {"holes",
         [](int x, int y) {
             // A 4 x 4 block spans seven consecutive values of x + y, so each block holds at least
             // one transparent texel and needs the three-colour mode.
             return (x + y) % 7 == 0 ? Texel{0, 0, 0, 0} : Texel{180, 60, 60, 255};
         },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source has already been through the encoder once, so the error measured below is
        // what a second pass adds.
        const Picture source = DecodeLevel0(EncodeBc1Chain(Synthetic(64, 64, c.texel), 1), 64, 64);
        const Picture again = DecodeGuestBc1(GuestBc1(source), 64, 64);
        int worst = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const Texel a = At(source, x, y), b = At(again, x, y);
                // BC1 alpha is a single bit, so holes are compared as yes or no. Colour counts
                // only where the texel is opaque.
                ASSERT_EQ(a[3] >= 128, b[3] >= 128) << x << "," << y;
                if (a[3] >= 128) {
                    worst = std::max(worst, Difference(a, b));
                }
            }
        }
        EXPECT_LE(worst, c.max_error);
    }
}

TEST(Bc1, MipChainLevels) {
    const Picture picture = Synthetic(64, 64, [](int x, int y) {
        return Texel{static_cast<u8>(x * 4), static_cast<u8>(y * 4), 0, 255};
    });
    const Texels texels = EncodeBc1Chain(picture, 7);
    ASSERT_EQ(texels.mips.size(), 7u);
    // Levels of 2 and 1 texels still take a whole 4 x 4 block, so the last three rows stay at 4.
    const u32 rows[] = {64, 32, 16, 8, 4, 4, 4};
    u32 offset = 0;
    for (std::size_t m = 0; m < 7; ++m) {
        EXPECT_EQ(texels.mips[m].row_length, rows[m]) << m;
        EXPECT_EQ(texels.mips[m].height, rows[m]) << m;
        EXPECT_EQ(texels.mips[m].offset, offset) << m;
        // A block is 8 bytes for 16 texels, half a byte each: offsets run 0, 2048, 2560, 2688 and
        // on to a total of 2744.
        offset += rows[m] * rows[m] / 2;
    }
    EXPECT_EQ(texels.data.size(), offset);
}

std::vector<u8> Expected(const std::vector<u8>& guest, int width, int height, u32 levels) {
    // Decoded and encoded again rather than taken raw, so that it can be compared byte for byte
    // with what MakePicture encodes when it draws nothing.
    return EncodeBc1Chain(DecodeGuestBc1(guest, width, height), levels).data;
}

TEST(PictureRework, FaceButtonWithoutBandIsTheGamesOwn) {
    const std::vector<u8> guest = GuestBc1(FaceButton(false));
    // The label "E" is passed all the same; without the band it must leave no trace.
    const auto texels = MakePicture(kFace, guest, 64, 64, 7, "E", false);
    EXPECT_EQ(texels->mips.size(), 7u);
    EXPECT_EQ(texels->data, Expected(guest, 64, 64, 7));
}

TEST(PictureRework, FaceButtonRecolouredForTheController) {
    const std::vector<u8> guest = GuestBc1(FaceButton(true));
    const Picture game = DecodeGuestBc1(guest, 64, 64);
    const Texel red{static_cast<u8>(0.95f * 255), static_cast<u8>(0.32f * 255),
                    static_cast<u8>(0.26f * 255), 255};
    // The red above moved 15% of the way to white: 0.32 + 0.15 * 0.68 = 0.422 for green.
    const Texel letter{static_cast<u8>(0.9575f * 255), static_cast<u8>(0.422f * 255),
                       static_cast<u8>(0.371f * 255), 255};
    // Looks only at the middle 32 x 32 texels, where the symbol or its letter sits, so the ring
    // and corners do not count.
    const auto count_near = [](const Picture& p, Texel colour, int tolerance) {
        int count = 0;
        for (int y = 16; y < 48; ++y) {
            for (int x = 16; x < 48; ++x) {
                count += Difference(At(p, x, y), colour) <= tolerance;
            }
        }
        return count;
    };
    struct Case {
        bool controller;
        bool recoloured;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.controller);
        const auto texels = MakePicture(kFace, guest, 64, 64, 1, "#B", c.controller);
        const Picture made = DecodeLevel0(*texels, 64, 64);
        // The edge colour (a corner), and the ring outside the covering disc.
        EXPECT_LE(Difference(At(made, 1, 1), c.recoloured ? red : At(game, 1, 1)), 10);
        EXPECT_LE(Difference(At(made, 32, 9), At(game, 32, 9)), 10);
        // The letter, in the pad's red lightened, only for the controller.
        EXPECT_EQ(count_near(made, letter, 16) > 10, c.recoloured);
        // The symbol is covered either way.
        EXPECT_EQ(count_near(made, kSymbol, 24), 0);
    }
}

TEST(PictureRework, ShoulderButtonTextIsReplaced) {
    const Picture picture = ShoulderButton();
    const std::vector<u8> guest = GuestBc1(picture);
    const auto texels = MakePicture(kShoulder, guest, 128, 64, 1, "Q", false);
    EXPECT_NE(texels->data, Expected(guest, 128, 64, 1));
    // Outside the plate nothing changes, alpha included.
    const Picture made = DecodeLevel0(*texels, 128, 64);
    EXPECT_EQ(At(made, 2, 2)[3], 0);
    EXPECT_EQ(At(made, 20, 14)[3], 255);
}

TEST(PictureRework, DpadUpNeedsARedBoxOfASixteenth) {
    struct Case {
        int red_last_column;
        bool labelled;
    };
    for (const Case c : {Case{23, false}, Case{24, true}}) {
        SCOPED_TRACE(c.red_last_column);
        // The red box starts at column 20, so its last column less its first is 3 in one case and
        // 4, a sixteenth of 64, in the other.
        const Picture picture = Synthetic(64, 64, [&](int x, int y) {
            if (x >= 20 && x <= c.red_last_column && y >= 16 && y < 48) {
                return Texel{220, 30, 30, 255};
            }
            return Texel{240, 240, 240, 255};
        });
        const std::vector<u8> guest = GuestBc1(picture);
        const auto texels = MakePicture(kDpad, guest, 64, 64, 1, "W", false);
        EXPECT_EQ(texels->data != Expected(guest, 64, 64, 1), c.labelled);
    }
}

} // namespace
} // namespace QuarnPrompts
