// Asynchronous readbacks on lavapipe over the stand-in host's guest memory:
// what lands, what the game's writes keep, when pages are read-protected, and
// the work deferred behind readbacks.

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"
#include "gpu_gate.h"

namespace BufferCacheTest {
namespace {

using Ranges = std::vector<std::pair<u64, u64>>;

class ReadbackFixture : public BufferCacheFixture {
protected:
    // What a shader writing the range does to the cache, and the write itself.
    void GpuFill(u64 address, u64 size, u32 value) {
        const auto [arena, offset] = cache->ObtainBuffer(address, static_cast<u32>(size), true, false);
        runtime->FillBuffer(arena, offset, size, value);
    }
    static std::vector<u8> Words(u64 size, u32 value) {
        std::vector<u8> bytes(size);
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(bytes.data() + i, &value, 4);
        }
        return bytes;
    }
    // A write from a game thread, through the real write fault.
    static void GameWrite(u64 address, const std::vector<u8>& bytes) {
        std::thread{[&] { std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size()); }}
            .join();
    }
    void Issue(const Ranges& ranges, bool protect_all = false) {
        cache->DownloadRangesAsync(ranges, protect_all, false, false);
    }
    void LandAll() {
        cache->CompleteReadbacks(true, scheduler->CurrentTick());
    }
};

// A game thread rewrites 64-byte lines while the readback is in flight: a line
// with new values keeps them, a line rewritten with the GPU's own values and
// an untouched line get the GPU's bytes.
TEST_F(ReadbackFixture, GuardKeepsTheLinesTheGameRewroteAndLandsTheRest) {
    const u64 base = FreshGuest(kBlock);
    constexpr u64 kSize = 2 * kPage;
    constexpr u32 kGpu = 0xC0FFEE11;
    GpuFill(base, kSize, kGpu);
    Issue({{base, kSize}});
    ASSERT_EQ(cache->ReadbacksInFlight(), 1u);
    const std::vector<u8> game = Words(64, 0x600DF00D);
    GameWrite(base + kPage + 0x40, game);
    GameWrite(base + 0x80, Words(64, kGpu));

    testing::internal::CaptureStdout();
    LandAll();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
    EXPECT_EQ(GuestBytes(base + kPage + 0x40, 64), game);
    EXPECT_EQ(GuestBytes(base, kPage + 0x40), Words(kPage + 0x40, kGpu));
    EXPECT_EQ(GuestBytes(base + kPage + 0x80, kPage - 0x80), Words(kPage - 0x80, kGpu));
    EXPECT_NE(out.find(fmt::format("Readback guard: kept 64 bytes at {:#x} that the game wrote "
                                   "after the GPU (readback of {:#x}+8192, tick ",
                                   base + kPage + 0x40, base)),
              std::string::npos)
        << out;
    EXPECT_FALSE(cache->IsRangeGpuWritten(base, kSize));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base, kSize));
}

// Landing the first of two readbacks over the same bytes refreshes the
// second's snapshot: the second does not take the first's bytes for the game's.
TEST_F(ReadbackFixture, OverlappingReadbacksKeepTheirSnapshotsTrue) {
    const u64 base = FreshGuest(kBlock);
    constexpr u64 kSize = kPage;
    GpuFill(base, kSize, 0x11111111);
    Issue({{base, kSize}});
    scheduler->Flush();
    const auto [arena, offset] = cache->ObtainBuffer(base, kSize, false, false);
    runtime->FillBuffer(arena, offset, kSize, 0x22222222);
    Issue({{base, kSize}});
    ASSERT_EQ(cache->ReadbacksInFlight(), 2u);
    const u64 first_tick = *cache->OldestReadbackTick();
    // The second readback's copies are not submitted yet.
    cache->CompleteReadbacks(true, first_tick);
    ASSERT_EQ(cache->ReadbacksInFlight(), 1u);
    EXPECT_EQ(GuestBytes(base, kSize), Words(kSize, 0x11111111));
    // The GPU's bytes of the second readback are still to land.
    cache->GpuRangesAdd(base, kSize);
    LandAll();
    EXPECT_EQ(GuestBytes(base, kSize), Words(kSize, 0x22222222));
}

// A fence the command processor writes into a pending piece survives the
// landing and is no longer GPU-written.
TEST_F(ReadbackFixture, AFenceWrittenIntoAPendingPieceSurvivesIt) {
    const u64 base = FreshGuest(kBlock);
    GpuFill(base, kPage, 0xABABABAB);
    Issue({{base, kPage}});
    const u64 fence = base + 0x100;
    const u64 value = 0x0123456789ABCDEFull;
    std::memcpy(Host::BackingPointer(fence), &value, 8);
    cache->NoteCpuWrite(fence, 8);
    LandAll();
    u64 landed = 0;
    std::memcpy(&landed, Host::BackingPointer(fence), 8);
    EXPECT_EQ(landed, value);
    EXPECT_EQ(GuestBytes(base, 0x100), Words(0x100, 0xABABABAB));
    EXPECT_EQ(GuestBytes(fence + 8, 0x100), Words(0x100, 0xABABABAB));
    EXPECT_FALSE(cache->IsRangeGpuWritten(fence, 8));
}

