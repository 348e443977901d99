#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace GcnTestData {

// Code words of a program assembled at build time (<name>.bin).
std::vector<u32> LoadGcnCode(const std::string& name);

// Lines of the assembler's listing of that program that carry an encoding.
std::vector<std::string> LoadGcnListing(const std::string& name);

// Every instruction of the code words, in order.
std::vector<Shader::Gcn::GcnInst> DecodeGcnProgram(const std::vector<u32>& words);

} // namespace GcnTestData
