#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

// The storage of one compiler context: every instruction and block of a
// translation lives here until the next translation rewinds both pools.
// Blocks are declared after the instructions so that they go first.
struct Pools {
    static constexpr std::size_t kInstChunk = 8192;
    static constexpr std::size_t kBlockChunk = 32;

    Common::ObjectPool<IR::Inst> inst_pool{kInstChunk};
    Common::ObjectPool<IR::Block> block_pool{kBlockChunk};

    // Destroys every block and instruction, keeping one chunk of each.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    IR::Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }
};

} // namespace Shader
