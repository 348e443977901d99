/*
 * Exercises the driver's entry points for compute queues, graphics submission, frame ends, waits,
 * thread naming and workloads. Tests on the fixture drive a real command processor: they submit
 * guest memory, wait for the GPU to go idle, and then read what it left in a read pointer or a
 * register. The submission lock, the SDK version and the command processor are global driver
 * state, so a test brings them to a known point before relying on them. The plain tests need no
 * processor and look at return values and written dwords.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnmdriver_fixture.h"
#include "liverpool_test_support.h"
#include "shim/profiler_interface.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4Header;
using AmdGpu::PM4ItOpcode;
using GnmDriverTest::GnmDriverFixture;

u32 LoadU32(const u32* address) {
    return std::atomic_ref{*const_cast<u32*>(address)}.load();
}

TEST_F(GnmDriverFixture, MappingChecksItsArgumentsInOrder) {
    const u64 ring = Host::AllocateGuest(1024 * 4);
    auto* read = reinterpret_cast<u32*>(Host::AllocateGuest(8));
    auto* misaligned = reinterpret_cast<u32*>(reinterpret_cast<u8*>(read) + 2);
    struct Case {
        u32 pipe, queue;
        u64 base;
        u32 size;
        u32* read;
        s32 result;
    };
    // Each row breaks the rule its error names. The third row is also wrong in its size, 1000,
    // which is not a power of two, yet reports the ring base, which shows that the base is checked
    // before the size.
    for (const Case& c : {Case{7, 0, ring, 1024, read, kErrorInvalidPipeId},
                          Case{0, 8, ring, 1024, read, kErrorInvalidQueueId},
                          Case{0, 0, ring + 4, 1000, read, kErrorInvalidRingBase},
                          Case{0, 0, ring, 1000, read, kErrorInvalidRingSize},
                          Case{0, 0, ring, 0, read, kErrorInvalidRingSize},
                          Case{0, 0, ring, 1024, misaligned, kErrorInvalidReadPointer}}) {
        EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.read), c.result);
    }
    *read = 99;
    // Pipe 6 and queue 7 are the highest pair accepted, one below the refused 7 and 8. The 99
    // stored beforehand shows that mapping itself resets the read pointer.
    const s32 vqid = sceGnmMapComputeQueue(6, 7, ring, 1024, read);
    EXPECT_GE(vqid, 1);
    EXPECT_EQ(*read, 0u);
    EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
}

// A queue that is not mapped (never, or no longer) is refused, not looked up.
TEST_F(GnmDriverFixture, DoorbellsAndUnmapsOfAQueueThatIsNotMappedAreRefused) {
    EXPECT_EQ(sceGnmUnmapComputeQueue(5), kErrorInvalidArgument);
    EXPECT_EQ(sceGnmUnmapComputeQueue(0), kErrorInvalidArgument);
    EXPECT_EQ(sceGnmUnmapComputeQueue(1000), kErrorInvalidArgument);
    const u64 ring = Host::AllocateGuest(256 * 4);
    auto* read = reinterpret_cast<u32*>(Host::AllocateGuest(4));
    const s32 vqid = sceGnmMapComputeQueue(0, 0, ring, 256, read);
    ASSERT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), kErrorInvalidArgument);
    // A doorbell returns nothing, so an idle processor is the evidence that neither the stale
    // queue id nor id 0 submitted work.
    sceGnmDingDong(vqid, 16);
    sceGnmDingDong(0, 16);
    EXPECT_TRUE(liverpool->IsGpuIdle());
}

// The read pointer shows how far the command processor consumed the ring.
TEST_F(GnmDriverFixture, DoorbellsQueueTheNewPartOfTheRingAcrossItsEnd) {
    constexpr u32 kRing = 4096;
    const u64 ring = Host::AllocateGuest(kRing * 4);
    auto* dwords = reinterpret_cast<u32*>(ring);
    for (u32 i = 0; i < kRing; ++i) {
        dwords[i] = 0x80000000; // one-dword fillers
    }
    auto* read = reinterpret_cast<u32*>(Host::AllocateGuest(4));
    const u32 vqid = static_cast<u32>(sceGnmMapComputeQueue(1, 0, ring, kRing, read));
    struct Step {
        u32 doorbell, read_pointer;
    };
    // Doorbells are dword offsets into the ring. Repeating 1000 adds no work. The step to 0
    // consumes 1000 to 4095 and ends exactly at the wrap, and the step from 4000 to 100 crosses
    // the end, taking 96 dwords there and 100 from the start.
    for (const Step& step : {Step{1000, 1000}, Step{1000, 1000}, Step{0, 0}, Step{4000, 4000},
                             Step{100, 100}}) {
        sceGnmDingDong(vqid, step.doorbell);
        // Without this wait the next doorbell could ring before the read pointer had caught up,
        // and the comparison would race.
        WaitIdle();
        EXPECT_EQ(LoadU32(read), step.read_pointer) << "doorbell " << step.doorbell;
    }
    sceGnmUnmapComputeQueue(vqid);
}

TEST_F(GnmDriverFixture, SubmissionsCheckTheirBuffers) {
    LiverpoolTest::Stream stream;
    stream.Packet(PM4ItOpcode::Nop, {0});
    const auto guest = stream.ToGuest();
    const u32* dcb[] = {guest.data()};
    struct Case {
        const u32** addrs;
        u32 size;
        s32 result;
    };
    for (const Case& c : {Case{nullptr, 8, kErrorInvalidArgument}, Case{dcb, 0, kErrorInvalidArgument},
                          Case{dcb, 0x3FFFFD, kErrorInvalidArgument}}) {
        u32 sizes[] = {c.size};
        EXPECT_EQ(sceGnmSubmitCommandBuffers(1, c.addrs, sizes, nullptr, nullptr), c.result);
    }
    // Sizes are in bytes: the NOP is a header and one body dword, so 8. A count of 0 succeeds
    // because there is no buffer to check.
    u32 sizes[] = {8};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, nullptr, nullptr, nullptr), kErrorInvalidArgument);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, dcb, sizes, nullptr, nullptr), 0);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
    WaitIdle();
}

// Each end of frame with work in flight holds submissions until the GPU-idle
// interrupt. The GPU command thread is held, so the work is surely in flight.
TEST_F(GnmDriverFixture, TheSubmissionLockHoldsTheNextFrameUntilTheGpuIsIdle) {
    LiverpoolTest::Stream stream;
    stream.Packet(PM4ItOpcode::Nop, {0});
    const auto guest = stream.ToGuest();
    const u32* dcb[] = {guest.data()};
    u32 sizes[] = {static_cast<u32>(guest.size_bytes())};
    const auto submit = [&] { return sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr); };
    for (int frame = 0; frame < 2; ++frame) {
        std::promise<void> release;
        // The shared future makes the closure copyable, and its wait blocks the command thread
        // until release is set, so the submission below cannot finish early.
        liverpool->SendCommand([held = release.get_future().share()] { held.wait(); });
        EXPECT_EQ(submit(), 0);
        EXPECT_EQ(sceGnmSubmitDone(), 0);
        EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0) << "frame " << frame;
        // The submission runs on its own thread because it must block; called directly it would
        // hang the test before release could be set.
        auto next_frame = std::async(std::launch::async, submit);
        EXPECT_EQ(next_frame.wait_for(std::chrono::milliseconds{20}), std::future_status::timeout)
            << "the next frame's submission waits, frame " << frame;
        release.set_value();
        EXPECT_EQ(next_frame.get(), 0);
        EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1) << "frame " << frame;
    }
    // The last async submission may or may not have finished by now, so the lock may or may not
    // close here. The test therefore polls until it is open instead of expecting one state at
    // once.
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_TRUE(LiverpoolTest::WaitFor([] { return sceGnmAreSubmitsAllowed() == 1; }));
    WaitIdle();
}

// The first submission of a frame, even of no buffers, runs the default state
// that the game's SDK version asks for; the end of the frame re-arms it.
TEST_F(GnmDriverFixture, EachFrameStartsWithTheInitPacketOfItsSdkVersion) {
    constexpr u32 kShBase = 0x2C00;
    constexpr u32 kContextBase = 0xA000;
    struct Case {
        u32 sdk_version;
        u32 sh_047;
        bool sets_2aa;
    };
    // The versions sit on both sides of the two thresholds, 0x2000000 and 0x4000000, so an
    // off-by-one comparison in the driver would fail a row.
    for (const Case& c : {Case{0x1FFFFFF, 0, false}, Case{0x2000000, 0x1C, false},
                          Case{0x3FFFFFF, 0x1C, false}, Case{0x4000000, 0x1C, true}}) {
        // A fresh processor keeps register values from the previous case from satisfying this one.
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        // Ending the frame re-arms the init packet. The lock must be open again before the next
        // submission, and the version must be set before it, since that submission picks the
        // table.
        ASSERT_EQ(sceGnmSubmitDone(), 0);
        ASSERT_TRUE(LiverpoolTest::WaitFor([] { return sceGnmAreSubmitsAllowed() == 1; }));
        SetSdkVersion(c.sdk_version);
        u32 no_sizes[1]{};
        const u32* no_buffers[1]{};
        ASSERT_EQ(sceGnmSubmitCommandBuffers(0, no_buffers, no_sizes, nullptr, nullptr), 0);
        WaitIdle();
        const auto& regs = liverpool->register_file.reg_array;
        EXPECT_EQ(regs[kShBase + 0x047], c.sh_047) << std::hex << c.sdk_version;
        EXPECT_EQ(regs[kContextBase + 0x2AA] == 0xFF, c.sets_2aa) << std::hex << c.sdk_version;
        // This register is set to 0x2D by each table, so it proves that an init packet ran even
        // where the other two expect nothing.
        EXPECT_EQ(regs[kContextBase + 0x2F9], 0x2Du) << std::hex << c.sdk_version;
    }
}

TEST(GnmDriver, ComputeWaitOnAddressWritesItsFourteenDwords) {
    std::vector<u32> buffer(14, 0xDEADBEEF);
    EXPECT_EQ(sceGnmComputeWaitOnAddress(buffer.data(), 13, 0, 0, 0, 0), -1);
    EXPECT_EQ(sceGnmComputeWaitOnAddress(nullptr, 14, 0, 0, 0, 0), -1);
    ASSERT_EQ(sceGnmComputeWaitOnAddress(buffer.data(), 14, 0x1234'5678'9ABEULL, 0xFF, 3, 7), 0);
    // The layout is a 4-dword NOP, a 7-dword wait and a 3-dword NOP, 14 in all. The wait's 0x13 is
    // compare function 3 plus bit 4 for memory space, and the address loses its low two bits, so
    // 0x9ABE becomes 0x9ABC.
    const std::vector<u32> expected{0xC0021000, 0,          0xDEADBEEF, 0xDEADBEEF, 0xC0053C00,
                                    0x13,       0x56789ABC, 0x1234,     7,          0xFF,
                                    10,         0xC0011000, 0,          0xDEADBEEF};
    EXPECT_EQ(buffer, expected);
    // An address as small as 0x2C3F is treated as a register: bit 4 stays clear and the low bits
    // are kept. Function 9 is cut to three bits, which gives 1.
    ASSERT_EQ(sceGnmComputeWaitOnAddress(buffer.data(), 14, 0x2C3F, 1, 9, 2), 0);
    EXPECT_EQ(buffer[5], 1u);
    EXPECT_EQ(buffer[6], 0x2C3Fu);
}

// Records the scopes the driver names. Installed while the test program
// loads, before any test can make the first submit-and-flip of the process;
// it only records.
class RecordingProfiler final : public QuarnProfiler::Interface {
public:
    void StartCurrent(const char* name) override {
        std::scoped_lock lock{mutex};
        names.emplace_back(name);
    }
    // Returns a copy taken under the lock, so the caller can compare it while other threads still
    // record.
    std::vector<std::string> Names() {
        std::scoped_lock lock{mutex};
        return names;
    }

private:
    std::mutex mutex;
    std::vector<std::string> names;
};

// A function-local static is built on first use, so it exists when the initializer below installs
// it, whatever the order of other globals.
RecordingProfiler& Profiler() {
    static RecordingProfiler profiler;
    return profiler;
}
const bool g_profiler_installed = [] {
    QuarnProfiler::Install(&Profiler());
    return true;
}();

TEST(GnmDriver, SubmitAndFlipNamesTheGameFlipThreadOnce) {
    ASSERT_TRUE(g_profiler_installed);
    // Refused calls still count: the name is given before the checks.
    for (int call = 0; call < 2; ++call) {
        // Each call comes from a new thread, so a name given once per thread would be recorded
        // twice and fail the test.
        std::thread caller{[] {
            EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, nullptr, nullptr, nullptr, nullptr, 0,
                                                        0, 0, 0),
                      kErrorInvalidArgument);
        }};
        caller.join();
    }
    EXPECT_EQ(Profiler().Names(), std::vector<std::string>{"game flip thread"});
}

TEST(GnmDriver, WorkloadBookkeeping) {
    // Valid ids are nonzero with the top four bits clear; 0x0FFFFFFFFFFFFFFF is the largest of
    // them and the next value up is refused.
    for (const auto& [workload, result] : {std::pair<u64, s32>{1, 0}, {0x0FFFFFFFFFFFFFFFULL, 0},
                                           {0, 2}, {0x1000000000000000ULL, 2}}) {
        EXPECT_EQ(sceGnmEndWorkload(workload), result) << workload;
    }
    u64 workload = 9;
    EXPECT_EQ(sceGnmBeginWorkload(3, &workload), 0);
    EXPECT_EQ(workload, 1u);
    // Stream 16 is out of range, and the failed call still overwrites the output with 0.
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    u32 stream = 0;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
    EXPECT_EQ(stream, 1u);
}

} // namespace
