#pragma once

// What the FSR 4 tests and the benchmark share: the lavapipe device with one
// command buffer, images the test owns, the test passes and blobs, and the
// backend and model context made from them.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_model.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
class Instance;
}

namespace Fsr4Test {

// Words of the test blobs: the initializer holds its word index, the
// pre-pass weights 0x1000 plus theirs.
std::uint32_t InitializerWord(std::uint32_t index);
std::uint32_t WeightsWord(std::uint32_t index);

// The sixteen test passes, the two blobs, in the shape the upscaler reads
// them from its asset folder.
struct Assets {
    std::array<std::span<const std::uint32_t>, Fsr4::kPassCount> passes;
    std::vector<std::uint32_t> initializer;
    std::vector<std::uint32_t> pre_weights;
};
Assets TestAssets();

class Device {
public:
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const Vulkan::Instance& Instance() const {
        return *instance;
    }
    VkDevice Handle() const;
    VkPhysicalDevice Physical() const;
    VkCommandBuffer Commands() const {
        return command_buffer;
    }
    void Begin();
    // Ends, submits and waits for the command buffer.
    void SubmitAndWait();

private:
    std::unique_ptr<Vulkan::Instance> instance;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
};

// An image of the test's own, in GENERAL once Prepare has run.
class Image {
public:
    Image(const Device& device, VkFormat format, std::uint32_t width, std::uint32_t height);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    VkImage Handle() const {
        return image;
    }
    VkImageView View() const {
        return view;
    }
    // Records the move to GENERAL and a clear to `colour`, made visible to
    // compute reads.
    void Prepare(VkCommandBuffer command_buffer, const float colour[4]) const;
    // Records a copy into `buffer` after compute writes.
    void CopyOut(VkCommandBuffer command_buffer, VkBuffer buffer) const;
    Fsr4::Registration Registration(std::uint32_t format_code, std::uint32_t state) const;
    Fsr4::ExternalImageState State(VkAccessFlags access) const;

private:
    VmaAllocator allocator;
    VkDevice device;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    std::uint32_t width;
    std::uint32_t height;
};

// Records a copy of a GENERAL image into `buffer` after compute writes, and
// orders later compute writes after the copy.
void CopyImageOut(VkCommandBuffer command_buffer, VkImage image, std::uint32_t width,
                  std::uint32_t height, VkBuffer buffer);

// A backend context in a block of its own, made from the test passes.
class Backend {
public:
    explicit Backend(const Device& device, const Assets& assets = TestAssets());
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    VkResult Result() const {
        return result;
    }
    Fsr4::InterfaceTable& Table() {
        return table;
    }
    Fsr4::ModelContextHead* Head() {
        return reinterpret_cast<Fsr4::ModelContextHead*>(&table);
    }

private:
    std::unique_ptr<std::byte[]> memory;
    Fsr4::InterfaceTable table{};
    VkResult result;
};

Fsr4::CreateDescription Description(const Device& device, const Assets& assets, void* memory,
                                    std::uint64_t memory_size);

} // namespace Fsr4Test
