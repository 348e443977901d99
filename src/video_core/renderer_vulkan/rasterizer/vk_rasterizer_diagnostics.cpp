// Diagnostics of draw recording: GPU checkpoints, the HUD trace, the mesh
// dump and the frame capture's notes. None changes what is drawn.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_diagnostics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace DrawDiagnostics {

// Parses base 16, so "1A2B00" and "0x1A2B00" give the same address and parsing stops at the first
// character that is not a hex digit. Zero is the "off" value: DumpMesh gives up on it, so an unset
// variable and text without digits both disable the dump.
u64 ParseMeshDumpAddress(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const u64 address = std::strtoull(value, &end, 16);
    return end == value ? 0 : address;
}

// Works in one of two modes. With dump_all the vertex hash is ignored and time alone decides: a
// window admits for 2 s, and the first call more than 15 s after its start opens the next one.
// Otherwise each vertex hash is admitted at most once in 10 s.
bool MeshDumpGate::Admit(u64 vertex_hash, Clock::time_point now) {
    using namespace std::chrono_literals;
    std::scoped_lock lock{mutex};
    if (dump_all) {
        // window_open marks that window_start holds a real time, so the very first call opens a
        // window whatever the clock reads. With a start at 0 s, a call at 1.9 s passes, calls from
        // 2 s to 15 s are refused, and a call at 15.1 s starts over.
        if (!window_open || now - window_start > 15s) {
            window_start = now;
            window_open = true;
        }
        return now - window_start < 2s;
    }
    // try_emplace leaves an existing time untouched, so for a known hash the iterator still gives
    // the last admitted dump.
    const auto [it, first] = dumped.try_emplace(vertex_hash, now);
    if (!first) {
        if (now - it->second < 10s) {
            return false;
        }
        // The time moves only on admission. If refused calls moved it too, a mesh drawn each frame
        // would push its own next dump away for good.
        it->second = now;
    }
    return true;
}

// Limits the trace to three draws for each of the first 32 pixel shaders, so at most 96 draws pass
// in the lifetime of a gate. A call that returns true has used up one of the three, so callers
// should ask only when they will really print.
bool HudTraceGate::Admit(u64 pixel_hash) {
    constexpr u32 kTracesPerShader = 3;
    constexpr std::size_t kShaders = 32;
    std::scoped_lock lock{mutex};
    auto it = traced.find(pixel_hash);
    if (it == traced.end()) {
        // A shader beyond the limit would never be traced: it is not kept.
        if (traced.size() >= kShaders) {
            return false;
        }
        it = traced.emplace(pixel_hash, 0).first;
    }
    if (it->second >= kTracesPerShader) {
        return false;
    }
    ++it->second;
    return true;
}

// Reads the two words as a 48-bit address of a table of 16 two-word entries and prints the 16
// floats behind each entry that looks like a pointer. The labels count words, not entries: the
// third entry shows as T[4,5].
std::string WalkTable(u32 low_word, u32 high_word) {
    constexpr u32 kEntries = 16;
    constexpr u64 kLowestPointer = 0x100000;
    const Core::MemoryManager& memory = *Core::Memory();
    const u64 table = u64{low_word} | u64{high_word & 0xFFFF} << 32;
    std::array<u32, kEntries * 2> words{};
    memory.CopySparseMemory(table, reinterpret_cast<u8*>(words.data()), sizeof(words));
    std::string text;
    for (u32 i = 0; i < kEntries; ++i) {
        const u32 low = words[2 * i];
        const u32 high = words[2 * i + 1];
        const u64 pointer = u64{low} | u64{high & 0xFFFF} << 32;
        // Filters out entries that are unlikely to be pointers: values below 1 MiB, such as null
        // or small integers, and those with an address bit from 37 to 47 set. The upper 16 bits of
        // the high word take no part in the test or the address.
        if (pointer < kLowestPointer || (high & 0xFFE0) != 0) {
            continue;
        }
        std::array<float, 16> values{};
        memory.CopySparseMemory(pointer, reinterpret_cast<u8*>(values.data()), sizeof(values));
        fmt::format_to(std::back_inserter(text), "\n  T[{},{}] -> {:#x}:", 2 * i, 2 * i + 1,
                       pointer);
        // Nine significant digits are enough to recover the exact 32-bit float from the text.
        for (const float value : values) {
            fmt::format_to(std::back_inserter(text), " {:.9g}", value);
        }
    }
    return text;
}

