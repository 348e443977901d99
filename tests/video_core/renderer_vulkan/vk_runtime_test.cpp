// The transfer runtime's buffer operations on lavapipe, recorded deferred
// (through the recorder thread) and directly.

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "runtime_test_shaders/join_words_comp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;

// Both buffers hold this many words, 64 KiB each. The count divides evenly by 64, which
// ReadThroughShader relies on when it turns words into dispatch groups.
constexpr u64 kRuntimeWords = 16384;
constexpr u64 kRuntimeBytes = kRuntimeWords * 4;
constexpr u64 kDirectRecordingBit = 1ULL << 4;
constexpr u64 kNoReadWideningBit = 1ULL << 11;

// Deferred and HostBit4 both give the scheduler true, and Direct gives it false. HostBit4 differs
// from Deferred only in the bit that SetUp puts into the disabled optimizations.
enum class Recording { Deferred, Direct, HostBit4 };

// Every test runs once per recording mode on two host-mapped buffers. The helpers apply each
// operation twice, through the runtime and to a plain byte model, so a test can compare what the
// device produced with what the operations mean.
class RuntimeTest : public testing::TestWithParam<Recording> {
protected:
    void SetUp() override {
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, GetParam() != Recording::Direct);
        if (GetParam() == Recording::HostBit4) {
            // Set before the runtime is built, so it is in force for the runtime's whole life. The
            // variable outlives the fixture, which is why TearDown puts it back to 0; otherwise
            // the next test would inherit it.
            runtime_disabled_optimizations = kDirectRecordingBit;
        }
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        for (auto& buffer : buffers) {
            // Host-cached memory is mapped, so tests can fill it directly. The zeroes must be
            // flushed to reach the device, and they make the buffers equal to the zeroed model
            // below.
            buffer = std::make_unique<Buffer>(*instance, 0, kRuntimeBytes, MemoryType::HostCached);
            std::memset(buffer->MappedData(), 0, kRuntimeBytes);
            buffer->Flush(0, kRuntimeBytes);
        }
        model.assign(2, std::vector<u8>(kRuntimeBytes, 0));
    }
    void TearDown() override {
        // Waits for recorded work before the runtime goes away, since the commands may still use
        // what the runtime and the buffers own.
        scheduler->Finish();
        runtime.reset();
        runtime_disabled_optimizations = 0;
    }

public:
    // The runtime's operations together with what they do to the bytes.
    void Copy(int from, int to, std::vector<vk::BufferCopy> regions);
    // Offset and size must be multiples of 4. The model loop writes whole words, so a size of 6
    // would change 8 model bytes.
    void Fill(int target, u64 offset, u64 size, u32 value);
    void Inline(int target, u64 offset, u32 value);

    Buffer* A() const {
        return buffers[0].get();
    }
    Buffer* B() const {
        return buffers[1].get();
    }

    // A compute shader reads both buffers after the transfers, as a
    // dispatch of the rasterizer would; returns what it saw.
    std::vector<u8> ReadThroughShader();

    // Members are destroyed in reverse order: the buffers go first, then the scheduler, and the
    // instance they were all made from goes last. Keep the instance on top.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Buffer> buffers[2];
    // model[i] holds the bytes that buffers[i] should contain once all recorded work has run. A
    // test that writes a buffer's mapped memory itself must write the model too.
    std::vector<std::vector<u8>> model;
};

// The runtime decides about barriers when it is called, while the model changes at once. Regions
// are applied to the model in list order.
void RuntimeTest::Copy(int from, int to, std::vector<vk::BufferCopy> regions) {
    runtime->CopyBuffer(buffers[from].get(), buffers[to].get(), regions);
    for (const vk::BufferCopy& region : regions) {
        std::memmove(model[to].data() + region.dstOffset, model[from].data() + region.srcOffset,
                     region.size);
    }
}

void RuntimeTest::Fill(int target, u64 offset, u64 size, u32 value) {
    runtime->FillBuffer(buffers[target].get(), offset, size, value);
    for (u64 i = 0; i < size; i += 4) {
        std::memcpy(model[target].data() + offset + i, &value, 4);
    }
}

