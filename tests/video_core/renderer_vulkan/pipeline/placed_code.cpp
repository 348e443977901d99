/*
 * Loads shader code from a file as dwords and places it in guest memory with a BinaryInfo directly
 * behind it, carrying the signature, code length and hash.
 */
#include "placed_code.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"

namespace PipelineCacheTest {

std::vector<u32> LoadCode(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // Rounds down, so a file of 10 bytes gives two dwords and drops the rest. An unreadable file
    // gives none.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

u64 PlaceCode(const std::vector<u32>& code, u64 hash) {
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::signature_ref;
    // The byte length sits above the low 8 bits, so it has to fit in 24 bits; 64 bytes give
    // 0x4000.
    info.bits = static_cast<u32>(code.size() * sizeof(u32)) << 8;
    info.shader_hash0 = static_cast<u32>(hash);
    info.shader_hash1 = static_cast<u32>(hash >> 32);
    const std::size_t bytes = code.size() * sizeof(u32);
    const u64 address = Host::AllocateGuest(bytes + sizeof(info) + 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(address), code.data(), bytes);
    std::memcpy(reinterpret_cast<void*>(address + bytes), &info, sizeof(info));
    return address;
}

} // namespace PipelineCacheTest
