#include "shader_recompiler/ir/program.h"

#include "common/emulator_settings.h"

namespace Shader::IR {

ProgramDump DumpProgramText(const BlockList& blocks, const AbstractSyntaxList& syntax_list) {
    std::map<const Block*, size_t> block_numbers;
    size_t counter = 0;
    for (const Block* block : blocks) {
        block_numbers.emplace(block, counter++);
    }
    std::map<const Inst*, size_t> inst_numbers;
    ProgramDump dump;
    for (const Block* block : blocks) {
        dump.program += DumpBlock(*block, block_numbers, inst_numbers, counter);
        dump.program += '\n';
    }
    for (const AbstractSyntaxNode& node : syntax_list) {
        dump.syntax_list += DumpASLNode(node, block_numbers, inst_numbers);
        dump.syntax_list += '\n';
    }
    return dump;
}

} // namespace Shader::IR