void RuntimeTest::Inline(int target, u64 offset, u32 value) {
    runtime->InlineData(buffers[target].get(), offset, value);
    std::memcpy(model[target].data() + offset, &value, 4);
}

// Binds A, B and a temporary buffer twice their size as storage buffers 0, 1 and 2, runs one
// dispatch and returns the temporary's bytes. The callers expect A's content in the first half and
// B's in the second. It waits for the device, and its flush adds a barrier command when something
// is pending.
std::vector<u8> RuntimeTest::ReadThroughShader() {
    const vk::Device device = instance->GetDevice();
    Buffer joined{*instance, 0, 2 * kRuntimeBytes, MemoryType::HostCached};
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    const vk::DescriptorSetLayout set_layout =
        device.createDescriptorSetLayout({.bindingCount = 3, .pBindings = bindings.data()}).value;
    // Four bytes hold the single u32 word count that is pushed before the dispatch.
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .size = 4};
    const vk::PipelineLayout layout = device
                                          .createPipelineLayout({.setLayoutCount = 1,
                                                                 .pSetLayouts = &set_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &push})
                                          .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(TestShaders::kJoinWordsComp, device);
    const vk::Pipeline pipeline =
        device
            .createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                  .module = module,
                                                  .pName = "main"},
                                        .layout = layout})
            .value;
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 3};
    const vk::DescriptorPool pool =
        device.createDescriptorPool({.maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &pool_size})
            .value;
    const vk::DescriptorSetAllocateInfo set_info{
        .descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout};
    vk::DescriptorSet set;
    EXPECT_EQ(device.allocateDescriptorSets(&set_info, &set), vk::Result::eSuccess);
    const std::array<vk::DescriptorBufferInfo, 3> infos{{{A()->Handle(), 0, kRuntimeBytes},
                                                         {B()->Handle(), 0, kRuntimeBytes},
                                                         {joined.Handle(), 0, 2 * kRuntimeBytes}}};
    std::array<vk::WriteDescriptorSet, 3> writes{};
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstSet = set,
                     .dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = vk::DescriptorType::eStorageBuffer,
                     .pBufferInfo = &infos[i]};
    }
    device.updateDescriptorSets(writes, {});

    // Must come before the dispatch is recorded: it makes the pending transfer writes visible to
    // the shader. Without it the shader could read old bytes.
    runtime->FlushBarriers();
    // The handles are captured by value because a deferred closure can run on the recorder thread
    // after Record has returned.
    scheduler->Record([pipeline, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
        const u32 count = kRuntimeWords;
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &count);
        // 16384 / 64 gives 256 groups, so each group accounts for 64 words.
        cmdbuf.dispatch(kRuntimeWords / 64, 1, 1);
    });
    constexpr auto stage = vk::PipelineStageFlagBits2::eComputeShader;
    // Noted after the flush, so these accesses count as pending work for the next barrier and not
    // for the one just recorded.
    runtime->AccessBuffer(A(), 0, kRuntimeBytes, stage, vk::AccessFlagBits2::eShaderRead);
    runtime->AccessBuffer(B(), 0, kRuntimeBytes, stage, vk::AccessFlagBits2::eShaderRead);
    runtime->AccessBuffer(&joined, 0, 2 * kRuntimeBytes, stage, vk::AccessFlagBits2::eShaderWrite);
    scheduler->Finish();
    // The mapping is host-cached, so the device's writes have to be invalidated into view before
    // the bytes are copied out, and only after Finish has waited for them.
    joined.Invalidate(0, 2 * kRuntimeBytes);
    std::vector<u8> seen(joined.MappedData(), joined.MappedData() + 2 * kRuntimeBytes);

    // Finish has already waited for the dispatch, so nothing on the device uses these objects any
    // more. Destroying the pool also frees the set allocated from it.
    device.destroyDescriptorPool(pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return seen;
}

