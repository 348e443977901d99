/*
 * Records an upscale from a smaller render to the output size as a chain of compute passes in the
 * caller's command buffer. The first frame, and any later one that changes the output size, size
 * tier or model, rebuilds all GPU objects from the SPIR-V and weight files of one variant folder.
 * A frame then takes one of a ring of slots, writes its constants there, and dispatches the passes
 * in kPasses order with a barrier after each. Shader bindings are matched to images and buffers by
 * name, checked at load and looked up again while recording. History, recurrent state and the
 * previous exposure carry over between frames, so frames must be recorded in display order.
 */
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spirv-tools/libspirv.hpp>


namespace Fsr411 {

namespace {

// Frames take the slots in turn, and nothing here waits before a slot is written again. The GPU
// must therefore have finished a frame by the time the eighth one after it is recorded.
constexpr u32 kFrameSlots = 8;
// One start stamp plus one stamp per pass, so a slot has room for at most 29 passes.
constexpr u32 kQueriesPerSlot = 30;
constexpr u32 kProfileFrames = 300;
// Bytes of the block that WriteConstants fills: 26 words of 4 bytes. The word list there must keep
// exactly this length.
constexpr u32 kMlsrConstantsSize = 104;
constexpr u32 kSmallConstantsSize = 32;
// Room for 32 records of 16 bytes. Create writes one record per entry of kShift, so kShift must
// not grow past that.
constexpr u32 kTensorSizesSize = 512;
// The range the shaders see: the first 17 records of the buffer.
constexpr u32 kTensorSizesBound = 272;

// Indexes Impl::images. kImageCount must stay last because it sizes that array, the table in
// MakeResources and the barriers in Upload.
enum ImageIndex : u32 {
    kRecurrent,
    kHistory,
    kReprojected,
    kMlsrOutput,
    kExposure,
    kUnitExposure,
    kSpdAtomic,
    kAutoexpMip5,
    kImageCount,
};

// Indexes Impl::buffers. kBufferCount must stay last because it sizes the array.
enum BufferIndex : u32 {
    kScratch,
    kInitializer,
    kInitializerStaging,
    kConstants,
    kTensorSizes,
    kBufferCount,
};

// Where a binding's resource comes from.
enum class Resource : u8 {
    InputColor,
    Depth,
    Velocity,
    History,
    Reprojected,
    Recurrent,
    AutoExposureRead,
    AutoExposureWrite,
    SpdAtomic,
    AutoexpMip5,
    MlsrOutput,
    RcasInput,
    RcasOutput,
    Scratch,
    Initializer,
    MlsrConstants,
    SpdConstants,
    RcasConstants,
    TensorSizes,
};

// The kind of descriptor a resource can be bound as. LoadPass compares it with the type the shader
// declares, so a name bound as the wrong kind is refused before a pipeline exists.
enum class Class : u8 { Image, StorageBuffer, UniformBuffer };

// Ties a variable name in a shader to the resource bound there. The names are views of string
// literals, so they stay valid for the whole run.
struct NamedResource {
    std::string_view name;
    Resource resource;
    Class type_class;
};

// The read and the write name of a resource, such as r_history_color and rw_history_color, lead to
// the same image. One pass can thus read what another wrote, and the images stay in the general
// layout, which allows both uses. A new shader binding needs a row here and a case in
// RecordPasses.
constexpr std::array kResources = {
    NamedResource{"r_input_color", Resource::InputColor, Class::Image},
    NamedResource{"r_depth", Resource::Depth, Class::Image},
    NamedResource{"r_velocity", Resource::Velocity, Class::Image},
    NamedResource{"r_history_color", Resource::History, Class::Image},
    NamedResource{"rw_history_color", Resource::History, Class::Image},
    NamedResource{"r_reprojected_color", Resource::Reprojected, Class::Image},
    NamedResource{"rw_reprojected_color", Resource::Reprojected, Class::Image},
    NamedResource{"r_recurrent_0", Resource::Recurrent, Class::Image},
    NamedResource{"rw_recurrent_0", Resource::Recurrent, Class::Image},
    NamedResource{"r_auto_exposure_texture", Resource::AutoExposureRead, Class::Image},
    NamedResource{"rw_auto_exposure_texture", Resource::AutoExposureWrite, Class::Image},
    NamedResource{"rw_spd_global_atomic", Resource::SpdAtomic, Class::Image},
    NamedResource{"rw_autoexp_mip_5", Resource::AutoexpMip5, Class::Image},
    NamedResource{"rw_mlsr_output_color", Resource::MlsrOutput, Class::Image},
    NamedResource{"r_rcas_input", Resource::RcasInput, Class::Image},
    NamedResource{"rw_rcas_output", Resource::RcasOutput, Class::Image},
    NamedResource{"ScratchBuffer", Resource::Scratch, Class::StorageBuffer},
    NamedResource{"InitializerBuffer", Resource::Initializer, Class::StorageBuffer},
    NamedResource{"MLSR_Optimized_Constants", Resource::MlsrConstants, Class::UniformBuffer},
    NamedResource{"AutoExposureSPDConstants", Resource::SpdConstants, Class::UniformBuffer},
    NamedResource{"cbRCAS", Resource::RcasConstants, Class::UniformBuffer},
    NamedResource{"CsTensorSizes", Resource::TensorSizes, Class::UniformBuffer},
};

// Searches for an exact match and returns null for an unknown name. The result points into the
// constant table, so it can be kept and must not be freed.
const NamedResource* FindResource(std::string_view name) {
    const auto it = std::ranges::find(kResources, name, &NamedResource::name);
    return it == kResources.end() ? nullptr : &*it;
}

// Sampled and storage images both count as images, since each image is created with both usages.
// Samplers match no class, so callers must skip them first.
bool ClassAccepts(Class type_class, u32 descriptor_type) {
    switch (type_class) {
    case Class::Image:
        return descriptor_type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
               descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case Class::StorageBuffer:
        return descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case Class::UniformBuffer:
        return descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    return false;
}

// Rounds up, so a partly filled group is still dispatched: CeilDiv(1080, 64) is 1143 / 64 = 17.
// The divisor must not be 0, and value + divisor - 1 must fit in 32 bits.
u32 CeilDiv(u32 value, u32 divisor) {
    return (value + divisor - 1) / divisor;
}

// Rounds up to a multiple of 8: 1080 stays 1080, and 1081 becomes 1088. Dispatch sizes and tensor
// sizes both start from this padded size, so the two must keep using the same rounding.
u32 Align8(u32 value) {
    return (value + 7) & ~7u;
}

// The number in a pass name ("pass12_post" -> 12), read from the fifth
// character on.
u32 PassNumber(std::string_view name) {
    // Stays 0 when no digit follows. The name must have at least four characters, or the start
    // pointer would lie past its end; DispatchSize handles the short name "spd" before it calls
    // this.
    u32 number = 0;
    std::from_chars(name.data() + 4, name.data() + name.size(), number);
    return number;
}

// Half-precision bits of a normal float, rounded to nearest even.
u16 HalfBits(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000;
    // Moves the exponent from the float bias of 127 to the half bias of 15. For 0.25 the stored
    // exponent is 125, which gives 13, and the result is 13 << 10 = 0x3400.
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xff) - 127 + 15;
    u32 mantissa = bits & 0x7fffff;
    // Values below the smallest normal half, 2^-14, become a zero that keeps its sign; no
    // subnormal halves are made.
    if (exponent <= 0) {
        return static_cast<u16>(sign);
    }
    // Too large for a half, so the result is infinity with the sign kept.
    if (exponent >= 31) {
        return static_cast<u16>(sign | 0x7c00);
    }
    u32 half = (static_cast<u32>(exponent) << 10) | (mantissa >> 13);
    // The 13 bits that the shift dropped. 0x1000 is exactly half a step, so a tie rounds up only
    // when the kept value is odd.
    const u32 rest = mantissa & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1) != 0)) {
        ++half; // a carry into the exponent is the correct rounding
    }
    return static_cast<u16>(sign | half);
}

} // namespace

