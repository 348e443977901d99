/*
 * Connects the renderer to guest memory owned by the host: it forwards the host's map, unmap and
 * change callbacks to one listener, copies guest ranges out, writes through the backing and sets
 * page protection. Large copies are split over an optional pool, while smaller ones run on the
 * caller's thread. Backing writes leave marks in a window bitmap that BackingWritten consults.
 * Ranges registered through KeepWritable are carved out whenever Protect revokes write access. An
 * optional check samples small copies and later compares them with their source.
 */
#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/quarn_stats.h"
#include "common/singleton.h"
#include "core/host_imports.h"
#include "shim/quarn_write_log.h"

namespace Core {
namespace {

constexpr u64 kPageSize = 0x1000;
constexpr u64 kWindowShift = 16;
// The 40-bit limit shifted right by 16 is 0xFFFFFF, so there are 2^24 windows: 262,144 words of 64
// bits, or 2 MiB of bitmap.
constexpr u64 kLastWindow = 0xFFFFFF;
constexpr u64 kGuestAddressLimit = 0xFFFFFFFFFFULL;
constexpr u64 kParallelCopyMinimum = 2ULL << 20;
constexpr u64 kParallelCopyPiece = 512ULL << 10;
constexpr u64 kCheckedCopyMaximum = 65536;
constexpr std::size_t kMaxCopiedRecords = 100'000;

// One bit per 64 KiB window of the 40-bit guest space that a backing write touched.
std::atomic<u64> g_backing_windows[(kLastWindow + 1) / 64];

std::mutex g_keep_writable_mutex;
// Maps the page-aligned start of a range to its exclusive end; guarded by the mutex above.
std::map<VAddr, VAddr> g_keep_writable;
// Mirrors whether the map is non-empty, so that Protect and KeptWritable can skip the mutex in the
// common empty case.
std::atomic<bool> g_keep_writable_any{false};

std::atomic<CopyPool*> g_copy_pool{nullptr};

struct CopiedSource {
    VAddr address;
    u64 length;
    u64 hash;
};
std::mutex g_copied_mutex;
std::vector<CopiedSource> g_copied;
std::atomic<u64> g_checked_copy_count{0};

// The environment is read once, on first use; later changes to the variable have no effect.
bool UploadCheckEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_UPLOAD_CHECK");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

bool UploadFromBacking() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_UPLOAD_BACKING");
        // On unless the variable starts with '0', so leaving it unset selects the backing copy.
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

u64 Fnv1a(const u8* data, u64 size) {
    u64 hash = 0xcbf29ce484222325ULL;
    for (u64 i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

u64 WindowOf(VAddr address) {
    // Clamped so that an address beyond the 40-bit space marks the last window instead of indexing
    // past the bitmap.
    return std::min<u64>(address >> kWindowShift, kLastWindow);
}

bool WindowBit(u64 window) {
    return (g_backing_windows[window / 64].load(std::memory_order_relaxed) >> (window % 64)) & 1;
}

// Entries that may overlap [address, end): the last one starting at or before
// the address (or the first) and every one starting inside the range.
template <typename Visit>
void ForEachKeptEntry(VAddr address, VAddr end, Visit&& visit) {
    // The caller must hold g_keep_writable_mutex. The entry stepped back to may end before the
    // address, so visitors have to check the end themselves; returning false stops the walk.
    auto it = g_keep_writable.upper_bound(address);
    if (it != g_keep_writable.begin()) {
        --it;
    }
    for (; it != g_keep_writable.end() && it->first < end; ++it) {
        if (!visit(it->first, it->second)) {
            return;
        }
    }
}

void CopyJob(void* context, u64 index) {
    const auto* copy = static_cast<const std::tuple<VAddr, u8*, u64>*>(context);
    const auto [address, destination, size] = *copy;
    const u64 offset = index * kParallelCopyPiece;
    // The last piece takes what is left: a 2.25 MiB copy makes five jobs, and job 4 starts at 2
    // MiB with only 256 KiB to do.
    const u64 length = std::min(kParallelCopyPiece, size - offset);
    CopySparseSerial(address + offset, destination + offset, length);
}

// The host's callbacks for guest memory mapped, unmapped and changed by the CPU.
bool OnGuestMapped(u64 address, u64 size) {
    // The listener is loaded once into a local, so a concurrent SetRasterizer cannot turn it null
    // between the test and the calls.
    if (GpuMemoryListener* rasterizer = Memory()->Rasterizer()) {
        rasterizer->RegisterMemory(address, size);
        rasterizer->MapMemory(address, size);
    }
    return true;
}
bool OnGuestUnmapped(u64 address, u64 size) {
    if (GpuMemoryListener* rasterizer = Memory()->Rasterizer()) {
        rasterizer->UnmapMemory(address, size);
    }
    return true;
}
bool OnGuestInvalidated(u64 address, u64 size) {
    GpuMemoryListener* rasterizer = Memory()->Rasterizer();
    return rasterizer != nullptr && rasterizer->InvalidateMemory(address, size, false);
}

void ProtectHost(VAddr address, u64 size, bool read, bool write) {
    runtime_memory_gpu_protect(address, size, read ? 1 : 0, write ? 1 : 0);
}

} // namespace

MemoryManager* Memory() {
    return Common::Singleton<MemoryManager>::Instance();
}

void SetCopyPool(CopyPool* pool) {
    // The release store pairs with the acquire load in CopySparseMemory. The pool is not owned
    // here, so it has to outlive the copies using it; null goes back to serial copying.
    g_copy_pool.store(pool, std::memory_order_release);
}

void MemoryManager::SetRasterizer(GpuMemoryListener* rasterizer_) {
    // Stored before the hooks are registered, so the first callback already finds the listener.
    // Passing null leaves the hooks in place, and they then do nothing but return.
    rasterizer.store(rasterizer_, std::memory_order_release);
    runtime_memory_set_gpu_hooks(OnGuestMapped, OnGuestUnmapped, OnGuestInvalidated);
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) const {
    if (GpuMemoryListener* listener = Rasterizer()) {
        listener->InvalidateMemory(address, size, false);
    }
}

u64 MemoryManager::ClampRangeSize(VAddr address, u64 size) const {
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(VAddr address, u8* destination, u64 size) const {
    // With the check on, small copies are made serially and every fourth one is recorded: the
    // counter's old values 0, 4, 8 and so on are sampled.
    if (UploadCheckEnabled() && size <= kCheckedCopyMaximum) {
        CopySparseSerial(address, destination, size);
        if (g_checked_copy_count.fetch_add(1) % 4 == 0) {
            // Hashes the destination, not the guest memory, so the record describes the bytes the
            // caller really received even if the source changes meanwhile.
            const u64 hash = Fnv1a(destination, size);
            std::lock_guard lock{g_copied_mutex};
            // Samples beyond the cap are dropped until CheckCopiedSources empties the list.
            if (g_copied.size() < kMaxCopiedRecords) {
                g_copied.push_back({address, size, hash});
            }
        }
        return;
    }
    CopyPool* pool = g_copy_pool.load(std::memory_order_acquire);
    if (size >= kParallelCopyMinimum && pool != nullptr && pool->Enabled()) {
        // The jobs read this tuple from the caller's stack, which works because ParallelFor
        // returns only after all of them have finished.
        std::tuple<VAddr, u8*, u64> copy{address, destination, size};
        const u64 jobs = (size + kParallelCopyPiece - 1) / kParallelCopyPiece;
        pool->ParallelFor(jobs, CopyJob, &copy);
        return;
    }
    CopySparseSerial(address, destination, size);
}

void CopySparseSerial(VAddr address, u8* destination, u64 size) {
    if (UploadFromBacking()) {
        runtime_memory_copy_backing(address, destination, size);
        return;
    }
    const VAddr end = address + size;
    while (address < end) {
        u64 region_start = 0;
        u64 region_end = 0;
        u32 backed = 0;
        VAddr piece_end = end;
        // An address the host does not know leaves piece_end at the end of the range, so the whole
        // remainder is zeroed in one step. For a known region the loop relies on region_end lying
        // above the address to make progress.
        const bool known = runtime_memory_region(address, &region_start, &region_end, &backed) != 0;
        if (known) {
            piece_end = std::min<VAddr>(region_end, end);
        }
        const u64 length = piece_end - address;
        if (known && backed != 0) {
            std::memcpy(destination, reinterpret_cast<const void*>(address), length);
        } else {
            std::memset(destination, 0, length);
        }
        destination += length;
        address = piece_end;
    }
}

bool MemoryManager::TryReadBacking(VAddr address, void* destination, u64 size) const {
    return runtime_memory_read_backing(address, destination, size) != 0;
}

bool MemoryManager::TryWriteBacking(void* guest_address, const void* source, u64 size) const {
    const auto address = reinterpret_cast<VAddr>(guest_address);
    // The guard keeps size - 1 from wrapping. A 16-byte write at 0x1FFF8 ends at 0x20007 and so
    // marks windows 1 and 2.
    if (size > 0) {
        const u64 last = WindowOf(address + size - 1);
        for (u64 window = WindowOf(address); window <= last; ++window) {
            // Testing first spares repeated writes to the same window an atomic read-modify-write.
            if (!WindowBit(window)) {
                g_backing_windows[window / 64].fetch_or(1ULL << (window % 64),
                                                        std::memory_order_relaxed);
            }
        }
    }
    // The window marks and this note are made before the write, so they are there even if the host
    // then refuses it.
    QuarnWriteLog::Note(address, source, size, QuarnWriteLog::Source::Backing);
    return runtime_memory_write_backing(guest_address, source, size) != 0;
}

bool MemoryManager::BackingWritten(VAddr address, u64 size) const {
    if (size == 0) {
        return false;
    }
    const VAddr last_byte = address + size - 1;
    // A range that wraps around or passes the 40-bit limit has no exact window, so it is reported
    // as written. Bits are not cleared here, so true means written at some time, and perhaps
    // elsewhere in the same 64 KiB.
    if (last_byte > kGuestAddressLimit || last_byte < address) {
        return true;
    }
    for (u64 window = address >> kWindowShift; window <= (last_byte >> kWindowShift); ++window) {
        if (WindowBit(window)) {
            return true;
        }
    }
    return false;
}

bool MemoryManager::KeptWritable(VAddr address, u64 size) const {
    if (!g_keep_writable_any.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard lock{g_keep_writable_mutex};
    bool kept = false;
    ForEachKeptEntry(address, address + size, [&](VAddr, VAddr entry_end) {
        // The walk only visits entries starting below the range's end, so an end above the address
        // is enough to prove overlap.
        kept = entry_end > address;
        return !kept;
    });
    return kept;
}

void MemoryManager::CheckCopiedSources() const {
    if (!UploadCheckEnabled()) {
        return;
    }
    struct WindowCounts {
        u64 examined = 0;
        u64 changed = 0;
    };
    // These tallies persist between calls without a lock of their own, so calls must not overlap.
    static std::map<u64, WindowCounts> windows;
    static u64 checked = 0;
    static u64 changed = 0;
    static auto last = std::chrono::steady_clock::now();

    std::vector<CopiedSource> records;
    {
        std::lock_guard lock{g_copied_mutex};
        // Swapping under the lock keeps it short; the rereading and hashing below do not hold up
        // threads that are recording copies.
        records.swap(g_copied);
    }
    std::vector<u8> scratch;
    for (const CopiedSource& record : records) {
        scratch.resize(record.length);
        CopySparseSerial(record.address, scratch.data(), record.length);
        // The report groups by 1 MiB, unlike the 64 KiB windows of the backing bitmap.
        WindowCounts& counts = windows[record.address >> 20];
        ++counts.examined;
        ++checked;
        if (Fnv1a(scratch.data(), record.length) != record.hash) {
            ++counts.changed;
            ++changed;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    // Returns until a full five seconds have passed since the last report; the tallies go on
    // accumulating meanwhile.
    if (now - last <= std::chrono::nanoseconds{4'999'999'999}) {
        return;
    }
    std::vector<std::tuple<u64, u64, u64>> changed_windows;
    for (const auto& [window, counts] : windows) {
        if (counts.changed != 0) {
            changed_windows.emplace_back(counts.changed, counts.examined, window);
        }
    }
    // Sorting through reverse iterators puts the largest first: most changes, then most examined,
    // then highest address. The loop prints up to eight.
    std::sort(changed_windows.rbegin(), changed_windows.rend());
    std::string text;
    for (std::size_t i = 0; i < changed_windows.size() && i < 8; ++i) {
        const auto [window_changed, window_examined, window] = changed_windows[i];
        text += fmt::format(" {:#x}: {}/{}", window << 20, window_changed, window_examined);
    }
    std::printf("Upload check (5 s): %llu sampled copies, %llu sources changed by submit-done;%s\n",
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(changed),
                text.c_str());
    std::fflush(stdout);
    windows.clear();
    checked = 0;
    changed = 0;
    last = now;
}

void KeepWritable(const void* pointer, u64 size, bool keep) {
    if (pointer == nullptr || size == 0) {
        return;
    }
    // Rounds outward to whole pages: 0x10 bytes at 0x12345 become 0x12000 to 0x13000.
    const VAddr start = reinterpret_cast<VAddr>(pointer) & ~(kPageSize - 1);
    const VAddr end = (reinterpret_cast<VAddr>(pointer) + size + kPageSize - 1) & ~(kPageSize - 1);
    {
        std::lock_guard lock{g_keep_writable_mutex};
        if (keep) {
            VAddr& entry_end = g_keep_writable[start];
            // Keeping the same start page again can only extend the entry, never shorten it.
            entry_end = std::max(entry_end, end);
        } else {
            // Entries are found by start page alone, so the pointer must lie in the page the range
            // was kept from. The host protection stays as it is until the next Protect.
            g_keep_writable.erase(start);
        }
        g_keep_writable_any.store(!g_keep_writable.empty(), std::memory_order_release);
    }
    if (keep) {
        // Applied at once, because the pages may already have been write-protected by an earlier
        // Protect.
        ProtectHost(start, end - start, true, true);
    }
}

void AddressSpace::Protect(VAddr address, u64 size, MemoryPermission permission) {
    const auto started = std::chrono::steady_clock::now();
    const u64 pages = (size + kPageSize - 1) / kPageSize;
    const bool read = HasRead(permission);
    const bool write = HasWrite(permission);
    QuarnStats::protect_calls.fetch_add(1, std::memory_order_relaxed);
    QuarnStats::protect_pages.fetch_add(pages, std::memory_order_relaxed);
    if (!write) {
        QuarnStats::protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        QuarnStats::protect_revoke_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    // Granting write access cannot conflict with a kept range, so only revocation takes the slower
    // path.
    if (write || !g_keep_writable_any.load(std::memory_order_acquire)) {
        ProtectHost(address, size, read, write);
    } else {
        const VAddr end = address + size;
        VAddr cursor = address;
        std::lock_guard lock{g_keep_writable_mutex};
        // Revoking write on 0x10000 to 0x20000 with 0x14000 to 0x16000 kept makes three host
        // calls: the part before without write, the kept part read-write, and the rest without
        // write. The cursor marks how far protection has been applied, so overlapping entries are
        // not handled twice.
        ForEachKeptEntry(address, end, [&](VAddr entry_start, VAddr entry_end) {
            const VAddr overlap_start = std::max(entry_start, cursor);
            const VAddr overlap_end = std::min(entry_end, end);
            if (overlap_start < overlap_end) {
                if (cursor < overlap_start) {
                    ProtectHost(cursor, overlap_start - cursor, read, false);
                }
                // Kept pages stay readable too, even if the request was for no access at all.
                ProtectHost(overlap_start, overlap_end - overlap_start, true, true);
                cursor = overlap_end;
            }
            return true;
        });
        if (cursor < end) {
            ProtectHost(cursor, end - cursor, read, false);
        }
    }
    if (QuarnStats::enabled) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        QuarnStats::t_protect.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
            std::memory_order_relaxed);
    }
}

AddressSpace::Region AddressSpace::GetUsableRegions() {
    // From 64 GiB up to 1008 GiB, inside the 40-bit guest limit.
    return Region{0x1000000000ULL, 0xFC00000000ULL};
}

} // namespace Core

// C linkage gives the function an unmangled name for callers outside the namespace.
extern "C" void QuarnKeepWritable(const void* pointer, u64 size, bool keep) {
    Core::KeepWritable(pointer, size, keep);
}