// Overlapping copies, fills and inline writes: each flushes exactly when it
// touches what pending work wrote, or writes what pending work uses.
TEST_P(RuntimeTest, ScriptedTransfersGiveTheRightBytesWithTheExpectedBarriers) {
    // barriers_after is the running total since the runtime was created, not the number a single
    // step adds. A step that repeats the previous total must not flush.
    struct Step {
        std::function<void(RuntimeTest&)> run;
        u64 barriers_after;
    };
    const std::vector<Step> script{
        {[](RuntimeTest& t) { t.Inline(0, 0, 0x11111111); }, 0},
        {[](RuntimeTest& t) { t.Fill(0, 16, 32, 0xAAAAAAAA); }, 0},
        // Reads what both wrote.
        {[](RuntimeTest& t) {
             // The source, bytes 0 to 63 of A, covers both the inline write at 0 to 3 and the fill
             // at 16 to 47. One barrier settles both.
             t.Copy(0, 1, {{0, 0, 64}});
         },
         1},
        // Only read so far: another read of A needs nothing.
        {[](RuntimeTest& t) {
             // The source, bytes 8 to 23, lies inside what the previous copy read, and the
             // destination, B 256 to 271, is clear of its pending write at B 0 to 63.
             t.Copy(0, 1, {{8, 256, 16}});
         },
         1},
        // Overwrites what the copies read (write after read).
        {[](RuntimeTest& t) { t.Fill(0, 0, 8, 0xCCCCCCCC); }, 2},
        // Disjoint from all pending work.
        {[](RuntimeTest& t) { t.Inline(1, 1024, 0x22222222); }, 2},
        // B's earlier writes went before the last barrier.
        {[](RuntimeTest& t) {
             // Reads B 32 to 47, written in the third step. The fill that raised the total to 2
             // flushed that write, so it is no longer pending.
             t.Copy(1, 0, {{32, 512, 16}});
         },
         2},
        {[](RuntimeTest& t) {
             // Reads A 512 to 527, which the step before has just written, so this is a read after
             // a write still pending.
             t.Copy(0, 1, {{512, 2048, 16}});
         },
         3},
        // Six far-apart regions: the pending write at B 2048 lies between
        // two destination regions and counts through the bounding range.
        {[](RuntimeTest& t) {
             // The destinations span B 600 to 4003. The pending write at 2048 to 2063 falls in the
             // gap between the regions at 1600 and 2400, so no single region touches it, yet the
             // copy still flushes.
             t.Copy(0, 1,
                    {{0, 4000, 4},
                     {4, 800, 4},
                     {8, 1600, 4},
                     {12, 2400, 4},
                     {16, 3200, 4},
                     {20, 600, 4}});
         },
         4},
        {[](RuntimeTest& t) { t.Inline(0, 12000, 0x33333333); }, 4},
        // The second region lands on the inline write.
        {[](RuntimeTest& t) {
             // The first region ends at A 11999, one byte before the inline write at 12000 to
             // 12003, so only the second region can cause the flush.
             t.Copy(1, 0, {{0, 11992, 8}, {8, 12000, 8}});
         },
         5},
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        script[i].run(*this);
        // Checked after each step so that a wrong total names the first step that went astray.
        EXPECT_EQ(runtime->BarrierCommandCount(), script[i].barriers_after) << "step " << i;
    }
    const std::vector<u8> seen = ReadThroughShader();
    // The extra one is the flush inside ReadThroughShader, which finds the last copy pending.
    EXPECT_EQ(runtime->BarrierCommandCount(), script.back().barriers_after + 1);
    EXPECT_EQ(std::memcmp(seen.data(), model[0].data(), kRuntimeBytes), 0);
    EXPECT_EQ(std::memcmp(seen.data() + kRuntimeBytes, model[1].data(), kRuntimeBytes), 0);
}