// The host refuses to take a readback's bytes: guest memory stays as it was,
// an Error line says so, and the bytes stay GPU-written and GPU-modified, so
// that a later download lands them. Both kinds of readback.
TEST_F(ReadbackFixture, RefusedBytesStayPendingForTheNextDownload) {
    for (const bool asynchronous : {true, false}) {
        const u64 base = FreshGuest(kBlock);
        const u64 refused = base + kPage;
        GpuFill(base, 2 * kPage, 0x5A5A5A5A);
        const std::vector<u8> before = GuestBytes(refused, kPage);
        Host::RefuseBackingWrites(refused + 0x10, refused + 0x14);
        testing::internal::CaptureStderr();
        if (asynchronous) {
            Issue({{base, 2 * kPage}});
            LandAll();
        } else {
            cache->DownloadRanges(Ranges{{base, 2 * kPage}});
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("; they stay GPU-written"), std::string::npos) << err;
        EXPECT_EQ(GuestBytes(refused, kPage), before) << asynchronous;
        EXPECT_TRUE(cache->IsRangeGpuWritten(refused, kPage)) << asynchronous;
        EXPECT_TRUE(cache->Tracker().IsRegionGpuModified(refused, kPage)) << asynchronous;

        Host::RefuseBackingWrites(0, 0);
        cache->DownloadRanges(Ranges{{base, 2 * kPage}});
        EXPECT_EQ(GuestBytes(refused, kPage), Words(kPage, 0x5A5A5A5A)) << asynchronous;
        EXPECT_FALSE(cache->IsRangeGpuWritten(base, 2 * kPage)) << asynchronous;
    }
}

// Ranges without GPU data queue and copy nothing.
// A download whose range crosses more than two arena pages copies the GPU
// data it holds, as one within a page does.
TEST_F(ReadbackFixture, DownloadsOverMoreThanTwoArenaPagesLandTheirGpuData) {
    constexpr u32 kGpu = 0x5EED0A11;
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous);
        const u64 base = FreshGuest(kBlock);
        GpuFill(base, 2 * kPage, kGpu);
        const std::pair<u64, u64> range{base, 2 * cache->ArenaSize() + kPage};
        if (synchronous) {
            cache->DownloadRanges({&range, 1});
        } else {
            Issue({range});
            scheduler->Finish();
            LandAll();
        }
        EXPECT_EQ(GuestBytes(base, 2 * kPage), Words(2 * kPage, kGpu));
    }
}

TEST_F(ReadbackFixture, RangesWithoutGpuDataQueueNothing) {
    const u64 base = FreshGuest(kBlock);
    const std::vector<u8> before = GuestBytes(base, kPage);
    cache->ObtainBuffer(base, kPage, false, false);
    Issue({{base, kPage}, {base + kPage, 0}});
    EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
    const u64 tick = scheduler->CurrentTick();
    cache->DownloadRanges(Ranges{{base, kPage}});
    EXPECT_EQ(scheduler->CurrentTick(), tick);
    EXPECT_EQ(GuestBytes(base, kPage), before);
}

// The synchronous kind lands at once, after a pending readback of the same bytes.
TEST_F(ReadbackFixture, SynchronousDownloadLandsPendingReadbacksFirst) {
    const u64 base = FreshGuest(kBlock);
    GpuFill(base, kPage, 0x31313131);
    Issue({{base, kPage}});
    GpuFill(base + kPage, kPage, 0x32323232);
    cache->DownloadRanges(Ranges{{base, 2 * kPage}});
    EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
    EXPECT_EQ(GuestBytes(base, kPage), Words(kPage, 0x31313131));
    EXPECT_EQ(GuestBytes(base + kPage, kPage), Words(kPage, 0x32323232));
    EXPECT_FALSE(cache->IsRangeGpuWritten(base, 2 * kPage));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base, 2 * kPage));
}

} // namespace
} // namespace BufferCacheTest

