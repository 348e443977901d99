#pragma once

#include <map>
#include <string>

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
    Info& info;
};

// The two texts of a program dump: the blocks and the syntax list, numbered
// together (blocks from 0 in list order, instructions after them).
struct ProgramDump {
    std::string program;
    std::string syntax_list;
};
ProgramDump DumpProgramText(const BlockList& blocks, const AbstractSyntaxList& syntax_list);

// Writes "<stage>_<hash>.<prefix>irprogram.txt" and "...asl.txt" under the
// shader dumps folder while QUARN_DUMP_SHADERS is on; nothing otherwise.
void DumpProgram(const Program& program, const Info& info, const std::string& prefix);

} // namespace Shader::IR
