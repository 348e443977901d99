#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"

namespace LiverpoolTest {
namespace {

using namespace Libraries::GnmDriver;
using Op = PM4ItOpcode;

// Programs live below 2^40 at 256-byte alignment; the scanner never reads them.
constexpr u64 kProgramBase = 0x20'0000'0000;
constexpr u64 kSentinelBase = 0x80'0000'0000;
constexpr u32 kSentinelQueue = 56;

u64 Program(u32 n) {
    return kProgramBase + u64{n} * 0x100;
}

// Command-buffer pieces written by the driver's own builders.
class Buffer {
public:
    Buffer& SetCs(u64 program, u32 rsrc1 = 0, u32 rsrc2 = 0) {
        const std::array<u32, 7> regs{static_cast<u32>(program >> 8), 0, rsrc1, rsrc2, 64, 1, 1};
        EXPECT_EQ(sceGnmSetCsShader(Grow(25), 25, regs.data()), 0);
        return *this;
    }
    Buffer& Dispatch() {
        EXPECT_EQ(sceGnmDispatchDirect(Grow(9), 9, 2, 1, 1, 0), 0);
        return *this;
    }
    Buffer& DispatchIndirect() {
        EXPECT_EQ(sceGnmDispatchIndirect(Grow(7), 7, 0, 0), 0);
        return *this;
    }
    Buffer& Packet(Op opcode, std::initializer_list<u32> body) {
        stream.Packet(opcode, body);
        return *this;
    }
    // A register write the builders have no call for.
    Buffer& SetShReg(u32 offset, std::span<const u32> values) {
        stream.dwords.push_back(
            PM4Header::Type3(Op::SetShReg, static_cast<u32>(values.size())).raw);
        stream.dwords.push_back(offset);
        stream.dwords.insert(stream.dwords.end(), values.begin(), values.end());
        return *this;
    }
    // Calls a buffer in guest memory, by default with its own size.
    Buffer& Call(std::span<const u32> called, u32 dwords = 0) {
        dwords = dwords != 0 ? dwords : static_cast<u32>(called.size());
        const auto address = reinterpret_cast<u64>(called.data());
        return Packet(Op::IndirectBuffer, {Low(address), High(address), dwords});
    }
    Buffer& Raw(std::initializer_list<u32> raw) {
        stream.Raw(raw);
        return *this;
    }

    std::span<const u32> Dwords() const {
        return stream.dwords;
    }
    std::vector<u32> Copy(std::size_t drop_last = 0) const {
        return {stream.dwords.begin(), stream.dwords.end() - drop_last};
    }
    std::span<const u32> ToGuest() const {
        return stream.ToGuest();
    }
    operator const Stream&() const {
        return stream;
    }

private:
    u32* Grow(std::size_t dwords) {
        stream.dwords.resize(stream.dwords.size() + dwords);
        return stream.dwords.data() + stream.dwords.size() - dwords;
    }

    Stream stream;
};

// What the hook received, in order; optionally holds the first call until released.
struct HookCalls {
    std::mutex mutex;
    std::condition_variable released_cv;
    std::deque<ComputeProgram> registers;
    bool hold_first = false;
    bool released = false;

    void Record(const ComputeProgram& program) {
        std::unique_lock lock{mutex};
        registers.push_back(program);
        if (hold_first && registers.size() == 1) {
            released_cv.wait(lock, [this] { return released; });
        }
    }
    void Release() {
        {
            std::scoped_lock lock{mutex};
            released = true;
        }
        released_cv.notify_all();
    }
    std::size_t Count() {
        std::scoped_lock lock{mutex};
        return registers.size();
    }
    bool LastWas(u64 program) {
        std::scoped_lock lock{mutex};
        return !registers.empty() && registers.back().Address() == program;
    }
    bool Saw(u64 program) {
        std::scoped_lock lock{mutex};
        return std::any_of(registers.begin(), registers.end(),
                           [&](const ComputeProgram& r) { return r.Address() == program; });
    }
};

// A program set and dispatched at the start of `dwords` zeros.
std::vector<u32> Padded(u64 program, std::size_t dwords) {
    Buffer head;
    head.SetCs(program).Dispatch();
    std::vector<u32> padded(dwords, 0);
    std::copy(head.Dwords().begin(), head.Dwords().end(), padded.begin());
    return padded;
}

// Threads of this process named as the scanner names itself (cut to 15 characters).
int ScannerThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        count += name == "quarn:ComputePr" ? 1 : 0;
    }
    return count;
}

