/*
 * Recycles Vulkan command buffers and descriptor sets by comparing ticks of a shared semaphore
 * with the tick the GPU is known to have completed. ResourcePool keeps one tick per slot and
 * chooses an index, while CommandPool holds the command buffers behind those indices and creates
 * more when the base class grows. DescriptorHeap does not track single sets: it tags a whole
 * descriptor pool with a tick when it runs full, and resets it after that tick has passed. In
 * both, whatever is handed out counts as used by NextTick, so it must be used in the work that
 * will be submitted under that tick.
 */
#include "video_core/renderer_vulkan/vk_resource_pool.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

// Starts with no slots. Allocate is virtual and cannot reach the derived class from here, so the
// first commit creates the first slots through ManageOverflow.
ResourcePool::ResourcePool(Semaphore* master_semaphore_, std::size_t grow_step_)
    : master_semaphore{master_semaphore_}, grow_step{grow_step_} {}

ResourcePool::~ResourcePool() = default;

std::optional<std::size_t> ResourcePool::FindFree(std::size_t begin, std::size_t end,
                                                  u64 complete) const {
    for (std::size_t index = begin; index < end; ++index) {
        if (ticks[index] <= complete) {
            return index;
        }
    }
    return std::nullopt;
}

std::size_t ResourcePool::CommitResource() {
    // The first search uses the tick already known and only looks from hint to the end. If that
    // fails, the tick is refreshed and the search wraps round to the slots before hint.
    std::optional<std::size_t> found = FindFree(hint, ticks.size(), master_semaphore->KnownTick());
    if (!found) {
        // Only a driver call can tell whether a slot became free since the
        // last refresh.
        master_semaphore->Refresh();
        const u64 complete = master_semaphore->KnownTick();
        found = FindFree(hint, ticks.size(), complete);
        if (!found) {
            found = FindFree(0, hint, complete);
        }
    }
    const std::size_t index = found ? *found : ManageOverflow();
    // Marking the slot at once keeps it from being handed out again before the GPU completes this
    // tick.
    ticks[index] = master_semaphore->NextTick();
    // The slot after the one just taken is likely the oldest. With 4 slots, taking index 3 sets
    // hint back to 0.
    hint = (index + 1) % ticks.size();
    return index;
}

// Growing from 4 slots by 4 returns index 4. Slots 5 to 7 keep tick 0 and so count as free for the
// next commits.
std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_size = ticks.size();
    ticks.resize(old_size + grow_step);
    Allocate(old_size, old_size + grow_step);
    return old_size;
}

namespace {
constexpr std::size_t kCommandBufferGrowStep = 4;
} // namespace

CommandPool::CommandPool(const Instance& instance_, Semaphore* master_semaphore)
    : ResourcePool{master_semaphore, kCommandBufferGrowStep}, instance{instance_} {
    // eResetCommandBuffer allows a single buffer to be reset or begun again, which recycling slot
    // by slot depends on.
    const vk::CommandPoolCreateInfo pool_info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetQueueFamilyIndex(),
    };
    auto [result, pool] =
        instance.GetDevice().createCommandPoolUnique(pool_info, command_memory.Callbacks());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}",
               vk::to_string(result));
    command_pool = std::move(pool);
    SetObjectName(instance.GetDevice(), *command_pool, "CommandPool");
}

CommandPool::~CommandPool() = default;

// The number of buffers is the fixed grow step, so end - begin must equal it. That holds because
// the constructor gives the same constant to the base class; a different step there would make the
// driver write too many or too few handles.
void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    command_buffers.resize(end);
    const vk::CommandBufferAllocateInfo allocate_info{
        .commandPool = *command_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = kCommandBufferGrowStep,
    };
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&allocate_info, &command_buffers[begin]);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t index = begin; index < end; ++index) {
        SetObjectName(instance.GetDevice(), command_buffers[index],
                      "CommandPool: Command Buffer {}", index);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    // CommitResource may enlarge command_buffers through Allocate before the element is read, so
    // the index is in range.
    return command_buffers[CommitResource()];
}

