// The draw pipe's ring between one producer and its consumer thread, with a
// handler that checks each packet's bytes. Each case runs in a process of its
// own: the spin time is read once per process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <time.h>

#include <gtest/gtest.h>

#include "common/core_hold.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"

namespace Vulkan {
namespace {

using namespace std::chrono_literals;

// Every payload starts and ends with its sequence number.
struct Receiver {
    std::atomic<u64> handled{0};
    std::atomic<u32> errors{0};
    // While set, the handler waits at the start of packet `hold_at`.
    std::atomic<bool> holding{false};
    u64 hold_at = 0;
    std::mutex mutex;
    std::vector<const u8*> payloads;
    bool record_payloads = false;

    static void Handle(void* arg, const u8* payload, u32 bytes) {
        auto& self = *static_cast<Receiver*>(arg);
        const u64 sequence = self.handled.load(std::memory_order_relaxed);
        if (sequence == self.hold_at) {
            while (self.holding.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        if (self.record_payloads) {
            std::scoped_lock lock{self.mutex};
            self.payloads.push_back(payload);
        }
        u64 first = ~u64{0};
        u64 last = ~u64{0};
        if (bytes >= 16) {
            std::memcpy(&first, payload, 8);
            std::memcpy(&last, payload + bytes - 8, 8);
        }
        if (first != sequence || last != sequence) {
            self.errors.fetch_add(1, std::memory_order_relaxed);
        }
        self.handled.store(sequence + 1, std::memory_order_release);
    }
};

void Post(DrawPipe& pipe, u64 sequence, u32 bytes) {
    u8* payload = pipe.Begin(bytes);
    std::memcpy(payload, &sequence, 8);
    std::memcpy(payload + bytes - 8, &sequence, 8);
    pipe.Commit(bytes);
}

u64 PacketBytes(u32 payload_bytes) {
    return (u64{payload_bytes} + DrawPipe::kHeaderBytes + 63) & ~u64{63};
}

// Waits, yielding, until the consumer has handled `count` packets; false
// when it has not within the time.
bool WaitHandled(const Receiver& receiver, u64 count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (receiver.handled.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(DrawPipeTest, RandomPacketSizesArriveInOrderOverManyLaps) {
    Receiver receiver;
    u64 posted = 0;
    u64 bytes_posted = 0;
    {
        DrawPipe pipe{&Receiver::Handle, &receiver};
        std::mt19937 random{1234};
        std::uniform_int_distribution<u32> small{16, 4096};
        std::uniform_int_distribution<u32> large{16, DrawPipe::kMaxPacketBytes - 8};
        // Enough bytes for several laps, with a large packet now and then so
        // that the wrap word is written at many offsets.
        while (bytes_posted < 5 * DrawPipe::kRingBytes) {
            const u32 bytes = posted % 64 == 63 ? large(random) : small(random);
            Post(pipe, posted++, bytes);
            bytes_posted += PacketBytes(bytes);
        }
        pipe.Drain(DrawPipe::kSiteRasterizer);
        EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
        EXPECT_GE(pipe.WritePosition(), bytes_posted);
        EXPECT_EQ(pipe.packets, posted);
    }
    EXPECT_EQ(receiver.handled.load(), posted);
    EXPECT_EQ(receiver.errors.load(), 0u);
}

// A packet that ends exactly at the end of the ring is written there; one
// that would end a byte later starts the next lap behind a wrap word.
TEST(DrawPipeTest, PacketAtTheEndOfTheRingWrapsOnlyWhenItCrosses) {
    struct Case {
        u32 last_payload;
        bool wraps;
    };
    constexpr u32 kFill = DrawPipe::kMaxPacketBytes - 8; // a 4 MiB packet
    constexpr u32 kHalf = DrawPipe::kMaxPacketBytes / 2 - 8;
    for (const Case& c : {Case{kHalf, false}, Case{kHalf + 1, true}}) {
        SCOPED_TRACE(c.last_payload);
        Receiver receiver;
        receiver.record_payloads = true;
        DrawPipe pipe{&Receiver::Handle, &receiver};
        u64 sequence = 0;
        for (int i = 0; i < 3; ++i) {
            Post(pipe, sequence++, kFill);
        }
        Post(pipe, sequence++, kHalf); // 14 MiB used
        Post(pipe, sequence++, c.last_payload);
        const u64 end = c.wraps ? DrawPipe::kRingBytes + PacketBytes(c.last_payload)
                                : DrawPipe::kRingBytes;
        EXPECT_EQ(pipe.WritePosition(), end);
        Post(pipe, sequence++, 64);
        pipe.Drain(DrawPipe::kSiteRasterizer);
        ASSERT_EQ(receiver.handled.load(), sequence);
        EXPECT_EQ(receiver.errors.load(), 0u);
        const u8* base = receiver.payloads[0];
        const u8* last = receiver.payloads[4];
        EXPECT_EQ(last == base, c.wraps);
        EXPECT_EQ(last - base, c.wraps ? 0 : 14 * 0x100000);
        // The packet after it begins the next lap, or follows it there.
        EXPECT_EQ(receiver.payloads[5] - base,
                  c.wraps ? static_cast<std::ptrdiff_t>(PacketBytes(c.last_payload)) : 0);
    }
}

// With stage B held inside the first packet the producer fills the ring and
// then waits; it goes on as soon as stage B moves.
TEST(DrawPipeTest, ProducerWaitsWhileSixteenMegabytesAreQueued) {
    Receiver receiver;
    receiver.holding = true;
    receiver.hold_at = 0;
    constexpr u32 kPayload = 0x100000 - 8; // 1 MiB packets
    constexpr u64 kFitting = DrawPipe::kRingBytes / 0x100000;
    DrawPipe pipe{&Receiver::Handle, &receiver};
    std::atomic<u64> committed{0};
    std::jthread producer{[&] {
        for (u64 i = 0; i < kFitting + 3; ++i) {
            Post(pipe, i, kPayload);
            committed.store(i + 1, std::memory_order_release);
        }
    }};
    while (committed.load(std::memory_order_acquire) < kFitting) {
        std::this_thread::yield();
    }
    // Nothing more may be queued while stage B holds the first packet.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(committed.load(), kFitting);
    EXPECT_EQ(pipe.ReadPosition(), 0u);
    receiver.holding.store(false, std::memory_order_release);
    producer.join();
    EXPECT_TRUE(WaitHandled(receiver, kFitting + 3, 10s));
    EXPECT_EQ(receiver.errors.load(), 0u);
}

// Stage B sleeps after its first idle pauses; each packet must wake it.
// A wake-up lost between stage B's flag and the producer's publish leaves a
// packet unhandled.
TEST(DrawPipeTest, SleepingConsumerIsWokenForEveryPacket) {
    ASSERT_EQ(setenv("QUARN_PIPE_SPIN_US", "0", 1), 0);
    Receiver receiver;
    DrawPipe pipe{&Receiver::Handle, &receiver};
    std::mt19937 random{99};
    std::uniform_int_distribution<u32> gap_ns{0, 30000};
    constexpr u64 kRounds = 20000;
    u64 lost = 0;
    u64 sequence = 0;
    for (u64 round = 0; round < kRounds; ++round) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds{gap_ns(random)};
        while (std::chrono::steady_clock::now() < until) {
        }
        Post(pipe, sequence++, 16);
        if (!WaitHandled(receiver, sequence, 2s)) {
            ++lost;
            // The next packet's publish finds the flag and wakes stage B.
            Post(pipe, sequence++, 16);
            if (!WaitHandled(receiver, sequence, 10s)) {
                FAIL() << "stage B does not wake";
            }
        }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(receiver.errors.load(), 0u);
}

// Destroying the pipe runs every queued packet before stage B stops.
TEST(DrawPipeTest, DestructionRunsQueuedPackets) {
    Receiver receiver;
    receiver.holding = true;
    constexpr u64 kQueued = 1000;
    {
        DrawPipe pipe{&Receiver::Handle, &receiver};
        for (u64 i = 0; i < kQueued; ++i) {
            Post(pipe, i, 200);
        }
        EXPECT_LT(receiver.handled.load(), kQueued);
        receiver.holding.store(false, std::memory_order_release);
    }
    EXPECT_EQ(receiver.handled.load(), kQueued);
    EXPECT_EQ(receiver.errors.load(), 0u);
}

// A drain that waited is counted under its site, sites past the named ones
// under the last; a drain of an empty pipe counts nothing.
TEST(DrawPipeTest, DrainsAreCountedBySite) {
    struct Case {
        u32 site;
        u32 counted_as;
    };
    Receiver receiver;
    DrawPipe pipe{&Receiver::Handle, &receiver};
    pipe.Drain(7);
    EXPECT_EQ(pipe.drains, 0u);
    EXPECT_EQ(pipe.drain_counts[7], 0u);

    u64 sequence = 0;
    const Case cases[] = {{5, 5}, {DrawPipe::kSiteDraw, DrawPipe::kSiteDraw}, {300, 261},
                          {DrawPipe::kSiteRasterizer, DrawPipe::kSiteRasterizer}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        receiver.hold_at = sequence;
        receiver.holding.store(true, std::memory_order_release);
        const u64 before = pipe.drain_counts[c.counted_as];
        Post(pipe, sequence++, 32);
        std::atomic<bool> draining{false};
        std::jthread releaser{[&] {
            while (!draining.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            receiver.holding.store(false, std::memory_order_release);
        }};
        draining.store(true, std::memory_order_release);
        pipe.Drain(c.site);
        EXPECT_EQ(pipe.drain_counts[c.counted_as], before + 1);
        EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
    }
    EXPECT_EQ(pipe.drains, std::size(cases));
    EXPECT_GT(pipe.drain_wait_cycles, 0u);
    EXPECT_GT(pipe.busy_cycles.load(), 0u);
}

// CPU time the calling thread has used, in nanoseconds.
long long ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Stage A waiting for stage B, in a drain or for room in a full ring, sleeps
// once its short spin is over: while stage B holds a packet for 300 ms the
// waiting thread uses a small part of that time.
TEST(DrawPipeTest, StageASleepsWhileItWaitsForStageB) {
    struct Case {
        const char* name;
        bool fill_ring;
    };
    const Case cases[] = {{"drain", false}, {"full ring", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        receiver.holding = true;
        receiver.hold_at = 0;
        constexpr u32 kPayload = 0x100000 - 8;
        DrawPipe pipe{&Receiver::Handle, &receiver};
        u64 sequence = 0;
        const u64 posts = c.fill_ring ? DrawPipe::kRingBytes / 0x100000 : 1;
        for (; sequence < posts; ++sequence) {
            Post(pipe, sequence, kPayload);
        }
        std::jthread releaser{[&] {
            // How long stage B holds the first packet: the window measured.
            std::this_thread::sleep_for(300ms);
            receiver.holding.store(false, std::memory_order_release);
        }};
        const auto wall_start = std::chrono::steady_clock::now();
        const long long cpu_start = ThreadCpuNs();
        if (c.fill_ring) {
            Post(pipe, sequence++, kPayload);
        } else {
            pipe.Drain(DrawPipe::kSiteDraw);
        }
        const long long cpu = ThreadCpuNs() - cpu_start;
        const long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - wall_start)
                                   .count();
        EXPECT_GE(wall, 250'000'000LL);
        EXPECT_LT(cpu * 5, wall) << cpu << " ns of CPU in " << wall << " ns";
        pipe.Drain(DrawPipe::kSiteDraw);
        EXPECT_EQ(receiver.handled.load(), sequence);
        EXPECT_EQ(receiver.errors.load(), 0u);
    }
}

// Stage B finishing packets at random moments while stage A drains and two
// other threads wait for positions: every wait returns (a lost wake-up would
// leave one asleep for good), and none returns before its position.
TEST(DrawPipeTest, WaitsForStageBAreWokenAfterEveryRace) {
    struct Busy {
        std::atomic<u64> handled{0};
        std::vector<u32> spins;
        static void Handle(void* arg, const u8*, u32) {
            auto& self = *static_cast<Busy*>(arg);
            const u64 index = self.handled.load(std::memory_order_relaxed);
            for (u32 i = 0; i < self.spins[index % self.spins.size()]; ++i) {
                _mm_pause();
            }
            self.handled.store(index + 1, std::memory_order_release);
        }
    };
    Busy busy;
    std::mt19937 random{7};
    std::uniform_int_distribution<u32> spins{0, 20000};
    for (u32 i = 0; i < 4096; ++i) {
        busy.spins.push_back(spins(random));
    }
    DrawPipe pipe{&Busy::Handle, &busy};
    constexpr u64 kRounds = 3000;
    std::atomic<u64> published{0};
    std::atomic<u32> early{0};
    std::vector<std::jthread> waiters;
    for (u32 w = 0; w < 2; ++w) {
        waiters.emplace_back([&] {
            u64 last = 0;
            while (last < kRounds * 64) {
                const u64 seen = published.load(std::memory_order_acquire);
                if (seen == last) {
                    std::this_thread::yield();
                    continue;
                }
                pipe.WaitForRead(seen);
                if (pipe.ReadPosition() < seen) {
                    early.fetch_add(1);
                }
                last = seen;
            }
        });
    }
    for (u64 round = 0; round < kRounds; ++round) {
        Post(pipe, round, 16);
        published.store(pipe.WritePosition(), std::memory_order_release);
        if (round % 3 == 0) {
            pipe.Drain(DrawPipe::kSiteDraw);
            EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
        }
    }
    pipe.Drain(DrawPipe::kSiteDraw);
    waiters.clear();
    EXPECT_EQ(busy.handled.load(), kRounds);
    EXPECT_EQ(early.load(), 0u);
}

// The caught-up step runs on stage B after the last published packet and
// before a drain of it returns.
TEST(DrawPipeTest, CaughtUpRunsBeforeTheDrainReturns) {
    struct Counting {
        std::atomic<u64> handled{0};
        std::atomic<u64> caught_up_after{0};
        std::atomic<u32> caught_up{0};
        static void Handle(void* arg, const u8*, u32) {
            static_cast<Counting*>(arg)->handled.fetch_add(1, std::memory_order_release);
        }
        static void CaughtUp(void* arg) {
            auto& self = *static_cast<Counting*>(arg);
            self.caught_up_after.store(self.handled.load(std::memory_order_acquire),
                                       std::memory_order_release);
            self.caught_up.fetch_add(1, std::memory_order_release);
        }
    };
    Counting counting;
    DrawPipe pipe{&Counting::Handle, &counting, &Counting::CaughtUp};
    for (u64 round = 1; round <= 200; ++round) {
        for (u64 i = 0; i < round % 7 + 1; ++i) {
            Post(pipe, i, 16);
        }
        pipe.Drain(DrawPipe::kSiteDraw);
        ASSERT_EQ(counting.caught_up_after.load(std::memory_order_acquire),
                  counting.handled.load(std::memory_order_acquire))
            << round;
    }
    EXPECT_GE(counting.caught_up.load(), 1u);
}

// Stage B's spin follows the cores the process may run on, not the
// machine's: held to a few cores of a large machine, a long spin would take
// one of them from the threads that have work.
TEST(DrawPipeSpinTime, FollowsTheCoresTheThreadMayRunOn) {
    ASSERT_EQ(unsetenv("QUARN_PIPE_SPIN_US"), 0);
    struct Case {
        u32 cores;
        std::chrono::microseconds spin;
    };
    const Case cases[] = {{1, 50us}, {11, 50us}, {12, 200us}, {16, 200us}};
    const u32 tried = CoreHoldTest::ForEachCoreCount(cases, [](const Case& c) {
        EXPECT_EQ(DrawPipeSpinTime(), c.spin) << c.cores << " cores";
    });
    ASSERT_GT(tried, 0u);
    ASSERT_EQ(setenv("QUARN_PIPE_SPIN_US", "30", 1), 0);
    const CoreHoldTest::CoreHold hold{1};
    EXPECT_EQ(DrawPipeSpinTime(), 30us) << "the switch wins";
    ASSERT_EQ(unsetenv("QUARN_PIPE_SPIN_US"), 0);
}

} // namespace
} // namespace Vulkan
