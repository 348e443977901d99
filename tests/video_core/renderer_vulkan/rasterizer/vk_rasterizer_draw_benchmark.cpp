// CPU cost per draw from PM4 packets to recorded Vulkan commands through the
// real command processor and rasterizer, against a plain Vulkan program that
// records the same draws on the same device, in one run; the ratios are the
// figures. The guest sets its state once and draws; the plain program binds
// the pipeline and sets the viewport and scissor once, then draws.
//
// Two sizes: a submission of 64 draws, timed until every draw is recorded
// and the command buffer submitted (the device's run is not timed), and a
// frame of 10,000 draws, timed until the device has run it.
//
// The draw pipe and the draw preparation are chosen when the rasterizer is
// made, from QUARN_DRAW_PIPE and QUARN_PREP_WORKERS; CTest runs this program
// once per variant with those set (pipe on, pipe off, preparation on).

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/benchmark_ratio.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/pipeline/placed_code.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;

using Clock = std::chrono::steady_clock;

constexpr u32 kTarget = 16;
constexpr u32 kSubmissionDraws = 64;
constexpr u32 kFrameDraws = 10'000;
constexpr u32 kEopHeaderControl = 0x514;

u32 F(float value) {
    return std::bit_cast<u32>(value);
}

// A linear 16x16 RGBA32F target with its viewport and scissors, the vertex
// and pixel programs, `draws` draws of three vertices and an end-of-pipe label write of 1.
Stream DrawStream(u64 target, u64 vs, u64 ps, u64 label, u32 draws) {
    Stream stream;
    const u32 whole = kTarget | kTarget << 16;
    const u32 no_offset = 1u << 31;
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTarget / 2.0f), F(kTarget / 2.0f), F(kTarget / 2.0f),
                 F(kTarget / 2.0f), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                 kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    PipelineCacheTest::AppendBuilt(
        stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    PipelineCacheTest::AppendBuilt(stream, 40,
                                   [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    for (u32 i = 0; i < draws; ++i) {
        PipelineCacheTest::AppendBuilt(
            stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    }
    stream.Packet(PM4ItOpcode::EventWriteEop,
                  {kEopHeaderControl, LiverpoolTest::Low(label),
                   LiverpoolTest::High(label) | 1u << 29, 1, 0});
    return stream;
}

// What the rasterizer's draws bound and rendered into, seen through the
// dispatcher during the warm-up, for the plain program to record against.
struct Seen {
    std::mutex mutex;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
};
Seen g_seen;
PFN_vkCmdBindPipeline g_bind_pipeline = nullptr;
PFN_vkCmdBeginRendering g_begin_rendering = nullptr;

VKAPI_ATTR void VKAPI_CALL SeeBind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                   VkPipeline pipeline) {
    if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        std::scoped_lock lock{g_seen.mutex};
        g_seen.pipeline = pipeline;
    }
    g_bind_pipeline(cmdbuf, point, pipeline);
}
VKAPI_ATTR void VKAPI_CALL SeeRendering(VkCommandBuffer cmdbuf, const VkRenderingInfo* info) {
    if (info->colorAttachmentCount != 0) {
        std::scoped_lock lock{g_seen.mutex};
        g_seen.view = info->pColorAttachments[0].imageView;
    }
    g_begin_rendering(cmdbuf, info);
}

class DrawBed {
public:
    DrawBed() {
        Host::MapGuestMemory();
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool.get());
        const u64 target = Host::AllocateGuest(kTarget * kTarget * 16, 0x10000);
        const u64 vs = PlaceProgram("pipeline_bench_vertex", 0xD5A1);
        const u64 ps = PlaceProgram("pipeline_bench_pixel", 0xD5A2);
        label = Host::AllocateGuest(8);
        submission = DrawStream(target, vs, ps, label, kSubmissionDraws).ToGuest();
        frame = DrawStream(target, vs, ps, label, kFrameDraws).ToGuest();

        // The warm-up makes the pipeline and the target; the dispatcher shows
        // which they are.
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_bind_pipeline = d.vkCmdBindPipeline;
        g_begin_rendering = d.vkCmdBeginRendering;
        d.vkCmdBindPipeline = SeeBind;
        d.vkCmdBeginRendering = SeeRendering;
        for (int i = 0; i < 3; ++i) {
            Submit(submission);
            WaitForGpu();
        }
        d.vkCmdBindPipeline = g_bind_pipeline;
        d.vkCmdBeginRendering = g_begin_rendering;
        MakePlainProgram();
    }
    ~DrawBed() {
        const vk::Device device = instance->GetDevice();
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
        rasterizer.reset();
        scheduler->Finish();
        liverpool.reset();
        runtime.reset();
        scheduler.reset();
        instance.reset();
    }

    bool Ready() const {
        return pipeline && view;
    }

    // The stream through the command processor, up to the last draw recorded
    // and the command buffer submitted; returns the seconds from the hand-over
    // to the submission, as the command thread saw the clock (waking this
    // thread again is not part of it: on two busy cores the device's own
    // threads run first). The label is written when the command processor
    // passes it, so it says nothing about the device. Every wait here sleeps
    // until the command thread notifies it: a polling wait would add its
    // period to the time.
    double Submit(std::span<const u32> stream) {
        const u64 accepted = liverpool->graphics_submissions_accepted.load() + 1;
        const auto start = Clock::now();
        liverpool->SubmitGfx(stream, {});
        auto& finished = liverpool->graphics_submissions_finished;
        for (u64 seen = finished.load(); seen < accepted; seen = finished.load()) {
            finished.wait(seen);
        }
        Clock::time_point submitted;
        liverpool->SendCommand<true>([this, &submitted] {
            rasterizer->Flush();
            submitted = Clock::now();
        });
        return std::chrono::duration<double>(submitted - start).count();
    }
    // Until the device has run what was submitted.
    void WaitForGpu() {
        liverpool->SendCommand<true>([this] { scheduler->Finish(); });
    }

    // The same draws by a plain program: begin rendering, bind the pipeline,
    // set the viewport and scissor, draw `draws` times; then submit. The
    // command thread is idle meanwhile, so the queue is this thread's.
    double SubmitPlain(u32 draws) {
        const auto start = Clock::now();
        const vk::Device device = instance->GetDevice();
        static_cast<void>(device.resetCommandPool(pool));
        static_cast<void>(cmdbuf.begin(
            {.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        const vk::RenderingAttachmentInfo color{
            .imageView = view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore};
        const vk::Rect2D area{{0, 0}, {kTarget, kTarget}};
        cmdbuf.beginRendering({.renderArea = area,
                               .layerCount = 1,
                               .colorAttachmentCount = 1,
                               .pColorAttachments = &color});
        const vk::Viewport viewport{0.0f, 0.0f, kTarget, kTarget, 0.0f, 1.0f};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(area);
        for (u32 i = 0; i < draws; ++i) {
            cmdbuf.draw(3, 1, 0, 0);
        }
        cmdbuf.endRendering();
        static_cast<void>(cmdbuf.end());
        static_cast<void>(device.resetFences(fence));
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
        static_cast<void>(instance->GetGraphicsQueue().submit(submit, fence));
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    void WaitForPlain() {
        static_cast<void>(instance->GetDevice().waitForFences(fence, true, UINT64_MAX));
    }

    std::span<const u32> submission;
    std::span<const u32> frame;

private:
    static u64 PlaceProgram(const char* name, u64 hash) {
        return ::PipelineCacheTest::PlaceCode(
            ::PipelineCacheTest::LoadCode(std::string{GCN_CODE_DIR} + "/" + name + ".bin"), hash);
    }

    void MakePlainProgram() {
        {
            std::scoped_lock lock{g_seen.mutex};
            pipeline = vk::Pipeline{g_seen.pipeline};
            view = vk::ImageView{g_seen.view};
        }
        const vk::Device device = instance->GetDevice();
        pool = device.createCommandPool({.queueFamilyIndex = instance->GetQueueFamilyIndex()})
                   .value;
        const vk::CommandBufferAllocateInfo allocate{
            .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1};
        static_cast<void>(device.allocateCommandBuffers(&allocate, &cmdbuf));
        fence = device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled}).value;
    }

    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    u64 label = 0;
    vk::Pipeline pipeline{};
    vk::ImageView view{};
    vk::CommandPool pool{};
    vk::CommandBuffer cmdbuf{};
    vk::Fence fence{};
};

// Made before the first run, taken down in main.
std::unique_ptr<DrawBed> bed;

void ThroughCommandProcessor(benchmark::State& state) {
    if (!bed->Ready()) {
        state.SkipWithError("the warm-up drew nothing");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(bed->Submit(bed->submission));
        bed->WaitForGpu();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSubmissionDraws);
}

void PlainVulkan(benchmark::State& state) {
    if (!bed->Ready()) {
        state.SkipWithError("the warm-up drew nothing");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(bed->SubmitPlain(kSubmissionDraws));
        bed->WaitForPlain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSubmissionDraws);
}

void FrameThroughCommandProcessor(benchmark::State& state) {
    if (!bed->Ready()) {
        state.SkipWithError("the warm-up drew nothing");
        return;
    }
    for (auto _ : state) {
        bed->Submit(bed->frame);
        bed->WaitForGpu();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameDraws);
}

void FramePlainVulkan(benchmark::State& state) {
    if (!bed->Ready()) {
        state.SkipWithError("the warm-up drew nothing");
        return;
    }
    for (auto _ : state) {
        bed->SubmitPlain(kFrameDraws);
        bed->WaitForPlain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameDraws);
}

BENCHMARK(ThroughCommandProcessor)->UseManualTime();
BENCHMARK(PlainVulkan)->UseManualTime();
BENCHMARK(FrameThroughCommandProcessor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FramePlainVulkan)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string Variant() {
    const char* workers = std::getenv("QUARN_PREP_WORKERS");
    return fmt::format("pipe {}, preparation workers {}",
                       Vulkan::Rasterizer::DrawPipeWanted() ? "on" : "off",
                       workers != nullptr ? workers : "unset");
}

} // namespace

int main(int argc, char** argv) {
    const std::string variant = " (" + Variant() + ")";
    BenchmarkRatio::RatioReporter reporter{
        "Per-draw cost through the command processor over plain Vulkan" + variant,
        "PlainVulkan/manual_time", "ThroughCommandProcessor/manual_time"};
    reporter.Compare(fmt::format("{}-draw frame through the command processor over plain Vulkan",
                                 kFrameDraws) +
                         variant,
                     "FramePlainVulkan/real_time", "FrameThroughCommandProcessor/real_time");
    bed = std::make_unique<DrawBed>();
    const int result = BenchmarkRatio::RunWithRatio(argc, argv, reporter);
    bed.reset();
    return result;
}
