// The buffer cache on lavapipe over real guest memory: arenas of imported
// host memory, the page table, obtaining buffers, uploads, downloads and
// host writes.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include "buffer_cache_fixture.h"
#include "buffer_cache_test_shaders/page_table_read_comp.h"
#include "common/captured_output.h"
#include "common/quarn_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace BufferCacheTest {
namespace {

using VideoCore::Buffer;


// Checks the buffer cache by obtaining guest ranges, letting the GPU or CPU change them, and
// comparing buffer bytes with guest bytes. ObtainBuffer yields a buffer and an offset into it,
// either in the stream buffer or in an arena; its third argument marks the range as written by the
// GPU. Copies and fills are recorded in the scheduler, so tests call Finish before they read a
// buffer's bytes. The upload counter is a running total, which is why tests compare its value
// before and after a step instead of expecting an absolute number.
u64 UploadedBytes() {
    return QuarnStats::buffer_upload_bytes.load();
}

// Rebuilds the cache with both output streams captured, because the geometry is announced while
// the constructor runs. Finish comes first so that no pending GPU work still uses buffers of the
// cache about to be destroyed.
TEST_F(BufferCacheFixture, ConstructionPicksTheLavapipeGeometry) {
    scheduler->Finish();
    cache.reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                     no_images, *pages);
    // The fault handling state keeps a plain pointer to the cache; it must follow each rebuild or
    // it would point at the destroyed one.
    faults.cache = cache.get();
    const std::string out = ::Test::CapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Bytes to MiB. The limit is read from the device, so the expected message holds for whatever
    // the driver reports.
    const u64 limit_mib = instance->GetVk13Properties().maxBufferSize >> 20;
    EXPECT_NE(err.find("Buffer arenas of 1024 MiB (driver buffer limit " + std::to_string(limit_mib) +
                       " MiB)"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("GPU: buffer arenas in memory type 0 (heap 0, CPU-mappable: finished GPU "
                       "data is read directly)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GPU: arena memory type 0 allowed: heap 0"), std::string::npos) << out;
    EXPECT_EQ(cache->ArenaSize(), 1ULL << 30);
    // 1024 arenas of 1 GiB span 2^40 bytes of guest addresses. The page table below has 128 MiB /
    // 8 = 2^24 entries, which over that span is one entry per 64 KiB.
    EXPECT_EQ(cache->ArenaCount(), 1024u);
    EXPECT_EQ(cache->BlockSize(), kBlock);
    EXPECT_TRUE(cache->HostArenas());
    EXPECT_TRUE(scheduler->HasHostReadBarrier());
    EXPECT_EQ(cache->PageTable().SizeBytes(), 128ULL << 20);
    EXPECT_EQ(cache->Gds().SizeBytes(), 64u << 10);
    EXPECT_EQ(cache->Stream().SizeBytes(), 64ULL << 20);
}

// With host arenas the page table lies in a fresh host mapping: it reads as
// zeros, and construction writes none of its pages (a fill would commit all
// 128 MiB of them).
TEST_F(BufferCacheFixture, HostPageTableReadsZeroWithoutAFill) {
    // The old cache may still be in use by recorded work, so the scheduler drains before the
    // reset.
    scheduler->Finish();
    cache.reset();
    cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                     no_images, *pages);
    faults.cache = cache.get();
    // Runs whatever construction recorded. Without this, a fill still waiting in the scheduler
    // would escape the residency check.
    scheduler->Finish();
    const Buffer& table = cache->PageTable();
    ASSERT_NE(table.MappedData(), nullptr);
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // mincore reports one byte per host page, and only its lowest bit says whether the page is
    // resident.
    std::vector<unsigned char> resident(table.SizeBytes() / page);
    ASSERT_EQ(mincore(table.MappedData(), table.SizeBytes(), resident.data()), 0);
    const auto committed = [](unsigned char flags) { return (flags & 1) != 0; };
    // This has to precede the reads below, since reading the table touches its pages and could
    // make them resident.
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), committed), 0);
    // Samples the start, the middle and the last 64 bytes of the table.
    for (const u64 offset : {u64{0}, table.SizeBytes() / 2, table.SizeBytes() - 64}) {
        EXPECT_EQ(ReadBack(&table, offset, 64), std::vector<u8>(64, 0)) << offset;
    }
}

