// Buffers and stream rings on lavapipe.

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using VideoCore::MemoryType;
using VideoCore::StreamBuffer;
using VulkanTest::HostBuffer;
using VulkanTest::HostGate;

// Checks how a stream ring hands out space and when it takes it back. Most spans go through
// FillAndRead: a pattern is written into the ring, a GPU copy of it into a readback buffer is
// recorded, and the words are kept in the fixture's list for ExpectReadBack. The test must create
// the readback buffer first and call Finish before comparing. Scheduler ticks tie both halves
// together, because a span may be overwritten only once the tick that used it has completed.
constexpr u64 kRingSize = 64 * 1024;

class StreamRingTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
    }

    // Fills a span of the ring with a pattern, and records its copy into the
    // readback buffer at the given place.
    void FillAndRead(StreamBuffer& ring, u64 size, u64 alignment, u64 readback_offset, u32 seed) {
        const auto [pointer, offset] = ring.Map(size, alignment, true);
        // A failed assertion leaves this helper alone, not the test, and the span is then missing
        // from the list.
        ASSERT_NE(pointer, nullptr);
        if (alignment != 0) {
            EXPECT_EQ(offset % alignment, 0u);
        }
        // The size must be a multiple of 4, or the memcpy below would read past the words. Seeds 1
        // << 16 apart keep the patterns distinct, as the longest span has 5120 words.
        std::vector<u32> words(size / 4);
        std::iota(words.begin(), words.end(), seed);
        std::memcpy(pointer, words.data(), size);
        // Commit and copy belong to the same tick, since nothing flushes between them; the ring's
        // watch therefore covers the copy that reads the span.
        ring.Commit();
        scheduler->Record([source = ring.Handle(), destination = readback->Handle(),
                           copy = vk::BufferCopy{offset, readback_offset, size}](
                              vk::CommandBuffer cmdbuf) { cmdbuf.copyBuffer(source, destination, copy); });
        expected.push_back({readback_offset, std::move(words)});
    }

    void ExpectReadBack() {
        for (const auto& [readback_offset, words] : expected) {
            ASSERT_EQ(std::memcmp(readback->Mapped() + readback_offset, words.data(),
                                  words.size() * 4),
                      0)
                << "span read back at " << readback_offset;
        }
    }

    // Submits the recorded work so that it starts only when the gate reaches the value. Opening
    // the gate at 4 also releases waits for 3.
    void FlushBehind(HostGate& gate, u64 value) {
        Vulkan::SubmitInfo info{};
        info.AddWait(gate.Handle(), value);
        scheduler->Flush(info);
    }

    struct Span {
        u64 readback_offset;
        std::vector<u32> words;
    };

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<HostBuffer> readback;
    std::vector<Span> expected;
};

TEST_F(StreamRingTest, SpansOfSeveralLapsReachTheGpuIntact) {
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRingSize};
    // Each span keeps a place of its own here. Five laps of 64 KiB and one last span need at most
    // 340 KiB.
    readback = std::make_unique<HostBuffer>(*instance, 1 << 20);
    const u64 sizes[] = {4096, 12288, 256, 20480, 8192, 1024};
    const u64 alignments[] = {0, 256, 64, 4};
    u64 readback_offset = 0;
    for (u32 i = 0; ring.WrapCount() < 5; ++i) {
        const u64 size = sizes[i % std::size(sizes)];
        FillAndRead(ring, size, alignments[i % std::size(alignments)], readback_offset, i << 16);
        readback_offset += size;
        ASSERT_LE(readback_offset, readback->Size());
        if (i % 3 == 2) {
            scheduler->Flush();
        }
    }
    scheduler->Finish();
    ExpectReadBack();
}

// Every submission waits at a gate value of its own, so the test decides
// which ticks have completed.
TEST_F(StreamRingTest, ReuseWaitsForExactlyTheWatchedTicks) {
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRingSize};
    readback = std::make_unique<HostBuffer>(*instance, 1 << 20);
    HostGate gate{instance->GetDevice()};
    constexpr u64 kQuarter = kRingSize / 4;
    std::vector<u64> ticks;
    for (u32 i = 0; i < 4; ++i) {
        ticks.push_back(scheduler->CurrentTick());
        FillAndRead(ring, kQuarter, 0, i * kQuarter, i << 16);
        FlushBehind(gate, i + 1);
    }
    EXPECT_EQ(ring.WrapCount(), 0u);

    // The next lap needs the first quarter, whose tick is held.
    EXPECT_FALSE(ring.Reserve(kQuarter, 0, false).has_value());
    // The refused call has wrapped all the same, so the next attempt continues at the start of the
    // ring.
    EXPECT_EQ(ring.WrapCount(), 1u);

    gate.Open(1);
    // This waits for the first tick alone. If the ring also waited for the second, the call would
    // never return, as the gate is still shut for it.
    FillAndRead(ring, kQuarter, 0, 4 * kQuarter, 4 << 16);
    EXPECT_TRUE(scheduler->IsFree(ticks[0]));
    EXPECT_FALSE(scheduler->IsFree(ticks[1]));
    EXPECT_FALSE(ring.Reserve(kQuarter, 0, false).has_value());

    gate.Open(2);
    FillAndRead(ring, kQuarter, 0, 5 * kQuarter, 5 << 16);
    EXPECT_FALSE(scheduler->IsFree(ticks[2]));
    // Finish would hang if any submission were still held.
    gate.Open(4);
    scheduler->Finish();
    ExpectReadBack();
}

