#pragma once

// What a resource-table walker is generated from: the tables it follows from
// the user data, the dwords it copies out of each into the flattened buffer,
// and the offset arithmetic that picks them. The plan is plain data; the
// x86-64 walker is always this runtime's own code, generated from a plan, so
// a stored plan (from the shader cache) is checked and generated again rather
// than run as stored.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

// An offset computation over 32-bit values.
struct SrtExpr {
    enum class Kind : u8 {
        Imm,          // value
        UserData,     // user-data dword `value`
        Slot,         // flattened slot `value`, filled earlier in the walk
        Add,          // args[0] + args[1], and so on for the binary kinds
        Sub,
        Mul,
        And,
        Or,
        Xor,
        ShiftLeft,
        ShiftRight,
        UMin,
        UMax,
        Not,          // ~args[0]
        BitFieldUExtract, // args: base, offset, count
    };
    Kind kind = Kind::Imm;
    u32 value = 0;
    std::vector<SrtExpr> args{};
};

struct SrtTable;

// One dword copied out of a table into the next free flattened slot; when
// `table` is set, the qword at the same offset also points at a table that
// is walked after every load of this one.
struct SrtLoad {
    SrtExpr offset{};
    std::unique_ptr<SrtTable> table{};
};

struct SrtTable {
    std::vector<SrtLoad> loads;
};

// Tables named by a user-data dword pair.
struct SrtRoot {
    u32 user_data = 0;
    SrtTable table{};
};

struct SrtWalkPlan {
    std::vector<SrtRoot> roots;
};

// The plan's stored form. Decoding checks every field: a plan that decodes
// generates a walker that reads the user data it names, guest tables and
// flattened slots below its own count, and writes only its own slots.
std::vector<u8> EncodeSrtWalkPlan(const SrtWalkPlan& plan);
std::optional<SrtWalkPlan> DecodeSrtWalkPlan(std::span<const u8> bytes);

// The first flattened slot a walker fills (the user data come before it).
inline constexpr u32 kFirstSrtSlot = 16;

// Generates the walker of a plan into the walker arena (identical code shares
// one entry). Sets walker_func, walker_code_size and flat_dwords.
void GenerateSrtWalker(const SrtWalkPlan& plan, PersistentSrtInfo& srt);

// Decodes a stored plan and generates its walker; false (srt untouched) when
// the bytes are not a plan.
bool GenerateStoredSrtWalker(std::span<const u8> plan_bytes, PersistentSrtInfo& srt);

} // namespace Shader
