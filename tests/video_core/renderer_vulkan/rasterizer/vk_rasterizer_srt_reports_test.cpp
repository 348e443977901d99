// Resource-table reports whose switch (QUARN_SRT_CHECK) or line limits are
// per process: the walk checks, which report a table the submission changed
// after a walk read it, and the source descriptions of rejected descriptors.

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "srt_test_support.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "common/captured_output.h"

namespace Vulkan {
namespace {

using namespace SrtTest;

class RasterizerSrtCheckTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_SRT_CHECK", "1", 1);
        // The host's execution watch follows the first changed table found.
        setenv("QUARN_SRT_WATCH", "1", 1);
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
// the table address it was read from, and has the host watch that address.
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
    const std::string out = ::Test::CapturedStdout();

    FetchAsGameRead(first, 4);
    EXPECT_EQ(LiverpoolTest::LoadU32(first), kWalkedValue) << "the walk before the write";
    EXPECT_EQ(CountLines(out, "SRT check: "), 1u) << out;
    const std::string expected = fmt::format(
        "SRT check: shader 00000000005a7011 table changed after the walk: 1 of 20 dwords, first "
        "dword 16 {:#x} -> {:#x}, from {:#x} (",
        first_sharp[0], second_sharp[0], table);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find("; GPU thread walk, "), std::string::npos) << out;
    EXPECT_EQ(Host::ExecWatchAddress(), table);
}

// Where a rejected descriptor's dword came from: the user data, a table
// behind a table (each level with its address), or no copy of the walker;
// at most four lines per shader.
TEST_F(RasterizerSrtCheckTest, SourceDescriptionsFollowTheWalkersPlan) {
    WalkedProgram program;
    const u64 outer = MakeTable(0x2000);
    const u64 inner = MakeTable(0x3000);
    SetTablePointer(outer, 8, inner);
    program.SetPointer(2, outer);
    program.user_data[3] = static_cast<u32>(outer >> 32);
    program.Translate("s_load_dwordx2 s[8:9], s[2:3], 0x2\ns_waitcnt lgkmcnt(0)\n"
                      "s_load_dwordx4 s[4:7], s[8:9], 0x4\ns_waitcnt lgkmcnt(0)\n"
                      "v_mov_b32 v1, 0\nbuffer_store_dword v0, v1, s[4:7], 0 offen\n"
                      "s_endpgm\n");
    program.info.program_hash = 0x5A7030;
    const auto table = [](u32 index, u64 address, u32 offset, const char* in, u32 extent) {
        return fmt::format("; table {} at {:#x} (+{} in {}, {} bytes read) gpu-written false",
                           index, address, offset, in, extent);
    };
    const struct {
        u32 flat_dword;
        const char* reason;
        std::string ending;
    } cases[] = {
        {3, "garbage", "; from the user data"},
        {16, "size",
         table(0, outer, 8, "user data", 16) +
             fmt::format("; read at {:#x} now {:08x} {:08x} {:08x} {:08x} gpu-written false",
                         outer + 8, static_cast<u32>(inner), static_cast<u32>(inner >> 32),
                         0x2004, 0x2005)},
        {18, "texture",
         table(1, inner, 8, "table 0", 32) + table(0, outer, 8, "user data", 16) +
             fmt::format("; read at {:#x} now 00003004 00003005 00003006 00003007 gpu-written "
                         "false",
                         inner + 16)},
        {40, "garbage", "; source not found in the walker (2 tables, 6 copies)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flat_dword);
        testing::internal::CaptureStdout();
        rasterizer->DescribeSharpSource(program.info, c.flat_dword, c.reason);
        const std::string out = ::Test::CapturedStdout();
        const std::string start = fmt::format(
            "Garbage V# ({}): shader 00000000005a7030 flat dword {}", c.reason, c.flat_dword);
        EXPECT_EQ(out.rfind(start, 0), 0u) << out;
        const std::string ending = c.ending + "\n";
        ASSERT_GE(out.size(), ending.size()) << out;
        EXPECT_EQ(out.substr(out.size() - ending.size()), ending) << out;
        EXPECT_EQ(CountLines(out, "Garbage V#"), 1u) << out;
    }
    testing::internal::CaptureStdout();
    rasterizer->DescribeSharpSource(program.info, 16, "size");
    EXPECT_EQ(::Test::CapturedStdout(), "") << "a fifth line for the shader";
}

} // namespace
} // namespace Vulkan
