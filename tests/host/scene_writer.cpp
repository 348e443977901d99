/*
 * Builds a replayable scene: a memory image, plus a JSON description of the display buffers and
 * frames that refer to it by address. Shaders, pixels, indices and command buffers are copied into
 * one region through a cursor that only moves forward, while a second cursor hands out blank
 * addresses that have no bytes in the image. Commands gathers PM4 dwords, which stay outside the
 * image until AddFrame places them. Write comes last, because both cursors then decide how much is
 * stored and which regions are listed.
 */
#include "host/scene_writer.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"

namespace SceneTest {

namespace fs = std::filesystem;

// A type 3 header holds the body's length minus one, so the body needs at least one dword: {0}
// gives a count of 0 and two dwords in all.
Commands& Commands::Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    dwords.push_back(AmdGpu::PM4Header::Type3(opcode, static_cast<u32>(body.size()) - 1).raw);
    dwords.insert(dwords.end(), body);
    return *this;
}

// The builder must fill exactly `size` dwords and return 0. All of them are appended, and any it
// leaves unwritten stay zero.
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

// The rounding works only for a power of two: with an alignment of 0x10, a cursor ending in 0x12
// moves up to 0x20. Skipped bytes stay in the image as padding.
u64 SceneWriter::Reserve(std::size_t bytes, u64 alignment) {
    next = (next + alignment - 1) & ~(alignment - 1);
    const u64 address = next;
    next += bytes;
    EXPECT_LE(next, kRegionBase + kRegionSize);
    return address;
}

namespace {

// s_mov_b32 vcc_hi with a literal: the console's shader compiler starts every
// program with it, the literal giving where the binary information lies (at
// dword 2 x literal + 2).
constexpr u32 kProgramHeader = 0xBEEB03FF;
constexpr u32 kNop = 0xBF800000;

} // namespace

u64 SceneWriter::PlaceShader(const std::string& source, u64 hash) {
    const std::vector<u32> body = RecompilerTest::AssembleGcn(source);
    // An s_nop evens the length out where the body alone leaves it odd.
    const bool padded = body.size() % 2 != 0;
    // The total must be even because the header's literal counts in pairs of dwords. A body of 5
    // gets a nop and makes 8, the literal is 3, and 2 x 3 + 2 = 8 is the dword just past the code,
    // where PlaceCode puts the binary information.
    const auto dwords = static_cast<u32>(2 + padded + body.size());
    std::vector<u32> code{kProgramHeader, dwords / 2 - 1};
    if (padded) {
        code.push_back(kNop);
    }
    code.insert(code.end(), body.begin(), body.end());
    return PlaceCode(code, hash);
}

u64 SceneWriter::PlaceFetchShader(const std::string& source, u64 hash) {
    return PlaceCode(RecompilerTest::AssembleGcn(source), hash);
}

// The information has to follow the code without a gap, or the header's literal would miss it;
// hence its alignment of 4, as nothing may be placed in between.
u64 SceneWriter::PlaceCode(const std::vector<u32>& code, u64 hash) {
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::signature_ref;
    // The code length in bytes sits above the low 8 bits: 8 dwords are 32 bytes, stored as 0x2000.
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
    AddDisplayBufferAt(address);
    return address;
}

void SceneWriter::AddDisplayBufferAt(u64 address, u32 width, u32 height) {
    scene["display_buffers"].push_back({{"address", address},
                                        {"width", width},
                                        {"height", height},
                                        {"pitch", width},
                                        {"pixel_format", kPixelFormatA8B8G8R8Srgb},
                                        {"tiling", kTilingLinear}});
}

// Moves only the blank cursor, so nothing is written to memory.bin however large the buffer is.
u64 SceneWriter::ReserveBlank(u64 bytes, u64 alignment) {
    next_blank = (next_blank + alignment - 1) & ~(alignment - 1);
    const u64 address = next_blank;
    next_blank += bytes;
    return address;
}

u64 SceneWriter::AddBlankDisplayBuffer(u32 width, u32 height) {
    const u64 address = ReserveBlank(u64{width} * height * 4);
    AddDisplayBufferAt(address, width, height);
    return address;
}

void SceneWriter::AddFrame(const Commands& dcb, u32 flip) {
    AddFrame(std::vector<Commands>{dcb}, flip);
}

