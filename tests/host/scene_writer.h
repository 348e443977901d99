#pragma once

// Scene folders for the host's replay program, written with the driver's
// packet formats and GCN code assembled by llvm-mc.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace SceneTest {

using Json = nlohmann::json;

// The scene's one region of guest memory, well above what the host hands out first.
constexpr u64 kRegionBase = 0x2000'0000;
constexpr u64 kRegionSize = 4u << 20;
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

    // Assembles the program and places it with its binary information behind it.
    u64 PlaceShader(const std::string& source, u64 hash);

    // 64x64 opaque RGBA pixels of one colour.
    u64 PlacePixels(const Rgb& fill);

    // A linear 64x64 A8B8G8R8 display buffer whose memory holds `fill`.
    u64 AddDisplayBuffer(const Rgb& fill);

    // One frame of one command buffer, flipping display buffer `flip`.
    void AddFrame(const Commands& dcb, u32 flip = 0);

    // Writes scene.json and the region's file into `dir`.
    void Write(const std::filesystem::path& dir);

    Json scene = Json::object();

private:
    std::vector<u8> memory;
    u64 next = kRegionBase;
};

} // namespace SceneTest
