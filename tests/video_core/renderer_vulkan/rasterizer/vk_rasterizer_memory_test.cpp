// Guest memory events on the real rasterizer: DMA fills and copies on their
// three paths (guest memory directly, written through, recorded on the GPU),
// requests that cannot be served, the command processor's fence and DMA work
// with this rasterizer attached, and GPU results copied back before their
// end-of-pipe fence. Each case runs in a process of its own: the readback
// switches are read once per process.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/fifo_guard.h"
#include "common/path_util.h"
#include "common/temp_folder.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory.h"

namespace Vulkan {

using AmdGpu::PM4ItOpcode;
using LiverpoolTest::High;
using LiverpoolTest::Low;
using LiverpoolTest::Stream;

class RasterizerMemoryTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_SYNC_GPU_CONSTANTS", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
    void TearDown() override {
        Host::RefuseBackingWrites(0, 0);
        RasterizerTest::TearDown();
    }

    template <typename Work>
    void OnCommandThread(Work&& work) {
        liverpool->SendCommand<true>(std::forward<Work>(work));
    }
    VideoCore::BufferCache& Buffers() {
        return rasterizer->GetBufferCache();
    }
    GuestResults& Lists() {
        return *rasterizer->results;
    }

    // Fresh guest memory holding `fill`, away from every earlier allocation's pages.
    static u64 Allocate(u64 bytes, u8 fill) {
        const u64 address = Host::AllocateGuest(bytes + 0x10000, 0x10000);
        std::memset(Host::BackingPointer(address), fill, bytes + 0x10000);
        return address;
    }
    // Guest memory as it stands, past any page protection.
    static std::vector<u32> GuestDwords(u64 address, u64 count) {
        std::vector<u32> words(count);
        std::memcpy(words.data(), Host::BackingPointer(address), count * 4);
        return words;
    }
    // Lets the GPU's copy of the range be written, so that later DMA meets
    // GPU-modified pages.
    void MakeGpuWritten(u64 address, u64 size) {
        OnCommandThread([&] { Buffers().ObtainBuffer(address, static_cast<u32>(size), true, false); });
    }
    bool GpuModified(u64 address, u64 size) {
        bool modified = false;
        OnCommandThread([&] { modified = Buffers().Tracker().IsRegionGpuModified(address, size); });
        return modified;
    }
    // The GPU's copy of the range once the recorded work has run.
    std::vector<u32> GpuDwords(u64 address, u64 count) {
        std::vector<u32> words(count);
        OnCommandThread([&] {
            const auto [buffer, offset] =
                Buffers().ObtainBuffer(address, static_cast<u32>(count * 4), true, false);
            scheduler->Finish();
            ASSERT_TRUE(buffer->IsHostMapped());
            buffer->Invalidate(offset, count * 4);
            std::memcpy(words.data(), buffer->MappedData() + offset, count * 4);
        });
        return words;
    }
    // Copies what the GPU wrote into guest memory, as a CPU read would.
    void Download(u64 address, u64 size) {
        OnCommandThread([&] {
            const std::pair<u64, u64> range{address, size};
            Buffers().DownloadRanges({&range, 1});
        });
    }
};

