#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace RecompilerTest {

// Assembles GCN source for the console's GPU with llvm-mc and returns the
// code words of its text section.
std::vector<u32> AssembleGcn(const std::string& source);

} // namespace RecompilerTest
