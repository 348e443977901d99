/*
 * Runs the GPU command thread and the queues that feed it. Submitting threads wrap command buffers
 * into coroutine tasks, push them onto a queue and wake the thread, which resumes the front task
 * of each queue in turn until all are finished. Between turns it runs commands sent by other
 * threads, and when no work is left it polls for finished readbacks. wake_mutex guards the command
 * lists and every change of state that the thread sleeps on, while each queue's own mutex guards
 * its task list.
 */
#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "common/singleton.h"
#include "common/stop_cleanup.h"
#include "common/thread.h"
#include "common/thread_locals.h"
#include "core/platform.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace AmdGpu {

namespace {

using Clock = std::chrono::steady_clock;

// The command processor a finished readback wakes (QUARN_READBACK_WAKE). The
// lock is taken before the target's wake_mutex, never while holding it.
std::mutex g_readback_wake_mutex;
// Null unless ProcessLoop runs with the switch on. The loop clears it on its way out, so a
// callback that fires later finds no target instead of a destroyed object.
Liverpool* g_readback_wake_target = nullptr;

// False for an unset variable. A test for '1' therefore makes a switch that is off by default, and
// a negated test for '0' one that is on by default.
bool StartsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

bool CopyGpuBuffers() {
    return EmulatorSettingsImpl::Flag("QUARN_COPY_GPU_BUFFERS", false);
}

bool SubmitOrderLock() {
    static const bool on = !StartsWith("QUARN_SUBMIT_ORDER_LOCK", '0');
    return on;
}

bool SyncSubmit() {
    static const bool on = StartsWith("QUARN_SYNC_SUBMIT", '1');
    return on;
}

bool ReadbackWake() {
    static const bool on = StartsWith("QUARN_READBACK_WAKE", '1');
    return on;
}

bool WorkRetiredTest() {
    static const bool on = !StartsWith("QUARN_WORK_RETIRED", '0');
    return on;
}

// Number of the batch end at which EndBatch throws; unset or non-numeric text gives 0, which turns
// the test off.
long TestGpuThrow() {
    static const long batch = [] {
        const char* value = std::getenv("QUARN_TEST_GPU_THROW");
        return value != nullptr ? std::atol(value) : 0L;
    }();
    return batch;
}

// _Exit runs no atexit handlers or static destructors and need not flush stdio, so the flush and
// the stop cleanup are done by hand first.
[[noreturn]] void EndOnGpuThreadFault() {
    std::fflush(nullptr);
    Common::RunStopCleanup();
    std::_Exit(3);
}

} // namespace

alignas(16) std::array<u8, Liverpool::kConstantRamBytes> Liverpool::ConstantEngine::constants_heap{};

// Rethrows the exception in flight to get at its type and text. One that does not derive from
// std::exception leaves this handler and comes out of task.resume().
void Liverpool::Task::promise_type::unhandled_exception() {
    try {
        throw;
    } catch (const std::exception& exception) {
        UNREACHABLE_MSG("Unhandled exception: {}", exception.what());
    }
}

Liverpool::Liverpool() {
    compute_rings.Reserve(kComputeRingSlots);
    guest_markers_enabled = EmulatorSettingsImpl::Flag("QUARN_VK_MARKERS", false);
    // Started last, because the new thread uses the members at once.
    command_thread = std::jthread{[this](std::stop_token stop) { Process(stop); }};
}

// The stop request also ends the thread's waits, as they take the stop token. Frames of unfinished
// tasks are destroyed only after the join, since until then the thread may be inside one of them.
// No queue lock is taken, so submitting must have ended by now.
Liverpool::~Liverpool() {
    SetComputePrecompileHook({});
    command_thread.request_stop();
    if (command_thread.joinable()) {
        command_thread.join();
    }
    for (GpuQueue& queue : queues) {
        for (Task::Handle task : queue.tasks) {
            task.destroy();
        }
    }
}

bool Liverpool::WaitServicesFaults() {
    static const bool on = StartsWith("QUARN_WAIT_SERVICES_FAULTS", '1');
    return on;
}

