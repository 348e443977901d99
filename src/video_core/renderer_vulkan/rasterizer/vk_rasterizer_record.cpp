// Draws and dispatches whose pipeline is known, recorded into the draw
// scheduler.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "core/memory.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_effect_dispatches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_commands.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Index into reg_array from which OffsetsOf takes the base vertex before it looks at the vertex
// shader's user data.
constexpr u32 kRecordVgtIndxOffset = 0xA102;
// End of the 40-bit guest address range. Less one, it serves as a mask that cuts an image address
// to 40 bits; as it stands, it is the bound that guest ranges are checked against before they are
// read.
constexpr u64 kRecordGuestAddressEnd = 1ULL << 40;
// HUD placement of a draw spanning the frame.
constexpr u8 kHudFull = 3;
// Index into GraphicsPipeline::stages, as is the next constant. Either entry may be null, so users
// test the pointer or go through StageHash, which gives 0 for null.
constexpr std::size_t kRecordFragmentStage = 0;
constexpr std::size_t kRecordVertexStage = 3;
// Bit of the host's optimisation mask: a display buffer starts a frame at
// every draw, not only at a new address.
constexpr u64 kFrameAtEveryDisplayDraw = 1ULL << 59;
// Bit of the host's optimisation mask: listed full-screen passes take no jitter.
constexpr u64 kNoFullScreenJitter = 1ULL << 60;

// Looks at the first character alone, so "1" and "100" are the same to it. An unset variable gives
// false for either character: callers that test for '1' are therefore off by default, and those
// that negate a test for '0' are on by default.
bool RecordSwitchBeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

// On unless the variable starts with '0'. The static keeps the first answer, so a later change of
// the environment has no effect; the other switches here work the same way.
bool SkipComputeRebind() {
    static const bool enabled = !RecordSwitchBeginsWith("QUARN_SKIP_COMPUTE_REBIND", '0');
    return enabled;
}

// Parsed as decimal. Unset or non-numeric text gives 0, which DispatchRecord takes as no cap at
// all.
u64 TrackerCap() {
    static const u64 cap = [] {
        const char* value = std::getenv("QUARN_TRACKER_CAP");
        return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
    }();
    return cap;
}

// Parsed as hexadecimal, with or without a 0x prefix. 0 stands for no shader, which is why
// DispatchRecord tests for it before comparing hashes.
u64 DumpedComputeShader() {
    static const u64 hash = [] {
        const char* value = std::getenv("QUARN_DUMP_CS_CONST");
        return value != nullptr ? std::strtoull(value, nullptr, 16) : 0;
    }();
    return hash;
}

bool AllObjectsMove() {
    static const bool enabled = RecordSwitchBeginsWith("QUARN_OBJECT_MOTION_ALL", '1');
    return enabled;
}

bool JitterSmallDraws() {
    static const bool enabled = !RecordSwitchBeginsWith("QUARN_JITTER_SMALL", '0');
    return enabled;
}

// Both hashes also appear in IsEffectShader, so a dispatch of a split shader is logged as an
// effect dispatch too.
bool IsSplitShader(u64 hash) {
    return hash == 0x8f067540 || hash == 0x7d7e7206;
}

bool IsEffectShader(u64 hash) {
    return hash == 0x0c936dd6 || hash == 0x7d7e7206 || hash == 0x8f067540;
}

u64 StageHash(const Shader::Info* info) {
    return info != nullptr ? info->program_hash : 0;
}

// A negative register means the shader has no such input and reads as 0. A register past the user
// data also reads as 0 instead of going outside the span, so callers cannot tell a missing word
// from a zero one.
u32 UserDataWord(const Shader::Info& info, s32 reg) {
    if (reg < 0) {
        return 0;
    }
    const std::span<const u32> words = info.CurrentUserData();
    return static_cast<u32>(reg) < words.size() ? words[reg] : 0;
}

// Joins the low byte of the high register as address bits 32 to 39 with the base register, then
// clears bit 0 because indices are at least two bytes wide. High 0x12 and base 0x34567801 give
// 0x1234567800.
u64 RecordIndexBufferAddress(const AmdGpu::Regs& regs) {
    const u64 high = regs.reg_array[AmdGpu::Reg::VgtDmaBaseHi] & 0xFF;
    return (high << 32 | regs.reg_array[AmdGpu::Reg::VgtDmaBase]) & ~1ULL;
}

u32 IndexSize(const AmdGpu::Regs& regs) {
    return (regs.reg_array[AmdGpu::Reg::VgtDmaIndexType] & 3) != 0 ? 4 : 2;
}

// A register value of 0 counts as one instance, so the result can go straight into a draw command.
u32 InstanceCount(const AmdGpu::Regs& regs) {
    return std::max(regs.reg_array[AmdGpu::Reg::VgtNumInstances], 1u);
}

float RecordRegFloat(const AmdGpu::Regs& regs, u32 reg) {
    return std::bit_cast<float>(regs.reg_array[reg]);
}

// Where the draw's vertices and instances start.
struct DrawOffsets {
    u32 base_vertex = 0;
    u32 first_instance = 0;
};

// The register wins for the base vertex; the fetch shader's user data register is consulted when
// that is 0. The first instance comes from user data alone. Without a fetch shader or a vertex
// stage, the first instance stays 0 and the base vertex is what the register holds.
DrawOffsets OffsetsOf(const GraphicsPipeline& pipeline, const AmdGpu::Regs& regs) {
    DrawOffsets offsets{.base_vertex = regs.reg_array[kRecordVgtIndxOffset]};
    const Shader::Info* vs = pipeline.stages[kRecordVertexStage];
    if (!pipeline.fetch_shader || vs == nullptr) {
        return offsets;
    }
    if (offsets.base_vertex == 0) {
        offsets.base_vertex = UserDataWord(*vs, pipeline.fetch_shader->vertex_offset_sgpr);
    }
    offsets.first_instance = UserDataWord(*vs, pipeline.fetch_shader->instance_offset_sgpr);
    return offsets;
}

// Colour target 0's guest address, 0 when the draw has none.
u64 ColorTarget0(const AmdGpu::Regs& regs) {
    const u32 base = regs.reg_array[AmdGpu::Reg::CbColor0Base];
    const u32 view = regs.reg_array[AmdGpu::Reg::CbColor0Base + 2];
    const u32 info = regs.reg_array[AmdGpu::Reg::CbColor0Base + 4];
    // A zero base or a zero format field (bits 2 to 6 of the info word) means that nothing is
    // bound. Callers rely on 0 for this and leave HUD and display handling alone.
    if (base == 0 || ((info >> 2) & 0x1F) == 0) {
        return 0;
    }
    u64 address = u64{base} << 8;
    // The base register counts in units of 256 bytes, which leaves the low eight address bits
    // free. With bit 7 of the info word set, the view word's low byte fills them: base 0x123400
    // and view 0x05 give 0x12340005.
    if ((info & (1u << 7)) != 0) {
        address |= view & 0xFF;
    }
    return address;
}

// The registers hold half the extent, hence the doubling, and the vertical scale may be negative,
// hence the absolute value. Scales of 960 and -540 give 1920 by 1080 and pass; half a pixel of
// tolerance absorbs rounding.
bool FullViewport(const AmdGpu::Regs& regs) {
    const float width = std::abs(2.0f * RecordRegFloat(regs, AmdGpu::Reg::PaClVportXScale));
    const float height = std::abs(2.0f * RecordRegFloat(regs, AmdGpu::Reg::PaClVportXScale + 2));
    return std::abs(width - 1920.0f) <= 0.5f && std::abs(height - 1080.0f) <= 0.5f;
}

// A draw of at most six indices and one instance is a small one; with
// QUARN_JITTER_SMALL it still renders the scene when it tests depth the way
// scene geometry does.
bool ScenePassDraw(const AmdGpu::Regs& regs) {
    if (regs.reg_array[AmdGpu::Reg::VgtNumIndices] > 6 || InstanceCount(regs) > 1) {
        return true;
    }
    if (!JitterSmallDraws()) {
        return false;
    }
    // Bit 1 must be set and the function in bits 4 to 6 must not be 7; then either bit 2 or
    // function 2 is needed. So 0x22 passes through its function, 0x36 passes through bit 2, and
    // 0x32 (function 3 with bit 2 clear) fails.
    const u32 depth = regs.reg_array[AmdGpu::Reg::DbDepthControl];
    const u32 function = (depth >> 4) & 7;
    return (depth & 2) != 0 && function != 7 && ((depth & 4) != 0 || function == 2);
}

