#pragma once

// Scene folders for the host's replay program, written with the driver's
// packet formats and GCN code assembled by llvm-mc.

#include <array>
#include <bit>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"

namespace SceneTest {

using Json = nlohmann::json;

// The scene's region of guest memory written from here, well above what the
// host hands out first, and above it the room of blank regions (zeros, no file).
constexpr u64 kRegionBase = 0x2000'0000;
constexpr u64 kRegionSize = 4u << 20;
constexpr u64 kBlankBase = 0x2100'0000;
constexpr u32 kSize = 64;
constexpr u32 kPixelFormatA8B8G8R8Srgb = 0x80002200;
constexpr u32 kTilingLinear = 1;

using Rgb = std::array<u8, 3>;

// PM4 packets of a command buffer.
struct Commands {
    std::vector<u32> dwords;

    Commands& Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body);
    // What a driver builder writes into `size` dwords.
    Commands& Built(u32 size, const std::function<int(u32*, u32)>& builder);
};

// A scene folder being written: the region's bytes, laid out from its base
// up, and the scene description.
class SceneWriter {
public:
    SceneWriter();

    u64 Place(const void* data, std::size_t bytes, u64 alignment = 0x100);
    template <typename T>
    u64 Place(const std::vector<T>& items, u64 alignment = 0x100) {
        return Place(items.data(), items.size() * sizeof(T), alignment);
    }
    u64 Reserve(std::size_t bytes, u64 alignment);
    u8* At(u64 address) {
        return memory.data() + (address - kRegionBase);
    }

    // Assembles the program and places it as the console's shader compiler
    // lays one out: behind the header that starts every program, with its
    // binary information behind it.
    u64 PlaceShader(const std::string& source, u64 hash);
    // A fetch shader, a subroutine the vertex program calls, is placed the
    // same way but without the header.
    u64 PlaceFetchShader(const std::string& source, u64 hash);

    // 64x64 opaque RGBA pixels of one colour.
    u64 PlacePixels(const Rgb& fill);

    // A linear 64x64 A8B8G8R8 display buffer whose memory holds `fill`.
    u64 AddDisplayBuffer(const Rgb& fill);
    // A linear A8B8G8R8 display buffer at `address`, in memory laid out elsewhere.
    void AddDisplayBufferAt(u64 address, u32 width = kSize, u32 height = kSize);

    // Zeroed memory of a blank region, for images larger than the region
    // written from here.
    u64 ReserveBlank(u64 bytes, u64 alignment = 0x10000);

    // A linear A8B8G8R8 display buffer of zeros in a blank region.
    u64 AddBlankDisplayBuffer(u32 width, u32 height);

    // One frame of one command buffer, flipping display buffer `flip`.
    void AddFrame(const Commands& dcb, u32 flip = 0);
    // One frame of several submissions, in order.
    void AddFrame(const std::vector<Commands>& dcbs, u32 flip = 0);

    // Writes scene.json and the region's file into `dir`.
    void Write(const std::filesystem::path& dir);

    Json scene = Json::object();

private:
    u64 PlaceCode(const std::vector<u32>& code, u64 hash);

    std::vector<u8> memory;
    u64 next = kRegionBase;
    u64 next_blank = kBlankBase;
};

// ---- Pieces of command buffers shared by the scenes ----

inline u32 F(float value) {
    return std::bit_cast<u32>(value);
}
inline u32 Low(u64 address) {
    return static_cast<u32>(address);
}
inline u32 High(u64 address) {
    return static_cast<u32>(address >> 32);
}

// Attribute 0, (x, y), of the V# table at user data s[2:3].
constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// The fetching vertex program: calls the fetch shader at user data s[4:5],
// the depth in s6.
constexpr const char* kDepthVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, s6
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// A G-buffer pass's program: the camera block's V# in s[0:3] is read, five
// targets are written.
constexpr const char* kGBufferPixelShader = R"(
s_buffer_load_dword s4, s[0:3], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v0, s4
exp mrt0 v0, v0, v0, v0 vm
exp mrt1 v0, v0, v0, v0 vm
exp mrt2 v0, v0, v0, v0 vm
exp mrt3 v0, v0, v0, v0 vm
exp mrt4 v0, v0, v0, v0 done vm
s_endpgm
)";

// The texel of the T# in s[0:7] under the pixel.
constexpr const char* kCopyPixelShader = R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// The V# of `count` (x, y) float pairs at `address`.
AmdGpu::Buffer PositionBuffer(u64 address, u32 count);

// The V# of `bytes` raw bytes at `address`.
AmdGpu::Buffer RawBuffer(u64 address, u32 bytes);

// An indexed draw of 16-bit `indices` placed in the scene.
void DrawIndexed(SceneWriter& writer, Commands& dcb, const std::vector<u16>& indices);

// The pixel stage's user data from s0 on.
void SetPixelUserData(Commands& dcb, std::initializer_list<u32> words);

// Where NDC 0 of a viewport `size` pixels wide lands (a quarter pixel off the
// grid), and the viewport's scale.
constexpr float ViewportOffset(u32 size) {
    return static_cast<float>(size / 2) + 0.25f;
}
constexpr float ViewportScale(u32 size) {
    return static_cast<float>(size / 2);
}

// Default state, the viewport and scissors of `width` x `height`, and a linear
// 8-bit unorm colour target at `target`, without blending.
Commands FrameStart(u64 target, u32 width = kSize, u32 height = kSize);

} // namespace SceneTest