// Holds the state behind Upscaler. The Vulkan handles made by Create live in passes, sampler,
// images and buffers, and each is stored as soon as it exists, so Destroy can free a setup that
// stopped halfway. The device is the caller's and must outlive this object.
struct Upscaler::Impl {
    // One compute shader with its pipeline. The bindings come from reflection and serve twice: to
    // build the set layout and to write the descriptors of each frame.
    struct Pass {
        std::string entry_point = "main";
        std::array<u32, 3> workgroup_size{1, 1, 1};
        std::vector<Binding> bindings;
        vk::DescriptorSetLayout set_layout;
        vk::PipelineLayout pipeline_layout;
        vk::Pipeline pipeline;
    };
    struct Img {
        vk::Image image;
        vk::ImageView view;
        vk::DeviceMemory memory;
    };
    struct Buf {
        vk::Buffer buffer;
        vk::DeviceMemory memory;
        vk::DeviceSize size = 0;
        // Set for host-visible buffers and null for device-local ones. The mapping lasts until the
        // memory is freed.
        u8* mapped = nullptr;
    };

    vk::PhysicalDevice physical_device;
    vk::Device device;
    std::string folder;
    std::string error;
    bool fatal = false;
    TickWait wait_tick;
    // The newest tick a recorded frame named; 0 when unknown.
    u64 last_tick = 0;
    // Set when a frame came with tick 0. Its end cannot be awaited by tick, so the next wait has
    // to idle the device.
    bool recorded_unknown_tick = false;

    vk::PhysicalDeviceMemoryProperties memory_properties;
    // Distance between constant blocks. At least 256, so the largest block of 104 bytes fits, and
    // raised to the device's uniform offset alignment when that is larger.
    vk::DeviceSize alignment = 256;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set = nullptr;

    std::string variant;
    u32 width = 0;
    u32 height = 0;
    // True only while the whole set of resources exists; Record rebuilds when it is false.
    bool created = false;
    // Says that the clears and the weight copy have been recorded for the present resources. Each
    // rebuild resets it.
    bool uploaded = false;

    std::array<Pass, kPasses.size()> passes;
    vk::Sampler sampler;
    std::array<Img, kImageCount> images;
    std::array<Buf, kBufferCount> buffers;
    std::vector<u8> initializer;

    u64 frame_counter = 0;
    // Exposure of the frame before, or 0 for the first frame after a rebuild.
    float previous_exposure = 0.0f;

    // Null unless profiling was asked for; every profiling step tests it.
    vk::QueryPool query_pool;
    float timestamp_period = 1.0f;
    // Number of passes stamped in each slot, without the start stamp. 0 means the slot has nothing
    // to read back.
    std::array<u32, kFrameSlots> slot_timestamps{};
    // Maps the nth stamp of a slot to its pass index. Skipped passes leave no stamp, so the two
    // numbers can differ.
    std::array<std::array<u8, kPasses.size()>, kFrameSlots> slot_passes{};
    std::array<double, kPasses.size()> pass_ms{};
    u32 profiled_frames = 0;

    Impl(vk::PhysicalDevice physical_device_, vk::Device device_, std::string folder_,
         TickWait wait_tick_);
    ~Impl();