// Descriptor bytes of a guest buffer: stride (1 when 0) times records.
u64 BufferBytes(const AmdGpu::Buffer& sharp) {
    // The stride is widened to 64 bits before the multiplication, so a large stride times a large
    // record count does not wrap at 32 bits.
    return u64{std::max(sharp.Stride(), 1u)} * sharp.NumRecords();
}

// Accepts a range only when it is mapped from its first byte to its last. The sum test comes first
// and turns away sizes that wrap around the 64-bit address space.
bool IsMappedRange(u64 address, u64 size) {
    return size != 0 && address + size > address &&
           Core::Memory()->ClampRangeSize(address, size) == size;
}

// Copies the range into a temporary vector and hashes that. The seed lets a caller chain ranges by
// passing the previous result in, which makes the final hash depend on their order. The caller
// checks beforehand that the range is mapped.
u64 HashGuestBytes(u64 address, u64 size, u64 seed) {
    std::vector<u8> bytes(size);
    Core::Memory()->CopySparseMemory(address, bytes.data(), size);
    return XXH3_64bits_withSeed(bytes.data(), size, seed);
}

// The exchange lets exactly one caller through, even when threads race, so the line is printed
// once per run however many such dispatches follow.
void ReportSplitIndirectDispatch(u64 hash) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::fprintf(stderr,
                     "GPU: indirect dispatch of the split compute shader %#llx: part of its work "
                     "is skipped (QUARN_WORKGROUP_SPLIT=0 avoids it)\n",
                     static_cast<unsigned long long>(hash));
    }
}

// Prints the constant buffers of the compute shader QUARN_DUMP_CS_CONST names.
void DumpComputeConstants(const Shader::Info& info) {
    using Clock = std::chrono::steady_clock;
    // Set at the first call, so the printed times are milliseconds since the first dump and not
    // since program start.
    static const Clock::time_point t0 = Clock::now();
    static std::atomic<u32> lines{0};
    for (u32 index = 0; index < info.buffers.size(); ++index) {
        // The line count is shared by all calls, which caps the output of a whole run at about
        // 2000 lines rather than that of one dispatch.
        if (lines.load(std::memory_order_relaxed) >= 2000) {
            break;
        }
        const Shader::BufferResource& binding = info.buffers[index];
        if (binding.binding_kind != Shader::BufferType::Guest || binding.written != 0) {
            continue;
        }
        const AmdGpu::Buffer sharp = binding.GetSharp(info);
        // A buffer above 4096 bytes is skipped entirely; a smaller one is listed with its full
        // size but at most its first 128 bytes, or 32 floats, are read and printed.
        const u64 size = BufferBytes(sharp);
        if (sharp.BaseAddress() == 0 || size == 0 || size > 4096) {
            continue;
        }
        const u64 bytes = std::min<u64>(size, 128);
        if (!IsMappedRange(sharp.BaseAddress(), bytes)) {
            continue;
        }
        // At least one float is allocated so that the copy has a target even for a buffer of under
        // four bytes. Such a buffer is listed without values, since its bytes do not make up a
        // whole float.
        std::vector<float> floats(std::max<u64>(bytes / 4, 1));
        Core::Memory()->CopySparseMemory(sharp.BaseAddress(), reinterpret_cast<u8*>(floats.data()),
                                         std::min<u64>(bytes, floats.size() * 4));
        std::string values;
        if (size >= 4) {
            for (const float value : floats) {
                values += fmt::format(" {:.5g}", value);
            }
        }
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("CS const %llx t=%.1f buf %u @%#llx size %u:%s\n",
                    static_cast<unsigned long long>(info.program_hash), ms, index,
                    static_cast<unsigned long long>(sharp.BaseAddress()), static_cast<u32>(size),
                    values.c_str());
        lines.fetch_add(1, std::memory_order_relaxed);
    }
    std::fflush(stdout);
}

// The first written storage image of the stage that is a display buffer, 0
// when none.
u64 DisplayStorageWrite(const Shader::Info& info) {
    for (const Shader::ImageResource& binding : info.images) {
        if (binding.written == 0) {
            continue;
        }
        // The descriptor holds the address in units of 256 bytes. Shifting it back and masking to
        // 40 bits gives the form that IsDisplayBuffer is asked about.
        const u64 address = (u64{binding.GetSharp(info).base_address} << 8) & (kRecordGuestAddressEnd - 1);
        if (address != 0 && FrameCapture::IsDisplayBuffer(address)) {
            return address;
        }
    }
    return 0;
}

bool ClothBoundsEnabled() {
    static const bool enabled = std::getenv("QUARN_CLOTH_BOUNDS") != nullptr;
    return enabled;
}

// Dword `index` of buffer binding `binding`, -1 when the binding or the dword
// is missing or unmapped.
s64 BindingDword(const Shader::Info& info, u32 binding, u32 index) {
    if (binding >= info.buffers.size() ||
        info.buffers[binding].binding_kind != Shader::BufferType::Guest) {
        return -1;
    }
    const AmdGpu::Buffer sharp = info.buffers[binding].GetSharp(info);
    const u64 address = sharp.BaseAddress() + u64{index} * 4;
    // The whole dword must fit in the buffer: index 165 needs 166 * 4 = 664 bytes. The result is
    // 64 bits wide so that -1 for a missing dword differs from every value a 32-bit dword can
    // have.
    if (sharp.BaseAddress() == 0 || BufferBytes(sharp) < (u64{index} + 1) * 4 ||
        !IsMappedRange(address, 4)) {
        return -1;
    }
    u32 value = 0;
    Core::Memory()->CopySparseMemory(address, reinterpret_cast<u8*>(&value), 4);
    return value;
}

// Prints the cloth shaders' bounds: the first six dispatches, then the
// largest values every 5 seconds.
void ReportClothBounds(const Shader::Info& info) {
    using Clock = std::chrono::steady_clock;
    // Pairs of buffer binding and dword index, in the order in which the printf below names them.
    // They fill values 0 to 6 and the two ClothCount results fill 7 and 8, so a change here has to
    // be carried through to the format string.
    constexpr std::array<std::pair<u32, u32>, 7> kDwords{
        {{1, 160}, {1, 163}, {1, 164}, {1, 165}, {2, 0}, {2, 3}, {2, 22}}};
    std::array<s64, 9> values{};
    for (std::size_t i = 0; i < kDwords.size(); ++i) {
        values[i] = BindingDword(info, kDwords[i].first, kDwords[i].second);
    }
    values[7] = ClothCount(info, 10);
    values[8] = ClothCount(info, 18);

    static std::mutex bounds_mutex;
    static Clock::time_point last{};
    // Starts at -1, the mark of a missing value, so that a value that was read replaces it. It
    // also gathers the first six dispatches, which means the first summary covers them as well.
    static std::array<s64, 9> largest = [] {
        std::array<s64, 9> initial{};
        initial.fill(-1);
        return initial;
    }();
    static u32 full = 0;
    std::scoped_lock lock{bounds_mutex};
    for (std::size_t i = 0; i < values.size(); ++i) {
        largest[i] = std::max(largest[i], values[i]);
    }
    const Clock::time_point now = Clock::now();
    const char* label = "(dispatch)";
    std::array<s64, 9> printed = values;
    // The first six calls print their own values. From the seventh on, a call returns early until
    // more than five seconds have passed since the last line, then prints the maxima and resets
    // them, so each later summary covers just the time since the one before.
    if (full >= 6) {
        if (now - last <= std::chrono::seconds{5}) {
            return;
        }
        label = "(largest, 5 s)";
        printed = largest;
        largest.fill(-1);
    }
    last = now;
    ++full;
    // A missing value of -1 shows up as 4294967295, because the line prints unsigned numbers.
    const auto u = [](s64 value) { return static_cast<u32>(value); };
    std::printf("Cloth bounds %s cs %08llx: cb1[160]=%u [163]=%u [164]=%u [165]=%u cb2[0]=%u "
                "[3]=%u [22]=%u; counts #10 %u #18 %u\n",
                label, static_cast<unsigned long long>(info.program_hash), u(printed[0]),
                u(printed[1]), u(printed[2]), u(printed[3]), u(printed[4]), u(printed[5]),
                u(printed[6]), u(printed[7]), u(printed[8]));
    std::fflush(stdout);
}

} // namespace

// A global memory barrier with all stages and all memory access on both sides: later commands wait
// for the earlier ones and see their writes. The dispatch commands record it before and after
// themselves when full_barriers is set.
void RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1,
                                               .pMemoryBarriers = &barrier});
}

