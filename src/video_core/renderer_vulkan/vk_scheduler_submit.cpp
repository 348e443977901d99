/*
 * Takes a recorded command buffer to the graphics queue and manages everything that waits for the
 * GPU or for host copies afterwards. Flushes, and waits for a tick not yet submitted, go through
 * SubmitExecution, which claims a tick, closes the command buffer, submits it with the timeline as
 * the last signal, begins the next one and runs the operations that are due. Operations are stored
 * with a tick: ordinary ones run after a submission, priority ones on a thread that sleeps until
 * their tick completes. Host copies and deferred signals are tracked by pairs of counters, one for
 * work requested and one for work done.
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/quarn_stats.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_elapsed.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

namespace Vulkan {

namespace {

constexpr u64 kIdleLabelKey = 0xee9142ac4d6faa1fULL;
constexpr double kSlowSubmitMs = 8.0;
constexpr u32 kPendingRefreshPeriod = 32;

// The first caller wait waits for every command; the second only holds back
// colour output (a presentation image that is still being read).
constexpr std::array<vk::PipelineStageFlags, SubmitInfo::kMaxCallerWaits> kWaitStages{
    vk::PipelineStageFlagBits::eAllCommands,
    vk::PipelineStageFlagBits::eColorAttachmentOutput,
};


// Images registered at the last slow submission; read and written under
// the submit mutex.
u64 g_images_at_last_slow_submit = 0;

// Prints the growth of the image counter since the previous report, then moves the baseline. With
// 500 images at the last report and 620 now it prints 120; the first report counts from zero.
void ReportSlowSubmit(double ms, u32 waits, u32 signals) {
    const u64 images = QuarnStats::images_registered.load(std::memory_order_relaxed);
    std::printf("Slow submit: %.1f ms in the driver (%u wait semaphores, %u signal); %llu images "
                "registered since the last slow one\n",
                ms, waits, signals,
                static_cast<unsigned long long>(images - g_images_at_last_slow_submit));
    g_images_at_last_slow_submit = images;
}

} // namespace

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

// The caller's info is changed: on return it holds one more signal, the timeline, so it cannot be
// passed in again as it stands. The submit mutex stays held to the end, so the submit hook and the
// operations run by PopPendingOperations run under it too.
void Scheduler::SubmitExecution(SubmitInfo& info) {
    // Tried without blocking first, so an uncontended submission reads no clock. Only time spent
    // behind another thread is counted, and only for the draw scheduler.
    std::unique_lock lock{submit_mutex, std::try_to_lock};
    if (!lock.owns_lock()) {
        const u64 start = NowNs();
        lock.lock();
        if (is_draw_scheduler) {
            QuarnStats::submit_lock_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
        }
    }
    // Claiming moves NextTick() on at once. If it was 7, this submission signals 7 and an
    // operation deferred from here on, even by the hook, is stored with tick 8.
    const u64 submit_tick = master_semaphore.ClaimTick();
    if (submit_hook) {
        submit_hook(info);
    }
    // Vulkan does not allow a command buffer to be ended, or a general memory barrier to be
    // recorded, inside a dynamic rendering instance, so this comes before both.
    EndRendering();
    if (TimestampProfiler* const profiler = InstalledTimestampProfiler();
        profiler != nullptr && profiler->ProfiledScheduler() == this) {
        // The label and the timestamp are matched by the key, so both calls must use the same one.
        profiler->AddLabel(kIdleLabelKey, "(between submissions: GPU idle)");
        profiler->WriteTimestamp(kIdleLabelKey);
    }
    SyncRecording();
    // Has to come before the queue submission, so that the device cannot start on this command
    // buffer while host copies recorded for it are still running.
    WaitHostCopies();
    // A timeline signal alone does not make device writes visible to host reads; that takes a
    // barrier to the host stage. It is recorded last so that it covers all the writes before it.
    if (host_read_barrier) {
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        current_cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    }
    Check<"end command buffer">(current_cmdbuf.end());

    // The signal list has room for the timeline only when the caller kept
    // to its share; a fourth caller signal would be overwritten.
    ASSERT_MSG(info.num_signal_semas <= SubmitInfo::kMaxCallerSignals &&
                   info.num_wait_semas <= SubmitInfo::kMaxCallerWaits,
               "Submission with {} waits and {} signals", info.num_wait_semas,
               info.num_signal_semas);
    // Both arrays are written at the same index and the count rises only in the second statement.
    // With two caller signals the timeline goes to slot 2 and the count becomes 3.
    info.signal_semas[info.num_signal_semas] = master_semaphore.Handle();
    info.signal_ticks[info.num_signal_semas++] = submit_tick;
    QueueSubmit(info);

    // Refreshed here so that the pop below sees ticks that completed in the meantime. The new
    // command buffer is begun before the pop, so an operation that records commands finds an open
    // one.
    master_semaphore.Refresh();
    BeginCommandBuffer();
    PopPendingOperations();
}

// The semaphore and tick arrays are parallel, and Vulkan ignores the tick of a binary semaphore.
// kWaitStages has one entry for each possible caller wait, so the limit asserted in
// SubmitExecution also keeps this read in bounds.
void Scheduler::QueueSubmit(const SubmitInfo& info) {
    const vk::TimelineSemaphoreSubmitInfo timeline_info{
        .waitSemaphoreValueCount = info.num_wait_semas,
        .pWaitSemaphoreValues = info.wait_ticks.data(),
        .signalSemaphoreValueCount = info.num_signal_semas,
        .pSignalSemaphoreValues = info.signal_ticks.data(),
    };
    const vk::SubmitInfo submit_info{
        .pNext = &timeline_info,
        .waitSemaphoreCount = info.num_wait_semas,
        .pWaitSemaphores = info.wait_semas.data(),
        .pWaitDstStageMask = kWaitStages.data(),
        .commandBufferCount = 1,
        .pCommandBuffers = &current_cmdbuf,
        .signalSemaphoreCount = info.num_signal_semas,
        .pSignalSemaphores = info.signal_semas.data(),
    };
    const u64 start = NowNs();
    const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit_info, info.fence);
    const double ms = static_cast<double>(NowNs() - start) / 1e6;
    // Checked before the result is handled, so a slow call that also failed is still reported.
    if (ms > kSlowSubmitMs) {
        ReportSlowSubmit(ms, info.num_wait_semas, info.num_signal_semas);
    }
    HandleSubmitResult(result);
}

// The checkpoint and fault dumps come before the assertion, because nothing after it can be relied
// on to run.
void Scheduler::HandleSubmitResult(vk::Result result) const {
    if (result == vk::Result::eErrorDeviceLost) {
        ReportCheckpoints();
        DumpDeviceFault(instance);
        ASSERT_MSG(false, "Device lost during submit");
    }
    // Any other failure leaves the tick unsignalled for ever: every later
    // wait for it would hang, so the process ends here with the cause named.
    Check<"submit command buffer">(result);
}

void Scheduler::Finish(std::source_location location) {
    // Read before the flush, which moves NextTick() on. If it is 12, the flush signals 12 and
    // Wait(12) then sees 13, so it does not submit a second time.
    const u64 tick = master_semaphore.NextTick();
    const bool timed = WaitDiagnostics::Enabled();
    const u64 start = timed ? NowNs() : 0;
    Flush();
    Wait(tick, location, timed ? NowNs() - start : 0);
}

void Scheduler::Wait(u64 tick, std::source_location location, u64 extra_submit_ns) {
    const bool timed = WaitDiagnostics::Enabled();
    const u64 submit_start = timed ? NowNs() : 0;
    // A tick not below NextTick() has not been submitted, and waiting for it without a flush could
    // last for ever. One flush submits just the command buffer being recorded.
    if (tick >= master_semaphore.NextTick()) {
        Flush();
    }
    const u64 wait_start = NowNs();
    {
        // The inner scope ends the timer right after the semaphore wait, which keeps the flush
        // above out of tick_wait_ns.
        const ScopedNs timer{QuarnStats::tick_wait_ns};
        master_semaphore.Wait(tick);
    }
    if (timed) {
        const u64 wait_end = NowNs();
        const char* file = location.file_name();
        // A string_view must not be built from a null pointer, hence the test. The submit time is
        // the sum of the flush made by Finish and any flush made here.
        WaitDiagnostics::Get().Add(file != nullptr ? std::string_view{file} : std::string_view{},
                                   location.line(),
                                   extra_submit_ns + (wait_start - submit_start),
                                   wait_end - wait_start);
    }
}

void Scheduler::WaitSubmitted(std::source_location location) {
    // Ticks start at 1, so a next tick of 1 means nothing was submitted. With a next tick of 9
    // this waits for 8, and as 8 is below NextTick() the commands being recorded are not flushed.
    const u64 next = master_semaphore.NextTick();
    if (next < 2) {
        return;
    }
    Wait(next - 1, location);
}

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& operation) {
    std::scoped_lock lock{pending_mutex};
    // The tick is read under the mutex, so ticks in the queue never decrease from front to back.
    // PopPendingOperations relies on this when it looks only at the front.
    pending_ops.push_back({std::move(operation), master_semaphore.NextTick()});
    pending_op_count.fetch_add(1, std::memory_order_release);
}

void Scheduler::PopPendingOperations() {
    // Lets the common empty case return without taking the mutex.
    if (pending_op_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Held while the operations run. As an operation may call DeferOperation, which locks the same
    // mutex on the same thread, the mutex type has to allow recursion.
    std::scoped_lock lock{pending_mutex};
    if (!pending_ops.empty() && !master_semaphore.IsComplete(pending_ops.front().tick)) {
        // The counter query is a driver call; the oldest operation is
        // usually not due yet, so only every 32nd check asks the device.
        ++pending_refresh_counter;
        // Returning here loses nothing: the operations stay queued and a later pop runs them.
        if (pending_refresh_counter % kPendingRefreshPeriod != 0 &&
            !HostMask::IsSet(HostMask::kRefreshEveryPop)) {
            return;
        }
        master_semaphore.Refresh();
    }
    while (!pending_ops.empty() && master_semaphore.IsComplete(pending_ops.front().tick)) {
        // Taken out first: the operation may defer further operations.
        TimedOperation op = std::move(pending_ops.front());
        pending_ops.pop_front();
        op.operation();
        // Lowered only after the operation has run, so a count of zero means that all of them have
        // finished, not merely been taken out.
        pending_op_count.fetch_sub(1, std::memory_order_release);
    }
}

// The queue is served in order of arrival, not by tick, so an operation with an early tick still
// waits behind one queued before it with a later tick.
void Scheduler::DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void>&& operation) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back({std::move(operation), tick});
    }
    priority_cv.notify_one();
}

void Scheduler::PriorityThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        TimedOperation op;
        {
            std::unique_lock lock{priority_mutex};
            // This wait returns false only when stop is requested and the queue is empty. With
            // entries left it returns true, and the checks below end the thread.
            if (!priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); })) {
                return;
            }
            op = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // The mutex is already released here, so other threads can go on queueing during a long
        // GPU wait.
        if (!master_semaphore.Wait(op.tick, stop)) {
            return;
        }
        // The semaphore wait returns true for a completed tick even when stop was requested, so
        // without this check an operation could still run after the stop.
        if (stop.stop_requested()) {
            return;
        }
        op.operation();
    }
}

void Scheduler::WaitHostCopies() {
    if (host_copies_done.load(std::memory_order_acquire) <
        host_copies_recorded.load(std::memory_order_relaxed)) {
        QuarnStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        host_copy_wait_count.fetch_add(1, std::memory_order_release);
        const ScopedNs timer{QuarnStats::host_copies_wait_ns};
        // Kicked before sleeping, so that copies still sitting in the recording can run and raise
        // the counter waited for below.
        KickRecording(true);
        const u64 recorded = host_copies_recorded.load(std::memory_order_relaxed);
        for (u64 done = host_copies_done.load(std::memory_order_acquire); done < recorded;
             done = host_copies_done.load(std::memory_order_acquire)) {
            // Wakes on any change of the counter, so the loop compares again. With 5 recorded and
            // 3 done it may wake at 4 and sleep once more.
            host_copies_done.wait(done, std::memory_order_acquire);
        }
    }
    HostCopyPool* const pool = InstalledHostCopyPool();
    if (pool != nullptr && !pool->Idle()) {
        const ScopedNs timer{QuarnStats::copy_threads_wait_ns};
        pool->WaitAsync();
    }
}

void Scheduler::SignalAfterHostCopies(std::function<void()> function) {
    // Without a recorder in between, the function runs on the calling thread before this method
    // returns. Otherwise it travels through the recording, which places it behind the copies
    // recorded earlier, and then through the copy pool if one is installed.
    if (!has_recorder || direct_mode || HostMask::IsSet(HostMask::kDirectRecording)) {
        WaitHostCopies();
        function();
        return;
    }
    HostCopyPool* const pool = InstalledHostCopyPool();
    if (pool != nullptr) {
        pool->FlushBatch();
    }
    // Raised before the signal is recorded, so the done counter cannot overtake the requested one.
    deferred_signals_requested.fetch_add(1, std::memory_order_relaxed);
    // The callback may run on a copy-pool thread after the recorder moved
    // on, so it holds the done counter by shared ownership.
    struct alignas(16) DeferredSignal {
        std::function<void()> function;
        std::shared_ptr<std::atomic<u64>> done;

        void operator()(vk::CommandBuffer) {
            // Moves the members out, so each recorded signal can be invoked only once. The done
            // counter rises after the function has returned, and its release order lets a waiter
            // that sees the count also see the function's effects.
            auto callback = [function = std::move(function), done = std::move(done)] {
                function();
                done->fetch_add(1, std::memory_order_release);
                done->notify_all();
            };
            if (HostCopyPool* const copy_pool = InstalledHostCopyPool(); copy_pool != nullptr) {
                copy_pool->AfterCopies(std::move(callback));
            } else {
                callback();
            }
        }
    };
    Record(DeferredSignal{std::move(function), deferred_signals_done});
    KickRecording(true);
}

void Scheduler::WaitDeferredSignals() {
    // Taken once, so signals requested during the wait are not waited for.
    const u64 requested = deferred_signals_requested.load(std::memory_order_relaxed);
    if (deferred_signals_done->load(std::memory_order_acquire) >= requested) {
        return;
    }
    if (HostMask::IsSet(HostMask::kNoDeferredSignalWait)) {
        return;
    }
    const ScopedNs timer{QuarnStats::host_copies_wait_ns};
    KickRecording(true);
    // The copies queued so far end first; the signals behind them may still
    // be on their way to the pool and are waited for asleep.
    if (HostCopyPool* const pool = InstalledHostCopyPool(); pool != nullptr) {
        pool->WaitAsync();
    }
    for (u64 done = deferred_signals_done->load(std::memory_order_acquire); done < requested;
         done = deferred_signals_done->load(std::memory_order_acquire)) {
        deferred_signals_done->wait(done, std::memory_order_acquire);
    }
}

} // namespace Vulkan
