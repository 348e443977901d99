// Guest page faults answered by the rasterizer on lavapipe over the stand-in
// host's guest memory (real protection, real SIGSEGVs), the reports of write
// faults and readback landings, and the DMA-sync switch texts.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/fifo_guard.h"
#include "common/quarn_stats.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dma_sync.h"
#include "video_core/renderer_vulkan/rasterizer/vk_fault_reports.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/texture_cache/sampler.h"
#include "common/captured_output.h"

namespace Vulkan {

// Reaches the rasterizer's fault and DMA-sync internals.
class RasterizerFaultsTest : public RasterizerTest {
protected:
    // One page, the unit the page manager protects and watches in these tests. A kBlock of 64 KiB
    // holds 16 of them, so the two pages the GPU writes in the readback tests lie well inside one
    // allocation.
    static constexpr u64 kPage = 0x1000;
    static constexpr u64 kBlock = 64 << 10;

    // The variable is set before the base SetUp, so anything that reads it while the rasterizer is
    // being built already sees it. The last argument of setenv overwrites a value inherited from
    // the shell.
    void SetUp() override {
        // Render targets reach guest memory at fences only with linear readbacks.
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        // From here on a plain load or store on a protected guest page ends up in
        // quarngpu_handle_fault, which lets the tests act as the game with ordinary memory
        // accesses. It comes after the base SetUp, so no fault is routed to a fixture that is
        // still being set up.
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    VideoCore::PageManager& Pages() {
        return *rasterizer->pages;
    }
    // Calls the landing directly, without a real fault, so a test can observe the moment it
    // returns. `gpu_side` is false when the caller plays a guest thread.
    void Land(u64 address, bool gpu_side) {
        rasterizer->LandWatchedReadback(address, gpu_side);
    }
    void SyncDma(const Shader::Info* info) {
        rasterizer->SyncDmaMemory(info);
    }
    u64 BindDmaWindows(const Shader::Info& info) {
        return rasterizer->BindDmaWindows(info);
    }
    // Reads the count of the current draw state, so the test calls it in the same GPU thread
    // command as the binding it wants to check.
    u32 BoundBuffers() const {
        return rasterizer->draw->num_bound_buffers;
    }

    // Holds the next submission on the GPU until opened.
    class Gate {
    public:
        explicit Gate(const Instance& instance_) : instance{instance_}, semaphore{instance_} {}
        // A test that leaves early on a failed ASSERT still opens the gate here. Otherwise the
        // held submission would wait on the semaphore without end and tearing down the device
        // could hang.
        ~Gate() {
            Open();
        }
        // Flushes everything recorded so far as one submission that waits for the semaphore to
        // reach 1. The work is handed to the GPU but cannot start before Open.
        void Hold(Scheduler& scheduler) {
            SubmitInfo info;
            info.AddWait(semaphore.Handle(), 1);
            scheduler.Flush(info);
        }
        // Signals the semaphore from the CPU. The flag makes a second call do nothing, which the
        // destructor relies on after an explicit Open: a timeline semaphore may only be signalled
        // with a value above its current one, so signalling 1 twice would be invalid.
        void Open() {
            if (!opened) {
                opened = true;
                const vk::SemaphoreSignalInfo signal{.semaphore = semaphore.Handle(), .value = 1};
                EXPECT_EQ(instance.GetDevice().signalSemaphore(signal), vk::Result::eSuccess);
            }
        }

    private:
        const Instance& instance;
        Semaphore semaphore;
        bool opened = false;
    };

    // On the GPU command thread: the GPU writes `value` over two pages at
    // `base`, and a readback of them is submitted behind the gate, keeping
    // the pages read-protected until it lands. Returns the readback's tick.
    u64 GpuWriteBehindGate(u64 base, u32 value, Gate& gate) {
        // Filled in by the command below through a reference capture, so this function depends on
        // SendCommand<true> returning only once the command has run.
        u64 tick = 0;
        liverpool->SendCommand<true>([&] {
            VideoCore::BufferCache& cache = rasterizer->GetBufferCache();
            // The buffer holds more than this range, so the fill goes to the returned offset and
            // not to the guest address.
            const auto [arena, offset] = cache.ObtainBuffer(base, 2 * kPage, true, false);
            runtime->FillBuffer(arena, offset, 2 * kPage, value);
            const std::pair<u64, u64> range{base, 2 * kPage};
            cache.DownloadRangesAsync(std::span{&range, 1}, true, false, false);
            // Only valid after the download above has been recorded: the optional is dereferenced
            // without a check, and with no readback pending it would be empty.
            tick = *cache.OldestReadbackTick();
            // The fill and the copy back leave in this one held submission, so neither has
            // happened when the helper returns.
            gate.Hold(*scheduler);
            // Does not land the held readback: the callers assert right after this helper that the
            // pages are still read-watched.
            cache.CompleteReadbacks(false, 0);
        });
        return tick;
    }

    // Tells the landing test which of the two report forms to expect. Only the first character
    // counts, so "1" and "10" both switch it on, while an unset or empty variable means off.
    static bool LandOnGuest() {
        const char* value = std::getenv("QUARN_LAND_ON_GUEST");
        return value != nullptr && value[0] == '1';
    }
};

namespace {

using AmdGpu::PM4ItOpcode;
using DrawTest::F;
using DrawTest::Texel;
using LiverpoolTest::Stream;
using namespace Libraries::GnmDriver;

// The fill repeats this dword over both pages, so a test may check any aligned offset in them and
// expect the same value.
constexpr u32 kGpuValue = 0xC0FFEE11;

// ---- Write faults on watched texture pages ----

constexpr u32 kTexturedDrawSize = 16;

// A covering triangle into a linear RGBA32F target whose pixels each show
// the texel under them of a linear RGBA8 texture.
Stream TexturedDraw(u64 texture, u64 target) {
    // The pitch field is stored minus one: 16 texels per row become 15. The descriptor is then
    // copied into eight dwords, because it reaches the pixel shader as raw register values further
    // down.
    AmdGpu::Image sharp = PipelineCacheTest::MakeTexture(texture, 0);
    sharp.pitch = kTexturedDrawSize - 1;
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    Stream stream;
    // Width in the low half and height in the high half: 16 by 16 gives 0x00100010, the lower
    // right corner of every rectangle set below.
    const u32 whole = kTexturedDrawSize | kTexturedDrawSize << 16;
    const u32 no_offset = 1u << 31;
    // The first value of each packet is a register offset and the rest fill consecutive registers
    // from there. The viewport uses scale 8 and offset 8, so clip space -1 to 1 maps to pixels 0
    // to 16. The target address is stored in units of 256 bytes, which its 64 KiB alignment
    // satisfies, its pitch as 16 / 8 - 1 = 1 and its slice as 256 / 64 - 1 = 3.
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTexturedDrawSize / 2.0f), F(kTexturedDrawSize / 2.0f),
                 F(kTexturedDrawSize / 2.0f), F(kTexturedDrawSize / 2.0f), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTexturedDrawSize / 8 - 1,
                 kTexturedDrawSize * kTexturedDrawSize / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    // The two shaders get different second arguments, so that both can be in place for the same
    // draw.
    const u64 vs = PipelineCacheTest::PlaceShader(PipelineCacheTest::kCoveringVertexShader, 0x7E200);
    const u64 ps = PipelineCacheTest::PlaceShader(PipelineCacheTest::kTexelUnderPixel, 0x7E201);
    // Like the target, shader addresses are passed shifted right by 8, so the code has to start on
    // a 256-byte boundary.
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 position_xy = (1u << 8) | (1u << 9);
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 8u << 1, 0, 9, position_xy,
                             position_xy, 0, 0, 0, 0xF};
    // The number is the packet space in dwords that the builder is given. It arrives in the lambda
    // as `n` and is handed on to the library call, so it has to fit the packet that call writes.
    PipelineCacheTest::AppendBuilt(stream, 29,
                                   [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    PipelineCacheTest::AppendBuilt(stream, 40,
                                   [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    // Puts the texture descriptor where the pixel shader reads its user data. It has to come
    // before the draw, which uses the register values set up to that point.
    stream.Packet(PM4ItOpcode::SetShReg, {0x0C, words[0], words[1], words[2], words[3], words[4],
                                          words[5], words[6], words[7]});
    // The draw comes last, after all the state above. Three vertices without an index buffer make
    // the single covering triangle.
    PipelineCacheTest::AppendBuilt(stream, 7,
                                   [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    return stream;
}

// Red encodes the column and green the row, so a shifted or transposed read shows as a mismatch.
// The largest values are 15 * 16 + 3 = 243 and 15 * 16 + 5 = 245, so neither wraps in a byte. Blue
// tells one version of the texture from another.
std::array<u8, 4> TexelAt(u32 x, u32 y, u8 blue) {
    return {static_cast<u8>(x * 16 + 3), static_cast<u8>(y * 16 + 5), blue, 0xFF};
}

// Rows follow each other without padding, 16 * 16 * 4 = 1024 bytes in all, which matches the pitch
// of 16 texels set in TexturedDraw.
std::vector<u8> TextureBytes(u8 blue) {
    std::vector<u8> bytes(kTexturedDrawSize * kTexturedDrawSize * 4);
    for (u32 y = 0; y < kTexturedDrawSize; ++y) {
        for (u32 x = 0; x < kTexturedDrawSize; ++x) {
            std::memcpy(bytes.data() + (y * kTexturedDrawSize + x) * 4, TexelAt(x, y, blue).data(),
                        4);
        }
    }
    return bytes;
}

// How many pixels of the target do not show the texel under them.
u32 Mismatches(const std::vector<Texel>& texels, u8 blue) {
    u32 wrong = 0;
    for (u32 y = 0; y < kTexturedDrawSize; ++y) {
        for (u32 x = 0; x < kTexturedDrawSize; ++x) {
            const std::array<u8, 4> texel = TexelAt(x, y, blue);
            for (u32 c = 0; c < 4; ++c) {
                // One step of an 8-bit channel is about 0.0039, far above the tolerance, so a
                // channel that is off by one still counts. Leaving the loop at the first wrong
                // channel counts each pixel at most once.
                if (std::abs(texels[y * kTexturedDrawSize + x][c] - texel[c] / 255.0f) > 1e-6f) {
                    ++wrong;
                    break;
                }
            }
        }
    }
    return wrong;
}

TEST_F(RasterizerFaultsTest, GameWriteToAWatchedTexturePageShowsInTheNextDraw) {
    // The texture needs 1024 bytes and so fits in one page, which is why checking the watch at its
    // first address is enough.
    const u64 texture = Host::AllocateGuest(kTexturedDrawSize * kTexturedDrawSize * 4, 0x10000);
    const std::vector<u8> before = TextureBytes(0x20);
    std::memcpy(reinterpret_cast<void*>(texture), before.data(), before.size());
    // Each draw gets a target of its own, so the second check cannot pass on pixels left by the
    // first. The zero fill makes a draw that never happened visible: alpha 0 differs from the
    // expected 1.0 in all 256 pixels.
    const auto new_target = [] {
        const u64 target =
            Host::AllocateGuest(kTexturedDrawSize * kTexturedDrawSize * sizeof(Texel), 0x10000);
        std::memset(reinterpret_cast<void*>(target), 0,
                    kTexturedDrawSize * kTexturedDrawSize * sizeof(Texel));
        return target;
    };
    const u64 first = new_target();
    EXPECT_EQ(Mismatches(SubmitAndReadTarget(TexturedDraw(texture, first), first,
                                             kTexturedDrawSize * kTexturedDrawSize),
                         0x20),
              0u);
    // The upload left the texture's page write-watched: the game's write faults.
    ASSERT_GT(Pages().GetPageState(texture).num_write_watchers, 0u);

    // Only blue changes, from 0x20 to 0x90, so a draw from the old upload would mismatch in every
    // pixel. The write comes from a separate thread that plays the game, and joining it makes sure
    // the copy is complete before the next draw is submitted.
    const std::vector<u8> after = TextureBytes(0x90);
    std::thread{[&] { std::memcpy(reinterpret_cast<void*>(texture), after.data(), after.size()); }}
        .join();
    const u64 second = new_target();
    EXPECT_EQ(Mismatches(SubmitAndReadTarget(TexturedDraw(texture, second), second,
                                             kTexturedDrawSize * kTexturedDrawSize),
                         0x90),
              0u);
}

// ---- Reads of read-protected pages and their readbacks ----

TEST_F(RasterizerFaultsTest, GameReadOfAWatchedPageWaitsForTheReadbackAndSeesGpuData) {
    const u64 base = Host::AllocateGuest(kBlock, kBlock);
    Gate gate{*instance};
    GpuWriteBehindGate(base, kGpuValue, gate);
    // Without the watch the read below would not fault, and the test would prove nothing about
    // waiting.
    ASSERT_TRUE(Pages().IsReadWatched(base + kPage));

    // The address lies in the second page, which shows that the watch and the landing cover the
    // whole range. The atomic load keeps the compiler from dropping or moving the access.
    std::atomic<u32> seen{0};
    std::thread reader{
        [&] { seen = std::atomic_ref{*reinterpret_cast<u32*>(base + kPage + 4)}.load(); }};
    // Must come before the join: the reader's fault waits for the readback, and the readback waits
    // for the gate.
    gate.Open();
    reader.join();
    EXPECT_EQ(seen.load(), kGpuValue);
    EXPECT_FALSE(Pages().IsReadWatched(base + kPage));
}

// The landing a fault asks for returns only once the GPU's bytes are in
// guest memory and the page is open again: with QUARN_LAND_ON_GUEST the
// guest thread waits for the readback's submission itself and finds it
// landed, else the command thread lands it.
TEST_F(RasterizerFaultsTest, LandingReturnsOnceTheReadbackHasLanded) {
    const u64 base = Host::AllocateGuest(kBlock, kBlock);
    Gate gate{*instance};
    GpuWriteBehindGate(base, kGpuValue, gate);
    ASSERT_TRUE(Pages().IsReadWatched(base));

    // Capturing starts before the game thread does, so the landing message cannot slip out unseen.
    testing::internal::CaptureStdout();
    // Starts as true so that the check for false later on passes only if the thread stored its own
    // finding.
    std::atomic<bool> watched_after{true};
    std::thread game{[&] {
        Land(base + 8, false);
        watched_after = Pages().IsReadWatched(base);
    }};
    // The GPU goes on once the landing has begun: earlier, its readback could
    // land before the game thread looked, leaving nothing to land.
    const std::string landing = fmt::format(
        "Readback watch: a fault at {:#x} left its page read-protected: landing the readback "
        "(1 so far)\n",
        base + 8);
    // Looks at the output without ending the capture. This is an EXPECT so that a timeout still
    // goes on to open the gate and join: returning here with the thread running would terminate
    // the process.
    EXPECT_TRUE(LiverpoolTest::WaitFor(
        [&] { return ::Test::CapturedStdoutSoFar().find(landing) != std::string::npos; }));
    gate.Open();
    game.join();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_FALSE(watched_after.load());
    u32 value = 0;
    // The landing was asked for at base + 8, but the value is read from the following page: one
    // landing brings in the whole range of the readback.
    std::memcpy(&value, reinterpret_cast<const void*>(base + kPage), 4);
    EXPECT_EQ(value, kGpuValue);

    EXPECT_NE(out.find(landing), std::string::npos) << out;
    if (!LandOnGuest()) {
        EXPECT_NE(out.find("Readback watch landings (5 s): 0 found landed, 0 after the guest thread "
                           "waited (0.0 ms), 0 on the command thread\n"),
                  std::string::npos)
            << out;
        return;
    }
    // The guest thread lands it itself: after waiting for the readback's
    // submission, or at once when the GPU was done before it looked.
    const std::string prefix = "Readback watch landings (5 s): ";
    const std::size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    // The waited time varies from run to run, so the line is cut out and only its text before and
    // after the milliseconds is compared.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const bool waited = line.starts_with(prefix + "0 found landed, 1 after the guest thread waited (");
    const bool found = line.starts_with(prefix + "1 found landed, 0 after the guest thread waited (");
    EXPECT_TRUE(waited || found) << line;
    EXPECT_TRUE(line.ends_with(", 0 on the command thread")) << line;
}

// ---- DMA memory sync ----

// Without an Info every DMA range is synchronised, whatever the mode; with
// one, off mode leaves guest memory alone.
TEST_F(RasterizerFaultsTest, DrawWithoutAnInfoSyncsInFullInEveryMode) {
    const u64 base = Host::AllocateGuest(kBlock, kBlock);
    Shader::Info info;
    for (const char* mode : {"off", "pointers", "full"}) {
        DmaSync::ApplySwitchText(mode);
        // Uploads the block first, so that its pages are write-watched and hold nothing new. This
        // is repeated for each mode because the sync at the end of a round uploads the modified
        // page again.
        liverpool->SendCommand<true>(
            [&] { rasterizer->GetBufferCache().ObtainBuffer(base, kBlock, false, false); });
        // The game's write faults on the uploaded page and marks it CPU-modified.
        std::thread{[&] { *reinterpret_cast<volatile u32*>(base + 4) = 0x5EED; }}.join();

        // The counter is shared by the whole process, so only its growth from this point means
        // anything.
        const u64 before = QuarnStats::buffer_upload_bytes.load();
        // Runs before the full sync, while the page is still CPU-modified: there is something to
        // upload, and off mode leaves it alone.
        if (std::string_view{mode} == "off") {
            liverpool->SendCommand<true>([&] { SyncDma(&info); });
            EXPECT_EQ(QuarnStats::buffer_upload_bytes.load(), before);
        }
        liverpool->SendCommand<true>([&] { SyncDma(nullptr); });
        EXPECT_GT(QuarnStats::buffer_upload_bytes.load(), before) << mode;
    }
}

// Pointers mode binds windows only around guessed addresses that are mapped.
TEST_F(RasterizerFaultsTest, UnmappedGuessedAddressesBindNoWindow) {
    DmaSync::ApplySwitchText("pointers64");
    // Two adjacent pairs form an address: 0x5123 with 0x20 gives 0x20'0000'5000, and 0x7000 with
    // 0x10 gives 0x10'0000'7000. The pair 0 with 0x30 does not, since 0x30 is just above the
    // accepted high halves.
    const std::vector<u32> user_data{0x5123, 0x20, 0, 0x30, 0x7000, 0x10};
    Shader::Info info;
    info.ud_words = user_data;
    u64 windows = 0;
    // Starts at a value the binding would not produce, so the expected 0 can only come from the
    // command.
    u32 bound = ~0u;
    liverpool->SendCommand<true>([&] {
        windows = BindDmaWindows(info);
        bound = BoundBuffers();
    });
    // The returned count covers both guessed addresses even though neither is mapped. That nothing
    // was bound shows only in the number of bound buffers.
    EXPECT_EQ(windows, 2u);
    EXPECT_EQ(bound, 0u);
}

// ---- Write fault timing, sites and landing reports ----

TEST(WriteFaultTimesTest, ABucketIsTheFirstLimitTheTotalStaysBelow) {
    // Limits are exclusive: 19'999 ns is still below 20 us and falls in bucket 0, while 20'000 ns
    // opens bucket 1. The last bucket has no upper limit, as the huge value shows.
    const std::pair<u64, u32> cases[] = {{0, 0},          {19'999, 0},     {20'000, 1},
                                         {99'999, 1},     {100'000, 2},    {999'999, 2},
                                         {1'000'000, 3},  {9'999'999, 3},  {10'000'000, 4},
                                         {~0ull >> 8, 4}};
    for (const auto& [ns, bucket] : cases) {
        EXPECT_EQ(WriteFaultTimes::Bucket(ns), bucket) << ns;
    }
}

TEST(WriteFaultTimesTest, TheReportListsTheEightSlowestFaultsAboveOneMillisecond) {
    WriteFaultTimes times;
    // Splits a total over the five steps so that they add up to it again. The last four get 1 ns
    // each, which rounds to 0.0 ms in the report, so nearly all the time shows under the first
    // step.
    const auto steps = [](u64 total) { return WriteFaultSteps{total - 4, 1, 1, 1, 1}; };
    // The last argument is a time in seconds. The first fault at 100 starts the interval, so the
    // ones at 102 and 104 return nothing and the one at 105 brings the report.
    EXPECT_FALSE(times.Note(0x1000, false, steps(20'000), 100).has_value());
    EXPECT_FALSE(times.Note(0x2000, true, steps(999'999), 102).has_value());
    // Nine faults of 1.0 to 5.0 ms in steps of 0.5 compete for eight places, so the one of exactly
    // 1 ms drops off the list. Together they take 9 * 1 ms + 36 * 0.5 ms = 27 ms. The last is
    // GPU-side and, with the one at 0x2000, makes the two in the report.
    for (u64 i = 0; i < 9; ++i) {
        EXPECT_FALSE(times.Note(0x10000 + i * 0x1000, i == 8, steps(1'000'000 + i * 500'000), 104)
                         .has_value());
    }
    // The fault that triggers the report is part of it: 2 + 9 + 1 = 12. The 48 ns taken off the
    // first step's expected sum are the 4 ns that each of the 12 faults gave to the other steps.
    const std::optional<std::string> report = times.Note(0x3000, false, steps(50'000), 105);
    ASSERT_TRUE(report.has_value());
    // 9 faults of 1 + 0.5 i ms, the 999 999 ns one, 20 us and 50 us.
    std::string expected = fmt::format(
        "Write fault times (5 s): 12 faults (2 GPU-side), {:.1f} ms; <20us 0 0.0 ms, <100us 2 "
        "{:.1f} ms, <1ms 1 {:.1f} ms, <10ms 9 {:.1f} ms, >=10ms 0 0.0 ms; steps: image readbacks "
        "{:.1f} ms, buffers 0.0 ms, images 0.0 ms, extend 0.0 ms, land 0.0 ms",
        (27'000'000 + 999'999 + 70'000) / 1e6, 70'000 / 1e6, 999'999 / 1e6, 27'000'000 / 1e6,
        (27'000'000 + 999'999 + 70'000 - 48) / 1e6);
    // The list runs from the slowest fault down, from 5.0 ms at i = 8 to 1.5 ms at i = 1.
    for (u64 i = 8; i >= 1; --i) {
        const u64 total = 1'000'000 + i * 500'000;
        expected += fmt::format("\n  slow write fault {:#x}: {:.2f} ms (image readbacks {:.2f}, "
                                "buffers 0.00, images 0.00, extend 0.00, land 0.00){}",
                                0x10000 + i * 0x1000, total / 1e6, (total - 4) / 1e6,
                                i == 8 ? " GPU-side" : "");
    }
    EXPECT_EQ(*report, expected);
    // Everything started again: the next report holds only what came after.
    const std::optional<std::string> next = times.Note(0x4000, false, steps(10'000), 110);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->rfind("Write fault times (5 s): 1 faults (0 GPU-side)", 0), 0u) << *next;
    EXPECT_EQ(next->find("slow write fault"), std::string::npos);
}

TEST(WriteFaultSitesTest, TheReportCountsSitesAndWindowsInAddressOrder) {
    WriteFaultSites sites;
    const u64 start = 1'000'000'000;
    // The first count starts the interval, here with the highest address, so the sorted windows in
    // the report cannot come from the order of arrival.
    EXPECT_FALSE(sites.Count(1, 0x20'0000'0000, start).has_value());
    EXPECT_FALSE(sites.Count(5, 0x10'0010'0000, start + 1).has_value());
    // Site 9 is clamped to 7, and the two faults at site 7 appear in none of the named counts.
    // Their addresses still count: this one shares a window with the fault 0x400 bytes below it,
    // which gives 0x1000100000:2.
    EXPECT_FALSE(sites.Count(9, 0x10'0010'0400, start + 2).has_value());
    EXPECT_FALSE(sites.Count(7, 0x10'0000'0000, start + 3).has_value());
    // A count exactly kReportNs after the first already reports, and includes itself: site 0 is
    // the one listed under "other".
    const std::optional<std::string> report =
        sites.Count(0, 0x20'0000'0010, start + WriteFaultSites::kReportNs);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "GPU thread write faults (5 s): WriteData 1, inline 0, compute 0, DMA 0, "
                       "fence 1, other 1; windows 0x1000000000:1 0x1000100000:2 0x2000000000:2\n");
    EXPECT_EQ(WriteFaultSites::ClampSite(9), 7u);
}

TEST(ReadbackLandingsTest, LogsTheFirstEightLandingsThenAfterPowersOfTwo) {
    // The number is how many landings came earlier, so 0 to 7 are the first eight. After that only
    // powers of two are logged, which keeps a long run from flooding the output.
    const std::pair<u32, bool> cases[] = {{0, true},  {7, true},   {8, true},   {9, false},
                                          {15, false}, {16, true}, {17, false}, {1024, true}};
    for (const auto& [earlier, logged] : cases) {
        EXPECT_EQ(ReadbackLandings::LogsLanding(earlier), logged) << earlier;
    }
    ReadbackLandings landings;
    landings.FoundLanded(true);
    // A false result adds to none of the three counts, so the four calls here give 1, 1 and 1. The
    // wait is passed in microseconds: 2500 prints as 2.5 ms.
    landings.FoundLanded(false);
    landings.Waited(2500);
    landings.FellBack();
    const std::optional<std::string> report = landings.TakeReport(10);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "Readback watch landings (5 s): 1 found landed, 1 after the guest thread "
                       "waited (2.5 ms), 1 on the command thread\n");
    // Four seconds after the last report is too early, five is enough. Taking a report clears the
    // counts, and an interval without landings still gives a line, with zeros.
    EXPECT_FALSE(landings.TakeReport(14).has_value());
    EXPECT_EQ(landings.TakeReport(15).value_or(""),
              "Readback watch landings (5 s): 0 found landed, 0 after the guest thread waited "
              "(0.0 ms), 0 on the command thread\n");
}

// ---- DMA-sync switch texts ----

struct SwitchCase {
    const char* text;
    // Expected both as the return value and on standard output.
    const char* line;
    DmaSync::Mode mode;
    // The window in bytes after the text was applied, including texts that do not set one.
    u64 window;
};

TEST(DmaSyncSwitchTest, EachTextSetsItsModeAndWindowAndPrintsItsLine) {
    using enum DmaSync::Mode;
    // The order of the rows matters, because the window stays as it was until a pointers text
    // changes it: the rows after "pointers256" keep 256 KiB. Sizes are clamped, 32 up to 64 KiB
    // and 100000 down to 65536 KiB, and no number means 1024 KiB. A trailing newline is accepted.
    // "offline" counts as off because only the start is compared, while "of" is too short and
    // gives full.
    const SwitchCase cases[] = {
        {"off", "GPU DMA sync: off\n", Off, 1u << 20},
        {"pointers", "GPU DMA sync: pointers (1024 KiB windows)\n", Pointers, 1u << 20},
        {"pointers32", "GPU DMA sync: pointers (64 KiB windows)\n", Pointers, 64u << 10},
        {"pointers100000", "GPU DMA sync: pointers (65536 KiB windows)\n", Pointers, 64u << 20},
        {"pointers256\n", "GPU DMA sync: pointers (256 KiB windows)\n", Pointers, 256u << 10},
        {"pointer", "GPU DMA sync: full\n", Full, 256u << 10},
        {"", "GPU DMA sync: full\n", Full, 256u << 10},
        {"of", "GPU DMA sync: full\n", Full, 256u << 10},
        {"offline", "GPU DMA sync: off\n", Off, 256u << 10},
        {"full", "GPU DMA sync: full\n", Full, 256u << 10},
        {"anything", "GPU DMA sync: full\n", Full, 256u << 10},
    };
    for (const SwitchCase& c : cases) {
        // Each text gets a capture of its own, so a line printed twice or by the wrong case is
        // noticed.
        testing::internal::CaptureStdout();
        EXPECT_EQ(DmaSync::ApplySwitchText(c.text), c.line) << c.text;
        EXPECT_EQ(::Test::CapturedStdout(), c.line) << c.text;
        EXPECT_EQ(DmaSync::CurrentMode(), c.mode) << c.text;
        EXPECT_EQ(DmaSync::WindowBytes(), c.window) << c.text;
    }
}

TEST(DmaSyncSwitchTest, OverrideTextsLeaveTheModeAndSetTheirOverride) {
    // Off is the starting point because a text that matches no override or other mode switches to
    // full. A mode that is still off afterwards shows that the text was taken as an override.
    DmaSync::ApplySwitchText("off");
    enum Override { Bias, Clear16, ClearFar, Compare };
    // Brings the four overrides, which differ in type, to one int for the table. The -1 after the
    // switch equals none of the expected values.
    const auto value = [](Override which) -> int {
        switch (which) {
        case Bias:
            return Rasterizer::depth_bias_off.load();
        case Clear16:
            return Rasterizer::depth16_clear_one.load() ? 1 : 0;
        case ClearFar:
            return Rasterizer::shadow_clear_far.load();
        case Compare:
            return VideoCore::sampler_compare_override.load();
        }
        return -1;
    };
    struct OverrideCase {
        const char* text;
        const char* line;
        Override which;
        int expected;
    };
    // Each group ends with the bare word that sets its override back to 0. The overrides are
    // static and outlive the test, so a new row should go before the last one of its group.
    const OverrideCase cases[] = {
        {"bias off", "GPU depth bias: off\n", Bias, 1},
        {"bias", "GPU depth bias: normal\n", Bias, 0},
        {"dbclear one", "GPU 16-bit depth clears: 1.0\n", Clear16, 1},
        {"dbclear", "GPU 16-bit depth clears: normal\n", Clear16, 0},
        {"clear far", "GPU shadow clear quad: far (1.0)\n", ClearFar, 1},
        {"clear", "GPU shadow clear quad: normal\n", ClearFar, 0},
        {"cmp never", "GPU compare samplers: never\n", Compare, 1},
        {"cmp always", "GPU compare samplers: always\n", Compare, 2},
        {"cmp border-black", "GPU compare samplers: border-black\n", Compare, 3},
        {"cmp border-white", "GPU compare samplers: border-white\n", Compare, 4},
        {"cmp edge", "GPU compare samplers: edge\n", Compare, 5},
        {"cmp", "GPU compare samplers: normal\n", Compare, 0},
    };
    for (const OverrideCase& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(DmaSync::ApplySwitchText(c.text), c.line) << c.text;
        EXPECT_EQ(::Test::CapturedStdout(), c.line) << c.text;
        EXPECT_EQ(value(c.which), c.expected) << c.text;
        EXPECT_EQ(DmaSync::CurrentMode(), DmaSync::Mode::Off) << c.text;
    }
    // Texts too short for their override are mode texts.
    DmaSync::ApplySwitchText("bia");
    // The mode was off until here, so full can only come from this last text.
    EXPECT_EQ(DmaSync::CurrentMode(), DmaSync::Mode::Full);
}

TEST(DmaSyncSwitchTest, AddressesAreGuessedFromDwordPairsWithAPlausibleHighHalf) {
    struct GuessCase {
        std::vector<u32> words;
        std::vector<u64> addresses;
    };
    // The low half is cut to its page, so 0x12345678 becomes 0x12345000 and 0xFFF becomes 0. The
    // upper 16 bits of the high half are ignored: 0xABCD002F counts as 0x2F. In the last row the
    // third matching pair repeats the first address and adds nothing.
    const GuessCase cases[] = {
        // Page-aligned low half, high half 0x10 to 0x2F in the next dword.
        {{0x1234'5678, 0x10}, {0x10'1234'5000}},
        {{0x0000'0FFF, 0xABCD'002F}, {0x2F'0000'0000}},
        // 0x30 and 0x0F are no high halves; dword 0 is never one.
        {{0x1000, 0x30}, {}},
        {{0x1000, 0x0F}, {}},
        {{0x20}, {}},
        // Each address once, in the order found.
        {{0x5000, 0x20, 0x6000, 0x11, 0x5000, 0x20}, {0x20'0000'5000, 0x11'0000'6000}},
    };
    for (const GuessCase& c : cases) {
        DmaSync::AddressList found;
        DmaSync::GuessAddresses(c.words, found);
        EXPECT_EQ(std::vector<u64>(found.begin(), found.end()), c.addresses);
    }
}

TEST(DmaSyncSwitchTest, TheReportLineGivesMegabytesAndMilliseconds) {
    // Megabytes are decimal: 3'456'789 bytes are 3.5 MB, where units of 1024 * 1024 would give
    // 3.3. The time is in nanoseconds, and 7.25 ms is an exact tie that formatting rounds to the
    // even digit, 7.2.
    EXPECT_EQ(DmaSync::FormatReport(12, 3'456'789, 7'250'000, 40),
              "DMA sync (5 s): 12 calls, 3.5 MB uploaded, 7.2 ms on the GPU thread, 40 windows\n");
}

TEST(DmaSyncSwitchTest, ATriggerFileIsReadOnceAndRemoved) {
    // The process id keeps test processes that run at the same time from taking each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("dma-trigger-{}", ::getpid());
    EXPECT_FALSE(DmaSync::TakeTriggerLine(path.string()).has_value());
    std::ofstream{path} << "pointers32\nbias off\n";
    // Only the first line is returned, with its newline, and the second is lost along with the
    // file. ApplySwitchText accepts such a newline.
    EXPECT_EQ(DmaSync::TakeTriggerLine(path.string()), std::optional<std::string>{"pointers32\n"});
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ofstream{path}.close();
    // An empty file is still a trigger: it gives an empty string, not an empty optional as a
    // missing file does.
    EXPECT_EQ(DmaSync::TakeTriggerLine(path.string()), std::optional<std::string>{""});
    const std::string long_line(100, 'x');
    std::ofstream{path} << long_line;
    // A line longer than 63 characters is cut there, so 100 characters come back as the first 63.
    EXPECT_EQ(DmaSync::TakeTriggerLine(path.string()), std::optional<std::string>{long_line.substr(0, 63)});
}

// A FIFO or a link to a device at the trigger path is no trigger: taking it
// neither waits for a writer nor reads without end, and leaves it there.
TEST(DmaSyncSwitchTest, AFifoOrADeviceIsNoTrigger) {
    const std::filesystem::path fifo =
        std::filesystem::temp_directory_path() / fmt::format("dma-trigger-fifo-{}", ::getpid());
    const std::filesystem::path zero =
        std::filesystem::temp_directory_path() / fmt::format("dma-trigger-zero-{}", ::getpid());
    // Clears what an earlier process with the same id may have left: mkfifo fails on an existing
    // path and create_symlink throws. Removing the second path deletes the link, not the device
    // behind it.
    std::filesystem::remove(fifo);
    std::filesystem::remove(zero);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    testing::internal::CaptureStdout();
    // Both start with a value, so finding them empty later shows that the calls ran and returned
    // nothing.
    std::optional<std::string> from_fifo{"not taken"};
    std::optional<std::string> from_zero{"not taken"};
    // Opening a FIFO for reading normally blocks until a writer comes, so the calls run under a
    // guard that reports whether they ended without one.
    EXPECT_TRUE(::Test::EndsWithoutAWriter(fifo, [&] {
        from_fifo = DmaSync::TakeTriggerLine(fifo.string());
        from_zero = DmaSync::TakeTriggerLine(zero.string());
    }));
    // The comparison is exact, so it also shows that the link to the device is passed over without
    // a message.
    EXPECT_EQ(::Test::CapturedStdout(), "DMA sync: ignoring the trigger " + fifo.string() +
                                            ": is a FIFO, not a regular file\n");
    EXPECT_FALSE(from_fifo.has_value());
    EXPECT_FALSE(from_zero.has_value());
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    // is_symlink looks at the link itself and does not follow it, so this shows that the link was
    // left in place.
    EXPECT_TRUE(std::filesystem::is_symlink(zero));
    std::filesystem::remove(fifo);
    std::filesystem::remove(zero);
}

} // namespace
} // namespace Vulkan
