/*
 * Derives, from the machine code of a table walker, a plan of the pointers it follows and the
 * dwords it copies into a flat buffer, and can run a walker so that a fault makes it return false.
 * DeriveSrtPlan decodes the code front to back and hands each instruction to PlanBuilder, which
 * follows RDI and RSI, the walker's two arguments. SrtPlanCache keeps one plan per code address
 * and can answer repeated requests from an atomic memo without taking the mutex.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_srt_plan.h"

#include <csetjmp>

#include <algorithm>

#include "common/decoder.h"
#include "common/singleton.h"
#include "core/host_imports.h"

namespace Vulkan {

// On false the walk was cut short, so flat may hold only part of its values. The jump skips the
// walker's frames without unwinding them.
bool GuardedSrtWalk(void (*walker)(const u32* user_data, u32* flat), const u32* user_data,
                    u32* flat) {
    sigjmp_buf recovery;
    void* const previous = runtime_fault_recover;
    // The nonzero second argument saves the signal mask, so a jump out of a signal handler also
    // restores it.
    if (sigsetjmp(recovery, 1) != 0) {
        // Put back on both paths, since recovery dies with this frame and an outer guarded walk
        // may still need its own buffer.
        runtime_fault_recover = previous;
        return false;
    }
    runtime_fault_recover = &recovery;
    walker(user_data, flat);
    runtime_fault_recover = previous;
    return true;
}
namespace {

// No usable source for a flattened store: its value came through an index
// register or from no table load at all.
constexpr s32 kNoSource = -2;
// Bytes a table is taken to reach when read through an index register, as the displacement alone
// does not bound such a read.
constexpr u32 kIndexedExtent = 1024;

bool IsRegister(const ZydisDecodedOperand& op, ZydisRegister reg) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == reg;
}

bool IsMemoryAt(const ZydisDecodedOperand& op, ZydisRegister base) {
    return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == base;
}

u32 Displacement(const ZydisDecodedOperand& op) {
    return op.mem.disp.has_displacement ? static_cast<u32>(op.mem.disp.value) : 0;
}

bool HasIndex(const ZydisDecodedOperand& op) {
    return op.mem.index != ZYDIS_REGISTER_NONE;
}

// The walk's state while the code is read.
class PlanBuilder {
public:
    void Step(const ZydisDecodedInstruction& inst, const ZydisDecodedOperand* ops) {
        if (inst.operand_count_visible == 0) {
            return;
        }
        const ZydisDecodedOperand& first = ops[0];
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_PUSH:
            if (IsRegister(first, ZYDIS_REGISTER_RDI)) {
                saved.push_back(current);
            }
            return;
        case ZYDIS_MNEMONIC_POP:
            if (IsRegister(first, ZYDIS_REGISTER_RDI)) {
                // -1 is the root, the user_data that RDI holds on entry.
                current = saved.empty() ? -1 : saved.back();
                if (!saved.empty()) {
                    saved.pop_back();
                }
            }
            return;
        case ZYDIS_MNEMONIC_XOR:
            // A pointer load the fault handler replaced: the table is unknown.
            if (IsRegister(first, ZYDIS_REGISTER_RDI)) {
                AddNode(0, true);
            }
            return;
        case ZYDIS_MNEMONIC_MOV:
            if (inst.operand_count_visible == 2) {
                Move(ops[0], ops[1]);
            }
            return;
        default:
            return;
        }
    }

    SrtPlan Take() {
        return std::move(plan);
    }

private:
    void AddNode(u32 offset, bool computed) {
        plan.nodes.push_back({.parent = current,
                              .offset = offset,
                              .extent = 0,
                              .computed = static_cast<u8>(computed ? 1 : 0)});
        current = static_cast<s32>(plan.nodes.size() - 1);
    }

    // A load through RDI into RDI descends to a child table; into another register it becomes the
    // source for the stores through RSI that follow. Registers are not matched, so the latest such
    // load counts.
    void Move(const ZydisDecodedOperand& destination, const ZydisDecodedOperand& source) {
        if (IsMemoryAt(source, ZYDIS_REGISTER_RDI)) {
            const u32 offset = Displacement(source);
            const bool indexed = HasIndex(source);
            if (IsRegister(destination, ZYDIS_REGISTER_RDI)) {
                AddNode(offset, indexed);
                return;
            }
            source_table = indexed ? kNoSource : current;
            // The root has no node, so reads from it record no extent.
            if (current >= 0) {
                u32& extent = plan.nodes[current].extent;
                const u32 end = indexed ? kIndexedExtent : offset + source.size / 8;
                extent = std::max(extent, end);
            }
            source_offset = offset;
            return;
        }
        if (IsMemoryAt(destination, ZYDIS_REGISTER_RSI) && source_table != kNoSource) {
            const u32 offset = Displacement(destination);
            const u32 bytes = destination.size / 8;
            // One entry per dword: 8 bytes loaded from offset 16 and stored at offset 32 give flat
            // dwords 8 and 9, from offsets 16 and 20.
            for (u32 k = 0; 4 * k < bytes; ++k) {
                plan.copies.push_back({.flat_dword = (offset + 4 * k) / 4,
                                       .table = source_table,
                                       .offset = source_offset + 4 * k});
            }
        }
    }

    SrtPlan plan;
    s32 current = -1;
    std::vector<s32> saved;
    s32 source_table = kNoSource;
    u32 source_offset = 0;
};

} // namespace

// Branches are not followed; the first RET or undecodable instruction ends the reading, and the
// plan gathered so far is returned.
SrtPlan DeriveSrtPlan(const u8* code, u64 code_size) {
    auto& decoder = *Common::Singleton<Common::DecoderImpl>::Instance();
    PlanBuilder builder;
    for (u64 offset = 0; offset < code_size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        const u64 left = std::min<u64>(code_size - offset, ZYDIS_MAX_INSTRUCTION_LENGTH);
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, ops, code + offset, left)) ||
            inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            break;
        }
        builder.Step(inst, ops);
        offset += inst.length;
    }
    return builder.Take();
}

SrtPlanCache::SrtPlanCache() = default;
SrtPlanCache::~SrtPlanCache() = default;

std::size_t SrtPlanCache::Size() {
    std::scoped_lock lock{mutex};
    return plans.size();
}

const SrtPlan& SrtPlanCache::Get(const void* code, u64 code_size) {
    const u64 key = reinterpret_cast<u64>(code);
    std::atomic<const Entry*>& slot = memo[MemoSlot(key)];
    const Entry* const hit = slot.load(std::memory_order_acquire);
    // Different addresses can share a slot, so the entry's own address decides the hit.
    if (hit != nullptr && hit->code == key) {
        return hit->plan;
    }
    // Held while deriving too, so threads missing on the same code derive it once.
    std::scoped_lock lock{mutex};
    auto it = plans.find(key);
    if (it == plans.end()) {
        auto entry = std::make_unique<Entry>();
        entry->code = key;
        entry->plan = DeriveSrtPlan(static_cast<const u8*>(code), code_size);
        it = plans.emplace(key, std::move(entry)).first;
    }
    // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
    // plan.
    slot.store(it->second.get(), std::memory_order_release);
    return it->second->plan;
}

} // namespace Vulkan
