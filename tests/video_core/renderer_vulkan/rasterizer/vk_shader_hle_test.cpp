// Guest copy shaders done without running them, through the real command
// processor: the table-driven buffer copy as transfer copies or one dispatch
// of the multi-copy shader, and the scalar copies on the CPU. Each guest
// program also runs for real when it is not taken, with an output of its own,
// so a result tells which way the dispatch went.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "trim_scalar_copy.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "common/captured_output.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u64 kTableCopyHash = 0xFEFEBF9F;
using TrimScalarCopy::kScalarCopyOneHash;
using TrimScalarCopy::kScalarCopySource;
constexpr u64 kScalarCopySixtyFourHash = 0x6A6422A9;
constexpr u32 kRan = 0x1000;

// The table-copy program's bindings: the table's V# in s[0:3], the source's
// in s[4:7], the destination's in s[8:11]. Run for real, thread i stores
// source dword i + 0x1000 into destination dword i.
const char* const kTableCopySource = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v3, v1, s[0:3], 0 offen
buffer_load_dword v2, v1, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, 0x1000, v2
buffer_store_dword v2, v1, s[8:11], 0 offen
s_endpgm
)";

using UserData = std::array<u32, 16>;

void Put(UserData& user_data, u32 at, const AmdGpu::Buffer& sharp) {
    std::memcpy(user_data.data() + at, &sharp, sizeof(sharp));
}

// The program at `cs` with 16 user-data dwords, `groups` groups of `threads`.
Stream Dispatch(u64 cs, const UserData& user_data, u32 groups, u32 threads = 64) {
    Stream stream;
    const u32 rsrc2 = 16u << 1;
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, rsrc2, threads, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    const UserData& u = user_data;
    stream.Packet(PM4ItOpcode::SetShReg, {0x240, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7],
                                          u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]});
    AppendBuilt(stream, 9,
                [&](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, groups, 1, 1, 0); });
    return stream;
}

// Keeps the keys of the timestamps written, to tell multi-copy dispatches.
class KeyRecorder final : public TimestampProfiler {
public:
    explicit KeyRecorder(const Scheduler* scheduler_) : scheduler{scheduler_} {}
    const Scheduler* ProfiledScheduler() const override {
        return scheduler;
    }
    bool HasLabel(u64 key) const override {
        std::scoped_lock lock{mutex};
        return std::ranges::find(labels, key) != labels.end();
    }
    void AddLabel(u64 key, const char*) override {
        std::scoped_lock lock{mutex};
        labels.push_back(key);
    }
    u64 LastWrittenKey() const override {
        std::scoped_lock lock{mutex};
        return written.empty() ? 0 : written.back();
    }
    void WriteTimestamp(u64 key) override {
        std::scoped_lock lock{mutex};
        written.push_back(key);
    }
    u64 Count(u64 key) const {
        std::scoped_lock lock{mutex};
        return static_cast<u64>(std::ranges::count(written, key));
    }

private:
    const Scheduler* scheduler;
    mutable std::mutex mutex;
    std::vector<u64> labels;
    std::vector<u64> written;
};

constexpr u64 kMultiCopyKey = 0xC0B1;

class ShaderHleTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        InstallTimestampProfiler(&profiler);
    }
    void TearDown() override {
        InstallTimestampProfiler(nullptr);
        runtime_disabled_optimizations = 0;
        RasterizerTest::TearDown();
    }

    static u64 Allocate(u64 bytes) {
        return Host::AllocateGuest(bytes + 0x1000, 0x10000);
    }
    static void FillBytes(u64 address, u64 bytes, u32 seed) {
        for (u64 i = 0; i < bytes; ++i) {
            reinterpret_cast<u8*>(address)[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
        }
    }
    static std::vector<u8> Bytes(u64 address, u64 bytes) {
        const auto* begin = reinterpret_cast<const u8*>(address);
        return {begin, begin + bytes};
    }

    // Submits the stream with a fence behind it, waits for the fence, lands
    // what the GPU wrote of `bytes` at `address` in guest memory and reads
    // them. `out` gets standard output.
    std::vector<u8> RunAndRead(Stream stream, u64 address, u64 bytes, std::string* out = nullptr) {
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        testing::internal::CaptureStdout();
        Submit(stream);
        // Checked once the output is no longer captured, which would swallow the failure.
        const bool landed =
            LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; });
        WaitIdle();
        liverpool->SendCommand<true>([&] {
            const std::pair<u64, u64> range{address, bytes};
            rasterizer->GetBufferCache().DownloadRanges({&range, 1});
        });
        const std::string captured = ::Test::CapturedStdout();
        EXPECT_TRUE(landed) << "the fence behind the dispatch never landed";
        if (out != nullptr) {
            *out = captured;
        }
        return Bytes(address, bytes);
    }

    static std::size_t Lines(const std::string& log, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    KeyRecorder profiler{scheduler.get()};
};

