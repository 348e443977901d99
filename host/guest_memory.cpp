#include "guest_memory.h"

#include <atomic>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace Host {
namespace {

std::uint8_t* g_backing = nullptr;
std::atomic<std::uint64_t> g_next_free{kGuestBase};

} // namespace

bool MapGuestMemory() {
    const int fd = memfd_create("quarn-guest", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kGuestSize)) != 0) {
        std::perror("quarn-host: guest memory file");
        return false;
    }
    void* guest = mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    void* backing = mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (guest != reinterpret_cast<void*>(kGuestBase) || backing == MAP_FAILED) {
        std::perror("quarn-host: mapping guest memory");
        return false;
    }
    g_backing = static_cast<std::uint8_t*>(backing);
    return true;
}

bool InGuest(std::uint64_t address, std::uint64_t size) {
    return address >= kGuestBase && size <= kGuestSize && address - kGuestBase <= kGuestSize - size;
}

std::uint8_t* BackingPointer(std::uint64_t address) {
    return g_backing + (address - kGuestBase);
}

std::uint64_t AllocateGuest(std::uint64_t size, std::uint64_t alignment) {
    std::uint64_t current = g_next_free.load();
    for (;;) {
        const std::uint64_t start = (current + alignment - 1) & ~(alignment - 1);
        if (!InGuest(start, size)) {
            return 0;
        }
        if (g_next_free.compare_exchange_weak(current, start + size)) {
            return start;
        }
    }
}

} // namespace Host
