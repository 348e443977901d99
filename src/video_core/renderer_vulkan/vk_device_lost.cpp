/*
 * Keeps a trail of the GPU work recorded and prints it when the device is lost. Each checkpoint
 * takes a number from one process-wide counter and fills a slot of a ring; the scheduler then
 * records a device marker pointing at the slot, a breadcrumb fill of the number, or both.
 * DumpDeviceFault starts the reporting: it runs the installed hook, lets each registered scheduler
 * compare what the GPU reached with what was recorded, and last asks the driver for fault
 * addresses. Those are looked up in a log of address binding events, which a debug messenger
 * callback fills under its own mutex.
 */
#include "video_core/renderer_vulkan/vk_device_lost.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Optional hooks: each stays null until something installs it, and is tested before the call.
void (*g_device_lost_report)() = nullptr;
void (*g_describe_gpu_address)(u64 address) = nullptr;
void (*g_describe_gpu_memory)(u64 memory, u64 offset) = nullptr;

namespace {

// Records are claimed by the atomic counter and written by the recording
// thread; reports may read them on another thread, so every field is
// accessed atomically (relaxed: a report only needs each value whole).
std::array<CheckpointRecord, kCheckpointRingSize> gpu_checkpoints{};
// The number the next checkpoint gets, and so also how many have been taken. It is not reduced to
// the ring's size; the slot is found by the remainder.
std::atomic<u64> checkpoint_index{0};

// Slots go to the first eight registrations. The count goes on rising past that, so readers have
// to clamp it.
constexpr u32 kMaxCrumbSchedulers = 8;
std::array<std::atomic<Scheduler*>, kMaxCrumbSchedulers> g_crumb_schedulers{};
std::atomic<u32> g_crumb_scheduler_count{0};

// One bind or unbind event, not the present state of a range: the same range can appear many
// times, and the highest event number is the latest word on it.
struct AddressBinding {
    u64 base;
    u64 size;
    u64 object;
    VkObjectType object_type;
    bool bound;
    u64 event;
};

constexpr std::size_t kMaxAddressBindings = 1'048'576;
std::mutex address_bindings_mutex;
std::vector<AddressBinding> address_bindings;
u64 address_binding_sequence = 0;

// The cast is there because atomic_ref needs a non-const object; a load does not change it.
template <typename T>
T LoadRelaxed(const T& value) {
    return std::atomic_ref<T>{const_cast<T&>(value)}.load(std::memory_order_relaxed);
}

template <typename T>
void StoreRelaxed(T& target, T value) {
    std::atomic_ref<T>{target}.store(value, std::memory_order_relaxed);
}

// Flushes at once, so that the text is not lost in the stream's buffer if the process ends soon
// after. The string is emptied so that the caller can go on appending without printing a line
// twice.
void WriteReport(std::string& out) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    out.clear();
}

// A slot claimed but not yet written still holds the null it was initialised with, which must not
// reach a %s.
const char* OperationName(const CheckpointRecord& record) {
    const char* operation = LoadRelaxed(record.operation);
    return operation != nullptr ? operation : "?";
}

std::string ObjectTypeName(VkObjectType type) {
    return vk::to_string(static_cast<vk::ObjectType>(type));
}

// Gives the exact type %llu and %llx expect, whatever type u64 is an alias of.
unsigned long long Ull(u64 value) {
    return static_cast<unsigned long long>(value);
}

