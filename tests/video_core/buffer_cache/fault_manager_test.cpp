// The fault buffer on lavapipe: bits set in the bitmap become resident guest
// ranges once the collection pass's tick completes.

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "video_core/buffer_cache/fault_manager.h"

namespace BufferCacheTest {
namespace {

constexpr u64 kPagesPerWord = 32;

class FaultManagerTest : public BufferCacheFixture {
protected:
    VideoCore::FaultManager& Faults() {
        return cache->Faults();
    }
    u64 PageSize() {
        return Faults().PageSize();
    }
    // Guest memory of whole bitmap words: its first page is bit 0 of a word.
    u64 GuestWords(u64 words) {
        const u64 size = words * kPagesPerWord * PageSize();
        const u64 base = Host::AllocateGuest(size, kPagesPerWord * PageSize());
        EXPECT_NE(base, 0u);
        return base;
    }
    u64 WordOffset(u64 address) {
        return address / PageSize() / kPagesPerWord * 4;
    }
    bool Resident(u64 address, u64 size) {
        const u64 first = address >> cache->BlockShift();
        const u64 end = (address + size + cache->BlockSize() - 1) >> cache->BlockShift();
        u64 covered = first;
        for (const auto& backing : cache->Backings()) {
            if (backing.begin <= covered && backing.end > covered) {
                covered = backing.end;
            }
        }
        return covered >= end;
    }
    // Bytes of every range of the last handled result.
    u64 HandledBytes() {
        u64 bytes = 0;
        Faults().FaultRanges().ForEach([&bytes](u64 begin, u64 end) { bytes += end - begin; });
        return bytes;
    }
    void ProcessAndFinish() {
        cache->ProcessFaultBuffer();
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }
};

TEST_F(FaultManagerTest, NoFaultsObtainNothing) {
    const std::size_t backings = cache->Backings().size();
    ProcessAndFinish();
    EXPECT_TRUE(Faults().FaultRanges().Empty());
    EXPECT_EQ(cache->Backings().size(), backings);
}

// Pages 5 and 6 of one word merge into one range of two pages.
TEST_F(FaultManagerTest, NeighbouringFaultsBecomeOneResidentRange) {
    const u64 base = GuestWords(1);
    const u64 first = base + 5 * PageSize();
    ASSERT_FALSE(Resident(first, 2 * PageSize()));
    runtime->InlineData(&Faults().FaultBuffer(), WordOffset(base), (1u << 5) | (1u << 6));
    ProcessAndFinish();
    EXPECT_EQ(Faults().FaultRanges().Count(), 1u);
    EXPECT_TRUE(Faults().FaultRanges().Contains(first, first + 2 * PageSize()));
    EXPECT_EQ(HandledBytes(), 2 * PageSize());
    EXPECT_TRUE(Resident(first, 2 * PageSize()));
    EXPECT_FALSE(Resident(base, PageSize()));
    // The pass cleared what it collected.
    ProcessAndFinish();
    EXPECT_TRUE(Faults().FaultRanges().Empty());
}

// One pass collects at most 1023 pages; the others stay set for the next.
TEST_F(FaultManagerTest, FaultsPastOnePassAreCollectedByTheNext) {
    constexpr u64 kFullWords = 46;
    constexpr u32 kLastWordBits = 28;
    constexpr u64 kPages = kFullWords * kPagesPerWord + kLastWordBits;
    static_assert(kPages == 1500);
    const u64 base = GuestWords(kFullWords + 1);
    runtime->FillBuffer(&Faults().FaultBuffer(), WordOffset(base), kFullWords * 4, ~0u);
    runtime->InlineData(&Faults().FaultBuffer(), WordOffset(base) + kFullWords * 4,
                        (1u << kLastWordBits) - 1);

    ProcessAndFinish();
    VideoCore::RangeSet collected = Faults().FaultRanges();
    EXPECT_EQ(HandledBytes(), (VideoCore::FaultManager::kMaxFaults - 1) * PageSize());

    ProcessAndFinish();
    EXPECT_EQ(HandledBytes(), (kPages - (VideoCore::FaultManager::kMaxFaults - 1)) * PageSize());
    Faults().FaultRanges().ForEach([&collected](u64 begin, u64 end) {
        EXPECT_FALSE(collected.Overlaps(begin, end - begin));
        collected.Add(begin, end);
    });
    EXPECT_EQ(collected.Count(), 1u);
    EXPECT_TRUE(collected.Contains(base, base + kPages * PageSize()));
    EXPECT_TRUE(Resident(base, kPages * PageSize()));

    ProcessAndFinish();
    EXPECT_TRUE(Faults().FaultRanges().Empty());
}

// Eight slots rotate; the ninth pass in a row handles the first's result
// before it reuses its slot.
TEST_F(FaultManagerTest, NinthPassWaitsForTheFirstSlot) {
    const u64 base = GuestWords(1);
    runtime->InlineData(&Faults().FaultBuffer(), WordOffset(base), 1u << 3);
    const u64 tick = scheduler->CurrentTick();
    for (u32 pass = 0; pass < VideoCore::FaultManager::kSlotCount; ++pass) {
        EXPECT_EQ(Faults().CurrentSlot(), pass);
        cache->ProcessFaultBuffer();
        EXPECT_EQ(Faults().SlotTick(pass), tick);
    }
    EXPECT_EQ(Faults().CurrentSlot(), 0u);
    EXPECT_FALSE(Resident(base + 3 * PageSize(), PageSize()));

    cache->ProcessFaultBuffer();
    EXPECT_TRUE(Resident(base + 3 * PageSize(), PageSize()));
    EXPECT_GT(Faults().SlotTick(0), tick);
    for (u32 slot = 1; slot < VideoCore::FaultManager::kSlotCount; ++slot) {
        EXPECT_EQ(Faults().SlotTick(slot), 0u);
    }
    EXPECT_EQ(Faults().CurrentSlot(), 1u);
}

} // namespace
} // namespace BufferCacheTest