// Issues the same draw once for each non-null pipeline, first with `pipeline` and then with
// `second_pipeline`. Whoever records this command has to note the last one as bound, since that is
// the state it leaves behind.
void DrawCommand::operator()(vk::CommandBuffer cmdbuf) const {
    for (const vk::Pipeline bound : {pipeline, second_pipeline}) {
        if (!bound) {
            continue;
        }
        // keep_bound spares the bind of the first pipeline alone. The second one still has to be
        // bound, because the first was in use just before it.
        if (bound != pipeline || keep_bound == 0) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, bound);
        }
        if (indexed != 0) {
            // The first index is 0 since the start of the indices is already part of the index
            // buffer binding; `first_vertex` is passed as the signed offset that is added to each
            // index.
            cmdbuf.drawIndexed(count, instances, 0, static_cast<s32>(first_vertex),
                               first_instance);
        } else {
            cmdbuf.draw(count, instances, first_vertex, first_instance);
        }
    }
}

// Unlike DrawCommand, it has no way to keep a bound pipeline and binds each one it draws with.
// Without a first pipeline it does nothing, even if a second one is set.
void IndirectDrawCommand::operator()(vk::CommandBuffer cmdbuf) const {
    if (!pipeline) {
        return;
    }
    for (const vk::Pipeline bound : {pipeline, second_pipeline}) {
        if (!bound) {
            continue;
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, bound);
        // With a count buffer, the GPU reads the number of draws from it and max_count is the
        // upper limit. Without one, max_count is the exact number of records drawn.
        if (count_buffer && indexed != 0) {
            cmdbuf.drawIndexedIndirectCount(argument_buffer, argument_offset, count_buffer,
                                            count_offset, max_count, stride);
        } else if (count_buffer) {
            cmdbuf.drawIndirectCount(argument_buffer, argument_offset, count_buffer, count_offset,
                                     max_count, stride);
        } else if (indexed != 0) {
            cmdbuf.drawIndexedIndirect(argument_buffer, argument_offset, max_count, stride);
        } else {
            cmdbuf.drawIndirect(argument_buffer, argument_offset, max_count, stride);
        }
    }
}

// keep_bound is valid only if the same compute pipeline is still bound in this command buffer;
// DispatchRecord works that out. The barriers leave the bound pipeline as it is, so they can be
// combined with it.
void DispatchCommand::operator()(vk::CommandBuffer cmdbuf) const {
    if (full_barriers != 0) {
        RecordFullBarrier(cmdbuf);
    }
    if (keep_bound == 0) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    }
    cmdbuf.dispatch(x, y, z);
    if (full_barriers != 0) {
        RecordFullBarrier(cmdbuf);
    }
}

void IndirectDispatchCommand::operator()(vk::CommandBuffer cmdbuf) const {
    if (full_barriers != 0) {
        RecordFullBarrier(cmdbuf);
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.dispatchIndirect(argument_buffer, argument_offset);
    if (full_barriers != 0) {
        RecordFullBarrier(cmdbuf);
    }
}

bool FullBarriersEnabled() {
    static const bool enabled = RecordSwitchBeginsWith("QUARN_FULL_BARRIERS", '1');
    return enabled;
}

// The list is parsed once, as hexadecimal numbers separated by commas. Parsing stops at the first
// text that is no number or is not followed by a comma, and keeps what came before: "1a2b,ff;3"
// yields 0x1a2b and 0xff.
bool JitterFullScreenPass(u64 pixel_hash) {
    static const std::vector<u32> listed = [] {
        std::vector<u32> hashes;
        const char* text = std::getenv("QUARN_JITTER_PS");
        while (text != nullptr && *text != '\0') {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text, &end, 16);
            if (end == text) {
                break;
            }
            hashes.push_back(static_cast<u32>(value));
            // `text` moves past the comma while `end` still points at it, so the test below looks
            // at the separator and not at the next number.
            text = *end == ',' ? end + 1 : end;
            if (*end != ',') {
                break;
            }
        }
        return hashes;
    }();
    // Both sides are cut to 32 bits, so a listed value matches on the low half of the 64-bit hash.
    return std::find(listed.begin(), listed.end(), static_cast<u32>(pixel_hash)) != listed.end();
}

// Vulkan wants a stride that is a multiple of 4 and not smaller than one record. A record is 20
// bytes for indexed draws and 16 for others, so a stride of 16 is accepted here for a plain draw
// and refused for an indexed one.
bool IndirectStrideAccepted(bool is_indexed, u32 stride) {
    const u32 record = is_indexed ? sizeof(VkDrawIndexedIndirectCommand)
                                  : sizeof(VkDrawIndirectCommand);
    return stride % 4 == 0 && stride >= record;
}

// Returns an empty vector when there is nothing usable: a null base, fewer than 256 bytes, a range
// that reaches the end of the 40-bit space, or one not fully mapped. Trailing bytes that do not
// fill a float are left out.
std::vector<float> CopyVelocityConstants(const AmdGpu::Buffer& sharp) {
    const u64 base = sharp.BaseAddress();
    const u64 size = BufferBytes(sharp);
    if (base == 0 || size <= 255 || base + size >= kRecordGuestAddressEnd || !IsMappedRange(base, size)) {
        return {};
    }
    std::vector<float> constants(size / 4);
    Core::Memory()->CopySparseMemory(base, reinterpret_cast<u8*>(constants.data()),
                                     constants.size() * 4);
    return constants;
}

// Gives the largest of the dwords at odd places, so the sequence 5, 9, 2, 4 yields 9. It returns
// -1 if the binding is missing, is no guest buffer, is unmapped or holds fewer than 8 bytes, since
// dword 1 would not exist then.
s32 ClothCount(const Shader::Info& info, u32 binding) {
    if (binding >= info.buffers.size() ||
        info.buffers[binding].binding_kind != Shader::BufferType::Guest) {
        return -1;
    }
    const AmdGpu::Buffer sharp = info.buffers[binding].GetSharp(info);
    // The scan is capped at 4096 bytes, which is 512 pairs of dwords, and rounded down to whole
    // dwords. Counts that lie further on do not take part in the maximum.
    const u64 size = std::min<u64>(BufferBytes(sharp), 4096) & ~u64{3};
    if (sharp.BaseAddress() == 0 || BufferBytes(sharp) < 8 ||
        !IsMappedRange(sharp.BaseAddress(), size)) {
        return -1;
    }
    std::vector<u32> dwords(size / 4);
    Core::Memory()->CopySparseMemory(sharp.BaseAddress(), reinterpret_cast<u8*>(dwords.data()),
                                     size);
    u32 largest = 0;
    for (std::size_t i = 1; i < dwords.size(); i += 2) {
        largest = std::max(largest, dwords[i]);
    }
    return static_cast<s32>(largest);
}

// Gives the group count to record in X. A listed split shader must have one thread in Y and Z and
// a multiple of 256 above 256 in X, so 512 is the smallest width that qualifies. If the back end
// decides on factor 2, a dispatch of 10 groups becomes 20; in the other cases dim_x is returned
// unchanged.
u32 DispatchGroupsX(const Shader::Info& info, const AmdGpu::ComputeProgram& cs) {
    const u32 threads_x = cs.num_thread_x & 0xFFFF;
    if (!Shader::WorkgroupSplitOn() || !IsSplitShader(info.program_hash) ||
        (cs.num_thread_y & 0xFFFF) != 1 || (cs.num_thread_z & 0xFFFF) != 1 || threads_x < 0x101 ||
        threads_x % 256 != 0) {
        return cs.dim_x;
    }
    // The back end keeps a shader whole whose invocations share data; only a
    // shader it split runs as more, smaller workgroups.
    Shader::HwComputeRuntimeInfo compute{};
    compute.workgroup_size = {threads_x, 1, 1};
    const u32 factor = Shader::Backend::SPIRV::DecideWorkgroupSplit(info, compute).factor;
    return cs.dim_x * factor;
}

// stage_cs, when set, takes precedence over the registers of the queue being served. A queue
// number of zero or below selects queue 0. The result is a reference to the state itself, so it
// shows later changes of those registers.
const AmdGpu::ComputeProgram& Rasterizer::ComputeRegs() const {
    if (stage_cs != nullptr) {
        return *stage_cs;
    }
    const int queue = liverpool->serving_queue > 0 ? liverpool->serving_queue : 0;
    return liverpool->queues[queue].compute_registers;
}

