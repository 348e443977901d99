#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

// One node of the structured program the back end walks, in emission order.
struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };

    union Data {
        IR::Block* block{};
        struct {
            U1 cond;
            IR::Block* body;
            IR::Block* merge;
        } if_node;
        struct {
            IR::Block* merge;
        } end_if;
        struct {
            IR::Block* body;
            IR::Block* continue_block;
            IR::Block* merge;
        } loop;
        struct {
            U1 cond;
            IR::Block* loop_header;
            IR::Block* merge;
        } repeat;
        struct {
            U1 cond;
            IR::Block* merge;
            IR::Block* skip;
        } break_node;
    };

    Data data{};
    Type type{};
};

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

// One line of text for a node, without a line end; blocks and condition
// instructions are looked up in the numbers of the program dump.
std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_numbers,
                        const std::map<const Inst*, size_t>& inst_numbers);

} // namespace Shader::IR