    // Returns false so that callers can fail in one statement. The text outlives a following
    // Destroy, which does not touch it.
    bool Fail(std::string text, bool is_fatal) {
        error = std::move(text);
        fatal = is_fatal;
        return false;
    }
    bool Create(const std::string& new_variant, u32 w, u32 h, bool large);
    bool LoadPass(std::size_t index);
    bool MakePipeline(std::size_t index, const std::string& path, std::span<const u32> words);
    bool MakeResources(bool large);
    bool MakeImage(Img& img, vk::Format format, u32 w, u32 h);
    bool MakeBuffer(Buf& buf, vk::DeviceSize size, vk::BufferUsageFlags usage, bool host_visible);
    std::optional<u32> MemoryType(u32 allowed, vk::MemoryPropertyFlags flags) const;
    void Upload(vk::CommandBuffer cmd);
    void WaitForFramesInFlight(u64 current_tick);
    void WriteConstants(const Frame& frame, u32 slot, float exposure);
    bool RecordPasses(const Frame& frame, u32 slot);
    std::array<u32, 2> DispatchSize(std::size_t index, const Frame& frame) const;
    void CollectProfile(u32 slot);
    void Destroy();
    bool Record(const Frame& frame);
};

Upscaler::Impl::Impl(vk::PhysicalDevice physical_device_, vk::Device device_, std::string folder_,
                     TickWait wait_tick_)
    : physical_device{physical_device_}, device{device_}, folder{std::move(folder_)},
      wait_tick{std::move(wait_tick_)} {
    memory_properties = physical_device.getMemoryProperties();
    const vk::PhysicalDeviceProperties properties = physical_device.getProperties();
    alignment = std::max<vk::DeviceSize>(256, properties.limits.minUniformBufferOffsetAlignment);
    timestamp_period = properties.limits.timestampPeriod;
    // Null when the extension is not enabled on the device. Create tests this, so no pass is
    // recorded without it.
    push_descriptor_set = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        device.getProcAddr("vkCmdPushDescriptorSetKHR"));
    // Read once, at construction; a value that starts with '1' turns profiling on. If the pool
    // cannot be made, upscaling goes on without timings.
    const char* profile = std::getenv("QUARN_FSR4_PROFILE");
    if (profile != nullptr && profile[0] == '1') {
        const auto [result, pool] = device.createQueryPool(vk::QueryPoolCreateInfo{
            .queryType = vk::QueryType::eTimestamp,
            .queryCount = kFrameSlots * kQueriesPerSlot,
        });
        if (result == vk::Result::eSuccess) {
            query_pool = pool;
        }
    }
}

Upscaler::Impl::~Impl() {
    // Without a finished setup no frame can be using the resources, because Record waits before it
    // replaces a setup in use.
    if (created) {
        WaitForFramesInFlight(0);
    }
    Destroy();
    if (query_pool) {
        device.destroyQueryPool(query_pool);
    }
}

// Earlier frames may still read the resources about to go: wait for the
// newest tick they named, or for the device when a frame named none.
void Upscaler::Impl::WaitForFramesInFlight(u64 current_tick) {
    // A tick wait needs a wait function, a tick from every frame since the last wait, and a newest
    // tick older than the one now being recorded: with 41 recorded and 42 current, it waits for
    // 41. A current tick of 0 skips that comparison. If last_tick is 0 here, no frame was recorded
    // and there is nothing to wait for.
    if (wait_tick && !recorded_unknown_tick && (current_tick == 0 || last_tick < current_tick)) {
        if (last_tick != 0) {
            wait_tick(last_tick);
        }
    } else {
        static_cast<void>(device.waitIdle());
    }
    last_tick = 0;
    recorded_unknown_tick = false;
}

// Returns the lowest type that the resource allows and that has all the wanted flags; extra flags
// are no obstacle. With allowed = 0b110, type 0 is passed over even if its flags fit.
std::optional<u32> Upscaler::Impl::MemoryType(u32 allowed, vk::MemoryPropertyFlags flags) const {
    for (u32 type = 0; type < memory_properties.memoryTypeCount; ++type) {
        if ((allowed & (1u << type)) != 0 &&
            (memory_properties.memoryTypes[type].propertyFlags & flags) == flags) {
            return type;
        }
    }
    return std::nullopt;
}

