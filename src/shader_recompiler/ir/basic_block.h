#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block {
public:
    using InstructionList =
        boost::intrusive::list<Inst, boost::intrusive::constant_time_size<true>,
                               boost::intrusive::size_type<u64>>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Creates an instruction from the pool just before position; the given
    // arguments must match the opcode's count (none for a phi).
    iterator PrependNewInst(iterator position, Opcode op, std::initializer_list<Value> args = {},
                            u32 flags = 0);
    // Creates a copy of base, reading the same arguments, before position.
    iterator PrependNewInst(iterator position, const Inst& base);
    void AppendNewInst(Opcode op, std::initializer_list<Value> args);

    // Records the edge to successor; an edge is recorded once.
    void AddBranch(Block* successor);
    // Forgets the register definitions, the edges and the dominator, so
    // that the graph can be linked and put in SSA form again.
    void ResetSsaState();

    [[nodiscard]] const std::vector<Block*>& ImmPredecessors() const noexcept {
        return predecessors;
    }
    [[nodiscard]] const std::vector<Block*>& ImmSuccessors() const noexcept {
        return successors;
    }

    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }
    [[nodiscard]] bool empty() const noexcept {
        return instructions.empty();
    }
    [[nodiscard]] u64 size() const noexcept {
        return instructions.size();
    }
    [[nodiscard]] Inst& front() noexcept {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const noexcept {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() noexcept {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const noexcept {
        return instructions.back();
    }
    [[nodiscard]] iterator begin() noexcept {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const noexcept {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() noexcept {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const noexcept {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() noexcept {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() noexcept {
        return instructions.rend();
    }

    // Current SSA definition of each register slot (see RegTag).
    std::array<Value, NumRegisterSlots> register_values{};
    // The control-flow record this block was made for; owned by its maker.
    void* origin{};
    // Recorded by the translation of a conditional branch: an instruction
    // whose first argument is the branch's U1 condition, kept alive by it
    // until structuring takes the condition over. Null when none was recorded.
    Inst* branch_condition{};
    // Written by the analyses (ComputeDominators, ComputeDominanceFrontiers,
    // PostOrder); valid for the graph they last ran on.
    Block* immediate_dominator{};
    std::vector<Block*> dominance_frontier;
    u32 post_order_index{};
    // The back end's label id.
    u32 definition{};

private:
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;
    std::vector<Block*> predecessors;
    std::vector<Block*> successors;
};

using BlockList = std::vector<Block*>;

// Text of one block: a header naming its number and predecessors, then one
// line per instruction. Instructions are numbered from counter on as they are
// first met; predecessors must already be numbered.
std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_numbers,
                      std::map<const Inst*, size_t>& inst_numbers, size_t& counter);
// The same with nothing numbered yet, for a block without predecessors.
std::string DumpBlock(const Block& block);

} // namespace Shader::IR