// Starting half a block in, a range of two blocks ends half a block into the third, so three
// blocks become resident. The test reads those three entries and one neighbour on each side.
TEST_F(BufferCacheFixture, PageTableHoldsArenaAddressesOfResidentBlocks) {
    const u64 base = FreshGuest(3 * kBlock);
    const u64 address = base + kBlock / 2;
    const auto [arena, offset] = cache->ObtainBuffer(address, 2 * kBlock, false, false);
    EXPECT_EQ(offset, address - arena->cpu_addr);
    const u64 first = address / kBlock;
    // Entries are 8 bytes, indexed by guest address / block size. Reading starts one entry early
    // to catch a write before the range.
    const std::vector<u8> entries = ReadBack(&cache->PageTable(), 8 * (first - 1), 8 * 5);
    for (u64 k = 0; k < 5; ++k) {
        u64 entry = 0;
        std::memcpy(&entry, entries.data() + 8 * k, 8);
        const u64 block = first - 1 + k;
        const bool resident = k >= 1 && k <= 3;
        // An entry holds the device address of the start of its block, not of the obtained
        // address; a block that is not resident has 0.
        EXPECT_EQ(entry, resident ? arena->BufferDeviceAddress() + block * kBlock - arena->cpu_addr
                                  : 0)
            << "block " << k;
    }
    EXPECT_EQ(cache->ResidentBlocks(), 3u);
    // Resident already: nothing is added the second time.
    cache->EnsureResident(arena, first, first + 2);
    EXPECT_EQ(cache->Backings().size(), 1u);
    EXPECT_EQ(cache->ResidentBlocks(), 3u);
}

