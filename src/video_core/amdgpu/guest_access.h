#pragma once

#include <span>

#include "common/types.h"

// Guest memory as the command streams reach it through addresses taken from
// the game's packets. Such addresses are guest data: every access is checked
// against the host's mapped regions first, so that a bad address becomes an
// error line rather than a fault on the GPU command thread.
namespace AmdGpu::GuestAccess {

// The range as host memory at its guest address, when it lies in one backed
// region; empty otherwise.
std::span<const u32> Dwords(VAddr address, u64 dwords);

// As much of the range as can be read at its guest address: from the address
// to the end of its backed region, at most `dwords`; empty when the address is
// not in backed guest memory.
std::span<const u32> ReadableDwords(VAddr address, u64 dwords);

// Backed memory is read or written at its guest address, mapped memory that
// is not backed through the host's backing view. False, with an error line
// naming the purpose, when the range is not mapped; nothing is accessed then.
bool Read(VAddr address, void* destination, u64 size, const char* purpose);
bool Write(VAddr address, const void* source, u64 size, const char* purpose);
// Write for a destination the game names in a packet: a range the game mapped
// read-only is refused as an unmapped one is (the check costs a few system
// calls, so the runtime's own bookkeeping writes use Write).
bool WriteWhereWritable(VAddr address, const void* source, u64 size, const char* purpose);

template <typename T>
T Load(VAddr address, const char* purpose) {
    T value{};
    Read(address, &value, sizeof(T), purpose);
    return value;
}

template <typename T>
void Store(VAddr address, T value, const char* purpose) {
    Write(address, &value, sizeof(T), purpose);
}

} // namespace AmdGpu::GuestAccess