// Makes one single-mip image with its own memory and view. On failure it returns with whatever was
// made already stored in img, and the caller must go on to Destroy.
bool Upscaler::Impl::MakeImage(Img& img, vk::Format format, u32 w, u32 h) {
    const auto [result, image] = device.createImage(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {w, h, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    if (result != vk::Result::eSuccess) {
        return Fail("image creation failed", true);
    }
    img.image = image;
    const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(image);
    const std::optional<u32> type =
        MemoryType(requirements.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal);
    if (!type) {
        return Fail("no memory type", true);
    }
    const auto [alloc_result, memory] = device.allocateMemory({
        .allocationSize = requirements.size,
        .memoryTypeIndex = *type,
    });
    if (alloc_result != vk::Result::eSuccess) {
        return Fail("out of memory", true);
    }
    img.memory = memory;
    if (device.bindImageMemory(image, memory, 0) != vk::Result::eSuccess) {
        return Fail("memory bind failed", true);
    }
    const auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    if (view_result != vk::Result::eSuccess) {
        return Fail("image view creation failed", true);
    }
    img.view = view;
    return true;
}

// Makes a buffer with its own memory and, if host_visible, maps it for good. Like MakeImage, it
// leaves partial results in buf for Destroy.
bool Upscaler::Impl::MakeBuffer(Buf& buf, vk::DeviceSize size, vk::BufferUsageFlags usage,
                                bool host_visible) {
    const auto [result, buffer] = device.createBuffer(vk::BufferCreateInfo{
        .size = size,
        .usage = usage,
        .sharingMode = vk::SharingMode::eExclusive,
    });
    if (result != vk::Result::eSuccess) {
        return Fail("buffer creation failed", true);
    }
    buf.buffer = buffer;
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
    const vk::MemoryPropertyFlags flags =
        host_visible
            ? vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent
            : vk::MemoryPropertyFlagBits::eDeviceLocal;
    const std::optional<u32> type = MemoryType(requirements.memoryTypeBits, flags);
    if (!type) {
        return Fail("no memory type", true);
    }
    const auto [alloc_result, memory] = device.allocateMemory({
        .allocationSize = requirements.size,
        .memoryTypeIndex = *type,
    });
    if (alloc_result != vk::Result::eSuccess) {
        return Fail("out of memory", true);
    }
    buf.memory = memory;
    if (device.bindBufferMemory(buffer, memory, 0) != vk::Result::eSuccess) {
        return Fail("memory bind failed", true);
    }
    buf.size = size;
    if (host_visible) {
        const auto [map_result, pointer] = device.mapMemory(memory, 0, VK_WHOLE_SIZE);
        if (map_result != vk::Result::eSuccess) {
            return Fail("map failed", true);
        }
        buf.mapped = static_cast<u8*>(pointer);
    }
    return true;
}

// Reads, reflects and checks one shader, then builds its pipeline. The variant and the sampler
// must be set first: the variant is part of the path, and the sampler goes into the set layout.
bool Upscaler::Impl::LoadPass(std::size_t index) {
    const std::string path = folder + "/" + variant + "/" + std::string{kPasses[index]} + ".spv";
    const std::optional<std::vector<u8>> file = ReadFile(path);
    if (!file || file->size() % 4 != 0) {
        return Fail(
            "missing " + path + " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)", true);
    }
    // Copied into 32-bit words because the file bytes carry no promise of the alignment that
    // SPIR-V consumers need.
    std::vector<u32> words(file->size() / 4);
    std::memcpy(words.data(), file->data(), file->size());
    // The size test comes first so that an empty file never reaches words[0]. With sizes in steps
    // of 4, more than 16 bytes means at least the five words of a SPIR-V header. A byte-swapped
    // module fails the magic number test.
    if (file->size() <= 16 || words[0] != 0x07230203) {
        return Fail(path + ": not SPIR-V", true);
    }
    std::optional<Reflection> reflection = Reflect(words);
    if (!reflection) {
        return Fail(path + ": malformed SPIR-V", true);
    }
    // Every binding must name a resource of its kind: a pass that loads is one
    // that every frame can record whole.
    for (const Binding& binding : reflection->bindings) {
        // Samplers may have any name, since all of them receive the one shared sampler through the
        // layout.
        if (binding.descriptor_type == VK_DESCRIPTOR_TYPE_SAMPLER) {
            continue;
        }
        const NamedResource* resource = FindResource(binding.name);
        if (resource == nullptr) {
            return Fail(path + ": unknown resource " + binding.name, true);
        }
        if (!ClassAccepts(resource->type_class, binding.descriptor_type)) {
            return Fail(path + ": wrong descriptor type for " + binding.name, true);
        }
    }
    Pass& pass = passes[index];
    pass.entry_point = std::move(reflection->entry_point);
    pass.workgroup_size = reflection->workgroup_size;
    pass.bindings = std::move(reflection->bindings);
    return MakePipeline(index, path, words);
}

bool Upscaler::Impl::MakePipeline(std::size_t index, const std::string& path,
                                  std::span<const u32> words) {
    Pass& pass = passes[index];
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    layout_bindings.reserve(pass.bindings.size());
    for (const Binding& binding : pass.bindings) {
        const bool is_sampler = binding.descriptor_type == VK_DESCRIPTOR_TYPE_SAMPLER;
        layout_bindings.push_back({
            .binding = binding.binding,
            .descriptorType = static_cast<vk::DescriptorType>(binding.descriptor_type),
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
            .pImmutableSamplers = is_sampler ? &sampler : nullptr,
        });
    }
    const std::string layout_failure = path + ": layout or module creation failed";
    const auto [set_result, set_layout] =
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(layout_bindings.size()),
            .pBindings = layout_bindings.data(),
        });
    if (set_result != vk::Result::eSuccess) {
        return Fail(layout_failure, true);
    }
    pass.set_layout = set_layout;
    const auto [layout_result, pipeline_layout] =
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &pass.set_layout,
        });
    if (layout_result != vk::Result::eSuccess) {
        return Fail(layout_failure, true);
    }
    pass.pipeline_layout = pipeline_layout;
    // A module is made only from SPIR-V the validator accepts.
    const spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_2};
    if (!tools.Validate(words.data(), words.size())) {
        return Fail(layout_failure, true);
    }
    const auto [module_result, module] = device.createShaderModule(vk::ShaderModuleCreateInfo{
        .codeSize = words.size_bytes(),
        .pCode = words.data(),
    });
    if (module_result != vk::Result::eSuccess) {
        return Fail(layout_failure, true);
    }
    const auto [pipeline_result, pipeline] =
        device.createComputePipeline({}, vk::ComputePipelineCreateInfo{
                                             .stage =
                                                 {
                                                     .stage = vk::ShaderStageFlagBits::eCompute,
                                                     .module = module,
                                                     .pName = pass.entry_point.c_str(),
                                                 },
                                             .layout = pass.pipeline_layout,
                                         });
    // The pipeline no longer needs the module once creation returns, so it is freed on success and
    // failure alike.
    device.destroyShaderModule(module);
    if (pipeline_result != vk::Result::eSuccess) {
        return Fail(path + ": pipeline creation failed (" +
                        std::to_string(static_cast<s32>(pipeline_result)) + ")",
                    true);
    }
    pass.pipeline = pipeline;
    return true;
}

