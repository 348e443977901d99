/*
 * Checks how shader resource lists become descriptor set bindings, which subgroup size a compute
 * pipeline asks for, and how compute pipelines bind resources on a real device. The first two
 * groups are pure calculations on hand-built inputs. The device tests share a fixture that owns
 * the instance, scheduler, descriptor heap and shader module. Each one builds a pipeline and
 * passes descriptor writes and push data to BindResources. Where the result matters, it then
 * records a dispatch, waits with Finish and reads the mapped buffer back. Finish has to come
 * before the read, since the GPU work is complete only then.
 */
#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "test_shaders/fill_words_comp.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using Vulkan::ComputePipeline;
using Vulkan::DescSetBindings;
using Vulkan::GatherDescSetBindings;
using Vulkan::kMaxShaderStages;

// Indices into the kMaxShaderStages array of stage infos. Bindings are numbered by rising index,
// so fragment at 0 comes before vertex at 3.
constexpr std::size_t kFragment = 0;
constexpr std::size_t kVertex = 3;
constexpr std::size_t kCompute = 5;

std::unique_ptr<Shader::Info> MakeInfo(Shader::HwStage stage, u64 hash = 0) {
    auto info = std::make_unique<Shader::Info>();
    info->hw_stage = stage;
    info->program_hash = hash;
    return info;
}

// Buffers differ in where their V# lies, so that none merges into another.
void AddBuffers(Shader::Info& info, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        Shader::BufferResource buffer{};
        // Buffer i names four consecutive dwords: buffer 0 has 0 to 3, buffer 1 has 4 to 7. The
        // ranges never overlap, so the number of bindings equals count.
        buffer.dword_index = {static_cast<u16>(4 * i), static_cast<u16>(4 * i + 1),
                              static_cast<u16>(4 * i + 2), static_cast<u16>(4 * i + 3)};
        buffer.source_flags = 0xF;
        info.AddBuffer(buffer);
    }
}

// An inline 2D T# with the given mip levels.
Shader::ImageResource MipImage(u32 base_level, u32 last_level, u16 bind_mode, bool written,
                               u32 id) {
    Shader::ImageResource image{};
    image.inline_dwords[0] = id;
    // The base level starts at bit 12 and the last level at bit 16, so a base above 15 would spill
    // into the last level. Levels 2 to 5 give 0x2000 | 0x50000 | 0x90000000 = 0x90052000.
    image.inline_dwords[3] = (base_level << 12) | (last_level << 16) | (9u << 28);
    image.bind_mode = bind_mode;
    image.written = written ? 1 : 0;
    return image;
}

void AddSampler(Shader::Info& info) {
    Shader::SamplerResource sampler{};
    info.AddSampler(sampler);
}

struct ExpectedBinding {
    u32 binding;
    vk::DescriptorType type;
    u32 count;
    vk::ShaderStageFlagBits stage;
};

void ExpectBindings(const DescSetBindings& bindings, const std::vector<ExpectedBinding>& expected) {
    // A size mismatch has to leave the helper here, because the loop indexes bindings by the
    // expected count. ASSERT returns from this function only; the calling test carries on.
    ASSERT_EQ(bindings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bindings[i].binding, expected[i].binding);
        EXPECT_EQ(bindings[i].descriptorType, expected[i].type);
        EXPECT_EQ(bindings[i].descriptorCount, expected[i].count);
        EXPECT_EQ(bindings[i].stageFlags, vk::ShaderStageFlags{expected[i].stage});
        EXPECT_EQ(bindings[i].pImmutableSamplers, nullptr);
    }
}

