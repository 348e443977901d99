/*
 * Drives a Vulkan scheduler through real submissions and checks when recorded closures, deferred
 * operations, host copies and signals run. With a recorder, closures collect in chunks that a kick
 * hands over and a sync waits for; without one, or in direct mode, a closure runs inside Record
 * itself. Ticks count submissions, and tests that need a tick to stay incomplete make its
 * submission wait on a gate opened from the host. Closures write into locals of the test, so a
 * test first syncs, finishes or waits for the matching work, or polls an atomic flag, before it
 * relies on the result.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_test_device.h"

namespace {

using Vulkan::RecordChunk;
using Vulkan::Scheduler;
using VulkanTest::HostBuffer;
using VulkanTest::HostGate;

// Size of the target buffer in words, and the modulus that keeps each write index inside it.
constexpr u32 kWords = 1024;

// Makes each transfer write wait for the ones before it. Vulkan gives overlapping fills and
// updates no order of their own within a command buffer, so without this barrier the final
// contents could differ from the expected ones even when recording order is right.
void TransferBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

// Waits for a flag the recorder or priority thread sets; false after a
// generous bound so that a fault fails the test instead of hanging it.
bool Eventually(const std::atomic<bool>& flag) {
    // At least 20000 sleeps of 100 microseconds, so a flag that is never set costs two seconds or
    // more before the caller sees false.
    for (int i = 0; i < 20000 && !flag.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds{100});
    }
    return flag.load();
}

// A closure whose recorded command takes exactly Bytes of a chunk.
template <std::size_t Bytes>
struct SizedClosure {
    // Points at a flag owned by the test, which must outlive the replay of the closure.
    std::atomic<bool>* ran;
    // Fills the closure up so that command header, pointer and padding add up to Bytes. Bytes must
    // be at least the size of header and pointer, as the subtraction is unsigned and would wrap to
    // an enormous array.
    std::array<std::byte, Bytes - sizeof(RecordChunk::Command) - sizeof(std::atomic<bool>*)> pad{};
    void operator()(vk::CommandBuffer) const {
        ran->store(true);
    }
};

class SchedulerTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
    }
    // The mask is global to the process, so a bit left set by one test would change how the next
    // one records. Resetting it here also covers a test that returned early from a failed ASSERT.
    void TearDown() override {
        runtime_disabled_optimizations = 0;
    }

    // Each test creates its Scheduler as a local, so the scheduler is gone before this instance is
    // destroyed.
    std::unique_ptr<Vulkan::Instance> instance;
};

// Many closures across many chunks, with direct writes between them and
// submissions in the middle, reach the command buffer in recording order.
TEST_F(SchedulerTest, RecordedWorkReachesTheBufferInOrder) {
    Scheduler scheduler{*instance, true};
    ASSERT_TRUE(scheduler.HasRecorder());
    HostBuffer buffer{*instance, kWords * sizeof(u32)};
    std::vector<u32> expected(kWords, 0);
    std::vector<u32> order;
    std::vector<u32> expected_order;
    const vk::Buffer target = buffer.Handle();
    // The counter is static and shared by all schedulers in the process, so only its growth during
    // this test can be compared.
    const u64 direct_before = Scheduler::direct_recordings.load();
    u64 direct_entries = 0;

    for (u32 i = 1; i <= 6000; ++i) {
        if (i % 7 == 0) {
            // A large update: chunks fill up after about a hundred of these.
            std::array<u32, 256> words;
            // The modulus is 1024 - 256 = 768, so first is at most 767 and the last word written
            // is at most 1022. For i = 7 the update covers words 91 to 346.
            const u32 first = (i * 13) % (kWords - words.size());
            for (u32 w = 0; w < words.size(); ++w) {
                // w stays below 256, so no two updates share a value and a stale word can be
                // traced to the update that wrote it: 7003 is word 3 of update 7.
                words[w] = i * 1000 + w;
                expected[first + w] = words[w];
            }
            // The words are captured by value, as the array is gone by the time the recorder may
            // replay the closure. That also puts 1 KiB of data into the chunk.
            scheduler.Record([&order, i, target, first, words](vk::CommandBuffer cmdbuf) {
                order.push_back(i);
                TransferBarrier(cmdbuf);
                cmdbuf.updateBuffer(target, first * sizeof(u32), sizeof(words), words.data());
            });
        } else {
            const u32 word = (i * 31) % kWords;
            expected[word] = i;
            scheduler.Record([&order, i, target, word](vk::CommandBuffer cmdbuf) {
                order.push_back(i);
                TransferBarrier(cmdbuf);
                cmdbuf.fillBuffer(target, word * sizeof(u32), sizeof(u32), i);
            });
        }
        expected_order.push_back(i);
        // True for 500, 1500 and so on up to 5500, which gives six interludes.
        if (i % 1000 == 500) {
            // A direct interlude: written at once, after everything before.
            const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
            ++direct_entries;
            EXPECT_TRUE(scheduler.IsDirectMode());
            // Pushed from the test thread without a lock. That works only because CommandBuffer
            // returns after everything recorded earlier has been replayed, leaving the recorder
            // nothing that touches the vector. The complement marks direct entries, as ~500 cannot
            // equal any i up to 6000.
            order.push_back(~i);
            expected_order.push_back(~i);
            TransferBarrier(cmdbuf);
            cmdbuf.fillBuffer(target, 0, sizeof(u32), ~i);
            expected[0] = ~i;
            // A second request in the same interlude is not a new switch.
            scheduler.CommandBuffer();
            // Leaves direct mode, so the next Record goes into a chunk again and the next
            // interlude counts as a new switch.
            scheduler.KickRecording();
            EXPECT_FALSE(scheduler.IsDirectMode());
        }
        if (i % 1500 == 0) {
            scheduler.Flush();
        }
        scheduler.KickRecording();
    }
    // Both the order vector and the buffer may be read only after this: it waits for the recorder
    // to replay the rest and for the GPU to complete the writes.
    scheduler.Finish();
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(std::vector<u32>(buffer.As<u32>().begin(), buffer.As<u32>().end()), expected);
    // Six switches are expected although CommandBuffer was called twelve times.
    EXPECT_EQ(Scheduler::direct_recordings.load() - direct_before, direct_entries);
}

TEST_F(SchedulerTest, WithoutRecorderEveryClosureRunsAtOnce) {
    setenv("QUARN_VK_RECORD_THREAD", "0", 1);
    Scheduler scheduler{*instance, true};
    EXPECT_FALSE(scheduler.HasRecorder());
    // A plain bool is enough, since the closure runs on this thread before Record returns.
    bool ran = false;
    const u64 sequence = scheduler.RecordSequence();
    scheduler.Record([&ran](vk::CommandBuffer) { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(scheduler.RecordSequence(), sequence + 1);
    // With no recorder there is no chunk to hand over, wait for or make room in, so these calls
    // must simply return. The 1 MiB reservation is far above the 130048 bytes that are the limit
    // when chunks are used.
    scheduler.KickRecording(true);
    scheduler.SyncRecording();
    scheduler.ReserveRecordData(1 << 20);
    scheduler.Finish();
}

TEST_F(SchedulerTest, UnforcedKickHandsOverFromThirtyTwoKiB) {
    Scheduler scheduler{*instance, true};
    // The command buffer's begin, recorded first, is replayed: the chunk
    // filled below holds nothing else. Its chunk may be free again by now.
    scheduler.SyncRecording();
    std::atomic<bool> small_ran{false};
    // Eight bytes short of 32 KiB, so the unforced kick must leave the closure in the open chunk.
    scheduler.Record(SizedClosure<32760>{&small_ran});
    scheduler.KickRecording();
    const std::string sizes = scheduler.DebugSizes();
    EXPECT_EQ(sizes.rfind("0 pending ops, 0 full chunks, ", 0), 0u) << sizes;
    EXPECT_TRUE(sizes.ends_with(", 0 queued chunks")) << sizes;
    // Gives a chunk that was handed over by mistake time to run, so that the next check would
    // notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
    EXPECT_FALSE(small_ran.load());
    scheduler.SyncRecording();
    EXPECT_TRUE(small_ran.load());

    std::atomic<bool> large_ran{false};
    // Exactly 32 KiB, the smallest amount an unforced kick passes on. There is no sync after it,
    // so only the kick can make the flag turn true.
    scheduler.Record(SizedClosure<32768>{&large_ran});
    scheduler.KickRecording();
    EXPECT_TRUE(Eventually(large_ran));
    scheduler.Finish();
}

TEST_F(SchedulerTest, ClosureThatDoesNotFitStartsTheNextChunkInOrder) {
    Scheduler scheduler{*instance, true};
    std::vector<int> order;
    std::atomic<bool> unused{false};
    for (int i = 0; i < 3; ++i) {
        // Three of these cannot share one chunk.
        scheduler.Record([&order, i, pad = SizedClosure<50000>{&unused}](vk::CommandBuffer) {
            order.push_back(i);
        });
    }
    EXPECT_NE(scheduler.DebugSizes().find("1 full chunks"), std::string::npos);
    scheduler.SyncRecording();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    scheduler.Finish();
}

TEST_F(SchedulerTest, HostMaskDirectRecordingRunsEachClosureAtOnce) {
    Scheduler scheduler{*instance, true};
    // Set after the scheduler is built, so the bit has to take effect on a scheduler that already
    // has its recorder.
    runtime_disabled_optimizations = Vulkan::HostMask::kDirectRecording;
    bool ran = false;
    scheduler.Record([&ran](vk::CommandBuffer) { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(scheduler.IsDirectMode());
    // Nothing is being collected in a chunk in direct mode, so asking for a whole chunk's worth
    // must not be fatal.
    scheduler.ReserveRecordData(RecordChunk::kSize);
    scheduler.Finish();
}

// Bytes kept for a closure when the host mask asks for direct recording stay
// the caller's own; the closure then runs at once even when the bit is
// cleared before it is recorded, and never reads them after the caller moved on.
TEST_F(SchedulerTest, StoredBytesAndTheirClosureAgreeWhenTheDirectBitChanges) {
    Scheduler scheduler{*instance, true};
    std::array<u32, 4> bytes{1, 2, 3, 4};
    runtime_disabled_optimizations = Vulkan::HostMask::kDirectRecording;
    // With the bit set the returned pointer refers to the caller's array and not to a copy in a
    // chunk, so it is only good while that array is unchanged.
    const auto* stored = static_cast<const u32*>(scheduler.StoreRecordData(bytes.data(), 16));
    runtime_disabled_optimizations = 0;
    u32 seen = 0;
    scheduler.Record([stored, &seen](vk::CommandBuffer) { seen = stored[0]; });
    // Shows when the closure ran: had it been queued, it would read 99 here, while running inside
    // Record it read 1.
    bytes[0] = 99;
    scheduler.Finish();
    EXPECT_EQ(seen, 1u);
}

TEST_F(SchedulerTest, OversizedWorkIsFatal) {
    // The threadsafe style starts the test binary anew for each death check. A plain fork would
    // carry over only the calling thread, which does not suit a process with recorder and driver
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scheduler scheduler{*instance, true};
    // The largest reservation accepted, 127 KiB. One byte more must abort.
    scheduler.ReserveRecordData(130048);
    EXPECT_DEATH(scheduler.ReserveRecordData(130049), "Assertion Failed");
    std::atomic<bool> unused{false};
    EXPECT_DEATH(scheduler.Record(SizedClosure<RecordChunk::kSize + 8>{&unused}),
                 "Assertion Failed");
    scheduler.Finish();
}

TEST_F(SchedulerTest, DestructionReplaysQueuedWork) {
    // Declared outside the inner scope because the scheduler's destructor may still be replaying
    // the closure that writes it.
    std::atomic<bool> ran{false};
    {
        Scheduler scheduler{*instance, true};
        scheduler.Record(SizedClosure<64>{&ran});
        // Forced, as 64 bytes are far below what an unforced kick hands over.
        scheduler.KickRecording(true);
    }
    EXPECT_TRUE(ran.load());
}

TEST_F(SchedulerTest, SubmissionFailuresEndTheProcessWithTheirCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scheduler scheduler{*instance, false};
    // Success must return normally. The results are passed in by hand, so no real device failure
    // is needed to reach the fatal branches.
    scheduler.HandleSubmitResult(vk::Result::eSuccess);
    EXPECT_DEATH(scheduler.HandleSubmitResult(vk::Result::eErrorOutOfDeviceMemory),
                 "Failed to submit command buffer: vk::Result=ErrorOutOfDeviceMemory");
    EXPECT_DEATH(scheduler.HandleSubmitResult(vk::Result::eErrorDeviceLost),
                 "Device lost during submit");
}

TEST_F(SchedulerTest, TicksAdvanceWithSubmissions) {
    Scheduler scheduler{*instance, false};
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    EXPECT_EQ(timeline.KnownTick(), 0u);
    EXPECT_EQ(timeline.NextTick(), 1u);
    // Tick 0 counts as reached from the start, so this returns at once, while a zero timeout on
    // tick 1 reports false without blocking.
    timeline.Wait(0);
    EXPECT_FALSE(timeline.WaitFor(1, 0));
    // With nothing submitted there is nothing to wait for, and unlike Finish this must not submit:
    // the next tick stays 1.
    scheduler.WaitSubmitted();
    EXPECT_EQ(timeline.NextTick(), 1u);

    // An empty command buffer is still submitted and signals its tick.
    scheduler.Finish();
    EXPECT_EQ(timeline.NextTick(), 2u);
    EXPECT_EQ(timeline.KnownTick(), 1u);

    // Waiting for the tick being recorded submits it first.
    scheduler.Wait(2);
    EXPECT_EQ(timeline.NextTick(), 3u);
    EXPECT_GE(timeline.KnownTick(), 2u);
    // Tick 1 has already passed, so this must not cause another submission.
    scheduler.Wait(1);
    EXPECT_EQ(timeline.NextTick(), 3u);

    Vulkan::SubmitInfo info{};
    HostGate gate{instance->GetDevice()};
    // Opened ahead of the flush, so the wait is already satisfied and cannot stall the test.
    // Adding the same wait twice must still give a submission that completes.
    gate.Open(1);
    info.AddWait(gate.Handle(), 1);
    info.AddWait(gate.Handle(), 1);
    scheduler.Flush(info);
    // Flush adds the scheduler's own timeline to the caller's info, with the tick this submission
    // signals: 3, after the two submissions above.
    EXPECT_EQ(info.num_signal_semas, 1u);
    EXPECT_EQ(info.signal_semas[0], timeline.Handle());
    EXPECT_EQ(info.signal_ticks[0], 3u);
    scheduler.WaitSubmitted();
    EXPECT_GE(timeline.KnownTick(), 3u);
}

// The GPU is held at a gate the test opens, so the tick's completion is
// under the test's control.
TEST_F(SchedulerTest, DeferredOperationsRunOnlyAfterTheirTick) {
    runtime_disabled_optimizations = Vulkan::HostMask::kRefreshEveryPop;
    Scheduler scheduler{*instance, true};
    HostGate gate{instance->GetDevice()};
    std::vector<int> ran;
    std::atomic<bool> priority_ran{false};
    // Taken before the flush, which moves the current tick on. The first two operations and the
    // priority one all belong to this tick.
    const u64 tick = scheduler.CurrentTick();
    scheduler.DeferOperation([&ran] { ran.push_back(1); });
    scheduler.DeferOperation([&ran, &scheduler] {
        ran.push_back(2);
        // An operation may defer another; it runs after a later tick.
        scheduler.DeferOperation([&ran] { ran.push_back(3); });
    });
    scheduler.DeferPriorityOperationAt(tick, [&priority_ran] { priority_ran = true; });

    Vulkan::SubmitInfo info{};
    info.AddWait(gate.Handle(), 1);
    scheduler.Flush(info);
    // Forty checks are more than the thirty-two after which the device is asked even without the
    // mask bit, so an empty result does not come from a stale known tick.
    for (int i = 0; i < 40; ++i) {
        scheduler.PopPendingOperations();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(priority_ran.load());
    // Only the two ordinary operations are counted; the priority one is kept apart.
    EXPECT_EQ(scheduler.PendingOperationCount(), 2u);

    gate.Open();
    scheduler.Wait(tick);
    // Ordinary operations run on the thread that pops them. The second one defers the third under
    // the now current tick, so it stays pending until Finish has submitted that tick.
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // Runs on another thread at a time of its own, so the test polls for it.
    EXPECT_TRUE(Eventually(priority_ran));
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scheduler.PendingOperationCount(), 0u);
}

TEST_F(SchedulerTest, PendingChecksAskTheDeviceEveryThirtySecondTime) {
    Scheduler scheduler{*instance, false};
    HostGate gate{instance->GetDevice()};
    bool ran = false;
    const u64 tick = scheduler.CurrentTick();
    scheduler.DeferOperation([&ran] { ran = true; });
    Vulkan::SubmitInfo info{};
    info.AddWait(gate.Handle(), 1);
    scheduler.Flush(info); // the first check: not due
    gate.Open();
    // Waited for behind the semaphore's back, so its known tick is stale.
    const vk::Semaphore timeline = scheduler.GetMasterSemaphore()->Handle();
    // Asks the device directly, with a five second limit in nanoseconds. Going through the
    // scheduler would refresh its known tick and make the first pop run the operation.
    ASSERT_EQ(instance->GetDevice().waitSemaphores(
                  vk::SemaphoreWaitInfo{.semaphoreCount = 1, .pSemaphores = &timeline,
                                        .pValues = &tick},
                  u64{5'000'000'000}),
              vk::Result::eSuccess);
    // The flush was check 1 and this loop makes checks 2 to 31, so the pop after it is the 32nd,
    // the first to ask the device.
    for (int check = 2; check < 32; ++check) {
        scheduler.PopPendingOperations();
    }
    EXPECT_FALSE(ran);
    scheduler.PopPendingOperations();
    EXPECT_TRUE(ran);
}

TEST_F(SchedulerTest, PriorityOperationsRunInQueueOrder) {
    Scheduler scheduler{*instance, false};
    HostGate gate{instance->GetDevice()};
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<bool> done{false};
    // The operation queued first waits for the later tick. The one behind it needs only the
    // earlier tick, yet must not overtake.
    const u64 late = scheduler.CurrentTick() + 1;
    scheduler.DeferPriorityOperationAt(late, [&] {
        std::scoped_lock lock{mutex};
        ran.push_back(1);
    });
    scheduler.DeferPriorityOperationAt(late - 1, [&] {
        std::scoped_lock lock{mutex};
        ran.push_back(2);
        done = true;
    });
    scheduler.Flush();
    Vulkan::SubmitInfo info{};
    info.AddWait(gate.Handle(), 1);
    scheduler.Flush(info);
    // The earlier tick is now complete, so only the queue order still holds the second operation
    // back.
    scheduler.Wait(late - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
    {
        std::scoped_lock lock{mutex};
        EXPECT_TRUE(ran.empty());
    }
    gate.Open();
    EXPECT_TRUE(Eventually(done));
    // The flag is set while the operation still holds the mutex, so taking it here also waits for
    // that operation to let go.
    std::scoped_lock lock{mutex};
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(SchedulerTest, DestructionDoesNotWaitForTicksNeverSubmitted) {
    bool ran = false;
    {
        Scheduler scheduler{*instance, false};
        // Tick 100 is never reached and the current tick is never submitted. The destructor must
        // drop both operations, since waiting for either would hang and running them would act on
        // work the GPU never did.
        scheduler.DeferPriorityOperationAt(100, [&ran] { ran = true; });
        scheduler.DeferOperation([&ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST_F(SchedulerTest, HostCopiesAndSignalsRunInRecordingOrder) {
    Scheduler scheduler{*instance, true};
    std::vector<int> order;
    scheduler.RecordHostCopy([&order] { order.push_back(1); });
    scheduler.SignalAfterHostCopies([&order] { order.push_back(2); });
    scheduler.RecordHostCopy([&order] { order.push_back(3); });
    // Covers the signal and the copy ahead of it; the copy recorded after the signal needs the
    // second wait. Only then may the vector be read here.
    scheduler.WaitDeferredSignals();
    scheduler.WaitHostCopies();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scheduler.HostCopiesDone(), 2u);
    EXPECT_EQ(scheduler.DeferredSignalsDone(), 1u);
}

TEST_F(SchedulerTest, DeferredSignalWaitCanBeSwitchedOff) {
    Scheduler scheduler{*instance, true};
    std::atomic<bool> release{false};
    std::atomic<bool> signalled{false};
    // A recorded closure that holds the recorder until the test lets it go.
    scheduler.Record([&release](vk::CommandBuffer) {
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    scheduler.SignalAfterHostCopies([&signalled] { signalled = true; });
    runtime_disabled_optimizations = Vulkan::HostMask::kNoDeferredSignalWait;
    // With the bit set this returns although the signal is still stuck behind the held closure. If
    // it did wait, the test would hang, as release is set further down on this same thread.
    scheduler.WaitDeferredSignals();
    EXPECT_FALSE(signalled.load());
    runtime_disabled_optimizations = 0;
    release = true;
    scheduler.WaitDeferredSignals();
    EXPECT_TRUE(signalled.load());
}

} // namespace
