/*
 * Feeds the guest write log with chosen writes and compares the report it prints for a made-up
 * fault context with expected text. Writes go in through Note, NoteIntent or Record; the report
 * goes to stderr, where Dump captures it. QUARN_WRITE_LOG picks the mode, so each test sets or
 * unsets it before touching the log. Exact totals are expected, so those tests need a log that
 * holds nothing from an earlier one.
 */
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ucontext.h>

#include "guest_memory.h"
#include "shim/quarn_write_log.h"

namespace {

using QuarnWriteLog::Source;

// A fault context as the host hands it over, with chosen registers.
ucontext_t SyntheticContext(u64 rax) {
    ucontext_t context{};
    auto& r = context.uc_mcontext.gregs;
    r[REG_RAX] = static_cast<greg_t>(rax);
    r[REG_RBX] = 0x10;
    r[REG_RCX] = 0x20;
    r[REG_RDX] = 0x30;
    r[REG_RSI] = 0x40;
    r[REG_RDI] = 0x50;
    r[REG_R14] = 0x60;
    r[REG_R15] = static_cast<greg_t>(0x7FFFFFFFF000ULL);
    return context;
}

// The ages depend on the clock; everything else is fixed.
std::string WithoutAges(const std::string& text) {
    // Turns ", 12.345 s before" into ", T s before"; an age without exactly three decimals stays
    // as it is and would show up in the comparison.
    return std::regex_replace(text, std::regex{R"(, [0-9]+\.[0-9]{3} s before)"}, ", T s before");
}

std::string Dump(ucontext_t& context) {
    testing::internal::CaptureStderr();
    quarngpu_dump_guest_writes(&context);
    return testing::internal::GetCapturedStderr();
}

TEST(WriteLog, UnsetPrintsNothing) {
    unsetenv("QUARN_WRITE_LOG");
    ASSERT_TRUE(Host::MapGuestMemory());
    ucontext_t context = SyntheticContext(Host::kGuestBase);
    // The context's rax points at the mapped guest base, so the empty report comes from the unset
    // switch and not from an unreadable address.
    EXPECT_EQ(Dump(context), "");
    EXPECT_FALSE(QuarnWriteLog::Enabled());
}

TEST(WriteLog, DumpMatchesTheGoldenText) {
    setenv("QUARN_WRITE_LOG", "1", 1);
    ASSERT_TRUE(Host::MapGuestMemory());
    const u64 block = Host::AllocateGuest(0x1000);
    for (u64 i = 0; i < 18; ++i) {
        const u64 word = 0x1000 + i;
        std::memcpy(Host::BackingPointer(block + i * 8), &word, 8);
    }
    // Six words into the block, so its 18 words run from rax - 48 to rax + 88, and the loop below
    // expects each of them in the report.
    const u64 rax = block + 48;
    const u64 marked = 0x5300000000ULL;
    const u32 mark = 0x53;
    const u64 other = 0x99;
    // This write is expected twice: under the pattern heading because of its value, and under the
    // block heading because it lies in the block rax points into.
    QuarnWriteLog::Note(block + 8, &marked, 8, Source::Fence);
    QuarnWriteLog::Note(block + 0x100, &mark, 4, Source::WriteData);
    // The report has to list the write at 0x800 as near and leave out the one at 0x9000, although
    // both count towards the total.
    QuarnWriteLog::Note(0x800, &other, 8, Source::DumpConstRam);
    QuarnWriteLog::Note(0x9000, &other, 8, Source::DumpConstRam);
    // Mode 1 drops intents, so the total is 5: the four Note calls and the Record below.
    QuarnWriteLog::NoteIntent(block, &other, 8, Source::EopDecoded);
    // A source value without a name is printed as "?".
    QuarnWriteLog::Record(0x20, &other, 2, static_cast<Source>(9));

    ucontext_t context = SyntheticContext(rax);
    std::string expected =
        "Write log: rax=" + fmt::format("{:#x}", rax) + "\n"
        "Write log: rbx=0x10\nWrite log: rcx=0x20\nWrite log: rdx=0x30\nWrite log: rsi=0x40\n"
        "Write log: rdi=0x50\nWrite log: r14=0x60\nWrite log: r15=0x7ffffffff000\n" +
        fmt::format("Write log: pattern fence {:#x} +8 first 0x5300000000 tid ", block + 8);
    // The expected text stops at "tid " because the thread id differs from run to run.
    const std::string dump = WithoutAges(Dump(context));
    ASSERT_EQ(dump.substr(0, expected.size()), expected);
    for (u64 i = 0; i < 18; ++i) {
        EXPECT_NE(dump.find(fmt::format("Write log: [{:#x}] = {:#x}\n", block + i * 8, 0x1000 + i)),
                  std::string::npos)
            << i;
    }
    const std::size_t in_block = dump.find("Write log: in block fence");
    const std::size_t value_mark = dump.find("Write log: value 0x53 WriteData");
    const std::size_t near = dump.find("Write log: near ? 0x20 +2 first 0x99");
    EXPECT_NE(in_block, std::string::npos);
    EXPECT_LT(in_block, value_mark);
    EXPECT_LT(value_mark, near);
    EXPECT_NE(dump.find("Write log: near DumpConstRam 0x800 +8"), std::string::npos);
    EXPECT_EQ(dump.find("0x9000"), std::string::npos);
    EXPECT_EQ(dump.find("EOP (decoded)"), std::string::npos);
    EXPECT_TRUE(dump.ends_with("Write log: 5 writes logged\n"));
}

TEST(WriteLog, UnreadableMemoryAroundTheRegisterDoesNotFault) {
    setenv("QUARN_WRITE_LOG", "1", 1);
    ASSERT_TRUE(Host::MapGuestMemory());
    // Inside the gap between the host's two regions: nothing is mapped there.
    ucontext_t context = SyntheticContext(Host::kBackedRegion.end + 0x1000);
    const std::string dump = Dump(context);
    // The window again starts 48 bytes below rax, here at an unmapped address.
    EXPECT_NE(dump.find(fmt::format("Write log: [{:#x}] unreadable\n",
                                    Host::kBackedRegion.end + 0x1000 - 48)),
              std::string::npos);
    // There is nothing 48 bytes below a null rax; the report has to name address 0 instead of
    // wrapping round.
    ucontext_t null_rax = SyntheticContext(0);
    EXPECT_NE(Dump(null_rax).find("Write log: [0] unreadable\n"), std::string::npos);
}

TEST(WriteLog, ModeTwoRecordsDecodedWritesOnly) {
    setenv("QUARN_WRITE_LOG", "2", 1);
    const u64 value = 1;
    // Mode 2 is the reverse of mode 1: Note leaves the count at 0, and only the intent below is
    // counted.
    QuarnWriteLog::Note(0x1000, &value, 8, Source::Backing);
    EXPECT_EQ(QuarnWriteLog::Count(), 0u);
    QuarnWriteLog::NoteIntent(0x1000, &value, 8, Source::EosDecoded);
    EXPECT_EQ(QuarnWriteLog::Count(), 1u);
}

TEST(WriteLog, PatternScanCoversWholeAlignedWordsOnly) {
    setenv("QUARN_WRITE_LOG", "1", 1);
    ASSERT_TRUE(Host::MapGuestMemory());
    u8 data[16] = {};
    const u64 marked = 0x5300000000ULL;
    std::memcpy(data + 4, &marked, 8);  // the one aligned word of a write at ...4
    // The marked word lies at 0x1004 + 4 = 0x1008. The report gives that word's address, but the
    // size of the whole write.
    QuarnWriteLog::Record(0x1004, data, 16, Source::Backing);
    u8 unaligned[16] = {};
    std::memcpy(unaligned, &marked, 8);  // not at an aligned guest address
    // The one whole aligned word here starts at 0x2008, four bytes into the data, and reads 0x53
    // instead of the marked value.
    QuarnWriteLog::Record(0x2004, unaligned, 16, Source::Backing);
    u8 large[72] = {};
    std::memcpy(large + 8, &marked, 8);  // writes above 64 bytes are not scanned
    // The marked word at 0x3008 is aligned, so only the size of 72 bytes keeps it out of the
    // report.
    QuarnWriteLog::Record(0x3000, large, sizeof(large), Source::Backing);

    ucontext_t context = SyntheticContext(Host::kGuestBase);
    const std::string dump = Dump(context);
    EXPECT_NE(dump.find("Write log: pattern backing 0x1008 +16 first 0x5300000000"),
              std::string::npos);
    EXPECT_EQ(dump.find("Write log: pattern backing 0x2"), std::string::npos);
    EXPECT_EQ(dump.find("Write log: pattern backing 0x3"), std::string::npos);
}

} // namespace