namespace BufferCacheTest {
namespace {

// From the submission of its copies until it lands, a protect_all readback's
// pages give a game thread no access; the reader then sees the GPU's bytes.
TEST_F(ReadbackFixture, ProtectAllPagesGiveNoAccessFromSubmissionUntilLanding) {
    const u64 base = FreshGuest(kBlock);
    GpuFill(base, 2 * kPage, 0x77777777);
    Issue({{base, 2 * kPage}}, true);
    const u64 tick = *cache->OldestReadbackTick();
    cache->CompleteReadbacks(false, 0);
    EXPECT_FALSE(pages->IsReadWatched(base));

    Gate gate{*instance};
    gate.Hold(*scheduler);
    cache->CompleteReadbacks(false, 0);
    ASSERT_EQ(cache->ReadbacksInFlight(), 1u);
    EXPECT_TRUE(pages->IsReadWatched(base));
    EXPECT_TRUE(pages->IsReadWatched(base + kPage));
    EXPECT_FALSE(pages->IsReadWatched(base + 2 * kPage));

    std::atomic<u32> seen{0};
    std::thread reader{[&] { seen = std::atomic_ref{*reinterpret_cast<u32*>(base + kPage + 4)}.load(); }};
    faults.read_faults.wait(0);
    EXPECT_EQ(seen.load(), 0u);
    gate.Open();
    cache->LandReadbacks(tick);
    reader.join();
    EXPECT_EQ(seen.load(), 0x77777777u);
    EXPECT_FALSE(pages->IsReadWatched(base));
}

// Deferred work runs right after its readback lands, in order; a deferred
// label reports its pending value until its last deferral has run.
TEST_F(ReadbackFixture, DeferredWorkRunsAfterItsReadbackInIssueOrder) {
    const u64 base = FreshGuest(kBlock);
    const u64 label = base + 0x800;
    std::vector<std::string> ran;
    Common::UniqueFunction<void> early = [&] { ran.push_back("early"); };
    const u32 deferrals = VideoCore::g_deferred_fences.load();
    EXPECT_FALSE(cache->DeferUntilLastReadback(early, label, 1, 8));
    EXPECT_EQ(VideoCore::g_deferred_fences.load(), deferrals);
    early();
    EXPECT_EQ(ran, std::vector<std::string>{"early"});

    const auto defer = [&](const char* name, u64 address, u64 value, u32 size) {
        Common::UniqueFunction<void> job = [&ran, name, this] {
            ran.push_back(fmt::format("{} after {} pending", name, cache->ReadbacksInFlight()));
        };
        EXPECT_TRUE(cache->DeferUntilLastReadback(job, address, value, size));
    };
    GpuFill(base, kPage, 0x1);
    Issue({{base, kPage}});
    const u64 first = *cache->OldestReadbackTick();
    defer("first", label, 0x1111111100000001ull, 8);
    EXPECT_TRUE(cache->HasUnsubmittedReadback());
    Gate gate{*instance};
    gate.Hold(*scheduler);
    EXPECT_FALSE(cache->HasUnsubmittedReadback());

    GpuFill(base + kPage, kPage, 0x2);
    Issue({{base + kPage, kPage}});
    const u64 second = first + 1;
    defer("second", label, 0x2222222200000002ull, 8);
    defer("flip", 0, 0, 0);
    defer("short", base + 0x900, 0x33, 0);
    EXPECT_EQ(cache->DeferredFenceCount(), 4u);

    struct Lookup {
        u64 address;
        bool found;
        u64 tick;
        u32 value;
    };
    const auto check = [&](std::initializer_list<Lookup> lookups) {
        for (const Lookup& lookup : lookups) {
            u64 tick = 0;
            u32 value = 0;
            ASSERT_EQ(cache->DeferredFenceTick(lookup.address, tick, &value), lookup.found)
                << std::hex << lookup.address - base;
            if (lookup.found) {
                EXPECT_EQ(tick, lookup.tick);
                EXPECT_EQ(value, lookup.value);
            }
        }
    };
    check({{label, true, second, 2},
           {label + 4, true, second, 0x22222222},
           {label + 8, false, 0, 0},
           {base + 0x900, true, second, 0x33},
           {base + 0x904, false, 0, 0}});

    // The first readback's GPU work is held: a poll lands nothing.
    cache->PollReadbacksNow();
    EXPECT_TRUE(ran.size() == 1);
    gate.Open();
    cache->LandReadbacks(first);
    EXPECT_EQ(ran.back(), "first after 1 pending");
    check({{label + 4, true, second, 0x22222222}});
    // The second readback's copies are not submitted: still nothing lands.
    cache->PollReadbacksNow();
    EXPECT_EQ(ran.size(), 2u);

    scheduler->Finish();
    cache->PollReadbacksNow();
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "first after 1 pending",
                                             "second after 0 pending", "flip after 0 pending",
                                             "short after 0 pending"}));
    check({{label, false, 0, 0}, {base + 0x900, false, 0, 0}});
    EXPECT_EQ(cache->DeferredFenceCount(), 0u);
    EXPECT_EQ(VideoCore::g_deferred_fences.load(), deferrals + 4);
    EXPECT_EQ(GuestBytes(base + kPage, 4), Words(4, 0x2));
}

// A waiting landing up to a tick below the oldest readback's waits for nothing.
TEST_F(ReadbackFixture, LandingBelowTheOldestTickWaitsForNothing) {
    const u64 base = FreshGuest(kBlock);
    GpuFill(base, kPage, 0x5);
    Issue({{base, kPage}});
    const u64 tick = *cache->OldestReadbackTick();
    Gate gate{*instance};
    gate.Hold(*scheduler);
    cache->CompleteReadbacks(true, tick - 1);
    EXPECT_EQ(cache->ReadbacksInFlight(), 1u);
    const std::string sizes = cache->DebugSizes();
    EXPECT_NE(sizes.find(" arenas, 1 pending readbacks, 1 GPU-written ranges"), std::string::npos)
        << sizes;
    gate.Open();
    cache->CompleteReadbacks(true, tick);
    EXPECT_EQ(cache->ReadbacksInFlight(), 0u);
}

} // namespace
} // namespace BufferCacheTest
