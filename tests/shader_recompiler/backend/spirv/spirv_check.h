#pragma once

#include <span>
#include <string>

#include "common/types.h"

namespace SpirvTest {

// Validates a module with SPIRV-Tools for Vulkan 1.3; empty when valid, else
// the validator's messages and the disassembly.
std::string Validate(std::span<const u32> words);

// The module's text as spirv-dis writes it (ids by number).
std::string Disassemble(std::span<const u32> words);

} // namespace SpirvTest
