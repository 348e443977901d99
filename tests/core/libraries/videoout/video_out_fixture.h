#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/liverpool.h"

// The display library registered as start-up does, in front of a real command
// processor with no renderer attached and a presenter that counts its calls.
namespace VideoOutTest {

using namespace Libraries::VideoOut;
using Libraries::Kernel::OrbisKernelEqueue;
using Libraries::Kernel::OrbisKernelEvent;

class CountingPresenter final : public FramePresenter {
public:
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, VAddr) override {
        ++prepared;
        return nullptr;
    }
    // Blank flips; the present thread's own blank frames (while the port is closed) use the present scheduler.
    Vulkan::Frame* PrepareBlankFrame(bool on_present_scheduler) override {
        prepared_blank += on_present_scheduler ? 0 : 1;
        // The present thread's blank frame is presented next on the same
        // thread; it is no flip's present.
        own_blank_frame = on_present_scheduler;
        return nullptr;
    }
    Vulkan::Frame* PrepareLastFrame() override {
        return nullptr;
    }
    void Present(Vulkan::Frame*, bool, bool) override {
        if (std::exchange(own_blank_frame, false)) {
            ++presented_blank;
            return;
        }
        std::array<char, 16> name{};
        pthread_getname_np(pthread_self(), name.data(), name.size());
        {
            std::scoped_lock lock{thread_mutex};
            present_thread = name.data();
        }
        ++presented;
    }
    // The name of the thread of the last Present.
    std::string PresentThread() {
        std::scoped_lock lock{thread_mutex};
        return present_thread;
    }
    void RegisterVideoOutSurface(const BufferAttributeGroup&, VAddr) override {
        ++surfaces;
    }
    bool HdrSupported() const override {
        return false;
    }
    void SetHdrOutput(bool) override {}
    void SetGamma(float value) override {
        gamma = value;
    }
    s32 SlowFrameWaits() const override {
        return 0;
    }
    s32 SlowAcquireWaits() const override {
        return 0;
    }
    void WaitUntilRendered(Vulkan::Frame*, std::chrono::nanoseconds) override {
        ++waited_until_rendered;
    }

    std::atomic<u32> prepared{0};
    std::atomic<u32> prepared_blank{0};
    std::atomic<u32> presented{0};
    std::atomic<u32> presented_blank{0};
    std::atomic<u32> surfaces{0};
    std::atomic<u32> waited_until_rendered{0};
    std::atomic<float> gamma{0.0f};

private:
    std::mutex thread_mutex;
    std::string present_thread;
    static inline thread_local bool own_blank_frame = false;
};

// Holds the GPU command thread until released, so that flips stay pending.
class GpuGate {
public:
    void Close(AmdGpu::Liverpool& liverpool) {
        {
            std::scoped_lock lock{mutex};
            open = false;
        }
        liverpool.SendCommand([this] {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return open; });
        });
    }
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
};

class VideoOutFixture : public testing::Test {
protected:
    void SetUp() override {
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        Register();
        handle = sceVideoOutOpen(0, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
    }
    void TearDown() override {
        gate.Open();
        driver.reset();
        liverpool.reset();
    }

    // A fresh driver for this test, as a repeated registration makes it.
    void Register() {
        Services& services = GetServices();
        services = {};
        services.liverpool = liverpool.get();
        services.presenter = &presenter;
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
    }

    // Registers buffers at slots 0.. in a new attribute group.
    s32 RegisterDisplayBuffers(s32 count, s32 start = 0) {
        std::array<const void*, kMaxDisplayBuffers + 1> addresses{};
        for (s32 i = 0; i < std::min<s32>(count, addresses.size()); ++i) {
            addresses[i] = reinterpret_cast<const void*>(Host::AllocateGuest(0x1000));
        }
        return sceVideoOutRegisterBuffers(handle, start, addresses.data(), count, &attribute);
    }

    FlipStatus Status() const {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(handle, &status), Libraries::VideoOut::ORBIS_OK);
        return status;
    }

    bool WaitForFlips(u64 count) const {
        return LiverpoolTest::WaitFor([&] { return Status().count >= count; });
    }

    std::unique_ptr<AmdGpu::Liverpool> liverpool = std::make_unique<AmdGpu::Liverpool>();
    CountingPresenter presenter;
    GpuGate gate;
    s32 handle = 0;
    BufferAttribute attribute{PixelFormat::A8R8G8B8Srgb, 0, 0, 1280, 720, 1280, 0, 0, 0};
};

} // namespace VideoOutTest
