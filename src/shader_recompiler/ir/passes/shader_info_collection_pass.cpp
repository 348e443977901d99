// The last pass: records in the program's Info which features the finished
// program uses (the back end declares capabilities, inputs and outputs from
// these records) and adds the internal buffers that constant reads and
// direct memory access need. It only sets records, never clears one, except
// the direct-memory records while QUARN_DIRECT_MEMORY_ACCESS is off.

#include "common/emulator_settings.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;

namespace {

// Shared-memory access widths are kept as IR type flags, as the back end
// declares its shared views from them.
constexpr u32 kSharedU16 = static_cast<u32>(IR::Type::U16);
constexpr u32 kSharedU32 = static_cast<u32>(IR::Type::U32);
constexpr u32 kSharedU64 = static_cast<u32>(IR::Type::U64);
// Patch values below this are the tessellation factors, 0 to 3 outer and 4 to 5 inner. From here
// on, every four values make up one patch constant.
constexpr u32 kFirstGenericPatch = 6;

// Both ends are included, so the result depends on the declaration order of the opcodes.
constexpr bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

// The shared-memory opcodes alternate 32- and 64-bit forms from
// SharedAtomicIAdd32 to SharedAtomicCmpSwap64.
bool IsSharedAtomic64(Opcode op) {
    // An odd distance from the first opcode means the 64-bit form. An opcode inserted into the
    // range without its partner would swap the two widths for all that follow it.
    return InRange(op, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) &&
           (static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32)) % 2 == 1;
}

bool IsSharedAtomic32(Opcode op) {
    return InRange(op, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) &&
           !IsSharedAtomic64(op);
}

// Sets one bit per component used, so components 0 and 2 of an attribute give the mask 0b101. The
// component is argument 1 of a read but argument 2 of a write, where the value comes between. An
// attribute or component out of range is dropped without a record.
void MarkComponent(std::array<u8, InfoRuntime::kNumAttributes>& masks, const Inst& inst,
                   size_t comp_arg) {
    const auto attribute = static_cast<size_t>(inst.Arg(0).Attribute());
    const u32 comp = inst.Arg(comp_arg).U32();
    if (attribute < masks.size() && comp < 4) {
        masks[attribute] |= static_cast<u8>(1u << comp);
    }
}

// Fields not set here keep their zero or default value from the braces. The access types are a
// mask of IR type flags, like the workgroup types.
BufferResource InternalBuffer(BufferType kind, IR::Type used_types, bool written) {
    BufferResource buffer{};
    buffer.binding_kind = kind;
    buffer.access_types = static_cast<u32>(used_types);
    buffer.written = written ? 1 : 0;
    return buffer;
}

} // namespace