class PrecompileFixture : public LiverpoolFixture {
protected:
    void Install() {
        liverpool->SetComputePrecompileHook(
            [calls = calls](const ComputeProgram& registers) { calls->Record(registers); });
    }

    // Offers a buffer with a program of its own on a queue no test uses, and
    // waits until the hook has seen it: buffers are scanned in order, so every
    // buffer offered before has been scanned by then.
    void Drain() {
        const u64 sentinel = kSentinelBase + u64{++sentinels} * 0x100;
        Buffer buffer;
        buffer.SetCs(sentinel).Dispatch();
        liverpool->ScanForPrecompile(kSentinelQueue, buffer.Dwords());
        ASSERT_TRUE(WaitFor([&] { return calls->LastWas(sentinel); }));
    }

    // Program addresses the hook received, sentinels left out.
    std::vector<u64> Programs() {
        std::scoped_lock lock{calls->mutex};
        std::vector<u64> programs;
        for (const ComputeProgram& registers : calls->registers) {
            if (registers.Address() < kSentinelBase) {
                programs.push_back(registers.Address());
            }
        }
        return programs;
    }

    // Maps a compute ring on the command processor; returns its virtual queue id.
    u32 MapRing(u32 dwords) {
        ring_base = Host::AllocateGuest(u64{dwords} * 4);
        Liverpool::AscQueueInfo info;
        info.map_base_addr = ring_base;
        info.read_addr = Host::AllocateGuest(4);
        info.ring_size_dw = dwords;
        StoreU32(info.read_addr, 0);
        return liverpool->compute_rings.insert(std::move(info)).index + 1;
    }
    void Ring(u32 vqid, std::span<const u32> dwords) {
        auto* ring = reinterpret_cast<u32*>(ring_base) + ring_offset;
        std::memcpy(ring, dwords.data(), dwords.size_bytes());
        liverpool->SubmitAsc(vqid, {ring, dwords.size()});
        ring_offset += static_cast<u32>(dwords.size());
    }

    std::shared_ptr<HookCalls> calls = std::make_shared<HookCalls>();
    u32 sentinels = 0;
    u64 ring_base = 0;
    u32 ring_offset = 0;
};

// Both submission paths feed the scanner. Registers carry over from one
// buffer of a queue to the next, each queue has registers of its own, and the
// set of programs already handed over is shared by all queues.
TEST_F(PrecompileFixture, EachProgramReachesTheHookOnceFromBothSubmissionPaths) {
    Install();
    Buffer first;
    first.SetCs(Program(1), 0x2C0, 0x9C).Dispatch().Dispatch();
    Buffer second;
    second.Dispatch().SetCs(Program(2)).DispatchIndirect();
    Run(first);
    Run(second);

    const u32 vqid = MapRing(256);
    Buffer ring_first;
    ring_first.Dispatch().SetCs(Program(1)).Dispatch();
    Buffer ring_second;
    ring_second.SetCs(Program(3)).Dispatch().SetCs(Program(2)).Dispatch();
    Ring(vqid, ring_first.Dwords());
    Ring(vqid, ring_second.Dwords());
    WaitIdle();
    Drain();

    EXPECT_EQ(Programs(), (std::vector<u64>{Program(1), Program(2), Program(3)}));
    std::scoped_lock lock{calls->mutex};
    const ComputeProgram& handed = calls->registers.front();
    EXPECT_EQ(handed.rsrc1, 0x2C0u);
    EXPECT_EQ(handed.rsrc2, 0x9Cu);
    EXPECT_EQ(handed.num_thread_x, 64u);
}

// The shadow block holds registers 0x200 to 0x24F; a write reaching past it is
// left out whole. A dispatch of program address 0 is no program.
TEST_F(PrecompileFixture, RegisterWritesStayInsideTheComputeBlock) {
    Install();
    struct Case {
        u32 offset;
        std::vector<u32> values;
        bool applied;
    };
    const Case cases[] = {
        {0x24E, {0x11, 0x22}, true},
        {0x24E, {0x11, 0x22, 0x33, 0x44}, false},
    };
    // Each case on a queue of its own: registers carry over within a queue.
    u32 n = 10;
    u32 queue = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << std::hex << c.offset << ", "
                                        << c.values.size() << " values");
        Buffer buffer;
        buffer.SetCs(Program(++n)).SetShReg(c.offset, c.values).Dispatch();
        liverpool->ScanForPrecompile(queue++, buffer.Dwords());
        Drain();
        std::scoped_lock lock{calls->mutex};
        const ComputeProgram& handed = calls->registers[calls->registers.size() - 2];
        ASSERT_EQ(handed.Address(), Program(n));
        EXPECT_EQ(handed.user_data[14] == 0x11 && handed.user_data[15] == 0x22, c.applied);
    }

    Buffer zero;
    zero.SetCs(0).Dispatch();
    liverpool->ScanForPrecompile(queue, zero.Dwords());
    Drain();
    EXPECT_EQ(Programs().size(), std::size(cases));
}