// Classifies the draw and leaves the answer in hud_draw and hud_over_frame, which DrawRecord reads
// to choose the HUD mode and the split. It therefore has to run before that choice is made.
void Rasterizer::NoteHudDraw(const AmdGpu::Regs& regs, u64 pixel_hash, bool is_indexed) {
    constexpr u64 kTraceFrames = 300;
    static DrawDiagnostics::HudTraceShaders traced;
    DrawState& state = *draw;
    // Cleared before the early return, so that a draw without a colour target does not inherit the
    // answer given for the previous draw.
    state.hud_draw = false;
    const u64 tag = ColorTarget0(regs);
    // Written as a negated comparison so that a NaN aspect, like zero or a negative one, also
    // switches the HUD handling off.
    if (!(hud.aspect > 0.0f) || tag == 0) {
        return;
    }
    DrawDiagnostics::HudDetector& detector = state.hud_state;
    const u64 frames = detector.hud_frames;
    state.hud_draw = detector.Classify(pixel_hash, is_indexed, tag,
                                       FrameCapture::IsDisplayBuffer(tag), hud.ui_tonemap_ps,
                                       hud.hud_composite_ps);
    state.hud_over_frame = detector.hud_over_frame != 0;
    if (!hud.trace) {
        return;
    }
    if (state.hud_draw) {
        traced.Add(pixel_hash);
    }
    // Many draws see the same frame number. Comparing with the number read before Classify prints
    // the trace just at the draw that moved the count to a multiple of 300, such as 300 or 600.
    if (detector.hud_frames != frames && detector.hud_frames % kTraceFrames == 0) {
        std::fputs(DrawDiagnostics::FormatHudTrace(detector, traced).c_str(), stdout);
        std::fflush(stdout);
    }
}

// A ring: record number n lies in slot n % kEffectDispatchSlots and replaces the one stored a full
// round earlier. The counter below holds the total ever stored and not the number still kept.
std::array<EffectDispatch, kEffectDispatchSlots> g_effect_dispatches{};
std::atomic<u64> g_effect_dispatch_count{0};

namespace {

// Guards the ring against the device-loss report reading a record while the
// recording thread writes it.
std::mutex g_effect_dispatch_mutex;

// The loop counts above which the GPU clamps the effect shaders' loops.
constexpr u32 kEffectLoopClamp = 4096;
constexpr u32 kMaxEffectWarnings = 16;
// The bytes of buffer 0 looked at for its largest count.
constexpr u32 kEffectScanBytes = 512;

// Times the phases of a dispatch's recording into g_dispatch_phase_ns
// while the dispatch statistics run.
class PhaseTimer {
public:
    // Whether to time is decided once, here. If the statistics are switched on in the middle of a
    // dispatch, this timer stays silent and never measures from a start time that was not set.
    PhaseTimer() : on{g_dispatch_phases.load(std::memory_order_relaxed) != 0} {
        Restart();
    }
    // Moves the start to now without adding to any phase, which leaves out work that belongs to
    // none of them.
    void Restart() {
        if (on) {
            start = std::chrono::steady_clock::now();
        }
    }
    // Adds the time since the last lap to phase `index` and starts the next.
    void Lap(u32 index) {
        if (!on) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Phases are added up over all dispatches. Relaxed order is enough because each counter is
        // a sum of its own and nothing else is published through it.
        g_dispatch_phase_ns[index].fetch_add(
            static_cast<u64>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()),
            std::memory_order_relaxed);
        start = now;
    }

private:
    bool on;
    std::chrono::steady_clock::time_point start{};
};

