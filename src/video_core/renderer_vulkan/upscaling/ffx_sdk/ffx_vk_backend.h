#pragma once

// The backend an effect context records with: the device's functions, image
// and pipeline creation, per-dispatch views and the barriers that take a
// caller's image from its state into a pass and back. It lives in the scratch
// memory of its interface.

#include <array>
#include <span>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk.h"

namespace FfxVk {

// The side of the passes' square workgroups.
inline constexpr u32 kGroupSize = 8;

struct DeviceFunctions {
    PFN_vkCreateImage vkCreateImage;
    PFN_vkDestroyImage vkDestroyImage;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements;
    PFN_vkAllocateMemory vkAllocateMemory;
    PFN_vkFreeMemory vkFreeMemory;
    PFN_vkBindImageMemory vkBindImageMemory;
    PFN_vkCreateImageView vkCreateImageView;
    PFN_vkDestroyImageView vkDestroyImageView;
    PFN_vkCreateShaderModule vkCreateShaderModule;
    PFN_vkDestroyShaderModule vkDestroyShaderModule;
    PFN_vkCreateDescriptorSetLayout vkCreateDescriptorSetLayout;
    PFN_vkDestroyDescriptorSetLayout vkDestroyDescriptorSetLayout;
    PFN_vkCreatePipelineLayout vkCreatePipelineLayout;
    PFN_vkDestroyPipelineLayout vkDestroyPipelineLayout;
    PFN_vkCreateComputePipelines vkCreateComputePipelines;
    PFN_vkDestroyPipeline vkDestroyPipeline;
    PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier;
    PFN_vkCmdBindPipeline vkCmdBindPipeline;
    PFN_vkCmdPushDescriptorSetKHR vkCmdPushDescriptorSetKHR;
    PFN_vkCmdPushConstants vkCmdPushConstants;
    PFN_vkCmdDispatch vkCmdDispatch;
    PFN_vkCmdClearColorImage vkCmdClearColorImage;
    PFN_vkCmdCopyImage vkCmdCopyImage;
};

// An image the backend owns, in GENERAL once its first pass has entered it.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 width = 0;
    u32 height = 0;
    bool entered = false;
};

struct Pipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// How a pass uses one caller image.
enum class Access { Read, Write, CopySource, CopyDestination };

// The caller images of one pass, each once (an image used both ways is
// written).
struct PassImages {
    std::vector<const FfxResource*> resources;
    std::vector<Access> accesses;

    void Add(const FfxResource& resource, Access access) {
        for (std::size_t i = 0; i < resources.size(); ++i) {
            if (resources[i]->resource == resource.resource) {
                if (access == Access::Write) {
                    accesses[i] = access;
                }
                return;
            }
        }
        resources.push_back(&resource);
        accesses.push_back(access);
    }
};

class Backend {
public:
    explicit Backend(const VkDeviceContext& context);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // False when the device lacks a function the passes record with.
    bool Loaded() const {
        return loaded;
    }

    FfxErrorCode CreateImage(VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                             Image& out);
    void DestroyImage(Image& image);
    VkDeviceSize OwnedBytes() const {
        return owned_bytes;
    }

    // A compute pipeline with one push-descriptor set of the given bindings
    // and push constants of the given size.
    FfxErrorCode CreatePipeline(std::span<const u32> code,
                                std::span<const VkDescriptorType> bindings, u32 push_size,
                                Pipeline& out);
    void DestroyPipeline(Pipeline& pipeline);

    // Starts a dispatch: the views of the dispatch that used the same slot of
    // the ring (frames in flight) are released.
    void BeginDispatch();
    // A 2D colour view of a caller's resource or an owned image, valid until
    // the ring comes back to this dispatch.
    VkImageView View(VkImage image, VkFormat format);

    // Barriers into and out of a pass for the caller's resources: from the
    // state the caller gave to what the pass needs, and back.
    void EnterResources(VkCommandBuffer cmd, const PassImages& images);
    void LeaveResources(VkCommandBuffer cmd, const PassImages& images);
    // An owned image into GENERAL for compute use after earlier compute or
    // transfer work on it (from UNDEFINED the first time).
    void EnterOwned(VkCommandBuffer cmd, Image& image);

    void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags src_stage,
                      VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                      VkAccessFlags dst_access, VkImageLayout from, VkImageLayout to);

    void PushImages(VkCommandBuffer cmd, const Pipeline& pipeline,
                    std::span<const VkDescriptorType> bindings,
                    std::span<const VkImageView> views);

    const DeviceFunctions& Fn() const {
        return fn;
    }
    VkDevice Device() const {
        return device;
    }

private:
    static constexpr std::size_t kViewRing = 4;

    VkDevice device;
    VkPhysicalDevice physical_device;
    DeviceFunctions fn{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    bool loaded = false;
    VkDeviceSize owned_bytes = 0;
    std::array<std::vector<VkImageView>, kViewRing> views;
    std::size_t view_slot = 0;
};

// The backend of an interface whose backend context has been created, else null.
Backend* BackendOf(const FfxInterface& backend_interface);

VkFormat ToVkFormat(FfxUInt32 surface_format);

// The layout an image is in for a resource state.
VkImageLayout LayoutOfState(FfxUInt32 state);

} // namespace FfxVk
