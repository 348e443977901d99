/*
 * Hold flushes the recorded work with a wait for value 1 of a timeline semaphore, which Open
 * signals from the CPU.
 */
#pragma once

#include <atomic>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace BufferCacheTest {

// Holds the GPU's work until the test opens it.
class Gate {
public:
    explicit Gate(const Vulkan::Instance& instance_) : instance{instance_}, semaphore{instance_} {}
    // Opens on scope exit too, so a test that returns early leaves no submission waiting.
    ~Gate() {
        Open();
    }
    void Hold(Vulkan::Scheduler& scheduler) {
        Vulkan::SubmitInfo info;
        info.AddWait(semaphore.Handle(), 1);
        scheduler.Flush(info);
    }
    void Open() {
        // Only the first call signals: a timeline value must increase, so signalling 1 twice would
        // be invalid.
        if (!opened.exchange(true)) {
            vk::SemaphoreSignalInfo signal;
            signal.setSemaphore(semaphore.Handle()).setValue(1);
            EXPECT_EQ(instance.GetDevice().signalSemaphore(signal), vk::Result::eSuccess);
        }
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Semaphore semaphore;
    std::atomic<bool> opened{false};
};

} // namespace BufferCacheTest
