/*
 * Turns the page faults that shaders record in a GPU bitmap into buffer cache entries for those
 * pages. ProcessFaultBuffer records a compute pass that reads the bitmap and writes a count and
 * page addresses into one slot of a host-readable ring. When the GPU has finished that work, a
 * deferred HandleResult reads the slot, gathers the pages into ranges and obtains a buffer for
 * each range. The ticks in download_ticks tie the two halves together: a nonzero tick means the
 * slot's result is still outstanding, so the slot must not be reused before it is handled.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "buffer_cache_shaders/fault_buffer_parser_comp.h"
#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {

namespace {

constexpr u64 kDownloadBufferSize = FaultManager::kSlotCount * FaultManager::kSlotSize;
// Number of 32-bit bitmap words per workgroup, which makes 2048 pages. The dispatch size and the
// constructor's check both rest on it, so it has to agree with the shader.
constexpr u32 kWordsPerWorkgroup = 64;
constexpr s64 kStatsPeriodNs = 5'000'000'000;

bool FaultPageStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FAULT_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// QUARN_FAULT_STATS: the faulting pages of the last 5 s, per 1 MiB window.
void CountFaultPages(const std::vector<u64>& addresses) {
    // These statics keep the running period between calls and have no lock, so calls must not
    // overlap.
    static u64 pages = 0;
    static std::map<u64, u32> windows;
    static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    pages += addresses.size();
    for (const u64 address : addresses) {
        ++windows[address >> 20];
    }
    const auto now = std::chrono::steady_clock::now();
    // With no pages counted, the period is left open instead of printing an empty report, so the
    // next report comes with the first fault after the 5 s are over.
    if (now - last < std::chrono::nanoseconds{kStatsPeriodNs} || pages == 0) {
        return;
    }
    last = now;
    std::string text = fmt::sprintf("DMA page faults (5 s): %llu pages;", pages);
    u32 listed = 0;
    for (const auto& [window, window_count] : windows) {
        // The map is ordered by address, so the eight windows listed are the lowest ones, not
        // those with the most faults.
        if (listed++ == 8) {
            break;
        }
        text += fmt::sprintf(" %#llx (1 MiB): %u;", window << 20, window_count);
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    pages = 0;
    windows.clear();
}

// Binding 0 is the bitmap and binding 1 the output slot. With push descriptors the buffers are
// recorded straight into the command buffer, so every pass can name a different slot without a
// descriptor pool or sets that must outlive it.
vk::UniqueDescriptorSetLayout CreateDescriptorSetLayout(vk::Device device) {
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
    };
    return Vulkan::Check<"create the fault buffer descriptor set layout">(
        device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        }));
}

} // namespace

// The bitmap has one bit per page, hence num_pages / 8 bytes: 1,048,576 pages take 128 KiB.
// fault_buffer is built from the member fault_buffer_size, and members are initialised in
// declaration order, so the size must be declared before the buffer.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 caching_pagebits_, u64 num_pages_)
    : scheduler{scheduler_}, buffer_cache{buffer_cache_}, caching_pagebits{caching_pagebits_},
      caching_pagesize{1ULL << caching_pagebits_}, num_pages{num_pages_},
      fault_buffer_size{num_pages_ / 8},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, "Fault Buffer"},
      download_buffer{instance, 0, kDownloadBufferSize, MemoryType::HostCached} {
    // Workgroups are dispatched whole, so a partly filled last one would reach past the end of the
    // bitmap. The page count therefore has to be a multiple of 2048.
    ASSERT_MSG((num_pages / 32) % kWordsPerWorkgroup == 0,
               "The fault bitmap of {} pages is not a whole number of workgroups", num_pages);
    const vk::Device device = instance.GetDevice();
    desc_layout = CreateDescriptorSetLayout(device);

    const vk::ShaderModule module = Vulkan::CompileSPV(HostShaders::kFaultBufferParserComp, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");

    const vk::DescriptorSetLayout set_layout = *desc_layout;
    pipeline_layout = Vulkan::Check<"create the fault buffer pipeline layout">(
        device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set_layout}));

    // The order matches the map entries below: constant 0 at offset 0 is the page shift, constant
    // 1 at offset 4 the fault limit. HandleResult caps its count by the same kMaxFaults.
    const std::array<u32, 2> constants{caching_pagebits, kMaxFaults};
    const std::array entries{
        vk::SpecializationMapEntry{.constantID = 0, .offset = 0, .size = sizeof(u32)},
        vk::SpecializationMapEntry{.constantID = 1, .offset = 4, .size = sizeof(u32)},
    };
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(entries.size()),
        .pMapEntries = entries.data(),
        .dataSize = sizeof(constants),
        .pData = constants.data(),
    };
    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main",
                  .pSpecializationInfo = &specialization},
        .layout = *pipeline_layout,
    };
    pipeline = Vulkan::Check<"create the fault buffer parser pipeline">(
        device.createComputePipelineUnique({}, pipeline_info));
    Vulkan::SetObjectName(device, *pipeline, "Fault Buffer Parser Pipeline");
    // Vulkan allows a shader module to be destroyed once the pipelines made from it exist.
    device.destroyShaderModule(module);

    // Fresh device memory holds whatever was there before; stale bits would
    // make random guest pages resident. The first pass's barrier orders this.
    scheduler.EndRendering();
    // A buffer fill may not be recorded inside a rendering instance, which is why rendering is
    // ended first.
    scheduler.CommandBuffer().fillBuffer(fault_buffer.Handle(), 0, fault_buffer_size, 0);
}

// Deferred operations capture this object, so outstanding passes have to be drained, as WaitIdle
// does, before it is destroyed.
FaultManager::~FaultManager() = default;

// Records one parsing pass and returns without waiting for it, unless the ring has come round to a
// slot that is still outstanding. The pages it finds become resident later, when HandleResult
// runs.
void FaultManager::ProcessFaultBuffer() {
    // Waiting covers the GPU work, and popping then runs the HandleResult that consumes the slot
    // and resets its tick. Without both, the memset below could wipe a result nobody has read.
    if (download_ticks[current_slot] != 0) {
        scheduler.Wait(download_ticks[current_slot]);
        scheduler.PopPendingOperations();
    }
    const u32 slot = current_slot;
    const u64 slot_offset = slot * kSlotSize;
    u8* const slot_data = download_buffer.mapped_data.data() + slot_offset;
    // Clears the count left by the slot's previous use, so that old faults are not reported again.
    // The flush makes the zeros visible to the GPU where the memory is not coherent.
    std::memset(slot_data, 0, kSlotSize);
    download_buffer.Flush(slot_offset, kSlotSize);

    // A dispatch is not allowed inside a rendering instance.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();

    // Shaders set the bits; transfers may clear or fill the bitmap too.
    const vk::BufferMemoryBarrier2 before{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        .buffer = fault_buffer.Handle(),
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &before});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);

    const vk::DescriptorBufferInfo input{fault_buffer.Handle(), 0, fault_buffer_size};
    // Binds just this pass's slot, leaving the other slots to passes still in flight. Vulkan
    // requires the offset to meet the device's storage buffer alignment, so kSlotSize has to be a
    // multiple of it.
    const vk::DescriptorBufferInfo output{download_buffer.Handle(), slot_offset, kSlotSize};
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &input},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &output},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    const u32 words = static_cast<u32>(num_pages / 32);
    // One workgroup per 64 words, rounded up: 1,048,576 pages are 32,768 words and so 512
    // workgroups.
    cmdbuf.dispatch((words + kWordsPerWorkgroup - 1) / kWordsPerWorkgroup, 1, 1);

    // The bitmap goes back to the shaders; the slot is read by the host once
    // the tick completes, which needs its writes made available to it.
    const std::array after{
        vk::BufferMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
            .buffer = fault_buffer.Handle(),
            .offset = 0,
            .size = VK_WHOLE_SIZE,
        },
        vk::BufferMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            .buffer = download_buffer.Handle(),
            .offset = slot_offset,
            .size = kSlotSize,
        },
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.bufferMemoryBarrierCount = static_cast<u32>(after.size()),
                             .pBufferMemoryBarriers = after.data()});

    // The slot is captured by value because current_slot has moved on by the time the operation
    // runs.
    scheduler.DeferOperation([this, slot] { HandleResult(slot); });
    // Marks the slot as outstanding until HandleResult sets it back to zero.
    download_ticks[slot] = scheduler.CurrentTick();
    current_slot = (current_slot + 1) % kSlotCount;
}

// Brings every outstanding pass to its end, including its host-side handling. Waiting for the
// highest tick is enough, since ticks grow and the earlier ones are then complete too; if all are
// zero there is nothing to wait for.
void FaultManager::WaitIdle() {
    const u64 last = *std::max_element(download_ticks.begin(), download_ticks.end());
    if (last == 0) {
        return;
    }
    scheduler.Wait(last);
    scheduler.PopPendingOperations();
}

// Runs once the pass has completed on the GPU. The slot starts with a 64-bit count, followed by
// that many 64-bit page addresses.
void FaultManager::HandleResult(u32 slot) {
    fault_ranges.Clear();
    const u64 slot_offset = slot * kSlotSize;
    // Host-cached memory need not be coherent, so stale cache lines are dropped before the slot is
    // read.
    download_buffer.Invalidate(slot_offset, kSlotSize);
    const u8* const slot_data = download_buffer.mapped_data.data() + slot_offset;
    u64 counter = 0;
    std::memcpy(&counter, slot_data, sizeof(counter));
    // The count comes from the GPU and is capped before it sizes the vector and the copy. A
    // counter of kMaxFaults + 10 still yields kMaxFaults - 1 addresses.
    const u64 count = std::min<u64>(counter, kMaxFaults - 1);
    std::vector<u64> addresses(count);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) {
        std::memcpy(addresses.data(), slot_data + sizeof(u64), count * sizeof(u64));
    }
    for (const u64 address : addresses) {
        // An address stands for a whole caching page, so the range ends, exclusively, one page
        // size further on.
        fault_ranges.Add(address, address + caching_pagesize);
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    if (FaultPageStatsOn()) {
        CountFaultPages(addresses);
    }
    // Obtaining may wait for the GPU and run other deferred operations.
    std::vector<std::pair<u64, u64>> ranges;
    // The loop below works on a local copy because a HandleResult for another slot, run from
    // within ObtainBuffer, would clear fault_ranges in the middle of the walk.
    fault_ranges.ForEach([&ranges](u64 start, u64 end) { ranges.emplace_back(start, end); });
    for (const auto& [start, end] : ranges) {
        // The size is passed on as 32 bits; a range of exactly 4 GiB would otherwise be cut to
        // zero.
        ASSERT_MSG(end - start <= 0xFFFF'FFFFULL, "Buffer size is too large");
        // The returned value is not needed; the call is made for its effect of giving the range a
        // buffer.
        buffer_cache.ObtainBuffer(start, static_cast<u32>(end - start), false, false);
    }
    // Released last, after the slot's contents have been used. ProcessFaultBuffer can then take
    // the slot without waiting, and WaitIdle no longer counts it.
    download_ticks[slot] = 0;
}

} // namespace VideoCore
