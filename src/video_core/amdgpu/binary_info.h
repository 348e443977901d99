#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "common/types.h"

namespace AmdGpu {

// The block the shader compiler leaves behind a shader's code.
struct BinaryInfo {
    static constexpr std::array<u8, 7> signature_ref{'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    std::array<u8, 7> signature;
    u8 version;
    u32 bits; // code length in bytes in bits 8-31
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    u8 flags;
    u8 reserved;
    u32 shader_hash0;
    u32 shader_hash1;
    u32 crc32;

    // Code size in dwords.
    u32 NumDwords() const {
        return bits >> 10;
    }
    u64 ShaderHash() const {
        return u64{shader_hash1} << 32 | shader_hash0;
    }
};
static_assert(sizeof(BinaryInfo) == 28);
static_assert(offsetof(BinaryInfo, bits) == 8);
static_assert(offsetof(BinaryInfo, shader_hash0) == 16);

// Dword positions that the search tries from the start of the code (64 KiB).
inline constexpr std::size_t kBinaryInfoSearchDwords = 16384;
// The code the search reads at most: every position tried, with a whole block
// behind the last one.
inline constexpr std::size_t kBinaryInfoWindowDwords =
    kBinaryInfoSearchDwords + sizeof(BinaryInfo) / sizeof(u32) - 1;

// Finds the binary-info block of a shader. A shader with the embedded header
// (first dword 0xBEEB03FF) has it at a known distance; otherwise the dword
// positions are searched in order. Only a whole block inside `readable_dwords`
// of code is accepted, so nothing past them is read.
// No block found is fatal.
const BinaryInfo& SearchBinaryInfo(const u32* code,
                                   std::size_t readable_dwords = kBinaryInfoWindowDwords);
// The same search; null when there is no block.
const BinaryInfo* FindBinaryInfo(const u32* code, std::size_t readable_dwords);

// A program in guest memory: its code (as long as its block says) and its block.
struct GuestProgram {
    std::span<const u32> code;
    const BinaryInfo* info = nullptr;
};

// The program at a guest address, read in place. The address is the game's:
// only guest memory that can be read there is searched, and a program whose
// code runs past that memory is not taken. Nothing, with one error line naming
// `purpose` (none when it is null), when the address is 0, not readable guest
// memory, holds no block, or its code is not all readable.
std::optional<GuestProgram> FindGuestProgram(VAddr address, const char* purpose);

} // namespace AmdGpu