// pool_sizes is kept as a span, not a copy. The array behind it must outlive the heap, since every
// later pool is created from it.
DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 descriptor_heap_size_)
    : device{instance.GetDevice()}, master_semaphore{master_semaphore_},
      descriptor_heap_size{descriptor_heap_size_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    for (const auto& [pool, tick] : pending_pools) {
        // A tick that was never submitted cannot be waited for: no command
        // buffer that the GPU will run refers to that pool.
        if (tick < master_semaphore->NextTick()) {
            master_semaphore->Wait(tick);
        }
        device.destroyDescriptorPool(pool);
    }
}

// The flags leave out eFreeDescriptorSet, so sets are not freed one by one; they go back only when
// their whole pool is reset or destroyed.
void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo pool_info{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = descriptor_heap_size,
        .poolSizeCount = static_cast<u32>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    auto [result, pool] = device.createDescriptorPool(pool_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    curr_pool = pool;
}

// Returns either a full batch or an empty one. Clearing on failure lets Commit pass the same batch
// again for the retry.
vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout set_layout,
                                         SetBatch& sets) const {
    std::array<vk::DescriptorSetLayout, kBatchSize> layouts;
    layouts.fill(set_layout);
    sets.resize(kBatchSize);
    const vk::DescriptorSetAllocateInfo allocate_info{
        .descriptorPool = curr_pool,
        .descriptorSetCount = static_cast<u32>(kBatchSize),
        .pSetLayouts = layouts.data(),
    };
    const vk::Result result = device.allocateDescriptorSets(&allocate_info, sets.data());
    if (result != vk::Result::eSuccess) {
        sets.clear();
    }
    return result;
}

// Pools are queued in the order they retire, so the front has the lowest tick and is the only one
// worth testing. With ticks 5 and 9 queued and 6 known, the pool of tick 5 is reused; with 4
// known, a new pool is created.
void DescriptorHeap::RetireCurrentPool() {
    pending_pools.emplace_back(curr_pool, master_semaphore->NextTick());
    // Copied, not referenced, because pop_front destroys the entry while oldest is still needed.
    const auto [oldest, tick] = pending_pools.front();
    if (tick > master_semaphore->KnownTick()) {
        CreateDescriptorPool();
        return;
    }
    pending_pools.pop_front();
    curr_pool = oldest;
    // The raw entry point is called to get a result code for the assert.
    const vk::Result result = static_cast<vk::Result>(
        vk::detail::defaultDispatchLoaderDynamic.vkResetDescriptorPool(
            static_cast<VkDevice>(device), static_cast<VkDescriptorPool>(curr_pool), 0));
    ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error resetting descriptor pool: {}",
               vk::to_string(result));
}

// Takes a set from the spare ones of this layout, and allocates a new batch when none are left.
// Sets are never handed back by the caller: each stays valid until its pool is reset.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout set_layout) {
    const u64 key = std::bit_cast<u64>(static_cast<VkDescriptorSetLayout>(set_layout));
    SetBatch& free_sets = descriptor_sets[key];
    if (!free_sets.empty()) {
        const vk::DescriptorSet set = free_sets.back();
        free_sets.pop_back();
        return set;
    }
    SetBatch batch;
    const vk::Result result = AllocateBatch(set_layout, batch);
    // Both codes mean the pool is used up, so a different pool can help. Any other failure ends in
    // the assert below.
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        RetireCurrentPool();
        const vk::Result retry = AllocateBatch(set_layout, batch);
        ASSERT_MSG(retry == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
                   vk::to_string(retry));
        // The sets kept for every layout lie in pools that are retired now.
        for (auto it = descriptor_sets.begin(); it != descriptor_sets.end(); ++it) {
            // robin_map iterators give only const access to the mapped value through the usual
            // members; value() is the way to change it.
            it.value().clear();
        }
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation: {}", vk::to_string(result));
    }
    // One set goes to the caller and the other 31 are kept for the next commits of this layout.
    const vk::DescriptorSet set = batch.back();
    batch.pop_back();
    descriptor_sets[key] = batch;
    return set;
}

} // namespace Vulkan
