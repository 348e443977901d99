// Recording one FSR 4 frame (sixteen jobs through the backend: descriptor sets
// from the frame slot's pool, barriers, constants) against recording sixteen
// dispatches with push descriptors on the same device.

#include <memory>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "fsr4_test_device.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_context.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using namespace Fsr4;

// Both benchmarks record command buffers that are never submitted, so they measure the CPU cost of
// recording and not GPU work. Fsr4Frame creates the backend context, which fills an interface
// table, then the model context through that table; each iteration begins a frame, declares the
// caller's images, dispatches and retires the frame. PushDescriptorDispatches records its own loop
// directly against the Vulkan API. Both use one shared instance and a Recorder, and both count
// sixteen items per iteration, which lets main compare them as a ratio.
constexpr std::uint32_t kSize = 64;

// The instance is built on the first call and lives until the program exits, so both benchmarks
// run on the same device and the locals that hold its handles are gone before it is.
Vulkan::Instance& SharedInstance() {
    static const auto instance = std::make_unique<Vulkan::Instance>(-1, false);
    return *instance;
}

// One command buffer, recorded and reset again for each iteration.
class Recorder {
public:
    Recorder() : device{SharedInstance().GetDevice()} {
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // End() resets the command buffer on its own, which Vulkan permits only for pools created
        // with this flag.
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = SharedInstance().GetQueueFamilyIndex();
        Api().vkCreateCommandPool(device, &pool_info, nullptr, &pool);
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        Api().vkAllocateCommandBuffers(device, &allocate, &commands);
    }
    // Destroying the pool also frees the command buffer allocated from it, so that needs no call
    // of its own.
    ~Recorder() {
        Api().vkDestroyCommandPool(device, pool, nullptr);
    }
    // The buffer must be in the initial state here: it is so after allocation, and again after
    // each End(). Calls therefore have to alternate strictly.
    VkCommandBuffer Begin() {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        Api().vkBeginCommandBuffer(commands, &begin);
        return commands;
    }
    // Closes the recording and discards it at once. With flags 0 the buffer may keep its memory,
    // so later iterations can reuse it; the reset is part of the timed work in both benchmarks.
    void End() {
        Api().vkEndCommandBuffer(commands);
        Api().vkResetCommandBuffer(commands, 0);
    }

private:
    VkDevice device;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
};

// An image of the caller's, with its view; never written here.
struct CallerImage {
    // Creates a single-mip 64x64 image and a colour view of it. Fields left at zero mean optimal
    // tiling and an undefined initial layout; no transition is recorded here.
    CallerImage(VkFormat format) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {kSize, kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Both usages are set because Registered() declares the image as sampled and storage,
        // whichever role the dispatch gives it.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        vmaCreateImage(SharedInstance().GetAllocator(), &info, &allocation_info, &image,
                       &allocation, nullptr);
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Api().vkCreateImageView(SharedInstance().GetDevice(), &view_info, nullptr, &view);
    }
    // The view refers to the image, so it goes first. The struct owns both handles, and a copy
    // would destroy them a second time: pass it by pointer or reference.
    ~CallerImage() {
        Api().vkDestroyImageView(SharedInstance().GetDevice(), view, nullptr);
        vmaDestroyImage(SharedInstance().GetAllocator(), image, allocation);
    }
    // The record starts with its own size. The same layout, stage and access are given twice, so
    // the image is described as general and read by compute shaders in both places.
    ExternalImageState State() const {
        return {sizeof(ExternalImageState), 0, image, view, VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT};
    }
    // The handle is the same view that State() passes, widened to 64 bits, so the two records
    // refer to one image. The format argument is not a VkFormat: the R32_SFLOAT depth image, for
    // instance, is registered as 28.
    Registration Registered(std::uint32_t format) const {
        Registration registration{};
        registration.handle = reinterpret_cast<std::uint64_t>(view);
        registration.type = 2;
        registration.format = format;
        registration.width = kSize;
        registration.height = kSize;
        registration.state = kStateSampled | kStateStorage;
        return registration;
    }

    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};

