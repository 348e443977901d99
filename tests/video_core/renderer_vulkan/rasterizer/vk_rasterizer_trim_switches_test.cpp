// The CPU trims switched off and the walks' comparison across queued
// constant copies switched on, both read once per process: one process sets
// them before the rasterizer first reads them and checks each one's effect; a
// second process switches the recording of queued copies off.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "constant_ring_fixture.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_textures_fixture.h"
#include "shim/quarngpu.h"
#include "srt_test_support.h"
#include "trim_scalar_copy.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_worker.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

namespace Vulkan {
// Named, not anonymous: the folder's sources are built as one unit.
namespace TrimSwitches {

using TrimScalarCopy::kScalarCopyOneHash;
constexpr u64 kReaderHash = 0x5A7101;
constexpr u64 kWriterHash = 0x5A7104;

// A dispatch of the one-dword scalar copy at `copy` that copies the first
// dword of 256 bytes at `source` to `destination`.
void AppendFirstDwordCopy(LiverpoolTest::Stream& stream, u64 copy, u64 source, u64 destination) {
    std::array<u32, SrtTest::kUserSgprs> user_data{};
    user_data[TrimScalarCopy::kCountUserData] = 1;
    const AmdGpu::Buffer source_sharp = SelectedBufferSharp(source, 0x40, 4);
    const AmdGpu::Buffer destination_sharp = SelectedBufferSharp(destination, 0x40, 4);
    std::memcpy(&user_data[TrimScalarCopy::kSourceUserData], &source_sharp, 16);
    std::memcpy(&user_data[TrimScalarCopy::kDestinationUserData], &destination_sharp, 16);
    SrtTest::Dispatch(stream, copy, user_data);
}

// The texture fixture's binding helpers on the command processor's own
// registers; draws go through the draw pipe, whose thread waits half a
// second before each packet, so that a walk on the command thread finds the
// packets before it still queued, even on a busy machine.
class RasterizerTrimSwitchesTest : public RasterizerTexturesTest {
protected:
    void SetUp() override {
        setenv("QUARN_CPU_TRIMS", "0", 1);
        setenv("QUARN_SRT_PENDING_DRAIN", "2", 1);
        setenv("QUARN_DRAW_PIPE", "1", 1);
        setenv("QUARN_TEST_PIPE_DELAY_NS", "500000000", 1);
        // The resource-table walks' five-second download report.
        setenv("QUARN_FRAME_STATS", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    DrawPreparation& Preparation() {
        return *static_cast<DrawPreparation*>(rasterizer->Preparation());
    }

    static std::size_t Lines(const std::string& log, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // One submission, its standard output returned: the table writer (run on
    // the GPU) writes a table, which the reader's walk then reads; the
    // one-dword scalar copy (done on the CPU by the draw-pipe thread) writes
    // the first dword of a second table, which the reader's walk then reads,
    // finding the copy still queued behind the held draw-pipe thread.
    // QUARN_SRT_PENDING_DRAIN=2: the first walk waits for the copy and prints
    // the bytes it changed. Both readers write through the V#s they found.
    std::string WalkAfterCopyAndAfterGpuWrite(u64 copy, u64 writer, u64 reader) {
        using SrtTest::BufferWords;
        using SrtTest::FilledGuest;
        using SrtTest::kUntouched;
        using SrtTest::kWalkedValue;
        const u64 copied_target = FilledGuest(0x100, kUntouched);
        const u64 written_target = FilledGuest(0x100, kUntouched);
        const std::array<u32, 4> copied_sharp = BufferWords(copied_target, 0x100);
        const std::array<u32, 4> written_sharp = BufferWords(written_target, 0x100);
        // The copied table holds the target's V# but its first dword, which
        // the copy brings from the source.
        const u64 copied_table = FilledGuest(0x100, 0);
        std::memcpy(Host::BackingPointer(copied_table) + 4, copied_sharp.data() + 1, 12);
        Core::Memory()->InvalidateMemory(copied_table, 0x100);
        const u64 source = FilledGuest(0x100, copied_sharp[0]);
        const u64 written_table = FilledGuest(0x100, 0);

        std::array<u32, 8> writer_data{};
        const std::array<u32, 4> written_table_sharp = BufferWords(written_table, 0x100);
        std::copy(written_table_sharp.begin(), written_table_sharp.end(), writer_data.begin());
        std::copy(written_sharp.begin(), written_sharp.end(), writer_data.begin() + 4);
        const auto pointer = [](u64 table) {
            return std::array<u32, 2>{static_cast<u32>(table), static_cast<u32>(table >> 32)};
        };

        LiverpoolTest::Stream stream;
        SrtTest::Dispatch(stream, writer, writer_data);
        SrtTest::Dispatch(stream, reader, pointer(written_table));
        // The reader is compiled by now: its walk follows the copy at once.
        AppendFirstDwordCopy(stream, copy, source, copied_table);
        SrtTest::Dispatch(stream, reader, pointer(copied_table));
        const u64 label = GuestWords({0});
        SrtTest::Fence(stream, label);
        testing::internal::CaptureStdout();
        Submit(stream);
        const bool landed =
            LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; });
        WaitIdle();
        const std::string out = ::Test::CapturedStdout();
        EXPECT_TRUE(landed);
        for (const u64 target : {copied_target, written_target}) {
            FetchAsGameRead(target, 8);
            EXPECT_EQ(LiverpoolTest::LoadU32(target), kWalkedValue) << "the walk read the V#";
            EXPECT_EQ(LiverpoolTest::LoadU32(target + 4), kUntouched);
        }

        // The copy changed those bytes of the first dword that were not zero.
        u32 changed = 0;
        for (u32 shift = 0; shift < 32; shift += 8) {
            changed += ((copied_sharp[0] >> shift) & 0xFF) != 0 ? 1 : 0;
        }
        const std::string expected = fmt::format(
            "SRT pending: shader 00000000005a7101 table {:#x} (+", copied_table);
        const std::size_t at = out.find(expected);
        const std::string rest = at != std::string::npos ? out.substr(at + expected.size()) : "";
        const std::regex counts{R"(^(\d+) bytes, level 1\): (\d+) bytes changed by stage B's )"
                                R"(queued writes\n)"};
        std::smatch line;
        if (std::regex_search(rest, line, counts)) {
            EXPECT_GE(std::stoul(line[1].str()), 16u) << "the walk reads the V# at the start";
            EXPECT_EQ(std::stoul(line[2].str()), changed);
        } else {
            ADD_FAILURE() << "no line for the copied table " << std::hex << copied_table << ":\n"
                          << out;
        }
        // Only the copy's table: the writer ran on the GPU, guest memory is
        // unchanged until the walk downloads it.
        EXPECT_EQ(Lines(out, "SRT pending: "), 1u) << out;
        return out;
    }
};

// QUARN_CPU_TRIMS=0: a prepared draw carries no key hash (the lookup hashes
// the key itself); binding a stage without images still begins an image call
// instead of binding its samplers alone; a walk that downloaded a table checks
// whether the download report is due, not only every 256th one.
// QUARN_SRT_PENDING_DRAIN=2: a walk that waits for a queued scalar copy of its
// table reports the bytes the copy changed, and five seconds on the waits
// are reported by shader.
TEST_F(RasterizerTrimSwitchesTest, WalksCompareAcrossQueuedCopiesAndTrimsAreOff) {
    using SrtTest::kTableReader;
    using SrtTest::kTableWriter;
    // ---- A prepared draw without its key hash ----
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x5A7102);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x5A7103);
    const auto draw_regs = std::make_unique<AmdGpu::Regs>();
    draw_regs->SetDefaults();
    ::PipelineCacheTest::SetTarget(*draw_regs, 16, 16);
    const u64 colour = Host::AllocateGuest(0x10000, 0x10000);
    draw_regs->reg_array[GuestReg::kColorBase] = static_cast<u32>(colour >> 8);
    draw_regs->reg_array[GuestReg::kColorBase + 5] = 8;
    ::PipelineCacheTest::SetProgram(*draw_regs, 1, vs);
    ::PipelineCacheTest::SetProgram(*draw_regs, 0, ps);
    // The workers find compiled programs only: the pipeline is made first,
    // on these registers.
    PipelineCache& cache = rasterizer->GetPipelineCache();
    const AmdGpu::Regs* const own_regs = cache.Selection().regs;
    cache.Selection().regs = draw_regs.get();
    Rasterizer::stage_regs = draw_regs.get();
    const bool made = Pipeline() != nullptr;
    cache.Selection().regs = own_regs;
    Rasterizer::stage_regs = nullptr;
    ASSERT_TRUE(made);
    DrawPreparation& preparation = Preparation();
    ASSERT_GT(preparation.Workers(), 0u);
    // Type-3 DRAW_INDEX_AUTO packets of two body dwords, reaching beyond the
    // records the GPU command thread, at the submission's start, is about
    // to take.
    constexpr u32 kDraws = GpuPosition::kLeadRecords + 1;
    std::vector<u32> draws;
    for (u32 i = 0; i < kDraws; ++i) {
        draws.insert(draws.end(), {0xC0012D00, 3, 0});
    }
    // Driven by hand before the command processor submits anything.
    constexpr u64 kSeq = 0;
    preparation.Enqueue(kSeq, preparation.Build(draws));
    preparation.BeginSubmission(kSeq, *draw_regs, 0);
    const std::shared_ptr<PreparedSubmission> current = preparation.Current();
    ASSERT_TRUE(current);
    ASSERT_EQ(current->draw_count, kDraws);
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return preparation.Idle(); }));
    const PreparedDraw& prepared = current->draws[kDraws - 1];
    ASSERT_EQ(prepared.LoadState(), PreparedDraw::kPrepared);
    EXPECT_NE(prepared.key.Hash(), 0u);
    EXPECT_EQ(prepared.key_hash, 0u);
    preparation.EndSubmission();

    // ---- A stage without images ----
    const Shader::Info no_images{};
    const u64 serial = State().image_memo.BindSerial();
    BindStage(no_images, nullptr);
    EXPECT_EQ(State().image_memo.BindSerial(), serial + 1);

    // ---- Walks waiting for stage B, twice five seconds apart ----
    const u64 copy = PlaceShader(TrimScalarCopy::kScalarCopySource, kScalarCopyOneHash);
    const u64 reader = PlaceShader(kTableReader, kReaderHash);
    const u64 writer = PlaceShader(kTableWriter, kWriterHash);
    const std::string first = WalkAfterCopyAndAfterGpuWrite(copy, writer, reader);
    const auto first_done = std::chrono::steady_clock::now();
    EXPECT_EQ(Lines(first, "SRT sync (5 s): 1 tables downloaded before the walk\n"), 1u) << first;
    std::this_thread::sleep_until(first_done + std::chrono::milliseconds(5100));
    const std::string second = WalkAfterCopyAndAfterGpuWrite(copy, writer, reader);
    // Without the trims every walk that downloaded checks whether its report
    // is due, not every 256th.
    EXPECT_EQ(Lines(second, "SRT sync (5 s): 1 tables downloaded before the walk\n"), 1u)
        << second;
    // The five-second report of the waits: those since the previous report,
    // each of which found the table changed (never all zero before).
    std::smatch report;
    const std::regex pending{R"(SRT pending \(5 s\): (\d+) walks waited for stage B \([0-9.]+ ms\), )"
                             R"((\d+) tables changed by it \(0 all zero before\); changed/waits by )"
                             R"(shader: 005a7101:(\d+)/(\d+)\n)"};
    ASSERT_TRUE(std::regex_search(second, report, pending)) << second;
    EXPECT_GE(std::stoul(report[1].str()), 1u);
    for (int i = 2; i <= 4; ++i) {
        EXPECT_EQ(report[i].str(), report[1].str()) << i;
    }
}