// Takes no arguments and returns nothing so that its address can be stored in
// g_device_lost_report. It ends up taking the ring's mutex, so it must not be called on a thread
// that already holds it.
void ReportEffectDispatches() {
    const std::string text = FormatEffectDispatches();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

// The first call has a side effect: it installs the report that prints the ring after a device
// loss. On unless the variable starts with '0'. Until something asks this question, no report is
// installed.
bool EffectDispatchLogOn() {
    static const bool on = [] {
        const bool enabled = !RecordSwitchBeginsWith("QUARN_EFFECT_DISPATCH_LOG", '0');
        if (enabled) {
            g_device_lost_report = &ReportEffectDispatches;
        }
        return enabled;
    }();
    return on;
}

// Takes the record by value because it fills in the sequence number itself; whatever the caller
// put there is overwritten.
void StoreEffectDispatch(EffectDispatch record) {
    std::scoped_lock lock{g_effect_dispatch_mutex};
    const u64 number = g_effect_dispatch_count.load(std::memory_order_relaxed);
    record.sequence = number;
    g_effect_dispatches[number % kEffectDispatchSlots] = record;
    // The count is raised after the slot has been filled. With release order, code that reads the
    // count with acquire order but without the mutex sees the record it refers to already written.
    g_effect_dispatch_count.store(number + 1, std::memory_order_release);
}

std::string FormatEffectDispatches() {
    std::scoped_lock lock{g_effect_dispatch_mutex};
    const u64 count = g_effect_dispatch_count.load(std::memory_order_acquire);
    std::string text = fmt::format(
        "Effect shader dispatches before the loss (newest last, {} in all):\n", count);
    // Once the ring is full, the listing starts at the oldest record still kept. With N slots and
    // N + 3 records stored, it runs from number 3 to N + 2, so the newest comes last.
    const u64 shown = std::min<u64>(count, kEffectDispatchSlots);
    for (u64 number = count - shown; number < count; ++number) {
        const EffectDispatch& record = g_effect_dispatches[number % kEffectDispatchSlots];
        text += fmt::format("  #{} cs {:08x}: {} vertices, {} groups; buffer 0 at {:#x}, {} "
                            "records, stride {}; largest count of the first 16: {}\n",
                            record.sequence, record.hash, record.vertices, record.workgroups,
                            record.base, record.records, record.stride, record.largest);
    }
    return text;
}

// Keeps a record of the dispatch for the ring and may print a warning; the dispatch itself is not
// changed. At least four user data words are required because words 2 and 3 are read as an address
// below.
void Rasterizer::NoteEffectDispatch(const Shader::Info& info, u32 groups) {
    const std::span<const u32> user_data = info.CurrentUserData();
    if (!EffectDispatchLogOn() || info.buffers.empty() ||
        info.buffers[0].binding_kind != Shader::BufferType::Guest || user_data.size() < 4) {
        return;
    }
    const AmdGpu::Buffer sharp = info.buffers[0].GetSharp(info);
    EffectDispatch record{.hash = info.program_hash,
                          .base = sharp.base_address,
                          .records = sharp.NumRecords(),
                          .stride = sharp.Stride(),
                          .workgroups = groups};
    // The vertex count lies where user data 2 and 3 point.
    const u64 count_address = u64{user_data[2]} | u64{user_data[3] & 0xFFFFu} << 32;
    if (count_address != 0 && IsMapped(count_address, 4)) {
        Core::Memory()->CopySparseMemory(count_address, reinterpret_cast<u8*>(&record.vertices), 4);
    }
    // The loop count of each record is its first dword.
    const u32 record_bytes = record.stride == 0 ? 8 : record.stride;
    // A stride of 0 is treated as 8 bytes per record. Records under 8 bytes, or larger than the
    // 512-byte scan buffer, are not scanned, and `largest` then keeps its initial value.
    if (record_bytes >= 8 && record_bytes <= kEffectScanBytes) {
        const u32 scanned =
            std::min({record.records, record.vertices, kEffectScanBytes / record_bytes});
        if (record.base != 0 && scanned > 0 && IsMapped(record.base, u64{record_bytes} * scanned)) {
            std::array<u8, kEffectScanBytes> bytes{};
            // The last record needs no more than its first dword, so the copy stops there. With a
            // stride of 32, up to 512 / 32 = 16 records are scanned and 32 * 15 + 4 = 484 bytes
            // copied, which fits the buffer.
            Core::Memory()->CopySparseMemory(record.base, bytes.data(),
                                             record_bytes * (scanned - 1) + 4);
            for (u32 k = 0; k < scanned; ++k) {
                u32 count = 0;
                std::memcpy(&count, bytes.data() + k * record_bytes, sizeof(count));
                record.largest = std::max(record.largest, count);
            }
        }
    }
    StoreEffectDispatch(record);
    static std::atomic<u32> reports{0};
    // The record has been stored by now, so the ring holds it whether or not a line is printed.
    // The limit of 16 warnings applies to the whole run and not to each shader.
    if (record.largest > kEffectLoopClamp && reports.load(std::memory_order_relaxed) < kMaxEffectWarnings) {
        reports.fetch_add(1, std::memory_order_relaxed);
        std::printf("Effect shader: cs %08llx dispatch with a loop count of %u (buffer 0 at %#llx, "
                    "%u records, stride %u, %u vertices): clamped to 4096 on the GPU\n",
                    static_cast<unsigned long long>(record.hash), record.largest,
                    static_cast<unsigned long long>(record.base), record.records, record.stride,
                    record.vertices);
        std::fflush(stdout);
    }
}

// Set by DispatchRecord for the command it recorded and cleared by DispatchIndirectRecord, which
// always binds its pipeline.
bool Rasterizer::LastDispatchKeptPipeline() const {
    return draw->last_skip_bind;
}

// Has two ways of starting a frame at a draw into a display buffer. With camera motion active it
// calls StartFrame; otherwise it acts only while a timestamp profiler is installed, and flushes
// the scheduler so that the frame's work is submitted as a unit.
void Rasterizer::StartFrameAtDisplay(const AmdGpu::Regs& regs) {
    const u64 target = ColorTarget0(regs);
    if (target == 0 || !FrameCapture::IsDisplayBuffer(target)) {
        return;
    }
    if (camera_motion->active) {
        // In this mode DrawRecord starts the frame itself when the upscaler takes over the
        // compositing draw. Starting one here as well would count the frame twice.
        if (upscaler->composites_at_pixel_shader) {
            return;
        }
        // Several draws usually go to the same display buffer within a frame. Further draws to the
        // address seen last are passed over, unless a display is pending or the host bit asks for
        // a frame at each draw.
        if (!draw->display_pending && target == draw->last_display &&
            !HostMask::IsSet(kFrameAtEveryDisplayDraw)) {
            return;
        }
        draw->last_display = target;
        StartFrame();
        return;
    }
    if (InstalledTimestampProfiler() != nullptr) {
        // The draw pipe is drained before the flush, so that draws handed over earlier go into
        // this submission and not into the next one.
        DrainDrawPipe(261, 3778, "Flush");
        flush_count.fetch_add(1, std::memory_order_relaxed);
        SubmitInfo info{};
        scheduler.Flush(info);
        NoteFrameStart();
    }
}

// Scales in place, so a second call on the same push data would apply render_scale twice. Both
// draw paths call it once per draw, before pipeline->BindResources is given the data.
void Rasterizer::ScaleViewportPushData() {
    draw->push_data.xoffset *= draw->render_scale;
    draw->push_data.yoffset *= draw->render_scale;
    draw->push_data.xscale *= draw->render_scale;
    draw->push_data.yscale *= draw->render_scale;
}

// Works out the word the motion variant of a shader gets in motion_param; 0 means no object
// motion. First it finds an identity for the object, then it decides from the matrices and the
// history whether the object moves, and last it finds the vertex range and hands everything to
// object_motion->PrepareDraw.
u32 Rasterizer::ObjectMotionWord(const AmdGpu::Regs& regs, const GraphicsPipeline& pipeline,
                                 bool is_indexed, u32 index_offset) {
    const Shader::Info* vs = pipeline.stages[kRecordVertexStage];
    if (!draw->motion_variant || vs == nullptr) {
        return 0;
    }
    const bool gate = Shader::MotionVectors::stencil_gate.load(std::memory_order_relaxed);
    bool written = false;
    // With the stencil gate on, only draws that read GPU-written vertex stage data count, which is
    // what `written` records. Buffers of stride 16 do not set it: the second loop examines those
    // as possible matrices.
    if (gate) {
        u64 chain = 0x6a09e667f3bcc909ULL;
        for (const Shader::BufferResource& binding : vs->buffers) {
            if (binding.binding_kind != Shader::BufferType::Guest) {
                continue;
            }
            const AmdGpu::Buffer sharp = binding.GetSharp(*vs);
            if (sharp.type != 0) {
                continue;
            }
            const u32 records = sharp.NumRecords();
            // Chains the stride and record count of each plain buffer into an identity. The
            // address is left out, so an object keeps its identity when its data moves to another
            // buffer of the same shape.
            chain = XXH3_64bits_withSeed(&records, sizeof(records), chain ^ sharp.Stride());
            if (sharp.Stride() != 16 &&
                GetBufferCache().IsRangeGpuWrittenShared(sharp.BaseAddress(), BufferBytes(sharp))) {
                written = true;
            }
        }
        // The identity found while the draw was bound takes precedence. The chained hash fills in
        // only when there is none, since without an identity the function would return 0 below.
        if (written && draw->motion_object == 0) {
            draw->motion_object = chain;
        }
    }
    if (draw->motion_object == 0 || (gate && !written)) {
        return 0;
    }
    const DrawOffsets offsets = OffsetsOf(pipeline, regs);
    bool force = written || AllObjectsMove();
    u64 matrix_hash = 0;
    // Judges buffers of stride 16 by their size. 6 records are 96 bytes, a multiple of 48, and are
    // hashed; 20 records are 320 bytes, no multiple of 48, and are ignored; 40 records are 640
    // bytes and force motion without hashing. Exactly 864 bytes, or more than 16384, are passed
    // over.
    for (const Shader::BufferResource& binding : vs->buffers) {
        if (binding.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = binding.GetSharp(*vs);
        const u64 size = u64{16} * sharp.NumRecords();
        if (sharp.type != 0 || sharp.Stride() != 16 || size > 16384 || size == 864) {
            continue;
        }
        if (size >= 640) {
            force = true;
            continue;
        }
        if (size >= 96 && size % 48 == 0 && IsMappedRange(sharp.BaseAddress(), size)) {
            matrix_hash = HashGuestBytes(sharp.BaseAddress(), size, matrix_hash);
        }
    }
    const u32 count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    const u32 instances = InstanceCount(regs);
    const u64 index_address = is_indexed ? RecordIndexBufferAddress(regs) : 0;
    draw->push_data.motion_param = 0;
    // A forced draw skips the history and goes on to PrepareDraw. For the others, the hash of the
    // matrices is given to the history under a key made of program, object, indices and counts,
    // and an object it reports as still gets 0.
    if (!force) {
        const Motion::History::GateKey gate_key{
            .program = vs->program_hash,
            .vertex_source = draw->motion_object,
            .index_address = index_address,
            .count = count,
            .instance_count = instances,
            .first_instance = offsets.first_instance,
        };
        if (!object_motion->Moving(gate_key, matrix_hash)) {
            return 0;
        }
    }
    Motion::IndexRangeCache::Result range{.first_vertex = offsets.base_vertex,
                                          .vertex_count = count};
    // An indexed draw does not know its vertex range from the registers, so the range set above is
    // dropped. If the indices are unmapped or out of range, PrepareDraw receives the default
    // range.
    if (is_indexed) {
        range = {};
        const u32 index_size = IndexSize(regs);
        const u64 first = index_address + u64{index_offset} * index_size;
        const u64 bytes = u64{count} * index_size;
        if (index_address != 0 && index_address < kRecordGuestAddressEnd && IsMappedRange(first, bytes)) {
            const Motion::IndexRangeCache::Key key{
                .index_address = index_address,
                .index_count = count,
                .index_size = index_size,
                .vertex_offset = static_cast<s32>(offsets.base_vertex),
                .primitive_restart = regs.reg_array[AmdGpu::Reg::VgtMultiPrimIbResetEn] != 0,
            };
            // The cache is given a function that reads the indices rather than the bytes
            // themselves, so guest memory is copied only if the cache calls it. The address and
            // size are captured by value.
            range = object_motion->IndexRange(key, [first, bytes](std::vector<u8>& out) {
                out.resize(bytes);
                Core::Memory()->CopySparseMemory(first, out.data(), bytes);
            });
        }
    }
    return object_motion->PrepareDraw(Motion::Draw{
        .program = vs->program_hash,
        .vertex_source = draw->motion_object,
        .index_address = index_address,
        .index_hash = range.index_hash,
        .count = count,
        .instance_count = instances,
        .first_instance = offsets.first_instance,
        .first_vertex = range.first_vertex,
        .vertex_count = range.vertex_count,
    });
}

// Sets the jitter for one draw, starting from 0 so that nothing carries over from the draw before.
// Draws that use the scene's depth buffer get the upscaler's jitter; others can get it only
// through the list of full-screen passes, and only when small_test is set.
void Rasterizer::ApplyCameraJitter(const AmdGpu::Regs& regs, u64 pixel_hash, bool small_test) {
    draw->jitter = 0;
    if (!upscaler->enabled) {
        return;
    }
    const Common::SlotId depth = draw->depth_target.first;
    if (depth && depth == camera_motion->scene_depth && (!small_test || ScenePassDraw(regs))) {
        draw->jitter = upscaler->jitter;
        return;
    }
    if (!small_test || !JitterFullScreenPass(pixel_hash) || HostMask::IsSet(kNoFullScreenJitter)) {
        return;
    }
    // Printed once for the whole run, so it names the first listed pass that was met and not the
    // later ones.
    static bool noted = false;
    if (!noted) {
        noted = true;
        std::printf("Upscaler: full-screen pass %08x gets the scene jitter\n",
                    static_cast<u32>(pixel_hash));
    }
    draw->jitter = upscaler->jitter;
}

// Passes the constants in the pixel shader's buffer 0 to camera_motion when that shader is a known
// velocity pass. An empty copy means the buffer was unusable, and camera_motion is then not
// called.
void Rasterizer::NoteVelocityConstants(const Shader::Info* fs) {
    if (!camera_motion->follows_velocity_pass || fs == nullptr ||
        !camera_motion->IsVelocityShader(fs->program_hash) || fs->buffers.empty() ||
        fs->buffers[0].binding_kind != Shader::BufferType::Guest) {
        return;
    }
    const std::vector<float> constants = CopyVelocityConstants(fs->buffers[0].GetSharp(*fs));
    if (!constants.empty()) {
        camera_motion->OnVelocityConstants(constants.data(), static_cast<u32>(constants.size()));
    }
}

// Ends a draw that was bound but will not be recorded. The barriers its bindings asked for are
// still flushed, and the bindings are reset as after a recorded draw, so the next draw starts from
// the same state either way.
void Rasterizer::SkipBoundDraw() {
    if (draw->barrier_needed) {
        runtime.FlushBarriers();
    }
    ResetBindings(false);
}

// Records one direct draw. The order is: render state, bindings, vertex and index buffers,
// barriers, push data and descriptors, dynamic state, rendering scope, draw. The early returns
// before BindResources leave nothing bound; once it has succeeded, a draw that is given up has to
// go through SkipBoundDraw.
void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool is_indexed, u32 index_offset) {
    const AmdGpu::Regs& regs = GuestRegs();
    const Shader::Info* vs = pipeline->stages[kRecordVertexStage];
    const Shader::Info* fs = pipeline->stages[kRecordFragmentStage];
    const u64 vs_hash = StageHash(vs);
    const u64 fs_hash = StageHash(fs);
    const u64 index_address = is_indexed ? RecordIndexBufferAddress(regs) : 0;
    if (SkippedShader(vs_hash, fs_hash, index_address)) {
        return;
    }
    const u32 count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    // Computed in 64 bits and then limited to what 32 bits hold. 0x40000000 indices of four bytes
    // make 2^32 bytes, one more than the limit, and the draw is dropped.
    const u64 index_bytes = is_indexed ? u64{count} * IndexSize(regs) : 0;
    if (index_bytes > std::numeric_limits<u32>::max()) {
        LOG_ERROR("Render.Vulkan", "Draw of {} indices dropped: its index buffer is too large",
                  count);
        return;
    }
    scheduler.Checkpoint("draw", vs_hash, fs_hash);

    NoteHudDraw(regs, fs_hash, is_indexed);
    draw->hud_mode = 0;
    draw->hud_split = false;
    if (draw->hud_draw) {
        DrawState::HudExtentNote& extent = draw->hud_extent;
        extent.trace.clear();
        extent.found = HudExtent(regs, pipeline, is_indexed, index_offset, extent.lo, extent.hi,
                                 hud.trace ? &extent.trace : nullptr);
        draw->hud_mode = DrawDiagnostics::HudModeForExtent(extent.found, extent.lo, extent.hi);
        // A draw is split only in wide mode, over the frame, and when its extent does not already
        // span the whole width. The split itself happens further down, where the draw is recorded.
        draw->hud_split = hud.wide_mode && draw->hud_over_frame && draw->hud_mode != kHudFull;
    }
    TraceHudDraw(regs, pipeline, is_indexed, index_offset);
    DumpMesh(regs, pipeline, is_indexed);
    // With the pipe on, the command thread hands draws over without doing
    // this itself: retirement and landing readbacks go on with the draws.
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }

    StartFrameAtDisplay(regs);

    // Kept in the shared state while the render state and resources are set up, and cleared on the
    // paths after that so that a later draw cannot pick up this one's preparation.
    draw->current_prepared = prepared;
    draw->motion_variant = pipeline->key.motion_target != 0;
    draw->motion_object = 0;
    draw->want_vertex_identity = draw->motion_variant;
    PrepareRenderState(regs, pipeline);
    draw->capture_vertex_buffers = draw->gbuffer_pass;
    const Common::SlotId color0 = draw->color_targets[0].first;
    const Common::SlotId depth = draw->depth_target.first;
    // When the upscaler accepts the compositing draw, it stands in for it: a new frame is started
    // and the game's own draw is not recorded.
    if (fs != nullptr && upscaler->composites_at_pixel_shader &&
        upscaler->OnComposite(fs_hash, color0)) {
        draw->current_prepared = nullptr;
        StartFrame();
        return;
    }
    if (upscaler->enabled && std::popcount(pipeline->key.color_output_mask) == 1) {
        upscaler->OnDraw(vs_hash, color0, depth, FullViewport(regs));
    }

    draw->draw_context = {.pipeline = pipeline,
                          .prepared = draw->current_prepared,
                          .index_offset = index_offset,
                          .is_indexed = is_indexed,
                          .binding = true,
                          .vertices_resolved = false};
    // The `binding` flag is set for just the time of this call. It is cleared before the result is
    // tested, so a failed binding does not leave it set.
    const bool bound = BindResources(regs, pipeline);
    draw->current_prepared = nullptr;
    draw->draw_context.binding = false;
    if (!bound) {
        return;
    }
    CheckpointBindings();
    const RenderState& state = BeginRendering(regs, pipeline);

    // The buffers may have been resolved already through draw_context since it was set up. They
    // are resolved here only if not, and `vertices_refused` holds the outcome in both cases.
    if (!draw->draw_context.vertices_resolved) {
        draw->draw_context.vertices_refused = !ResolveVertexBuffers(regs, pipeline, prepared);
        if (is_indexed && !draw->draw_context.vertices_refused) {
            ResolveIndexBuffer(regs, index_offset);
        }
    }
    if (draw->draw_context.vertices_refused) {
        SkipBoundDraw();
        return;
    }
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }
    // Barriers have to be recorded before scheduler.BeginRendering, since Vulkan restricts
    // pipeline barriers inside a rendering scope. By this point the resources, vertices and
    // indices have all had their chance to ask for one.
    if (draw->barrier_needed) {
        runtime.FlushBarriers();
    }
    ScaleViewportPushData();
    // Has to be stored before pipeline->BindResources, which is given the push data; a later
    // change would not reach this draw.
    draw->push_data.motion_param = ObjectMotionWord(regs, *pipeline, is_indexed, index_offset);
    pipeline->BindResources(draw->set_writes, draw->push_data);
    ApplyCameraJitter(regs, fs_hash, true);

    // A split HUD draw is recorded three times, with mode 1 here and modes 0 and 2 in the loop
    // below. The command stays the same and the dynamic state is updated in between.
    if (draw->hud_split) {
        draw->hud_mode = 1;
    }
    UpdateDynamicState(regs, pipeline, is_indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
    const DrawOffsets offsets = OffsetsOf(*pipeline, regs);
    DrawCommand command{.indexed = is_indexed,
                        .count = count,
                        .instances = InstanceCount(regs),
                        .first_vertex = offsets.base_vertex,
                        .first_instance = offsets.first_instance,
                        .pipeline = *pipeline->pipeline,
                        .second_pipeline = SquarePass(regs, *pipeline)};
    // Skips the bind when the scheduler's state says this pipeline is still bound, then notes the
    // one the command leaves bound. In a split draw without a second pipeline, the second and
    // third recordings keep it; with a second pipeline, each recording has to bind the first
    // again.
    const auto record_draw = [&] {
        DynamicState& recorded = scheduler.GetDynamicState();
        command.keep_bound = recorded.graphics_pipeline == command.pipeline;
        recorded.graphics_pipeline =
            command.second_pipeline ? command.second_pipeline : command.pipeline;
        scheduler.Record(command);
    };
    record_draw();
    if (draw->hud_split) {
        for (const u8 mode : {u8{0}, u8{2}}) {
            draw->hud_mode = mode;
            UpdateDynamicState(regs, pipeline, is_indexed);
            record_draw();
        }
        draw->hud_split = false;
        draw->hud_mode = 0;
    }

    NoteVelocityConstants(fs);
    NoteDrawForCapture(regs, pipeline, is_indexed, index_offset);
    ResetBindings(false);
    scheduler.KickRecording(false);
}

