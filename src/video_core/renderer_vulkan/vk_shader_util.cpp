/*
 * Creates shader modules from SPIR-V and can first mark the vertex position as invariant.
 * CompileSPV asks a switch read once from the environment; when it is on,
 * DecoratePositionInvariant scans the words and returns a changed copy, or nothing, in which case
 * the original words are used.
 */
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "common/assert.h"

namespace Vulkan {

namespace {

constexpr u32 kMagic = 0x07230203;
constexpr std::size_t kHeaderWords = 5;
constexpr u32 kOpVariable = 59;
constexpr u32 kOpDecorate = 71;
constexpr u32 kStorageClassOutput = 3;
constexpr u32 kDecorationBuiltIn = 11;
constexpr u32 kDecorationInvariant = 18;
constexpr u32 kBuiltInPosition = 0;

bool InvariantPositionEnabled() {
    // The static is initialised once, so the message appears at most once and later changes to the
    // environment have no effect. Only the first character counts.
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_INVARIANT_POSITION");
        const bool on = value != nullptr && value[0] == '1';
        if (on) {
            std::printf("GPU: vertex positions computed invariantly (QUARN_INVARIANT_POSITION=1)\n");
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

} // namespace

std::optional<std::vector<u32>> DecoratePositionInvariant(std::span<const u32> code) {
    if (code.size() < kHeaderWords + 1 || code[0] != kMagic) {
        return std::nullopt;
    }
    // Two passes are needed because SPIR-V places decorations before the variables they name: at a
    // Position decoration the storage class is not known yet.
    std::unordered_set<u32> outputs;
    std::unordered_set<u32> invariant;
    for (std::size_t at = kHeaderWords; at < code.size();) {
        // The high half is the instruction's length in words, the low half its opcode. 0x0004003B
        // is a four-word instruction with opcode 59, a variable.
        const u32 count = code[at] >> 16;
        const u32 opcode = code[at] & 0xffff;
        // A zero length would loop for ever and one past the end would read out of bounds. The
        // second pass walks the same words and relies on this check.
        if (count == 0 || count > code.size() - at) {
            return std::nullopt;
        }
        if (opcode == kOpVariable && count >= 4 && code[at + 3] == kStorageClassOutput) {
            outputs.insert(code[at + 2]);
        } else if (opcode == kOpDecorate && count >= 3 && code[at + 2] == kDecorationInvariant) {
            invariant.insert(code[at + 1]);
        }
        at += count;
    }

    std::optional<std::vector<u32>> patched;
    std::size_t inserted = 0;
    for (std::size_t at = kHeaderWords; at < code.size();) {
        const u32 count = code[at] >> 16;
        const u32 opcode = code[at] & 0xffff;
        const std::size_t next = at + count;
        if (opcode == kOpDecorate && count >= 4 && code[at + 2] == kDecorationBuiltIn &&
            code[at + 3] == kBuiltInPosition) {
            const u32 target = code[at + 1];
            if (outputs.contains(target) && !invariant.contains(target)) {
                if (!patched) {
                    patched.emplace(code.begin(), code.end());
                }
                const u32 decoration[] = {3u << 16 | kOpDecorate, target, kDecorationInvariant};
                // The position next refers to the original words, so earlier insertions are added.
                // After one insertion, next = 40 becomes 43 in the copy.
                patched->insert(patched->begin() + static_cast<std::ptrdiff_t>(next + inserted),
                                std::begin(decoration), std::end(decoration));
                inserted += 3;
                // Keeps a repeated Position decoration of the same variable from adding a second
                // Invariant.
                invariant.insert(target);
            }
        }
        at = next;
    }
    return patched;
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    // Declared at function scope because the create info points into it until the module has been
    // created.
    std::optional<std::vector<u32>> patched;
    if (InvariantPositionEnabled()) {
        patched = DecoratePositionInvariant(code);
    }
    const std::span<const u32> words = patched ? std::span<const u32>{*patched} : code;
    const vk::ShaderModuleCreateInfo create_info{
        .codeSize = words.size() * sizeof(u32),
        .pCode = words.data(),
    };
    auto [result, module] = device.createShaderModule(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan
