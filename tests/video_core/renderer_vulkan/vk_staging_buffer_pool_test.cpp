/*
 * Tests the pool that hands out staging memory for uploads and readbacks. Small requests share
 * blocks used as rings, while requests above 16 MiB and held ones get buffers of their own. Space
 * comes back once the GPU has passed the tick it was used in; held buffers must first be returned
 * with FreeDeferred. The tests steer this through the scheduler, finishing work to free space or
 * holding a submission at a gate to keep it busy. A stand-alone stream type filled with junk shows
 * that the initial blocks are cleared.
 */
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "vk_test_device.h"

namespace {

using Vulkan::StagingBufferPool;
using Vulkan::StagingBufferRef;
using VideoCore::MemoryType;

constexpr u64 kMiB = 1ULL << 20;

class StagingTest : public testing::Test {
protected:
    void SetUp() override {
        // Has to come before the pool, whose constructor already creates blocks through the
        // installed services.
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        pool = std::make_unique<StagingBufferPool>(*instance, *scheduler);
    }

    // Handles and offsets are captured by value, since the recorder may replay the closure after
    // the references passed in are gone.
    void RecordCopy(const StagingBufferRef& from, const StagingBufferRef& to, u64 size) {
        scheduler->Record([source = from.buffer->Handle(), destination = to.buffer->Handle(),
                           copy = vk::BufferCopy{from.offset, to.offset, size}](
                              vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(source, destination, copy);
        });
    }

    // Uploads a pattern through one request and reads it back through another.
    void RoundTrip(u64 size, bool large) {
        // The upload is an ordinary request aligned to 16 bytes. The readback is held, so its
        // buffer cannot be handed out again before the test has read it.
        const StagingBufferRef upload = pool->Request(size, MemoryType::HostUncached, 16);
        const StagingBufferRef readback = pool->Request(size, MemoryType::HostCached, 0, true);
        ASSERT_NE(upload.mapped, nullptr);
        ASSERT_NE(readback.mapped, nullptr);
        EXPECT_EQ(upload.offset % 16, 0u);
        // A large buffer starts at offset 0 and differs in size from a block. 4096 bytes come out
        // of a block, so the right side is false; 17 MiB get a buffer of their own.
        EXPECT_EQ(large, upload.offset == 0 && upload.buffer->SizeBytes() != StagingBufferPool::kBlockSize);
        std::vector<u32> words(size / sizeof(u32));
        // Starts counting at the size, so the two round trips carry different data and leftovers
        // of one cannot pass for the other.
        std::iota(words.begin(), words.end(), static_cast<u32>(size));
        std::memcpy(upload.mapped, words.data(), size);
        // Host writes to memory that is not host coherent must be flushed before the GPU reads
        // them.
        upload.Flush();
        RecordCopy(upload, readback, size);
        scheduler->Finish();
        EXPECT_EQ(std::memcmp(readback.mapped, words.data(), size), 0);
        // A held buffer stays out of circulation until it is given back, so leaving this out would
        // keep it for the life of the pool.
        pool->FreeDeferred(readback);
    }

    // Members are destroyed in reverse order: the pool goes first, then the scheduler it refers
    // to, and the instance last.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<StagingBufferPool> pool;
};

TEST_F(StagingTest, UploadsAndReadbacksRoundTrip) {
    RoundTrip(4096, false);
    RoundTrip(17 * kMiB, true);
}

TEST_F(StagingTest, RequestsAboveABlockOrHeldTakeLargeBuffers) {
    // The largest request a block can serve. One byte more goes to a large buffer, whose size is
    // rounded up to 20 MiB while the reference still reports the size asked for.
    const StagingBufferRef block = pool->Request(16 * kMiB, MemoryType::HostUncached);
    EXPECT_EQ(block.buffer->SizeBytes(), StagingBufferPool::kBlockSize);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostUncached), 0u);

    const StagingBufferRef large = pool->Request(16 * kMiB + 1, MemoryType::HostUncached);
    EXPECT_EQ(large.buffer->SizeBytes(), 20 * kMiB);
    EXPECT_EQ(large.size, 16 * kMiB + 1);

    // Holding alone is enough to bypass the rings: 100 bytes get their own 64 KiB buffer, and no
    // block is made for this memory type.
    const StagingBufferRef held = pool->Request(100, MemoryType::HostCached, 0, true);
    EXPECT_EQ(held.buffer->SizeBytes(), 65536u);
    EXPECT_EQ(held.offset, 0u);
    EXPECT_EQ(held.size, 100u);
    EXPECT_EQ(held.mapped, held.buffer->MappedData());
    EXPECT_EQ(pool->BlockCount(MemoryType::HostCached), 0u);
}