// The fill leaves a pending write on A that a copy of bytes 0 to 15 would have to wait for. With
// no regions the copy must neither flush, nor record, nor note an access.
TEST_P(RuntimeTest, EmptyRegionListRecordsNothing) {
    const u64 sequence = scheduler->RecordSequence();
    runtime->FillBuffer(A(), 0, 16, 1);
    runtime->CopyBuffer(A(), B(), {});
    // The one recorded command is the fill.
    EXPECT_EQ(scheduler->RecordSequence(), sequence + 1);
    EXPECT_EQ(runtime->BarrierCommandCount(), 0u);
    EXPECT_TRUE(runtime->IsBufferAccessed(A(), 0, kRuntimeBytes, false));
    // Asked with true, the value under which other cases here also find noted reads, so B shows no
    // trace of the copy.
    EXPECT_FALSE(runtime->IsBufferAccessed(B(), 0, kRuntimeBytes, true));
}

// More regions than one record chunk carries become several whole copies.
TEST_P(RuntimeTest, RegionsBeyondOneChunkBecomeSeveralCopies) {
    if (GetParam() != Recording::Deferred) {
        // Direct recording uses the caller's array in place; the split is the
        // same, and synchronisation validation of thousands of regions is slow.
        GTEST_SKIP() << "checked with deferred recording";
    }
    // Two regions past the limit, 5420 in all, so the second command carries just 2.
    const u64 count = Runtime::kMaxCopyRegionsPerCommand + 2;
    // Pins the chunk capacity. If the chunk or the region size changes, this fails first and
    // explains why the counts below moved.
    ASSERT_EQ(Runtime::kMaxCopyRegionsPerCommand, 5418u);
    ASSERT_LE(count, kRuntimeWords);
    for (u64 i = 0; i < kRuntimeWords; ++i) {
        // Each word has a value of its own, from 1 for word 0 to 114682 for word 16383, so a word
        // copied to the wrong place shows up in the comparison.
        const u32 word = static_cast<u32>(i * 7 + 1);
        std::memcpy(A()->MappedData() + i * 4, &word, 4);
        std::memcpy(model[0].data() + i * 4, &word, 4);
    }
    // These bytes were written through the mapping rather than by a runtime operation, so they are
    // flushed here, before any copy that reads them is recorded.
    A()->Flush(0, kRuntimeBytes);
    std::vector<vk::BufferCopy> regions;
    for (u64 i = 0; i < count; ++i) {
        // Word i of A to word count - 1 - i of B, so that every command counts.
        regions.push_back({i * 4, (count - 1 - i) * 4, 4});
    }
    const u64 sequence = scheduler->RecordSequence();
    Copy(0, 1, regions);
    // Two commands, of 5418 and 2 regions. The second overlaps nothing the first wrote, and
    // nothing was pending before, so the split needs no barrier.
    EXPECT_EQ(scheduler->RecordSequence(), sequence + 2);
    EXPECT_EQ(runtime->BarrierCommandCount(), 0u);
    const std::vector<u8> seen = ReadThroughShader();
    EXPECT_EQ(std::memcmp(seen.data() + kRuntimeBytes, model[1].data(), kRuntimeBytes), 0);
}