// The fragment stage is numbered first, whatever order the stages run in.
TEST(DescSetLayout, StagesAreNumberedInLogicalStageOrder) {
    // The vertex info is made first, yet its two buffers are expected last. Fragment takes
    // bindings 0 to 3 for its buffer, sampled image, storage image and sampler, and vertex
    // continues at 4 and 5 instead of restarting at 0.
    const auto vertex = MakeInfo(Shader::HwStage::Vertex);
    AddBuffers(*vertex, 2);
    const auto fragment = MakeInfo(Shader::HwStage::Fragment);
    AddBuffers(*fragment, 1);
    fragment->AddImage(MipImage(0, 0, 0, false, 1));
    fragment->AddImage(MipImage(0, 0, 0, true, 2));
    AddSampler(*fragment);

    std::array<const Shader::Info*, kMaxShaderStages> stages{};
    stages[kVertex] = vertex.get();
    stages[kFragment] = fragment.get();
    using Type = vk::DescriptorType;
    using Stage = vk::ShaderStageFlagBits;
    ExpectBindings(GatherDescSetBindings(stages), {
        {0, Type::eStorageBuffer, 1, Stage::eFragment},
        {1, Type::eSampledImage, 1, Stage::eFragment},
        {2, Type::eStorageImage, 1, Stage::eFragment},
        {3, Type::eSampler, 1, Stage::eFragment},
        {4, Type::eStorageBuffer, 1, Stage::eVertex},
        {5, Type::eStorageBuffer, 1, Stage::eVertex},
    });
}

// An image bound per mip level takes one descriptor per level; the binding
// after it is numbered past all of them.
TEST(DescSetLayout, MipLevelImagesTakeOneDescriptorPerLevel) {
    struct Case {
        u32 base_level;
        u32 last_level;
        u16 bind_mode;
        u32 count;
    };
    // Levels 2..5 need 5 - 2 + 1 = 4 descriptors, and 3..3 needs one. A reversed range such as
    // 5..2 still yields one descriptor, not zero or a wrapped count. Without the mip bind mode the
    // range 2..5 also counts as one.
    for (const Case& c : {Case{2, 5, Shader::kBindMipLevels, 4}, Case{3, 3, Shader::kBindMipLevels, 1},
                          Case{5, 2, Shader::kBindMipLevels, 1}, Case{2, 5, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.base_level << ".." << c.last_level << " mode "
                                        << c.bind_mode);
        const auto compute = MakeInfo(Shader::HwStage::Compute);
        compute->AddImage(MipImage(c.base_level, c.last_level, c.bind_mode, true, 1));
        AddSampler(*compute);
        std::array<const Shader::Info*, kMaxShaderStages> stages{};
        stages[kCompute] = compute.get();
        using Stage = vk::ShaderStageFlagBits;
        // The image starts at binding 0, so the sampler's binding equals the image's descriptor
        // count: 4 in the first case and 1 in the others.
        ExpectBindings(GatherDescSetBindings(stages),
                       {{0, vk::DescriptorType::eStorageImage, c.count, Stage::eCompute},
                        {c.count, vk::DescriptorType::eSampler, 1, Stage::eCompute}});
    }
}

// A size is required only of a device that allows one for compute stages.
TEST(ComputeSubgroupSize, RequiredSizeFollowsTheDevice) {
    // This is a stage mask and hides the array index of the same name at namespace scope.
    constexpr vk::ShaderStageFlags kCompute = vk::ShaderStageFlagBits::eCompute;
    constexpr vk::ShaderStageFlags kNone{};
    struct Case {
        const char* name;
        Vulkan::SubgroupFacts facts;
        std::optional<u32> required;
    };
    // A maximum of 128 still gives 64, so the result is not simply the device maximum. The first
    // and second 32-lane rows differ only in the last fact: with the switch on 32 is required,
    // with it off nothing is. Missing size control or missing compute support gives no required
    // size, whatever the other facts say.
    const Case cases[] = {
        {"wide device", {true, 4, 64, kCompute, 32, false}, 64},
        {"wide device, fixed switch on", {true, 4, 128, kCompute, 32, true}, 64},
        {"wide device without compute control", {true, 4, 64, kNone, 32, false}, std::nullopt},
        {"wide device without size control", {false, 4, 64, kCompute, 64, false}, std::nullopt},
        {"32-lane device", {true, 8, 32, kCompute, 32, true}, 32},
        {"32-lane device, fixed switch off", {true, 8, 32, kCompute, 32, false}, std::nullopt},
        {"32-lane device without compute control", {true, 8, 32, kNone, 32, true}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::RequiredComputeSubgroupSize(c.facts), c.required) << c.name;
    }
}

// A storage buffer the GPU writes and the test reads.
class StorageBuffer {
public:
    StorageBuffer(const Vulkan::Instance& instance, VkDeviceSize size_)
        : allocator{instance.GetAllocator()}, size{size_} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = size;
        buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.flags =
            VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        words = static_cast<u32*>(info.pMappedData);
        // Zeroing lets a test tell untouched words from written ones, as the check on the second
        // buffer in the deferred push test does.
        std::fill_n(words, size / sizeof(u32), 0u);
    }
    ~StorageBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    StorageBuffer(const StorageBuffer&) = delete;
    StorageBuffer& operator=(const StorageBuffer&) = delete;

    vk::DescriptorBufferInfo Info() const {
        return {.buffer = vk::Buffer{buffer}, .offset = 0, .range = size};
    }
    u32 Word(std::size_t index) const {
        return words[index];
    }

private:
    VmaAllocator allocator;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    u32* words = nullptr;
};

