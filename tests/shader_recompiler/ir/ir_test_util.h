#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/pools.h"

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

using Pools = Shader::Pools;

inline std::vector<Opcode> OpcodesOf(const Block& block) {
    std::vector<Opcode> opcodes;
    for (const Inst& inst : block) {
        opcodes.push_back(inst.GetOpcode());
    }
    return opcodes;
}

} // namespace Shader::IR::IrTest
