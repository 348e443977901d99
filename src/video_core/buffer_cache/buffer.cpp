/*
 * Creates Vulkan buffers with their memory and builds a ring-shaped stream buffer on top of them.
 * UniqueBuffer owns the handles and gets memory from the allocator, by host import, or not at all
 * for sparse buffers; Buffer adds the host mapping and cache maintenance. StreamBuffer hands out
 * ranges either by Map followed by Commit or by Reserve alone. Each range is tagged with the
 * scheduler tick current when it is committed, and after a wrap the ring waits for those ticks
 * before it reuses the space. The staging services at the end expose both classes through function
 * pointers.
 */
#include "video_core/buffer_cache/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image_memory.h"

namespace VideoCore {

namespace {

// Number of watch entries a stream starts with in each list, and the step by which a full list
// grows.
constexpr u64 kWatchGrowth = 256;

// Usage 0x201F3: transfers, uniform, storage, index, vertex and indirect
// buffers, and device addresses.
constexpr vk::BufferUsageFlags kAllUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
// The mask includes the device address bit, so each Buffer counts as device addressed in
// UniqueBuffer::Create: it gets dedicated memory unless it is sparse, and its address is queried
// at once.
static_assert(static_cast<u32>(kAllUsage) == 0x201F3);

// The raw handle serves as the record's key. Recording and freeing must both derive it here, or a
// free would not match its allocation.
u64 RecordHandle(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

// The buffer's entry in the allocation records of device-fault reports.
void RecordBufferAllocation(VmaAllocator allocator, VmaAllocation allocation, vk::Buffer buffer,
                            const vk::BufferCreateInfo& create_info) {
    // Leaving early spares the allocator query and the string formatting when no records are kept.
    if (!GpuAllocationRecords()) {
        return;
    }
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(allocator, allocation, &info);
    char name[96];
    std::snprintf(name, sizeof(name), "buffer size %#llx usage %#x",
                  static_cast<unsigned long long>(create_info.size),
                  static_cast<u32>(create_info.usage));
    RecordGpuAllocation(RecordHandle(buffer), info, name);
}

enum class StreamPlacement { Device, Host, Cached };

// The environment variable is read once, on the first call, and later changes have no effect. The
// three memory helpers below all rely on this one answer, so the usage, flags and preferred
// properties of an allocation cannot contradict each other. An unset or unrecognised value means
// Cached.
StreamPlacement StreamMemory() {
    static const StreamPlacement placement = [] {
        const char* value = std::getenv("QUARN_STREAM_MEMORY");
        // A string_view must not be built from a null pointer, which getenv returns for an unset
        // variable.
        const std::string_view text = value != nullptr ? value : "cached";
        if (text == "device") {
            return StreamPlacement::Device;
        }
        if (text == "host") {
            return StreamPlacement::Host;
        }
        return StreamPlacement::Cached;
    }();
    return placement;
}

// Both flag sets ask for a persistent mapping. Sequential write suits memory that the CPU just
// fills in order and may be slow to read back; random access is for memory that the CPU also
// reads.
constexpr VmaAllocationCreateFlags kSequentialWrite =
    VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
constexpr VmaAllocationCreateFlags kRandomAccess =
    VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;

} // namespace

VmaMemoryUsage MemoryUsageVma(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    case MemoryType::HostUncached:
    case MemoryType::HostCached:
        return VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    case MemoryType::Stream:
        // With Device placement the stream still requests sequential host writes in
        // MemoryUsageVmaFlags, so this asks for device memory that the CPU can map.
        return StreamMemory() == StreamPlacement::Device ? VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE
                                                         : VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    default:
        return VMA_MEMORY_USAGE_UNKNOWN;
    }
}

VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type) {
    switch (type) {
    case MemoryType::HostUncached:
        return kSequentialWrite;
    case MemoryType::HostCached:
        return kRandomAccess;
    case MemoryType::Stream:
        return StreamMemory() == StreamPlacement::Cached ? kRandomAccess : kSequentialWrite;
    // Device-local buffers request no host access and so get no mapping. Sparse buffers do not
    // come this far, because Create allocates nothing for them.
    default:
        return 0;
    }
}

