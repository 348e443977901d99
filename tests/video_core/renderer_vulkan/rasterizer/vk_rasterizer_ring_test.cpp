// The constant ring: copies of small constant buffers and flattened tables,
// their allocation and retirement, the pending GPU writes of posted work, and
// dispatches binding the ring copies instead of guest memory.

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/quarn_stats.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "constant_ring_fixture.h"
#include "rasterizer_fixture.h"
#include "three_buffer_dispatch.h"
#include "shader_recompiler/info.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u64 kRingBytes = ConstantRing::kRingBytes;
constexpr u64 kUnstamped = ~0ull;
constexpr u32 kDispatchThreads = 64;
constexpr u32 kDispatchBytes = kDispatchThreads * 4;

using ThreeBufferDispatch::kAddTwoSources;

Shader::BufferResource GuestResource(const AmdGpu::Buffer& sharp, bool written = false) {
    Shader::BufferResource resource{};
    std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
    resource.binding_kind = Shader::BufferType::Guest;
    resource.written = written ? 1 : 0;
    return resource;
}

Shader::BufferResource FlatResource() {
    Shader::BufferResource resource{};
    resource.binding_kind = Shader::BufferType::Flatbuf;
    return resource;
}

void Fill(u64 address, u32 bytes, u32 seed) {
    for (u32 i = 0; i < bytes / 4; ++i) {
        const u32 word = seed + i;
        std::memcpy(reinterpret_cast<void*>(address + 4 * i), &word, 4);
    }
}


// Where a copy lands: aligned after the head, at the next lap when it would
// straddle the end, nowhere when the space one lap back is not yet retired.
TEST_F(RasterizerRingTest, CopiesLandAlignedWrapToTheNextLapOrFailWhenTheRingIsFull) {
    constexpr u32 kSize = 256;
    const u64 a = Alignment();
    const struct {
        const char* name;
        u64 head;
        u64 retired;
        bool copied;
        u64 offset;
        u64 new_head;
    } cases[] = {
        {"empty ring", 0, 0, true, 0, kSize},
        {"head off the alignment", 4, 0, true, a, a + kSize},
        {"would end past the lap: next lap at offset 0", kRingBytes - 100, kSize, true, 0,
         kRingBytes + kSize},
        {"next lap, its space not yet retired", kRingBytes - 100, kSize - 1, false, 0,
         kRingBytes - 100},
        {"ends exactly at the lap's end", kRingBytes - kSize, 0, true, kRingBytes - kSize,
         kRingBytes},
        {"one lap ahead of nothing retired", kRingBytes, 0, false, 0, kRingBytes},
    };
    const u64 source = Allocate(kSize);
    Fill(source, kSize, 0x1000);
    Shader::Info info{};
    info.buffers.push_back(GuestResource(BufferSharp(source, kSize)));
    for (const auto& c : cases) {
        Ring().head = c.head;
        Ring().retired = c.retired;
        const u64 failed = QuarnStats::ring_failed.load();
        const RingBindings out = Collect(info);
        ASSERT_EQ(out.size(), c.copied ? 1u : 0u) << c.name;
        EXPECT_EQ(QuarnStats::ring_failed.load() - failed, c.copied ? 0u : 1u) << c.name;
        EXPECT_EQ(Ring().head, c.new_head) << c.name;
        if (c.copied) {
            EXPECT_EQ(out[0].binding, 0u) << c.name;
            EXPECT_EQ(out[0].size, kSize) << c.name;
            EXPECT_EQ(out[0].offset, c.offset) << c.name;
            EXPECT_EQ(out[0].address, source) << c.name;
            EXPECT_EQ(std::memcmp(RingBytes(c.offset), reinterpret_cast<const void*>(source), kSize),
                      0)
                << c.name;
        }
    }
}

