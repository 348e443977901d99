/*
 * Runs the driver's submit-and-flip call against a live display port and command processor, and
 * checks how the game's flip request is rewritten in place. FlipRequest builds a guest buffer that
 * is one large NOP packet, a test submits it, and the command processor then executes the packets
 * the driver put there. The driver's global processor pointer borrows the display fixture's object
 * for the length of a test.
 */
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_out_fixture.h"

namespace {

using namespace VideoOutTest;
namespace Gnm = Libraries::GnmDriver;

constexpr u32 kFlipWriteLabel = 0x68750778;

// Atomic because the command processor's thread may be writing the dword while the test polls it.
u32 Load(u64 address) {
    return std::atomic_ref{*reinterpret_cast<u32*>(address)}.load();
}

// The driver's command processor is the display library's own.
class SubmitAndFlipFixture : public VideoOutFixture {
protected:
    void SetUp() override {
        VideoOutFixture::SetUp();
        Gnm::liverpool.reset(liverpool.get());
    }
    // Both pointers name one object, so the driver's must let go before the base fixture tears
    // down, or the object would be deleted twice.
    void TearDown() override {
        (void)Gnm::liverpool.release();
        VideoOutFixture::TearDown();
    }

    // A command buffer of 64 dwords: the game's flip request asking for V at A.
    u32* FlipRequest(u64 address, u32 value) {
        auto* dcb = reinterpret_cast<u32*>(Host::AllocateGuest(64 * 4));
        for (u32 i = 0; i < 64; ++i) {
            dcb[i] = 0xAB000000 + i;
        }
        // The count field 0x3E is 62, one less than the body length, so the header and 63 body
        // dwords span all 64.
        dcb[0] = 0xC03E1000;
        dcb[1] = kFlipWriteLabel;
        dcb[2] = static_cast<u32>(address);
        dcb[3] = static_cast<u32>(address >> 32);
        dcb[4] = value;
        return dcb;
    }
};

TEST_F(SubmitAndFlipFixture, TheFlipRequestBecomesLabelFlipAndCompletion) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    const u64 fence = Host::AllocateGuest(8);
    u32* dcb = FlipRequest(fence, 0x77);
    u32* addrs[] = {dcb};
    u32 sizes[] = {64 * 4};
    ASSERT_EQ(Gnm::sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, handle, 1, 1, 5),
              0);

    uintptr_t labels = 0;
    sceVideoOutGetBufferLabelAddress(handle, &labels);
    const u64 label = labels + 8;
    // The 64 dwords are shared out as 5 for the label write, 54 for the shrunken NOP (count 0x34
    // is 52, so 53 body dwords) and 5 for the fence write at index 59.
    EXPECT_EQ(std::vector<u32>(dcb, dcb + 7),
              (std::vector<u32>{0xC0033700, 0x500, static_cast<u32>(label),
                                static_cast<u32>(label >> 32), 1, 0xC0341000, 0x68750776}));
    EXPECT_EQ(dcb[7], 0xAB000007u) << "the NOP body keeps what the game wrote";
    EXPECT_EQ(std::vector<u32>(dcb + 59, dcb + 64),
              (std::vector<u32>{0xC0033700, 0x500, static_cast<u32>(fence),
                                static_cast<u32>(fence >> 32), 0x77}));
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return Load(fence) == 0x77; }));
    EXPECT_TRUE(WaitForFlips(1));
    EXPECT_EQ(Status().current_buffer, 1);
}

TEST_F(SubmitAndFlipFixture, AFlipOnAPortThatDoesNotExistSubmitsNothing) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    const u64 fence = Host::AllocateGuest(8);
    u32* dcb = FlipRequest(fence, 0x77);
    const std::vector<u32> before(dcb, dcb + 64);
    u32* addrs[] = {dcb};
    u32 sizes[] = {64 * 4};
    EXPECT_EQ(Gnm::sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, 9, 0, 1, 0),
              static_cast<s32>(0x8029000B));
    // The port must be checked before the request is rewritten, or a refused call would leave a
    // changed buffer.
    EXPECT_EQ(std::vector<u32>(dcb, dcb + 64), before);
    EXPECT_TRUE(liverpool->IsGpuIdle());
}

} // namespace