// These are preferences, not requirements, so the allocator may return memory that is not
// coherent. Buffer therefore reads back the properties of the memory type it really got.
VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type) {
    if (type == MemoryType::DeviceLocal) {
        return 0;
    }
    if (type == MemoryType::Stream && StreamMemory() == StreamPlacement::Cached) {
        return VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    }
    return VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// For a sparse buffer the flags in create_info are changed in place and out_info is left
// untouched, so the caller must not read an allocation from it.
void UniqueBuffer::Create(vk::BufferCreateInfo& create_info, MemoryType type,
                          VmaAllocationInfo* out_info) {
    const bool device_addressed =
        static_cast<bool>(create_info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    // No memory is attached here. The allocation member stays null, which later sends Destroy down
    // the path that destroys the bare handle.
    if (type == MemoryType::Sparse) {
        create_info.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(create_info));
    } else {
        VmaAllocationCreateInfo allocation_info{};
        // The budget flag makes the allocation fail when it would need new memory beyond the
        // heap's budget, and that failure ends in the assertion below.
        allocation_info.flags = MemoryUsageVmaFlags(type) | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        if (device_addressed) {
            allocation_info.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
        }
        allocation_info.usage = MemoryUsageVma(type);
        allocation_info.preferredFlags = MemoryUsagePreferredVmaFlags(type);
        const VkBufferCreateInfo& raw_info = create_info;
        VkBuffer raw_buffer = VK_NULL_HANDLE;
        const VkResult result = vmaCreateBuffer(allocator, &raw_info, &allocation_info,
                                                &raw_buffer, &allocation, out_info);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
                   vk::to_string(static_cast<vk::Result>(result)));
        buffer = raw_buffer;
        RecordBufferAllocation(allocator, allocation, buffer, create_info);
    }
    // This has to follow both branches, since Vulkan wants a non-sparse buffer bound to memory
    // before its address is queried; vmaCreateBuffer has done the binding by then.
    if (device_addressed) {
        device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

// Chooses the release path by what is owned: an allocator buffer, or a bare handle, with imported
// memory freed after the buffer bound to it. All members are reset, so the destructor does nothing
// more after an explicit call. The GPU must have finished with the buffer.
void UniqueBuffer::Destroy() {
    if (allocation != nullptr) {
        // The record goes while the handle still belongs to this buffer; once it is destroyed, the
        // driver may give the same value to a new one.
        RecordGpuFree(RecordHandle(buffer));
        vmaDestroyBuffer(allocator, buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    if (imported_memory) {
        device.freeMemory(imported_memory);
        imported_memory = vk::DeviceMemory{};
    }
    buffer = vk::Buffer{};
    device_address = 0;
    allocation = nullptr;
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 cpu_addr_, u64 size_bytes_, MemoryType type,
               std::string_view name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, memory_type{type},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    vk::BufferCreateInfo create_info{
        .size = size_bytes,
        .usage = kAllUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    VmaAllocationInfo allocation_info{};
    buffer.Create(create_info, type, &allocation_info);
    if (name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr,
                              size_bytes);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, std::string{name});
    }
    // Nothing was allocated, so allocation_info is still zeroed and its memory type index would
    // describe an unrelated type. Sparse buffers stay without a mapping.
    if (type == MemoryType::Sparse) {
        return;
    }
    VkMemoryPropertyFlags properties = 0;
    vmaGetMemoryTypeProperties(buffer.allocator, allocation_info.memoryType, &properties);
    if (allocation_info.pMappedData != nullptr) {
        mapped_data = {static_cast<u8*>(allocation_info.pMappedData), size_bytes};
    }
    is_coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    is_host_cached = (properties & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0;
}

// Wraps memory that the caller already owns. The Buffer frees the Vulkan import but not the host
// pages, which must stay valid as long as it lives. Vulkan also requires the pointer and the size
// to be multiples of the device's minimum imported host pointer alignment.
Buffer::Buffer(const Vulkan::Instance& instance, u64 cpu_addr_, u64 size_bytes_,
               const HostImport& import, std::string_view name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, memory_type{MemoryType::Sparse},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    const vk::Device device = instance.GetDevice();
    // Vulkan requires a buffer to name the external handle type at creation if it is to be bound
    // to memory imported with that type.
    const vk::ExternalMemoryBufferCreateInfo external_info{
        .handleTypes = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    const vk::BufferCreateInfo create_info{
        .pNext = &external_info,
        .size = size_bytes,
        .usage = kAllUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    buffer.buffer = Vulkan::Check<"create an arena buffer">(device.createBuffer(create_info));
    const vk::ImportMemoryHostPointerInfoEXT import_info{
        .handleType = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT,
        .pHostPointer = import.pointer,
    };
    // Memory bound to a buffer with device address usage must be allocated with this flag. The
    // import structure is chained behind it, so both reach the same allocation.
    const vk::MemoryAllocateFlagsInfo flags_info{
        .pNext = &import_info,
        .flags = vk::MemoryAllocateFlagBits::eDeviceAddress,
    };
    buffer.imported_memory = Vulkan::Check<"import arena host memory">(device.allocateMemory(
        {.pNext = &flags_info, .allocationSize = size_bytes, .memoryTypeIndex = import.memory_type}));
    Vulkan::Check<"bind an arena buffer">(
        device.bindBufferMemory(buffer.buffer, buffer.imported_memory, 0));
    buffer.device_address = device.getBufferAddress({.buffer = buffer.buffer});
    if (name.empty()) {
        Vulkan::SetObjectName(device, buffer.buffer, "Buffer {:#x}:{:#x}", cpu_addr, size_bytes);
    } else {
        Vulkan::SetObjectName(device, buffer.buffer, std::string{name});
    }
    // The imported pointer already is the CPU's view of the memory, so no mapping call is needed.
    mapped_data = {import.pointer, size_bytes};
    const auto& types = instance.GetMemoryProperties().memoryTypes;
    is_coherent = static_cast<bool>(types[import.memory_type].propertyFlags &
                                    vk::MemoryPropertyFlagBits::eHostCoherent);
    // Flushes and invalidations go through the allocator, which imported
    // memory bypasses.
    ASSERT_MSG(is_coherent, "Imported host memory needs a host-coherent memory type");
}

u64 Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(buffer.device_address != 0, "Can't get BDA from a non BDA buffer");
    return buffer.device_address;
}

// Makes CPU writes visible to the device. Coherent memory needs no flush and unmapped memory has
// no CPU writes, so both cases do nothing. The allocator itself widens the range to the device's
// atom size.
void Buffer::Flush(u64 offset, u64 size) const {
    if (IsHostMapped() && !is_coherent) {
        vmaFlushAllocation(buffer.allocator, buffer.allocation, offset, size);
    }
}

// The reverse of Flush: discards stale CPU cache contents so that later reads see what the device
// wrote.
void Buffer::Invalidate(u64 offset, u64 size) const {
    if (IsHostMapped() && !is_coherent) {
        vmaInvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
    }
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType type, u64 size_bytes_)
    : Buffer{instance, 0, size_bytes_, type}, scheduler{scheduler_},
      atom_size{instance.GetProperties().limits.nonCoherentAtomSize},
      current_watches(kWatchGrowth), previous_watches(kWatchGrowth) {
    Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "StreamBuffer({}):{:#x}",
                          BufferTypeName(type), size_bytes);
}

// Grants a range that stays open until Commit; without it the offset does not move and the next
// call can return the same range. Failure gives a null pointer and offset 0. Without a host
// mapping the pointer is null on success too, and the offset alone is meaningful.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {IsHostMapped() ? mapped_data.data() + offset : nullptr, offset};
}

void StreamBuffer::Commit() {
    // Both calls need the offset at the start of the mapped range, so they must run before
    // AdvanceAndWatch moves it. HostCached streams are treated as read by the CPU, the others as
    // written by it.
    if (memory_type == MemoryType::HostCached) {
        Invalidate(offset, mapped_size);
    } else {
        Flush(offset, mapped_size);
    }
    AdvanceAndWatch();
}

// Map and Commit in one step, without cache maintenance. The range is tagged with the current tick
// at once, so the work that uses it must belong to that tick.
std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    const u64 reserved = offset;
    AdvanceAndWatch();
    return reserved;
}

// The newest watch is the last one of this lap or, just after a wrap, the last one of the lap
// before. Zero means that nothing has been handed out yet.
u64 StreamBuffer::LastUseTick() const {
    if (current_watch_cursor > 0) {
        return current_watches[current_watch_cursor - 1].tick;
    }
    if (has_previous && previous_count > 0) {
        return previous_watches[previous_count - 1].tick;
    }
    return 0;
}

bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    if (IsHostMapped() && !is_coherent) {
        // Non-coherent memory is flushed in whole atoms, so ranges must not share one. With an
        // atom of 64, a size of 100 becomes 128 and an alignment of 16 becomes 64. This comes
        // before the size check, which must see the rounded size.
        size = (size + atom_size - 1) / atom_size * atom_size;
        alignment = alignment == 0 ? atom_size : std::lcm(alignment, atom_size);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    // With 1024 bytes, an offset of 900 and a size of 200, the end would be 1100, so the range
    // starts over at 0 and the tail stays unused. The watch count must be saved before the cursor
    // is cleared.
    if (offset + size > size_bytes) {
        ++wrap_count;
        previous_count = current_watch_cursor;
        has_previous = true;
        current_watch_cursor = 0;
        offset = 0;
        // The lists trade places to reuse their storage. Watches left from the older lap are
        // dropped, which is harmless as ticks rise: waiting for the last watch of the newer lap
        // covers them too.
        current_watches.swap(previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    // A refusal keeps the wrap and the waits done so far, so a later retry carries on from there.
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

// Frees space up to the requested bound by waiting for the previous lap's watches in order. With
// watches (tick 5, bound 300) and (tick 6, bound 700), a request up to 200 waits for tick 5; one
// up to 280 then returns at once, and one up to 400 waits for tick 6.
bool StreamBuffer::WaitPendingOperations(u64 requested_upper_bound, bool allow_wait) {
    if (!has_previous || requested_upper_bound <= wait_bound) {
        return true;
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    while (wait_cursor < previous_count) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!timeline.IsComplete(watch.tick)) {
            timeline.Refresh();
            // Completion is tested again after the refresh, so a caller that may not wait is
            // refused just when the tick is still pending.
            if (!timeline.IsComplete(watch.tick) && !allow_wait) {
                return false;
            }
        }
        scheduler.Wait(watch.tick);
        // The bound moves after the wait, so it covers only space the device has finished with.
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (requested_upper_bound <= watch.upper_bound) {
            break;
        }
    }
    return true;
}

void StreamBuffer::AdvanceAndWatch() {
    offset += mapped_size;
    const u64 tick = scheduler.CurrentTick();
    // Ranges of one tick share a watch: commits ending at 100, 250 and 400 in tick 7 leave the
    // single entry (7, 400). A wrap clears the cursor, so a new lap never extends a watch of the
    // old one.
    if (current_watch_cursor > 0 && current_watches[current_watch_cursor - 1].tick == tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    // The list grows one entry early, at cursor 255 for the first 256, so the write below stays in
    // bounds. Each of the two swapped lists grows on its own.
    if (current_watch_cursor + 1 >= current_watches.size()) {
        current_watches.resize(current_watches.size() + kWatchGrowth);
    }
    current_watches[current_watch_cursor++] = Watch{tick, offset};
}

namespace {

std::unique_ptr<Vulkan::StagingStream> CreateStagingStream(const Vulkan::Instance& instance,
                                                           Vulkan::Scheduler& scheduler,
                                                           MemoryType type, u64 size) {
    return std::make_unique<StreamBuffer>(instance, scheduler, type, size);
}

// Staging buffers mirror no guest range, hence the CPU address of 0.
std::unique_ptr<Vulkan::StagingBuffer> CreateStagingBuffer(const Vulkan::Instance& instance,
                                                           MemoryType type, u64 size,
                                                           std::string_view name) {
    return std::make_unique<Buffer>(instance, 0, size, type, name);
}

// The functions are matched to the service fields by position.
constexpr Vulkan::StagingMemoryServices kStagingMemory{CreateStagingStream, CreateStagingBuffer};

} // namespace

// The reference is to a constant with static storage, so callers may keep it for the life of the
// program.
const Vulkan::StagingMemoryServices& BufferStagingMemory() {
    return kStagingMemory;
}

} // namespace VideoCore