bool Upscaler::Impl::MakeResources(bool large) {
    using Usage = vk::BufferUsageFlagBits;
    const u32 w = width;
    const u32 h = height;
    // Each ImageIndex needs a row. The array would accept a shorter list, but the rows left out
    // would be zeroed and name the first image again with no size.
    const std::array<std::tuple<ImageIndex, vk::Format, u32, u32>, kImageCount> image_table{{
        {kRecurrent, vk::Format::eR8G8B8A8Unorm, w, h},
        {kHistory, vk::Format::eR16G16B16A16Sfloat, w, h},
        {kReprojected, vk::Format::eR16G16B16A16Sfloat, w, h},
        {kMlsrOutput, vk::Format::eR16G16B16A16Sfloat, w, h},
        {kExposure, vk::Format::eR32Sfloat, 2, 1},
        {kUnitExposure, vk::Format::eR32Sfloat, 2, 1},
        {kSpdAtomic, vk::Format::eR32Uint, 1, 1},
        {kAutoexpMip5, vk::Format::eR32Sfloat, CeilDiv(w, 16), CeilDiv(h, 16)},
    }};
    for (const auto& [index, format, image_width, image_height] : image_table) {
        if (!MakeImage(images[index], format, image_width, image_height)) {
            return false;
        }
    }
    // Stops at the first buffer that fails. Staging, constants and tensor sizes are mapped because
    // the CPU fills them; scratch and weights stay in device memory.
    return MakeBuffer(buffers[kScratch], large ? kScratchSize2160 : kScratchSize1080,
                      Usage::eStorageBuffer | Usage::eTransferDst, false) &&
           MakeBuffer(buffers[kInitializer], kInitializerSize,
                      Usage::eStorageBuffer | Usage::eTransferDst, false) &&
           MakeBuffer(buffers[kInitializerStaging], kInitializerSize, Usage::eTransferSrc, true) &&
           MakeBuffer(buffers[kConstants], kFrameSlots * 4 * alignment, Usage::eUniformBuffer,
                      true) &&
           MakeBuffer(buffers[kTensorSizes], kTensorSizesSize, Usage::eUniformBuffer, true);
}

// Builds everything for one variant and output size. The order matters: sampler before passes, and
// resources before the mapped buffers are filled. After a failure the caller must run Destroy, as
// Record does.
bool Upscaler::Impl::Create(const std::string& new_variant, u32 w, u32 h, bool large) {
    // Frees the old setup, so no frame may still be using it. It also clears variant, which means
    // new_variant must not refer to that member.
    Destroy();
    if (push_descriptor_set == nullptr) {
        return Fail("VK_KHR_push_descriptor is required", true);
    }
    variant = new_variant;
    width = w;
    height = h;
    const auto [sampler_result, new_sampler] = device.createSampler(vk::SamplerCreateInfo{
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eLinear,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .maxLod = 1000.0f,
    });
    if (sampler_result != vk::Result::eSuccess) {
        return Fail("sampler creation failed", true);
    }
    sampler = new_sampler;
    for (std::size_t index = 0; index < kPasses.size(); ++index) {
        if (!LoadPass(index)) {
            return false;
        }
    }
    const std::string initializer_path = folder + "/" + variant + "/initializer.bin";
    std::optional<std::vector<u8>> bytes = ReadFile(initializer_path);
    // Upload copies a fixed number of bytes, so a file of any other size is refused.
    if (!bytes || bytes->size() != kInitializerSize) {
        return Fail("missing or wrong " + initializer_path, true);
    }
    initializer = std::move(*bytes);
    if (!MakeResources(large)) {
        return false;
    }
    std::memcpy(buffers[kInitializerStaging].mapped, initializer.data(), kInitializerSize);
    u8* const tensor_sizes = buffers[kTensorSizes].mapped;
    std::memset(tensor_sizes, 0, kTensorSizesSize);
    // One 16-byte record per shift: for a 1920x1080 output and a shift of 1 it holds 960, 540, 0,
    // 0. The values depend on the output size alone, so all frame slots share this buffer.
    for (std::size_t k = 0; k < kShift.size(); ++k) {
        const std::array<u32, 4> record{Align8(w) >> kShift[k], Align8(h) >> kShift[k], 0, 0};
        std::memcpy(tensor_sizes + k * sizeof(record), record.data(), sizeof(record));
    }
    created = true;
    previous_exposure = 0.0f;
    return true;
}

// Records the initial contents once per Create, ahead of the first passes. The copy runs when the
// GPU executes cmd, which is why the staging buffer is kept until Destroy. The command buffer must
// be outside a render pass, as clears and copies are not allowed inside one.
void Upscaler::Impl::Upload(vk::CommandBuffer cmd) {
    std::array<vk::ImageMemoryBarrier, kImageCount> to_general;
    for (u32 index = 0; index < kImageCount; ++index) {
        to_general[index] = vk::ImageMemoryBarrier{
            .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = images[index].image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
    }
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer,
                        {}, {}, {}, to_general);
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    for (u32 index = 0; index < kImageCount; ++index) {
        // The unit exposure image keeps this 1.0 and stands in for the computed exposure whenever
        // auto exposure is off. The others start at zero, so the first frame reads defined
        // history.
        const float value = index == kUnitExposure ? 1.0f : 0.0f;
        vk::ClearColorValue clear{std::array{value, value, value, value}};
        // This image has an integer format, so its clear value goes in through the integer member.
        if (index == kSpdAtomic) {
            clear.uint32 = std::array<u32, 4>{};
        }
        cmd.clearColorImage(images[index].image, vk::ImageLayout::eGeneral, clear, range);
    }
    cmd.fillBuffer(buffers[kScratch].buffer, 0, VK_WHOLE_SIZE, 0);
    cmd.copyBuffer(buffers[kInitializerStaging].buffer, buffers[kInitializer].buffer,
                   vk::BufferCopy{0, 0, kInitializerSize});
    // One global barrier covers the cleared images, the scratch fill and the weight copy, so the
    // first pass sees them all finished.
    const vk::MemoryBarrier to_compute{
        .srcAccessMask = vk::AccessFlagBits::eTransferWrite,
        .dstAccessMask = vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
    };
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                        vk::PipelineStageFlagBits::eComputeShader, {}, to_compute, {}, {});
    uploaded = true;
}

