#include "video_core/amdgpu/guest_access.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "core/host_imports.h"
#include "core/memory.h"

namespace AmdGpu::GuestAccess {

namespace {

struct Placement {
    bool mapped = false;
    bool direct = false;
};

Placement Place(VAddr address, u64 size) {
    u64 start = 0;
    u64 end = 0;
    u32 backed = 0;
    if (size == 0 || address + size < address ||
        runtime_memory_region(address, &start, &end, &backed) == 0 || address + size > end) {
        return {};
    }
    return {true, backed != 0};
}

// Words the guest or another queue may change while they are read are
// accessed whole, so that a poll never sees a torn value.
bool CopyWord(void* destination, const void* source, u64 size) {
    const auto misaligned = (reinterpret_cast<std::uintptr_t>(source) |
                             reinterpret_cast<std::uintptr_t>(destination)) & (size - 1);
    if (size == 4 && misaligned == 0) {
        __atomic_store_n(static_cast<u32*>(destination),
                         __atomic_load_n(static_cast<const u32*>(source), __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
        return true;
    }
    if (size == 8 && misaligned == 0) {
        __atomic_store_n(static_cast<u64*>(destination),
                         __atomic_load_n(static_cast<const u64*>(source), __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

void DirectCopy(void* destination, const void* source, u64 size) {
    if (!CopyWord(destination, source, size)) {
        std::memcpy(destination, source, size);
    }
}

constexpr u64 kPageBytes = 4096;

// Whether every page of the range takes a write at its guest address. Each
// page gets an atomic or of 0 (a write that changes nothing) with the host's
// fault recovery armed: a page the game mapped read-only faults back here, a
// page the runtime watches for writes is taken by its fault handler as the
// real write would be.
bool TakesWrites(VAddr address, u64 size) {
    sigjmp_buf recovery;
    void* const previous = runtime_fault_recover;
    if (sigsetjmp(recovery, 1) != 0) {
        runtime_fault_recover = previous;
        return false;
    }
    runtime_fault_recover = &recovery;
    const VAddr last = address + size - 1;
    for (VAddr page = address; page <= last; page = (page & ~(kPageBytes - 1)) + kPageBytes) {
        __atomic_fetch_or(reinterpret_cast<u8*>(page), u8{0}, __ATOMIC_RELAXED);
        if (page > ~u64{0} - kPageBytes) {
            break;
        }
    }
    runtime_fault_recover = previous;
    return true;
}

void ReportUnmapped(VAddr address, u64 size, const char* purpose) {
    LOG_ERROR("Render", "{}: guest range {:#x} of {} bytes is not mapped; access skipped", purpose,
              address, size);
}

std::atomic<u32> g_read_only_refusals{0};

void ReportReadOnly(VAddr address, u64 size, const char* purpose) {
    const u32 refusal = g_read_only_refusals.fetch_add(1, std::memory_order_relaxed);
    if (refusal >= kReportedRefusals) {
        return;
    }
    LOG_ERROR("Render", "{}: guest range {:#x} of {} bytes is read-only; write skipped{}", purpose,
              address, size,
              refusal + 1 == kReportedRefusals ? " (later refusals are not reported)" : "");
}

} // namespace

std::span<const u32> Dwords(VAddr address, u64 dwords) {
    if ((address & 3) != 0 || dwords > (~u64{0} >> 2) || !Place(address, dwords * 4).direct) {
        return {};
    }
    return {reinterpret_cast<const u32*>(address), static_cast<std::size_t>(dwords)};
}

std::span<const u32> ReadableDwords(VAddr address, u64 dwords) {
    u64 start = 0;
    u64 end = 0;
    u32 backed = 0;
    if ((address & 3) != 0 || runtime_memory_region(address, &start, &end, &backed) == 0 ||
        backed == 0 || end <= address) {
        return {};
    }
    const u64 readable = std::min<u64>(dwords, (end - address) / 4);
    return {reinterpret_cast<const u32*>(address), static_cast<std::size_t>(readable)};
}

bool Read(VAddr address, void* destination, u64 size, const char* purpose) {
    if (size == 0) {
        return true;
    }
    const Placement placement = Place(address, size);
    if (placement.direct) {
        DirectCopy(destination, reinterpret_cast<const void*>(address), size);
        return true;
    }
    if (placement.mapped && runtime_memory_read_backing(address, destination, size) != 0) {
        return true;
    }
    ReportUnmapped(address, size, purpose);
    return false;
}

bool Write(VAddr address, const void* source, u64 size, const char* purpose) {
    if (size == 0) {
        return true;
    }
    const Placement placement = Place(address, size);
    if (placement.direct) {
        DirectCopy(reinterpret_cast<void*>(address), source, size);
        return true;
    }
    if (placement.mapped &&
        runtime_memory_write_backing(reinterpret_cast<void*>(address), source, size) != 0) {
        return true;
    }
    ReportUnmapped(address, size, purpose);
    return false;
}

bool Writable(VAddr address, u64 size, const char* purpose) {
    if (size != 0 && Place(address, size).direct && !TakesWrites(address, size)) {
        ReportReadOnly(address, size, purpose);
        return false;
    }
    return true;
}

bool WriteChecked(VAddr address, const void* source, u64 size, const char* purpose,
                  WritePath path) {
    if (path == WritePath::BackingFirst && size != 0 &&
        Core::Memory()->TryWriteBacking(reinterpret_cast<void*>(address), source, size)) {
        return true;
    }
    return Write(address, source, size, purpose);
}

bool WriteWhereWritable(VAddr address, const void* source, u64 size, const char* purpose,
                        WritePath path) {
    return Writable(address, size, purpose) && WriteChecked(address, source, size, purpose, path);
}

} // namespace AmdGpu::GuestAccess
