/*
 * Builds and links basic blocks, and prints them as text. Instructions are created in a shared
 * pool and threaded into the block's intrusive list, while edges are kept twice, as a successor on
 * one side and a predecessor on the other. The dump goes block header first, then one line per
 * instruction, passing a number map and a counter through all helpers so that an instruction keeps
 * one number wherever it is mentioned. Carrying the same map and counter from block to block keeps
 * numbers unique across a program.
 */
#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>

#include <fmt/format.h>

namespace Shader::IR {

// Keeps a pointer to the pool, which must outlive the block's use of it.
Block::Block(Common::ObjectPool<Inst>& pool) : inst_pool{&pool} {}

// The instructions belong to their pool; only the list forgets them.
Block::~Block() = default;

// Inserting before a fixed position keeps call order: adding A and then B before X gives A, B, X.
// The returned iterator points at the new instruction, and position may be end().
Block::iterator Block::PrependNewInst(iterator position, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    // Checked before anything is created, so a failure leaves the block as it was.
    const size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    // A phi starts without operands, since each of them is paired with a predecessor block that
    // this argument list cannot express.
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    const iterator result = instructions.insert(position, *inst);
    size_t index = 0;
    for (const Value& arg : args) {
        inst->SetArg(index++, arg);
    }
    return result;
}

Block::iterator Block::PrependNewInst(iterator position, const Inst& base) {
    Inst* const inst = inst_pool->Create(base);
    // base may sit in another block, so the copy is given this one as its parent.
    inst->SetParent(this);
    return instructions.insert(position, *inst);
}

void Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    PrependNewInst(end(), op, args, 0);
}

// Clears this block's side of its edges and leaves its instructions alone. Run it on the whole
// graph before linking again: if A is reset but its old successor B is not, A->AddBranch(B) still
// finds A among B's predecessors and stops.
void Block::ResetSsaState() {
    register_values.fill(Value{});
    predecessors.clear();
    successors.clear();
    // ComputeDominators takes null to mean "not reached yet", so a stale dominator would be used
    // as if it were already computed.
    immediate_dominator = nullptr;
    // ComputeDominanceFrontiers appends without clearing, so old entries would remain beside the
    // new ones.
    dominance_frontier.clear();
}

// Both lists are checked before either changes, which keeps the two sides of an edge in step. A
// branch whose two targets are the same block must be recorded with a single call.
void Block::AddBranch(Block* successor) {
    if (std::find(successors.begin(), successors.end(), successor) != successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    const auto& theirs = successor->predecessors;
    if (std::find(theirs.begin(), theirs.end(), this) != theirs.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    successors.push_back(successor);
    successor->predecessors.push_back(this);
}

namespace {

size_t InstNumber(const Inst* inst, std::map<const Inst*, size_t>& inst_numbers,
                  size_t& counter) {
    // try_emplace leaves a known instruction's number alone, and the counter advances just for a
    // new one. With counter 0 the first instruction becomes %1. An operand met before its
    // definition, as in a loop phi, takes its number at that point, so numbers need not rise from
    // line to line.
    const auto [it, inserted] = inst_numbers.try_emplace(inst, counter + 1);
    if (inserted) {
        ++counter;
    }
    return it->second;
}

// Instruction results print as "%n" and immediate numbers with a leading "#"; registers,
// attributes and patches print by name.
std::string ArgToText(const Value& arg, std::map<const Inst*, size_t>& inst_numbers,
                      size_t& counter) {
    if (!arg.IsImmediate()) {
        return fmt::format("%{}", InstNumber(arg.Inst(), inst_numbers, counter));
    }
    switch (arg.Type()) {
    case Type::Void:
        return "<null>";
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.VirtualReg());
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    case Type::U1:
        return arg.U1() ? "#true" : "#false";
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    // Immediates of other types get a placeholder so that the dump can go on.
    default:
        return "<unknown immediate type>";
    }
}

std::string BlockHeader(const Block& block, const std::map<const Block*, size_t>& block_numbers) {
    std::string text{"Block"};
    // The block's own number is optional and left out when missing, whereas each predecessor must
    // have one. A full header reads "Block $2 predecessors [$0, $1]".
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        text += fmt::format(" ${}", it->second);
    }
    text += " predecessors [";
    for (const Block* predecessor : block.ImmPredecessors()) {
        const auto it = block_numbers.find(predecessor);
        ASSERT(it != block_numbers.end());
        text += fmt::format("${}, ", it->second);
    }
    // Drops the last ", ". Without predecessors the cut would take the opening bracket instead.
    if (!block.ImmPredecessors().empty()) {
        text.resize(text.size() - 2);
    }
    text += "]\n";
    return text;
}

std::string FlagsText(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
    case Opcode::ImageSampleRaw:
        return fmt::format(" (flags={:#x}) ", inst.Flags<u32>());
    case Opcode::ReadConstBuffer: {
        // Bit 24 is the sharp_source flag and the top 16 bits are the offset: 0x0012000001000000
        // prints sharp_source=true and flatbuf_off_dw=0x12.
        const u64 flags = inst.Flags<u64>();
        return fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ", ((flags >> 24) & 1) != 0,
                           flags >> 48);
    }
    default:
        return {};
    }
}

