#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

enum class EndKind : u32 {
    Branch = 0, // continues into taken, and into not_taken when conditional
    Exit = 1,   // ends the program
};

using BlockSetHook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// One basic block of guest code: instructions first_index to last_index.
struct Block : BlockSetHook {
    u32 start_offset = 0;
    u32 end_offset = 0;
    u32 first_index = 0;
    u32 last_index = 0;
    u32 pred_count = 0;
    IR::Condition condition = IR::Condition::True;
    GcnInst last_inst{};
    EndKind end_kind = EndKind::Branch;
    Block* taken = nullptr;
    Block* not_taken = nullptr;
    // The IR block the translation fills for this block.
    IR::Block* ir_block = nullptr;

    bool operator<(const Block& other) const {
        return start_offset < other.start_offset;
    }
};

using BlockSet = boost::intrusive::set<Block, boost::intrusive::base_hook<BlockSetHook>>;

// The byte offset an S_SETPC_B64 at index jumps to, when it follows the
// position-relative pattern (S_GETPC_B64; S_ADD_U32 or S_SUB_U32 of a literal;
// any instruction; S_SETPC_B64 on the same register pair). Bit 32 of the
// result marks a resolved target in the low 32 bits; 0 when unresolved.
u64 ResolveSetPcTarget(std::span<const GcnInst> instructions, u32 index,
                       std::span<const u32> index_to_pc);

// The basic blocks of one decoded program in address order, linked by their
// branches. Vector code inside a divergence scope gets blocks of its own,
// entered only when some lane is active. Blocks nothing branches to are
// dropped, except the entry.
class CFG {
public:
    CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> instructions);

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    // Index of the first instruction at or after the byte offset.
    u32 GetIndex(u32 offset) const;

    // The graph as Graphviz text.
    std::string Dot() const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    // Byte offset of every instruction, then the program's size.
    std::vector<u32> inst_offsets;
    boost::container::small_vector<u32, 16> label_offsets;
    BlockSet blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();

    void AddLabel(u32 offset);
    Block& BlockAt(u32 offset);
    u32 BranchTargetOf(const GcnInst& inst, u32 index, u32 pc) const;
    void WalkDivergenceScopes(Block& block);
    bool SplitScope(Block& block, u32 scope_start, u32 range_last);
};

} // namespace Shader::Gcn
