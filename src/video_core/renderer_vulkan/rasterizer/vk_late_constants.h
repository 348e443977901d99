#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace VideoCore {
class Buffer;
}
namespace Shader {
struct Info;
}

// Constant copies made for draws of the coming submission. A copy of guest
// data placed in a host buffer when the draw was bound goes stale when the
// game's CPU changes the source before the GPU runs; the draw scheduler's
// submission hook re-reads every source, compares hashes and rewrites stale
// copies in place, so the GPU sees the values as they are at submission.
namespace Vulkan {

// One copy: where it lives, what it held, and where it came from. A guest
// source has a guest address and no walker; a flattened resource table has
// address 0 and is walked again from the recorded user data.
struct LateConstant {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    // 0 for a copy made at bind time; for a constant-ring copy the ring
    // position of its draw.
    u64 ring = 0;
    // XXH3-64 of the copied bytes.
    u64 hash = 0;
    u64 address = 0;
    u64 walker = 0;
    u32 length = 0;
    u32 num_user_data = 0;
    std::array<u32, 16> user_data{};
};
static_assert(sizeof(LateConstant) == 120);

// A queue of copies: appended by the binders under its mutex, consumed by the
// submission hook, which holds the mutex only while it notes or retires
// positions, so binders append while a pass runs.
class LateQueue {
public:
    static constexpr u32 kBlockRecords = 2048;
    // Records beyond are dropped: their copies are never checked again.
    static constexpr u64 kMaxPending = 200000;

    LateQueue();
    ~LateQueue();
    LateQueue(const LateQueue&) = delete;
    LateQueue& operator=(const LateQueue&) = delete;

    // False when the queue is full.
    bool Push(const LateConstant& record);
    // Forgets every queued record, for when the buffers they name go away.
    void Clear();
    u64 Pending() const;

    // Calls `refresh` for every record from the read position up to the end
    // noted on entry, outside the lock; with `due_end` given, stops at the
    // first record whose ring position lies past it, which stays queued.
    // Returns the number of records consumed.
    using Refresh = void (*)(const LateConstant& record, void* context);
    u64 Process(const u64* due_end, Refresh refresh, void* context);

private:
    struct Block {
        std::array<LateConstant, kBlockRecords> records;
        u32 count = 0;
        Block* next = nullptr;
    };
    Block* NewBlock();

    mutable std::mutex mutex;
    Block* head = nullptr;
    Block* tail = nullptr;
    u32 read = 0;
    u64 pending = 0;
    std::vector<Block*> free_blocks;
    std::vector<std::unique_ptr<Block>> blocks;
};

// Copies made at bind time, and constant-ring copies of pipelined draws.
extern LateQueue g_late_now;
extern LateQueue g_late_ring;
// The ring position of the last draw packet the draw-pipe thread began to
// record: ring copies up to it belong to work of the coming submission.
extern std::atomic<u64> g_late_due_end;

// Process-wide counts of the checks.
extern std::atomic<u64> g_late_checked;
extern std::atomic<u64> g_late_refreshed;
extern std::atomic<u64> g_late_bytes;
extern std::atomic<u64> g_late_sources;
extern std::atomic<u64> g_late_walks;
extern std::atomic<u64> g_late_refreshed_walks;
extern std::atomic<u64> g_late_verified;
extern std::atomic<u64> g_late_copy_changed;
extern std::atomic<u64> g_late_missed;
extern std::atomic<u64> g_late_extra;

// QUARN_LATE_CONSTANTS begins with '1'; read once.
bool LateConstantsOn();

// Notes the flattened resource table of `info` copied into `buffer` at
// `offset`; `ring` is 0 at bind time, else the draw's ring position. A
// shader without a table walk has nothing that can go stale.
void NoteLateFlatCopy(VideoCore::Buffer& buffer, u64 offset, const Shader::Info& info, u32 length,
                      u64 ring);
// Notes `length` bytes of guest memory at `address` copied into `buffer`.
void NoteLateGuestCopy(VideoCore::Buffer& buffer, u64 offset, u64 ring, u64 address, u32 length);

// Runs the record's walker over its user data into `destination` (length / 4
// dwords); false when the walk faulted.
bool WalkLateTables(const LateConstant& record, u32* destination);

// The submission check: refreshes every due copy of both queues, then
// prints the 5-second report.
void RefreshLateConstants();
// Forgets the queued copies of both queues: the buffers holding them are
// about to be destroyed.
void DropLateConstants();

} // namespace Vulkan