// A compute shader reads guest words through the page table after the
// range was obtained: it sees guest memory.
TEST_F(BufferCacheFixture, ShaderReadsGuestBytesThroughThePageTable) {
    constexpr u32 kWords = 40000;
    const u64 base = FreshGuest(kWords * 4 + kBlock);
    // Starts 0x48D0 bytes past the base, so the shader has to add an offset inside the block. The
    // 160000 bytes also reach over several blocks, so one table entry is not enough.
    const u64 address = base + 0x1234 * 4;
    // Makes the blocks resident and fills their table entries; the returned pair is not needed
    // until the range is obtained again below.
    cache->ObtainBuffer(address, kWords * 4, false, false);

    const vk::Device device = instance->GetDevice();
    Buffer out{*instance, 0, kWords * 4, VideoCore::MemoryType::HostCached};
    const vk::DescriptorSetLayoutBinding binding{.binding = 0,
                                                 .descriptorType = vk::DescriptorType::eStorageBuffer,
                                                 .descriptorCount = 1,
                                                 .stageFlags = vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout set_layout =
        device.createDescriptorSetLayout({.bindingCount = 1, .pBindings = &binding}).value;
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .size = 24};
    const vk::PipelineLayout layout =
        device
            .createPipelineLayout({.setLayoutCount = 1,
                                   .pSetLayouts = &set_layout,
                                   .pushConstantRangeCount = 1,
                                   .pPushConstantRanges = &push})
            .value;
    const vk::ShaderModule module =
        Vulkan::CompileSPV(BufferCacheTestShaders::kPageTableReadComp, device);
    const vk::Pipeline pipeline =
        device
            .createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                  .module = module,
                                                  .pName = "main"},
                                        .layout = layout})
            .value;
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 1};
    const vk::DescriptorPool pool =
        device.createDescriptorPool({.maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &pool_size})
            .value;
    const vk::DescriptorSetAllocateInfo set_info{
        .descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout};
    vk::DescriptorSet set;
    ASSERT_EQ(device.allocateDescriptorSets(&set_info, &set), vk::Result::eSuccess);
    const vk::DescriptorBufferInfo info{out.Handle(), 0, kWords * 4};
    device.updateDescriptorSets(vk::WriteDescriptorSet{.dstSet = set,
                                                       .dstBinding = 0,
                                                       .descriptorCount = 1,
                                                       .descriptorType =
                                                           vk::DescriptorType::eStorageBuffer,
                                                       .pBufferInfo = &info},
                                {});
    struct Args {
        u64 page_table;
        u64 guest_address;
        u32 block_shift;
        u32 count;
    } args{cache->PageTable().BufferDeviceAddress(), address, cache->BlockShift(), kWords};
    // Two 8-byte and two 4-byte fields without padding; the size must equal that of the push
    // constant range declared above.
    static_assert(sizeof(Args) == 24);

    constexpr auto stage = vk::PipelineStageFlagBits2::eComputeShader;
    // The entries were written just before, so the shader's reads of the table need a barrier as
    // well as its reads of the arena.
    runtime->AccessBuffer(&cache->PageTable(), 0, cache->PageTable().SizeBytes(), stage,
                          vk::AccessFlagBits2::eShaderRead);
    const auto [arena, offset] = cache->ObtainBuffer(address, kWords * 4, false, false);
    runtime->AccessBuffer(arena, offset, kWords * 4, stage, vk::AccessFlagBits2::eShaderRead);
    // Emits the collected barriers now, so that they come ahead of the dispatch in the command
    // stream.
    runtime->FlushBarriers();
    // Captures by value, args included, because the recorded function may run after this point.
    scheduler->Record([=](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Args), &args);
        // One workgroup for 64 words, rounded up: 40000 words give 625 groups.
        cmdbuf.dispatch((kWords + 63) / 64, 1, 1);
    });
    runtime->AccessBuffer(&out, 0, kWords * 4, stage, vk::AccessFlagBits2::eShaderWrite);
    scheduler->Finish();
    // Host-cached memory need not be coherent; invalidating makes the GPU's writes visible to the
    // CPU before the comparison.
    out.Invalidate(0, kWords * 4);
    EXPECT_EQ(BufferBytes(&out, 0, kWords * 4), GuestBytes(address, kWords * 4));

    // Vulkan forbids destroying objects the GPU still uses, so this waits until after Finish.
    // Destroying the pool also frees its descriptor set.
    device.destroyDescriptorPool(pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// The range starts 0x100 bytes into a page, so its three pages' worth of bytes touch four pages.
// Guest memory is checked straight after DownloadMemory, without a Finish, so the download itself
// has to wait for the fill.
TEST_F(BufferCacheFixture, GpuFillOfAWrittenRangeLandsThroughDownloadMemory) {
    const u64 base = FreshGuest(2 * kBlock);
    const u64 address = base + 0x100;
    constexpr u64 kSize = 3 * kPage;
    const auto [arena, offset] = cache->ObtainBuffer(address, kSize, true, false);
    EXPECT_TRUE(cache->IsRangeGpuWritten(address, kSize));
    runtime->FillBuffer(arena, offset, kSize, 0xC0FFEE11);
    cache->DownloadMemory(arena, address, kSize);
    std::vector<u8> expected(kSize);
    for (u64 i = 0; i < kSize; i += 4) {
        const u32 word = 0xC0FFEE11;
        std::memcpy(expected.data() + i, &word, 4);
    }
    EXPECT_EQ(GuestBytes(address, kSize), expected);
    EXPECT_FALSE(cache->IsRangeGpuWritten(address, kSize));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(address, kSize));
    // Bytes around the written range are untouched.
    const u32 before = static_cast<u32>((address - 4) * 2654435761u);
    EXPECT_EQ(std::memcmp(Host::BackingPointer(address - 4), &before, 4), 0);
}