// The task count drops to 0 as soon as the last task is popped, but idle_flag is set only after
// ProcessLoop has also drained the draw pipe and waited for deferred signals. With the switch at
// '0' the count alone decides.
bool Liverpool::IsGpuIdle() const {
    return pending_task_count.load() == 0 && (!WorkRetiredTest() || idle_flag.load());
}

// Everything slow, such as copying, scanning and building the prepared record, happens before the
// ordering lock is taken. Without the copy option the task is given the caller's own spans, so
// these must stay valid until it has finished.
void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    const auto now = Clock::now();
    g_last_gfx_submit_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    if (GfxWaitSubmitDoneMs() > 0) {
        std::scoped_lock lock{submit_done_records_mutex};
        submit_done_records.emplace_back(submit_done_gen.load(), now);
    }
    // Comes before the scan and the build so that they and the task all work on the same words.
    if (CopyGpuBuffers()) {
        std::tie(dcb, ccb) = CopyCmdBuffers(dcb, ccb);
    }
    ScanForPrecompile(0, dcb);

    DrawPreparation* preparation =
        attached_rasterizer != nullptr ? attached_rasterizer->Preparation() : nullptr;
    std::shared_ptr<Vulkan::PreparedSubmission> record;
    if (preparation != nullptr) {
        record = preparation->Build(dcb);
    }
    // The id, the prepared record and the queued task keep one order across
    // submitting threads: under the order lock, or else under the queue's.
    const auto make_task = [&] {
        u64 id = kNoSubmission;
        if (record) {
            id = next_submission_id++;
            preparation->Enqueue(id, std::move(record));
        }
        return ProcessGraphics(dcb, ccb, id).handle;
    };
    // The order lock spans both the task's creation and its push, while queue_mutex covers just
    // the push. The command thread, which needs queue_mutex to look at the front task, is then not
    // held up by the creation as it is in the other branch.
    if (SubmitOrderLock()) {
        std::scoped_lock lock{submission_order_mutex};
        const auto handle = make_task();
        std::scoped_lock queue_lock{queues[0].queue_mutex};
        queues[0].tasks.push_back(handle);
    } else {
        std::scoped_lock queue_lock{queues[0].queue_mutex};
        queues[0].tasks.push_back(make_task());
    }
    const u64 accepted = graphics_submissions_accepted.fetch_add(1);
    {
        // The count and the flag change under wake_mutex. Otherwise the command thread could test
        // its wait condition just before the change and miss the notification, or set idle_flag
        // after this submission has cleared it.
        std::scoped_lock lock{wake_mutex};
        pending_task_count.fetch_add(1);
        idle_flag.store(false);
    }
    wake_cv.notify_one();

    if (SyncSubmit()) {
        const auto deadline = Clock::now() + std::chrono::milliseconds{50};
        // `accepted` is the count before this submission: if 5 came earlier, the wait ends when 6
        // are finished. The deadline of 50 ms bounds it in case the task itself waits for
        // something this thread does later.
        while (graphics_submissions_finished.load() < accepted + 1 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
}

// Queues a task that is already built, on any of the queues.
void Liverpool::PushTask(u32 queue, Task task) {
    ASSERT(queue < kNumQueues);
    {
        std::scoped_lock lock{queues[queue].queue_mutex};
        queues[queue].tasks.push_back(task.handle);
    }
    {
        std::scoped_lock lock{wake_mutex};
        // ResumeQueues visits queues 0 up to this count, so a push to queue 3 raises it to at
        // least 4. The maximum keeps a push to a lower queue from hiding a higher one, and the
        // lock makes load and store one step.
        served_queue_count.store(std::max(served_queue_count.load(), queue + 1));
        pending_task_count.fetch_add(1);
        idle_flag.store(false);
    }
    wake_cv.notify_one();
}

// Ends the batch from the submitter's side. The command thread sees the pending flag once
// ResumeQueues has returned and then calls EndBatch.
void Liverpool::SubmitDone() {
    {
        std::scoped_lock lock{wake_mutex};
        submit_done_gen.fetch_add(1);
        // The next copied command buffers start at the front of the reserved space again.
        queues[0].dcb_copy_used.store(0);
        queues[0].ccb_copy_used.store(0);
        submit_done_pending.store(true);
    }
    wake_cv.notify_one();
}

// Must run before the first CopyCmdBuffers, which asserts that a copy fits the capacity and does
// not reserve any itself.
void Liverpool::ReserveCopyBufferSpace() {
    GpuQueue& queue = queues[0];
    std::scoped_lock lock{queue.queue_mutex};
    constexpr std::size_t kDwords = kCopyBufferBytes / sizeof(u32);
    if (queue.ccb_copy.capacity() < kDwords) {
        queue.ccb_copy.reserve(kDwords);
    }
    if (queue.dcb_copy.capacity() < kDwords) {
        queue.dcb_copy.reserve(kDwords);
    }
}

// Appends both buffers to the copies of queue 0 and returns spans into them. With 100 dwords used,
// a source of 50 lands at 100 to 149 and the used count becomes 150.
std::pair<std::span<const u32>, std::span<const u32>> Liverpool::CopyCmdBuffers(
    std::span<const u32> dcb, std::span<const u32> ccb) {
    GpuQueue& queue = queues[0];
    std::scoped_lock lock{queue.queue_mutex};
    const auto copy_into = [](std::vector<u32>& copy, std::atomic<u32>& used,
                              std::span<const u32> source, const char* message) {
        const u32 offset = used.load();
        // Staying within the capacity means that the resize below cannot reallocate, which would
        // leave the spans of earlier, still queued tasks dangling.
        ASSERT_MSG(source.size() <= copy.capacity() - offset, "{}", message);
        if (source.empty()) {
            return std::span<const u32>{};
        }
        const std::size_t end = offset + source.size();
        // The vector only grows: after SubmitDone resets the used count, its existing elements are
        // overwritten.
        if (copy.size() < end) {
            copy.resize(end);
        }
        std::copy(source.begin(), source.end(), copy.begin() + offset);
        used.store(static_cast<u32>(end));
        return std::span<const u32>{copy.data() + offset, source.size()};
    };
    const auto dcb_copy =
        copy_into(queue.dcb_copy, queue.dcb_copy_used, dcb, "dcb copy buffer out of reserved space");
    const auto ccb_copy =
        copy_into(queue.ccb_copy, queue.ccb_copy_used, ccb, "ccb copy buffer out of reserved space");
    return {dcb_copy, ccb_copy};
}

bool Liverpool::OnCommandThread() const {
    return command_thread_id.load() == Common::CurrentThreadId();
}

// pending_command_count covers both lists and pending_fault_command_count just the fault list, so
// whoever takes a fault command has to lower both.
void Liverpool::Enqueue(Common::UniqueFunction<void> command, bool fault) {
    {
        std::scoped_lock lock{wake_mutex};
        if (fault) {
            fault_commands.push_back(std::move(command));
            pending_fault_command_count.fetch_add(1);
        } else {
            commands.push_back(std::move(command));
        }
        pending_command_count.fetch_add(1);
    }
    wake_cv.notify_one();
}

// Returns once the command has run. `fault` puts it on the fault list, which ServiceQueuedCommands
// can serve early, but only when WaitServicesFaults is on; otherwise it queues behind the ordinary
// commands.
void Liverpool::SendAndWait(Common::UniqueFunction<void> command, bool fault) {
    // Waiting for the command thread on the command thread would never end.
    if (OnCommandThread()) {
        command();
        return;
    }
    // Shared with the command, because the waiter may see the store and return before notify_all
    // has run; a flag on its stack would be gone by then.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Enqueue(
        [command = std::move(command), done] {
            command();
            done->store(true);
            done->notify_all();
        },
        fault && WaitServicesFaults());
    // Yields up to 64 times first, as a short command may finish without the cost of a sleep. The
    // wait afterwards returns at once if the flag is already set.
    for (int spin = 0; spin < 64 && !done->load(); ++spin) {
        std::this_thread::yield();
    }
    done->wait(false);
}