// Fills the three blocks of a slot through the mapped buffer. Call it once per frame: it reads
// previous_exposure for this frame and then replaces it for the next. Render and output sizes must
// not be 0, since both are divisors.
void Upscaler::Impl::WriteConstants(const Frame& frame, u32 slot, float exposure) {
    const u32 ow = frame.output.width;
    const u32 oh = frame.output.height;
    const u32 rw = frame.render_width;
    const u32 rh = frame.render_height;
    const auto fw = static_cast<float>(ow);
    const auto fh = static_cast<float>(oh);
    const auto frw = static_cast<float>(rw);
    const auto frh = static_cast<float>(rh);
    // Keeps the bits of a float, so floats and integers can share one array of words.
    const auto f = [](float value) { return std::bit_cast<u32>(value); };
    // The shader reads these words by position, so the zeros and the repeated output size must
    // keep their places.
    const std::array<u32, kMlsrConstantsSize / 4> mlsr{
        f(1.0f / fw), f(1.0f / fh), f(fw / frw), f(fh / frh),
        f(frw / fw), f(frh / fh), f(frame.jitter[0]), f(frame.jitter[1]),
        f(frame.motion_scale[0] / frw), f(frame.motion_scale[1] / frh),
        f(fw), f(fh), f(fw), f(fh),
        0, 0,
        ow, oh,
        frame.reset ? 1u : 0u,
        rw, rh,
        f(exposure), f(previous_exposure),
        frame.sharpen ? 1u : 0u,
        f(frame.sharpness),
        0,
    };
    const u32 larger = std::max(rw, rh);
    // The floor of log2 of the larger side: 1920 has a bit width of 11, which gives 10 mips.
    const u32 mips = larger <= 1 ? 0 : std::min<u32>(std::bit_width(larger) - 1, 12);
    const std::array<u32, kSmallConstantsSize / 4> spd{
        mips, CeilDiv(rw, 64) * CeilDiv(rh, 64), 0, 0, f(1.0f / frw), f(1.0f / frh), f(exposure), 0,
    };
    // Maps sharpness 0 to 0.25, 0.5 to 0.5, and 1 or more to 1. Negative values get the same 0.25
    // as 0.
    const float a = frame.sharpness < 0.0f
                        ? 0.25f
                        : std::exp2(2.0f * std::min(1.0f, frame.sharpness) - 2.0f);
    const u32 half = HalfBits(a);
    const std::array<u32, kSmallConstantsSize / 4> rcas{
        f(a), half | (half << 16), 0, 0, f(exposure), 0, 0, 0,
    };
    // RecordPasses binds the blocks at these same offsets, so the two must change together.
    u8* const blocks = buffers[kConstants].mapped + slot * 4 * alignment;
    std::memcpy(blocks, mlsr.data(), sizeof(mlsr));
    std::memcpy(blocks + alignment, spd.data(), sizeof(spd));
    std::memcpy(blocks + 2 * alignment, rcas.data(), sizeof(rcas));
    previous_exposure = exposure;
}

// Returns the group counts in x and y; z is 1 for every pass. Names without a number must be
// handled before PassNumber is called.
std::array<u32, 2> Upscaler::Impl::DispatchSize(std::size_t index, const Frame& frame) const {
    const std::string_view name = kPasses[index];
    const u32 aw = Align8(frame.output.width);
    const u32 ah = Align8(frame.output.height);
    if (name == "spd") {
        return {CeilDiv(frame.render_width, 64), CeilDiv(frame.render_height, 64)};
    }
    if (name == "prepass" || name == "rcas") {
        // For a 1920x1080 output this gives 120x68 groups, and the postpass below gets 60x34.
        return {CeilDiv(aw, 16), CeilDiv(ah, 16)};
    }
    if (name == "postpass") {
        return {CeilDiv(aw, 32), CeilDiv(ah, 32)};
    }
    const u32 number = PassNumber(name);
    if (!name.ends_with("_post")) {
        const u32 level = kRunLevel[number];
        // One group per row and per 64 columns: 1920x1080 at level 1 gives 15 x 540.
        return {CeilDiv(aw >> level, 64), ah >> level};
    }
    const u32 level = number == 0 ? 1 : kPostLevel[number];
    // The tier comes from the variant that Record chose by output size, so the padded output never
    // exceeds the tier on either side.
    const bool large = variant.starts_with("t2160");
    const s64 tier_w = large ? 3840 : 1920;
    const s64 tier_h = large ? 2160 : 1080;
    const s64 w = aw >> level;
    const s64 h = ah >> level;
    // Free columns up to the tier width plus one, at most 5. Signed 64-bit values keep the
    // subtraction from wrapping.
    const s64 pad = std::min<s64>((tier_w >> level) - w + 1, 5);
    const s64 t = w + pad + 1;
    const s64 extra = (tier_h >> level) + 1 == h ? 0 : t;
    // A flat count of items, shared out over groups in x alone. For 1920x1080 at level 1, w = 960,
    // h = 540, pad = 1 and t = 962, so the count is 540 + 962 + 540 + 962 = 3004.
    const s64 count = h + t + pad * h + extra;
    return {CeilDiv(static_cast<u32>(count), passes[index].workgroup_size[0]), 1};
}

