#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <vector>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

// One translated stage: its structured syntax list, its blocks in the order
// the syntax list's Block nodes name them, and their post order from the
// entry block (entry last).
struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    // The decoded guest instructions the blocks were translated from.
    std::vector<Gcn::GcnInst> ins_list;
    // The number the next virtual register made by a pass gets.
    u32 next_vreg_num = 0;
    Info& info;
};

// The two texts of a program dump: the blocks and the syntax list, numbered
// together (blocks from 0 in list order, instructions after them).
struct ProgramDump {
    std::string program;
    std::string syntax_list;
};
ProgramDump DumpProgramText(const BlockList& blocks, const AbstractSyntaxList& syntax_list);

// The "dumps" folder of the shader folder while QUARN_DUMP_SHADERS is on,
// created with any missing parents; empty while the switch is off or when the
// folder cannot be made (logged).
std::filesystem::path ShaderDumpFolder();

// While QUARN_DUMP_SHADERS is on, writes "<stage>_<hash>.<prefix>irprogram.txt"
// and "<stage>_<hash>.<prefix>asl.txt" into the "dumps" folder of the shader
// folder, for a stage's short name ("fs", "vs", ...) and program hash. Does
// nothing otherwise.
void DumpProgram(const BlockList& blocks, const AbstractSyntaxList& syntax_list,
                 std::string_view stage_name, u64 program_hash, const std::string& prefix);

// The same for a translated program, named by its shader's stage and hash.
void DumpProgram(const Program& program, const Info& info, const std::string& prefix);

} // namespace Shader::IR