TEST_F(StagingTest, RingRequestsShareABlockAndMoveOnWhenItIsBusy) {
    const StagingBufferRef first = pool->Request(1000, MemoryType::HostUncached, 256);
    const StagingBufferRef second = pool->Request(1000, MemoryType::HostUncached, 256);
    EXPECT_EQ(second.buffer, first.buffer);
    // The first request ends at 1000, and the next multiple of 256 is 1024.
    EXPECT_EQ(second.offset, 1024u);
    // The rest of the block is too small, and its start is still in use.
    const StagingBufferRef third = pool->Request(16 * kMiB - 1000, MemoryType::HostUncached);
    EXPECT_NE(third.buffer, first.buffer);
    EXPECT_EQ(pool->BlockCount(MemoryType::HostUncached), 8u);

    // With every block of a ring busy a new block is made.
    std::vector<StagingBufferRef> refs;
    for (int i = 0; i < 3; ++i) {
        // Each request fills a block and nothing is submitted in between, so none can be reused
        // and three are made.
        refs.push_back(pool->Request(16 * kMiB, MemoryType::DeviceLocal));
    }
    EXPECT_EQ(pool->BlockCount(MemoryType::DeviceLocal), 3u);
    scheduler->Finish();
    // Once the GPU has passed them, the space is served again.
    const StagingBufferRef again = pool->Request(16 * kMiB, MemoryType::DeviceLocal);
    EXPECT_EQ(pool->BlockCount(MemoryType::DeviceLocal), 3u);
    EXPECT_EQ(again.offset, 0u);
}

TEST_F(StagingTest, LargeBuffersAreReusedOnlyAfterTheirTick) {
    VulkanTest::HostGate gate{instance->GetDevice()};
    const StagingBufferRef first = pool->Request(32 * kMiB, MemoryType::DeviceLocal);
    Vulkan::SubmitInfo info{};
    info.AddWait(gate.Handle(), 1);
    scheduler->Flush(info);
    // The flush moved the current tick on, so the tick stuck at the gate is the one before it.
    const u64 held_back = scheduler->CurrentTick() - 1;

    // The first buffer would fit but its tick has not completed, so a second one must be created.
    const StagingBufferRef second = pool->Request(32 * kMiB, MemoryType::DeviceLocal);
    EXPECT_NE(second.buffer, first.buffer);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::DeviceLocal), 2u);

    gate.Open();
    scheduler->Wait(held_back);
    // 30 MiB fit into the first buffer of 32 MiB. The second was used in the tick still being
    // recorded and is not free yet.
    const StagingBufferRef reused = pool->Request(30 * kMiB, MemoryType::DeviceLocal);
    EXPECT_EQ(reused.buffer, first.buffer);

    // Of two free buffers that fit, the smaller one is taken, though the
    // larger one comes first in the list.
    const StagingBufferRef bigger = pool->Request(kMiB + kMiB / 4, MemoryType::HostCached, 0, true);
    const StagingBufferRef smaller = pool->Request(kMiB, MemoryType::HostCached, 0, true);
    EXPECT_EQ(bigger.buffer->SizeBytes(), kMiB + kMiB / 4);
    // Given back before the smaller one, to put it ahead in the list.
    pool->FreeDeferred(bigger);
    pool->FreeDeferred(smaller);
    // The returned buffers become available only after the tick in which they were given back.
    scheduler->Finish();
    // The 1 MiB buffer fits exactly and goes first. It is then held again, so the same request
    // falls back to the one of 1.25 MiB.
    EXPECT_EQ(pool->Request(kMiB, MemoryType::HostCached, 0, true).buffer, smaller.buffer);
    EXPECT_EQ(pool->Request(kMiB, MemoryType::HostCached, 0, true).buffer, bigger.buffer);
}

TEST_F(StagingTest, OnlyHeldBuffersAreGivenBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StagingBufferRef held = pool->Request(100, MemoryType::HostCached, 0, true);
    pool->FreeDeferred(held);
    // Giving a buffer back twice must abort, and so must returning ring space, which was never
    // held.
    EXPECT_DEATH(pool->FreeDeferred(held), "FreeDeferred on an allocation that is not held");
    const StagingBufferRef ring = pool->Request(100, MemoryType::HostUncached);
    EXPECT_DEATH(pool->FreeDeferred(ring), "FreeDeferred on an allocation that is not held");
    EXPECT_DEATH(pool->Request(100, MemoryType::Stream), "Staging memory of type 3");
}