// Decides whether a draw belongs to the HUD, from the order of the draws seen so far. The
// ui_tonemap_ps draw starts one phase, where later draws to the same target are candidates; the
// hud_composite_ps draw to the display starts another, where the display draws after it are the
// HUD. Each marker ends the other's phase, so calls must come in draw order and must not skip a
// marker.
bool HudDetector::Classify(u64 ps, bool indexed, u64 tag, bool display, u64 ui_tonemap_ps,
                           u64 hud_composite_ps) {
    // Cleared on each call, so it describes only the draw classified last and must be read before
    // the next one.
    hud_over_frame = 0;
    // This marker is tested first and without regard to display. It remembers its own target in
    // frame_target, which later draws are compared with, and it is not itself HUD.
    if (ps == ui_tonemap_ps) {
        ++hud_frames;
        frame_target = tag;
        over_armed = 1;
        copy_armed = 0;
        copy_active = 0;
        return false;
    }
    // The composite shader counts as a marker only when it draws to the display; elsewhere it
    // falls through and is judged like an ordinary draw.
    if (display && ps == hud_composite_ps) {
        copy_active = 0;
        over_armed = 0;
        copy_armed = 1;
        return false;
    }
    // The phase stays armed after a match, so a whole run of draws to the frame's target is
    // handled here. Indexed ones are HUD; the others are only counted, in the second counter, and
    // reported as not HUD.
    if (over_armed != 0 && tag == frame_target) {
        ++over_counts[indexed ? 0 : 1];
        hud_over_frame = indexed ? 1 : 0;
        return indexed;
    }
    if (!display) {
        return false;
    }
    bool hud = copy_active != 0;
    // The first display draw after the composite turns armed into active and is already HUD
    // itself. The active flag then holds for the following display draws until one of the two
    // marker shaders is seen.
    if (copy_armed != 0) {
        copy_armed = 0;
        copy_active = 1;
        hud = true;
    }
    if (hud) {
        ++copy_count;
    }
    return hud;
}

// Keeps the hashes unique and in order of first use with a linear search over the filled part
// only. Once kMax is reached, further hashes are dropped without notice, so the printed list may
// be incomplete.
void HudTraceShaders::Add(u64 hash) {
    const auto end = hashes.begin() + count;
    if (count < kMax && std::find(hashes.begin(), end, hash) == end) {
        hashes[count++] = hash;
    }
}

// The two over_counts follow the order Classify fills them in: indexed draws first, then those not
// indexed.
std::string FormatHudTrace(const HudDetector& state, const HudTraceShaders& shaders) {
    std::string list;
    for (std::size_t i = 0; i < shaders.count; ++i) {
        fmt::format_to(std::back_inserter(list), " {:08x}", shaders.hashes[i]);
    }
    return fmt::format("HUD trace: {} frames; over the frame {} draws ({} not indexed, kept), "
                       "after the copy {}; HUD shaders:{}\n",
                       state.hud_frames, state.over_counts[0], state.over_counts[1],
                       state.copy_count, list);
}

namespace {

constexpr u32 kFloatNumberFormat = 7;
// Bounds the work for one draw and the size of the index copy: 4096 indices take at most 16 KiB.
// The extent of a larger draw therefore rests on its first 4096 vertices or indices.
constexpr u32 kMaxMeasuredVertices = 4096;
constexpr u64 kGuestAddressEnd = 1ull << 40;

// Half-float components: 16_16 and 16_16_16_16.
bool IsHalfFormat(u32 data_format) {
    return data_format == 5 || data_format == 12;
}

// The address is tested alone before the sum, which keeps address + size from wrapping for the
// small sizes used here. A range that ClampRangeSize would shorten is refused as a whole, not read
// in part.
bool Readable(const Core::MemoryManager& memory, u64 address, u64 size) {
    return address < kGuestAddressEnd && address + size <= kGuestAddressEnd &&
           memory.ClampRangeSize(address, size) >= size;
}

// The x (or any component) at `address`, when readable.
std::optional<float> ReadComponent(const Core::MemoryManager& memory, u64 address, bool half) {
    const u64 size = half ? 2 : 4;
    if (!Readable(memory, address, size)) {
        return std::nullopt;
    }
    if (half) {
        u16 bits = 0;
        memory.CopySparseMemory(address, reinterpret_cast<u8*>(&bits), sizeof(bits));
        return HalfToFloat(bits);
    }
    float value = 0.0f;
    memory.CopySparseMemory(address, reinterpret_cast<u8*>(&value), sizeof(value));
    return value;
}

} // namespace

// Decodes sign, 5-bit exponent and 10-bit mantissa by hand; a float holds each finite half value
// exactly. For 0xC000 the sign is 1, the exponent 16 and the mantissa 0, which gives 1024 *
// 2^(16-25) = 2, negated to -2.
float HalfToFloat(u16 half) {
    const u32 sign = (half >> 15) & 1;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    float value = 0.0f;
    if (exponent == 31) {
        // Infinity and NaN are passed on as such; MeasureHudExtent drops them with its isfinite
        // test.
        value = mantissa == 0 ? std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::quiet_NaN();
    } else if (exponent == 0) {
        // Subnormal values have no implicit leading bit, and zero comes out of the same formula.
        // The smallest, 0x0001, is 2^-24.
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else {
        // 0x400 restores the implicit leading bit. The 25 is the exponent bias of 15 plus the 10
        // mantissa bits, as the mantissa is taken as an integer: 0x3C00 gives 1024 * 2^(15-25) =
        // 1.
        value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    return sign != 0 ? -value : value;
}

// Picks the attribute that most likely holds positions: per-vertex, float, of an accepted format
// and with the lowest semantic. The semantic output is written only on success, so the caller must
// give it a value beforehand.
std::optional<HudPositions> ChooseHudAttribute(std::span<const HudAttribute> attributes,
                                               u32& semantic) {
    const HudAttribute* chosen = nullptr;
    for (const HudAttribute& attribute : attributes) {
        const u32 number_format = attribute.sharp.num_format;
        u32 data_format = attribute.sharp.data_format;
        // A step other than 0 means the attribute does not advance per vertex, so its values say
        // nothing about the extent of the mesh.
        if (attribute.step != 0 || number_format != kFloatNumberFormat || data_format == 1) {
            continue;
        }
        data_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
        const bool positions = data_format == 5 || (data_format >= 11 && data_format <= 14);
        // The strict comparison keeps the earlier attribute when two share a semantic.
        if (positions && (chosen == nullptr || attribute.semantic < chosen->semantic)) {
            chosen = &attribute;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    const bool half = IsHalfFormat(chosen->sharp.data_format);
    const u32 stride = chosen->sharp.stride;
    // One vertex must have room for an x and a y: two halves take 4 bytes, two floats take 8. This
    // also refuses a stride of 0, with which each vertex would read the same value.
    if (stride < (half ? 4u : 8u)) {
        return std::nullopt;
    }
    semantic = chosen->semantic;
    return HudPositions{chosen->sharp.base_address, stride, half};
}

// Used when no fetch shader attributes describe the vertices. It takes the first buffer that could
// be a vertex array, so the order of the span matters, and it reads the data as 32-bit floats in
// either case.
std::optional<HudPositions> ChooseHudBuffer(std::span<const AmdGpu::Buffer> buffers) {
    for (const AmdGpu::Buffer& sharp : buffers) {
        const u32 data_format = sharp.data_format;
        const u32 stride = sharp.stride;
        const bool float_positions =
            sharp.num_format == kFloatNumberFormat &&
            (data_format == 11 || data_format == 13 || data_format == 14);
        const bool raw = data_format == 0 || data_format == 1 || data_format == 4;
        // Raw formats carry no hint of their content, so the stride does the sorting: at least two
        // floats, at most 256 bytes. A raw buffer of stride 32 is taken, one of stride 4 is passed
        // over.
        if (sharp.base_address != 0 && stride >= 8 && stride <= 256 && (float_positions || raw)) {
            return HudPositions{sharp.base_address, stride, false};
        }
    }
    return std::nullopt;
}

// Finds the smallest and largest x among the vertices the draw uses. When it returns false, low
// and high hold no usable extent: they are either the inverted start values or were left so by an
// unreadable index buffer.
bool MeasureHudExtent(const Core::MemoryManager& memory, const HudPositions& positions,
                      const HudDrawRange& range, float& low, float& high) {
    const u32 count = std::min(range.count, kMaxMeasuredVertices);
    // The bounds start inverted, so the first finite x replaces both. A range without vertices
    // keeps low above high, which HudModeForExtent also refuses.
    low = std::numeric_limits<float>::max();
    high = -std::numeric_limits<float>::max();
    bool found = false;
    // Unreadable or non-finite vertices are skipped one by one; a single bad vertex does not spoil
    // the result of the others.
    const auto read_vertex = [&](u64 address) {
        const std::optional<float> x = ReadComponent(memory, address, positions.half);
        if (x && std::isfinite(*x)) {
            low = std::min(low, *x);
            high = std::max(high, *x);
            found = true;
        }
    };
    if (!range.indexed) {
        const u64 first = range.base_vertex * positions.stride + positions.base;
        for (u32 i = 0; i < count; ++i) {
            read_vertex(first + u64{i} * positions.stride);
        }
        return found;
    }
    const u64 index_size = range.indices32 ? 4 : 2;
    // The index range must be readable as a whole, unlike vertices. Indices made up from a partial
    // copy would point at unrelated vertices and widen the extent.
    if (range.index_address >= kGuestAddressEnd ||
        !Readable(memory, range.index_address, count * index_size)) {
        return false;
    }
    std::vector<u32> indices(count);
    if (range.indices32) {
        memory.CopySparseMemory(range.index_address, reinterpret_cast<u8*>(indices.data()),
                                count * index_size);
    } else {
        std::vector<u16> narrow(count);
        memory.CopySparseMemory(range.index_address, reinterpret_cast<u8*>(narrow.data()),
                                count * index_size);
        // Narrow indices are widened to 32 bits so that one loop serves both sizes; the restart
        // value below must still match the original width.
        std::copy(narrow.begin(), narrow.end(), indices.begin());
    }
    // The highest index value is the primitive restart marker, not a vertex. Reading it as one
    // would fetch x far beyond the mesh, 65535 strides on for 16-bit indices.
    const u32 restart = range.indices32 ? 0xFFFFFFFFu : 0xFFFFu;
    for (const u32 index : indices) {
        if (index != restart) {
            read_vertex((range.base_vertex + index) * positions.stride + positions.base);
        }
    }
    return found;
}

// Shows the first four vertices of the buffer itself, without regard to indices or base vertex.
// Four components are printed whatever the stride: with floats and a stride of 8, the third value
// of v0 is already the x of v1. A question mark stands for an unreadable component.
std::string DescribeHudVertices(const Core::MemoryManager& memory, const HudPositions& positions) {
    constexpr u32 kVertices = 4;
    constexpr u32 kComponents = 4;
    const u64 size = positions.half ? 2 : 4;
    std::string text;
    for (u32 v = 0; v < kVertices; ++v) {
        fmt::format_to(std::back_inserter(text), "\n    v{}:", v);
        for (u32 c = 0; c < kComponents; ++c) {
            const u64 address = positions.base + u64{v} * positions.stride + c * size;
            const std::optional<float> value = ReadComponent(memory, address, positions.half);
            if (value) {
                fmt::format_to(std::back_inserter(text), " {:.4f}", *value);
            } else {
                text += " ?";
            }
        }
    }
    return text;
}

// Returns 3 ("full") when the extent spans the whole width, else 0 ("centre"), which is also the
// answer for an unknown extent. These are indices into kHudModeNames.
u8 HudModeForExtent(bool found, float low, float high) {
    // Written as a negated comparison so that a NaN bound is refused along with an inverted range.
    if (!found || !(low <= high)) {
        return 0;
    }
    // Bounds beyond 4 in size cannot be plain clip coordinates, so they are taken as pixels of a
    // 1280 wide screen and mapped to -1..1. An extent of 0..1280 becomes -1..1 and is full;
    // 100..1180 becomes about -0.84..0.84 and stays centred.
    if (std::max(std::fabs(low), std::fabs(high)) > 4.0f) {
        low = low / 640.0f - 1.0f;
        high = high / 640.0f - 1.0f;
    }
    // The tolerance of 0.005 equals 3.2 of the 1280 pixels on each side, so a mesh that ends just
    // short of the edge still counts as full.
    return high >= 0.995f && low <= -0.995f ? 3 : 0;
}

} // namespace DrawDiagnostics

namespace {

constexpr u32 kDiagFragmentStage = 0;
constexpr u32 kDiagVertexStage = 3;
constexpr u32 kVgtIndxOffset = 0xA102;
constexpr u32 kPaScVportZmin0 = 0xA0B4;
constexpr u32 kPaScVportZmax0 = 0xA0B5;
constexpr u32 kDiagRectList = 0x11;
// Indexed by the draw's HUD mode masked with 3, so the array needs exactly these four entries in
// this order.
constexpr const char* kHudModeNames[] = {"centre", "left", "right", "full"};

using DrawDiagnostics::HudTraceGate;
using DrawDiagnostics::MeshDumpGate;

// A stage the pipeline does not have gives 0, so the notes can be written without checking for it
// first.
u64 StageHash(const GraphicsPipeline* pipeline, u32 stage) {
    const Shader::Info* info = pipeline->stages[stage];
    return info != nullptr ? info->program_hash : 0;
}

// Extracts count bits starting at bit first; DiagBits(0x76, 4, 3) is 7. The count must stay below
// 32, because shifting 1u by 32 is undefined.
u32 DiagBits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

float AsFloat(u32 value) {
    return std::bit_cast<float>(value);
}

// One line per buffer binding of the stage, as the HUD trace and the mesh
// dump show them.
void AppendBufferLines(std::string& text, const Shader::Info& info, std::string_view label) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
        fmt::format_to(std::back_inserter(text),
                       "\n  {} buffer {}: base {:#x} stride {} records {} fmt {}/{}", label, i,
                       static_cast<u64>(sharp.base_address), static_cast<u32>(sharp.stride),
                       static_cast<u32>(sharp.num_records), static_cast<u32>(sharp.data_format),
                       static_cast<u32>(sharp.num_format));
    }
}

void AppendImageLines(std::string& text, const Shader::Info& info) {
    for (u32 i = 0; i < info.images.size(); ++i) {
        const AmdGpu::Image sharp = info.images[i].GetSharp(info);
        // Width and height are stored as size minus one, hence the + 1. Formats are printed as
        // data format, then number format, as in the buffer lines.
        fmt::format_to(std::back_inserter(text),
                       "\n  ps image {}: {:#x} {}x{} fmt {}/{} tiling {} type {} levels {}-{} "
                       "dst {}{}{}{}",
                       i, sharp.BaseAddress(), static_cast<u32>(sharp.width) + 1,
                       static_cast<u32>(sharp.height) + 1, static_cast<u32>(sharp.data_format),
                       static_cast<u32>(sharp.num_format), static_cast<u32>(sharp.tiling_index),
                       static_cast<u32>(sharp.type), static_cast<u32>(sharp.base_level),
                       static_cast<u32>(sharp.last_level), static_cast<u32>(sharp.dst_sel_x),
                       static_cast<u32>(sharp.dst_sel_y), static_cast<u32>(sharp.dst_sel_z),
                       static_cast<u32>(sharp.dst_sel_w));
    }
}

// Joins the low 8 bits of the high register with the low register into a 40-bit address and clears
// bit 0, as indices are at least 2 bytes wide. High 0x12 and low 0x34567891 give 0x1234567890.
u64 IndexBufferAddress(const AmdGpu::Regs& regs) {
    const u64 high = regs.reg_array[AmdGpu::Reg::VgtDmaBaseHi] & 0xFF;
    return (high << 32 | regs.reg_array[AmdGpu::Reg::VgtDmaBase]) & ~u64{1};
}

bool Indices32(const AmdGpu::Regs& regs) {
    return DiagBits(regs.reg_array[AmdGpu::Reg::VgtDmaIndexType], 0, 2) != 0;
}

// A user-data word of the stage named by a fetch-shader register, 0 for none.
u32 FetchOffset(const Shader::Info& info, s8 sgpr) {
    const std::span<const u32> user_data = info.CurrentUserData();
    // The sign is tested before the cast: a negative register number means none, and as an
    // unsigned value it would be huge.
    return sgpr >= 0 && static_cast<u32>(sgpr) < user_data.size() ? user_data[sgpr] : 0;
}

// The register wins when it is not zero. Otherwise the offset comes from the user-data word that
// the fetch shader names, which gives 0 when there is no vertex stage, no fetch shader or no such
// word.
u32 BaseVertex(const GraphicsPipeline* pipeline, const AmdGpu::Regs& regs) {
    if (const u32 offset = regs.reg_array[kVgtIndxOffset]; offset != 0) {
        return offset;
    }
    const Shader::Info* vertex = pipeline->stages[kDiagVertexStage];
    if (vertex == nullptr || !pipeline->fetch_shader) {
        return 0;
    }
    return FetchOffset(*vertex, pipeline->fetch_shader->vertex_offset_sgpr);
}

// The format attribute lets the compiler check the arguments against the format string. Text
// beyond 511 characters is cut off but still terminated, so a longer note loses its tail.
[[gnu::format(printf, 1, 2)]] void Note(const char* format, ...) {
    char text[512];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof(text), format, values);
    va_end(values);
    FrameCapture::Note(text);
}

} // namespace

// Finds where the draw's positions lie, then measures their x range through MeasureHudExtent. The
// early returns leave low, high and description as the caller passed them, so the result must be
// checked before they are used.
bool Rasterizer::HudExtent(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                           bool is_indexed, u32 index_offset, float& low, float& high,
                           std::string* description) const {
    using namespace DrawDiagnostics;
    const u32 count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    const Shader::Info* vertex = pipeline->stages[kDiagVertexStage];
    if (count == 0 || vertex == nullptr) {
        return false;
    }
    std::optional<HudPositions> positions;
    std::string source;
    // Fetch shader attributes take precedence over the stage's buffers. If there are attributes
    // but none is suitable, the search ends there; the buffers are tried only when no attributes
    // exist.
    if (pipeline->fetch_shader && !pipeline->fetch_shader->attributes.empty()) {
        std::vector<HudAttribute> attributes;
        for (const Shader::Gcn::VertexAttribute& attribute : pipeline->fetch_shader->attributes) {
            attributes.push_back({attribute.input_index, attribute.index_vgpr,
                                  attribute.GetSharp(*vertex)});
        }
        u32 semantic = 0;
        positions = ChooseHudAttribute(attributes, semantic);
        source = fmt::format("semantic {}", semantic);
    } else {
        std::vector<AmdGpu::Buffer> buffers;
        for (const Shader::BufferResource& resource : vertex->buffers) {
            if (resource.binding_kind == Shader::BufferType::Guest) {
                buffers.push_back(resource.GetSharp(*vertex));
            }
        }
        positions = ChooseHudBuffer(buffers);
        source = "vertex buffer";
    }
    if (!positions) {
        return false;
    }
    const Core::MemoryManager& memory = *Core::Memory();
    // Filled before measuring, so the caller gets the chosen source and its first vertices even
    // when no extent is found.
    if (description != nullptr) {
        *description = fmt::format("chosen: {} base {:#x} stride {}{}", source, positions->base,
                                   positions->stride, positions->half ? " half" : "");
        *description += DescribeHudVertices(memory, *positions);
    }
    const bool indices32 = Indices32(regs);
    // index_offset counts indices and has to be scaled to bytes: an offset of 6 moves the address
    // by 12 bytes for 16-bit indices and by 24 for 32-bit ones.
    const HudDrawRange range{
        .indexed = is_indexed,
        .index_address = IndexBufferAddress(regs) + u64{index_offset} * (indices32 ? 4 : 2),
        .indices32 = indices32,
        .base_vertex = BaseVertex(pipeline, regs),
        .count = count,
    };
    return MeasureHudExtent(memory, *positions, range, low, high);
}

// Prints what was already stored in the draw state: hud_draw, hud_mode, hud_split and the extent
// note. These must be set for the current draw before the call, or the line describes an earlier
// one.
void Rasterizer::TraceHudDraw(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                              bool is_indexed, u32) {
    static HudTraceGate gate;
    if (!hud.trace || !draw->hud_draw) {
        return;
    }
    const u64 vertex_hash = StageHash(pipeline, kDiagVertexStage);
    const u64 pixel_hash = StageHash(pipeline, kDiagFragmentStage);
    // Asked only after the cheap tests, because a successful Admit uses up one of the shader's
    // three traces.
    if (!gate.Admit(pixel_hash)) {
        return;
    }
    const DrawState::HudExtentNote& extent = draw->hud_extent;
    std::printf("HUD draw: vs %08x ps %08x %u %s, x %s %.3f..%.3f -> %s%s\n",
                static_cast<u32>(vertex_hash), static_cast<u32>(pixel_hash),
                regs.reg_array[AmdGpu::Reg::VgtNumIndices], is_indexed ? "indices" : "vertices",
                extent.found ? "" : "(unknown)", extent.lo, extent.hi,
                kHudModeNames[draw->hud_mode & 3], draw->hud_split ? " (split)" : "");

    std::string text = fmt::format("HUD attribs: vs {:08x} ps {:08x}", vertex_hash, pixel_hash);
    const Shader::Info* vertex = pipeline->stages[kDiagVertexStage];
    if (!pipeline->fetch_shader) {
        text += "\n  no fetch shader";
    } else if (pipeline->fetch_shader->attributes.empty()) {
        text += "\n  fetch shader has no attributes";
    } else if (vertex != nullptr) {
        for (const Shader::Gcn::VertexAttribute& attribute : pipeline->fetch_shader->attributes) {
            const AmdGpu::Buffer sharp = attribute.GetSharp(*vertex);
            fmt::format_to(std::back_inserter(text),
                           "\n  attrib semantic {} step {} fmt {}/{} stride {} base {:#x} "
                           "elements {} inst_offset {}",
                           attribute.input_index, attribute.index_vgpr,
                           static_cast<u32>(sharp.data_format), static_cast<u32>(sharp.num_format),
                           static_cast<u32>(sharp.stride), static_cast<u64>(sharp.base_address),
                           static_cast<u32>(sharp.num_records), attribute.offset_bytes);
        }
    }
    const bool attributes = pipeline->fetch_shader && !pipeline->fetch_shader->attributes.empty();
    // Buffers are listed only when there are no attributes, which is the same case in which
    // HudExtent looks for positions in them.
    if (vertex != nullptr && !attributes) {
        AppendBufferLines(text, *vertex, "vs");
    }
    if (!extent.trace.empty()) {
        text += "\n  ";
        text += extent.trace;
    }
    std::puts(text.c_str());
    std::fflush(stdout);
}

// Prints the shaders' inputs for indexed draws whose index buffer is at the address in
// QUARN_MESH_DUMP. The environment is read once, on the first call, so later changes have no
// effect.
void Rasterizer::DumpMesh(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                          bool is_indexed) {
    static const u64 dump_ib =
        DrawDiagnostics::ParseMeshDumpAddress(std::getenv("QUARN_MESH_DUMP"));
    static MeshDumpGate gate{std::getenv("QUARN_MESH_DUMP_ALL") != nullptr};
    // IndexBufferAddress returns an even 40-bit address, so an odd or wider value in the variable
    // matches no draw. The gate comes after this test, as admitting a draw records its time.
    if (dump_ib == 0 || !is_indexed || IndexBufferAddress(regs) != dump_ib) {
        return;
    }
    const u64 vertex_hash = StageHash(pipeline, kDiagVertexStage);
    if (!gate.Admit(vertex_hash, MeshDumpGate::Clock::now())) {
        return;
    }
    std::string text = fmt::format("Mesh dump: ib {:#x} vs {:08x} ps {:08x} user data", dump_ib,
                                   vertex_hash, StageHash(pipeline, kDiagFragmentStage));
    const Shader::Info* vertex = pipeline->stages[kDiagVertexStage];
    const std::span<const u32> user_data =
        vertex != nullptr ? vertex->CurrentUserData() : std::span<const u32>{};
    // first() requires a count no larger than the span, hence the min; without a vertex stage the
    // span is empty and no words are printed.
    for (const u32 word : user_data.first(std::min<std::size_t>(user_data.size(), 16))) {
        fmt::format_to(std::back_inserter(text), " {:08x}", word);
    }
    if (vertex != nullptr) {
        AppendBufferLines(text, *vertex, "vs");
    }
    if (const Shader::Info* pixel = pipeline->stages[kDiagFragmentStage]) {
        AppendImageLines(text, *pixel);
        AppendBufferLines(text, *pixel, "ps");
    }
    // Treats the first two user-data words as a pointer to a table. If they are something else,
    // the entries printed mean nothing.
    if (user_data.size() >= 2) {
        text += DrawDiagnostics::WalkTable(user_data[0], user_data[1]);
    }
    std::puts(text.c_str());
    std::fflush(stdout);
}

// Records the draw's images and buffers as checkpoints, so that after a device loss the last
// markers tell which resources were in use. Works from the bound lists in the draw state, which
// must be complete by then.
void Rasterizer::CheckpointBindings() {
    if (!scheduler.GetInstance().IsNvCheckpointsSupported()) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    for (const Common::SlotId slot : draw->bound_images) {
        const VideoCore::Image& image = textures.GetImage(slot);
        textures.TouchImage(image);
        const VideoCore::ImageInfo& info = image.info;
        // Packs the image's shape into one word: width in bits 0-15, height in 16-31, mips in
        // 32-39, layers in 40-47 and the format from 48 up. A 1920x1080 image with one mip and one
        // layer has 0x010104380780 below the format. Larger format numbers lose their upper bits.
        const u64 shape = u64{static_cast<u32>(info.pixel_format)} << 48 |
                          u64{info.layers & 0xFF} << 40 | u64{info.mips & 0xFF} << 32 |
                          u64{info.height & 0xFFFF} << 16 | (info.width & 0xFFFF);
        scheduler.Checkpoint("image", info.guest_address, shape);
    }
    for (u32 i = 0; i < draw->num_bound_buffers; ++i) {
        const DrawState::BoundBuffer& bound = draw->bound_buffers[i];
        // Bit 63 marks a written buffer and the rest is the size, so 256 written bytes show as
        // 0x8000000000000100.
        const u64 written = bound.written ? 1ULL << 63 : 0;
        scheduler.Checkpoint("buffer", bound.buffer->cpu_addr + bound.offset,
                             written | bound.size);
    }
}

