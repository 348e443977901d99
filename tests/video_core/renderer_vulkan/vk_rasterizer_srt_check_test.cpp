// The resource-table walk checks (QUARN_SRT_CHECK, read once per process):
// a table the submission changes after a walk read it is reported at the
// submission's end.

#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_shaders.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "srt_streams.h"

namespace Vulkan {
namespace {

using namespace SrtTest;

class RasterizerSrtCheckTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_SRT_CHECK", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

std::size_t CountLines(const std::string& text, const std::string& start) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::size_t line_end = end == std::string::npos ? text.size() : end;
        if (text.compare(at, start.size(), start) == 0) {
            ++count;
        }
        at = line_end + 1;
    }
    return count;
}

// A dispatch walks its table; a write of the command processor later in the
// same submission puts another V# there. The check at the submission's end
// walks again and prints one line, naming the first changed flat dword and
// the table address it was read from.
TEST_F(RasterizerSrtCheckTest, ATableChangedAfterItsWalkGivesOneCheckLine) {
    const u64 reader = ::PipelineCacheTest::PlaceShader(kTableReader, 0x5A7011);
    const u64 first = FilledGuest(0x100, kUntouched);
    const u64 second = FilledGuest(0x100, kUntouched);
    const u64 table = FilledGuest(0x100, 0);
    const std::array<u32, 4> first_sharp = BufferWords(first, 0x100);
    std::memcpy(Host::BackingPointer(table), first_sharp.data(), sizeof(first_sharp));
    Core::Memory()->InvalidateMemory(table, 0x100);
    const std::array<u32, 4> second_sharp = BufferWords(second, 0x100);
    ASSERT_NE(first_sharp[0], second_sharp[0]);

    const std::array<u32, 2> reader_data{static_cast<u32>(table), static_cast<u32>(table >> 32)};
    LiverpoolTest::Stream stream;
    Dispatch(stream, reader, reader_data);
    stream.Packet(AmdGpu::PM4ItOpcode::WriteData,
                  {5u << 8, LiverpoolTest::Low(table), LiverpoolTest::High(table), second_sharp[0],
                   second_sharp[1], second_sharp[2], second_sharp[3]});
    const u64 label = LiverpoolTest::LiverpoolFixture::GuestWords({0});
    Fence(stream, label);

    testing::internal::CaptureStdout();
    Submit(stream);
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
    // The guest's end of the submission: the checks run at the batch's end.
    liverpool->SubmitDone();
    EXPECT_TRUE(
        LiverpoolTest::WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
    WaitIdle();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(LiverpoolTest::LoadU32(first), kWalkedValue) << "the walk before the write";
    EXPECT_EQ(CountLines(out, "SRT check: "), 1u) << out;
    const std::string expected = fmt::format(
        "SRT check: shader 00000000005a7011 table changed after the walk: 1 of 20 dwords, first "
        "dword 16 {:#x} -> {:#x}, from {:#x} (",
        first_sharp[0], second_sharp[0], table);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find("; GPU thread walk, "), std::string::npos) << out;
}

} // namespace
} // namespace Vulkan
