#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// One table a resource-table walker dereferences.
struct SrtNode {
    // -1 when the table's pointer is read from the user data, else the index
    // of the parent node; always below this node's own index.
    s32 parent = -1;
    // Byte offset of the 64-bit pointer inside the user data or the parent.
    u32 offset = 0;
    // Bytes of the table the walker reads: the largest end of a value load,
    // 1024 for a load through an index register.
    u32 extent = 0;
    // 1 when the pointer is loaded through an index register or was replaced
    // by a patched fault: its address cannot be worked out.
    u8 computed = 0;

    bool operator==(const SrtNode&) const = default;
};

// One flattened dword a walker copies.
struct SrtCopy {
    u32 flat_dword = 0;
    // Node index, or -1 when the dword is copied straight from the user data.
    s32 table = -1;
    // Byte offset of the source dword in that table or in the user data.
    u32 offset = 0;

    bool operator==(const SrtCopy&) const = default;
};

// What a walker reads, derived from its machine code. No nodes: the walker
// reads only user data.
struct SrtPlan {
    std::vector<SrtNode> nodes;
    std::vector<SrtCopy> copies;
};

// Decodes the walker's x86-64 code from its start until a ret, the end of
// the code or an instruction that does not decode. The walker keeps the
// table it reads in rdi (the user data at entry) and the flattened buffer in
// rsi.
SrtPlan DeriveSrtPlan(const u8* code, u64 code_size);

// Runs a resource-table walker over `user_data` into `flat` with the host's
// fault recovery armed; false when the walk faulted (what it wrote by then
// stays in `flat`).
bool GuardedSrtWalk(void (*walker)(const u32* user_data, u32* flat), const u32* user_data,
                    u32* flat);

// Plans by walker code address, derived once and kept for the cache's life.
// Safe for concurrent use: a plan's reference stays valid and unchanged once
// returned. Repeated lookups of one walker are answered from a small
// direct-mapped memo without a lock.
class SrtPlanCache {
public:
    SrtPlanCache();
    ~SrtPlanCache();

    SrtPlanCache(const SrtPlanCache&) = delete;
    SrtPlanCache& operator=(const SrtPlanCache&) = delete;

    const SrtPlan& Get(const void* code, u64 code_size);
    // The number of plans derived so far.
    std::size_t Size();

private:
    struct Entry {
        u64 code = 0;
        SrtPlan plan;
    };
    static constexpr u32 kMemoSize = 32;
    static u32 MemoSlot(u64 code) {
        return static_cast<u32>(code >> 4) % kMemoSize;
    }

    // Entries are published whole through the memo and never freed while
    // the cache lives.
    std::array<std::atomic<const Entry*>, kMemoSize> memo{};
    std::mutex mutex;
    std::unordered_map<u64, std::unique_ptr<Entry>> plans; // guarded by mutex
};

} // namespace Vulkan
