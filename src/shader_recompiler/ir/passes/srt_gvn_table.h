#pragma once

#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// The integer operations a resource-table offset may be computed with.
bool IsSrtOffsetOperation(IR::Opcode op);

// Numbers the values of the address arithmetic that reaches resource tables:
// two values share a number exactly when they are the same immediate or
// register, or results of the same operation (opcode, flags and operand
// order) over operands with equal numbers. Numbers are dense from 0 in the
// order of first request. One table serves one shader on one thread.
class SrtGvnTable {
public:
    // A plain vector: a key moves into the table by handing over its storage.
    using InstKey = std::vector<u32>;

    u32 GetValueNumber(const IR::Value& value);
    u32 ComputeInstValueNumber(IR::Inst* inst);
    static bool IsArgHashInst(const IR::Inst& inst);
    InstKey MakeInstVector(IR::Inst* inst);

private:
    struct ValueHash {
        size_t operator()(const IR::Value& value) const {
            return static_cast<size_t>(value.Hash());
        }
    };
    struct KeyHash {
        size_t operator()(const InstKey& key) const;
    };

    std::unordered_map<IR::Value, u32, ValueHash> value_numbers;
    u32 next_number = 0;
    std::unordered_map<InstKey, u32, KeyHash> expression_numbers;
};

} // namespace Shader::Optimization
