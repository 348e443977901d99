/*
 * Implements a scheduler's GPU timeline on a Vulkan timeline semaphore. Completion is tested
 * against a cached tick first; Refresh raises that cache from the device counter, and the waits
 * block on the device only when the cache falls short. Long waits are cut into slices so that a
 * stalled GPU can be reported and a stop request noticed. A lost device leads to diagnostic dumps
 * before the assertion ends the wait.
 */
#include "video_core/renderer_vulkan/vk_semaphore.h"

#include <cstdio>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr u64 kSecondNs = 1'000'000'000;
// How often a stoppable wait looks at its stop token; a signalled tick still
// wakes it at once.
constexpr u64 kStoppableSliceNs = 10'000'000;

// The first second of a wait and every tenth are reported.
bool IsReportedSecond(u32 seconds) {
    return seconds == 1 || seconds % 10 == 0;
}

} // namespace

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // The counter starts at 0 and the first claimed tick is 1, so tick 0 counts as complete from
    // the start.
    vk::SemaphoreTypeCreateInfo type_info{
        .semaphoreType = vk::SemaphoreType::eTimeline,
        .initialValue = 0,
    };
    const vk::SemaphoreCreateInfo create_info{.pNext = &type_info};
    auto [result, semaphore] = instance.GetDevice().createSemaphoreUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
    handle = std::move(semaphore);
    SetObjectName(instance.GetDevice(), *handle, "MasterSemaphore");
}

Semaphore::~Semaphore() = default;

void Semaphore::Refresh() {
    while (true) {
        u64 expected = known_complete_tick.load(std::memory_order_acquire);
        u64 counter = 0;
        const vk::Result result = static_cast<vk::Result>(
            vk::detail::defaultDispatchLoaderDynamic.vkGetSemaphoreCounterValue(
                static_cast<VkDevice>(instance.GetDevice()), static_cast<VkSemaphore>(*handle),
                &counter));
        DumpIfLost(result);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   vk::to_string(result));
        if (counter < expected) {
            return;
        }
        // Fails when another thread changed the cached tick in between, and the loop then reads
        // both values again. If the cache went from 5 to 6 while this thread read 7, the second
        // round raises it from 6, so the cache never moves backwards.
        if (known_complete_tick.compare_exchange_strong(expected, counter,
                                                        std::memory_order_acq_rel)) {
            return;
        }
    }
}

// A time-out comes back as an ordinary result, so callers have to tell eSuccess, eTimeout and real
// errors apart.
vk::Result Semaphore::WaitOnDevice(u64 tick, u64 timeout_ns) const {
    const vk::Semaphore semaphore = *handle;
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &semaphore,
        .pValues = &tick,
    };
    return instance.GetDevice().waitSemaphores(wait_info, timeout_ns);
}

void Semaphore::DumpIfLost(vk::Result result) const {
    if (result == vk::Result::eErrorDeviceLost) {
        DumpGpuCheckpoints(instance);
        DumpDeviceFault(instance);
    }
}

void Semaphore::ReportSlowWait(u32 seconds, u64 tick) {
    if (!IsReportedSecond(seconds)) {
        return;
    }
    DumpGpuCheckpoints(instance);
    // Brings the cached tick up to date so that the printed completed value is current.
    Refresh();
    std::fprintf(stderr, "GPU wait: %u seconds, target=%llu completed=%llu submitted-next=%llu\n",
                 seconds, static_cast<unsigned long long>(tick),
                 static_cast<unsigned long long>(KnownTick()),
                 static_cast<unsigned long long>(NextTick()));
}

bool Semaphore::WaitFor(u64 tick, u64 timeout_ns) {
    if (IsComplete(tick)) {
        return true;
    }
    // False covers a device error as well as a time-out; unlike Wait, this neither dumps nor
    // asserts.
    if (WaitOnDevice(tick, timeout_ns) != vk::Result::eSuccess) {
        return false;
    }
    Refresh();
    return true;
}

void Semaphore::Wait(u64 tick) {
    if (IsComplete(tick)) {
        return;
    }
    Refresh();
    if (IsComplete(tick)) {
        return;
    }
    // Each round is one slice of a second, so the counter doubles as the elapsed time in the
    // report.
    for (u32 seconds = 1;; ++seconds) {
        const vk::Result result = WaitOnDevice(tick, kSecondNs);
        if (result == vk::Result::eSuccess) {
            Refresh();
            return;
        }
        if (result != vk::Result::eTimeout) {
            DumpIfLost(result);
            ASSERT_MSG(false, "GPU semaphore wait failed: {}", vk::to_string(result));
        }
        ReportSlowWait(seconds, tick);
    }
}

bool Semaphore::Wait(u64 tick, std::stop_token stop) {
    if (IsComplete(tick)) {
        return true;
    }
    Refresh();
    u64 waited_ns = 0;
    u32 seconds = 0;
    // Completion is tested before the stop token, so a completed tick gives true even after a stop
    // request. A request made during a device wait is noticed when the 10 ms slice ends.
    while (!IsComplete(tick)) {
        if (stop.stop_requested()) {
            return false;
        }
        const vk::Result result = WaitOnDevice(tick, kStoppableSliceNs);
        if (result == vk::Result::eSuccess) {
            Refresh();
            return true;
        }
        if (result != vk::Result::eTimeout) {
            DumpIfLost(result);
            ASSERT_MSG(false, "GPU semaphore wait failed: {}", vk::to_string(result));
        }
        // A hundred slices of 10,000,000 ns add up to one second, which triggers one call of the
        // report.
        waited_ns += kStoppableSliceNs;
        if (waited_ns >= kSecondNs) {
            waited_ns -= kSecondNs;
            ReportSlowWait(++seconds, tick);
        }
    }
    return true;
}

} // namespace Vulkan