// More image barriers than one record chunk carries: a transition of every
// layer of a large array becomes several complete barrier commands, and the
// image arrives in the layouts they set (a missing part would leave layers
// undefined, which validation reports at the copies).
TEST_P(RuntimeTest, ImageBarriersBeyondOneChunkBecomeSeveralCommands) {
    ASSERT_EQ(Runtime::kMaxImageBarriersPerCommand, 1354u);
    const u32 layers = static_cast<u32>(Runtime::kMaxImageBarriersPerCommand) + 2;
    // 4 by 4 texels of 4 bytes each, 64 bytes per layer.
    constexpr u32 kLayerBytes = 4 * 4 * 4;
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Uint;
    info.width = 4;
    info.height = 4;
    info.layers = layers;
    info.guest_size = layers * kLayerBytes;
    // Declared before the image so that it outlives the image, which is constructed with a
    // reference to it.
    Common::SlotVector<VideoCore::ImageView> views;
    VideoCore::Image image{*instance, *runtime, views, info};
    const VulkanTest::HostBuffer upload{*instance, layers * kLayerBytes};
    const VulkanTest::HostBuffer download{*instance, layers * kLayerBytes};
    for (u32 i = 0; i < layers * kLayerBytes; ++i) {
        // Byte 0 is 0 in layer 0 and 3 + 64 = 67 in layer 1. The pattern repeats only after 256
        // layers, so mixing up nearby layers is noticed.
        upload.Mapped()[i] = static_cast<u8>(i / kLayerBytes * 3 + i);
    }
    upload.Flush(0, layers * kLayerBytes);

    constexpr auto kCopy = vk::PipelineStageFlagBits2::eCopy;
    constexpr auto kDst = vk::ImageLayout::eTransferDstOptimal;
    constexpr auto kSrc = vk::ImageLayout::eTransferSrcOptimal;
    // Layer 0 alone first: from then on the image is tracked per layer.
    image.GetBarriers(runtime->image_barriers, kDst, vk::AccessFlagBits2::eTransferWrite, kCopy,
                      VideoCore::SubresourceRange{0, 0, 1, 1});
    runtime->FlushBarriers();
    ASSERT_EQ(runtime->BarrierCommandCount(), 1u);
    image.GetBarriers(runtime->image_barriers, kDst, vk::AccessFlagBits2::eTransferWrite, kCopy,
                      std::nullopt);
    // One barrier per layer, 1356 in all. Layer 0 gets one too, although it is already in this
    // layout.
    EXPECT_EQ(runtime->image_barriers.size(), layers);
    runtime->FlushBarriers();
    // The 1356 barriers split into commands of 1354 and 2, which with the earlier one makes 3.
    EXPECT_EQ(runtime->BarrierCommandCount(), 3u);
    // All layers are in the same state again, so the per-layer states are dropped. This is what
    // lets the next full transition fit into one command.
    EXPECT_TRUE(image.backing->subresource_states.empty());

    const vk::Image handle = image.backing->image.Handle();
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .imageExtent = {4, 4, 1},
    };
    // The closure holds only handles and a copy of the region, so the image and both host buffers
    // must stay alive until Finish below.
    scheduler->Record([handle, region, buffer = upload.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBufferToImage(buffer, handle, kDst, region);
    });
    image.GetBarriers(runtime->image_barriers, kSrc, vk::AccessFlagBits2::eTransferRead, kCopy,
                      std::nullopt);
    runtime->FlushBarriers();
    // A single command is enough this time, because the image is tracked as a whole again.
    EXPECT_EQ(runtime->BarrierCommandCount(), 4u);
    scheduler->Record([handle, region, buffer = download.Handle()](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(handle, kSrc, buffer, region);
    });
    scheduler->Finish();
    EXPECT_EQ(std::memcmp(upload.Mapped(), download.Mapped(), layers * kLayerBytes), 0);
}

// The tracker's node links address 2,097,151 slots: the runtime flushes when
// it is full and notes the range afresh instead of overflowing them.
TEST_P(RuntimeTest, FullTrackerFlushesInsteadOfOverflowing) {
    if (GetParam() != Recording::Deferred) {
        GTEST_SKIP() << "the tracker is the same in every recording mode";
    }
    constexpr auto stage = vk::PipelineStageFlagBits2::eCopy;
    u64 offset = 0;
    // AccessBuffer only notes a range and records no command on it, so the offsets may run far
    // past the end of the 64 KiB buffer.
    while (!runtime->Tracker().IsFull()) {
        runtime->AccessBuffer(A(), offset, 1, stage, vk::AccessFlagBits2::eTransferWrite);
        offset += 256;
    }
    // Reaching the full state does not flush by itself; the next access does.
    EXPECT_EQ(runtime->BarrierCommandCount(), 0u);
    runtime->AccessBuffer(A(), offset, 1, stage, vk::AccessFlagBits2::eTransferWrite);
    EXPECT_EQ(runtime->BarrierCommandCount(), 1u);
    EXPECT_TRUE(runtime->IsBufferAccessed(A(), offset, 1, false));
    // The flush dropped the older notes, while the access that triggered it was noted afterwards
    // and is still found.
    EXPECT_FALSE(runtime->IsBufferAccessed(A(), 0, 1, false));
    // The new note's stage must also be in the pending barrier. Had it been noted before the
    // flush, it would have gone out with that barrier.
    EXPECT_TRUE(runtime->PendingMemoryBarrier().srcStageMask & stage);
}