std::string PhiArgText(const Inst& phi, size_t index,
                       const std::map<const Block*, size_t>& block_numbers,
                       std::map<const Inst*, size_t>& inst_numbers, size_t& counter) {
    // The operand is numbered even when its block is unknown; in that case the block's address is
    // printed in place of its number.
    const std::string value = ArgToText(phi.Arg(index), inst_numbers, counter);
    const Block* predecessor = phi.PhiBlock(index);
    if (const auto it = block_numbers.find(predecessor); it != block_numbers.end()) {
        return fmt::format("[ {}, {{Block ${}}} ]", value, it->second);
    }
    return fmt::format("[ {}, $<unknown block {:016x}> ]", value,
                       reinterpret_cast<uintptr_t>(predecessor));
}

std::string InstLine(const Inst& inst, const std::map<const Block*, size_t>& block_numbers,
                     std::map<const Inst*, size_t>& inst_numbers, size_t& counter) {
    const Opcode op = inst.GetOpcode();
    const bool has_result = TypeOf(op) != Type::Void;
    std::string line = fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(&inst));
    if (has_result) {
        // The result takes its number before the operands do. "%", five columns and " = " make
        // nine characters, the same width as the blank padding below, so opcodes line up for
        // numbers of up to five digits.
        line += fmt::format("%{:<5} = {}", InstNumber(&inst, inst_numbers, counter), op);
    } else {
        line += fmt::format("         {}", op);
    }
    line += FlagsText(inst);
    const size_t num_args = inst.NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        line += index == 0 ? " " : ", ";
        // Phi operands print with their block and skip the comparison with a declared argument
        // type.
        if (inst.IsPhi()) {
            line += PhiArgText(inst, index, block_numbers, inst_numbers, counter);
            continue;
        }
        const Value arg = inst.Arg(index);
        line += ArgToText(arg, inst_numbers, counter);
        const Type declared = ArgTypeOf(op, index);
        // A mismatch is written into the line rather than stopping, so ill-typed code can still be
        // inspected.
        if (!AreTypesCompatible(arg.Type(), declared)) {
            line += fmt::format("<type error: {} != {}>", arg.Type(), declared);
        }
    }
    if (has_result) {
        line += fmt::format(" (uses: {})", inst.UseCount());
        if (inst.GetRegTag().kind != RegTag::None) {
            line += fmt::format(" (tag: {})", NameOf(inst.GetRegTag()));
        }
        if (inst.IsPhi()) {
            line += fmt::format(" (scc{})", inst.PhiSccIndex());
        }
    }
    line += '\n';
    return line;
}

} // namespace

// Adds to inst_numbers and counter; the filled map can then be handed to DumpASLNode to resolve
// conditions.
std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_numbers,
                      std::map<const Inst*, size_t>& inst_numbers, size_t& counter) {
    std::string text = BlockHeader(block, block_numbers);
    for (const Inst& inst : block) {
        text += InstLine(inst, block_numbers, inst_numbers, counter);
    }
    return text;
}

std::string DumpBlock(const Block& block) {
    std::map<const Inst*, size_t> inst_numbers;
    size_t counter = 0;
    // With no block numbers the header is unnumbered and phi operands show block addresses.
    return DumpBlock(block, {}, inst_numbers, counter);
}

} // namespace Shader::IR
