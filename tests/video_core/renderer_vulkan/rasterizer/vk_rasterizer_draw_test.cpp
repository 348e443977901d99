#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/captured_output.h"
#include "common/core_hold.h"
#include "common/temp_folder.h"
#include "core/host_imports.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/image_samples.h"
#include "late_constant_copy.h"
#include "liverpool_fixture.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "srt_test_support.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_effect_dispatches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"

#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using DrawTest::F;
using DrawTest::kCleared;
using DrawTest::kShaded;
using DrawTest::kTarget;
using DrawTest::kViewportOffset;
using DrawTest::Texel;
using LateConstantCopy::LateCopy;
using LateConstantCopy::MakeCopy;

constexpr u32 kThreads = 64;
// The driver's number of the vertex stage in indirect draws.
constexpr u32 kIndirectVertexStage = 2;

// Thread i writes 3i + 7 into dword i of the buffer whose V# is in s[0:3].
const char* const kIndexWriter = R"(
v_lshlrev_b32 v2, 2, v0
v_mul_u32_u24 v1, 3, v0
v_add_i32 v1, vcc, 7, v1
buffer_store_dword v1, v2, s[0:3], 0 offen
s_endpgm
)";

// Thread t of group g writes 3i + 7 into dword i = 16g + t of the buffer
// whose V# is in s[0:3]; the group id follows the user data in s4.
const char* const kGroupIndexWriter = R"(
s_lshl_b32 s5, s4, 4
v_add_i32 v3, vcc, s5, v0
v_lshlrev_b32 v2, 2, v3
v_mul_u32_u24 v1, 3, v3
v_add_i32 v1, vcc, 7, v1
buffer_store_dword v1, v2, s[0:3], 0 offen
s_endpgm
)";
constexpr u32 kGroupThreads = 16;

// A program without resources.
const char* const kEmptyCompute = "s_endpgm\n";

// A pixel program exporting another colour than the shared one.
const char* const kDimPixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0
exp mrt0 v0, v1, v1, v0 done vm
s_endpgm
)";
constexpr Texel kDimShaded{0.5f, 0.0f, 0.0f, 0.5f};

// The viewport, the scissors and a linear 16x16 RGBA32F colour target at
// `target` with additive blending when asked.
Stream TargetState(u64 target, bool additive) {
    Stream stream;
    const u32 whole = kTarget | kTarget << 16;
    const u32 no_offset = 1u << 31;
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTarget / 2.0f), F(kViewportOffset), F(kTarget / 2.0f),
                 F(kViewportOffset), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                 kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, additive ? 0x40000101u : 0u})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return stream;
}

// The vertex and pixel programs, then `draws` draws of the first triangle.
Stream DrawTriangles(u64 vs, u64 ps, u32 draws) {
    Stream stream;
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    for (u32 i = 0; i < draws; ++i) {
        AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    }
    return stream;
}

// The vertex and pixel programs, then one indirect draw of the argument
// record at `offset` behind the indirect-arguments base `arguments`.
Stream DrawTriangleIndirectly(u64 vs, u64 ps, u64 arguments, u32 offset) {
    Stream stream;
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    stream.Packet(PM4ItOpcode::SetBase, {1, LiverpoolTest::Low(arguments),
                                         LiverpoolTest::High(arguments)});
    AppendBuilt(stream, 9, [&](u32* b, u32 n) {
        return sceGnmDrawIndirect(b, n, offset, kIndirectVertexStage, 0, 0, 0);
    });
    return stream;
}

// The V# of the 64 dwords at `buffer` in the compute stage's user data s[0:3].
void SetBufferUserData(Stream& stream, u64 buffer) {
    const AmdGpu::Buffer sharp = BufferSharp(buffer, kThreads * 4);
    std::array<u32, 4> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    stream.Packet(PM4ItOpcode::SetShReg, {0x240, words[0], words[1], words[2], words[3]});
}

// The compute program with `threads` threads in x and the V# of 64 dwords at
// `buffer` in user data, dispatched `count` times as one group.
Stream Dispatches(u64 cs, u64 buffer, u32 threads, u32 count) {
    Stream stream;
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 4u << 1, threads, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    SetBufferUserData(stream, buffer);
    for (u32 i = 0; i < count; ++i) {
        AppendBuilt(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    }
    return stream;
}

// The group-index writer over the 64-dword buffer at `buffer`, dispatched
// with the group counts at `offset` behind the indirect-arguments base.
Stream DispatchIndirectly(u64 cs, u64 buffer, u64 arguments, u32 offset) {
    Stream stream;
    const u32 group_id_x = 1u << 7;
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, (4u << 1) | group_id_x,
                            kGroupThreads, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    SetBufferUserData(stream, buffer);
    // The dispatch initiator with the compute shader enabled.
    stream.Packet(PM4ItOpcode::SetShReg, {0x200, 1});
    stream.Packet(PM4ItOpcode::SetBase, {1, LiverpoolTest::Low(arguments),
                                         LiverpoolTest::High(arguments)});
    AppendBuilt(stream, 7, [&](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, offset, 0); });
    return stream;
}

// An end-of-pipe fence writing `value` to the label.
Stream EopFence(u64 label, u32 value) {
    Stream stream;
    stream.Packet(PM4ItOpcode::EventWriteEop,
                  {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                   LiverpoolTest::EopSelects(label, 0, 1), value, 0});
    return stream;
}

// Whether the pixel centre lies inside the first triangle of the vertex
// program: NDC (0, 0), (1, 0), (0, 1) through the test's viewport.
bool Covered(u32 x, u32 y) {
    const float cx = static_cast<float>(x) + 0.5f;
    const float cy = static_cast<float>(y) + 0.5f;
    const float scale = kTarget / 2.0f;
    return cx > kViewportOffset && cy > kViewportOffset &&
           cx + cy < 2 * kViewportOffset + scale;
}

// Whether the pixel centre lies inside the second triangle of the vertex
// program: NDC (1, 0), (0, 1), (1, 1).
bool CoveredBySecond(u32 x, u32 y) {
    const float cx = static_cast<float>(x) + 0.5f;
    const float cy = static_cast<float>(y) + 0.5f;
    const float scale = kTarget / 2.0f;
    return cx < kViewportOffset + scale && cy < kViewportOffset + scale &&
           cx + cy > 2 * kViewportOffset + scale;
}

class RasterizerDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        // Render targets are written back to guest memory at end-of-pipe
        // fences only with linear readbacks; read once per process.
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    // Rebuilds the scheduler without a recorder thread, and the rasterizer on it.
    void RecordDirectly() {
        // Recorded on the command thread itself: no draw pipe either.
        setenv("QUARN_DRAW_PIPE", "0", 1);
        rasterizer.reset();
        scheduler->Finish();
        runtime.reset();
        scheduler = std::make_unique<Scheduler>(*instance, false);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
    }

    static u64 GuestTarget() {
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        for (u32 i = 0; i < kTarget * kTarget; ++i) {
            std::memcpy(reinterpret_cast<void*>(target + i * sizeof(Texel)), kCleared.data(),
                        sizeof(Texel));
        }
        return target;
    }

    // Submits the stream with a fence behind it; a game thread waits for the
    // fence and then reads `bytes` from guest memory. `dispatch_output`: the
    // range is a dispatch's output, which the read fetches as a faulting CPU
    // read does.
    std::vector<u8> RunAndRead(Stream stream, u64 address, u64 bytes,
                               bool dispatch_output = false) {
        const u64 label = GuestWords({0});
        stream.Append(EopFence(label, 1));
        Submit(stream);
        std::vector<u8> read(bytes);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            if (dispatch_output) {
                FetchAsGameRead(address, bytes);
            }
            std::memcpy(read.data(), reinterpret_cast<const void*>(address), bytes);
        }};
        game.join();
        WaitIdle();
        return read;
    }

    std::vector<Texel> DrawAndRead(u32 draws, bool additive) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x52000 + draws);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x52100 + draws);
        const u64 target = GuestTarget();
        Stream stream = TargetState(target, additive);
        stream.Append(DrawTriangles(vs, ps, draws));
        const std::vector<u8> bytes = RunAndRead(stream, target, kTarget * kTarget * sizeof(Texel));
        std::vector<Texel> texels(kTarget * kTarget);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    // The buffer after one dispatch of the index writer.
    std::vector<u32> DispatchAndRead(u64 hash) {
        const u64 cs = PlaceShader(kIndexWriter, hash);
        const u64 buffer = Host::AllocateGuest(kThreads * 4);
        std::memset(reinterpret_cast<void*>(buffer), 0xEE, kThreads * 4);
        const std::vector<u8> bytes = RunAndRead(Dispatches(cs, buffer, kThreads, 1), buffer,
                                                 kThreads * 4, true);
        std::vector<u32> words(kThreads);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        return words;
    }
};

