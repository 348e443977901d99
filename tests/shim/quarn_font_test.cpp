#include <cstring>

#include <gtest/gtest.h>

#include "shim/quarn_font.h"

namespace {

// The embedded font is the whole TrueType file: its version tag first and its
// table directory within the bytes.
TEST(QuarnFont, EmbedsTheWholeTrueTypeFile) {
    const unsigned char* data = QuarnFont::Data();
    ASSERT_GT(QuarnFont::Size(), 12u);
    const unsigned char version[] = {0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(data, version, 4), 0);
    const unsigned tables = (data[4] << 8) | data[5];
    ASSERT_GT(tables, 0u);
    // Every table lies inside the embedded bytes.
    for (unsigned t = 0; t < tables; ++t) {
        const unsigned char* record = data + 12 + 16 * t;
        const auto word = [](const unsigned char* p) {
            return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                   (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        };
        EXPECT_LE(word(record + 8) + word(record + 12), QuarnFont::Size());
    }
}

} // namespace