namespace {

std::vector<u32> Words(u64 count, u32 value) {
    return std::vector<u32>(count, value);
}

enum class Path { Guest, WriteThrough, Gpu };

const char* PathName(Path path) {
    switch (path) {
    case Path::Guest:
        return "guest memory";
    case Path::WriteThrough:
        return "write-through";
    default:
        return "GPU";
    }
}

// The DMA fill and copy on each path: what GPU work touched before decides
// the path; guest memory and the GPU's copy both hold the result after it.
TEST_F(RasterizerMemoryTest, FillsAndCopiesLandInGuestMemoryAndTheGpuCopyOnEveryPath) {
    struct Case {
        bool copy;
        Path path;
        u64 size;
    };
    const Case cases[] = {
        {false, Path::Guest, 0x100},        {false, Path::WriteThrough, 0x100},
        {false, Path::Gpu, 0x11000},        {true, Path::Guest, 0x100},
        {true, Path::WriteThrough, 0x1000}, {true, Path::Gpu, 0x1000},
    };
    constexpr u32 kValue = 0xC0FFEE11;
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string{test.copy ? "copy, " : "fill, "} + PathName(test.path));
        const u64 dst = Allocate(test.size, 0x00);
        const u64 src = Allocate(test.size, 0x00);
        std::memcpy(Host::BackingPointer(src), Words(test.size / 4, kValue).data(), test.size);
        if (test.path != Path::Guest) {
            MakeGpuWritten(dst, test.size);
            ASSERT_TRUE(GpuModified(dst, test.size));
        }
        if (test.copy && test.path == Path::Gpu) {
            // A GPU-written source is copied on the GPU.
            MakeGpuWritten(src, test.size);
        }
        OnCommandThread([&] {
            if (test.copy) {
                rasterizer->CopyBuffer(dst, src, static_cast<u32>(test.size), false, false);
            } else {
                rasterizer->FillBuffer(dst, static_cast<u32>(test.size), kValue, false);
            }
        });
        EXPECT_EQ(GpuModified(dst, test.size), test.path == Path::Gpu)
            << "only recorded GPU work leaves the pages GPU-modified";
        if (test.path == Path::Gpu) {
            Download(dst, test.size);
        }
        EXPECT_EQ(GuestDwords(dst, test.size / 4), Words(test.size / 4, kValue));
        EXPECT_EQ(GpuDwords(dst, test.size / 4), Words(test.size / 4, kValue));
        EXPECT_EQ(GuestDwords(dst + test.size, 1), Words(1, 0)) << "nothing past the end";
    }
}

TEST_F(RasterizerMemoryTest, SmallGpuWritesOfDmaAreListedUpToFourKiB) {
    struct Case {
        u64 size;
        std::size_t listed;
    };
    for (const Case& test : {Case{4096, 1}, Case{4100, 0}}) {
        const u64 dst = Allocate(test.size, 0);
        const u64 src = Allocate(test.size, 7);
        MakeGpuWritten(dst, test.size);
        MakeGpuWritten(src, test.size);
        std::size_t listed = 0;
        OnCommandThread([&] {
            Lists().small_writes.clear();
            rasterizer->CopyBuffer(dst, src, static_cast<u32>(test.size), false, false);
            listed = Lists().small_writes.size();
        });
        EXPECT_EQ(listed, test.listed) << test.size;
    }
}

// Requests the DMA engine cannot serve as asked: each gives an error line,
// serves what it can and the command thread goes on.
TEST_F(RasterizerMemoryTest, MisalignedUnmappedAndOutOfGdsRequestsAreCutOrSkipped) {
    const u64 memory = Allocate(0x100, 0x11);
    // The last 0x40 bytes of backed guest memory, then unmapped memory.
    const u64 edge = Host::kBackedRegion.end - 0x40;
    std::memset(Host::BackingPointer(edge), 0x11, 0x40);
    struct Case {
        const char* name;
        void (*run)(Rasterizer&, u64 memory, u64 edge);
        const char* error;
    };
    const Case cases[] = {
        {"misaligned fill", [](Rasterizer& r, u64 m, u64) { r.FillBuffer(m + 2, 8, 0x22222222, false); },
         "not whole dwords"},
        {"fill into unmapped memory",
         [](Rasterizer& r, u64, u64 e) { r.FillBuffer(e, 0x80, 0x33333333, false); }, "not mapped"},
        {"copy out of unmapped memory",
         [](Rasterizer& r, u64 m, u64 e) { r.CopyBuffer(m + 0x80, e, 0x80, false, false); },
         "not mapped"},
        {"GDS fill past its end",
         [](Rasterizer& r, u64, u64) { r.FillBuffer(0xFFF0, 0x20, 0x44444444, true); }, "cut"},
        {"GDS copy from past its end",
         [](Rasterizer& r, u64 m, u64) { r.CopyBuffer(m, 0x10000, 8, false, true); },
         "outside"},
        {"GDS read past its end", [](Rasterizer& r, u64, u64) { EXPECT_EQ(r.ReadDataFromGds(0x10000), 0u); },
         "outside"},
    };
    for (const Case& test : cases) {
        testing::internal::CaptureStderr();
        OnCommandThread([&] { test.run(*rasterizer, memory, edge); });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(test.error), std::string::npos) << test.name << ": " << log;
    }
    EXPECT_EQ(GuestDwords(memory, 4), Words(4, 0x11111111)) << "the misaligned fill wrote nothing";
    EXPECT_EQ(GuestDwords(edge, 16), Words(16, 0x33333333)) << "the mapped part of the fill";
    EXPECT_EQ(GuestDwords(memory + 0x80, 16), Words(16, 0x33333333))
        << "the mapped part of the copy";
    EXPECT_EQ(GuestDwords(memory + 0xC0, 16), Words(16, 0x11111111))
        << "nothing for the unmapped part of the copy";
    u32 last_gds = 0;
    OnCommandThread([&] {
        scheduler->Finish();
        last_gds = rasterizer->ReadDataFromGds(0xFFFC);
    });
    EXPECT_EQ(last_gds, 0x44444444u);
}