TEST_F(RasterizerDrawTest, TriangleLandsInTheGuestRenderTarget) {
    const std::vector<Texel> texels = DrawAndRead(1, false);
    u32 covered = 0;
    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            const Texel expected = Covered(x, y) ? kShaded : kCleared;
            covered += Covered(x, y) ? 1 : 0;
            EXPECT_EQ(texels[y * kTarget + x], expected) << "pixel " << x << "," << y;
        }
    }
    EXPECT_GT(covered, 0u);
}

// Each of several draws in one pass is recorded: with additive blending the
// covered pixels gain the shaded colour once per draw.
TEST_F(RasterizerDrawTest, RepeatedDrawsEachAddTheirColour) {
    constexpr u32 kDraws = 3;
    const std::vector<Texel> texels = DrawAndRead(kDraws, true);
    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            Texel expected = kCleared;
            if (Covered(x, y)) {
                for (u32 c = 0; c < 4; ++c) {
                    expected[c] += kDraws * kShaded[c];
                }
            }
            EXPECT_EQ(texels[y * kTarget + x], expected) << "pixel " << x << "," << y;
        }
    }
}

// A draw of the pipeline the previous draw bound leaves it bound; a draw of
// another pipeline between them, or a new command buffer, has it bound again.
// With additive blending every draw adds the colour of its own pixel program.
TEST_F(RasterizerDrawTest, EachDrawShadesWithItsOwnPipelineWhenBindsAreLeftOut) {
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x52400);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x52401);
    const u64 dim_ps = PlaceShader(kDimPixelShader, 0x52402);
    const u64 target = GuestTarget();
    const auto sum = [](u32 shaded, u32 dim) {
        Texel texel = kCleared;
        for (u32 c = 0; c < 4; ++c) {
            texel[c] += static_cast<float>(shaded) * kShaded[c] +
                        static_cast<float>(dim) * kDimShaded[c];
        }
        return texel;
    };
    const auto expect_target = [&](const std::vector<u8>& bytes, const Texel& covered) {
        std::vector<Texel> texels(kTarget * kTarget);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                EXPECT_EQ(texels[y * kTarget + x], Covered(x, y) ? covered : kCleared)
                    << "pixel " << x << "," << y;
            }
        }
    };
    Stream stream = TargetState(target, true);
    stream.Append(DrawTriangles(vs, ps, 2));
    stream.Append(DrawTriangles(vs, dim_ps, 1));
    stream.Append(DrawTriangles(vs, ps, 1));
    expect_target(RunAndRead(stream, target, kTarget * kTarget * sizeof(Texel)), sum(3, 1));
    // The fence ended the command buffer: the next draw of the same pipeline
    // is the first in its own.
    expect_target(RunAndRead(DrawTriangles(vs, ps, 1), target, kTarget * kTarget * sizeof(Texel)),
                  sum(4, 1));
}

// The argument record at a data offset behind the indirect-arguments base
// draws: its first vertex picks which triangle of the vertex program's quad
// covers the target. The record in front of it, which would draw yet another
// triangle, must not be read.
TEST_F(RasterizerDrawTest, IndirectDrawTakesItsArgumentsFromGuestMemory) {
    struct Case {
        u32 first_vertex;
        bool (*covered)(u32 x, u32 y);
    };
    const Case cases[] = {{0, Covered}, {1, CoveredBySecond}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.first_vertex);
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x52200 + test.first_vertex);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x52210 + test.first_vertex);
        const u64 target = GuestTarget();
        // vertex count, instance count, first vertex, first instance
        const std::array<u32, 8> records{3, 1, 2, 0, 3, 1, test.first_vertex, 0};
        const u64 arguments = Host::AllocateGuest(sizeof(records));
        std::memcpy(reinterpret_cast<void*>(arguments), records.data(), sizeof(records));
        Stream stream = TargetState(target, false);
        stream.Append(DrawTriangleIndirectly(vs, ps, arguments, 16));
        const std::vector<u8> bytes = RunAndRead(stream, target, kTarget * kTarget * sizeof(Texel));
        std::vector<Texel> texels(kTarget * kTarget);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const Texel expected = test.covered(x, y) ? kShaded : kCleared;
                EXPECT_EQ(texels[y * kTarget + x], expected) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST_F(RasterizerDrawTest, DispatchWritesTheGuestBuffer) {
    const std::vector<u32> words = DispatchAndRead(0x53001);
    for (u32 i = 0; i < kThreads; ++i) {
        EXPECT_EQ(words[i], 3 * i + 7) << "dword " << i;
    }
}

// The group counts come from guest memory at the data offset: four groups of
// sixteen threads fill the buffer; the counts in front of them would fill a
// quarter of it.
TEST_F(RasterizerDrawTest, IndirectDispatchTakesItsGroupCountsFromGuestMemory) {
    const u64 cs = PlaceShader(kGroupIndexWriter, 0x53003);
    const u64 buffer = Host::AllocateGuest(kThreads * 4);
    std::memset(reinterpret_cast<void*>(buffer), 0xEE, kThreads * 4);
    const std::array<u32, 8> counts{1, 1, 1, 0, kThreads / kGroupThreads, 1, 1, 0};
    const u64 arguments = Host::AllocateGuest(sizeof(counts));
    std::memcpy(reinterpret_cast<void*>(arguments), counts.data(), sizeof(counts));
    const std::vector<u8> bytes =
        RunAndRead(DispatchIndirectly(cs, buffer, arguments, 16), buffer, kThreads * 4, true);
    std::vector<u32> words(kThreads);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    for (u32 i = 0; i < kThreads; ++i) {
        EXPECT_EQ(words[i], 3 * i + 7) << "dword " << i;
    }
}

TEST_F(RasterizerDrawTest, ConsecutiveDispatchesKeepThePipelineOnlyWhenRecordedDirectly) {
    const u64 cs = PlaceShader(kEmptyCompute, 0x53002);
    const u64 buffer = Host::AllocateGuest(kThreads * 4);
    Run(Dispatches(cs, buffer, 1, 2));
    EXPECT_FALSE(rasterizer->LastDispatchKeptPipeline()) << "with the recorder thread";

    RecordDirectly();
    Run(Dispatches(cs, buffer, 1, 1));
    EXPECT_FALSE(rasterizer->LastDispatchKeptPipeline()) << "first dispatch";
    Run(Dispatches(cs, buffer, 1, 2));
    EXPECT_TRUE(rasterizer->LastDispatchKeptPipeline()) << "second of two";
    // The same pipeline after a submission binds again in the new command buffer.
    scheduler->Flush();
    Run(Dispatches(cs, buffer, 1, 1));
    EXPECT_FALSE(rasterizer->LastDispatchKeptPipeline()) << "after a submission";
}


