#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

struct ImDrawData;

namespace Vulkan {
class Instance;
}

namespace QuarnGui {
struct Texture;
}

namespace QuarnOverlay {

// Records the GUI's draw data into a presented image's command buffer with
// dynamic rendering: one pipeline per colour format, one descriptor set per
// texture (from pools added as they fill), texture uploads recorded before the rendering. A frame's end sets
// an event; what a frame used (vertex and staging buffers, retired textures)
// is released once the events of that frame and every earlier one are set,
// and once the caller has handed back for recording a command buffer that
// held that frame or a later one: it has then waited for that submission, so
// the device's validation knows the frame's commands have completed too.
class Renderer {
public:
    explicit Renderer(const Vulkan::Instance& instance);
    ~Renderer();

    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Uploads the textures that want it, releases those that are retired,
    // then draws into the view (in colour-attachment layout).
    void Record(ImDrawData& draw_data, const std::vector<QuarnGui::Texture*>& textures,
                vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                vk::Format format);

    // Waits for the device and releases everything; the textures it uploaded
    // go back to wanting an upload, those waiting for release are destroyed.
    void Release(const std::vector<QuarnGui::Texture*>& textures);

    std::size_t PipelineCount() const {
        return pipelines.size();
    }
    std::size_t DescriptorPoolCount() const {
        return pools.size();
    }

private:
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = VK_NULL_HANDLE;
        void* mapped = nullptr;
        vk::DeviceSize size = 0;
    };
    struct GpuTexture {
        VkImage image = VK_NULL_HANDLE;
        VmaAllocation allocation = VK_NULL_HANDLE;
        vk::ImageView view;
        std::size_t set_pool = 0;
        vk::DescriptorSet set;
        u64 last_use = 0;
    };
    struct FrameSlot {
        vk::Event event;
        u64 serial = 0;
        bool pending = false;
        Buffer vertices;
        Buffer indices;
    };
    struct Retired {
        u64 serial = 0;
        std::unique_ptr<GpuTexture> texture{};
        QuarnGui::Texture* owner = nullptr;
        Buffer staging{};
    };

    void NoteCommandBuffer(vk::CommandBuffer cmd);
    u64 CompletedSerial();
    void ReleaseCompleted(u64 completed);
    void RetireTextures(const std::vector<QuarnGui::Texture*>& textures);
    void Upload(QuarnGui::Texture& texture, vk::CommandBuffer cmd);
    FrameSlot& TakeSlot();
    Buffer MakeBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage);
    void DestroyBuffer(Buffer& buffer);
    void Grow(Buffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage);
    void DestroyTexture(GpuTexture& texture);
    // A texture's descriptor set, and the index of the pool it came from.
    std::pair<std::size_t, vk::DescriptorSet> AllocateSet();
    vk::Pipeline PipelineFor(vk::Format format);

    vk::Device device;
    VmaAllocator allocator;
    vk::Queue queue;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    // Made as the textures need them, none at first. A pool is never asked
    // for more sets than it was made for, which a driver need not refuse.
    struct SetPool {
        vk::DescriptorPool pool;
        u32 sets = 0;
    };
    std::vector<SetPool> pools;
    vk::Sampler sampler;
    vk::ShaderModule vertex_shader;
    vk::ShaderModule fragment_shader;
    std::map<vk::Format, vk::Pipeline> pipelines;
    std::vector<std::unique_ptr<FrameSlot>> slots;
    std::vector<Retired> retired;
    u64 serial = 0;
    // The last frame recorded into each command buffer not yet handed back.
    std::map<VkCommandBuffer, u64> recorded_in;
    // Frames up to this one were in a command buffer that came back.
    u64 recycled = 0;
};

} // namespace QuarnOverlay