// Records a draw whose counts come from memory the GPU reads. Object motion, the HUD split and the
// small-draw test do not apply here.
void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                    const IndirectDraw& args) {
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    // A count address of 0 passes the alignment test and means there is no count buffer.
    if (!IndirectStrideAccepted(is_indexed, args.stride) || args.address % 4 != 0 ||
        args.count_address % 4 != 0) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect draw dropped: stride {} or argument address {:#x} or count address "
                  "{:#x} unusable ({} records)",
                  args.stride, args.address, args.count_address,
                  is_indexed ? "indexed" : "non-indexed");
        return;
    }
    // The size covers max_count whole strides: 100 records with a stride of 20 take 2000 bytes. No
    // records, or more bytes than 32 bits hold, ends the draw without a message.
    const u64 args_size = u64{args.stride} * args.max_count;
    if (args.max_count == 0 || args_size > std::numeric_limits<u32>::max()) {
        return;
    }
    const Shader::Info* fs = pipeline->stages[kRecordFragmentStage];
    const AmdGpu::Regs& regs = GuestRegs();
    // These fields are shared with DrawRecord. Without the reset, the motion settings of the
    // direct draw before would still be in force while this draw is bound.
    draw->motion_variant = false;
    draw->motion_object = 0;
    draw->want_vertex_identity = false;
    draw->capture_vertex_buffers = false;
    NoteHudDraw(regs, StageHash(fs), is_indexed);
    draw->hud_mode = 0;
    draw->hud_split = false;
    PrepareRenderState(regs, pipeline);
    if (upscaler->enabled && std::popcount(pipeline->key.color_output_mask) == 1) {
        upscaler->OnDraw(StageHash(pipeline->stages[kRecordVertexStage]), draw->color_targets[0].first,
                        draw->depth_target.first, FullViewport(regs));
    }
    draw->draw_context = {.pipeline = pipeline, .is_indexed = is_indexed, .binding = true};
    const bool bound = BindResources(regs, pipeline);
    draw->draw_context.binding = false;
    if (!bound) {
        return;
    }
    const RenderState& state = BeginRendering(regs, pipeline);
    if (!ResolveVertexBuffers(regs, pipeline, nullptr)) {
        SkipBoundDraw();
        return;
    }
    // Everything the draw reads is obtained before its bindings are recorded:
    // obtaining a buffer may wait on the current submission (a stream buffer
    // that wraps within it), which flushes and starts a command buffer with
    // nothing bound.
    u64 index_shift = 0;
    if (is_indexed) {
        // The index offset passed is 0 because each indirect record carries a first index of its
        // own.
        ResolveIndexBuffer(regs, 0);
        index_shift = IndexShiftForIndirect(args, args_size);
    }

    const auto [args_buffer, args_offset] =
        GetBufferCache().ObtainBuffer(args.address, static_cast<u32>(args_size), false, false);
    // The barrier flag is or-ed, so a need found while binding is kept when the arguments
    // themselves do not call for one. The flush further down covers both, along with the count
    // buffer.
    draw->barrier_needed |= runtime.IsBufferAccessed(args_buffer, args_offset, args_size, false);
    vk::Buffer argument_buffer = args_buffer->Handle();
    u64 argument_offset = args_offset;
    if (index_shift != 0) {
        std::tie(argument_buffer, argument_offset) =
            ShiftedIndexedRecords(args, args_size, index_shift);
    }
    vk::Buffer count_buffer{};
    u64 count_offset = 0;
    if (args.count_address != 0) {
        const auto [buffer, offset] = GetBufferCache().ObtainBuffer(args.count_address, 4, false,
                                                                   false);
        draw->barrier_needed |= runtime.IsBufferAccessed(buffer, offset, 4, false);
        count_buffer = buffer->Handle();
        count_offset = offset;
    }
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }
    if (draw->barrier_needed) {
        runtime.FlushBarriers();
    }
    ScaleViewportPushData();
    pipeline->BindResources(draw->set_writes, draw->push_data);
    ApplyCameraJitter(regs, 0, false);
    UpdateDynamicState(regs, pipeline, is_indexed);
    MarkPass(pipeline, state);
    NoteIndirectDrawForCapture(pipeline, args);
    scheduler.BeginRendering(state);

    const vk::Pipeline second_pipeline = SquarePass(regs, *pipeline);
    // Notes the last pipeline the command binds. DrawRecord compares against this value to leave
    // out a bind, so a stale one would make the next direct draw run with the wrong pipeline.
    scheduler.GetDynamicState().graphics_pipeline =
        second_pipeline ? second_pipeline : *pipeline->pipeline;
    scheduler.Record(IndirectDrawCommand{.pipeline = *pipeline->pipeline,
                                         .second_pipeline = second_pipeline,
                                         .indexed = is_indexed,
                                         .count_buffer = count_buffer,
                                         .argument_buffer = argument_buffer,
                                         .argument_offset = argument_offset,
                                         .count_offset = count_offset,
                                         .max_count = args.max_count,
                                         .stride = args.stride});
    ResetBindings(false);
    scheduler.KickRecording(false);
}