// One dispatch is expected to fill all 64 words, so word 0 becomes 1000 and word 63 becomes 1063.
// Starting at 1000 keeps every result apart from the zeros the buffer begins with.
constexpr u32 kComputeWords = 64;
constexpr u32 kComputeBase = 1000;

// Compute pipelines of a shader that writes base + index into the buffer at
// binding 0, built on a scheduler with its recorder thread.
class ComputePipelineTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        scheduler->SetHostReadBarrier(true);
        // The heap takes the scheduler's master semaphore, so the scheduler has to exist first.
        heap = std::make_unique<Vulkan::DescriptorHeap>(*instance, scheduler->GetMasterSemaphore(),
                                                        Vulkan::DescriptorHeapSizes, 1024);
        module = Vulkan::CompileSPV(TestShaders::kFillWordsComp, instance->GetDevice());
        // The shader uses this field as an integer, so the bits of 1000 (0x3E8) are carried over
        // unchanged. A plain conversion to float would store 0x447A0000 and give a wrong base.
        push.xoffset = std::bit_cast<f32>(kComputeBase);
    }
    void TearDown() override {
        // A failed ASSERT can leave a test body before its own Finish, so pending work is drained
        // here, ahead of the module and the fixture members.
        scheduler->Finish();
        // The mask is global state, so a test that sets it would otherwise affect the tests after
        // it.
        runtime_disabled_optimizations = 0;
        instance->GetDevice().destroyShaderModule(module);
    }

    // The shader writes binding 0 only; further buffers just enlarge the layout so that a test can
    // reach the push descriptor limit. The pipeline keeps a pointer to the info, so the fixture
    // holds it. Another call replaces that info and frees the earlier one.
    std::unique_ptr<ComputePipeline> Build(u32 num_buffers) {
        info = MakeInfo(Shader::HwStage::Compute, 0xab);
        AddBuffers(*info, num_buffers);
        return std::make_unique<ComputePipeline>(*instance, *scheduler, *heap, profile,
                                                 vk::PipelineCache{}, 7, *info, module, support,
                                                 false);
    }

    // One write per binding of the pipeline, every one to `buffer`.
    static std::vector<vk::WriteDescriptorSet> Writes(u32 count,
                                                      const vk::DescriptorBufferInfo& buffer) {
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < count; ++i) {
            writes.push_back({
                .dstBinding = i,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &buffer,
            });
        }
        return writes;
    }

    void Dispatch(const ComputePipeline& pipeline) {
        // The recorder may run this later, so the raw pipeline handle is captured by value instead
        // of the reference. The pipeline itself must still live until Finish.
        scheduler->Record([handle = *pipeline.pipeline](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            cmdbuf.dispatch(1, 1, 1);
        });
    }

    static void ExpectFilled(const StorageBuffer& buffer) {
        for (u32 i = 0; i < kComputeWords; ++i) {
            ASSERT_EQ(buffer.Word(i), kComputeBase + i) << i;
        }
    }

    // Members are destroyed in reverse order, so the heap goes before the scheduler and the
    // scheduler before the instance they were built on. Keep the instance first.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    vk::ShaderModule module;
    Shader::Profile profile{};
    ComputePipeline::SerializationSupport support;
    std::unique_ptr<Shader::Info> info;
    Shader::PushData push{};
};