// ---- The table-driven copy ----

struct TableEntry {
    u32 dst_element;
    u32 src_element;
    u32 count; // elements, the table holds count - 1
};

// Copies of one table; the multi-copy dispatches it should take.
struct CopyCase {
    const char* name;
    u32 stride;
    std::vector<TableEntry> entries;
    u64 multi_copies;
    u64 host_mask = 0;
};

class TableCopyTest : public ShaderHleTest {
protected:
    static constexpr u64 kSourceBytes = 0x40000;
    static constexpr u64 kDestinationBytes = 0x40000;

    void SetUp() override {
        ShaderHleTest::SetUp();
        cs = PlaceShader(kTableCopySource, kTableCopyHash);
        src = Allocate(kSourceBytes);
        dst = Allocate(kDestinationBytes);
        FillBytes(src, kSourceBytes, 0x11);
        FillBytes(dst, kDestinationBytes, 0x99);
    }

    // The table's guest words for the entries.
    static u64 Table(const std::vector<TableEntry>& entries) {
        const u64 table = Allocate(entries.size() * 12 + 4);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const u32 words[3] = {entries[i].dst_element, entries[i].src_element,
                                  entries[i].count - 1};
            std::memcpy(reinterpret_cast<void*>(table + 12 * i), words, sizeof(words));
        }
        return table;
    }

    UserData Bindings(const AmdGpu::Buffer& table, u32 stride) const {
        UserData user_data{};
        Put(user_data, 0, table);
        Put(user_data, 4,
            SelectedBufferSharp(src, static_cast<u32>(kSourceBytes / stride), stride));
        Put(user_data, 8,
            SelectedBufferSharp(dst, static_cast<u32>(kDestinationBytes / stride), stride));
        return user_data;
    }

    // The destination as the copies leave it, starting from what it held.
    std::vector<u8> Expected(const std::vector<u8>& before, const std::vector<TableEntry>& entries,
                             u32 stride) const {
        std::vector<u8> after = before;
        for (const TableEntry& entry : entries) {
            std::memcpy(after.data() + u64{stride} * entry.dst_element,
                        reinterpret_cast<const void*>(src + u64{stride} * entry.src_element),
                        u64{stride} * entry.count);
        }
        return after;
    }

    // Runs the table's copies: the destination holds exactly what they copy,
    // through as many multi-copy dispatches as the case says.
    void RunCopyCase(const CopyCase& c) {
        SCOPED_TRACE(c.name);
        FillBytes(dst, kDestinationBytes, 0x99);
        const std::vector<u8> before = Bytes(dst, kDestinationBytes);
        const u64 table = Table(c.entries);
        const u64 dispatches_before = profiler.Count(kMultiCopyKey);
        runtime_disabled_optimizations = c.host_mask;
        const UserData user_data =
            Bindings(SelectedBufferSharp(table, static_cast<u32>(c.entries.size()), 12), c.stride);
        const std::vector<u8> after =
            RunAndRead(Dispatch(cs, user_data, static_cast<u32>(c.entries.size())), dst,
                       kDestinationBytes);
        runtime_disabled_optimizations = 0;
        EXPECT_TRUE(after == Expected(before, c.entries, c.stride));
        EXPECT_EQ(profiler.Count(kMultiCopyKey) - dispatches_before, c.multi_copies);
    }

    // What the program run for real leaves in the first 64 dwords.
    std::vector<u8> RanForReal(const std::vector<u8>& before) const {
        std::vector<u8> after = before;
        for (u32 i = 0; i < 64; ++i) {
            u32 word = 0;
            std::memcpy(&word, reinterpret_cast<const void*>(src + 4 * i), 4);
            word += kRan;
            std::memcpy(after.data() + 4 * i, &word, 4);
        }
        return after;
    }

    u64 cs = 0;
    u64 src = 0;
    u64 dst = 0;
};

