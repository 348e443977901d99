// The rasterizer's diagnostics that print or count only with their switches
// on. The switches are read once per process: each case is a process of its
// own that sets several of them before its rasterizer is made, runs the
// guest's work through the real command processor and checks each switch's
// effect.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/fifo_guard.h"
#include "common/temp_folder.h"
#include "common/quarn_stats.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "srt_test_support.h"
#include "three_buffer_dispatch.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_aim_focus.h"
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dma_sync.h"
#include "video_core/renderer_vulkan/rasterizer/vk_effect_dispatches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace DiagnosticsSwitches {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using namespace ThreeBufferDispatch;

// One of the game's two cloth-solver compute shaders.
constexpr u64 kClothSolver = 0x809864D3;

// Reads the dword at the 64-bit address in s[8:9] straight from memory and
// stores it into dword 0 of dst (V# in s[0:3]).
const char* const kDirectReader = R"(
v_mov_b32 v0, s8
v_mov_b32 v1, s9
buffer_load_dword v2, v[0:1], s[4:7], 0 addr64
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0
buffer_store_dword v2, v3, s[0:3], 0 offen
s_endpgm
)";

class RasterizerDiagnosticsTest : public RasterizerTest {
protected:
    void SetUp() override {}
    void Start() {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

// A FIFO at the readback trigger path is no trigger: the submission's end
// neither waits for a writer nor reads from it; it says so, and the FIFO stays.
TEST_F(RasterizerDiagnosticsTest, AFifoAtTheReadbackTriggerHoldsUpNoSubmission) {
    const std::filesystem::path readback =
        std::filesystem::path{testing::TempDir()} / fmt::format("readback-fifo-{}", getpid());
    std::filesystem::remove(readback);
    ASSERT_EQ(::mkfifo(readback.c_str(), 0600), 0);
    setenv("QUARN_READBACK_TRIGGER", readback.c_str(), 1);
    Start();
    using namespace SrtTest;

    const u64 out = Host::AllocateGuest(0x1000, 0x10000);
    testing::internal::CaptureStdout();
    bool ended = false;
    EXPECT_TRUE(::Test::EndsWithoutAWriter(readback, [&] {
        const u64 label = GuestWords({0});
        Stream stream = Dispatch(PlaceShader(kAddTwoSources, 0x5A7E),
                                 {BufferSharp(out, 256), BufferSharp(out + 256, 256),
                                  BufferSharp(out + 512, 256)});
        Fence(stream, label);
        Submit(stream);
        const bool fenced =
            LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; });
        liverpool->SubmitDone();
        ended = fenced && LiverpoolTest::WaitFor(
                              [&] { return !liverpool->submit_done_pending.load(); });
        WaitIdle();
    }));
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_NE(printed.find("GPU readback: ignoring the trigger " + readback.string() +
                           ": is a FIFO, not a regular file\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(std::filesystem::status(readback).type(), std::filesystem::file_type::fifo);
    std::filesystem::remove(readback);
}

// A dispatch of the cloth solver with a NaN in one input: the input check,
// the shader's buffer trace, the constant dump and the bounds report print
// their lines; the trace knows the solver wrote its output; the dispatch
// statistics time the recording's phases. A capped barrier tracker flushes
// before a dispatch finds it fuller than the cap; a constant ring goes
// without its stall fix and its retirement throttle; indexed draws from the dumped index buffer print
// their mesh lines.
TEST_F(RasterizerDiagnosticsTest, DispatchAndDrawDiagnosticsFollowTheirSwitches) {
    setenv("QUARN_CLOTH_CHECK", "1", 1);
    setenv("QUARN_CLOTH_TRACE", "1", 1);
    setenv("QUARN_CLOTH_BOUNDS", "", 1);
    setenv("QUARN_TRACE_PS", "1c957b01,809864d3", 1);
    setenv("QUARN_DUMP_CS_CONST", "809864d3", 1);
    setenv("QUARN_DISPATCH_STATS", "", 1);
    setenv("QUARN_TRACKER_CAP", "1", 1);
    setenv("QUARN_RING_STALL_FIX", "0", 1);
    setenv("QUARN_RING_RETIRE_THROTTLE", "0", 1);
    // The statistics are of dispatches recorded directly, not posted to the
    // draw pipe.
    setenv("QUARN_DRAW_PIPE", "0", 1);
    // The dumped draws' index buffer, placed before the switch is read.
    const u64 indices = Host::AllocateGuest(0x1000, 0x1000);
    setenv("QUARN_MESH_DUMP", fmt::format("{:x}", indices).c_str(), 1);
    setenv("QUARN_MESH_DUMP_ALL", "", 1);
    Start();

    constexpr u32 kInputWords = 256;
    const u64 dst = Host::AllocateGuest(0x1000, 0x10000);
    const u64 a = Host::AllocateGuest(0x1000, 0x10000);
    const u64 b = Host::AllocateGuest(0x1000, 0x10000);
    for (u32 i = 0; i < kInputWords; ++i) {
        Store(a, i, i);
        Store(b, i, 1000 + i);
    }
    Store(a, 0, std::bit_cast<u32>(1.5f));
    Store(a, 1, std::bit_cast<u32>(2.5f));
    Store(a, 2, 0x7FC00000);
    for (const u32 index : {160u, 163u, 164u, 165u}) {
        Store(b, index, index + 5);
    }
    // Sizes in bytes: the V#s have no stride.
    const std::array<AmdGpu::Buffer, 3> sharps{BufferSharp(dst, kThreads * 4),
                                               BufferSharp(a, kInputWords * 4),
                                               BufferSharp(b, kInputWords * 4)};
    const u64 cs = PlaceShader(kAddTwoSources, kClothSolver);

    testing::internal::CaptureStdout();
    std::vector<u32> written(kThreads);
    SubmitAndReadOnFence(Dispatch(cs, sharps), [&] {
        FetchAsGameRead(dst, kThreads * 4);
        std::memcpy(written.data(), reinterpret_cast<const void*>(dst), kThreads * 4);
    });
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_EQ(written[5], 5u + 1005u) << "the solver's dispatch ran";

    // The read-only inputs are the stage's buffers 0 (a) and 1 (b), the
    // output its buffer 2; a copy in the constant ring is marked as such.
    const std::string ring = "( \\(ring\\))?";
    const std::vector<std::string> checked = LinesStartingWith(printed, "Cloth check:");
    ASSERT_EQ(checked.size(), 1u) << printed;
    EXPECT_TRUE(std::regex_match(
        checked[0], std::regex{fmt::format("Cloth check: frame 0 shader 809864d3 slot 0{} at {:#x} "
                                           "size 1024: 1 bad floats, first at \\+8 = nan "
                                           "\\(7fc00000\\)",
                                           ring, a)}))
        << checked[0];

    const std::vector<std::string> traced = LinesStartingWith(printed, "PS trace buffer:");
    ASSERT_EQ(traced.size(), 3u) << printed;
    EXPECT_TRUE(std::regex_match(
        traced[0], std::regex{fmt::format("PS trace buffer: shader 809864d3 slot 0 at {:#x} size "
                                          "1024{}: 1.5 2.5 nan 4e-45 .*",
                                          a, ring)}))
        << traced[0];
    EXPECT_TRUE(traced[2].starts_with(
        fmt::format("PS trace buffer: shader 809864d3 slot 2 at {:#x} size 256", dst)))
        << traced[2];

    // Only read-only buffers are dumped, their first 128 bytes.
    const std::vector<std::string> dumped = LinesStartingWith(printed, "CS const 809864d3 t=");
    ASSERT_EQ(dumped.size(), 2u) << printed;
    EXPECT_NE(dumped[0].find(fmt::format(" buf 0 @{:#x} size 1024: 1.5 2.5 nan 4.2039e-45 ", a)),
              std::string::npos)
        << dumped[0];
    EXPECT_NE(dumped[1].find(fmt::format(" buf 1 @{:#x} size 1024: ", b)), std::string::npos)
        << dumped[1];

    // Buffer 1's dwords 160 and 163 to 165, buffer 2's as the guest held them
    // before the dispatch; the stage has no buffers 10 and 18 to count in.
    EXPECT_EQ(LinesStartingWith(printed, "Cloth bounds"),
              std::vector<std::string>{"Cloth bounds (dispatch) cs 809864d3: cb1[160]=165 "
                                       "[163]=168 [164]=169 [165]=170 cb2[0]=0 [3]=0 [22]=0; "
                                       "counts #10 4294967295 #18 4294967295"})
        << printed;

    // The trace took the solver's output as its newest: a read of it now is
    // of age 0.
    EXPECT_TRUE(ClothTrace(0x12345678, 0, dst + 16, 16, false, false));

    // The statistics turned on the phase timing of the dispatch recording.
    EXPECT_EQ(g_dispatch_phases.load(), 1u);
    EXPECT_GT(g_dispatch_phase_ns[0].load() + g_dispatch_phase_ns[2].load(), 0u);
    EXPECT_GT(g_bind_phase_ns[5].load(), 0u);


    // Dispatches over buffers of their own, no hazard between them: alone, a
    // dispatch records the barrier commands its uploads ask for; two in one
    // submission record twice as many, and with the tracker's cap at one
    // range more, since the second flushes what the first left tracked.
    const u64 adder = PlaceShader(kAddTwoSources, 0x5A7E);
    const auto fresh_dispatch = [&] {
        const u64 fresh = Host::AllocateGuest(0x1000, 0x10000);
        return Dispatch(adder, {BufferSharp(fresh, 256), BufferSharp(fresh + 256, 256),
                                BufferSharp(fresh + 512, 256)});
    };
    const u64 before_one = runtime->BarrierCommandCount();
    SubmitAndReadOnFence(fresh_dispatch(), [] {});
    const u64 one = runtime->BarrierCommandCount() - before_one;
    Stream two = fresh_dispatch();
    two.Append(fresh_dispatch());
    const u64 before_two = runtime->BarrierCommandCount();
    SubmitAndReadOnFence(std::move(two), [] {});
    EXPECT_GT(runtime->BarrierCommandCount() - before_two, 2 * one);

    // Two indexed draws of one vertex shader from the dumped index buffer:
    // with every draw dumped, both print their line (one vertex shader is
    // otherwise dumped once in 10 s).
    const std::array<u16, 6> six{0, 1, 2, 3, 4, 5};
    std::memcpy(reinterpret_cast<void*>(indices), six.data(), sizeof(six));
    const u64 vertex_shader = PlaceShader(PipelineCacheTest::kCoveringVertexShader, 0x5A70);
    const u64 pixel_shader = PlaceShader(PipelineCacheTest::kPixelShader, 0x5A71);
    const auto indexed_draws = [&](u64 index_buffer) {
        Stream draws = PipelineCacheTest::DrawStream(vertex_shader, pixel_shader, AmdGpu::Image{});
        // Its closing automatic draw gives way to the indexed ones.
        draws.dwords.resize(draws.dwords.size() - 7);
        for (u32 k = 0; k < 2; ++k) {
            AppendBuilt(draws, 10, [&](u32* b, u32 n) {
                return sceGnmDrawIndex(b, n, 6, index_buffer, 0, 0);
            });
        }
        return draws;
    };
    // "Every draw" means those of a two-second window opened by the first
    // dumped one: the same draws from another index buffer first make their
    // pipeline and targets, which on a loaded machine can take longer than
    // the window, so that the dumped pair is recorded close together.
    const u64 other_indices = Host::AllocateGuest(0x1000, 0x1000);
    std::memcpy(reinterpret_cast<void*>(other_indices), six.data(), sizeof(six));
    SubmitAndReadOnFence(indexed_draws(other_indices), [] {});
    testing::internal::CaptureStdout();
    SubmitAndReadOnFence(indexed_draws(indices), [] {});
    const std::string meshes = ::Test::CapturedStdout();
    EXPECT_EQ(LinesStartingWith(meshes, fmt::format("Mesh dump: ib {:#x} vs 00005a70 ps 00005a71 "
                                                    "user data 00000000 ",
                                                    indices))
                  .size(),
              2u)
        << meshes;

    // A constant ring: a position that stopped moving is not stamped after a
    // submission (the stall fix off).
    ConstantRing constants{*instance, *scheduler};
    const u64 stalls = QuarnStats::ring_stall_publishes.load();
    constants.Stamp(0x100);
    scheduler->Flush();
    constants.Stamp(0x100);
    constants.Stamp(0x100);
    EXPECT_EQ(constants.stamp_count.load(), 0u);
    EXPECT_EQ(QuarnStats::ring_stall_publishes.load(), stalls);
    // A retirement asks the GPU's timeline even when the tick it already
    // knows covers the oldest stamp (the retirement throttle off).
    scheduler->Flush();
    constants.Stamp(0x300);
    scheduler->Finish();
    ASSERT_EQ(constants.stamp_count.load(), 1u);
    const u64 queries = QuarnStats::ring_queries.load();
    constants.Retire();
    EXPECT_EQ(QuarnStats::ring_queries.load() - queries, 1u);
    EXPECT_EQ(constants.retire_index.load(), 1u);
}

// What the submissions' ends and the camera report with their switches:
// the readback trigger file's range is copied to guest memory at the first
// submission's end; a table a submission changes after its walk, with the check's lines
// limited to none, is counted in the summary but not described; a dispatch
// of an effect shader with the effect log off keeps no record; the
// re-upload trigger file is taken at a submission's end; the aim shader's
// focus block is left as the game wrote it with its correction off; the
// velocity constants print the camera line; the depth probe follows its
// file; the DMA sync takes its mode from the switch, then from the trigger
// file.
TEST_F(RasterizerDiagnosticsTest, SubmissionEndReportsAndTheCameraLogFollowTheirSwitches) {
    setenv("QUARN_SRT_CHECK", "1", 1);
    setenv("QUARN_SRT_CHECK_LINES", "0", 1);
    setenv("QUARN_EFFECT_DISPATCH_LOG", "0", 1);
    const std::filesystem::path trigger =
        std::filesystem::path{testing::TempDir()} / fmt::format("retexture-{}", getpid());
    std::ofstream{trigger}.put('1');
    setenv("QUARN_RETEXTURE_FILE", trigger.c_str(), 1);
    setenv("QUARN_CAMERA_LOG", "0", 1);
    setenv("QUARN_AIM_FOCUS_FIX", "0", 1);
    // A stage reading memory through a raw address syncs it first: the
    // switch's mode is applied at the first such binding, then the trigger
    // file's.
    setenv("QUARN_DIRECT_MEMORY_ACCESS", "1", 1);
    setenv("QUARN_DMA_SYNC", "off", 1);
    const std::filesystem::path dma_trigger =
        std::filesystem::path{testing::TempDir()} / fmt::format("dma-{}", getpid());
    std::ofstream{dma_trigger} << "pointers\n";
    setenv("QUARN_DMA_TRIGGER", dma_trigger.c_str(), 1);
    // The first submission's end finds a request to copy its dispatch's
    // output to guest memory.
    const u64 out = Host::AllocateGuest(0x1000, 0x10000);
    const std::filesystem::path readback =
        std::filesystem::path{testing::TempDir()} / fmt::format("readback-{}", getpid());
    std::ofstream{readback} << fmt::format("{:x} {:x}\n", out, out + 256);
    setenv("QUARN_READBACK_TRIGGER", readback.c_str(), 1);
    // Mode 2 (Always) for the draws of one pixel shader.
    const std::filesystem::path probe_file =
        std::filesystem::path{testing::TempDir()} / fmt::format("depth-probe-{}", getpid());
    std::ofstream{probe_file} << "2 1234abcd\n";
    setenv("QUARN_DEPTH_PROBE_FILE", probe_file.c_str(), 1);
    // Effect dispatches are noted where they are recorded directly.
    setenv("QUARN_DRAW_PIPE", "0", 1);
    // The camera motion of the upscaling library, not the rasterizer's inert
    // stand-in.
    Upscaling().camera_motion =
        [](const UpscalingContext& context) -> std::unique_ptr<CameraMotion> {
        return std::make_unique<CameraMotionImpl>(context.instance, context.scheduler,
                                                  context.textures, context.runtime);
    };
    Start();
    Upscaling().camera_motion = nullptr;
    using namespace SrtTest;

    // Each submission's checks run at its end.
    const auto submit = [&](const Stream& stream) {
        const u64 label = GuestWords({0});
        Stream fenced = stream;
        Fence(fenced, label);
        Submit(fenced);
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
        liverpool->SubmitDone();
        EXPECT_TRUE(
            LiverpoolTest::WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
        WaitIdle();
    };
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < kThreads; ++i) {
        Store(out + 256, i, i);
        Store(out + 512, i, 100 * i);
    }
    std::array<u32, kThreads> copied{};
    {
        const u64 first = FilledGuest(0x100, kUntouched);
        const u64 second = FilledGuest(0x100, kUntouched);
        const u64 table = FilledGuest(0x100, 0);
        const std::array<u32, 4> first_sharp = BufferWords(first, 0x100);
        std::memcpy(Host::BackingPointer(table), first_sharp.data(), sizeof(first_sharp));
        Core::Memory()->InvalidateMemory(table, 0x100);
        const std::array<u32, 4> second_sharp = BufferWords(second, 0x100);
        const std::array<u32, 2> reader_data{static_cast<u32>(table),
                                             static_cast<u32>(table >> 32)};
        Stream stream = Dispatch(PlaceShader(kAddTwoSources, 0x5A7E),
                                 {BufferSharp(out, 256), BufferSharp(out + 256, 256),
                                  BufferSharp(out + 512, 256)});
        SrtTest::Dispatch(stream, PlaceShader(kTableReader, 0x5A7011), reader_data);
        stream.Packet(PM4ItOpcode::WriteData,
                      {5u << 8, LiverpoolTest::Low(table), LiverpoolTest::High(table),
                       second_sharp[0], second_sharp[1], second_sharp[2], second_sharp[3]});
        submit(stream);
        // Read through the backing view: no faulting read fetched the output.
        std::memcpy(copied.data(), Host::BackingPointer(out), sizeof(copied));
    }
    const u64 dst = Host::AllocateGuest(0x1000, 0x10000);
    const u64 effect = PlaceShader(kAddTwoSources, 0x0C936DD6);
    submit(Dispatch(effect, {BufferSharp(dst, 256), BufferSharp(dst + 256, 256),
                             BufferSharp(dst + 512, 256)}));
    // The aim shader's focus-box block of a 2560x1440 render, which the
    // correction would move to the centre of that size.
    const std::array<float, 8> focus{960.0f, 540.0f, 0.0f, 0.0f,
                                     0.0f,   0.0f,   1.0f / 2560.0f, 1.0f / 1440.0f};
    const u64 block = Host::AllocateGuest(0x1000, 0x1000);
    std::memcpy(reinterpret_cast<void*>(block), focus.data(), sizeof(focus));
    const u64 aim = PlaceShader(kAddTwoSources, kAimFocusShader);
    submit(Dispatch(aim, {BufferSharp(dst, 256), BufferSharp(block, kAimFocusBlockBytes),
                          BufferSharp(dst + 512, 256)}));
    const u64 direct = Host::AllocateGuest(0x1000, 0x10000);
    Store(direct + 256, 0, 0x5EED);
    AmdGpu::Buffer address{};
    address.base_address = direct + 256;
    submit(Dispatch(PlaceShader(kDirectReader, 0x5A7B),
                    {BufferSharp(direct, 256), AmdGpu::Buffer{}, address}));
    const std::string printed = ::Test::CapturedStdout();

    EXPECT_EQ(LinesStartingWith(printed, "GPU DMA sync: "),
              (std::vector<std::string>{"GPU DMA sync: off",
                                        "GPU DMA sync: pointers (1024 KiB windows)"}))
        << printed;
    EXPECT_EQ(DmaSync::CurrentMode(), DmaSync::Mode::Pointers);
    EXPECT_FALSE(std::filesystem::exists(dma_trigger));
    EXPECT_FALSE(std::filesystem::exists(readback));
    EXPECT_EQ(LinesStartingWith(printed, "GPU readback: "),
              std::vector<std::string>{fmt::format(
                  "GPU readback: {:#x}-{:#x} copied to guest memory", out, out + 256)})
        << printed;
    std::array<u32, kThreads> sums{};
    for (u32 i = 0; i < kThreads; ++i) {
        sums[i] = 101 * i;
    }
    EXPECT_EQ(copied, sums);
    EXPECT_EQ(std::memcmp(Host::BackingPointer(block), focus.data(), sizeof(focus)), 0)
        << "the focus block was corrected";
    EXPECT_EQ(LinesStartingWith(printed, "SRT check: shader"), std::vector<std::string>{})
        << printed;
    EXPECT_EQ(LinesStartingWith(printed, "SRT check (5 s): 1 sampled walks, 1 tables changed by "
                                         "the submission; 00000000005a7011x1/1;")
                  .size(),
              1u)
        << printed;
    EXPECT_EQ(g_effect_dispatch_count.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(trigger));
    // Taken once: the file is gone at the next submission's end.
    const std::vector<std::string> cache_lines = LinesStartingWith(printed, "Texture cache: ");
    EXPECT_EQ(std::count_if(cache_lines.begin(), cache_lines.end(),
                            [](const std::string& line) {
                                return std::regex_match(
                                    line, std::regex{"Texture cache: \\d+ textures marked for "
                                                     "re-upload"});
                            }),
              1)
        << printed;

    // Yaw from p[14] over p[22], pitch from p[18] over the length of the
    // three; "0" turns the log on as any value does.
    std::array<float, 60> velocity{};
    velocity[9] = 1.0f;
    velocity[14] = 1.0f;
    velocity[22] = 1.0f;
    velocity[18] = std::sqrt(2.0f);
    testing::internal::CaptureStdout();
    rasterizer->GetCameraMotion().OnVelocityConstants(velocity.data(), 60);
    const std::string camera = ::Test::CapturedStdout();

    // The process's depth probe reads the switch's file.
    DepthCompareProbe* const probe = DepthCompareProbe::Get();
    ASSERT_NE(probe, nullptr);
    const auto now = DepthCompareProbe::Clock::now();
    EXPECT_EQ(probe->ModeFor(0x1111, 0x1234abcd, now), 2u);
    EXPECT_EQ(probe->ModeFor(0x1111, 0x2222, now), 0u);

    std::filesystem::remove(trigger);
    std::filesystem::remove(readback);
    std::filesystem::remove(probe_file);
    std::filesystem::remove(dma_trigger);
    EXPECT_TRUE(std::regex_match(camera, std::regex{"Camera: t=\\d+\\.\\d{4} yaw=45\\.000 "
                                                    "pitch=45\\.000\\n"}))
        << camera;
}

// A FIFO or a link to a device as the depth probe's file: the draw that asks
// for its mode neither waits for a writer nor reads without end; the probe
// changes nothing and says so once.
TEST(DepthCompareProbeTest, OnlyARegularFileIsReadAsTheProbe) {
    ::Test::TempFolder folder{"depth_probe"};
    const std::filesystem::path fifo = folder.Path() / "probe.fifo";
    const std::filesystem::path zero = folder.Path() / "probe.zero";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    DepthCompareProbe from_fifo{fifo.string()};
    DepthCompareProbe from_zero{zero.string()};
    testing::internal::CaptureStdout();
    u32 fifo_mode = 9;
    u32 zero_mode = 9;
    EXPECT_TRUE(::Test::EndsWithoutAWriter(fifo, [&] {
        const auto now = DepthCompareProbe::Clock::now();
        fifo_mode = from_fifo.ModeFor(0x1111, 0x2222, now);
        zero_mode = from_zero.ModeFor(0x1111, 0x2222, now);
    }));
    EXPECT_EQ(::Test::CapturedStdout(),
              "Depth compare probe: ignoring " + fifo.string() +
                  ": is a FIFO, not a regular file\n");
    EXPECT_EQ(fifo_mode, 0u);
    EXPECT_EQ(zero_mode, 0u);
}

} // namespace DiagnosticsSwitches
} // namespace Vulkan