// Which buffers of a stage are copied: small read-only guest buffers and a
// non-empty flattened table; written ones are noted as pending writes
// instead, and ranges a pending write overlaps are left to guest memory.
TEST_F(RasterizerRingTest, SmallReadOnlyBuffersAndTheFlattenedTableAreCopied) {
    const u64 guest = Allocate(0x10000);
    Fill(guest, 0x8000, 0x2000);
    const struct {
        const char* name;
        Shader::BufferResource resource;
        std::vector<u32> flat;
        u64 pending_begin;
        bool copied;
        u32 size;
        u64 address;
        bool noted;
    } cases[] = {
        {"16384 bytes", GuestResource(BufferSharp(guest, 16384)), {}, 0, true, 16384, guest, false},
        {"16385 bytes", GuestResource(BufferSharp(guest, 16385)), {}, 0, false, 0, 0, false},
        {"strided", GuestResource(BufferSharp(guest, 4, 48)), {}, 0, true, 192, guest, false},
        {"base 0", GuestResource(BufferSharp(0, 64)), {}, 0, false, 0, 0, false},
        {"no records", GuestResource(BufferSharp(guest, 0)), {}, 0, false, 0, 0, false},
        {"written", GuestResource(BufferSharp(guest + 0x100, 64), true), {}, 0, false, 0, 0, true},
        {"under a pending write", GuestResource(BufferSharp(guest, 64)), {}, guest + 60, false, 0,
         0, false},
        {"next to a pending write", GuestResource(BufferSharp(guest, 64)), {}, guest + 64, true,
         64, guest, false},
        {"empty flattened table", FlatResource(), {}, 0, false, 0, 0, false},
        {"flattened table", FlatResource(), {7, 8, 9}, 0, true, 12, 0, false},
    };
    positions.write = 0x40;
    for (const auto& c : cases) {
        ClearPending();
        if (c.pending_begin != 0) {
            rasterizer->NotePendingGpuWrite(c.pending_begin, 4);
        }
        Shader::Info info{};
        info.buffers.push_back(c.resource);
        info.flat_buf = c.flat;
        Ring().head = 0;
        Ring().retired = 0;
        const RingBindings out = Collect(info);
        ASSERT_EQ(out.size(), c.copied ? 1u : 0u) << c.name;
        if (c.copied) {
            EXPECT_EQ(out[0].size, c.size) << c.name;
            EXPECT_EQ(out[0].address, c.address) << c.name;
            const void* expected = c.address != 0 ? reinterpret_cast<const void*>(c.address)
                                                   : static_cast<const void*>(c.flat.data());
            EXPECT_EQ(std::memcmp(RingBytes(out[0].offset), expected, c.size), 0) << c.name;
        }
        const bool noted = std::any_of(Pending().begin(), Pending().end(), [](const PendingWrite& w) {
            return w.pos == kUnstamped;
        });
        EXPECT_EQ(noted, c.noted) << c.name;
        rasterizer->StampPendingWrites(0x80);
    }
}

// A prepared stage's V#s stand for the ones the Info would read.
TEST_F(RasterizerRingTest, APreparedStageGivesTheBuffersItResolved) {
    const u64 guest = Allocate(0x1000);
    Fill(guest, 0x1000, 0x3000);
    Program program{Shader::Info{}};
    program.info.buffers.push_back(GuestResource(BufferSharp(guest, 64)));
    const AmdGpu::Buffer resolved = BufferSharp(guest + 0x200, 32);
    PreparedDraw prepared{};
    prepared.stage_count = 1;
    prepared.stages[0].program = &program;
    prepared.stages[0].buffers = &resolved;
    prepared.stages[0].buffer_count = 1;
    const RingBindings out = Collect(program.info, &prepared);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, guest + 0x200);
    EXPECT_EQ(out[0].size, 32u);
}

