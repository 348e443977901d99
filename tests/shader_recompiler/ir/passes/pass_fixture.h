#pragma once

#include <algorithm>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"

namespace PassTest {

using namespace Shader::IR;

// A hand-built program: blocks in program order, linked by the test, with
// its post order computed on Finish.
struct TestProgram {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};

    Block* NewBlock() {
        Block* const block = pools.NewBlock();
        program.blocks.push_back(block);
        return block;
    }
    std::vector<Block*> NewBlocks(size_t count) {
        std::vector<Block*> blocks;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(NewBlock());
        }
        return blocks;
    }
    void Finish() {
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

    size_t Count(Opcode op) const {
        size_t count = 0;
        for (const Block* block : program.blocks) {
            count += std::count_if(block->begin(), block->end(),
                                   [op](const Inst& inst) { return inst.GetOpcode() == op; });
        }
        return count;
    }
};

// User-data register `reg`, as a V# or pointer dword is read.
inline U32 Ud(IREmitter& ir, u32 reg) {
    return ir.GetUserData(static_cast<ScalarReg>(reg));
}

inline std::vector<Opcode> OpcodesOf(const Block& block) {
    std::vector<Opcode> opcodes;
    for (const Inst& inst : block) {
        opcodes.push_back(inst.GetOpcode());
    }
    return opcodes;
}

} // namespace PassTest