// Asks the driver twice, first for the counts and then for the data, and follows each faulting
// address through the address hook and the binding log.
void ReportDeviceFault(const Instance& instance) {
    std::string out;
    const VkDevice device = static_cast<VkDevice>(instance.GetDevice());
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    VkDeviceFaultCountsEXT counts{};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    // The function pointer is null when the dispatcher did not load the extension, so it is tested
    // before the call.
    if (dld.vkGetDeviceFaultInfoEXT == nullptr ||
        dld.vkGetDeviceFaultInfoEXT(device, &counts, nullptr) != VK_SUCCESS) {
        ReportLine(out, "GPU fault: no report\n");
        WriteReport(out);
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // No buffer is supplied for the vendor's binary dump, so its size must be 0 in the second
    // call.
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = addresses.data();
    info.pVendorInfos = vendors.data();
    const VkResult result = dld.vkGetDeviceFaultInfoEXT(device, &counts, &info);
    // The result is printed rather than tested, so whatever the driver did fill in still reaches
    // the log.
    ReportLine(out, "GPU fault (%s): %s\n", vk::to_string(static_cast<vk::Result>(result)).c_str(),
               info.description);
    for (const VkDeviceFaultAddressInfoEXT& address : addresses) {
        ReportLine(out, "GPU fault address: type=%s address=%016llx precision=%llx\n",
                   vk::to_string(static_cast<vk::DeviceFaultAddressTypeEXT>(address.addressType))
                       .c_str(),
                   Ull(address.reportedAddress), Ull(address.addressPrecision));
        // The lookups print to standard error; the lines above come first.
        WriteReport(out);
        if (g_describe_gpu_address != nullptr) {
            g_describe_gpu_address(address.reportedAddress);
        }
        DescribeBoundAddress(address.reportedAddress);
    }
    for (const VkDeviceFaultVendorInfoEXT& vendor : vendors) {
        ReportLine(out, "GPU fault vendor: %s code=%llx data=%llx\n", vendor.description,
                   Ull(vendor.vendorFaultCode), Ull(vendor.vendorFaultData));
    }
    WriteReport(out);
}

} // namespace

// Appends one formatted piece of at most 1023 characters. vsnprintf returns the length the whole
// text would have had, so 1500 is cut to 1023 here instead of reading past the array; a formatting
// error appends nothing.
void ReportLine(std::string& out, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (written > 0) {
        out.append(line, std::min<std::size_t>(static_cast<std::size_t>(written),
                                               sizeof(line) - 1));
    }
}

u64 CheckpointCount() {
    return checkpoint_index.load(std::memory_order_acquire);
}

// Returns the slot, whatever it holds now. It is still the record of that sequence only while no
// more than kCheckpointRingSize checkpoints have been taken from it on.
const CheckpointRecord& CheckpointAt(u64 sequence) {
    return gpu_checkpoints[sequence % kCheckpointRingSize];
}

// Claims a number first, so that threads write to different slots until the ring comes round. The
// operation is kept as a pointer, not copied, so it must be text that lives as long as the
// reports, such as a literal. The stores are relaxed and give a reader no order between the
// fields.
u64 TakeCheckpoint(const char* operation, u64 first, u64 second) {
    const u64 sequence = checkpoint_index.fetch_add(1, std::memory_order_acq_rel);
    CheckpointRecord& record = gpu_checkpoints[sequence % kCheckpointRingSize];
    StoreRelaxed(record.operation, operation);
    StoreRelaxed(record.first, first);
    StoreRelaxed(record.second, second);
    StoreRelaxed(record.sequence, sequence);
    return sequence;
}

// Widens the 32-bit word the GPU wrote to a 64-bit sequence by borrowing the upper half of total.
// A mark cannot lie beyond total, so if it does the word dates from before the last wrap: with
// total 0x1'0000'0005, word 3 gives 0x1'0000'0003, but word 0xFFFF'FFFE first gives 0x1'FFFF'FFFE
// and is brought down to 0xFFFF'FFFE. With an upper half of zero there is nothing to take away.
u64 FinishedCheckpointMark(u32 breadcrumb_word, u64 total) {
    constexpr u64 kHighMask = ~0xFFFF'FFFFULL;
    u64 mark = (total & kHighMask) | breadcrumb_word;
    if (mark > total && (total & kHighMask) != 0) {
        mark -= 1ULL << 32;
    }
    return mark;
}

void RegisterBreadcrumbScheduler(Scheduler* scheduler) {
    const u32 index = g_crumb_scheduler_count.fetch_add(1, std::memory_order_acq_rel);
    if (index < kMaxCrumbSchedulers) {
        g_crumb_schedulers[index].store(scheduler, std::memory_order_release);
    }
}

