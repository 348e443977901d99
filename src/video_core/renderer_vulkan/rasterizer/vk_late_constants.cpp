// Late constants: copies of guest data made for draws of the coming
// submission, checked again at submission time and rewritten when stale.
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "common/assert.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_srt_plan.h"

namespace Vulkan {

// The two queues are separate because a pass drains this one up to its noted end, while
// g_late_ring can stop earlier, at a record whose draw is not due.
LateQueue g_late_now;
LateQueue g_late_ring;
// Ring copies carry a nonzero position, so while this is 0 and deferral is on, none of them is
// due.
std::atomic<u64> g_late_due_end{0};

// Each pass adds its counts here and the report exchanges them back to 0, so they hold what
// gathered since the last report, not a running total.
std::atomic<u64> g_late_checked{0};
std::atomic<u64> g_late_refreshed{0};
std::atomic<u64> g_late_bytes{0};
std::atomic<u64> g_late_sources{0};
std::atomic<u64> g_late_walks{0};
std::atomic<u64> g_late_refreshed_walks{0};
std::atomic<u64> g_late_verified{0};
std::atomic<u64> g_late_copy_changed{0};
std::atomic<u64> g_late_missed{0};
std::atomic<u64> g_late_extra{0};

namespace {

// Text that begins with neither '0' nor '1' leaves the default in place: "yes" keeps a default-on
// switch on and a default-off switch off.
bool SwitchOn(const char* name, bool default_on) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return default_on;
    }
    return default_on ? value[0] != '0' : value[0] == '1';
}

// With deferral off, a pass checks and consumes the ring copies queued so far even if their draws
// are not due yet.
bool DeferRingCopies() {
    static const bool on = SwitchOn("QUARN_LATE_CONSTANTS_DEFER", true);
    return on;
}

bool VerifyCopies() {
    static const bool on = SwitchOn("QUARN_LATE_CONSTANTS_VERIFY", false);
    return on;
}

// One pass at a time over the queues and the source table, whichever
// scheduler submits; dropping the queues waits for a pass too.
std::mutex g_pass_mutex;

// The counts of one submission's pass.
struct PassCounts {
    // Copies compared, as opposed to source reads: ten copies that share one table slot give
    // checked 10 and sources 1.
    u64 checked = 0;
    u64 refreshed = 0;
    u64 bytes = 0;
    u64 sources = 0;
    u64 walks = 0;
    // A subset of refreshed; the report subtracts it to get the number of rewritten guest copies.
    u64 refreshed_walks = 0;
    u64 verified = 0;
    u64 copy_changed = 0;
    u64 missed = 0;
    u64 extra = 0;
};

// Sources read in the current pass, so that copies sharing one are read and
// hashed once. Empty between passes.
class SourceTable {
public:
    static constexpr u32 kSlots = 16384;
    // Three quarters of the slots. At least 4096 stay free, so the probe in Find meets a free slot
    // and ends.
    static constexpr u32 kMaxUsed = 12288;

    struct Slot {
        u64 key = 0;
        // Null marks a free slot. Otherwise it points into a queue block, which can be refilled
        // once its queue's pass has ended, so the table must be cleared before it is searched
        // again.
        const LateConstant* first = nullptr;
        u64 hash = 0;
        // 0 when the walk of this source faulted. Keeping that result lets later copies of the
        // source be skipped without another walk.
        u8 valid = 0;
    };

