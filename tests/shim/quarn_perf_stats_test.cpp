// The overlay's statistics line and its sampler thread.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shim/quarn_perf_stats.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace QuarnPerfStats {
namespace {

TEST(PerfStatsFormat, ItemsInTheirOrderWithTheirSeparator) {
    Sample plain;
    plain.fps = 59.6f;
    plain.frame_ms = 16.75f;
    Sample measured = plain;
    measured.upscaler = "FSR 3.1";
    measured.gpu_use = 50.0f;
    measured.cpu_use = 12.4f;
    measured.cpu_temp = 61.0f;
    measured.ram_gb = 3.25;
    measured.vram_gb = 1.5;
    Sample budget = measured;
    budget.gpu_temp = 61.0f;
    budget.vram_budget_gb = 8.0;
    struct Case {
        const Sample& sample;
        unsigned items;
        bool one_line;
        const char* text;
    };
    const Case cases[] = {
        {plain, 0, true, ""},
        {plain, kUpscaler, true, "Native"},
        {plain, kFps | kFrameTime, true, "60 FPS   16.8 ms"},
        {plain, kFps | kFrameTime, false, "60 FPS\n16.8 ms"},
        // Bits above 64 are not items.
        {plain, kFps | 128 | 256, true, "60 FPS"},
        // Straight from the sampler, no hardware figure is known.
        {plain, kGpu | kCpu | kRam | kVram, true, "GPU n/a   CPU n/a   RAM n/a   VRAM n/a"},
        {measured, kUpscaler | kGpu | kCpu | kRam | kVram, false,
         "FSR 3.1\nGPU 50%\nCPU 12% 61°C\nRAM 3.2 GB\nVRAM 1.5 GB"},
        {budget, kGpu | kVram, true, "GPU 50% 61°C   VRAM 1.5 / 8.0 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.sample, c.items, c.one_line), c.text) << c.items;
    }
}

TEST(PerfStatsFormat, AnOverlongItemIsCutTo159Characters) {
    Sample sample;
    sample.upscaler = std::string(300, 'u');
    EXPECT_EQ(Format(sample, kUpscaler | kFps, true), "0 FPS   " + std::string(159, 'u'));
}

// A clock the test moves, whose sleeps last until the test lets them end.
class StepClock final : public Clock {
public:
    u64 NowNs() const override {
        return now.load();
    }
    void Sleep(std::chrono::milliseconds, std::stop_token stop) override {
        std::unique_lock lock{mutex};
        const u64 mine = ++sleeps_begun;
        changed.notify_all();
        changed.wait(lock, stop, [&] { return released >= mine; });
    }
    void WaitForSleep(u64 count) {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return sleeps_begun >= count; });
    }
    void EndSleep() {
        {
            std::scoped_lock lock{mutex};
            ++released;
        }
        changed.notify_all();
    }

    std::atomic<u64> now{10'000'000'000};

private:
    std::mutex mutex;
    std::condition_variable_any changed;
    u64 sleeps_begun = 0;
    u64 released = 0;
};

// With pausing on, 2 s without a Start pause the sampler; the next Start wakes
// it and it samples at once, before any sleep. With pausing off it goes on.
TEST(PerfStatsSampler, PausesTwoSecondsAfterTheLastStartAndWakesAtTheNext) {
    for (const bool pausing : {true, false}) {
        StepClock clock;
        Sampler sampler{clock, pausing};
        sampler.Start("GPU A");
        clock.WaitForSleep(1);
        EXPECT_EQ(sampler.Samples().load(), 1u);
        EXPECT_EQ(sampler.Latest().gpu_name, "GPU A");
        EXPECT_EQ(sampler.Latest().gpu_use, -1.0f);

        clock.now += 2'000'000'000;
        clock.EndSleep();
        if (!pausing) {
            clock.WaitForSleep(2);
            EXPECT_EQ(sampler.Samples().load(), 2u);
            EXPECT_FALSE(sampler.Paused().load());
            continue;
        }
        sampler.Paused().wait(false);
        EXPECT_EQ(sampler.Samples().load(), 1u);

        sampler.Start("GPU B");
        clock.WaitForSleep(2);
        EXPECT_EQ(sampler.Samples().load(), 2u);
        EXPECT_EQ(sampler.Latest().gpu_name, "GPU B");
        EXPECT_FALSE(sampler.Paused().load());
    }
}

// The overlay asks from its thread while the sampler writes from its own.
TEST(PerfStatsSampler, StartAndLatestFromOtherThreads) {
    StepClock clock;
    Sampler sampler{clock, true};
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 3; ++caller) {
        callers.emplace_back([&sampler, &clock] {
            for (int i = 0; i < 200; ++i) {
                sampler.Start("GPU");
                EXPECT_TRUE(sampler.Latest().gpu_name.empty() ||
                            sampler.Latest().gpu_name == "GPU");
                clock.now += 50'000'000;
            }
        });
    }
    for (u64 sleep = 1; sleep <= 20; ++sleep) {
        clock.WaitForSleep(sleep);
        clock.EndSleep();
    }
    callers.clear();
    EXPECT_GE(sampler.Samples().load(), 20u);
}

// The process's sampler keeps a copy of the GPU's name, not the device it was
// read from: a device made anew by a repeated registration leaves it sound.
TEST(PerfStatsSampler, TheDeviceNameOutlivesTheDevice) {
    std::string name;
    {
        std::unique_ptr<Vulkan::Instance> instance = VulkanTest::MakeInstance();
        name = instance->GetProperties().deviceName.data();
        Start(*instance);
    }
    const Sampler& sampler = ProcessSampler();
    // The first sample, then one taken after the device has gone.
    for (u64 seen = sampler.Samples().load(); seen < 2; seen = sampler.Samples().load()) {
        sampler.Samples().wait(seen);
    }
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(Latest().gpu_name, name);
}

} // namespace
} // namespace QuarnPerfStats