// The hazard and noting rules, one case per row: the operations, the barrier
// commands they record, and what the tracker answers afterwards.
TEST_P(RuntimeTest, HazardAndNotingCases) {
    constexpr auto kCopy = vk::PipelineStageFlagBits2::eCopy;
    constexpr auto kCompute = vk::PipelineStageFlagBits2::eComputeShader;
    // barriers is the total for a new runtime that ran only this row. holds then looks at the
    // tracker through buffer A.
    struct Case {
        const char* name;
        std::function<void(RuntimeTest&)> run;
        u64 barriers;
        std::function<bool(const Runtime&, const Buffer*)> holds;
    };
    // For rows where the barrier count says everything.
    const auto none = [](const Runtime&, const Buffer*) { return true; };
    const std::vector<Case> cases{
        {"copy from a range only read",
         [](RuntimeTest& t) {
             t.Copy(0, 1, {{0, 0, 16}});
             t.Copy(0, 1, {{0, 64, 16}});
         },
         0, none},
        {"copy from a written range",
         [](RuntimeTest& t) {
             // The fill writes A 0 to 15 and the copy reads 8 to 23, so they share bytes 8 to 15.
             t.Fill(0, 0, 16, 1);
             t.Copy(0, 1, {{8, 0, 16}});
         },
         1, none},
        {"copy into a range only read",
         [](RuntimeTest& t) {
             // The first copy reads B 0 to 15 and the second writes B 8 to 11, a write after a
             // read. The second copy's source at A 64 is clear of the first one's write, so only
             // the destination can cause the flush.
             t.Copy(1, 0, {{0, 0, 16}});
             t.Copy(0, 1, {{64, 8, 4}});
         },
         1, none},
        {"six regions around a pending source write",
         [](RuntimeTest& t) {
             // The write at A 2000 to 2003 lies between the source regions ending at 1603 and
             // starting at 4000. None of them touches it, but their bounding range, 0 to 4003,
             // does.
             t.Inline(0, 2000, 7);
             t.Copy(0, 1,
                    {{0, 0, 4},
                     {400, 4, 4},
                     {800, 8, 4},
                     {1200, 12, 4},
                     {1600, 16, 4},
                     {4000, 20, 4}});
         },
         1, none},
        {"a hit in the third of three regions flushes once",
         [](RuntimeTest& t) {
             // The third region hits both fills, its source the one on A and its destination the
             // one on B. The first flush settles both, so there is no second.
             t.Fill(0, 256, 16, 1);
             t.Fill(1, 512, 16, 1);
             t.Copy(0, 1, {{0, 0, 4}, {128, 64, 4}, {256, 512, 4}});
         },
         1, none},
        {"a pure read is noted as its whole page",
         [](RuntimeTest& t) {
             t.runtime->AccessBuffer(t.A(), 10, 10, kCompute, vk::AccessFlagBits2::eShaderRead);
         },
         0,
         [](const Runtime& r, const Buffer* a) {
             // Bytes 10 to 19 were read, and the note covers the 4096-byte page around them: byte
             // 4095 is found and 4096 is not.
             return r.IsBufferAccessed(a, 4095, 1, true) && !r.IsBufferAccessed(a, 4096, 1, true);
         }},
        {"a read and write is noted exactly, twice",
         [](RuntimeTest& t) {
             t.runtime->AccessBuffer(t.A(), 10, 10, kCompute,
                                     vk::AccessFlagBits2::eShaderRead |
                                         vk::AccessFlagBits2::eShaderWrite);
         },
         0,
         [](const Runtime& r, const Buffer* a) {
             // With a write involved nothing is widened. Byte 19, the last one accessed, is found,
             // while byte 20 and bytes 0 to 9 are not.
             return r.IsBufferAccessed(a, 19, 1, false) && !r.IsBufferAccessed(a, 20, 1, true) &&
                    !r.IsBufferAccessed(a, 0, 10, true);
         }},
        {"an indirect read notes only its stage",
         [](RuntimeTest& t) {
             t.runtime->AccessBuffer(t.A(), 0, 64, vk::PipelineStageFlagBits2::eDrawIndirect,
                                     vk::AccessFlagBits2::eIndirectCommandRead);
         },
         0,
         [](const Runtime& r, const Buffer* a) {
             return !r.IsBufferAccessed(a, 0, 64, true) &&
                    r.PendingMemoryBarrier().srcStageMask ==
                        vk::PipelineStageFlagBits2::eDrawIndirect;
         }},
        {"a range ending before a pending write does not meet it",
         [](RuntimeTest& t) {
             // The second fill covers 96 to 99 and the pending one starts at 100, so they are
             // adjacent without sharing a byte.
             t.Fill(0, 100, 8, 1);
             t.Fill(0, 96, 4, 2);
         },
         0, none},
        {"a range sharing one byte with a pending write meets it",
         [](RuntimeTest& t) {
             // The copy writes A 97 to 100, and byte 100 is the first byte of the fill.
             t.Fill(0, 100, 8, 1);
             t.Copy(1, 0, {{0, 97, 4}});
         },
         1, none},
        {"the same note twice in one generation",
         [](RuntimeTest& t) {
             // Two writes to the same bytes, yet no barrier: AccessBuffer notes accesses without
             // checking them for hazards.
             t.runtime->AccessBuffer(t.A(), 0, 4, kCopy, vk::AccessFlagBits2::eTransferWrite);
             t.runtime->AccessBuffer(t.A(), 0, 4, kCopy, vk::AccessFlagBits2::eTransferWrite);
         },
         0,
         [](const Runtime& r, const Buffer* a) {
             // FindRange takes the last byte rather than a size, so 0 to 3 stands for the four
             // bytes noted.
             return r.Tracker().FindRange({a, 0, 3}, Vulkan::Access::Write) &&
                    r.Tracker().Nodes().size() == 65;
         }},
    };
    for (const Case& c : cases) {
        // Each case starts on a runtime with nothing pending.
        runtime->FlushBarriers();
        scheduler->Finish();
        // The new runtime is built before the old one is destroyed, and its barrier count starts
        // at 0. The buffers and the model carry over from row to row, so rows check barriers and
        // notes, not bytes.
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        c.run(*this);
        EXPECT_EQ(runtime->BarrierCommandCount(), c.barriers) << c.name;
        EXPECT_TRUE(c.holds(*runtime, A())) << c.name;
    }
}