// Some drivers (lavapipe among them) read an indexed indirect draw's indices
// from the start of the bound buffer, whatever offset it was bound at; direct
// draws honour the offset. Indirect draws therefore bind their indices at
// offset 0 and draw from copies of their records whose first index counts
// from there, which every driver reads alike.
u64 Rasterizer::IndexShiftForIndirect(const IndirectDraw& args, u64 args_size) {
    DrawState::IndexState& index = draw->index_state;
    const u64 index_size = index.type != 0 ? 4 : 2;
    // With the indices already at offset 0 there is nothing to move, and the records can be used
    // where they are.
    if (index.offset == 0) {
        return 0;
    }
    // Records the GPU writes cannot be copied here, nor can more than the
    // stream buffer takes at once; indices that do not start on a whole index
    // cannot be counted from 0; records closer together than one record
    // (as a game's stride may set them) are not whole records to copy. Those
    // stay as they are, with one line.
    constexpr u64 kMaxCopiedRecordBytes = 64 * 1024;
    // Alignment, size and stride are tested before the buffer cache is asked about GPU writes.
    // Returning 0 leaves index.offset alone, so the caller keeps both the original records and the
    // original binding.
    if (index.offset % index_size != 0 || args_size > kMaxCopiedRecordBytes ||
        args.stride < sizeof(VkDrawIndexedIndirectCommand) ||
        GetBufferCache().IsRegionGpuModified(args.address, args_size)) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true, std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan",
                        "Indexed indirect draw with records written by the GPU or unaligned "
                        "indices: its indices stay bound at offset {:#x}",
                        index.offset);
        }
        return 0;
    }
    // An offset of 256 bytes with two-byte indices gives a shift of 128. The offset is cleared at
    // the same time, so this has to run after ResolveIndexBuffer and before EmitIndexBuffer, and
    // the caller must add the shift to the records or they would draw from the wrong indices.
    const u64 shift = index.offset / index_size;
    index.offset = 0;
    return shift;
}

std::pair<vk::Buffer, u64> Rasterizer::ShiftedIndexedRecords(const IndirectDraw& args,
                                                             u64 args_size, u64 shift) {
    // The copy keeps the stride and any bytes between records, so the draw command can use the
    // same stride with it. IndexShiftForIndirect has limited its size to 64 KiB.
    std::vector<u8> records(args_size);
    Core::Memory()->CopySparseMemory(args.address, records.data(), args_size);
    for (u32 i = 0; i < args.max_count; ++i) {
        u8* const record = records.data() + u64{i} * args.stride;
        VkDrawIndexedIndirectCommand command;
        std::memcpy(&command, record, sizeof(command));
        // Added in 64 bits so that an overflow can be seen. A first index of 6 with a shift of 128
        // becomes 134; 0xFFFFFFF0 with the same shift no longer fits in 32 bits.
        const u64 first = u64{command.firstIndex} + shift;
        if (first > std::numeric_limits<u32>::max()) {
            // Its indices lie past what any buffer holds: it draws nothing.
            command.indexCount = 0;
        } else {
            command.firstIndex = static_cast<u32>(first);
        }
        std::memcpy(record, &command, sizeof(command));
    }
    VideoCore::StreamBuffer& stream = GetBufferCache().Stream();
    const u64 offset = stream.Copy(records.data(), args_size, 4);
    return {stream.Handle(), offset};
}