// Colour target 0 of four samples resolved into colour target 1: the game
// reads the mean of the samples in target 1's guest memory once the fence
// behind the resolve has landed.
TEST_F(RasterizerDrawTest, AResolvedTargetReachesGuestMemory) {
    const u64 source = GuestTarget();
    const u64 destination = GuestTarget();
    const auto target = [](u32 index, u64 address, u32 log2_samples) {
        Stream stream;
        stream.Packet(PM4ItOpcode::SetContextReg,
                      {0x318 + 15 * index, static_cast<u32>(address >> 8), kTarget / 8 - 1,
                       kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8) | (1u << 7),
                       log2_samples << 12 | log2_samples << 15});
        return stream;
    };
    Stream resolve = target(0, source, 2);
    resolve.Append(target(1, destination, 0));
    resolve.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFF, 0xFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (3u << 4)})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    AppendBuilt(resolve, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    // The first resolve makes both images; the second resolves the samples
    // written in between.
    Run(resolve);
    std::vector<VulkanTest::Sample> samples(kTarget * kTarget * 4);
    for (u32 i = 0; i < samples.size(); ++i) {
        const float s = static_cast<float>(i % 4);
        samples[i] = {s, 2.0f * s * s, static_cast<float>(i / 4), 1.0f};
    }
    liverpool->SendCommand<true>([&] {
        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        const Common::SlotId id{textures.FindImageFromRange(source, 1, false)};
        ASSERT_TRUE(id);
        VulkanTest::WriteSamples(*instance, *scheduler, *runtime, textures.GetImage(id), samples);
    });
    std::vector<Texel> seen(kTarget * kTarget);
    SubmitAndReadOnFence(resolve, [&] {
        std::memcpy(seen.data(), reinterpret_cast<const void*>(destination),
                    seen.size() * sizeof(Texel));
    });
    for (u32 pixel = 0; pixel < kTarget * kTarget; ++pixel) {
        // Samples 0..3: the mean of s is 1.5, of 2 s^2 is 7.
        EXPECT_EQ(seen[pixel], (Texel{1.5f, 7.0f, static_cast<float>(pixel), 1.0f})) << pixel;
    }
}

// ---- Draw pipe ----// ---- Draw pipe ----

} // namespace

// The pipe's insides the tests look at.
class RasterizerPipeTest {
public:
    static auto& Retired(Rasterizer& rasterizer) {
        return rasterizer.pipe_state->retired_submissions;
    }
};

namespace {

class RasterizerPipeDrawTest : public RasterizerDrawTest {
protected:
    // Rebuilds the rasterizer with QUARN_DRAW_PIPE set to `value`.
    void UsePipe(const char* value) {
        setenv("QUARN_DRAW_PIPE", value, 1);
        rasterizer.reset();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
    }

    // What a triangle, a dispatch, a WRITE_DATA and a DMA_DATA leave in guest
    // memory once the fence behind them has landed (the dispatch's output
    // fetched as the game's faulting read does).
    struct Outcome {
        std::vector<Texel> target;
        std::vector<u32> buffer;
        std::array<u64, 2> writes{};
    };

    Outcome DrawDispatchAndWrite(u64 hash) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, hash);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, hash + 1);
        const u64 cs = PlaceShader(kIndexWriter, hash + 2);
        const u64 target = GuestTarget();
        const u64 buffer = Host::AllocateGuest(kThreads * 4);
        std::memset(reinterpret_cast<void*>(buffer), 0xEE, kThreads * 4);
        const u64 writes = GuestWords({0, 0});
        const u64 source = GuestWords({0x1122334455667788ull});
        Stream stream = TargetState(target, false);
        stream.Append(DrawTriangles(vs, ps, 1));
        stream.Append(Dispatches(cs, buffer, kThreads, 1));
        stream.Packet(PM4ItOpcode::WriteData, {5u << 8, LiverpoolTest::Low(writes),
                                               LiverpoolTest::High(writes), 0xABCD, 0x1234});
        stream.Packet(PM4ItOpcode::DmaData,
                      {0, LiverpoolTest::Low(source), LiverpoolTest::High(source),
                       LiverpoolTest::Low(writes + 8), LiverpoolTest::High(writes + 8), 8});
        const u64 label = GuestWords({0});
        stream.Append(EopFence(label, 1));
        Submit(stream);
        Outcome outcome;
        outcome.target.resize(kTarget * kTarget);
        outcome.buffer.resize(kThreads);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            std::memcpy(outcome.target.data(), reinterpret_cast<const void*>(target),
                        outcome.target.size() * sizeof(Texel));
            FetchAsGameRead(buffer, kThreads * 4);
            std::memcpy(outcome.buffer.data(), reinterpret_cast<const void*>(buffer),
                        kThreads * 4);
            std::memcpy(outcome.writes.data(), reinterpret_cast<const void*>(writes), 16);
        }};
        game.join();
        WaitIdle();
        return outcome;
    }
};

// Through the pipe, the fence lands behind the draw, the dispatch and the two
// writes, and guest memory holds what recording on the command thread gives.
TEST_F(RasterizerPipeDrawTest, DrawsDispatchesAndWritesLandAsWithoutThePipe) {
    UsePipe("1");
    const Outcome piped = DrawDispatchAndWrite(0x54000);
    EXPECT_GT(rasterizer->DrawPipeWritePosition(), 0u) << "work went through the pipe";
    UsePipe("0");
    const Outcome direct = DrawDispatchAndWrite(0x54100);
    EXPECT_EQ(rasterizer->DrawPipeWritePosition(), 0u);

    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            const std::size_t i = y * kTarget + x;
            EXPECT_EQ(direct.target[i], Covered(x, y) ? kShaded : kCleared) << x << "," << y;
            EXPECT_EQ(piped.target[i], direct.target[i]) << x << "," << y;
        }
    }
    for (u32 i = 0; i < kThreads; ++i) {
        EXPECT_EQ(direct.buffer[i], 3 * i + 7) << i;
    }
    EXPECT_EQ(piped.buffer, direct.buffer);
    EXPECT_EQ(direct.writes[0], 0x00001234'0000ABCDull);
    EXPECT_EQ(direct.writes[1], 0x1122334455667788ull);
    EXPECT_EQ(piped.writes, direct.writes);
}