// `count` copies of 16-byte elements a few elements apart, from `first`.
std::vector<TableEntry> Spread(u32 count, u32 first_src, u32 first_dst, u32 elements) {
    std::vector<TableEntry> entries;
    for (u32 i = 0; i < count; ++i) {
        entries.push_back({first_dst + 11 * i, first_src + 13 * i, elements + i % 3});
    }
    return entries;
}

// 8 copies, then 8 more 100 KiB further on.
std::vector<TableEntry> TwoSpreadsFarApart() {
    constexpr u32 kFar = (100 << 10) / 16;
    std::vector<TableEntry> entries = Spread(8, 0, 0, 4);
    const std::vector<TableEntry> far = Spread(8, kFar, kFar, 4);
    entries.insert(entries.end(), far.begin(), far.end());
    return entries;
}

TEST_F(TableCopyTest, CopiesLandExactlyAsTransfersOrOneMultiCopyDispatchPerGroup) {
    const CopyCase cases[] = {
        {"7 copies: transfer copies", 16, Spread(7, 0, 0, 4), 0},
        {"8 copies: one multi-copy dispatch", 16, Spread(8, 0, 0, 4), 1},
        // 100 KiB apart: two groups under the default merge distance of 64 KiB.
        {"8 + 8 copies 100 KiB apart: two groups, two dispatches", 16, TwoSpreadsFarApart(), 2},
        // Stride 1: the third copy is of 5 bytes, so the group goes as transfers.
        {"8 copies, one of an odd size", 1,
         {{0, 0, 8}, {16, 32, 12}, {64, 96, 5}, {128, 160, 4}, {256, 256, 16}, {300, 400, 8},
          {512, 600, 4}, {1024, 1028, 20}},
         0},
        {"8 copies, host mask bit 43: transfer copies", 16, Spread(8, 0, 0, 4), 0, 1ULL << 43},
    };
    for (const CopyCase& c : cases) {
        RunCopyCase(c);
    }
}

// QUARN_COPY_MERGE_KB, set before the first copy reads it (once per process).
template <int KiB>
struct MergeDistanceSwitch {
    MergeDistanceSwitch() {
        setenv("QUARN_COPY_MERGE_KB", std::to_string(KiB).c_str(), 1);
    }
};
template <int KiB>
class TableCopyMergeTest : private MergeDistanceSwitch<KiB>, public TableCopyTest {};
using TableCopyLongMergeTest = TableCopyMergeTest<128>;
using TableCopyShortMergeTest = TableCopyMergeTest<1>;

TEST_F(TableCopyLongMergeTest, CopiesWithinTheLongerDistanceFormOneGroup) {
    RunCopyCase({"8 + 8 copies 100 KiB apart: one group, one dispatch", 16, TwoSpreadsFarApart(), 1});
}

// The 8 copies span 1.5 KiB of source: groups of 5 and 3, each too small for
// the multi-copy dispatch.
TEST_F(TableCopyShortMergeTest, CopiesBeyondTheShorterDistanceSplitIntoTransferCopies) {
    RunCopyCase({"8 copies over 1.5 KiB: transfer copies", 16, Spread(8, 0, 0, 4), 0});
}

// CPU reads of memory the GPU wrote fault, and the fault copies the GPU's
// bytes back (the switch is read once per process).
class TableCopyReadWatchTest : public TableCopyTest {
protected:
    void SetUp() override {
        setenv("QUARN_READBACKS", "2", 1);
        TableCopyTest::SetUp();
    }
};