// Stage B stamps ring positions with the tick that used them; Retire frees
// the ring up to a stamp once the GPU has finished its tick.
TEST_F(RasterizerRingTest, StampsTieRingPositionsToTicks) {
    const struct {
        const char* name;
        bool stall_fix;
        std::vector<u64> positions;  // ~0: a submission moves the tick on
        u64 stamps;
        u64 stall_publishes;
    } cases[] = {
        {"same position, same tick", true, {0x100, 0x100}, 0, 0},
        {"moved within a tick", true, {0x100, 0x200, 0x300}, 0, 0},
        {"moved after a submission", true, {0x100, ~0ull, 0x200}, 1, 0},
        {"stalled after a submission, fix on", true, {0x100, ~0ull, 0x100, 0x100}, 1, 1},
        {"stalled after a submission, fix off", false, {0x100, ~0ull, 0x100, 0x100}, 0, 0},
    };
    for (const auto& c : cases) {
        ConstantRing ring{*instance, *scheduler};
        ring.stall_fix = c.stall_fix;
        const u64 stalls = QuarnStats::ring_stall_publishes.load();
        for (const u64 position : c.positions) {
            if (position == ~0ull) {
                scheduler->Flush();
                continue;
            }
            ring.Stamp(position);
        }
        EXPECT_EQ(ring.stamp_count.load(), c.stamps) << c.name;
        EXPECT_EQ(QuarnStats::ring_stall_publishes.load() - stalls, c.stall_publishes) << c.name;
        scheduler->Finish();
        ring.retire_throttle = false;
        ring.Retire();
        EXPECT_EQ(ring.retired, c.stamps != 0 ? 0x100u : 0u) << c.name;
    }
}

// With 1024 stamps waiting, further stamps are dropped; retiring the waiting
// ones makes room again.
TEST_F(RasterizerRingTest, StampsBeyondTheRingAreDropped) {
    ConstantRing ring{*instance, *scheduler};
    for (u64 i = 1; i <= ConstantRing::kMaxStamps + 2; ++i) {
        ring.Stamp(i * 0x100);
        scheduler->Flush();
    }
    ring.Stamp(0x100000);
    EXPECT_EQ(ring.stamp_count.load(), ConstantRing::kMaxStamps);
    scheduler->Finish();
    ring.retire_throttle = false;
    ring.Retire();
    EXPECT_EQ(ring.retire_index.load(), ConstantRing::kMaxStamps);
    EXPECT_EQ(ring.retired, ConstantRing::kMaxStamps * 0x100);
    ring.Stamp(0x200000);
    scheduler->Flush();
    ring.Stamp(0x300000);
    EXPECT_GT(ring.stamp_count.load(), ConstantRing::kMaxStamps);
}

// The list of writes posted work has still to make.
TEST_F(RasterizerRingTest, PendingWritesTrackThePacketThatMakesThem) {
    struct Note {
        u64 address;
        u64 size;
        bool collecting;
    };
    const struct {
        const char* name;
        bool pipe;
        bool write_end;
        std::vector<Note> notes;
        u64 stamp;  // the end of the packet posted after the notes
        std::vector<PendingWrite> expected;
    } cases[] = {
        {"size 0", true, true, {{0x1000, 0, false}}, 0x200, {}},
        {"no pipe", false, true, {{0x1000, 16, false}}, 0x200, {}},
        {"between packets: done at the pipe's end", true, true, {{0x1000, 16, false}}, 0x200,
         {{0x1000, 0x1010, 0x100}}},
        {"adjacent ranges merge", true, true, {{0x1000, 16, false}, {0x1010, 16, false}}, 0x200,
         {{0x1000, 0x1020, 0x100}}},
        {"apart ranges stay apart", true, true, {{0x1000, 16, false}, {0x1020, 16, false}}, 0x200,
         {{0x1000, 0x1010, 0x100}, {0x1020, 0x1030, 0x100}}},
        {"while packing: done after that packet", true, true, {{0x1000, 16, true}}, 0x200,
         {{0x1000, 0x1010, 0x200}}},
        {"while packing, write end off: done after the packets before", true, false,
         {{0x1000, 16, true}}, 0x200, {{0x1000, 0x1010, 0x100}}},
    };
    for (const auto& c : cases) {
        ClearPending();
        FeedPositions(c.pipe);
        WriteEnd() = c.write_end;
        positions.write = 0x100;
        positions.read = 0;
        for (const Note& note : c.notes) {
            Collecting() = note.collecting ? 1 : 0;
            rasterizer->NotePendingGpuWrite(note.address, note.size);
        }
        Collecting() = 0;
        positions.write = c.stamp;
        rasterizer->StampPendingWrites(c.stamp);
        ASSERT_EQ(Pending().size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(Pending()[i].begin, c.expected[i].begin) << c.name;
            EXPECT_EQ(Pending()[i].end, c.expected[i].end) << c.name;
            EXPECT_EQ(Pending()[i].pos, c.expected[i].pos) << c.name;
        }
        if (c.expected.empty()) {
            continue;
        }
        // Pending until stage B has passed the stamp, then done.
        const PendingWrite& first = c.expected[0];
        positions.read = first.pos - 64;
        EXPECT_TRUE(rasterizer->PendingWriteOverlaps(first.begin, 4)) << c.name;
        EXPECT_FALSE(rasterizer->PendingWriteOverlaps(first.end, 4)) << c.name;
        positions.read = first.pos;
        EXPECT_FALSE(rasterizer->PendingWriteOverlaps(first.begin, 4)) << c.name;
        EXPECT_EQ(rasterizer->WaitPendingWrites(Pending(), first.begin, 4), first.pos) << c.name;
    }
    FeedPositions(true);
    WriteEnd() = true;
}