// The dwords are copied here, so later changes to a Commands object don't reach the frame.
// Submissions keep the order of `dcbs`.
void SceneWriter::AddFrame(const std::vector<Commands>& dcbs, u32 flip) {
    Json submissions = Json::array();
    for (const Commands& dcb : dcbs) {
        const u64 address = Place(dcb.dwords);
        submissions.push_back({{"dcb", {{"address", address}, {"dwords", dcb.dwords.size()}}}});
    }
    scene["frames"].push_back({{"submissions", submissions}, {"flip", flip}});
}

void SceneWriter::Write(const fs::path& dir) {
    fs::create_directories(dir);
    // The host fills the rest of the region with zeros: the file ends with
    // the last byte placed.
    std::ofstream{dir / "memory.bin", std::ios::binary}.write(
        reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(next - kRegionBase));
    Json regions = Json::array();
    regions.push_back({{"address", kRegionBase}, {"size", kRegionSize}, {"file", "memory.bin"}});
    if (next_blank > kBlankBase) {
        // Rounded up to whole 64 KiB: one 1920x1080 buffer takes 0x7E9000 bytes and gives a region
        // of 0x7F0000. The region names no file.
        const u64 size = (next_blank - kBlankBase + 0xFFFF) & ~u64{0xFFFF};
        regions.push_back({{"address", kBlankBase}, {"size", size}});
    }
    scene["regions"] = regions;
    // A scene without frames still gets an empty list instead of a missing key.
    if (!scene.contains("frames")) {
        scene["frames"] = Json::array();
    }
    std::ofstream{dir / "scene.json"} << scene.dump(2) << '\n';
}

// With a stride of 8, two floats a vertex, `count` is in vertices.
AmdGpu::Buffer PositionBuffer(u64 address, u32 count) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = 8;
    sharp.num_records = count;
    sharp.data_format = 11; // 32_32
    sharp.num_format = 7;   // float
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    return sharp;
}

// The stride stays 0, so the record count is a size in bytes.
AmdGpu::Buffer RawBuffer(u64 address, u32 bytes) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.num_records = bytes;
    sharp.data_format = 4; // 32
    sharp.num_format = 4;  // uint
    return sharp;
}

void DrawIndexed(SceneWriter& writer, Commands& dcb, const std::vector<u16>& indices) {
    const u64 address = writer.Place(indices);
    // Type 0 means 16-bit indices, matching the u16 data; it has to be set before the draw that
    // reads them.
    dcb.Packet(AmdGpu::PM4ItOpcode::IndexType, {0});
    dcb.Built(10, [&](u32* b, u32 n) {
        return Libraries::GnmDriver::sceGnmDrawIndex(b, n, static_cast<u32>(indices.size()),
                                                     address, 0, 0);
    });
}

// The first body dword is a register offset and the words fill the registers from there on. The
// header is built by hand because Packet accepts only an initializer list: four words make a body
// of 5 and a count of 4.
void SetPixelUserData(Commands& dcb, std::initializer_list<u32> words) {
    std::vector<u32> body{0x0C};
    body.insert(body.end(), words);
    dcb.dwords.push_back(
        AmdGpu::PM4Header::Type3(AmdGpu::PM4ItOpcode::SetShReg, static_cast<u32>(body.size()) - 1)
            .raw);
    dcb.dwords.insert(dcb.dwords.end(), body.begin(), body.end());
}

Commands FrameStart(u64 target, u32 width, u32 height) {
    using AmdGpu::PM4ItOpcode;
    using Libraries::GnmDriver::sceGnmDrawInitDefaultHardwareState;
    Commands commands;
    // Width in the low half, height in the high half: 1920x1080 packs to 0x04380780.
    const u32 whole = width | height << 16;
    const u32 no_offset = 1u << 31;
    // This builder returns the number of dwords it wrote, not 0, so the result is translated into
    // what Built expects.
    commands.Built(256, [](u32* b, u32 n) {
        return sceGnmDrawInitDefaultHardwareState(b, n) == n ? 0 : -1;
    });
    // These follow the default state so that their values replace its own. Each body starts with a
    // register offset, and the remaining values go to consecutive registers. The target address is
    // stored in units of 256 bytes and must be aligned to that; its pitch and size are stored in
    // units of 8 and 64 pixels, less one, so 1920x1080 gives 239 and 32399.
    commands.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(ViewportScale(width)), F(ViewportOffset(width)),
                 F(ViewportScale(height)), F(ViewportOffset(height)), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), width / 8 - 1, width * height / 64 - 1, 0,
                 10u << 2, 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return commands;
}

} // namespace SceneTest