TEST_F(RasterizerMemoryTest, EndOfPipeFencesAndDmaCopiesThroughTheCommandProcessor) {
    const u64 fences = GuestWords({~u64{0}, ~u64{0}, ~u64{0}});
    const u64 source = GuestWords({0x1122334455667788ull, 0x99AABBCCDDEEFF00ull});
    const u64 copy = GuestWords({0, 0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::DmaData, {0, Low(source), High(source), Low(copy), High(copy), 16})
        .Packet(PM4ItOpcode::EventWriteEop,
                {LiverpoolTest::kEopHeaderControl, Low(fences),
                 LiverpoolTest::EopSelects(fences, 2, 1), 0x11223344, 0x55667788})
        .Packet(PM4ItOpcode::EventWriteEop,
                {LiverpoolTest::kEopHeaderControl, Low(fences + 8),
                 LiverpoolTest::EopSelects(fences + 8, 2, 2), 0x11223344, 0x55667788})
        .Packet(PM4ItOpcode::EventWriteEop,
                {LiverpoolTest::kEopHeaderControl, Low(fences + 20),
                 LiverpoolTest::EopSelects(fences + 20, 0, 1), 7, 0});
    Run(dcb);
    EXPECT_EQ(LiverpoolTest::LoadU32(fences), 0x11223344u);
    EXPECT_EQ(LiverpoolTest::LoadU32(fences + 4), 0xFFFFFFFFu);
    EXPECT_EQ(LiverpoolTest::LoadU64(fences + 8), 0x5566778811223344u);
    EXPECT_EQ(LiverpoolTest::LoadU32(fences + 20), 7u);
    EXPECT_EQ(Interrupts(Platform::InterruptId::GfxEop), 2u);
    EXPECT_EQ(LiverpoolTest::LoadU64(copy), 0x1122334455667788ull);
    EXPECT_EQ(LiverpoolTest::LoadU64(copy + 8), 0x99AABBCCDDEEFF00ull);
}

// The readback switch, set before the command processor's thread starts; 0
// leaves the default.
template <char Async>
struct AsyncReadbackSwitch {
    AsyncReadbackSwitch() {
        const char value[2] = {Async, 0};
        if (Async != 0) {
            setenv("QUARN_ASYNC_READBACK", value, 1);
        } else {
            unsetenv("QUARN_ASYNC_READBACK");
        }
    }
};

// The command processor's GDS case: a GDS fill copied back into guest memory
// takes the GPU road, and the game's submit-done ends the batch, whose
// housekeeping copies small GPU writes back. Synchronous readbacks have the
// bytes in guest memory when the batch has ended; asynchronous ones land them
// by themselves once the GPU is done, without a later submission.
template <char Async>
class GdsCopyTest : private AsyncReadbackSwitch<Async>, public RasterizerMemoryTest {
protected:
    void Check(bool landed_when_idle) {
        const u64 memory = GuestWords({0, 0});
        Stream dcb;
        dcb.Packet(PM4ItOpcode::DmaData, {2u << 29 | 1u << 20, 0x5A5A5A5A, 0, 16, 0, 8})
            .Packet(PM4ItOpcode::DmaData, {1u << 29, 16, 0, Low(memory), High(memory), 8});
        Run(dcb);
        liverpool->SubmitDone();
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
        WaitIdle();
        constexpr u64 kFilled = 0x5A5A5A5A5A5A5A5Aull;
        if (landed_when_idle) {
            EXPECT_EQ(LiverpoolTest::LoadU64(memory), kFilled);
        } else {
            EXPECT_TRUE(
                LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU64(memory) == kFilled; }));
        }
        EXPECT_EQ(LiverpoolTest::LoadU64(memory + 8), 0u);
        EXPECT_EQ(GpuDwords(memory, 2), Words(2, 0x5A5A5A5A));
    }
};
using GdsCopySynchronousTest = GdsCopyTest<'0'>;
using GdsCopyAsynchronousTest = GdsCopyTest<0>;