TEST_F(StreamRingTest, SpansWrapOnlyPastTheEnd) {
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRingSize};
    EXPECT_FALSE(ring.Reserve(kRingSize + 1, 0, true).has_value());
    EXPECT_EQ(ring.Offset(), 0u);
    EXPECT_EQ(ring.Reserve(kRingSize, 0, true), 0u);
    EXPECT_EQ(ring.WrapCount(), 0u);
    scheduler->Finish();

    // The ring was left exactly full, so this span wraps. It leaves 100 bytes, which the next span
    // fills to the end without wrapping.
    EXPECT_EQ(ring.Reserve(kRingSize - 100, 0, true), 0u);
    EXPECT_EQ(ring.WrapCount(), 1u);
    EXPECT_EQ(ring.Reserve(100, 0, true), kRingSize - 100);
    EXPECT_EQ(ring.WrapCount(), 1u);
    scheduler->Finish();
    EXPECT_EQ(ring.Reserve(1, 0, true), 0u);
    EXPECT_EQ(ring.WrapCount(), 2u);
}

TEST_F(StreamRingTest, CommitsOfOneTickShareAWatch) {
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRingSize};
    const u64 tick = scheduler->CurrentTick();
    // The spans lie at 0 to 100, 112 to 144 and 256 to 1256. The single watch grows with them and
    // ends at the last bound.
    ring.Reserve(100, 0, true);
    ring.Copy(std::vector<u32>(8).data(), 32, 16);
    ring.Reserve(1000, 256, true);
    ASSERT_EQ(ring.CurrentWatches().size(), 1u);
    EXPECT_EQ(ring.CurrentWatches()[0].tick, tick);
    EXPECT_EQ(ring.CurrentWatches()[0].upper_bound, 256u + 1000u);
    EXPECT_EQ(ring.LastUseTick(), tick);

    scheduler->Flush();
    ring.Reserve(8, 0, true);
    ASSERT_EQ(ring.CurrentWatches().size(), 2u);
    EXPECT_EQ(ring.CurrentWatches()[1].tick, tick + 1);
    scheduler->Finish();
}

// lavapipe's memory is coherent; the ring is told otherwise to exercise the
// atom rounding of non-coherent memory.
TEST_F(StreamRingTest, NonCoherentSpansAreWholeAtoms) {
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRingSize};
    ASSERT_EQ(ring.AtomSize(), 64u);
    ring.is_coherent = false;
    const auto [first, first_offset] = ring.Map(10, 48, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_offset, 0u);
    ring.Commit();
    EXPECT_EQ(ring.Offset(), 64u);
    // The offset must be a multiple of both the alignment 48 and the atom 64; from 64 on, the
    // first is 192. Ten bytes then round up to a whole atom, so the next span can start at 256.
    EXPECT_EQ(ring.Reserve(10, 48, true), 192u);
    EXPECT_EQ(ring.Reserve(10, 256, true), 256u);
    EXPECT_EQ(ring.Reserve(1, 0, true), 320u);
    EXPECT_EQ(ring.Offset(), 384u);
    scheduler->Finish();
}

TEST(BufferTest, BuffersHaveAddressesAndHostViewsByType) {
    const auto instance = VulkanTest::MakeInstance();
    const VideoCore::Buffer host{*instance, 0x12340000, 0x10000, MemoryType::HostCached};
    EXPECT_NE(host.DeviceAddress(), 0u);
    // The view has exactly the requested size, even if the allocation behind it is larger.
    EXPECT_EQ(host.mapped_data.size(), 0x10000u);
    EXPECT_EQ(host.MappedData(), host.mapped_data.data());
    EXPECT_TRUE(host.is_coherent);
    EXPECT_EQ(host.cpu_addr, 0x12340000u);

    const VideoCore::Buffer device{*instance, 0, 4096, MemoryType::DeviceLocal, "GdsBuffer"};
    EXPECT_NE(device.DeviceAddress(), 0u);
    EXPECT_NE(device.Handle(), vk::Buffer{});
}

} // namespace