void UnregisterBreadcrumbScheduler(const Scheduler* scheduler) {
    for (auto& entry : g_crumb_schedulers) {
        // Set afresh for each slot, because a failed exchange overwrites it with what the slot
        // held.
        Scheduler* expected = const_cast<Scheduler*>(scheduler);
        entry.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

// Prints the markers the driver says the queue reached, then the records around the newest of
// them. Without the marker extension the list is empty and newest stays 0.
void DumpGpuCheckpoints(const Instance& instance) {
    std::vector<VkCheckpointDataNV> entries;
    if (instance.IsNvCheckpointsSupported()) {
        const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
        const VkQueue queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
        u32 count = 0;
        dld.vkGetQueueCheckpointDataNV(queue, &count, nullptr);
        VkCheckpointDataNV blank{};
        blank.sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
        // Every element needs its sType set before the driver fills it. The second call may return
        // fewer, so the list is trimmed to its count afterwards.
        entries.resize(count, blank);
        dld.vkGetQueueCheckpointDataNV(queue, &count, entries.data());
        entries.resize(std::min<std::size_t>(count, entries.size()));
    }
    const u64 total = CheckpointCount();
    std::string out;
    ReportLine(out, "GPU checkpoint records: %zu; markers recorded: %llu\n", entries.size(),
               Ull(total));
    const auto* ring_begin = reinterpret_cast<const std::byte*>(gpu_checkpoints.data());
    const auto* ring_end = ring_begin + sizeof(gpu_checkpoints);
    u64 newest = 0;
    for (const VkCheckpointDataNV& entry : entries) {
        const auto* marker = static_cast<const std::byte*>(entry.pCheckpointMarker);
        // Only a pointer into the ring may be read as a record; other markers are passed over.
        if (marker < ring_begin || marker >= ring_end) {
            continue;
        }
        const auto& record = *reinterpret_cast<const CheckpointRecord*>(marker);
        const u64 sequence = LoadRelaxed(record.sequence);
        newest = std::max(newest, sequence);
        ReportLine(out,
                   "GPU checkpoint: stage=%s sequence=%llu operation=%s shaders=%016llx,%016llx\n",
                   vk::to_string(static_cast<vk::PipelineStageFlagBits>(entry.stage)).c_str(),
                   Ull(sequence), OperationName(record), Ull(LoadRelaxed(record.first)),
                   Ull(LoadRelaxed(record.second)));
    }
    // Runs from 24 before the newest reached marker to 40 after it, within what was recorded:
    // newest 100 gives 76 to 140, newest 10 gives 0 to 50. The test avoids an unsigned wrap below
    // zero. The sequence printed is the slot's own, so a reused slot shows its later number.
    for (u64 i = newest < 24 ? 0 : newest - 24; i <= newest + 40 && i < total; ++i) {
        const CheckpointRecord& record = CheckpointAt(i);
        ReportLine(out, "GPU pending: sequence=%llu operation=%s values=%016llx,%016llx\n",
                   Ull(LoadRelaxed(record.sequence)), OperationName(record),
                   Ull(LoadRelaxed(record.first)), Ull(LoadRelaxed(record.second)));
    }
    WriteReport(out);
}

void DumpDeviceFault(const Instance& instance) {
    static std::atomic<bool> reported{false};
    // The hook runs once in the process. The flag is not touched while no hook is installed, so a
    // later call can still run it.
    if (g_device_lost_report != nullptr && !reported.exchange(true)) {
        g_device_lost_report();
    }
    const u32 registered =
        std::min(g_crumb_scheduler_count.load(std::memory_order_acquire), kMaxCrumbSchedulers);
    for (u32 index = 0; index < registered; ++index) {
        // Null for a scheduler that has unregistered, or one that has claimed its slot but not yet
        // stored itself.
        if (const Scheduler* scheduler = g_crumb_schedulers[index].load(std::memory_order_acquire)) {
            scheduler->ReportCheckpoints();
        }
    }
    if (instance.IsDeviceFaultSupported()) {
        ReportDeviceFault(instance);
    }
}

// Logs each address binding message for DescribeBoundAddress. It returns VK_FALSE on every path,
// which lets the Vulkan call that raised the message go on as normal.
VKAPI_ATTR VkBool32 VKAPI_CALL AddressBindingLogCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void*) {
    if ((types & VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT) == 0 ||
        callback_data == nullptr) {
        return VK_FALSE;
    }
    // The binding data is an extra structure somewhere in the pNext chain, so the chain is walked
    // by sType.
    for (auto* link = static_cast<const VkBaseInStructure*>(callback_data->pNext); link != nullptr;
         link = link->pNext) {
        if (link->sType != VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            continue;
        }
        const auto* binding = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(link);
        u64 object = 0;
        VkObjectType object_type = VK_OBJECT_TYPE_UNKNOWN;
        // Only the first object is kept. An event that names none is still logged, with handle 0
        // and an unknown type, since its range is useful by itself.
        if (callback_data->objectCount > 0 && callback_data->pObjects != nullptr) {
            object = callback_data->pObjects[0].objectHandle;
            object_type = callback_data->pObjects[0].objectType;
        }
        std::scoped_lock lock{address_bindings_mutex};
        // Drops the oldest 524,288 events in one go, so that the costly shift of the vector is
        // rare instead of happening at every event once it is full. Event numbers carry on, so
        // they stay unique.
        if (address_bindings.size() >= kMaxAddressBindings) {
            address_bindings.erase(address_bindings.begin(),
                                   address_bindings.begin() + kMaxAddressBindings / 2);
        }
        address_bindings.push_back({
            .base = binding->baseAddress,
            .size = binding->size,
            .object = object,
            .object_type = object_type,
            .bound = binding->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT,
            .event = ++address_binding_sequence,
        });
    }
    return VK_FALSE;
}

// Prints the events whose range holds the address, newest first and at most twelve, then the
// closest range on either side, which helps when the address lies just outside an allocation.
void DescribeBoundAddress(u64 address) {
    constexpr int kMaxMatchLines = 12;
    // Held to the end, also while the memory hook runs, so that hook must not come back here or
    // cause a binding event on this thread: the mutex is not recursive.
    std::scoped_lock lock{address_bindings_mutex};
    int matches = 0;
    for (auto it = address_bindings.rbegin(); it != address_bindings.rend() && matches < kMaxMatchLines;
         ++it) {
        // Subtracting first avoids overflow in base + size. The end is exclusive: base 0x1000 with
        // size 0x100 matches 0x10FF but not 0x1100.
        if (address < it->base || address - it->base >= it->size) {
            continue;
        }
        std::fprintf(stderr, "GPU address %#llx: %s %s %#llx range %#llx+%#llx (event %llu of %llu)\n",
                     Ull(address), it->bound ? "bound to" : "UNBOUND from",
                     ObjectTypeName(it->object_type).c_str(), Ull(it->object), Ull(it->base),
                     Ull(it->size), Ull(it->event), Ull(address_binding_sequence));
        ++matches;
    }
    const AddressBinding* below = nullptr;
    const AddressBinding* above = nullptr;
    for (const AddressBinding& entry : address_bindings) {
        const u64 end = entry.base + entry.size;
        // Ranges that hold the address are neither below nor above. On a tie the strict comparison
        // keeps the older event.
        if (end <= address && (below == nullptr || end > below->base + below->size)) {
            below = &entry;
        }
        if (entry.base > address && (above == nullptr || entry.base < above->base)) {
            above = &entry;
        }
    }
    for (const AddressBinding* neighbour : {below, above}) {
        if (neighbour == nullptr) {
            continue;
        }
        if (neighbour->object_type == VK_OBJECT_TYPE_DEVICE_MEMORY &&
            g_describe_gpu_memory != nullptr) {
            g_describe_gpu_memory(neighbour->object, address - neighbour->base);
        }
        std::fprintf(stderr, "GPU address %#llx: nearest %s %s %#llx range %#llx+%#llx\n",
                     Ull(address), neighbour->bound ? "bound" : "unbound",
                     ObjectTypeName(neighbour->object_type).c_str(), Ull(neighbour->object),
                     Ull(neighbour->base), Ull(neighbour->size));
    }
    if (matches == 0) {
        std::fprintf(stderr, "GPU address %#llx: no recorded binding (%zu events)\n", Ull(address),
                     address_bindings.size());
    }
}

// The scheduler's checkpoints and breadcrumbs.

void Scheduler::Checkpoint(const char* operation, u64 first, u64 second) {
    const bool device_markers = instance.IsNvCheckpointsSupported();
    // With neither mechanism no number is taken, so the counter stands still.
    if (!device_markers && !HasBreadcrumbs()) {
        return;
    }
    const u64 sequence = TakeCheckpoint(operation, first, second);
    if (device_markers) {
        // The driver keeps only the address and hands it back after a loss; the ring is static, so
        // the pointer stays good.
        Record([marker = &CheckpointAt(sequence)](vk::CommandBuffer cmdbuf) {
            cmdbuf.setCheckpointNV(marker);
        });
    }
    if (HasBreadcrumbs()) {
        // Inside a pass the fill cannot be recorded; the pass end writes it.
        if (is_rendering) {
            // A breadcrumb of n says that every checkpoint before n has finished. Outside a pass
            // checkpoint 7 writes 7, covering 0 to 6. For checkpoints 7 and 8 inside a pass the
            // value left is 9, as both are done once the pass has ended; each one overwrites the
            // last.
            pending_breadcrumb = sequence + 1;
        } else {
            WriteBreadcrumb(sequence);
        }
    }
}

void Scheduler::WriteBreadcrumb(u64 value) {
    if (!HasBreadcrumbs()) {
        return;
    }
    // Registered at the first write, so a scheduler that never writes one takes none of the
    // limited slots.
    if (!breadcrumb_registered) {
        breadcrumb_registered = true;
        RegisterBreadcrumbScheduler(this);
    }
    Record([buffer = breadcrumb_buffer, word = static_cast<u32>(value)](vk::CommandBuffer cmdbuf) {
        // Makes the fill wait for all earlier commands. Without it the number could land while the
        // work it vouches for is still running.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &barrier,
        });
        cmdbuf.fillBuffer(buffer, 0, sizeof(u32), word);
    });
}