TEST_F(GdsCopySynchronousTest, AGdsFillCopiedIntoGuestMemoryIsThereWhenTheBatchHasEnded) {
    Check(true);
}

TEST_F(GdsCopyAsynchronousTest, AGdsFillCopiedIntoGuestMemoryLandsWithoutAnotherSubmission) {
    Check(false);
}

// Thread i writes 3i + 7 into dword i of the buffer whose V# is in s[0:3].
const char* const kWriteSource = R"(
v_lshlrev_b32 v1, 2, v0
v_mul_u32_u24 v2, 3, v0
v_add_i32 v2, vcc, 7, v2
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

// CPU reads of memory the GPU wrote fault, and the fault copies the GPU's
// bytes back.
class RasterizerReadWatchTest : public RasterizerMemoryTest {
protected:
    static constexpr u32 kThreads = 64;

    void SetUp() override {
        setenv("QUARN_READBACKS", "2", 1);
        RasterizerMemoryTest::SetUp();
    }

    // What the write program leaves in its buffer.
    static std::vector<u32> Written() {
        std::vector<u32> values(kThreads);
        for (u32 i = 0; i < kThreads; ++i) {
            values[i] = 3 * i + 7;
        }
        return values;
    }
    // A fresh zeroed buffer for the write program (or another `source` with
    // its bindings) and a dispatch of one group of kThreads threads of it
    // under `hash`. The V# (stride 4) heads the user data; `count` is
    // user-data dword 6.
    static std::pair<u64, Stream> WriteDispatch(u64 hash, u32 count = 0,
                                                const char* source = kWriteSource) {
        using namespace Libraries::GnmDriver;
        const u64 cs = PipelineCacheTest::PlaceShader(source, hash);
        const u64 buffer = Allocate(kThreads * 4, 0);
        const AmdGpu::Buffer sharp = BufferSharp(buffer, kThreads, 4);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        Stream stream;
        const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 7u << 1, kThreads, 1, 1};
        Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
        stream.Packet(PM4ItOpcode::SetShReg,
                      {0x240, words[0], words[1], words[2], words[3], 0, 0, count});
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
        return {buffer, std::move(stream)};
    }
    struct Results {
        std::vector<u32> at_fence{}; // guest memory as the fence left it
        std::vector<u32> read{};     // as the game reads it after the fence
    };
    Results AtFenceAndRead(u64 hash, u32 count = 0, const char* source = kWriteSource) {
        auto [buffer, stream] = WriteDispatch(hash, count, source);
        Results results{.read = std::vector<u32>(kThreads)};
        SubmitAndReadOnFence(std::move(stream), [&, buffer = buffer] {
            results.at_fence = GuestDwords(buffer, kThreads);
            std::memcpy(results.read.data(), reinterpret_cast<const void*>(buffer), kThreads * 4);
        });
        return results;
    }
};