// Every 64th overlap test that passes the bounding test drops what stage B
// has passed; not while a packet's writes wait for their stamp.
TEST_F(RasterizerRingTest, CompactionEmptiesTheListOnceStageBHasPassedEveryWrite) {
    positions.write = 0x100;
    rasterizer->NotePendingGpuWrite(0x1000, 16);
    rasterizer->NotePendingGpuWrite(0x3000, 16);
    positions.read = 0x100;
    Checks() = 0;
    for (u32 i = 1; i < 64; ++i) {
        EXPECT_FALSE(rasterizer->PendingWriteOverlaps(0x2000, 4));
    }
    EXPECT_EQ(Pending().size(), 2u);
    // Outside the bounding range: not counted.
    EXPECT_FALSE(rasterizer->PendingWriteOverlaps(0x8000, 4));
    EXPECT_EQ(Pending().size(), 2u);
    EXPECT_FALSE(rasterizer->PendingWriteOverlaps(0x2000, 4));
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(Bounds(), std::make_pair(u64{~0ull}, u64{0}));

    // A write of the packet being packed holds the compaction off.
    rasterizer->NotePendingGpuWrite(0x1000, 16);
    Collecting() = 1;
    rasterizer->NotePendingGpuWrite(0x5000, 16);
    Collecting() = 0;
    for (u32 i = 0; i < 64; ++i) {
        rasterizer->PendingWriteOverlaps(0x2000, 4);
    }
    EXPECT_EQ(Pending().size(), 2u);
}

// Writes noted for a pending-drain shader also go to the copy list, which
// drops done entries at each test but keeps unstamped ones.
TEST_F(RasterizerRingTest, CopyWritesOfPendingDrainShaders) {
    positions.write = 0x100;
    DrainShader() = 1;
    Collecting() = 1;
    rasterizer->NotePendingGpuWrite(0x1000, 16);
    Collecting() = 0;
    rasterizer->NotePendingGpuWrite(0x2000, 16);
    DrainShader() = 0;
    rasterizer->NotePendingGpuWrite(0x3000, 16);
    ASSERT_EQ(CopyPending().size(), 2u);
    positions.read = 0x100;
    EXPECT_TRUE(rasterizer->PendingCopyWriteOverlaps(0x1000, 4));
    EXPECT_FALSE(rasterizer->PendingCopyWriteOverlaps(0x2000, 4));
    EXPECT_EQ(CopyPending().size(), 1u);
    rasterizer->StampPendingWrites(0x200);
    positions.read = 0x200;
    EXPECT_FALSE(rasterizer->PendingCopyWriteOverlaps(0x1000, 4));
    EXPECT_TRUE(CopyPending().empty());
}