// Reads the word the GPU last filled, straight from mapped memory; 0 without a mapping.
u32 Scheduler::BreadcrumbWord() const {
    return breadcrumb_mapped != nullptr ? breadcrumb_mapped[0] : 0;
}

namespace {

// Looks twice through the types the buffer allows. The first pass wants host-visible, coherent
// memory that is not device-local; the second takes any host-visible, coherent type, such as one
// that is device-local as well. Other flags do not matter in either pass.
std::optional<u32> BreadcrumbMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                        u32 allowed) {
    using Flag = vk::MemoryPropertyFlagBits;
    // Coherent memory is required because the word is read without invalidating the mapped range.
    const vk::MemoryPropertyFlags wanted = Flag::eHostVisible | Flag::eHostCoherent;
    const vk::MemoryPropertyFlags considered = wanted | Flag::eDeviceLocal;
    for (const bool exact : {true, false}) {
        for (u32 index = 0; index < properties.memoryTypeCount; ++index) {
            const vk::MemoryPropertyFlags flags = properties.memoryTypes[index].propertyFlags;
            if ((allowed & (1u << index)) == 0) {
                continue;
            }
            if (exact ? (flags & considered) == wanted : (flags & wanted) == wanted) {
                return index;
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Builds a small mapped buffer for the GPU to write to. The members are set only after every step
// has worked; a failure is not fatal and leaves them untouched.
void Scheduler::CreateBreadcrumbs() {
    const vk::Device device = instance.GetDevice();
    const vk::BufferCreateInfo buffer_info{
        .size = 16,
        .usage = vk::BufferUsageFlagBits::eTransferDst,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    auto [buffer_result, buffer] = device.createBuffer(buffer_info);
    if (buffer_result != vk::Result::eSuccess) {
        return;
    }
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
    const std::optional<u32> type =
        BreadcrumbMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits);
    vk::DeviceMemory memory;
    void* mapped = nullptr;
    bool ready = false;
    if (type) {
        auto [allocate_result, allocated] = device.allocateMemory(vk::MemoryAllocateInfo{
            .allocationSize = requirements.size,
            .memoryTypeIndex = *type,
        });
        if (allocate_result == vk::Result::eSuccess) {
            memory = allocated;
            // Mapping comes last, so a failure in this chain leaves no mapping to undo.
            ready = device.bindBufferMemory(buffer, memory, 0) == vk::Result::eSuccess &&
                    device.mapMemory(memory, 0, VK_WHOLE_SIZE, {}, &mapped) ==
                        vk::Result::eSuccess;
        }
    }
    if (!ready) {
        // Null when no memory type fitted or the allocation failed.
        if (memory) {
            device.freeMemory(memory);
        }
        device.destroyBuffer(buffer);
        std::printf("GPU breadcrumbs: unavailable (no host-visible memory)\n");
        return;
    }
    SetObjectName(device, buffer, "GpuBreadcrumbs");
    breadcrumb_buffer = buffer;
    breadcrumb_memory = memory;
    breadcrumb_mapped = static_cast<volatile u32*>(mapped);
    // Zero reads as nothing finished, which is right if the device is lost before the first fill.
    for (u32 word = 0; word < 4; ++word) {
        breadcrumb_mapped[word] = 0;
    }
    std::printf("GPU breadcrumbs: on (a GPU barrier after every dispatch and render pass: slower; "
                "a lost device names the work that did not finish)\n");
    std::fflush(stdout);
}

void Scheduler::DestroyBreadcrumbs() {
    // Leaves the list before the buffer goes, so that a later report does not find this scheduler
    // there.
    if (breadcrumb_registered) {
        UnregisterBreadcrumbScheduler(this);
    }
    if (!HasBreadcrumbs()) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    // The GPU must be done with the buffer by now. Freeing the memory also ends its mapping.
    device.destroyBuffer(breadcrumb_buffer);
    device.freeMemory(breadcrumb_memory);
    breadcrumb_mapped = nullptr;
}

void Scheduler::ReportCheckpoints() const {
    // Reports once for each scheduler, however many callers notice the loss.
    if (checkpoints_reported.exchange(true)) {
        return;
    }
    DumpGpuCheckpoints(instance);
    if (!HasBreadcrumbs()) {
        return;
    }
    const u64 total = CheckpointCount();
    const u64 finished = FinishedCheckpointMark(BreadcrumbWord(), total);
    std::string out;
    ReportLine(out,
               "GPU breadcrumbs: every checkpoint before %llu finished, %llu recorded; the GPU "
               "stopped in one of these:\n",
               Ull(finished), Ull(total));
    // Lists at most 16 checkpoints, beginning with the first one not known to have finished. With
    // finished equal to total the list is empty.
    for (u64 i = finished; i < finished + 16 && i < total; ++i) {
        // The slot has been taken over by a later checkpoint. At a distance of exactly
        // kCheckpointRingSize the record is still the right one.
        if (total - i > kCheckpointRingSize) {
            continue;
        }
        const CheckpointRecord& record = CheckpointAt(i);
        ReportLine(out, "GPU breadcrumbs:   %llu %s shaders %08llx %08llx\n",
                   Ull(LoadRelaxed(record.sequence)), OperationName(record),
                   Ull(LoadRelaxed(record.first) & 0xFFFF'FFFF),
                   Ull(LoadRelaxed(record.second) & 0xFFFF'FFFF));
    }
    WriteReport(out);
}

} // namespace Vulkan