// Binds, dispatches and fences each pass in order. WriteConstants must have filled the slot, and
// the shaders must expect the caller's images in the general layout, because no transition is
// recorded for them here.
bool Upscaler::Impl::RecordPasses(const Frame& frame, u32 slot) {
    const vk::CommandBuffer cmd = frame.cmd;
    const vk::DeviceSize slot_offset = slot * 4 * alignment;
    u32 stamps = 0;
    for (std::size_t index = 0; index < kPasses.size(); ++index) {
        const std::string_view name = kPasses[index];
        // Without auto exposure the unit image is read instead, and without sharpening the
        // upscaler writes the output directly, so neither skipped pass is missed.
        if ((name == "spd" && !frame.auto_exposure) || (name == "rcas" && !frame.sharpen)) {
            continue;
        }
        const Pass& pass = passes[index];
        std::vector<vk::DescriptorImageInfo> image_infos;
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        std::vector<vk::WriteDescriptorSet> writes;
        // The writes keep pointers into these vectors. Each binding adds at most one entry, so
        // reserving the full count prevents a reallocation that would leave those pointers
        // dangling.
        image_infos.reserve(pass.bindings.size());
        buffer_infos.reserve(pass.bindings.size());
        for (const Binding& binding : pass.bindings) {
            if (binding.descriptor_type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                continue;
            }
            const NamedResource* named = FindResource(binding.name);
            if (named == nullptr) {
                // The one failure reported as not fatal. LoadPass has already refused unknown
                // names, so loaded passes do not reach it.
                return Fail(std::string{name} + ": unknown resource " + binding.name, false);
            }
            vk::WriteDescriptorSet write{
                .dstBinding = binding.binding,
                .descriptorCount = 1,
                .descriptorType = static_cast<vk::DescriptorType>(binding.descriptor_type),
            };
            const auto image = [&](vk::ImageView view) {
                image_infos.push_back({{}, view, vk::ImageLayout::eGeneral});
                write.pImageInfo = &image_infos.back();
            };
            const auto buffer = [&](BufferIndex which, vk::DeviceSize offset, vk::DeviceSize size) {
                buffer_infos.push_back({buffers[which].buffer, offset, size});
                write.pBufferInfo = &buffer_infos.back();
            };
            switch (named->resource) {
            case Resource::InputColor: image(frame.color.view); break;
            case Resource::Depth: image(frame.depth.view); break;
            case Resource::Velocity: image(frame.motion.view); break;
            case Resource::History: image(images[kHistory].view); break;
            case Resource::Reprojected: image(images[kReprojected].view); break;
            case Resource::Recurrent: image(images[kRecurrent].view); break;
            case Resource::AutoExposureRead:
                image(images[frame.auto_exposure ? kExposure : kUnitExposure].view);
                break;
            case Resource::AutoExposureWrite: image(images[kExposure].view); break;
            case Resource::SpdAtomic: image(images[kSpdAtomic].view); break;
            case Resource::AutoexpMip5: image(images[kAutoexpMip5].view); break;
            case Resource::MlsrOutput:
                // With sharpening the result goes to an internal image that the rcas pass then
                // reads; otherwise it goes straight to the caller's output.
                image(frame.sharpen ? images[kMlsrOutput].view : frame.output.view);
                break;
            case Resource::RcasInput: image(images[kMlsrOutput].view); break;
            case Resource::RcasOutput: image(frame.output.view); break;
            case Resource::Scratch: buffer(kScratch, 0, buffers[kScratch].size); break;
            case Resource::Initializer: buffer(kInitializer, 0, kInitializerSize); break;
            case Resource::MlsrConstants:
                buffer(kConstants, slot_offset, kMlsrConstantsSize);
                break;
            case Resource::SpdConstants:
                buffer(kConstants, slot_offset + alignment, kSmallConstantsSize);
                break;
            case Resource::RcasConstants:
                buffer(kConstants, slot_offset + 2 * alignment, kSmallConstantsSize);
                break;
            case Resource::TensorSizes: buffer(kTensorSizes, 0, kTensorSizesBound); break;
            }
            writes.push_back(write);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pass.pipeline);
        push_descriptor_set(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline_layout, 0,
                            static_cast<u32>(writes.size()),
                            reinterpret_cast<const VkWriteDescriptorSet*>(writes.data()));
        const auto [x, y] = DispatchSize(index, frame);
        cmd.dispatch(x, y, 1);
        if (query_pool) {
            // The stamp falls after the pass and before its barrier. Query 0 of the slot is the
            // start stamp written by Record, hence the 1.
            cmd.writeTimestamp(vk::PipelineStageFlagBits::eComputeShader, query_pool,
                               kQueriesPerSlot * slot + 1 + stamps);
            slot_passes[slot][stamps] = static_cast<u8>(index);
            ++stamps;
        }
        // Passes hand data on through shared images and the scratch buffer, so each must finish
        // writing before the next starts. The barrier reaches compute work only; a caller that
        // uses the output in another stage needs its own.
        const vk::MemoryBarrier barrier{
            .srcAccessMask = vk::AccessFlagBits::eShaderWrite,
            .dstAccessMask = vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
        };
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                            vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
    }
    slot_timestamps[slot] = stamps;
    return true;
}

