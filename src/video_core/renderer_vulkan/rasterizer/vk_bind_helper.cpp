/*
 * Passes one task at a time from a publishing thread to a dedicated thread, without a lock.
 * Publish fills two plain fields and raises a request counter; Run sees the new value, calls the
 * function and copies that value into a done counter, which Join waits for. The order of those
 * atomic steps is what makes the plain fields visible to the other side, so each Publish needs its
 * Join before the next one.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_bind_helper.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "common/thread.h"

namespace Vulkan {

namespace {
// Spinning this long after a task, the thread blocks until the next one.
constexpr std::chrono::microseconds kSpinBeforeBlocking{100};
// Reading the clock costs more than a pause, so the spin looks at it once per 256 pauses; the
// limit above is therefore overshot by up to that many pauses.
constexpr u32 kPausesPerClockRead = 256;
} // namespace

thread_local bool BindHelper::on_helper = false;

u64 CycleCount() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

BindHelper::BindHelper(bool start) {
    if (start) {
        thread = std::jthread([this](std::stop_token stop) { Run(stop); });
        enabled = true;
    }
}

// The stop request comes before the counter is raised, so the thread that wakes on the new value
// already finds the stop set and does not take it for a task.
BindHelper::~BindHelper() {
    if (!thread.joinable()) {
        return;
    }
    thread.request_stop();
    request.fetch_add(1);
    request.notify_one();
    thread.join();
}

void BindHelper::Publish(TaskFunction function, void* argument) {
    task_function = function;
    task_argument = argument;
    in_flight.store(true, std::memory_order_release);
    // Sequentially consistent, paired with the thread's store of `waiting`
    // before it blocks: either the thread sees the new request, or this
    // side sees it waiting and wakes it.
    request.fetch_add(1);
    if (waiting.load()) {
        request.notify_one();
    }
}

void BindHelper::Join() {
    if (!in_flight.load(std::memory_order_acquire)) {
        return;
    }
    // Only the publishing side raises the counter while a task is out, so a relaxed read gives the
    // value Publish left there.
    const u64 wanted = request.load(std::memory_order_relaxed);
    const u64 start = CycleCount();
    while (done.load(std::memory_order_acquire) != wanted) {
        SpinPause();
    }
    wait_cycles += CycleCount() - start;
    in_flight.store(false, std::memory_order_release);
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:TexBind");
    on_helper = true;
    u64 seen = 0;
    while (true) {
        if (stop.stop_requested()) {
            return;
        }
        auto spin_start = std::chrono::steady_clock::now();
        u32 pauses = 0;
        while (request.load(std::memory_order_acquire) == seen) {
            SpinPause();
            if (++pauses % kPausesPerClockRead != 0 ||
                std::chrono::steady_clock::now() - spin_start < kSpinBeforeBlocking) {
                continue;
            }
            waiting.exchange(true);
            // Returns at once if the counter has already moved past `seen`, so a request raised
            // just before this call is not slept through.
            request.wait(seen);
            waiting.store(false);
        }
        if (stop.stop_requested()) {
            return;
        }
        const u64 requested = request.load(std::memory_order_acquire);
        const u64 start = CycleCount();
        task_function(task_argument);
        task_cycles.fetch_add(CycleCount() - start, std::memory_order_relaxed);
        // Stored after the task returns, with release order, so that Join's acquire read also sees
        // what the task wrote.
        done.store(requested, std::memory_order_release);
        seen = requested;
    }
}

} // namespace Vulkan