// The host refuses to write one of two downloaded ranges back: its bytes
// stay GPU-written and GPU-modified, an Error line says so, and the next
// download lands them.
TEST_F(BufferCacheFixture, RefusedBackingWriteKeepsItsRangeGpuWritten) {
    const u64 base = FreshGuest(2 * kBlock);
    const u64 landed = base;
    // Two untouched pages lie between the ranges, which keeps them two separate downloads that can
    // succeed or fail independently.
    const u64 refused = base + 4 * kPage;
    for (const u64 address : {landed, refused}) {
        const auto [arena, offset] = cache->ObtainBuffer(address, 2 * kPage, true, false);
        runtime->FillBuffer(arena, offset, 2 * kPage, 0x5EED5EED);
    }
    // Read before the download, to prove later that the refused range kept its old content.
    const u32 old_word = *reinterpret_cast<const u32*>(Host::BackingPointer(refused));
    // Refuses only four bytes, at the start of the range's second page. The whole range of 0x2000
    // bytes is still reported and kept.
    Host::RefuseBackingWrites(refused + kPage, refused + kPage + 4);
    const auto [arena, offset] = cache->ObtainBuffer(base, 8 * kPage, false, false);
    testing::internal::CaptureStderr();
    cache->DownloadMemory(arena, base, 8 * kPage);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not write 0x2000 bytes of GPU data to guest memory at " +
                       fmt::format("{:#x}", refused) + "; they stay GPU-written"),
              std::string::npos)
        << err;
    EXPECT_EQ(*reinterpret_cast<const u32*>(Host::BackingPointer(landed + kPage)), 0x5EED5EEDu);
    EXPECT_FALSE(cache->IsRangeGpuWritten(landed, 2 * kPage));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(landed, 2 * kPage));
    // This word is in the first page, outside the refused bytes; it is unchanged too, so the range
    // was not written in part.
    EXPECT_EQ(*reinterpret_cast<const u32*>(Host::BackingPointer(refused)), old_word);
    EXPECT_TRUE(cache->IsRangeGpuWritten(refused, 2 * kPage));
    EXPECT_TRUE(cache->Tracker().IsRegionGpuModified(refused, 2 * kPage));

    // An empty range lifts the refusal, so the same download can be tried again.
    Host::RefuseBackingWrites(0, 0);
    cache->DownloadMemory(arena, base, 8 * kPage);
    // Looks at the very word that was refused before.
    EXPECT_EQ(*reinterpret_cast<const u32*>(Host::BackingPointer(refused + kPage)), 0x5EED5EEDu);
    EXPECT_FALSE(cache->IsRangeGpuWritten(base, 8 * kPage));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base, 8 * kPage));
}

// Data handed to WriteThrough must show up both in guest memory and in the buffer obtained
// afterwards. The words differ from one another, so shifted or partial data would not compare
// equal.
TEST_F(BufferCacheFixture, WriteThroughLandsInGuestMemoryAndInTheBuffer) {
    const u64 base = FreshGuest(kBlock);
    const u64 address = base + 0x40;
    std::array<u32, 64> data{};
    for (u32 i = 0; i < data.size(); ++i) {
        data[i] = 0xA0000000u + i;
    }
    ASSERT_TRUE(cache->WriteThrough(address, data.data(), sizeof(data)));
    scheduler->Finish();
    EXPECT_EQ(std::memcmp(Host::BackingPointer(address), data.data(), sizeof(data)), 0);
    const auto [buffer, offset] = cache->ObtainBuffer(address, sizeof(data), false, false);
    scheduler->Finish();
    EXPECT_EQ(std::memcmp(buffer->MappedData() + offset, data.data(), sizeof(data)), 0);

    // Refused: empty, above 64 KiB, unaligned; 64 KiB is taken.
    EXPECT_FALSE(cache->WriteThrough(address, data.data(), 0));
    // The address is off by two while the size is valid; the next call has a good address and a
    // size that is not a multiple of four.
    EXPECT_FALSE(cache->WriteThrough(address + 2, data.data(), 4));
    EXPECT_FALSE(cache->WriteThrough(address, data.data(), 6));
    // 65540 is 64 KiB plus 4: still a multiple of four, so its size limit alone is what refuses
    // it.
    std::vector<u8> big(65540, 0x7E);
    EXPECT_FALSE(cache->WriteThrough(base, big.data(), 65540));
    EXPECT_TRUE(cache->WriteThrough(base, big.data(), 65536));
}