// Reads the stamps of the frame that last used this slot, so it must run before the slot is reset
// and recorded again. It does not wait.
void Upscaler::Impl::CollectProfile(u32 slot) {
    if (!query_pool || slot_timestamps[slot] == 0) {
        return;
    }
    // The count is taken and cleared at once, so results that are not ready are dropped and the
    // frame is left out of the averages.
    const u32 count = std::exchange(slot_timestamps[slot], 0u);
    std::array<u64, kQueriesPerSlot> stamps{};
    const vk::Result result = device.getQueryPoolResults(
        query_pool, kQueriesPerSlot * slot, count + 1, sizeof(u64) * (count + 1), stamps.data(),
        sizeof(u64), vk::QueryResultFlagBits::e64);
    if (result != vk::Result::eSuccess) {
        return;
    }
    for (u32 k = 0; k < count; ++k) {
        // A pass lasts from the stamp before it to its own. The period is in nanoseconds per tick,
        // so 500000 ticks at a period of 1 add 0.5 ms.
        pass_ms[slot_passes[slot][k]] +=
            static_cast<double>(stamps[k + 1] - stamps[k]) * timestamp_period * 1e-6;
    }
    if (++profiled_frames % kProfileFrames != 0) {
        return;
    }
    double total = 0.0;
    for (const double ms : pass_ms) {
        total += ms;
    }
    std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / kProfileFrames);
    for (std::size_t index = 0; index < kPasses.size(); ++index) {
        // Passes that did not run in this window are left out. The others are averaged over all
        // its frames, even those that skipped them.
        if (pass_ms[index] > 0.0) {
            std::printf("  %6.3f ms/frame  %s\n", pass_ms[index] / kProfileFrames,
                        std::string{kPasses[index]}.c_str());
        }
    }
    pass_ms = {};
    std::fflush(stdout);
}

// Frees what Create made, in whole or in part, and resets each entry so that a second call does
// nothing more; Vulkan ignores null handles. The caller must have waited for the GPU. The query
// pool stays, since it does not depend on the variant.
void Upscaler::Impl::Destroy() {
    for (Pass& pass : passes) {
        device.destroyPipeline(pass.pipeline);
        device.destroyPipelineLayout(pass.pipeline_layout);
        device.destroyDescriptorSetLayout(pass.set_layout);
        pass = Pass{};
    }
    // Comes after the set layouts, which have this sampler built in.
    device.destroySampler(sampler);
    sampler = nullptr;
    slot_timestamps = {};
    for (Img& img : images) {
        device.destroyImageView(img.view);
        device.destroyImage(img.image);
        device.freeMemory(img.memory);
        img = Img{};
    }
    for (Buf& buf : buffers) {
        device.destroyBuffer(buf.buffer);
        device.freeMemory(buf.memory);
        buf = Buf{};
    }
    created = false;
    uploaded = false;
    variant.clear();
}

// Records one frame, rebuilding first if needed. If it fails over the size or in Create, nothing
// has been added to the command buffer. A failed rebuild leaves created false, so the next call
// tries the whole setup again.
bool Upscaler::Impl::Record(const Frame& frame) {
    error.clear();
    fatal = false;
    const u32 ow = frame.output.width;
    const u32 oh = frame.output.height;
    const u32 rw = frame.render_width;
    const u32 rh = frame.render_height;
    // The output may be at most 3840x2160, and the render size may not exceed it on either side. A
    // refused size leaves the current setup in place.
    if (ow == 0 || oh == 0 || rw == 0 || rh == 0 || rw > ow || rh > oh || ow > 3840 ||
        oh > 2160) {
        return Fail("unsupported size " + std::to_string(rw) + "x" + std::to_string(rh) + " -> " +
                        std::to_string(ow) + "x" + std::to_string(oh),
                    true);
    }
    // Either side is enough: 1920x1200 already uses the t2160 variant. The render size plays no
    // part, so it can change from frame to frame without a rebuild.
    const bool large = ow > 1920 || oh > 1080;
    const std::string wanted =
        std::string{large ? "t2160" : "t1080"} + (frame.second_model ? "_m1" : "_m0");
    if (!created || wanted != variant || ow != width || oh != height) {
        if (created) {
            WaitForFramesInFlight(frame.tick);
        }
        if (!Create(wanted, ow, oh, large)) {
            Destroy();
            return false;
        }
    }
    if (!uploaded) {
        Upload(frame.cmd);
    }
    // Zero, negative and NaN exposures all fail this test and become 1.
    const float exposure = frame.exposure > 0.0f ? frame.exposure : 1.0f;
    const auto slot = static_cast<u32>(frame_counter % kFrameSlots);
    ++frame_counter;
    CollectProfile(slot);
    if (query_pool) {
        // Queries must be reset before they are written again. The start stamp waits for all
        // earlier commands, so their time is not charged to the first pass.
        frame.cmd.resetQueryPool(query_pool, kQueriesPerSlot * slot, kQueriesPerSlot);
        frame.cmd.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, query_pool,
                                 kQueriesPerSlot * slot);
    }
    WriteConstants(frame, slot, exposure);
    if (frame.tick == 0) {
        recorded_unknown_tick = true;
    }
    // The newest tick is kept for the wait before the next rebuild or the destructor.
    last_tick = std::max(last_tick, frame.tick);
    return RecordPasses(frame, slot);
}

Upscaler::Upscaler(vk::PhysicalDevice physical_device, vk::Device device, std::string folder,
                   TickWait wait_tick)
    : impl{std::make_unique<Impl>(physical_device, device, std::move(folder),
                                  std::move(wait_tick))} {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Upscaler::~Upscaler() = default;

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// The reference stays valid as long as this object, but the next Record clears or replaces the
// text. Empty after a success.
const std::string& Upscaler::Error() const {
    return impl->error;
}

// Refers to the last Record only, which resets it at the start.
bool Upscaler::Fatal() const {
    return impl->fatal;
}

// For example "t1080_m0 output 1920x1080". After a failed rebuild the variant part is empty, while
// the size is still the last one tried.
std::string Upscaler::Describe() const {
    return impl->variant + " output " + std::to_string(impl->width) + "x" +
           std::to_string(impl->height);
}

} // namespace Fsr411