// A flush with nothing pending records nothing and keeps the generation, but
// still lets the rasterizer's hook run.
TEST_P(RuntimeTest, FlushWithNothingPendingOnlyRunsTheHook) {
    int hook_calls = 0;
    // The lambda captures nothing, so its counter has to come in through the separate hook
    // argument.
    runtime->pre_flush_hook = [](void* calls) { ++*static_cast<int*>(calls); };
    runtime->pre_flush_hook_arg = &hook_calls;
    const u64 sequence = scheduler->RecordSequence();
    runtime->FlushBarriers();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(scheduler->RecordSequence(), sequence);
    // A new runtime starts at generation 1, and the empty flush leaves it there.
    EXPECT_EQ(runtime->Generation(), 1u);
    runtime->FillBuffer(A(), 0, 4, 1);
    runtime->FlushBarriers();
    EXPECT_EQ(hook_calls, 2);
    // This time the fill is pending, so the flush records a barrier and moves to the next
    // generation.
    EXPECT_EQ(runtime->Generation(), 2u);
    EXPECT_EQ(runtime->BarrierCommandCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Recording, RuntimeTest,
                         testing::Values(Recording::Deferred, Recording::Direct,
                                         Recording::HostBit4),
                         [](const testing::TestParamInfo<Recording>& info) {
                             switch (info.param) {
                             case Recording::Deferred:
                                 return "Deferred";
                             case Recording::Direct:
                                 return "Direct";
                             // GoogleTest needs a distinct name for each parameter. A new mode
                             // without its own case would also come out as HostBit4 and clash.
                             default:
                                 return "HostBit4";
                             }
                         });

} // namespace
