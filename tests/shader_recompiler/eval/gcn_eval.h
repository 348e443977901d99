#pragma once

#include <array>
#include <bit>
#include <functional>
#include <map>
#include <vector>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
struct AbstractSyntaxNode;
struct Program;
} // namespace Shader::IR

namespace GcnTestEval {

inline constexpr int kLanes = 64;
using Lanes = std::array<u64, kLanes>;

struct Wave;

// Lanes carry floats as their bit patterns; a half sits in the low 16 bits.
inline f32 F32Of(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
inline u32 BitsOf(f32 value) {
    return std::bit_cast<u32>(value);
}
inline f64 F64Of(u64 bits) {
    return std::bit_cast<f64>(bits);
}
inline u64 BitsOf(f64 value) {
    return std::bit_cast<u64>(value);
}
inline u16 F32ToHalf(f32 value) {
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}
inline f32 HalfToF32(u64 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
}

// A lane's low word; a U32x2 composite travels as two words packed in one
// lane value, the first in the low word.
inline u32 Lo(u64 v) {
    return static_cast<u32>(v);
}
inline u64 Pair(u64 lo, u64 hi) {
    return (lo & 0xFFFFFFFFu) | (hi << 32);
}

// Evaluates argument i of the instruction being run, one value per lane.
using ArgReader = std::function<Lanes(size_t)>;

// Further operations live in files of their own, each adding a handler that
// fills `out` and returns true for the operations it knows. Register from a
// namespace-scope initialiser named for the file's operations:
// `const bool float_operations_added = AddOperations(&FloatOperations);`.
using Operations = bool (*)(Wave& wave, const Shader::IR::Inst& inst, const ArgReader& arg,
                            Lanes& out);
bool AddOperations(Operations handler);

// A wave of 64 invocations run in lockstep: registers are held per
// invocation, so ballots and per-invocation condition bits behave as the GPU's
// lane masks do. A block runs for the lanes that reached it: only they write
// registers, memory and results, and ballots see exactly them. Covers the
// operations the translation and the passes emit; anything else throws,
// naming the operation.
struct Wave {
    std::array<Lanes, 104> sgpr{};
    std::array<Lanes, 256> vgpr{};
    Lanes vcc_lo{}, vcc_hi{}, m0{}, scc{}, exec{};
    std::array<u32, 16> user_data{};
    // Dwords that ReadConst and ReadConstBuffer return, by dword index.
    std::unordered_map<u32, u32> memory;
    // When set, ReadConst reads the dword at its base address plus its dword
    // offset through this instead.
    std::function<u32(u64 address)> read_const_memory;
    // The lanes that start the program (bit per lane): a wave narrower than
    // 64 leaves the others out.
    u64 launched = ~u64{0};
    // Bits that GetAttribute returns, by AttributeKey (the same in every lane).
    std::unordered_map<u32, u32> attributes;
    // Attributes that differ per lane (invocation ids), by AttributeKey; these
    // win over `attributes`.
    std::unordered_map<u32, Lanes> lane_attributes;

    static u32 AttributeKey(Shader::IR::Attribute attribute, u32 comp, u32 vertex = 0) {
        return (static_cast<u32>(attribute) << 8) | (comp << 4) | vertex;
    }

    Wave() {
        exec.fill(1);
    }

    static Lanes Splat(u64 value) {
        Lanes lanes;
        lanes.fill(value);
        return lanes;
    }

    // Uniform registers read in lane 0.
    u32 S(u32 reg) const {
        return static_cast<u32>(sgpr[reg][0]);
    }
    void SetS(u32 reg, u32 value) {
        sgpr[reg] = Splat(value);
    }
    u64 ExecMask() const {
        return MaskOf(exec);
    }
    void SetExecMask(u64 mask) {
        for (int lane = 0; lane < kLanes; ++lane) {
            exec[lane] = (mask >> lane) & 1;
        }
    }
    static u64 MaskOf(const Lanes& bits) {
        u64 mask = 0;
        for (int lane = 0; lane < kLanes; ++lane) {
            mask |= (bits[lane] & 1) << lane;
        }
        return mask;
    }

    // Runs a block for every lane, or for the lanes of `lanes` (bit per lane),
    // each coming from its block in `came_from` (what its phis read).
    void Run(const Shader::IR::Block& block);
    using Origins = std::array<const Shader::IR::Block*, kLanes>;
    void Run(const Shader::IR::Block& block, u64 lanes, const Origins& came_from);

    // Whether the lane runs the current block.
    bool Running(int lane) const {
        return ((running >> lane) & 1) != 0;
    }
    u64 running = ~u64{0};

    // What the stage exports: SetAttribute values by AttributeKey (vertex 0),
    // and the lanes a discard demoted (bit per lane), which export nothing.
    std::unordered_map<u32, Lanes> outputs;
    u64 demoted = 0;

    // Lanes that share ballots and lane operations: lane l is lane l % size
    // of its subgroup, as on a device whose subgroups are narrower than the
    // wave.
    u32 subgroup_size = kLanes;
    // The workgroup's shared memory, by byte address.
    std::map<u32, u8> lds;

    // Goto variables and virtual registers, by number.
    std::unordered_map<u32, Lanes> goto_variables;
    std::unordered_map<u32, Lanes> virtual_registers;

    // The lanes of an immediate or of an instruction already run, so that
    // operations can look through composites to the values they were built of.
    Lanes ValueOf(const Shader::IR::Value& value) const {
        return Eval(value);
    }

    // Vectors of up to four words do not fit a lane's 64 bits: operations
    // that return one store it here, by the instruction that made it.
    using Vector = std::array<Lanes, 4>;
    std::unordered_map<const Shader::IR::Inst*, Vector> vectors;

    // Element k of a vector: the value a composite was built of, or the
    // component an operation stored in `vectors`.
    Lanes ElementOf(const Shader::IR::Value& vector, u32 k) const;

    // Lane l's value of an immediate or an instruction already run.
    u64 LaneValue(const Shader::IR::Value& value, int lane) const {
        return Eval(value)[lane];
    }

private:
    Lanes Eval(const Shader::IR::Value& value) const;
    void RunInst(const Shader::IR::Inst& inst);
    Lanes PhiValue(const Shader::IR::Inst& phi, const Origins& came_from) const;
    void Commit(const Shader::IR::Inst& inst, const Lanes& out);
    std::unordered_map<const Shader::IR::Inst*, Lanes> results;
};

// Whether the lane runs the current block with its exec bit set.
inline bool ActiveLane(const Wave& wave, int lane) {
    return wave.Running(lane) && (wave.exec[lane] & 1) != 0;
}

// Runs a whole program with every lane of the wave: on its syntax list when
// it has one, else on its block graph (each block's successors, the first
// taken when its branch condition holds). Lanes run in lockstep: the lanes
// furthest behind (earliest block in program order, earliest syntax node)
// go next, so paths that split join again where they meet. Throws when the
// program runs longer than step_limit blocks.
// The partners of a syntax list's nodes: an If's EndIf and back, a Loop's
// Repeat and back, a Break's Loop. Throws when the list is unbalanced.
std::map<size_t, size_t> PairSyntaxNodes(const std::vector<Shader::IR::AbstractSyntaxNode>& list);

void RunProgram(Wave& wave, const Shader::IR::Program& program, size_t step_limit = 1000000);
void RunBlockGraph(Wave& wave, const Shader::IR::Program& program, size_t step_limit = 1000000);
void RunSyntaxList(Wave& wave, const Shader::IR::Program& program, size_t step_limit = 1000000);

} // namespace GcnTestEval
