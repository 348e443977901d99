#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/types.h"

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

} // namespace Vulkan::DrawDiagnostics