// The raised depth makes ServiceQueuedCommands refuse while a command runs, so that no fault
// command starts in the middle of another command. The mutex is free during the call, so the
// command may enqueue more work.
void Liverpool::RunCommand(Common::UniqueFunction<void>& command) {
    {
        std::scoped_lock lock{wake_mutex};
        ++running_command_depth;
    }
    command();
    // Destroys the command's captures while the depth is still raised.
    command = {};
    std::scoped_lock lock{wake_mutex};
    --running_command_depth;
}

void Liverpool::ProcessCommands() {
    if (attached_rasterizer != nullptr && attached_rasterizer->ReadbacksInFlight() != 0) {
        static u64 calls = 0;
        // While readbacks are in flight, every 64th call polls them, provided the draw pipe has
        // nothing left to consume.
        if (++calls % 64 == 0 && !HasUnconsumedDrawPipeWork()) {
            attached_rasterizer->Readbacks().PollReadbacksNow();
        }
    }
    while (pending_command_count.load() != 0) {
        Common::UniqueFunction<void> command;
        {
            std::scoped_lock lock{wake_mutex};
            // Fault commands go ahead of ordinary ones; within each list the order is first in,
            // first out.
            if (!fault_commands.empty()) {
                command = std::move(fault_commands.front());
                fault_commands.pop_front();
                pending_fault_command_count.fetch_sub(1);
            } else if (!commands.empty()) {
                command = std::move(commands.front());
                commands.pop_front();
            } else {
                // A servicing thread took the last fault command meanwhile.
                continue;
            }
            pending_command_count.fetch_sub(1);
        }
        // Draws handed to the pipe earlier are drained before the command runs.
        if (attached_rasterizer != nullptr) {
            attached_rasterizer->DrainDrawPipe(0x101, 262, "ProcessCommands");
        }
        RunCommand(command);
    }
}

