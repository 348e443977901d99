/*
 * Wraps SPIRV-Tools for the back-end tests: each call builds its own Vulkan 1.3 tools object, and
 * a failed validation appends the disassembly to the messages, so a failing test prints the module
 * itself.
 */
#include "spirv_check.h"

#include <spirv-tools/libspirv.hpp>

namespace SpirvTest {

std::string Disassemble(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text,
                           SPV_BINARY_TO_TEXT_OPTION_NO_HEADER |
                               SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
        return "(not disassembled)";
    }
    return text;
}

std::string Validate(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& position,
                                 const char* message) {
        messages += "word " + std::to_string(position.index) + ": " + message + "\n";
    });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(false);
    if (tools.Validate(words.data(), words.size(), options)) {
        // Messages collected during a successful run are dropped, since callers read any text as a
        // failure.
        return {};
    }
    return messages + Disassemble(words);
}

} // namespace SpirvTest
