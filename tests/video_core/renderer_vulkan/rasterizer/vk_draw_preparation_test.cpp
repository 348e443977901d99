#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/core_hold.h"
#include "core/host_imports.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "vertex_draw_stream.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_worker.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

namespace Vulkan {
namespace {

constexpr u32 kDrawIndexAuto = 0x2D;
constexpr u32 kSetContextReg = 0x69;

constexpr u32 Type3(u32 opcode, u32 body_dwords) {
    return 0xC0000000u | ((body_dwords - 1) << 16) | (opcode << 8);
}

const std::vector<u32> kTwoDraws = {Type3(kDrawIndexAuto, 2), 3, 0, Type3(kDrawIndexAuto, 2), 3, 0};

TEST(DrawPreparationWalk, CountsTheDrawsOfWholePackets) {
    struct Case {
        const char* name;
        std::vector<u32> commands;
        u32 draws;
    };
    const Case cases[] = {
        {"two draws", kTwoDraws, 2},
        {"last packet cut short", {Type3(kDrawIndexAuto, 2), 3, 0, Type3(kDrawIndexAuto, 2), 3}, 1},
        {"fillers skipped", {0x80000000u, Type3(kDrawIndexAuto, 2), 3, 0, 0x80000000u}, 1},
        {"register packet", {Type3(kSetContextReg, 2), 0x204, 1, Type3(kDrawIndexAuto, 2), 3, 0}, 1},
        {"type 0 ends the walk", {Type3(kDrawIndexAuto, 2), 3, 0, 0x00000000u, Type3(kDrawIndexAuto, 2), 3, 0}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountDrawPackets(c.commands), c.draws) << c.name;
    }
}

TEST(DrawPreparationVertexRanges, OverlappingAndTouchingRangesMerge) {
    using Range = PreparedVertexInputs::Range;
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        std::vector<std::pair<u64, u64>> merged;
    };
    const Case cases[] = {
        {"overlapping", {{0x2000, 0x2100}, {0x1000, 0x2080}}, {{0x1000, 0x2100}}},
        {"touching", {{0x1000, 0x1100}, {0x1100, 0x1200}}, {{0x1000, 0x1200}}},
        {"contained", {{0x1000, 0x3000}, {0x1800, 0x1900}}, {{0x1000, 0x3000}}},
        {"apart", {{0x3000, 0x3100}, {0x1000, 0x1100}}, {{0x1000, 0x1100}, {0x3000, 0x3100}}},
    };
    for (const Case& c : cases) {
        std::vector<Range> ranges = c.ranges;
        std::vector<Range> merged;
        MergeVertexRanges(ranges, merged);
        std::vector<std::pair<u64, u64>> got;
        for (const Range& range : merged) {
            got.emplace_back(range.begin, range.end);
        }
        EXPECT_EQ(got, c.merged) << c.name;
    }
}

TEST(DrawPreparationArena, ArraysAreAlignedAndLargeOnesGetTheirOwnAllocation) {
    PreparedSubmission submission;
    {
        FlatArena arena{true};
        const u32* odd = arena.Allocate(3);
        const u32* next = arena.Allocate(2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(next) % 8, 0u);
        EXPECT_EQ(next - odd, 4);
        std::vector<u32> large(kChunkDwords + 1, 7);
        const u32* copy = arena.Copy(std::span<const u32>{large});
        arena.HandTo(submission);
        ASSERT_EQ(submission.big_chunks.size(), 1u);
        EXPECT_EQ(copy, submission.big_chunks[0].get());
        EXPECT_EQ(copy[kChunkDwords], 7u);
        EXPECT_EQ(submission.chunks.size(), 1u);
    }
}

// Every caller shares one edge: with the pool on, an array of more than a
// chunk's 0x10000 bytes, even by one to four bytes, never goes into a
// pooled chunk; with the pool off the chunk it starts is as large as the
// array. Each array is written and read back whole.
TEST(DrawPreparationArena, ArraysJustOverAChunkNeverShareAPooledChunk) {
    const struct {
        bool pooled;
        std::size_t bytes;
        std::size_t dedicated;
    } cases[] = {
        {true, 0x10000, 0}, {true, 0x10001, 1}, {true, 0x10004, 1}, {true, 0x10005, 1},
        {false, 0x10000, 0}, {false, 0x10004, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pooled ? "pooled " : "unpooled ") << std::hex
                                        << c.bytes);
        PreparedSubmission submission;
        FlatArena arena{c.pooled};
        // An odd start first, so that the array must also be realigned.
        arena.Allocate(1);
        std::vector<u8> array(c.bytes);
        for (std::size_t i = 0; i < array.size(); ++i) {
            array[i] = static_cast<u8>(i * 7 + 1);
        }
        const u8* copy = arena.Copy(std::span<const u8>{array});
        arena.HandTo(submission);
        EXPECT_EQ(submission.big_chunks.size(), c.dedicated);
        EXPECT_EQ(std::memcmp(copy, array.data(), array.size()), 0);
    }
}