// All creation happens before the timed loop, so an iteration holds only the per-frame calls. The
// order matters: shaders and weights feed the backend, the backend fills the table, and the model
// context is created while that table is set.
void Fsr4Frame(benchmark::State& state) {
    const DeviceCaps full = FullDeviceCaps();
    SetDeviceCapabilities(&full);
    const Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    // Storage for the backend context comes from the caller. It is a local of this function, so it
    // outlasts the context destroyed at the end.
    const auto memory = std::make_unique<std::byte[]>(kContextMemorySize);
    InterfaceTable table{};
    CreateDescription description{};
    description.device = SharedInstance().GetDevice();
    description.physical_device = SharedInstance().GetPhysicalDevice();
    for (std::uint32_t pass = 0; pass < kPassCount; ++pass) {
        description.shaders[pass] = {assets.passes[pass].data(),
                                     assets.passes[pass].size_bytes(), nullptr};
    }
    description.initializer = assets.initializer.data();
    // The size is in bytes while the container counts four-byte elements, hence the factor; the
    // same holds for the pre-weights.
    description.initializer_size = assets.initializer.size() * 4;
    description.pre_weights = assets.pre_weights.data();
    description.pre_weights_size = assets.pre_weights.size() * 4;
    description.memory = memory.get();
    description.memory_size = kContextMemorySize;
    if (ffxFsr4VkCreateContext(&description, &table) != VK_SUCCESS) {
        state.SkipWithError("backend creation failed");
        return;
    }
    // The interface is set only around model creation. It is cleared before the result is checked,
    // so neither outcome leaves a pointer to this local table behind.
    ffxFsr4V07SetBackendInterface(&table);
    const ContextDescription context_description{{kCreateRecordType, nullptr}, 0x21, kSize,
                                                 kSize, kSize, kSize};
    ModelContext* model = nullptr;
    const std::uint32_t created = ffxFsr4V07CreateContext(&model, &context_description.header);
    ffxFsr4V07SetBackendInterface(nullptr);
    // No model exists on this path, but the backend context does and has to be destroyed by hand.
    if (created != kModelOk) {
        ffxFsr4VkDestroyContext(table.context);
        state.SkipWithError("model context creation failed");
        return;
    }
    // The four images are locals, so their views and memory are released only after the explicit
    // context teardown below.
    const CallerImage colour{VK_FORMAT_R16G16B16A16_SFLOAT};
    const CallerImage depth{VK_FORMAT_R32_SFLOAT};
    const CallerImage motion{VK_FORMAT_R16G16_SFLOAT};
    const CallerImage output{VK_FORMAT_R16G16B16A16_SFLOAT};
    Recorder recorder;
    std::uint64_t frame = 0;
    for (auto _ : state) {
        // Numbering starts at 1, and the same number must be given to the begin and the retire
        // call of an iteration.
        ++frame;
        const VkCommandBuffer commands = recorder.Begin();
        ffxFsr4VkBeginFrame(&table, frame);
        // The states are declared again for every frame, ahead of the dispatch that uses these
        // views.
        for (const CallerImage* image : {&colour, &depth, &motion, &output}) {
            const ExternalImageState image_state = image->State();
            ffxFsr4VkSetExternalImageState(&table, &image_state);
        }
        DispatchDescription dispatch{};
        dispatch.header.type = kDispatchRecordType;
        dispatch.command_buffer = commands;
        dispatch.colour = colour.Registered(4);
        dispatch.depth = depth.Registered(28);
        dispatch.motion = motion.Registered(18);
        dispatch.output = output.Registered(4);
        dispatch.render_size[0] = dispatch.render_size[1] = kSize;
        // Sharpening and auto exposure are both on, so the frame records the full sixteen jobs
        // that the item count assumes.
        dispatch.sharpen = 1;
        dispatch.auto_exposure = 1;
        // Leaving the loop instead of returning lets the teardown below run after a failed
        // dispatch too.
        if (ffxFsr4V07Dispatch(&model, &dispatch.header) != kModelOk) {
            state.SkipWithError("dispatch failed");
            break;
        }
        recorder.End();
        // Nothing was submitted: the frame is complete at once.
        ffxFsr4VkRetireFrame(&table, frame);
    }
    // Items are jobs, not frames: 100 iterations report 1600 items. The factor has to follow the
    // number of jobs in a frame.
    state.SetItemsProcessed(state.iterations() * 16);
    // The model was created through the backend's interface, so it is destroyed before the backend
    // context.
    ffxFsr4V07DestroyContext(&model);
    ffxFsr4VkDestroyContext(table.context);
    SetDeviceCapabilities(nullptr);
}
BENCHMARK(Fsr4Frame);

