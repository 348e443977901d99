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
// Write does not look at the game's page protection: it is for the runtime's
// own bookkeeping, never for a destination taken from a packet.
bool Read(VAddr address, void* destination, u64 size, const char* purpose);
bool Write(VAddr address, const void* source, u64 size, const char* purpose);

// How a checked write reaches guest memory once its range takes writes.
enum class WritePath : u8 {
    // As Write does.
    GuestAddress,
    // Through the host's backing view when the host takes the range, else as
    // Write does.
    BackingFirst,
};

// Every write the GPU makes to a destination the game names in a packet goes
// through here: a range the game mapped read-only is refused as an unmapped
// one is, nothing of it is written, and the refusal is one error line (the
// first kReportedRefusals of the process; a game that repeats one each frame
// must not flood the log). The check costs a few system calls.
inline constexpr u32 kReportedRefusals = 32;
bool WriteWhereWritable(VAddr address, const void* source, u64 size, const char* purpose,
                        WritePath path = WritePath::GuestAddress);

// The check alone, with its refusal line: false when the range takes no
// writes. A write made later on another thread (a fence that lands once
// copies or readbacks are done) is checked here, on the thread that read its
// packet, and then made with WriteChecked: a copy or readback thread never
// takes a fault of its own for it.
bool Writable(VAddr address, u64 size, const char* purpose);
// A write whose range Writable already took.
bool WriteChecked(VAddr address, const void* source, u64 size, const char* purpose,
                  WritePath path);

template <typename T>
T Load(VAddr address, const char* purpose) {
    T value{};
    Read(address, &value, sizeof(T), purpose);
    return value;
}

// A checked write of one value.
template <typename T>
void Store(VAddr address, T value, const char* purpose) {
    WriteWhereWritable(address, &value, sizeof(T), purpose);
}

} // namespace AmdGpu::GuestAccess