// A buffer that is not made of whole packets ends its scan where it stops
// making sense, without reading past its end.
TEST_F(PrecompileFixture, AMalformedBufferEndsItsScan) {
    Install();
    const u32 one_dword_sh = PM4Header::Type3(Op::SetShReg, 0x3FFF).raw;
    const u32 bodiless_call = PM4Header::Type3(Op::IndirectBuffer, 0).raw;
    struct Case {
        const char* name;
        std::vector<u32> dwords;
        bool dispatched;
    };
    const Case cases[] = {
        {"type-0 header first", Buffer{}.Raw({0x0000'1234}).SetCs(Program(21)).Dispatch().Copy(),
         false},
        {"type-1 header first", Buffer{}.Raw({0x4000'0000}).SetCs(Program(22)).Dispatch().Copy(),
         false},
        {"dispatch cut short", Buffer{}.SetCs(Program(23)).Dispatch().Copy(5), false},
        {"type-2 fillers skipped",
         Buffer{}.Raw({0x8000'0000, 0x8000'0000}).SetCs(Program(24)).Raw({0x8000'0000}).Dispatch().Copy(),
         true},
        {"one-dword register write last",
         Buffer{}.SetCs(Program(25)).Dispatch().Raw({one_dword_sh}).Copy(), true},
        {"call without address last",
         Buffer{}.SetCs(Program(26)).Dispatch().Raw({bodiless_call, 0}).Copy(), true},
    };
    u32 queue = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Programs().size();
        // The scanner's copy has the buffer's exact size: a read past its end is caught.
        liverpool->ScanForPrecompile(queue++, c.dwords);
        Drain();
        EXPECT_EQ(Programs().size() - before, c.dispatched ? 1u : 0u);
    }
}

// Called buffers are read from guest memory and followed two levels deep;
// calls that are too long, unreadable or at the third level are not.
TEST_F(PrecompileFixture, CalledBuffersAreFollowedWithinTheirLimits) {
    Install();
    Buffer leaf;
    leaf.SetCs(Program(31)).Dispatch();
    const auto leaf_guest = leaf.ToGuest();
    Buffer level2;
    level2.SetCs(Program(32)).Dispatch().Call(leaf_guest);
    const auto level2_guest = level2.ToGuest();
    Buffer level1;
    level1.Call(level2_guest);
    const auto level1_guest = level1.ToGuest();

    // Calls of the largest size and one dword more, the program at their start.
    const auto large = [](u64 program, u32 dwords) {
        const std::vector<u32> padded = Padded(program, dwords);
        const u64 address = Host::AllocateGuest(u64{dwords} * 4);
        std::memcpy(reinterpret_cast<void*>(address), padded.data(), padded.size() * 4);
        return std::span<const u32>{reinterpret_cast<const u32*>(address), dwords};
    };
    const auto largest = large(Program(33), 0x40000);
    const auto too_large = large(Program(34), 0x40001);

    Buffer submitted;
    submitted.Call(level1_guest)
        .Call(largest)
        .Call(too_large)
        .Packet(Op::IndirectBuffer, {0x1000, 0xFF, 16})
        .SetCs(Program(35))
        .Dispatch();
    liverpool->ScanForPrecompile(1, submitted.Dwords());
    Drain();
    EXPECT_EQ(Programs(), (std::vector<u64>{Program(32), Program(33), Program(35)}));
}

// While the scanner is busy, at most 1024 buffers wait; later ones are dropped.
// Empty and oversized offers, and offers without a hook, are never queued.
TEST_F(PrecompileFixture, TheQueueHoldsAtMost1024Buffers) {
    Buffer before_hook;
    before_hook.SetCs(Program(40)).Dispatch();
    liverpool->ScanForPrecompile(1, before_hook.Dwords());

    calls->hold_first = true;
    Install();
    Buffer held;
    held.SetCs(Program(41)).Dispatch();
    liverpool->ScanForPrecompile(1, held.Dwords());
    ASSERT_TRUE(WaitFor([&] { return calls->Count() == 1; }));

    // The scanner sits in the hook; the queue is empty again.
    constexpr u32 kFirst = 100;
    for (u32 i = 0; i <= 1024; ++i) {
        Buffer buffer;
        buffer.SetCs(Program(kFirst + i)).Dispatch();
        liverpool->ScanForPrecompile(2, buffer.Dwords());
    }
    calls->Release();
    ASSERT_TRUE(WaitFor([&] { return calls->Count() >= 1025; }));

    liverpool->ScanForPrecompile(3, Padded(Program(42), 0x400001));
    liverpool->ScanForPrecompile(3, {});
    liverpool->ScanForPrecompile(3, Padded(Program(43), 0x400000));
    Drain();

    const std::vector<u64> programs = Programs();
    ASSERT_EQ(programs.size(), 1026u);
    EXPECT_EQ(programs.front(), Program(41));
    EXPECT_EQ(programs[1024], Program(kFirst + 1023));
    EXPECT_EQ(programs.back(), Program(43));
    for (const u64 dropped : {Program(40), Program(kFirst + 1024), Program(42)}) {
        EXPECT_FALSE(calls->Saw(dropped)) << std::hex << dropped;
    }
}

// The seen set is cleared once it holds more than 65536 programs, so a program
// seen before reaches the hook again.
TEST_F(PrecompileFixture, TheSeenSetIsClearedPast65536Programs) {
    Install();
    Buffer many;
    for (u32 i = 1; i <= 65536; ++i) {
        many.SetCs(Program(i)).Dispatch();
    }
    many.SetCs(Program(1)).Dispatch();       // 65536 seen: still known
    many.SetCs(Program(65537)).Dispatch();   // 65537 seen
    many.SetCs(Program(1)).Dispatch();       // cleared first: new again
    liverpool->ScanForPrecompile(1, many.Dwords());
    Drain();

    const std::vector<u64> programs = Programs();
    ASSERT_EQ(programs.size(), 65538u);
    EXPECT_EQ(programs[65535], Program(65536));
    EXPECT_EQ(programs[65536], Program(65537));
    EXPECT_EQ(programs[65537], Program(1));
}

// The scanner thread lives while a hook is installed: clearing the hook joins
// it and lets the old hook go, a new installation starts a new thread, and the
// command processor's destructor clears the hook it still has.
TEST_F(PrecompileFixture, ClearingTheHookJoinsTheScannerThread) {
    ASSERT_EQ(ScannerThreads(), 0);
    Install();
    Install();
    ASSERT_TRUE(WaitFor([] { return ScannerThreads() == 1; }));
    Drain();

    liverpool->SetComputePrecompileHook({});
    EXPECT_EQ(calls.use_count(), 1) << "the cleared hook was destroyed";
    EXPECT_TRUE(WaitFor([] { return ScannerThreads() == 0; }));
    Buffer unseen;
    unseen.SetCs(Program(50)).Dispatch();
    liverpool->ScanForPrecompile(1, unseen.Dwords());

    Install();
    ASSERT_TRUE(WaitFor([] { return ScannerThreads() == 1; }));
    Buffer seen;
    seen.SetCs(Program(51)).Dispatch();
    liverpool->ScanForPrecompile(1, seen.Dwords());
    Drain();
    EXPECT_EQ(Programs(), std::vector<u64>{Program(51)});

    liverpool.reset();
    EXPECT_EQ(calls.use_count(), 1);
    EXPECT_TRUE(WaitFor([] { return ScannerThreads() == 0; }));
}

class PrecompileDeathTest : public PrecompileFixture {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        PrecompileFixture::SetUp();
    }
};

// Switched off, installing a hook starts no thread and submissions reach no hook.
TEST_F(PrecompileDeathTest, SwitchedOffNothingIsScanned) {
    EXPECT_EXIT(
        {
            setenv("QUARN_COMPUTE_PRECOMPILE", "0", 1);
            const auto threads = [] {
                return std::distance(std::filesystem::directory_iterator{"/proc/self/task"},
                                     std::filesystem::directory_iterator{});
            };
            const auto before = threads();
            Install();
            const bool no_thread = threads() == before;
            Buffer buffer;
            buffer.SetCs(Program(60)).Dispatch();
            Run(buffer);
            liverpool.reset();
            std::_Exit(no_thread && calls->Count() == 0 && calls.use_count() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace LiverpoolTest
