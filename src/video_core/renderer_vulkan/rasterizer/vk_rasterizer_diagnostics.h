#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Core {
class MemoryManager;
}

// The limits of the draw diagnostics, apart from the draws that feed them.
namespace Vulkan::DrawDiagnostics {

// QUARN_MESH_DUMP's value: the index-buffer guest address whose draws are
// dumped; 0 (no dump) when unset or not a hexadecimal number.
u64 ParseMeshDumpAddress(const char* value);

// Which draws of the dumped index buffer are dumped: each vertex shader at
// most once per 10 seconds, or, dumping all, every draw in the first two
// seconds of a window opened at most every 15 seconds.
class MeshDumpGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit MeshDumpGate(bool dump_all) : dump_all{dump_all} {}

    bool Admit(u64 vertex_hash, Clock::time_point now);

private:
    const bool dump_all;
    std::mutex mutex;
    std::map<u64, Clock::time_point> dumped;
    Clock::time_point window_start{};
    bool window_open = false;
};

// At most three HUD traces per pixel shader, for at most 32 shaders.
class HudTraceGate {
public:
    bool Admit(u64 pixel_hash);

private:
    std::mutex mutex;
    std::unordered_map<u64, u32> traced;
};

// The mesh dump's walk of the table whose 48-bit address is in the first two
// user-data words: each of its 16 entries that points at 0x100000 or above,
// below 2^37, is followed and its first 16 floats are printed.
std::string WalkTable(u32 low_word, u32 high_word);

// HUD draws by their place in the frame: the UI tonemap pass ends the frame
// into a colour target, and the HUD is drawn either over that target
// (indexed draws) or, after the composite pass copied the frame, into a
// display buffer.
struct HudDetector {
    u64 hud_frames = 0;
    u64 frame_target = 0;
    u8 over_armed = 0;
    u8 copy_armed = 0;
    u8 copy_active = 0;
    u8 hud_over_frame = 0;
    // Draws over the frame: indexed (HUD) and not indexed (kept).
    std::array<u64, 2> over_counts{};
    u64 copy_count = 0;

    // Whether the draw of pixel shader `ps` into the colour target `tag` (a
    // display buffer or not) is a HUD draw; advances the state.
    bool Classify(u64 ps, bool indexed, u64 tag, bool display, u64 ui_tonemap_ps,
                  u64 hud_composite_ps);
};

// The HUD trace's shaders: up to 12 distinct ones, in first-seen order.
struct HudTraceShaders {
    static constexpr std::size_t kMax = 12;
    std::array<u64, kMax> hashes{};
    std::size_t count = 0;

    void Add(u64 hash);
};

// The HUD trace's line every 300 frames.
std::string FormatHudTrace(const HudDetector& state, const HudTraceShaders& shaders);

// Where a draw's x positions are read: a V# base, its stride, and whether
// the components are half floats.
struct HudPositions {
    u64 base = 0;
    u32 stride = 0;
    bool half = false;
};

// One fetch-shader attribute as HUD measurement sees it.
struct HudAttribute {
    u32 semantic = 0;
    u32 step = 0; // 0 per vertex
    AmdGpu::Buffer sharp{};
};

// The per-vertex float attribute of two to four components with the smallest
// semantic; none when there is none or its stride cannot hold one vertex.
std::optional<HudPositions> ChooseHudAttribute(std::span<const HudAttribute> attributes,
                                               u32& semantic);
// Without a fetch shader: the first vertex-stage buffer that can hold
// float positions.
std::optional<HudPositions> ChooseHudBuffer(std::span<const AmdGpu::Buffer> buffers);

// The vertices a draw reads.
struct HudDrawRange {
    bool indexed = false;
    u64 index_address = 0; // of the first index
    bool indices32 = false;
    u64 base_vertex = 0;
    u32 count = 0;
};

// The smallest and largest finite x of the draw's first 4096 vertices;
// restart indices and positions outside mapped memory are skipped. False
// when no finite x was read.
bool MeasureHudExtent(const Core::MemoryManager& memory, const HudPositions& positions,
                      const HudDrawRange& range, float& low, float& high);

// The four components of the first four vertices, " ?" where unreadable.
std::string DescribeHudVertices(const Core::MemoryManager& memory, const HudPositions& positions);

// HUD placement of a measured draw: 3 (full) when it spans the frame, in
// normalised coordinates or in pixels of a 1280-wide frame; else 0.
u8 HudModeForExtent(bool found, float low, float high);

float HalfToFloat(u16 half);

} // namespace Vulkan::DrawDiagnostics