// The game reads the copies' destination once the fence behind the dispatch
// has landed, with nothing copying GPU data back but its own faulting read:
// the bytes are there, for transfer copies and for the multi-copy dispatch.
TEST_F(TableCopyReadWatchTest, TheGameSeesTheCopiesOnceTheFenceHasLanded) {
    for (const u32 copies : {7u, 8u}) {
        SCOPED_TRACE(copies);
        FillBytes(dst, kDestinationBytes, 0x55 + copies);
        const std::vector<u8> before = Bytes(dst, kDestinationBytes);
        const std::vector<TableEntry> entries = Spread(copies, 0, 0, 4);
        const u64 table = Table(entries);
        std::vector<u8> seen;
        SubmitAndReadOnFence(
            Dispatch(cs, Bindings(SelectedBufferSharp(table, copies, 12), 16), copies),
            [&] { seen = Bytes(dst, kDestinationBytes); });
        EXPECT_TRUE(seen == Expected(before, entries, 16));
    }
}

// A table or copy that does not fit leaves the dispatch to run: no stop, no
// read of unmapped memory, no offsets wrapped at 32 bits. One process each.
enum class Misfit {
    TableUnmapped,
    TooFewRecords,
    TableStride,
    StridesDiffer,
    PastThirtyTwoBits,
    SourceIsDestination
};

class TableCopyMisfitTest : public TableCopyTest, public testing::WithParamInterface<Misfit> {};

TEST_P(TableCopyMisfitTest, LetsTheDispatchRun) {
    const u64 table = Table(Spread(8, 0, 0, 4));
    // Element 0x10000000 of 16 bytes lies 4 GiB in: past mapped memory, and
    // at offset 0 when the product wraps at 32 bits. The source's records run
    // to the end of memory, so that the program run binds what is mapped.
    const u64 wrapping = Table({{0, 0x10000000u, 4}});
    AmdGpu::Buffer table_sharp = SelectedBufferSharp(table, 8, 12);
    u32 groups = 8;
    u32 dst_stride = 16;
    u32 src_records = kSourceBytes / 16;
    u64 source = src;
    switch (GetParam()) {
    case Misfit::TableUnmapped:
        table_sharp = SelectedBufferSharp(Host::kBackedRegion.end + 0x1000, 8, 12);
        break;
    case Misfit::TooFewRecords:
        table_sharp = SelectedBufferSharp(table, 7, 12);
        break;
    case Misfit::TableStride:
        table_sharp = SelectedBufferSharp(table, 8, 16);
        break;
    case Misfit::StridesDiffer:
        dst_stride = 8;
        break;
    case Misfit::PastThirtyTwoBits:
        table_sharp = SelectedBufferSharp(wrapping, 1, 12);
        groups = 1;
        src_records = 0xFFFF0001u;
        break;
    case Misfit::SourceIsDestination:
        // The first copy reads what it writes; one group, so that the
        // program run for real reads each dword before writing it.
        source = dst;
        groups = 1;
        break;
    }
    const std::vector<u8> before = Bytes(dst, kDestinationBytes);
    std::vector<u8> expected = RanForReal(before);
    if (source == dst) {
        // The program adds to the destination's own first 64 dwords.
        for (u32 i = 0; i < 64; ++i) {
            u32 word = 0;
            std::memcpy(&word, before.data() + 4 * i, 4);
            word += kRan;
            std::memcpy(expected.data() + 4 * i, &word, 4);
        }
    }
    UserData user_data{};
    Put(user_data, 0, table_sharp);
    Put(user_data, 4, SelectedBufferSharp(source, src_records, 16));
    Put(user_data, 8,
        SelectedBufferSharp(dst, static_cast<u32>(kDestinationBytes / dst_stride), dst_stride));
    const std::vector<u8> after =
        RunAndRead(Dispatch(cs, user_data, groups), dst, kDestinationBytes);
    EXPECT_TRUE(after == expected);
}