// Runs the waiting fault commands outside ProcessCommands. It does not drain the draw pipe as
// ProcessCommands does, so it refuses while the pipe holds unconsumed work. True means that the
// list was served, even if another thread had emptied it by then.
bool Liverpool::ServiceQueuedCommands() {
    if (!WaitServicesFaults() || pending_fault_command_count.load() == 0 ||
        HasUnconsumedDrawPipeWork()) {
        return false;
    }
    std::unique_lock lock{wake_mutex};
    if (running_command_depth != 0) {
        return false;
    }
    while (!fault_commands.empty()) {
        Common::UniqueFunction<void> command = std::move(fault_commands.front());
        fault_commands.pop_front();
        pending_fault_command_count.fetch_sub(1);
        pending_command_count.fetch_sub(1);
        ++running_command_depth;
        // Released for the call, since the command may itself take wake_mutex, for example through
        // Enqueue. The list is tested again after relocking.
        lock.unlock();
        command();
        command = {};
        lock.lock();
        --running_command_depth;
    }
    return true;
}

// False without a rasterizer or with the draw pipe off. Otherwise work is left while the read
// position is behind the write position.
bool Liverpool::HasUnconsumedDrawPipeWork() const {
    return attached_rasterizer != nullptr && attached_rasterizer->UseDrawPipe() &&
           attached_rasterizer->DrawPipeReadPosition() < attached_rasterizer->DrawPipeWritePosition();
}

// An exception that left the thread function would end in std::terminate, so standard ones are
// turned into a message and exit code 3. bad_alloc derives from std::exception and has to be
// caught first; its message is a fixed string that needs no formatting.
void Liverpool::Process(std::stop_token stop) {
    try {
        ProcessLoop(stop);
    } catch (const std::bad_alloc&) {
        std::fputs("Fault: out of memory on the GPU command thread (Windows refused an allocation; "
                   "close other programs or enlarge the page file)\n",
                   stderr);
        EndOnGpuThreadFault();
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "Fault: C++ exception on the GPU command thread: %s (%s)\n",
                     exception.what(), typeid(exception).name());
        EndOnGpuThreadFault();
    }
}