    // The slot of the record's source, or the free slot where it belongs.
    Slot& Find(u64 key, const LateConstant& record) {
        // Linear probing with wrap-around: key 40000 starts at slot 40000 - 2 * 16384 = 7232, and
        // a probe that passes slot 16383 goes on at 0.
        for (u32 index = static_cast<u32>(key % kSlots);; index = (index + 1) % kSlots) {
            Slot& slot = slots[index];
            // Different sources can hash to one key, so an equal key is confirmed by comparing the
            // sources themselves.
            if (slot.first == nullptr || (slot.key == key && SameSource(*slot.first, record))) {
                last_index = index;
                return slot;
            }
        }
    }
    // Fills the slot Find returned last; a full table leaves it free.
    void Fill(Slot& slot, u64 key, const LateConstant& record, u64 hash, bool valid) {
        // The current record is still checked with the hash just computed; the next copy of the
        // same source simply reads it again.
        if (used.size() >= kMaxUsed) {
            return;
        }
        slot = {key, &record, hash, static_cast<u8>(valid ? 1 : 0)};
        // last_index belongs to the latest Find, so no other Find may run between finding a slot
        // and filling it.
        used.push_back(last_index);
    }
    void Clear() {
        // Resetting just the slots in use keeps the cost in line with the number of sources read
        // instead of all 16384 slots.
        for (const u32 index : used) {
            slots[index] = {};
        }
        used.clear();
    }

private:
    static bool SameSource(const LateConstant& a, const LateConstant& b) {
        // A guest copy and a table walk never match: one address is 0 and the other is not, so the
        // address comparison fails.
        if (a.address != 0 || b.address != 0) {
            return a.address == b.address && a.length == b.length;
        }
        return a.walker == b.walker && a.length == b.length &&
               a.num_user_data == b.num_user_data &&
               std::memcmp(a.user_data.data(), b.user_data.data(), a.num_user_data * 4) == 0;
    }

    std::vector<Slot> slots = std::vector<Slot>(kSlots);
    std::vector<u32> used;
    u32 last_index = 0;
};

// Scratch for reading sources: at least length + 4 bytes, the new ones zeroed.
u8* Scratch(std::vector<u8>& bytes, u32 length) {
    // The vector grows but does not shrink, and growing may move it, so a returned pointer holds
    // until the next call on the same vector.
    if (bytes.size() < u64{length} + 4) {
        bytes.resize(u64{length} + 4);
    }
    return bytes.data();
}

u64 SourceKey(const LateConstant& record) {
    // The length is the seed, so copies of different lengths from one address normally get
    // different keys.
    if (record.address != 0) {
        return XXH3_64bits_withSeed(&record.address, sizeof(record.address), record.length);
    }
    return XXH3_64bits_withSeed(record.user_data.data(), record.num_user_data * 4,
                                (u64{record.length} << 40) ^ record.walker);
}

// Reads the record's source into `out`; false when a walk faulted.
bool ReadSource(const LateConstant& record, u8* out) {
    if (record.address != 0) {
        Core::Memory()->CopySparseMemory(record.address, out, record.length);
        return true;
    }
    return WalkLateTables(record, reinterpret_cast<u32*>(out));
}

// Kept from pass to pass so that the table and both scratch vectors reuse their memory. The
// vectors are separate because the second reading of a source must not overwrite the first.
struct RefreshPass {
    SourceTable table;
    std::vector<u8> now;
    std::vector<u8> refreshed;
    PassCounts counts;
};

void Verify(RefreshPass& pass, const LateConstant& record, const u8* copy, u64 current) {
    PassCounts& counts = pass.counts;
    ++counts.verified;
    // A difference here means the copy itself was written after it was noted, whatever happened to
    // its source.
    if (XXH3_64bits(copy, record.length) != record.hash) {
        ++counts.copy_changed;
    }
    // The source is read again because on a table hit pass.now may hold the bytes of another
    // source. A change between the two readings can therefore show up as missed or extra.
    u8* const source = Scratch(pass.refreshed, record.length);
    if (!ReadSource(record, source)) {
        return;
    }
    const bool bytes_equal = std::memcmp(copy, source, record.length) == 0;
    if (current == record.hash && !bytes_equal) {
        ++counts.missed;
    } else if (current != record.hash && bytes_equal) {
        ++counts.extra;
    }
}