// A GPU-written range the host writes through is no longer GPU-written.
TEST_F(BufferCacheFixture, WriteThroughCleansGpuWrittenPages) {
    const u64 base = FreshGuest(kBlock);
    cache->ObtainBuffer(base, 2 * kPage, true, false);
    const u32 word = 0x12345678;
    ASSERT_TRUE(cache->WriteThrough(base, &word, 4));
    // GPU-written ranges are tracked more finely than pages: the four bytes are cut out and the
    // rest, from base + 4 on, remains.
    EXPECT_FALSE(cache->IsRangeGpuWritten(base, 4));
    EXPECT_TRUE(cache->IsRangeGpuWritten(base + 4, 4));
    // The first page still holds other GPU bytes: it stays GPU-modified.
    EXPECT_TRUE(cache->Tracker().IsRegionGpuModified(base, kPage));
}

// A real CPU write to one page of an uploaded range faults once; the next
// obtain uploads exactly that page.
TEST_F(BufferCacheFixture, WriteFaultMakesTheNextObtainUploadOnePage) {
    // 64 KiB, above the streaming limit, so the range goes to an arena and its uploads are
    // counted.
    constexpr u64 kSize = 16 * kPage;
    const u64 base = FreshGuest(kSize);
    const u64 before_first = UploadedBytes();
    const auto [arena, offset] = cache->ObtainBuffer(base, kSize, false, false);
    // Nothing of a fresh range has been uploaded yet, so the first obtain uploads all 16 pages.
    EXPECT_EQ(UploadedBytes() - before_first, kSize);
    scheduler->Finish();

    *reinterpret_cast<volatile u32*>(base + 5 * kPage + 12) = 0xFEEDFACE;
    const u64 before = UploadedBytes();
    cache->ObtainBuffer(base, kSize, false, false);
    // Four bytes were written, but uploads work in whole pages: 4096 bytes.
    EXPECT_EQ(UploadedBytes() - before, kPage);
    scheduler->Finish();
    EXPECT_EQ(BufferBytes(arena, offset, kSize), GuestBytes(base, kSize));
    const u64 unchanged = UploadedBytes();
    // The upload made the page clean again, so a further obtain has nothing to copy.
    cache->ObtainBuffer(base, kSize, false, false);
    EXPECT_EQ(UploadedBytes(), unchanged);
}

// Pins the streaming limit from both sides. The larger range lies in another block, so the two
// requests do not share guest bytes.
TEST_F(BufferCacheFixture, SixteenKibIsStreamedOneByteMoreGoesToTheArena) {
    const u64 base = FreshGuest(2 * kBlock);
    const u64 copies = cache->StreamCopyCount();
    const auto [stream, stream_offset] = cache->ObtainBuffer(base, 16384, false, false);
    EXPECT_EQ(stream, &cache->Stream());
    EXPECT_EQ(cache->StreamCopyCount(), copies + 1);
    const auto [arena, arena_offset] = cache->ObtainBuffer(base + kBlock, 16385, false, false);
    EXPECT_NE(arena, &cache->Stream());
    EXPECT_EQ(arena_offset, base + kBlock - arena->cpu_addr);
    EXPECT_EQ(cache->StreamCopyCount(), copies + 1);
    scheduler->Finish();
    EXPECT_EQ(BufferBytes(stream, stream_offset, 16384), GuestBytes(base, 16384));
    EXPECT_EQ(BufferBytes(arena, arena_offset, 16385), GuestBytes(base + kBlock, 16385));
}

// The GPU time of upload copies goes to their own profiler label and then
// back to the label current before; a profiler of another scheduler is left
// alone, and nothing uploaded writes nothing.
class RecordingProfiler final : public Vulkan::TimestampProfiler {
public:
    const Vulkan::Scheduler* ProfiledScheduler() const override {
        return profiled;
    }
    // Derived from the recorded calls. The space after the key keeps 0x7 from matching a label for
    // 0x70.
    bool HasLabel(u64 key) const override {
        return std::ranges::any_of(calls, [&](const std::string& call) {
            return call.starts_with(fmt::format("label {:#x} ", key));
        });
    }
    void AddLabel(u64 key, const char* text) override {
        calls.push_back(fmt::format("label {:#x} {}", key, text));
    }
    // Moves the current key as a real profiler would, so the label to return to must be read
    // before the upload's own timestamp.
    void WriteTimestamp(u64 key) override {
        calls.push_back(fmt::format("timestamp {:#x}", key));
        last_key = key;
    }
    u64 LastWrittenKey() const override {
        return last_key;
    }