std::string MisfitName(const testing::TestParamInfo<Misfit>& info) {
    constexpr std::array<const char*, 6> kNames{"TableUnmapped",    "TooFewRecords",
                                                "TableStride",      "StridesDiffer",
                                                "PastThirtyTwoBits", "SourceIsDestination"};
    return kNames[static_cast<std::size_t>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Misfits, TableCopyMisfitTest,
                         testing::Values(Misfit::TableUnmapped, Misfit::TooFewRecords,
                                         Misfit::TableStride, Misfit::StridesDiffer,
                                         Misfit::PastThirtyTwoBits, Misfit::SourceIsDestination),
                         MisfitName);

// ---- The scalar copies ----

class ScalarCopyTest : public ShaderHleTest {
protected:
    static constexpr u32 kWords = 20000;

    void SetUp() override {
        ShaderHleTest::SetUp();
        one = PlaceShader(kScalarCopySource, kScalarCopyOneHash);
        sixty_four = PlaceShader(kScalarCopySource, kScalarCopySixtyFourHash);
        src = Allocate(4 * kWords);
        dst = Allocate(4 * kWords);
        for (u32 i = 0; i < kWords; ++i) {
            Word(src, i) = 5000 + 3 * i;
            Word(dst, i) = 0xEEEEEEEEu;
        }
    }

    static u32& Word(u64 base, u32 index) {
        return reinterpret_cast<u32*>(base)[index];
    }

    static UserData Bindings(const AmdGpu::Buffer& source, const AmdGpu::Buffer& destination,
                             u32 count) {
        UserData user_data{};
        user_data[6] = count;
        Put(user_data, 8, source);
        Put(user_data, 12, destination);
        return user_data;
    }

    // Destination dword i as read after the run.
    static u32 At(const std::vector<u8>& bytes, u32 i) {
        u32 word = 0;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        return word;
    }

    u64 one = 0;
    u64 sixty_four = 0;
    u64 src = 0;
    u64 dst = 0;
};

TEST_F(ScalarCopyTest, TheOneDwordShaderCopiesOnTheCpuAndTheOtherRunsOnTheGpu) {
    const UserData user_data =
        Bindings(SelectedBufferSharp(src, kWords, 4), SelectedBufferSharp(dst, 1000, 4), 50);
    std::vector<u8> after = RunAndRead(Dispatch(one, user_data, 100, 1), dst, 4 * 100);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(At(after, i), i < 50 ? 5000 + 3 * i : 0xEEEEEEEEu) << "dword " << i;
    }

    after = RunAndRead(Dispatch(sixty_four, user_data, 1, 64), dst, 4 * 100);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(At(after, i), i < 64 ? 5000 + 3 * i + kRan : 0xEEEEEEEEu) << "dword " << i;
    }
}

TEST_F(ScalarCopyTest, ASourceWithoutRecordsWritesZeros) {
    const UserData user_data =
        Bindings(SelectedBufferSharp(src, 0, 4), SelectedBufferSharp(dst, 1000, 4), 50);
    const std::vector<u8> after = RunAndRead(Dispatch(one, user_data, 100, 1), dst, 4 * 100);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(At(after, i), i < 50 ? 0u : 0xEEEEEEEEu) << "dword " << i;
    }
}

// A copy longer than the CPU path takes runs on the GPU, with two lines for
// the shader and reason at most.
TEST_F(ScalarCopyTest, ACopyOfMoreThan16384DwordsRunsOnTheGpuWithTwoLines) {
    const UserData user_data =
        Bindings(SelectedBufferSharp(src, kWords, 4), SelectedBufferSharp(dst, kWords, 4), 16385);
    std::string log;
    for (int run = 0; run < 3; ++run) {
        Word(dst, 0) = 0xEEEEEEEEu;
        std::string out;
        const std::vector<u8> after =
            RunAndRead(Dispatch(one, user_data, 16385, 1), dst, 4, &out);
        log += out;
        // The program ran: it adds 0x1000 to what it copies.
        EXPECT_EQ(At(after, 0), 5000 + kRan);
    }
    EXPECT_EQ(Lines(log, "Scalar copy 2d215c3b on the GPU: size ("), 2u) << log;
}

// ---- Which scalar copy runs on the GPU, chosen once per process ----