// Gets the current hash of the source, from the table or by reading it, and rewrites the copy when
// it differs from the hash noted at copy time. Process calls this outside the queue mutex, with
// the pass as context.
void RefreshRecord(const LateConstant& record, void* context) {
    RefreshPass& pass = *static_cast<RefreshPass*>(context);
    PassCounts& counts = pass.counts;
    VideoCore::Buffer& buffer = *record.buffer;
    // A copy outside the host-visible memory of its buffer cannot be checked.
    if (!buffer.IsHostMapped() || record.offset > buffer.SizeBytes() ||
        record.length > buffer.SizeBytes() - record.offset) {
        // Process still counts the record as consumed, so it is not tried again. The offset is
        // tested first so the subtraction cannot wrap: with 256 bytes, offset 300 fails at once
        // and offset 200 leaves room for 56.
        return;
    }
    const u64 key = SourceKey(record);
    SourceTable::Slot& slot = pass.table.Find(key, record);
    u64 current = 0;
    if (slot.first != nullptr) {
        if (slot.valid == 0) {
            return;
        }
        current = slot.hash;
    } else {
        ++counts.sources;
        counts.walks += record.address == 0 ? 1 : 0;
        u8* const now = Scratch(pass.now, record.length);
        const bool valid = ReadSource(record, now);
        current = valid ? XXH3_64bits(now, record.length) : 0;
        // Filled before the fault check so that a faulted source is remembered too; its hash of 0
        // is not used because valid is 0.
        pass.table.Fill(slot, key, record, current, valid);
        if (!valid) {
            return;
        }
    }
    ++counts.checked;
    u8* const copy = buffer.MappedData() + record.offset;
    if (VerifyCopies()) {
        Verify(pass, record, copy, current);
    }
    if (current == record.hash) {
        return;
    }
    // Guest bytes go straight into the mapped copy. They are read anew, so they may be newer than
    // the ones hashed above.
    if (record.address != 0) {
        Core::Memory()->CopySparseMemory(record.address, copy, record.length);
    } else {
        // A walk goes through scratch because WalkLateTables zeroes its destination first and may
        // then fault. On a fault the old copy stays whole and is not counted as refreshed.
        u8* const walked = Scratch(pass.refreshed, record.length);
        if (!WalkLateTables(record, reinterpret_cast<u32*>(walked))) {
            return;
        }
        std::memcpy(copy, walked, record.length);
        ++counts.refreshed_walks;
    }
    // Non-coherent Vulkan memory shows host writes to the device only after a flush, so this has
    // to follow the copy.
    buffer.Flush(record.offset, record.length);
    ++counts.refreshed;
    counts.bytes += record.length;
}

void Publish(const PassCounts& counts) {
    g_late_checked.fetch_add(counts.checked, std::memory_order_relaxed);
    g_late_refreshed.fetch_add(counts.refreshed, std::memory_order_relaxed);
    g_late_bytes.fetch_add(counts.bytes, std::memory_order_relaxed);
    g_late_sources.fetch_add(counts.sources, std::memory_order_relaxed);
    g_late_walks.fetch_add(counts.walks, std::memory_order_relaxed);
    g_late_refreshed_walks.fetch_add(counts.refreshed_walks, std::memory_order_relaxed);
    // The other three verify counts rise only after verified has, so a zero here means there is
    // nothing to add.
    if (counts.verified != 0) {
        g_late_verified.fetch_add(counts.verified, std::memory_order_relaxed);
        g_late_copy_changed.fetch_add(counts.copy_changed, std::memory_order_relaxed);
        g_late_missed.fetch_add(counts.missed, std::memory_order_relaxed);
        g_late_extra.fetch_add(counts.extra, std::memory_order_relaxed);
    }
}

unsigned long long Take(std::atomic<u64>& counter) {
    // Reading and zeroing in one step loses no addition: one that arrives later counts toward the
    // next report.
    return counter.exchange(0, std::memory_order_relaxed);
}

