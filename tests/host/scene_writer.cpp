#include "host/scene_writer.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"

namespace SceneTest {

namespace fs = std::filesystem;

Commands& Commands::Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    dwords.push_back(AmdGpu::PM4Header::Type3(opcode, static_cast<u32>(body.size()) - 1).raw);
    dwords.insert(dwords.end(), body);
    return *this;
}

Commands& Commands::Built(u32 size, const std::function<int(u32*, u32)>& builder) {
    std::vector<u32> words(size);
    EXPECT_EQ(builder(words.data(), size), 0);
    dwords.insert(dwords.end(), words.begin(), words.end());
    return *this;
}

SceneWriter::SceneWriter() : memory(kRegionSize) {}

u64 SceneWriter::Place(const void* data, std::size_t bytes, u64 alignment) {
    const u64 address = Reserve(bytes, alignment);
    std::memcpy(At(address), data, bytes);
    return address;
}

u64 SceneWriter::Reserve(std::size_t bytes, u64 alignment) {
    next = (next + alignment - 1) & ~(alignment - 1);
    const u64 address = next;
    next += bytes;
    EXPECT_LE(next, kRegionBase + kRegionSize);
    return address;
}

u64 SceneWriter::PlaceShader(const std::string& source, u64 hash) {
    const std::vector<u32> code = RecompilerTest::AssembleGcn(source);
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::signature_ref;
    info.bits = static_cast<u32>(code.size() * 4) << 8;
    info.shader_hash0 = static_cast<u32>(hash);
    info.shader_hash1 = static_cast<u32>(hash >> 32);
    const u64 address = Place(code);
    Place(&info, sizeof(info), 4);
    return address;
}

u64 SceneWriter::PlacePixels(const Rgb& fill) {
    const u64 address = Reserve(kSize * kSize * 4, 0x10000);
    for (u32 i = 0; i < kSize * kSize; ++i) {
        const std::array<u8, 4> pixel{fill[0], fill[1], fill[2], 0xFF};
        std::memcpy(At(address + i * 4), pixel.data(), 4);
    }
    return address;
}

u64 SceneWriter::AddDisplayBuffer(const Rgb& fill) {
    const u64 address = PlacePixels(fill);
    scene["display_buffers"].push_back({{"address", address},
                                        {"width", kSize},
                                        {"height", kSize},
                                        {"pitch", kSize},
                                        {"pixel_format", kPixelFormatA8B8G8R8Srgb},
                                        {"tiling", kTilingLinear}});
    return address;
}

void SceneWriter::AddFrame(const Commands& dcb, u32 flip) {
    const u64 address = Place(dcb.dwords);
    Json submission{{"dcb", {{"address", address}, {"dwords", dcb.dwords.size()}}}};
    scene["frames"].push_back({{"submissions", Json::array({submission})}, {"flip", flip}});
}

void SceneWriter::Write(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream{dir / "memory.bin", std::ios::binary}.write(
        reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
    Json regions = Json::array();
    regions.push_back({{"address", kRegionBase}, {"size", kRegionSize}, {"file", "memory.bin"}});
    scene["regions"] = regions;
    if (!scene.contains("frames")) {
        scene["frames"] = Json::array();
    }
    std::ofstream{dir / "scene.json"} << scene.dump(2);
}

} // namespace SceneTest
