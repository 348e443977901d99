#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::IrTest {

// Runs a call that must end on the assertion or unreachable path (in throw
// mode on this thread) and returns what it logged.
inline std::string FailureText(const std::function<void()>& call) {
    quarn_assert_throws = true;
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
        call();
    } catch (const std::runtime_error& error) {
        threw = std::string{error.what()} == "GPU library assertion";
    }
    std::string log = testing::internal::GetCapturedStderr();
    quarn_assert_throws = false;
    EXPECT_TRUE(threw) << "the call did not stop";
    return log;
}

// What a call logs when it goes on normally.
inline std::string LoggedBy(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// The pools of one compilation; blocks are released before the instructions
// they list.
struct Pools {
    Common::ObjectPool<Inst> inst_pool{64};
    Common::ObjectPool<Block> block_pool{16};

    Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }
    ~Pools() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

inline std::vector<Opcode> OpcodesOf(const Block& block) {
    std::vector<Opcode> opcodes;
    for (const Inst& inst : block) {
        opcodes.push_back(inst.GetOpcode());
    }
    return opcodes;
}

} // namespace Shader::IR::IrTest
