/*
 * Reserves one private anonymous span of host address space at construction, drops the memory
 * behind parts of it on request and unmaps the whole at destruction.
 */
#include "video_core/buffer_cache/host_arena.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "common/assert.h"

namespace VideoCore {

HostArenaSpace::HostArenaSpace(u64 size_) : size{size_} {
    // MAP_NORESERVE keeps the reservation, which may exceed physical memory, from claiming swap up
    // front.
    void* const reserved = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_MSG(reserved != MAP_FAILED, "Could not reserve {:#x} bytes for buffer arenas: {}", size,
               std::strerror(errno));
    base = static_cast<u8*>(reserved);
}

HostArenaSpace::~HostArenaSpace() {
    munmap(base, size);
}

void HostArenaSpace::Release(u64 guest_address, u64 length) const {
    ASSERT(guest_address + length <= size);
    madvise(base + guest_address, length, MADV_DONTNEED);
}

} // namespace VideoCore
