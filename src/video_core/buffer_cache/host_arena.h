#pragma once

#include "common/types.h"

namespace VideoCore {

// One reservation of host address space mirroring the guest space byte for
// byte, readable and writable, committed page by page as it is touched. Arena
// buffers import spans of it; releasing a span gives its pages back.
class HostArenaSpace {
public:
    explicit HostArenaSpace(u64 size);
    ~HostArenaSpace();

    HostArenaSpace(const HostArenaSpace&) = delete;
    HostArenaSpace& operator=(const HostArenaSpace&) = delete;

    u8* Base() const {
        return base;
    }
    u8* At(u64 guest_address) const {
        return base + guest_address;
    }
    // The span reads as zeros afterwards and holds no memory.
    void Release(u64 guest_address, u64 size) const;

private:
    u8* base = nullptr;
    u64 size;
};

} // namespace VideoCore