// The baseline: one pipeline of four storage buffers, pushed sixteen times.
void PushDescriptorDispatches(benchmark::State& state) {
    const VkDevice device = SharedInstance().GetDevice();
    const Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    VkDescriptorSetLayoutBinding bindings[4]{};
    for (std::uint32_t binding = 0; binding < 4; ++binding) {
        bindings[binding] = {binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                             VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With this flag, descriptors are written straight into the command buffer, so this benchmark
    // needs neither a descriptor pool nor allocated sets.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 4;
    set_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    Api().vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Api().vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The shader is the test asset for pass 1, and the four bindings declared above must cover
    // what it uses.
    module_info.codeSize = assets.passes[1].size_bytes();
    module_info.pCode = assets.passes[1].data();
    VkShaderModule module = VK_NULL_HANDLE;
    Api().vkCreateShaderModule(device, &module_info, nullptr, &module);
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Api().vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    // A finished pipeline no longer needs its shader module.
    Api().vkDestroyShaderModule(device, module, nullptr);

    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = 64 * 1024;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    vmaCreateBuffer(SharedInstance().GetAllocator(), &buffer_info, &allocation_info, &buffer,
                    &allocation, nullptr);

    Recorder recorder;
    // All four bindings see the whole of one buffer. Its contents don't matter, since no dispatch
    // is ever executed.
    const VkDescriptorBufferInfo buffer_infos[4] = {
        {buffer, 0, VK_WHOLE_SIZE}, {buffer, 0, VK_WHOLE_SIZE}, {buffer, 0, VK_WHOLE_SIZE},
        {buffer, 0, VK_WHOLE_SIZE}};
    // dstSet stays null because pushed writes ignore it. The writes point into buffer_infos, which
    // must stay alive through the loop.
    VkWriteDescriptorSet writes[4]{};
    for (std::uint32_t binding = 0; binding < 4; ++binding) {
        writes[binding].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[binding].dstBinding = binding;
        writes[binding].descriptorCount = 1;
        writes[binding].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[binding].pBufferInfo = &buffer_infos[binding];
    }
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    for (auto _ : state) {
        const VkCommandBuffer commands = recorder.Begin();
        for (int dispatch = 0; dispatch < 16; ++dispatch) {
            // The pipeline is bound again each time although it never changes, so every item
            // consists of a bind, a push, a dispatch and a barrier.
            Api().vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            Api().vkCmdPushDescriptorSetKHR(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                            4, writes);
            Api().vkCmdDispatch(commands, 1, 1, 1);
            Api().vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                                       nullptr, 0, nullptr);
        }
        recorder.End();
    }
    state.SetItemsProcessed(state.iterations() * 16);
    // Nothing was submitted, so the GPU holds no reference to these objects and no idle wait is
    // needed.
    vmaDestroyBuffer(SharedInstance().GetAllocator(), buffer, allocation);
    Api().vkDestroyPipeline(device, pipeline, nullptr);
    Api().vkDestroyPipelineLayout(device, layout, nullptr);
    Api().vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}
BENCHMARK(PushDescriptorDispatches);

} // namespace

int main(int argc, char** argv) {
    // The last two strings must equal the names registered by BENCHMARK, which are the function
    // names; renaming a function means changing them here.
    BenchmarkRatio::RatioReporter reporter{"Push-descriptor dispatches vs one FSR 4 frame",
                                           "PushDescriptorDispatches", "Fsr4Frame"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
