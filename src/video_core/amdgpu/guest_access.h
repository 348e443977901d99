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

// Backed memory is read at its guest address, mapped memory that is not
// backed through the host's backing view. False, with an error line naming
// the purpose, when the range is not mapped; nothing is read then.
bool Read(VAddr address, void* destination, u64 size, const char* purpose);

// Every write the GPU makes into guest memory goes through the host's backing
// write, never to the guest address: the host owns the protection of guest
// memory and keeps the CPU's rights apart from the GPU's, so memory the game
// maps read-only for the CPU takes the GPU's labels and results, and no write
// faults. A range that is not mapped, or that the host refuses (memory the
// GPU may not write), is skipped: nothing of it is written, and a refusal is
// one error line (the first kReportedRefusals of the process; a game that
// repeats one each frame must not flood the log).
//
// Write is for the data a packet writes (WRITE_DATA, DMA fills and copies,
// constant dumps), on the threads that read the packets, the command
// processor's and the draw pipe's, once the draw pipe is drained: the
// runtime's caches first drop what they hold of the range, as a write at the
// guest address would have had them drop it through its fault, so that a
// texture or buffer read from there before is fetched again. WriteLabel is
// for the labels the CPU polls (fences, releases, semaphores, dumps of
// counters, a queue's read pointer), which may land on whichever thread
// finishes the work before them: it takes no cache lock and drains nothing,
// and the readbacks keep track of the labels on their pages themselves.
inline constexpr u32 kReportedRefusals = 32;
bool Write(VAddr address, const void* source, u64 size, const char* purpose);
bool WriteLabel(VAddr address, const void* source, u64 size, const char* purpose);

// The refusal line of a GPU write the host did not take, for writers that go
// to the backing write themselves (readbacks); counted with Write's.
void ReportRefused(VAddr address, u64 size, const char* purpose);

template <typename T>
T Load(VAddr address, const char* purpose) {
    T value{};
    Read(address, &value, sizeof(T), purpose);
    return value;
}

// WriteLabel of one value.
template <typename T>
void Store(VAddr address, T value, const char* purpose) {
    WriteLabel(address, &value, sizeof(T), purpose);
}

} // namespace AmdGpu::GuestAccess