// Runs under g_pass_mutex, which guards the static time. It is called from passes, so the gap
// between reports is at least five seconds and longer when submissions are rare.
void Report() {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last{};
    const Clock::time_point now = Clock::now();
    // The first call just starts the clock; its counts go into the first report.
    if (last == Clock::time_point{}) {
        last = now;
        return;
    }
    if (now - last < std::chrono::seconds{5}) {
        return;
    }
    last = now;
    const unsigned long long checked = Take(g_late_checked);
    const unsigned long long refreshed = Take(g_late_refreshed);
    const unsigned long long bytes = Take(g_late_bytes);
    const unsigned long long walks_refreshed = Take(g_late_refreshed_walks);
    const unsigned long long sources = Take(g_late_sources);
    const unsigned long long walks = Take(g_late_walks);
    std::printf("Late constants (5 s): %llu copies checked before submission, %llu refreshed "
                "(%.1f KB; %llu guest copies, %llu table walks); %llu distinct sources read "
                "(%llu table walks), %llu ring copies waiting for their draw\n",
                checked, refreshed, static_cast<double>(bytes) / 1000.0,
                refreshed - walks_refreshed, walks_refreshed, sources, walks,
                static_cast<unsigned long long>(g_late_ring.Pending()));
    if (VerifyCopies()) {
        const unsigned long long verified = Take(g_late_verified);
        const unsigned long long changed = Take(g_late_copy_changed);
        const unsigned long long missed = Take(g_late_missed);
        const unsigned long long extra = Take(g_late_extra);
        std::printf("Late constants verify (5 s): %llu checks compared byte for byte; %llu copies "
                    "changed since their note, %llu changes the hash check missed, %llu hash "
                    "changes with equal bytes\n",
                    verified, changed, missed, extra);
    }
    std::fflush(stdout);
}

} // namespace

LateQueue::LateQueue() = default;
LateQueue::~LateQueue() = default;

// The caller holds the mutex. Retired blocks are reused before new ones are made, and `blocks`
// owns them all for the life of the queue, so block pointers stay valid.
LateQueue::Block* LateQueue::NewBlock() {
    if (!free_blocks.empty()) {
        Block* const block = free_blocks.back();
        free_blocks.pop_back();
        block->count = 0;
        block->next = nullptr;
        return block;
    }
    return blocks.emplace_back(std::make_unique<Block>()).get();
}

bool LateQueue::Push(const LateConstant& record) {
    std::scoped_lock lock{mutex};
    // pending falls at the end of a pass, so records being refreshed right now still count toward
    // the limit.
    if (pending >= kMaxPending) {
        return false;
    }
    if (tail == nullptr) {
        head = tail = NewBlock();
        read = 0;
    } else if (tail->count == kBlockRecords) {
        Block* const block = NewBlock();
        tail->next = block;
        tail = block;
    }
    tail->records[tail->count++] = record;
    ++pending;
    return true;
}

// Process uses blocks outside this mutex, so a clear must not overlap a pass; DropLateConstants
// holds g_pass_mutex for that reason.
void LateQueue::Clear() {
    std::scoped_lock lock{mutex};
    for (Block* block = head; block != nullptr; block = block->next) {
        free_blocks.push_back(block);
    }
    head = tail = nullptr;
    read = 0;
    pending = 0;
}

u64 LateQueue::Pending() const {
    std::scoped_lock lock{mutex};
    return pending;
}

// With ring positions 5, 6, 9 queued and *due_end at 6, two records are refreshed, 2 is returned,
// and the next pass starts at the record with 9.
u64 LateQueue::Process(const u64* due_end, Refresh refresh, void* context) {
    Block* block = nullptr;
    u32 index = 0;
    Block* end_block = nullptr;
    u32 end_count = 0;
    {
        std::scoped_lock lock{mutex};
        if (head == nullptr) {
            return 0;
        }
        block = head;
        index = read;
        end_block = tail;
        end_count = tail->count;
    }
    // Records before the noted end stay where they are: binders only append
    // behind it, and only this pass retires blocks.
    u64 processed = 0;
    for (;;) {
        // The end block may be growing, so its count comes from the locked snapshot. Earlier
        // blocks are full and no longer appended to, so their count can be read without the lock.
        const u32 limit = block == end_block ? end_count : block->count;
        bool stopped = false;
        for (; index < limit; ++index) {
            const LateConstant& record = block->records[index];
            // The stop also holds back everything queued behind this record, even one with a
            // smaller position.
            if (due_end != nullptr && record.ring > *due_end) {
                stopped = true;
                break;
            }
            refresh(record, context);
            ++processed;
        }
        if (stopped || block == end_block) {
            break;
        }
        block = block->next;
        index = 0;
    }
    std::scoped_lock lock{mutex};
    while (head != block) {
        Block* const done = head;
        head = head->next;
        free_blocks.push_back(done);
    }
    read = index;
    // Nothing was appended since the snapshot, so the block is rewound and filled again from its
    // start. A full block that is no longer the tail keeps read at its end, and the next pass
    // steps over it.
    if (block == tail && index == tail->count) {
        tail->count = 0;
        read = 0;
    }
    // Subtracted, not zeroed, because binders may have pushed records during the pass.
    pending -= processed;
    return processed;
}

