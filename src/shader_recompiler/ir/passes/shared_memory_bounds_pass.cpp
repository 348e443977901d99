/*
 * Rewrites the shared-memory accesses of compute shaders whose address is not a known in-range
 * constant, and logs what it found. An environment variable, parsed once, selects the shader
 * hashes to treat. For each access the pass takes its size, estimates its highest address, lets
 * Guard wrap it in selects, and at the end reserves the spare bytes through the shared scratch
 * helpers. The estimate only feeds the log and never decides whether an access is guarded.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards every LDS access of a checked compute shader whose address is
// not a known in-range constant is sent, when it would reach past the
// group's LDS, to a spare dword pair after everything reserved so far, and a
// load or atomic there yields 0, as on the console.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Marks a bound as unknown. As the largest u64 it loses every std::min, so a BitwiseAnd32 or
// UMin32 with one known operand still gets a bound.
constexpr u64 kUnbounded = ~u64{0};
// Operand levels UpperBound follows before giving up, since an operand used twice is walked again
// on each path.
constexpr u32 kMaxDepth = 13;
constexpr u64 kClothHashes[] = {0x1C957B01, 0x809864D3};

// Mode 0 checks nothing, 1 only the listed hashes, 2 every compute shader; the list is ignored in
// mode 2.
struct BoundsConfig {
    u32 mode = 2;
    std::vector<u64> hashes{std::begin(kClothHashes), std::end(kClothHashes)};
};

// Text other than the four keywords is a comma-separated list of hexadecimal hashes that replaces
// the default list. An unset or empty variable keeps mode 2.
BoundsConfig ParseConfig(const char* value) {
    BoundsConfig config;
    if (value == nullptr || *value == '\0') {
        return config;
    }
    const std::string_view text{value};
    if (text == "0") {
        config.mode = 0;
    } else if (text == "1" || text == "all") {
        config.mode = 2;
    } else if (text == "cloth") {
        config.mode = 1;
    } else {
        config.mode = 1;
        config.hashes.clear();
        size_t start = 0;
        // With "1c,ff" the first turn takes 1c and moves start to 3; the second finds no comma,
        // takes ff up to the end at 5 and sets start to 6, which ends the loop.
        while (start <= text.size()) {
            const size_t comma = std::min(text.find(',', start), text.size());
            const std::string piece{text.substr(start, comma - start)};
            if (!piece.empty()) {
                config.hashes.push_back(std::strtoull(piece.c_str(), nullptr, 16));
            }
            start = comma + 1;
        }
    }
    return config;
}

const BoundsConfig& Config() {
    // The environment is read on the first call only, so a later change of the variable has no
    // effect.
    static const BoundsConfig config = ParseConfig(std::getenv("QUARN_LDS_BOUNDS"));
    return config;
}

std::atomic<u32> g_no_room_lines{0};
std::atomic<u32> g_reach_past_lines{0};
std::atomic<u32> g_bounds_summary_lines{0};

// Bytes an LDS access covers, 0 for anything else or a data-share access.
u32 AccessSize(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // Both ends rest on the order of the opcode enumeration: the LDS operations must stay
    // contiguous between these two.
    if (op < Opcode::LoadSharedU16 || op > Opcode::SharedAtomicCmpSwap64 ||
        (inst.Flags<u32>() & 1) != 0) {
        return 0;
    }
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return 2;
    case Opcode::WriteSharedU32:
        return 4;
    case Opcode::WriteSharedU64:
        return 8;
    default:
        return IR::TypeOf(op) == IR::Type::U64 ? 8 : 4;
    }
}

bool ReturnsValue(Opcode op) {
    return op != Opcode::WriteSharedU16 && op != Opcode::WriteSharedU32 &&
           op != Opcode::WriteSharedU64;
}

// Redirects the address in front of the access and, for a load or atomic, replaces the result
// behind it. With lds 32768 and size 4 the highest address let through is 32764. The caller
// ensures lds >= size, or the subtraction would wrap.
void Guard(Inst& inst, u32 size, u32 lds, u32 spare) {
    IR::IREmitter ir{inst};
    const IR::U32 address{inst.Arg(0)};
    // Comparing with lds - size avoids computing address + size, which could wrap: 0xFFFFFFFC + 4
    // would be 0 and pass.
    const IR::U1 in_range = ir.ILessThanEqual(address, ir.Imm32(lds - size), false);
    inst.SetArg(0, ir.Select(in_range, address, ir.Imm32(spare)));
    if (!ReturnsValue(inst.GetOpcode())) {
        return;
    }
    // Copied before the selects exist: they use the original result themselves, and redirecting
    // that use would make a select its own operand.
    std::vector<IR::Use> uses{inst.Uses().begin(), inst.Uses().end()};
    IR::IREmitter after{*inst.GetParent(), std::next(IR::Block::InstructionList::s_iterator_to(inst))};
    Value guarded;
    if (size == 8) {
        guarded = after.Select(in_range, Value{&inst}, after.Imm64(u64{0}));
    } else if (size == 4) {
        guarded = after.Select(in_range, Value{&inst}, after.Imm32(0u));
    } else {
        const IR::U32 wide = after.UConvert(32, IR::U16{Value{&inst}});
        guarded = after.UConvert(16, IR::U32{after.Select(in_range, wide, after.Imm32(0u))});
    }
    for (const IR::Use& use : uses) {
        use.user->SetArg(use.operand, guarded);
    }
}

u64 Min(u64 a, u64 b) {
    return std::min(a, b);
}

} // Anonymous namespace

// Combines the bounds of the operands in 64 bits, without the 32-bit wrap of the shader's
// arithmetic. For LocalInvocationIndex * 4 + 16 in an 8x8x1 group it returns 63 * 4 + 16 = 268.
u64 UpperBound(const Value& value, const RuntimeInfo& runtime_info, u32 depth) {
    if (value.IsImmediate()) {
        return value.Type() == IR::Type::U32 ? u64{value.U32()} : kUnbounded;
    }
    const Inst* const inst = value.TryInst();
    if (inst == nullptr || depth >= kMaxDepth) {
        return kUnbounded;
    }
    const auto bound = [&](size_t i) { return UpperBound(inst->Arg(i), runtime_info, depth + 1); };
    const auto& size = runtime_info.hw_info.compute.workgroup_size;
    switch (inst->GetOpcode()) {
    case Opcode::GetAttributeU32: {
        const IR::Attribute attribute = inst->Arg(0).Attribute();
        if (attribute == IR::Attribute::LocalInvocationIndex) {
            return u64{size[0]} * size[1] * size[2] - 1;
        }
        const Value comp = inst->Arg(1);
        if (attribute == IR::Attribute::LocalInvocationId && comp.IsImmediate() &&
            comp.U32() < 3) {
            return u64{size[comp.U32()]} - 1;
        }
        return kUnbounded;
    }
    case Opcode::IAdd32:
    case Opcode::BitwiseOr32:
    case Opcode::IMul32: {
        const u64 a = bound(0);
        const u64 b = bound(1);
        if (a == kUnbounded || b == kUnbounded) {
            return kUnbounded;
        }
        // a | b never exceeds a + b, so the sum serves both operations.
        if (inst->GetOpcode() != Opcode::IMul32) {
            return a + b;
        }
        // Both are below 2^32 here unless unbounded, so the product is exact
        // until it would pass the marker.
        return a != 0 && b > (kUnbounded - 1) / a ? kUnbounded : a * b;
    }
    case Opcode::ShiftLeftLogical32: {
        const u64 a = bound(0);
        const u64 shift = bound(1);
        if (a == kUnbounded || shift >= 32) {
            return kUnbounded;
        }
        return a << shift;
    }
    case Opcode::ShiftRightLogical32: {
        const u64 a = bound(0);
        const Value amount = inst->Arg(1);
        if (a == kUnbounded || !amount.IsImmediate()) {
            return a;
        }
        return a >> (amount.U32() & 31);
    }
    case Opcode::BitwiseAnd32:
    case Opcode::UMin32:
        return Min(bound(0), bound(1));
    case Opcode::SelectU32: {
        const u64 a = bound(1);
        const u64 b = bound(2);
        return a == kUnbounded || b == kUnbounded ? kUnbounded : std::max(a, b);
    }
    default:
        return kUnbounded;
    }
}

bool SharedMemoryBounds(u64 hash) {
    const BoundsConfig& config = Config();
    if (config.mode == 0) {
        return false;
    }
    return config.mode == 2 ||
           std::find(config.hashes.begin(), config.hashes.end(), hash) != config.hashes.end();
}

// Reflects the configuration alone: the pass may still leave a tagged shader unchanged because its
// LDS is below 8 bytes or leaves no room.
std::string SharedMemoryBoundsTag(u64 hash, bool compute) {
    if (!compute || !SharedMemoryBounds(hash)) {
        return {};
    }
    return Config().mode == 2 ? "_lba" : "_lb1";
}

void SharedMemoryBoundsPass(IR::Program& program, const RuntimeInfo& runtime_info,
                            const Profile& profile) {
    Info& info = program.info;
    const u32 lds = runtime_info.hw_info.compute.lds_bytes;
    const u64 hash = info.program_hash;
    // From 8 bytes on, lds - size in Guard cannot wrap for any access width.
    if (info.sw_stage != SwStage::Compute || !SharedMemoryBounds(hash) || lds < 8) {
        return;
    }
    // The 16 covers the worst case: up to 7 bytes of alignment and the 8-byte spare pair.
    const u64 needed = u64{info.extra_shared_bytes} + GuestSharedBytes(info, runtime_info) + 16;
    if (needed > profile.max_shared_memory_size) {
        if (g_no_room_lines.fetch_add(1) < 8) {
            std::printf("GPU: cs %#llx: %u bytes of LDS leave no room for the bounds checks' "
                        "spare dword under the device's %u: not checked\n",
                        static_cast<unsigned long long>(hash), lds,
                        profile.max_shared_memory_size);
            std::fflush(stdout);
        }
        return;
    }
    const u32 spare = SharedScratchBase(info, runtime_info, 8);
    u32 checked = 0;
    u32 beyond = 0;
    u64 highest = 0;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const u32 size = AccessSize(inst);
            if (size == 0) {
                continue;
            }
            const Value address = inst.Arg(0);
            // Summed in 64 bits so that a huge constant cannot wrap into range. With lds 32768 a
            // 4-byte access at 32764 is left alone, one at 32766 is guarded.
            if (address.IsImmediate() && u64{address.U32()} + size <= lds) {
                continue;
            }
            const u64 bound = UpperBound(address, runtime_info, 0);
            if (bound != kUnbounded && bound + size > lds) {
                ++beyond;
                highest = std::max(highest, bound + size);
            }
            Guard(inst, size, lds, spare);
            ++checked;
        }
    }
    // Without a guarded access nothing uses the spare pair, so the shader's shared memory does not
    // grow.
    if (checked != 0) {
        ReserveSharedScratch(info, runtime_info, spare + 8);
    }
    const auto& group = runtime_info.hw_info.compute.workgroup_size;
    char suffix[96] = "";
    bool print = false;
    if (beyond != 0) {
        print = g_reach_past_lines.fetch_add(1) < 128;
        std::snprintf(suffix, sizeof(suffix), "; %u of them reach past it, up to byte %llu",
                      beyond, static_cast<unsigned long long>(highest));
    } else {
        print = g_bounds_summary_lines.fetch_add(1) < 4;
    }
    if (print) {
        std::printf("GPU: cs %#llx: %u LDS accesses bounds-checked like the PS4 (%u bytes, "
                    "%ux%ux%u threads)%s\n",
                    static_cast<unsigned long long>(hash), checked, lds, group[0], group[1],
                    group[2], suffix);
    }
    std::fflush(stdout);
}

} // namespace Shader::Optimization