// The kept hash is the key's own through every change of the key, the first
// and the last byte among them, and back to a key hashed before; an empty key
// first is the one a new memo starts from.
TEST(DrawPreparationKeyHash, AKeptHashFollowsEveryChangeOfTheKey) {
    GraphicsPipelineKey empty{};
    GraphicsPipelineKey base{};
    base.stage_keys[0] = 0x1234;
    base.blend_controls[0] = 7;
    GraphicsPipelineKey first_byte = base;
    reinterpret_cast<u8*>(&first_byte)[0] ^= 1;
    GraphicsPipelineKey last_byte = base;
    reinterpret_cast<u8*>(&last_byte)[sizeof(last_byte) - 1] ^= 0x80;
    GraphicsPipelineKey blended = base;
    blended.blend_controls[0] = 9;
    KeyHashMemo memo;
    for (const GraphicsPipelineKey* key :
         {&empty, &base, &base, &first_byte, &last_byte, &last_byte, &blended, &base, &empty}) {
        EXPECT_EQ(memo.Hash(*key), key->Hash());
    }
}

class DrawPreparationTest : public RasterizerTest {
protected:
    DrawPreparation& Preparation() {
        return *static_cast<DrawPreparation*>(rasterizer->Preparation());
    }
};

// The GPU command thread's side, driven here by hand: no command buffer is
// submitted to the command processor, so the sequences are the test's own.
TEST_F(DrawPreparationTest, NextDrawFollowsTheDrawPackets) {
    DrawPreparation& preparation = Preparation();
    ASSERT_GT(preparation.Workers(), 0u);
    const auto regs = std::make_unique<AmdGpu::Regs>();
    std::vector<u32> commands = kTwoDraws;
    // A third draw whose packet is cut short gets no record.
    commands.insert(commands.end(), {Type3(kDrawIndexAuto, 2), 3});
    preparation.Enqueue(0, preparation.Build(commands));
    preparation.BeginSubmission(0, *regs, 0);
    const std::shared_ptr<PreparedSubmission> current = preparation.Current();
    ASSERT_TRUE(current);
    ASSERT_EQ(current->draw_count, 2u);

    // With bit 13 of the host's mask the record is withheld, but the next
    // draw still gets its own.
    constexpr u64 kNoPreparedDraws = 1ULL << 13;
    runtime_disabled_optimizations |= kNoPreparedDraws;
    EXPECT_EQ(preparation.NextDraw(), nullptr);
    runtime_disabled_optimizations &= ~kNoPreparedDraws;
    EXPECT_EQ(preparation.NextDraw(), &current->draws[1]);
    EXPECT_EQ(preparation.NextDraw(), nullptr);
    preparation.EndSubmission();
    EXPECT_FALSE(preparation.Current());
}