// An indirect draw, a two-record multi-draw, an indirect and a direct dispatch
// in one stream: through the pipe the fence behind them lands and guest
// memory holds what recording on the command thread gives.
TEST_F(RasterizerPipeDrawTest, IndirectDrawsAndDispatchesLandAsWithoutThePipe) {
    struct Outcome {
        std::vector<Texel> target;
        std::vector<u32> indirect;
        std::vector<u32> direct;
    };
    const auto run = [&](u64 hash) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, hash);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, hash + 1);
        const u64 group_writer = PlaceShader(kGroupIndexWriter, hash + 2);
        const u64 index_writer = PlaceShader(kIndexWriter, hash + 3);
        const u64 target = GuestTarget();
        const u64 indirect = Host::AllocateGuest(kThreads * 4);
        const u64 direct = Host::AllocateGuest(kThreads * 4);
        std::memset(reinterpret_cast<void*>(indirect), 0xEE, kThreads * 4);
        std::memset(reinterpret_cast<void*>(direct), 0xEE, kThreads * 4);
        // One draw record for the first triangle, two for the multi-draw (the
        // second triangle, then the first again), then the group counts.
        const std::array<u32, 16> records{3, 1, 0, 0, 3, 1, 1, 0, 3, 1, 0, 0,
                                          kThreads / kGroupThreads, 1, 1, 0};
        const u64 arguments = Host::AllocateGuest(sizeof(records));
        std::memcpy(reinterpret_cast<void*>(arguments), records.data(), sizeof(records));
        Stream stream = TargetState(target, false);
        stream.Append(DrawTriangleIndirectly(vs, ps, arguments, 0));
        AppendBuilt(stream, 11, [&](u32* b, u32 n) {
            return sceGnmDrawIndirectMulti(b, n, 16, 2, kIndirectVertexStage, 0, 0, 0);
        });
        stream.Append(DispatchIndirectly(group_writer, indirect, arguments, 48));
        stream.Append(Dispatches(index_writer, direct, kThreads, 1));
        Outcome outcome{std::vector<Texel>(kTarget * kTarget), std::vector<u32>(kThreads),
                        std::vector<u32>(kThreads)};
        SubmitAndReadOnFence(std::move(stream), [&] {
            std::memcpy(outcome.target.data(), reinterpret_cast<const void*>(target),
                        outcome.target.size() * sizeof(Texel));
            FetchAsGameRead(indirect, kThreads * 4);
            FetchAsGameRead(direct, kThreads * 4);
            std::memcpy(outcome.indirect.data(), reinterpret_cast<const void*>(indirect),
                        kThreads * 4);
            std::memcpy(outcome.direct.data(), reinterpret_cast<const void*>(direct), kThreads * 4);
        });
        return outcome;
    };
    UsePipe("1");
    const Outcome piped = run(0x54400);
    EXPECT_GT(rasterizer->DrawPipeWritePosition(), 0u) << "work went through the pipe";
    UsePipe("0");
    const Outcome unpiped = run(0x54500);

    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            const std::size_t i = y * kTarget + x;
            const bool covered = Covered(x, y) || CoveredBySecond(x, y);
            EXPECT_EQ(unpiped.target[i], covered ? kShaded : kCleared) << x << "," << y;
            EXPECT_EQ(piped.target[i], unpiped.target[i]) << x << "," << y;
        }
    }
    for (u32 i = 0; i < kThreads; ++i) {
        EXPECT_EQ(unpiped.indirect[i], 3 * i + 7) << i;
        EXPECT_EQ(unpiped.direct[i], 3 * i + 7) << i;
    }
    EXPECT_EQ(piped.indirect, unpiped.indirect);
    EXPECT_EQ(piped.direct, unpiped.direct);
}

// With every packet verified, a register the command processor changed
// without marking its block is named by the draw-pipe thread.
TEST_F(RasterizerPipeDrawTest, VerifyModeNamesAnUnmarkedRegister) {
    setenv("QUARN_PIPE_VERIFY", "1", 1);
    UsePipe("1");
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54200);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54201);
    const u64 target = GuestTarget();
    Stream first = TargetState(target, false);
    first.Append(DrawTriangles(vs, ps, 1));
    testing::internal::CaptureStdout();
    Run(first);
    // A register no draw reads, written behind the dirty-block set's back.
    constexpr u32 kUnmarked = 0x2F05;
    liverpool->SendCommand<true>([&] { liverpool->register_file.reg_array[kUnmarked] = 0x5A5A; });
    Run(DrawTriangles(vs, ps, 1));
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_NE(printed.find("Draw pipe: register copy differs at word 0x2f05 (0 vs 0x5a5a)"),
              std::string::npos)
        << printed;
}

// With the pipe on, a stretch of draws alone still runs the scheduler's
// operations that fell due (retirement, landing readbacks): stage B takes
// them before each draw, as the command thread does without the pipe.
TEST_F(RasterizerPipeDrawTest, DrawsAloneRunTheOperationsThatFellDue) {
    UsePipe("1");
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54700);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54701);
    const u64 target = GuestTarget();
    Stream first = TargetState(target, false);
    first.Append(DrawTriangles(vs, ps, 1));
    Run(first);
    std::atomic<bool> ran{false};
    liverpool->SendCommand<true>([&] {
        scheduler->DeferOperation([&ran] { ran.store(true); });
        scheduler->Wait(rasterizer->Flush());
    });
    Run(DrawTriangles(vs, ps, 1));
    EXPECT_GT(rasterizer->DrawPipeWritePosition(), 0u) << "the draw went through the pipe";
    EXPECT_TRUE(ran.load());
}

// Stage B held back by the test delay, which stage B reads once per process
// as it starts: set before the fixture's rasterizer, whose stage B would
// otherwise read it as it pleased, before or after the test set it, and with
// no delay pass the draws before anyone sees them in the pipe.
class RasterizerPipeDelayTest : public RasterizerPipeDrawTest {
protected:
    void SetUp() override {
        setenv("QUARN_TEST_PIPE_DELAY_NS", "200000000", 1);
        RasterizerPipeDrawTest::SetUp();
    }
};

// A drain off the command thread does not wait for stage B.
TEST_F(RasterizerPipeDelayTest, DrainOffTheCommandThreadDoesNotWait) {
    UsePipe("1");
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54300);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54301);
    Stream stream = TargetState(GuestTarget(), false);
    stream.Append(DrawTriangles(vs, ps, 2));
    Submit(stream);
    ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
        return rasterizer->DrawPipeWritePosition() > rasterizer->DrawPipeReadPosition();
    }));
    const u64 posted = rasterizer->DrawPipeWritePosition();
    rasterizer->DrainDrawPipe(300, 1, "test thread");
    EXPECT_LT(rasterizer->DrawPipeReadPosition(), posted) << "the drain waited";
    WaitIdle();
}

// The end of a submission with the pipe empty lets go of the submissions
// stage B has passed, keeps those it has not, and queues none of its own.
TEST_F(RasterizerPipeDrawTest, RetiringWithAnEmptyPipeKeepsOnlyUnpassedSubmissions) {
    UsePipe("1");
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54400);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54401);
    Stream stream = TargetState(GuestTarget(), false);
    stream.Append(DrawTriangles(vs, ps, 1));
    Run(stream);
    auto passed = std::make_shared<PreparedSubmission>();
    auto ahead = std::make_shared<PreparedSubmission>();
    const std::weak_ptr<PreparedSubmission> passed_watch = passed;
    std::size_t kept = 0;
    liverpool->SendCommand<true>([&] {
        const u64 read = rasterizer->DrawPipeReadPosition();
        ASSERT_GT(read, 0u);
        auto& retired = RasterizerPipeTest::Retired(*rasterizer);
        retired.emplace_back(read, std::move(passed));
        retired.emplace_back(read + 64, std::move(ahead));
        rasterizer->RetireSubmission();
        kept = retired.size();
        retired.clear();
    });
    EXPECT_TRUE(passed_watch.expired());
    EXPECT_EQ(kept, 1u);
}

// ---- Command-processor entries, submission hook and late constants ----

// Each dispatch entry has its own host bit that keeps it off the pipe.
TEST_F(RasterizerPipeDrawTest, DispatchEntriesLeaveThePipeOnlyForTheirOwnHostBit) {
    constexpr u64 kDirectBit = u64{1} << 40;
    constexpr u64 kIndirectBit = u64{1} << 46;
    UsePipe("1");
    const u64 writer = PlaceShader(kIndexWriter, 0x55200);
    const u64 group_writer = PlaceShader(kGroupIndexWriter, 0x55201);
    const u64 buffer = Host::AllocateGuest(kThreads * 4);
    const std::array<u32, 4> groups{1, 1, 1, 0};
    const u64 arguments = Host::AllocateGuest(sizeof(groups));
    std::memcpy(reinterpret_cast<void*>(arguments), groups.data(), sizeof(groups));
    struct Case {
        bool indirect;
        u64 host_bits;
        bool piped;
    };
    const Case cases[] = {
        {false, 0, true},           {false, kDirectBit, false}, {false, kIndirectBit, true},
        {true, 0, true},            {true, kIndirectBit, false}, {true, kDirectBit, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "indirect " << test.indirect << ", host bits "
                                        << std::hex << test.host_bits);
        const Stream stream = test.indirect ? DispatchIndirectly(group_writer, buffer, arguments, 0)
                                            : Dispatches(writer, buffer, kThreads, 1);
        const u64 before = rasterizer->DrawPipeWritePosition();
        runtime_disabled_optimizations = test.host_bits;
        Run(stream);
        runtime_disabled_optimizations = 0;
        EXPECT_EQ(rasterizer->DrawPipeWritePosition() > before, test.piped);
    }
}

} // namespace