// QUARN_SCALAR_COPY_GPU and QUARN_SCALAR_COPY64_CPU set to one character, or
// unset for 0.
template <char Gpu, char Cpu64>
struct ScalarCopyChoiceSwitches {
    ScalarCopyChoiceSwitches() {
        const auto put = [](const char* name, char value) {
            const char text[2] = {value, 0};
            if (value != 0) {
                setenv(name, text, 1);
            } else {
                unsetenv(name);
            }
        };
        put("QUARN_SCALAR_COPY_GPU", Gpu);
        put("QUARN_SCALAR_COPY64_CPU", Cpu64);
    }
};

template <char Gpu, char Cpu64>
class ScalarCopyChoiceTest : private ScalarCopyChoiceSwitches<Gpu, Cpu64>, public ScalarCopyTest {
protected:
    // Runs each shader once, both asked for 50 dwords: the one-dword shader in
    // 100 groups of one thread, the 64-dword shader in one group of 64. On the
    // CPU a copy writes exactly the 50 source dwords; run on the GPU, the
    // program adds kRan to what each lane copies, and the lanes of a group
    // reach the first `threads` dwords.
    void Check(bool one_on_gpu, bool sixty_four_on_gpu) {
        const UserData user_data =
            Bindings(SelectedBufferSharp(src, kWords, 4), SelectedBufferSharp(dst, 1000, 4), 50);
        struct Run {
            const char* name;
            u64 program;
            u32 groups;
            u32 threads;
            bool on_gpu;
        };
        for (const Run& run : {Run{"one-dword shader", one, 100, 1, one_on_gpu},
                               Run{"64-dword shader", sixty_four, 1, 64, sixty_four_on_gpu}}) {
            SCOPED_TRACE(run.name);
            for (u32 i = 0; i < 100; ++i) {
                Word(dst, i) = 0xEEEEEEEEu;
            }
            const std::vector<u8> after =
                RunAndRead(Dispatch(run.program, user_data, run.groups, run.threads), dst, 4 * 100);
            for (u32 i = 0; i < 100; ++i) {
                const u32 expected = run.on_gpu ? (i < run.threads ? 5000 + 3 * i + kRan : 0xEEEEEEEEu)
                                                : (i < 50 ? 5000 + 3 * i : 0xEEEEEEEEu);
                EXPECT_EQ(At(after, i), expected) << "dword " << i;
            }
        }
    }
};
using ScalarCopyOneOnGpuTest = ScalarCopyChoiceTest<'1', 0>;
using ScalarCopyBothOnGpuTest = ScalarCopyChoiceTest<'2', 0>;
using ScalarCopyBothOnCpuTest = ScalarCopyChoiceTest<0, '1'>;

TEST_F(ScalarCopyOneOnGpuTest, ValueOneSendsTheOneDwordShaderToTheGpuAndKeepsTheOtherOnTheCpu) {
    Check(true, false);
}

TEST_F(ScalarCopyBothOnGpuTest, AnyOtherValueSendsBothShadersToTheGpu) {
    Check(true, true);
}

TEST_F(ScalarCopyBothOnCpuTest, TheSixtyFourDwordSwitchKeepsBothShadersOnTheCpu) {
    Check(false, false);
}

// ---- The check of copied sources, QUARN_SCALAR_COPY_CHECK on ----

class ScalarCopyCheckTest : public ScalarCopyTest {
protected:
    void SetUp() override {
        setenv("QUARN_SCALAR_COPY_CHECK", "1", 1);
        ScalarCopyTest::SetUp();
    }
};

// A record whose source is no longer mapped is dropped without a read.
TEST_F(ScalarCopyCheckTest, AnUnmappedSourceIsSkippedByTheCheck) {
    ASSERT_TRUE(ScalarCopyCheckEnabled());
    AddScalarCopyCheck({.hash = kScalarCopyOneHash,
                        .source = Host::kBackedRegion.end + 0x2000,
                        .dwords = std::vector<u32>(16, 7)});
    testing::internal::CaptureStdout();
    CheckScalarCopySources();
    EXPECT_EQ(::Test::CapturedStdout(), "");
}

} // namespace
} // namespace Vulkan
