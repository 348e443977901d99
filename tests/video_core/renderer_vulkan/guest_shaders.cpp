/*
 * Builds guest-side inputs for tests: shader code in guest memory with its information record
 * directly behind it, and texture descriptors filled field by field.
 */
#include "guest_shaders.h"

#include <cstring>
#include <vector>

#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"

namespace PipelineCacheTest {

u64 PlaceShader(const std::string& source, u64 hash) {
    const std::vector<u32> code = RecompilerTest::AssembleGcn(source);
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::signature_ref;
    // The code's length in bytes starts at bit 8: three words are 12 bytes, which gives 0xC00.
    info.bits = static_cast<u32>(code.size() * sizeof(u32)) << 8;
    // The hash is split low half first: 0x1122334455667788 becomes 0x55667788 and 0x11223344.
    info.shader_hash0 = static_cast<u32>(hash);
    info.shader_hash1 = static_cast<u32>(hash >> 32);
    const std::size_t bytes = code.size() * sizeof(u32);
    const u64 address = Host::AllocateGuest(bytes + sizeof(info) + 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(address), code.data(), bytes);
    std::memcpy(reinterpret_cast<void*>(address + bytes), &info, sizeof(info));
    return address;
}

AmdGpu::Image MakeTexture(u64 address, u32 num_format) {
    AmdGpu::Image sharp{};
    // Addresses are stored in units of 256 bytes, so 0x12300 becomes 0x123 and the low eight bits
    // are dropped.
    sharp.base_address = address >> 8;
    sharp.data_format = 10; // 8_8_8_8
    sharp.num_format = num_format;
    sharp.width = 15;
    sharp.height = 15;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = 8;
    return sharp;
}

} // namespace PipelineCacheTest
