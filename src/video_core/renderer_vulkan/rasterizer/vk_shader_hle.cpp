// Guest compute shaders that only copy memory, recognised by program hash and
// done without running them: the table-driven buffer copy becomes batched
// transfer copies or one dispatch of the runtime's own multi-copy shader; the
// scalar copies run on the CPU (vk_scalar_copy.cpp).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "core/host_mask.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "hle_shaders/buffer_multi_copy_comp.h"

namespace Vulkan {

struct MultiCopyPipeline {
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;

    explicit MultiCopyPipeline(vk::Device device);
    ~MultiCopyPipeline();
    MultiCopyPipeline(const MultiCopyPipeline&) = delete;
    MultiCopyPipeline& operator=(const MultiCopyPipeline&) = delete;
};

MultiCopyPipeline::MultiCopyPipeline(vk::Device device_) : device{device_} {
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    set_layout = Check(device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(u32)};
    layout = Check(device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));
    const vk::ShaderModule module = CompileSPV(Shaders::kBufferMultiCopyComp, device);
    ASSERT(module);
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    pipeline = Check(device.createComputePipeline({}, pipeline_ci));
    device.destroyShaderModule(module);
    SetObjectName(device, pipeline, "copy shader HLE multi-copy");
}

MultiCopyPipeline::~MultiCopyPipeline() {
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

void MultiCopyPipelineDeleter::operator()(MultiCopyPipeline* pipeline) const {
    delete pipeline;
}

MultiCopyPipeline& Rasterizer::MultiCopy() {
    if (!multi_copy) {
        multi_copy.reset(new MultiCopyPipeline(scheduler.GetInstance().GetDevice()));
    }
    return *multi_copy;
}

namespace {

constexpr u64 kScalarCopyOne = 0x2D215C3B;
constexpr u64 kScalarCopySixtyFour = 0x6A6422A9;
constexpr u64 kTableCopy = 0xFEFEBF9F;

// The copy table's records: destination element, source element, elements - 1.
constexpr u32 kTableStride = 12;
// Groups of fewer copies are cheaper as transfer copies.
constexpr std::size_t kMinShaderCopies = 8;
// Host mask bit: every group is copied with transfer commands.
constexpr u64 kTransferCopiesOnly = 1ULL << 43;
constexpr u64 kProfilerKey = 0xC0B1;

// QUARN_COPY_MERGE_KB: the widest source or destination span of one group.
u64 MaxDistanceForMerge() {
    static const u64 distance = [] {
        const char* value = std::getenv("QUARN_COPY_MERGE_KB");
        if (value == nullptr) {
            return u64{64} * 1024;
        }
        const u64 kib = std::strtoull(value, nullptr, 10);
        return std::min<u64>(kib, std::numeric_limits<u64>::max() / 1024) * 1024;
    }();
    return distance;
}

// A run of consecutive copies whose sources and destinations each lie within
// the merge distance; obtained as one source and one destination range.
struct CopyGroup {
    std::size_t first = 0;
    std::size_t count = 0;
    u64 src_low = 0;
    u64 src_high = 0;
    u64 dst_low = 0;
    u64 dst_high = 0;
};

std::vector<CopyGroup> GroupCopies(std::span<const vk::BufferCopy> copies, u64 max_distance) {
    std::vector<CopyGroup> groups;
    std::size_t next = 0;
    while (next < copies.size()) {
        const vk::BufferCopy& start = copies[next];
        CopyGroup group{.first = next,
                        .count = 1,
                        .src_low = start.srcOffset,
                        .src_high = start.srcOffset + start.size,
                        .dst_low = start.dstOffset,
                        .dst_high = start.dstOffset + start.size};
        for (++next; next < copies.size(); ++next) {
            const vk::BufferCopy& copy = copies[next];
            const u64 src_low = std::min(group.src_low, copy.srcOffset);
            const u64 src_high = std::max(group.src_high, copy.srcOffset + copy.size);
            const u64 dst_low = std::min(group.dst_low, copy.dstOffset);
            const u64 dst_high = std::max(group.dst_high, copy.dstOffset + copy.size);
            if (src_high - src_low > max_distance || dst_high - dst_low > max_distance) {
                break;
            }
            group.src_low = src_low;
            group.src_high = src_high;
            group.dst_low = dst_low;
            group.dst_high = dst_high;
            ++group.count;
        }
        groups.push_back(group);
    }
    return groups;
}

// Bytes a V# reaches: its stride (at least 1) times its records.
u64 HleSharpBytes(const AmdGpu::Buffer& sharp) {
    return u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
}

// Fills `copies` from the first `entries` records of the copy table, in
// bytes of the common stride; false when the table is not readable or a copy
// leaves the source or destination descriptor.
bool ReadCopyTable(Rasterizer& rasterizer, const AmdGpu::Buffer& table, const AmdGpu::Buffer& src,
                   const AmdGpu::Buffer& dst, u32 entries, std::vector<vk::BufferCopy>& copies) {
    copies.clear();
    if (entries > table.NumRecords()) {
        return false;
    }
    const u64 bytes = u64{entries} * kTableStride;
    std::vector<u32> words(bytes / 4);
    if (bytes != 0 &&
        (table.BaseAddress() == 0 || !rasterizer.IsMapped(table.BaseAddress(), bytes) ||
         !AmdGpu::GuestAccess::Read(table.BaseAddress(), words.data(), bytes,
                                    "copy shader table"))) {
        return false;
    }
    const u64 stride = src.Stride();
    const u64 src_bytes = HleSharpBytes(src);
    const u64 dst_bytes = HleSharpBytes(dst);
    for (u32 i = 0; i < entries; ++i) {
        const u64 dst_element = words[3 * i];
        const u64 src_element = words[3 * i + 1];
        const u64 elements = u64{words[3 * i + 2]} + 1;
        const vk::BufferCopy copy{.srcOffset = stride * src_element,
                                  .dstOffset = stride * dst_element,
                                  .size = stride * elements};
        if (copy.size == 0) {
            continue;
        }
        if (copy.srcOffset + copy.size > src_bytes || copy.dstOffset + copy.size > dst_bytes) {
            return false;
        }
        copies.push_back(copy);
    }
    return true;
}

// Whether a copy's source bytes are another copy's (or its own) destination
// bytes in guest memory: then the result depends on the order the program's
// threads run in, and one copy command may not take such regions.
bool SourcesMeetDestinations(u64 src_base, u64 dst_base, std::span<const vk::BufferCopy> copies) {
    std::vector<std::pair<u64, u64>> destinations;
    destinations.reserve(copies.size());
    for (const vk::BufferCopy& copy : copies) {
        destinations.emplace_back(dst_base + copy.dstOffset, dst_base + copy.dstOffset + copy.size);
    }
    std::sort(destinations.begin(), destinations.end());
    // The furthest end among the destinations starting at or before each one.
    std::vector<u64> reach(destinations.size());
    u64 furthest = 0;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        furthest = std::max(furthest, destinations[i].second);
        reach[i] = furthest;
    }
    for (const vk::BufferCopy& copy : copies) {
        const u64 begin = src_base + copy.srcOffset;
        const u64 end = begin + copy.size;
        // The destinations starting before the source ends; the source meets
        // one of them when the furthest of their ends lies past its start.
        const auto before_end = std::lower_bound(
            destinations.begin(), destinations.end(), std::pair<u64, u64>{end, 0});
        if (before_end != destinations.begin() &&
            reach[static_cast<std::size_t>(before_end - destinations.begin()) - 1] > begin) {
            return true;
        }
    }
    return false;
}

// The copies' storage-buffer window: from the lowest offset rounded down to
// the alignment to the highest end.
struct Window {
    u64 start = 0;
    u64 end = 0;
};

void RecordMultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* src,
                     const VideoCore::Buffer* dst, std::span<const vk::BufferCopy> copies) {
    Runtime& runtime = rasterizer.TransferRuntime();
    Scheduler& scheduler = rasterizer.RecordingScheduler();
    const Instance& instance = scheduler.GetInstance();
    const bool misaligned = std::ranges::any_of(copies, [](const vk::BufferCopy& copy) {
        return (copy.srcOffset | copy.dstOffset | copy.size) % 4 != 0;
    });
    if (misaligned) {
        runtime.CopyBuffer(src, dst, copies);
        return;
    }
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    const u64 alignment = limits.minStorageBufferOffsetAlignment;
    Window src_window{~u64{0}, 0};
    Window dst_window{~u64{0}, 0};
    for (const vk::BufferCopy& copy : copies) {
        src_window.start = std::min(src_window.start, copy.srcOffset);
        src_window.end = std::max(src_window.end, copy.srcOffset + copy.size);
        dst_window.start = std::min(dst_window.start, copy.dstOffset);
        dst_window.end = std::max(dst_window.end, copy.dstOffset + copy.size);
    }
    src_window.start -= src_window.start % alignment;
    dst_window.start -= dst_window.start % alignment;
    const u64 src_size = src_window.end - src_window.start;
    const u64 dst_size = dst_window.end - dst_window.start;
    // One workgroup per copy and one descriptor per window: more copies than
    // a dispatch has groups, or windows wider than a storage buffer may be,
    // go as transfer copies too.
    if (copies.size() > limits.maxComputeWorkGroupCount[0] ||
        std::max(src_size, dst_size) > limits.maxStorageBufferRange) {
        runtime.CopyBuffer(src, dst, copies);
        return;
    }

    thread_local std::vector<u32> regions;
    regions.clear();
    for (const vk::BufferCopy& copy : copies) {
        regions.push_back(static_cast<u32>((copy.srcOffset - src_window.start) / 4));
        regions.push_back(static_cast<u32>((copy.dstOffset - dst_window.start) / 4));
        regions.push_back(static_cast<u32>(copy.size / 4));
        regions.push_back(0);
    }
    VideoCore::StreamBuffer& stream = rasterizer.GetBufferCache().Stream();
    const u64 table_size = regions.size() * sizeof(u32);
    const u64 table_offset = stream.Copy(regions.data(), table_size, alignment);

    if (TimestampProfiler* const profiler = InstalledTimestampProfiler()) {
        if (!profiler->HasLabel(kProfilerKey)) {
            profiler->AddLabel(kProfilerKey, "copy shader HLE: barrier + dispatch");
        }
        profiler->WriteTimestamp(kProfilerKey);
    }
    scheduler.EndRendering();
    if (runtime.IsBufferAccessed(src, src_window.start, src_size, false) ||
        runtime.IsBufferAccessed(dst, dst_window.start, dst_size, true)) {
        runtime.FlushBarriers();
    }
    const MultiCopyPipeline& pipeline = rasterizer.MultiCopy();
    scheduler.Record([pipeline = pipeline.pipeline, layout = pipeline.layout,
                      src = src->Handle(), dst = dst->Handle(), table = stream.Handle(),
                      src_window, dst_window, table_offset, table_size,
                      count = static_cast<u32>(copies.size())](vk::CommandBuffer cmdbuf) {
        const std::array<vk::DescriptorBufferInfo, 3> infos{{
            {src, src_window.start, src_window.end - src_window.start},
            {dst, dst_window.start, dst_window.end - dst_window.start},
            {table, table_offset, table_size},
        }};
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i] = {.dstBinding = i,
                         .descriptorCount = 1,
                         .descriptorType = vk::DescriptorType::eStorageBuffer,
                         .pBufferInfo = &infos[i]};
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count), &count);
        cmdbuf.dispatch(count, 1, 1);
    });
    runtime.AccessBuffer(src, src_window.start, src_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(dst, dst_window.start, dst_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

// Buffer resources: 0 the copy table, 1 the source, 2 the destination. Group
// x of the dispatch copies table entry x. Anything that does not fit leaves
// the dispatch to run.
bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs,
                          Rasterizer& rasterizer) {
    if (info.buffers.size() < 3) {
        return false;
    }
    const AmdGpu::Buffer table = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer src = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer dst = info.buffers[2].GetSharp(info);
    if (src.Stride() != dst.Stride() || table.Stride() != kTableStride) {
        return false;
    }
    // Used on the recording thread only; its capacity is kept from call to call.
    static std::vector<vk::BufferCopy> copies;
    if (!ReadCopyTable(rasterizer, table, src, dst, cs.dim_x, copies)) {
        return false;
    }
    if (copies.empty()) {
        return true;
    }
    if (SourcesMeetDestinations(src.BaseAddress(), dst.BaseAddress(), copies)) {
        return false;
    }
    const std::vector<CopyGroup> groups = GroupCopies(copies, MaxDistanceForMerge());
    for (const CopyGroup& group : groups) {
        const u64 src_span = group.src_high - group.src_low;
        const u64 dst_span = group.dst_high - group.dst_low;
        if (src_span > std::numeric_limits<u32>::max() ||
            dst_span > std::numeric_limits<u32>::max() ||
            !rasterizer.IsMapped(src.BaseAddress() + group.src_low, src_span) ||
            !rasterizer.IsMapped(dst.BaseAddress() + group.dst_low, dst_span)) {
            return false;
        }
    }

    VideoCore::BufferCache& buffers = rasterizer.GetBufferCache();
    for (const CopyGroup& group : groups) {
        const u64 src_span = group.src_high - group.src_low;
        const u64 dst_span = group.dst_high - group.dst_low;
        const auto [src_buffer, src_offset] = buffers.ObtainBuffer(
            src.BaseAddress() + group.src_low, static_cast<u32>(src_span), false, false);
        const auto [dst_buffer, dst_offset] = buffers.ObtainBuffer(
            dst.BaseAddress() + group.dst_low, static_cast<u32>(dst_span), true, false);
        const std::span<vk::BufferCopy> members{copies.data() + group.first, group.count};
        for (vk::BufferCopy& copy : members) {
            copy.srcOffset = copy.srcOffset - group.src_low + src_offset;
            copy.dstOffset = copy.dstOffset - group.dst_low + dst_offset;
        }
        LOG_TRACE("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", src_span,
                  dst_span);
        if (members.size() < kMinShaderCopies || Core::HostMaskSet(kTransferCopiesOnly)) {
            rasterizer.TransferRuntime().CopyBuffer(src_buffer, dst_buffer, members);
        } else {
            RecordMultiCopy(rasterizer, src_buffer, dst_buffer, members);
        }
    }
    return true;
}

} // namespace

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&,
                      const AmdGpu::ComputeProgram& cs, Rasterizer& rasterizer) {
    switch (info.program_hash) {
    case kScalarCopyOne:
        return ExecuteScalarCopyHLE(info, cs, rasterizer, 1);
    case kScalarCopySixtyFour:
        return ExecuteScalarCopyHLE(info, cs, rasterizer, 64);
    case kTableCopy:
        return ExecuteCopyShaderHLE(info, cs, rasterizer);
    default:
        return false;
    }
}

} // namespace Vulkan
