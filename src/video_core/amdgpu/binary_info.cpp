#include "video_core/amdgpu/binary_info.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"

namespace AmdGpu {

namespace {

constexpr u32 kEmbeddedHeaderToken = 0xBEEB03FF;
// A block counts only when all of it, not just its signature, lies in the readable code.
constexpr std::size_t kBlockDwords = sizeof(BinaryInfo) / sizeof(u32);

bool HasBlockAt(const u32* code, std::size_t position, std::size_t readable_dwords) {
    if (position > readable_dwords || readable_dwords - position < kBlockDwords) {
        return false;
    }
    return std::memcmp(code + position, BinaryInfo::signature_ref.data(),
                       BinaryInfo::signature_ref.size()) == 0;
}

const BinaryInfo& At(const u32* code, std::size_t position) {
    return *reinterpret_cast<const BinaryInfo*>(code + position);
}

} // namespace

const BinaryInfo* FindBinaryInfo(const u32* code, std::size_t readable_dwords) {
    if (readable_dwords >= 2 && code[0] == kEmbeddedHeaderToken) {
        const std::size_t position = std::size_t{code[1]} * 2 + 2;
        if (HasBlockAt(code, position, readable_dwords)) {
            return &At(code, position);
        }
    }
    const std::size_t positions = std::min(kBinaryInfoSearchDwords, readable_dwords);
    for (std::size_t position = 0; position < positions; ++position) {
        if (HasBlockAt(code, position, readable_dwords)) {
            return &At(code, position);
        }
    }
    return nullptr;
}

const BinaryInfo& SearchBinaryInfo(const u32* code, std::size_t readable_dwords) {
    const BinaryInfo* const found = FindBinaryInfo(code, readable_dwords);
    if (found == nullptr) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return *found;
}

} // namespace AmdGpu
