/*
 * Locates the information block that follows a shader's code and uses it to bound the program.
 * FindGuestProgram limits the search to readable guest memory, FindBinaryInfo does the searching,
 * and the length in the block found is checked against that memory again. The results point into
 * the memory searched, so they are valid only as long as it is.
 */
#include "video_core/amdgpu/binary_info.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/guest_access.h"

namespace AmdGpu {

namespace {

constexpr u32 kEmbeddedHeaderToken = 0xBEEB03FF;
constexpr u32 kMaxReports = 32;
// A block counts only when all of it, not just its signature, lies in the readable code.
constexpr std::size_t kBlockDwords = sizeof(BinaryInfo) / sizeof(u32);

bool HasBlockAt(const u32* code, std::size_t position, std::size_t readable_dwords) {
    // The first test keeps the subtraction from wrapping below zero. A block takes 7 dwords, so
    // with 100 readable the last accepted position is 93.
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
        // Widened before multiplying so that a large value cannot wrap in 32 bits. A second dword
        // of 10 leads to position 22; without a block there, the plain search still runs.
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

std::optional<GuestProgram> FindGuestProgram(VAddr address, const char* purpose) {
    static std::atomic<u32> reports{0};
    const auto refuse = [&](const char* why) -> std::optional<GuestProgram> {
        // The count is shared by all calls, so at most 32 lines are logged per run. A null purpose
        // uses none of them.
        if (purpose != nullptr && reports.fetch_add(1, std::memory_order_relaxed) < kMaxReports) {
            LOG_ERROR("Render.Vulkan", "{}: shader at {:#x} {}; skipped", purpose, address, why);
        }
        return std::nullopt;
    };
    if (address == 0) {
        return refuse("has no address");
    }
    const std::span<const u32> readable =
        GuestAccess::ReadableDwords(address, kBinaryInfoWindowDwords);
    if (readable.empty()) {
        return refuse("is not in readable guest memory");
    }
    const BinaryInfo* const info = FindBinaryInfo(readable.data(), readable.size());
    if (info == nullptr) {
        return refuse("has no binary information in the readable memory behind it");
    }
    // The length comes from guest memory and must be checked before first(), which requires it to
    // fit in the span.
    if (info->NumDwords() > readable.size()) {
        return refuse("has code running past the readable memory");
    }
    return GuestProgram{readable.first(info->NumDwords()), info};
}

const BinaryInfo& SearchBinaryInfo(const u32* code, std::size_t readable_dwords) {
    const BinaryInfo* const found = FindBinaryInfo(code, readable_dwords);
    if (found == nullptr) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return *found;
}

} // namespace AmdGpu
