// The size the display port reports, from switches read once per process.

#include <cstdlib>

#include "video_out_fixture.h"

namespace VideoOutTest {
namespace {

// QUARN_INTERNAL_WIDTH and QUARN_INTERNAL_HEIGHT, set before the first
// registration reads them. The frame log this program's processes are given
// stays off here.
class PortSizeTest : public VideoOutFixture {
protected:
    void SetUp() override {
        unsetenv("QUARN_FRAME_LOG");
        setenv("QUARN_INTERNAL_WIDTH", "1280", 1);
        setenv("QUARN_INTERNAL_HEIGHT", "720", 1);
        VideoOutFixture::SetUp();
    }
};

TEST_F(PortSizeTest, TheResolutionStatusHasTheSizeTheSwitchesGive) {
    SceVideoOutResolutionStatus resolution{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(handle, &resolution), ORBIS_OK);
    EXPECT_EQ(resolution.full_width, 1280u);
    EXPECT_EQ(resolution.full_height, 720u);
    EXPECT_EQ(resolution.pane_width, 1280u);
    EXPECT_EQ(resolution.pane_height, 720u);
}

} // namespace
} // namespace VideoOutTest
