#pragma once

#include <atomic>
#include <cstddef>

#include "common/types.h"

namespace Core {

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

constexpr bool HasWrite(MemoryPermission permission) {
    return (static_cast<u32>(permission) & 2u) != 0;
}
constexpr bool HasRead(MemoryPermission permission) {
    return (static_cast<u32>(permission) & 1u) != 0;
}

// What the guest memory bridge asks of the renderer when the host reports
// guest memory mapped, unmapped or changed by the CPU.
class GpuMemoryListener {
public:
    virtual ~GpuMemoryListener() = default;
    virtual void RegisterMemory(VAddr address, u64 size) = 0;
    virtual void MapMemory(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    virtual bool InvalidateMemory(VAddr address, u64 size, bool from_gpu) = 0;
};

// Runs large guest copies in parallel. Until a pool is installed every copy
// runs on the calling thread.
class CopyPool {
public:
    virtual ~CopyPool() = default;
    virtual bool Enabled() const = 0;
    // Calls job(i) for every i below count; returns when all have finished.
    virtual void ParallelFor(u64 count, void (*job)(void* context, u64 index),
                             void* context) = 0;
};

// Guest memory as the host presents it.
class MemoryManager {
public:
    // Stores the listener and registers the host's three mapping callbacks.
    void SetRasterizer(GpuMemoryListener* rasterizer);
    GpuMemoryListener* Rasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }

    void InvalidateMemory(VAddr address, u64 size) const;
    u64 ClampRangeSize(VAddr address, u64 size) const;
    void CopySparseMemory(VAddr address, u8* destination, u64 size) const;
    bool TryReadBacking(VAddr address, void* destination, u64 size) const;
    bool TryWriteBacking(void* guest_address, const void* source, u64 size) const;
    bool BackingWritten(VAddr address, u64 size) const;
    bool KeptWritable(VAddr address, u64 size) const;
    void CheckCopiedSources() const;

private:
    // Read by the host's callbacks on whichever thread maps or writes guest
    // memory while the renderer comes and goes.
    std::atomic<GpuMemoryListener*> rasterizer{nullptr};
};

MemoryManager* Memory();

void SetCopyPool(CopyPool* pool);

// Copies a guest range without the copy pool; unmapped parts become zeros.
void CopySparseSerial(VAddr address, u8* destination, u64 size);

// Keeps a range writable whatever write-revoking protection asks (keep true),
// or forgets it (keep false).
void KeepWritable(const void* pointer, u64 size, bool keep);

class AddressSpace {
public:
    struct Region {
        VAddr start;
        VAddr end;
    };

    // Sets the host's page protection of a guest range, leaving kept-writable
    // pages writable when write access is revoked.
    static void Protect(VAddr address, u64 size, MemoryPermission permission);
    static Region GetUsableRegions();
};

} // namespace Core

extern "C" void QuarnKeepWritable(const void* pointer, u64 size, bool keep);
