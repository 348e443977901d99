/*
 * Turns one node of the structured program into a single line of text. The node's type selects
 * which member of its data union is read; blocks named there print as "$n" and a condition's
 * instruction as "%n". Both numbers come from maps that the caller has filled beforehand and that
 * are not extended here, so a node dumped before the blocks are numbered shows question marks.
 */
#include "shader_recompiler/ir/abstract_syntax_list.h"

#include <fmt/format.h>

namespace Shader::IR {
namespace {

// A node naming something the dump never numbered prints "?" rather than
// stopping: the dump is a diagnostic of programs that may be half-built.
std::string BlockText(const Block* block, const std::map<const Block*, size_t>& block_numbers) {
    const auto it = block_numbers.find(block);
    return it != block_numbers.end() ? fmt::format("${}", it->second) : std::string{"$?"};
}

// Finds the instruction behind a condition by its address, so the number agrees with the one its
// defining line got when the map was filled.
std::string InstText(const Value& cond, const std::map<const Inst*, size_t>& inst_numbers) {
    const auto it = inst_numbers.find(cond.TryInst());
    return it != inst_numbers.end() ? fmt::format("%{}", it->second) : std::string{"%?"};
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_numbers,
                        const std::map<const Inst*, size_t>& inst_numbers) {
    const auto& data = node.data;
    // The tag tells which union member is live, so each case must read its own member and no
    // other.
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: {}", BlockText(data.block, block_numbers));
    case AbstractSyntaxNode::Type::If: {
        const Value& cond = data.if_node.cond;
        // A constant condition has no instruction to number and prints as its value, giving "cond
        // = true"; a computed one prints as, say, "cond = %12".
        const std::string cond_text =
            cond.IsImmediate() ? (cond.U1() ? "true" : "false") : InstText(cond, inst_numbers);
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond_text,
                           BlockText(data.if_node.body, block_numbers),
                           BlockText(data.if_node.merge, block_numbers));
    }
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = {}", BlockText(data.end_if.merge, block_numbers));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}",
                           BlockText(data.loop.body, block_numbers),
                           BlockText(data.loop.continue_block, block_numbers),
                           BlockText(data.loop.merge, block_numbers));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}",
                           InstText(data.repeat.cond, inst_numbers),
                           BlockText(data.repeat.loop_header, block_numbers),
                           BlockText(data.repeat.merge, block_numbers));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}",
                           InstText(data.break_node.cond, inst_numbers),
                           BlockText(data.break_node.merge, block_numbers),
                           BlockText(data.break_node.skip, block_numbers));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Each enumerator returns above, so control gets here just when type holds a number outside
    // the enumeration.
    UNREACHABLE();
}

} // namespace Shader::IR