// The entries' decisions the tests look at.
class RasterizerEntriesTest {
public:
    static bool IndirectDrawRecordsAtOnce(const Rasterizer& rasterizer) {
        return rasterizer.IndirectDrawRecordsAtOnce();
    }
    static void NoteEffectDispatch(Rasterizer& rasterizer, const Shader::Info& info, u32 groups) {
        rasterizer.NoteEffectDispatch(info, groups);
    }
    static void NoteFrameStart(Rasterizer& rasterizer) {
        rasterizer.NoteFrameStart();
    }
};

namespace {

// The guest's special passes, and draws whose depth or stencil target is
// copied through the render override, are recorded on the GPU command thread.
TEST_F(RasterizerDrawTest, IndirectDrawsOfSpecialPassesAreRecordedAtOnce) {
    constexpr u32 kDepthCopy = (1u << 27) | (1u << 29);
    constexpr u32 kStencilCopy = (1u << 28) | (1u << 30);
    struct Case {
        const char* name;
        u32 mode;
        u32 primitive;
        u32 override_bits;
        u32 write_base;
        u64 host_bits;
        bool at_once;
    };
    const Case cases[] = {
        {"plain draw", 1, 4, 0, 0, 0, false},
        {"eliminate fast clear", 2, 4, 0, 0, 0, true},
        {"resolve", 3, 4, 0, 0, 0, true},
        {"fmask decompress", 5, 4, 0, 0, 0, true},
        {"no primitive type", 1, 0, 0, 0, 0, true},
        {"host bit 46", 1, 4, 0, 0, u64{1} << 46, true},
        {"depth copy", 0, 4, kDepthCopy, 0x200, 0, true},
        {"depth copy onto its own base", 0, 4, kDepthCopy, 0x100, 0, false},
        {"depth copy with colour on", 1, 4, kDepthCopy, 0x200, 0, false},
        {"stencil copy", 0, 4, kStencilCopy, 0x200, 0, true},
        {"colour off without a copy", 0, 4, 0, 0x200, 0, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto registers = std::make_unique<AmdGpu::Regs>();
        AmdGpu::Regs& regs = *registers;
        regs.reg_array[AmdGpu::Reg::CbColorControl] = test.mode << 4;
        regs.reg_array[AmdGpu::Reg::VgtPrimitiveType] = test.primitive;
        regs.reg_array[AmdGpu::Reg::DbRenderOverride] = test.override_bits;
        regs.reg_array[AmdGpu::Reg::DbZInfo] = 1;
        regs.reg_array[AmdGpu::Reg::DbStencilInfo] = 1;
        regs.reg_array[AmdGpu::Reg::DbZReadBase] = 0x100;
        regs.reg_array[AmdGpu::Reg::DbStencilReadBase] = 0x100;
        regs.reg_array[AmdGpu::Reg::DbZWriteBase] = test.write_base;
        regs.reg_array[AmdGpu::Reg::DbStencilWriteBase] = test.write_base;
        Rasterizer::stage_regs = &regs;
        runtime_disabled_optimizations = test.host_bits;
        EXPECT_EQ(RasterizerEntriesTest::IndirectDrawRecordsAtOnce(*rasterizer), test.at_once);
        runtime_disabled_optimizations = 0;
        Rasterizer::stage_regs = nullptr;
    }
}

// The submission hook flushes the batched barriers into the submission.
void ExpectHookFlushesBarriers(Rasterizer& rasterizer, Runtime& runtime, Scheduler& scheduler) {
    const u64 barriers = runtime.BarrierCommandCount();
    runtime.AccessBuffer(&rasterizer.GetBufferCache().Stream(), 0, 64,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    ASSERT_TRUE(static_cast<bool>(runtime.PendingMemoryBarrier().srcStageMask));
    scheduler.Flush();
    EXPECT_EQ(runtime.BarrierCommandCount(), barriers + 1);
    EXPECT_FALSE(static_cast<bool>(runtime.PendingMemoryBarrier().srcStageMask));
}

TEST_F(RasterizerDrawTest, SubmissionHookFlushesBarriersWithLateConstantsOff) {
    ASSERT_FALSE(LateConstantsOn());
    ExpectHookFlushesBarriers(*rasterizer, *runtime, *scheduler);
}

class RasterizerLateConstantsTest : public RasterizerPipeDrawTest {
protected:
    void SetUp() override {
        setenv("QUARN_LATE_CONSTANTS", "1", 1);
        RasterizerPipeDrawTest::SetUp();
    }
};

TEST_F(RasterizerLateConstantsTest, SubmissionHookFlushesBarriersWithLateConstantsOn) {
    ASSERT_TRUE(LateConstantsOn());
    ExpectHookFlushesBarriers(*rasterizer, *runtime, *scheduler);
}

// Copies whose sources changed are rewritten at the next submission; a
// source shared by two copies is read once; a walk that faults leaves its
// copy alone; a ring copy whose draw the draw-pipe thread has not begun
// waits for a later submission.
TEST_F(RasterizerLateConstantsTest, StaleCopiesAreRewrittenAtSubmission) {
    VideoCore::Buffer& buffer = rasterizer->GetBufferCache().Stream();
    ASSERT_TRUE(buffer.IsHostMapped());
    const u64 guest = GuestWords({0x1111'0000'2222'0000ull, 0x3333'0000'4444'0000ull});
    const u64 table = GuestWords({0x55});
    // Between the guest regions nothing is mapped.
    const u64 unmapped = Host::kBackedRegion.end + 0x1000;
    const u64 base = buffer.SizeBytes() - 256;
    const LateCopy copies[] = {
        MakeCopy(buffer, base + 0, 0, guest, 0),    // changed guest range
        MakeCopy(buffer, base + 16, 0, guest, 0),   // the same range again
        MakeCopy(buffer, base + 32, 0, 0, table),   // changed table
        MakeCopy(buffer, base + 48, 0, 0, unmapped, false), // faulting walk
    };
    g_late_due_end.store(100);
    const LateCopy due = MakeCopy(buffer, base + 64, 100, guest, 0);
    const LateCopy waiting = MakeCopy(buffer, base + 80, 101, guest, 0);
    std::array<u8, 96> copied{};
    std::memcpy(copied.data(), buffer.MappedData() + base, copied.size());
    for (const LateCopy& copy : copies) {
        ASSERT_TRUE(g_late_now.Push(copy.record));
    }
    ASSERT_TRUE(g_late_ring.Push(due.record));
    ASSERT_TRUE(g_late_ring.Push(waiting.record));

    reinterpret_cast<volatile u32*>(guest)[0] = 0xABCD;
    reinterpret_cast<volatile u32*>(table)[0] = 0x66;
    const u64 sources = g_late_sources.load();
    const u64 walks = g_late_walks.load();
    const u64 checked = g_late_checked.load();
    scheduler->Flush();

    const u8* const now = buffer.MappedData() + base;
    for (const u64 offset : {0, 16, 64}) {
        EXPECT_EQ(std::memcmp(now + offset, reinterpret_cast<const void*>(guest), 16), 0)
            << "guest copy at " << offset;
    }
    u32 table_word = 0;
    std::memcpy(&table_word, now + 32 + 8, 4);
    EXPECT_EQ(table_word, 0x66u);
    EXPECT_EQ(std::memcmp(now + 48, copied.data() + 48, 16), 0) << "faulting walk's copy";
    EXPECT_EQ(std::memcmp(now + 80, copied.data() + 80, 16), 0) << "copy of a draw not begun";
    // The guest range, the table and the faulting walk; the ring's due copy
    // is of a pass of its own.
    EXPECT_EQ(g_late_sources.load() - sources, 4u);
    EXPECT_EQ(g_late_walks.load() - walks, 2u);
    EXPECT_EQ(g_late_checked.load() - checked, 4u);
    EXPECT_EQ(g_late_now.Pending(), 0u);
    EXPECT_EQ(g_late_ring.Pending(), 1u);

    // Once its draw has begun it is checked.
    g_late_due_end.store(101);
    scheduler->Flush();
    EXPECT_EQ(std::memcmp(now + 80, reinterpret_cast<const void*>(guest), 16), 0);
    EXPECT_EQ(g_late_ring.Pending(), 0u);
}

// Copies still waiting for their draw when the rasterizer goes away are
// forgotten with the buffers that hold them, not checked by the next one.
TEST_F(RasterizerLateConstantsTest, CopiesWaitingForTheirDrawGoWithTheRasterizer) {
    VideoCore::Buffer& buffer = rasterizer->GetBufferCache().Stream();
    const u64 guest = GuestWords({1, 2});
    g_late_due_end.store(0);
    ASSERT_TRUE(g_late_ring.Push(MakeCopy(buffer, 0, 5, guest, 0).record));
    scheduler->Flush();
    ASSERT_EQ(g_late_ring.Pending(), 1u);

    UsePipe("1");
    EXPECT_EQ(g_late_ring.Pending(), 0u);
    g_late_due_end.store(5);
    reinterpret_cast<volatile u32*>(guest)[0] = 3;
    scheduler->Flush();
}

// ---- Effect-dispatch ring ----

// Writes dword 4 of the table that s[0:1] point to into the first dword of
// the buffer whose V# is the table's first four dwords.
const char* const kTableConstantReader = R"(
s_load_dwordx4 s[4:7], s[0:1], 0x0
s_load_dword s8, s[0:1], 0x4
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s8
v_mov_b32 v2, 0
buffer_store_dword v1, v2, s[4:7], 0 offen
s_endpgm
)";

// The game changes a constant in a resource table after the dispatch that
// reads it was bound, before the batch is submitted: with the draw pipe off
// and on, the GPU sees the new value, from the copy the submission refreshed.
TEST_F(RasterizerLateConstantsTest, AConstantChangedAfterBindingReachesTheGpu) {
    for (const char* pipe : {"0", "1"}) {
        SCOPED_TRACE(pipe);
        UsePipe(pipe);
        const u64 reader = PlaceShader(kTableConstantReader, 0x5A7101 + (pipe[0] - '0'));
        const u64 output = SrtTest::FilledGuest(0x100, SrtTest::kUntouched);
        const u64 table = SrtTest::FilledGuest(0x100, 0);
        const std::array<u32, 4> sharp = SrtTest::BufferWords(output, 0x100);
        std::memcpy(Host::BackingPointer(table), sharp.data(), sizeof(sharp));
        constexpr u32 kBound = 0x1111;
        constexpr u32 kChanged = 0x2222;
        std::memcpy(Host::BackingPointer(table) + 16, &kBound, 4);
        Core::Memory()->InvalidateMemory(table, 0x100);

        const std::array<u32, 2> user_data{static_cast<u32>(table), static_cast<u32>(table >> 32)};
        Stream dispatch;
        SrtTest::Dispatch(dispatch, reader, user_data);
        Run(dispatch);
        ASSERT_EQ(LiverpoolTest::LoadU32(output), SrtTest::kUntouched) << "not submitted yet";
        // The game's own write, as its CPU makes it.
        std::atomic_ref{*reinterpret_cast<u32*>(table + 16)}.store(kChanged);
        liverpool->SubmitDone();
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
        WaitIdle();

        const std::vector<u8> bytes = RunAndRead({}, output, 4, true);
        u32 seen = 0;
        std::memcpy(&seen, bytes.data(), 4);
        EXPECT_EQ(seen, kChanged);
    }
}

// An effect shader's dispatch: buffer 0 is the V# given, user data 2 and 3
// point at the vertex count.
struct EffectShader {
    Shader::Info info;
    std::array<u32, 4> user_data{};
};

void MakeEffectShader(EffectShader& shader, u64 hash, u64 buffer, u32 records, u32 stride,
                      u64 count_address) {
    shader.info.program_hash = hash;
    AmdGpu::Buffer sharp{};
    sharp.base_address = buffer;
    sharp.num_records = records;
    sharp.stride = stride;
    Shader::BufferResource resource{};
    std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
    shader.info.AddBuffer(resource);
    shader.user_data = {0, 0, static_cast<u32>(count_address),
                        static_cast<u32>(count_address >> 32)};
    shader.info.ud_words = shader.user_data;
}

TEST_F(RasterizerDrawTest, EffectDispatchesAreReportedNewestLast) {
    // The loop counts of four records of 32 bytes, and the vertex count.
    std::array<u32, 32> records{};
    for (u32 i = 0; i < 4; ++i) {
        records[i * 8] = 100 * (i + 1);
    }
    const u64 buffer = Host::AllocateGuest(sizeof(records));
    std::memcpy(reinterpret_cast<void*>(buffer), records.data(), sizeof(records));
    const u64 count = GuestWords({3});
    EffectShader shader;
    MakeEffectShader(shader, 0x0c936dd6, buffer, 4, 32, count);

    const u64 first = g_effect_dispatch_count.load();
    constexpr u32 kDispatches = 35;
    for (u32 i = 0; i < kDispatches; ++i) {
        RasterizerEntriesTest::NoteEffectDispatch(*rasterizer, shader.info, i + 1);
    }
    ASSERT_NE(g_device_lost_report, nullptr) << "installed with the log on";
    const std::string text = FormatEffectDispatches();
    const u64 total = first + kDispatches;
    EXPECT_EQ(text.rfind(fmt::format("Effect shader dispatches before the loss (newest last, {} "
                                     "in all):\n",
                                     total),
                         0),
              0u)
        << text;
    // The last 32, oldest first: workgroups 4 to 35; the largest count is
    // that of the first three records, as three vertices limit the scan.
    std::size_t at = 0;
    for (u32 i = kDispatches - 32; i < kDispatches; ++i) {
        const std::string line = fmt::format(
            "  #{} cs 0c936dd6: 3 vertices, {} groups; buffer 0 at {:#x}, 4 records, stride 32; "
            "largest count of the first 16: 300\n",
            first + i, i + 1, buffer);
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << text;
        at = found + line.size();
    }
    EXPECT_EQ(at, text.size());
}

TEST_F(RasterizerDrawTest, EffectDispatchWarnsOfLongLoopsOnlyWithWideRecords) {
    struct Case {
        u32 stride;
        u32 largest;
        bool warned;
    };
    const Case cases[] = {{8, 5000, true}, {8, 4096, false}, {4, 0, false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.stride);
        std::array<u32, 8> records{1, 2, 5000, 3, 4, 5, 6, 7};
        const u64 buffer = Host::AllocateGuest(sizeof(records));
        if (test.largest != 5000) {
            records[2] = test.largest;
        }
        std::memcpy(reinterpret_cast<void*>(buffer), records.data(), sizeof(records));
        EffectShader shader;
        MakeEffectShader(shader, 0x7d7e7206, buffer, 4, test.stride, GuestWords({4}));
        testing::internal::CaptureStdout();
        RasterizerEntriesTest::NoteEffectDispatch(*rasterizer, shader.info, 1);
        const std::string printed = ::Test::CapturedStdout();
        const EffectDispatch& stored =
            g_effect_dispatches[(g_effect_dispatch_count.load() - 1) % kEffectDispatchSlots];
        EXPECT_EQ(stored.largest, test.largest);
        const std::string warning = fmt::format(
            "Effect shader: cs 7d7e7206 dispatch with a loop count of {} (buffer 0 at {:#x}, 4 "
            "records, stride {}, 4 vertices): clamped to 4096 on the GPU\n",
            test.largest, buffer, test.stride);
        EXPECT_EQ(printed == warning, test.warned) << printed;
    }
}

class RasterizerLagTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        setenv("QUARN_BUFFER_STATS", "1", 1);
        RasterizerDrawTest::SetUp();
    }
};