void Liverpool::ProcessLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:GpuCommandProcessor");
    // The thread works its guest faults inside its own fault handler.
    Common::PrepareThreadLocals();
    // Published before any work is served: OnCommandThread compares against this id, and
    // SendAndWait relies on it to avoid waiting for itself.
    command_thread_handle.store(pthread_self());
    command_thread_id.store(Common::CurrentThreadId());
    if (ReadbackWake()) {
        static std::once_flag printed;
        std::call_once(printed, [] {
            std::printf("GPU command thread: wakes when the GPU finishes a pending readback "
                        "(QUARN_READBACK_WAKE=1)\n");
        });
        std::scoped_lock lock{g_readback_wake_mutex};
        g_readback_wake_target = this;
    }

    while (!stop.stop_requested()) {
        const auto idle_start = Clock::now();
        std::unique_lock lock{wake_mutex};
        // Holds `lock` on entry and on return, so work that arrives afterwards cannot slip past
        // the wait below unnoticed.
        PollReadbacks(lock, stop);
        if (!stop.stop_requested()) {
            wake_cv.wait(lock, stop, [this] {
                return pending_command_count.load() != 0 || pending_task_count.load() != 0 ||
                       submit_done_pending.load();
            });
        }
        QuarnStats::gpu_idle_ns.fetch_add(static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - idle_start).count()));
        lock.unlock();
        if (stop.stop_requested()) {
            break;
        }

        // ResumeQueues adds one before it picks a queue, so each round starts with queue 0.
        serving_queue = -1;
        ResumeQueues(stop);
        if (submit_done_pending.load()) {
            EndBatch();
            submit_done_pending.store(false);
        }
        if (attached_rasterizer != nullptr) {
            attached_rasterizer->DrainDrawPipe(0x103, 515, "ProcessLoop");
            attached_rasterizer->Scheduler().WaitDeferredSignals();
        }
        {
            // The count is tested again under wake_mutex. A submission raises it and clears
            // idle_flag under the same lock, so this store cannot overwrite the clearing done by a
            // new one.
            std::scoped_lock idle_lock{wake_mutex};
            if (pending_task_count.load() == 0) {
                idle_flag.store(true);
            }
        }
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GpuIdle);
    }

    if (ReadbackWake()) {
        std::scoped_lock lock{g_readback_wake_mutex};
        g_readback_wake_target = nullptr;
    }
}

// Polls for as long as readbacks are the only thing left to do; a command, a task, a finished
// batch or a stop ends the loop. `lock` is released during the polling itself, so that other
// threads can submit meanwhile.
void Liverpool::PollReadbacks(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    static u64 last_armed_tick = 0;
    const auto idle = [this, &stop] {
        return attached_rasterizer != nullptr &&
               attached_rasterizer->Readbacks().ReadbacksInFlight() != 0 &&
               pending_command_count.load() == 0 && pending_task_count.load() == 0 &&
               !submit_done_pending.load() && !stop.stop_requested();
    };
    while (idle()) {
        lock.unlock();
        ReadbackCache& readbacks = attached_rasterizer->Readbacks();
        attached_rasterizer->DrainDrawPipe(0x101, 408, "ProcessLoop");
        // A readback that has not been submitted could not finish however long it is polled.
        if (readbacks.HasUnsubmittedReadback()) {
            attached_rasterizer->Flush();
        }
        readbacks.PollReadbacksNow();
        if (ReadbackWake()) {
            DrawScheduler& scheduler = attached_rasterizer->Scheduler();
            const std::optional<u64> tick = readbacks.OldestReadbackTick();
            // The callback is registered once per tick, remembered in last_armed_tick, and only
            // for ticks below the scheduler's current one.
            if (tick && *tick < scheduler.CurrentTick() && *tick != last_armed_tick) {
                last_armed_tick = *tick;
                scheduler.DeferPriorityOperationAt(*tick, [] {
                    std::scoped_lock wake_lock{g_readback_wake_mutex};
                    if (g_readback_wake_target == nullptr) {
                        return;
                    }
                    std::scoped_lock target_lock{g_readback_wake_target->wake_mutex};
                    g_readback_wake_target->readback_woken = true;
                    g_readback_wake_target->wake_cv.notify_all();
                });
            }
        }
        lock.lock();
        if (readbacks.ReadbacksInFlight() == 0) {
            continue;
        }
        // Without a wake the thread polls again after 1 ms at the latest.
        const auto deadline = Clock::now() + std::chrono::milliseconds{1};
        const auto work_arrived = [this] {
            return pending_command_count.load() != 0 || pending_task_count.load() != 0 ||
                   submit_done_pending.load();
        };
        if (!ReadbackWake()) {
            wake_cv.wait_until(lock, stop, deadline, work_arrived);
            continue;
        }
        // `lock` holds wake_mutex, which guards the woken flag: the wake of a
        // finished readback ends the wait at once.
        wake_cv.wait_until(lock, stop, deadline, [&] { return readback_woken || work_arrived(); });
        // Cleared under the lock after the wait. A wake that came before the wait began is not
        // lost, because the flag makes the wait return at once.
        readback_woken = false;
    }
}