// Records one direct dispatch. Handling that can replace or merely observe it comes first, then
// binding, barriers, descriptors and the command itself. The pipeline's identity and the record
// sequence are noted at the end for the next dispatch to compare with.
void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    const Shader::Info& info = *pipeline->stages[kComputeStage];
    const u64 hash = info.program_hash;
    const AmdGpu::ComputeProgram& cs = ComputeRegs();
    if (BarrierStatsEnabled()) {
        g_barrier_stats_shader = hash;
    }
    if (SkippedShader(hash, 0, 0)) {
        return;
    }
    if (IsEffectShader(hash)) {
        NoteEffectDispatch(info, cs.dim_x * cs.dim_y * cs.dim_z);
    }
    FrameCapture::Poll();
    draw->gbuffer_pass = false;
    scheduler.PopPendingOperations();
    if (upscaler->enabled) {
        upscaler->OnDispatch(hash);
    }
    const AmdGpu::Regs& regs = GuestRegs();
    // A true result means the dispatch has been carried out in another way, and no shader is bound
    // or recorded for it.
    if (ExecuteShaderHLE(info, regs, cs, *this)) {
        return;
    }
    if (upscaler->composites_at_pixel_shader) {
        if (const u64 address = DisplayStorageWrite(info); address != 0) {
            upscaler->OnDisplayStorageWrite(address);
        }
    }
    if (DumpedComputeShader() != 0 && DumpedComputeShader() == hash) {
        DumpComputeConstants(info);
    }
    if (ClothBoundsEnabled() && IsClothSolver(hash)) {
        ReportClothBounds(info);
    }
    // When the tracker follows more ranges than the cap, the barriers are flushed before this
    // dispatch adds its own bindings.
    if (TrackerCap() != 0 && runtime.Tracker().LiveRanges() > TrackerCap()) {
        runtime.FlushBarriers();
    }
    // The laps below split the time into four phases: 0 for binding the resources, 1 for barriers
    // and ending the rendering, 2 for the descriptors and 3 for the rest up to the reset.
    PhaseTimer phases;
    if (!BindResources(regs, pipeline)) {
        return;
    }
    phases.Lap(0);
    if (draw->barrier_needed) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a rendering scope, so one left open by earlier draws
    // is closed here.
    scheduler.EndRendering();
    phases.Lap(1);
    if (TimestampProfiler* const profiler = InstalledTimestampProfiler()) {
        const u64 key = hash ^ 0xd15a;
        // The label is made at the first dispatch of a shader and then reused, so the group counts
        // in its text are those of that first dispatch.
        if (!profiler->HasLabel(key)) {
            profiler->AddLabel(key, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", hash,
                                                cs.dim_x, cs.dim_y, cs.dim_z)
                                        .c_str());
        }
        profiler->WriteTimestamp(key);
    }
    // Push constants and descriptors leave the bound pipeline alone: only a
    // command recorded between the previous dispatch and this binding may
    // have bound another one or begun another command buffer.
    const u64 records_before = scheduler.RecordSequence();
    phases.Restart();
    pipeline->BindResources(draw->set_writes, draw->push_data);
    phases.Lap(2);
    const u32 groups_x = DispatchGroupsX(info, cs);
    scheduler.Checkpoint("dispatch", hash, 0);
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        // The capture gets the guest's own group counts, not groups_x, which may have been
        // multiplied for a split shader.
        FrameCapture::Dispatch(hash, cs.dim_x, cs.dim_y, cs.dim_z);
    }
    // The cloth solver's bindings as they are before the dispatch.
    const u64 peek_dispatch =
        draw->cloth_peeks.empty() ? 0 : g_cloth_dispatches.fetch_add(1) + 1;
    // The last argument tells the two copies apart: 0 is the state before the dispatch and 1 the
    // state after it. Both carry the same dispatch number, which starts at 1 because 0 means that
    // there is nothing to copy.
    for (const DrawState::ClothPeek& peek : draw->cloth_peeks) {
        GetBufferCache().PeekGpuBuffer(peek.buffer, peek.offset, peek.address, peek.size,
                                       peek.hash, peek.slot, peek_dispatch, 0);
    }
    if (peek_dispatch != 0) {
        // The dispatch may write what the copies read.
        runtime.FlushBarriers();
    }
    const vk::Pipeline handle = *pipeline->pipeline;
    // The bind is left out only if the pipeline is the same, nothing was recorded between the last
    // dispatch and this binding, commands are recorded directly and the draw pipe is not in use.
    // If one of these fails, the pipeline is bound again.
    const bool skip_bind = SkipComputeRebind() && handle == draw->last_compute_pipeline &&
                           records_before == draw->last_compute_records &&
                           scheduler.RecordsDirectly() &&
                           !UseDrawPipe();
    scheduler.Record(DispatchCommand{.full_barriers = FullBarriersEnabled(),
                                     .keep_bound = skip_bind,
                                     .pipeline = handle,
                                     .x = groups_x,
                                     .y = cs.dim_y,
                                     .z = cs.dim_z});
    draw->last_compute_pipeline = handle;
    // Read after the dispatch has been recorded, so that the next dispatch finds the same number
    // in records_before if nothing came in between.
    draw->last_compute_records = scheduler.RecordSequence();
    draw->last_skip_bind = skip_bind;
    if (ClothTraceEnabled() && IsClothSolver(hash)) {
        g_cloth_epoch = runtime.Generation();
        g_cloth_epoch_shader = hash;
    }
    ResetBindings(true);
    // And what it wrote, once it has run: the reset noted its writes, so the
    // copies wait for them.
    for (const DrawState::ClothPeek& peek : draw->cloth_peeks) {
        if (peek.written) {
            GetBufferCache().PeekGpuBuffer(peek.buffer, peek.offset, peek.address, peek.size,
                                           peek.hash, peek.slot, peek_dispatch, 1);
        }
    }
    // Emptied after the second round of copies, or the next dispatch would copy these buffers
    // again under a new number.
    draw->cloth_peeks.clear();
    phases.Lap(3);
    scheduler.KickRecording(false);
}

// Records a dispatch whose group counts the GPU reads from `address`. It shares the binding steps
// with DispatchRecord, but binds its pipeline each time.
void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size) {
    const Shader::Info& info = *pipeline->stages[kComputeStage];
    const u64 hash = info.program_hash;
    if (SkippedShader(hash, 0, 0)) {
        return;
    }
    if (Shader::WorkgroupSplitOn() && IsSplitShader(hash)) {
        ReportSplitIndirectDispatch(hash);
    }
    // The arguments are three dwords, so at least 12 bytes are needed, and Vulkan wants their
    // offset to be a multiple of 4.
    if (address % 4 != 0 || size < sizeof(VkDispatchIndirectCommand)) {
        LOG_ERROR("Render.Vulkan", "Indirect dispatch dropped: arguments at {:#x}, {} bytes",
                  address, size);
        return;
    }
    scheduler.PopPendingOperations();
    if (upscaler->composites_at_pixel_shader) {
        if (const u64 display = DisplayStorageWrite(info); display != 0) {
            upscaler->OnDisplayStorageWrite(display);
        }
    }
    // Set just while the resources are bound and cleared before the result is tested, so a failed
    // binding does not mark the next direct dispatch as indirect.
    draw->indirect_dispatch = true;
    const bool bound = BindResources(GuestRegs(), pipeline);
    draw->indirect_dispatch = false;
    if (!bound) {
        return;
    }
    // The arguments are obtained after the shader's resources, and their need for a barrier is
    // added to the one from binding. One flush then covers both when an earlier command wrote the
    // group counts.
    const auto [buffer, offset] = GetBufferCache().ObtainBuffer(address, size, false, false);
    draw->barrier_needed |= runtime.IsBufferAccessed(buffer, offset, size, false);
    if (draw->barrier_needed) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    pipeline->BindResources(draw->set_writes, draw->push_data);
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        // Read from guest memory for the capture's text alone. The GPU reads its own copy when the
        // command runs, so the two can differ.
        std::array<u32, 3> counts{};
        Core::Memory()->CopySparseMemory(address, reinterpret_cast<u8*>(counts.data()),
                                         sizeof(counts));
        FrameCapture::Dispatch(hash, counts[0], counts[1], counts[2]);
        FrameCapture::Note("\n  indirect dispatch (CPU view of args)");
    }
    scheduler.Record(IndirectDispatchCommand{.full_barriers = FullBarriersEnabled(),
                                             .pipeline = *pipeline->pipeline,
                                             .argument_buffer = buffer->Handle(),
                                             .argument_offset = offset});
    // The noted compute pipeline is not updated here. The next DispatchRecord still binds its own,
    // because the command just recorded has moved the record sequence on.
    draw->last_skip_bind = false;
    ResetBindings(true);
    scheduler.KickRecording(false);
}

} // namespace Vulkan