// The ring fixture's view of the pending-write lists on the draw pipe, with
// QUARN_SRT_PENDING_DRAIN=0.
class RasterizerPendingDrainOffTest : public RasterizerRingTest {
protected:
    void SetUp() override {
        setenv("QUARN_SRT_PENDING_DRAIN", "0", 1);
        setenv("QUARN_DRAW_PIPE", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

// The scalar copy's write is noted as pending, as any dispatch's, but not as
// a pending copy write: no walk waits for it or compares across it.
TEST_F(RasterizerPendingDrainOffTest, CopiesOfThePendingDrainShadersAreNotRecorded) {
    const u64 copy = PlaceShader(TrimScalarCopy::kScalarCopySource, kScalarCopyOneHash);
    const u64 source = SrtTest::FilledGuest(0x100, 0x5eed);
    const u64 table = SrtTest::FilledGuest(0x100, 0);
    LiverpoolTest::Stream stream;
    AppendFirstDwordCopy(stream, copy, source, table);
    const u64 label = GuestWords({0});
    SrtTest::Fence(stream, label);
    Submit(stream);
    ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
    WaitIdle();
    EXPECT_EQ(LiverpoolTest::LoadU32(table), 0x5eedu) << "the copy ran";
    bool noted = false;
    std::size_t copies = 0;
    liverpool->SendCommand<true>([&] {
        noted = std::any_of(Pending().begin(), Pending().end(), [&](const PendingWrite& write) {
            return write.begin <= table && table < write.end;
        });
        copies = CopyPending().size();
    });
    EXPECT_TRUE(noted);
    EXPECT_EQ(copies, 0u);
}

} // namespace TrimSwitches
} // namespace Vulkan