    // Null matches no scheduler, so the cache must treat the profiler as belonging to another one
    // until the test sets it.
    const Vulkan::Scheduler* profiled = nullptr;
    // Stands for the label current before an upload; it appears again as the closing timestamp
    // 0x7.
    u64 last_key = 7;
    std::vector<std::string> calls;
};

TEST_F(BufferCacheFixture, UploadCopiesOpenTheirProfilerScope) {
    RecordingProfiler profiler;
    Vulkan::InstallTimestampProfiler(&profiler);
    // Declared after the profiler and so destroyed before it: the global pointer is cleared while
    // the profiler is still alive, even when the test leaves early.
    struct Uninstall {
        ~Uninstall() {
            Vulkan::InstallTimestampProfiler(nullptr);
        }
    } uninstall;
    const u64 base = FreshGuest(2 * kBlock);
    // Large enough to need an upload copy, yet nothing is recorded because the profiler's
    // scheduler does not match.
    cache->ObtainBuffer(base, 16385, false, false);
    EXPECT_EQ(profiler.calls, std::vector<std::string>{});

    profiler.profiled = scheduler.get();
    // Uses the second block, as the first is already uploaded. The repeated call finds nothing to
    // upload and must add no entries.
    cache->ObtainBuffer(base + kBlock, 16385, false, false);
    cache->ObtainBuffer(base + kBlock, 16385, false, false);
    const std::vector<std::string> expected = {
        "label 0xb0f70001 buffer upload (CPU-written guest memory)",
        "timestamp 0xb0f70001",
        "timestamp 0x7",
    };
    EXPECT_EQ(profiler.calls, expected);
}

// At 8 KiB the range would normally be streamed, but streaming copies guest memory, which lacks
// the bytes the GPU has written to the second page.
TEST_F(BufferCacheFixture, SmallRangeWithAGpuModifiedPageGoesToTheArena) {
    const u64 base = FreshGuest(kBlock);
    cache->ObtainBuffer(base + kPage, 64, true, false);
    const u64 copies = cache->StreamCopyCount();
    const auto [buffer, offset] = cache->ObtainBuffer(base, 2 * kPage, false, false);
    EXPECT_NE(buffer, &cache->Stream());
    EXPECT_EQ(cache->StreamCopyCount(), copies);
}

// The same small range over ticks: streamed, streamed, bound statically and
// synchronised, then bound without synchronising; a CPU write demotes it.
TEST_F(BufferCacheFixture, StaticSlotsPromoteOverTicksAndDemoteAfterACpuWrite) {
    const u64 base = FreshGuest(kBlock);
    constexpr u32 kSize = 2048;
    struct Expect {
        bool streamed;
        bool uploads;
    };
    // One row per tick. Streaming does not count as an upload, so only the third tick, which first
    // fills the arena, moves the counter.
    const Expect ticks[] = {{true, false}, {true, false}, {false, true}, {false, false}};
    for (const Expect& expect : ticks) {
        const u64 uploaded = UploadedBytes();
        const auto [buffer, offset] = cache->ObtainBuffer(base, kSize, false, false);
        EXPECT_EQ(buffer == &cache->Stream(), expect.streamed);
        // A global that describes the latest ObtainBuffer call, so it is read before the next one.
        EXPECT_EQ(VideoCore::g_obtained_static, !expect.streamed);
        EXPECT_EQ(UploadedBytes() != uploaded, expect.uploads);
        // Ends the tick as well as finishing the copies; promotion depends on the range being seen
        // again in later ticks.
        scheduler->Finish();
        EXPECT_EQ(BufferBytes(buffer, offset, kSize), GuestBytes(base, kSize));
    }
    *reinterpret_cast<volatile u32*>(base + 8) = 0xBADC0DE;
    // After the CPU write the range is streamed for two ticks, just as it was when first seen.
    for (int tick = 0; tick < 2; ++tick) {
        const auto [buffer, offset] = cache->ObtainBuffer(base, kSize, false, false);
        EXPECT_EQ(buffer, &cache->Stream());
        EXPECT_FALSE(VideoCore::g_obtained_static);
        scheduler->Finish();
        EXPECT_EQ(BufferBytes(buffer, offset, kSize), GuestBytes(base, kSize));
    }
    // Below the minimum size a range is never static.
    for (int tick = 0; tick < 4; ++tick) {
        // Zero means not static. Four ticks would have been enough to promote the 2048-byte range
        // above.
        EXPECT_EQ(cache->UseArenaForStatic(base + kPage, 1023), 0u);
        scheduler->Flush();
    }
}