void Rasterizer::NoteDrawForCapture(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                                    bool is_indexed, u32 index_offset) {
    // A single relaxed load keeps the cost near zero while no capture is running; everything below
    // is done only during one.
    if (FrameCapture::state.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const auto reg = [&](u32 index) { return regs.reg_array[index]; };
    const u32 vs = static_cast<u32>(StageHash(pipeline, kDiagVertexStage));
    const u32 ps = static_cast<u32>(StageHash(pipeline, kDiagFragmentStage));
    const u32 count = reg(AmdGpu::Reg::VgtNumIndices);
    // A count of zero instances is noted as one, as in the indirect variant below.
    const u32 instances = std::max(reg(AmdGpu::Reg::VgtNumInstances), 1u);
    FrameCapture::Draw(StageHash(pipeline, kDiagVertexStage), StageHash(pipeline, kDiagFragmentStage),
                       count, instances);

    const u32 depth = reg(AmdGpu::Reg::DbDepthControl);
    const u32 render = reg(AmdGpu::Reg::DbRenderControl);
    const u32 refmask = reg(AmdGpu::Reg::DbStencilRefMask);
    // bit_cast compiles only if the state is exactly 8 bytes. The bits printed at 0, 8, 16 and 32
    // depend on the order of its fields, so a change to that struct also changes what the note
    // means.
    const u64 effective = std::bit_cast<u64>(GetEffectiveDepthStencilState(regs));
    // Each value is cut from its register: a depth control of 0x76 reads as depth 1, write 1, func
    // 7, stencil 0. The reference word holds ref, mask, write mask and opval, one byte each from
    // the lowest up.
    Note("\n  state vs %08x ps %08x: depth %u write %u func %u clear %u stencil %u func %u ref %u "
         "opval %u mask %u write %u clear %u effective %u%u%u%u",
         vs, ps, DiagBits(depth, 1, 1), DiagBits(depth, 2, 1), DiagBits(depth, 4, 3), DiagBits(render, 0, 1),
         DiagBits(depth, 0, 1), DiagBits(depth, 8, 3), DiagBits(refmask, 0, 8), DiagBits(refmask, 24, 8),
         DiagBits(refmask, 8, 8), DiagBits(refmask, 16, 8), DiagBits(render, 1, 1),
         static_cast<u32>(effective & 1), static_cast<u32>(effective >> 8 & 1),
         static_cast<u32>(effective >> 16 & 1), static_cast<u32>(effective >> 32 & 1));

    const bool wide = Indices32(regs);
    // The index registers may still hold values of an earlier draw, so address and offset are
    // shown as 0 when the draw is not indexed. The printed address can be given to QUARN_MESH_DUMP
    // as it stands.
    Note("\n  mesh vs %08x ps %08x: ib %#llx first %u n %u%s base vertex %u inst %u", vs, ps,
         static_cast<unsigned long long>(is_indexed ? IndexBufferAddress(regs) : 0),
         is_indexed ? index_offset : 0u, count,
         !is_indexed ? " (not indexed)" : (wide ? " u32" : " u16"), BaseVertex(pipeline, regs),
         instances);

    const u32 primitive = reg(AmdGpu::Reg::VgtPrimitiveType);
    const u32 clip = reg(AmdGpu::Reg::PaClClipCntl);
    const u32 vte = reg(AmdGpu::Reg::PaClVteCntl);
    const u32 viewport = AmdGpu::Reg::PaClVportXScale;
    // clip_disable appears twice: the register bit alone, then the same bit forced to 1 for
    // rectangle lists. The viewport registers lie in a row as scale and offset for x, y and z, so
    // z is at +4 and +5.
    Note("\n  clip vs %08x: prim %u clip_disable %u/%u space %u zclip near/far off %u%u vte z "
         "scale/off %u%u xy/z/w transformed %u%u%u zscale %g zoffset %g zmin %g zmax %g "
         "vp_clamp_off %u",
         vs, primitive, DiagBits(clip, 16, 1), DiagBits(clip, 16, 1) | (primitive == kDiagRectList ? 1u : 0u),
         DiagBits(clip, 19, 1), DiagBits(clip, 26, 1), DiagBits(clip, 27, 1), DiagBits(vte, 4, 1),
         DiagBits(vte, 5, 1), DiagBits(vte, 8, 1), DiagBits(vte, 9, 1), DiagBits(vte, 10, 1),
         AsFloat(reg(viewport + 4)), AsFloat(reg(viewport + 5)), AsFloat(reg(kPaScVportZmin0)),
         AsFloat(reg(kPaScVportZmax0)), DiagBits(reg(AmdGpu::Reg::DbRenderOverride), 16, 1));

    // Splits a scissor register into x and y. Screen corners are signed 16-bit values, so
    // 0xFFFFFFFE gives -2,-1. The others have 15 bits per coordinate, and the mask drops the bit
    // above each, which would otherwise add 32768.
    const auto corner = [&](u32 index, u32 bits) {
        const u32 value = reg(index);
        if (bits == 16) {
            return std::pair{static_cast<s32>(static_cast<s16>(value & 0xFFFF)),
                             static_cast<s32>(static_cast<s16>(value >> 16))};
        }
        return std::pair{static_cast<s32>(DiagBits(value, 0, 15)),
                         static_cast<s32>(DiagBits(value, 16, 15))};
    };
    const auto [stl_x, stl_y] = corner(AmdGpu::Reg::PaScScreenScissorTl, 16);
    const auto [sbr_x, sbr_y] = corner(AmdGpu::Reg::PaScScreenScissorBr, 16);
    const auto [wtl_x, wtl_y] = corner(AmdGpu::Reg::PaScWindowScissorTl, 15);
    const auto [wbr_x, wbr_y] = corner(AmdGpu::Reg::PaScWindowScissorBr, 15);
    const auto [gtl_x, gtl_y] = corner(AmdGpu::Reg::PaScGenericScissorTl, 15);
    const auto [gbr_x, gbr_y] = corner(AmdGpu::Reg::PaScGenericScissorBr, 15);
    const auto [vtl_x, vtl_y] = corner(AmdGpu::Reg::PaScVportScissor0Tl, 15);
    // The bottom-right corner is read from the register right after the top-left one.
    const auto [vbr_x, vbr_y] = corner(AmdGpu::Reg::PaScVportScissor0Tl + 1, 15);
    const AmdGpu::DepthView depth_view = regs.GetDepthView();
    Note("\n  rect vs %08x: vp x %g+%g y %g+%g; scissors screen %d,%d-%d,%d window %d,%d-%d,%d "
         "generic %d,%d-%d,%d vp0 %d,%d-%d,%d (vport_scissor %u) depth slices %u-%u",
         vs, AsFloat(reg(viewport + 1)), AsFloat(reg(viewport)), AsFloat(reg(viewport + 3)),
         AsFloat(reg(viewport + 2)), stl_x, stl_y, sbr_x, sbr_y, wtl_x, wtl_y, wbr_x, wbr_y,
         gtl_x, gtl_y, gbr_x, gbr_y, vtl_x, vtl_y, vbr_x, vbr_y,
         DiagBits(reg(AmdGpu::Reg::PaScModeCntl0), 1, 1), static_cast<u32>(depth_view.slice_start),
         static_cast<u32>(depth_view.slice_max));

    const u32 blend = reg(AmdGpu::Reg::CbBlend0Control);
    // Noted only when bit 30 of the blend register is set and the draw has a first colour target;
    // otherwise the factors would have no effect on it.
    if (DiagBits(blend, 30, 1) != 0 && draw->color_targets[0].first) {
        Note("\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u", ps, count,
             DiagBits(blend, 0, 5), DiagBits(blend, 8, 5), DiagBits(blend, 5, 3), DiagBits(depth, 1, 1),
             DiagBits(depth, 2, 1));
    }
}

// The counterpart of NoteDrawForCapture for draws whose arguments lie in memory. It prints what
// memory holds while the draw is being recorded, so arguments the GPU writes later are not seen
// here.
void Rasterizer::NoteIndirectDrawForCapture(const GraphicsPipeline* pipeline,
                                            const IndirectDraw& args) {
    if (FrameCapture::state.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const Core::MemoryManager& memory = *Core::Memory();
    // Five words are the length of an indexed record. A record of a draw without indices has four,
    // and the last value printed is then simply the word after it.
    std::array<u32, 5> record{};
    memory.CopySparseMemory(args.address, reinterpret_cast<u8*>(record.data()), sizeof(record));
    // Without a count address the draw count is fixed, and the note shows 1 beside the address 0.
    u32 count = 1;
    if (args.count_address != 0) {
        memory.CopySparseMemory(args.count_address, reinterpret_cast<u8*>(&count), sizeof(count));
    }
    const u64 vertex_hash = StageHash(pipeline, kDiagVertexStage);
    const u64 pixel_hash = StageHash(pipeline, kDiagFragmentStage);
    FrameCapture::Draw(vertex_hash, pixel_hash, record[0], record[1] == 0 ? 1 : record[1]);
    Note("\n  indirect vs %08x ps %08x: args %llx stride %u max %u count@%llx=%u first %u %u %u "
         "%u %u",
         static_cast<u32>(vertex_hash), static_cast<u32>(pixel_hash),
         static_cast<unsigned long long>(args.address), args.stride, args.max_count,
         static_cast<unsigned long long>(args.count_address), count, record[0], record[1],
         record[2], record[3], record[4]);
}

} // namespace Vulkan