// The first frame looks at no earlier frame; the histogram is printed and
// emptied every 600 frames.
TEST_F(RasterizerLagTest, GpuLagIsCountedAtFrameStarts) {
    testing::internal::CaptureStdout();
    // Nothing submitted: every earlier frame is unfinished.
    for (u32 i = 0; i < 600; ++i) {
        RasterizerEntriesTest::NoteFrameStart(*rasterizer);
    }
    // Each frame's work finished before the next begins.
    for (u32 i = 0; i < 600; ++i) {
        scheduler->Finish();
        RasterizerEntriesTest::NoteFrameStart(*rasterizer);
    }
    const std::string printed = ::Test::CapturedStdout();
    std::string unfinished = "GPU lag at frame start (frames not finished: count):";
    for (u32 lag = 0; lag < 15; ++lag) {
        unfinished += fmt::format(" {}:1", lag);
    }
    unfinished += " 15:585\n";
    const std::string finished = "GPU lag at frame start (frames not finished: count): 0:600\n";
    const std::size_t first = printed.find(unfinished);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find(finished, first + unfinished.size()), std::string::npos) << printed;
    EXPECT_EQ(printed.find("GPU lag", printed.find(finished) + 1), std::string::npos) << printed;
}

// While the dispatch statistics run, a dispatch's binding is timed by phase;
// the whole binding takes at least as long as its parts. Before, nothing is.
TEST_F(RasterizerDrawTest, DispatchBindingIsTimedByPhaseWhileTheStatisticsRun) {
    const auto take = [] {
        std::array<u64, 6> taken{};
        for (std::size_t i = 0; i < taken.size(); ++i) {
            taken[i] = g_bind_phase_ns[i].exchange(0);
        }
        return taken;
    };
    (void)take();
    EXPECT_EQ(DispatchAndRead(0x53101)[1], 10u);
    EXPECT_EQ(take(), (std::array<u64, 6>{})) << "statistics off";

    g_dispatch_phases.store(1);
    EXPECT_EQ(DispatchAndRead(0x53102)[1], 10u);
    g_dispatch_phases.store(0);
    const std::array<u64, 6> phases = take();
    EXPECT_GT(phases[2], 0u) << "buffers";
    EXPECT_GT(phases[3], 0u) << "textures";
    EXPECT_EQ(phases[4], 0u) << "no DMA sync for this shader";
    EXPECT_GE(phases[5], phases[0] + phases[1] + phases[2] + phases[3] + phases[4]);
}

class RasterizerClothPeekTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        setenv("QUARN_CLOTH_PEEK", "1", 1);
        RasterizerDrawTest::SetUp();
    }
};

// A cloth solver's dispatch is numbered and peeks its binding before it runs
// and, as the binding is written, after; another shader's dispatch peeks
// nothing.
TEST_F(RasterizerClothPeekTest, ASolversBindingsArePeekedAroundItsDispatch) {
    const auto queued = [&] {
        std::size_t peeks = 0;
        liverpool->SendCommand<true>([&] { peeks = rasterizer->GetBufferCache().QueuedPeeks(); });
        return peeks;
    };
    const u64 dispatches = g_cloth_dispatches.load();
    EXPECT_EQ(DispatchAndRead(0x53201)[2], 13u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(g_cloth_dispatches.load(), dispatches);

    EXPECT_EQ(DispatchAndRead(0x1C957B01)[2], 13u);
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(g_cloth_dispatches.load(), dispatches + 1);
}

TEST(DispatchStatsTest, EntriesAreListedByTimeSpentAtMostTwelve) {
    std::vector<std::pair<u64, DispatchStatsEntry>> entries;
    for (u64 i = 0; i < 14; ++i) {
        entries.push_back({0x100 + i, {.dispatches = 2, .workgroups = 6 * (i + 1),
                                       .nanoseconds = 1000 * (i + 1), .one_group = i % 2}});
    }
    const std::string text = FormatDispatchEntries(entries);
    std::string expected;
    for (u64 i = 14; i > 2; --i) {
        expected += fmt::format(" {:08x}: 2 x {:.1f} us ({} 1-group, {} groups avg);", 0xFF + i,
                                0.5 * static_cast<double>(i), (i - 1) % 2, 3 * i);
    }
    EXPECT_EQ(text, expected);
}


// ---- Draw preparation ----

// Draws prepared ahead across submissions: while a submission holds the GPU
// command thread on a label, the workers prepare the submissions behind it;
// every one of their draws then takes its pipeline from the record, and the
// pixels are those of the draws. They follow a CLEAR_STATE in the
// submission before them, which the workers must replay as the GPU command
// thread does.
class DrawPreparationStreamTest : public RasterizerDrawTest {
protected:
    DrawPreparation& Preparation() {
        return *static_cast<DrawPreparation*>(rasterizer->Preparation());
    }

    // Rebuilds the rasterizer with the given worker count.
    void UseWorkers(const char* count) {
        setenv("QUARN_PREP_WORKERS", count, 1);
        rasterizer.reset();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
        unsetenv("QUARN_PREP_WORKERS");
    }

    void CheckAdded(const std::vector<Texel>& texels, u32 draws) {
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                Texel expected = kCleared;
                if (Covered(x, y)) {
                    for (u32 c = 0; c < 4; ++c) {
                        expected[c] += draws * kShaded[c];
                    }
                }
                EXPECT_EQ(texels[y * kTarget + x], expected) << "pixel " << x << "," << y;
            }
        }
    }

    // One draw, then `later` submissions of one draw each prepared while the
    // GPU command thread waits; returns the target.
    std::vector<Texel> DrawStream(u64 hash, u32 later) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, hash);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, hash + 1);
        const u64 target = GuestTarget();
        Stream first;
        first.Packet(PM4ItOpcode::ClearState, {0});
        first.Append(TargetState(target, true));
        first.Append(DrawTriangles(vs, ps, 1));
        Run(first);
        // A key bit (clip-space depth) that only the CLEAR_STATE of the next
        // submission takes away again.
        constexpr u32 kPaClClipCntl = 0x204;
        constexpr u32 kCbBlend1Control = 0x1E1;
        Stream clip;
        clip.Packet(PM4ItOpcode::SetContextReg, {kPaClClipCntl, 1u << 19});
        Run(clip);

        const u64 gate = GuestWords({0});
        Stream hold;
        hold.Packet(PM4ItOpcode::ClearState, {0});
        hold.Packet(PM4ItOpcode::WaitRegMem, {0x13, LiverpoolTest::Low(gate),
                                              LiverpoolTest::High(gate), 1, 0xFFFFFFFF, 10});
        Submit(hold);
        for (u32 i = 0; i < later; ++i) {
            // A draw packet cut short draws nothing but still has its record;
            // the register write behind it makes that record wrong for the
            // draw that follows.
            Stream stream;
            stream.Packet(PM4ItOpcode::DrawIndexOffset2, {0});
            stream.Packet(PM4ItOpcode::SetContextReg, {kCbBlend1Control, 0});
            stream.Append(TargetState(target, true));
            stream.Append(DrawTriangles(vs, ps, 1));
            Submit(stream);
        }
        EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return Preparation().Idle(); }));
        std::atomic_ref{*reinterpret_cast<u32*>(gate)}.store(1);
        const std::vector<u8> bytes =
            RunAndRead(Stream{}, target, kTarget * kTarget * sizeof(Texel));
        std::vector<Texel> texels(kTarget * kTarget);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }
};

