#pragma once

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {

// A float as the bits a register or descriptor dword carries.
inline u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

// A V# of `records` 32-bit unsigned integer elements at `base`.
inline AmdGpu::Buffer BufferSharp(u64 base, u32 records, u32 stride = 0) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = base;
    sharp.stride = stride;
    sharp.num_records = records;
    sharp.data_format = 4;
    sharp.num_format = 4;
    return sharp;
}

// The same V# with its first component selecting X.
inline AmdGpu::Buffer SelectedBufferSharp(u64 base, u32 records, u32 stride) {
    AmdGpu::Buffer sharp = BufferSharp(base, records, stride);
    sharp.dst_sel_x = 4;
    return sharp;
}

// Changes the environment before the command processor's thread, which the
// fixture starts with its members, first reads it: setenv may move the
// environment under a reader.
struct RasterizerEnvironment {
    RasterizerEnvironment() {
        setenv("QUARN_STREAM_MB", "64", 0);
        VulkanTest::WatchValidation();
    }
};

// The rasterizer on the real command processor, runtime and draw scheduler.
class RasterizerTest : private RasterizerEnvironment, public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolFixture::SetUp();
        InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
    }
    void TearDown() override {
        rasterizer.reset();
        scheduler->Finish();
        LiverpoolFixture::TearDown();
        runtime.reset();
        scheduler.reset();
        instance.reset();
    }

    AmdGpu::Rasterizer* AttachedRasterizer() {
        AmdGpu::Rasterizer* attached = nullptr;
        liverpool->SendCommand<true>([&] { attached = liverpool->attached_rasterizer; });
        return attached;
    }

    // Appends what a driver builder writes into `size` dwords.
    template <typename Builder>
    static void Build(LiverpoolTest::Stream& stream, u32 size, Builder builder) {
        std::vector<u32> words(size);
        ASSERT_EQ(builder(words.data(), size), 0);
        stream.dwords.insert(stream.dwords.end(), words.begin(), words.end());
    }

    // A draw and a dispatch of a real compute program, which the command
    // processor offers for precompiling.
    static LiverpoolTest::Stream DrawAndDispatch(u64 program) {
        using namespace Libraries::GnmDriver;
        LiverpoolTest::Stream stream;
        Build(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
        const u32 regs[7] = {static_cast<u32>(program >> 8), 0, 1, 4u << 1, 1, 1, 1};
        Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, regs); });
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
        return stream;
    }

    using Rgba32f = std::array<float, 4>;

    // Lands what the GPU wrote of the range in guest memory as a faulting CPU
    // read of it does: a dispatch's output is not copied back at its fence,
    // the game's read fetches it through the fault entry point.
    void FetchAsGameRead(u64 address, u64 bytes) {
        EXPECT_TRUE(rasterizer->ReadMemory(address, bytes, false));
    }

    // Submits the stream with an end-of-pipe label behind it; a game thread
    // waits for the label to land and then runs `read`, as the game would
    // read guest memory. Returns once the command processor is idle.
    template <typename Read>
    void SubmitAndReadOnFence(LiverpoolTest::Stream stream, Read&& read) {
        const u64 label = GuestWords({0});
        stream.Packet(AmdGpu::PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        Submit(stream);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            read();
        }};
        game.join();
        WaitIdle();
    }

    // Copies `pixels` RGBA32F pixels of each guest target once the stream's
    // fence has landed.
    std::vector<std::vector<Rgba32f>> SubmitAndReadTargets(LiverpoolTest::Stream stream,
                                                           std::span<const u64> targets,
                                                           std::size_t pixels) {
        std::vector<std::vector<Rgba32f>> read(targets.size(), std::vector<Rgba32f>(pixels));
        SubmitAndReadOnFence(std::move(stream), [&] {
            for (std::size_t k = 0; k < targets.size(); ++k) {
                std::memcpy(read[k].data(), reinterpret_cast<const void*>(targets[k]),
                            pixels * sizeof(Rgba32f));
            }
        });
        return read;
    }
    std::vector<Rgba32f> SubmitAndReadTarget(LiverpoolTest::Stream stream, u64 target,
                                             std::size_t pixels) {
        return SubmitAndReadTargets(std::move(stream), std::span{&target, 1}, pixels)[0];
    }

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
};

} // namespace Vulkan