// Only the ray-cast shader's results are copied into guest memory before the
// end-of-pipe fence behind the dispatch; an ordinary shader's output, and the
// 64-dword copy shader's while its switch is off, stay on the GPU at the fence
// and reach guest memory when a CPU read faults on them.
TEST_F(RasterizerReadWatchTest, OnlyTheRayCastResultsLandBeforeTheirEndOfPipeFence) {
    struct Case {
        const char* name;
        u64 hash;
        bool at_fence;
    };
    const Case cases[] = {
        {"ordinary compute shader", 0x5EED0001, false},
        {"ray-cast shader", kRayCastShader, true},
        {"64-dword copy shader", kCopy64Shader, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Results results = AtFenceAndRead(c.hash, kThreads);
        EXPECT_EQ(results.at_fence, c.at_fence ? Written() : Words(kThreads, 0));
        EXPECT_EQ(results.read, Written());
    }
}

// The end-of-pipe readback switches, set before the command processor's thread
// starts (each read once): QUARN_EOP_READBACK's mode, QUARN_OPEN_RAYCAST_READBACKS
// and QUARN_COPY64_EOP_READBACK.
template <char EopMode, char OpenRayCast, char Copy64>
struct EopReadbackSwitches {
    EopReadbackSwitches() {
        const char values[3][2] = {{EopMode, 0}, {OpenRayCast, 0}, {Copy64, 0}};
        setenv("QUARN_EOP_READBACK", values[0], 1);
        setenv("QUARN_OPEN_RAYCAST_READBACKS", values[1], 1);
        setenv("QUARN_COPY64_EOP_READBACK", values[2], 1);
    }
};

// The switches change which results are in guest memory at the fence: mode 0
// reads nothing back there, open ray-cast readbacks still land the ray-cast
// results (on their own list), and the 64-dword copy shader's destination lands
// once its switch is on, as far as its user-data count reaches.
template <char EopMode, char OpenRayCast, char Copy64>
class EopReadbackTest : private EopReadbackSwitches<EopMode, OpenRayCast, Copy64>,
                        public RasterizerReadWatchTest {
protected:
    // `landed` dwords from the start are in guest memory at the fence.
    void Check(u64 hash, u32 count, u32 landed) {
        const Results results = AtFenceAndRead(hash, count);
        std::vector<u32> expected = Written();
        std::fill(expected.begin() + landed, expected.end(), 0);
        EXPECT_EQ(results.at_fence, expected);
        EXPECT_EQ(results.read, Written());
    }
};
using EopReadbackOffTest = EopReadbackTest<'0', '0', '0'>;
using OpenRayCastReadbackTest = EopReadbackTest<'1', '1', '0'>;
using Copy64ReadbackTest = EopReadbackTest<'1', '0', '1'>;

TEST_F(EopReadbackOffTest, ModeZeroLeavesEvenTheRayCastResultsForTheGamesRead) {
    Check(kRayCastShader, 0, 0);
}

TEST_F(OpenRayCastReadbackTest, TheRayCastResultsStillLandBeforeTheFence) {
    Check(kRayCastShader, 0, kThreads);
}

TEST_F(Copy64ReadbackTest, TheCopyShadersDestinationLandsAsFarAsItsCount) {
    Check(kCopy64Shader, 40, 40);
}

// Thread i writes 5i + 1 into dword i, with the write program's bindings.
const char* const kOtherWriteSource = R"(
v_lshlrev_b32 v1, 2, v0
v_mul_u32_u24 v2, 5, v0
v_add_i32 v2, vcc, 1, v2
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

// Shader dumps and replacement files on, in a user folder of the test's own,
// set before the command processor's thread starts.
struct ShaderPatchSwitches {
    ShaderPatchSwitches() {
        Common::FS::InitUserPaths(folder.Path());
        setenv("QUARN_DUMP_SHADERS", "1", 1);
        setenv("QUARN_PATCH_SHADERS", "1", 1);
    }
    ::Test::TempFolder folder{"shader_patch"};
};

class ShaderPatchTest : private ShaderPatchSwitches, public RasterizerReadWatchTest {};

// A SPIR-V file in the shader folder's "patch" folder takes the place of a
// shader's own translation: one program's dumped SPIR-V, put there under the
// other program's name, makes the other write what the first does.
TEST_F(ShaderPatchTest, AReplacementFileTakesThePlaceOfTheTranslation) {
    constexpr u64 kDumped = 0x5EED0004;
    constexpr u64 kPatched = 0x5EED0005;
    std::vector<u32> other(kThreads);
    for (u32 i = 0; i < kThreads; ++i) {
        other[i] = 5 * i + 1;
    }
    ASSERT_EQ(AtFenceAndRead(kDumped, 0, kOtherWriteSource).read, other);
    const std::filesystem::path shaders = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
    std::filesystem::create_directories(shaders / "patch");
    std::filesystem::copy_file(shaders / "dumps" / "cs_0x000000005eed0004_0.spv",
                               shaders / "patch" / "cs_0x000000005eed0005_0.spv");
    EXPECT_EQ(AtFenceAndRead(kPatched).read, other) << "the write program, patched";
}

// A skip list naming one program, in a file of the test's own, set before the
// command processor's thread starts.
constexpr u64 kListedProgram = 0x5EED0006;

struct SkipFileSwitch {
    SkipFileSwitch() {
        const std::filesystem::path path = folder.Path() / "skip.txt";
        std::ofstream{path} << fmt::format("{:x}\n", kListedProgram);
        setenv("QUARN_SKIP_FILE", path.c_str(), 1);
    }
    ::Test::TempFolder folder{"skip_file"};
};

class SkipFileTest : private SkipFileSwitch, public RasterizerReadWatchTest {};

// A dispatch of a program the skip list names is dropped: its buffer keeps
// what it held even for the game's read; another program's dispatch runs.
TEST_F(SkipFileTest, TheListedProgramsDispatchIsDropped) {
    struct Case {
        const char* name;
        u64 hash;
        bool runs;
    };
    for (const Case& c : {Case{"listed", kListedProgram, false}, Case{"not listed", 0x5EED0007, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AtFenceAndRead(c.hash).read, c.runs ? Written() : Words(kThreads, 0));
    }
}

// A FIFO as the skip file, set before the command processor's thread starts.
struct SkipFifoSwitch {
    SkipFifoSwitch() {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        setenv("QUARN_SKIP_FILE", path.c_str(), 1);
    }
    ::Test::TempFolder folder{"skip_fifo"};
    const std::filesystem::path path = folder.Path() / "skip.fifo";
};

class SkipFifoTest : protected SkipFifoSwitch, public RasterizerReadWatchTest {};

// A FIFO as the skip file lists nothing: the draw thread neither waits for a
// writer nor reads from it, it says so, and every program's dispatch runs.
TEST_F(SkipFifoTest, AFifoAsTheSkipFileHoldsUpNoDispatch) {
    testing::internal::CaptureStdout();
    std::vector<u32> read;
    EXPECT_TRUE(
        ::Test::EndsWithoutAWriter(path, [&] { read = AtFenceAndRead(kListedProgram).read; }));
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_EQ(read, Written());
    EXPECT_NE(printed.find("Skip list: ignoring " + path.string() +
                           ": is a FIFO, not a regular file\n"),
              std::string::npos)
        << printed;
}

// The readback switches of the small-GPU-write cases, set before the command
// processor's thread starts: synchronous readbacks, so that the batch's copies
// have landed when it has ended, and the shader QUARN_READBACK_SKIP names
// (none when 0).
template <u64 SkippedShader>
struct ShaderWriteSwitches {
    ShaderWriteSwitches() {
        setenv("QUARN_ASYNC_READBACK", "0", 1);
        if (SkippedShader != 0) {
            setenv("QUARN_READBACK_SKIP", fmt::format("{:x}", SkippedShader).c_str(), 1);
        } else {
            unsetenv("QUARN_READBACK_SKIP");
        }
    }
};

// A shader's small written buffer while the small-GPU-write sync is on: the
// game's submit-done ends the batch, whose housekeeping copies the GPU's bytes
// into guest memory before any CPU read faults on them; the shader that
// QUARN_READBACK_SKIP names keeps its output on the GPU until such a read.
template <u64 SkippedShader>
class ShaderSmallWriteTest : private ShaderWriteSwitches<SkippedShader>,
                             public RasterizerReadWatchTest {
protected:
    static constexpr u64 kShader = 0x5EED0003;

    void Check() {
        auto [buffer, stream] = WriteDispatch(kShader);
        Run(stream);
        liverpool->SubmitDone();
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
        WaitIdle();
        const bool landed = SkippedShader != kShader;
        EXPECT_EQ(GuestDwords(buffer, kThreads), landed ? Written() : Words(kThreads, 0))
            << "guest memory once the batch has ended, before any CPU read";
        std::vector<u32> read(kThreads);
        std::memcpy(read.data(), reinterpret_cast<const void*>(buffer), kThreads * 4);
        EXPECT_EQ(read, Written()) << "the game's read";
    }
};
using ShaderSmallWriteLandsTest = ShaderSmallWriteTest<0>;
using ShaderSmallWriteSkippedTest = ShaderSmallWriteTest<0x5EED0003>;

TEST_F(ShaderSmallWriteLandsTest, AShadersSmallOutputIsInGuestMemoryWhenTheBatchHasEnded) {
    Check();
}

TEST_F(ShaderSmallWriteSkippedTest, TheSkippedShadersOutputWaitsForTheGamesRead) {
    Check();
}

// Which parts of a shader's written range join the small-GPU-write list: a
// write of at most 4 KiB whole; a larger one only when hot, and then the part
// of each of its hot 1 MiB windows.
TEST(GuestResultsTest, SmallWritePartsOfAWrittenRange) {
    constexpr u64 kMiB = u64{1} << 20;
    constexpr u32 kSmall = SmallWritePart::kSmall;
    constexpr u32 kHot = SmallWritePart::kHotWindow;
    struct Case {
        const char* name;
        u64 base;
        u64 mapped;
        std::vector<u64> hot_windows; // window indices (address >> 20) the CPU wrote lately
        std::vector<SmallWritePart> parts;
    };
    const Case cases[] = {
        {"small, cold", 0x10000, 4096, {}, {{{0x10000, 4096}, kSmall}}},
        {"small, hot", 0x10000, 16, {0}, {{{0x10000, 16}, kSmall}}},
        {"nothing written", 0x10000, 0, {0}, {}},
        {"one byte over, cold", 0x10000, 4097, {}, {}},
        {"large, one hot window", 3 * kMiB + 0x100, 8192, {3}, {{{3 * kMiB + 0x100, 8192}, kHot}}},
        {"three windows, outer two hot", kMiB - 0x100, kMiB + 0x200, {0, 2},
         {{{kMiB - 0x100, 0x100}, kHot}, {{2 * kMiB, 0x100}, kHot}}},
        {"three windows, middle hot", kMiB - 0x100, kMiB + 0x200, {1}, {{{kMiB, kMiB}, kHot}}},
        {"large, other windows hot", 5 * kMiB, 8192, {4, 6}, {}},
    };
    for (const Case& c : cases) {
        const auto hot = [&c](u64 address, u64 size) {
            return std::any_of(c.hot_windows.begin(), c.hot_windows.end(), [&](u64 window) {
                return size != 0 && window >= (address >> 20) && window <= ((address + size - 1) >> 20);
            });
        };
        EXPECT_EQ(SmallWriteParts(c.base, c.mapped, hot), c.parts) << c.name;
    }
    struct Skip {
        const char* value;
        u64 hash;
    };
    for (const Skip& test : {Skip{nullptr, 0}, Skip{"", 0}, Skip{"5eed0003", 0x5EED0003},
                             Skip{"0x9F801363", 0x9F801363}, Skip{"12g", 0}, Skip{"zz", 0}}) {
        EXPECT_EQ(ParseReadbackSkip(test.value), test.hash) << (test.value ? test.value : "unset");
    }
}

// The end-of-pipe readback of a written buffer: the ray-cast shader's whole
// buffer (on the second list with open ray-cast readbacks), the 64-dword copy
// shader's destination only when switched on, and nothing for any other shader.
TEST(GuestResultsTest, OnlyTheNamedShadersResultsAreReadBackAtTheEvent) {
    constexpr u64 kOther = 0x5EED0001;
    const std::vector<u32> seven(7, 0);
    std::vector<u32> count_of_100 = seven;
    count_of_100[6] = 100;
    struct Case {
        const char* name;
        u64 hash;
        u32 stride;
        u32 records;
        u64 mapped;
        std::vector<u32> user_data;
        u32 dim_x;
        ResultReadbackSwitches switches;
        ResultReadback readback;
    };
    const Case cases[] = {
        {"other shader", kOther, 4, 1024, 4096, count_of_100, 4, {true, true}, {0, false}},
        {"ray cast", kRayCastShader, 16, 64, 1024, {}, 1, {}, {1024, false}},
        {"ray cast, open", kRayCastShader, 16, 64, 1024, {}, 1, {false, true}, {1024, true}},
        {"copy64 off", kCopy64Shader, 4, 1024, 4096, count_of_100, 4, {}, {0, false}},
        {"copy64, user-data count", kCopy64Shader, 4, 1024, 4096, count_of_100, 4, {true}, {400, false}},
        {"copy64, groups", kCopy64Shader, 4, 1024, 4096, std::vector<u32>{0, 0, 0, 0, 0, 0, 999}, 2,
         {true}, {512, false}},
        {"copy64, records", kCopy64Shader, 4, 20, 4096, count_of_100, 4, {true}, {80, false}},
        {"copy64, mapped", kCopy64Shader, 4, 1024, 64, count_of_100, 4, {true}, {64, false}},
        {"copy64, stride 8", kCopy64Shader, 8, 1024, 4096, count_of_100, 4, {true}, {0, false}},
        {"copy64, six user-data dwords", kCopy64Shader, 4, 1024, 4096, std::vector<u32>(6, 100), 4,
         {true}, {0, false}},
        {"copy64, above 64 KiB", kCopy64Shader, 4, 1u << 20, 1u << 22,
         std::vector<u32>{0, 0, 0, 0, 0, 0, 16385}, 1024, {true}, {0, false}},
    };
    for (const Case& c : cases) {
        const ResultReadback readback = EopResultReadback(c.hash, c.stride, c.records, c.mapped,
                                                          c.user_data, c.dim_x, c.switches);
        EXPECT_EQ(readback.size, c.readback.size) << c.name;
        EXPECT_EQ(readback.second, c.readback.second) << c.name;
    }
}

TEST(GuestResultsTest, SmallWritesMergeInGranules) {
    struct Case {
        std::vector<GuestRange> writes;
        u64 granule;
        std::vector<GuestRange> merged;
    };
    const Case cases[] = {
        {{{0x1000, 16}, {0x1100, 16}}, 256, {{0x1000, 0x200}}},
        {{{0x1100, 16}, {0x1000, 16}}, 256, {{0x1000, 0x200}}},   // sorted first
        {{{0x1000, 16}, {0x1300, 16}}, 256, {{0x1000, 0x100}, {0x1300, 0x100}}},
        {{{0x10F0, 0x20}}, 256, {{0x1000, 0x200}}},               // widened both ways
        {{{0x1000, 0x40}, {0x1010, 8}}, 64, {{0x1000, 0x40}}},    // inside another
        {{}, 256, {}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(MergeSmallWrites(test.writes, test.granule), test.merged);
    }
}

TEST(GuestResultsTest, SwitchValuesParse) {
    struct Granule {
        const char* value;
        u64 granule;
    };
    for (const Granule& test : {Granule{nullptr, 256}, Granule{"100", 256}, Granule{"32", 256},
                                Granule{"0x400", 1024}, Granule{"0100", 64}, Granule{"512", 512}}) {
        EXPECT_EQ(ParseSmallReadbackGranule(test.value), test.granule)
            << (test.value != nullptr ? test.value : "unset");
    }
    struct Mode {
        const char* value;
        u32 mode;
    };
    for (const Mode& test : {Mode{nullptr, 1}, Mode{"0", 0}, Mode{"2x", 2}, Mode{"7", 1}, Mode{"", 1}}) {
        EXPECT_EQ(ParseEopReadbackMode(test.value), test.mode);
    }
}

TEST(GuestResultsTest, TriggerLinesSayWhatToDo) {
    using Kind = ReadbackTrigger::Kind;
    struct Case {
        const char* line;
        Kind kind;
        u64 begin;
        u64 end;
    };
    const Case cases[] = {
        {"auto", Kind::SyncOn, 0, 0},
        {"off please", Kind::SyncOff, 0, 0},
        {"range 1000 2000", Kind::AddRange, 0x1000, 0x2000},
        {"range 1000 2000 clear", Kind::ClearRanges, 0, 0},
        {"0x10000000 10001000", Kind::CopyOnce, 0x10000000, 0x10001000},
        {"rang", Kind::CopyOnce, 0, 0},
    };
    for (const Case& test : cases) {
        const ReadbackTrigger trigger = ParseReadbackTrigger(test.line);
        EXPECT_EQ(trigger.kind, test.kind) << test.line;
        EXPECT_EQ(trigger.begin, test.begin) << test.line;
        EXPECT_EQ(trigger.end, test.end) << test.line;
    }
}

} // namespace
} // namespace Vulkan