// WaitPendingWrites waits for stage B to pass the latest overlapping stamp.
TEST_F(RasterizerRingTest, WaitingEndsWhenStageBPassesTheWrite) {
    const std::vector<PendingWrite> writes{{0x1000, 0x1010, 0x300}, {0x1008, 0x1020, 0x200},
                                           {0x2000, 0x2010, 0x900}, {0x1000, 0x1010, kUnstamped}};
    positions.read = 0x100;
    std::thread stage_b{[&] {
        for (u64 read = 0x100; read <= 0x300; read += 0x40) {
            positions.read = read;
            std::this_thread::yield();
        }
    }};
    EXPECT_GE(rasterizer->WaitPendingWrites(writes, 0x1000, 16), 0x300u);
    stage_b.join();
    EXPECT_EQ(rasterizer->WaitPendingWrites({}, 0x1000, 16), positions.read.load());
}

// A dispatch of a pipelined packet binds its constants from the ring copies
// made while it was packed, not from guest memory the game changed since.
// A stage's bindings hold 40 entries: when they are full, the buffers left
// over bind from guest memory.
TEST_F(RasterizerRingTest, DispatchReadsTheRingCopiesNotGuestMemoryChangedSince) {
    const u64 cs = PlaceShader(kAddTwoSources, 0x5B0201);
    const auto dispatch = [&](u64 dst, u64 a, u64 b) {
        Stream stream;
        const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 12u << 1, kDispatchThreads, 1, 1};
        AppendBuilt(stream, 25, [&](u32* p, u32 n) { return sceGnmSetCsShader(p, n, cs_regs); });
        std::array<AmdGpu::Buffer, 3> sharps{BufferSharp(dst, kDispatchBytes),
                                             BufferSharp(a, kDispatchBytes),
                                             BufferSharp(b, kDispatchBytes)};
        std::array<u32, 12> words{};
        std::memcpy(words.data(), sharps.data(), sizeof(sharps));
        stream.Packet(PM4ItOpcode::SetShReg,
                      {0x240, words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                       words[7], words[8], words[9], words[10], words[11]});
        AppendBuilt(stream, 9, [](u32* p, u32 n) { return sceGnmDispatchDirect(p, n, 1, 1, 1, 0); });
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        Submit(stream);
        std::vector<u32> read(kDispatchThreads);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            FetchAsGameRead(dst, kDispatchBytes);
            std::memcpy(read.data(), reinterpret_cast<const void*>(dst), kDispatchBytes);
        }};
        game.join();
        WaitIdle();
        return read;
    };
    const struct {
        const char* name;
        u32 taken;  // entries the bindings hold already
    } cases[] = {{"both sources from the ring", 0},
                 {"room for one", RingBindings::static_capacity - 1},
                 {"no room", RingBindings::static_capacity}};
    for (const auto& c : cases) {
        const u64 dst = Allocate(kDispatchBytes);
        const u64 a = Allocate(kDispatchBytes);
        const u64 b = Allocate(kDispatchBytes);
        Fill(a, kDispatchBytes, 1000);
        Fill(b, kDispatchBytes, 5000);
        // The first dispatch compiles the program and fills its Info's user data.
        dispatch(dst, a, b);
        RingBindings out;
        const Shader::Info* info = nullptr;
        liverpool->SendCommand<true>([&] {
            info = ComputeInfo();
            out.assign(c.taken, RingBinding{.binding = 0xFFFF});
            Collecting() = 1;
            rasterizer->CollectRingBindings(*info, nullptr, out);
            Collecting() = 0;
            rasterizer->StampPendingWrites(positions.write);
            RunWithRingTable(info, &out);
        });
        ASSERT_NE(info, nullptr) << c.name;
        const bool take_a = c.taken <= RingBindings::static_capacity - 1;
        const bool take_b = c.taken <= RingBindings::static_capacity - 2;
        EXPECT_EQ(out.size(), std::min<u32>(c.taken + 2, RingBindings::static_capacity)) << c.name;
        const auto in_ring = [&](u64 address) {
            return std::any_of(out.begin(), out.end(),
                               [&](const RingBinding& e) { return e.address == address; });
        };
        EXPECT_FALSE(in_ring(dst)) << c.name << ": the written buffer";
        EXPECT_EQ(in_ring(a) + in_ring(b), take_a + take_b) << c.name;
        // The game rewrites both sources after the packet was packed.
        Fill(a, kDispatchBytes, 2000);
        Fill(b, kDispatchBytes, 7000);
        const std::vector<u32> words = dispatch(dst, a, b);
        liverpool->SendCommand<true>([&] { RunWithRingTable(nullptr, nullptr); });
        for (u32 i = 0; i < kDispatchThreads; ++i) {
            const u32 from_a = (in_ring(a) ? 1000 : 2000) + i;
            const u32 from_b = (in_ring(b) ? 5000 : 7000) + i;
            ASSERT_EQ(words[i], from_a + from_b) << c.name << ", dword " << i;
        }
    }
}