TEST_F(ComputePipelineTest, PushesBelowTheDeviceLimitAndUsesHeapSetsAtIt) {
    const u32 limit = instance->GetPushDescriptorProperties().maxPushDescriptors;
    // The limit must exceed 1 so that limit - 1 still leaves a buffer, and must fit in the info's
    // buffer capacity. With a limit of 32, 31 buffers are pushed and 32 use a heap set.
    ASSERT_GT(limit, 1u);
    ASSERT_LE(limit, Shader::InfoPersistent::kMaxBuffers);
    const auto below = Build(limit - 1);
    EXPECT_TRUE(below->uses_push_descriptors);
    const auto at = Build(limit);
    EXPECT_FALSE(at->uses_push_descriptors);
    EXPECT_TRUE(at->is_compute);
    EXPECT_EQ(at->stages[kCompute], info.get());
    EXPECT_EQ(at->GetDebugString(), "cs_0x00000000000000ab");
}

// The recorder replays the push later: what the caller changes after the
// call must not reach the command buffer.
TEST_F(ComputePipelineTest, DeferredPushDescriptorsKeepTheWritesOfTheCall) {
    ASSERT_FALSE(scheduler->RecordsDirectly());
    const auto pipeline = Build(1);
    ASSERT_TRUE(pipeline->uses_push_descriptors);
    const StorageBuffer target{*instance, kComputeWords * sizeof(u32)};
    const StorageBuffer other{*instance, kComputeWords * sizeof(u32)};
    vk::DescriptorBufferInfo buffer = target.Info();
    std::vector<vk::WriteDescriptorSet> writes = Writes(1, buffer);
    pipeline->BindResources(writes, push);
    // Both the buffer info and the write are refilled in place.
    buffer = other.Info();
    writes = Writes(1, buffer);
    // If the push data were read late, the base would be 0 and the target would hold 0, 1, 2
    // instead of 1000, 1001, 1002.
    push.xoffset = 0;
    Dispatch(*pipeline);
    scheduler->Finish();
    ExpectFilled(target);
    EXPECT_EQ(other.Word(0), 0u);
}

TEST_F(ComputePipelineTest, HeapSetsCarryTheCommittedSet) {
    const u32 limit = instance->GetPushDescriptorProperties().maxPushDescriptors;
    const auto pipeline = Build(limit);
    ASSERT_FALSE(pipeline->uses_push_descriptors);
    const StorageBuffer target{*instance, kComputeWords * sizeof(u32)};
    const vk::DescriptorBufferInfo buffer = target.Info();
    std::vector<vk::WriteDescriptorSet> writes = Writes(limit, buffer);
    pipeline->BindResources(writes, push);
    // BindResources writes the committed set into the caller's own writes, and all of them must
    // name the same set.
    ASSERT_TRUE(writes[0].dstSet);
    for (const vk::WriteDescriptorSet& write : writes) {
        EXPECT_EQ(write.dstSet, writes[0].dstSet);
    }
    Dispatch(*pipeline);
    scheduler->Finish();
    ExpectFilled(target);
}

TEST_F(ComputePipelineTest, HostMaskDirectRecordingBindsAtOnce) {
    const auto pipeline = Build(1);
    const StorageBuffer target{*instance, kComputeWords * sizeof(u32)};
    const vk::DescriptorBufferInfo buffer = target.Info();
    std::vector<vk::WriteDescriptorSet> writes = Writes(1, buffer);
    // Setting the mask alone does not switch the scheduler, as the next assertion shows; the
    // change happens inside BindResources.
    runtime_disabled_optimizations = Vulkan::HostMask::kDirectRecording;
    ASSERT_FALSE(scheduler->IsDirectMode());
    const u64 sequence = scheduler->RecordSequence();
    pipeline->BindResources(writes, push);
    EXPECT_TRUE(scheduler->IsDirectMode());
    // The sequence is compared with the value read just before the call. It rises by two here,
    // against one for the deferred call without writes in the next test.
    EXPECT_EQ(scheduler->RecordSequence(), sequence + 2);
    Dispatch(*pipeline);
    scheduler->Finish();
    ExpectFilled(target);
}

TEST_F(ComputePipelineTest, DispatchWithoutBindingsOnlyPushesConstants) {
    const auto pipeline = Build(1);
    // The layout has one binding but no writes are given, so no descriptors are bound. The test
    // therefore records no dispatch and checks only the sequence and that recording stays
    // deferred.
    std::vector<vk::WriteDescriptorSet> writes;
    const u64 sequence = scheduler->RecordSequence();
    pipeline->BindResources(writes, push);
    EXPECT_EQ(scheduler->RecordSequence(), sequence + 1);
    EXPECT_FALSE(scheduler->RecordsDirectly());
    scheduler->Finish();
}

} // namespace
