#pragma once

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_command_memory.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

// A ring of slots, each tagged with the tick of its last use; a slot is
// reused once the GPU has passed that tick. Grows in fixed steps.
class ResourcePool {
public:
    ResourcePool(Semaphore* master_semaphore, std::size_t grow_step);
    virtual ~ResourcePool();

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    // A slot free for reuse, marked as used by the tick being recorded.
    std::size_t CommitResource();

    // Creates the resources of slots begin up to (not including) end.
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t ManageOverflow();
    std::optional<std::size_t> FindFree(std::size_t begin, std::size_t end, u64 complete) const;

    Semaphore* master_semaphore;
    std::size_t grow_step;
    std::size_t hint = 0;
    std::vector<u64> ticks;
};

// The primary command buffers of one scheduler, recycled by tick.
class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    // A command buffer free for recording; the caller begins it.
    vk::CommandBuffer Commit();

    std::size_t Size() const {
        return command_buffers.size();
    }

    // Where the driver keeps what is recorded into the pool's buffers.
    const CommandMemory& Memory() const {
        return command_memory;
    }

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    // Outlives the pool, whose recorded commands live in it.
    CommandMemory command_memory;
    vk::UniqueCommandPool command_pool;
    std::vector<vk::CommandBuffer> command_buffers;
};

// The pool sizes the pipeline cache's heap is made with (1024 sets per pool).
inline constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

// Hands out descriptor sets by layout. Sets are allocated in batches per
// layout; an exhausted pool is retired with its last tick and reset for reuse
// once the GPU has passed it.
class DescriptorHeap {
public:
    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes, u32 descriptor_heap_size);
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    vk::DescriptorSet Commit(vk::DescriptorSetLayout set_layout);

    static constexpr std::size_t kBatchSize = 32;

    std::size_t RetiredPools() const {
        return pending_pools.size();
    }

private:
    using SetBatch = boost::container::static_vector<vk::DescriptorSet, kBatchSize>;

    void CreateDescriptorPool();
    vk::Result AllocateBatch(vk::DescriptorSetLayout set_layout, SetBatch& sets) const;
    void RetireCurrentPool();

    vk::Device device;
    Semaphore* master_semaphore;
    u32 descriptor_heap_size;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    tsl::robin_map<u64, SetBatch> descriptor_sets;
};

} // namespace Vulkan