// A constant buffer of the camera block's size (864 bytes) bound during the
// G-buffer pass is offered to the camera motion at its guest address, whether
// the binding hits the ring copy of a pipelined draw or guest memory; another
// size, another pass or a block only partly mapped offers nothing.
TEST_F(RasterizerRingTest, CameraSizedBlocksOfTheGBufferPassAreOfferedToTheCameraMotion) {
    const u64 guest = Allocate(0x1000);
    Fill(guest, 0x1000, 0x4000);
    // The last 0x100 bytes of the backed memory: a block there runs past it.
    const u64 at_end = Host::kBackedRegion.end - 0x100;
    const struct {
        const char* name;
        u64 address;
        u32 size;
        bool ring;
        bool gbuffer_pass;
        bool offered;
    } cases[] = {
        {"ring copy", guest, 864, true, true, true},
        {"ring copy, another pass", guest, 864, true, false, false},
        {"ring copy, 880 bytes", guest, 880, true, true, false},
        {"guest memory", guest, 864, false, true, true},
        {"guest memory, another pass", guest, 864, false, false, false},
        {"guest memory, 848 bytes", guest, 848, false, true, false},
        {"guest memory, partly mapped", at_end, 864, false, true, false},
    };
    CameraMotion& camera = rasterizer->GetCameraMotion();
    for (const auto& c : cases) {
        Shader::Info info{};
        info.buffers.push_back(GuestResource(BufferSharp(c.address, c.size)));
        RingBindings out;
        if (c.ring) {
            Ring().head = 0;
            Ring().retired = 0;
            out = Collect(info);
            ASSERT_EQ(out.size(), 1u) << c.name;
        }
        camera.camera_block.reset();
        BindStage(info, c.ring ? &out : nullptr, c.gbuffer_pass);
        ASSERT_EQ(camera.camera_block.has_value(), c.offered) << c.name;
        if (!c.offered) {
            continue;
        }
        // The block's bytes as a copy, not a pointer into guest memory.
        EXPECT_EQ(std::memcmp(camera.camera_block->data(), reinterpret_cast<const void*>(c.address),
                              sizeof(CameraBlock)),
                  0)
            << c.name;
        EXPECT_NE(static_cast<const void*>(camera.camera_block->data()),
                  reinterpret_cast<const void*>(c.address))
            << c.name;
    }
}

// The focus-box block of the aim shader: its centre in pixels of a
// 1920x1080 layout, the reciprocals of the render size last.
using FocusBoxBlock = std::array<float, 8>;
constexpr u64 kAimShader = 0x9f801363;

FocusBoxBlock RenderFocusBlock(float x, float y, float width, float height) {
    return {x, y, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f / width, 1.0f / height};
}

// A page of its own: a page an earlier rasterizer watched for CPU writes
// would fault under the next one.
u64 PlaceBlock(const FocusBoxBlock& block) {
    const u64 address = Host::AllocateGuest(0x1000, 0x1000);
    std::memcpy(reinterpret_cast<void*>(address), block.data(), sizeof(block));
    return address;
}

std::array<float, 2> Centre(const void* bytes) {
    std::array<float, 2> centre{};
    std::memcpy(centre.data(), bytes, sizeof(centre));
    return centre;
}