// A submission taken again from the pool starts with every record
// unprepared: one left prepared from its last use would give a draw the
// pipeline and resources found for another. Frames of thousands of draws
// have a pool of their own.
TEST_F(DrawPreparationTest, RecycledSubmissionsStartWithEveryRecordUnprepared) {
    DrawPreparation& preparation = Preparation();
    ASSERT_GT(preparation.Workers(), 0u);
    for (const u32 draws : {2u, 3000u}) {
        SCOPED_TRACE(testing::Message() << draws << " draws");
        std::vector<u32> commands;
        for (u32 i = 0; i < draws; ++i) {
            commands.insert(commands.end(), {Type3(kDrawIndexAuto, 2), 3, 0});
        }
        std::shared_ptr<PreparedSubmission> used = preparation.Build(commands);
        const PreparedSubmission* const recycled = used.get();
        ASSERT_EQ(used->draw_count, draws);
        for (u32 i = 0; i < draws; ++i) {
            used->draws[i].PublishState(i % 2 == 0 ? PreparedDraw::kPrepared
                                                   : PreparedDraw::kFailed);
        }
        used.reset();
        const std::shared_ptr<PreparedSubmission> again = preparation.Build(commands);
        ASSERT_EQ(again.get(), recycled) << "the pool hands the same submission back";
        ASSERT_EQ(again->draw_count, draws);
        u32 left = 0;
        for (u32 i = 0; i < again->draw_count; ++i) {
            left += again->draws[i].LoadState() != PreparedDraw::kNotPrepared ? 1 : 0;
        }
        EXPECT_EQ(left, 0u) << "records still prepared or failed";
    }
}

// A worker leaves alone the records the GPU command thread has taken or is
// about to take (and every record of a submission it has passed), but
// replays every register packet, so that it ends with the registers and hash
// of the submission's end however many records it skipped.
TEST_F(DrawPreparationTest, WorkersSkipTheRecordsTheGpuThreadReachesFirst) {
    constexpr u32 kDraws = GpuPosition::kLeadRecords + 4;
    std::vector<u32> commands;
    for (u32 i = 0; i < kDraws; ++i) {
        commands.insert(commands.end(), {Type3(kSetContextReg, 2), 0x204, i + 1,
                                         Type3(kDrawIndexAuto, 2), 3, 0});
    }
    auto end_regs = std::make_unique<AmdGpu::Regs>();
    u64 end_hash = 0;
    WalkPackets(commands, [&](std::span<const u32> packet) {
        AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*end_regs, packet, end_hash, nullptr);
    });
    constexpr u64 kSeq = 5;
    const struct {
        const char* name;
        u64 gpu_seq;
        u32 gpu_draw;
        u32 first_tried;
    } cases[] = {
        {"GPU thread on an earlier submission", kSeq - 1, kDraws, 0},
        {"GPU thread at the first record", kSeq, 0, GpuPosition::kLeadRecords},
        {"three records taken", kSeq, 3, GpuPosition::kLeadRecords + 3},
        {"every record taken", kSeq, kDraws, kDraws},
        {"submission passed", kSeq + 1, 0, kDraws},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedSubmission submission;
        submission.seq = kSeq;
        submission.commands = commands;
        submission.draw_count = CountDrawPackets(commands);
        submission.draws = std::make_unique<PreparedDraw[]>(submission.draw_count);
        GpuPosition gpu;
        gpu.Begin(c.gpu_seq);
        gpu.draw.store(c.gpu_draw);
        DrawPrepWorker worker{rasterizer->GetPipelineCache(), true};
        worker.seq = kSeq;
        worker.Prepare(submission, gpu);
        std::vector<bool> tried;
        std::vector<bool> expected;
        for (u32 i = 0; i < submission.draw_count; ++i) {
            tried.push_back(submission.draws[i].LoadState() != PreparedDraw::kNotPrepared);
            expected.push_back(i >= c.first_tried);
        }
        EXPECT_EQ(tried, expected);
        EXPECT_EQ(worker.hash, end_hash);
        EXPECT_EQ(worker.seq, kSeq + 1);
        EXPECT_EQ(std::memcmp(worker.Regs().reg_array.data(), end_regs->reg_array.data(),
                              sizeof(end_regs->reg_array)),
                  0);
    }
}

// The register hash after each draw of three, replayed from `hash`.
struct HashedReplay {
    std::vector<u32> commands;
    std::unique_ptr<AmdGpu::Regs> end_regs = std::make_unique<AmdGpu::Regs>();
    u64 end_hash = 0;
    std::vector<u64> draw_hashes;