// 0xFFFFF bytes are copied by host copies recorded in order; 0x100000 by the
// copy pool.
TEST_F(BufferCacheFixture, UploadsOfAMibOrMoreGoToTheCopyPool) {
    const u64 base = FreshGuest(0x100000 + kBlock);
    const auto [arena, offset] = cache->ObtainBuffer(base, 0x100000, false, false);
    scheduler->Finish();
    for (const u64 size : {0xFFFFFULL, 0x100000ULL}) {
        // On entry dstOffset holds a guest address. UploadCopies replaces it with the offset in
        // the arena and sets srcOffset to where the data lies in the staging buffer.
        std::vector<vk::BufferCopy> copies{{0, base, size}};
        const u64 host_copies = scheduler->HostCopiesDone();
        const Buffer* staging = cache->UploadCopies(arena, copies, size);
        ASSERT_NE(staging, nullptr);
        EXPECT_EQ(copies[0].dstOffset, offset);
        runtime->CopyBuffer(staging, arena, copies);
        scheduler->Finish();
        // The smaller size adds one host copy to the scheduler's count; a full MiB adds none
        // because the pool takes it.
        EXPECT_EQ(scheduler->HostCopiesDone() - host_copies, size < 0x100000 ? 1u : 0u) << size;
        EXPECT_EQ(BufferBytes(staging, copies[0].srcOffset, size), GuestBytes(base, size));
    }
    std::vector<vk::BufferCopy> none;
    // With no copies to make there is no staging buffer.
    EXPECT_EQ(cache->UploadCopies(arena, none, 0), nullptr);
}

TEST_F(BufferCacheFixture, WrittenRangesRecordPageWrites) {
    const u64 base = FreshGuest(kBlock);
    using Writes = std::vector<std::tuple<u64, u16, u16>>;
    // Flattens the per-page lists into sorted tuples, so the comparison does not depend on the
    // order of pages or records.
    const auto writes = [&] {
        Writes out;
        for (const auto& [page, list] : cache->PageWrites()) {
            for (const auto& write : list) {
                out.emplace_back(page, write.begin, write.end);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // 4097 bytes, one more than a page: such a write leaves no records.
    cache->ObtainBuffer(base, kPage + 1, true, false);
    EXPECT_EQ(writes(), Writes{});
    // Bytes 4092 to 4100 cross a page boundary and become two records, [4092, 4096) and [0, 4),
    // with the end exclusive.
    cache->ObtainBuffer(base + 4092, 8, true, false);
    EXPECT_EQ(writes(), (Writes{{base, 4092, 4096}, {base + kPage, 0, 4}}));
    // The same bytes again only raise the tick.
    cache->ObtainBuffer(base + 4092, 8, true, false);
    EXPECT_EQ(writes().size(), 2u);
    // A page keeps at most 16 records: the 17th keeps the 8 newest first.
    for (u16 i = 0; i < 16; ++i) {
        // Sixteen separate 4-byte writes at offsets 0, 4, up to 60, each followed by a flush so
        // that their age order is clear.
        cache->ObtainBuffer(base + 2 * kPage + 4 * i, 4, true, false);
        scheduler->Flush();
    }
    EXPECT_EQ(cache->PageWrites().at(base + 2 * kPage).size(), 16u);
    cache->ObtainBuffer(base + 2 * kPage + 100, 4, true, false);
    // Taken after the last obtain, because obtaining for writing changes these lists.
    const auto& list = cache->PageWrites().at(base + 2 * kPage);
    // The survivors are writes 8 to 15, at offsets 32 to 60, plus the new one at 100: nine
    // records, oldest first.
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list.front().begin, 32u);
    EXPECT_EQ(list.back().begin, 100u);
}

} // namespace
} // namespace BufferCacheTest