Shader::Info AimInfo(u64 address, bool written = false) {
    Shader::Info info{};
    info.program_hash = kAimShader;
    info.buffers.push_back(GuestResource(BufferSharp(address, 32), written));
    return info;
}

// Binding corrects the block in guest memory once; a block rewritten by the
// game is corrected again; a written buffer, another shader and a 1080p
// block are left alone.
TEST_F(RasterizerRingTest, BindingCorrectsTheFocusBlockInGuestMemoryOnce) {
    const u64 block = PlaceBlock(RenderFocusBlock(960, 540, 2560, 1440));
    const Shader::Info info = AimInfo(block);
    const auto centre = [&] { return Centre(reinterpret_cast<const void*>(block)); };
    BindGuest(info, 0);
    EXPECT_EQ(centre(), (std::array<float, 2>{1280.0f, 720.0f}));
    BindGuest(info, 0);
    EXPECT_EQ(centre(), (std::array<float, 2>{1280.0f, 720.0f})) << "corrected twice";

    const FocusBoxBlock rewritten = RenderFocusBlock(300, 600, 2560, 1440);
    std::memcpy(reinterpret_cast<void*>(block), rewritten.data(), sizeof(rewritten));
    BindGuest(info, 0);
    EXPECT_FLOAT_EQ(centre()[0], 400.0f);
    EXPECT_FLOAT_EQ(centre()[1], 800.0f);

    const struct {
        const char* name;
        FocusBoxBlock block;
        u64 hash;
        bool written;
    } untouched[] = {
        {"1080p", RenderFocusBlock(960, 540, 1920, 1080), kAimShader, false},
        {"written by the shader", RenderFocusBlock(960, 540, 2560, 1440), kAimShader, true},
        {"another shader", RenderFocusBlock(960, 540, 2560, 1440), kAimShader + 1, false},
    };
    for (const auto& c : untouched) {
        const u64 address = PlaceBlock(c.block);
        Shader::Info other = AimInfo(address, c.written);
        other.program_hash = c.hash;
        BindGuest(other, 0);
        // Read through the backing view: a written range may be watched for
        // a readback of what the GPU wrote.
        EXPECT_EQ(Centre(Host::BackingPointer(address)),
                  (std::array<float, 2>{c.block[0], c.block[1]}))
            << c.name;
    }
}

// Many blocks bound after the first one do not make the first one, still
// holding its corrected centre, look uncorrected.
TEST_F(RasterizerRingTest, AFocusBlockBoundAgainAfter600OthersIsNotRescaled) {
    const FocusBoxBlock game = RenderFocusBlock(960, 540, 3840, 2160);
    std::vector<u64> blocks;
    for (u32 i = 0; i < 601; ++i) {
        blocks.push_back(PlaceBlock(game));
    }
    liverpool->SendCommand<true>([&] {
        for (const u64 block : blocks) {
            BindGuestHere(AimInfo(block), 0);
        }
    });
    WaitIdle();
    BindGuest(AimInfo(blocks[0]), 0);
    EXPECT_EQ(Centre(reinterpret_cast<const void*>(blocks[0])),
              (std::array<float, 2>{1920.0f, 1080.0f}));
}

// The ring copy of a pipelined draw is corrected, guest memory is not.
TEST_F(RasterizerRingTest, TheRingCopyOfTheFocusBlockIsCorrectedAndGuestMemoryIsNot) {
    const u64 block = PlaceBlock(RenderFocusBlock(480, 270, 1280, 720));
    const RingBindings out = Collect(AimInfo(block));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Centre(RingBytes(out[0].offset)), (std::array<float, 2>{320.0f, 180.0f}));
    EXPECT_EQ(Centre(reinterpret_cast<const void*>(block)), (std::array<float, 2>{480.0f, 270.0f}));
    // Each copy is fresh from guest memory, so each is corrected.
    const RingBindings again = Collect(AimInfo(block));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Centre(RingBytes(again[0].offset)), (std::array<float, 2>{320.0f, 180.0f}));
}

} // namespace
} // namespace Vulkan