TEST_F(DrawPreparationStreamTest, PreparedDrawsAreUsedAndDrawRight) {
    constexpr u32 kLater = 4;
    ASSERT_GT(Preparation().Workers(), 0u);
    const u64 used = Preparation().UsedCount();
    const std::vector<Texel> texels = DrawStream(0x54000, kLater);
    EXPECT_EQ(Preparation().UsedCount() - used, kLater);
    CheckAdded(texels, 1 + kLater);
}

// Nothing holds the GPU command thread here: it reaches draws whose records
// the workers are still writing, and must see each record either whole or
// not at all.
TEST_F(DrawPreparationStreamTest, RecordsReadWhileWorkersWriteThem) {
    constexpr u32 kSubmissions = 4;
    constexpr u32 kDraws = 64;
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54020);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54021);
    const u64 target = GuestTarget();
    Stream first = TargetState(target, true);
    first.Append(DrawTriangles(vs, ps, 1));
    Run(first);
    for (u32 i = 0; i < kSubmissions; ++i) {
        Stream stream = TargetState(target, true);
        stream.Append(DrawTriangles(vs, ps, kDraws));
        Submit(stream);
    }
    const std::vector<u8> bytes = RunAndRead(Stream{}, target, kTarget * kTarget * sizeof(Texel));
    std::vector<Texel> texels(kTarget * kTarget);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    CheckAdded(texels, 1 + kSubmissions * kDraws);
}

TEST_F(DrawPreparationStreamTest, WithoutWorkersNothingIsPreparedAndDrawsStillRender) {
    UseWorkers("0");
    ASSERT_EQ(Preparation().Workers(), 0u);
    EXPECT_FALSE(Preparation().Build(std::vector<u32>{0xC0002D00u, 3, 0}));
    const std::vector<Texel> texels = DrawStream(0x54010, 2);
    EXPECT_EQ(Preparation().UsedCount(), 0u);
    CheckAdded(texels, 3);
}

// A rasterizer started on a thread held to a few cores starts workers for
// those cores, and its prepared draws still draw right.
TEST_F(DrawPreparationStreamTest, WorkersFollowTheCoresTheRasterizerStartsOn) {
    const CoreHoldTest::CoreHold hold{4};
    if (!hold.Held()) {
        GTEST_SKIP() << "fewer than 4 cores";
    }
    rasterizer.reset();
    rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
    ASSERT_EQ(Preparation().Workers(), 2u);
    const u64 used = Preparation().UsedCount();
    const std::vector<Texel> texels = DrawStream(0x54030, 2);
    EXPECT_EQ(Preparation().UsedCount() - used, 2u);
    CheckAdded(texels, 3);
}

// ---- end of draw preparation ----

// ---- Frame capture ----

// The lines of the one report in the folder.
std::vector<std::string> CaptureReport(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        EXPECT_TRUE(lines.empty()) << "a second report " << entry.path();
        std::ifstream file{entry.path()};
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A request arms the capture at the next flip; the frame from the pass that
// draws into the registered display buffer to the next such pass comes out as
// the report: its targets, draws, shader hashes, and the dispatch with the
// words of its buffer read from guest memory.
TEST_F(RasterizerDrawTest, AFrameCaptureReportsTheFrameEndingInTheDisplayBuffer) {
    const ::Test::TempFolder folder{"capture_draw"};
    setenv("QUARN_CAPTURE_DIR", folder.Path().c_str(), 1);
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x52301);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x52302);
    const u64 cs = PlaceShader(kIndexWriter, 0x52303);
    const u64 target = GuestTarget();
    const u64 buffer = Host::AllocateGuest(kThreads * 4);
    for (u32 word = 0; word < kThreads; ++word) {
        const float value = static_cast<float>(word) + 0.5f;
        std::memcpy(reinterpret_cast<void*>(buffer + word * 4), &value, 4);
    }
    FrameCapture::AddDisplayBuffer(target);
    FrameCapture::Request();
    FrameCapture::OnFlip(target);
    ASSERT_EQ(FrameCapture::state.load(), 1u);

    Stream stream = TargetState(target, false);
    stream.Append(DrawTriangles(vs, ps, 2));
    stream.Append(Dispatches(cs, buffer, kThreads, 1));
    stream.Append(TargetState(target, false));
    stream.Append(DrawTriangles(vs, ps, 1));
    RunAndRead(stream, buffer, 4, true);
    EXPECT_EQ(FrameCapture::state.load(), 0u);

    const std::vector<std::string> lines = CaptureReport(folder.Path());
    std::string report;
    for (const std::string& line : lines) {
        report += line + "\n";
    }
    // The rasterizer's own notes of each draw (its state, mesh, clip and
    // rectangles) are matched by their beginnings.
    const std::vector<std::string> draw_notes{
        "  state vs 00052301 ps 00052302: ", "  mesh vs 00052301 ps 00052302: ",
        "  clip vs 00052301: ", "  rect vs 00052301: "};
    std::vector<std::string> expected{
        fmt::format("presented buffer {:#x}", target),
        "",
        "#0 PASS draws 2 (indices 6), vs/ps 0000000000052301 0000000000052302",
        fmt::format("  color0 {:#x} R32G32B32A32Sfloat 16x16", target),
        "  depth  -",
        "  note: ",
    };
    const std::size_t first_note = expected.size();
    for (int draw = 0; draw < 2; ++draw) {
        expected.insert(expected.end(), draw_notes.begin(), draw_notes.end());
    }
    const std::size_t after_notes = expected.size();
    expected.insert(expected.end(), {
        "",
        "#1 COMPUTE dispatches 1, cs 0000000000052303",
        "  note: groups 1x1x1",
        fmt::format("  buffer stage 0000000000052303 slot 0 at {:#x} size {}:", buffer,
                    kThreads * 4),
    });
    // The words the dispatch found in guest memory, eight to a line.
    for (u32 line = 0; line < kThreads / 8; ++line) {
        std::string words = fmt::format("    [{:3}]", line * 8);
        for (u32 word = line * 8; word < line * 8 + 8; ++word) {
            words += fmt::format(" {:>12}", fmt::format("{}.5", word));
        }
        expected.push_back(words);
    }
    ASSERT_EQ(lines.size(), expected.size()) << report;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i >= first_note && i < after_notes) {
            EXPECT_TRUE(lines[i].starts_with(expected[i])) << "line " << i << "\n" << report;
        } else {
            EXPECT_EQ(lines[i], expected[i]) << "line " << i << "\n" << report;
        }
    }
}

// A game whose frames never draw into a registered display buffer leaves the
// armed capture waiting, however many flips pass.
TEST_F(RasterizerDrawTest, AFrameCaptureWithoutAFrameBoundaryStaysArmed) {
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x52311);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x52312);
    const u64 target = GuestTarget();
    FrameCapture::Request();
    FrameCapture::OnFlip(0);
    for (u32 frame = 0; frame < 3; ++frame) {
        Stream stream = TargetState(target, false);
        stream.Append(DrawTriangles(vs, ps, 1));
        RunAndRead(stream, target, 4);
        for (u32 flip = 0; flip < 100; ++flip) {
            FrameCapture::OnFlip(0);
        }
        EXPECT_EQ(FrameCapture::state.load(), 1u);
    }
    EXPECT_EQ(FrameCapture::LastResult(), "Capturing the next frame...");
}

// ---- end of frame capture ----

} // namespace
} // namespace Vulkan