    explicit HashedReplay(u64 hash) : end_hash{hash} {
        for (u32 i = 0; i < 3; ++i) {
            commands.insert(commands.end(), {Type3(kSetContextReg, 2), 0x204, i + 1,
                                             Type3(kDrawIndexAuto, 2), 3, 0});
        }
        WalkPackets(commands, [&](std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*end_regs, packet, end_hash, nullptr);
            if (IsPreparedDrawOpcode((packet[0] >> 8) & 0xFF)) {
                draw_hashes.push_back(end_hash);
            }
        });
    }
};

// The scanner notes the hash after each draw; a worker takes those hashes
// instead of hashing only once its own hash is the scanner's, and ends at
// its own replay's registers and hash either way.
TEST_F(DrawPreparationTest, ScannedHashesServeAWorkerOnlyOnceItsHashIsTheScanners) {
    DrawPreparation& preparation = Preparation();
    ASSERT_GT(preparation.Workers(), 0u);
    const std::shared_ptr<PreparedSubmission> scanned =
        preparation.Build(HashedReplay{0}.commands);
    preparation.Enqueue(0, scanned);
    const auto regs = std::make_unique<AmdGpu::Regs>();
    preparation.BeginSubmission(0, *regs, 3);
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return preparation.Idle(); }));
    EXPECT_EQ(scanned->hash_in, 3u);
    EXPECT_EQ(scanned->draw_hashes, HashedReplay{3}.draw_hashes);
    preparation.EndSubmission();

    constexpr u64 kSeq = 5;
    constexpr u64 kWorkerHash = 7;
    const HashedReplay own{kWorkerHash};
    for (const u64 scan_hash : {kWorkerHash, kWorkerHash + 1}) {
        SCOPED_TRACE(scan_hash);
        const HashedReplay scan{scan_hash};
        PreparedSubmission submission;
        submission.seq = kSeq;
        submission.commands = scan.commands;
        submission.draw_count = CountDrawPackets(scan.commands);
        submission.draws = std::make_unique<PreparedDraw[]>(submission.draw_count);
        submission.hash_in = scan_hash;
        submission.draw_hashes = scan.draw_hashes;
        submission.hash_out = scan.end_hash;
        submission.draw_hashes_ready = 1;
        GpuPosition gpu;
        gpu.Begin(kSeq - 1);
        DrawPrepWorker worker{rasterizer->GetPipelineCache(), true};
        worker.seq = kSeq;
        worker.hash = kWorkerHash;
        worker.Prepare(submission, gpu);
        EXPECT_EQ(worker.hash, own.end_hash);
        EXPECT_EQ(std::memcmp(worker.Regs().reg_array.data(), own.end_regs->reg_array.data(),
                              sizeof(own.end_regs->reg_array)),
                  0);
    }
}

// The scanner waits for sequence 1, which never comes; the GPU command thread
// reaching sequence 65 finds the oldest queued submission unscanned and more
// than 64 ahead of the base, and starts again from its own registers.
TEST_F(DrawPreparationTest, FallingBehindRebasesAndDropsStaleSubmissions) {
    DrawPreparation& preparation = Preparation();
    ASSERT_GT(preparation.Workers(), 0u);
    const auto regs = std::make_unique<AmdGpu::Regs>();
    preparation.BeginSubmission(0, *regs, 0);
    preparation.EndSubmission();
    constexpr u64 kLast = 65;
    // The last submission reaches beyond the records the GPU command thread,
    // at its start, is about to take.
    std::vector<u32> last_commands;
    for (u32 i = 0; i <= GpuPosition::kLeadRecords; ++i) {
        last_commands.insert(last_commands.end(), {Type3(kDrawIndexAuto, 2), 3, 0});
    }
    std::weak_ptr<PreparedSubmission> stale;
    for (u64 seq = 2; seq <= kLast; ++seq) {
        std::shared_ptr<PreparedSubmission> submission =
            preparation.Build(seq == kLast ? last_commands : kTwoDraws);
        if (seq == 2) {
            stale = submission;
        }
        preparation.Enqueue(seq, std::move(submission));
    }
    preparation.BeginSubmission(kLast - 1, *regs, 0);
    EXPECT_EQ(preparation.Rebases(), 0u) << "not yet more than 64 ahead";
    preparation.BeginSubmission(kLast, *regs, 0);
    EXPECT_EQ(preparation.Rebases(), 1u);
    EXPECT_TRUE(stale.expired());
    const std::shared_ptr<PreparedSubmission> current = preparation.Current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->seq, kLast);
    // The scanner and the workers start again from the new base and reach it.
    EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return preparation.Idle(); }));
    EXPECT_NE(current->draws[GpuPosition::kLeadRecords].LoadState(), PreparedDraw::kNotPrepared);
    preparation.EndSubmission();
}