// Serves the queues round robin, one resume of the front task per turn, until neither tasks nor
// commands are pending. A task that has to wait suspends itself, which lets the other queues go
// on.
void Liverpool::ResumeQueues(std::stop_token stop) {
    // Turns in a row whose task finished no packet: every task waits (for
    // memory, a counter or a semaphore that another thread or the GPU
    // changes). After a short spin the thread sleeps between turns, longer
    // each time up to a millisecond, and wakes at once for new work.
    constexpr u32 kSpinTurns = 64;
    constexpr auto kFirstNap = std::chrono::microseconds{20};
    constexpr auto kLongestNap = std::chrono::microseconds{1000};
    u32 waiting_turns = 0;
    auto nap = kFirstNap;
    while ((pending_task_count.load() != 0 || pending_command_count.load() != 0) &&
           !stop.stop_requested()) {
        ProcessCommands();
        serving_queue = (serving_queue + 1) % static_cast<int>(served_queue_count.load());
        GpuQueue& queue = queues[serving_queue];
        Task::Handle task;
        {
            std::scoped_lock lock{queue.queue_mutex};
            if (queue.tasks.empty()) {
                continue;
            }
            // The task stays at the front while it runs, so later tasks of the same queue cannot
            // overtake it. The queue lock is already released when it is resumed, so submitters
            // can push meanwhile.
            task = queue.tasks.front();
        }
        const u64 packets_before = packets_done;
        task.resume();
        if (!task.done()) {
            if (packets_done != packets_before) {
                waiting_turns = 0;
                // Any finished packet restarts the backoff. Without one, the 64th waiting turn
                // sleeps 20 us and the following ones 40, 80, 160, 320, 640 and then 1000 us each.
                nap = kFirstNap;
            } else if (++waiting_turns >= kSpinTurns) {
                std::unique_lock lock{wake_mutex};
                // Taken under the lock, so a task pushed after this point changes the count and
                // ends the nap early.
                const u32 tasks = pending_task_count.load();
                wake_cv.wait_for(lock, stop, nap, [this, tasks] {
                    return pending_command_count.load() != 0 ||
                           pending_task_count.load() != tasks;
                });
                nap = std::min(nap * 2, kLongestNap);
            }
            continue;
        }
        waiting_turns = 0;
        nap = kFirstNap;
        task.destroy();
        // Just queue 0 counts as graphics; SubmitGfx compares this number with its own accepted
        // count.
        if (serving_queue == 0) {
            graphics_submissions_finished.fetch_add(1);
            // For threads that sleep until a submission of theirs is done.
            graphics_submissions_finished.notify_all();
        }
        std::scoped_lock lock{queue.queue_mutex};
        queue.tasks.pop_front();
        // queue_mutex is held while wake_mutex is taken. Code that holds wake_mutex must therefore
        // not ask for a queue's mutex, or the two threads could deadlock.
        std::scoped_lock wake_lock{wake_mutex};
        pending_task_count.fetch_sub(1);
        wake_cv.notify_all();
    }
}

// Closes a batch on the command thread by telling the rasterizer and then flushing it. Does
// nothing until a rasterizer is attached.
void Liverpool::EndBatch() {
    if (attached_rasterizer == nullptr) {
        return;
    }
    if (const long throw_at = TestGpuThrow(); throw_at > 0) {
        static long batch_ends = 0;
        // Equality makes the test fire at one batch end only: with a value of 3, the third call
        // throws, and Process turns the exception into its fault message and exit.
        if (++batch_ends == throw_at) {
            throw std::runtime_error("test exception (QUARN_TEST_GPU_THROW)");
        }
    }
    attached_rasterizer->OnSubmit();
    attached_rasterizer->Flush();
}

} // namespace AmdGpu