TEST_F(StagingTest, IdleMemoryIsReleasedAfterItsFrames) {
    // The pool built by SetUp is replaced so that the limit is in the environment before the new
    // pool is constructed.
    pool.reset();
    setenv("QUARN_STAGING_KEEP_MB", "64", 1);
    pool = std::make_unique<StagingBufferPool>(*instance, *scheduler);
    // The reference is dropped at once, but the buffer stays with the pool and counts as idle
    // after Finish. The second request is held for comparison.
    pool->Request(17 * kMiB, MemoryType::HostUncached);
    const StagingBufferRef held = pool->Request(17 * kMiB, MemoryType::HostUncached, 0, true);
    scheduler->Finish();
    // One frame short of the 3000 after which idle memory is released, so nothing may have gone
    // yet.
    for (int frame = 0; frame < 2999; ++frame) {
        pool->TickFrame();
    }
    EXPECT_EQ(pool->BlockCount(MemoryType::HostUncached), 8u);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostUncached), 2u);
    pool->TickFrame();
    // Four blocks of 16 MiB make up the 64 MiB to be kept; the other four are released.
    EXPECT_EQ(pool->BlockCount(MemoryType::HostUncached), 4u);
    // A held buffer stays however long it idles.
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostUncached), 1u);
    pool->FreeDeferred(held);
}

// The blocks made at construction start zeroed, whether their memory can be
// read cheaply (then only pages that are not zero are written) or not.
// Memory handed over here holds junk: whole pages of it, a page whose one
// non-zero byte is its last, and zero pages between them.
class JunkStream final : public Vulkan::StagingStream {
public:
    // The pattern repeats every four pages: one full of junk, one with only its last byte set, and
    // two left zero by the vector. A scan for non-zero pages that stopped before the last byte
    // would miss the second kind.
    JunkStream(u64 size, bool cached_) : bytes(size), cached{cached_} {
        constexpr u64 kPage = 4096;
        for (u64 page = 0; page < size / kPage; ++page) {
            u8* const at = bytes.data() + page * kPage;
            switch (page % 4) {
            case 0:
                std::memset(at, 0xBE, kPage);
                break;
            case 1:
                at[kPage - 1] = 1;
                break;
            default:
                break;
            }
        }
    }
    // There is no Vulkan buffer behind this memory, so the stream can be constructed and cleared
    // but not used in a command.
    vk::Buffer Handle() const override {
        return {};
    }
    u64 SizeBytes() const override {
        return bytes.size();
    }
    u8* MappedData() const override {
        // The function is const and the vector therefore too, but the pool must be able to write
        // through the pointer to clear the memory.
        return const_cast<u8*>(bytes.data());
    }
    void Flush(u64, u64) const override {}
    bool HostCached() const override {
        return cached;
    }
    // Reports that no range is free, whatever is asked.
    std::optional<u64> Reserve(u64, u64, bool) override {
        return std::nullopt;
    }
    u64 LastUseTick() const override {
        return 0;
    }

    std::vector<u8> bytes;
    bool cached;
};

// Plain pointers to streams owned by the pool, good only while that pool lives. The lambda that
// fills the list captures nothing, so it reaches both variables as globals.
std::vector<const JunkStream*> g_junk_streams;
bool g_junk_cached = false;

TEST_F(StagingTest, BlocksMadeAtConstructionStartZeroed) {
    static const Vulkan::StagingMemoryServices junk{
        .create_stream = [](const Vulkan::Instance&, Vulkan::Scheduler&, MemoryType,
                            u64 size) -> std::unique_ptr<Vulkan::StagingStream> {
            auto stream = std::make_unique<JunkStream>(size, g_junk_cached);
            g_junk_streams.push_back(stream.get());
            return stream;
        },
        .create_buffer = nullptr,
    };
    const std::vector<u8> zeros(StagingBufferPool::kBlockSize);
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "host-cached" : "not host-cached");
        g_junk_cached = cached;
        // The streams of the previous round went away with their pool, so their pointers are
        // dropped before new ones are collected.
        g_junk_streams.clear();
        Vulkan::InstallStagingMemory(&junk);
        auto junk_pool = std::make_unique<StagingBufferPool>(*instance, *scheduler);
        // The pool has made its blocks by now. Putting the real services back before the checks
        // keeps the junk ones from staying installed when an ASSERT returns early.
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        ASSERT_EQ(g_junk_streams.size(), 8u);
        for (const JunkStream* stream : g_junk_streams) {
            // The sizes must agree before the comparison, which reads that many bytes from both
            // sides.
            ASSERT_EQ(stream->bytes.size(), zeros.size());
            EXPECT_EQ(std::memcmp(stream->bytes.data(), zeros.data(), zeros.size()), 0);
        }
    }
}

} // namespace