bool LateConstantsOn() {
    static const bool on = SwitchOn("QUARN_LATE_CONSTANTS", false);
    return on;
}

// The hash is taken from the copy in the buffer, so the bytes must already be there. The record
// keeps a pointer to the buffer, which has to live until the record is consumed or dropped.
void NoteLateFlatCopy(VideoCore::Buffer& buffer, u64 offset, const Shader::Info& info, u32 length,
                      u64 ring) {
    // Only a host-visible copy can be checked and rewritten.
    if (info.srt_state.walker_func == nullptr || length == 0 || !buffer.IsHostMapped()) {
        return;
    }
    const std::span<const u32> user_data = info.CurrentUserData();
    LateConstant record{.buffer = &buffer,
                        .offset = offset,
                        .ring = ring,
                        .hash = XXH3_64bits(buffer.MappedData() + offset, length),
                        .address = 0,
                        .walker = reinterpret_cast<u64>(info.srt_state.walker_func),
                        .length = length,
                        .num_user_data = static_cast<u32>(
                            std::min<std::size_t>(user_data.size(), Shader::Info::kNumUserData))};
    // The values are stored in the record so that the later walk starts from the user data of this
    // bind.
    std::copy_n(user_data.begin(), record.num_user_data, record.user_data.begin());
    (ring == 0 ? g_late_now : g_late_ring).Push(record);
}

void NoteLateGuestCopy(VideoCore::Buffer& buffer, u64 offset, u64 ring, u64 address, u32 length) {
    // Address 0 is refused because in a record it marks a flattened table.
    if (address == 0 || length == 0 || !buffer.IsHostMapped()) {
        return;
    }
    const LateConstant record{.buffer = &buffer,
                              .offset = offset,
                              .ring = ring,
                              .hash = XXH3_64bits(buffer.MappedData() + offset, length),
                              .address = address,
                              .walker = 0,
                              .length = length,
                              .num_user_data = 0};
    (ring == 0 ? g_late_now : g_late_ring).Push(record);
}

bool WalkLateTables(const LateConstant& record, u32* destination) {
    const u32 words = record.length / 4;
    // Words the walker does not write must be the same on every walk, or the hash would differ
    // without a change in the source.
    std::fill_n(destination, words, 0u);
    // Bounded by both sizes: a length of 32 bytes has room for 8 words, so 8 of 16 user words are
    // copied.
    std::copy_n(record.user_data.data(), std::min(words, record.num_user_data), destination);
    const auto walker = reinterpret_cast<Shader::SrtWalker>(record.walker);
    return GuardedSrtWalk(walker, record.user_data.data(), destination);
}

void RefreshLateConstants() {
    std::scoped_lock lock{g_pass_mutex};
    static RefreshPass pass;
    pass.counts = {};

    g_late_now.Process(nullptr, &RefreshRecord, &pass);
    // The records behind the slots went back to their queue with the end of Process and may be
    // overwritten, so the second queue starts with an empty table.
    pass.table.Clear();
    // Loaded once, so the bound stays fixed for the whole pass even if more draws begin meanwhile.
    const u64 due_end = g_late_due_end.load(std::memory_order_acquire);
    g_late_ring.Process(DeferRingCopies() ? &due_end : nullptr, &RefreshRecord, &pass);
    pass.table.Clear();

    Publish(pass.counts);
    Report();
}

void DropLateConstants() {
    std::scoped_lock lock{g_pass_mutex};
    g_late_now.Clear();
    g_late_ring.Clear();
}

} // namespace Vulkan