// Visiting an instruction twice changes nothing, as records are only OR-ed or set and the one
// buffer added here is guarded. Every case returns, so just the opcodes without a case get to the
// shared-atomic tests at the end.
void Visit(Info& info, const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetUserData:
        // The modulo keeps the shift count below 32, as a larger shift of a 32-bit value is
        // undefined. Register 3 sets bit 3, or 0x8.
        info.user_data_used |= 1u << (static_cast<u32>(inst.Arg(0).ScalarReg()) % 32);
        return;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        return MarkComponent(info.attr_reads, inst, 1);
    case Opcode::SetAttribute:
        return MarkComponent(info.attr_writes, inst, 2);
    case Opcode::GetPatch:
    case Opcode::SetPatch: {
        const auto patch = static_cast<u64>(inst.Arg(0).Patch());
        if (patch >= kFirstGenericPatch) {
            // Patch 13 gives (13 - 6) / 4 = 1 and sets bit 1. Reads and writes are recorded alike
            // here, whereas for the tessellation factors below only writes count.
            info.patch_constants_used |= 1u << (((patch - kFirstGenericPatch) / 4) % 32);
        } else if (op == Opcode::SetPatch && patch <= 3) {
            info.writes_tess_outer = 1;
        } else if (op == Opcode::SetPatch) {
            info.writes_tess_inner = 1;
        }
        return;
    }
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.workgroup_types |= kSharedU16;
        return;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        info.workgroup_types |= kSharedU32;
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.workgroup_types |= kSharedU64;
        return;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.buffer_atomics64 = 1;
        return;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.buffer_float_minmax = 1;
        return;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.image_float_minmax = 1;
        return;
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.discard = 1;
        return;
    case Opcode::ImageWrite:
        info.image_write = 1;
        return;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.image_gather = 1;
        return;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.image_query = 1;
        return;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.f16_ops = 1;
        return;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.f64_ops = 1;
        return;
    case Opcode::PackUfloat10_11_11:
        info.ufloat_pack = 1;
        return;
    case Opcode::UnpackUfloat10_11_11:
        info.ufloat_unpack = 1;
        return;
    case Opcode::BitwiseXor32:
        info.uses_xor32 = 1;
        return;
    case Opcode::Memtime:
        info.shader_clock = 1;
        return;
    case Opcode::LaneId:
        info.lane_id = 1;
        return;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.lane_id = 1;
        info.group_ballot = 1;
        return;
    case Opcode::ReadLane:
        info.group_ballot = 1;
        return;
    case Opcode::WriteLane:
        // Each lane compares its own index with the lane written.
        info.lane_id = 1;
        info.group_ballot = 1;
        return;
    case Opcode::ReadFirstLane:
        info.group_ballot = 1;
        info.group_shuffle = 1;
        return;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.group_shuffle = 1;
        return;
    case Opcode::QuadBroadcast:
        info.quad_broadcast = 1;
        return;
    case Opcode::ReadConst:
        // The record doubles as the guard that adds the Flatbuf buffer once, however many constant
        // reads the program holds.
        if (!info.reads_const) {
            info.AddBuffer(InternalBuffer(BufferType::Flatbuf, IR::Type::U32, false));
            info.reads_const = 1;
        }
        // Flags of 0 mark a read that needs direct memory. The request is recorded whatever the
        // switch says, and CollectShaderInfoPass drops it later if the switch is off.
        if (inst.Flags<u32>() == 0) {
            info.readconst_variants |= 0x3u;
            info.direct_memory = 1;
        }
        return;
    default:
        break;
    }
    // These opcodes are tested by range because they follow one another in the enum. The 64-bit
    // forms also set workgroup_atomics64, which plain 64-bit shared loads and stores do not.
    if (IsSharedAtomic32(op)) {
        info.workgroup_types |= kSharedU32;
    } else if (IsSharedAtomic64(op)) {
        info.workgroup_types |= kSharedU64;
        info.workgroup_atomics64 = 1;
    }
}

void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    Info& info = program.info;
    for (IR::Block* const block : program.post_order_blocks) {
        for (const Inst& inst : block->Instructions()) {
            Visit(info, inst);
        }
    }
    // Read on the first call and kept for the life of the process, so a later change of the
    // setting has no effect.
    static const bool direct_memory_access =
        EmulatorSettingsImpl::Flag("QUARN_DIRECT_MEMORY_ACCESS", false);
    // This has to come after the walk, which sets both records without looking at the switch. The
    // Flatbuf buffer stays, as constant reads use it either way.
    if (!direct_memory_access) {
        info.direct_memory = 0;
        info.readconst_variants = 0;
        return;
    }
    // Done once after the walk rather than in Visit, so that several direct reads still add one
    // page table and one fault buffer. Both are declared as written.
    if (info.direct_memory) {
        info.AddBuffer(InternalBuffer(BufferType::BdaPagetable, IR::Type::U64, true));
        info.AddBuffer(InternalBuffer(BufferType::FaultBuffer, IR::Type::U32, true));
        LOG_ERROR("Render", "Enabling DMA for shader {:#x}", info.program_hash);
    }
}

} // namespace Shader::Optimization
