#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace VulkanTest {

// Every Vulkan test runs under the validation layer, synchronisation
// validation included; each warning or error it reports fails the test that
// is running (or the suite, outside a test).
namespace Detail {

// The layer's warnings and errors not yet looked at. Never destroyed: the
// layer may report while static objects go at exit.
class ValidationMessages {
public:
    static ValidationMessages& Get() {
        static auto* const messages = new ValidationMessages;
        return *messages;
    }
    void Add(std::string message) {
        std::scoped_lock lock{mutex};
        messages.push_back(std::move(message));
    }
    std::vector<std::string> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(messages, {});
    }

private:
    std::mutex mutex;
    std::vector<std::string> messages;
};

inline void Observe(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                    VkDebugUtilsMessageTypeFlagsEXT,
                    const VkDebugUtilsMessengerCallbackDataEXT& data) {
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        return;
    }
    // The layer's own watchdog: when its tracking thread falls behind a
    // timeline wait that the driver already satisfied (a loaded machine,
    // host-signalled semaphores), it reports the timeout as its own fault.
    // It says nothing about the commands recorded.
    if (data.pMessageIdName != nullptr &&
        std::string_view{data.pMessageIdName} == "UNASSIGNED-VkSemaphore-state-timeout") {
        return;
    }
    std::string message = data.pMessageIdName != nullptr ? data.pMessageIdName : "<null>";
    message += ": ";
    message += data.pMessage != nullptr ? data.pMessage : "<null>";
    ValidationMessages::Get().Add(std::move(message));
}

inline void FailOnMessages() {
    const std::vector<std::string> messages = ValidationMessages::Get().Take();
    if (messages.empty()) {
        return;
    }
    std::string text;
    for (const std::string& message : messages) {
        text += "\n  " + message;
    }
    ADD_FAILURE() << messages.size() << " validation message(s):" << text;
}

class ValidationListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        FailOnMessages();
    }
    void OnTestSuiteEnd(const testing::TestSuite&) override {
        FailOnMessages();
    }
};

} // namespace Detail

// The layer's synchronisation validation, as this layer version takes it
// from the environment at each instance creation.
inline constexpr const char* kSyncValidationEnable =
    "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";

// Turns synchronisation validation on for the instances of this process
// (unless the environment already says otherwise) and starts failing tests on
// validation messages. Once per process; MakeInstance calls it, and a test
// that creates an instance itself calls it first and asks for validation.
inline void WatchValidation() {
    [[maybe_unused]] static const bool watching = [] {
        setenv("VK_LAYER_ENABLES", kSyncValidationEnable, 0);
        Vulkan::SetValidationObserver(Detail::Observe);
        testing::UnitTest::GetInstance()->listeners().Append(new Detail::ValidationListener);
        return true;
    }();
}

// The messages reported since the last look ("id: text"), taken out so that
// they fail nothing: for a test that provokes them on purpose.
inline std::vector<std::string> TakeValidationMessages() {
    return Detail::ValidationMessages::Get().Take();
}

// The lavapipe device of one test, with validation on.
inline std::unique_ptr<Vulkan::Instance> MakeInstance() {
    WatchValidation();
    return std::make_unique<Vulkan::Instance>(-1, true);
}

// A buffer for transfers; host-visible (the GPU writes, the test reads) unless
// other placement is asked for.
class HostBuffer {
public:
    HostBuffer(const Vulkan::Instance& instance_, VkDeviceSize size_,
               VmaMemoryUsage usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
               VmaAllocationCreateFlags flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)
        : allocator{instance_.GetAllocator()}, size{size_} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = size;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.flags = flags;
        allocation_info.usage = usage;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        if ((flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0) {
            mapped = static_cast<std::byte*>(info.pMappedData);
            std::memset(mapped, 0, size);
        }
    }
    ~HostBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    vk::Buffer Handle() const {
        return vk::Buffer{buffer};
    }
    VkDeviceSize Size() const {
        return size;
    }
    u8* Mapped() const {
        return reinterpret_cast<u8*>(mapped);
    }
    void Flush(VkDeviceSize offset, VkDeviceSize flush_size) const {
        vmaFlushAllocation(allocator, allocation, offset, flush_size);
    }
    template <typename T>
    std::span<T> As() const {
        return {reinterpret_cast<T*>(mapped), size / sizeof(T)};
    }

private:
    VmaAllocator allocator;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    std::byte* mapped = nullptr;
};

// A timeline semaphore the test signals from the host, to hold the GPU back.
class HostGate {
public:
    explicit HostGate(vk::Device device_) : device{device_} {
        vk::SemaphoreTypeCreateInfo type_info{.semaphoreType = vk::SemaphoreType::eTimeline};
        semaphore = device.createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type_info}).value;
    }
    ~HostGate() {
        device.destroySemaphore(semaphore);
    }
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

    vk::Semaphore Handle() const {
        return semaphore;
    }
    void Open(u64 value = 1) {
        ASSERT_EQ(device.signalSemaphore(vk::SemaphoreSignalInfo{.semaphore = semaphore,
                                                                 .value = value}),
                  vk::Result::eSuccess);
    }

private:
    vk::Device device;
    vk::Semaphore semaphore;
};

} // namespace VulkanTest