// Every array of two records holds the same bytes.
void ExpectSameRecord(const PreparedDraw& kept, const PreparedDraw& fresh) {
    const auto same = [](const auto* a, const auto* b, u32 count) {
        return count == 0 || std::memcmp(a, b, count * sizeof(*a)) == 0;
    };
    ASSERT_EQ(kept.LoadState(), fresh.LoadState());
    EXPECT_EQ(kept.regs_hash, fresh.regs_hash);
    EXPECT_TRUE(kept.key == fresh.key);
    EXPECT_EQ(kept.key_hash, fresh.key_hash);
    ASSERT_EQ(kept.stage_count, fresh.stage_count);
    for (u32 i = 0; i < kept.stage_count; ++i) {
        SCOPED_TRACE(i);
        const PreparedStage& a = kept.stages[i];
        const PreparedStage& b = fresh.stages[i];
        EXPECT_EQ(a.program, b.program);
        EXPECT_EQ(a.shader_key, b.shader_key);
        EXPECT_EQ(a.hw_stage, b.hw_stage);
        EXPECT_EQ(a.relative_base, b.relative_base);
        ASSERT_EQ(a.flat_count, b.flat_count);
        ASSERT_EQ(a.image_count, b.image_count);
        ASSERT_EQ(a.sampler_count, b.sampler_count);
        ASSERT_EQ(a.buffer_count, b.buffer_count);
        EXPECT_TRUE(same(a.flat, b.flat, a.flat_count));
        EXPECT_TRUE(same(a.images, b.images, a.image_count));
        EXPECT_TRUE(same(a.image_hashes, b.image_hashes, a.image_count));
        EXPECT_TRUE(same(a.samplers, b.samplers, a.sampler_count));
        EXPECT_TRUE(same(a.buffers, b.buffers, a.buffer_count));
    }
    const PreparedVertexInputs& a = kept.vertex;
    const PreparedVertexInputs& b = fresh.vertex;
    ASSERT_EQ(a.valid, b.valid);
    ASSERT_EQ(a.attribute_count, b.attribute_count);
    ASSERT_EQ(a.range_count, b.range_count);
    EXPECT_EQ(a.buffers_hash, b.buffers_hash);
    // The descriptions compare by their fields: their padding is never set.
    EXPECT_TRUE(std::equal(a.attributes, a.attributes + a.attribute_count, b.attributes));
    EXPECT_TRUE(std::equal(a.bindings, a.bindings + a.attribute_count, b.bindings));
    EXPECT_TRUE(same(a.buffers, b.buffers, a.attribute_count));
    EXPECT_TRUE(same(a.ranges, b.ranges, a.range_count));
}

// A worker keeps its key hash, stage keys and fetch data from one record to
// the next: each record it prepares is still the one a new worker makes from
// the registers at that draw. The draws change the blending (the key), the
// V# table and, between the two submissions, the V#s in guest memory.
TEST_F(DrawPreparationTest, RecordsOfAWorkerAreTheRecordsOfANewWorker) {
    using AmdGpu::PM4ItOpcode;
    const u64 vertices = Host::AllocateGuest(0x100, 0x100);
    const u64 target = Host::AllocateGuest(
        DrawTest::kTarget * DrawTest::kTarget * sizeof(DrawTest::Texel), 0x10000);
    LiverpoolTest::Stream stream;
    stream.Packet(PM4ItOpcode::ClearState, {0});
    stream.Append(VertexDrawStream::IndexedDrawStream(vertices, target));
    // The programs and their permutation, made by the GPU command thread.
    Run(stream);

    std::array<AmdGpu::Buffer, 2> other_sharps{VertexDrawStream::FloatVertices(vertices + 0x80),
                                               VertexDrawStream::FloatVertices(vertices)};
    const u64 other_table = Host::AllocateGuest(sizeof(other_sharps), 0x100);
    std::memcpy(reinterpret_cast<void*>(other_table), other_sharps.data(), sizeof(other_sharps));
    const auto draw = [&stream] {
        PipelineCacheTest::AppendBuilt(stream, 9, [](u32* b, u32 n) {
            return Libraries::GnmDriver::sceGnmDrawIndexOffset(b, n, 0, 3, 0);
        });
    };
    constexpr u32 kAlphaBlend = (1u << 30) | (5u << 8) | 4u;
    draw();
    stream.Packet(PM4ItOpcode::SetContextReg, {0x1E0, kAlphaBlend});
    draw();
    stream.Packet(PM4ItOpcode::SetShReg,
                  {0x4C, 0, 0, LiverpoolTest::Low(other_table), LiverpoolTest::High(other_table)});
    draw();
    stream.Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0});
    draw();

    constexpr u64 kSeq = 5;
    GpuPosition gpu;
    gpu.Begin(kSeq - 1);
    DrawPrepWorker kept{rasterizer->GetPipelineCache(), true};
    kept.seq = kSeq;
    for (u32 round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            other_sharps[0].num_records = 3;
            other_sharps[1].stride = 8;
            std::memcpy(reinterpret_cast<void*>(other_table), other_sharps.data(),
                        sizeof(other_sharps));
        }
        PreparedSubmission submission;
        submission.seq = kSeq + round;
        submission.commands = stream.dwords;
        submission.draw_count = CountDrawPackets(stream.dwords);
        submission.draws = std::make_unique<PreparedDraw[]>(submission.draw_count);
        ASSERT_EQ(submission.draw_count, 5u);
        const u64 hash_in = kept.hash;
        kept.Prepare(submission, gpu);

        u32 index = 0;
        u64 hash = hash_in;
        DrawPrepWorker replay{rasterizer->GetPipelineCache(), true};
        WalkPackets(stream.dwords, [&](std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(replay.Regs(), packet, hash, nullptr);
            if (!IsPreparedDrawOpcode((packet[0] >> 8) & 0xFF)) {
                return;
            }
            SCOPED_TRACE(index);
            const PreparedDraw& record = submission.draws[index++];
            EXPECT_EQ(record.LoadState(), PreparedDraw::kPrepared);
            EXPECT_EQ(record.vertex.valid, 1);
            DrawPrepWorker fresh{rasterizer->GetPipelineCache(), true};
            fresh.Regs() = replay.Regs();
            PreparedDraw fresh_record{};
            fresh.PrepareRecord(fresh_record, hash);
            ExpectSameRecord(record, fresh_record);
            PreparedSubmission owner;
            fresh.Prepare(owner, gpu);
        });
    }
}

// The worker count follows the cores the calling thread may run on, not the
// machine's: held to a few cores, workers sized for the machine would take
// them from the GPU command thread.
TEST(DrawPreparationWorkers, FollowTheCoresTheThreadMayRunOn) {
    ASSERT_EQ(unsetenv("QUARN_PREP_WORKERS"), 0);
    struct Case {
        u32 cores;
        u32 workers;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {5, 2}, {8, 4}, {15, 7}, {16, 8}, {32, 8}};
    const u32 tried = CoreHoldTest::ForEachCoreCount(cases, [](const Case& c) {
        EXPECT_EQ(DrawPreparationWorkerCount(), c.workers) << c.cores << " cores";
    });
    ASSERT_GT(tried, 0u);
    ASSERT_EQ(setenv("QUARN_PREP_WORKERS", "3", 1), 0);
    const CoreHoldTest::CoreHold hold{1};
    EXPECT_EQ(DrawPreparationWorkerCount(), 3u) << "the switch wins";
    ASSERT_EQ(unsetenv("QUARN_PREP_WORKERS"), 0);
}

} // namespace
} // namespace Vulkan
